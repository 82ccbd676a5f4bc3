// Access from integration tests to the private RabbitMQ node that the CTest
// fixture `broker` starts (tests/support/broker/rabbitmq-private.sh): its
// address, credentials and test CA, rabbitmqctl, and starting further nodes.
//
// Integration tests get WORKER_TEST_BROKER_DIR from worker_add_integration_gtest
// and normally derive from BrokerTest, whose SetUp fails the test with a clear
// message when the node is not there.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace test_broker {

// One running node, as written by `rabbitmq-private.sh start` to <state>/env.
struct Broker {
  std::string state_dir;
  std::string host;  // always 127.0.0.1
  int amqp_port = 0;
  int amqps_port = 0;
  std::string node;
  std::string user;  // has full permissions on "/" and on vhost_extra
  std::string password;
  std::string vhost_extra;   // e.g. "prod"
  std::string vhost_denied;  // exists; `user` has no permissions there
  std::string ca_file;       // PEM of the throwaway CA that signed the server and client certificates
  std::string client_cert_file;
  std::string client_key_file;
  std::string version;  // as the node gives it to AMQP clients, e.g. "3.10.8" or "4.0.5"

  // The major version of `version` (3, 4, ...), 0 when it does not start with one.
  int VersionMajor() const;

  // amqp://user:password@127.0.0.1:port/vhost, every part percent-encoded
  // ("/" becomes %2F, the empty vhost leaves the path at "/").
  std::string URL(std::string_view vhost = "/") const;
  std::string URLFor(std::string_view user, std::string_view password, std::string_view vhost = "/") const;
  // amqps://user:password@localhost:amqps_port/vhost?cacertfile=<ca_file>,
  // plus certfile/keyfile of the client certificate when asked. The server
  // certificate names both localhost and 127.0.0.1.
  std::string TLSURL(std::string_view vhost = "/", bool client_certificate = false) const;

  // `rabbitmq-private.sh ctl <state_dir> args...`: the standard output of
  // rabbitmqctl, or an error with its exit status and standard error.
  base::Result<std::string> Ctl(const std::vector<std::string>& args) const;
  // Ctl with --silent (no banner, no header row) split into rows of
  // tab-separated fields, e.g. CtlRows({"list_queues", "name", "messages"}).
  base::Result<std::vector<std::vector<std::string>>> CtlRows(const std::vector<std::string>& args) const;
};

// Reads <state_dir>/env.
base::Result<Broker> LoadBroker(const std::string& state_dir);
// Reads the node named by WORKER_TEST_BROKER_DIR.
base::Result<Broker> LoadBrokerFromEnvironment();

// Starts a further private node in `state_dir` (wiped first) and returns it
// once it accepts AMQP logins; StopNode stops it (also when start failed
// half-way; a no-op when nothing runs). `extra_rabbit_config` holds further
// settings of the rabbit application in Erlang terms, comma-separated, e.g.
// "{heartbeat, 2}, {default_consumer_prefetch, {false, 10}}".
base::Result<Broker> StartNode(const std::string& state_dir, const std::string& extra_rabbit_config = "");
base::Status StopNode(const std::string& state_dir);
// Stops a running node cleanly and boots it again with the same ports,
// users and data: durable queues and persistent messages survive.
base::Status RestartNode(const std::string& state_dir);

// A further node for the life of the object: for tests that stop or
// reconfigure a broker, which must not disturb the shared one.
class ScopedNode {
 public:
  explicit ScopedNode(std::string state_dir, std::string extra_rabbit_config = "")
      : state_dir_(std::move(state_dir)), extra_rabbit_config_(std::move(extra_rabbit_config)) {}
  ~ScopedNode();
  ScopedNode(const ScopedNode&) = delete;
  ScopedNode& operator=(const ScopedNode&) = delete;

  base::Result<Broker> Start() { return StartNode(state_dir_, extra_rabbit_config_); }
  base::Status Stop() { return StopNode(state_dir_); }
  base::Status Restart() { return RestartNode(state_dir_); }

 private:
  std::string state_dir_;
  std::string extra_rabbit_config_;
};

// A private cluster of nodes on 127.0.0.1 (rabbitmq-cluster.sh) for the life
// of the object: each node a Broker of its own, all sharing users, queues
// and policies. Nodes are numbered from 1.
class ScopedCluster {
 public:
  explicit ScopedCluster(std::string state_dir, std::string extra_rabbit_config = "")
      : state_dir_(std::move(state_dir)), extra_rabbit_config_(std::move(extra_rabbit_config)) {}
  ~ScopedCluster();
  ScopedCluster(const ScopedCluster&) = delete;
  ScopedCluster& operator=(const ScopedCluster&) = delete;

  // Wipes the state dir, starts `nodes` nodes as one cluster.
  base::Result<std::vector<Broker>> Start(int nodes = 3);
  base::Status Stop();
  // SIGKILL to one node (as a crashed machine), keeping its data; Restart
  // brings it back with the same name, ports and data.
  base::Status Kill(int node);
  base::Status Restart(int node);
  std::string NodeDir(int node) const;

 private:
  std::string state_dir_;
  std::string extra_rabbit_config_;
};

// A name no other test, process or run uses, for queues and exchanges:
// "<prefix>.<current test name>.<pid>.<counter>.<random>", at most 200 bytes.
std::string UniqueName(std::string_view prefix = "q");

// Percent-encodes everything but unreserved characters (RFC 3986).
std::string PercentEncode(std::string_view text);

// Fixture for tests against the shared node: broker() is the loaded node.
// Each test uses its own UniqueName queues, so tests may run in parallel.
class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  const Broker& broker() const { return broker_; }

 private:
  Broker broker_;
};

// Runs argv[0] (a path) with `argv`, standard input from /dev/null, in this
// process's environment plus `extra_env` ("KEY=VALUE", replacing KEY).
struct CommandResult {
  int exit_status = -1;  // 128+N when killed by signal N
  std::string out;
  std::string err;
};
base::Result<CommandResult> RunCommand(const std::vector<std::string>& argv,
                                       const std::vector<std::string>& extra_env = {});

// Paths of rabbitmq-private.sh and rabbitmq-cluster.sh in the source tree.
const char* ScriptPath();
const char* ClusterScriptPath();

}  // namespace test_broker
