#include "internal/amqp/session.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "internal/base/format.h"

namespace amqp {

namespace {

using std::chrono::milliseconds;

constexpr std::string_view kPlatform = "C++";
// Frames before tuning, and when the broker sets no frame-max, are held to
// these many bytes so a peer cannot make the reader allocate without bound.
constexpr std::uint32_t kFrameMaxBeforeTune = 131072;
constexpr std::uint32_t kFrameMaxUnbounded = 128u << 20;
// The read buffer's size to begin with, and what it is allowed to grow to
// ahead of a frame's bytes. Under a flood of small deliveries a read of this
// much carries some 250 of them, so a larger one saves no measurable time,
// and its pages would stay resident in every idle copy; a frame larger than
// it (up to the frame-max) grows the buffer as its bytes come.
constexpr std::size_t kReadBufferSize = 64 * 1024;
// ReadSpace hands out at least this much room, so reads do not shrink to a few bytes as the buffer
// fills.
constexpr std::size_t kMinReadRoom = 16 * 1024;

base::Error NotOpen() { return Exception(kNotOpenCode, kNotOpenReason); }

template <class T>
T Negotiate(T client, T server) {
  if (client != 0 && server != 0) return std::min(client, server);
  return client != 0 ? client : server;
}

// Compares whole space-separated words, so "PLAIN" is not found in "AMQPLAIN". For the last word
// `space` is npos and substr takes all that is left.
bool Listed(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    std::size_t space = list.find(' ');
    if (list.substr(0, space) == name) return true;
    if (space == std::string_view::npos) break;
    list.remove_prefix(space + 1);
  }
  return false;
}

// Sent in start-ok. The capabilities tell the broker what it may use with this client:
// consumer_cancel_notify, for one, lets it send the basic.cancel that OnChannelMethod turns into
// the end of a stream.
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

std::string SaslResponse(AuthMechanism mechanism, const std::string& username, const std::string& password) {
  std::string out;
  switch (mechanism) {
    case AuthMechanism::kPlain:
      // PLAIN is an authorization identity, left empty here, then NUL, user, NUL, password: a
      // five-letter user and password make 12 bytes.
      out.push_back('\0');
      out += username;
      out.push_back('\0');
      out += password;
      break;
    case AuthMechanism::kAMQPlain:
      (void)AppendFieldTableBody(out, FieldTable{{{"LOGIN", username}, {"PASSWORD", password}}});
      break;
    case AuthMechanism::kExternal:
      // The length is given because the literal begins with a NUL; without it the response would
      // come out empty.
      out.assign("\0*\0*", 4);
      break;
  }
  return out;
}

// Reads the big-endian payload size behind the type byte and the two channel bytes; 00 00 10 00
// gives 4096. The caller must have the seven header bytes buffered. The unsigned cast keeps bytes
// from 0x80 up from turning negative.
std::uint32_t FrameSizeAt(const char* header) {
  const auto* h = reinterpret_cast<const unsigned char*>(header);
  return (std::uint32_t{h[3]} << 24) | (std::uint32_t{h[4]} << 16) | (std::uint32_t{h[5]} << 8) | h[6];
}

}  // namespace

std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::steady_clock::time_point from,
                                                    std::chrono::milliseconds span) {
  using TimePoint = std::chrono::steady_clock::time_point;
  if (span >= std::chrono::duration_cast<milliseconds>(TimePoint::max() - from)) return TimePoint::max();
  return from + span;
}

base::Error Exception(int code, std::string_view reason) {
  return base::Error(base::Sprintf("Exception (%d) Reason: %q", code, reason));
}

Session::Session(const URI& uri)
    : username_(uri.username),
      password_(uri.password),
      vhost_(uri.vhost),
      mechanisms_(uri.auth_mechanisms),
      proposed_heartbeat_(uri.heartbeat),
      proposed_channel_max_(uri.channel_max),
      connection_timeout_(uri.connection_timeout),
      read_limit_(kFrameMaxBeforeTune),
      input_(kReadBufferSize, '\0') {}

