// A TCP relay that stands for a network between a client and a server on one
// machine: every byte is held for a fixed delay on its way in either
// direction, and a new connection's first bytes from the client also wait
// out the round trip its TCP handshake would have cost. Over loopback a
// connect completes at once, so without that a client that opens a
// connection per request would look as cheap as one that keeps its own.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <system_error>

namespace bench {

struct RelayOptions {
  std::chrono::microseconds delay{500};  // one way
  bool delay_handshake = true;
};

class LatencyRelay {
 public:
  // Listens on `listen` (port 0 for a free one) and forwards each accepted
  // connection to `target`; its handlers run on `io`.
  static std::expected<std::unique_ptr<LatencyRelay>, std::error_code> Listen(
      asio::io_context& io, const asio::ip::tcp::endpoint& listen, const asio::ip::tcp::endpoint& target,
      RelayOptions options);
  ~LatencyRelay();
  LatencyRelay(const LatencyRelay&) = delete;
  LatencyRelay& operator=(const LatencyRelay&) = delete;

  std::uint16_t port() const;
  // Stops accepting (on `io`'s thread, so any thread may call it);
  // connections under way go on until either side ends them. Without it the
  // relay listens for as long as `io` runs.
  void Close();

 private:
  struct Impl;
  explicit LatencyRelay(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace bench
