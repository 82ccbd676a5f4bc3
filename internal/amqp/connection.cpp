#include "internal/amqp/connection.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <vector>

#include "internal/net/dial.h"
#include "internal/net/io_thread.h"
#include "internal/net/resolver.h"
#include "internal/net/stream.h"
#include "internal/amqp/uri.h"
#include "internal/base/format.h"
#include "internal/tls/tls.h"

namespace amqp {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

namespace {

// Stands in for the invocation path in consumer tags that would not fit.
constexpr std::string_view kShortClientName = "amqp-client";

std::mutex path_mutex;
std::optional<std::string> invocation_path;
std::atomic<std::uint64_t> consumer_counter{0};

std::string InvocationPath() {
  std::lock_guard lock(path_mutex);
  if (!invocation_path) {
    // Nobody told us: the process's own argv[0] where the system shows it.
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::string first;
    if (cmdline && std::getline(cmdline, first, '\0')) {
      invocation_path = first;
    } else {
      invocation_path = std::string(kShortClientName);
    }
  }
  return *invocation_path;
}

base::Error NotOpen() { return Exception(kNotOpenCode, kNotOpenReason); }

base::Status ShortString(std::string_view what, std::string_view value) {
  if (value.size() <= 255) return {};
  return base::Fail(base::Sprintf("%s of %d bytes does not fit in 255 bytes", what, value.size()));
}

// A calling thread waits here for the I/O thread's verdict. The I/O thread's
// timers bound every wait: a Waiter is always completed.
class Waiter {
 public:
  void Complete(std::optional<base::Error> error) {
    // Notify under the lock: the waiter lives on the caller's stack and may
    // be gone the moment it sees `done_`.
    std::lock_guard lock(mutex_);
    if (done_) return;
    done_ = true;
    error_ = std::move(error);
    ready_.notify_one();
  }
  base::Status Wait() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return done_; });
    if (error_) return base::Fail(*error_);
    return {};
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  bool done_ = false;
  std::optional<base::Error> error_;
};

}  // namespace

void SetInvocationPath(std::string_view path) {
  std::lock_guard lock(path_mutex);
  invocation_path = std::string(path);
}

std::string NextConsumerTag() {
  std::string number = std::to_string(++consumer_counter);
  std::string tag = "ctag-" + InvocationPath() + "-" + number;
  if (tag.size() > 255) tag = "ctag-" + std::string(kShortClientName) + "-" + number;
  return tag;
}

// ------------------------------------------------------------------ consumer

bool Consumer::Push(Delivery&& delivery) {
  std::lock_guard lock(mutex_);
  if (end_) return false;
  queue_.push_back(std::move(delivery));
  return waiting_;
}

void Consumer::Wake() { ready_.notify_one(); }

void Consumer::Finish(StreamEnd how) {
  std::deque<Delivery> dropped;  // freed outside the lock
  {
    std::lock_guard lock(mutex_);
    if (end_ == StreamEnd::kDrop || end_ == how) return;
    end_ = how;
    if (how == StreamEnd::kDrop) dropped.swap(queue_);
  }
  ready_.notify_all();
}

