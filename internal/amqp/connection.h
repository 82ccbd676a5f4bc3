// AMQP 0-9-1 client: one connection, its channels and their consumers.
//
// Ownership: a Connection owns everything of its connection (the protocol
// session, the stream, the I/O thread, every Channel and every Consumer)
// through unique_ptr, and nothing is reference-counted. Its destructor joins
// the I/O thread before anything is freed, so the plain pointers that
// Channels, Consumers and the I/O thread's handlers hold are good for as
// long as anything can use them; a Channel* or Consumer* handed out is good
// until the Connection is destroyed.
//
// Threads: the I/O thread (net::IoThread) reads, runs the session's timers
// and writes what the session answers on its own (heartbeats, close-ok,
// flow-ok). A calling thread queues its frame in the session and starts the
// write itself when no write is out; on a plain TCP stream the bytes then
// leave from that thread without waiting, otherwise the I/O thread writes
// them. Either way every write goes through one path, in order, whole
// frames only, and one mutex guards the session; nobody holds it across a
// wait. Every wait ends: the handshake by the connect limit, every reply by
// the session's reply limit.
// The client writes no log lines.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/amqp/codec.h"
#include "internal/amqp/session.h"
#include "internal/base/error.h"

namespace amqp {

// The process's invocation path (argv[0]) for the consumer tags this client
// forms. Call once at start-up, before any consumer is made.
void SetInvocationPath(std::string_view path);

// "ctag-" + invocation path + "-" + sequence number from a process-wide
// counter starting at 1; a fixed short client name stands in for the path
// when the tag would pass 255 bytes.
std::string NextConsumerTag();

class Connection;
class Channel;
struct ConnectionCore;

// The stream of one consumer's deliveries, in the order the broker sent them.
// Unbounded: the I/O thread never waits for the reader.
class Consumer {
 public:
  // Blocks until the next delivery (true) or the end of the stream (false).
  bool Next(Delivery& out);
  const std::string& Tag() const { return tag_; }

 private:
  friend struct ConnectionCore;
  friend class Channel;
  explicit Consumer(std::string tag) : tag_(std::move(tag)) {}
  // Returns whether the taker waits and must be woken with Wake().
  bool Push(Delivery&& delivery);
  void Wake();
  void Finish(StreamEnd how);

  std::string tag_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Delivery> queue_;
  std::optional<StreamEnd> end_;
  bool waiting_ = false;
};

// queue.declare's flags; passive is always false.
struct QueueOptions {
  bool durable = false;
  bool auto_delete = false;
  bool exclusive = false;
  bool no_wait = false;
  FieldTable arguments;
};

// basic.consume's flags. An empty tag is formed with NextConsumerTag.
struct ConsumeOptions {
  std::string consumer_tag;
  bool auto_ack = false;
  bool exclusive = false;
  bool no_local = false;
  bool no_wait = false;
  FieldTable arguments;
};

class Channel {
 public:
  std::uint16_t Id() const { return id_; }

  // queue.declare; waits for queue.declare-ok unless no_wait.
  base::Status QueueDeclare(std::string_view queue, const QueueOptions& options);

  // basic.consume; waits for basic.consume-ok unless no_wait. The consumer
  // lives as long as the connection.
  base::Result<Consumer*> Consume(std::string_view queue, const ConsumeOptions& options);

  // Both return once the frame is written (or could not be).
  base::Status Ack(std::uint64_t delivery_tag, bool multiple);
  base::Status Nack(std::uint64_t delivery_tag, bool multiple, bool requeue);

  // channel.close (200, empty text) and its close-ok; on a channel that is
  // already closed nothing is sent and the 504 error comes back.
  base::Status Close();

 private:
  friend class Connection;
  Channel(ConnectionCore& core, std::uint16_t id) : core_(core), id_(id) {}

  ConnectionCore& core_;
  std::uint16_t id_;
};

class Connection {
 public:
  // Parses `url` and performs the whole handshake (TCP, TLS for amqps, SASL,
  // tuning, connection.open) under the URL's time limits.
  static base::Result<std::unique_ptr<Connection>> Dial(std::string_view url);

  // Gives up the socket when still open (no closing exchange) and joins the
  // I/O thread.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // channel.open on the lowest free channel number; the channel lives as
  // long as the connection.
  base::Result<Channel*> OpenChannel();

  // connection.close (200, "kthxbai"), its close-ok, then the socket closes.
  // On a connection that is already closed nothing is sent and the 504 error
  // comes back.
  base::Status Close();

  // The negotiated values.
  std::uint16_t ChannelMax() const;
  std::uint32_t FrameMax() const;
  std::uint16_t Heartbeat() const;

 private:
  explicit Connection(std::unique_ptr<ConnectionCore> core);

  std::unique_ptr<ConnectionCore> core_;
  std::deque<std::unique_ptr<Channel>> channels_;
};

}  // namespace amqp
