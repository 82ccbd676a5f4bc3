// A TCP relay between the worker and the broker that reads along: it
// forwards bytes both ways unchanged while it follows the AMQP frames, so
// the ledger learns of every delivery, acknowledgement and rejection before
// the peer does. It can also go silent (stop forwarding, keep the sockets
// open) to play a broker that hangs.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "tests/chaos/ledger.h"

namespace chaos {

struct RelayCounts {
  int connections = 0;
  int heartbeats_from_worker = 0;
  int heartbeats_from_broker = 0;
  // connection.close sent by the broker (its reply code), 0 when none.
  int broker_close_code = 0;
  bool broker_hung_up = false;  // the broker side ended a connection without connection.close
  bool worker_closed = false;   // the worker sent connection.close
};

class Relay {
 public:
  // Listens on 127.0.0.1 (free port) and forwards to 127.0.0.1:`broker_port`.
  // Its connections are numbered from `first_connection` in the ledger;
  // relays that share a ledger take ranges that do not overlap.
  Relay(Ledger& ledger, std::uint16_t broker_port, int first_connection = 1);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  std::uint16_t port() const;
  // The broker URL with its port replaced by the relay's.
  std::string Rewrite(const std::string& broker_url, int broker_port) const;

  // Stops forwarding in both directions; sockets stay open, nothing is read.
  void Silence();
  void Resume();

  // The relay's number of the latest connection (first_connection for the
  // first).
  int current_connection() const;
  // When bytes last went from the broker to the worker.
  std::chrono::steady_clock::time_point last_to_worker() const;
  RelayCounts counts() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace chaos
