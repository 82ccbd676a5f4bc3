// The AMQP 0-9-1 client protocol as a state machine: bytes from the broker
// go in, events for the application and bytes for the broker come out.
// Time is passed in; the session owns no socket, thread, lock or clock, so
// whoever drives it decides where the bytes go and when the timer fires.
//
// Driving it:
//   Start(now)                      queues the protocol header
//   ReadSpace() / Received(n, now)  bytes read from the stream (or Feed)
//   TakeOutput(buffer)              bytes to write, whole frames in order
//   Written(now)                    after those bytes went out
//   OnTimer(now), NextDeadline()    heartbeats, the read limit, reply limits
//   TakeEvents(list)                what happened, in order
//   SocketDone()                    the stream may be closed now
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/amqp/codec.h"
#include "internal/amqp/uri.h"
#include "internal/base/error.h"

namespace amqp {

// The client's error form: "Exception (<code>) Reason: <quoted reason>".
base::Error Exception(int code, std::string_view reason);

inline constexpr int kNotOpenCode = 504;
inline constexpr std::string_view kNotOpenReason = "channel/connection is not open";

// `from` + `span`, or the clock's last instant when that lies beyond it: a
// connect limit may be any number of milliseconds.
std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::steady_clock::time_point from,
                                                    std::chrono::milliseconds span);

// One message as the consumer sees it: nothing but its tag and its body.
struct Delivery {
  std::uint64_t delivery_tag = 0;
  std::string body;
};

// How a consumer's stream ends: a cancelled consumer still hands over what
// it holds; a closed channel or connection drops it.
enum class StreamEnd { kDrain, kDrop };

// Index of a consumer in the session, in the order they were added.
using ConsumerId = std::uint32_t;

struct SessionEvent {
  enum class Kind {
    kOpened,         // connection.open-ok: the handshake is done
    kReply,          // the request pending on `channel` is answered (error empty) or failed (error set)
    kDelivery,       // a whole message for `consumer`
    kConsumerEnded,  // `consumer`'s stream ends as `end` says
    kClosed,         // the connection is over; `error` says why (empty: our close was answered)
  };
  Kind kind = Kind::kOpened;
  std::uint16_t channel = 0;
  ConsumerId consumer = 0;
  StreamEnd end = StreamEnd::kDrop;
  Delivery delivery;
  std::optional<base::Error> error;
};

class Session {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  // The lifecycle of the connection, in the order it moves through it.
  enum class State {
    kIdle,            // nothing sent yet
    kAwaitingStart,   // protocol header out, waiting for connection.start
    kAwaitingTune,    // start-ok out, waiting for connection.tune
    kAwaitingOpenOk,  // tune-ok and connection.open out
    kOpen,
    kClosing,  // a connection.close of ours is out, its close-ok not yet in
    kClosed,   // over: what is still in the output goes, then the socket closes
  };

  // The URL gives the credentials, mechanisms, virtual host and proposals.
  explicit Session(const URI& uri);

  // Queues the protocol header; the handshake must end by `handshake_deadline`.
  void Start(TimePoint now, TimePoint handshake_deadline);

  // ---------------------------------------------------------------- input

  // Room at the end of the read buffer for at least the rest of the frame
  // being read; fill some of it and call Received with the count.
  std::span<char> ReadSpace();
  void Received(std::size_t count, TimePoint now);
  // Copies `bytes` in and reads them: for callers that hold their own buffer.
  void Feed(std::string_view bytes, TimePoint now);
  // The stream failed or ended: the connection is given up with `text`.
  void Lost(std::string_view text);

  // ---------------------------------------------------------------- output

  // Swaps the bytes waiting to be written into `out` (which must be empty);
  // their order is the order they must go in.
  void TakeOutput(std::string& out);
  bool HasOutput() const { return !output_.empty(); }
  // A write of earlier output completed at `now` (heartbeats count from it).
  void Written(TimePoint now);
  // True once the connection is over and nothing is left to write: the
  // socket may close.
  bool SocketDone() const { return state_ == State::kClosed && output_.empty(); }

  // Appends what happened since the last call to `out`.
  void TakeEvents(std::vector<SessionEvent>& out);

  // ---------------------------------------------------------------- time

  // Sends a heartbeat when one is due, and gives up the connection when the
  // read limit, the handshake limit or a reply's limit has passed.
  void OnTimer(TimePoint now);
  // When OnTimer must run next; nothing when no limit or heartbeat runs.
  std::optional<TimePoint> NextDeadline() const;

