#include "tests/chaos/supervised_copy.h"

#include <signal.h>

#include <map>
#include <optional>
#include <utility>

#include "internal/base/format.h"

namespace chaos {

using namespace std::chrono_literals;

SupervisedCopy::SupervisedCopy(WorkerSettings settings, std::string log_file, std::chrono::milliseconds restart_delay)
    : settings_(std::move(settings)), log_file_(std::move(log_file)), restart_delay_(restart_delay) {
  thread_ = std::thread([this] { Run(); });
}

SupervisedCopy::~SupervisedCopy() {
  stopping_ = true;
  thread_.join();
}

void SupervisedCopy::Run() {
  while (!stopping_) {
    auto copy = WorkerProcess::Start(settings_, log_file_);
    if (!copy) {
      std::lock_guard lock(mu_);
      spawn_error_ = copy.error().Text();
      break;
    }
    {
      std::lock_guard lock(mu_);
      ++starts_;
    }
    std::optional<int> status;
    while (!(status = copy->Wait(50ms))) {
      // The signal comes from this thread, which also reaps the copy: never
      // to a process ID that another process may have taken since.
      if (stopping_ || kill_.exchange(false)) copy->Signal(SIGKILL);
    }
    {
      std::lock_guard lock(mu_);
      exits_.push_back({*status, std::chrono::steady_clock::now()});
    }
    // RestartSec: the unit waits this long after any exit.
    auto until = std::chrono::steady_clock::now() + restart_delay_;
    while (!stopping_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  }
}

void SupervisedCopy::Kill() { kill_ = true; }

std::vector<SupervisedCopy::Exit> SupervisedCopy::exits() const {
  std::lock_guard lock(mu_);
  return exits_;
}

int SupervisedCopy::starts() const {
  std::lock_guard lock(mu_);
  return starts_;
}

std::string SupervisedCopy::spawn_error() const {
  std::lock_guard lock(mu_);
  return spawn_error_;
}

std::string DescribeExits(const SupervisedCopy& copy) {
  std::map<int, int> by_status;
  for (const auto& exit : copy.exits()) ++by_status[exit.status];
  std::string text = base::Sprintf("started %d, exits", copy.starts());
  if (by_status.empty()) text += " none";
  for (const auto& [status, count] : by_status) text += base::Sprintf(" %dx%d", status, count);
  return text;
}

}  // namespace chaos
