// The built worker (build/worker) as a child process: started with its four
// settings, its standard error kept in a file, stopped by signal, waited for
// with a time limit, and its memory read from /proc.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace chaos {

struct WorkerSettings {
  std::string rabbitmq_url;
  std::string queue;
  std::string api_base_url;
  std::string api_endpoint;
};

// Path of the worker executable this test was built with.
const char* WorkerPath();

class WorkerProcess {
 public:
  // Starts the worker with `settings` on top of this process's environment
  // (proxy variables removed); standard error goes to `log_file`, appended.
  static base::Result<WorkerProcess> Start(const WorkerSettings& settings, const std::string& log_file);

  WorkerProcess(WorkerProcess&& other) noexcept;
  WorkerProcess& operator=(WorkerProcess&& other) noexcept;
  WorkerProcess(const WorkerProcess&) = delete;
  // Kills a worker still running (SIGKILL) and reaps it.
  ~WorkerProcess();

  pid_t pid() const { return pid_; }
  void Signal(int signal_number);
  // The exit status (128+N for signal N) once it ended, or nullopt when it
  // still runs after `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  bool Running();

  // Resident set size and its peak, in kB, from /proc/<pid>/status; 0 when
  // unreadable.
  long RssKb() const;
  long PeakRssKb() const;
  // The part of RssKb in anonymous memory (heap, stacks) and in mapped files
  // (the program and its shared libraries).
  long RssAnonKb() const;
  long RssFileKb() const;

  // Bytes the worker wrote on its TCP connection to 127.0.0.1:`peer_port`
  // that the peer's program has not read yet (its socket's receive queue),
  // or -1 when there is no such connection. A reset, as a SIGKILL sends
  // when unread data waits on the worker's side, throws them away.
  long PeerUnreadBytes(int peer_port) const;

  // Everything the worker wrote to standard error so far (this run and the
  // earlier runs that share the file).
  std::string Log() const;
  // Waits until the log holds `text` (at or after byte `from`).
  bool WaitForLog(const std::string& text, std::chrono::milliseconds limit, std::size_t from = 0) const;

 private:
  WorkerProcess(pid_t pid, std::string log_file) : pid_(pid), log_file_(std::move(log_file)) {}
  long StatusField(const char* key) const;

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string log_file_;
};

// The last non-empty line of a log, without its date and time.
std::string LastLogMessage(const std::string& log);

}  // namespace chaos
