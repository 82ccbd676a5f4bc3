#include "internal/amqp/connection.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <sys/socket.h>
#include <pthread.h>
#endif

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <cerrno>
#include <system_error>

#include "internal/amqp/uri.h"
#include "internal/base/format.h"
#include "internal/tls/tls.h"

namespace amqp {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

namespace {

// Stands in for the invocation path in consumer tags that would not fit.
constexpr std::string_view kShortClientName = "amqp-client";
constexpr std::string_view kPlatform = "C++";
// Frames before tuning, and when the broker sets no frame-max, are held to
// these many bytes so a peer cannot make the reader allocate without bound.
constexpr std::uint32_t kFrameMaxBeforeTune = 131072;
constexpr std::uint32_t kFrameMaxUnbounded = 128u << 20;
constexpr std::size_t kReadBufferSize = 256 * 1024;
constexpr std::size_t kMinReadRoom = 16 * 1024;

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

// A call from another thread waits here for the I/O thread's verdict.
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
  bool Done() {
    std::lock_guard lock(mutex_);
    return done_;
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

std::uint32_t Negotiate(std::uint32_t client, std::uint32_t server) {
  if (client != 0 && server != 0) return std::min(client, server);
  return client != 0 ? client : server;
}

bool Listed(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    std::size_t space = list.find(' ');
    if (list.substr(0, space) == name) return true;
    if (space == std::string_view::npos) break;
    list.remove_prefix(space + 1);
  }
  return false;
}

FieldTable ClientProperties() {
  FieldTable capabilities{{
      {"connection.blocked", true},
      {"consumer_cancel_notify", true},
      {"basic.nack", true},
      {"publisher_confirms", true},
  }};
  return FieldTable{{
      {"product", "AMQP 0.9.1 Client"},
      {"version", "1.10.0"},
      {"platform", std::string(kPlatform)},
      {"capabilities", std::move(capabilities)},
  }};
}

std::string SaslResponse(AuthMechanism mechanism, const URI& uri) {
  std::string out;
  switch (mechanism) {
    case AuthMechanism::kPlain:
      out.push_back('\0');
      out += uri.username;
      out.push_back('\0');
      out += uri.password;
      break;
    case AuthMechanism::kAMQPlain:
      (void)AppendFieldTableBody(out, FieldTable{{{"LOGIN", uri.username}, {"PASSWORD", uri.password}}});
      break;
    case AuthMechanism::kExternal:
      out.assign("\0*\0*", 4);
      break;
  }
  return out;
}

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

base::Error Exception(int code, std::string_view reason) {
  return base::Error(base::Sprintf("Exception (%d) Reason: %q", code, reason));
}

// ------------------------------------------------------------------ consumer

bool Consumer::Push(Delivery&& delivery) {
  std::lock_guard lock(mutex_);
  if (end_ != End::kNone) return false;
  queue_.push_back(std::move(delivery));
  return waiting_;
}

void Consumer::Wake() { ready_.notify_one(); }

void Consumer::Finish(End how) {
  std::deque<Delivery> dropped;
  {
    std::lock_guard lock(mutex_);
    if (end_ == End::kDrop || end_ == how) return;
    end_ = how;
    if (how == End::kDrop) dropped.swap(queue_);
  }
  ready_.notify_all();
}

bool Consumer::Next(Delivery& out) {
  std::unique_lock lock(mutex_);
  while (queue_.empty() && end_ == End::kNone) {
    waiting_ = true;
    ready_.wait(lock);
    waiting_ = false;
  }
  if (queue_.empty() || end_ == End::kDrop) return false;
  out = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

// ------------------------------------------------------------------ core

enum class Phase { kOpening, kOpen, kClosing, kClosed };

struct ChannelState {
  Phase phase = Phase::kOpening;
  Waiter* rpc = nullptr;  // the one call waiting for a reply on this channel
  MethodId expect{0, 0};
  std::vector<std::pair<std::string, Consumer*>> consumers;
  // Cancelled by the broker and still handing over what they hold: a close
  // of the channel or connection drops that remainder all the same.
  std::vector<Consumer*> draining;
  // The message being put together from basic.deliver, header and bodies.
  bool in_content = false;
  bool want_header = false;
  std::uint64_t delivery_tag = 0;
  std::uint64_t remaining = 0;
  Consumer* target = nullptr;
  std::string body;
};

struct ConnectionCore {
  // Guards the connection's state once the I/O thread runs: every handler of
  // the I/O thread holds it, and so does a caller that writes directly.
  std::mutex mu;
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::optional<tcp::socket> tcp_socket;
  std::unique_ptr<asio::ssl::context> ssl_context;
  std::unique_ptr<asio::ssl::stream<tcp::socket>> tls_stream;
  asio::steady_timer heartbeat_timer{io};
  asio::steady_timer read_timer{io};
  std::thread thread;

  // Negotiated; fixed before the I/O thread starts.
  std::uint16_t channel_max = 0;
  std::uint32_t frame_max = 0;
  std::uint16_t heartbeat = 0;
  std::uint32_t read_limit = kFrameMaxBeforeTune;

  // Everything below belongs to the I/O thread once it runs (to the dialing
  // thread before).
  bool open = false;
  bool closing = false;  // our connection.close is out, its close-ok not in
  bool socket_closed = false;
  bool close_after_flush = false;
  Waiter* close_waiter = nullptr;
  std::vector<std::unique_ptr<ChannelState>> channels;
  std::uint16_t next_channel = 1;

  std::vector<char> rbuf = std::vector<char>(kReadBufferSize);
  std::size_t rstart = 0;
  std::size_t rend = 0;
  std::string wactive, wpending;
  std::vector<Waiter*> wwait_active, wwait_pending;
  bool writing = false;
  Clock::time_point last_read, last_write;
  Clock::time_point deadline;  // the dialing phase's time limit

  std::deque<std::unique_ptr<Consumer>> consumers;  // owned; touched by the calling thread only
  std::vector<Consumer*> to_wake;                    // I/O thread only

  ~ConnectionCore() { Shutdown(); }

  // ---------------------------------------------------------------- socket

  tcp::socket& Socket() { return tls_stream ? tls_stream->next_layer() : *tcp_socket; }

  template <class Buffer, class Handler>
  void AsyncReadSome(const Buffer& buffer, Handler&& handler) {
    if (tls_stream) {
      tls_stream->async_read_some(buffer, std::forward<Handler>(handler));
    } else {
      tcp_socket->async_read_some(buffer, std::forward<Handler>(handler));
    }
  }
  template <class Buffer, class Handler>
  void AsyncWrite(const Buffer& buffer, Handler&& handler) {
    if (tls_stream) {
      asio::async_write(*tls_stream, buffer, std::forward<Handler>(handler));
    } else {
      asio::async_write(*tcp_socket, buffer, std::forward<Handler>(handler));
    }
  }

  void CloseSocket() {
    if (socket_closed) return;
    socket_closed = true;
    asio::error_code ignored;
    if (tls_stream || tcp_socket) Socket().close(ignored);
    heartbeat_timer.cancel();
    read_timer.cancel();
  }

  void Shutdown() {
    if (thread.joinable()) {
      asio::post(io, [this] {
        std::lock_guard lock(mu);
        if (!socket_closed) EndAll(NotOpen());
        CloseSocket();
      });
      work.reset();
      thread.join();
    } else {
      CloseSocket();
    }
  }

  // ---------------------------------------------------------------- writing

  void Send(std::string_view bytes, Waiter* waiter) {
    wpending.append(bytes);
    if (waiter != nullptr) wwait_pending.push_back(waiter);
    KickWrite();
  }

  bool SendMethod(std::uint16_t channel, const Method& method, Waiter* waiter) {
    if (auto st = AppendMethodFrame(wpending, channel, method); !st) {
      if (waiter != nullptr) waiter->Complete(st.error());
      return false;
    }
    if (waiter != nullptr) wwait_pending.push_back(waiter);
    KickWrite();
    return true;
  }

  // Sends a method the waiter wants the reply `reply` to on the channel. A
  // method that cannot be framed fails the waiter at once and sends nothing.
  void SendRequest(ChannelState& channel, std::uint16_t id, const Method& method, MethodId reply, Waiter& waiter) {
    if (auto st = AppendMethodFrame(wpending, id, method); !st) return waiter.Complete(st.error());
    channel.rpc = &waiter;
    channel.expect = reply;
    KickWrite();
  }

  // Frames queued while a write is out go together in the next one; each
  // frame is whole, and the single writer keeps them in order.
  void KickWrite() {
    // Nothing queued on a closed socket will ever go: its waiters learn it now.
    if (socket_closed) return DropUnwritten(NotOpen());
    if (writing || wpending.empty()) return;
    std::swap(wactive, wpending);
    std::swap(wwait_active, wwait_pending);
    writing = true;
    AsyncWrite(asio::buffer(wactive), [this](const asio::error_code& ec, std::size_t) {
      std::lock_guard lock(mu);
      OnWritten(ec);
    });
  }

  void OnWritten(const asio::error_code& ec) {
    writing = false;
    wactive.clear();
    std::vector<Waiter*> waiters;
    waiters.swap(wwait_active);
    if (ec) {
      bool already_gone = socket_closed;
      std::string text = ec.message();
      for (Waiter* w : waiters) w->Complete(already_gone ? NotOpen() : base::Error(text));
      if (!already_gone) Lose(text);
      wwait_active.swap(waiters);
      wwait_active.clear();
      return;
    }
    last_write = Clock::now();
    for (Waiter* w : waiters) w->Complete(std::nullopt);
    waiters.clear();
    wwait_active.swap(waiters);  // keep the capacity
    if (close_after_flush && wpending.empty()) {
      CloseSocket();
      return;
    }
    KickWrite();
  }

  // ---------------------------------------------------------------- ending

  // Closes every channel and ends every stream; waiting calls get `rpc_error`.
  void EndAll(const base::Error& rpc_error) {
    open = false;
    for (auto& channel : channels) {
      if (!channel) continue;
      EndChannel(*channel, rpc_error);
    }
    if (close_waiter != nullptr) {
      close_waiter->Complete(rpc_error);
      close_waiter = nullptr;
    }
  }

  void DropUnwritten(const base::Error& error) {
    wpending.clear();
    for (Waiter* w : wwait_pending) w->Complete(error);
    wwait_pending.clear();
  }

  // Ends the streams of the channel's consumers, cancelled ones included:
  // what they still hold is not handed over.
  static void DropConsumers(ChannelState& channel) {
    for (auto& [tag, consumer] : channel.consumers) consumer->Finish(Consumer::End::kDrop);
    channel.consumers.clear();
    for (Consumer* consumer : channel.draining) consumer->Finish(Consumer::End::kDrop);
    channel.draining.clear();
  }

  void EndChannel(ChannelState& channel, const base::Error& rpc_error) {
    channel.phase = Phase::kClosed;
    channel.in_content = false;
    channel.body = std::string();
    DropConsumers(channel);
    if (channel.rpc != nullptr) {
      channel.rpc->Complete(rpc_error);
      channel.rpc = nullptr;
    }
  }

  // The connection is given up: no closing exchange, the socket just closes.
  void Lose(const std::string& text) {
    if (socket_closed) return;
    base::Error error = Exception(501, text);
    closing = false;
    EndAll(error);
    DropUnwritten(NotOpen());
    CloseSocket();
  }

  // A protocol fault of the broker's: tell it why and wait for its close-ok.
  void CloseWithError(int code, std::string_view reason) {
    EndAll(Exception(code, reason));
    closing = true;
    SendMethod(0, ConnectionClose{static_cast<std::uint16_t>(code), std::string(reason), 0, 0}, nullptr);
  }

  void OnBrokerConnectionClose(const ConnectionClose& close) {
    base::Error error = Exception(close.reply_code, close.reply_text);
    closing = false;
    EndAll(error);
    heartbeat_timer.cancel();
    SendMethod(0, ConnectionCloseOk{}, nullptr);
    close_after_flush = true;
    if (!writing && wpending.empty()) CloseSocket();
  }

  // ---------------------------------------------------------------- reading

  std::string_view Buffered() const { return {rbuf.data() + rstart, rend - rstart}; }

  void MakeRoom() {
    if (rstart == rend) rstart = rend = 0;
    std::size_t need = kFrameHeaderSize + 1;
    if (rend - rstart >= kFrameHeaderSize) {
      const auto* h = reinterpret_cast<const unsigned char*>(rbuf.data() + rstart);
      std::uint32_t size =
          (std::uint32_t{h[3]} << 24) | (std::uint32_t{h[4]} << 16) | (std::uint32_t{h[5]} << 8) | h[6];
      need = std::size_t{size} + kFrameOverhead;
    }
    if (rbuf.size() - rstart < need || rbuf.size() - rend < kMinReadRoom) {
      std::memmove(rbuf.data(), rbuf.data() + rstart, rend - rstart);
      rend -= rstart;
      rstart = 0;
    }
    if (rbuf.size() < need + kMinReadRoom) rbuf.resize(need + kMinReadRoom);
  }

  void StartRead() {
    if (socket_closed) return;
    MakeRoom();
    AsyncReadSome(asio::buffer(rbuf.data() + rend, rbuf.size() - rend),
                  [this](const asio::error_code& ec, std::size_t n) { ReadThenWake(ec, n); });
  }

  // A waiting consumer is woken once per read, after the state lock is
  // released: woken earlier, its first ack would only queue behind the rest
  // of the read.
  void ReadThenWake(const asio::error_code& ec, std::size_t n) {
    {
      std::lock_guard lock(mu);
      OnRead(ec, n);
    }
    for (Consumer* consumer : to_wake) consumer->Wake();
    to_wake.clear();
  }

  void OnRead(const asio::error_code& ec, std::size_t n) {
    if (socket_closed) return;
    if (ec) return Lose(ec.message());
    rend += n;
    bool whole_frame = false;
    while (!socket_closed) {
      FrameParse parse = ParseFrame(Buffered(), read_limit);
      if (parse.status == FrameStatus::kNeedMore) break;
      if (parse.status == FrameStatus::kMalformed) return Lose(parse.error);
      rstart += parse.size;
      // Only whole frames count for the read limit: a peer trickling the
      // bytes of one frame does not keep the connection alive.
      if (!whole_frame) {
        whole_frame = true;
        last_read = Clock::now();
      }
      Dispatch(parse.frame);
    }
    StartRead();
  }

  ChannelState* FindChannel(std::uint16_t id) { return id < channels.size() ? channels[id].get() : nullptr; }

  // The channel, if it and the connection are open for a new request.
  ChannelState* FindOpenChannel(std::uint16_t id) {
    ChannelState* channel = FindChannel(id);
    return open && channel != nullptr && channel->phase == Phase::kOpen ? channel : nullptr;
  }

  void Dispatch(const Frame& frame) {
    if (frame.type == kFrameHeartbeat) return;
    if (closing || close_after_flush) return WhileClosing(frame);
    if (frame.channel == 0) {
      if (frame.type != kFrameMethod) return CloseWithError(505, "unexpected frame received");
      MethodId unknown{0, 0};
      auto method = DecodeMethod(frame.payload, &unknown);
      if (!method) {
        if (unknown.class_id != 0) return;  // nothing we asked for
        return Lose(method.error().Text());
      }
      if (auto* close = std::get_if<ConnectionClose>(&*method)) return OnBrokerConnectionClose(*close);
      return;  // blocked, unblocked and the rest change nothing here
    }
    ChannelState* channel = FindChannel(frame.channel);
    if (channel == nullptr || channel->phase == Phase::kClosed) {
      if (frame.type == kFrameMethod && frame.payload.size() >= 4) {
        auto method = DecodeMethod(frame.payload);
        if (method && std::holds_alternative<ChannelClose>(*method)) {
          SendMethod(frame.channel, ChannelCloseOk{}, nullptr);
          return;
        }
        if (method && std::holds_alternative<ChannelCloseOk>(*method)) return;
      }
      return CloseWithError(kNotOpenCode, kNotOpenReason);
    }
    switch (frame.type) {
      case kFrameMethod:
        return OnChannelMethod(*channel, frame.channel, frame.payload);
      case kFrameHeader:
        return OnHeader(*channel, frame.payload);
      case kFrameBody:
        return OnBody(*channel, frame.payload);
      default:
        return;
    }
  }

  void WhileClosing(const Frame& frame) {
    if (frame.channel != 0 || frame.type != kFrameMethod) return;
    auto method = DecodeMethod(frame.payload);
    if (!method) return;
    if (std::holds_alternative<ConnectionCloseOk>(*method)) {
      closing = false;
      if (close_waiter != nullptr) {
        close_waiter->Complete(std::nullopt);
        close_waiter = nullptr;
      }
      CloseSocket();
    } else if (std::holds_alternative<ConnectionClose>(*method) && closing) {
      // Both sides closed at once: answer, and count ours as done.
      closing = false;
      if (close_waiter != nullptr) {
        close_waiter->Complete(std::nullopt);
        close_waiter = nullptr;
      }
      SendMethod(0, ConnectionCloseOk{}, nullptr);
      close_after_flush = true;
    }
  }

  void OnChannelMethod(ChannelState& channel, std::uint16_t id, std::string_view payload) {
    MethodId unknown{0, 0};
    auto method = DecodeMethod(payload, &unknown);
    if (!method) {
      if (unknown.class_id != 0) return;
      return Lose(method.error().Text());
    }
    if (channel.phase == Phase::kClosing) {
      // After our channel.close only its answer, or the broker's own close, counts.
      if (std::holds_alternative<ChannelCloseOk>(*method)) {
        if (channel.rpc != nullptr) std::exchange(channel.rpc, nullptr)->Complete(std::nullopt);
        EndChannel(channel, NotOpen());
      } else if (auto* close = std::get_if<ChannelClose>(&*method)) {
        EndChannel(channel, Exception(close->reply_code, close->reply_text));
        SendMethod(id, ChannelCloseOk{}, nullptr);
      }
      return;
    }
    if (auto* deliver = std::get_if<BasicDeliver>(&*method)) {
      if (channel.in_content) return Lose("basic.deliver arrived before the previous message's content ended");
      channel.in_content = true;
      channel.want_header = true;
      channel.delivery_tag = deliver->delivery_tag;
      channel.target = nullptr;
      for (auto& [tag, consumer] : channel.consumers) {
        if (tag == deliver->consumer_tag) channel.target = consumer;
      }
      return;
    }
    if (channel.in_content) return Lose(base::Sprintf("%s arrived inside a message's content", NameOf(*method)));
    if (auto* close = std::get_if<ChannelClose>(&*method)) {
      // The stream ends before the answer leaves, so nobody who sees the
      // answer can still take a dropped delivery.
      EndChannel(channel, Exception(close->reply_code, close->reply_text));
      SendMethod(id, ChannelCloseOk{}, nullptr);
      return;
    }
    if (auto* flow = std::get_if<ChannelFlow>(&*method)) {
      SendMethod(id, ChannelFlowOk{flow->active}, nullptr);
      return;
    }
    if (auto* cancel = std::get_if<BasicCancel>(&*method)) {
      auto& list = channel.consumers;
      for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->first == cancel->consumer_tag) {
          it->second->Finish(Consumer::End::kDrain);
          channel.draining.push_back(it->second);
          list.erase(it);
          break;
        }
      }
      return;
    }
    if (channel.rpc != nullptr && IdOf(*method) == channel.expect) {
      if (channel.phase == Phase::kOpening) channel.phase = Phase::kOpen;
      Waiter* waiter = channel.rpc;
      channel.rpc = nullptr;
      waiter->Complete(std::nullopt);
    }
  }

