// The process's one line logger: "YYYY/MM/DD HH:MM:SS message" on standard
// error, local time. A line that cannot be written is dropped without notice.
//
// No line holds up its caller for long: one writer thread makes every write,
// and a caller waits for its line at most kLogLineWait. A line still in the
// writer's hands then goes out whenever the stream takes it, whole; while it
// is there, new lines are dropped at once, without waiting. Lines are
// written one at a time and whole, so they never interleave and none is
// left torn with another glued to it.
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

#include "internal/base/format.h"

namespace base {

inline constexpr std::chrono::milliseconds kLogLineWait{50};

void Log(std::string_view message);

template <class... Args>
void Logf(std::string_view format, const Args&... args) {
  Log(Sprintf(format, args...));
}

// Writes the line as Log does, then ends the process with status 1 at once,
// whether or not the line went out: no exit handlers, destructors or
// buffered output run.
[[noreturn]] void Fatal(std::string_view message);

template <class... Args>
[[noreturn]] void Fatalf(std::string_view format, const Args&... args) {
  Fatal(Sprintf(format, args...));
}

// The whole line for `message` at time `when`, in local time (UTC when the
// zone cannot be read), newline appended unless the message ends with one.
std::string FormatLogLine(std::time_t when, std::string_view message);

}  // namespace base
