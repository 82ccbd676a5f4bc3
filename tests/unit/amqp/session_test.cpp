// The protocol session on its own: each case is the bytes the broker sends,
// the time they arrive, and the exact frames and events that come out.
#include "internal/amqp/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <span>

#include "internal/base/format.h"

namespace amqp {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using TimePoint = Session::TimePoint;
using Kind = SessionEvent::Kind;

const TimePoint t0 = TimePoint{} + 1000h;
const std::string kNotOpen = "Exception (504) Reason: \"channel/connection is not open\"";
const std::string kRefusedLogin = "Exception (403) Reason: \"username or password not allowed\"";
const std::string kNoVhost = "Exception (403) Reason: \"no access to this vhost\"";

std::string Short(std::string_view s) { return static_cast<char>(s.size()) + std::string(s); }
std::string Long(std::string_view s) {
  std::uint32_t n = static_cast<std::uint32_t>(s.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)} +
         std::string(s);
}

std::string MethodFrame(std::uint16_t channel, const Method& method) {
  std::string out;
  EXPECT_TRUE(AppendMethodFrame(out, channel, method));
  return out;
}
std::string Heartbeat() {
  std::string out;
  AppendHeartbeatFrame(out);
  return out;
}
// basic.deliver, a header without properties, and the body in frames of at
// most `frame_body` bytes.
std::string Message(std::uint64_t tag, std::string_view body, std::size_t frame_body = 131064,
                    std::string_view consumer = "tag", std::uint16_t channel = 1) {
  std::string out = MethodFrame(channel, BasicDeliver{consumer, tag, false, "", "weather"});
  AppendContentHeaderFrame(out, channel, 60, body.size());
  for (std::size_t at = 0; at < body.size(); at += frame_body) AppendBodyFrame(out, channel, body.substr(at, frame_body));
  return out;
}

ConnectionStart Start(std::string mechanisms = "PLAIN AMQPLAIN") {
  ConnectionStart start;
  start.mechanisms = std::move(mechanisms);
  start.locales = "en_US";
  return start;
}

// A frame the session wrote, with its method decoded when it is one.
struct Sent {
  std::uint8_t type = 0;
  std::uint16_t channel = 0;
  std::optional<Method> method;
};

// Splits the session's output into frames; the protocol header, when it
// leads, is checked and passed over.
std::vector<Sent> Output(Session& session) {
  std::string bytes;
  session.TakeOutput(bytes);
  std::string_view rest = bytes;
  if (rest.starts_with(kProtocolHeader)) rest.remove_prefix(kProtocolHeader.size());
  std::vector<Sent> frames;
  while (!rest.empty()) {
    FrameParse parse = ParseFrame(rest, 0);
    if (parse.status != FrameStatus::kComplete) {
      ADD_FAILURE() << "the session wrote a partial or malformed frame";
      break;
    }
    Sent sent{parse.frame.type, parse.frame.channel, std::nullopt};
    if (parse.frame.type == kFrameMethod) {
      auto method = DecodeMethod(parse.frame.payload);
      EXPECT_TRUE(method) << method.error().Text();
      if (method) sent.method = *method;
    }
    frames.push_back(std::move(sent));
    rest.remove_prefix(parse.size);
  }
  return frames;
}

// The names of the methods sent ("heartbeat" for a heartbeat), "@channel" after each.
std::vector<std::string> Said(Session& session) {
  std::vector<std::string> names;
  for (const Sent& sent : Output(session)) {
    std::string name = sent.method ? std::string(NameOf(*sent.method)) : sent.type == kFrameHeartbeat ? "heartbeat" : "?";
    names.push_back(name + "@" + std::to_string(sent.channel));
  }
  return names;
}

template <class T>
T Only(Session& session) {
  auto frames = Output(session);
  if (frames.size() != 1 || !frames[0].method || !std::holds_alternative<T>(*frames[0].method)) {
    ADD_FAILURE() << "expected exactly one " << typeid(T).name() << ", got " << frames.size() << " frames";
    return T{};
  }
  return std::get<T>(*frames[0].method);
}

std::vector<SessionEvent> Events(Session& session) {
  std::vector<SessionEvent> events;
  session.TakeEvents(events);
  return events;
}

// Events in a short written form: "opened", "reply@1", "reply@1: <error>",
// "delivery#<consumer> <tag> <body>", "ended#<consumer> drain|drop",
// "closed", "closed: <error>".
std::vector<std::string> Happened(Session& session) {
  std::vector<std::string> out;
  for (const SessionEvent& e : Events(session)) {
    std::string error = e.error ? ": " + e.error->Text() : "";
    switch (e.kind) {
      case Kind::kOpened: out.push_back("opened"); break;
      case Kind::kReply: out.push_back("reply@" + std::to_string(e.channel) + error); break;
      case Kind::kDelivery:
        out.push_back("delivery#" + std::to_string(e.consumer) + " " + std::to_string(e.delivery.delivery_tag) + " " +
                      e.delivery.body);
        break;
      case Kind::kConsumerEnded:
        out.push_back("ended#" + std::to_string(e.consumer) + (e.end == StreamEnd::kDrain ? " drain" : " drop"));
        break;
      case Kind::kClosed: out.push_back("closed" + error); break;
    }
  }
  return out;
}

