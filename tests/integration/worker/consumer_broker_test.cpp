// The consumer against the private RabbitMQ node.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "internal/amqp/connection.h"
#include "internal/worker/consumer.h"
#include "tests/integration/worker/stderr_capture.h"
#include "tests/support/broker/amqp_test_client.h"
#include "tests/support/broker/test_broker.h"

namespace worker {
namespace {

using namespace std::chrono_literals;
using test_broker::AmqpTestClient;
using test_broker::UniqueName;
using worker_test::Messages;
using worker_test::StderrCapture;

std::string Reading(int n) {
  return R"({"cityName":"Recife","cityQueryKey":"recife","temperature":)" + std::to_string(20 + n) +
         R"(,"humidity":70,"windSpeed":3.2,"recordedAt":"2024-05-01T12:00:00Z"})";
}

// Takes every reading; the first call can be held until the test lets it go,
// and every call can be made slow.
class HeldAPIClient : public WeatherAPIClient {
 public:
  base::Status SendWeatherLog(WeatherPayload payload) override {
    std::shared_future<void> hold;
    {
      std::lock_guard lock(mutex_);
      temperatures_.push_back(payload.Temperature);
      if (temperatures_.size() == 1) {
        first_.set_value();
        hold = release_.get_future().share();
      }
    }
    if (hold.valid()) hold.wait();
    std::this_thread::sleep_for(delay);
    return {};
  }
  void WaitFirst() { first_.get_future().wait(); }
  void Release() { release_.set_value(); }
  std::vector<double> Temperatures() {
    std::lock_guard lock(mutex_);
    return temperatures_;
  }
  std::chrono::milliseconds delay{0};

 private:
  std::mutex mutex_;
  std::vector<double> temperatures_;
  std::promise<void> first_;
  std::promise<void> release_;
};

class ConsumerBroker : public test_broker::BrokerTest {
 protected:
  void SetUp() override {
    BrokerTest::SetUp();
    amqp::SetInvocationPath("worker");
    queue = UniqueName();
    auto client = AmqpTestClient::Connect(broker());
    ASSERT_TRUE(client) << client.error().Text();
    inspector.emplace(std::move(*client));
    config.RabbitMQURL = broker().URL();
    config.RabbitMQQueue = queue;
  }
  void TearDown() override {
    if (inspector) (void)inspector->DeleteQueue(queue);
  }

  std::future<base::Status> Run() {
    return std::async(std::launch::async, [this] { return StartConsumer(config, service); });
  }

