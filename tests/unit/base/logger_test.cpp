#include "internal/base/logger.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old, had_ = true;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (had_) setenv("TZ", saved_.c_str(), 1); else unsetenv("TZ");
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

// 2026-07-01 12:34:56 UTC and 2026-01-15 03:04:05 UTC.
constexpr std::time_t kSummer = 1782909296;
constexpr std::time_t kWinter = 1768446245;

TEST(LogLineTest, LocalTimeWithDaylightSaving) {
  ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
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
template <class Body>
std::string CaptureStandardError(Body body) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  const int saved = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  close(fds[1]);
  body();
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string out;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  return out;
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
  EXPECT_EXIT(base::Fatalf("falha ao carregar as configurações: %v", base::Error("RABBITMQ_URL não configurada")),
              testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} falha ao carregar as configurações: RABBITMQ_URL não configurada\n$");
}

}  // namespace
