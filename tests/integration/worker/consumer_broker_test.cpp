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
  void Release() {
    std::lock_guard lock(mutex_);
    if (!released_) release_.set_value();
    released_ = true;
  }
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
  bool released_ = false;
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

  // The consumer runs on its own thread; a test that fails half-way must not
  // leave it running, so the queue is deleted (which ends the stream) before
  // the future is waited for.
  std::future<base::Status> Run() {
    return std::async(std::launch::async, [this] { return StartConsumer(config, service); });
  }
  struct Ender {
    ConsumerBroker* test;
    std::future<base::Status>* done;
    ~Ender() {
      test->api.Release();
      if (done->valid() && done->wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        (void)test->inspector->DeleteQueue(test->queue);
        (void)test->inspector->DeleteQueue(test->queue);
      }
    }
  };

  // The broker's process id of the connection consuming `queue` (what
  // close_connection takes), or "" when there is none.
  std::string ConnectionOfConsumer() {
    for (int attempt = 0; attempt < 50; ++attempt) {
      auto consumers = broker().CtlRows({"list_consumers", "queue_name", "channel_pid"});
      auto channels = broker().CtlRows({"list_channels", "pid", "connection"});
      if (consumers && channels) {
        for (auto& consumer : *consumers) {
          if (consumer.size() < 2 || consumer[0] != queue) continue;
          for (auto& channel : *channels) {
            if (channel.size() >= 2 && channel[0] == consumer[1]) return channel[1];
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
  Ender ender{this, &done};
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
  // Every buffered reading was answered without an error: the waiting line,
  // then straight to the end.
  ASSERT_EQ(lines.size(), 2u) << log.Text();
  EXPECT_EQ(lines.front(), "Worker aguardando mensagens na fila " + queue + "...");
  EXPECT_EQ(lines.back(), "Canal de consumo fechado.");
}

TEST_F(ConsumerBroker, ClosedConnectionEndsTheLoopCleanly) {
  ASSERT_TRUE(inspector->DeclareQueue(queue));
  ASSERT_TRUE(inspector->Publish(queue, Reading(1)));
  StderrCapture log;
  auto done = Run();
  Ender ender{this, &done};
  api.WaitFirst();
  std::string pid = ConnectionOfConsumer();
  ASSERT_FALSE(pid.empty());
  auto closed = broker().Ctl({"close_connection", pid, "closed by the test"});
  ASSERT_TRUE(closed) << closed.error().Text();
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
  Ender ender{this, &done};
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
  std::string pid = ConnectionOfConsumer();
  ASSERT_FALSE(pid.empty()) << "the broker dropped the connection";
  auto closed = broker().Ctl({"close_connection", pid, "done"});
  ASSERT_TRUE(closed) << closed.error().Text();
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
  // In the extra vhost, so that the connection check below sees only this test.
  config.RabbitMQURL = broker().URL(broker().vhost_extra);
  AmqpTestClient::Options options;
  options.vhost = broker().vhost_extra;
  auto other = AmqpTestClient::Connect(broker(), options);
  ASSERT_TRUE(other) << other.error().Text();
  test_broker::QueueOptions transient;
  transient.durable = false;
  ASSERT_TRUE(other->DeclareQueue(queue, transient));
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
