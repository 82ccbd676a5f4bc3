// One Asio context and the one thread that runs it.
//
// Ownership: the IoThread owns its context and its thread; everything that
// runs on the context (sockets, timers, streams) belongs to whoever made it,
// who touches it only from handlers on this thread. To take such things
// down: Join first (no handler runs after it), destroy them, then the
// IoThread, whose context then destroys the handlers still queued without
// running them.
#pragma once

#include <asio.hpp>
#include <string>
#include <thread>

namespace net {

class IoThread {
 public:
  // `name`: the thread's name in top -H and perf (at most 15 characters).
  explicit IoThread(std::string name);
  ~IoThread();
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  // Stops the context and waits for the thread; nothing runs on it after.
  void Join();

  asio::io_context& Context() { return io_; }
  asio::any_io_executor Executor() { return io_.get_executor(); }
  // Whether the calling thread is this one.
  bool OnThread() const { return std::this_thread::get_id() == id_; }

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  std::thread::id id_;
};

}  // namespace net
