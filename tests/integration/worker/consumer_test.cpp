// The consumer against the scripted fake broker: start-up, the delivery
// loop's answers, the end, and the close order, frame by frame.
#include "internal/worker/consumer.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "internal/amqp/connection.h"
#include "tests/integration/worker/stderr_capture.h"
#include "tests/support/amqp/fake_broker.h"

namespace worker {
namespace {

using namespace std::chrono_literals;
using amqp_test::FakeBroker;
using amqp_test::Peer;
using worker_test::Messages;
using worker_test::StderrCapture;

constexpr char kValid[] =
    R"({"cityName":"Recife","cityQueryKey":"recife","temperature":29.5,"humidity":70,)"
    R"("windSpeed":3.2,"recordedAt":"2024-05-01T12:00:00Z"})";

class RecordingAPIClient : public WeatherAPIClient {
 public:
  base::Status SendWeatherLog(WeatherPayload payload) override {
    std::future<void> wait;
    {
      std::lock_guard lock(mutex);
      sent.push_back(payload);
      if (gate) wait = gate->get_future();
    }
    if (wait.valid()) wait.wait();
    if (payload.CityName == "Falha") return base::Fail("API respondeu com status 500");
    return {};
  }
  std::mutex mutex;
  std::vector<WeatherPayload> sent;
  std::optional<std::promise<void>> gate;
};

template <class T>
T MethodAs(std::optional<amqp::Method> method) {
  if (!method || !std::holds_alternative<T>(*method)) {
    ADD_FAILURE() << "unexpected method " << (method ? amqp::NameOf(*method) : "none");
    return T{};
  }
  return std::get<T>(*method);
}

class ConsumerWire : public ::testing::Test {
 protected:
  void SetUp() override { amqp::SetInvocationPath("worker"); }

  std::future<base::Status> Run(std::string_view query = "") {
    config.RabbitMQURL = broker.URL(query);
    config.RabbitMQQueue = "weather";
    return std::async(std::launch::async, [this] { return StartConsumer(config, service); });
  }

  // Broker side of start-up up to consume-ok; returns the consumer tag.
  std::string AcceptUpToConsume() {
    auto accepted = broker.Accept();
    EXPECT_TRUE(accepted);
    peer.emplace(std::move(*accepted));
    EXPECT_TRUE(peer->Handshake());
    EXPECT_TRUE(peer->OpenChannel(1));
    EXPECT_EQ(MethodAs<amqp::QueueDeclare>(peer->NextMethod()),
              (amqp::QueueDeclare{"weather", false, true, false, false, false, {}}));
    peer->SendMethod(1, amqp::QueueDeclareOk{"weather", 0, 0});
    auto consume = MethodAs<amqp::BasicConsume>(peer->NextMethod());
    EXPECT_EQ(consume.queue, "weather");
    EXPECT_FALSE(consume.no_ack);
    EXPECT_FALSE(consume.no_local);
    EXPECT_FALSE(consume.exclusive);
    EXPECT_FALSE(consume.no_wait);
    EXPECT_TRUE(consume.arguments.entries.empty());
    peer->SendMethod(1, amqp::BasicConsumeOk{consume.consumer_tag});
    return consume.consumer_tag;
  }

  void ExpectCloses() {
    std::uint16_t on = 9;
    EXPECT_EQ(MethodAs<amqp::ChannelClose>(peer->NextMethod(&on)), (amqp::ChannelClose{200, "", 0, 0}));
    EXPECT_EQ(on, 1);
    peer->SendMethod(1, amqp::ChannelCloseOk{});
    EXPECT_EQ(MethodAs<amqp::ConnectionClose>(peer->NextMethod(&on)), (amqp::ConnectionClose{200, "kthxbai", 0, 0}));
    EXPECT_EQ(on, 0);
    peer->SendMethod(0, amqp::ConnectionCloseOk{});
    EXPECT_TRUE(peer->WaitEOF());
  }

