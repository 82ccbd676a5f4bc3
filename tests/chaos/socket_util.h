// Small POSIX socket helpers shared by the chaos servers.
#pragma once

#include <cstdint>
#include <string_view>

namespace chaos {

// A listening TCP socket on 127.0.0.1:`port` (0: any free port), or -1.
int ListenLoopback(std::uint16_t port);
std::uint16_t LocalPort(int fd);
// A connected TCP socket to 127.0.0.1:`port`, or -1.
int ConnectLoopback(std::uint16_t port);
// Writes all of `bytes`; false when the peer is gone.
bool WriteAll(int fd, std::string_view bytes);
// Closes with a reset instead of an orderly shutdown.
void CloseAbortive(int fd);

// A pipe whose read end wakes a poll() when the owner shuts down.
class WakePipe {
 public:
  WakePipe();
  ~WakePipe();
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;
  int read_fd() const { return fds_[0]; }
  void Wake();

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace chaos
