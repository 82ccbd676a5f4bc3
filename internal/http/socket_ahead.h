// A TCP connection opened before the request that will use it: the socket
// calls behind the client's connection opened ahead, on POSIX and Winsock.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

namespace http::detail {

// Curl 7.88 calls connect() once more on a socket it was told is connected.
// Linux answers 0 when that socket's connection has been established since
// its own connect(), and curl goes on; other systems answer EISCONN, which
// curl takes for a failed connection. So connections are opened ahead on
// Linux only.
#ifdef __linux__
inline constexpr bool kOpensAhead = true;
#else
inline constexpr bool kOpensAhead = false;
#endif

// An address in the form curl's open-socket callback gives it.
struct PeerAddress {
  int family = 0;
  unsigned int length = 0;
  alignas(std::max_align_t) unsigned char bytes[128] = {};

  bool Same(const curl_sockaddr& other) const;
  bool operator==(const PeerAddress& other) const;
};

// The numeric IPv4 or IPv6 address `ip` (as CURLINFO_PRIMARY_IP gives it) at
// `port`; empty when it is neither.
std::optional<PeerAddress> NumericPeer(const char* ip, long port);

// A non-blocking TCP socket whose connect to `peer` has been started;
// CURL_SOCKET_BAD when that failed at once.
curl_socket_t StartConnect(const PeerAddress& peer);

// Whether `socket`'s connect has finished (waiting for it up to `wait`) and
// the connection is still fit to carry a request: no error, nothing received
// and no end from the peer.
bool ConnectedAndQuiet(curl_socket_t socket, std::chrono::milliseconds wait);

// Whether the peer has ended or broken the connection on `socket`, even with
// bytes it sent before still unread (a TLS session ticket, say).
bool PeerEnded(curl_socket_t socket);

void CloseSocket(curl_socket_t socket);

}  // namespace http::detail
