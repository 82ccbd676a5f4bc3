// The few socket calls that differ between POSIX and Winsock. Winsock's
// handles are kept in int fields: they fit, as OpenSSL's SSL_set_fd also
// assumes.
#pragma once

#include <cstddef>

namespace test_net {

// Winsock wants starting once per process; a no-op elsewhere. False when it
// cannot be started.
bool StartSockets();

int CloseFd(int fd);
int ShutdownFd(int fd);
// poll() for input on one socket: >0 readable, 0 timed out, <0 failed.
int PollIn(int fd, int timeout_ms);
long RecvSome(int fd, char* data, std::size_t size);
// Never raises SIGPIPE on a peer that left.
long SendSome(int fd, const char* data, std::size_t size);

}  // namespace test_net
