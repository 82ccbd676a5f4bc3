#include "tests/integration/e2e/worker_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

std::uint16_t BoundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

int BindLoopback() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string ThreadWaitChannels(pid_t pid) {
  std::string all;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream wchan(task.path() / "wchan");
    std::string name;
    std::getline(wchan, name);
    all += name + "\n";
  }
  return all;
}

}  // namespace

WorkerProcess::WorkerProcess(const Launch& launch) {
  int out[2];
  int err[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0) return;
  if (launch.standard_error != StandardError::kClosed && pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return;
  }
  if (launch.standard_error == StandardError::kBlocked) {
    // The smallest pipe the system allows, filled up: the worker's first
    // write waits until the test drains it.
    fcntl(err[1], F_SETPIPE_SZ, 4096);
    const int size = fcntl(err[1], F_GETPIPE_SZ);
    fcntl(err[1], F_SETFL, O_NONBLOCK);
    const std::string filler(static_cast<std::size_t>(size), '#');
    const ssize_t written = write(err[1], filler.data(), filler.size());
    skip_ = written > 0 ? static_cast<std::size_t>(written) : 0;
    fcntl(err[1], F_SETFL, 0);
    unblocked_ = false;
  }
  if (launch.standard_error == StandardError::kUnread) unblocked_ = false;

  std::vector<std::string> env = launch.env;
  env.push_back("PATH=/usr/bin:/bin");
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> args;
  args.push_back(launch.argv0.empty() ? launch.program : launch.argv0);
  args.insert(args.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (launch.standard_error == StandardError::kClosed) {
    posix_spawn_file_actions_addclose(&actions, 2);
  } else {
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  }
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, launch.program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (err[1] >= 0) close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  if (rc != 0) {
    CloseFd(out_fd_);
    CloseFd(err_fd_);
    return;
  }
  pid_ = pid;
  reader_ = std::thread([this] { ReadLoop(); });
}

WorkerProcess::~WorkerProcess() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    int raw = 0;
    waitpid(pid_, &raw, 0);
  }
  Unblock();
  if (reader_.joinable()) reader_.join();
  CloseFd(out_fd_);
  CloseFd(err_fd_);
}

void WorkerProcess::ReadLoop() {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return unblocked_; });
  }
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  char buffer[65536];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        fds[i].fd = -1;
        continue;
      }
      std::string_view data(buffer, static_cast<std::size_t>(n));
      std::lock_guard lock(mutex_);
      if (i == 0) {
        out_.append(data);
        continue;
      }
      const std::size_t skipped = std::min(skip_, data.size());
      skip_ -= skipped;
      data.remove_prefix(skipped);
      partial_.append(data);
      std::size_t start = 0;
      for (std::size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1) {
        lines_.push_back(partial_.substr(start, end - start));
      }
      partial_.erase(0, start);
    }
    changed_.notify_all();
  }
  std::lock_guard lock(mutex_);
  reader_done_ = true;
  changed_.notify_all();
}

bool WorkerProcess::WaitForLines(std::string_view text, std::size_t count, milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::size_t seen = 0;
  std::size_t counted = 0;
  return changed_.wait_for(lock, timeout, [&] {
    for (; counted < lines_.size(); ++counted) {
      if (lines_[counted].find(text) != std::string::npos) ++seen;
    }
    return seen >= count || reader_done_;
  }) && seen >= count;
}

bool WorkerProcess::WaitForLine(std::string_view text, milliseconds timeout) {
  return WaitForLines(text, 1, timeout);
}

std::size_t WorkerProcess::CountLines(std::string_view text) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
    return line.find(text) != std::string::npos;
  }));
}

std::optional<int> WorkerProcess::Wait(milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int raw = 0;
    const pid_t done = waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      break;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(10));
  }
  // Everything the process wrote is read before the status is reported.
  Unblock();
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::seconds(10), [&] { return reader_done_; });
  return status_;
}

bool WorkerProcess::BlockedInWrite() const {
  return pid_ > 0 && ThreadWaitChannels(pid_).find("pipe_write") != std::string::npos;
}

void WorkerProcess::Unblock() {
  std::lock_guard lock(mutex_);
  unblocked_ = true;
  changed_.notify_all();
}

std::vector<std::string> WorkerProcess::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string WorkerProcess::PartialLine() const {
  std::lock_guard lock(mutex_);
  return partial_;
}

std::string WorkerProcess::Output() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::vector<std::uint16_t> WorkerProcess::ConnectionsTo(std::uint16_t remote_port) const {
  std::vector<std::uint16_t> ports;
  if (pid_ <= 0) return ports;
  const std::string proc = "/proc/" + std::to_string(pid_);
  std::set<std::string> inodes;
  std::error_code error;
  for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", error)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  // Columns: sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
  std::ifstream table(proc + "/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    // 01 is ESTABLISHED; a socket on its way out no longer counts.
    if (state != "01" || !inodes.contains(inode)) continue;
    const auto remote_colon = remote.find(':');
    const auto local_colon = local.find(':');
    if (remote_colon == std::string::npos || local_colon == std::string::npos) continue;
    if (std::strtoul(remote.c_str() + remote_colon + 1, nullptr, 16) != remote_port) continue;
    ports.push_back(static_cast<std::uint16_t>(std::strtoul(local.c_str() + local_colon + 1, nullptr, 16)));
  }
  return ports;
}

Listener::Listener() {
  fd_ = BindLoopback();
  if (fd_ >= 0 && listen(fd_, 16) == 0) port_ = BoundPort(fd_);
}

Listener::~Listener() { CloseFd(fd_); }

bool Listener::HasPendingConnection() const {
  pollfd poll_fd{fd_, POLLIN, 0};
  return poll(&poll_fd, 1, 0) > 0;
}

RefusingPort::RefusingPort() {
  fd_ = BindLoopback();
  if (fd_ >= 0) port_ = BoundPort(fd_);
}

RefusingPort::~RefusingPort() { CloseFd(fd_); }

}  // namespace e2e
