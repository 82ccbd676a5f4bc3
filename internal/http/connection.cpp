#include "internal/http/connection.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>

#include "internal/base/ascii.h"
#include "internal/http/client.h"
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

std::string LowerFirst(std::string text) {
  if (!text.empty()) text[0] = base::ToLowerASCII(text[0]);
  return text;
}

std::string EndpointText(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  std::string out = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return out + ":" + std::to_string(endpoint.port());
}

std::string LookupText(std::string_view host, const asio::error_code& ec) {
  std::string why;
  if (ec == asio::error::host_not_found) {
    why = "no such host";
  } else if (ec == asio::error::host_not_found_try_again) {
    why = "temporary failure in name resolution";
  } else {
    why = LowerFirst(ec.message());
  }
  return "dial tcp: lookup " + std::string(host) + ": " + why;
}

// Whether the peer has ended or broken the connection, even with bytes it
// sent before still unread (a TLS session ticket, say); on plain TCP, bytes
// nobody asked for make it unfit too.
bool Unfit(Conn& conn) {
  auto& socket = conn.stream.Socket();
  if (!socket.is_open()) return true;
  asio::error_code ec;
  socket.non_blocking(true, ec);
  char byte = 0;
  const std::size_t n = socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
  if (ec) return true;
  if (n == 0) return true;
  if (!conn.stream.IsTLS()) return true;
#if defined(__linux__)
  // Unread records (tickets) come first: ask whether the end is behind them.
  pollfd polled{socket.native_handle(), POLLRDHUP, 0};
  if (::poll(&polled, 1, 0) == 1 && (polled.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return true;
#endif
  return false;
}

void OnTLSMessage(int write_p, int, int content_type, const void* buf, size_t len, SSL*, void* arg) {
  if (write_p == 0 && content_type == SSL3_RT_HEADER && len >= 5 && std::memcmp(buf, "HTTP/", 5) == 0 &&
      arg != nullptr) {
    static_cast<Conn*>(arg)->plain_http_answer = true;
  }
}

bool IsEnd(const asio::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted || ec == asio::error::broken_pipe;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string HostPort(std::string_view host, std::uint16_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(std::to_string(port));
}

bool HasBody(const h1::ResponseHead& head) {
  return head.status >= 200 && head.status != 204 && head.status != 304 && (head.chunked || head.content_length != 0);
}

}  // namespace

// The deadline of one exchange (or one connection opened ahead): when it
// passes, the connection in hand is closed, which ends whatever waits on it.
struct Pool::Guard {
  explicit Guard(const asio::any_io_executor& executor) : timer(executor) {}
  void Arm(Clock::time_point deadline, const std::shared_ptr<Guard>& self) {
    timer.expires_at(deadline);
    timer.async_wait([self](const asio::error_code& ec) {
      if (ec) return;
      self->Expire();
    });
  }
  void Expire() {
    timed_out = true;
    if (active != nullptr) active->stream.Close();
  }
  void Disarm() {
    active = nullptr;
    timer.cancel();
  }
  asio::steady_timer timer;
  bool timed_out = false;
  Conn* active = nullptr;
};

struct Pool::Ahead {
  explicit Ahead(const asio::any_io_executor& executor, const Target& to)
      : target(to), signal(executor), guard(std::make_shared<Guard>(executor)) {}
  Target target;
  std::unique_ptr<Conn> conn;
  bool overlapped = false;  // begun as an exchange began, to run beside it
  bool done = false;
  bool dropped = false;
  asio::steady_timer signal;  // cancelled when done
  std::shared_ptr<Guard> guard;
};

Pool::Pool(asio::any_io_executor executor, std::chrono::milliseconds idle_limit,
           std::chrono::milliseconds connect_limit, int ahead_limit)
    : executor_(std::move(executor)),
      idle_limit_(idle_limit),
      connect_limit_(connect_limit),
      ahead_limit_(std::max(ahead_limit, 0)),
      idle_(executor_) {}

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

Pool::~Pool() = default;

void Pool::SetOverrides(std::vector<ResolveOverride> overrides) { overrides_ = std::move(overrides); }

void Pool::Run(Exchange& exchange, std::function<void(Outcome)> done) {
  asio::co_spawn(executor_, Hop(exchange, std::move(done)), asio::detached);
}

std::unique_ptr<Conn> Pool::TakeKept(const std::string& key) {
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if ((*it)->key != key) continue;
    std::unique_ptr<Conn> conn = std::move(*it);
    kept_.erase(it);
    if (!conn->h2 && Unfit(*conn)) return nullptr;
    return conn;
  }
  return nullptr;
}

void Pool::Keep(std::unique_ptr<Conn> conn) {
  for (auto& kept : kept_) {
    if (kept->key == conn->key) {
      kept = std::move(conn);
      return;
    }
  }
  kept_.push_back(std::move(conn));
}

void Pool::ArmIdle() {
  idle_.cancel();
  if (kept_.empty() && ahead_.empty()) return;
  idle_.expires_after(idle_limit_);
  idle_.async_wait([this](const asio::error_code& ec) {
    if (ec) return;
    kept_.clear();
    DropAhead(nullptr);
  });
}

void Pool::BeginAhead(const Target& to, bool overlapped) {
  if (ahead_limit_ == 0) return;
  int in_flight = 0;
  int unprepared = 0;  // begun and not done: each will take a ticket, or has
  for (const auto& ahead : ahead_) {
    if (ahead->target.key != to.key) continue;
    ++in_flight;
    if (!ahead->done) ++unprepared;
  }
  // Beyond the first, a TLS connection is begun only with a ticket to resume
  // with: the rest wait for the tickets the next answer brings.
  long spare = to.tls && tickets_ ? static_cast<long>(tickets_->Kept(to.key)) - unprepared : 1L << 20;
  for (; in_flight < depth_; ++in_flight) {
    if (in_flight > 0 && spare <= 0) break;
    --spare;
    auto ahead = std::make_shared<Ahead>(executor_, to);
    ahead->overlapped = overlapped;
    ahead_.push_back(ahead);
    asio::co_spawn(executor_, OpenAhead(ahead), asio::detached);
  }
}

void Pool::DropAhead(const std::string* key) {
  for (auto it = ahead_.begin(); it != ahead_.end();) {
    if (key != nullptr && (*it)->target.key != *key) {
      ++it;
      continue;
    }
    Ahead& ahead = **it;
    ahead.dropped = true;
    ahead.conn.reset();
    if (!ahead.done) ahead.guard->Expire();
    ahead.signal.cancel();
    it = ahead_.erase(it);
  }
}

asio::awaitable<void> Pool::OpenAhead(std::shared_ptr<Ahead> ahead) {
  const Clock::time_point deadline = Clock::now() + connect_limit_;
  ahead->guard->Arm(deadline, ahead->guard);
  Opened opened = co_await Open(ahead->target, deadline, ahead->guard);
  ahead->guard->Disarm();
  ahead->done = true;
  // A failure is dropped without a word: the send that comes for it makes
  // its own connection and meets whatever is wrong itself.
  if (!ahead->dropped && opened.conn) ahead->conn = std::move(opened.conn);
  ahead->signal.cancel();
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
    auto start = [this, &host, port, deadline](std::function<void(net::Resolved)> done) {
      net::StartResolve(executor_, host, port, deadline, std::move(done));
    };
    resolved = co_await Await<net::Resolved>(start);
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
    out.error = prefix + "dial tcp " + EndpointText(dialed.failed) + ": connect: " + LowerFirst(dialed.error.message());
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
    if (ec) co_return "proxyconnect tcp: write: " + LowerFirst(ec.message());
    h1::ResponseReader reader;
    // Byte by byte past the head: what follows it is the tunnel's, and TLS
    // reads it from the socket itself.
    char byte = 0;
    for (;;) {
      co_await asio::async_read(socket, asio::buffer(&byte, 1), redirect_error(use_awaitable, ec));
      if (guard->timed_out) co_return std::string();
      if (ec) co_return std::string("proxyconnect tcp: ") + (IsEnd(ec) ? "EOF" : LowerFirst(ec.message()));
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
  if (ec) co_return where + (IsEnd(ec) ? "EOF" : LowerFirst(ec.message()));
  auto choice = socks5::ReadChoice(std::string_view(reply, 2));
  if (!choice) co_return where + choice.error().Text();
  if (*choice) {
    auto request = socks5::PasswordRequest(to.proxy_user, to.proxy_password);
    if (!request) co_return where + request.error().Text();
    co_await asio::async_write(socket, asio::buffer(*request), redirect_error(use_awaitable, ec));
    if (!ec) co_await asio::async_read(socket, asio::buffer(reply, 2), redirect_error(use_awaitable, ec));
    if (guard->timed_out) co_return std::string();
    if (ec) co_return where + (IsEnd(ec) ? "EOF" : LowerFirst(ec.message()));
    if (auto accepted = socks5::ReadPasswordReply(std::string_view(reply, 2)); !accepted) {
      co_return where + accepted.error().Text();
    }
  }
  auto request = socks5::ConnectRequest(to.host, to.port);
  if (!request) co_return where + request.error().Text();
  co_await asio::async_write(socket, asio::buffer(*request), redirect_error(use_awaitable, ec));
  if (!ec) co_await asio::async_read(socket, asio::buffer(reply, 5), redirect_error(use_awaitable, ec));
  if (guard->timed_out) co_return std::string();
  if (ec) co_return where + (IsEnd(ec) ? "EOF" : LowerFirst(ec.message()));
  auto length = socks5::ReplyLength(std::string_view(reply, 5));
  if (!length) co_return where + length.error().Text();
  co_await asio::async_read(socket, asio::buffer(reply + 5, *length - 5), redirect_error(use_awaitable, ec));
  if (guard->timed_out) co_return std::string();
  if (ec) co_return where + (IsEnd(ec) ? "EOF" : LowerFirst(ec.message()));
  co_return std::string();
}

asio::awaitable<std::string> Pool::StartTLS(Conn& conn, const Target& to, const std::shared_ptr<Guard>& guard) {
  if (!EnsureTLS()) co_return tls_error_;
  conn.stream.StartTLS(*tls_);
  SSL* ssl = conn.stream.TLS();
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
    if (IsEnd(ec)) co_return std::string("tls handshake: EOF");
    co_return "tls handshake: " + LowerFirst(ec.message());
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

asio::awaitable<void> Pool::Hop(Exchange& exchange, std::function<void(Outcome)> done) {
  idle_.cancel();
  const Target& to = *exchange.to;
  auto guard = std::make_shared<Guard>(executor_);
  guard->Arm(exchange.deadline, guard);
  Outcome outcome;
  const auto finish = [&](Outcome result) {
    guard->Disarm();
    ArmIdle();
    auto callback = std::move(done);
    callback(std::move(result));
  };
  const bool direct = to.proxy == ProxyKind::kNone;

  std::chrono::milliseconds h2_pause{25};
  std::unique_ptr<Conn> conn = TakeKept(to.key);
  bool reused = conn != nullptr;
  if (!conn && exchange.first_hop && direct) {
    // A connection opened ahead for this origin, waited for up to the
    // deadline.
    while (!conn) {
      auto found = std::find_if(ahead_.begin(), ahead_.end(), [&](const auto& a) { return a->target.key == to.key; });
      if (found == ahead_.end()) break;
      std::shared_ptr<Ahead> ahead = *found;
      bool waited = false;
      if (!ahead->done) {
        waited = true;
        ahead->signal.expires_at(exchange.deadline);
        asio::error_code ec;
        co_await ahead->signal.async_wait(redirect_error(use_awaitable, ec));
        if (!ahead->done) {
          // The deadline came first; the send fails on time below.
          DropAhead(&to.key);
          break;
        }
      }
      ahead_.erase(std::find(ahead_.begin(), ahead_.end(), ahead));
      if (!ahead->conn || Unfit(*ahead->conn)) continue;  // failed, or ended by the server before use
      conn = std::move(ahead->conn);
      int ready = 0;
      for (const auto& other : ahead_) ready += other->target.key == to.key && other->done && other->conn ? 1 : 0;
      // Deeper only when a handshake begun beside an exchange took longer
      // than that exchange and what came after it.
      if (waited && ahead->overlapped) {
        depth_ = std::min(depth_ + 1, std::max(ahead_limit_, 1));
      } else if (ready >= 1 && depth_ > 1) {
        --depth_;
      }
      // The next connection's handshake runs while this request is out.
      if (!conn->h2) BeginAhead(to, true);
    }
  }
  for (int attempt = 0;; ++attempt) {
    if (guard->timed_out || Clock::now() >= exchange.deadline) {
      outcome.timed_out = true;
      DropAhead(&to.key);
      co_return finish(std::move(outcome));
    }
    if (!conn) {
      Opened opened = co_await Open(to, exchange.deadline, guard);
      if (!opened.conn) {
        outcome.timed_out = guard->timed_out || Clock::now() >= exchange.deadline;
        outcome.error = std::move(opened.error);
        if (!outcome.timed_out && outcome.error.empty()) outcome.timed_out = true;
        DropAhead(nullptr);
        co_return finish(std::move(outcome));
      }
      conn = std::move(opened.conn);
      reused = false;
    }
    guard->active = conn.get();

    if (conn->h2) {
      // One kept connection, whatever the answer. A request the server did
      // not process goes again, after a pause that grows when the server
      // refused its stream, on this connection while it can take one. At
      // the deadline only the stream goes (Send sees to it), not the
      // connection.
      guard->active = nullptr;
      H2Result result = co_await conn->h2->Send(conn->stream, exchange.h2, exchange.deadline);
      if (guard->timed_out || result.timed_out) {
        outcome.timed_out = true;
        if (result.usable) Keep(std::move(conn));
        co_return finish(std::move(outcome));
      }
      if (result.error.empty()) {
        outcome.head.status = result.status;
        outcome.head.has_location = result.has_location;
        outcome.head.location = std::move(result.location);
        outcome.version = 2;
        if (result.usable) Keep(std::move(conn));
        co_return finish(std::move(outcome));
      }
      if (!result.not_processed) {
        outcome.error = std::move(result.error);
        if (result.usable) Keep(std::move(conn));
        co_return finish(std::move(outcome));
      }
      if (result.refused) {
        const auto until = std::min(exchange.deadline, Clock::now() + h2_pause);
        h2_pause *= 2;
        asio::steady_timer pause(executor_, until);
        asio::error_code ignored;
        co_await pause.async_wait(redirect_error(use_awaitable, ignored));
        if (Clock::now() >= exchange.deadline) {
          outcome.timed_out = true;
          co_return finish(std::move(outcome));
        }
      }
      if (!(result.usable && conn->h2->CanTakeStream())) conn.reset();
      attempt = -1;  // a new connection is no resend of an HTTP/1.1 request
      continue;
    }

    asio::error_code ec;
    const std::size_t written =
        co_await conn->stream.AsyncWrite(asio::buffer(*exchange.request), redirect_error(use_awaitable, ec));
    if (ec) {
      if (guard->timed_out) continue;
      if (reused && written == 0 && attempt == 0) {
        // A pooled connection that proved dead before any byte went out:
        // the request goes on a new one.
        conn.reset();
        continue;
      }
      outcome.error = IsEnd(ec) ? (reused ? "pooled connection closed by the server after the request was written"
                                          : std::string("EOF"))
                                : "write: " + LowerFirst(ec.message());
      DropAhead(nullptr);
      co_return finish(std::move(outcome));
    }

    h1::ResponseReader& reader = reader_;
    reader.Reset();
    for (;;) {
      const std::size_t n =
          co_await conn->stream.AsyncReadSome(asio::buffer(read_buffer_), redirect_error(use_awaitable, ec));
      if (n > 0) {
        auto step = reader.Feed(std::string_view(read_buffer_.data(), n));
        if (!step) {
          outcome.error = step.error().Text();
          DropAhead(nullptr);
          co_return finish(std::move(outcome));
        }
        if (*step == h1::ResponseReader::Step::kDone) break;
      }
      if (ec) {
        if (guard->timed_out) {
          outcome.timed_out = true;
        } else if (!IsEnd(ec)) {
          outcome.error = "read: " + LowerFirst(ec.message());
        } else if (reader.Started()) {
          outcome.error = "unexpected EOF";
        } else if (reused) {
          outcome.error = "pooled connection closed by the server after the request was written";
        } else {
          outcome.error = "EOF";
        }
        DropAhead(nullptr);
        co_return finish(std::move(outcome));
      }
    }
    guard->active = nullptr;
    outcome.head = reader.Head();
    outcome.version = outcome.head.version;
    const bool final_answer =
        !(IsRedirect(outcome.head.status) && outcome.head.has_location && !outcome.head.location.empty());
    if (outcome.head.Reusable()) {
      Keep(std::move(conn));
      if (exchange.first_hop && final_answer) DropAhead(&to.key);
    } else {
      // A body stays unread: the connection goes with it.
      conn.reset();
      if (exchange.first_hop && final_answer && direct && HasBody(outcome.head)) {
        BeginAhead(to, false);
      } else if (exchange.first_hop && final_answer) {
        DropAhead(&to.key);
      }
    }
    co_return finish(std::move(outcome));
  }
}

}  // namespace http::detail
