// Several copies of the built worker on a private three-node RabbitMQ
// cluster, one queue replicated across the nodes, readings published
// steadily; the node that holds the queue's leader is killed and brought
// back. Each copy talks to its own node through a relay that reads along,
// and is restarted after every exit as the systemd unit restarts it. Prints
// one line of figures per queue layout ("chaos node-lost-<layout>: ...").
// The layouts are those the cluster's RabbitMQ offers: classic mirroring is
// gone from 4.0, and there the quorum queue runs with the delivery limit
// lifted, as the README tells operators (a quorum queue on 4.x drops a
// message returned 20 times, and every delivery a dead connection held
// counts).
//
// Sizes are scaled down for the test suite; WORKER_CHAOS_FULL=1 runs the
// full sizes (scripts/chaos.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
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

constexpr int kNodes = 3;
// deploy/weather-worker.service: RestartSec=5.
constexpr auto kRestartSec = 5s;
// What the README tells operators to give the broker for several copies.
constexpr const char* kDefaultPrefetch = "{default_consumer_prefetch, {false, 10}}";
constexpr const char* kQuorumVhost = "quorum";

// A queue layout that replicates the worker's plainly declared queue.
struct Layout {
  const char* name;
  const char* vhost;
  // The RabbitMQ major versions that offer it, first to last.
  int first_major;
  int last_major;
  // A policy for the vhost's queues named "cluster.*" ({name, apply-to,
  // definition}), set before the queue is declared; none when name is null.
  const char* policy;
  const char* policy_apply_to;
  const char* policy_definition;
};

// Where the queue lives, as the broker sees it.
struct Placement {
  std::string type;    // "classic" or "quorum"
  std::string leader;  // node of the queue's process (classic master, quorum leader)
  int in_sync_replicas = 0;
  std::string policy;  // the policy in force, empty for none
};

// The longest stretch without an accepting answer, from the API's side.
class AcceptanceGaps {
 public:
  void Accepted() {
    std::lock_guard lock(mu_);
    auto now = Clock::now();
    if (last_ && now - *last_ > longest_) {
      longest_ = now - *last_;
      longest_began_ = *last_;
    }
    last_ = now;
  }
  Clock::duration longest() const {
    std::lock_guard lock(mu_);
    return longest_;
  }
  Clock::time_point longest_began() const {
    std::lock_guard lock(mu_);
    return longest_began_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<Clock::time_point> last_;
  Clock::duration longest_{};
  Clock::time_point longest_began_{};
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

constexpr Layout kLayouts[] = {
    // Classic queue mirroring by policy; RabbitMQ 4.0 refuses the policy.
    {"mirrored", "/", 3, 3, "cluster-ha", "queues", R"({"ha-mode":"all","ha-sync-mode":"automatic"})"},
    // Before 4.0 a quorum queue has no delivery limit unless given one (and
    // 3.x refuses -1).
    {"quorum", kQuorumVhost, 3, 3, nullptr, nullptr, nullptr},
    {"quorum", kQuorumVhost, 4, 99, "cluster-no-delivery-limit", "quorum_queues", R"({"delivery-limit":-1})"},
};

class NodeLostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster_ = std::make_unique<test_broker::ScopedCluster>(std::string(CHAOS_STATE_DIR) + "/cluster", kDefaultPrefetch);
    auto nodes = cluster_->Start(kNodes);
    if (!nodes) {
      start_error_ = nodes.error().Text();
      return;
    }
    nodes_ = std::move(*nodes);
    // A virtual host whose queues are quorum queues unless a client asks
    // otherwise, and each layout's policy.
    const test_broker::Broker& first = nodes_[0];
    std::vector<std::vector<std::string>> setup = {
        {"add_vhost", kQuorumVhost, "--default-queue-type", "quorum"},
        {"set_permissions", "-p", kQuorumVhost, first.user, ".*", ".*", ".*"}};
    for (const Layout& layout : kLayouts) {
      if (!Offered(layout) || layout.policy == nullptr) continue;
      setup.push_back({"set_policy", "-p", layout.vhost, "--apply-to", layout.policy_apply_to, layout.policy,
                       "^cluster\\.", layout.policy_definition});
    }
    for (const auto& args : setup) {
      if (auto done = first.Ctl(args); !done) {
        start_error_ = done.error().Text();
        return;
      }
    }
  }

