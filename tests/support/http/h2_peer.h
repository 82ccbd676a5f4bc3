// The server side of an HTTP/2 connection for tests, on nghttp2's server
// session: bytes from the client in, the scripted server's bytes out. Pure,
// like the client session, so unit tests run both in memory; H2TestServer
// puts it on a socket. Besides a well-behaved server it can misbehave in the
// ways a client must survive (see H2Script).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct nghttp2_session;

namespace http_testing {

struct H2Script {
  int status = 201;
  std::vector<std::pair<std::string, std::string>> headers{};  // lower-case names
  // Empty: the head ends the stream. Otherwise a body follows, which a
  // client that opens no window never receives.
  std::string body{};
  // A connection answers this many requests; the next one gets a GOAWAY
  // (NO_ERROR) whose last-stream-id is the last one answered, so that
  // request was never processed. 0: no GOAWAY.
  int goaway_after = 0;
  // The first this many requests (counted over every connection sharing
  // the script's counter) are refused with RST_STREAM REFUSED_STREAM.
  int refuse_first = 0;
  // SETTINGS_INITIAL_WINDOW_SIZE 0 and never a WINDOW_UPDATE: once the
  // client has these SETTINGS no request body can go, and a request whose
  // body has not all come is never answered. (Before them the protocol's
  // default window holds: a small body on a new connection still goes.)
  bool zero_window = false;
  // After the client resets a stream, DATA on that stream without end,
  // whatever the windows say (see TakeOutput).
  bool flood_after_cancel = false;
  // nghttp2's guard against clients that reset streams in bulk: after this
  // many RST_STREAM frames (refilled at `reset_rate` a second) a server
  // ends the connection with GOAWAY INTERNAL_ERROR. 0: nghttp2's default
  // (1000, 33 a second), as a server built on it has.
  std::uint64_t reset_burst = 0;
  std::uint64_t reset_rate = 33;
  // SETTINGS_MAX_CONCURRENT_STREAMS to announce; negative: none.
  std::int64_t max_concurrent_streams = -1;
};

struct H2Request {
  int connection = 0;  // 1 for the first connection, and so on
  std::int32_t stream = 0;
  std::string method, scheme, authority, path;
  std::vector<std::pair<std::string, std::string>> headers;  // regular ones, in order
  std::string body;
  bool complete = false;  // END_STREAM came
  std::chrono::steady_clock::time_point arrived;  // when its HEADERS came in
  enum class Fate { kAnswered, kRefused, kAboveGoAway, kUnanswered } fate = Fate::kUnanswered;
};

class H2Peer {
 public:
  H2Peer(H2Script script, int connection = 1);
  ~H2Peer();
  H2Peer(const H2Peer&) = delete;
  H2Peer& operator=(const H2Peer&) = delete;

  // Bytes from the client; false when nghttp2 gave up the connection.
  bool Feed(std::string_view bytes);
  // The server's bytes, in order. While flooding, adds up to `flood_bytes`
  // of DATA frames (whole frames) after what the session had to say.
  void TakeOutput(std::string& out, std::size_t flood_bytes = 0);
  bool Flooding() const { return flood_stream_ != 0; }
  // The connection is over for the server (both directions).
  bool Done() const;

  const std::vector<H2Request>& Requests() const { return requests_; }
  // RST_STREAM frames the client sent, by stream id and code.
  const std::vector<std::pair<std::int32_t, std::uint32_t>>& Resets() const { return resets_; }
  // DATA payload bytes put out by the flood.
  std::size_t FloodBytes() const { return flood_bytes_; }
  // Shared across connections: how many requests the script has refused so far.
  void ShareRefusals(std::shared_ptr<int> counter) { refusals_ = std::move(counter); }

 private:
  struct Callbacks;
  H2Request* Find(std::int32_t stream);
  void OnRequestHead(H2Request& request);
  void OnRequestEnd(H2Request& request);
  void Answer(H2Request& request);

  H2Script script_;
  int connection_;
  nghttp2_session* session_ = nullptr;
  std::vector<H2Request> requests_;
  std::vector<std::pair<std::int32_t, std::uint32_t>> resets_;
  std::shared_ptr<int> refusals_ = std::make_shared<int>(0);
  int answered_ = 0;
  bool goaway_sent_ = false;
  std::int32_t flood_stream_ = 0;
  std::size_t flood_bytes_ = 0;
  // How much of the script's body each answered stream has put out.
  std::vector<std::pair<std::int32_t, std::size_t>> body_sent_;
};

// One HTTP/2 frame as the wire has it: the 9-byte header and the payload.
std::string H2Frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream, std::string_view payload);

}  // namespace http_testing