URI Url(std::string query = "") {
  auto uri = ParseURI("amqp://guest:guest@broker/" + query);
  EXPECT_TRUE(uri) << uri.error().Text();
  return uri ? *uri : URI{};
}

// A session through the handshake, with channel 1 open and consumer 0
// ("tag") on it; output and events so far are taken.
struct Opened {
  explicit Opened(ConnectionTune tune = {2047, 131072, 60}, std::string query = "") : session(Url(query)) {
    session.Start(t0, t0 + 30s);
    session.Feed(MethodFrame(0, Start()), t0);
    session.Feed(MethodFrame(0, tune), t0);
    session.Feed(MethodFrame(0, ConnectionOpenOk{}), t0);
    auto channel = session.OpenChannel(t0);
    EXPECT_EQ(channel.value_or(0), 1);
    session.Feed(MethodFrame(1, ChannelOpenOk{}), t0);
    BasicConsume consume{"weather", "tag", false, false, false, false, {}};
    EXPECT_EQ(session.Consume(1, consume, t0).value_or(99), 0u);
    session.Feed(MethodFrame(1, BasicConsumeOk{"tag"}), t0);
    EXPECT_EQ(Happened(session), (std::vector<std::string>{"opened", "reply@1", "reply@1"}));
    Output(session);
  }
  Session session;
};

// ------------------------------------------------------------------ handshake

TEST(SessionHandshake, StartOkTuneOkAndOpenBytes) {
  struct Case {
    std::string query;
    std::string broker_mechanisms;
    std::string mechanism;
    std::string response;
  };
  const std::vector<Case> cases = {
      {"", "PLAIN AMQPLAIN", "PLAIN", "\0guest\0guest"s},
      {"?auth_mechanism=amqplain", "PLAIN AMQPLAIN", "AMQPLAIN",
       Short("LOGIN") + "S" + Long("guest") + Short("PASSWORD") + "S" + Long("guest")},
      {"?auth_mechanism=external&auth_mechanism=plain", "PLAIN EXTERNAL", "EXTERNAL", "\0*\0*"s},
      {"?auth_mechanism=external&auth_mechanism=plain", "AMQPLAIN PLAIN", "PLAIN", "\0guest\0guest"s},
  };
  const std::string capabilities = Short("connection.blocked") + "t\x01" + Short("consumer_cancel_notify") + "t\x01" +
                                   Short("basic.nack") + "t\x01" + Short("publisher_confirms") + "t\x01";
  const std::string properties = Long(Short("product") + "S" + Long("AMQP 0.9.1 Client") + Short("version") + "S" +
                                      Long("1.10.0") + Short("platform") + "S" + Long("C++") + Short("capabilities") +
                                      "F" + Long(capabilities));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query + " against " + c.broker_mechanisms);
    Session session(Url(c.query));
    session.Start(t0, t0 + 30s);
    std::string header;
    session.TakeOutput(header);
    EXPECT_EQ(header, "AMQP\0\0\x09\x01"s);
    session.Feed(MethodFrame(0, Start(c.broker_mechanisms)), t0);
    std::string start_ok;
    session.TakeOutput(start_ok);
    EXPECT_EQ(start_ok, "\x01\x00\x00"s + Long("\x00\x0a\x00\x0b"s + properties + Short(c.mechanism) +
                                                Long(c.response) + Short("en_US")) +
                            "\xce");
    EXPECT_EQ(session.state(), Session::State::kAwaitingTune);
  }
}

