// bench_latency_relay TARGET_PORT [DELAY_US]: forwards connections from a free
// port on 127.0.0.1 to 127.0.0.1:TARGET_PORT, holding every byte DELAY_US
// microseconds (500 by default) on its way in either direction, a new
// connection's first bytes one round trip more (its handshake). Prints the
// port it listens on, then runs until SIGTERM or SIGINT.
#include <asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef __linux__
#include <sys/prctl.h>
#endif

#include "bench/relay/latency_relay.h"

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::exit(1);
}

long ParseNumber(const char* text, long low, long high, const char* what) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < low || value > high) Die(what);
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) Die("usage: bench_latency_relay TARGET_PORT [DELAY_US]");
  const auto target_port = static_cast<unsigned short>(ParseNumber(argv[1], 1, 65535, "bad target port"));
  bench::RelayOptions options;
  if (argc == 3) options.delay = std::chrono::microseconds(ParseNumber(argv[2], 0, 10'000'000, "bad delay"));
#ifdef __linux__
  // The default slack of 50 µs on every timer would be a tenth of the delay.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
  const auto loopback = asio::ip::address_v4::loopback();
  asio::io_context io(1);
  auto relay = bench::LatencyRelay::Listen(io, {loopback, 0}, {loopback, target_port}, options);
  if (!relay) Die(("listen: " + relay.error().message()).c_str());
  std::printf("%u\n", static_cast<unsigned>((*relay)->port()));
  std::fflush(stdout);
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&io](const std::error_code&, int) { io.stop(); });
  io.run();
  return 0;
}
