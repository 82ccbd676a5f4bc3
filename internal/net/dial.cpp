#include "internal/net/dial.h"

#include <algorithm>
#include <memory>
#include <optional>

namespace net {
namespace {

using tcp = asio::ip::tcp;

struct Attempt : std::enable_shared_from_this<Attempt> {
  Attempt(const asio::any_io_executor& executor, Endpoints endpoints, Clock::time_point deadline,
          std::function<void(Dialed)> done)
      : executor(executor), endpoints(std::move(endpoints)), deadline(deadline), timer(executor), done(std::move(done)) {}

  void Next() {
    if (index >= endpoints.size() || Clock::now() >= deadline) {
      if (!result.error) result.error = asio::error::timed_out;
      return Finish();
    }
    const auto left = deadline - Clock::now();
    const std::size_t remaining = endpoints.size() - index;
    auto share = remaining > 1 ? std::max<Clock::duration>(left / static_cast<long>(remaining), std::chrono::seconds(2))
                               : left;
    if (share > left) share = left;
    const tcp::endpoint& to = endpoints[index];
    socket.emplace(executor);
    asio::error_code ec;
    socket->open(to.protocol(), ec);
    if (ec) return Failed(to, ec);
    timed_out = false;
    timer.expires_after(share);
    auto self = shared_from_this();
    timer.async_wait([self](const asio::error_code& ec) {
      if (ec) return;
      self->timed_out = true;
      asio::error_code ignored;
      if (self->socket) self->socket->close(ignored);
    });
    socket->async_connect(to, [self, to](const asio::error_code& ec) {
      self->timer.cancel();
      if (ec) return self->Failed(to, self->timed_out ? asio::error::timed_out : ec);
      asio::error_code ignored;
      self->socket->set_option(tcp::no_delay(true), ignored);
      self->result.error = {};
      self->result.socket.emplace(std::move(*self->socket));
      self->Finish();
    });
  }

  void Failed(const tcp::endpoint& to, const asio::error_code& ec) {
    // The first failure is the one reported: it is the address the system
    // put first.
    if (!result.error) {
      result.error = ec;
      result.failed = to;
    }
    socket.reset();
    ++index;
    Next();
  }

  void Finish() {
    auto callback = std::move(done);
    socket.reset();
    callback(std::move(result));
  }

  asio::any_io_executor executor;
  Endpoints endpoints;
  std::size_t index = 0;
  Clock::time_point deadline;
  asio::steady_timer timer;
  std::optional<tcp::socket> socket;
  bool timed_out = false;
  Dialed result;
  std::function<void(Dialed)> done;
};

}  // namespace

void StartDial(const asio::any_io_executor& executor, Endpoints endpoints, Clock::time_point deadline,
               std::function<void(Dialed)> done) {
  if (endpoints.empty()) {
    Dialed result;
    result.error = asio::error::host_not_found;
    asio::post(executor, [done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
    return;
  }
  auto attempt = std::make_shared<Attempt>(executor, std::move(endpoints), deadline, std::move(done));
  asio::post(executor, [attempt] { attempt->Next(); });
}

}  // namespace net
