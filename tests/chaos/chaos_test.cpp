// Fault-injection runs of the built worker against a private RabbitMQ node
// and a recording API. Each case prints one line of figures ("chaos <case>:
// published=... accepted=... duplicates=... lost=...") and holds the worker
// to its promise: a reading leaves the queue only after the API took it.
//
// Sizes are scaled down for the test suite; WORKER_CHAOS_FULL=1 runs the
// full sizes (scripts/chaos.sh). WORKER_CHAOS_SEED repeats a run's random
// choices.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/format.h"
#include "tests/chaos/chaos_test_util.h"
#include "tests/chaos/ledger.h"
#include "tests/chaos/recording_api.h"
#include "tests/chaos/relay.h"
#include "tests/chaos/worker_process.h"
#include "tests/support/broker/amqp_test_client.h"
#include "tests/support/broker/test_broker.h"

namespace chaos {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Sizes {
  std::size_t killed = Full() ? 5000 : 1000;
  std::size_t faults = Full() ? 3000 : 600;
  int stalls = Full() ? 6 : 2;
  std::size_t restart = Full() ? 5000 : 1500;
  std::chrono::seconds slow_run = Full() ? 30s : 15s;
  std::size_t backlog = Full() ? 200000 : 10000;
  // Readings the backlog case sends round the queue while the API is down.
  // Small: all of them. Full: a thousand, give or take the relay's reads of
  // the worker's rejections. The broker's work grows with the product of
  // the readings gone round and the readings still held: with 200000 held,
  // about 1000 gone round drained in 45 s (4400 acks/s) when the broker had
  // taken them back before the first acknowledgement came, in 90 s (2100
  // acks/s) when not; about 3000 in 200 s (1000 acks/s); all 200000 had 700
  // acked in the 150 s after the API came back. The drain limit is three
  // times the figure for 3000.
  std::size_t backlog_round = Full() ? 1000 : 10000;
  std::chrono::seconds backlog_drain = Full() ? 600s : 120s;
};

unsigned Seed() {
  if (const char* text = std::getenv("WORKER_CHAOS_SEED")) return static_cast<unsigned>(std::strtoul(text, nullptr, 10));
  return std::random_device{}();
}

// Publishes readings [from, to) in batches; `pause` between batches.
base::Status Publish(test_broker::AmqpTestClient& client, const std::string& queue, std::size_t from, std::size_t to,
                     std::size_t batch = 500, std::chrono::milliseconds pause = 0ms) {
  std::vector<std::string> bodies;
  for (std::size_t id = from; id < to;) {
    bodies.clear();
    for (std::size_t end = std::min(to, id + batch); id < end; ++id) bodies.push_back(ReadingBody(id));
    if (auto sent = client.PublishMany(queue, bodies); !sent) return sent;
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  return {};
}

class ChaosTest : public test_broker::BrokerTest {
 protected:
  void SetUp() override {
    BrokerTest::SetUp();
    if (HasFatalFailure()) return;
    seed_ = Seed();
    random_.seed(seed_);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::filesystem::create_directories(CHAOS_LOG_DIR);
    log_file_ = std::string(CHAOS_LOG_DIR) + "/" + info->name() + ".log";
    std::filesystem::remove(log_file_);
    RecordProperty("seed", std::to_string(seed_));
    RecordProperty("worker_log", log_file_);
  }

  void TearDown() override {
    if (HasFailure()) std::cout << "seed " << seed_ << "; worker log " << log_file_ << "\n";
  }

  // The shared node, or the node a test started itself.
  const test_broker::Broker& node() const { return own_node_ ? *own_node_ : broker(); }

  // A fresh durable queue, a ledger for `readings`, the API and the relay.
  void Prepare(std::size_t readings, Policy policy = {}) {
    queue_ = test_broker::UniqueName("chaos");
    auto client = test_broker::AmqpTestClient::Connect(node());
    ASSERT_OK(client);
    client_ = std::make_unique<test_broker::AmqpTestClient>(std::move(*client));
    ASSERT_OK(client_->DeclareQueue(queue_));
    ledger_ = std::make_unique<Ledger>(readings);
    api_ = std::make_unique<RecordingAPI>(*ledger_, std::move(policy));
    relay_ = std::make_unique<Relay>(*ledger_, static_cast<std::uint16_t>(node().amqp_port));
  }

  WorkerSettings Settings(const std::string& query = "") const {
    return WorkerSettings{relay_->Rewrite(node().URL(), node().amqp_port) + query, queue_, api_->BaseURL(),
                          RecordingAPI::kEndpoint};
  }

  base::Result<WorkerProcess> StartWorker(const std::string& query = "") {
    return WorkerProcess::Start(Settings(query), log_file_);
  }

  // Messages in the queue, ready and unacknowledged, as the broker counts them.
  long QueueDepth() {
    auto rows = node().CtlRows({"list_queues", "name", "messages"});
    if (!rows) return -1;
    for (const auto& row : *rows) {
      if (row.size() == 2 && row[0] == queue_) return std::atol(row[1].c_str());
    }
    return -1;
  }

  // Waits until every reading reached the API and the queue is empty, then
  // deletes the queue: the worker must end its stream with the closing line
  // and status 0.
  // `watch` runs at each look meanwhile.
  void DrainAndEnd(WorkerProcess& worker, std::chrono::milliseconds limit, const std::function<void()>& watch = {}) {
    bool drained = WaitFor(
        [&] {
          if (watch) watch();
          if (!ledger_->AllAccepted() || ledger_->Outstanding(relay_->current_connection()) != 0) return false;
          auto counts = client_->Counts(queue_);
          return counts && counts->messages == 0;
        },
        limit, 100ms);
    ASSERT_TRUE(drained) << FormatFigures("not drained", ledger_->Snapshot());
    EXPECT_EQ(QueueDepth(), 0) << "the broker still holds messages of " << queue_;
    std::size_t log_size = worker.Log().size();
    ASSERT_OK(client_->DeleteQueue(queue_));
    auto status = worker.Wait(20s);
    ASSERT_TRUE(status.has_value()) << "the worker did not end after its queue was deleted";
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(worker.WaitForLog("Canal de consumo fechado.", 1s, log_size));
    EXPECT_EQ(LastLogMessage(worker.Log()), "Canal de consumo fechado.");
  }

  // The figures line, and the promise: nothing lost, nothing broken.
  void Report(const std::string& name, const std::string& extra = "") {
    Figures figures = ledger_->Snapshot();
    std::string line = FormatFigures(name, figures) + extra;
    std::cout << line << std::endl;
    RecordProperty("figures", line);
    EXPECT_EQ(figures.lost, 0u) << line;
    for (const auto& violation : ledger_->Violations()) ADD_FAILURE() << violation;
  }

  unsigned seed_ = 0;
  std::mt19937 random_;
  std::string log_file_;
  std::string queue_;
  std::optional<test_broker::Broker> own_node_;
  std::unique_ptr<test_broker::AmqpTestClient> client_;
  std::unique_ptr<Ledger> ledger_;
  std::unique_ptr<RecordingAPI> api_;
  std::unique_ptr<Relay> relay_;
  Sizes sizes_;
};

// SIGKILL at random moments while readings flow; a supervisor's restart
// each time, until the queue is empty. Each post takes the API a few
// milliseconds, so a kill lands in the middle of the work: between a
// delivery and its post, during a post, or between the answer and the ack.
TEST_F(ChaosTest, KilledAtRandomMomentsLosesNothing) {
  const std::size_t n = sizes_.killed;
  Prepare(n, [](std::size_t, std::uint64_t) { return Answer{Answer::Kind::kStatus, 201, 3ms}; });
  if (HasFatalFailure()) return;

  auto publisher_client = test_broker::AmqpTestClient::Connect(node());
  ASSERT_OK(publisher_client);
  base::Status publish_result;
  std::thread publisher([&] { publish_result = Publish(*publisher_client, queue_, 0, n, 100); });

  int kills = 0;
  std::uniform_int_distribution<int> moment_ms(30, 1200);
  auto deadline = Clock::now() + (Full() ? 300s : 90s);
  while (!ledger_->AllAccepted() && Clock::now() < deadline) {
    auto worker = StartWorker();
    ASSERT_OK(worker);
    std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms(random_)));
    if (!worker->Running()) {
      ADD_FAILURE() << "the worker ended on its own: " << LastLogMessage(worker->Log());
      break;
    }
    worker->Signal(SIGKILL);
    ASSERT_TRUE(worker->Wait(10s).has_value());
    ++kills;
  }
  publisher.join();
  ASSERT_OK(publish_result);

