// What the process set-up promises, each in a child process of its own: an
// internal fault is a short report and status 2, a closed pipe is an error
// and not a signal, and closed standard descriptors are never reused.
#include "cmd/worker/process_setup.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

class ProcessSetupDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// An exception that nobody catches: it escapes a thread's function (the
// death test itself would catch one thrown on its own thread).
void ThrowUncaught() {
  worker_main::PrepareProcess();
  std::thread([] { throw std::runtime_error("leitura perdida"); }).join();
}

TEST_F(ProcessSetupDeathTest, UncaughtExceptionIsAReportAndStatusTwo) {
  EXPECT_EXIT(ThrowUncaught(), ::testing::ExitedWithCode(2),
              "^falha interna: exceção não tratada: leitura perdida\n$");
}

TEST_F(ProcessSetupDeathTest, TerminateWithoutExceptionIsAReportAndStatusTwo) {
  EXPECT_EXIT(
      {
        worker_main::PrepareProcess();
        std::terminate();
      },
      ::testing::ExitedWithCode(2), "^falha interna: término anormal\n$");
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST_F(ProcessSetupDeathTest, FatalSignalIsAReportAndStatusTwo) {
  struct Case {
    int signal_number;
    const char* report;
  };
  for (const Case c : {Case{SIGSEGV, "acesso inválido à memória \\(SIGSEGV\\)"},
                       Case{SIGFPE, "erro aritmético \\(SIGFPE\\)"},
                       Case{SIGABRT, "término anormal \\(SIGABRT\\)"}}) {
    EXPECT_EXIT(
        {
          worker_main::PrepareProcess();
          std::raise(c.signal_number);
        },
        ::testing::ExitedWithCode(2), std::string("^falha interna: ") + c.report + "\n$");
  }
}
#endif

#ifdef _WIN32
// A real access violation, not a raised signal: it reaches the handler
// through the runtime's exception filter, and no error dialog waits.
TEST_F(ProcessSetupDeathTest, AccessViolationIsAReportAndStatusTwo) {
  EXPECT_EXIT(
      {
        worker_main::PrepareProcess();
        volatile int* volatile nowhere = nullptr;
        *nowhere = 1;
      },
      ::testing::ExitedWithCode(2), "^falha interna: acesso inválido à memória \\(SIGSEGV\\)\n$");
}
#endif

TEST_F(ProcessSetupDeathTest, WriteToAClosedPipeIsAnError) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no SIGPIPE: a write to a closed pipe is an error there without any set-up";
#else
  EXPECT_EXIT(
      {
        worker_main::PrepareProcess();
        int fds[2];
        if (pipe(fds) != 0) std::_Exit(10);
        close(fds[0]);
        const bool epipe = write(fds[1], "x", 1) == -1 && errno == EPIPE;
        std::_Exit(epipe ? 0 : 11);
      },
      ::testing::ExitedWithCode(0), "");
#endif
}

TEST_F(ProcessSetupDeathTest, ClosedStandardDescriptorsAreNotReused) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows standard handles are not numbered descriptors that a new socket could take over";
#else
  EXPECT_EXIT(
      {
        close(0);
        close(2);
        worker_main::PrepareProcess();
        if (fcntl(0, F_GETFD) == -1 || fcntl(2, F_GETFD) == -1) std::_Exit(10);
        // A socket opened afterwards must not become standard error.
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd >= 0 && fd <= 2) std::_Exit(11);
        // Writes to the stand-in go nowhere without failing.
        std::_Exit(write(2, "x", 1) == 1 ? 0 : 12);
      },
      ::testing::ExitedWithCode(0), "");
#endif
}

TEST(InvocationPathTest, FirstArgumentAsGivenOrEmpty) {
  char first[] = "./bin/wörker";
  char second[] = "--ignored";
  char* argv[] = {first, second, nullptr};
#ifdef _WIN32
  // Windows takes the path from the process's own command line (UTF-16, so
  // any letter survives), whatever argv says: here this test program, as
  // ctest started it.
  const std::string path = worker_main::InvocationPath(2, argv);
  EXPECT_TRUE(path.ends_with("process_setup_tests.exe")) << path;
#else
  EXPECT_EQ(worker_main::InvocationPath(2, argv), "./bin/wörker");
#endif
  char* empty[] = {nullptr};
  EXPECT_EQ(worker_main::InvocationPath(0, empty), "");
}

}  // namespace