  void Deliver(ChannelState& channel) {
    channel.in_content = false;
    if (channel.target != nullptr && channel.target->Push(Delivery{channel.delivery_tag, std::move(channel.body)})) {
      if (to_wake.empty() || to_wake.back() != channel.target) to_wake.push_back(channel.target);
    }
    channel.body = std::string();
  }

  void OnHeader(ChannelState& channel, std::string_view payload) {
    if (!channel.in_content || !channel.want_header) return;  // content of a method we passed over
    auto header = DecodeContentHeader(payload);
    if (!header) return Lose(header.error().Text());
    channel.want_header = false;
    channel.remaining = header->body_size;
    channel.body.clear();
    // One frame's worth at most up front: a header may announce far more
    // than will ever come, and the body grows as its frames arrive.
    channel.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(header->body_size, read_limit)));
    if (channel.remaining == 0) Deliver(channel);
  }

  void OnBody(ChannelState& channel, std::string_view payload) {
    if (!channel.in_content || channel.want_header) return;
    if (payload.size() > channel.remaining) return Lose("body frame exceeds the size in its content header");
    channel.body.append(payload);
    channel.remaining -= payload.size();
    if (channel.remaining == 0) Deliver(channel);
  }

  // ---------------------------------------------------------------- heartbeats

  void StartHeartbeats() {
    last_read = last_write = Clock::now();
    if (heartbeat == 0) return;
    ArmHeartbeat();
    ArmReadLimit(last_read + std::chrono::milliseconds(heartbeat * 1500));
  }

  void ArmHeartbeat() {
    auto half = std::chrono::milliseconds(heartbeat * 500);
    heartbeat_timer.expires_after(half);
    heartbeat_timer.async_wait([this, half](const asio::error_code& ec) {
      std::lock_guard lock(mu);
      // A firing already under way when the broker's close came in must not
      // put a heartbeat behind our close-ok.
      if (ec || socket_closed || close_after_flush) return;
      if (Clock::now() - last_write > half - std::chrono::seconds(1)) {
        std::string frame;
        AppendHeartbeatFrame(frame);
        Send(frame, nullptr);
      }
      ArmHeartbeat();
    });
  }

  void ArmReadLimit(Clock::time_point when) {
    read_timer.expires_at(when);
    read_timer.async_wait([this](const asio::error_code& ec) {
      std::lock_guard lock(mu);
      if (ec || socket_closed) return;
      auto limit = std::chrono::milliseconds(heartbeat * 1500);
      if (Clock::now() - last_read >= limit) {
        return Lose(base::Sprintf("no frame from the broker for %d ms: heartbeat timeout", limit.count()));
      }
      ArmReadLimit(last_read + limit);
    });
  }

  // ---------------------------------------------------------------- dialing

  // Runs the event loop on the dialing thread until `done` holds; once the
  // time limit passes `cancel` aborts the operation in flight. True when the
  // limit passed.
  template <class Done, class Cancel>
  bool RunUntil(Done done, Cancel cancel) {
    bool timed_out = false;
    while (!done()) {
      if (!timed_out && Clock::now() >= deadline) {
        timed_out = true;
        cancel();
      }
      io.run_one_until(timed_out ? Clock::now() + std::chrono::hours(1) : deadline);
    }
    return timed_out;
  }

  // Sends during the handshake; the error text, or nothing.
  std::optional<std::string> SendNow(std::string_view bytes) {
    Waiter waiter;
    Send(bytes, &waiter);
    bool timed_out = RunUntil([&] { return waiter.Done(); }, [&] { CloseSocket(); });
    if (timed_out) return std::string("i/o timeout");
    if (auto st = waiter.Wait(); !st) return st.error().Text();
    return std::nullopt;
  }
  std::optional<std::string> SendMethodNow(const Method& method) {
    std::string frame;
    if (auto st = AppendMethodFrame(frame, 0, method); !st) return st.error().Text();
    return SendNow(frame);
  }

  // The next frame other than a heartbeat, or the read error's text.
  std::variant<Frame, std::string> ReadFrameNow() {
    for (;;) {
      FrameParse parse = ParseFrame(Buffered(), read_limit);
      if (parse.status == FrameStatus::kMalformed) return parse.error;
      if (parse.status == FrameStatus::kComplete) {
        rstart += parse.size;
        last_read = Clock::now();
        if (parse.frame.type == kFrameHeartbeat) continue;
        return parse.frame;
      }
      if (socket_closed) return std::string("use of closed network connection");
      MakeRoom();
      bool done = false;
      asio::error_code error;
      std::size_t got = 0;
      AsyncReadSome(asio::buffer(rbuf.data() + rend, rbuf.size() - rend),
                    [&](const asio::error_code& ec, std::size_t n) {
                      error = ec;
                      got = n;
                      done = true;
                    });
      bool timed_out = RunUntil([&] { return done; }, [&] { CloseSocket(); });
      if (timed_out) return std::string("i/o timeout");
      if (error) return error.message();
      rend += got;
    }
  }

  // A connection.close from the broker during the handshake is still
  // answered before the socket goes, so the broker sees a closing exchange
  // and not a dropped connection.
  void AnswerClose(const Frame& frame) {
    if (socket_closed || frame.type != kFrameMethod || frame.channel != 0) return;
    auto method = DecodeMethod(frame.payload);
    if (method && std::holds_alternative<ConnectionClose>(*method)) (void)SendMethodNow(ConnectionCloseOk{});
  }

  base::Status Handshake(const URI& uri) {
    auto limit = uri.connection_timeout;
    if (uri.vhost.size() > 255) return base::Fail("virtual host name is longer than 255 bytes");
    if (uri.tls) {
      auto context = tls::NewBrokerContext(tls::BrokerOptions{uri.ca_cert_file, uri.cert_file, uri.key_file});
      if (!context) return base::Fail(context.error());
      ssl_context = std::make_unique<asio::ssl::context>(context->release());
    }

    // 1. Resolve and connect within the limit.
    std::string where = uri.host.find(':') != std::string::npos ? "[" + uri.host + "]" : uri.host;
    where += ":" + std::to_string(uri.port);
    auto dial_error = [&](std::string_view why) { return base::Fail(base::Sprintf("dial tcp %s: %s", where, why)); };
    if (uri.port < 0 || uri.port > 65535) return dial_error("invalid port");
    deadline = Clock::now() + limit;
    tcp::resolver resolver(io);
    tcp::resolver::results_type endpoints;
    asio::error_code error;
    bool done = false;
    resolver.async_resolve(uri.host, std::to_string(uri.port),
                           [&](const asio::error_code& ec, tcp::resolver::results_type results) {
                             error = ec;
                             endpoints = std::move(results);
                             done = true;
                           });
    if (RunUntil([&] { return done; }, [&] { resolver.cancel(); })) return dial_error("i/o timeout");
    if (error) return dial_error(error.message());

    tcp::socket socket(io);
    done = false;
    asio::async_connect(socket, endpoints, [&](const asio::error_code& ec, const tcp::endpoint&) {
      error = ec;
      done = true;
    });
    if (RunUntil([&] { return done; },
                 [&] {
                   asio::error_code ignored;
                   socket.close(ignored);
                 })) {
      return dial_error("i/o timeout");
    }
    if (error) return dial_error(error.message());
    socket.set_option(tcp::no_delay(true), error);

    // From here the second limit runs up to connection.open-ok.
    deadline = Clock::now() + limit;
    if (uri.tls) {
      tls_stream = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(socket), *ssl_context);
      std::string name = uri.server_name.empty() ? uri.host : uri.server_name;
      if (auto st = tls::PrepareConnection(tls_stream->native_handle(), name); !st) {
        CloseSocket();
        return base::Fail(st.error());
      }
      done = false;
      tls_stream->async_handshake(asio::ssl::stream_base::client, [&](const asio::error_code& ec) {
        error = ec;
        done = true;
      });
      if (RunUntil([&] { return done; }, [&] { CloseSocket(); })) {
        CloseSocket();
        return base::Fail("tls handshake: i/o timeout");
      }
      if (error) {
        CloseSocket();
        return base::Fail("tls handshake: " + error.message());
      }
    } else {
      tcp_socket.emplace(std::move(socket));
    }

    // 3. Protocol header; 4. connection.start.
    if (auto failed = SendNow(kProtocolHeader)) return base::Fail(Exception(501, *failed));
    auto first = ReadFrameNow();
    if (auto* text = std::get_if<std::string>(&first)) return base::Fail(Exception(501, *text));
    const Frame& start_frame = std::get<Frame>(first);
    if (start_frame.type != kFrameMethod) return base::Fail(Exception(503, "unexpected command received"));
    auto start_method = DecodeMethod(start_frame.payload);
    if (!start_method) {
      if (start_frame.payload.size() >= 4) return base::Fail(Exception(503, "unexpected command received"));
      return base::Fail(Exception(501, start_method.error().Text()));
    }
    auto* start = std::get_if<ConnectionStart>(&*start_method);
    if (start == nullptr) {
      AnswerClose(start_frame);
      return base::Fail(Exception(503, "unexpected command received"));
    }

    // 5. The first of our mechanisms that the broker lists.
    const AuthMechanism* chosen = nullptr;
    for (const AuthMechanism& mechanism : uri.auth_mechanisms) {
      if (Listed(start->mechanisms, MechanismName(mechanism))) {
        chosen = &mechanism;
        break;
      }
    }
    if (chosen == nullptr) return base::Fail(Exception(403, "SASL could not negotiate a shared mechanism"));

    // 6, 7. start-ok, then nothing but connection.tune will do.
    auto refused = [] { return base::Fail(Exception(403, "username or password not allowed")); };
    ConnectionStartOk start_ok{ClientProperties(), std::string(MechanismName(*chosen)), SaslResponse(*chosen, uri),
                               "en_US"};
    if (SendMethodNow(start_ok)) return refused();
    auto second = ReadFrameNow();
    if (!std::holds_alternative<Frame>(second)) return refused();
    const Frame& tune_frame = std::get<Frame>(second);
    if (tune_frame.type != kFrameMethod || tune_frame.channel != 0) return refused();
    auto tune_method = DecodeMethod(tune_frame.payload);
    if (!tune_method || !std::holds_alternative<ConnectionTune>(*tune_method)) {
      AnswerClose(tune_frame);
      return refused();
    }
    const auto& tune = std::get<ConnectionTune>(*tune_method);

    // 8, 9. Tuning; heartbeats start before tune-ok goes out.
    channel_max = static_cast<std::uint16_t>(Negotiate(uri.channel_max, tune.channel_max));
    if (channel_max == 0) channel_max = 2047;
    frame_max = tune.frame_max;
    heartbeat = static_cast<std::uint16_t>(Negotiate(uri.heartbeat, tune.heartbeat));
    // The broker's frame-max goes back unchanged, but no frame is read
    // beyond the client's own bound, whatever the broker allows itself.
    read_limit = frame_max != 0 && frame_max < kFrameMaxUnbounded ? frame_max : kFrameMaxUnbounded;
    channels.resize(std::size_t{channel_max} + 1);
    StartHeartbeats();
    auto no_vhost = [] { return base::Fail(Exception(403, "no access to this vhost")); };
    if (SendMethodNow(ConnectionTuneOk{channel_max, frame_max, heartbeat})) return no_vhost();

    // 10. connection.open.
    if (SendMethodNow(ConnectionOpen{uri.vhost})) return no_vhost();
    auto third = ReadFrameNow();
    if (!std::holds_alternative<Frame>(third)) return no_vhost();
    const Frame& open_frame = std::get<Frame>(third);
    if (open_frame.type != kFrameMethod || open_frame.channel != 0) return no_vhost();
    auto open_method = DecodeMethod(open_frame.payload);
    if (!open_method || !std::holds_alternative<ConnectionOpenOk>(*open_method)) {
      AnswerClose(open_frame);
      return no_vhost();
    }
    if (socket_closed) return no_vhost();

    // 11. Open; the time limit no longer applies.
    open = true;
    return {};
  }

  void StartThread() {
    // Bytes that came in behind connection.open-ok are dispatched first.
    asio::post(io, [this] { ReadThenWake({}, 0); });
    thread = std::thread([this] {
#if defined(__linux__)
      pthread_setname_np(pthread_self(), "amqp-io");  // tells it apart in top -H and perf
#endif
      io.run();
    });
  }

  // Runs `action` on the I/O thread and waits for the verdict it gives.
  template <class Action>
  base::Status Call(Action&& action) {
    Waiter waiter;
    asio::post(io, [this, &waiter, &action] {
      std::lock_guard lock(mu);
      action(waiter);
    });
    return waiter.Wait();
  }

  // basic.ack and basic.nack, the hot path: on a plain TCP connection with
  // nothing else waiting to go out, the calling thread writes the frame
  // itself, whole, under the state lock, so the check that the channel is
  // open and the write cannot be separated by a close from the broker.
  // Otherwise the frame joins the queue of the I/O thread's writer.
  base::Status SendFromCaller(std::uint16_t id, const Method& method) {
    std::unique_lock lock(mu);
    if (FindOpenChannel(id) == nullptr) return base::Fail(NotOpen());
    bool idle = !writing && wpending.empty() && !socket_closed;
    if (auto st = AppendMethodFrame(wpending, id, method); !st) return st;
#if !defined(_WIN32)
    if (idle && tcp_socket) {
      ssize_t sent = ::send(tcp_socket->native_handle(), wpending.data(), wpending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent == static_cast<ssize_t>(wpending.size())) {
        wpending.clear();
        last_write = Clock::now();
        return {};
      }
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        std::string text = std::error_code(errno, std::generic_category()).message();
        wpending.clear();
        // The socket and its timers are the I/O thread's to close.
        asio::post(io, [this, text] {
          std::lock_guard inner(mu);
          Lose(text);
        });
        return base::Fail(text);
      }
      if (sent > 0) wpending.erase(0, static_cast<std::size_t>(sent));
    }
