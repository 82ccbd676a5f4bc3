// Opening a connection for the pool: the name, the addresses in turn, a
// proxy's tunnel or SOCKS5 exchange, then TLS with the client's context and
// its tickets. All on the thread that holds the client's context (see
// connection.h).
#include <openssl/ssl.h>

#include <cstring>

#include "internal/http/client.h"
#include "internal/http/connection.h"
#include "internal/http/tunnel.h"
#include "internal/net/dial.h"
#include "internal/tls/tls.h"

namespace http::detail {
namespace {

using asio::redirect_error;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

// Runs a callback-style operation of net (`start(done)`) as an awaitable.
// Not a coroutine itself, and given named values only: g++ 12 frees a
// non-trivial temporary of a co_await expression twice.
template <class Result, class Start>
auto Await(Start& start) {
  return asio::async_initiate<decltype(use_awaitable), void(Result)>(
      [](auto handler, Start* begin) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        (*begin)([shared](Result result) mutable { std::move(*shared)(std::move(result)); });
      },
      use_awaitable, &start);
}

// Why a proxy's exchange broke off: "EOF" when the proxy ended it.
std::string ProxyExchangeCause(const asio::error_code& ec) {
  return net::EndedByPeer(ec) ? std::string("EOF") : net::ErrorText(ec);
}

std::string LookupText(std::string_view host, const asio::error_code& ec) {
  std::string why;
  if (ec == asio::error::host_not_found) {
    why = "no such host";
  } else if (ec == asio::error::host_not_found_try_again) {
    why = "temporary failure in name resolution";
  } else {
    why = net::ErrorText(ec);
  }
  return "dial tcp: lookup " + std::string(host) + ": " + why;
}

void OnTLSMessage(int write_p, int, int content_type, const void* buf, size_t len, SSL*, void* arg) {
  if (write_p == 0 && content_type == SSL3_RT_HEADER && len >= 5 && std::memcmp(buf, "HTTP/", 5) == 0 &&
      arg != nullptr) {
    static_cast<Conn*>(arg)->plain_http_answer = true;
  }
}

}  // namespace

std::string HostPort(std::string_view host, std::uint16_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(std::to_string(port));
}

// One context for every https connection of the client, so that sessions
// resume across connections; made at the first, so that a worker that has
// not posted yet holds no certificate store.
bool Pool::EnsureTLS() {
  if (tickets_) return true;
  // A failure is tried again at the next connection (the roots may be
  // readable by then).
  tls_.reset();
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) {
    tls_error_ = "tls: cannot create a context";
    return false;
  }
  tls_ = std::make_unique<asio::ssl::context>(context);
  if (auto applied = tls::ApplyClientPolicy(context); !applied) {
    tls_error_ = applied.error().Text();
    tls_.reset();
    return false;
  }
  static constexpr unsigned char kProtocols[] = "\x02h2\x08http/1.1";
  SSL_CTX_set_alpn_protos(context, kProtocols, sizeof kProtocols - 1);
  SSL_CTX_set_msg_callback(context, OnTLSMessage);
  tickets_ = std::make_unique<TicketStore>(context);
  return true;
}