  // ---------------------------------------------------------------- requests
  // Each fails at once, sending nothing, on a connection or channel that is
  // not open (504) or with a method that cannot be framed.

  // channel.open on the lowest free channel number; its reply comes as a
  // kReply event on the returned channel.
  base::Result<std::uint16_t> OpenChannel(TimePoint now);
  // A method that waits for the reply `reply` on an open channel.
  base::Status Request(std::uint16_t channel, const Method& method, MethodId reply, TimePoint now);
  // basic.consume: the consumer exists from here; consume-ok comes as kReply.
  base::Result<ConsumerId> Consume(std::uint16_t channel, const BasicConsume& method, TimePoint now);
  // A method with no reply (basic.ack, basic.nack).
  base::Status Send(std::uint16_t channel, const Method& method);
  // channel.close (200): the channel's consumers end at once; close-ok
  // comes as kReply.
  base::Status CloseChannel(std::uint16_t channel, TimePoint now);
  // connection.close (200, "kthxbai"): every channel ends at once; the
  // close-ok comes as kClosed without an error.
  base::Status Close(TimePoint now);

  // ---------------------------------------------------------------- facts

  State state() const { return state_; }
  std::uint16_t ChannelMax() const { return channel_max_; }
  std::uint32_t FrameMax() const { return frame_max_; }
  std::uint16_t Heartbeat() const { return heartbeat_; }

 private:
  enum class ChannelPhase { kOpening, kOpen, kClosing, kClosed };
  // Where the channel is in one message: basic.deliver, header, bodies.
  enum class Content { kNone, kAwaitingHeader, kAwaitingBody };

  struct ConsumerSlot {
    std::string tag;
    std::uint16_t channel = 0;
    bool active = false;    // still takes deliveries
    bool draining = false;  // cancelled by the broker, handing over what it holds
  };

  struct ChannelState {
    ChannelPhase phase = ChannelPhase::kClosed;
    // The one reply the channel waits for, and its limit.
    std::optional<MethodId> expect;
    TimePoint reply_deadline{};
    Content content = Content::kNone;
    std::uint64_t delivery_tag = 0;
    std::uint64_t remaining = 0;
    std::optional<ConsumerId> target;
    std::string body;
  };

  void Dispatch(const Frame& frame, TimePoint now);
  void DuringHandshake(const Frame& frame, TimePoint now);
  void OnConnectionMethod(const Frame& frame, TimePoint now);
  void OnClosedChannel(const Frame& frame, TimePoint now);
  void WhileClosing(const Frame& frame);
  void OnChannelMethod(ChannelState& channel, std::uint16_t id, std::string_view payload);
  void OnHeader(ChannelState& channel, std::string_view payload);
  void OnBody(ChannelState& channel, std::string_view payload);
  void Deliver(ChannelState& channel);

  void Tune(const ConnectionTune& tune, TimePoint now);
  void FailHandshake(base::Error error);
  void AnswerCloseIfClose(const Frame& frame);

  void Queue(std::uint16_t channel, const Method& method);
  void Reply(std::uint16_t channel, std::optional<base::Error> error);
  void EndConsumer(ConsumerId id, StreamEnd end);
  void EndChannel(std::uint16_t id, const base::Error& error);
  void EndAll(const base::Error& error);
  void Finish(std::optional<base::Error> error);
  void GiveUp(std::string_view text);
  void CloseWithError(int code, std::string_view reason, TimePoint now);
  void OnBrokerClose(const ConnectionClose& close);
  ChannelState* FindOpen(std::uint16_t id);
  bool Handshaking() const;
  std::chrono::milliseconds ReplyLimit() const;

  // From the URL.
  std::string username_, password_, vhost_;
  std::vector<AuthMechanism> mechanisms_;
  std::int64_t proposed_heartbeat_;
  std::uint16_t proposed_channel_max_;
  std::chrono::milliseconds connection_timeout_;

  State state_ = State::kIdle;
  std::uint16_t channel_max_ = 0;
  std::uint32_t frame_max_ = 0;
  std::uint16_t heartbeat_ = 0;
  std::uint32_t read_limit_;

  std::string input_;
  std::size_t input_start_ = 0, input_end_ = 0;
  std::string output_;
  std::vector<SessionEvent> events_;

  std::vector<ChannelState> channels_;
  std::vector<ConsumerSlot> consumers_;
  std::uint16_t next_channel_ = 1;

  TimePoint handshake_deadline_{};
  TimePoint last_read_{}, last_write_{}, next_beat_{};
  // Our connection.close (ours or for a fault) waits for close-ok until then.
  TimePoint close_deadline_{};
};

}  // namespace amqp
