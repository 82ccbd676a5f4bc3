// The private broker and the test tooling around it, proved against the real
// node: the independent AMQP client, rabbitmqctl, the users and vhosts the
// node is set up with, its AMQPS listener, and a second node next to it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/broker/amqp_test_client.h"
#include "tests/support/broker/test_broker.h"

namespace test_broker {
namespace {

using BrokerSupportTest = BrokerTest;

// Evaluates `expr` once; on failure shows the error's text.
#define ASSERT_OK(expr)                                          \
  do {                                                           \
    const auto& result_ = (expr);                                \
    ASSERT_TRUE(result_.has_value()) << result_.error().Text();  \
  } while (false)

// Whether something accepts TCP connections on 127.0.0.1:`port`.
bool Listening(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

// The node's private epmd port, from the launcher's run files.
int EpmdPort(const std::string& state_dir) {
  std::ifstream file(state_dir + "/run/private.env");
  std::string line;
  const std::string key = "export ERL_EPMD_PORT=";
  while (std::getline(file, line)) {
    if (line.starts_with(key)) return std::stoi(line.substr(key.size()));
  }
  return 0;
}

std::vector<std::string> FindRow(const std::vector<std::vector<std::string>>& rows, const std::string& first) {
  for (const auto& row : rows) {
    if (!row.empty() && row[0] == first) return row;
  }
  return {};
}

TEST_F(BrokerSupportTest, PublishedMessagesAreCountedAndReadBackInOrder) {
  auto client = AmqpTestClient::Connect(broker());
  ASSERT_OK(client);
  const auto queue = UniqueName();
  ASSERT_OK(client->DeclareQueue(queue));

  std::vector<std::string> persistent;
  for (int i = 0; i < 20; ++i) persistent.push_back("persistent " + std::to_string(i));
  ASSERT_OK(client->PublishMany(queue, persistent));
  PublishOptions transient;
  transient.persistent = false;
  transient.content_type = "application/json";
  ASSERT_OK(client->Publish(queue, R"({"n":1})", transient));

  auto counts = client->Counts(queue);
  ASSERT_TRUE(counts.has_value()) << counts.error().Text();
  EXPECT_EQ(counts->messages, 21u);
  EXPECT_EQ(counts->consumers, 0u);

  auto first = client->Get(queue);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->body, "persistent 0");
  EXPECT_EQ((*first)->delivery_mode, 2);

  auto purged = client->PurgeQueue(queue);
  ASSERT_TRUE(purged.has_value()) << purged.error().Text();
  EXPECT_EQ(*purged, 20u);
  auto empty = client->Get(queue);
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_value());

  ASSERT_OK(client->Publish(queue, R"({"n":2})", transient));
  auto last = client->Get(queue);
  ASSERT_TRUE(last.has_value() && last->has_value());
  EXPECT_EQ((*last)->delivery_mode, 1);
  EXPECT_EQ((*last)->content_type, "application/json");