asio::awaitable<Pool::Opened> Pool::Open(const Target& to, Clock::time_point deadline, std::shared_ptr<Guard> guard) {
  Opened out;
  const bool proxied = to.proxy != ProxyKind::kNone;
  const std::string& host = proxied ? to.proxy_host : to.host;
  const std::uint16_t port = proxied ? to.proxy_port : to.port;
  const std::string prefix = proxied && to.proxy != ProxyKind::kSOCKS5 ? "proxyconnect tcp: " : "";

  net::Resolved resolved;
  bool overridden = false;
  for (const auto& entry : overrides_) {
    if (entry.host == host && entry.port == port) {
      resolved.endpoints = entry.endpoints;
      overridden = true;
      break;
    }
  }
  if (!overridden) {
    // An address needs no lookup, nor a trip through the context for one.
    if (auto numeric = net::NumericEndpoints(host, port)) {
      resolved.endpoints = std::move(*numeric);
    } else {
      auto start = [this, &host, port, deadline](std::function<void(net::Resolved)> done) {
        net::StartResolve(executor_, host, port, deadline, std::move(done));
      };
      resolved = co_await Await<net::Resolved>(start);
    }
  }
  if (guard->timed_out || resolved.error == asio::error::timed_out) {
    guard->timed_out = true;
    co_return out;
  }
  if (resolved.error) {
    out.error = prefix + LookupText(host, resolved.error);
    co_return out;
  }
  auto start_dial = [this, &resolved, deadline](std::function<void(net::Dialed)> done) {
    net::StartDial(executor_, std::move(resolved.endpoints), deadline, std::move(done));
  };
  net::Dialed dialed = co_await Await<net::Dialed>(start_dial);
  if (guard->timed_out || (dialed.error == asio::error::timed_out && Clock::now() >= deadline)) {
    guard->timed_out = true;
    co_return out;
  }
  if (!dialed.socket) {
    out.error = prefix + "dial tcp " + HostPort(dialed.failed.address().to_string(), dialed.failed.port()) + ": connect: " + net::ErrorText(dialed.error);
    if (to.proxy == ProxyKind::kSOCKS5) {
      out.error = "socks connect tcp " + HostPort(to.proxy_host, to.proxy_port) + "->" + to.authority + ": " + out.error;
    }
    co_return out;
  }
  auto conn = std::make_unique<Conn>(std::move(*dialed.socket));
  conn->key = to.key;
  guard->active = conn.get();
  if (to.proxy == ProxyKind::kConnect || to.proxy == ProxyKind::kSOCKS5) {
    std::string failed = co_await ThroughProxy(*conn, to, guard);
    if (guard->timed_out) co_return out;
    if (!failed.empty()) {
      out.error = std::move(failed);
      co_return out;
    }
  }
  if (to.tls) {
    std::string failed = co_await StartTLS(*conn, to, guard);
    if (guard->timed_out) co_return out;
    if (!failed.empty()) {
      out.error = std::move(failed);
      co_return out;
    }
  }
  out.conn = std::move(conn);
  co_return out;
}

