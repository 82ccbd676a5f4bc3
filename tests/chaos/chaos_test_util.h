// What the chaos cases share: the size switch, waiting on a condition, and
// an assertion on a result value.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace chaos {

#define ASSERT_OK(expr)                                         \
  do {                                                          \
    const auto& result_ = (expr);                               \
    ASSERT_TRUE(result_.has_value()) << result_.error().Text(); \
  } while (false)

// WORKER_CHAOS_FULL=1 (scripts/chaos.sh): the full sizes, not the test
// suite's.
inline bool Full() {
  const char* value = std::getenv("WORKER_CHAOS_FULL");
  return value != nullptr && std::string(value) == "1";
}

// Polls `done` every `step` until it holds (true) or `limit` has passed.
template <class Predicate>
bool WaitFor(Predicate done, std::chrono::milliseconds limit,
             std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace chaos
