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
  // One ahead at most, and only where this answer says the next exchange
  // will go: one begun with this exchange goes when the answer kept its
  // connection, came after a redirect, or never came.
  const bool have_it = ahead_socket_ != CURL_SOCKET_BAD && open_ahead && ahead_peer_ == *open_ahead;
  bool opened = false;
  if (!have_it) {
    DropAhead();
    // Without the thread nothing would close it once idle.
    if (open_ahead && !no_thread_) {
      OpenAhead(*open_ahead);
      opened = ahead_socket_ != CURL_SOCKET_BAD;
    }
  }
  // The thread is told only when its plan changes: a thread already set to
  // wake at an earlier idle deadline finds the pool used since and sleeps
  // on, so a run of exchanges costs no wake-up each.
  const bool tell = !thread_has_deadline_ && (pool_in_use_ || opened);
  exchange_.unlock();
  if (tell) changed_.notify_all();
}

void Upkeep::OpenAhead(const PeerAddress& peer) {
  // Non-blocking: the handshake goes on while the caller does something
  // else; a connection that fails is found unfit when taken, and dropped.
  ahead_socket_ = StartConnect(peer);
  ahead_peer_ = peer;
  ahead_since_ = Clock::now();
}

void Upkeep::DropAhead() {
  if (ahead_socket_ != CURL_SOCKET_BAD) CloseSocket(ahead_socket_);
  ahead_socket_ = CURL_SOCKET_BAD;
}

curl_socket_t Upkeep::TakeAhead(const curl_sockaddr& wanted) {
  // None, or kept for another address of the same name, which curl may try
  // next (a name with an IPv6 and an IPv4 address, say).
  if (ahead_socket_ == CURL_SOCKET_BAD || !ahead_peer_.Same(wanted)) return CURL_SOCKET_BAD;
  const curl_socket_t socket = ahead_socket_;
  ahead_socket_ = CURL_SOCKET_BAD;
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
  if (!ConnectedAndQuiet(socket, wait)) {
    CloseSocket(socket);
    return CURL_SOCKET_BAD;
  }
  handed_out_ = socket;
  // The last answer ended its connection, and this exchange's will most
  // likely do the same: the next connection's handshake runs while this
  // exchange is under way. End closes it if the answer says otherwise.
  OpenAhead(ahead_peer_);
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
    const auto now = Clock::now();
    if (!in_exchange_ && pool_in_use_ && now - pool_idle_since_ >= idle_limit_) {
      close_pool_();
      pool_in_use_ = false;
    }
    if (!in_exchange_ && ahead_socket_ != CURL_SOCKET_BAD && now - ahead_since_ >= idle_limit_) DropAhead();

    auto wake = Clock::time_point::max();
    if (!in_exchange_ && pool_in_use_) wake = pool_idle_since_ + idle_limit_;
    if (!in_exchange_ && ahead_socket_ != CURL_SOCKET_BAD) wake = std::min(wake, ahead_since_ + idle_limit_);
    thread_has_deadline_ = wake != Clock::time_point::max();
    if (thread_has_deadline_) {
      changed_.wait_until(lock, wake);
    } else {
      changed_.wait(lock);
    }
  }
}

}  // namespace http::detail
