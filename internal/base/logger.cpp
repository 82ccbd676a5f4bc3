#include "internal/base/logger.h"

#include <cstdlib>
#include <mutex>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <unistd.h>
#endif

namespace base {
namespace {

std::mutex& LogMutex() {
  static std::mutex mutex;
  return mutex;
}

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
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // closed or refusing: the line is dropped
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}
#endif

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
  const std::string line = FormatLogLine(std::time(nullptr), message);
  std::lock_guard<std::mutex> lock(LogMutex());
  WriteToStandardError(line);
}

void Fatal(std::string_view message) {
  Log(message);
  std::_Exit(1);
}

}  // namespace base
