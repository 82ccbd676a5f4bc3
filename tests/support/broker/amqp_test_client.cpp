#include "tests/support/broker/amqp_test_client.h"

#include <sys/time.h>

#include <set>

#include "internal/base/format.h"
#include "tests/support/broker/rabbitmq_c.h"

namespace test_broker {
namespace {

// A broker that stops answering (blocked by a resource alarm, say) fails
// the test instead of hanging it.
constexpr timeval kReplyTimeout{30, 0};
constexpr timeval kConnectTimeout{10, 0};

amqp_bytes_t Bytes(std::string_view text) {
  return amqp_bytes_t{text.size(), const_cast<char*>(text.data())};
}

std::string Text(amqp_bytes_t bytes) { return std::string(static_cast<const char*>(bytes.bytes), bytes.len); }

// Owns the entries an amqp_table_t points at; `table` borrows the keys and
// texts of `fields`, which must outlive it.
class Table {
 public:
  explicit Table(const FieldTable& fields) {
    entries_.reserve(fields.size());
    for (const auto& [key, value] : fields) {
      amqp_table_entry_t entry{};
      entry.key = Bytes(key);
      if (const auto* text = std::get_if<std::string>(&value)) {
        entry.value.kind = AMQP_FIELD_KIND_UTF8;
        entry.value.value.bytes = Bytes(*text);
      } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
        entry.value.kind = AMQP_FIELD_KIND_I64;
        entry.value.value.i64 = *number;
      } else {
        entry.value.kind = AMQP_FIELD_KIND_BOOLEAN;
        entry.value.value.boolean = std::get<bool>(value) ? 1 : 0;
      }
      entries_.push_back(entry);
    }
  }
  amqp_table_t table() { return amqp_table_t{static_cast<int>(entries_.size()), entries_.data()}; }

 private:
  std::vector<amqp_table_entry_t> entries_;
};

}  // namespace

struct AmqpTestClient::State {
  amqp_connection_state_t conn = nullptr;
  amqp_channel_t channel = 1;
  bool connection_open = false;
  bool channel_open = false;
  std::uint64_t next_publish_tag = 1;

