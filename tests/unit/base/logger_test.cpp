#include "internal/base/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

void SetTimeZoneVariable(const char* zone) {
#ifdef _WIN32
  _putenv_s("TZ", zone == nullptr ? "" : zone);  // an empty value removes it
  _tzset();
#else
  if (zone != nullptr) setenv("TZ", zone, 1); else unsetenv("TZ");
  tzset();
#endif
}

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old, had_ = true;
    SetTimeZoneVariable(zone);
  }
  ~ScopedTimeZone() { SetTimeZoneVariable(had_ ? saved_.c_str() : nullptr); }

 private:
  std::string saved_;
  bool had_ = false;
};

// The C runtime on Windows reads only "name offset [dst name]" from TZ and
// applies its own daylight-saving dates; both fall on the same side of the
// dates below.
#ifdef _WIN32
constexpr const char* kCentralEurope = "CET-1CEST";
#else
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";
#endif

// 2026-07-01 12:34:56 UTC and 2026-01-15 03:04:05 UTC.
constexpr std::time_t kSummer = 1782909296;
constexpr std::time_t kWinter = 1768446245;

TEST(LogLineTest, LocalTimeWithDaylightSaving) {
  ScopedTimeZone zone(kCentralEurope);
  EXPECT_EQ(base::FormatLogLine(kSummer, "Canal de consumo fechado."), "2026/07/01 14:34:56 Canal de consumo fechado.\n");
  EXPECT_EQ(base::FormatLogLine(kWinter, "x"), "2026/01/15 04:04:05 x\n");
}

TEST(LogLineTest, NewlineAppendedOnlyWhenMissing) {
  ScopedTimeZone zone("UTC0");
  EXPECT_EQ(base::FormatLogLine(kWinter, "ends\n"), "2026/01/15 03:04:05 ends\n");
  EXPECT_EQ(base::FormatLogLine(kWinter, "two\nlines"), "2026/01/15 03:04:05 two\nlines\n");
  EXPECT_EQ(base::FormatLogLine(kWinter, ""), "2026/01/15 03:04:05 \n");
}

// Runs `body` with standard error sent into a pipe and returns what came out.
// A reader drains the pipe meanwhile, so a full pipe never blocks the body.
template <class Body>
std::string CaptureStandardError(Body body) {
  std::string out;
#ifdef _WIN32
  // The logger writes to the process's standard error handle, not to fd 2.
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  EXPECT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
  std::thread reader([&] {
    char buffer[65536];
    DWORD n = 0;
    while (ReadFile(read_end, buffer, sizeof buffer, &n, nullptr) && n > 0) out.append(buffer, n);
  });
  const HANDLE saved = GetStdHandle(STD_ERROR_HANDLE);
  SetStdHandle(STD_ERROR_HANDLE, write_end);
  body();
  SetStdHandle(STD_ERROR_HANDLE, saved);
  CloseHandle(write_end);
  reader.join();
  CloseHandle(read_end);
#else
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::thread reader([&] {
    char buffer[65536];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  });
  const int saved = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  close(fds[1]);
  body();
  dup2(saved, STDERR_FILENO);
  close(saved);
  reader.join();
  close(fds[0]);
#endif
  return out;
}

// A pipe or a file gets the UTF-8 bytes as they are (only a console gets
// UTF-16), so whatever reads them sees the accented letters intact.
TEST(LoggerTest, NonConsoleGetsTheUtf8Bytes) {
  const std::string message = "RABBITMQ_URL não configurada: conexão à fila";
  const std::string output = CaptureStandardError([&] { base::Log(message); });
  const std::size_t stamp = std::string_view("2026/01/15 03:04:05 ").size();
  ASSERT_EQ(output.size(), stamp + message.size() + 1) << output;
  EXPECT_EQ(output.substr(stamp), message + "\n");
}

TEST(LoggerTest, ConcurrentLinesNeverInterleave) {
  const std::string output = CaptureStandardError([] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 50; ++i) base::Logf("thread %d line %d %s", t, i, std::string(200, 'a' + t));
      });
    }
    for (auto& thread : threads) thread.join();
  });
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} thread (\d) line \d+ ([a-d])\2{199})");
  std::size_t count = 0;
  std::size_t start = 0;
  while (start < output.size()) {
    const std::size_t end = output.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string text = output.substr(start, end - start);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(text, match, line)) << text;
    EXPECT_EQ(match[1].str()[0] - '0', match[2].str()[0] - 'a');
    ++count;
    start = end + 1;
  }
  EXPECT_EQ(count, 200u);
}

TEST(LoggerDeathTest, FatalWritesTheLineAndExitsWithOne) {
  // std::regex rather than the death test's own regex, whose Windows form has
  // neither [0-9] nor {4}.
  const auto whole_line = testing::Truly([](const std::string& output) {
    static const std::regex line(
        "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
        "falha ao carregar as configurações: RABBITMQ_URL não configurada\n");
    return std::regex_match(output, line);
  });
  EXPECT_EXIT(base::Fatalf("falha ao carregar as configurações: %v", base::Error("RABBITMQ_URL não configurada")),
              testing::ExitedWithCode(1), whole_line);
}

}  // namespace