  ASSERT_OK(client->DeleteQueue(queue));
  auto gone = client->Counts(queue);
  ASSERT_FALSE(gone.has_value());
  EXPECT_NE(gone.error().Text().find("404 NOT_FOUND"), std::string::npos) << gone.error().Text();
}

TEST_F(BrokerSupportTest, RefusedOperationsReportTheBrokerReplyAndLeaveTheClientUsable) {
  auto client = AmqpTestClient::Connect(broker());
  ASSERT_OK(client);
  const auto queue = UniqueName();
  QueueOptions limited;
  limited.arguments = {{"x-max-length", std::int64_t{5}}, {"x-queue-mode", std::string("lazy")}};
  ASSERT_OK(client->DeclareQueue(queue, limited));

  auto differs = client->DeclareQueue(queue);
  ASSERT_FALSE(differs.has_value());
  EXPECT_NE(differs.error().Text().find("406 PRECONDITION_FAILED"), std::string::npos) << differs.error().Text();

  auto unroutable = client->Publish(UniqueName("missing"), "lost");
  ASSERT_FALSE(unroutable.has_value());
  EXPECT_NE(unroutable.error().Text().find("312 NO_ROUTE"), std::string::npos) << unroutable.error().Text();

  // The queue keeps its limit, and the client still works after both refusals.
  std::vector<std::string> bodies(8, "x");
  ASSERT_OK(client->PublishMany(queue, bodies));
  auto counts = client->Counts(queue);
  ASSERT_TRUE(counts.has_value()) << counts.error().Text();
  EXPECT_EQ(counts->messages, 5u);
  ASSERT_OK(client->DeleteQueue(queue));
}

TEST_F(BrokerSupportTest, CtlListsQueuesAndClosesConnections) {
  auto client = AmqpTestClient::Connect(broker());
  ASSERT_OK(client);
  const auto queue = UniqueName();
  QueueOptions transient_queue;
  transient_queue.durable = false;
  transient_queue.auto_delete = true;
  transient_queue.arguments = {{"x-message-ttl", std::int64_t{60000}}};
  ASSERT_OK(client->DeclareQueue(queue, transient_queue));
  ASSERT_OK(client->PublishMany(queue, {"a", "b", "c"}));

  auto rows = broker().CtlRows({"list_queues", "name", "messages_ready", "messages_unacknowledged", "durable",
                                "auto_delete", "exclusive", "arguments"});
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  const auto row = FindRow(*rows, queue);
  ASSERT_EQ(row.size(), 7u) << "queue " << queue << " missing from list_queues";
  EXPECT_EQ(row[1], "3");
  EXPECT_EQ(row[2], "0");
  EXPECT_EQ(row[3], "false");
  EXPECT_EQ(row[4], "true");
  EXPECT_EQ(row[5], "false");
  EXPECT_NE(row[6].find("x-message-ttl"), std::string::npos) << row[6];

  // A connection is found by the name it gives itself and closed by its pid.
  const auto name = UniqueName("conn");
  AmqpTestClient::Options named;
  named.connection_name = name;
  auto victim = AmqpTestClient::Connect(broker(), named);
  ASSERT_OK(victim);
  auto connections = broker().CtlRows({"list_connections", "pid", "user", "vhost", "client_properties"});
  ASSERT_TRUE(connections.has_value()) << connections.error().Text();
  std::vector<std::string> connection;
  for (const auto& row : *connections) {
    if (row.size() == 4 && row[3].find(name) != std::string::npos) connection = row;
  }
  ASSERT_EQ(connection.size(), 4u) << "connection " << name << " missing from list_connections";
  EXPECT_EQ(connection[1], broker().user);
  EXPECT_EQ(connection[2], "/");
  auto closed = broker().Ctl({"close_connection", connection[0], "closed by test"});
  ASSERT_TRUE(closed.has_value()) << closed.error().Text();
  auto after = victim->Counts(queue);
  ASSERT_FALSE(after.has_value());
  EXPECT_NE(after.error().Text().find("320 CONNECTION_FORCED - closed by test"), std::string::npos)
      << after.error().Text();

  auto failed = broker().Ctl({"no_such_command"});
  EXPECT_FALSE(failed.has_value());
}

TEST_F(BrokerSupportTest, UsersAndVirtualHostsAreSetUpAsDescribed) {
  struct Case {
    std::string user, password, vhost;
    bool accepted;
    std::string refusal;
  };
  const Case cases[] = {
      {broker().user, broker().password, "/", true, ""},
      {broker().user, broker().password, broker().vhost_extra, true, ""},
      {broker().user, broker().password, broker().vhost_denied, false, "530 NOT_ALLOWED"},
      {broker().user, broker().password + "x", "/", false, ""},
      {"guest", "guest", "/", true, ""},
      {"guest", "guest", broker().vhost_extra, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + "@" + c.vhost);
    AmqpTestClient::Options options;
    options.user = c.user;
    options.password = c.password;
    options.vhost = c.vhost;
    auto client = AmqpTestClient::Connect(broker(), options);
    EXPECT_EQ(client.has_value(), c.accepted) << (client ? "" : client.error().Text());
    if (!client && !c.refusal.empty()) {
      EXPECT_NE(client.error().Text().find(c.refusal), std::string::npos) << client.error().Text();
    }
  }
  EXPECT_EQ(broker().URL(), "amqp://" + broker().user + ":" + broker().password + "@127.0.0.1:" +
                                std::to_string(broker().amqp_port) + "/%2F");
  EXPECT_EQ(broker().URLFor("a b", "p@ss", broker().vhost_extra),
            "amqp://a%20b:p%40ss@127.0.0.1:" + std::to_string(broker().amqp_port) + "/" + broker().vhost_extra);
}

TEST_F(BrokerSupportTest, AmqpsListenerPresentsACertificateOfTheTestCA) {
  for (bool client_certificate : {false, true}) {
    SCOPED_TRACE(client_certificate ? "with client certificate" : "without client certificate");
    AmqpTestClient::Options options;
    options.tls = true;
    options.client_certificate = client_certificate;
    auto client = AmqpTestClient::Connect(broker(), options);
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    const auto queue = UniqueName();
    QueueOptions exclusive;
    exclusive.exclusive = true;
    ASSERT_OK(client->DeclareQueue(queue, exclusive));
    ASSERT_OK(client->Publish(queue, "over tls"));
    auto counts = client->Counts(queue);
    ASSERT_TRUE(counts.has_value()) << counts.error().Text();
    EXPECT_EQ(counts->messages, 1u);
  }

  // Checked by a second TLS implementation, by IP address and by name; the
  // system's roots do not vouch for the test CA.
  const std::string address = "127.0.0.1:" + std::to_string(broker().amqps_port);
  struct Case {
    std::vector<std::string> extra;
    std::string ca_file;
    bool verified;
  };
  const Case cases[] = {
      {{"-verify_ip", "127.0.0.1"}, broker().ca_file, true},
      {{"-verify_hostname", "localhost"}, broker().ca_file, true},
      {{"-verify_hostname", "example.com"}, broker().ca_file, false},
      {{}, "/etc/ssl/certs/ca-certificates.crt", false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"/usr/bin/openssl", "s_client", "-connect", address, "-verify_return_error",
                                     "-CAfile", c.ca_file};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    SCOPED_TRACE(argv.back());
    auto result = RunCommand(argv);
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    EXPECT_EQ(result->exit_status == 0, c.verified) << result->err;
    if (c.verified) {
      EXPECT_NE(result->out.find("Verify return code: 0 (ok)"), std::string::npos) << result->out;
    }
  }
}

// BROKER_ROOT (set for the whole ctest run, or not at all) picks the broker
// the nodes run: its processes run from that root, and the env file's
// version is the one the running node reports.
TEST_F(BrokerSupportTest, TheNodeRunsFromTheGivenRootAndItsEnvNamesItsVersion) {
  auto status = broker().Ctl({"status"});
  ASSERT_OK(status);
  EXPECT_NE(status->find("RabbitMQ version: " + broker().version + "\n"), std::string::npos)
      << "env: " << broker().version << "\n" << *status;
  EXPECT_GE(broker().VersionMajor(), 3) << broker().version;

  const char* root = std::getenv("BROKER_ROOT");
  const std::filesystem::path expected = root != nullptr && *root != '\0' ? root : "/";
  for (const char* name : {"node", "epmd"}) {
    std::ifstream file(broker().state_dir + "/run/" + name + ".pid");
    long pid = 0;
    ASSERT_TRUE(file >> pid) << name << ".pid";
    std::error_code error;
    EXPECT_TRUE(std::filesystem::equivalent("/proc/" + std::to_string(pid) + "/root", expected, error))
        << name << " (PID " << pid << ") does not run from " << expected << " " << error.message();
  }
}

TEST_F(BrokerSupportTest, ASecondNodeRunsBesideTheSharedOneAndStopsCleanly) {
  char dir_template[] = "/tmp/worker-broker-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  {
    ScopedNode node(dir, "{heartbeat, 7}, {default_consumer_prefetch, {false, 3}}");
    auto second = node.Start();
    ASSERT_TRUE(second.has_value()) << second.error().Text();
    EXPECT_NE(second->node, broker().node);
    EXPECT_NE(second->amqp_port, broker().amqp_port);
    EXPECT_NE(second->amqps_port, broker().amqps_port);
    EXPECT_NE(second->ca_file, broker().ca_file);

    // Queues live on their own node.
    auto client = AmqpTestClient::Connect(*second);
    ASSERT_OK(client);
    const auto queue = UniqueName();
    ASSERT_OK(client->DeclareQueue(queue));
    ASSERT_OK(client->Publish(queue, "second"));
    auto shared = AmqpTestClient::Connect(broker());
    ASSERT_OK(shared);
    EXPECT_FALSE(shared->Counts(queue).has_value());
    const auto shared_queue = UniqueName();
    ASSERT_OK(shared->DeclareQueue(shared_queue));
    auto rows = second->CtlRows({"list_queues", "name", "messages"});
    ASSERT_TRUE(rows.has_value()) << rows.error().Text();
    EXPECT_EQ(FindRow(*rows, queue), (std::vector<std::string>{queue, "1"}));

    auto settings = second->Ctl(
        {"eval", "{application:get_env(rabbit, heartbeat), application:get_env(rabbit, default_consumer_prefetch)}."});
    ASSERT_OK(settings);
    EXPECT_EQ(*settings, "{{ok,7},{ok,{false,3}}}\n");

    const int epmd_port = EpmdPort(dir);
    ASSERT_GT(epmd_port, 0);
    EXPECT_TRUE(Listening(epmd_port));
    EXPECT_TRUE(Listening(second->amqps_port));

    auto again = StartNode(dir);
    ASSERT_FALSE(again.has_value());
    EXPECT_NE(again.error().Text().find("already running"), std::string::npos) << again.error().Text();

    ASSERT_OK(node.Stop());
    EXPECT_FALSE(Listening(second->amqp_port));
    EXPECT_FALSE(Listening(second->amqps_port));
    EXPECT_FALSE(Listening(epmd_port));
    EXPECT_FALSE(second->Ctl({"status"}).has_value());
    EXPECT_FALSE(std::filesystem::exists(dir + "/env"));
    // The shared node did not notice.
    ASSERT_OK(shared->Publish(shared_queue, "still there"));
    ASSERT_OK(shared->DeleteQueue(shared_queue));
  }  // ~ScopedNode stops again: a no-op by now
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace test_broker
