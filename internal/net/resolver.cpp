#include "internal/net/resolver.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#if defined(_WIN32)
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

namespace net {
namespace {

Resolved Lookup(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  Resolved out;
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    out.error = LookupError(rc);
    return out;
  }
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
      out.endpoints.emplace_back(asio::ip::address_v4(bytes), port);
    } else if (a->ai_family == AF_INET6 && a->ai_addrlen >= sizeof(sockaddr_in6)) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
      out.endpoints.emplace_back(asio::ip::address_v6(bytes, in6->sin6_scope_id), port);
    }
  }
  ::freeaddrinfo(found);
  if (out.endpoints.empty()) out.error = asio::error::host_not_found;
  return out;
}

// What the lookup thread and the caller's side share.
struct Shared {
  std::mutex mutex;
  struct Waiter* waiter = nullptr;  // set while the caller still waits
  asio::any_io_executor executor;
  std::optional<Resolved> result;
};

// The caller's side; lives on the caller's executor only.
struct Waiter {
  Waiter(const asio::any_io_executor& executor, std::shared_ptr<Shared> shared, std::function<void(Resolved)> done)
      : timer(executor), shared(std::move(shared)), done(std::move(done)) {}
  ~Waiter() {
    std::lock_guard lock(shared->mutex);
    if (shared->waiter == this) shared->waiter = nullptr;
  }

  void Finish(Resolved resolved) {
    if (finished) return;
    finished = true;
    {
      std::lock_guard lock(shared->mutex);
      shared->waiter = nullptr;
    }
    timer.cancel();
    auto callback = std::move(done);
    callback(std::move(resolved));
  }

  asio::steady_timer timer;
  std::shared_ptr<Shared> shared;
  std::function<void(Resolved)> done;
  bool finished = false;
};

// Lookup threads kept between lookups. Starting a thread costs more than
// most lookups do (a name the hosts file answers), and with a connection
// opened ahead for every post each post asks again. A thread still busy (a
// lookup left hanging, say) is never waited for: the next lookup starts one
// of its own, as before. One left idle for kIdleLimit ends.
class LookupThreads {
 public:
  // Never destroyed: idle threads wait on it until the process ends.
  static LookupThreads& Get() {
    static auto* threads = new LookupThreads;
    return *threads;
  }

  // Runs `job` on an idle thread, or a new one; false when no thread is to
  // be had.
  bool Run(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      if (idle_ > jobs_.size()) {
        jobs_.push_back(std::move(job));
        wake_.notify_one();
        return true;
      }
    }
    try {
      std::thread([this, job = std::move(job)]() mutable { Serve(std::move(job)); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

 private:
  static constexpr std::chrono::seconds kIdleLimit{30};

  void Serve(std::function<void()> job) {
    for (;;) {
      job();
      job = nullptr;
      std::unique_lock lock(mutex_);
      ++idle_;
      const bool more = wake_.wait_for(lock, kIdleLimit, [this] { return !jobs_.empty(); });
      --idle_;
      if (!more) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;  // each taken by an idle thread
  std::size_t idle_ = 0;                    // threads waiting for a job
};

}  // namespace

asio::error_code LookupError(int code) {
  switch (code) {
#if defined(EAI_NODATA) && EAI_NODATA != EAI_NONAME
    case EAI_NODATA:
#endif
    case EAI_NONAME:
      return asio::error::host_not_found;
    case EAI_AGAIN:
      return asio::error::host_not_found_try_again;
    case EAI_SERVICE:
      return asio::error::service_not_found;
    case EAI_MEMORY:
      return asio::error::no_memory;
    default:
      return asio::error::no_recovery;
  }
}

std::optional<Endpoints> NumericEndpoints(const std::string& host, std::uint16_t port) {
  asio::error_code not_numeric;
  const auto address = asio::ip::make_address(host, not_numeric);
  if (not_numeric) return std::nullopt;
  return Endpoints{{address, port}};
}

void StartResolve(const asio::any_io_executor& executor, std::string host, std::uint16_t port,
                  Clock::time_point deadline, std::function<void(Resolved)> done) {
  if (auto numeric = NumericEndpoints(host, port)) {
    Resolved resolved;
    resolved.endpoints = std::move(*numeric);
    asio::post(executor, [done = std::move(done), resolved = std::move(resolved)]() mutable { done(std::move(resolved)); });
    return;
  }
  auto shared = std::make_shared<Shared>();
  shared->executor = executor;
  auto waiter = std::make_shared<Waiter>(executor, shared, std::move(done));
  shared->waiter = waiter.get();
  waiter->timer.expires_at(deadline);
  waiter->timer.async_wait([waiter](const asio::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    Resolved resolved;
    resolved.error = asio::error::timed_out;
    waiter->Finish(std::move(resolved));
  });
  const bool started = LookupThreads::Get().Run([shared, host = std::move(host), port] {
    Resolved resolved = Lookup(host, port);
    std::lock_guard lock(shared->mutex);
    if (shared->waiter == nullptr) return;
    shared->result = std::move(resolved);
    // Runs on the caller's executor, where the waiter lives; it may be
    // gone by then, which the shared record tells.
    asio::post(shared->executor, [shared] {
      Waiter* waiter = nullptr;
      std::optional<Resolved> result;
      {
        std::lock_guard inner(shared->mutex);
        waiter = shared->waiter;
        result = std::move(shared->result);
      }
      if (waiter != nullptr && result) waiter->Finish(std::move(*result));
    });
  });
  if (!started) {
    // No thread to be had: the lookup fails rather than block the caller.
    Resolved resolved;
    resolved.error = asio::error::no_memory;
    asio::post(executor, [waiter, resolved = std::move(resolved)]() mutable { waiter->Finish(std::move(resolved)); });
  }
}

}  // namespace net
