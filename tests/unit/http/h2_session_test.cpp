// The HTTP/2 client session on its own, in memory: against nghttp2's server
// session (the test peer) for whole conversations, and against frames built
// by hand where a server must misbehave in a way nghttp2 would not.
#include "internal/http/h2_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/http/h2_peer.h"

namespace http::h2 {
namespace {

using http_testing::H2Frame;
using http_testing::H2Peer;
using http_testing::H2Request;
using http_testing::H2Script;
using Kind = Event::Kind;
using namespace std::string_literals;

constexpr std::uint8_t kData = 0x0, kHeaders = 0x1, kRstStream = 0x3, kSettings = 0x4, kPing = 0x6, kGoAway = 0x7;
constexpr std::uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4;
// The window each stream is given, and a body one byte past it.
const std::size_t kWindow = SessionOptions{}.stream_window;
const std::string kPastTheWindow(kWindow + 1, 'b');

std::string U32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>((v >> 16) & 0xff), static_cast<char>((v >> 8) & 0xff),
          static_cast<char>(v & 0xff)};
}
// A header block of ":status <code>" (literal, the static table's name) and
// optional literal fields, without Huffman coding.
std::string Status(std::string_view code, std::vector<std::pair<std::string, std::string>> fields = {}) {
  std::string out = "\x08\x03"s + std::string(code);
  for (const auto& [name, value] : fields) {
    out += '\x00';
    out += static_cast<char>(name.size());
    out += name;
    out += static_cast<char>(value.size());
    out += value;
  }
  return out;
}
std::string ServerSettings() { return H2Frame(kSettings, 0, 0, ""); }
std::string Head(std::int32_t stream, std::string block, bool end_stream) {
  return H2Frame(kHeaders, kEndHeaders | (end_stream ? kEndStream : 0), stream, block);
}
std::string Reset(std::int32_t stream, ErrorCode code) {
  return H2Frame(kRstStream, 0, stream, U32(static_cast<std::uint32_t>(code)));
}
std::string GoAway(std::int32_t last, ErrorCode code) {
  return H2Frame(kGoAway, 0, 0, U32(static_cast<std::uint32_t>(last)) + U32(static_cast<std::uint32_t>(code)));
}

// One line per event, so a case reads as the script of what came out.
std::string Describe(const Event& e) {
  switch (e.kind) {
    case Kind::kResponse:
      return "response " + std::to_string(e.stream) + " " + std::to_string(e.status) + (e.ended ? " ended" : " body");
    case Kind::kStreamClosed:
      return "closed " + std::to_string(e.stream) + " " + ErrorCodeName(e.code) + (e.error ? " failed" : "");
    case Kind::kGoAway:
      return "goaway " + std::to_string(e.last_stream_id) + " " + ErrorCodeName(e.code);
    case Kind::kConnectionError:
      return "connection error";
  }
  return "?";
}

const HeaderView kJSON[] = {{"content-type", "application/json"}, {"user-agent", "worker-test/1"}};

Request Post(std::string_view body) {
  return Request{"POST", "https", "api.test:8443", "/v1/weather-logs?x=1", kJSON, body};
}

struct Wire {
  std::unique_ptr<Session> client;
  std::vector<Event> events;
  std::string sent;  // everything the client wrote

  explicit Wire(SessionOptions options = {}) {
    auto made = Session::New(options);
    EXPECT_TRUE(made) << (made ? "" : made.error().Text());
    client = std::move(*made);
  }

  // Client output to `sent`, events to `events`.
  std::string Drain() {
    std::string out;
    client->TakeOutput(out);
    sent += out;
    client->TakeEvents(events);
    return out;
  }
  void FeedRaw(std::string_view bytes) {
    client->Feed(bytes);
    Drain();
  }
  // Both sides talk until neither has anything to say; `flood` is how many
  // bytes a flooding peer may add per round.
  void Pump(H2Peer& peer, std::size_t flood = 0, int rounds = 1000) {
    for (int i = 0; i < rounds; ++i) {
      std::string up = Drain();
      if (!up.empty()) peer.Feed(up);
      std::string down;
      peer.TakeOutput(down, flood);
      if (down.empty() && up.empty()) return;
      client->Feed(down);
    }
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const Event& e : events) out.push_back(Describe(e));
    events.clear();
    return out;
  }
  StreamId Submit(const Request& request) {
    auto id = client->Submit(request);
    EXPECT_TRUE(id) << (id ? "" : id.error().Text());
    return id ? *id : 0;
  }
};

