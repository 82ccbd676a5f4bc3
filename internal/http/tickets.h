// TLS session tickets kept per origin, for the one TLS context of the client.
//
// A TLS 1.3 ticket serves one connection only, and a server sends a few with
// each full handshake and none, or fewer, when one resumes; so every ticket
// that comes is kept, not only the newest, and each new connection to that
// origin takes one of its own (the newest first). That way connections
// opened ahead, several at once, all resume. A TLS 1.2 session may serve
// any number of connections and stays.
//
// Ownership: the store belongs to the client's pool, on its I/O thread,
// which is the only thread that runs handshakes and reads; it holds one
// reference to each kept session and frees them when it goes.
#pragma once

#include <openssl/ssl.h>

#include <deque>
#include <map>
#include <string>

namespace http::detail {

class TicketStore {
 public:
  // Installs the store's callbacks on `context`, which must outlive it.
  explicit TicketStore(SSL_CTX* context);
  ~TicketStore();
  TicketStore(const TicketStore&) = delete;
  TicketStore& operator=(const TicketStore&) = delete;

  // Before the handshake of `ssl`: offers a kept session for `origin` if
  // there is one, and files the tickets that come on `ssl` under `origin`,
  // which must outlive `ssl`.
  void Prepare(SSL* ssl, const std::string* origin);

  // Sessions kept for `origin`, for tests and figures.
  std::size_t Kept(const std::string& origin) const;

 private:
  static int OnNewSession(SSL* ssl, SSL_SESSION* session);

  // The most kept per origin; the oldest goes first.
  static constexpr std::size_t kMaxPerOrigin = 8;
  std::map<std::string, std::deque<SSL_SESSION*>, std::less<>> kept_;
};

}  // namespace http::detail
