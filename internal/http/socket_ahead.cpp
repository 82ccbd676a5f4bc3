#include "internal/http/socket_ahead.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <cstring>

namespace http::detail {
namespace {

#ifdef _WIN32
using PollEntry = WSAPOLLFD;
int PollOne(PollEntry* entry, int timeout_ms) { return WSAPoll(entry, 1, timeout_ms); }
bool ConnectPending() { return WSAGetLastError() == WSAEWOULDBLOCK; }
#else
using PollEntry = pollfd;
int PollOne(PollEntry* entry, int timeout_ms) {
  for (;;) {
    const int ready = poll(entry, 1, timeout_ms);
    if (ready >= 0 || errno != EINTR) return ready;
  }
}
bool ConnectPending() { return errno == EINPROGRESS; }
#endif

// A TCP socket in non-blocking mode; where the system can, the call that
// makes it sets that, and close-on-exec.
curl_socket_t OpenNonBlocking(int family) {
#ifdef SOCK_NONBLOCK
  return ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
#else
  const curl_socket_t socket = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
  if (socket == CURL_SOCKET_BAD) return socket;
#ifdef _WIN32
  u_long on = 1;
  const bool made = ioctlsocket(socket, FIONBIO, &on) == 0;
#else
  const int flags = fcntl(socket, F_GETFL, 0);
  const bool made = flags >= 0 && fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
#endif
  if (made) return socket;
  CloseSocket(socket);
  return CURL_SOCKET_BAD;
#endif
}

}  // namespace

bool PeerAddress::Same(const curl_sockaddr& other) const {
  return other.family == family && other.socktype == SOCK_STREAM && other.addrlen == length &&
         std::memcmp(&other.addr, bytes, length) == 0;
}

bool PeerAddress::operator==(const PeerAddress& other) const {
  return family == other.family && length == other.length && std::memcmp(bytes, other.bytes, length) == 0;
}

std::optional<PeerAddress> NumericPeer(const char* ip, long port) {
  if (ip == nullptr || port <= 0 || port > 65535) return std::nullopt;
  const auto network_port = htons(static_cast<unsigned short>(port));
  const auto peer = [](const auto& address, int family) {
    PeerAddress out;
    out.family = family;
    out.length = sizeof address;
    std::memcpy(out.bytes, &address, sizeof address);
    return out;
  };
  sockaddr_in v4{};
  if (inet_pton(AF_INET, ip, &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = network_port;
    return peer(v4, AF_INET);
  }
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET6, ip, &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = network_port;
    return peer(v6, AF_INET6);
  }
  return std::nullopt;
}

curl_socket_t StartConnect(const PeerAddress& peer) {
  const curl_socket_t socket = OpenNonBlocking(peer.family);
  if (socket == CURL_SOCKET_BAD) return socket;
  if (connect(socket, reinterpret_cast<const sockaddr*>(peer.bytes), static_cast<socklen_t>(peer.length)) != 0 &&
      !ConnectPending()) {
    CloseSocket(socket);
    return CURL_SOCKET_BAD;
  }
  return socket;
}

bool ConnectedAndQuiet(curl_socket_t socket, std::chrono::milliseconds wait) {
  // One poll answers both: writable once connected, and a server says
  // nothing before the request, so anything readable (or an error, or the
  // end) makes the connection unfit.
  PollEntry entry{};
  entry.fd = socket;
  entry.events = POLLOUT | POLLIN;
  return PollOne(&entry, static_cast<int>(wait.count() > 0 ? wait.count() : 0)) == 1 && entry.revents == POLLOUT;
}

bool PeerEnded(curl_socket_t socket) {
  PollEntry entry{};
  entry.fd = socket;
#ifdef POLLRDHUP
  entry.events = POLLRDHUP;
  constexpr short kEnded = POLLRDHUP | POLLHUP | POLLERR | POLLNVAL;
#else
  constexpr short kEnded = POLLHUP | POLLERR | POLLNVAL;
#endif
  return PollOne(&entry, 0) != 0 && (entry.revents & kEnded) != 0;
}

void CloseSocket(curl_socket_t socket) {
#ifdef _WIN32
  closesocket(socket);
#else
  close(socket);
#endif
}

}  // namespace http::detail