  ~State() {
    if (conn == nullptr) return;
    if (channel_open) amqp_channel_close(conn, channel, AMQP_REPLY_SUCCESS);
    if (connection_open) amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn);
  }

  // Turns a reply into a status. A channel the broker closed is replaced by
  // a fresh one, so one refused operation does not spoil the client.
  base::Status Check(const amqp_rpc_reply_t& reply, std::string_view what) {
    switch (reply.reply_type) {
      case AMQP_RESPONSE_NORMAL:
        return {};
      case AMQP_RESPONSE_NONE:
        return base::Fail(base::Sprintf("%s: no reply", what));
      case AMQP_RESPONSE_LIBRARY_EXCEPTION:
        connection_open = channel_open = false;
        return base::Fail(base::Sprintf("%s: %s", what, amqp_error_string2(reply.library_error)));
      case AMQP_RESPONSE_SERVER_EXCEPTION:
        if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
          const auto* close = static_cast<const amqp_channel_close_t*>(reply.reply.decoded);
          auto error = base::Sprintf("%s: %d %s", what, close->reply_code, Text(close->reply_text));
          OnChannelClosed();
          return base::Fail(error);
        }
        if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
          const auto* close = static_cast<const amqp_connection_close_t*>(reply.reply.decoded);
          auto error = base::Sprintf("%s: connection closed: %d %s", what, close->reply_code, Text(close->reply_text));
          amqp_connection_close_ok_t ok{};
          amqp_send_method(conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
          connection_open = channel_open = false;
          return base::Fail(error);
        }
        return base::Fail(base::Sprintf("%s: unexpected method %d", what, reply.reply.id));
    }
    return base::Fail(base::Sprintf("%s: unknown reply", what));
  }

  void OnChannelClosed() {
    amqp_channel_close_ok_t ok{};
    amqp_send_method(conn, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    channel_open = false;
    ++channel;
    (void)OpenChannel();
  }

  base::Status OpenChannel() {
    amqp_channel_open(conn, channel);
    if (auto status = Check(amqp_get_rpc_reply(conn), "channel.open"); !status) return status;
    channel_open = true;
    amqp_confirm_select(conn, channel);
    if (auto status = Check(amqp_get_rpc_reply(conn), "confirm.select"); !status) return status;
    next_publish_tag = 1;
    return {};
  }

  base::Status Usable() const {
    if (!connection_open) return base::Fail("the test AMQP connection is closed");
    if (!channel_open) return base::Fail("the test AMQP channel is closed");
    return {};
  }

  // Waits until the broker has confirmed every tag in `pending`.
  base::Status AwaitConfirms(std::set<std::uint64_t>& pending) {
    std::string failure;
    while (!pending.empty()) {
      amqp_frame_t frame;
      timeval timeout = kReplyTimeout;
      int rc = amqp_simple_wait_frame_noblock(conn, &frame, &timeout);
      if (rc != AMQP_STATUS_OK) {
        connection_open = channel_open = false;
        return base::Fail(base::Sprintf("waiting for publisher confirms: %s", amqp_error_string2(rc)));
      }
      if (frame.frame_type != AMQP_FRAME_METHOD || frame.channel != channel) continue;
      switch (frame.payload.method.id) {
        case AMQP_BASIC_ACK_METHOD:
        case AMQP_BASIC_NACK_METHOD: {
          bool nack = frame.payload.method.id == AMQP_BASIC_NACK_METHOD;
          std::uint64_t tag;
          bool multiple;
          if (nack) {
            const auto* m = static_cast<const amqp_basic_nack_t*>(frame.payload.method.decoded);
            tag = m->delivery_tag;
            multiple = m->multiple;
          } else {
            const auto* m = static_cast<const amqp_basic_ack_t*>(frame.payload.method.decoded);
            tag = m->delivery_tag;
            multiple = m->multiple;
          }
          if (nack && failure.empty()) failure = base::Sprintf("the broker refused message %d", tag);
          if (multiple) {
            pending.erase(pending.begin(), pending.upper_bound(tag));
          } else {
            pending.erase(tag);
          }
          break;
        }
        case AMQP_BASIC_RETURN_METHOD: {
          const auto* m = static_cast<const amqp_basic_return_t*>(frame.payload.method.decoded);
          if (failure.empty()) {
            failure = base::Sprintf("message returned: %d %s (routing key %q)", m->reply_code,
                                    Text(m->reply_text), Text(m->routing_key));
          }
          amqp_message_t message;
          auto reply = amqp_read_message(conn, channel, &message, 0);
          if (reply.reply_type != AMQP_RESPONSE_NORMAL) return Check(reply, "reading a returned message");
          amqp_destroy_message(&message);
          break;
        }
        case AMQP_CHANNEL_CLOSE_METHOD: {
          const auto* m = static_cast<const amqp_channel_close_t*>(frame.payload.method.decoded);
          auto error = base::Sprintf("publish: %d %s", m->reply_code, Text(m->reply_text));
          OnChannelClosed();
          return base::Fail(error);
        }
        case AMQP_CONNECTION_CLOSE_METHOD: {
          const auto* m = static_cast<const amqp_connection_close_t*>(frame.payload.method.decoded);
          connection_open = channel_open = false;
          return base::Fail(base::Sprintf("publish: connection closed: %d %s", m->reply_code, Text(m->reply_text)));
        }
        default:
          break;
      }
    }
    if (!failure.empty()) return base::Fail(failure);
    return {};
  }
};

AmqpTestClient::AmqpTestClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
AmqpTestClient::AmqpTestClient(AmqpTestClient&&) noexcept = default;
AmqpTestClient& AmqpTestClient::operator=(AmqpTestClient&&) noexcept = default;
AmqpTestClient::~AmqpTestClient() = default;

