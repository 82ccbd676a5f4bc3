// The client over a real socket against the scripted fake broker: what
// needs the stream, the I/O thread or real time. The protocol's bytes in
// and out are the session's tests (tests/unit/amqp/session_test.cpp).
#include "internal/amqp/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "tests/support/amqp/fake_broker.h"

namespace amqp {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using amqp_test::FakeBroker;
using amqp_test::Peer;
using amqp_test::TuneValues;
using Clock = std::chrono::steady_clock;

template <class T>
T MethodAs(std::optional<Method> method) {
  EXPECT_TRUE(method.has_value());
  if (!method || !std::holds_alternative<T>(*method)) {
    ADD_FAILURE() << "unexpected method " << (method ? NameOf(*method) : "none");
    return T{};
  }
  return std::get<T>(*method);
}

// A client with an open connection, channel 1 and one consumer on "weather".
struct Client {
  std::unique_ptr<Connection> connection;
  Channel* channel = nullptr;
  Consumer* consumer = nullptr;
};

class Wire : public ::testing::Test {
 protected:
  // Runs the client's start-up on a thread while the broker side answers here.
  Client Start(std::string query = "", TuneValues tune = {}) {
    auto client = std::async(std::launch::async, [&] {
      Client c;
      auto connection = Connection::Dial(broker.URL(query));
      EXPECT_TRUE(connection) << connection.error().Text();
      if (!connection) return c;
      c.connection = std::move(*connection);
      auto channel = c.connection->OpenChannel();
      EXPECT_TRUE(channel);
      if (!channel) return c;
      c.channel = *channel;
      auto consumer = c.channel->Consume("weather", ConsumeOptions{.consumer_tag = "tag", .arguments = {}});
      EXPECT_TRUE(consumer);
      if (consumer) c.consumer = *consumer;
      return c;
    });
    auto accepted = broker.Accept();
    EXPECT_TRUE(accepted);
    if (accepted) {
      peer.emplace(std::move(*accepted));
      EXPECT_TRUE(peer->Handshake(tune));
      EXPECT_TRUE(peer->OpenChannel(1));
      auto consume = MethodAs<BasicConsume>(peer->NextMethod());
      EXPECT_EQ(consume.consumer_tag, "tag");
      peer->SendMethod(1, BasicConsumeOk{"tag"});
    }
    Client c = client.get();
    if (!c.consumer) ADD_FAILURE() << "client did not start";
    return c;
  }

  // The worker's closing: channel.close, then connection.close, each answered.
  void ExpectCleanClose(Client& c) {
    auto closing = std::async(std::launch::async, [&] {
      auto channel = c.channel->Close();
      auto connection = c.connection->Close();
      return std::make_pair(channel.has_value(), connection.has_value());
    });
    std::uint16_t on = 9;
    EXPECT_EQ(MethodAs<ChannelClose>(peer->NextMethod(&on)), (ChannelClose{200, "", 0, 0}));
    EXPECT_EQ(on, 1);
    peer->SendMethod(1, ChannelCloseOk{});
    EXPECT_EQ(MethodAs<ConnectionClose>(peer->NextMethod(&on)), (ConnectionClose{200, "kthxbai", 0, 0}));
    EXPECT_EQ(on, 0);
    peer->SendMethod(0, ConnectionCloseOk{});
    EXPECT_TRUE(peer->WaitEOF());
    EXPECT_EQ(closing.get(), std::make_pair(true, true));
  }

