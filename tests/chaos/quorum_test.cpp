// A quorum queue under refusals and kills. Since RabbitMQ 4.0 a quorum queue
// has a delivery limit of 20 unless a policy says otherwise; every return of
// a reading counts toward it (until 4.3 a basic.nack with requeue counts, a
// delivery left unacknowledged by a dead connection always), and past it
// the broker drops the reading without a word. The worker returns a refused
// reading at once, so an API that refuses for a few seconds sends every
// queued reading past the limit. The same run is made three times: with the
// policy the README gives (`delivery-limit` -1), where nothing may be lost;
// without a policy, where readings must be lost, or the run shows nothing;
// and with the README's dead-letter policy, where every reading the API did
// not take must wait in the dead-letter queue. Each prints a figures line
// ("chaos quorum-unlimited: ...", "chaos quorum-default-limit: ...",
// "chaos quorum-dead-letter: ...").
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <ostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/format.h"
#include "tests/chaos/chaos_test_util.h"
#include "tests/chaos/ledger.h"
#include "tests/chaos/recording_api.h"
#include "tests/chaos/relay.h"
#include "tests/chaos/supervised_copy.h"
#include "tests/support/broker/amqp_test_client.h"
#include "tests/support/broker/test_broker.h"

namespace chaos {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The policies the README gives operators, word for word but for the
// queue's name.
constexpr const char* kUnlimitedName = "weather-no-delivery-limit";
constexpr const char* kUnlimitedDefinition = R"({"delivery-limit": -1})";
constexpr const char* kDeadLetterName = "weather-dead-letter";
std::string DeadLetterDefinition(const std::string& queue) {
  return R"({"delivery-limit": 20, "dead-letter-exchange": "", "dead-letter-routing-key": ")" + queue +
         R"(.dead"})";
}

constexpr std::size_t kReadings = 1000;
// Deliveries of one message a quorum queue allows under RabbitMQ 4's
// default delivery limit of 20 returns.
constexpr int kDefaultDeliveries = 21;
constexpr auto kRefusing = 3s;
// A short RestartSec, so that the kills fall while the API refuses and the
// case stays short; how the broker counts does not depend on the delay.
constexpr auto kRestartDelay = 200ms;

enum class Remedy { kNone, kUnlimited, kDeadLetter };

struct Variant {
  const char* figures_name;
  Remedy remedy;
};

void PrintTo(const Variant& variant, std::ostream* out) { *out << variant.figures_name; }

class QuorumDeliveryLimitTest : public test_broker::BrokerTest, public ::testing::WithParamInterface<Variant> {
 protected:
  void SetUp() override {
    BrokerTest::SetUp();
    if (HasFatalFailure()) return;
    if (broker().VersionMajor() < 4) {
      GTEST_SKIP() << "RabbitMQ " << (broker().version.empty() ? "of unknown version" : broker().version)
                   << ": before 4.0 a quorum queue has no delivery limit unless a policy sets one; "
                      "run against RabbitMQ 4 (BROKER_ROOT) to see the hazard and its remedy";
    }
    vhost_ = test_broker::UniqueName("quorum");
    queue_ = test_broker::UniqueName("quorum");
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"add_vhost", vhost_, "--default-queue-type", "quorum"},
             {"set_permissions", "-p", vhost_, broker().user, ".*", ".*", ".*"}}) {
      ASSERT_OK(broker().Ctl(args));
    }
    vhost_made_ = true;
    switch (GetParam().remedy) {
      case Remedy::kNone:
        break;
      case Remedy::kUnlimited:
        ASSERT_OK(broker().Ctl(
            {"set_policy", "-p", vhost_, "--apply-to", "quorum_queues", kUnlimitedName, ".*", kUnlimitedDefinition}));
        break;
      case Remedy::kDeadLetter:
        ASSERT_OK(broker().Ctl({"set_policy", "-p", vhost_, "--apply-to", "quorum_queues", kDeadLetterName,
                                "^" + queue_ + "$", DeadLetterDefinition(queue_)}));
        break;
    }
    std::filesystem::create_directories(CHAOS_LOG_DIR);
    log_file_ = std::string(CHAOS_LOG_DIR) + "/quorum-" + GetParam().figures_name + ".log";
    std::filesystem::remove(log_file_);
    RecordProperty("worker_log", log_file_);
  }

  void TearDown() override {
    if (HasFailure()) std::cout << "worker log " << log_file_ << "\n";
    // The vhost goes with its queue and policy.
    if (vhost_made_) {
      EXPECT_TRUE(broker().Ctl({"delete_vhost", vhost_}).has_value());
    }
  }

  // The queue's row in `list_queues name type policy messages`, as an
  // operator would look it up: messages counts ready and unacknowledged.
  std::vector<std::string> QueueRow(const std::string& queue) const {
    auto rows = broker().CtlRows({"list_queues", "-p", vhost_, "name", "type", "policy", "messages"});
    if (rows) {
      for (const auto& row : *rows) {
        if (!row.empty() && row[0] == queue) return row;
      }
    }
    return {};
  }

  std::string vhost_;
  std::string queue_;
  bool vhost_made_ = false;
  std::string log_file_;
};