// Works once, from kIdle; a later call changes nothing. The deadline covers the handshake as a
// whole, not each of its steps.
void Session::Start(TimePoint now, TimePoint handshake_deadline) {
  if (state_ != State::kIdle) return;
  handshake_deadline_ = handshake_deadline;
  last_read_ = last_write_ = now;
  output_.append(kProtocolHeader);
  state_ = State::kAwaitingStart;
}

bool Session::Handshaking() const {
  return state_ == State::kAwaitingStart || state_ == State::kAwaitingTune || state_ == State::kAwaitingOpenOk;
}

// ------------------------------------------------------------------ input

std::span<char> Session::ReadSpace() {
  // The returned span is the free tail of input_. The caller fills it from the front and reports
  // the count to Received before asking again, since the next call may move or reallocate the
  // buffer. With nothing buffered, both offsets go back to 0 without a copy.
  if (input_start_ == input_end_) input_start_ = input_end_ = 0;
  const std::size_t buffered = input_end_ - input_start_;
  // Until the header is complete the frame's size is unknown, so ask only for a little more than
  // the header.
  std::size_t need = kFrameHeaderSize + 1;
  if (buffered >= kFrameHeaderSize) {
    // A size beyond the read limit is refused as soon as it is read, and a
    // size within it is believed only as far as bytes come: the buffer at
    // most doubles what it holds, so a header that claims much and sends
    // little costs little.
    need = std::size_t{std::min(FrameSizeAt(input_.data() + input_start_), read_limit_)} + kFrameOverhead;
    // With 10 bytes here of a frame claiming 100 MiB, need stays at 256 KiB; with 300 KiB of it
    // here, need becomes 600 KiB.
    need = std::min(need, std::max(2 * buffered, kReadBufferSize));
  }
  // Keeps the size computed below from falling under buffered + kMinReadRoom, so there is room
  // left even after the move.
  need = std::max(need, buffered);
  // Move the partial frame to the front when the rest of it, or a useful
  // read, would not fit behind it.
  if (input_.size() - input_start_ < need || input_.size() - input_end_ < kMinReadRoom) {
    // memmove, because the old and the new place of the bytes may overlap.
    std::memmove(input_.data(), input_.data() + input_start_, buffered);
    input_end_ = buffered;
    input_start_ = 0;
  }
  if (input_.size() < need + kMinReadRoom) input_.resize(need + kMinReadRoom);
  return {input_.data() + input_end_, input_.size() - input_end_};
}

// `count` must not exceed the span ReadSpace last returned. Whole frames are handled in order and
// a partial one stays for the next call. The state is tested again before each frame because a
// frame can close the session, after which the remaining bytes are ignored.
void Session::Received(std::size_t count, TimePoint now) {
  input_end_ += count;
  bool whole_frame = false;
  while (state_ != State::kClosed) {
    FrameParse parse =
        ParseFrame(std::string_view(input_.data() + input_start_, input_end_ - input_start_), read_limit_);
    if (parse.status == FrameStatus::kNeedMore) break;
    if (parse.status == FrameStatus::kMalformed) return GiveUp(parse.error);
    input_start_ += parse.size;
    // Only whole frames count for the read limit: a peer trickling the
    // bytes of one frame does not keep the connection alive.
    if (!whole_frame) {
      whole_frame = true;
      last_read_ = now;
    }
    Dispatch(parse.frame, now);
  }
}

// Copies the input in pieces as large as ReadSpace offers, so it may be longer than the buffer's
// free room.
void Session::Feed(std::string_view bytes, TimePoint now) {
  if (state_ == State::kClosed) return;  // nothing is read any more
  do {
    std::span<char> room = ReadSpace();
    std::size_t n = std::min(room.size(), bytes.size());
    std::memcpy(room.data(), bytes.data(), n);
    bytes.remove_prefix(n);
    Received(n, now);
  } while (!bytes.empty() && state_ != State::kClosed);
}

// Does nothing once the session is closed, so a socket that ends after a finished close adds no
// second kClosed event.
void Session::Lost(std::string_view text) { GiveUp(text); }

// ------------------------------------------------------------------ output