// ------------------------------------------------------------ against nghttp2's server

TEST(H2Session, RequestAndResponseHeadsAsTheServerSeesThem) {
  struct Case {
    const char* name;
    int status;
    std::string response_body;
    std::string request_body;
    std::vector<std::string> events;  // before any Cancel
    bool cancelled;                   // the body is cut off with RST_STREAM
  };
  const Case cases[] = {
      {"201 without body", 201, "", R"({"city":"Lisboa"})", {"response 1 201 ended", "closed 1 NO_ERROR"}, false},
      {"204", 204, "", R"({"city":"Porto"})", {"response 1 204 ended", "closed 1 NO_ERROR"}, false},
      {"201 with a small body", 201, R"({"id":7})", R"({"city":"Faro"})", {"response 1 201 body", "closed 1 NO_ERROR"},
       false},
      {"a body that fills the window", 500, std::string(kWindow, 'o'), "{}", {"response 1 500 body", "closed 1 NO_ERROR"},
       false},
      {"a body past the window", 201, kPastTheWindow, "{}", {"response 1 201 body"}, true},
      {"empty request body", 201, "", "", {"response 1 201 ended", "closed 1 NO_ERROR"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H2Peer peer(H2Script{.status = c.status, .headers = {{"location", "/v1/weather-logs/7"}}, .body = c.response_body});
    Wire wire;
    const StreamId id = wire.Submit(Post(c.request_body));
    ASSERT_EQ(id, 1);
    wire.Pump(peer);

    ASSERT_EQ(peer.Requests().size(), 1u);
    const H2Request& seen = peer.Requests()[0];
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.scheme, "https");
    EXPECT_EQ(seen.authority, "api.test:8443");
    EXPECT_EQ(seen.path, "/v1/weather-logs?x=1");
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(seen.headers, (Pairs{{"content-type", "application/json"}, {"user-agent", "worker-test/1"}}));
    EXPECT_EQ(seen.body, c.request_body);
    EXPECT_TRUE(seen.complete);

    ASSERT_FALSE(wire.events.empty());
    EXPECT_EQ(wire.events[0].headers, (Pairs{{"location", "/v1/weather-logs/7"}}));
    EXPECT_EQ(wire.Lines(), c.events);
    if (c.cancelled) {
      // The rest of the body stays where it is; cancelling ends the stream
      // for both.
      EXPECT_EQ(wire.client->OpenStreams(), 1u);
      wire.client->Cancel(id);
      wire.Pump(peer);
      EXPECT_EQ(wire.Lines(), (std::vector<std::string>{"closed 1 CANCEL"}));
      EXPECT_EQ(peer.Resets(), (std::vector<std::pair<std::int32_t, std::uint32_t>>{{1, 0x8}}));
    } else {
      EXPECT_TRUE(peer.Resets().empty());
    }
    EXPECT_EQ(wire.client->OpenStreams(), 0u);
    EXPECT_EQ(wire.client->UnwantedDataBytes(), 0u);
    EXPECT_TRUE(wire.client->CanTakeStream());
  }
}

TEST(H2Session, TenThousandPostsWithBodiesLeaveTheConnectionAsItWas) {
  // A server on nghttp2 ends a connection after 1000 quick resets (see the
  // next test); this one lets them all pass.
  H2Peer peer(H2Script{.status = 201, .body = std::string(2 * kWindow, 'b'), .reset_burst = 1u << 20});
  Wire wire;
  const std::string body = R"({"cityName":"São Paulo","temperature":21.5})";
  std::size_t held_after_warmup = 0;
  for (int i = 0; i < 10000; ++i) {
    const StreamId id = wire.Submit(Post(body));
    ASSERT_EQ(id, 2 * i + 1);
    wire.Pump(peer);
    ASSERT_EQ(wire.events.size(), 1u) << i;
    ASSERT_EQ(wire.events[0].kind, Kind::kResponse);
    ASSERT_FALSE(wire.events[0].ended);
    wire.events.clear();
    wire.client->Cancel(id);
    wire.Pump(peer);
    ASSERT_EQ(wire.Lines(), (std::vector<std::string>{"closed " + std::to_string(id) + " CANCEL"}));
    if (i == 20) held_after_warmup = wire.client->HeldBytes();
  }
  // Nothing grows with the streams carried: not nghttp2's memory, not the
  // streams we track, not a window, and no body byte past a window came in.
  EXPECT_GT(held_after_warmup, 0u);
  EXPECT_LE(wire.client->HeldBytes(), held_after_warmup);
  EXPECT_EQ(wire.client->OpenStreams(), 0u);
  EXPECT_EQ(wire.client->UnwantedDataBytes(), 0u);
  EXPECT_TRUE(wire.client->CanTakeStream());
  EXPECT_EQ(peer.Requests().size(), 10000u);
  EXPECT_EQ(peer.Requests().back().body, body);
}

TEST(H2Session, AServerThatLimitsResetsEndsTheConnectionWithGoAway) {
  // nghttp2's servers count the streams a client resets before their end;
  // past the burst they send GOAWAY INTERNAL_ERROR. The stream that tipped
  // it was answered; the connection takes no new stream, so the next
  // request goes on a new one.
  H2Peer peer(H2Script{.body = kPastTheWindow, .reset_burst = 5, .reset_rate = 0});
  Wire wire;
  int cancelled = 0;
  while (wire.client->CanTakeStream() && cancelled < 100) {
    const StreamId id = wire.Submit(Post("{}"));
    wire.Pump(peer);
    wire.client->Cancel(id);
    wire.Pump(peer);
    ++cancelled;
  }
  EXPECT_EQ(cancelled, 6);
  const std::vector<std::string> lines = wire.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "closed 11 CANCEL");
  EXPECT_EQ(lines.back(), "goaway 11 INTERNAL_ERROR");
  EXPECT_EQ(wire.client->OpenStreams(), 0u);
  EXPECT_FALSE(wire.client->WantsRead());
}