bool Consumer::Next(Delivery& out) {
  std::unique_lock lock(mutex_);
  while (queue_.empty() && !end_) {
    waiting_ = true;
    ready_.wait(lock);
    waiting_ = false;
  }
  if (queue_.empty() || end_ == StreamEnd::kDrop) return false;
  out = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

// ------------------------------------------------------------------ core

struct ConnectionCore {
  explicit ConnectionCore(const URI& uri) : uri(uri), session(uri) {}
  ~ConnectionCore() { Shutdown(); }

  const URI uri;
  net::IoThread io_thread;
  asio::io_context& io = io_thread.Context();
  std::unique_ptr<asio::ssl::context> ssl_context;
  std::optional<net::ByteStream> stream;
  asio::steady_timer timer{io};

  // Guards everything below, on the I/O thread and in callers alike; held
  // for short steps only, never across a wait.
  std::mutex mu;
  Session session;
  std::vector<SessionEvent> events;
  bool stream_closed = false;

  // The write in flight, and the callers waiting for their bytes: those
  // whose bytes are in it, and those whose bytes still wait in the session.
  std::string wactive;
  bool writing = false;
  std::vector<Waiter*> write_waiters_active, write_waiters_pending;

  // The dialing thread's wait, and the handshake's failure once known.
  Waiter* dial_waiter = nullptr;
  std::optional<base::Error> dial_error;
  bool dial_timed_out = false;
  Clock::time_point timer_at = Clock::time_point::max();

  // The caller waiting for the reply on each channel; [0]: connection.close.
  std::vector<Waiter*> replies;
  std::deque<std::unique_ptr<Consumer>> consumers;  // index: ConsumerId
  std::vector<Consumer*> to_wake;                    // woken once the lock is released
  std::vector<Consumer*> waking;                     // the I/O thread's, outside the lock

  // ---------------------------------------------------------------- dialing (I/O thread)

  std::string Where() const {
    std::string where = uri.host.find(':') != std::string::npos ? "[" + uri.host + "]" : uri.host;
    return where + ":" + std::to_string(uri.port);
  }

  void DialFailed(std::string text) {
    std::lock_guard lock(mu);
    dial_error = base::Error(std::move(text));
    CloseStream();
  }

  // The time limit for the step in flight: resolve and connect first, then
  // the TLS handshake; past it the step is cancelled and fails.
  void ArmDialLimit(Clock::time_point deadline) {
    timer_at = deadline;
    timer.expires_at(deadline);
    timer.async_wait([this](const asio::error_code& ec) {
      if (ec) return;
      dial_timed_out = true;
      if (stream) stream->Close();
    });
  }

  // Resolving and connecting share the first limit; net's lookup and dialer
  // keep to it themselves, trying the addresses in turn.
  void BeginDial() {
    const auto deadline = DeadlineAfter(Clock::now(), uri.connection_timeout);
    ArmDialLimit(deadline);
    net::StartResolve(io.get_executor(), uri.host, static_cast<std::uint16_t>(uri.port), deadline,
                      [this, deadline](net::Resolved resolved) {
                        if (dial_timed_out || resolved.error == asio::error::timed_out) {
                          return DialFailed("dial tcp " + Where() + ": i/o timeout");
                        }
                        if (resolved.error) return DialFailed("dial tcp " + Where() + ": " + resolved.error.message());
                        Connect(std::move(resolved.endpoints), deadline);
                      });
  }

  void Connect(net::Endpoints endpoints, Clock::time_point deadline) {
    net::StartDial(io.get_executor(), std::move(endpoints), deadline, [this](net::Dialed dialed) {
      if (dial_timed_out || (!dialed.socket && dialed.error == asio::error::timed_out)) {
        return DialFailed("dial tcp " + Where() + ": i/o timeout");
      }
      if (!dialed.socket) return DialFailed("dial tcp " + Where() + ": " + dialed.error.message());
      stream.emplace(std::move(*dialed.socket));
      // From here the second limit runs up to connection.open-ok.
      auto handshake_deadline = DeadlineAfter(Clock::now(), uri.connection_timeout);
      if (!uri.tls) return StartSession(handshake_deadline);
      StartTLS(handshake_deadline);
    });
  }

  void StartTLS(Clock::time_point handshake_deadline) {
    tcp::socket socket = std::move(stream->Socket());
    stream.emplace(std::move(socket), *ssl_context);
    std::string name = uri.server_name.empty() ? uri.host : uri.server_name;
    if (auto prepared = tls::PrepareConnection(stream->TLS(), name); !prepared) {
      return DialFailed(prepared.error().Text());
    }
    ArmDialLimit(handshake_deadline);
    stream->AsyncHandshake([this, handshake_deadline](const asio::error_code& ec) {
      if (dial_timed_out) return DialFailed("tls handshake: i/o timeout");
      if (ec) {
        // A refused certificate says why, as the API side's failures do.
        std::string why = tls::VerifyFailureText(stream->TLS());
        return DialFailed("tls handshake: " + (why.empty() ? ec.message() : why));
      }
      StartSession(handshake_deadline);
    });
  }

  void StartSession(Clock::time_point handshake_deadline) {
    timer.cancel();
    timer_at = Clock::time_point::max();
    {
      std::lock_guard lock(mu);
      session.Start(Clock::now(), handshake_deadline);
      AfterStep();
      ArmTimer();
    }
    StartRead();
  }

  // ---------------------------------------------------------------- the session's steps

  // After every step of the session, under the lock: hand its events out,
  // write what it queued, close the stream once it is done.
  void AfterStep() {
    session.TakeEvents(events);
    for (SessionEvent& event : events) Handle(event);
    events.clear();
    (void)Flush(nullptr);
    if (!writing && session.SocketDone()) CloseStream();
  }

  void Handle(SessionEvent& event) {
    switch (event.kind) {
      case SessionEvent::Kind::kOpened:
        if (dial_waiter != nullptr) std::exchange(dial_waiter, nullptr)->Complete(std::nullopt);
        return;
      case SessionEvent::Kind::kReply:
        if (event.channel < replies.size() && replies[event.channel] != nullptr) {
          std::exchange(replies[event.channel], nullptr)->Complete(std::move(event.error));
        }
        return;
      case SessionEvent::Kind::kDelivery: {
        Consumer* consumer = consumers[event.consumer].get();
        if (consumer->Push(std::move(event.delivery)) && (to_wake.empty() || to_wake.back() != consumer)) {
          to_wake.push_back(consumer);
        }
        return;
      }
      case SessionEvent::Kind::kConsumerEnded:
        consumers[event.consumer]->Finish(event.end);
        return;
      case SessionEvent::Kind::kClosed:
        // A handshake that failed is reported once the stream has closed,
        // after whatever answer the session still had to give.
        if (dial_waiter != nullptr) {
          dial_error = std::move(event.error);
          return;
        }
        if (!replies.empty() && replies[0] != nullptr) std::exchange(replies[0], nullptr)->Complete(std::move(event.error));
        return;
    }
  }

  // Called by the I/O thread with the lock held; WakeConsumers after it is released.
  void TakeWakes() { waking.swap(to_wake); }
  void WakeConsumers() {
    for (Consumer* consumer : waking) consumer->Wake();
    waking.clear();
  }

  // ---------------------------------------------------------------- reading (I/O thread)

  void StartRead() {
    std::span<char> room;
    {
      std::lock_guard lock(mu);
      if (stream_closed) return;
      room = session.ReadSpace();
    }
    stream->AsyncReadSome(asio::buffer(room.data(), room.size()), [this](const asio::error_code& ec, std::size_t n) {
      {
        std::lock_guard lock(mu);
        if (stream_closed) return;
        if (ec) {
          session.Lost(ec.message());
        } else {
          session.Received(n, Clock::now());
        }
        AfterStep();
        ArmTimer();
        TakeWakes();
      }
      // Woken after the lock is released: woken earlier, a consumer's first
      // ack would only queue behind the rest of the read.
      WakeConsumers();
      StartRead();
    });
  }

  // ---------------------------------------------------------------- time (I/O thread, lock held)

  // The timer runs at the session's next deadline; a firing that comes
  // early (a deadline moved later) only looks and arms again.
  void ArmTimer() {
    if (stream_closed) return;
    auto next = session.NextDeadline();
    if (!next) return;
    if (timer_at <= *next && timer_at > Clock::now()) return;
    timer_at = *next;
    timer.expires_at(*next);
    timer.async_wait([this](const asio::error_code& ec) {
      if (ec) return;
      {
        std::lock_guard lock(mu);
        timer_at = Clock::time_point::max();
        if (stream_closed) return;
        session.OnTimer(Clock::now());
        AfterStep();
        ArmTimer();
        TakeWakes();
      }
      WakeConsumers();
    });
  }

  // ---------------------------------------------------------------- writing (lock held)

  // The one write path, on any thread: what the session has queued goes out
  // in order, and only when no write is in flight. `writer`, when given, is
  // a caller whose bytes are in the session's output. The status when the
  // bytes went out (or failed) here and now; nothing when `writer` is to be
  // completed by the I/O thread.
  std::optional<base::Status> Flush(Waiter* writer) {
    if (stream_closed) {
      DropUnwritten();
      if (writer != nullptr) return base::Status(base::Fail(NotOpen()));
      return base::Status{};
    }
    if (writer != nullptr) write_waiters_pending.push_back(writer);
    if (writing) return std::nullopt;
    if (!session.HasOutput()) {
      if (writer != nullptr) write_waiters_pending.pop_back();
      return base::Status{};
    }
    session.TakeOutput(wactive);
    net::ByteStream::Attempt attempt = stream->TryWrite(wactive);
    if (attempt.error) {
      std::string text = attempt.error.message();
      wactive.clear();
      if (writer != nullptr) write_waiters_pending.pop_back();
      CompleteWriters(write_waiters_pending, base::Error(text));
      session.Lost(text);
      AfterStep();
      return base::Status(base::Fail(text));
    }
    if (attempt.possible && attempt.written == wactive.size()) {
      wactive.clear();
      session.Written(Clock::now());
      if (writer != nullptr) write_waiters_pending.pop_back();
      CompleteWriters(write_waiters_pending, std::nullopt);
      return base::Status{};
    }
    wactive.erase(0, attempt.written);
    writing = true;
    std::swap(write_waiters_active, write_waiters_pending);
    // Only the I/O thread starts operations on the stream.
    asio::post(io, [this] { WriteActive(); });
    return std::nullopt;
  }

  void WriteActive() {
    stream->AsyncWrite(asio::buffer(wactive), [this](const asio::error_code& ec, std::size_t) {
      {
        std::lock_guard lock(mu);
        writing = false;
        wactive.clear();
        if (stream_closed) {
          CompleteWriters(write_waiters_active, NotOpen());
          return;
        }
        if (ec) {
          CompleteWriters(write_waiters_active, base::Error(ec.message()));
          session.Lost(ec.message());
        } else {
          session.Written(Clock::now());
          CompleteWriters(write_waiters_active, std::nullopt);
        }
        AfterStep();
        ArmTimer();
        TakeWakes();
      }
      WakeConsumers();
    });
  }

  static void CompleteWriters(std::vector<Waiter*>& waiters, const std::optional<base::Error>& error) {
    for (Waiter* waiter : waiters) waiter->Complete(error);
    waiters.clear();
  }

  // Nothing queued on a closed stream will ever go: its waiters learn it now.
  void DropUnwritten() {
    std::string ignored;
    session.TakeOutput(ignored);
    CompleteWriters(write_waiters_pending, NotOpen());
  }

  // ---------------------------------------------------------------- ending (lock held)

  void CloseStream() {
    if (stream_closed) return;
    stream_closed = true;
    // The stream and the timer are the I/O thread's to close, even when the
    // end is found on a caller's thread.
    asio::post(io, [this] {
      if (stream) stream->Close();
      timer.cancel();
    });
    if (!writing) DropUnwritten();
    if (dial_waiter != nullptr) {
      std::exchange(dial_waiter, nullptr)->Complete(dial_error ? std::move(dial_error) : NotOpen());
    }
  }

  void Shutdown() {
    if (!io_thread.Started()) return;
    asio::post(io, [this] {
      {
        std::lock_guard lock(mu);
        if (session.state() != Session::State::kClosed) session.Lost("connection given up");
        AfterStep();
        CloseStream();
        TakeWakes();
      }
      WakeConsumers();
    });
    io_thread.Finish();
  }

  // ---------------------------------------------------------------- callers

  // Queues a request through `start`, which gives the channel whose reply
  // it waits for (0: connection.close), and waits for that reply.
  template <class Start>
  base::Status Call(Start&& start) {
    Waiter waiter;
    {
      std::lock_guard lock(mu);
      base::Result<std::uint16_t> channel = start();
      if (!channel) return base::Fail(channel.error());
      if (replies.size() <= *channel) replies.resize(std::size_t{*channel} + 1);
      replies[*channel] = &waiter;
      AfterStep();
      // The reply's limit is the I/O thread's timer to keep.
      asio::post(io, [this] {
        std::lock_guard inner(mu);
        ArmTimer();
      });
    }
    return waiter.Wait();
  }

  // Queues frames through `queue` and waits until they are written: at once
  // when the calling thread could write them itself.
  template <class Queue>
  base::Status Write(Queue&& queue) {
    Waiter waiter;
    std::optional<base::Status> done;
    {
      std::lock_guard lock(mu);
      if (auto queued = queue(); !queued) return queued;
      done = Flush(&waiter);
      if (!writing && session.SocketDone()) CloseStream();
    }
    if (done) return *done;
    return waiter.Wait();
  }

  // basic.ack and basic.nack.
  base::Status Send(std::uint16_t channel, const Method& method) {
    return Write([&] { return session.Send(channel, method); });
  }
};

// ------------------------------------------------------------------ channel

base::Status Channel::QueueDeclare(std::string_view queue, const QueueOptions& options) {
  if (auto fits = ShortString("queue name", queue); !fits) return fits;
  amqp::QueueDeclare method{std::string(queue), false,          options.durable, options.exclusive,
                            options.auto_delete, options.no_wait, options.arguments};
  if (options.no_wait) return core_.Send(id_, method);
  return core_.Call([&]() -> base::Result<std::uint16_t> {
    if (auto sent = core_.session.Request(id_, method, MethodId{50, 11}, Clock::now()); !sent) {
      return base::Fail(sent.error());
    }
    return id_;
  });
}

base::Result<Consumer*> Channel::Consume(std::string_view queue, const ConsumeOptions& options) {
  if (auto fits = ShortString("queue name", queue); !fits) return base::Fail(fits.error());
  if (auto fits = ShortString("consumer tag", options.consumer_tag); !fits) return base::Fail(fits.error());
  std::string tag = options.consumer_tag.empty() ? NextConsumerTag() : options.consumer_tag;
  BasicConsume method{std::string(queue), tag,           options.no_local, options.auto_ack, options.exclusive,
                      options.no_wait,    options.arguments};
  Consumer* consumer = nullptr;
  // The consumer exists before its frame goes, so no delivery can miss it.
  auto subscribe = [&]() -> base::Status {
    auto id = core_.session.Consume(id_, method, Clock::now());
    if (!id) return base::Fail(id.error());
    core_.consumers.push_back(std::unique_ptr<Consumer>(new Consumer(tag)));
    consumer = core_.consumers.back().get();
    return {};
  };
  base::Status status = options.no_wait ? core_.Write(subscribe) : core_.Call([&]() -> base::Result<std::uint16_t> {
    if (auto subscribed = subscribe(); !subscribed) return base::Fail(subscribed.error());
    return id_;
  });
  if (!status) {
    if (consumer != nullptr) consumer->Finish(StreamEnd::kDrop);
    return base::Fail(status.error());
  }
  return consumer;
}

base::Status Channel::Ack(std::uint64_t delivery_tag, bool multiple) {
  return core_.Send(id_, BasicAck{delivery_tag, multiple});
}

base::Status Channel::Nack(std::uint64_t delivery_tag, bool multiple, bool requeue) {
  return core_.Send(id_, BasicNack{delivery_tag, multiple, requeue});
}

base::Status Channel::Close() {
  return core_.Call([&]() -> base::Result<std::uint16_t> {
    if (auto sent = core_.session.CloseChannel(id_, Clock::now()); !sent) return base::Fail(sent.error());
    return id_;
  });
}

// ------------------------------------------------------------------ connection

Connection::Connection(std::unique_ptr<ConnectionCore> core) : core_(std::move(core)) {}

Connection::~Connection() = default;

base::Result<std::unique_ptr<Connection>> Connection::Dial(std::string_view url) {
  auto uri = ParseURI(url);
  if (!uri) return base::Fail(uri.error());
  if (uri->vhost.size() > 255) return base::Fail("virtual host name is longer than 255 bytes");
  if (uri->port < 0 || uri->port > 65535) {
    std::string host = uri->host.find(':') != std::string::npos ? "[" + uri->host + "]" : uri->host;
    return base::Fail(base::Sprintf("dial tcp %s:%d: invalid port", host, uri->port));
  }
  auto core = std::make_unique<ConnectionCore>(*uri);
  if (uri->tls) {
    auto context = tls::NewBrokerContext(tls::BrokerOptions{uri->ca_cert_file, uri->cert_file, uri->key_file});
    if (!context) return base::Fail(context.error());
    core->ssl_context = std::make_unique<asio::ssl::context>(context->release());
  }
  Waiter dialed;
  core->dial_waiter = &dialed;
  ConnectionCore* raw = core.get();
  asio::post(core->io, [raw] { raw->BeginDial(); });
  core->io_thread.Start("amqp-io", [raw](const std::exception& e) {
    // The connection cannot go on.
    std::lock_guard lock(raw->mu);
    raw->session.Lost(e.what());
    raw->dial_error = Exception(501, e.what());
    raw->AfterStep();
    raw->CloseStream();
  });
  if (auto status = dialed.Wait(); !status) return base::Fail(status.error());
  return std::unique_ptr<Connection>(new Connection(std::move(core)));
}

base::Result<Channel*> Connection::OpenChannel() {
  ConnectionCore& core = *core_;
  std::uint16_t id = 0;
  auto status = core.Call([&]() -> base::Result<std::uint16_t> {
    auto opened = core.session.OpenChannel(Clock::now());
    if (opened) id = *opened;
    return opened;
  });
  if (!status) return base::Fail(status.error());
  channels_.push_back(std::unique_ptr<Channel>(new Channel(core, id)));
  return channels_.back().get();
}

base::Status Connection::Close() {
  return core_->Call([&]() -> base::Result<std::uint16_t> {
    if (auto sent = core_->session.Close(Clock::now()); !sent) return base::Fail(sent.error());
    return std::uint16_t{0};
  });
}

std::uint16_t Connection::ChannelMax() const {
  std::lock_guard lock(core_->mu);
  return core_->session.ChannelMax();
}
std::uint32_t Connection::FrameMax() const {
  std::lock_guard lock(core_->mu);
  return core_->session.FrameMax();
}
std::uint16_t Connection::Heartbeat() const {
  std::lock_guard lock(core_->mu);
  return core_->session.Heartbeat();
}

}  // namespace amqp
