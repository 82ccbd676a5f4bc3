/*
 * Passes bytes between worker and broker while decoding the AMQP frames in them. An acceptor
 * thread pairs each worker connection with a new broker connection and hands both to a Pump
 * thread. Pump gives each chunk to Note, which cuts it into frames, and Frame reports deliveries,
 * acks and nacks to the ledger; only then is the chunk forwarded. `mu` guards the counts, the live
 * sockets and the thread list, while the two Readers belong to their Pump thread and need no lock.
 */
#include "tests/chaos/relay.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <list>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include "internal/base/format.h"
#include "tests/chaos/socket_util.h"

namespace chaos {
namespace {

std::uint64_t Big(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  // AMQP integers are big-endian: bytes 0x00 0x3C give 60. The cast keeps bytes from 0x80 up from
  // turning negative. Callers check beforehand that `at + width` lies inside `bytes`.
  for (std::size_t i = 0; i < width; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

}  // namespace

struct Relay::Impl : std::enable_shared_from_this<Impl> {
  // The base is one below the first number because the count is raised before it is added: with
  // `first` 101, the base is 100 and the first connection gets 101.
  Impl(Ledger& l, std::uint16_t target, int first) : ledger(l), broker_port(target), connection_base(first - 1) {}

  Ledger& ledger;
  std::uint16_t broker_port;
  const int connection_base;
  std::uint16_t port = 0;
  // Set before the acceptor starts and closed after it is joined, so it needs no lock.
  int listen_fd = -1;
  mutable std::mutex mu;
  bool stop = false;
  std::atomic<bool> silent{false};
  // Sockets still open, so the destructor can shut them down to wake their threads.
  std::set<int> live;
  std::list<std::thread> threads;
  RelayCounts counts;
  std::chrono::steady_clock::time_point last_to_worker = std::chrono::steady_clock::now();
  WakePipe wake;
  std::thread acceptor;

  // Follows the frames of one direction of one connection.
  struct Reader {
    bool from_worker = false;
    int connection = 0;
    bool header_seen = false;  // the worker's "AMQP" 0 0 9 1 comes first
    bool lost = false;         // a frame it could not follow; reading along stops
    bool sent_close = false;   // connection.close went this way
    // Bytes of a frame that has not fully arrived; TCP chunks do not follow frame borders.
    std::string buffer;
    // The delivery being assembled.
    bool in_delivery = false;
    bool have_header = false;
    std::uint64_t tag = 0;
    std::uint64_t body_size = 0;
    std::string body;
  };

  void Note(Reader& r, std::string_view chunk) {
    if (r.lost) return;
    r.buffer.append(chunk);
    std::size_t at = 0;
    if (r.from_worker && !r.header_seen) {
      // The 8-byte protocol header is not a frame and may itself arrive in pieces.
      if (r.buffer.size() < 8) return;
      r.header_seen = true;
      at = 8;
    }
    while (r.buffer.size() - at >= 7) {
      std::uint8_t type = static_cast<std::uint8_t>(r.buffer[at]);
      std::size_t size = Big(r.buffer, at + 3, 4);
      // A frame is 7 bytes of head (type 1, channel 2, size 4), the payload and an end byte, so
      // size + 8 in all. An ack has a 13-byte payload and takes 21 bytes.
      if (r.buffer.size() - at < size + 8) break;
      std::string_view payload(r.buffer.data() + at + 7, size);
      if (static_cast<unsigned char>(r.buffer[at + 7 + size]) != 0xCE) {
        ledger.Problem(base::Sprintf("relay: frame without its end byte (%s)", r.from_worker ? "worker" : "broker"));
        // With the frame border lost, later bytes cannot be told apart, so decoding stops for this
        // direction; Pump goes on forwarding.
        r.lost = true;
        return;
      }
      Frame(r, type, payload);
      at += size + 8;
    }
    // Erased after the loop, as the payload views point into this buffer.
    r.buffer.erase(0, at);
  }

  void Frame(Reader& r, std::uint8_t type, std::string_view payload) {
    if (type == 8) {
      std::lock_guard lock(mu);
      ++(r.from_worker ? counts.heartbeats_from_worker : counts.heartbeats_from_broker);
      return;
    }
    if (type == 1 && payload.size() >= 4) {
      auto class_id = Big(payload, 0, 2);
      auto method_id = Big(payload, 2, 2);
      std::string_view args = payload.substr(4);
      if (r.from_worker) {
        if (class_id == 60 && method_id == 80 && args.size() >= 9) {
          // The arguments are an 8-byte delivery tag and a byte of flags, whose lowest bit is
          // "multiple".
          ledger.Acked(r.connection, Big(args, 0, 8), (args[8] & 1) != 0);
        } else if (class_id == 60 && method_id == 120 && args.size() >= 9) {
          // Bit 0 is "multiple" and bit 1 "requeue", so a flag byte of 2 returns a single delivery
          // to the queue.
          ledger.Nacked(r.connection, Big(args, 0, 8), (args[8] & 1) != 0, (args[8] & 2) != 0);
        } else if (class_id == 60 && method_id == 90) {
          ledger.Problem("the worker sent basic.reject; it rejects with basic.nack");
        } else if (class_id == 10 && method_id == 50) {
          // Noted so that Pump does not take the broker's hanging up afterwards for a failure.
          r.sent_close = true;
          std::lock_guard lock(mu);
          counts.worker_closed = true;
        }
      } else {
        if (class_id == 60 && method_id == 60 && !args.empty()) {
          // consumer tag (short string), delivery tag, redelivered, exchange, routing key
          std::size_t tag_at = 1 + static_cast<unsigned char>(args[0]);
          if (args.size() >= tag_at + 8) {
            r.in_delivery = true;
            r.have_header = false;
            r.tag = Big(args, tag_at, 8);
            r.body.clear();
          }
        } else if (class_id == 10 && method_id == 50 && args.size() >= 2) {
          r.sent_close = true;
          std::lock_guard lock(mu);
          counts.broker_close_code = static_cast<int>(Big(args, 0, 2));
        }
      }
      return;
    }
    // Content counts only after a basic.deliver from the broker; the worker's own content is
    // passed over.
    if (r.from_worker || !r.in_delivery) return;
    if (type == 2 && payload.size() >= 12) {
      r.have_header = true;
      // The body size follows the class id and the weight, 2 bytes each.
      r.body_size = Big(payload, 4, 8);
    } else if (type == 3 && r.have_header) {
      r.body.append(payload);
    } else {
      return;
    }
    // An empty body has no body frames, so it is complete at its header; a large one may take
    // several.
    if (r.have_header && r.body.size() >= r.body_size) {
      r.in_delivery = false;
      ledger.Delivered(r.connection, r.tag, r.body);
    }
  }

  void AcceptLoop() {
    for (;;) {
      // The wake pipe is never drained here: only the destructor writes to it, and the loop then
      // returns.
      pollfd fds[2] = {{wake.read_fd(), POLLIN, 0}, {listen_fd, POLLIN, 0}};
      poll(fds, 2, 500);
      {
        std::lock_guard lock(mu);
        if (stop) return;
      }
      if ((fds[1].revents & POLLIN) == 0) continue;
      int worker_fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (worker_fd < 0) continue;
      // Done before taking the lock, so a slow connect does not hold up the other threads.
      int broker_fd = ConnectLoopback(broker_port);
      std::lock_guard lock(mu);
      if (broker_fd < 0 || stop) {
        // As a broker that is down would: the worker's connect fails.
        CloseAbortive(worker_fd);
        if (broker_fd >= 0) close(broker_fd);
        continue;
      }
      // Only a pair with both ends connected gets a number, so failed attempts leave no gaps.
      int connection = connection_base + ++counts.connections;
      live.insert(worker_fd);
      live.insert(broker_fd);
      threads.emplace_back(
          [self = shared_from_this(), worker_fd, broker_fd, connection] { self->Pump(worker_fd, broker_fd, connection); });
    }
  }

  void Pump(int worker_fd, int broker_fd, int connection) {
    Reader up;
    up.from_worker = true;
    up.connection = connection;
    Reader down;
    down.connection = connection;
    char chunk[65536];
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (stop) break;
      }
      if (silent) {
        // Nothing is read while silent, so a peer that hangs up goes unnoticed until Resume. A
        // stop is still seen.
        poll(nullptr, 0, 50);
        continue;
      }
      pollfd fds[2] = {{worker_fd, POLLIN, 0}, {broker_fd, POLLIN, 0}};
      int n = poll(fds, 2, 200);
      // Silence may have come during the poll; the bytes then stay unread in the socket.
      if (n <= 0 || silent) continue;
      bool ended = false;
      for (int side = 0; side < 2 && !ended; ++side) {
        if (fds[side].revents == 0) continue;
        int from = side == 0 ? worker_fd : broker_fd;
        int to = side == 0 ? broker_fd : worker_fd;
        ssize_t got = recv(from, chunk, sizeof chunk, 0);
        if (got <= 0) {
          // An end of stream after connection.close from either side is an orderly one and is not
          // counted.
          if (side == 1 && !up.sent_close && !down.sent_close) {
            std::lock_guard lock(mu);
            counts.broker_hung_up = true;
          }
          ended = true;
          break;
        }
        std::string_view bytes(chunk, static_cast<std::size_t>(got));
        // Has to come before the write: otherwise the worker could post a reading whose delivery
        // the ledger does not know yet.
        Note(side == 0 ? up : down, bytes);
        if (!WriteAll(to, bytes)) {
          ended = true;
          break;
        }
        if (side == 1) {
          std::lock_guard lock(mu);
          last_to_worker = std::chrono::steady_clock::now();
        }
      }
      if (ended) break;
    }
    std::lock_guard lock(mu);
    // Removed and closed under the lock, so the destructor cannot shut down a reused descriptor.
    live.erase(worker_fd);
    live.erase(broker_fd);
    close(worker_fd);
    close(broker_fd);
  }
};

Relay::Relay(Ledger& ledger, std::uint16_t broker_port, int first_connection)
    : impl_(std::make_shared<Impl>(ledger, broker_port, first_connection)) {
  impl_->listen_fd = ListenLoopback(0);
  impl_->port = LocalPort(impl_->listen_fd);
  impl_->acceptor = std::thread([impl = impl_] { impl->AcceptLoop(); });
}

Relay::~Relay() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stop = true;
    for (int fd : impl_->live) shutdown(fd, SHUT_RDWR);
  }
  impl_->wake.Wake();
  // After this no thread can be added to the list that is taken over below.
  impl_->acceptor.join();
  std::list<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    // Joined outside the lock, because each Pump takes `mu` to finish and would otherwise deadlock
    // with the join.
    threads.swap(impl_->threads);
  }
  for (auto& thread : threads) thread.join();
  close(impl_->listen_fd);
}

std::uint16_t Relay::port() const { return impl_->port; }

std::string Relay::Rewrite(const std::string& broker_url, int broker_port) const {
  std::string url = broker_url;
  // The colon and slash keep port 567 from matching inside ":5672/". A URL without this exact text
  // comes back unchanged.
  std::string from = ":" + std::to_string(broker_port) + "/";
  auto at = url.find(from);
  if (at != std::string::npos) url.replace(at, from.size(), ":" + std::to_string(impl_->port) + "/");
  return url;
}

// A chunk that Pump has already read is still forwarded.
void Relay::Silence() { impl_->silent = true; }
void Relay::Resume() { impl_->silent = false; }

int Relay::current_connection() const {
  std::lock_guard lock(impl_->mu);
  // Before the first connection this is one less than `first_connection`.
  return impl_->connection_base + impl_->counts.connections;
}

std::chrono::steady_clock::time_point Relay::last_to_worker() const {
  std::lock_guard lock(impl_->mu);
  // Until something is forwarded to the worker, this is the time the relay was made.
  return impl_->last_to_worker;
}

RelayCounts Relay::counts() const {
  std::lock_guard lock(impl_->mu);
  return impl_->counts;
}

}  // namespace chaos