base::Result<AmqpTestClient> AmqpTestClient::Connect(const Broker& broker, Options options) {
  auto state = std::make_unique<State>();
  state->conn = amqp_new_connection();
  if (state->conn == nullptr) return base::Fail("amqp_new_connection failed");
  amqp_socket_t* socket = nullptr;
  std::string host = broker.host;
  int port = broker.amqp_port;
  if (options.tls) {
    socket = amqp_ssl_socket_new(state->conn);
    if (socket == nullptr) return base::Fail("amqp_ssl_socket_new failed");
    amqp_ssl_socket_set_verify_peer(socket, 1);
    amqp_ssl_socket_set_verify_hostname(socket, 1);
    if (int rc = amqp_ssl_socket_set_cacert(socket, broker.ca_file.c_str()); rc != AMQP_STATUS_OK) {
      return base::Fail(base::Sprintf("loading %s: %s", broker.ca_file, amqp_error_string2(rc)));
    }
    if (options.client_certificate) {
      int rc = amqp_ssl_socket_set_key(socket, broker.client_cert_file.c_str(), broker.client_key_file.c_str());
      if (rc != AMQP_STATUS_OK) return base::Fail(base::Sprintf("loading the client key: %s", amqp_error_string2(rc)));
    }
    // The name the server certificate is checked against.
    host = "localhost";
    port = broker.amqps_port;
  } else {
    socket = amqp_tcp_socket_new(state->conn);
    if (socket == nullptr) return base::Fail("amqp_tcp_socket_new failed");
  }
  if (amqp_set_rpc_timeout(state->conn, &kReplyTimeout) != AMQP_STATUS_OK) return base::Fail("amqp_set_rpc_timeout failed");
  timeval connect_timeout = kConnectTimeout;
  if (int rc = amqp_socket_open_noblock(socket, host.c_str(), port, &connect_timeout); rc != AMQP_STATUS_OK) {
    return base::Fail(base::Sprintf("connecting to %s:%d: %s", host, port, amqp_error_string2(rc)));
  }
  const std::string& user = options.user.empty() ? broker.user : options.user;
  const std::string& password = options.user.empty() ? broker.password : options.password;
  FieldTable client_properties;
  if (!options.connection_name.empty()) client_properties.emplace_back("connection_name", options.connection_name);
  Table properties(client_properties);
  amqp_table_t properties_table = properties.table();
  auto login = amqp_login_with_properties(state->conn, options.vhost.c_str(), 0, 131072, 0, &properties_table,
                                          AMQP_SASL_METHOD_PLAIN, user.c_str(), password.c_str());
  if (login.reply_type != AMQP_RESPONSE_NORMAL) {
    return base::Fail(state->Check(login, base::Sprintf("login as %q on vhost %q", user, options.vhost)).error());
  }
  state->connection_open = true;
  if (auto opened = state->OpenChannel(); !opened) return base::Fail(opened.error());
  return AmqpTestClient(std::move(state));
}

base::Status AmqpTestClient::DeclareQueue(std::string_view queue, const QueueOptions& options) {
  if (auto usable = state_->Usable(); !usable) return usable;
  Table arguments(options.arguments);
  amqp_queue_declare(state_->conn, state_->channel, Bytes(queue), 0, options.durable, options.exclusive,
                     options.auto_delete, arguments.table());
  return state_->Check(amqp_get_rpc_reply(state_->conn), base::Sprintf("queue.declare %q", queue));
}

base::Result<QueueCounts> AmqpTestClient::Counts(std::string_view queue) {
  if (auto usable = state_->Usable(); !usable) return base::Fail(usable.error());
  auto* ok = amqp_queue_declare(state_->conn, state_->channel, Bytes(queue), 1, 0, 0, 0, amqp_empty_table);
  if (auto status = state_->Check(amqp_get_rpc_reply(state_->conn), base::Sprintf("queue.declare passive %q", queue));
      !status) {
    return base::Fail(status.error());
  }
  return QueueCounts{ok->message_count, ok->consumer_count};
}

base::Status AmqpTestClient::DeleteQueue(std::string_view queue) {
  if (auto usable = state_->Usable(); !usable) return usable;
  amqp_queue_delete(state_->conn, state_->channel, Bytes(queue), 0, 0);
  return state_->Check(amqp_get_rpc_reply(state_->conn), base::Sprintf("queue.delete %q", queue));
}

