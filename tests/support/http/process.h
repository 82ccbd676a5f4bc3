// Helpers for tests that run a real server or proxy from the system (an
// HTTP/2 server, tinyproxy, a SOCKS5 server) privately on 127.0.0.1.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace http_testing {

// A port on 127.0.0.1 that was free a moment ago (for programs that cannot
// be told to pick one themselves).
std::uint16_t FreePort();

// Whether a TCP connection to 127.0.0.1:`port` opens within `timeout`.
bool WaitForPort(std::uint16_t port, std::chrono::milliseconds timeout);

// A child process with its output in `log_file`; stopped (SIGTERM, then
// SIGKILL) and reaped when the object goes.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::string& log_file);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// The whole content of a file, or empty.
std::string ReadFile(const std::string& path);

// A fresh private directory under the system's temporary directory.
std::string MakeTempDir(const std::string& prefix);

}  // namespace http_testing