// 1000 readings queued; the API refuses every post (500) for 3 s, and on
// until it has refused as many posts as 21 for every reading or nothing
// comes to refuse any more (a slow machine takes longer than 3 s to send
// the readings round 21 times); then it takes them (201, 2 ms each, so the
// drain takes a while). One copy, restarted after every exit, is killed
// with SIGKILL twice while the API refuses and once while it takes.
TEST_P(QuorumDeliveryLimitTest, RefusalsAndKillsOnAQuorumQueue) {
  const Variant variant = GetParam();
  const std::string& queue = queue_;
  const std::string dead_queue = queue + ".dead";
  test_broker::AmqpTestClient::Options options;
  options.vhost = vhost_;
  auto connected = test_broker::AmqpTestClient::Connect(broker(), options);
  ASSERT_OK(connected);
  test_broker::AmqpTestClient client = std::move(*connected);
  // The worker's own declaration: durable, no arguments.
  ASSERT_OK(client.DeclareQueue(queue));
  if (variant.remedy == Remedy::kDeadLetter) ASSERT_OK(client.DeclareQueue(dead_queue));
  std::vector<std::string> bodies;
  for (std::size_t id = 0; id < kReadings; ++id) bodies.push_back(ReadingBody(id));
  ASSERT_OK(client.PublishMany(queue, bodies));

  // What `rabbitmqctl list_queues` shows an operator checking the remedy.
  const auto row = QueueRow(queue);
  ASSERT_EQ(row.size(), 4u) << "no row for " << queue;
  EXPECT_EQ(row[1], "quorum");
  EXPECT_EQ(row[2], variant.remedy == Remedy::kUnlimited    ? kUnlimitedName
                    : variant.remedy == Remedy::kDeadLetter ? kDeadLetterName
                                                            : "");

  Ledger ledger(kReadings);
  auto posts_of = std::make_shared<std::vector<std::atomic<int>>>(kReadings);
  auto taken = std::make_shared<std::vector<std::atomic<bool>>>(kReadings);
  auto refusing = std::make_shared<std::atomic<bool>>(true);
  RecordingAPI api(ledger, [posts_of, taken, refusing](std::size_t id, std::uint64_t) {
    ++(*posts_of)[id];
    if (*refusing) return Answer{Answer::Kind::kStatus, 500, 0ms};
    (*taken)[id] = true;
    return Answer{Answer::Kind::kStatus, 201, 2ms};
  });
  Relay relay(ledger, static_cast<std::uint16_t>(broker().amqp_port));
  WorkerSettings settings{relay.Rewrite(broker().URL(vhost_), broker().amqp_port), queue, api.BaseURL(),
                          RecordingAPI::kEndpoint};

  auto copy = std::make_unique<SupervisedCopy>(settings, log_file_, kRestartDelay);
  ASSERT_TRUE(WaitFor([&] { return ledger.Counts().posts > 0; }, 30s)) << "no post reached the API";
  const auto first_post = Clock::now();
  std::size_t kills = 0;
  auto kill = [&] {
    copy->Kill();
    ++kills;
    return WaitFor([&] { return copy->exits().size() >= kills; }, 10s);
  };
  std::this_thread::sleep_until(first_post + 1s);
  ASSERT_TRUE(kill()) << "the first kill took no effect";
  std::this_thread::sleep_until(first_post + 2s);
  ASSERT_TRUE(kill()) << "the second kill took no effect";
  std::this_thread::sleep_until(first_post + kRefusing);
  std::size_t refused_before = SIZE_MAX;  // the first look is never quiet
  WaitFor(
      [&] {
        const std::size_t now = ledger.Counts().refused;
        const bool quiet = now == refused_before;
        refused_before = now;
        return now >= kDefaultDeliveries * kReadings || quiet;
      },
      120s, 1000ms);
  *refusing = false;
  const auto returned = Clock::now();
  const Figures at_return = ledger.Counts();
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(kill()) << "the third kill took no effect";
  ASSERT_TRUE(WaitFor([&] { return copy->starts() > static_cast<int>(kills); }, 10s)) << "no restart";

  // Drained: nothing ready in the queue, nothing held by the copy, and no
  // delivery for a second (a reading in a kill's return shows as neither).
  std::size_t deliveries_before = SIZE_MAX;
  const bool drained = WaitFor(
      [&] {
        const std::size_t deliveries = ledger.Counts().deliveries;
        const bool still = deliveries == deliveries_before;
        deliveries_before = deliveries;
        auto counts = client.Counts(queue);
        return still && counts && counts->messages == 0 && ledger.Outstanding(relay.current_connection()) == 0;
      },
      60s, 1000ms);
  const Figures figures = ledger.Snapshot();
  const std::string exits = DescribeExits(*copy);
  const auto exit_list = copy->exits();
  copy.reset();
  // How often the API saw each reading. Under the default limit a reading
  // is delivered at most 21 times (20 returns), so one posted more often
  // shows the policy in force; a lost one was posted 21 times less the
  // deliveries a kill took back before their post.
  int fewest_lost = 0;
  int most_lost = 0;
  std::size_t past_default_limit = 0;
  for (std::size_t id = 0; id < kReadings; ++id) {
    const int posts = (*posts_of)[id].load();
    if (posts > kDefaultDeliveries) ++past_default_limit;
    if ((*taken)[id]) continue;
    fewest_lost = fewest_lost == 0 ? posts : std::min(fewest_lost, posts);
    most_lost = std::max(most_lost, posts);
  }

  std::string line = FormatFigures(std::string("quorum-") + variant.figures_name, figures);
  line += base::Sprintf(" | refused_for_s=%.2f refused_while_down=%d kills=%d restart_delay_ms=%d "
                        "posts_per_lost_reading=%d..%d readings_past_default_limit=%d | %s",
                        std::chrono::duration<double>(returned - first_post).count(), at_return.refused, kills,
                        static_cast<int>(kRestartDelay.count()), fewest_lost, most_lost, past_default_limit, exits);
  std::cout << line << std::endl;
  RecordProperty("figures", line);
  ASSERT_TRUE(drained) << "the queue still holds readings: " << line;

  // The worker only ever returned readings; whatever went missing, the
  // broker dropped.
  EXPECT_EQ(figures.drops, 0u) << line;
  // Nor did it end on its own: every exit was a kill.
  for (const auto& exit : exit_list) EXPECT_EQ(exit.status, 128 + SIGKILL) << line;
  for (const auto& violation : ledger.Violations()) ADD_FAILURE() << violation;
  switch (variant.remedy) {
    case Remedy::kUnlimited:
      EXPECT_EQ(figures.lost, 0u) << line;
      EXPECT_GT(past_default_limit, 0u) << "the API's refusals never took a reading past the default limit: " << line;
      break;
    case Remedy::kNone:
      EXPECT_GT(figures.lost, 0u) << "without a policy the broker dropped nothing, so this run proves nothing "
                                     "about the policy: "
                                  << line;
      break;
    case Remedy::kDeadLetter: {
      // Every reading the API never took waits in the dead-letter queue,
      // once; none that it took.
      EXPECT_GT(figures.lost, 0u) << line;
      std::vector<int> dead_letters(kReadings, 0);
      std::size_t count = 0;
      for (;;) {
        auto message = client.Get(dead_queue);
        ASSERT_OK(message);
        if (!message->has_value()) break;
        ++count;
        auto id = ReadingId((*message)->body);
        ASSERT_TRUE(id.has_value() && *id < kReadings) << (*message)->body;
        ++dead_letters[*id];
      }
      EXPECT_EQ(count, figures.lost) << line;
      std::string wrong;
      for (std::size_t id = 0; id < kReadings; ++id) {
        if (dead_letters[id] != ((*taken)[id] ? 0 : 1)) {
          wrong += base::Sprintf(" %d (%s, dead-lettered %d times)", id, (*taken)[id] ? "taken" : "not taken",
                                 dead_letters[id]);
        }
      }
      EXPECT_EQ(wrong, "") << line;
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Quorum, QuorumDeliveryLimitTest,
                         ::testing::Values(Variant{"unlimited", Remedy::kUnlimited},
                                           Variant{"default-limit", Remedy::kNone},
                                           Variant{"dead-letter", Remedy::kDeadLetter}),
                         [](const auto& info) {
                           switch (info.param.remedy) {
                             case Remedy::kUnlimited:
                               return std::string("DeliveryLimitLifted");
                             case Remedy::kDeadLetter:
                               return std::string("DeadLetterQueue");
                             case Remedy::kNone:
                               break;
                           }
                           return std::string("DefaultLimit");
                         });

}  // namespace
}  // namespace chaos
