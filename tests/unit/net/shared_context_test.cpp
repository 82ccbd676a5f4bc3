// The context that the caller and a background thread run in turn: the
// caller's own work runs on the caller's thread, work left pending goes on
// while the caller is away, the caller can always take the context back,
// upkeep comes at its time, and no two threads ever run handlers at once.
#include "internal/net/shared_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace net {
namespace {

using Clock = SharedContext::Clock;
using std::chrono::milliseconds;

bool Eventually(const std::function<bool()>& done, milliseconds limit = milliseconds(3000)) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

TEST(SharedContext, TheCallersWorkRunsOnItsThreadAndPendingWorkGoesOnWithoutIt) {
  std::atomic<bool> fired{false};
  std::atomic<std::thread::id> fired_on{};
  SharedContext context("test-upkeep", {[&] { return !fired.load(); }, [](Clock::time_point) {
                                          return Clock::time_point::max();
                                        }});
  context.Acquire();
  std::thread::id posted_on;
  bool posted_ran = false;
  asio::post(context.Context(), [&] {
    posted_on = std::this_thread::get_id();
    posted_ran = true;
  });
  while (!posted_ran) context.Context().run_one();
  EXPECT_EQ(posted_on, std::this_thread::get_id());

  // A timer the caller will not wait for: the background thread fires it.
  asio::steady_timer timer(context.Context(), milliseconds(50));
  timer.async_wait([&](const asio::error_code&) {
    fired_on = std::this_thread::get_id();
    fired = true;
  });
  context.Release(true, Clock::time_point::max());
  ASSERT_TRUE(Eventually([&] { return fired.load(); })) << "the pending timer never fired while the caller was away";
  EXPECT_NE(fired_on.load(), std::this_thread::get_id());
  context.StopBackground();
}

TEST(SharedContext, TheCallerTakesTheContextBackFromPendingWork) {
  SharedContext context("test-upkeep", {[] { return true; }, [](Clock::time_point) {
                                          return Clock::time_point::max();
                                        }});
  context.Acquire();
  asio::steady_timer distant(context.Context(), std::chrono::hours(1));
  bool cancelled = false;
  distant.async_wait([&](const asio::error_code& ec) { cancelled = ec == asio::error::operation_aborted; });
  context.Release(true, Clock::time_point::max());
  std::this_thread::sleep_for(milliseconds(50));  // the background thread is waiting on the timer now

  const auto asked = Clock::now();
  context.Acquire();
  EXPECT_LT(Clock::now() - asked, milliseconds(2000)) << "Acquire waited for the pending work to end";
  distant.cancel();
  while (!cancelled) context.Context().run_one();
  context.Release(false, Clock::time_point::max());
  context.StopBackground();
}

TEST(SharedContext, UpkeepComesAtItsTimeWithoutTheCaller) {
  std::mutex mutex;
  std::vector<Clock::time_point> calls;
  std::vector<std::thread::id> threads;
  Clock::time_point second;
  SharedContext context("test-upkeep", {[] { return false; }, [&](Clock::time_point now) {
                                          std::lock_guard lock(mutex);
                                          calls.push_back(now);
                                          threads.push_back(std::this_thread::get_id());
                                          // Once more at a later time, then never.
                                          return calls.size() == 1 ? second : Clock::time_point::max();
                                        }});
  const auto start = Clock::now();
  second = start + milliseconds(300);
  context.Acquire();
  context.Release(false, start + milliseconds(100));
  // A later time than the one set does not move it.
  context.Acquire();
  context.Release(false, start + milliseconds(5000));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mutex);
    return calls.size() == 2;
  }));
  std::this_thread::sleep_for(milliseconds(200));
  std::lock_guard lock(mutex);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_GE(calls[0], start + milliseconds(100));
  EXPECT_LT(calls[0], start + milliseconds(2000));
  EXPECT_GE(calls[1], second);
  for (const auto& id : threads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(SharedContext, UpkeepDueWhileTheCallerHoldsTheContextComesAfterRelease) {
  std::atomic<int> calls{0};
  std::atomic<bool> held{false};
  std::atomic<bool> during_hold{false};
  SharedContext context("test-upkeep", {[] { return false; }, [&](Clock::time_point) {
                                          if (held) during_hold = true;
                                          ++calls;
                                          return Clock::time_point::max();
                                        }});
  context.Acquire();
  context.Release(false, Clock::now() + milliseconds(50));
  context.Acquire();
  held = true;
  std::this_thread::sleep_for(milliseconds(200));  // past the time
  EXPECT_EQ(calls.load(), 0);
  held = false;
  context.Release(false, Clock::time_point::max());
  EXPECT_TRUE(Eventually([&] { return calls.load() == 1; })) << "the overdue upkeep never came";
  EXPECT_FALSE(during_hold.load());
}

TEST(SharedContext, NeverTwoThreadsInHandlersAtOnce) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  const auto enter = [&] {
    if (inside.fetch_add(1) != 0) overlap = true;
    std::this_thread::sleep_for(std::chrono::microseconds(20));
    inside.fetch_sub(1);
  };
  std::atomic<bool> stop{false};
  SharedContext context("test-upkeep", {[&] { return !stop.load(); }, [](Clock::time_point) {
                                          return Clock::time_point::max();
                                        }});
  // Background work that never ends: each handler posts the next.
  std::function<void()> arm = [&] {
    asio::post(context.Context(), [&] {
      if (stop) return;
      enter();
      arm();
    });
  };
  context.Acquire();
  arm();
  context.Release(true, Clock::time_point::max());
  for (int i = 0; i < 300; ++i) {
    context.Acquire();
    bool ran = false;
    asio::post(context.Context(), [&] {
      enter();
      ran = true;
    });
    while (!ran) context.Context().run_one();
    context.Release(true, Clock::time_point::max());
    // Time for the background thread to be inside a handler when the caller
    // comes back: now and then longer than the grace, for it to take over.
    std::this_thread::sleep_for(i % 10 == 0 ? SharedContext::kHandOverGrace + milliseconds(2)
                                            : std::chrono::microseconds(200));
  }
  context.Acquire();
  stop = true;
  context.Context().poll();
  context.Release(false, Clock::time_point::max());
  context.StopBackground();
  EXPECT_FALSE(overlap.load());
}

