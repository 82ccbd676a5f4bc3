// A scripted AMQP 0-9-1 peer for wire tests: it listens on 127.0.0.1 (port
// picked by the system), accepts one client at a time, and lets a test say
// exactly which frames go out and check the frames that come back.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/amqp/codec.h"

namespace amqp_test {

using namespace std::chrono_literals;

struct RawFrame {
  std::uint8_t type = 0;
  std::uint16_t channel = 0;
  std::string payload;
};

struct TuneValues {
  std::uint16_t channel_max = 2047;
  std::uint32_t frame_max = 131072;
  std::uint16_t heartbeat = 60;
};

// What the client said during the handshake.
struct Greeting {
  amqp::ConnectionStartOk start_ok;
  amqp::ConnectionTuneOk tune_ok;
  amqp::ConnectionOpen open;
};

class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer();
  Peer(Peer&& other) noexcept;
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The next frame, or nothing when the client closed, sent garbage or said
  // nothing within `timeout`. Heartbeats are frames like any other here.
  std::optional<RawFrame> Next(std::chrono::milliseconds timeout = 5s);
  // The next frame that is not a heartbeat, decoded as a method.
  std::optional<amqp::Method> NextMethod(std::uint16_t* channel = nullptr, std::chrono::milliseconds timeout = 5s);
  // Exactly `n` raw bytes (the protocol header).
  std::optional<std::string> ReadBytes(std::size_t n, std::chrono::milliseconds timeout = 5s);
  // True when the client closes the socket within `timeout` (frames it sends
  // meanwhile are passed over).
  bool WaitEOF(std::chrono::milliseconds timeout = 5s);

  void Send(std::string_view bytes);
  void SendMethod(std::uint16_t channel, const amqp::Method& method);
  // basic.deliver, a content header without properties, and the body in
  // frames of at most `frame_body` bytes.
  void SendMessage(std::uint16_t channel, std::string_view consumer_tag, std::uint64_t delivery_tag,
                   std::string_view body, std::size_t frame_body = 131064);
  void CloseSocket();

  // The usual handshake from the broker's side: protocol header, start,
  // start-ok, tune, tune-ok, open, open-ok. Nothing when the client strays.
  std::optional<Greeting> Handshake(TuneValues tune = {}, std::string mechanisms = "PLAIN AMQPLAIN");
  // channel.open / open-ok on `channel`.
  bool OpenChannel(std::uint16_t channel = 1);

 private:
  int fd_;
  std::string buffer_;
  bool eof_ = false;
  bool Fill(std::chrono::steady_clock::time_point deadline);
};

class FakeBroker {
 public:
  FakeBroker();
  ~FakeBroker();
  std::uint16_t Port() const { return port_; }
  // amqp://guest:guest@127.0.0.1:<port>/ followed by `query` (with its "?").
  std::string URL(std::string_view query = "") const;
  std::optional<Peer> Accept(std::chrono::milliseconds timeout = 5s);

 private:
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
};

// The standard connection.start this fake sends.
amqp::ConnectionStart StartMethod(std::string mechanisms = "PLAIN AMQPLAIN");

// The system's own text for a refused TCP connection, as dial errors carry
// it: "Connection refused" on Linux; Windows words it its own way.
std::string ConnectionRefusedText();

}  // namespace amqp_test