void Session::TakeOutput(std::string& out) { out.swap(output_); }

// To be called when bytes have gone out, not when they are queued: OnTimer leaves out a heartbeat
// when this time is recent enough.
void Session::Written(TimePoint now) { last_write_ = now; }

// Swapping hands the buffers back and forth without copying; when `out` still holds events the new
// ones go behind them, so the order is kept.
void Session::TakeEvents(std::vector<SessionEvent>& out) {
  if (out.empty()) {
    out.swap(events_);
    return;
  }
  for (SessionEvent& event : events_) out.push_back(std::move(event));
  events_.clear();
}

void Session::Queue(std::uint16_t channel, const Method& method) {
  // Only methods this session builds itself go through here, and they always frame.
  (void)AppendMethodFrame(output_, channel, method);
}

// ------------------------------------------------------------------ dispatch

void Session::Dispatch(const Frame& frame, TimePoint now) {
  // Its whole effect is the last_read_ stamp that Received has already set.
  if (frame.type == kFrameHeartbeat) return;
  // The order of these tests matters: once Start has run, the channel code at the end is reached
  // only in kOpen, and only for a channel that is opening, open or closing.
  if (Handshaking()) return DuringHandshake(frame, now);
  if (state_ == State::kClosing) return WhileClosing(frame);
  if (frame.channel == 0) return OnConnectionMethod(frame, now);
  if (frame.channel >= channels_.size() || channels_[frame.channel].phase == ChannelPhase::kClosed) {
    return OnClosedChannel(frame, now);
  }
  ChannelState& channel = channels_[frame.channel];
  switch (frame.type) {
    case kFrameMethod:
      return OnChannelMethod(channel, frame.channel, frame.payload);
    case kFrameHeader:
      return OnHeader(channel, frame.payload);
    case kFrameBody:
      return OnBody(channel, frame.payload);
    default:
      return;
  }
}

void Session::DuringHandshake(const Frame& frame, TimePoint now) {
  if (state_ == State::kAwaitingStart) {
    if (frame.type != kFrameMethod) return FailHandshake(Exception(503, "unexpected command received"));
    auto method = DecodeMethod(frame.payload);
    if (!method) {
      // Four bytes hold a full class and method id, so this is some method, though not one that
      // can be used here: 503. Anything shorter is not even a method: 501.
      if (frame.payload.size() >= 4) return FailHandshake(Exception(503, "unexpected command received"));
      return FailHandshake(Exception(501, method.error().Text()));
    }
    auto* start = std::get_if<ConnectionStart>(&*method);
    if (start == nullptr) {
      // The close-ok queued here survives, since FailHandshake leaves output_ alone, unlike
      // GiveUp, which clears it.
      AnswerCloseIfClose(frame);
      return FailHandshake(Exception(503, "unexpected command received"));
    }
    // The first of our mechanisms that the broker lists.
    auto chosen = std::ranges::find_if(
        mechanisms_, [&](AuthMechanism mechanism) { return Listed(start->mechanisms, MechanismName(mechanism)); });
    if (chosen == mechanisms_.end()) {
      return FailHandshake(Exception(403, "SASL could not negotiate a shared mechanism"));
    }
    Queue(0, ConnectionStartOk{ClientProperties(), std::string(MechanismName(*chosen)),
                               SaslResponse(*chosen, username_, password_), "en_US"});
    state_ = State::kAwaitingTune;
    return;
  }

  // After start-ok only connection.tune will do, after open only open-ok.
  const bool tuning = state_ == State::kAwaitingTune;
  // The step alone decides the error, whatever came instead of the expected method: after start-ok
  // the login counts as refused, after open the virtual host.
  auto refused = [&] {
    return tuning ? Exception(403, "username or password not allowed") : Exception(403, "no access to this vhost");
  };
  if (frame.type != kFrameMethod || frame.channel != 0) return FailHandshake(refused());
  auto method = DecodeMethod(frame.payload);
  if (tuning && method && std::holds_alternative<ConnectionTune>(*method)) {
    // Must come before the tune-ok, which carries the values it settles.
    Tune(std::get<ConnectionTune>(*method), now);
    Queue(0, ConnectionTuneOk{channel_max_, frame_max_, heartbeat_});
    // A virtual host name too long to frame cannot be opened either.
    if (!AppendMethodFrame(output_, 0, ConnectionOpen{vhost_})) return FailHandshake(refused());
    state_ = State::kAwaitingOpenOk;
    return;
  }
  if (!tuning && method && std::holds_alternative<ConnectionOpenOk>(*method)) {
    state_ = State::kOpen;
    events_.emplace_back().kind = SessionEvent::Kind::kOpened;
    return;
  }
  AnswerCloseIfClose(frame);
  FailHandshake(refused());
}

