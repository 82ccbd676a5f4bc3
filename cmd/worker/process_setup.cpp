#include "cmd/worker/process_setup.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>

#include <csignal>

#ifdef _WIN32
#include <stdlib.h>
#include <windows.h>
#include <shellapi.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace worker_main {
namespace {

constexpr int kInternalFaultStatus = 2;

void WriteRaw(const char* text) {
#ifdef _WIN32
  HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(handle, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
#else
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
#endif
}

// Async-signal-safe: fixed texts, plain writes, no allocation. The report is
// deliberately not in the log line layout, so it stands out.
void WriteReport(const char* what, const char* detail = "") {
  WriteRaw("falha interna: ");
  WriteRaw(what);
  WriteRaw(detail);
  WriteRaw("\n");
}

[[noreturn]] void OnTerminate() {
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& error) {
      WriteReport("exceção não tratada: ", error.what());
    } catch (...) {
      WriteReport("exceção não tratada de tipo desconhecido");
    }
  } else {
    WriteReport("término anormal");
  }
  std::_Exit(kInternalFaultStatus);
}

// On Windows the MinGW runtime's exception filter hands access violations,
// illegal instructions and arithmetic faults to these same handlers. Not
// installed in sanitizer builds (see PrepareProcess).
[[maybe_unused]] void OnFaultSignal(int signal_number) {
  switch (signal_number) {
    case SIGSEGV: WriteReport("acesso inválido à memória (SIGSEGV)"); break;
#ifdef SIGBUS
    case SIGBUS: WriteReport("erro de barramento (SIGBUS)"); break;
#endif
    case SIGFPE: WriteReport("erro aritmético (SIGFPE)"); break;
    case SIGILL: WriteReport("instrução ilegal (SIGILL)"); break;
    default: WriteReport("término anormal (SIGABRT)"); break;
  }
  _exit(kInternalFaultStatus);
}

#ifndef _WIN32
void KeepStandardDescriptorsOpen() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    const int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null_fd >= 0 && null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
}
#endif

}  // namespace

void PrepareProcess() {
#ifdef _WIN32
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
#if defined(_MSC_VER) || defined(_UCRT)
  // The older msvcrt.dll (the default of mingw-w64) has no such switch.
  _set_abort_behavior(0, _WRITE_ABORT_MSG | _CALL_REPORTFAULT);
#endif
  for (int signal_number : {SIGSEGV, SIGFPE, SIGILL, SIGABRT}) std::signal(signal_number, OnFaultSignal);
#else
  KeepStandardDescriptorsOpen();
  std::signal(SIGPIPE, SIG_IGN);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Sanitizer builds keep their own, more telling, fault reports.
  for (int signal_number : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) std::signal(signal_number, OnFaultSignal);
#endif
#endif
  std::set_terminate(OnTerminate);
}

std::string InvocationPath(int argc, char** argv) {
  if (argc < 1 || argv == nullptr || argv[0] == nullptr) return {};
#ifdef _WIN32
  int count = 0;
  if (LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count); wide != nullptr) {
    std::string path;
    if (count >= 1) {
      const int size = WideCharToMultiByte(CP_UTF8, 0, wide[0], -1, nullptr, 0, nullptr, nullptr);
      if (size > 1) {
        path.resize(static_cast<std::size_t>(size));
        WideCharToMultiByte(CP_UTF8, 0, wide[0], -1, path.data(), size, nullptr, nullptr);
        path.resize(static_cast<std::size_t>(size - 1));
      }
    }
    LocalFree(wide);
    if (!path.empty()) return path;
  }
#endif
  return argv[0];
}

}  // namespace worker_main