base::Result<std::uint32_t> AmqpTestClient::PurgeQueue(std::string_view queue) {
  if (auto usable = state_->Usable(); !usable) return base::Fail(usable.error());
  auto* ok = amqp_queue_purge(state_->conn, state_->channel, Bytes(queue));
  if (auto status = state_->Check(amqp_get_rpc_reply(state_->conn), base::Sprintf("queue.purge %q", queue)); !status) {
    return base::Fail(status.error());
  }
  return ok->message_count;
}

base::Status AmqpTestClient::Publish(std::string_view queue, std::string_view body, const PublishOptions& options) {
  return PublishMany(queue, {std::string(body)}, options);
}

base::Status AmqpTestClient::PublishMany(std::string_view queue, const std::vector<std::string>& bodies,
                                         const PublishOptions& options) {
  if (auto usable = state_->Usable(); !usable) return usable;
  Table headers(options.headers);
  amqp_basic_properties_t properties{};
  properties._flags = AMQP_BASIC_DELIVERY_MODE_FLAG;
  properties.delivery_mode = options.persistent ? 2 : 1;
  if (!options.content_type.empty()) {
    properties._flags |= AMQP_BASIC_CONTENT_TYPE_FLAG;
    properties.content_type = Bytes(options.content_type);
  }
  if (!options.headers.empty()) {
    properties._flags |= AMQP_BASIC_HEADERS_FLAG;
    properties.headers = headers.table();
  }
  std::set<std::uint64_t> pending;
  for (const auto& body : bodies) {
    int rc = amqp_basic_publish(state_->conn, state_->channel, Bytes(options.exchange), Bytes(queue),
                                /*mandatory=*/1, /*immediate=*/0, &properties, Bytes(body));
    if (rc != AMQP_STATUS_OK) {
      state_->connection_open = state_->channel_open = false;
      return base::Fail(base::Sprintf("basic.publish to %q: %s", queue, amqp_error_string2(rc)));
    }
    pending.insert(state_->next_publish_tag++);
  }
  return state_->AwaitConfirms(pending);
}

base::Result<std::optional<Message>> AmqpTestClient::Get(std::string_view queue, bool ack) {
  if (auto usable = state_->Usable(); !usable) return base::Fail(usable.error());
  auto reply = amqp_basic_get(state_->conn, state_->channel, Bytes(queue), ack ? 1 : 0);
  if (auto status = state_->Check(reply, base::Sprintf("basic.get %q", queue)); !status) {
    return base::Fail(status.error());
  }
  if (reply.reply.id == AMQP_BASIC_GET_EMPTY_METHOD) return std::optional<Message>();
  const auto* ok = static_cast<const amqp_basic_get_ok_t*>(reply.reply.decoded);
  Message result;
  result.redelivered = ok->redelivered != 0;
  amqp_message_t message;
  auto read = amqp_read_message(state_->conn, state_->channel, &message, 0);
  if (auto status = state_->Check(read, "reading a message"); !status) return base::Fail(status.error());
  result.body = Text(message.body);
  if (message.properties._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) result.delivery_mode = message.properties.delivery_mode;
  if (message.properties._flags & AMQP_BASIC_CONTENT_TYPE_FLAG) result.content_type = Text(message.properties.content_type);
  amqp_destroy_message(&message);
  return std::optional<Message>(std::move(result));
}

base::Status AmqpTestClient::Close() {
  if (!state_->connection_open) return {};
  if (state_->channel_open) {
    state_->channel_open = false;
    if (auto status = state_->Check(amqp_channel_close(state_->conn, state_->channel, AMQP_REPLY_SUCCESS),
                                    "channel.close");
        !status) {
      return status;
    }
  }
  state_->connection_open = false;
  return state_->Check(amqp_connection_close(state_->conn, AMQP_REPLY_SUCCESS), "connection.close");
}

}  // namespace test_broker