void Session::Tune(const ConnectionTune& tune, TimePoint now) {
  channel_max_ = Negotiate(proposed_channel_max_, tune.channel_max);
  if (channel_max_ == 0) channel_max_ = 2047;
  frame_max_ = tune.frame_max;
  // A proposal beyond 16 bits wins only against a broker that proposes
  // nothing; tune-ok then carries, and the heartbeats run at, the largest
  // value that fits.
  heartbeat_ = static_cast<std::uint16_t>(std::min<std::int64_t>(
      Negotiate<std::int64_t>(proposed_heartbeat_, tune.heartbeat), std::numeric_limits<std::uint16_t>::max()));
  // The broker's frame-max goes back unchanged, but no frame is read beyond
  // the client's own bound, whatever the broker allows itself.
  read_limit_ = frame_max_ != 0 && frame_max_ < kFrameMaxUnbounded ? frame_max_ : kFrameMaxUnbounded;
  // Heartbeats start before tune-ok goes out.
  last_read_ = last_write_ = now;
  next_beat_ = now + milliseconds(heartbeat_ * 500);
}

// A connection.close from the broker during the handshake is still answered
// before the socket goes, so the broker sees a closing exchange and not a
// dropped connection.
void Session::AnswerCloseIfClose(const Frame& frame) {
  if (frame.type != kFrameMethod || frame.channel != 0) return;
  auto method = DecodeMethod(frame.payload);
  if (method && std::holds_alternative<ConnectionClose>(*method)) Queue(0, ConnectionCloseOk{});
}

// No channels have to be ended here, because OpenChannel refuses to make one before kOpen.
void Session::FailHandshake(base::Error error) { Finish(std::move(error)); }

void Session::OnConnectionMethod(const Frame& frame, TimePoint now) {
  // Heartbeats were filtered out in Dispatch, so this is content or an unknown frame type, which
  // has no place on channel 0.
  if (frame.type != kFrameMethod) return CloseWithError(505, "unexpected frame received", now);
  MethodId unknown{0, 0};
  auto method = DecodeMethod(frame.payload, &unknown);
  if (!method) {
    // A nonzero class id marks a readable id of a method the decoder does not know, which is
    // skipped; otherwise the payload itself is bad and the connection is given up.
    if (unknown.class_id != 0) return;  // nothing we asked for
    return GiveUp(method.error().Text());
  }
  if (auto* close = std::get_if<ConnectionClose>(&*method)) return OnBrokerClose(*close);
  // blocked, unblocked and the rest change nothing here
}

void Session::OnClosedChannel(const Frame& frame, TimePoint now) {
  // Closes can cross: the broker's close for a channel that is already closed here still gets its
  // answer, and a late close-ok is ignored. Any other frame on such a channel closes the whole
  // connection.
  if (frame.type == kFrameMethod && frame.payload.size() >= 4) {
    auto method = DecodeMethod(frame.payload);
    if (method && std::holds_alternative<ChannelClose>(*method)) return Queue(frame.channel, ChannelCloseOk{});
    if (method && std::holds_alternative<ChannelCloseOk>(*method)) return;
  }
  CloseWithError(kNotOpenCode, kNotOpenReason, now);
}