  // Whether the cluster's RabbitMQ offers `layout`.
  static bool Offered(const Layout& layout) {
    const int major = nodes_[0].VersionMajor();
    return major >= layout.first_major && major <= layout.last_major;
  }

  static void TearDownTestSuite() {
    cluster_.reset();
    nodes_.clear();
  }

  void SetUp() override {
    ASSERT_TRUE(start_error_.empty()) << "the cluster did not start: " << start_error_;
    ASSERT_EQ(nodes_.size(), static_cast<std::size_t>(kNodes));
  }

  void RunLayout(const Layout& layout);

  // The queue's type, leader, replicas in sync and policy, asked of `node`
  // (1-based).
  std::optional<Placement> Where(int node, const Layout& layout, const std::string& queue) {
    // RabbitMQ 4.0 has no mirrors, and no synchronised_slave_pids to ask for.
    const bool mirrors = nodes_[node - 1].VersionMajor() < 4;
    std::vector<std::string> args = {"list_queues", "-p", layout.vhost, "name", "type", "pid", "online", "policy"};
    if (mirrors) args.push_back("synchronised_slave_pids");
    auto rows = nodes_[node - 1].CtlRows(args);
    if (!rows) return std::nullopt;
    for (const auto& row : *rows) {
      if (row.size() != args.size() - 3 || row[0] != queue) continue;
      Placement placement;
      placement.type = row[1];
      // "<rmqtest-1-ab@localhost.1797.726.0>": the node is up to the first dot.
      auto open = row[2].find('<');
      auto dot = row[2].find('.', open);
      if (open == std::string::npos || dot == std::string::npos) return std::nullopt;
      placement.leader = row[2].substr(open + 1, dot - open - 1);
      placement.policy = row[4];
      if (placement.type == "quorum") {
        placement.in_sync_replicas = static_cast<int>(std::count(row[3].begin(), row[3].end(), '@')) - 1;
      } else if (mirrors) {
        placement.in_sync_replicas = static_cast<int>(std::count(row[5].begin(), row[5].end(), '<'));
      }
      return placement;
    }
    return std::nullopt;
  }

  int NodeNumber(const std::string& node_name) const {
    for (int i = 0; i < kNodes; ++i) {
      if (nodes_[i].node == node_name) return i + 1;
    }
    return 0;
  }

  static std::unique_ptr<test_broker::ScopedCluster> cluster_;
  static std::vector<test_broker::Broker> nodes_;
  static std::string start_error_;
};

std::unique_ptr<test_broker::ScopedCluster> NodeLostTest::cluster_;
std::vector<test_broker::Broker> NodeLostTest::nodes_;
std::string NodeLostTest::start_error_;

// Publishes readings [0, n) in batches of `batch` every `pause` through
// nodes other than `avoid`; a batch whose confirms did not all come is sent
// again through the next node (the API may then see a reading twice; the
// ledger counts that as a duplicate, never as a loss).
class SteadyPublisher {
 public:
  SteadyPublisher(const std::vector<test_broker::Broker>& nodes, int avoid, std::string vhost, std::string queue,
                  std::size_t n, std::size_t batch, std::chrono::milliseconds pause)
      : nodes_(nodes), avoid_(avoid), vhost_(std::move(vhost)), queue_(std::move(queue)) {
    thread_ = std::thread([this, n, batch, pause] { Run(n, batch, pause); });
  }
  ~SteadyPublisher() { Join(); }

  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // After Join.
  int resends() const { return resends_; }
  const std::string& error() const { return error_; }

 private:
  void Run(std::size_t n, std::size_t batch, std::chrono::milliseconds pause) {
    std::optional<test_broker::AmqpTestClient> client;
    int node = 0;
    auto connect = [&] {
      client.reset();
      for (int attempt = 0; attempt < 60 && !client; ++attempt) {
        node = node % static_cast<int>(nodes_.size()) + 1;
        if (node == avoid_) continue;
        test_broker::AmqpTestClient::Options options;
        options.vhost = vhost_;
        if (auto connected = test_broker::AmqpTestClient::Connect(nodes_[node - 1], options)) {
          client.emplace(std::move(*connected));
        } else {
          std::this_thread::sleep_for(500ms);
        }
      }
      return client.has_value();
    };
    std::vector<std::string> bodies;
    for (std::size_t id = 0; id < n;) {
      bodies.clear();
      std::size_t end = std::min(n, id + batch);
      for (std::size_t i = id; i < end; ++i) bodies.push_back(ReadingBody(i));
      int tries = 0;
      while (!client || !client->PublishMany(queue_, bodies)) {
        if (client) ++resends_;
        if (++tries > 10 || !connect()) {
          error_ = base::Sprintf("could not publish readings %d to %d", id, end);
          return;
        }
      }
      id = end;
      std::this_thread::sleep_for(pause);
    }
  }

