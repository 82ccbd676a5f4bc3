// One Asio context and the one thread that runs it for as long as work is
// queued: the broker's connection, which reads, writes and runs its timers
// there the whole time it is open.
//
// Ownership: the IoThread owns its context and its thread; everything that
// runs on the context (sockets, timers, streams) belongs to whoever made it,
// who touches it only from handlers on this thread. To take such things
// down: Finish first (no handler runs after it), destroy them, then the
// IoThread, whose context then destroys the handlers still queued without
// running them. (The API client runs its context on the caller's thread
// instead: net::SharedContext.)
#pragma once

#include <asio.hpp>
#include <exception>
#include <functional>
#include <string>
#include <thread>

namespace net {

// Names the calling thread in top -H and perf (its first 15 characters).
void NameThisThread(const std::string& name);

class IoThread {
 public:
  IoThread() = default;
  ~IoThread() { Finish(); }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  asio::io_context& Context() { return io_; }
  asio::any_io_executor Executor() { return io_.get_executor(); }

  // Starts the thread, named `name` in top -H and perf (at most 15
  // characters). A handler that throws (Asio does so only when out of
  // memory) ends the thread: `failed` runs on it last.
  void Start(std::string name, std::function<void(const std::exception&)> failed);
  bool Started() const { return thread_.joinable(); }
  // Lets the queued work end, then waits for the thread; nothing runs on it
  // after.
  void Finish();

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
};

}  // namespace net