// While connection.close is unanswered, only a close or close-ok on channel 0 counts. Deliveries
// and replies still on their way are dropped; their streams and requests were ended when the
// closing began.
void Session::WhileClosing(const Frame& frame) {
  if (frame.channel != 0 || frame.type != kFrameMethod) return;
  auto method = DecodeMethod(frame.payload);
  if (!method) return;
  if (std::holds_alternative<ConnectionCloseOk>(*method)) return Finish(std::nullopt);
  if (std::holds_alternative<ConnectionClose>(*method)) {
    // Both sides closed at once: answer, and count ours as done.
    Queue(0, ConnectionCloseOk{});
    Finish(std::nullopt);
  }
}

void Session::OnChannelMethod(ChannelState& channel, std::uint16_t id, std::string_view payload) {
  MethodId unknown{0, 0};
  auto method = DecodeMethod(payload, &unknown);
  if (!method) {
    if (unknown.class_id != 0) return;
    return GiveUp(method.error().Text());
  }
  if (channel.phase == ChannelPhase::kClosing) {
    // After our channel.close only its answer, or the broker's own close, counts.
    if (std::holds_alternative<ChannelCloseOk>(*method)) {
      // Reply comes first because it clears `expect`; otherwise EndChannel would find the request
      // still pending and answer it with the error.
      Reply(id, std::nullopt);
      EndChannel(id, NotOpen());
    } else if (auto* close = std::get_if<ChannelClose>(&*method)) {
      // Both closes crossed: our pending close gets the broker's error through EndChannel, and a
      // close-ok that still comes for ours is passed over in OnClosedChannel.
      EndChannel(id, Exception(close->reply_code, close->reply_text));
      Queue(id, ChannelCloseOk{});
    }
    return;
  }
  if (auto* deliver = std::get_if<BasicDeliver>(&*method)) {
    if (channel.content != Content::kNone) {
      return GiveUp("basic.deliver arrived before the previous message's content ended");
    }
    channel.content = Content::kAwaitingHeader;
    channel.delivery_tag = deliver->delivery_tag;
    // With no active consumer for the tag the target stays empty. The header and body are still
    // read, to keep in step with the broker, and Deliver then drops the message.
    channel.target.reset();
    for (ConsumerId c = 0; c < consumers_.size(); ++c) {
      const ConsumerSlot& slot = consumers_[c];
      // Slots are not removed when a consumer ends, so a tag may occur more than once; `active`
      // picks out the one in use.
      if (slot.active && slot.channel == id && slot.tag == deliver->consumer_tag) channel.target = c;
    }
    return;
  }
  if (channel.content != Content::kNone) {
    return GiveUp(base::Sprintf("%s arrived inside a message's content", NameOf(*method)));
  }
  if (auto* close = std::get_if<ChannelClose>(&*method)) {
    // The streams end before the answer is queued, so nobody who sees the
    // answer can still take a dropped delivery.
    EndChannel(id, Exception(close->reply_code, close->reply_text));
    Queue(id, ChannelCloseOk{});
    return;
  }
  if (auto* flow = std::get_if<ChannelFlow>(&*method)) return Queue(id, ChannelFlowOk{flow->active});
  if (auto* cancel = std::get_if<BasicCancel>(&*method)) {
    for (ConsumerId c = 0; c < consumers_.size(); ++c) {
      const ConsumerSlot& slot = consumers_[c];
      // kDrain, not kDrop: the consumer was cancelled but its channel lives on, so deliveries it
      // already holds can still be read.
      if (slot.active && slot.channel == id && slot.tag == cancel->consumer_tag) return EndConsumer(c, StreamEnd::kDrain);
    }
    return;
  }
  // Only the awaited method completes a request; any other method that gets this far is ignored.
  if (channel.expect && IdOf(*method) == *channel.expect) {
    if (channel.phase == ChannelPhase::kOpening) channel.phase = ChannelPhase::kOpen;
    Reply(id, std::nullopt);
  }
}

