// The client's pool and its exchanges.
//
// Ownership: the Pool owns every connection of the client (those kept for
// reuse, one per origin; those opened ahead; the one an exchange is using),
// the TLS context with its session tickets. All of it is touched only by
// the thread that holds the client's context (net::SharedContext): the
// caller's, for an exchange (Run, Expire) and SetOverrides; the context's
// background thread between exchanges (AheadUnderWay, Upkeep, and the
// handlers of connections still being opened ahead). The Client destroys the
// pool once that background thread has ended. An Exchange belongs to the
// caller, who runs the context until `done` has run; the pool reads it only
// before that.
//
// Connections opened ahead: when the answer of a one-request exchange has
// closed its direct HTTP/1.1 connection for a body, the next connection to
// that origin is begun at once, TLS handshake and all, so that it is ready
// when the next send comes; a send that takes one begins the next before its
// own request goes out. When a send still had to wait for the connection it
// took, one more is kept in flight next time (at most the ahead limit); when
// two more besides it were ready, one fewer. An answer that keeps its
// connection, or a failed exchange, drops those begun. One that fails is
// dropped without a word; the send that would have taken it makes its own.
#pragma once

#include <array>
#include <asio.hpp>
#include <asio/ssl.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/http/h1.h"
#include "internal/http/h2_client.h"
#include "internal/http/tickets.h"
#include "internal/net/resolver.h"
#include "internal/net/stream.h"

namespace http::detail {

using Clock = std::chrono::steady_clock;

enum class ProxyKind { kNone, kForward, kConnect, kSOCKS5 };

// Whether an answer is a redirect the client follows: 301, 302, 303, 307 or
// 308 with a "Location" that is not empty. Any other answer is the last.
bool FollowsRedirect(int status, bool has_location, std::string_view location);

// "host:port", an IPv6 host in brackets: the form of authorities, pool keys and
// the proxy's address in error texts.
std::string HostPort(std::string_view host, std::uint16_t port);

// Where an exchange's connection goes, and through what.
struct Target {
  bool tls = false;
  std::string host;  // ASCII, lower case, no brackets
  std::uint16_t port = 0;
  std::string authority;  // host:port, for CONNECT and SOCKS
  ProxyKind proxy = ProxyKind::kNone;
  std::string proxy_host;
  std::uint16_t proxy_port = 0;
  std::string proxy_user;
  std::string proxy_password;
  std::string key;  // what two connections share when either may serve the other's request
};

struct Exchange {
  const Target* to = nullptr;
  const std::string* request = nullptr;  // the HTTP/1.1 bytes
  H2Request h2;                           // the same request for HTTP/2
  Clock::time_point deadline;
  bool first_hop = true;
};

struct Outcome {
  bool timed_out = false;
  std::string error;  // empty: `head` holds the answer
  h1::ResponseHead head;
  int version = 11;
};

struct ResolveOverride {
  std::string host;
  std::uint16_t port = 0;
  net::Endpoints endpoints;
};

// One connection: its stream and what the pool knows of it.
struct Conn {
  explicit Conn(asio::ip::tcp::socket socket) : stream(std::move(socket)) {}
  // A connection left with a body unread ends without a close notice, which
  // OpenSSL takes for a broken session and spoils the newest ticket with;
  // the session was fine.
  ~Conn() {
    if (SSL* ssl = stream.TLS()) SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  net::ByteStream stream;
  std::string key;
  bool plain_http_answer = false;  // a TLS handshake met "HTTP/"
  std::unique_ptr<H2Connection> h2;  // set when the server picked HTTP/2
};

class Pool {
 public:
  Pool(asio::any_io_executor executor, std::chrono::milliseconds idle_limit, std::chrono::milliseconds connect_limit,
       int ahead_limit);
  ~Pool();

  void SetOverrides(std::vector<ResolveOverride> overrides);
  // Begins one request of an exchange; `done` runs once, from a handler of
  // the context, soon after Expire if not before.
  void Run(Exchange& exchange, std::function<void(Outcome)> done);
  // The exchange's deadline has passed: the connection in hand is closed,
  // which ends whatever waits on it.
  void Expire();

  // Whether a connection is still being opened ahead.
  bool AheadUnderWay() const;
  // When the idle connections are to be closed; max() for none.
  Clock::time_point NextUpkeep() const;
  // Closes idle connections whose time has come; the next such time.
  Clock::time_point Upkeep(Clock::time_point now);

 private:
  // The deadline of one exchange (or one connection opened ahead): when it
  // passes, the connection in hand is closed, which ends whatever waits on it.
  // A connection opened ahead arms its timer; an exchange's guard is expired
  // by the caller, who runs the context until the deadline.
  struct Guard {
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
      if (sending_h2 != nullptr) sending_h2->h2->Expire(sending_h2->stream);
    }
    void Disarm() {
      active = nullptr;
      timer.cancel();
    }
    void Reset() {
      timed_out = false;
      active = nullptr;
      sending_h2 = nullptr;
    }
    asio::steady_timer timer;
    bool timed_out = false;
    Conn* active = nullptr;
    Conn* sending_h2 = nullptr;  // an HTTP/2 connection whose Send is under way: only the stream goes
  };
  struct Ahead;
  struct Opened {
    std::unique_ptr<Conn> conn;
    std::string error;
  };

  asio::awaitable<void> Hop(Exchange& exchange, std::function<void(Outcome)> done);
  asio::awaitable<Opened> Open(const Target& to, Clock::time_point deadline, std::shared_ptr<Guard> guard);
  asio::awaitable<std::string> ThroughProxy(Conn& conn, const Target& to, const std::shared_ptr<Guard>& guard);
  asio::awaitable<std::string> StartTLS(Conn& conn, const Target& to, const std::shared_ptr<Guard>& guard);
  asio::awaitable<void> OpenAhead(std::shared_ptr<Ahead> ahead);

  // The connection kept for `key`, still fit for a request, or none.
  std::unique_ptr<Conn> TakeKept(const std::string& key);
  void Keep(std::unique_ptr<Conn> conn);
  void BeginAhead(const Target& to, bool overlapped);
  void DropAhead(const std::string* key);  // every one when null
  bool EnsureTLS();

  asio::any_io_executor executor_;
  const std::chrono::milliseconds idle_limit_;
  const std::chrono::milliseconds connect_limit_;
  const int ahead_limit_;
  int depth_ = 1;

  std::vector<ResolveOverride> overrides_;
  std::unique_ptr<asio::ssl::context> tls_;
  std::string tls_error_;  // why there is no TLS context
  std::unique_ptr<TicketStore> tickets_;
  std::vector<std::unique_ptr<Conn>> kept_;
  std::deque<std::shared_ptr<Ahead>> ahead_;
  Clock::time_point last_use_;
  std::shared_ptr<Guard> current_;  // the exchange's, while one runs
  // For the one exchange at a time.
  h1::ResponseReader reader_;
  std::array<char, 16 * 1024> read_buffer_;
};

}  // namespace http::detail