#else
    (void)idle;
#endif
    Waiter waiter;
    wwait_pending.push_back(&waiter);
    asio::post(io, [this] {
      std::lock_guard inner(mu);
      KickWrite();
    });
    lock.unlock();
    return waiter.Wait();
  }
};

// ------------------------------------------------------------------ channel

base::Status Channel::QueueDeclare(std::string_view queue, bool durable, bool auto_delete, bool exclusive, bool no_wait,
                                   const FieldTable& arguments) {
  if (queue.size() > 255) {
    return base::Fail(base::Sprintf("queue name of %d bytes does not fit in 255 bytes", queue.size()));
  }
  ConnectionCore& core = *core_;
  std::uint16_t id = id_;
  return core.Call([&](Waiter& waiter) {
    ChannelState* channel = core.FindOpenChannel(id);
    if (channel == nullptr) return waiter.Complete(NotOpen());
    amqp::QueueDeclare method{std::string(queue), false, durable, exclusive, auto_delete, no_wait, arguments};
    if (no_wait) {
      core.SendMethod(id, method, &waiter);
      return;
    }
    core.SendRequest(*channel, id, method, MethodId{50, 11}, waiter);
  });
}

base::Result<Consumer*> Channel::Consume(std::string_view queue, std::string_view consumer_tag, bool auto_ack,
                                         bool exclusive, bool no_local, bool no_wait, const FieldTable& arguments) {
  if (queue.size() > 255) {
    return base::Fail(base::Sprintf("queue name of %d bytes does not fit in 255 bytes", queue.size()));
  }
  if (consumer_tag.size() > 255) {
    return base::Fail(base::Sprintf("consumer tag of %d bytes does not fit in 255 bytes", consumer_tag.size()));
  }
  ConnectionCore& core = *core_;
  std::string tag = consumer_tag.empty() ? NextConsumerTag() : std::string(consumer_tag);
  core.consumers.push_back(std::unique_ptr<Consumer>(new Consumer(tag)));
  Consumer* consumer = core.consumers.back().get();
  std::uint16_t id = id_;
  auto status = core.Call([&](Waiter& waiter) {
    ChannelState* channel = core.FindOpenChannel(id);
    if (channel == nullptr) return waiter.Complete(NotOpen());
    channel->consumers.emplace_back(tag, consumer);
    BasicConsume method{std::string(queue), tag, no_local, auto_ack, exclusive, no_wait, arguments};
    if (no_wait) {
      core.SendMethod(id, method, &waiter);
      return;
    }
    core.SendRequest(*channel, id, method, MethodId{60, 21}, waiter);
  });
  if (!status) {
    consumer->Finish(Consumer::End::kDrop);
    return base::Fail(status.error());
  }
  return consumer;
}

