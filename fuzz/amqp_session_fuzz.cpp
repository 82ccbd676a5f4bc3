// The protocol session after a scripted handshake (start, tune, open-ok,
// channel 1 open, one consumer), fed arbitrary broker bytes in arbitrary
// pieces, with timer firings and the client's own requests in between.
//
// Input: byte 0 picks the broker's heartbeat (0, 1 or 10 s), byte 1 its
// frame-max (0, 4096 or 131072); then steps, each led by a control byte c:
//   c % 4 == 0   the clock moves on by the next byte × 100 ms, then OnTimer
//   c % 4 == 1   a request picked by the next byte (ack, nack, queue.declare,
//                channel.close, connection.close, channel.open)
//   otherwise    the next c / 4 + 1 bytes arrive from the broker
// After every step:
//   - the output is whole frames only, each within the broker's frame-max;
//   - once the connection is over nothing more happens: no event, no byte;
//   - a delivery is only ever for the consumer while its stream runs;
//   - a reply comes only on a channel that waits for one, once;
//   - the socket is done only when the connection is over.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/amqp/codec.h"
#include "internal/amqp/session.h"
#include "internal/amqp/uri.h"

namespace {

using amqp::Session;
using amqp::SessionEvent;
using Kind = SessionEvent::Kind;
using namespace std::chrono_literals;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_amqp_session: %s\n", what);
  std::abort();
}

std::string Frame(std::uint16_t channel, const amqp::Method& method) {
  std::string out;
  if (!amqp::AppendMethodFrame(out, channel, method)) Fail("the script's own method does not frame");
  return out;
}

struct Harness {
  Session session;
  Session::TimePoint now = Session::TimePoint{} + 1000h;
  std::uint32_t frame_max = 0;
  std::string output;
  std::vector<SessionEvent> events;
  bool over = false;
  bool consumer_running = true;
  std::vector<bool> awaiting = std::vector<bool>(3, false);  // by channel; [0]: our connection.close

  explicit Harness(const amqp::URI& uri) : session(uri) {}

  void CheckOutput(bool was_over) {
    output.clear();
    session.TakeOutput(output);
    std::string_view rest = output;
    if (rest.starts_with(amqp::kProtocolHeader)) rest.remove_prefix(amqp::kProtocolHeader.size());
    if (was_over && !rest.empty()) Fail("output after the end");
    while (!rest.empty()) {
      amqp::FrameParse parse = amqp::ParseFrame(rest, 0);
      if (parse.status != amqp::FrameStatus::kComplete) Fail("the session wrote a partial or malformed frame");
      if (frame_max != 0 && parse.size > frame_max) Fail("the session wrote a frame over frame-max");
      rest.remove_prefix(parse.size);
    }
  }

  void CheckEvents() {
    events.clear();
    session.TakeEvents(events);
    for (const SessionEvent& event : events) {
      if (over) Fail("an event after the connection ended");
      switch (event.kind) {
        case Kind::kOpened:
          Fail("a second connection.open-ok opened the connection again");
        case Kind::kDelivery:
          if (event.consumer != 0 || !consumer_running) Fail("a delivery for a consumer whose stream ended");
          break;
        case Kind::kConsumerEnded:
          if (event.consumer != 0) Fail("an unknown consumer ended");
          consumer_running = false;
          break;
        case Kind::kReply:
          if (event.channel >= awaiting.size() || !awaiting[event.channel]) Fail("a reply nobody waits for");
          awaiting[event.channel] = false;
          break;
        case Kind::kClosed:
          over = true;
          break;
      }
    }
    if (session.SocketDone() && session.state() != Session::State::kClosed) Fail("socket done on a live connection");
    if (session.state() == Session::State::kClosed && !over) Fail("closed without saying so");
  }

  void Step() {
    bool was_over = over;
    CheckOutput(was_over);
    CheckEvents();
  }

  void Request(std::uint8_t pick) {
    base::Status status;
    std::uint16_t channel = 1 + (pick >> 7);
    switch (pick % 6) {
      case 0:
        status = session.Send(channel, amqp::BasicAck{pick, false});
        break;
      case 1:
        status = session.Send(channel, amqp::BasicNack{pick, false, (pick & 8) != 0});
        break;
      case 2:
        status = session.Request(channel, amqp::QueueDeclare{"weather", false, true, false, false, false, {}},
                                 amqp::MethodId{50, 11}, now);
        if (status) awaiting[channel] = true;
        break;
      case 3:
        status = session.CloseChannel(channel, now);
        if (status) awaiting[channel] = true;
        break;
      case 4:
        status = session.Close(now);
        break;
      default: {
        auto opened = session.OpenChannel(now);
        if (!opened) status = base::Fail(opened.error());
        if (opened) {
          if (*opened >= awaiting.size()) awaiting.resize(*opened + 1u, false);
          awaiting[*opened] = true;
        }
        break;
      }
    }
    if (over && status) Fail("a request succeeded on a connection that is over");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static const amqp::URI uri = [] {
    auto parsed = amqp::ParseURI("amqp://guest:guest@broker/");
    if (!parsed) Fail("the script's URL does not parse");
    return *parsed;
  }();
  const std::uint16_t heartbeats[] = {0, 1, 10};
  const std::uint32_t frame_maxes[] = {0, 4096, 131072};
  Harness h(uri);
  h.frame_max = frame_maxes[data[1] % 3];

  // The scripted handshake.
  h.session.Start(h.now, h.now + 30s);
  amqp::ConnectionStart start;
  start.mechanisms = "PLAIN";
  start.locales = "en_US";
  h.session.Feed(Frame(0, start), h.now);
  h.session.Feed(Frame(0, amqp::ConnectionTune{2, h.frame_max, heartbeats[data[0] % 3]}), h.now);
  h.session.Feed(Frame(0, amqp::ConnectionOpenOk{}), h.now);
  if (!h.session.OpenChannel(h.now)) Fail("the scripted handshake did not open the connection");
  h.session.Feed(Frame(1, amqp::ChannelOpenOk{}), h.now);
  auto consumer = h.session.Consume(1, amqp::BasicConsume{"weather", "tag", false, false, false, false, {}}, h.now);
  if (!consumer || *consumer != 0) Fail("the scripted consume failed");
  h.session.Feed(Frame(1, amqp::BasicConsumeOk{"tag"}), h.now);
  h.CheckOutput(false);
  h.events.clear();
  h.session.TakeEvents(h.events);
  if (h.events.size() != 3) Fail("the scripted handshake gave other events");

  std::size_t at = 2;
  while (at < size) {
    std::uint8_t control = data[at++];
    if (control % 4 == 0) {
      if (at < size) h.now += std::chrono::milliseconds(100 * data[at++]);
      h.session.OnTimer(h.now);
      auto next = h.session.NextDeadline();
      if (next && h.session.state() == Session::State::kClosed) Fail("a deadline on a connection that is over");
    } else if (control % 4 == 1) {
      if (at < size) h.Request(data[at++]);
    } else {
      std::size_t n = std::min<std::size_t>(control / 4 + 1, size - at);
      h.session.Feed(std::string_view(reinterpret_cast<const char*>(data) + at, n), h.now);
      at += n;
    }
    h.Step();
  }
  return 0;
}