  FakeBroker broker;
  std::optional<Peer> peer;
  Config config;
  RecordingAPIClient api;
  WeatherService service{api};
};

TEST_F(ConsumerWire, EachDeliveryIsAnsweredThenTheStreamEndsCleanly) {
  StderrCapture log;
  auto done = Run();
  std::string tag = AcceptUpToConsume();
  EXPECT_TRUE(tag.starts_with("ctag-worker-")) << tag;

  std::string failing = kValid;
  failing.replace(failing.find("Recife"), 6, "Falha");
  peer->SendMessage(1, tag, 1, kValid);
  peer->SendMessage(1, tag, 2, "");                // does not decode
  peer->SendMessage(1, tag, 3, "null");            // decodes, fails the first check
  peer->SendMessage(1, tag, 4, failing);           // the API refuses it
  peer->SendMessage(1, tag, 5, "{\"cityName\":");  // cut short
  peer->SendMessage(1, tag, 6, kValid);
  peer->SendMethod(1, amqp::BasicCancel{tag, true});

  EXPECT_EQ(MethodAs<amqp::BasicAck>(peer->NextMethod()), (amqp::BasicAck{1, false}));
  EXPECT_EQ(MethodAs<amqp::BasicNack>(peer->NextMethod()), (amqp::BasicNack{2, false, false}));
  EXPECT_EQ(MethodAs<amqp::BasicNack>(peer->NextMethod()), (amqp::BasicNack{3, false, true}));
  EXPECT_EQ(MethodAs<amqp::BasicNack>(peer->NextMethod()), (amqp::BasicNack{4, false, true}));
  EXPECT_EQ(MethodAs<amqp::BasicNack>(peer->NextMethod()), (amqp::BasicNack{5, false, false}));
  EXPECT_EQ(MethodAs<amqp::BasicAck>(peer->NextMethod()), (amqp::BasicAck{6, false}));
  ExpectCloses();
  auto status = done.get();
  EXPECT_TRUE(status) << status.error().Text();

  std::vector<std::string> lines = Messages(log.Text());
  ASSERT_EQ(lines.size(), 6u) << log.Text();
  EXPECT_EQ(lines[0], "Worker aguardando mensagens na fila weather...");
  EXPECT_TRUE(lines[1].starts_with("Erro ao desserializar mensagem da fila: ")) << lines[1];
  EXPECT_EQ(lines[2], "Erro ao processar mensagem: cityName vazio no payload");
  EXPECT_EQ(lines[3], "Erro ao processar mensagem: API respondeu com status 500");
  EXPECT_TRUE(lines[4].starts_with("Erro ao desserializar mensagem da fila: ")) << lines[4];
  EXPECT_EQ(lines[5], "Canal de consumo fechado.");
  ASSERT_EQ(api.sent.size(), 3u);
  EXPECT_EQ(api.sent[0].CityName, "Recife");
  EXPECT_EQ(api.sent[0].Humidity, 70);
}

// The broker keeps the connection alive with heartbeats but never answers
// channel.close: the wait ends at the connect limit (longer here than 1.5
// heartbeat intervals), the connection is given up, and the worker returns
// as for any ended stream.
TEST_F(ConsumerWire, ABrokerThatNeverAnswersTheCloseStillLetsTheWorkerReturn) {
  StderrCapture log;
  auto done = Run("?heartbeat=1&connection_timeout=2000");
  std::string tag = AcceptUpToConsume();
  peer->SendMethod(1, amqp::BasicCancel{tag, true});
  std::uint16_t on = 9;
  EXPECT_EQ(MethodAs<amqp::ChannelClose>(peer->NextMethod(&on)), (amqp::ChannelClose{200, "", 0, 0}));
  std::string beat;
  amqp::AppendHeartbeatFrame(beat);
  auto until = std::chrono::steady_clock::now() + 10s;
  while (done.wait_for(200ms) != std::future_status::ready && std::chrono::steady_clock::now() < until) {
    peer->Send(beat);
  }
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready) << "StartConsumer is still waiting for channel.close-ok";
  auto status = done.get();
  EXPECT_TRUE(status) << status.error().Text();
  // Given up, not closed: no connection.close went out before the socket closed.
  while (auto frame = peer->Next(2s)) EXPECT_EQ(frame->type, amqp::kFrameHeartbeat);
  std::vector<std::string> lines = Messages(log.Text());
  ASSERT_EQ(lines.size(), 2u) << log.Text();
  EXPECT_EQ(lines[1], "Canal de consumo fechado.");
}

TEST_F(ConsumerWire, AckAfterTheConnectionWentAwayIsLoggedAndNothingIsClosed) {
  api.gate.emplace();
  StderrCapture log;
  auto done = Run();
  std::string tag = AcceptUpToConsume();
  peer->SendMessage(1, tag, 1, kValid);
  // The loop is inside ProcessMessage; the broker closes the connection.
  while (true) {
    std::lock_guard lock(api.mutex);
    if (!api.sent.empty()) break;
  }
  peer->SendMethod(0, amqp::ConnectionClose{320, "CONNECTION_FORCED - shutdown", 0, 0});
  EXPECT_EQ(MethodAs<amqp::ConnectionCloseOk>(peer->NextMethod()), amqp::ConnectionCloseOk{});
  api.gate->set_value();
  EXPECT_TRUE(peer->WaitEOF());
  auto status = done.get();
  EXPECT_TRUE(status);
  std::vector<std::string> lines = Messages(log.Text());
  ASSERT_EQ(lines.size(), 3u) << log.Text();
  EXPECT_EQ(lines[1], "Erro ao confirmar ack da mensagem: Exception (504) Reason: \"channel/connection is not open\"");
  EXPECT_EQ(lines[2], "Canal de consumo fechado.");
}

TEST_F(ConsumerWire, StartUpFailuresCloseInOrderThenReturnTheError) {
  struct Case {
    std::string name;
    std::function<void(Peer&)> broker;  // after the handshake
    std::string error;
  };
  const std::vector<Case> cases = {
      {"channel refused",
       [](Peer& p) {
         p.NextMethod();
         p.SendMethod(0, amqp::ConnectionClose{504, "CHANNEL_ERROR - second 'channel.open' seen", 20, 10});
         EXPECT_EQ(MethodAs<amqp::ConnectionCloseOk>(p.NextMethod()), amqp::ConnectionCloseOk{});
         EXPECT_TRUE(p.WaitEOF());
       },
       "falha ao abrir canal no RabbitMQ: Exception (504) Reason: \"CHANNEL_ERROR - second 'channel.open' seen\""},
      {"declare refused",
       [](Peer& p) {
         EXPECT_TRUE(p.OpenChannel(1));
         p.NextMethod();
         p.SendMethod(1, amqp::ChannelClose{406, "PRECONDITION_FAILED - inequivalent arg 'durable'", 50, 10});
         EXPECT_EQ(MethodAs<amqp::ChannelCloseOk>(p.NextMethod()), amqp::ChannelCloseOk{});
         // No channel.close for the closed channel; the connection closes.
         EXPECT_EQ(MethodAs<amqp::ConnectionClose>(p.NextMethod()), (amqp::ConnectionClose{200, "kthxbai", 0, 0}));
         p.SendMethod(0, amqp::ConnectionCloseOk{});
         EXPECT_TRUE(p.WaitEOF());
       },
       "falha ao declarar fila weather: Exception (406) Reason: \"PRECONDITION_FAILED - inequivalent arg "
       "'durable'\""},
      {"consume refused",
       [](Peer& p) {
         EXPECT_TRUE(p.OpenChannel(1));
         p.NextMethod();
         p.SendMethod(1, amqp::QueueDeclareOk{"weather", 0, 0});
         p.NextMethod();
         p.SendMethod(1, amqp::ChannelClose{403, "ACCESS_REFUSED - no read access", 60, 20});
         EXPECT_EQ(MethodAs<amqp::ChannelCloseOk>(p.NextMethod()), amqp::ChannelCloseOk{});
         EXPECT_EQ(MethodAs<amqp::ConnectionClose>(p.NextMethod()), (amqp::ConnectionClose{200, "kthxbai", 0, 0}));
         p.SendMethod(0, amqp::ConnectionCloseOk{});
         EXPECT_TRUE(p.WaitEOF());
       },
       "falha ao registrar consumer na fila weather: Exception (403) Reason: \"ACCESS_REFUSED - no read access\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = Run();
    auto accepted = broker.Accept();
    ASSERT_TRUE(accepted);
    ASSERT_TRUE(accepted->Handshake());
    c.broker(*accepted);
    auto status = done.get();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Text(), c.error);
  }
}

TEST_F(ConsumerWire, ConnectFailures) {
  config.RabbitMQQueue = "weather";
  config.RabbitMQURL = "http://127.0.0.1/";
  auto status = StartConsumer(config, service);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(), "falha ao conectar no RabbitMQ: AMQP scheme must be either 'amqp://' or 'amqps://'");
  config.RabbitMQURL = "amqp://guest:guest@127.0.0.1:1/";
  status = StartConsumer(config, service);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(),
            "falha ao conectar no RabbitMQ: dial tcp 127.0.0.1:1: " + amqp_test::ConnectionRefusedText());
  config.RabbitMQURL = broker.URL();
  config.RabbitMQQueue = std::string(256, 'q');
  auto long_name = std::async(std::launch::async, [&] { return StartConsumer(config, service); });
  auto accepted = broker.Accept();
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(accepted->Handshake());
  ASSERT_TRUE(accepted->OpenChannel(1));
  // Refused before anything is sent: the next frames are the closes.
  EXPECT_EQ(MethodAs<amqp::ChannelClose>(accepted->NextMethod()), (amqp::ChannelClose{200, "", 0, 0}));
  accepted->SendMethod(1, amqp::ChannelCloseOk{});
  EXPECT_EQ(MethodAs<amqp::ConnectionClose>(accepted->NextMethod()), (amqp::ConnectionClose{200, "kthxbai", 0, 0}));
  accepted->SendMethod(0, amqp::ConnectionCloseOk{});
  status = long_name.get();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(),
            "falha ao declarar fila " + std::string(256, 'q') + ": queue name of 256 bytes does not fit in 255 bytes");
}

}  // namespace
}  // namespace worker
