// Name lookup bounded by the caller's deadline.
//
// The system's resolver (getaddrinfo) cannot be stopped once asked, and a
// silent DNS server holds it far longer than an exchange may last. Each
// lookup therefore runs on a thread of its own that nobody waits for: at the
// deadline the caller is answered with a time-out and the thread is left to
// finish. A thread that is done waits a while for the next lookup (starting
// one costs more than most lookups); one still busy is never waited for, so
// a lookup that hangs holds up no other (Asio's own resolver runs every
// lookup of a context, in turn, on one thread, so one hanging name would
// stall the next exchange too).
//
// Ownership: the caller's executor runs `done`, exactly once, unless that
// executor's context is destroyed first; the lookup thread shares only a
// small record with it and never touches the caller's objects.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace net {

using Clock = std::chrono::steady_clock;
using Endpoints = std::vector<asio::ip::tcp::endpoint>;

struct Resolved {
  asio::error_code error;  // asio::error::timed_out at the deadline
  Endpoints endpoints;     // in the order the system gave them
};

// `host` as its own answer when it is an address in text form (IPv6
// without brackets): no lookup needed.
std::optional<Endpoints> NumericEndpoints(const std::string& host, std::uint16_t port);

// Looks `host` (a name, or an address in text form, IPv6 without brackets)
// up for TCP `port`; a numeric address is answered at once. `done` runs on
// `executor`.
void StartResolve(const asio::any_io_executor& executor, std::string host, std::uint16_t port,
                  Clock::time_point deadline, std::function<void(Resolved)> done);

// The error that getaddrinfo's `code` stands for, as Asio reports it.
asio::error_code LookupError(int code);

}  // namespace net
