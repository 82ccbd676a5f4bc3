#include "internal/net/shared_context.h"

#include <exception>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace net {

SharedContext::SharedContext(std::string name, Work work) : work_(std::move(work)) {
  thread_ = std::thread([this, name = std::move(name)] {
#if defined(__linux__)
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#else
    (void)name;
#endif
    Background();
  });
}

SharedContext::~SharedContext() { StopBackground(); }

void SharedContext::StopBackground() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wanted_ = true;
  }
  io_.stop();
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SharedContext::Acquire() {
  std::unique_lock lock(mutex_);
  if (holder_ == Holder::kBackground) {
    wanted_ = true;
    io_.stop();
    changed_.wait(lock, [this] { return holder_ == Holder::kNone; });
  }
  holder_ = Holder::kCaller;
  lock.unlock();
  io_.restart();
}

void SharedContext::Release(bool pending, Clock::time_point upkeep_at) {
  bool wake = pending;
  {
    std::lock_guard lock(mutex_);
    holder_ = Holder::kNone;
    pending_ = pending;
    if (upkeep_at < upkeep_at_) {
      // Later times need no wake-up: the background thread, woken at the
      // earlier one, asks upkeep again.
      upkeep_at_ = upkeep_at;
      wake = true;
    }
    // The time passed while the caller held the context.
    if (upkeep_at_ != Clock::time_point::max() && upkeep_at_ <= Clock::now()) wake = true;
  }
  if (wake) changed_.notify_one();
}

void SharedContext::Background() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const bool free = holder_ == Holder::kNone;
    const bool run = free && pending_;
    const bool due = free && upkeep_at_ != Clock::time_point::max() && Clock::now() >= upkeep_at_;
    if (!run && !due) {
      // Past the time with the caller holding the context: Release wakes us.
      if (upkeep_at_ != Clock::time_point::max() && Clock::now() < upkeep_at_) {
        changed_.wait_until(lock, upkeep_at_);
      } else {
        changed_.wait(lock);
      }
      continue;
    }
    holder_ = Holder::kBackground;
    wanted_ = false;
    pending_ = false;
    lock.unlock();
    Clock::time_point next = Clock::time_point::max();
    bool upkept = false;
    if (due) {
      next = work_.upkeep(Clock::now());
      upkept = true;
    }
    if (run) {
      io_.restart();
      try {
        while (!wanted_.load() && work_.pending()) {
          if (io_.run_one() == 0) break;
        }
      } catch (const std::exception&) {
        // A handler threw (Asio does so only when out of memory): the work
        // left goes on with the next holder.
      }
    }
    lock.lock();
    if (upkept) upkeep_at_ = next;
    holder_ = Holder::kNone;
    changed_.notify_all();
  }
}

}  // namespace net