  // The supervisor's last restart finds whatever the kills left behind.
  auto worker = StartWorker();
  ASSERT_OK(worker);
  DrainAndEnd(*worker, 120s);
  Report("kill", base::Sprintf(" kills=%d connections=%d", kills, relay_->counts().connections));
  EXPECT_GE(kills, 3);
}

// The API refuses a random third of the posts and stalls past the worker's
// 5-second limit on a few; every reading still arrives, and no reading is
// acknowledged unless the API took it after its delivery.
TEST_F(ChaosTest, FailingAndStallingAPILosesNothing) {
  const std::size_t n = sizes_.faults;
  std::set<std::uint64_t> stall_posts;
  std::uniform_int_distribution<std::uint64_t> stall_at(10, n);
  while (stall_posts.size() < static_cast<std::size_t>(sizes_.stalls)) stall_posts.insert(stall_at(random_));
  const unsigned salt = seed_;
  Prepare(n, [stall_posts, salt](std::size_t, std::uint64_t post) {
    if (stall_posts.count(post) != 0) return Answer{Answer::Kind::kStall, 0, 5500ms};
    // A third of the posts, picked by a hash of the post's number.
    std::uint64_t h = (post + salt) * 0x9E3779B97F4A7C15ull;
    if ((h >> 32) % 3 == 0) return Answer{Answer::Kind::kStatus, (h >> 40) % 2 == 0 ? 500 : 503, 0ms};
    return Answer{Answer::Kind::kStatus, (h >> 40) % 2 == 0 ? 200 : 201, 0ms};
  });
  if (HasFatalFailure()) return;
  ASSERT_OK(Publish(*client_, queue_, 0, n));

  auto worker = StartWorker();
  ASSERT_OK(worker);
  DrainAndEnd(*worker, 120s);
  // The API drops a stalled post only when its 5.5 s are up: when a stall
  // was among the last posts, the worker (timed out at 5 s) can have drained
  // the queue before then.
  Figures figures = ledger_->Snapshot();
  for (const auto until = Clock::now() + 3s; figures.unanswered < stall_posts.size() && Clock::now() < until;
       figures = ledger_->Snapshot()) {
    std::this_thread::sleep_for(10ms);
  }
  Report("api-faults");
  EXPECT_EQ(figures.unanswered, stall_posts.size());
  EXPECT_GT(figures.refused, figures.posts / 5);
  EXPECT_EQ(figures.acks, n) << "one acknowledgement per reading, each after the API took it";
}

