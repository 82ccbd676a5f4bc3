// One Asio context run in turn by two threads: the caller's, for the work it
// waits on (an exchange), and a background thread of its own, for the work
// that must go on while the caller is away (a connection being opened
// ahead, closing idle ones). The caller then pays no thread hand-over for its
// own I/O: its handlers run on its own thread, and nothing wakes the
// background thread unless there is work left for it. Even then the work
// waits a moment (kHandOverGrace) for the caller: a caller that comes back
// by then runs it itself, which is cheaper than two hand-overs; one that
// does not finds it done by the background thread. While the caller keeps
// coming back, the background thread looks in at that pace instead of being
// woken at every release.
//
// Ownership: the SharedContext owns the context and the background thread.
// Everything made on the context (sockets, timers, coroutines) belongs to
// whoever made it, and is touched only by the thread that holds the context:
// the caller between Acquire and Release, the background thread otherwise
// (inside `pending` and `upkeep`, and the handlers it runs). Exactly one
// thread holds it at a time, so handlers never run concurrently. To take
// things down: StopBackground first, destroy what runs on the context, then
// the SharedContext, whose context then destroys the handlers still queued
// without running them.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace net {

class SharedContext {
 public:
  using Clock = std::chrono::steady_clock;
  struct Work {
    // Whether work is under way that must go on without the caller; the
    // background thread runs the context while it holds.
    std::function<bool()> pending;
    // Called when the time the last Release named has come: does what is due
    // and gives the next such time (Clock::time_point::max() for none).
    std::function<Clock::time_point(Clock::time_point now)> upkeep;
  };

  // `name`: the background thread's name in top -H and perf (at most 15
  // characters).
  SharedContext(std::string name, Work work);
  ~SharedContext();
  SharedContext(const SharedContext&) = delete;
  SharedContext& operator=(const SharedContext&) = delete;

  asio::io_context& Context() { return io_; }
  asio::any_io_executor Executor() { return io_.get_executor(); }

  // The caller takes the context, waiting for the background thread to let
  // go of it; then runs it (run_one and the like) on its own thread.
  void Acquire();
  // Hands the context back. `pending`: the background thread goes on running
  // it while the Work's `pending` says so. `upkeep_at`: when to call the
  // Work's `upkeep` (kept if an earlier time is already set).
  void Release(bool pending, Clock::time_point upkeep_at);

  // Ends the background thread; nothing runs on its side after.
  void StopBackground();

  // How long work left at a release waits for the caller before the
  // background thread takes it on.
  static constexpr std::chrono::milliseconds kHandOverGrace{10};

 private:
  enum class Holder { kNone, kCaller, kBackground };
  void Background();

  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  Work work_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Holder holder_ = Holder::kNone;
  bool pending_ = false;
  Clock::time_point released_at_;  // of the last release that left work pending
  Clock::time_point acquired_at_;  // of the caller's hold, while it holds
  // When the background thread's wait ends, while it waits; min() when it
  // does not wait, so that it sees whatever changed before waiting again.
  Clock::time_point wakes_at_ = Clock::time_point::min();
  bool stopping_ = false;
  Clock::time_point upkeep_at_ = Clock::time_point::max();
  std::atomic<bool> wanted_{false};  // the caller waits for the context
  std::thread thread_;
};

}  // namespace net