TEST(SessionHandshake, TuningNegotiatesEachValue) {
  struct Case {
    std::string query;
    ConnectionTune broker;
    ConnectionTuneOk expected;
  };
  const std::vector<Case> cases = {
      {"", {2047, 131072, 60}, {2047, 131072, 10}},
      {"", {2047, 131072, 0}, {2047, 131072, 10}},
      {"", {2047, 131072, 5}, {2047, 131072, 5}},
      {"?heartbeat=0", {2047, 131072, 60}, {2047, 131072, 60}},
      {"?heartbeat=0", {2047, 131072, 0}, {2047, 131072, 0}},
      {"?heartbeat=30", {2047, 131072, 20}, {2047, 131072, 20}},
      {"?heartbeat=65535", {2047, 131072, 60}, {2047, 131072, 60}},
      {"?heartbeat=65535", {2047, 131072, 0}, {2047, 131072, 65535}},
      // A proposal beyond 16 bits: the smaller still wins, and against no
      // proposal the largest value tune-ok carries is sent and run.
      {"?heartbeat=65536", {2047, 131072, 60}, {2047, 131072, 60}},
      {"?heartbeat=70000", {2047, 131072, 65535}, {2047, 131072, 65535}},
      {"?heartbeat=70000", {2047, 131072, 0}, {2047, 131072, 65535}},
      {"?heartbeat=9223372036854775807", {2047, 131072, 1}, {2047, 131072, 1}},
      {"?heartbeat=9223372036854775807", {2047, 131072, 0}, {2047, 131072, 65535}},
      {"", {0, 131072, 60}, {2047, 131072, 10}},
      {"?channel_max=10", {2047, 131072, 60}, {10, 131072, 10}},
      {"?channel_max=3000", {0, 131072, 60}, {3000, 131072, 10}},
      {"", {100, 4096, 60}, {100, 4096, 10}},
      {"", {2047, 0, 60}, {2047, 0, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query + " against " + std::to_string(c.broker.heartbeat));
    Session session(Url(c.query));
    session.Start(t0, t0 + 30s);
    session.Feed(MethodFrame(0, Start()), t0);
    Output(session);
    session.Feed(MethodFrame(0, c.broker), t0);
    auto frames = Output(session);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(std::get<ConnectionTuneOk>(frames[0].method.value()), c.expected);
    EXPECT_EQ(std::get<ConnectionOpen>(frames[1].method.value()).virtual_host, "/");
    EXPECT_EQ(session.Heartbeat(), c.expected.heartbeat);
    EXPECT_EQ(session.ChannelMax(), c.expected.channel_max);
    EXPECT_EQ(session.FrameMax(), c.expected.frame_max);
    session.Feed(MethodFrame(0, ConnectionOpenOk{}), t0);
    EXPECT_EQ(Happened(session), std::vector<std::string>{"opened"});
    EXPECT_EQ(session.state(), Session::State::kOpen);
    // Heartbeats run at what tune-ok carried: the first is due H/2 after tuning.
    if (c.expected.heartbeat != 0) {
      EXPECT_EQ(session.NextDeadline(), t0 + std::chrono::milliseconds(c.expected.heartbeat * 500));
    } else {
      EXPECT_FALSE(session.NextDeadline());
    }
  }
}

TEST(SessionHandshake, VirtualHostAndDefaultCredentials) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"}, {"/", "/"}, {"/%2F", "/"}, {"/prod", "prod"}, {"/a%2Fb", "a/b"}};
  for (const auto& [path, vhost] : cases) {
    SCOPED_TRACE(path);
    auto uri = ParseURI("amqp://broker" + path);  // no user information: guest
    ASSERT_TRUE(uri);
    Session session(*uri);
    session.Start(t0, t0 + 30s);
    session.Feed(MethodFrame(0, Start()), t0);
    EXPECT_EQ(Only<ConnectionStartOk>(session).response, "\0guest\0guest"s);
    session.Feed(MethodFrame(0, ConnectionTune{2047, 131072, 60}), t0);
    auto frames = Output(session);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(std::get<ConnectionOpen>(frames[1].method.value()).virtual_host, vhost);
  }
}

// Every way the handshake can fail, with the one error it ends in and what
// the session answers on its way out.
TEST(SessionHandshake, Refusals) {
  struct Case {
    std::string name;
    std::function<void(Session&)> broker;  // after the protocol header went out
    std::string error;
    std::vector<std::string> answer;  // what the session writes before the socket closes
  };
  auto after_start_ok = [](Session& s) {
    s.Feed(MethodFrame(0, Start()), t0);
    Output(s);
  };
  auto after_open = [&](Session& s) {
    after_start_ok(s);
    s.Feed(MethodFrame(0, ConnectionTune{2047, 131072, 60}), t0);
    Output(s);
  };
  const ConnectionClose refused{403, "ACCESS_REFUSED - Login was refused", 10, 11};
  const std::vector<Case> cases = {
      {"no shared mechanism", [](Session& s) { s.Feed(MethodFrame(0, Start("AMQPLAIN plain")), t0); },
       "Exception (403) Reason: \"SASL could not negotiate a shared mechanism\"", {}},
      {"tune before start", [](Session& s) { s.Feed(MethodFrame(0, ConnectionTune{2047, 131072, 60}), t0); },
       "Exception (503) Reason: \"unexpected command received\"", {}},
      {"close before start", [&](Session& s) { s.Feed(MethodFrame(0, refused), t0); },
       "Exception (503) Reason: \"unexpected command received\"", {"connection.close-ok@0"}},
      {"body frame before start",
       [](Session& s) {
         std::string body;
         AppendBodyFrame(body, 0, "x");
         s.Feed(body, t0);
       },
       "Exception (503) Reason: \"unexpected command received\"", {}},
      {"garbage before start", [](Session& s) { s.Feed("AMQP\x00\x00\x09\x01"s, t0); },
       "Exception (501) Reason: \"frame type 65 is not valid\"", {}},
      {"method too short to name itself", [](Session& s) { s.Feed("\x01\x00\x00\x00\x00\x00\x02\x00\x0a\xce"s, t0); },
       "", {}},
      {"hang up before start", [](Session& s) { s.Lost("End of file"); }, "Exception (501) Reason: \"End of file\"",
       {}},
      {"silence past the limit before start", [](Session& s) { s.OnTimer(t0 + 30s); },
       "Exception (501) Reason: \"i/o timeout\"", {}},
      {"login refused with close",
       [&](Session& s) {
         after_start_ok(s);
         s.Feed(MethodFrame(0, refused), t0);
       },
       kRefusedLogin, {"connection.close-ok@0"}},
      {"login refused by hanging up",
       [&](Session& s) {
         after_start_ok(s);
         s.Lost("End of file");
       },
       kRefusedLogin, {}},
      {"secure instead of tune",
       [&](Session& s) {
         after_start_ok(s);
         s.Feed(MethodFrame(0, ConnectionSecure{"?"}), t0);
       },
       kRefusedLogin, {}},
      {"tune on channel 1",
       [&](Session& s) {
         after_start_ok(s);
         s.Feed(MethodFrame(1, ConnectionTune{2047, 131072, 60}), t0);
       },
       kRefusedLogin, {}},
      {"silence past the limit while tuning",
       [&](Session& s) {
         after_start_ok(s);
         s.Feed(Heartbeat(), t0 + 29s);  // a heartbeat does not stretch the limit
         s.OnTimer(t0 + 30s);
       },
       kRefusedLogin, {}},
      {"vhost refused with close",
       [&](Session& s) {
         after_open(s);
         s.Feed(MethodFrame(0, ConnectionClose{530, "NOT_ALLOWED - vhost not found", 10, 40}), t0);
       },
       kNoVhost, {"connection.close-ok@0"}},
      {"channel method instead of open-ok",
       [&](Session& s) {
         after_open(s);
         s.Feed(MethodFrame(1, ChannelOpenOk{}), t0);
       },
       kNoVhost, {}},
      {"silence past the limit while opening",
       [&](Session& s) {
         after_open(s);
         s.OnTimer(t0 + 30s);
       },
       kNoVhost, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session session(Url());
    session.Start(t0, t0 + 30s);
    Output(session);
    c.broker(session);
    auto events = Events(session);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::kClosed);
    ASSERT_TRUE(events[0].error);
    if (c.error.empty()) {
      EXPECT_TRUE(events[0].error->Text().starts_with("Exception (501) Reason: ")) << events[0].error->Text();
    } else {
      EXPECT_EQ(events[0].error->Text(), c.error);
    }
    EXPECT_EQ(Said(session), c.answer);
    EXPECT_TRUE(session.SocketDone());
    // Nothing more happens, whatever else comes.
    session.Feed(MethodFrame(0, ConnectionOpenOk{}), t0);
    EXPECT_TRUE(Happened(session).empty());
    EXPECT_FALSE(session.OpenChannel(t0));
  }
}