  const std::vector<test_broker::Broker>& nodes_;
  const int avoid_;
  const std::string vhost_;
  const std::string queue_;
  int resends_ = 0;
  std::string error_;
  std::thread thread_;
};

// Readings flow through three copies, one per node; the node that holds the
// queue's leader is killed mid-run and restarted. Nothing may be lost, no
// reading acknowledged before the API took it; every copy must end up
// consuming again (each ends with status 0 when the queue is deleted).
TEST_F(NodeLostTest, KillingTheLeadersNodeLosesNothing) {
  int run = 0;
  for (const Layout& layout : kLayouts) {
    if (!Offered(layout)) continue;
    SCOPED_TRACE(base::Sprintf("%s on RabbitMQ %s", layout.name, nodes_[0].version));
    RunLayout(layout);
    if (HasFatalFailure()) return;
    ++run;
  }
  EXPECT_GT(run, 0) << "no replicated layout for RabbitMQ " << nodes_[0].version;
}

void NodeLostTest::RunLayout(const Layout& layout) {
  const std::string log_dir = std::string(CHAOS_LOG_DIR) + "/" + layout.name;
  std::filesystem::remove_all(log_dir);
  std::filesystem::create_directories(log_dir);
  const std::size_t n = Full() ? 20000 : 3000;
  const std::size_t batch = 10;
  const auto pause = Full() ? 40ms : 80ms;  // about 250 or 125 readings a second
  const auto down_for = Full() ? 30s : 10s;

  const std::string queue = test_broker::UniqueName("cluster");
  {
    test_broker::AmqpTestClient::Options options;
    options.vhost = layout.vhost;
    auto client = test_broker::AmqpTestClient::Connect(nodes_[0], options);
    ASSERT_OK(client);
    // The worker's own declaration: durable, no arguments.
    ASSERT_OK(client->DeclareQueue(queue));
  }
  std::optional<Placement> placement;
  ASSERT_TRUE(WaitFor(
      [&] {
        placement = Where(1, layout, queue);
        return placement && placement->in_sync_replicas == kNodes - 1;
      },
      60s, 500ms))
      << "the queue did not get a replica in sync on every node";
  EXPECT_EQ(placement->type, layout.vhost == std::string(kQuorumVhost) ? "quorum" : "classic");
  // A policy the broker took but did not apply would leave the queue as it
  // is by default; the run would then measure that instead.
  EXPECT_EQ(placement->policy, layout.policy == nullptr ? "" : layout.policy);
  const int leader = NodeNumber(placement->leader);
  ASSERT_NE(leader, 0) << "leader on an unknown node: " << placement->leader;

  Ledger ledger(n);
  auto gaps = std::make_shared<AcceptanceGaps>();
  // A few milliseconds per post, so that each copy holds deliveries when
  // the node goes.
  RecordingAPI api(ledger, [gaps](std::size_t, std::uint64_t) {
    gaps->Accepted();
    return Answer{Answer::Kind::kStatus, 201, 2ms};
  });
  std::vector<std::unique_ptr<Relay>> relays;
  std::vector<std::unique_ptr<SupervisedCopy>> copies;
  for (int node = 1; node <= kNodes; ++node) {
    const test_broker::Broker& broker = nodes_[node - 1];
    relays.push_back(std::make_unique<Relay>(ledger, static_cast<std::uint16_t>(broker.amqp_port), node * 1000000));
    WorkerSettings settings{relays.back()->Rewrite(broker.URL(layout.vhost), broker.amqp_port), queue,
                            api.BaseURL(), RecordingAPI::kEndpoint};
    copies.push_back(std::make_unique<SupervisedCopy>(
        settings, base::Sprintf("%s/copy%d.log", log_dir, node), kRestartSec));
  }

  SteadyPublisher publisher(nodes_, leader, layout.vhost, queue, n, batch, pause);
  ASSERT_TRUE(WaitFor([&] { return ledger.Snapshot().accepted >= n / 4; }, 120s))
      << FormatFigures("node-lost, before the kill", ledger.Snapshot());

  const std::size_t accepted_at_kill = ledger.Snapshot().accepted;
  const auto killed_at = Clock::now();
  ASSERT_OK(cluster_->Kill(leader));
  std::this_thread::sleep_for(down_for);
  const std::size_t accepted_while_down = ledger.Snapshot().accepted - accepted_at_kill;
  const auto restart_began = Clock::now();
  ASSERT_OK(cluster_->Restart(leader));
  const auto back_at = Clock::now();
  publisher.Join();
  ASSERT_EQ(publisher.error(), "");
  std::optional<Placement> after = Where(leader == 1 ? 2 : 1, layout, queue);

  ASSERT_TRUE(WaitFor([&] { return ledger.AllAccepted(); }, Full() ? 600s : 180s, 200ms))
      << FormatFigures("node-lost, not drained", ledger.Snapshot());
  // Every copy is consuming again once each of its connections has nothing
  // outstanding and the queue is empty.
  {
    test_broker::AmqpTestClient::Options options;
    options.vhost = layout.vhost;
    auto client = test_broker::AmqpTestClient::Connect(nodes_[leader % kNodes], options);
    ASSERT_OK(client);
    ASSERT_TRUE(WaitFor(
        [&] {
          auto counts = client->Counts(queue);
          return counts && counts->messages == 0 && counts->consumers == kNodes;
        },
        60s, 200ms))
        << "the queue kept messages, or not every copy consumes from it again";
  }

  // Line of figures.
  Figures figures = ledger.Snapshot();
  std::string line = FormatFigures("node-lost-" + std::string(layout.name), figures);
  const auto gap = gaps->longest();
  line += base::Sprintf(" | rabbitmq=%s policy=%s", nodes_[0].version, layout.policy == nullptr ? "none" : layout.policy);
  line += base::Sprintf(" | unique=%d no_acceptance_s=%.2f (it began %.2f s from the kill) down_s=%.2f "
                        "restart_s=%.2f accepted_while_down=%d publish_resends=%d leader=node%d",
                        figures.accepted, Seconds(gap), Seconds(gaps->longest_began() - killed_at),
                        Seconds(restart_began - killed_at), Seconds(back_at - restart_began),
                        accepted_while_down, publisher.resends(), leader);
  if (after) line += " leader_after=node" + std::to_string(NodeNumber(after->leader));
  for (int node = 1; node <= kNodes; ++node) {
    line += base::Sprintf(" | copy%d%s: %s", node, node == leader ? " (killed node)" : "",
                          DescribeExits(*copies[node - 1]));
  }
  std::cout << line << std::endl;
  RecordProperty(std::string("figures_") + layout.name, line);
  for (auto& copy : copies) EXPECT_EQ(copy->spawn_error(), "");

  EXPECT_EQ(figures.lost, 0u) << line;
  for (const auto& violation : ledger.Violations()) ADD_FAILURE() << violation;
  EXPECT_GT(accepted_while_down, 0u) << "no copy went on while the leader's node was down";
  // The copy on the killed node loses its connection: the stream ends with
  // status 0, then every start fails (status 1) until the node is back.
  // Nothing else is acceptable from any copy.
  auto first_exits = copies[leader - 1]->exits();
  ASSERT_FALSE(first_exits.empty());
  EXPECT_EQ(first_exits.front().status, 0) << "the copy on the killed node: first exit";
  for (int node = 1; node <= kNodes; ++node) {
    for (const auto& exit : copies[node - 1]->exits()) {
      EXPECT_TRUE(exit.status == 0 || exit.status == 1) << "copy " << node << " exited with " << exit.status;
    }
  }

  // The copies are stopped before the queue goes: in one run, a quorum
  // queue deleted after its leader had moved left the copies consuming for
  // over 30 s, and a copy still running would declare the queue again.
  copies.clear();
  test_broker::AmqpTestClient::Options options;
  options.vhost = layout.vhost;
  auto client = test_broker::AmqpTestClient::Connect(nodes_[leader % kNodes], options);
  ASSERT_OK(client);
  ASSERT_OK(client->DeleteQueue(queue));
}

}  // namespace
}  // namespace chaos