// The broker is stopped and started again mid-run: the worker ends its
// stream with status 0; the next worker delivers the rest.
TEST_F(ChaosTest, BrokerRestartEndsTheStreamAndTheNextRunDeliversTheRest) {
  const std::string state_dir = std::string(CHAOS_STATE_DIR) + "/restart";
  test_broker::ScopedNode scoped(state_dir);
  auto started = scoped.Start();
  ASSERT_OK(started);
  own_node_ = *started;
  const std::size_t n = sizes_.restart;
  // A little time per post, so that the restart lands in the middle.
  Prepare(n, [](std::size_t, std::uint64_t) { return Answer{Answer::Kind::kStatus, 201, 4ms}; });
  if (HasFatalFailure()) return;
  ASSERT_OK(Publish(*client_, queue_, 0, n));
  ASSERT_OK(client_->Close());

  auto worker = StartWorker();
  ASSERT_OK(worker);
  ASSERT_TRUE(WaitFor([&] { return ledger_->Snapshot().accepted >= n / 5; }, 60s))
      << FormatFigures("restart", ledger_->Snapshot());
  base::Status restarted;
  std::thread restarter([&] { restarted = scoped.Restart(); });
  auto status = worker->Wait(60s);
  restarter.join();
  ASSERT_OK(restarted);
  ASSERT_TRUE(status.has_value()) << "the worker still runs after the broker restarted";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(LastLogMessage(worker->Log()), "Canal de consumo fechado.");
  // A stopping broker closes its connections with 320, or, when its shutdown
  // outruns the write (seen under load), only drops them; the worker must
  // end its stream either way (the 320 itself is the wire tests' case).
  RelayCounts counts = relay_->counts();
  if (counts.broker_close_code != 0) {
    EXPECT_EQ(counts.broker_close_code, 320);
  }
  EXPECT_FALSE(counts.worker_closed) << "no connection.close on a connection the broker closed";
  Figures before = ledger_->Snapshot();
  EXPECT_LT(before.accepted, n) << "the restart came too late to test anything";

  auto client = test_broker::AmqpTestClient::Connect(node());
  ASSERT_OK(client);
  client_ = std::make_unique<test_broker::AmqpTestClient>(std::move(*client));
  auto second = StartWorker();
  ASSERT_OK(second);
  DrainAndEnd(*second, 120s);
  Report("broker-restart", base::Sprintf(" accepted_before_restart=%d broker_close=%s", before.accepted,
                                         counts.broker_close_code == 0 ? "none" : "320"));
}