// Work left at a release waits a moment for the caller before the
// background thread takes it on; however the caller came and went before, it
// is finished without the caller.
TEST(SharedContext, WorkLeftAtAReleaseIsFinishedByTheBackgroundThread) {
  struct Case {
    const char* name;
    int quick_returns;    // releases with work left, each taken back at once
    milliseconds held;    // how long the caller held the context last
  };
  const Case cases[] = {
      {"a caller that leaves once", 0, milliseconds(0)},
      {"after sends in quick succession", 20, milliseconds(0)},
      {"after sends in quick succession, the last one long", 20, milliseconds(40)},
      {"after one long send", 0, milliseconds(40)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> done{false};
    SharedContext context("test-upkeep", {[&] { return !done.load(); },
                                          [](Clock::time_point) { return Clock::time_point::max(); }});
    std::unique_ptr<asio::steady_timer> timer;  // goes before the context does
    for (int i = 0; i < c.quick_returns; ++i) {
      context.Acquire();
      asio::post(context.Context(), [] {});
      context.Context().poll();
      context.Release(true, Clock::time_point::max());
    }
    context.Acquire();
    timer = std::make_unique<asio::steady_timer>(context.Context(), Clock::now() + c.held + milliseconds(30));
    timer->async_wait([&](const asio::error_code&) {
      done = true;
    });
    std::this_thread::sleep_for(c.held);
    context.Context().poll();
    // Work that is done already (the machine stalled the caller past the
    // timer) leaves nothing to see.
    const bool left = !done;
    context.Release(left, Clock::time_point::max());
    if (left) {
      EXPECT_TRUE(Eventually([&] { return done.load(); })) << "the work left was never finished";
    }
    context.StopBackground();
  }
}

TEST(SharedContext, UpkeepComesAtItsTimeWhileTheCallerIsAway) {
  std::atomic<int> upkeeps{0};
  std::atomic<Clock::time_point> first{Clock::time_point::max()};
  SharedContext context("test-upkeep", {[] { return false; }, [&](Clock::time_point now) {
                                          if (upkeeps++ == 0) first = now;
                                          return Clock::time_point::max();
                                        }});
  // A release with work left comes first, so that the background thread is
  // looking in at the caller's pace when the upkeep time is set.
  context.Acquire();
  context.Release(true, Clock::time_point::max());
  context.Acquire();
  const auto asked = Clock::now() + milliseconds(60);
  context.Release(false, asked);
  ASSERT_TRUE(Eventually([&] { return upkeeps.load() == 1; }));
  EXPECT_GE(first.load(), asked);
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(upkeeps.load(), 1) << "upkeep asked for once";
  context.StopBackground();
}

}  // namespace
}  // namespace net