TEST(H2Session, RefusedStreamsAndGoAwayAreReportedForARetry) {
  struct Case {
    const char* name;
    H2Script script;
    int requests;
    std::vector<std::string> events;
    bool can_take_stream;  // afterwards
  };
  const Case cases[] = {
      {"refused twice",
       H2Script{.refuse_first = 2},
       3,
       {"closed 1 REFUSED_STREAM failed", "closed 3 REFUSED_STREAM failed", "response 5 201 ended",
        "closed 5 NO_ERROR"},
       true},
      {"goaway after two",
       H2Script{.goaway_after = 2},
       3,
       {"response 1 201 ended", "closed 1 NO_ERROR", "response 3 201 ended", "closed 3 NO_ERROR",
        "goaway 3 NO_ERROR", "closed 5 REFUSED_STREAM failed"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H2Peer peer(c.script);
    Wire wire;
    for (int i = 0; i < c.requests; ++i) {
      ASSERT_TRUE(wire.client->CanTakeStream());
      wire.Submit(Post("{}"));
      wire.Pump(peer);
    }
    EXPECT_EQ(wire.Lines(), c.events);
    EXPECT_EQ(wire.client->CanTakeStream(), c.can_take_stream);
    EXPECT_EQ(wire.client->OpenStreams(), 0u);
    if (!c.can_take_stream) {
      EXPECT_FALSE(wire.client->Submit(Post("{}")));
      // Nothing left to serve: the caller may close the connection.
      EXPECT_FALSE(wire.client->WantsRead());
    }
  }
}

TEST(H2Session, ABodyWaitsForTheWindowWithoutAnyOutput) {
  // A server that keeps its window at 0, on a connection whose SETTINGS are
  // in: the head goes, the body cannot, and the session neither wants to
  // write nor produces a byte.
  H2Peer closed(H2Script{.zero_window = true});
  Wire wire;
  wire.Pump(closed);
  const std::string body(1000, 'r');
  const StreamId id = wire.Submit(Post(body));
  wire.Pump(closed);
  ASSERT_EQ(closed.Requests().size(), 1u);
  EXPECT_EQ(closed.Requests()[0].body, "");
  EXPECT_FALSE(closed.Requests()[0].complete);
  EXPECT_TRUE(wire.client->BodyBlocked(id));
  EXPECT_FALSE(wire.client->WantsWrite());
  EXPECT_EQ(wire.Drain(), "");
  EXPECT_TRUE(wire.Lines().empty());

  // A server that opens its window as it reads: a body four times the
  // initial window goes through whole and is answered.
  H2Peer open(H2Script{});
  Wire second;
  const std::string big(4 * 65535 + 17, 'q');
  const StreamId big_id = second.Submit(Post(big));
  second.Pump(open);
  ASSERT_EQ(open.Requests().size(), 1u);
  EXPECT_EQ(open.Requests()[0].body, big);
  EXPECT_FALSE(second.client->BodyBlocked(big_id));
  EXPECT_EQ(second.Lines(), (std::vector<std::string>{"response 1 201 ended", "closed 1 NO_ERROR"}));

  // Before the server's SETTINGS the protocol's default window holds, so a
  // small body on a new connection goes with its head even to that server.
  H2Peer fresh(H2Script{.zero_window = true});
  Wire third;
  third.Submit(Post(body));
  third.Pump(fresh);
  ASSERT_EQ(fresh.Requests().size(), 1u);
  EXPECT_EQ(fresh.Requests()[0].body, body);
}

TEST(H2Session, AFloodOnACancelledStreamIsCutOffAtTheAllowance) {
  struct Case {
    std::size_t allowance;
    std::size_t flood_per_round;
    int rounds;
    bool survives;
  };
  // 16 KiB frames: two fit in 40 KiB, a flood without end does not.
  const Case cases[] = {{40 * 1024, 16384, 2, true}, {64 * 1024, 1 << 20, 50, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.allowance);
    H2Peer peer(H2Script{.body = kPastTheWindow, .flood_after_cancel = true});
    Wire wire(SessionOptions{.unwanted_data_allowance = c.allowance});
    const StreamId id = wire.Submit(Post("{}"));
    wire.Pump(peer);
    ASSERT_EQ(wire.Lines(), (std::vector<std::string>{"response 1 201 body"}));
    wire.client->Cancel(id);
    wire.Pump(peer, c.flood_per_round, c.rounds);
    // Whatever the server sent, we took at most one frame past the allowance.
    EXPECT_LE(wire.client->UnwantedDataBytes(), c.allowance + 16384);
    if (c.survives) {
      EXPECT_EQ(wire.Lines(), (std::vector<std::string>{"closed 1 CANCEL"}));
      EXPECT_TRUE(wire.client->WantsRead());
      wire.Submit(Post("{}"));
      wire.Pump(peer);
      EXPECT_EQ(wire.Lines(), (std::vector<std::string>{"response 3 201 body"}));
    } else {
      EXPECT_GT(peer.FloodBytes(), c.allowance);
      EXPECT_EQ(wire.Lines(), (std::vector<std::string>{"closed 1 CANCEL", "connection error"}));
      EXPECT_FALSE(wire.client->WantsRead());
      EXPECT_FALSE(wire.client->CanTakeStream());
      // The last thing written is our GOAWAY with FLOW_CONTROL_ERROR.
      ASSERT_GE(wire.sent.size(), 17u);
      const std::string tail = wire.sent.substr(wire.sent.size() - 17);
      EXPECT_EQ(tail.substr(3, 1), "\x07");
      EXPECT_EQ(tail.substr(13), U32(0x3));
    }
  }
}

TEST(H2Session, TheServersStreamLimitAndTheEndOfTheIdSpaceStopNewStreams) {
  {
    H2Peer peer(H2Script{.body = kPastTheWindow, .max_concurrent_streams = 1});
    Wire wire;
    const StreamId id = wire.Submit(Post("{}"));
    wire.Pump(peer);
    EXPECT_FALSE(wire.client->CanTakeStream());  // stream 1 still open
    EXPECT_FALSE(wire.client->Submit(Post("{}")));
    wire.client->Cancel(id);
    wire.Pump(peer);
    EXPECT_TRUE(wire.client->CanTakeStream());
  }
  {
    H2Peer peer(H2Script{.max_concurrent_streams = 0});
    Wire wire;
    wire.Pump(peer);
    EXPECT_FALSE(wire.client->CanTakeStream());
  }
  {
    H2Peer peer(H2Script{});
    Wire wire(SessionOptions{.first_stream_id = kMaxStreamId - 2});
    EXPECT_EQ(wire.Submit(Post("{}")), kMaxStreamId - 2);
    wire.Pump(peer);
    EXPECT_EQ(wire.Submit(Post("{}")), kMaxStreamId);
    wire.Pump(peer);
    EXPECT_FALSE(wire.client->CanTakeStream());
    EXPECT_FALSE(wire.client->Submit(Post("{}")));
    EXPECT_EQ(peer.Requests().size(), 2u);
  }
}

TEST(H2Session, CloseSendsGoAwayAndEndsTheConnection) {
  H2Peer peer(H2Script{});
  Wire wire;
  wire.Submit(Post("{}"));
  wire.Pump(peer);
  wire.Lines();
  wire.client->Close();
  EXPECT_FALSE(wire.client->CanTakeStream());
  const std::string out = wire.Drain();
  ASSERT_EQ(out.size(), 17u);
  EXPECT_EQ(out.substr(3, 1), "\x07");
  EXPECT_EQ(out.substr(13), U32(0));
  EXPECT_FALSE(wire.client->WantsRead());
  EXPECT_FALSE(wire.client->WantsWrite());
}

// ------------------------------------------------------------ frames by hand

TEST(H2Session, ScriptedServerFrames) {
  struct Case {
    const char* name;
    std::string frames;  // after the server's SETTINGS
    std::vector<std::string> events;
    bool wants_read;
  };
  const Case cases[] = {
      {"interim 100 and 103 are read past",
       Head(1, Status("100"), false) + Head(1, Status("103", {{"link", "</a>"}}), false) +
           Head(1, Status("201"), true),
       {"response 1 201 ended", "closed 1 NO_ERROR"},
       true},
      {"trailers after the head change nothing",
       Head(1, Status("200"), false) + Head(1, "\x00\x01t\x01v"s, true),
       {"response 1 200 body", "closed 1 NO_ERROR"},
       true},
      // The protocol has no 101: nghttp2 resets the stream as malformed.
      {"101 is a malformed response", Head(1, Status("101"), true), {"closed 1 PROTOCOL_ERROR failed"}, true},
      {"a status below 100", Head(1, Status("050"), true), {"closed 1 INTERNAL_ERROR failed"}, true},
      {"refused before the head", Reset(1, ErrorCode::kRefusedStream), {"closed 1 REFUSED_STREAM failed"}, true},
      {"reset after the head", Head(1, Status("200"), false) + Reset(1, ErrorCode::kInternalError),
       {"response 1 200 body", "closed 1 INTERNAL_ERROR"}, true},
      {"goaway below the stream", GoAway(0, ErrorCode::kNoError),
       {"goaway 0 NO_ERROR", "closed 1 REFUSED_STREAM failed"}, false},
      {"goaway covering the stream, then its answer",
       GoAway(1, ErrorCode::kNoError) + Head(1, Status("204"), true),
       {"goaway 1 NO_ERROR", "response 1 204 ended", "closed 1 NO_ERROR"}, false},
      {"goaway with an error", GoAway(0, ErrorCode::kEnhanceYourCalm),
       {"goaway 0 ENHANCE_YOUR_CALM", "closed 1 REFUSED_STREAM failed"}, false},
      {"a ping is answered and changes nothing", H2Frame(kPing, 0, 0, "12345678") + Head(1, Status("201"), true),
       {"response 1 201 ended", "closed 1 NO_ERROR"}, true},
      {"a head too large for the limit", Head(1, Status("201", {{"x-big", std::string(120, 'h')}}), true),
       {"closed 1 INTERNAL_ERROR failed"}, true},
      {"DATA past the window once our SETTINGS are acknowledged",
       H2Frame(kSettings, kAck, 0, "") + Head(1, Status("200"), false) + H2Frame(kData, 0, 1, kPastTheWindow),
       {"response 1 200 body", "closed 1 FLOW_CONTROL_ERROR"}, true},
      {"an HTTP/1.1 answer instead of frames", "HTTP/1.1 400 Bad Request\r\n\r\n",
       {"connection error", "closed 1 INTERNAL_ERROR failed"}, false},
      {"a frame on stream 0 that needs a stream", Head(0, Status("200"), true),
       {"connection error", "closed 1 INTERNAL_ERROR failed"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire wire(SessionOptions{.max_head_bytes = 128});
    ASSERT_EQ(wire.Submit(Post("{}")), 1);
    wire.Drain();
    wire.FeedRaw(ServerSettings() + c.frames);
    EXPECT_EQ(wire.Lines(), c.events);
    EXPECT_EQ(wire.client->OpenStreams(), 0u);
    EXPECT_EQ(wire.client->WantsRead(), c.wants_read);
    if (!c.wants_read) {
      EXPECT_FALSE(wire.client->CanTakeStream());
    }
  }
}

TEST(H2Session, BytesInAnyPiecesGiveTheSameEvents) {
  const std::string script = ServerSettings() + Head(1, Status("100"), false) +
                             Head(1, Status("201", {{"location", "/x"}}), false) + Reset(1, ErrorCode::kNoError);
  for (std::size_t piece : {1u, 2u, 7u, 9u, 10u, 64u}) {
    SCOPED_TRACE(piece);
    Wire wire;
    wire.Submit(Post("{}"));
    wire.Drain();
    for (std::size_t at = 0; at < script.size(); at += piece) wire.FeedRaw(script.substr(at, piece));
    ASSERT_EQ(wire.events.size(), 2u);
    EXPECT_EQ(wire.events[0].headers, (std::vector<std::pair<std::string, std::string>>{{"location", "/x"}}));
    EXPECT_EQ(wire.Lines(), (std::vector<std::string>{"response 1 201 body", "closed 1 NO_ERROR"}));
  }
}

TEST(H2Session, TheClientPrefaceOffersTheWindowAndNoPush) {
  Wire wire(SessionOptions{.max_head_bytes = 5000});
  const std::string out = wire.Drain();
  const std::string magic = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  ASSERT_TRUE(out.starts_with(magic));
  // SETTINGS: ENABLE_PUSH 0, INITIAL_WINDOW_SIZE 4096, MAX_HEADER_LIST_SIZE 5000.
  const std::string settings = "\x00\x02"s + U32(0) + "\x00\x04"s + U32(4096) + "\x00\x06"s + U32(5000);
  EXPECT_EQ(out.substr(magic.size()), H2Frame(kSettings, 0, 0, settings));
}

TEST(H2Session, EachOfTheLatestStreamsHasItsWindowAndNoMore) {
  Wire wire;
  ASSERT_EQ(wire.Submit(Post("{}")), 1);
  wire.Drain();
  // What the window lets through is taken as invited, once.
  wire.FeedRaw(ServerSettings() + Head(1, Status("201"), false) + H2Frame(kData, 0, 1, std::string(100, 'x')));
  EXPECT_EQ(wire.client->UnwantedDataBytes(), 0u);
  wire.client->Cancel(1);
  wire.Drain();
  // The rest of it may come after the next request went out; past it, on
  // the stream we no longer want, every byte counts.
  ASSERT_EQ(wire.Submit(Post("{}")), 3);
  wire.Drain();
  wire.FeedRaw(H2Frame(kData, 0, 1, std::string(kWindow - 100, 'y')) + H2Frame(kData, 0, 1, std::string(10, 'z')));
  EXPECT_EQ(wire.client->UnwantedDataBytes(), 10u);
  // The new stream's window is its own, not the old one's.
  wire.FeedRaw(Head(3, Status("201"), false) + H2Frame(kData, 0, 3, std::string(kWindow, 'v')) +
               H2Frame(kData, 0, 1, "w"));
  EXPECT_EQ(wire.client->UnwantedDataBytes(), 11u);
  // DATA on a stream that was never opened is never invited.
  wire.FeedRaw(H2Frame(kData, 0, 5, "u"));
  EXPECT_EQ(wire.client->UnwantedDataBytes(), 12u);
}

TEST(H2Session, ErrorCodeNames) {
  EXPECT_EQ(ErrorCodeName(ErrorCode::kRefusedStream), "REFUSED_STREAM");
  EXPECT_EQ(ErrorCodeName(ErrorCode::kHTTP11Required), "HTTP_1_1_REQUIRED");
  EXPECT_EQ(ErrorCodeName(static_cast<ErrorCode>(0x1f)), "unknown error code 0x1f");
}

}  // namespace
}  // namespace http::h2