// The broker goes silent (the relay stops forwarding) with a 2-second
// heartbeat: the worker notices 3 s after the last frame and ends with 0.
TEST_F(ChaosTest, SilentBrokerEndsTheStreamAfterOneAndAHalfHeartbeats) {
  const std::size_t n = 40;
  Prepare(n);
  if (HasFatalFailure()) return;
  ASSERT_OK(Publish(*client_, queue_, 0, n / 2));
  auto worker = StartWorker("?heartbeat=2");
  ASSERT_OK(worker);
  ASSERT_TRUE(WaitFor([&] { return ledger_->Snapshot().accepted == n / 2; }, 30s));
  // Let a few heartbeats pass both ways first.
  std::this_thread::sleep_for(2500ms);
  relay_->Silence();
  ASSERT_OK(Publish(*client_, queue_, n / 2, n));
  auto status = worker->Wait(20s);
  auto ended = Clock::now();
  ASSERT_TRUE(status.has_value()) << "the worker did not notice the silent broker";
  double after = std::chrono::duration<double>(ended - relay_->last_to_worker()).count();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(LastLogMessage(worker->Log()), "Canal de consumo fechado.");
  EXPECT_GE(after, 2.7);
  EXPECT_LE(after, 5.0);
  EXPECT_GE(relay_->counts().heartbeats_from_worker, 1);

  // The readings sent meanwhile wait in the queue for the next run.
  relay_->Resume();
  auto second = StartWorker("?heartbeat=2");
  ASSERT_OK(second);
  DrainAndEnd(*second, 60s);
  Report("silent-broker", base::Sprintf(" ended_after_last_frame_s=%.2f", after));
}

// A slow API (4.9 s per post, just under the worker's limit) with a
// 2-second heartbeat: heartbeats go on while a post waits, so the broker
// keeps the connection.
TEST_F(ChaosTest, SlowAPIKeepsTheConnectionAlive) {
  const auto run = sizes_.slow_run;
  const std::size_t n = static_cast<std::size_t>(run / 4900ms) + 4;
  Prepare(n, [](std::size_t, std::uint64_t) { return Answer{Answer::Kind::kStatus, 201, 4900ms}; });
  if (HasFatalFailure()) return;
  ASSERT_OK(Publish(*client_, queue_, 0, n));
  auto worker = StartWorker("?heartbeat=2");
  ASSERT_OK(worker);
  ASSERT_TRUE(worker->WaitForLog("Worker aguardando mensagens", 30s));
  std::this_thread::sleep_for(run);

  EXPECT_TRUE(worker->Running()) << LastLogMessage(worker->Log());
  RelayCounts counts = relay_->counts();
  EXPECT_EQ(counts.connections, 1);
  EXPECT_EQ(counts.broker_close_code, 0) << "the broker closed the connection";
  EXPECT_FALSE(counts.broker_hung_up) << "the broker dropped the connection";
  // One heartbeat per second is due while nothing else is written.
  int seconds = static_cast<int>(run.count());
  EXPECT_GE(counts.heartbeats_from_worker, seconds / 2);
  Figures during = ledger_->Snapshot();
  EXPECT_GE(during.accepted, 1u);

  api_->SetPolicy({});
  DrainAndEnd(*worker, 60s);
  Report("slow-api", base::Sprintf(" seconds=%d accepted_while_slow=%d heartbeats_from_worker=%d", seconds,
                                   during.accepted, counts.heartbeats_from_worker));
}

