// The client against a real broker: what the broker records of it.
#include <gtest/gtest.h>

#include <future>

#include "internal/amqp/connection.h"
#include "tests/support/broker/amqp_test_client.h"
#include "tests/support/broker/test_broker.h"

namespace amqp {
namespace {

using test_broker::AmqpTestClient;
using test_broker::UniqueName;

class Client : public test_broker::BrokerTest {
 protected:
  std::unique_ptr<Connection> Dial(const std::string& url) {
    auto connection = Connection::Dial(url);
    EXPECT_TRUE(connection) << connection.error().Text();
    return connection ? std::move(*connection) : nullptr;
  }
  AmqpTestClient Inspector() {
    auto client = AmqpTestClient::Connect(broker());
    EXPECT_TRUE(client) << client.error().Text();
    return std::move(*client);
  }
  // rabbitmqctl rows whose first field is `key`.
  std::vector<std::string> Row(const std::vector<std::string>& args, const std::string& key) {
    auto rows = broker().CtlRows(args);
    EXPECT_TRUE(rows) << rows.error().Text();
    if (rows) {
      for (auto& row : *rows) {
        if (!row.empty() && row[0] == key) return row;
      }
    }
    return {};
  }
};

TEST_F(Client, DeclaresDurableQueueAndConsumesUnderItsTag) {
  std::string queue = UniqueName();
  auto connection = Dial(broker().URL());
  ASSERT_TRUE(connection);
  auto channel = connection->OpenChannel();
  ASSERT_TRUE(channel);
  ASSERT_TRUE((*channel)->QueueDeclare(queue, QueueOptions{.durable = true, .arguments = {}}));
  // The same declaration again is accepted.
  ASSERT_TRUE((*channel)->QueueDeclare(queue, QueueOptions{.durable = true, .arguments = {}}));
  // A declaration without arguments, as each version records it: RabbitMQ
  // 4.0 and later put the queue type it chose among the arguments.
  const std::string no_arguments = broker().VersionMajor() >= 4 ? R"([{"x-queue-type","classic"}])" : "[]";
  EXPECT_EQ(Row({"list_queues", "name", "durable", "auto_delete", "exclusive", "arguments"}, queue),
            (std::vector<std::string>{queue, "true", "false", "false", no_arguments}))
      << "RabbitMQ " << broker().version;

  SetInvocationPath("/usr/local/bin/weather-worker");
  auto consumer = (*channel)->Consume(queue, ConsumeOptions{});
  ASSERT_TRUE(consumer);
  std::string tag = (*consumer)->Tag();
  EXPECT_TRUE(tag.starts_with("ctag-/usr/local/bin/weather-worker-")) << tag;
  EXPECT_EQ(Row({"list_consumers", "queue_name", "consumer_tag", "ack_required"}, queue),
            (std::vector<std::string>{queue, tag, "true"}));

  // What the broker shows of the client properties.
  auto connections = broker().Ctl({"list_connections", "client_properties"});
  ASSERT_TRUE(connections);
  EXPECT_NE(connections->find("[{\"product\",\"AMQP 0.9.1 Client\"},{\"version\",\"1.10.0\"},{\"platform\",\"C++\"},"
                              "{\"capabilities\",[{\"connection.blocked\",true},{\"consumer_cancel_notify\",true},"
                              "{\"basic.nack\",true},{\"publisher_confirms\",true}]}]"),
            std::string::npos)
      << *connections;

  EXPECT_TRUE((*channel)->Close());
  EXPECT_TRUE(connection->Close());
  AmqpTestClient inspector = Inspector();
  EXPECT_TRUE(inspector.DeleteQueue(queue));
}

TEST_F(Client, AckNackAndRequeueAsTheBrokerCountsThem) {
  std::string queue = UniqueName();
  AmqpTestClient inspector = Inspector();
  ASSERT_TRUE(inspector.DeclareQueue(queue));
  ASSERT_TRUE(inspector.PublishMany(queue, {"acked", "dropped", "requeued"}));

  auto connection = Dial(broker().URL());
  ASSERT_TRUE(connection);
  Channel* channel = *connection->OpenChannel();
  Consumer* consumer = *channel->Consume(queue, ConsumeOptions{});
  Delivery d[3];
  for (auto& delivery : d) ASSERT_TRUE(consumer->Next(delivery));
  EXPECT_EQ(d[0].body, "acked");
  EXPECT_EQ(d[1].body, "dropped");
  EXPECT_EQ(d[2].body, "requeued");
  EXPECT_TRUE(channel->Ack(d[0].delivery_tag, false));
  EXPECT_TRUE(channel->Nack(d[1].delivery_tag, false, false));
  EXPECT_TRUE(channel->Nack(d[2].delivery_tag, false, true));
  Delivery again;
  ASSERT_TRUE(consumer->Next(again));
  EXPECT_EQ(again.body, "requeued");
  EXPECT_GT(again.delivery_tag, d[2].delivery_tag);
  // Left unacknowledged: the closing channel hands it back.
  EXPECT_TRUE(channel->Close());
  EXPECT_TRUE(connection->Close());

  auto counts = inspector.Counts(queue);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->messages, 1u);
  EXPECT_EQ(counts->consumers, 0u);
  auto left = inspector.Get(queue);
  ASSERT_TRUE(left && *left);
  EXPECT_EQ((*left)->body, "requeued");
  EXPECT_TRUE(inspector.DeleteQueue(queue));
}

TEST_F(Client, RefusalsCarryTheirReasons) {
  auto wrong = Connection::Dial(broker().URLFor(broker().user, "not-the-password"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "Exception (403) Reason: \"username or password not allowed\"");
  auto denied = Connection::Dial(broker().URL(broker().vhost_denied));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Text(), "Exception (403) Reason: \"no access to this vhost\"");

  std::string queue = UniqueName();
  AmqpTestClient inspector = Inspector();
  test_broker::QueueOptions transient;
  transient.durable = false;
  ASSERT_TRUE(inspector.DeclareQueue(queue, transient));
  auto connection = Dial(broker().URL());
  ASSERT_TRUE(connection);
  Channel* channel = *connection->OpenChannel();
  auto declared = channel->QueueDeclare(queue, QueueOptions{.durable = true, .arguments = {}});
  ASSERT_FALSE(declared);
  EXPECT_TRUE(declared.error().Text().starts_with(
      "Exception (406) Reason: \"PRECONDITION_FAILED - inequivalent arg 'durable' for queue '" + queue + "'"))
      << declared.error().Text();
  auto again = channel->Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "Exception (504) Reason: \"channel/connection is not open\"");
  EXPECT_TRUE(connection->Close());
  EXPECT_TRUE(inspector.DeleteQueue(queue));
}