TEST(SessionHandshake, HeartbeatsAreSkippedAndTheLimitHoldsUntilOpen) {
  Session session(Url());
  session.Start(t0, t0 + 30s);
  EXPECT_EQ(session.NextDeadline(), t0 + 30s);
  session.Feed(Heartbeat() + MethodFrame(0, Start()) + Heartbeat(), t0 + 1s);
  EXPECT_EQ(Said(session), std::vector<std::string>{"connection.start-ok@0"});
  session.Feed(MethodFrame(0, ConnectionTune{2047, 131072, 60}) + Heartbeat(), t0 + 2s);
  Output(session);
  // Heartbeats run from tuning on: the first is due H/2 after it.
  EXPECT_EQ(session.NextDeadline(), t0 + 2s + 5s);
  session.Feed(MethodFrame(0, ConnectionOpenOk{}), t0 + 3s);
  EXPECT_EQ(Happened(session), std::vector<std::string>{"opened"});
  EXPECT_EQ(session.NextDeadline(), t0 + 2s + 5s);
  // Open: the handshake limit no longer applies.
  session.Feed(Heartbeat(), t0 + 29s);
  session.OnTimer(t0 + 30s);
  EXPECT_EQ(session.state(), Session::State::kOpen);
}

// ------------------------------------------------------------------ deliveries