asio::awaitable<std::string> Pool::ThroughProxy(Conn& conn, const Target& to, const std::shared_ptr<Guard>& guard) {
  asio::error_code ec;
  auto& socket = conn.stream.Socket();
  if (to.proxy == ProxyKind::kConnect) {
    std::string connect;
    std::string authorization;
    if (!to.proxy_user.empty() || !to.proxy_password.empty()) {
      authorization = "Basic " + BasicCredentials(to.proxy_user, to.proxy_password);
    }
    h1::WriteConnect(connect, to.authority, kUserAgent, authorization);
    co_await asio::async_write(socket, asio::buffer(connect), redirect_error(use_awaitable, ec));
    if (ec) co_return "proxyconnect tcp: write: " + net::ErrorText(ec);
    h1::ResponseReader reader;
    // Byte by byte past the head: what follows it is the tunnel's, and TLS
    // reads it from the socket itself.
    char byte = 0;
    for (;;) {
      co_await asio::async_read(socket, asio::buffer(&byte, 1), redirect_error(use_awaitable, ec));
      if (guard->timed_out) co_return std::string();
      if (ec) co_return "proxyconnect tcp: " + ProxyExchangeCause(ec);
      auto step = reader.Feed(std::string_view(&byte, 1));
      if (!step) co_return "proxyconnect tcp: " + step.error().Text();
      if (*step == h1::ResponseReader::Step::kDone) break;
    }
    if (reader.Head().status != 200) {
      co_return "proxyconnect tcp: the proxy refused the tunnel with status " +
          std::to_string(reader.Head().status);
    }
    co_return std::string();
  }
  // SOCKS5.
  const std::string where = "socks connect tcp " + HostPort(to.proxy_host, to.proxy_port) + "->" + to.authority + ": ";
  const bool with_password = !to.proxy_user.empty();
  std::string out = socks5::Greeting(with_password);
  char reply[4 + 255 + 2 + 2] = {};
  co_await asio::async_write(socket, asio::buffer(out), redirect_error(use_awaitable, ec));
  if (!ec) co_await asio::async_read(socket, asio::buffer(reply, 2), redirect_error(use_awaitable, ec));
  if (guard->timed_out) co_return std::string();
  if (ec) co_return where + ProxyExchangeCause(ec);
  auto choice = socks5::ReadChoice(std::string_view(reply, 2));
  if (!choice) co_return where + choice.error().Text();
  if (*choice) {
    auto request = socks5::PasswordRequest(to.proxy_user, to.proxy_password);
    if (!request) co_return where + request.error().Text();
    co_await asio::async_write(socket, asio::buffer(*request), redirect_error(use_awaitable, ec));
    if (!ec) co_await asio::async_read(socket, asio::buffer(reply, 2), redirect_error(use_awaitable, ec));
    if (guard->timed_out) co_return std::string();
    if (ec) co_return where + ProxyExchangeCause(ec);
    if (auto accepted = socks5::ReadPasswordReply(std::string_view(reply, 2)); !accepted) {
      co_return where + accepted.error().Text();
    }
  }
  auto request = socks5::ConnectRequest(to.host, to.port);
  if (!request) co_return where + request.error().Text();
  co_await asio::async_write(socket, asio::buffer(*request), redirect_error(use_awaitable, ec));
  if (!ec) co_await asio::async_read(socket, asio::buffer(reply, 5), redirect_error(use_awaitable, ec));
  if (guard->timed_out) co_return std::string();
  if (ec) co_return where + ProxyExchangeCause(ec);
  auto length = socks5::ReplyLength(std::string_view(reply, 5));
  if (!length) co_return where + length.error().Text();
  co_await asio::async_read(socket, asio::buffer(reply + 5, *length - 5), redirect_error(use_awaitable, ec));
  if (guard->timed_out) co_return std::string();
  if (ec) co_return where + ProxyExchangeCause(ec);
  co_return std::string();
}

asio::awaitable<std::string> Pool::StartTLS(Conn& conn, const Target& to, const std::shared_ptr<Guard>& guard) {
  if (!EnsureTLS()) co_return tls_error_;
  conn.stream.StartTLS(*tls_);
  SSL* ssl = conn.stream.TLS();
  // Asio asks OpenSSL to free its record buffers whenever they run empty,
  // which is at every record of a connection that carries one request: an
  // allocation and a free per record for memory that goes with the
  // connection soon anyway.
  SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  if (auto prepared = tls::PrepareConnection(ssl, to.host); !prepared) co_return prepared.error().Text();
  SSL_set_msg_callback_arg(ssl, &conn);
  tickets_->Prepare(ssl, &conn.key);
  asio::error_code ec;
  co_await conn.stream.AsyncHandshake(redirect_error(use_awaitable, ec));
  SSL_set_msg_callback_arg(ssl, nullptr);
  if (guard->timed_out) co_return std::string();
  if (ec) {
    if (conn.plain_http_answer) co_return std::string("http: server gave HTTP response to HTTPS client");
    // As the broker's handshake says it, with the name that did not match.
    std::string why = tls::VerifyFailureText(ssl);
    const long verified = SSL_get_verify_result(ssl);
    if (verified == X509_V_ERR_HOSTNAME_MISMATCH || verified == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      why += " (the certificate is not valid for " + to.host + ")";
    }
    if (!why.empty()) co_return "tls handshake: " + why;
    if (net::EndedByPeer(ec)) co_return std::string("tls handshake: EOF");
    co_return "tls handshake: " + net::ErrorText(ec);
  }
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl, &protocol, &length);
  if (length == 2 && std::memcmp(protocol, "h2", 2) == 0) {
    conn.h2 = H2Connection::New();
    if (!conn.h2) co_return std::string("http2: cannot create a session");
  }
  co_return std::string();
}

}  // namespace http::detail
