// A scripted HTTP/2 server on 127.0.0.1 (a free port), POSIX only: over TLS
// with ALPN "h2" when given a credential (a client that does not offer h2 is
// refused in the handshake), otherwise plain HTTP/2 with prior knowledge.
// Each connection runs an H2Peer with the one script on a thread of its own,
// so the modes of H2Script apply per connection:
//   - normal: every request answered with `status`, `headers` and `body`;
//   - goaway_after N: each connection answers N requests, then a GOAWAY
//     whose last-stream-id is the N-th, so request N+1 was never processed;
//   - refuse_first K: the first K requests (over all connections) get
//     RST_STREAM REFUSED_STREAM; Requests() keeps their arrival times;
//   - zero_window: a window of 0 and no WINDOW_UPDATE, so no body goes once
//     the client has our SETTINGS (the first request on a connection may
//     still carry a small one in the protocol's default window);
//   - flood_after_cancel: once the client resets a stream, DATA on it as
//     fast as the client reads, windows or not; FloodBytes() counts what
//     the socket took.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/http/h2_peer.h"
#include "tests/support/http/test_server.h"

namespace http_testing {

class H2TestServer {
 public:
  explicit H2TestServer(H2Script script);                           // plain, prior knowledge
  H2TestServer(H2Script script, const TLSCredential& credential);  // TLS, ALPN h2
  ~H2TestServer();
  H2TestServer(const H2TestServer&) = delete;
  H2TestServer& operator=(const H2TestServer&) = delete;

  std::uint16_t port() const;
  // "https://127.0.0.1:<port>" for TLS, "http://..." otherwise.
  std::string URL() const;

  // Every request so far, connection by connection, in arrival order.
  std::vector<H2Request> Requests() const;
  // RST_STREAM frames the client sent: connection, stream and code.
  struct ResetSeen {
    int connection;
    std::int32_t stream;
    std::uint32_t code;
  };
  std::vector<ResetSeen> Resets() const;
  int Connections() const;
  // Connections whose handshake or preface failed (no h2 offered, say).
  int FailedConnections() const;
  // DATA bytes of the flood written to the socket, over all connections.
  std::size_t FloodBytes() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace http_testing
