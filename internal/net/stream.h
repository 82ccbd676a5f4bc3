// A connection's byte stream, for the broker and the API alike: a TCP
// socket, or TLS over one, behind one set of calls. Not thread-safe: the I/O
// thread that owns it alone starts operations and closes it; TryWrite is the
// one call another thread may make, and only while the caller holds the lock
// that orders it against Close. The async calls take any Asio completion
// token (a callback, or asio::use_awaitable in a coroutine).
#pragma once

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace net {

// Whether a read or write failed because the peer ended or broke the
// connection, with TLS's close or without it.
bool EndedByPeer(const asio::error_code& ec);

// An error's text as the clients' causes give it: its first letter in lower
// case ("connection refused", not "Connection refused").
std::string ErrorText(const asio::error_code& ec);

class ByteStream {
 public:
  explicit ByteStream(asio::ip::tcp::socket socket) : tcp_(std::move(socket)) {}
  ByteStream(asio::ip::tcp::socket socket, asio::ssl::context& context)
      : tls_(std::make_unique<asio::ssl::stream<asio::ip::tcp::socket>>(std::move(socket), context)) {}

  asio::ip::tcp::socket& Socket() { return tls_ ? tls_->next_layer() : *tcp_; }
  // The TLS session, or nullptr on plain TCP.
  SSL* TLS() { return tls_ ? tls_->native_handle() : nullptr; }

  bool IsTLS() const { return tls_ != nullptr; }

  // Puts TLS over the plain stream's socket (after a proxy's tunnel, say).
  void StartTLS(asio::ssl::context& context) {
    tls_ = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket>>(std::move(*tcp_), context);
    tcp_.reset();
  }

  template <class Handler>
  auto AsyncHandshake(Handler&& handler) {
    return tls_->async_handshake(asio::ssl::stream_base::client, std::forward<Handler>(handler));
  }
  template <class Handler>
  auto AsyncReadSome(asio::mutable_buffer buffer, Handler&& handler) {
    if (tls_) return tls_->async_read_some(buffer, std::forward<Handler>(handler));
    return tcp_->async_read_some(buffer, std::forward<Handler>(handler));
  }
  template <class Handler>
  auto AsyncWrite(asio::const_buffer buffer, Handler&& handler) {
    if (tls_) return asio::async_write(*tls_, buffer, std::forward<Handler>(handler));
    return asio::async_write(*tcp_, buffer, std::forward<Handler>(handler));
  }

  // Writes what the socket takes at once without waiting: the count
  // written, or the error (as the async calls give it). Only plain TCP on
  // POSIX systems can be written this way; elsewhere `possible` is false and
  // nothing is written.
  struct Attempt {
    bool possible = false;
    std::size_t written = 0;
    asio::error_code error;
  };
  Attempt TryWrite(std::string_view bytes);

  void Close();

 private:
  std::optional<asio::ip::tcp::socket> tcp_;
  std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> tls_;
};

}  // namespace net