  // The name under which the broker lists the connection consuming `queue`.
  std::string ConnectionOfConsumer() {
    for (int attempt = 0; attempt < 50; ++attempt) {
      auto consumers = broker().CtlRows({"list_consumers", "queue_name", "channel_pid"});
      auto channels = broker().CtlRows({"list_channels", "pid", "connection"});
      auto connections = broker().CtlRows({"list_connections", "pid", "name"});
      if (consumers && channels && connections) {
        for (auto& consumer : *consumers) {
          if (consumer.size() < 2 || consumer[0] != queue) continue;
          for (auto& channel : *channels) {
            if (channel.size() < 2 || channel[0] != consumer[1]) continue;
            for (auto& connection : *connections) {
              if (connection.size() >= 2 && connection[0] == channel[1]) return connection[1];
            }
          }
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    return "";
  }

  std::string queue;
  std::optional<AmqpTestClient> inspector;
  Config config;
  HeldAPIClient api;
  WeatherService service{api};
};

TEST_F(ConsumerBroker, DeletedQueueStillProcessesWhatIsBufferedThenEnds) {
  ASSERT_TRUE(inspector->DeclareQueue(queue));
  std::vector<std::string> bodies;
  for (int n = 0; n < 5; ++n) bodies.push_back(Reading(n));
  ASSERT_TRUE(inspector->PublishMany(queue, bodies));
  StderrCapture log;
  auto done = Run();
  api.WaitFirst();
  // Every message is with the consumer by now (no prefetch limit).
  auto tags = broker().CtlRows({"list_consumers", "queue_name", "consumer_tag"});
  ASSERT_TRUE(tags);
  std::string tag;
  for (auto& row : *tags) {
    if (row.size() >= 2 && row[0] == queue) tag = row[1];
  }
  EXPECT_TRUE(tag.starts_with("ctag-worker-")) << tag;
  ASSERT_TRUE(inspector->DeleteQueue(queue));
  api.Release();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  auto status = done.get();
  EXPECT_TRUE(status) << status.error().Text();
  EXPECT_EQ(api.Temperatures(), (std::vector<double>{20, 21, 22, 23, 24}));
  std::vector<std::string> lines = Messages(log.Text());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Worker aguardando mensagens na fila " + queue + "...");
  EXPECT_EQ(lines.back(), "Canal de consumo fechado.");
}

TEST_F(ConsumerBroker, ClosedConnectionEndsTheLoopCleanly) {
  ASSERT_TRUE(inspector->DeclareQueue(queue));
  ASSERT_TRUE(inspector->Publish(queue, Reading(1)));
  StderrCapture log;
  auto done = Run();
  api.WaitFirst();
  std::string name = ConnectionOfConsumer();
  ASSERT_FALSE(name.empty());
  ASSERT_TRUE(broker().Ctl({"close_connection", name, "closed by the test"}));
  api.Release();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  std::vector<std::string> lines = Messages(log.Text());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Canal de consumo fechado.");
  // The reading was never acknowledged: it is back in the queue.
  auto counts = inspector->Counts(queue);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->messages, 1u);
}

TEST_F(ConsumerBroker, HeartbeatsKeepTheConnectionWhileTheLoopIsBusy) {
  config.RabbitMQURL = broker().URL() + "?heartbeat=2";
  ASSERT_TRUE(inspector->DeclareQueue(queue));
  ASSERT_TRUE(inspector->PublishMany(queue, {Reading(1), Reading(2)}));
  api.delay = 4900ms;
  StderrCapture log;
  auto done = Run();
  api.WaitFirst();
  api.Release();
  // Both readings processed and acknowledged over the same connection.
  for (int attempt = 0; attempt < 200; ++attempt) {
    auto counts = inspector->Counts(queue);
    ASSERT_TRUE(counts);
    if (api.Temperatures().size() == 2 && counts->messages == 0) {
      auto unacked = broker().CtlRows({"list_queues", "name", "messages_unacknowledged"});
      ASSERT_TRUE(unacked);
      bool settled = false;
      for (auto& row : *unacked) settled |= row.size() >= 2 && row[0] == queue && row[1] == "0";
      if (settled) break;
    }
    std::this_thread::sleep_for(100ms);
  }
  std::string name = ConnectionOfConsumer();
  ASSERT_FALSE(name.empty()) << "the broker dropped the connection";
  ASSERT_TRUE(broker().Ctl({"close_connection", name, "done"}));
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  std::vector<std::string> lines = Messages(log.Text());
  ASSERT_EQ(lines.size(), 2u) << log.Text();  // no ack error in between
  EXPECT_EQ(lines.back(), "Canal de consumo fechado.");
  auto counts = inspector->Counts(queue);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->messages, 0u);
}

TEST_F(ConsumerBroker, DeclarationRefusedClosesBeforeReturning) {
  ASSERT_TRUE(inspector->DeclareQueue(queue, test_broker::QueueOptions{.durable = false}));
  config.RabbitMQURL = broker().URL(broker().vhost_extra);
  // The queue lives in "/"; declare it in the extra vhost too, differently.
  auto other = AmqpTestClient::Connect(broker(), AmqpTestClient::Options{.vhost = broker().vhost_extra});
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->DeclareQueue(queue, test_broker::QueueOptions{.durable = false}));
  auto status = StartConsumer(config, service);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Text().starts_with(
      "falha ao declarar fila " + queue +
      ": Exception (406) Reason: \"PRECONDITION_FAILED - inequivalent arg 'durable' for queue '" + queue + "'"))
      << status.error().Text();
  // By the time the error is back the broker has no connection from us in that vhost.
  auto connections = broker().CtlRows({"list_connections", "vhost", "client_properties"});
  ASSERT_TRUE(connections);
  for (auto& row : *connections) {
    if (row.size() >= 2 && row[0] == broker().vhost_extra) {
      EXPECT_EQ(row[1].find("AMQP 0.9.1 Client"), std::string::npos) << row[1];
    }
  }
  EXPECT_TRUE(other->DeleteQueue(queue));
}

}  // namespace
}  // namespace worker
