// An AMQP 0-9-1 client for tests, independent of the worker's own client
// (librabbitmq): it prepares queues and messages and reads back what the
// broker holds, so a fault in the code under test cannot hide itself.
// Blocking, one connection and one channel; not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "internal/base/error.h"
#include "tests/support/broker/test_broker.h"

namespace test_broker {

// A queue argument or header value: text, integer (sent as a signed 64-bit
// value) or boolean.
using FieldValue = std::variant<std::string, std::int64_t, bool>;
using FieldTable = std::vector<std::pair<std::string, FieldValue>>;

struct QueueOptions {
  bool durable = true;
  bool auto_delete = false;
  bool exclusive = false;
  FieldTable arguments;
};

struct PublishOptions {
  bool persistent = true;  // delivery mode 2, else 1
  std::string exchange;    // the default exchange; the routing key is the queue name
  std::string content_type;
  FieldTable headers;
};

struct QueueCounts {
  std::uint32_t messages = 0;  // ready messages
  std::uint32_t consumers = 0;
};

struct Message {
  std::string body;
  bool redelivered = false;
  std::uint8_t delivery_mode = 0;  // 0 when absent
  std::string content_type;
};

class AmqpTestClient {
 public:
  struct Options {
    std::string vhost = "/";
    std::string user;      // empty: the node's dedicated user
    std::string password;  // used with `user`
    bool tls = false;      // AMQPS to "localhost", server verified against the test CA
    bool client_certificate = false;
    std::string connection_name;  // client property connection_name, shown by
                                  // `list_connections client_properties`
  };

  // Connects and opens channel 1 with publisher confirms.
  static base::Result<AmqpTestClient> Connect(const Broker& broker, Options options);
  static base::Result<AmqpTestClient> Connect(const Broker& broker) { return Connect(broker, Options{}); }

  AmqpTestClient(AmqpTestClient&&) noexcept;
  AmqpTestClient& operator=(AmqpTestClient&&) noexcept;
  ~AmqpTestClient();

  // A refused operation (e.g. a declaration that differs from the existing
  // queue) returns the broker's reply text, "406 PRECONDITION_FAILED - ...";
  // the client opens a fresh channel so the next call works.
  base::Status DeclareQueue(std::string_view queue, const QueueOptions& options = {});
  // Declares passively: fails with "404 NOT_FOUND - ..." when it does not exist.
  base::Result<QueueCounts> Counts(std::string_view queue);
  base::Status DeleteQueue(std::string_view queue);
  base::Result<std::uint32_t> PurgeQueue(std::string_view queue);

  // Returns once the broker has confirmed the message(s). A message that
  // cannot be routed (no such queue) is an error.
  base::Status Publish(std::string_view queue, std::string_view body, const PublishOptions& options = {});
  base::Status PublishMany(std::string_view queue, const std::vector<std::string>& bodies,
                           const PublishOptions& options = {});

  // basic.get; with `ack` false the message stays unacknowledged (and goes
  // back to the queue on Close). nullopt when the queue is empty.
  base::Result<std::optional<Message>> Get(std::string_view queue, bool ack = true);

  base::Status Close();

 private:
  struct State;
  explicit AmqpTestClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace test_broker
