#include "bench/relay/latency_relay.h"

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <deque>
#include <utility>
#include <vector>

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

constexpr std::size_t kChunkSize = 64 * 1024;
// Past this much held in one direction the relay stops reading that way,
// so a fast sender meets back-pressure instead of filling the relay's memory.
constexpr std::size_t kMaxHeld = 4 * 1024 * 1024;

class Connection;

// One direction of one connection: what was read from `from`, each piece
// with the time it may be written to `to`. An empty piece stands for the end
// of the stream, passed on as a shutdown of `to`'s sending side.
class Direction {
 public:
  Direction(Connection& owner, tcp::socket& from, tcp::socket& to, asio::io_context& io)
      : owner_(owner), from_(from), to_(to), timer_(io) {}

  // Bytes read before `not_before` are held as if they had been read then.
  void Start(Clock::time_point not_before) {
    not_before_ = not_before;
    Read();
  }
  bool finished() const { return finished_; }
  void Cancel() { timer_.cancel(); }

 private:
  struct Piece {
    Clock::time_point due;
    std::vector<char> bytes;
  };

  void Read();
  void Hold(std::vector<char> bytes);
  void WriteDue();

  Connection& owner_;
  tcp::socket& from_;
  tcp::socket& to_;
  asio::steady_timer timer_;
  Clock::time_point not_before_;
  std::deque<Piece> held_;
  std::vector<std::vector<char>> spare_;  // emptied buffers, kept for the next reads
  std::size_t held_bytes_ = 0;
  bool reading_ = false;
  bool writing_ = false;
  bool read_ended_ = false;
  bool finished_ = false;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::io_context& io, tcp::socket client, RelayOptions options)
      : options_(options),
        client_(std::move(client)),
        server_(io),
        to_server_(*this, client_, server_, io),
        to_client_(*this, server_, client_, io) {}

  void Start(const tcp::endpoint& target) {
    const Clock::time_point accepted = Clock::now();
    server_.async_connect(target, [self = shared_from_this(), accepted](const std::error_code& error) {
      if (error) return self->Fail();
      std::error_code ignored;
      self->client_.set_option(tcp::no_delay(true), ignored);
      self->server_.set_option(tcp::no_delay(true), ignored);
      // The client sent its first bytes as soon as its connect returned; on
      // a network that would have been one round trip after it began.
      const Clock::time_point handshake_done =
          self->options_.delay_handshake ? accepted + 2 * self->options_.delay : accepted;
      self->to_server_.Start(handshake_done);
      self->to_client_.Start(accepted);
    });
  }

  std::chrono::microseconds delay() const { return options_.delay; }

  // An error either way ends both: the relay cannot half-fail a connection
  // in any way a real network would.
  void Fail() {
    std::error_code ignored;
    client_.close(ignored);
    server_.close(ignored);
    to_server_.Cancel();
    to_client_.Cancel();
  }

  // Once both ways have passed on their end, nothing more can flow.
  void DirectionFinished() {
    if (to_server_.finished() && to_client_.finished()) Fail();
  }

 private:
  RelayOptions options_;
  tcp::socket client_;
  tcp::socket server_;
  Direction to_server_;
  Direction to_client_;
};

void Direction::Read() {
  if (reading_ || read_ended_ || held_bytes_ >= kMaxHeld) return;
  reading_ = true;
  std::vector<char> buffer;
  if (!spare_.empty()) {
    buffer = std::move(spare_.back());
    spare_.pop_back();
  }
  buffer.resize(kChunkSize);
  auto* data = buffer.data();
  from_.async_read_some(asio::buffer(data, kChunkSize),
                        [this, self = owner_.shared_from_this(), buffer = std::move(buffer)](
                            const std::error_code& error, std::size_t got) mutable {
                          reading_ = false;
                          if (error == asio::error::eof) {
                            read_ended_ = true;
                            Hold({});
                            return;
                          }
                          if (error) return owner_.Fail();
                          buffer.resize(got);
                          Hold(std::move(buffer));
                          Read();
                        });
}

void Direction::Hold(std::vector<char> bytes) {
  const Clock::time_point due = std::max(Clock::now(), not_before_) + owner_.delay();
  held_bytes_ += bytes.size();
  held_.push_back(Piece{due, std::move(bytes)});
  if (held_.size() == 1 && !writing_) WriteDue();
}

// Writes the oldest piece once it is due, then the next; pieces go out in
// the order they came in, each no earlier than its time.
void Direction::WriteDue() {
  if (held_.empty()) return;
  if (held_.front().due > Clock::now()) {
    timer_.expires_at(held_.front().due);
    timer_.async_wait([this, self = owner_.shared_from_this()](const std::error_code& error) {
      if (!error) WriteDue();
    });
    return;
  }
  if (held_.front().bytes.empty()) {
    std::error_code error;
    to_.shutdown(tcp::socket::shutdown_send, error);
    held_.clear();
    finished_ = true;
    if (error) return owner_.Fail();
    return owner_.DirectionFinished();
  }
  writing_ = true;
  asio::async_write(to_, asio::buffer(held_.front().bytes),
                    [this, self = owner_.shared_from_this()](const std::error_code& error, std::size_t) {
                      writing_ = false;
                      if (error) return owner_.Fail();
                      held_bytes_ -= held_.front().bytes.size();
                      spare_.push_back(std::move(held_.front().bytes));
                      held_.pop_front();
                      WriteDue();
                      Read();
                    });
}

}  // namespace

struct LatencyRelay::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& context, const tcp::endpoint& to, RelayOptions opts)
      : io(context), acceptor(context), target(to), options(opts) {}

  void Accept() {
    acceptor.async_accept([self = shared_from_this()](const std::error_code& error, tcp::socket client) {
      if (error == asio::error::operation_aborted || !self->acceptor.is_open()) return;
      if (!error) std::make_shared<Connection>(self->io, std::move(client), self->options)->Start(self->target);
      self->Accept();
    });
  }

  asio::io_context& io;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  tcp::endpoint target;
  RelayOptions options;
};

std::expected<std::unique_ptr<LatencyRelay>, std::error_code> LatencyRelay::Listen(asio::io_context& io,
                                                                                  const tcp::endpoint& listen,
                                                                                  const tcp::endpoint& target,
                                                                                  RelayOptions options) {
  auto impl = std::make_shared<Impl>(io, target, options);
  std::error_code error;
  impl->acceptor.open(listen.protocol(), error);
  if (!error) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) impl->acceptor.bind(listen, error);
  if (!error) impl->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (!error) impl->port = impl->acceptor.local_endpoint(error).port();
  if (error) return std::unexpected(error);
  impl->Accept();
  return std::unique_ptr<LatencyRelay>(new LatencyRelay(std::move(impl)));
}

LatencyRelay::LatencyRelay(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

LatencyRelay::~LatencyRelay() = default;

std::uint16_t LatencyRelay::port() const { return impl_->port; }

void LatencyRelay::Close() {
  // Closed on the io_context's own thread: the acceptor is not safe to touch
  // from two threads at once.
  asio::post(impl_->io, [impl = impl_] {
    std::error_code ignored;
    impl->acceptor.close(ignored);
  });
}

}  // namespace bench