void Session::OnHeader(ChannelState& channel, std::string_view payload) {
  if (channel.content != Content::kAwaitingHeader) return;  // content of a method we passed over
  auto header = DecodeContentHeader(payload);
  if (!header) return GiveUp(header.error().Text());
  channel.content = Content::kAwaitingBody;
  channel.remaining = header->body_size;
  channel.body.clear();
  // One frame's worth at most up front: a header may announce far more than
  // will ever come, and the body grows as its frames arrive.
  channel.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(header->body_size, read_limit_)));
  // An empty message has no body frames, so nothing later would complete it.
  if (channel.remaining == 0) Deliver(channel);
}

void Session::OnBody(ChannelState& channel, std::string_view payload) {
  if (channel.content != Content::kAwaitingBody) return;
  // Tested before the subtraction, which would otherwise go below zero. With 10 bytes announced,
  // frames of 6 and 4 leave 4 and then 0, and the second one delivers the message.
  if (payload.size() > channel.remaining) return GiveUp("body frame exceeds the size in its content header");
  channel.body.append(payload);
  channel.remaining -= payload.size();
  if (channel.remaining == 0) Deliver(channel);
}

void Session::Deliver(ChannelState& channel) {
  channel.content = Content::kNone;
  // The consumer can end between basic.deliver and the last body frame: CloseChannel ends it at
  // once while the rest of the content is still arriving. That message is dropped.
  if (channel.target && consumers_[*channel.target].active) {
    SessionEvent& event = events_.emplace_back();
    event.kind = SessionEvent::Kind::kDelivery;
    event.consumer = *channel.target;
    event.delivery.delivery_tag = channel.delivery_tag;
    event.delivery.body = std::move(channel.body);
  }
  // A new string gives the memory back, where clear() would keep room for the largest message seen
  // on an idle channel.
  channel.body = std::string();
}

// ------------------------------------------------------------------ ending

void Session::Reply(std::uint16_t channel, std::optional<base::Error> error) {
  // Clearing `expect` also stops the reply deadline in OnTimer and NextDeadline. An event without
  // an error means the request succeeded.
  if (channel < channels_.size()) channels_[channel].expect.reset();
  SessionEvent& event = events_.emplace_back();
  event.kind = SessionEvent::Kind::kReply;
  event.channel = channel;
  event.error = std::move(error);
}

void Session::EndConsumer(ConsumerId id, StreamEnd end) {
  ConsumerSlot& slot = consumers_[id];
  // A consumer goes from active to draining to ended, or straight from active to ended. It can
  // thus get a kDrain event and later a kDrop event, but neither one twice.
  if (end == StreamEnd::kDrain) {
    if (!slot.active) return;
    slot.draining = true;
  } else {
    if (!slot.active && !slot.draining) return;
    slot.draining = false;
  }
  slot.active = false;
  SessionEvent& event = events_.emplace_back();
  event.kind = SessionEvent::Kind::kConsumerEnded;
  event.consumer = id;
  event.channel = slot.channel;
  event.end = end;
}

// Ends the streams of the channel's consumers, cancelled ones included:
// what they still hold is not handed over. A pending request gets `error`.
void Session::EndChannel(std::uint16_t id, const base::Error& error) {
  ChannelState& channel = channels_[id];
  channel.phase = ChannelPhase::kClosed;
  channel.content = Content::kNone;
  channel.body = std::string();
  for (ConsumerId c = 0; c < consumers_.size(); ++c) {
    if (consumers_[c].channel == id) EndConsumer(c, StreamEnd::kDrop);
  }
  // Comes after the consumers' events, so a caller woken by the error finds the streams already
  // ended. On a channel ended earlier there is no consumer left to end and no request pending, so
  // a repeated call adds no event.
  if (channel.expect) Reply(id, error);
}

void Session::EndAll(const base::Error& error) {
  // Starts at 1 because number 0 is the connection itself.
  for (std::uint16_t id = 1; id < channels_.size(); ++id) EndChannel(id, error);
}

// The one way into kClosed. Callers end the channels first, so this event comes after those for
// streams and requests. Output already queued, such as a close-ok, stays for TakeOutput.
void Session::Finish(std::optional<base::Error> error) {
  state_ = State::kClosed;
  SessionEvent& event = events_.emplace_back();
  event.kind = SessionEvent::Kind::kClosed;
  event.error = std::move(error);
}

