#include "internal/http/upkeep.h"

#include <system_error>
#include <utility>

namespace http::detail {

Upkeep::Upkeep(std::chrono::milliseconds idle_limit, std::function<void()> close_pool)
    : idle_limit_(idle_limit), close_pool_(std::move(close_pool)), exchange_(mutex_, std::defer_lock) {}

Upkeep::~Upkeep() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  DropAhead();
}

void Upkeep::Begin(Clock::time_point deadline) {
  exchange_.lock();
  in_exchange_ = true;
  deadline_ = deadline;
  // Started with the first exchange, not before: a worker that waits on an
  // empty queue carries no thread for a pool it has not used.
  if (!thread_.joinable() && !no_thread_) {
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      // Sends go on without it: nothing is opened ahead, and an idle
      // connection waits for curl's own age limit at the next send.
      no_thread_ = true;
    }
  }
}

void Upkeep::End(bool pool_in_use, std::optional<PeerAddress> open_ahead) {
  in_exchange_ = false;
  handed_out_ = CURL_SOCKET_BAD;
  pool_in_use_ = pool_in_use;
  pool_idle_since_ = Clock::now();
  // One ahead at most: one left from before gives way unless it goes where
  // the next one would.
  const bool have_it = ahead_ == Ahead::kOpen && open_ahead && ahead_peer_ == *open_ahead;
  if (open_ahead && !have_it && !no_thread_) {
    DropAhead();
    ahead_ = Ahead::kWanted;
    ahead_peer_ = *open_ahead;
  } else {
    open_ahead.reset();
  }
  // The thread is told only when its plan changes: a thread already set to
  // wake at the old idle deadline finds the pool used since and sleeps on,
  // so a run of exchanges costs no wake-up each.
  const bool tell = open_ahead || (pool_in_use_ && !thread_has_deadline_);
  exchange_.unlock();
  if (tell) changed_.notify_all();
}

void Upkeep::DropAhead() {
  if (ahead_socket_ != CURL_SOCKET_BAD) CloseSocket(ahead_socket_);
  ahead_socket_ = CURL_SOCKET_BAD;
  ahead_ = Ahead::kNone;
  ++ahead_generation_;
}

curl_socket_t Upkeep::TakeAhead(const curl_sockaddr& wanted) {
  const Clock::time_point deadline = deadline_;
  // Being opened right now: wait for it rather than open a second one beside
  // it. The wait lets go of the lock, so the pool must not look idle.
  changed_.wait_until(exchange_, deadline, [this] { return ahead_ != Ahead::kOpening; });
  if (ahead_ != Ahead::kOpen) {
    // Not begun yet (or the wait ran out): the exchange connects on its own.
    DropAhead();
    return CURL_SOCKET_BAD;
  }
  // Kept for another address of the same name, which curl may try next (a
  // name with an IPv6 and an IPv4 address, say).
  if (!ahead_peer_.Same(wanted)) return CURL_SOCKET_BAD;
  const curl_socket_t socket = ahead_socket_;
  ahead_socket_ = CURL_SOCKET_BAD;
  DropAhead();
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (!ConnectedAndQuiet(socket, wait)) {
    CloseSocket(socket);
    return CURL_SOCKET_BAD;
  }
  handed_out_ = socket;
  return socket;
}

bool Upkeep::WasHandedOut(curl_socket_t socket) {
  const bool handed = socket != CURL_SOCKET_BAD && socket == handed_out_;
  handed_out_ = CURL_SOCKET_BAD;
  return handed;
}

void Upkeep::Run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (ahead_ == Ahead::kWanted) {
      ahead_ = Ahead::kOpening;
      const PeerAddress peer = ahead_peer_;
      const std::uint64_t generation = ahead_generation_;
      lock.unlock();
      const curl_socket_t socket = StartConnect(peer);
      lock.lock();
      if (generation == ahead_generation_ && ahead_ == Ahead::kOpening && socket != CURL_SOCKET_BAD) {
        ahead_ = Ahead::kOpen;
        ahead_socket_ = socket;
        ahead_since_ = Clock::now();
      } else {
        // Dropped meanwhile, or failed: silently, the next exchange connects
        // on its own.
        if (socket != CURL_SOCKET_BAD) CloseSocket(socket);
        if (generation == ahead_generation_) ahead_ = Ahead::kNone;
      }
      changed_.notify_all();
      continue;
    }

    const auto now = Clock::now();
    if (!in_exchange_ && pool_in_use_ && now - pool_idle_since_ >= idle_limit_) {
      close_pool_();
      pool_in_use_ = false;
    }
    if (!in_exchange_ && ahead_ == Ahead::kOpen && now - ahead_since_ >= idle_limit_) DropAhead();

    auto wake = Clock::time_point::max();
    if (!in_exchange_ && pool_in_use_) wake = pool_idle_since_ + idle_limit_;
    if (!in_exchange_ && ahead_ == Ahead::kOpen) wake = std::min(wake, ahead_since_ + idle_limit_);
    thread_has_deadline_ = wake != Clock::time_point::max();
    if (thread_has_deadline_) {
      changed_.wait_until(lock, wake);
    } else {
      changed_.wait(lock);
    }
  }
}

}  // namespace http::detail