  FakeBroker broker;
  std::optional<Peer> peer;
};

const std::string kNotOpen = "Exception (504) Reason: \"channel/connection is not open\"";

TEST_F(Wire, HandshakeFailures) {
  struct Case {
    std::string name;
    std::string query;
    std::function<void(Peer&)> broker;
    std::string error;
  };
  // A close from the broker is answered before the socket goes.
  auto expect_close_ok = [](Peer& p) {
    auto answer = p.NextMethod();
    EXPECT_TRUE(answer && std::holds_alternative<ConnectionCloseOk>(*answer))
        << "client answered " << (answer ? NameOf(*answer) : "nothing");
    EXPECT_TRUE(p.WaitEOF());
  };
  auto after_start_ok = [](std::string mechanisms) {
    return [mechanisms](Peer& p) {
      p.ReadBytes(8);
      p.SendMethod(0, amqp_test::StartMethod(mechanisms));
      p.NextMethod();
    };
  };
  // The refusals themselves are the session's tests; here, that the answer
  // leaves before the socket closes, and the stream's own failures.
  const std::vector<Case> cases = {
      {"login refused with close", "",
       [&](Peer& p) {
         after_start_ok("PLAIN")(p);
         p.SendMethod(0, ConnectionClose{403, "ACCESS_REFUSED - Login was refused", 10, 11});
         expect_close_ok(p);
       },
       "Exception (403) Reason: \"username or password not allowed\""},
      {"login refused by hanging up", "",
       [&](Peer& p) {
         after_start_ok("PLAIN")(p);
         p.CloseSocket();
       },
       "Exception (403) Reason: \"username or password not allowed\""},
      {"hang up before start", "",
       [](Peer& p) {
         p.ReadBytes(8);
         p.CloseSocket();
       },
       "Exception (501) Reason: \"End of file\""},
      {"silence past the time limit", "?connection_timeout=300", [](Peer& p) { p.WaitEOF(3s); },
       "Exception (501) Reason: \"i/o timeout\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = std::async(std::launch::async, [&] { return Connection::Dial(broker.URL(c.query)); });
    auto accepted = broker.Accept();
    ASSERT_TRUE(accepted);
    c.broker(*accepted);
    auto connection = client.get();
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().Text(), c.error);
  }
}

TEST_F(Wire, HandshakeTimeLimitHolds) {
  auto started = Clock::now();
  auto client = std::async(std::launch::async, [&] { return Connection::Dial(broker.URL("?connection_timeout=400")); });
  auto accepted = broker.Accept();
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(accepted->ReadBytes(8));
  EXPECT_TRUE(accepted->WaitEOF(3s));
  auto elapsed = Clock::now() - started;
  EXPECT_FALSE(client.get());
  EXPECT_GE(elapsed, 350ms);
  EXPECT_LT(elapsed, 2s);
}

TEST_F(Wire, DialErrorsBeforeAnyTraffic) {
  int port;
  {
    FakeBroker closed;
    port = closed.Port();
  }
  auto refused = Connection::Dial("amqp://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": " + amqp_test::ConnectionRefusedText());
  auto bad_port = Connection::Dial("amqp://127.0.0.1:70000/");
  ASSERT_FALSE(bad_port);
  EXPECT_EQ(bad_port.error().Text(), "dial tcp 127.0.0.1:70000: invalid port");
  auto space = Connection::Dial("amqp://127.0.0.1/ x");
  ASSERT_FALSE(space);
  EXPECT_EQ(space.error().Text(), "URI must not contain whitespace");
  EXPECT_FALSE(broker.Accept(100ms));
}

TEST_F(Wire, DeliveriesAcksAndCleanClose) {
  Client c = Start();
  ASSERT_TRUE(c.consumer);
  EXPECT_EQ(c.consumer->Tag(), "tag");
  std::string big(300000, 'b');  // spans several body frames
  peer->SendMessage(1, "tag", 1, "{\"a\":1}");
  peer->SendMessage(1, "tag", 2, "");
  peer->SendMessage(1, "tag", 3, big, 131064);
  Delivery d;
  ASSERT_TRUE(c.consumer->Next(d));
  EXPECT_EQ(d.delivery_tag, 1u);
  EXPECT_EQ(d.body, "{\"a\":1}");
  EXPECT_TRUE(c.channel->Ack(1, false));
  EXPECT_EQ(MethodAs<BasicAck>(peer->NextMethod()), (BasicAck{1, false}));
  ASSERT_TRUE(c.consumer->Next(d));
  EXPECT_EQ(d.delivery_tag, 2u);
  EXPECT_EQ(d.body, "");
  EXPECT_TRUE(c.channel->Nack(2, false, false));
  EXPECT_EQ(MethodAs<BasicNack>(peer->NextMethod()), (BasicNack{2, false, false}));
  ASSERT_TRUE(c.consumer->Next(d));
  EXPECT_EQ(d.delivery_tag, 3u);
  EXPECT_EQ(d.body, big);
  EXPECT_TRUE(c.channel->Nack(3, false, true));
  EXPECT_EQ(MethodAs<BasicNack>(peer->NextMethod()), (BasicNack{3, false, true}));

  // flow, blocked and unblocked change nothing; flow is answered in kind.
  peer->SendMethod(0, ConnectionBlocked{"memory"});
  peer->SendMethod(0, ConnectionUnblocked{});
  peer->SendMethod(1, ChannelFlow{false});
  EXPECT_EQ(MethodAs<ChannelFlowOk>(peer->NextMethod()), ChannelFlowOk{false});
  peer->SendMessage(1, "tag", 4, "after flow");
  ASSERT_TRUE(c.consumer->Next(d));
  EXPECT_EQ(d.body, "after flow");
  ExpectCleanClose(c);
}

TEST_F(Wire, CancelStillHandsOverWhatIsBuffered) {
  Client c = Start();
  ASSERT_TRUE(c.consumer);
  for (std::uint64_t tag = 1; tag <= 3; ++tag) peer->SendMessage(1, "tag", tag, "m" + std::to_string(tag));
  peer->SendMethod(1, BasicCancel{"tag", true});
  // Once flow-ok is back the client has taken in everything before it.
  peer->SendMethod(1, ChannelFlow{true});
  EXPECT_EQ(MethodAs<ChannelFlowOk>(peer->NextMethod()), ChannelFlowOk{true});
  Delivery d;
  for (std::uint64_t tag = 1; tag <= 3; ++tag) {
    ASSERT_TRUE(c.consumer->Next(d));
    EXPECT_EQ(d.delivery_tag, tag);
    EXPECT_TRUE(c.channel->Ack(tag, false));
    EXPECT_EQ(MethodAs<BasicAck>(peer->NextMethod()), (BasicAck{tag, false}));
  }
  EXPECT_FALSE(c.consumer->Next(d));
  EXPECT_FALSE(c.consumer->Next(d));
  ExpectCleanClose(c);
}

TEST_F(Wire, CloseAfterCancelDropsWhatIsLeft) {
  // A cancelled consumer hands over its buffer only while the channel and the
  // connection hold: after either closes there is nothing left to answer on.
  const std::vector<std::pair<std::string, Method>> closes = {
      {"channel", ChannelClose{406, "PRECONDITION_FAILED - unknown delivery tag 1", 60, 80}},
      {"connection", ConnectionClose{320, "CONNECTION_FORCED - broker forced connection closure", 0, 0}},
  };
  for (const auto& [name, close] : closes) {
    SCOPED_TRACE(name);
    Client c = Start();
    ASSERT_TRUE(c.consumer);
    for (std::uint64_t tag = 1; tag <= 3; ++tag) peer->SendMessage(1, "tag", tag, "m" + std::to_string(tag));
    peer->SendMethod(1, BasicCancel{"tag", true});
    Delivery d;
    ASSERT_TRUE(c.consumer->Next(d));
    EXPECT_EQ(d.delivery_tag, 1u);
    bool on_channel = std::holds_alternative<ChannelClose>(close);
    peer->SendMethod(on_channel ? 1 : 0, close);
    // The answer leaves only after the stream has ended.
    auto answer = peer->NextMethod();
    ASSERT_TRUE(answer);
    EXPECT_EQ(NameOf(*answer), on_channel ? "channel.close-ok" : "connection.close-ok");
    EXPECT_FALSE(c.consumer->Next(d)) << "handed over delivery " << d.delivery_tag;
    peer.reset();
  }
}

TEST_F(Wire, BrokerClosesTheChannel) {
  Client c = Start();
  ASSERT_TRUE(c.consumer);
  peer->SendMessage(1, "tag", 1, "dropped");
  peer->SendMethod(1, ChannelClose{404, "NOT_FOUND - no queue 'weather'", 60, 20});
  std::uint16_t on = 0;
  EXPECT_EQ(MethodAs<ChannelCloseOk>(peer->NextMethod(&on)), ChannelCloseOk{});
  EXPECT_EQ(on, 1);
  Delivery d;
  EXPECT_FALSE(c.consumer->Next(d));
  auto ack = c.channel->Ack(1, false);
  ASSERT_FALSE(ack);
  EXPECT_EQ(ack.error().Text(), kNotOpen);
  // Nothing goes out for the closed channel; the connection closes as usual.
  auto channel_close = c.channel->Close();
  ASSERT_FALSE(channel_close);
  EXPECT_EQ(channel_close.error().Text(), kNotOpen);
  auto closing = std::async(std::launch::async, [&] { return c.connection->Close(); });
  EXPECT_EQ(MethodAs<ConnectionClose>(peer->NextMethod(&on)), (ConnectionClose{200, "kthxbai", 0, 0}));
  peer->SendMethod(0, ConnectionCloseOk{});
  EXPECT_TRUE(closing.get());
  EXPECT_TRUE(peer->WaitEOF());
}

TEST_F(Wire, BrokerClosesTheConnection) {
  Client c = Start();
  ASSERT_TRUE(c.consumer);
  peer->SendMessage(1, "tag", 1, "dropped");
  peer->SendMethod(0, ConnectionClose{320, "CONNECTION_FORCED - broker forced connection closure", 0, 0});
  std::uint16_t on = 9;
  EXPECT_EQ(MethodAs<ConnectionCloseOk>(peer->NextMethod(&on)), ConnectionCloseOk{});
  EXPECT_EQ(on, 0);
  EXPECT_TRUE(peer->WaitEOF());
  Delivery d;
  EXPECT_FALSE(c.consumer->Next(d));
  auto channel_close = c.channel->Close();
  ASSERT_FALSE(channel_close);
  EXPECT_EQ(channel_close.error().Text(), kNotOpen);
  auto connection_close = c.connection->Close();
  ASSERT_FALSE(connection_close);
  EXPECT_EQ(connection_close.error().Text(), kNotOpen);
}

TEST_F(Wire, BrokerFaultsEndTheStream) {
  struct Case {
    std::string name;
    std::string frames;
    // What the client sends before the socket goes: a connection.close, or nothing.
    std::optional<ConnectionClose> close;
  };
  std::string body_on_zero;
  AppendBodyFrame(body_on_zero, 0, "x");
  // Every fault is the session's tests; here, one of each way the socket ends.
  const std::vector<Case> cases = {
      {"bad end byte", "\x08\x00\x00\x00\x00\x00\x00\x00"s, std::nullopt},
      {"hang up", "", std::nullopt},
      {"content on channel 0", body_on_zero, ConnectionClose{505, "unexpected frame received", 0, 0}},
  };
  for (const Case& fault : cases) {
    SCOPED_TRACE(fault.name);
    Client c = Start();
    ASSERT_TRUE(c.consumer);
    peer->SendMessage(1, "tag", 1, "buffered");
    if (fault.frames.empty()) {
      peer->CloseSocket();
    } else {
      peer->Send(fault.frames);
    }
    if (fault.close) {
      std::uint16_t on = 9;
      EXPECT_EQ(MethodAs<ConnectionClose>(peer->NextMethod(&on)), *fault.close);
      EXPECT_EQ(on, 0);
      peer->SendMethod(0, ConnectionCloseOk{});
      EXPECT_TRUE(peer->WaitEOF());
    } else if (!fault.frames.empty()) {
      // Given up: the socket closes with no frame at all.
      auto frame = peer->Next();
      EXPECT_FALSE(frame) << "client sent frame type " << int(frame->type);
    }
    Delivery d;
    // The stream may hand over what came before the fault only if the loop
    // was already reading it; once ended, it stays ended.
    while (c.consumer->Next(d)) {
    }
    auto ack = c.channel->Ack(1, false);
    ASSERT_FALSE(ack);
    EXPECT_EQ(ack.error().Text(), kNotOpen);
    auto close = c.connection->Close();
    ASSERT_FALSE(close);
    EXPECT_EQ(close.error().Text(), kNotOpen);
    peer.reset();
  }
}

TEST_F(Wire, HeartbeatsFlowAndSilenceEndsTheStream) {
  // The broker proposes 1 second: heartbeats every half second, and the
  // connection is given up 1.5 seconds after the last frame from the broker,
  // whether the broker says nothing or trickles the bytes of a frame it
  // never finishes.
  for (bool trickle : {false, true}) {
    SCOPED_TRACE(trickle ? "trickle" : "silence");
    Client c = Start("", TuneValues{2047, 131072, 1});
    ASSERT_TRUE(c.consumer);
    auto last_sent = Clock::now();
    auto ended = std::async(std::launch::async, [&] {
      Delivery d;
      while (c.consumer->Next(d)) {
      }
      return Clock::now();
    });
    std::future<void> trickling;
    if (trickle) {
      trickling = std::async(std::launch::async, [&] {
        std::string unfinished = "\x01\x00\x01\x00\x00\x00\x64"s + std::string(13, 'x');
        for (char byte : unfinished) {
          std::this_thread::sleep_for(150ms);
          peer->Send(std::string(1, byte));
        }
      });
    }
    int heartbeats = 0;
    while (auto frame = peer->Next(3s)) {
      EXPECT_EQ(frame->type, kFrameHeartbeat);
      EXPECT_EQ(frame->channel, 0);
      EXPECT_TRUE(frame->payload.empty());
      ++heartbeats;
    }
    auto silence = ended.get() - last_sent;
    if (trickling.valid()) trickling.get();
    EXPECT_GE(heartbeats, 2);
    EXPECT_GE(silence, 1400ms);
    EXPECT_LT(silence, 2500ms);
    auto ack = c.channel->Ack(1, false);
    ASSERT_FALSE(ack);
    EXPECT_EQ(ack.error().Text(), kNotOpen);
    peer.reset();
  }
}

TEST_F(Wire, HeartbeatsGoOutOnlyWhenTheClientIsIdle) {
  // H = 4: the timer fires every 2 s and sends only after more than 1 s
  // without a frame written. The fake broker keeps itself alive with a
  // heartbeat every second.
  Client c = Start("", TuneValues{2047, 131072, 4});
  ASSERT_TRUE(c.consumer);
  auto count_heartbeats = [&](std::chrono::milliseconds span) {
    int heartbeats = 0;
    auto until = Clock::now() + span;
    auto next_beat = Clock::now();
    std::string beat;
    AppendHeartbeatFrame(beat);
    while (Clock::now() < until) {
      if (Clock::now() >= next_beat) {
        peer->Send(beat);
        next_beat += 1s;
      }
      if (auto frame = peer->Next(100ms); frame && frame->type == kFrameHeartbeat) ++heartbeats;
    }
    return heartbeats;
  };
  auto busy = std::async(std::launch::async, [&] {
    for (std::uint64_t tag = 1; tag <= 12; ++tag) {
      EXPECT_TRUE(c.channel->Ack(tag, false));
      std::this_thread::sleep_for(400ms);
    }
  });
  EXPECT_EQ(count_heartbeats(4500ms), 0);
  busy.get();
  EXPECT_GE(count_heartbeats(4500ms), 1);
  ExpectCleanClose(c);
}

// A broker that keeps the connection alive with heartbeats but never
// answers a close: each closing wait ends at the connect limit (here longer
// than one and a half heartbeat intervals) after its request, so the worker
// still gets out.
TEST_F(Wire, UnansweredClosesEnd) {
  Client c = Start("?connection_timeout=2000", TuneValues{2047, 131072, 1});
  ASSERT_TRUE(c.consumer);
  std::atomic<bool> beating{true};
  auto heartbeats = std::async(std::launch::async, [&] {
    std::string beat;
    AppendHeartbeatFrame(beat);
    while (beating) {
      peer->Send(beat);
      std::this_thread::sleep_for(200ms);
    }
  });
  auto started = Clock::now();
  auto channel_close = c.channel->Close();
  auto waited = Clock::now() - started;
  ASSERT_FALSE(channel_close);
  EXPECT_EQ(channel_close.error().Text(),
            "Exception (501) Reason: \"no reply from the broker on channel 1 within 2000 ms\"");
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 5s);
  // The connection was given up with it: nothing more to close.
  auto connection_close = c.connection->Close();
  ASSERT_FALSE(connection_close);
  EXPECT_EQ(connection_close.error().Text(), kNotOpen);
  Delivery d;
  EXPECT_FALSE(c.consumer->Next(d));
  beating = false;
  heartbeats.get();
  EXPECT_TRUE(peer->WaitEOF());
}

// A broker under load that answers a declaration late while it keeps the
// connection alive: the answer counts up to the connect limit, even when
// that is longer than one and a half heartbeat intervals (3 s with H = 2);
// a broker that never answers is still given up at that limit.
TEST_F(Wire, DeclareOkWaitsForTheConnectLimit) {
  struct Case {
    std::string name;
    std::string query;
    std::optional<std::chrono::milliseconds> answer_after;  // nothing: never
    std::chrono::milliseconds limit;
  };
  const std::vector<Case> cases = {
      {"answered after 5 s, default limit", "", 5s, 30s},
      {"answered after 3.5 s, a limit past 32 bits", "?connection_timeout=2147483648", 3500ms, 2147483648ms},
      {"never answered", "?connection_timeout=4000", std::nullopt, 4s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client = Start(c.query, TuneValues{2047, 131072, 2});
    ASSERT_TRUE(client.consumer);
    const auto started = Clock::now();
    auto declared = std::async(std::launch::async, [&] {
      auto status = client.channel->QueueDeclare("weather", QueueOptions{.durable = true, .arguments = {}});
      return std::make_pair(status, Clock::now() - started);
    });
    MethodAs<QueueDeclare>(peer->NextMethod());
    std::string beat;
    AppendHeartbeatFrame(beat);
    const auto stop = started + c.answer_after.value_or(c.limit + 2s);
    while (Clock::now() < stop && declared.wait_for(500ms) != std::future_status::ready) peer->Send(beat);
    if (c.answer_after) peer->SendMethod(1, QueueDeclareOk{"weather", 0, 0});
    auto [status, waited] = declared.get();
    if (c.answer_after) {
      EXPECT_TRUE(status) << status.error().Text();
      EXPECT_GE(waited, *c.answer_after);
      ExpectCleanClose(client);
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().Text(), "Exception (501) Reason: \"no reply from the broker on channel 1 within " +
                                           std::to_string(c.limit.count()) + " ms\"");
      EXPECT_GE(waited, c.limit - 100ms);
      EXPECT_LT(waited, c.limit + 2s);
      EXPECT_TRUE(peer->WaitEOF());
    }
    peer.reset();
  }
}

TEST_F(Wire, QueueDeclareAndItsRefusal) {
  Client c = Start();
  ASSERT_TRUE(c.consumer);
  auto declared =
      std::async(std::launch::async, [&] { return c.channel->QueueDeclare("weather", QueueOptions{.durable = true, .arguments = {}}); });
  EXPECT_EQ(MethodAs<QueueDeclare>(peer->NextMethod()),
            (QueueDeclare{"weather", false, true, false, false, false, {}}));
  peer->SendMethod(1, QueueDeclareOk{"weather", 0, 0});
  EXPECT_TRUE(declared.get());

  auto long_name = c.channel->QueueDeclare(std::string(256, 'q'), QueueOptions{.durable = true, .arguments = {}});
  ASSERT_FALSE(long_name);
  EXPECT_EQ(long_name.error().Text(), "queue name of 256 bytes does not fit in 255 bytes");

  // A request that cannot be put in a frame fails at once, sends nothing and
  // leaves the channel usable.
  const FieldTable unencodable_arguments{{{std::string(256, 'k'), true}}};
  auto unencodable = std::async(std::launch::async, [&] {
    return c.channel->QueueDeclare("weather", QueueOptions{.durable = true, .arguments = unencodable_arguments});
  });
  ASSERT_EQ(unencodable.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the call never returned";
  auto declared_badly = unencodable.get();
  ASSERT_FALSE(declared_badly);
  EXPECT_EQ(declared_badly.error().Text(), "short string of 256 bytes exceeds 255 bytes");

  auto refused =
      std::async(std::launch::async, [&] { return c.channel->QueueDeclare("weather", QueueOptions{.durable = true, .arguments = {}}); });
  MethodAs<QueueDeclare>(peer->NextMethod());
  peer->SendMethod(1, ChannelClose{406, "PRECONDITION_FAILED - inequivalent arg 'durable'", 50, 10});
  EXPECT_EQ(MethodAs<ChannelCloseOk>(peer->NextMethod()), ChannelCloseOk{});
  auto status = refused.get();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(), "Exception (406) Reason: \"PRECONDITION_FAILED - inequivalent arg 'durable'\"");
}

}  // namespace
}  // namespace amqp
