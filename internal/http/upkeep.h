// Connections opened ahead, and the HTTP client's own background work.
//
// When an exchange has shown that the next one will need a new connection
// (its answer ended the one it used), the next connection is begun at once
// with a non-blocking connect, so that its handshake runs while the caller
// goes on to other work. An exchange that then takes that connection begins
// the one after it the same way, before its request goes out, so that the
// handshake runs while the exchange is under way; its answer decides whether
// that one is kept. At most one connection is ever opened ahead; it is kept
// for the next exchange only.
//
// Over https with our libcurl the client opens the connection ahead itself,
// TLS handshake included, on its curl pool (see client.cpp); the same rules
// hold, and this class then sees that connection as part of the pool.
//
// One thread of its own closes the pool's connection, and one opened ahead,
// once idle for the idle limit (the caller's thread is then blocked
// elsewhere, waiting for work). One lock guards the pool: an exchange holds
// it from Begin to End, and the thread takes it only to close what has been
// idle too long.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/http/socket_ahead.h"

namespace http::detail {

class Upkeep {
 public:
  using Clock = std::chrono::steady_clock;

  // `close_pool` runs on the background thread, under the lock, when the pool
  // has been idle for `idle_limit`.
  Upkeep(std::chrono::milliseconds idle_limit, std::function<void()> close_pool);
  ~Upkeep();
  Upkeep(const Upkeep&) = delete;
  Upkeep& operator=(const Upkeep&) = delete;

  // Takes the lock for one exchange that must be over by `deadline`; the
  // first call starts the thread.
  void Begin(Clock::time_point deadline);
  // Gives the lock back. `pool_in_use`: the pool may hold an idle connection
  // now. `open_ahead`: where the next exchange will need a new connection;
  // without it, a connection opened ahead is closed.
  void End(bool pool_in_use, std::optional<PeerAddress> open_ahead);

  // During an exchange, from curl's open-socket callback: the connection
  // opened ahead to exactly `wanted`, once connected and still quiet (waiting
  // for its connect at most until the exchange's deadline); CURL_SOCKET_BAD
  // when there is none that fits. One that fails the check is closed. Taking
  // one begins the next.
  curl_socket_t TakeAhead(const curl_sockaddr& wanted);
  // Whether `socket` was handed out by TakeAhead, already connected; asked
  // once per socket, from curl's socket-option callback.
  bool WasHandedOut(curl_socket_t socket);

 private:
  void Run();
  void OpenAhead(const PeerAddress& peer);  // under the lock
  void DropAhead();                         // under the lock

  const std::chrono::milliseconds idle_limit_;
  const std::function<void()> close_pool_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::unique_lock<std::mutex> exchange_;  // held from Begin to End
  bool in_exchange_ = false;
  Clock::time_point deadline_;  // of the exchange under way
  bool stopping_ = false;
  bool no_thread_ = false;  // the system refused one
  bool pool_in_use_ = false;
  Clock::time_point pool_idle_since_;
  bool thread_has_deadline_ = false;  // the thread will wake by itself

  PeerAddress ahead_peer_;
  curl_socket_t ahead_socket_ = CURL_SOCKET_BAD;
  Clock::time_point ahead_since_;
  curl_socket_t handed_out_ = CURL_SOCKET_BAD;

  std::thread thread_;
};

}  // namespace http::detail
