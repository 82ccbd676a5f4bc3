#include "tests/support/net/sockets.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace test_net {

#ifdef _WIN32
bool StartSockets() {
  static const bool started = [] {
    WSADATA winsock;
    return ::WSAStartup(MAKEWORD(2, 2), &winsock) == 0;
  }();
  return started;
}
int CloseFd(int fd) { return ::closesocket(static_cast<SOCKET>(fd)); }
int ShutdownFd(int fd) { return ::shutdown(static_cast<SOCKET>(fd), SD_BOTH); }
int PollIn(int fd, int timeout_ms) {
  WSAPOLLFD p{static_cast<SOCKET>(fd), POLLIN, 0};
  return ::WSAPoll(&p, 1, timeout_ms);
}
long RecvSome(int fd, char* data, std::size_t size) {
  return ::recv(static_cast<SOCKET>(fd), data, static_cast<int>(size), 0);
}
long SendSome(int fd, const char* data, std::size_t size) {
  return ::send(static_cast<SOCKET>(fd), data, static_cast<int>(size), 0);
}
#else
bool StartSockets() { return true; }
int CloseFd(int fd) { return ::close(fd); }
int ShutdownFd(int fd) { return ::shutdown(fd, SHUT_RDWR); }
int PollIn(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms);
}
long RecvSome(int fd, char* data, std::size_t size) { return ::recv(fd, data, size, 0); }
long SendSome(int fd, const char* data, std::size_t size) { return ::send(fd, data, size, MSG_NOSIGNAL); }
#endif

}  // namespace test_net