base::Status Channel::Ack(std::uint64_t delivery_tag, bool multiple) {
  return core_->SendFromCaller(id_, BasicAck{delivery_tag, multiple});
}

base::Status Channel::Nack(std::uint64_t delivery_tag, bool multiple, bool requeue) {
  return core_->SendFromCaller(id_, BasicNack{delivery_tag, multiple, requeue});
}

base::Status Channel::Close() {
  ConnectionCore& core = *core_;
  std::uint16_t id = id_;
  return core.Call([&](Waiter& waiter) {
    ChannelState* channel = core.FindOpenChannel(id);
    if (channel == nullptr) return waiter.Complete(NotOpen());
    channel->phase = Phase::kClosing;
    ConnectionCore::DropConsumers(*channel);
    core.SendRequest(*channel, id, ChannelClose{200, "", 0, 0}, MethodId{20, 41}, waiter);
  });
}

// ------------------------------------------------------------------ connection

Connection::Connection(std::shared_ptr<ConnectionCore> core) : core_(std::move(core)) {}

Connection::~Connection() { core_->Shutdown(); }

base::Result<std::unique_ptr<Connection>> Connection::Dial(std::string_view url) {
  auto uri = ParseURI(url);
  if (!uri) return base::Fail(uri.error());
  auto core = std::make_shared<ConnectionCore>();
  try {
    if (auto st = core->Handshake(*uri); !st) {
      core->CloseSocket();
      return base::Fail(st.error());
    }
  } catch (const std::exception& e) {
    core->CloseSocket();
    return base::Fail(Exception(501, e.what()));
  }
  core->StartThread();
  return std::unique_ptr<Connection>(new Connection(std::move(core)));
}