TEST(SessionDeliveries, ContentIsAssembledHoweverTheBytesArrive) {
  const std::string big(300000, 'b');
  struct Case {
    std::string name;
    std::string bytes;
    std::size_t piece;  // fed in pieces of this many bytes (0: at once)
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"one body frame", Message(1, "{\"a\":1}"), 0, {"delivery#0 1 {\"a\":1}"}},
      {"empty body", Message(2, ""), 0, {"delivery#0 2 "}},
      {"several body frames", Message(3, "abcdefghij", 3), 0, {"delivery#0 3 abcdefghij"}},
      {"byte by byte", Message(4, "split", 2) + Message(5, "more"), 1, {"delivery#0 4 split", "delivery#0 5 more"}},
      {"a large body", Message(6, big), 4096, {"delivery#0 6 " + big}},
      {"heartbeats between the frames",
       MethodFrame(1, BasicDeliver{"tag", 7, false, "", "q"}) + Heartbeat() + [] {
         std::string h;
         AppendContentHeaderFrame(h, 1, 60, 2);
         return h;
       }() + Heartbeat() + [] {
         std::string b;
         AppendBodyFrame(b, 1, "hi");
         return b;
       }(),
       0, {"delivery#0 7 hi"}},
      {"a tag nobody consumes under", Message(8, "lost", 131064, "other") + Message(9, "kept"), 0,
       {"delivery#0 9 kept"}},
      {"header and body without a deliver", Message(10, "x").substr(MethodFrame(1, BasicDeliver{"tag", 10, false, "", "weather"}).size()) + Message(11, "y"), 0,
       {"delivery#0 11 y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Opened o;
    if (c.piece == 0) {
      o.session.Feed(c.bytes, t0);
    } else {
      for (std::size_t at = 0; at < c.bytes.size(); at += c.piece) o.session.Feed(c.bytes.substr(at, c.piece), t0);
    }
    EXPECT_EQ(Happened(o.session), c.events);
    EXPECT_TRUE(Output(o.session).empty());
    EXPECT_EQ(o.session.state(), Session::State::kOpen);
  }
}

// What ends a consumer's stream, what the session answers, and what becomes
// of the connection.
TEST(SessionDeliveries, StreamEnds) {
  std::string body_on_zero;
  AppendBodyFrame(body_on_zero, 0, "x");
  std::string header_alone;
  AppendContentHeaderFrame(header_alone, 1, 60, 1);
  const std::string deliver = MethodFrame(1, BasicDeliver{"tag", 2, false, "", "q"});
  const std::string given_up = "Exception (501) Reason: ";
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<std::string> answer;
    std::vector<std::string> events;  // after the delivery of tag 1
    Session::State state;
  };
  const std::vector<Case> cases = {
      {"cancel drains", MethodFrame(1, BasicCancel{"tag", true}), {}, {"ended#0 drain"}, Session::State::kOpen},
      {"cancel of another tag", MethodFrame(1, BasicCancel{"other", true}), {}, {}, Session::State::kOpen},
      {"channel.close drops",
       MethodFrame(1, ChannelClose{404, "NOT_FOUND - no queue 'weather'", 60, 20}),
       {"channel.close-ok@1"},
       {"ended#0 drop"},
       Session::State::kOpen},
      {"connection.close drops",
       MethodFrame(0, ConnectionClose{320, "CONNECTION_FORCED - broker forced connection closure", 0, 0}),
       {"connection.close-ok@0"},
       {"ended#0 drop", "closed: Exception (320) Reason: \"CONNECTION_FORCED - broker forced connection closure\""},
       Session::State::kClosed},
      {"connection.close with a reason that does not all print",
       MethodFrame(0, ConnectionClose{320, "FORCED \u0378\u00a0\u2028 é", 0, 0}),
       {"connection.close-ok@0"},
       {"ended#0 drop", "closed: Exception (320) Reason: \"FORCED \\u0378\\u00a0\\u2028 é\""},
       Session::State::kClosed},
      {"content on channel 0", body_on_zero, {"connection.close@0"}, {"ended#0 drop"}, Session::State::kClosing},
      {"method on a channel never opened", MethodFrame(5, BasicDeliver{"tag", 1, false, "", "q"}),
       {"connection.close@0"}, {"ended#0 drop"}, Session::State::kClosing},
      {"flow on a channel never opened", MethodFrame(2, ChannelFlow{true}), {"connection.close@0"}, {"ended#0 drop"},
       Session::State::kClosing},
      {"bad end byte", "\x08\x00\x00\x00\x00\x00\x00\x00"s, {}, {"ended#0 drop", "closed"}, Session::State::kClosed},
      {"unknown frame type", "\x05\x00\x01\x00\x00\x00\x00\xce"s, {}, {"ended#0 drop", "closed"},
       Session::State::kClosed},
      {"heartbeat with payload", "\x08\x00\x00\x00\x00\x00\x01\x00\xce"s, {}, {"ended#0 drop", "closed"},
       Session::State::kClosed},
      {"frame over frame-max", "\x03\x00\x01\x00\x02\x00\x00"s, {}, {"ended#0 drop", "closed"},
       Session::State::kClosed},
      {"deliver inside a message", deliver + deliver, {}, {"ended#0 drop", "closed"}, Session::State::kClosed},
      {"method inside a message", deliver + MethodFrame(1, ChannelFlow{true}), {}, {"ended#0 drop", "closed"},
       Session::State::kClosed},
      {"body longer than its header said",
       deliver + header_alone + [] {
         std::string b;
         AppendBodyFrame(b, 1, "xx");
         return b;
       }(),
       {}, {"ended#0 drop", "closed"}, Session::State::kClosed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Opened o;
    o.session.Feed(Message(1, "buffered") + c.bytes, t0);
    auto events = Happened(o.session);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0], "delivery#0 1 buffered");
    events.erase(events.begin());
    // A connection given up says why in the 501 form; only the prefix is fixed here.
    if (!events.empty() && events.back().starts_with("closed: " + given_up)) events.back() = "closed";
    EXPECT_EQ(events, c.events);
    auto frames = Output(o.session);
    std::vector<std::string> answer;
    for (const Sent& s : frames) answer.push_back(std::string(NameOf(s.method.value())) + "@" + std::to_string(s.channel));
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(o.session.state(), c.state);
    if (c.answer == std::vector<std::string>{"connection.close@0"}) {
      const auto& close = std::get<ConnectionClose>(frames[0].method.value());
      EXPECT_EQ(close.reply_code, c.name == "content on channel 0" ? 505 : 504);
      EXPECT_EQ(close.reply_text,
                c.name == "content on channel 0" ? "unexpected frame received" : "channel/connection is not open");
    }
    // Whatever ended the stream, an ack on it now fails with 504 and sends nothing
    // (a cancel leaves the channel open, so the ack still goes).
    auto ack = o.session.Send(1, BasicAck{1, false});
    if (c.state == Session::State::kOpen && c.answer.empty()) {
      EXPECT_TRUE(ack);
    } else {
      ASSERT_FALSE(ack);
      EXPECT_EQ(ack.error().Text(), kNotOpen);
      EXPECT_TRUE(Output(o.session).empty());
    }
  }
}

// With no frame-max from the broker a frame may be 128 MiB; a header that
// claims that much but sends a few bytes must not make the session hold it.
TEST(SessionDeliveries, ABigClaimIsNotBufferedAhead) {
  Opened o(ConnectionTune{2047, 0, 60});
  o.session.Feed(MethodFrame(1, BasicDeliver{"tag", 1, false, "", "q"}), t0);
  o.session.Feed("\x03\x00\x01\x07\xff\xff\xf0"s + std::string(1000, 'x'), t0);
  EXPECT_LT(o.session.ReadSpace().size(), 1u << 20);
  EXPECT_EQ(o.session.state(), Session::State::kOpen);
}

