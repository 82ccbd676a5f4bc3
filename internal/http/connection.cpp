#include "internal/http/connection.h"

#include <openssl/ssl.h>
#if defined(__linux__)
#include <poll.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/http/client.h"
#include "internal/http/tunnel.h"
#include "internal/net/dial.h"
#include "internal/tls/tls.h"

namespace http::detail {
namespace {

using asio::redirect_error;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

// Whether the peer has ended or broken the connection, even with bytes it
// sent before still unread (a TLS session ticket, say); on plain TCP, bytes
// nobody asked for make it unfit too.
bool Unfit(Conn& conn) {
  auto& socket = conn.stream.Socket();
  if (!socket.is_open()) return true;
#if defined(__linux__)
  // One look at the socket, taken once per connection: the end shows behind
  // unread records (tickets) too.
  pollfd polled{socket.native_handle(), POLLIN | POLLRDHUP, 0};
  const int ready = ::poll(&polled, 1, 0);
  if (ready < 0) return errno != EINTR;
  if (ready == 0) return false;
  if ((polled.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
  return !conn.stream.IsTLS();
#else
  char byte = 0;
  asio::error_code ec;
  // Set once: the flag is the socket's from then on (asking again would be
  // a system call per post).
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  const std::size_t n = socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
  if (ec) return true;
  if (n == 0) return true;
  return !conn.stream.IsTLS();
#endif
}

bool HasBody(const h1::ResponseHead& head) {
  return head.status >= 200 && head.status != 204 && head.status != 304 && (head.chunked || head.content_length != 0);
}

}  // namespace

bool FollowsRedirect(int status, bool has_location, std::string_view location) {
  const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  return redirect && has_location && !location.empty();
}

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
      ahead_limit_(std::max(ahead_limit, 0)) {}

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

void Pool::Expire() {
  if (current_) current_->Expire();
}

bool Pool::AheadUnderWay() const {
  return std::any_of(ahead_.begin(), ahead_.end(), [](const auto& ahead) { return !ahead->done; });
}

Clock::time_point Pool::NextUpkeep() const {
  if (kept_.empty() && ahead_.empty()) return Clock::time_point::max();
  return last_use_ + idle_limit_;
}

Clock::time_point Pool::Upkeep(Clock::time_point now) {
  const Clock::time_point due = NextUpkeep();
  if (now < due) return due;
  kept_.clear();
  DropAhead(nullptr);
  return Clock::time_point::max();
}

void Pool::BeginAhead(const Target& to, bool overlapped) {
  if (ahead_limit_ == 0) return;
  int in_flight = 0;
  for (const auto& ahead : ahead_) in_flight += ahead->target.key == to.key ? 1 : 0;
  // Beyond the first, a TLS connection is begun only with a ticket kept to
  // resume with (see TicketStore: the last one is lent, so one is enough).
  const bool can_resume = !to.tls || (tickets_ && tickets_->Kept(to.key) > 0);
  for (; in_flight < depth_; ++in_flight) {
    if (in_flight > 0 && !can_resume) break;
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

asio::awaitable<void> Pool::Hop(Exchange& exchange, std::function<void(Outcome)> done) {
  const Target& to = *exchange.to;
  // No timer: the caller runs the context until the deadline, then calls
  // Expire.
  if (!current_) current_ = std::make_shared<Guard>(executor_);
  std::shared_ptr<Guard> guard = current_;
  guard->Reset();
  Outcome outcome;
  const auto finish = [&](Outcome result) {
    guard->active = nullptr;
    last_use_ = Clock::now();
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
      // than that exchange and what came after it; shallower only when two
      // more were ready, since at the depth that just hides the handshakes
      // one is.
      if (waited && ahead->overlapped) {
        depth_ = std::min(depth_ + 1, std::max(ahead_limit_, 1));
      } else if (ready >= 2 && depth_ > 1) {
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
      guard->sending_h2 = conn.get();
      H2Result result = co_await conn->h2->Send(conn->stream, exchange.h2, exchange.deadline);
      guard->sending_h2 = nullptr;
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

    // On plain TCP the request goes straight into the socket, which nearly
    // always takes it whole: no completion to wait for.
    const std::string& request = *exchange.request;
    const net::ByteStream::Attempt at_once = conn->stream.TryWrite(request);
    std::size_t written = at_once.written;
    asio::error_code ec = at_once.error;
    if (!ec && written < request.size()) {
      written += co_await conn->stream.AsyncWrite(asio::buffer(request.data() + written, request.size() - written),
                                                  redirect_error(use_awaitable, ec));
    }
    if (ec) {
      if (guard->timed_out) continue;
      if (reused && written == 0 && attempt == 0) {
        // A pooled connection that proved dead before any byte went out:
        // the request goes on a new one.
        conn.reset();
        continue;
      }
      outcome.error = net::EndedByPeer(ec) ? (reused ? "pooled connection closed by the server after the request was written"
                                          : std::string("EOF"))
                                : "write: " + net::ErrorText(ec);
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
        } else if (!net::EndedByPeer(ec)) {
          outcome.error = "read: " + net::ErrorText(ec);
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
        !FollowsRedirect(outcome.head.status, outcome.head.has_location, outcome.head.location);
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
