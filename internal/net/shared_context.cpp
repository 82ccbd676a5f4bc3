#include "internal/net/shared_context.h"

#include <algorithm>
#include <exception>

#include "internal/net/io_thread.h"

namespace net {

SharedContext::SharedContext(std::string name, Work work) : work_(std::move(work)) {
  thread_ = std::thread([this, name = std::move(name)] {
    NameThisThread(name);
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
  acquired_at_ = Clock::now();
  lock.unlock();
  io_.restart();
}

void SharedContext::Release(bool pending, Clock::time_point upkeep_at) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    const Clock::time_point now = Clock::now();
    holder_ = Holder::kNone;
    pending_ = pending;
    if (pending) {
      released_at_ = now;
      // A background thread that looks in by the end of the grace needs no
      // wake-up (the common case while sends follow one another).
      if (wakes_at_ > now + kHandOverGrace) wake = true;
    }
    if (upkeep_at < upkeep_at_) {
      // Later times need no wake-up: the background thread, woken at the
      // earlier one, asks upkeep again.
      upkeep_at_ = upkeep_at;
      if (wakes_at_ > upkeep_at_) wake = true;
    }
    // The time passed while the caller held the context.
    if (upkeep_at_ != Clock::time_point::max() && upkeep_at_ <= now) wake = true;
  }
  if (wake) changed_.notify_one();
}

void SharedContext::Background() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const Clock::time_point now = Clock::now();
    const bool free = holder_ == Holder::kNone;
    const bool run = free && pending_ && now >= released_at_ + kHandOverGrace;
    const bool due = free && upkeep_at_ != Clock::time_point::max() && now >= upkeep_at_;
    if (!run && !due) {
      // Past the time with the caller holding the context: Release wakes us.
      Clock::time_point wake = upkeep_at_ > now ? upkeep_at_ : Clock::time_point::max();
      if (pending_ && free) {
        wake = std::min(wake, released_at_ + kHandOverGrace);
      } else if (pending_ && now - acquired_at_ < kHandOverGrace) {
        // The caller came back for the work it left and is likely to leave
        // some again soon: look in then rather than be woken for it. A
        // caller that holds the context longer wakes us at its release.
        wake = std::min(wake, now + kHandOverGrace);
      }
      wakes_at_ = wake;
      if (wake == Clock::time_point::max()) {
        changed_.wait(lock);
      } else {
        changed_.wait_until(lock, wake);
      }
      wakes_at_ = Clock::time_point::min();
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