// The connection is given up: no closing exchange, nothing more is written.
void Session::GiveUp(std::string_view text) {
  // A session that has ended keeps its first error.
  if (state_ == State::kClosed || state_ == State::kIdle) return;
  output_.clear();
  // `text` is reported while awaiting start and after the handshake. In the two steps between, a
  // lost connection or a timeout is reported as that step's refusal, with the same words
  // DuringHandshake uses.
  switch (state_) {
    case State::kAwaitingStart:
      return FailHandshake(Exception(501, text));
    case State::kAwaitingTune:
      return FailHandshake(Exception(403, "username or password not allowed"));
    case State::kAwaitingOpenOk:
      return FailHandshake(Exception(403, "no access to this vhost"));
    default:
      break;
  }
  base::Error error = Exception(501, text);
  EndAll(error);
  Finish(std::move(error));
}

// A protocol fault of the broker's: tell it why and wait for its close-ok.
void Session::CloseWithError(int code, std::string_view reason, TimePoint now) {
  EndAll(Exception(code, reason));
  state_ = State::kClosing;
  close_deadline_ = DeadlineAfter(now, ReplyLimit());
  Queue(0, ConnectionClose{static_cast<std::uint16_t>(code), std::string(reason), 0, 0});
}

void Session::OnBrokerClose(const ConnectionClose& close) {
  base::Error error = Exception(close.reply_code, close.reply_text);
  EndAll(error);
  Queue(0, ConnectionCloseOk{});
  Finish(std::move(error));
}

// ------------------------------------------------------------------ time

// A reply may take as long as the connect limit, and never less than the
// broker may stay silent (one and a half heartbeat intervals): a busy
// broker that keeps the connection alive may answer late, one that is gone
// is noticed by the read limit first.
milliseconds Session::ReplyLimit() const {
  return std::max(connection_timeout_, milliseconds(std::int64_t{heartbeat_} * 1500));
}

void Session::OnTimer(TimePoint now) {
  if (state_ == State::kIdle || state_ == State::kClosed) return;
  if (Handshaking() && now >= handshake_deadline_) return GiveUp("i/o timeout");
  if (heartbeat_ != 0) {
    milliseconds limit(heartbeat_ * 1500);
    // Counted from the last whole frame of any kind, so a busy broker need not send heartbeats.
    if (now - last_read_ >= limit) {
      return GiveUp(base::Sprintf("no frame from the broker for %d ms: heartbeat timeout", limit.count()));
    }
    milliseconds half(heartbeat_ * 500);
    if (now >= next_beat_) {
      // A recent write stands in for the beat. With a heartbeat of 10 s, one is queued if nothing
      // was written for more than 4 s; the second of slack keeps a write just after the last check
      // from hiding a gap. With 1 s the bound is negative, so each check queues a beat.
      if (now - last_write_ > half - std::chrono::seconds(1)) AppendHeartbeatFrame(output_);
      // Counted from now and not from the missed time, so a late timer does not bring a burst of
      // beats.
      next_beat_ = now + half;
    }
  }
  if (state_ == State::kClosing && now >= close_deadline_) {
    return GiveUp(base::Sprintf("no close-ok from the broker within %d ms", ReplyLimit().count()));
  }
  for (std::uint16_t id = 1; id < channels_.size(); ++id) {
    const ChannelState& channel = channels_[id];
    // One late reply ends the whole connection, not just its channel.
    if (channel.expect && now >= channel.reply_deadline) {
      return GiveUp(base::Sprintf("no reply from the broker on channel %d within %d ms", id, ReplyLimit().count()));
    }
  }
}

// Has to take in every deadline OnTimer tests, or that one would be noticed late. Input and
// requests move the deadlines, so the caller must ask again after either; no value means there is
// nothing to wait for.
std::optional<Session::TimePoint> Session::NextDeadline() const {
  if (state_ == State::kIdle || state_ == State::kClosed) return std::nullopt;
  std::optional<TimePoint> next;
  auto consider = [&](TimePoint when) {
    if (!next || when < *next) next = when;
  };
  if (Handshaking()) consider(handshake_deadline_);
  if (heartbeat_ != 0) {
    consider(next_beat_);
    consider(last_read_ + milliseconds(heartbeat_ * 1500));
  }
  if (state_ == State::kClosing) consider(close_deadline_);
  for (std::uint16_t id = 1; id < channels_.size(); ++id) {
    if (channels_[id].expect) consider(channels_[id].reply_deadline);
  }
  return next;
}