base::Result<Channel*> Connection::OpenChannel() {
  ConnectionCore& core = *core_;
  std::uint16_t id = 0;
  auto status = core.Call([&](Waiter& waiter) {
    if (!core.open) return waiter.Complete(NotOpen());
    if (core.next_channel > core.channel_max) {
      return waiter.Complete(Exception(kNotOpenCode, "no channel number left on this connection"));
    }
    id = core.next_channel++;
    core.channels[id] = std::make_unique<ChannelState>();
    ChannelState& channel = *core.channels[id];
    core.SendRequest(channel, id, ChannelOpen{}, MethodId{20, 11}, waiter);
  });
  if (!status) return base::Fail(status.error());
  channels_.push_back(std::unique_ptr<Channel>(new Channel(core_, id)));
  return channels_.back().get();
}

base::Status Connection::Close() {
  ConnectionCore& core = *core_;
  return core.Call([&](Waiter& waiter) {
    if (!core.open) return waiter.Complete(NotOpen());
    core.EndAll(NotOpen());
    core.closing = true;
    core.close_waiter = &waiter;
    core.SendMethod(0, ConnectionClose{200, "kthxbai", 0, 0}, nullptr);
  });
}

std::uint16_t Connection::ChannelMax() const { return core_->channel_max; }
std::uint32_t Connection::FrameMax() const { return core_->frame_max; }
std::uint16_t Connection::Heartbeat() const { return core_->heartbeat; }

}  // namespace amqp
