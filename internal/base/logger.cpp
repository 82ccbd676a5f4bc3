#include "internal/base/logger.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace base {
namespace {

void AppendTwoDigits(std::string& out, int value) {
  out += static_cast<char>('0' + value / 10 % 10);
  out += static_cast<char>('0' + value % 10);
}

bool BrokenDownLocalTime(std::time_t when, std::tm& out) {
#ifdef _WIN32
  if (localtime_s(&out, &when) == 0) return true;
  return gmtime_s(&out, &when) == 0;
#else
  if (localtime_r(&when, &out) != nullptr) return true;
  return gmtime_r(&when, &out) != nullptr;
#endif
}

#ifdef _WIN32
void WriteToStandardError(const std::string& line) {
  HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (GetConsoleMode(handle, &mode)) {
    // A console shows UTF-16 whatever its code page.
    const int wide_length = MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr, 0);
    if (wide_length <= 0) return;
    std::wstring wide(static_cast<std::size_t>(wide_length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), wide.data(), wide_length);
    DWORD written = 0;
    WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  DWORD written = 0;
  WriteFile(handle, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}
#else
void WriteToStandardError(const std::string& line) {
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written > 0) {
      data += written;
      left -= static_cast<std::size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    // A stream that another process sharing it made non-blocking: this
    // thread may wait, and the rest of the line still goes after its start.
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd room{STDERR_FILENO, POLLOUT, 0};
      if (::poll(&room, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return;  // closed or refusing: the line is dropped
  }
}
#endif

// The writer thread and what it shares with the callers of Log. The line in
// hand is the writer's to read, without the lock, while `handed` is ahead
// of `written`; callers touch it only when the two are equal.
struct LineWriter {
  std::mutex mutex;
  std::condition_variable line_ready;  // the writer waits here
  std::condition_variable line_done;   // callers wait here
  std::string line;
  std::uint64_t handed = 0;
  std::uint64_t written = 0;
  // The last line outlived its caller's wait: until the writer is free
  // again, nobody waits for it.
  bool stalled = false;
  bool running = false;

  bool Idle() const { return handed == written; }
};

[[noreturn]] void RunWriter(LineWriter* writer) {
#if defined(__linux__)
  pthread_setname_np(pthread_self(), "log");
#endif
  std::unique_lock lock(writer->mutex);
  for (;;) {
    writer->line_ready.wait(lock, [&] { return !writer->Idle(); });
    lock.unlock();
    WriteToStandardError(writer->line);
    lock.lock();
    ++writer->written;
    writer->line_done.notify_all();
  }
}

// The writer is made on first use and never freed: its thread, detached,
// may sit in a write that never ends until the process does.
std::atomic<LineWriter*> current_writer{nullptr};

LineWriter& Writer() {
  static const bool made = [] {
    current_writer.store(new LineWriter);
#ifndef _WIN32
    // A child made by fork has no writer thread: it starts its own, with
    // state of its own (the parent's lock may have been held at the fork).
    pthread_atfork(nullptr, nullptr, [] { current_writer.store(new LineWriter); });
#endif
    return true;
  }();
  (void)made;
  return *current_writer.load();
}

bool StartWriter(LineWriter& writer) {
  try {
    std::thread(RunWriter, &writer).detach();
  } catch (const std::system_error&) {
    return false;  // no thread to be had: this line is dropped, the next tries again
  }
  writer.running = true;
  return true;
}

}  // namespace

std::string FormatLogLine(std::time_t when, std::string_view message) {
  std::string line;
  line.reserve(message.size() + 21);
  std::tm parts{};
  if (!BrokenDownLocalTime(when, parts)) parts = std::tm{};
  const int year = parts.tm_year + 1900;
  AppendTwoDigits(line, year / 100);
  AppendTwoDigits(line, year % 100);
  line += '/';
  AppendTwoDigits(line, parts.tm_mon + 1);
  line += '/';
  AppendTwoDigits(line, parts.tm_mday);
  line += ' ';
  AppendTwoDigits(line, parts.tm_hour);
  line += ':';
  AppendTwoDigits(line, parts.tm_min);
  line += ':';
  AppendTwoDigits(line, parts.tm_sec);
  line += ' ';
  line.append(message);
  if (message.empty() || message.back() != '\n') line += '\n';
  return line;
}

void Log(std::string_view message) {
  std::string line = FormatLogLine(std::time(nullptr), message);
  LineWriter& writer = Writer();
  const auto deadline = std::chrono::steady_clock::now() + kLogLineWait;
  std::unique_lock lock(writer.mutex);
  if (!writer.Idle()) {
    if (writer.stalled || !writer.line_done.wait_until(lock, deadline, [&] { return writer.Idle(); })) {
      writer.stalled = true;
      return;
    }
  }
  if (!writer.running && !StartWriter(writer)) return;
  writer.line.swap(line);
  const std::uint64_t ticket = ++writer.handed;
  writer.line_ready.notify_one();
  writer.stalled = !writer.line_done.wait_until(lock, deadline, [&] { return writer.written >= ticket; });
}

void Fatal(std::string_view message) {
  Log(message);
  std::_Exit(1);
}

}  // namespace base
