// The process's one line logger: "YYYY/MM/DD HH:MM:SS message" on standard
// error, local time, one write per line under a lock. A line that cannot be
// written is dropped without notice.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "internal/base/format.h"

namespace base {

void Log(std::string_view message);

template <class... Args>
void Logf(std::string_view format, const Args&... args) {
  Log(Sprintf(format, args...));
}

// Writes the line, then ends the process with status 1 at once: no exit
// handlers, destructors or buffered output run.
[[noreturn]] void Fatal(std::string_view message);

template <class... Args>
[[noreturn]] void Fatalf(std::string_view format, const Args&... args) {
  Fatal(Sprintf(format, args...));
}

// The whole line for `message` at time `when`, in local time (UTC when the
// zone cannot be read), newline appended unless the message ends with one.
std::string FormatLogLine(std::time_t when, std::string_view message);

}  // namespace base
