// One copy of the worker kept running the way deploy/weather-worker.service
// keeps it (Restart=always, RestartSec=): started again a fixed delay after
// every exit, whatever its status, until told to stop restarting. Each exit
// is written down with its status and time. Destroying it kills the copy
// and ends the restarts.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/chaos/worker_process.h"

namespace chaos {

class SupervisedCopy {
 public:
  struct Exit {
    int status = 0;  // 128+N for signal N
    std::chrono::steady_clock::time_point at;
  };

  SupervisedCopy(WorkerSettings settings, std::string log_file, std::chrono::milliseconds restart_delay);
  ~SupervisedCopy();
  SupervisedCopy(const SupervisedCopy&) = delete;
  SupervisedCopy& operator=(const SupervisedCopy&) = delete;

  // SIGKILL to the copy that runs now, within 50 ms (to the next one to
  // start when none runs), as a crash or the OOM killer would. The restart
  // follows after the delay like any other.
  void Kill();

  std::vector<Exit> exits() const;
  int starts() const;
  // A start that failed to spawn the program at all, or empty.
  std::string spawn_error() const;
  const std::string& log_file() const { return log_file_; }

 private:
  void Run();

  const WorkerSettings settings_;
  const std::string log_file_;
  const std::chrono::milliseconds restart_delay_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> kill_{false};
  mutable std::mutex mu_;
  std::vector<Exit> exits_;
  int starts_ = 0;
  std::string spawn_error_;
  std::thread thread_;
};

// "started 3, exits 0x1 1x2" for a figures line.
std::string DescribeExits(const SupervisedCopy& copy);

}  // namespace chaos