// A backlog with the API down: the broker pushes everything to the worker,
// which buffers it and keeps handing it back. Memory stays within idle RSS
// plus 350 bytes per buffered reading; nothing is lost when the API returns.
// Besides the memory figures the line gives the readings that went round,
// how fast the broker took them back and delivered them again
// (requeues_per_s, from the API going down until the last of them was
// delivered again), and the drain from the API's return to an empty queue.
TEST_F(ChaosTest, BacklogWithTheAPIDownStaysWithinItsMemoryBound) {
#ifdef WORKER_SANITIZED
  GTEST_SKIP() << "memory figures mean nothing under a sanitizer";
#endif
  const std::size_t n = sizes_.backlog;
  Prepare(n);
  if (HasFatalFailure()) return;
  long idle_kb = 0;
  long idle_anon_kb = 0;
  long idle_file_kb = 0;
  {
    // A worker at rest on the empty queue, once it has posted a reading,
    // gives the idle figure: the HTTP client is set up at the first post, a
    // cost paid once and not per buffered reading.
    auto idle = StartWorker();
    ASSERT_OK(idle);
    ASSERT_TRUE(idle->WaitForLog("Worker aguardando mensagens", 30s));
    ASSERT_OK(Publish(*client_, queue_, 0, 1));
    ASSERT_TRUE(WaitFor([&] { return ledger_->Snapshot().accepted == 1; }, 30s));
    ASSERT_TRUE(WaitFor([&] { return ledger_->Outstanding(relay_->current_connection()) == 0; }, 10s));
    std::this_thread::sleep_for(1s);
    idle_kb = idle->RssKb();
    idle_anon_kb = idle->RssAnonKb();
    idle_file_kb = idle->RssFileKb();
    ASSERT_GT(idle_kb, 0);
  }
  // Down as a host that takes connections and never answers: each post
  // hangs for the worker's 5 s, so the broker fills the worker's buffer
  // with the whole backlog meanwhile.
  api_->SetPolicy([](std::size_t, std::uint64_t) { return Answer{Answer::Kind::kStall, 0, 60s}; });
  ASSERT_OK(Publish(*client_, queue_, 1, n, 5000));
  auto worker = StartWorker();
  ASSERT_OK(worker);
  // Readings the worker holds: delivered to it, not yet settled.
  long peak_kb = 0;
  std::size_t most_buffered = 0;
  auto sample = [&](auto done, std::chrono::milliseconds how_long, std::chrono::milliseconds step) {
    auto until = Clock::now() + how_long;
    while (!done() && Clock::now() < until) {
      most_buffered = std::max(most_buffered, ledger_->Outstanding(relay_->current_connection()));
      peak_kb = std::max(peak_kb, worker->RssKb());
      std::this_thread::sleep_for(step);
    }
  };
  sample([] { return false; }, Full() ? 30s : 6s, 20ms);

  // Then down as a refusing host: each post fails at once and its reading
  // goes round the queue. The worker hands readings back far faster than
  // the broker takes them, and every reading the broker has yet to take
  // back makes each later acknowledgement dearer to it (README, "Running in
  // production"); so this phase ends once a set number went round.
  const Figures at_down = ledger_->Counts();
  api_->Down();
  const auto down = Clock::now();
  sample([&] { return ledger_->Counts().requeues - at_down.requeues >= sizes_.backlog_round; }, 60s, 1ms);
  peak_kb = std::max(peak_kb, worker->PeakRssKb());
  api_->SetPolicy({});
  ASSERT_TRUE(api_->Up()) << "the API's port was taken meanwhile";
  const auto back = Clock::now();
  const std::size_t went_round = ledger_->Counts().requeues - at_down.requeues;
  ASSERT_GE(went_round, sizes_.backlog_round) << "the worker did not hand the readings back while the API was down";

  // The readings that went round are back once the broker delivered as
  // many again as were handed back while the API was down.
  std::optional<Clock::time_point> all_back;
  DrainAndEnd(*worker, sizes_.backlog_drain, [&] {
    if (!all_back && ledger_->Counts().deliveries - at_down.deliveries >= went_round) all_back = Clock::now();
  });
  const auto drained = Clock::now();
  const double drain_seconds = std::chrono::duration<double>(drained - back).count();
  const double round_seconds = std::chrono::duration<double>(all_back.value_or(drained) - down).count();
  const Figures end = ledger_->Counts();
  const long requeues_per_s = static_cast<long>(static_cast<double>(went_round) / round_seconds);
  const long acks_per_s = static_cast<long>(static_cast<double>(end.acks - at_down.acks) / drain_seconds);

  const double per_reading =
      most_buffered == 0 ? 0 : static_cast<double>(peak_kb - idle_kb) * 1024 / static_cast<double>(most_buffered);
  const long bound_kb = idle_kb + static_cast<long>(350 * most_buffered / 1024);
  Report("backlog", base::Sprintf(" most_buffered=%d idle_rss_kb=%d (anon %d, files %d) peak_rss_kb=%d bound_kb=%d "
                                  "bytes_per_buffered_reading=%d went_round=%d requeues_per_s=%d drain_s=%.2f "
                                  "acks_per_s=%d",
                                  most_buffered, idle_kb, idle_anon_kb, idle_file_kb, peak_kb, bound_kb,
                                  static_cast<long>(per_reading), went_round, requeues_per_s, drain_seconds, acks_per_s));
  EXPECT_GE(most_buffered, n / 2) << "the broker did not push the backlog to the worker";
  EXPECT_LE(peak_kb, bound_kb);
}

}  // namespace
}  // namespace chaos
