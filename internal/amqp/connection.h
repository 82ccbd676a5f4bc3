// AMQP 0-9-1 client: one connection, its channels and their consumers.
//
// One I/O thread per connection owns the socket: it reads and dispatches
// frames, answers the broker's close and flow methods, sends heartbeats,
// watches the read limit and performs every write. Calls from other threads
// hand their frame to it and wait for the reply method or the write's
// completion. The client writes no log lines.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/amqp/codec.h"
#include "internal/base/error.h"

namespace amqp {

// The process's invocation path (argv[0]) for the consumer tags this client
// forms. Call once at start-up, before any consumer is made.
void SetInvocationPath(std::string_view path);

// "ctag-" + invocation path + "-" + sequence number from a process-wide
// counter starting at 1; a fixed short client name stands in for the path
// when the tag would pass 255 bytes.
std::string NextConsumerTag();

// The client's error form: "Exception (<code>) Reason: <quoted reason>".
base::Error Exception(int code, std::string_view reason);

inline constexpr int kNotOpenCode = 504;
inline constexpr std::string_view kNotOpenReason = "channel/connection is not open";

// One message as the consumer sees it: nothing but its tag and its body.
struct Delivery {
  std::uint64_t delivery_tag = 0;
  std::string body;
};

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

  // How the stream ends: a cancelled consumer still hands over what it holds;
  // a closed channel or connection drops it.
  enum class End { kNone, kDrain, kDrop };

 private:
  friend struct ConnectionCore;
  friend class Channel;
  explicit Consumer(std::string tag) : tag_(std::move(tag)) {}
  // Returns whether the taker waits and must be woken with Wake().
  bool Push(Delivery&& delivery);
  void Wake();
  void Finish(End how);

  std::string tag_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Delivery> queue_;
  End end_ = End::kNone;
  bool waiting_ = false;
};

class Channel {
 public:
  std::uint16_t Id() const { return id_; }

  // queue.declare (passive false); waits for queue.declare-ok unless no_wait.
  base::Status QueueDeclare(std::string_view queue, bool durable, bool auto_delete, bool exclusive, bool no_wait,
                            const FieldTable& arguments);

  // basic.consume; waits for basic.consume-ok unless no_wait. An empty tag
  // is formed with NextConsumerTag. The consumer lives as long as the connection.
  base::Result<Consumer*> Consume(std::string_view queue, std::string_view consumer_tag, bool auto_ack, bool exclusive,
                                  bool no_local, bool no_wait, const FieldTable& arguments);

  // Both return once the frame is written (or could not be).
  base::Status Ack(std::uint64_t delivery_tag, bool multiple);
  base::Status Nack(std::uint64_t delivery_tag, bool multiple, bool requeue);

  // channel.close (200, empty text) and its close-ok; on a channel that is
  // already closed nothing is sent and the 504 error comes back.
  base::Status Close();

 private:
  friend class Connection;
  Channel(std::shared_ptr<ConnectionCore> core, std::uint16_t id) : core_(std::move(core)), id_(id) {}

  std::shared_ptr<ConnectionCore> core_;
  std::uint16_t id_;
};

class Connection {
 public:
  // Parses `url` and performs the whole handshake (TCP, TLS for amqps, SASL,
  // tuning, connection.open) under the URL's time limits.
  static base::Result<std::unique_ptr<Connection>> Dial(std::string_view url);

  // Gives up the socket when still open (no closing exchange) and stops the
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
  explicit Connection(std::shared_ptr<ConnectionCore> core);

  std::shared_ptr<ConnectionCore> core_;
  std::deque<std::unique_ptr<Channel>> channels_;
};

}  // namespace amqp