// Frames as large as the frame-max, read the way a socket hands them over
// (each read at most what the session offers and what has arrived), come
// out whole whatever the reads' sizes: the read buffer grows to a frame
// larger than it began with and keeps a partial frame across the reads.
TEST(SessionDeliveries, FramesUpToTheFrameMaxThroughReadsOfAnySize) {
  std::string big(300000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919) % 26);
  const std::string wire = Message(1, big) + Message(2, "small") + Message(3, big.substr(1000, 140000));
  for (std::size_t chunk : {std::size_t{1000}, std::size_t{65536}, std::size_t{131072 + 8}, wire.size()}) {
    SCOPED_TRACE(chunk);
    Opened o;
    std::vector<SessionEvent> events;
    for (std::size_t at = 0; at < wire.size();) {
      std::span<char> room = o.session.ReadSpace();
      ASSERT_FALSE(room.empty());
      const std::size_t n = std::min({room.size(), chunk, wire.size() - at});
      std::memcpy(room.data(), wire.data() + at, n);
      o.session.Received(n, t0);
      at += n;
      o.session.TakeEvents(events);
    }
    ASSERT_EQ(o.session.state(), Session::State::kOpen);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].delivery.delivery_tag, 1u);
    EXPECT_TRUE(events[0].delivery.body == big) << "first body differs";
    EXPECT_EQ(events[1].delivery.body, "small");
    EXPECT_TRUE(events[2].delivery.body == big.substr(1000, 140000)) << "third body differs";
  }
}

TEST(SessionDeliveries, FlowBlockedAndUnknownChannelCloses) {
  Opened o;
  o.session.Feed(MethodFrame(0, ConnectionBlocked{"memory"}) + MethodFrame(0, ConnectionUnblocked{}) +
                     MethodFrame(1, ChannelFlow{false}) + MethodFrame(7, ChannelClose{200, "", 0, 0}) +
                     MethodFrame(7, ChannelCloseOk{}) + Message(4, "after"),
                 t0);
  auto frames = Output(o.session);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(std::get<ChannelFlowOk>(frames[0].method.value()), ChannelFlowOk{false});
  EXPECT_EQ(frames[0].channel, 1);
  EXPECT_TRUE(std::holds_alternative<ChannelCloseOk>(frames[1].method.value()));
  EXPECT_EQ(frames[1].channel, 7);
  EXPECT_EQ(Happened(o.session), std::vector<std::string>{"delivery#0 4 after"});
}

// ------------------------------------------------------------------ requests and closing

TEST(SessionRequests, RepliesAndRefusals) {
  Opened o(ConnectionTune{2047, 131072, 0}, "?heartbeat=0");
  Session& s = o.session;
  const QueueDeclare declare{"weather", false, true, false, false, false, {}};
  ASSERT_TRUE(s.Request(1, declare, MethodId{50, 11}, t0));
  EXPECT_EQ(Only<QueueDeclare>(s), declare);
  s.Feed(MethodFrame(1, QueueDeclareOk{"weather", 0, 0}), t0);
  EXPECT_EQ(Happened(s), std::vector<std::string>{"reply@1"});

  // A method that cannot be framed fails at once and sends nothing.
  const QueueDeclare unencodable{"weather", false, true, false, false, false, FieldTable{{{std::string(256, 'k'), true}}}};
  auto refused = s.Request(1, unencodable, MethodId{50, 11}, t0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "short string of 256 bytes exceeds 255 bytes");
  EXPECT_TRUE(Output(s).empty());
  EXPECT_FALSE(s.NextDeadline()) << "no reply is awaited";

  // The broker refuses by closing the channel: the request fails with its
  // code and text, the close is answered, the channel stays closed.
  ASSERT_TRUE(s.Request(1, declare, MethodId{50, 11}, t0));
  Output(s);
  s.Feed(MethodFrame(1, ChannelClose{406, "PRECONDITION_FAILED - inequivalent arg 'durable'", 50, 10}), t0);
  EXPECT_EQ(Happened(s), (std::vector<std::string>{
                             "ended#0 drop",
                             "reply@1: Exception (406) Reason: \"PRECONDITION_FAILED - inequivalent arg 'durable'\""}));
  EXPECT_EQ(Said(s), std::vector<std::string>{"channel.close-ok@1"});
  for (auto status : {s.Request(1, declare, MethodId{50, 11}, t0), s.CloseChannel(1, t0), s.Send(1, BasicAck{1, false})}) {
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Text(), kNotOpen);
  }
  EXPECT_TRUE(Output(s).empty());
  // The connection closes as usual.
  ASSERT_TRUE(s.Close(t0));
  EXPECT_EQ(Only<ConnectionClose>(s), (ConnectionClose{200, "kthxbai", 0, 0}));
  s.Feed(MethodFrame(0, ConnectionCloseOk{}), t0);
  EXPECT_EQ(Happened(s), std::vector<std::string>{"closed"});
  EXPECT_TRUE(s.SocketDone());
}

TEST(SessionRequests, ChannelNumbersRunOut) {
  Opened o(ConnectionTune{2, 131072, 60});
  auto second = o.session.OpenChannel(t0);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 2);
  auto third = o.session.OpenChannel(t0);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().Text(), "Exception (504) Reason: \"no channel number left on this connection\"");
}

