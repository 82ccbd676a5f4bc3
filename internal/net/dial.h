// A TCP connection to the first of a list of addresses that takes it, tried
// in turn within the caller's deadline.
//
// Each address but the last gets a fair share of the time left (the rest
// divided by the addresses still to try, at least two seconds), so that one
// that never answers does not take the whole limit from the others; the last
// gets all that is left. The socket comes back connected, with Nagle's
// delay off. Ownership: `done` runs once on `executor` and receives the
// socket; nothing is kept once it has run.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <functional>
#include <optional>

#include "internal/net/resolver.h"

namespace net {

struct Dialed {
  asio::error_code error;                // of the first address that failed; timed_out at the deadline
  asio::ip::tcp::endpoint failed;        // the address that `error` belongs to
  std::optional<asio::ip::tcp::socket> socket;  // set on success
};

void StartDial(const asio::any_io_executor& executor, Endpoints endpoints, Clock::time_point deadline,
               std::function<void(Dialed)> done);

}  // namespace net