TEST_F(Client, TLSWithTheTestCA) {
  for (bool client_certificate : {false, true}) {
    SCOPED_TRACE(client_certificate);
    std::string queue = UniqueName();
    auto connection = Dial(broker().TLSURL("/", client_certificate));
    ASSERT_TRUE(connection);
    Channel* channel = *connection->OpenChannel();
    ASSERT_TRUE(channel->QueueDeclare(queue, QueueOptions{.durable = true, .arguments = {}}));
    AmqpTestClient inspector = Inspector();
    ASSERT_TRUE(inspector.Publish(queue, "over TLS"));
    Consumer* consumer = *channel->Consume(queue, ConsumeOptions{});
    Delivery d;
    ASSERT_TRUE(consumer->Next(d));
    EXPECT_EQ(d.body, "over TLS");
    EXPECT_TRUE(channel->Ack(d.delivery_tag, false));
    EXPECT_TRUE(channel->Close());
    EXPECT_TRUE(connection->Close());
    EXPECT_TRUE(inspector.DeleteQueue(queue));
  }
}

// A refused certificate says why, in the words the API side uses.
TEST_F(Client, TLSRefusalsSayWhy) {
  const std::string url = broker().TLSURL();
  struct Case {
    std::string name;
    std::string url;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a CA that did not sign the server's certificate",
       url.substr(0, url.find("cacertfile=")) + "cacertfile=" + broker().client_cert_file,
       "tls handshake: certificate verify failed: self-signed certificate in certificate chain"},
      {"a name the certificate does not carry", url + "&server_name_indication=elsewhere.example",
       "tls handshake: certificate verify failed: hostname mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = Connection::Dial(c.url);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace amqp