// Both close exchanges, and the limits on waiting for their answers.
TEST(SessionClosing, Exchanges) {
  struct Case {
    std::string name;
    std::uint16_t heartbeat;
    std::function<void(Session&, const std::function<void()>& written)> run;  // `written`: the output so far went out
    std::vector<std::string> said;
    std::vector<std::string> events;
    Session::State state;
  };
  const std::vector<Case> cases = {
      {"channel then connection, both answered", 60,
       [](Session& s, const std::function<void()>&) {
         ASSERT_TRUE(s.CloseChannel(1, t0));
         s.Feed(MethodFrame(1, ChannelCloseOk{}), t0);
         ASSERT_TRUE(s.Close(t0));
         s.Feed(MethodFrame(0, ConnectionCloseOk{}), t0);
       },
       {"channel.close@1", "connection.close@0"}, {"ended#0 drop", "reply@1", "closed"}, Session::State::kClosed},
      {"the broker closes the channel while ours is out", 60,
       [](Session& s, const std::function<void()>&) {
         ASSERT_TRUE(s.CloseChannel(1, t0));
         s.Feed(MethodFrame(1, ChannelClose{406, "PRECONDITION_FAILED", 60, 80}), t0);
       },
       {"channel.close@1", "channel.close-ok@1"},
       {"ended#0 drop", "reply@1: Exception (406) Reason: \"PRECONDITION_FAILED\""}, Session::State::kOpen},
      {"both sides close the connection at once", 60,
       [](Session& s, const std::function<void()>&) {
         ASSERT_TRUE(s.Close(t0));
         s.Feed(Message(9, "ignored") + MethodFrame(0, ConnectionClose{320, "CONNECTION_FORCED", 0, 0}), t0);
       },
       {"connection.close@0", "connection.close-ok@0"}, {"ended#0 drop", "closed"}, Session::State::kClosed},
      {"channel.close-ok never comes: given up at the connect limit, heartbeats or not", 10,
       [](Session& s, const std::function<void()>& written) {
         ASSERT_TRUE(s.CloseChannel(1, t0));
         written();
         for (auto at = t0 + 1s; at < t0 + 30s; at += 1s) {
           s.Feed(Heartbeat(), at);
           s.OnTimer(at);
         }
         s.OnTimer(t0 + 30s);
       },
       {"channel.close@1"},
       {"ended#0 drop", "reply@1: Exception (501) Reason: \"no reply from the broker on channel 1 within 30000 ms\"",
        "closed: Exception (501) Reason: \"no reply from the broker on channel 1 within 30000 ms\""},
       Session::State::kClosed},
      {"connection.close-ok never comes, heartbeats off: the connect limit", 0,
       [](Session& s, const std::function<void()>& written) {
         ASSERT_TRUE(s.Close(t0));
         written();
         s.OnTimer(t0 + 29s);
         s.OnTimer(t0 + 30s);
       },
       {"connection.close@0"},
       {"ended#0 drop", "closed: Exception (501) Reason: \"no close-ok from the broker within 30000 ms\""},
       Session::State::kClosed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Opened o(ConnectionTune{2047, 131072, c.heartbeat}, c.heartbeat == 0 ? "?heartbeat=0" : "");
    std::vector<std::string> said;
    auto written = [&] {
      for (const std::string& name : Said(o.session)) {
        if (name != "heartbeat@0") said.push_back(name);
      }
    };
    c.run(o.session, written);
    written();
    EXPECT_EQ(said, c.said);
    EXPECT_EQ(Happened(o.session), c.events);
    EXPECT_EQ(o.session.state(), c.state);
  }
}

// ------------------------------------------------------------------ time

TEST(SessionTime, HeartbeatsGoOutOnlyWhenIdle) {
  // H = 4: the timer is due every 2 s and sends only after more than 1 s
  // without a frame written.
  Opened o(ConnectionTune{2047, 131072, 4}, "?heartbeat=4");
  Session& s = o.session;
  struct Step {
    std::chrono::milliseconds at;
    std::optional<std::chrono::milliseconds> wrote;  // a write completed then, before the timer
    bool heartbeat;
  };
  const std::vector<Step> steps = {
      {2000ms, std::nullopt, true},   // idle since tuning
      {4000ms, 3500ms, false},        // an ack 0.5 s ago
      {6000ms, 4900ms, true},         // 1.1 s ago
      {8000ms, 7000ms, false},        // exactly 1 s ago: not more than 1 s
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at.count());
    s.Feed(Heartbeat(), t0 + step.at - 100ms);  // the broker keeps itself alive
    if (step.wrote) s.Written(t0 + *step.wrote);
    EXPECT_EQ(s.NextDeadline(), t0 + step.at);
    s.OnTimer(t0 + step.at);
    EXPECT_EQ(Said(s), step.heartbeat ? std::vector<std::string>{"heartbeat@0"} : std::vector<std::string>{});
    if (step.heartbeat) s.Written(t0 + step.at);
  }
}