// ------------------------------------------------------------------ requests

Session::ChannelState* Session::FindOpen(std::uint16_t id) {
  // Channels still opening or already closing count as not open. The pointer is for immediate use,
  // since OpenChannel resizes channels_.
  if (state_ != State::kOpen || id == 0 || id >= channels_.size()) return nullptr;
  ChannelState& channel = channels_[id];
  return channel.phase == ChannelPhase::kOpen ? &channel : nullptr;
}

base::Result<std::uint16_t> Session::OpenChannel(TimePoint now) {
  if (state_ != State::kOpen) return base::Fail(NotOpen());
  if (next_channel_ > channel_max_ || next_channel_ == 0) {
    return base::Fail(Exception(kNotOpenCode, "no channel number left on this connection"));
  }
  std::uint16_t id = next_channel_++;
  if (channels_.size() <= id) channels_.resize(std::size_t{id} + 1);
  ChannelState& channel = channels_[id];
  channel.phase = ChannelPhase::kOpening;
  channel.expect = MethodId{20, 11};
  channel.reply_deadline = DeadlineAfter(now, ReplyLimit());
  Queue(id, ChannelOpen{});
  return id;
}

base::Status Session::Request(std::uint16_t id, const Method& method, MethodId reply, TimePoint now) {
  ChannelState* channel = FindOpen(id);
  if (channel == nullptr) return base::Fail(NotOpen());
  if (auto framed = AppendMethodFrame(output_, id, method); !framed) return framed;
  channel->expect = reply;
  channel->reply_deadline = DeadlineAfter(now, ReplyLimit());
  return {};
}

base::Result<ConsumerId> Session::Consume(std::uint16_t channel, const BasicConsume& method, TimePoint now) {
  // With no-wait no consume-ok comes, and none is waited for.
  auto sent = method.no_wait ? Send(channel, method) : Request(channel, method, MethodId{60, 21}, now);
  if (!sent) return base::Fail(sent.error());
  // The slot is active before consume-ok arrives, so no early delivery misses it. Deliveries are
  // matched by this tag, so `method` must already carry the final one. The returned id is the
  // slot's index, which stays valid because slots are only appended.
  consumers_.push_back(ConsumerSlot{method.consumer_tag, channel, true, false});
  return static_cast<ConsumerId>(consumers_.size() - 1);
}

// Success means the frame is queued, not that the broker accepted it; a refusal arrives later as a
// channel or connection close.
base::Status Session::Send(std::uint16_t channel, const Method& method) {
  if (FindOpen(channel) == nullptr) return base::Fail(NotOpen());
  return AppendMethodFrame(output_, channel, method);
}

base::Status Session::CloseChannel(std::uint16_t id, TimePoint now) {
  ChannelState* channel = FindOpen(id);
  if (channel == nullptr) return base::Fail(NotOpen());
  channel->phase = ChannelPhase::kClosing;
  for (ConsumerId c = 0; c < consumers_.size(); ++c) {
    if (consumers_[c].channel == id) EndConsumer(c, StreamEnd::kDrop);
  }
  channel->expect = MethodId{20, 41};
  channel->reply_deadline = DeadlineAfter(now, ReplyLimit());
  Queue(id, ChannelClose{200, "", 0, 0});
  return {};
}

base::Status Session::Close(TimePoint now) {
  if (state_ != State::kOpen) return base::Fail(NotOpen());
  EndAll(NotOpen());
  state_ = State::kClosing;
  close_deadline_ = DeadlineAfter(now, ReplyLimit());
  Queue(0, ConnectionClose{200, "kthxbai", 0, 0});
  return {};
}

}  // namespace amqp
