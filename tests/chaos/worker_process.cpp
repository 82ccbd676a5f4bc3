#include "tests/chaos/worker_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>

#include "internal/base/format.h"

extern char** environ;

namespace chaos {
namespace {

bool DroppedVariable(std::string_view entry) {
  for (std::string_view name : {"RABBITMQ_URL=", "RABBITMQ_QUEUE=", "API_BASE_URL=", "API_WEATHER_ENDPOINT=",
                                "HTTP_PROXY=", "HTTPS_PROXY=", "NO_PROXY=", "http_proxy=", "https_proxy=",
                                "no_proxy=", "ALL_PROXY=", "all_proxy="}) {
    if (entry.starts_with(name)) return true;
  }
  return false;
}

}  // namespace

const char* WorkerPath() { return WORKER_BINARY; }

base::Result<WorkerProcess> WorkerProcess::Start(const WorkerSettings& settings, const std::string& log_file) {
  std::vector<std::string> own = {"RABBITMQ_URL=" + settings.rabbitmq_url, "RABBITMQ_QUEUE=" + settings.queue,
                                  "API_BASE_URL=" + settings.api_base_url,
                                  "API_WEATHER_ENDPOINT=" + settings.api_endpoint};
  std::vector<char*> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!DroppedVariable(*entry)) env.push_back(*entry);
  }
  for (auto& entry : own) env.push_back(entry.data());
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::string argv0 = "worker";
  char* argv[] = {argv0.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, WorkerPath(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return base::Fail(base::Sprintf("cannot start %s: %s", WorkerPath(), std::strerror(rc)));
  return WorkerProcess(pid, log_file);
}

WorkerProcess::WorkerProcess(WorkerProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(other.status_), log_file_(std::move(other.log_file_)) {}

WorkerProcess& WorkerProcess::operator=(WorkerProcess&& other) noexcept {
  if (this != &other) {
    this->~WorkerProcess();
    pid_ = std::exchange(other.pid_, -1);
    status_ = other.status_;
    log_file_ = std::move(other.log_file_);
  }
  return *this;
}

WorkerProcess::~WorkerProcess() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
}

void WorkerProcess::Signal(int signal_number) {
  if (pid_ > 0 && !status_) kill(pid_, signal_number);
}

std::optional<int> WorkerProcess::Wait(std::chrono::milliseconds limit) {
  if (status_ || pid_ <= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool WorkerProcess::Running() { return !Wait(std::chrono::milliseconds(0)).has_value(); }

long WorkerProcess::StatusField(const char* key) const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return std::atol(line.c_str() + std::strlen(key));
  }
  return 0;
}

long WorkerProcess::RssKb() const { return StatusField("VmRSS:"); }
long WorkerProcess::PeakRssKb() const { return StatusField("VmHWM:"); }
long WorkerProcess::RssAnonKb() const { return StatusField("RssAnon:"); }
long WorkerProcess::RssFileKb() const { return StatusField("RssFile:"); }

long WorkerProcess::PeerUnreadBytes(int peer_port) const {
  // The worker's socket inodes, then its connection to the peer in the
  // kernel's table (local port), then the peer's end of it (receive queue).
  std::set<unsigned long> inodes;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", error)) {
    std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with("socket:[")) inodes.insert(std::strtoul(target.c_str() + 8, nullptr, 10));
  }
  struct Row {
    unsigned local_port = 0;
    unsigned remote_port = 0;
    unsigned long rx_queue = 0;
    unsigned long inode = 0;
  };
  std::vector<Row> rows;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    // "  0: 0100007F:50FD 0100007F:D3A2 01 00000000:00000000 00:00000000 00000000  1000  0 507893 ..."
    Row row;
    unsigned tx_queue = 0;
    if (std::sscanf(line.c_str(), " %*u: %*x:%x %*x:%x %*x %x:%lx %*x:%*x %*x %*u %*u %lu", &row.local_port,
                    &row.remote_port, &tx_queue, &row.rx_queue, &row.inode) == 5) {
      rows.push_back(row);
    }
  }
  for (const Row& own : rows) {
    if (own.remote_port != static_cast<unsigned>(peer_port) || inodes.count(own.inode) == 0) continue;
    for (const Row& peer : rows) {
      if (peer.local_port == static_cast<unsigned>(peer_port) && peer.remote_port == own.local_port) {
        return static_cast<long>(peer.rx_queue);
      }
    }
  }
  return -1;
}

std::string WorkerProcess::Log() const {
  std::ifstream file(log_file_);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

bool WorkerProcess::WaitForLog(const std::string& text, std::chrono::milliseconds limit, std::size_t from) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::string log = Log();
    if (log.size() > from && log.find(text, from) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string LastLogMessage(const std::string& log) {
  std::string_view rest(log);
  while (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  auto start = rest.rfind('\n');
  std::string_view line = start == std::string_view::npos ? rest : rest.substr(start + 1);
  // "YYYY/MM/DD HH:MM:SS message"
  if (line.size() > 20 && line[4] == '/' && line[13] == ':') line.remove_prefix(20);
  return std::string(line);
}

}  // namespace chaos
