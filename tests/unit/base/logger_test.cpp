#include "internal/base/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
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

#ifndef _WIN32
// Standard error pointed at a small pipe that is already full and that
// nobody reads until Drain().
class FullStandardError {
 public:
  FullStandardError() {
    EXPECT_EQ(pipe(fds_), 0);
    fcntl(fds_[1], F_SETPIPE_SZ, 4096);
    // Filled through its own end before it becomes standard error, so the
    // logger's stream is a plain blocking pipe with no room.
    fcntl(fds_[1], F_SETFL, O_NONBLOCK);
    const std::string chunk(4096, '#');
    for (ssize_t n; (n = write(fds_[1], chunk.data(), chunk.size())) > 0;) filler_ += static_cast<std::size_t>(n);
    fcntl(fds_[1], F_SETFL, 0);
    saved_ = dup(STDERR_FILENO);
    dup2(fds_[1], STDERR_FILENO);
    close(fds_[1]);
  }
  ~FullStandardError() { Restore(); }

  void Drain() {
    reader_ = std::thread([this] {
      char buffer[65536];
      ssize_t n;
      while ((n = read(fds_[0], buffer, sizeof buffer)) > 0) {
        std::lock_guard lock(mutex_);
        out_.append(buffer, static_cast<std::size_t>(n));
        changed_.notify_all();
      }
    });
  }

  // Whether what came after the filler holds `text`, once it does.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return After().find(text) != std::string::npos; });
  }

  // Puts standard error back and returns what came after the filler.
  std::string Restore() {
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
      saved_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    if (fds_[0] >= 0) close(fds_[0]);
    fds_[0] = -1;
    std::lock_guard lock(mutex_);
    return After();
  }

 private:
  std::string After() const { return out_.size() > filler_ ? out_.substr(filler_) : std::string(); }

  int fds_[2] = {-1, -1};
  int saved_ = -1;
  std::size_t filler_ = 0;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
};

// The messages of the lines in `output`, each checked for the layout; an
// unterminated rest comes last, marked.
std::vector<std::string> Messages(const std::string& output) {
  static const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> messages;
  std::size_t start = 0;
  while (start < output.size()) {
    const std::size_t end = output.find('\n', start);
    if (end == std::string::npos) {
      messages.push_back("unterminated: " + output.substr(start));
      break;
    }
    const std::string line = output.substr(start, end - start);
    std::smatch match;
    if (line.size() < 20 || !std::regex_match(line.begin(), line.begin() + 20, stamp)) {
      messages.push_back("out of layout: " + line);
    } else {
      messages.push_back(line.substr(20));
    }
    start = end + 1;
  }
  return messages;
}

// A stream that takes nothing costs its first line one wait and the lines
// after it none: they are dropped at once, not queued. The line that was
// waiting goes out whole when the stream takes bytes again, and the next
// line after it starts on a line of its own.
TEST(LoggerBoundTest, AFullStreamCostsOneWaitThenLinesAreDropped) {
  using namespace std::chrono_literals;
  FullStandardError stream;
  const auto started = std::chrono::steady_clock::now();
  base::Log("stalled 0");
  const auto first = std::chrono::steady_clock::now() - started;
  for (int i = 1; i < 200; ++i) base::Logf("stalled %d", i);
  const auto all = std::chrono::steady_clock::now() - started;
  EXPECT_GE(first, base::kLogLineWait) << "the line was not given its wait";
  EXPECT_LT(first, 1s);
  // 200 waits would be 10 s.
  EXPECT_LT(all, 2s);

  stream.Drain();
  ASSERT_TRUE(stream.WaitFor("stalled 0\n", 5s));
  // The writer may still be on its way back from that write: a line logged
  // in that moment is dropped like the ones before it.
  int after = 0;
  for (; after < 20; ++after) {
    base::Logf("after %d", after);
    if (stream.WaitFor("after", 200ms)) break;
  }
  const std::string output = stream.Restore();
  ASSERT_LT(after, 20) << output;
  EXPECT_EQ(Messages(output), (std::vector<std::string>{"stalled 0", "after " + std::to_string(after)}));
}

// A fatal line that the stream never takes still ends the process with
// status 1, one wait later.
TEST(LoggerDeathTest, FatalIntoAFullStreamStillExitsWithOne) {
  using namespace std::chrono_literals;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        FullStandardError stream;
        base::Fatal("falha ao carregar as configurações: RABBITMQ_URL não configurada");
      },
      testing::ExitedWithCode(1), "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}
#endif

}  // namespace
