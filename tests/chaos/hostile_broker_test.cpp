// The consumer against a broker that sends what no broker should: frames
// past frame-max, absurd sizes, a body size no message has, tables nested
// without end, and a delivery cut at every byte. The worker must not crash,
// must not allocate more than the frame-max bound for any one frame, and
// must end the delivery stream as for any lost connection: no error from
// StartConsumer, nothing acknowledged that was not processed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/amqp/codec.h"
#include "internal/amqp/connection.h"
#include "internal/worker/consumer.h"
#include "internal/worker/service.h"
#include "tests/chaos/ledger.h"
#include "tests/support/amqp/fake_broker.h"

// The largest single allocation while `g_watching` is set, across threads.
namespace {
std::atomic<bool> g_watching{false};
std::atomic<std::size_t> g_largest{0};
// The test's own thread builds big frames; only the worker's threads count.
thread_local bool t_exempt = false;

void* Allocate(std::size_t size) {
  if (g_watching.load(std::memory_order_relaxed) && !t_exempt) {
    std::size_t seen = g_largest.load(std::memory_order_relaxed);
    while (size > seen && !g_largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace worker {
namespace {

using namespace std::chrono_literals;
using amqp_test::FakeBroker;
using amqp_test::Peer;

constexpr std::uint32_t kFrameMax = 131072;
// A frame may take its own size plus the reader's spare room.
constexpr std::size_t kSpareRoom = 64 * 1024;
// The client's own bound on a frame when the broker sets none, or one past it.
constexpr std::size_t kClientFrameBound = 128u << 20;

class CountingAPIClient : public WeatherAPIClient {
 public:
  base::Status SendWeatherLog(WeatherPayload) override {
    ++sent;
    return {};
  }
  std::atomic<int> sent{0};
};

std::string Frame(std::uint8_t type, std::uint16_t channel, std::string_view payload) {
  std::string out;
  out += static_cast<char>(type);
  out += static_cast<char>(channel >> 8);
  out += static_cast<char>(channel);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(payload.size() >> shift);
  out += payload;
  out += static_cast<char>(amqp::kFrameEnd);
  return out;
}

// A frame header that announces `size` bytes of payload, and nothing after.
std::string FrameHead(std::uint8_t type, std::uint16_t channel, std::uint32_t size) {
  std::string out;
  out += static_cast<char>(type);
  out += static_cast<char>(channel >> 8);
  out += static_cast<char>(channel);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(size >> shift);
  return out;
}

std::string DeliverFrame(const std::string& tag, std::uint64_t delivery_tag) {
  std::string out;
  EXPECT_TRUE(amqp::AppendMethodFrame(out, 1, amqp::BasicDeliver{tag, delivery_tag, false, "", "weather"}));
  return out;
}

std::string HeaderFrame(std::uint64_t body_size, std::uint16_t flags = 0, std::string_view properties = {}) {
  std::string out;
  amqp::AppendContentHeaderFrame(out, 1, 60, body_size, flags, properties);
  return out;
}

std::string BodyFrame(std::string_view body) {
  std::string out;
  amqp::AppendBodyFrame(out, 1, body);
  return out;
}

// A headers table nested `depth` levels deep, as a content-header property.
std::string NestedHeaders(int depth) {
  // Written from the outside in, so the fixture stays linear in its depth:
  // the table at nesting level k (1 innermost) is 4 + 7k bytes, its one
  // entry 7k.
  std::string table;
  table.reserve(static_cast<std::size_t>(depth) * 7 + 4);
  for (int level = depth; level >= 1; --level) {
    const auto entry_size = static_cast<std::uint32_t>(7 * level);
    for (int shift = 24; shift >= 0; shift -= 8) table += static_cast<char>(entry_size >> shift);
    table += "\x01nF";
  }
  table.append(4, '\0');  // the innermost, empty
  return table;
}

class HostileBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    amqp::SetInvocationPath("worker");
    t_exempt = true;
  }

  void TearDown() override { g_watching = false; }

  // Runs the consumer and plays the broker up to consume-ok; then the test
  // sends its frames. Allocations are watched from there on.
  void StartUp(std::uint32_t frame_max = kFrameMax) {
    bound = (frame_max == 0 || frame_max > kClientFrameBound ? kClientFrameBound : frame_max) + kSpareRoom;
    config.RabbitMQURL = broker.URL();
    config.RabbitMQQueue = "weather";
    done = std::async(std::launch::async, [this] { return StartConsumer(config, service); });
    auto accepted = broker.Accept();
    ASSERT_TRUE(accepted);
    peer.emplace(std::move(*accepted));
    ASSERT_TRUE(peer->Handshake(amqp_test::TuneValues{2047, frame_max, 60}));
    ASSERT_TRUE(peer->OpenChannel(1));
    auto declare = peer->NextMethod();
    ASSERT_TRUE(declare && std::holds_alternative<amqp::QueueDeclare>(*declare));
    peer->SendMethod(1, amqp::QueueDeclareOk{"weather", 0, 0});
    auto consume = peer->NextMethod();
    ASSERT_TRUE(consume && std::holds_alternative<amqp::BasicConsume>(*consume));
    tag = std::get<amqp::BasicConsume>(*consume).consumer_tag;
    peer->SendMethod(1, amqp::BasicConsumeOk{tag});
    g_largest = 0;
    g_watching = true;
  }

  // The consumer must return no error soon after the connection is gone,
  // having sent no acknowledgement for anything it did not process.
  void ExpectStreamEnded() {
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "the consumer still runs";
    g_watching = false;
    auto status = done.get();
    EXPECT_TRUE(status) << status.error().Text();
    EXPECT_LE(g_largest.load(), bound) << "one allocation beyond the frame-max bound";
  }

  // Every frame the worker sent until it closed its end.
  std::vector<amqp_test::RawFrame> Remaining() {
    std::vector<amqp_test::RawFrame> frames;
    while (auto frame = peer->Next(3s)) frames.push_back(*frame);
    return frames;
  }

  FakeBroker broker;
  std::optional<Peer> peer;
  Config config;
  CountingAPIClient api;
  WeatherService service{api};
  std::future<base::Status> done;
  std::string tag;
  std::size_t bound = 0;
};

// A frame past frame-max is malformed: the connection is given up (no close
// exchange), whatever size the frame claims.
TEST_F(HostileBroker, FramesPastFrameMaxEndTheStreamWithoutAllocatingThem) {
  for (std::uint32_t size : {kFrameMax - 7, kFrameMax, 0x7FFFFFFFu, 0xFFFFFFF0u}) {
    SCOPED_TRACE(size);
    StartUp();
    if (HasFatalFailure()) return;
    peer->Send(DeliverFrame(tag, 1) + HeaderFrame(10) + FrameHead(amqp::kFrameBody, 1, size) + std::string(1000, 'x'));
    ExpectStreamEnded();
    EXPECT_EQ(api.sent, 0);
    for (const auto& frame : Remaining()) EXPECT_EQ(frame.type, amqp::kFrameHeartbeat);
    peer.reset();
  }
}

// A broker that allows itself frames of 4 GB and announces one: the client
// reads no frame beyond its own bound, so it never makes room for it.
TEST_F(HostileBroker, BrokerFrameMaxBeyondTheClientsBoundIsNotTrusted) {
  for (std::uint32_t frame_max : {0u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(frame_max);
    StartUp(frame_max);
    if (HasFatalFailure()) return;
    peer->Send(DeliverFrame(tag, 1) + HeaderFrame(10) + FrameHead(amqp::kFrameBody, 1, 0xFFFFFFF0u) +
               std::string(1000, 'x'));
    std::this_thread::sleep_for(300ms);
    peer->CloseSocket();
    ExpectStreamEnded();
    EXPECT_EQ(api.sent, 0);
    peer.reset();
  }
}

// A content header that announces a body of 2^62 bytes: the body grows only
// as its frames come, and the stream ends when the connection goes.
TEST_F(HostileBroker, HugeBodySizeIsNotReservedUpFront) {
  StartUp();
  if (HasFatalFailure()) return;
  peer->Send(DeliverFrame(tag, 1) + HeaderFrame(std::uint64_t{1} << 62) + BodyFrame(std::string(1000, 'x')));
  std::this_thread::sleep_for(200ms);
  peer->CloseSocket();
  ExpectStreamEnded();
  EXPECT_EQ(api.sent, 0);
}

// Body frames that carry more than the content header announced: no crash,
// no over-read, and the stream still ends cleanly.
TEST_F(HostileBroker, BodyLongerThanAnnouncedDoesNotCrash) {
  StartUp();
  if (HasFatalFailure()) return;
  std::string body = chaos::ReadingBody(2);
  peer->Send(DeliverFrame(tag, 1) + HeaderFrame(10) + BodyFrame(body) + BodyFrame(body));
  std::this_thread::sleep_for(300ms);
  peer->CloseSocket();
  ExpectStreamEnded();
}

// Tables nested past any sane depth: in a delivery's properties they are
// never read, so the reading goes through; in connection.start the
// connection is refused without exhausting the stack.
TEST_F(HostileBroker, DeeplyNestedTablesNeitherCrashNorBlockADelivery) {
  StartUp();
  if (HasFatalFailure()) return;
  std::string body = chaos::ReadingBody(1);
  std::string headers = NestedHeaders(15000);
  ASSERT_LT(headers.size() + 64, kFrameMax);
  peer->Send(DeliverFrame(tag, 1) + HeaderFrame(body.size(), 0x2000, headers) + BodyFrame(body));
  auto answer = peer->NextMethod();
  ASSERT_TRUE(answer && std::holds_alternative<amqp::BasicAck>(*answer)) << (answer ? amqp::NameOf(*answer) : "none");
  EXPECT_EQ(api.sent, 1);
  peer->CloseSocket();
  ExpectStreamEnded();

  // The same nesting in the broker's server properties.
  FakeBroker second;
  Config bad = config;
  bad.RabbitMQURL = second.URL();
  auto start = std::async(std::launch::async, [&] { return StartConsumer(bad, service); });
  auto accepted = second.Accept();
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(accepted->ReadBytes(8));
  std::string args = std::string("\x00\x09", 2) + NestedHeaders(20000);
  std::string mechanisms = "PLAIN";
  for (std::string_view text : {std::string_view(mechanisms), std::string_view("en_US")}) {
    for (int shift = 24; shift >= 0; shift -= 8) args += static_cast<char>(text.size() >> shift);
    args += text;
  }
  accepted->Send(Frame(amqp::kFrameMethod, 0, std::string("\x00\x0a\x00\x0a", 4) + args));
  ASSERT_EQ(start.wait_for(10s), std::future_status::ready);
  auto status = start.get();
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Text().starts_with("falha ao conectar no RabbitMQ: ")) << status.error().Text();
}

// A delivery cut after every byte, then the connection lost: the cut
// delivery never reaches the API and is never acknowledged; the whole one is
// processed and acknowledged.
TEST_F(HostileBroker, DeliveryCutAtEveryByteIsDroppedAndTheStreamEnds) {
  const std::string body = chaos::ReadingBody(7);
  std::size_t length = 1;  // of the delivery, once the consumer tag is known
  for (std::size_t cut = 0; cut <= length; ++cut) {
    SCOPED_TRACE(cut);
    api.sent = 0;
    StartUp();
    if (HasFatalFailure()) return;
    // Each connection has a consumer tag of its own.
    const std::string delivery = DeliverFrame(tag, 1) + HeaderFrame(body.size()) +
                                 BodyFrame(body.substr(0, 40)) + BodyFrame(body.substr(40));
    length = delivery.size();
    peer->Send(delivery.substr(0, cut));
    if (cut == length) {
      auto answer = peer->NextMethod();
      ASSERT_TRUE(answer && std::holds_alternative<amqp::BasicAck>(*answer))
          << (answer ? amqp::NameOf(*answer) : "no method") << ", sent " << api.sent;
    }
    peer->CloseSocket();
    ExpectStreamEnded();
    EXPECT_EQ(api.sent, cut == length ? 1 : 0);
    peer.reset();
  }
}

}  // namespace
}  // namespace worker