TEST(SessionTime, SilenceForOneAndAHalfHeartbeatsEndsTheConnection) {
  Opened o(ConnectionTune{2047, 131072, 10});
  Session& s = o.session;
  s.Feed(Message(1, "m"), t0 + 2s);
  Happened(s);
  // A frame that never finishes does not count as hearing from the broker.
  s.Feed("\x01\x00\x01\x00\x00\x00\x64xxxx"s, t0 + 10s);
  s.OnTimer(t0 + 16999ms);
  EXPECT_EQ(s.state(), Session::State::kOpen);
  s.OnTimer(t0 + 17s);
  EXPECT_EQ(Happened(s), (std::vector<std::string>{
                             "ended#0 drop",
                             "closed: Exception (501) Reason: \"no frame from the broker for 15000 ms: heartbeat timeout\""}));
  EXPECT_TRUE(s.SocketDone());
  EXPECT_FALSE(s.NextDeadline());
}

// Each reply wait ends at the larger of the connect limit and one and a half
// heartbeat intervals, however many heartbeats the broker sends meanwhile.
TEST(SessionTime, RepliesWaitForTheLargerOfTheConnectLimitAndTheReadLimit) {
  struct Case {
    std::string query;  // the broker proposes 60
    std::chrono::milliseconds limit;
    std::chrono::milliseconds beat;  // how often the broker sends a heartbeat
  };
  const std::vector<Case> cases = {
      {"", 30s, 1s},                                     // H = 10: 15 s against 30 s
      {"?heartbeat=2&connection_timeout=2000", 3s, 1s},  // 3 s against 2 s
      {"?heartbeat=2&connection_timeout=5000", 5s, 1s},  // 3 s against 5 s
      {"?heartbeat=30", 45s, 1s},                        // 45 s against 30 s
      {"?connection_timeout=2147483648&heartbeat=60", 2147483648ms, 60s},
  };
  struct Request {
    std::string name;
    std::function<base::Status(Session&, TimePoint)> send;
    std::string reason;  // %d: the limit in milliseconds
  };
  const std::string on_channel = "no reply from the broker on channel 1 within %d ms";
  const std::vector<Request> requests = {
      {"queue.declare",
       [](Session& s, TimePoint at) {
         return s.Request(1, QueueDeclare{"weather", false, true, false, false, false, {}}, MethodId{50, 11}, at);
       },
       on_channel},
      {"basic.consume",
       [](Session& s, TimePoint at) -> base::Status {
         auto consumer = s.Consume(1, BasicConsume{"weather", "second", false, false, false, false, {}}, at);
         if (!consumer) return base::Fail(consumer.error());
         return {};
       },
       on_channel},
      {"channel.close", [](Session& s, TimePoint at) { return s.CloseChannel(1, at); }, on_channel},
      {"connection.close", [](Session& s, TimePoint at) { return s.Close(at); },
       "no close-ok from the broker within %d ms"},
  };
  for (const Case& c : cases) {
    for (const Request& r : requests) {
      SCOPED_TRACE(r.name + " with " + c.query);
      Opened o(ConnectionTune{2047, 131072, 60}, c.query);
      Session& s = o.session;
      ASSERT_TRUE(r.send(s, t0));
      Happened(s);
      for (auto at = t0 + c.beat; at < t0 + c.limit; at += c.beat) {
        s.Feed(Heartbeat(), at);
        s.OnTimer(at);
        if (s.state() == Session::State::kClosed) break;
        if (s.HasOutput()) Output(s);
      }
      s.Feed(Heartbeat(), t0 + c.limit - 1ms);
      s.OnTimer(t0 + c.limit - 1ms);
      ASSERT_NE(s.state(), Session::State::kClosed) << "given up before the limit";
      EXPECT_EQ(s.NextDeadline(), t0 + c.limit) << "the reply's limit is not the next thing due";
      s.OnTimer(t0 + c.limit);
      ASSERT_EQ(s.state(), Session::State::kClosed);
      const std::vector<std::string> events = Happened(s);
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back(), "closed: " + Exception(501, base::Sprintf(r.reason, c.limit.count())).Text());
    }
  }
}

TEST(SessionTime, NoHeartbeatsNoDeadline) {
  Opened o(ConnectionTune{2047, 131072, 0}, "?heartbeat=0");
  EXPECT_FALSE(o.session.NextDeadline());
  o.session.OnTimer(t0 + 24h);
  EXPECT_EQ(o.session.state(), Session::State::kOpen);
  EXPECT_TRUE(Output(o.session).empty());
  // A request brings the connect limit as its reply limit.
  ASSERT_TRUE(o.session.CloseChannel(1, t0 + 24h));
  EXPECT_EQ(o.session.NextDeadline(), t0 + 24h + 30s);
}

TEST(SessionTime, TheConnectionLostEndsEverythingPending) {
  Opened o;
  Session& s = o.session;
  ASSERT_TRUE(s.Request(1, QueueDeclare{"weather", false, true, false, false, false, {}}, MethodId{50, 11}, t0));
  ASSERT_TRUE(s.Send(1, BasicAck{1, false}));
  s.Lost("Connection reset by peer");
  const std::string reset = "Exception (501) Reason: \"Connection reset by peer\"";
  EXPECT_EQ(Happened(s), (std::vector<std::string>{"ended#0 drop", "reply@1: " + reset, "closed: " + reset}));
  EXPECT_TRUE(Output(s).empty()) << "nothing queued goes out on a lost connection";
  EXPECT_TRUE(s.SocketDone());
  auto close = s.Close(t0);
  ASSERT_FALSE(close);
  EXPECT_EQ(close.error().Text(), kNotOpen);
}

}  // namespace
}  // namespace amqp
