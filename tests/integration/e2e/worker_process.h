// The built worker as a child process, watched from outside: its standard
// error read line by line as it comes, its standard output kept to prove it
// stays empty, its exit status, and its TCP sockets as /proc shows them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace e2e {

using std::chrono::milliseconds;

enum class StandardError {
  kPipe,     // read by the test
  kClosed,   // `2>&-`
  kBlocked,  // a full pipe: the first line the worker writes blocks until Unblock()
  kUnread,   // an empty pipe of the system's default size, not read until Unblock()
};

struct Launch {
  std::string program;              // path of the binary
  std::string argv0;                // empty: `program`
  std::vector<std::string> args;    // after argv[0]
  std::vector<std::string> env;     // KEY=VALUE; the whole environment besides PATH
  StandardError standard_error = StandardError::kPipe;
};

class WorkerProcess {
 public:
  explicit WorkerProcess(const Launch& launch);
  ~WorkerProcess();  // kills and reaps a process still running
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Waits until a complete line of standard error contains `text`.
  bool WaitForLine(std::string_view text, milliseconds timeout);
  // Waits until at least `count` complete lines contain `text`.
  bool WaitForLines(std::string_view text, std::size_t count, milliseconds timeout);
  std::size_t CountLines(std::string_view text) const;

  // The exit status (128+N when killed by signal N), or nullopt when the
  // process is still running after `timeout` (it is then left running).
  std::optional<int> Wait(milliseconds timeout);

  // For StandardError::kBlocked and kUnread: whether a thread of the process
  // sleeps in a pipe write, and the draining that lets it go on (Wait does it
  // too, once the process has ended).
  bool BlockedInWrite() const;
  void Unblock();

  // Complete lines so far, without their line feeds, and any unterminated
  // rest; everything the process wrote to standard output.
  std::vector<std::string> Lines() const;
  std::string PartialLine() const;
  std::string Output() const;

  // Local ports of the process's TCP connections to 127.0.0.1:`remote_port`.
  std::vector<std::uint16_t> ConnectionsTo(std::uint16_t remote_port) const;

 private:
  void ReadLoop();

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::size_t skip_ = 0;  // filler bytes of a blocked pipe, not the worker's
  std::optional<int> status_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool unblocked_ = true;
  bool reader_done_ = false;
  std::vector<std::string> lines_;
  std::string partial_;
  std::string out_;
};

// A TCP listener on 127.0.0.1 that never accepts: it tells whether anybody
// tried to connect.
class Listener {
 public:
  Listener();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  std::uint16_t port() const { return port_; }
  bool HasPendingConnection() const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A port on 127.0.0.1 that refuses connections for the life of the object
// (bound, never listening, so nobody else can take it meanwhile).
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace e2e
