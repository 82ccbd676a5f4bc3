// HTTP/2 for the client: one connection's nghttp2 session and the driver
// that runs one request on it over the connection's stream.
//
// The session is nghttp2's, fed the bytes read and giving back the bytes to
// write; the driver here only moves them. Ownership: an H2Connection belongs
// to its pool connection (Conn), on the client's I/O thread; the session
// never holds anything of a request past Send.
//
// The body of an answer is never wanted: the client announces a stream
// window of 0, so a server may send no DATA at all, and a stream whose
// headers are in is reset at once (CANCEL). A server that sends DATA anyway
// breaks the flow-control rules and loses the connection, rather than
// having its bytes read. Waiting for a window to send the request's own body
// costs no CPU: the driver then waits for bytes from the server, nothing else.
#pragma once

#include <nghttp2/nghttp2.h>

#include <array>
#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/net/stream.h"

namespace http::detail {

// One request as HTTP/2 sends it.
struct H2Request {
  std::string_view method;
  std::string_view scheme;
  std::string_view authority;
  std::string_view path;
  const std::vector<std::pair<std::string, std::string>>* header = nullptr;
  std::string_view authorization;
  std::string_view referer;
  const std::string* body = nullptr;
};

struct H2Result {
  int status = 0;
  bool has_location = false;
  std::string location;
  bool timed_out = false;
  std::string error;  // empty: an answer came
  // The server did not process the request: it refused the stream, or is
  // going away below it, or the connection could take no new stream. It may
  // be sent again (on this connection when `usable`, else on a new one).
  bool not_processed = false;
  bool refused = false;  // the server refused the stream (sent again after a pause)
  bool usable = false;   // the connection can carry the next request
};

class H2Connection {
 public:
  H2Connection();
  ~H2Connection();
  H2Connection(const H2Connection&) = delete;
  H2Connection& operator=(const H2Connection&) = delete;

  // Whether a new request may go on this connection.
  bool CanTakeStream() const;

  // Sends `request` on `stream` and reads until its response headers are in,
  // or `deadline` passes (the stream is then cancelled, the connection kept).
  asio::awaitable<H2Result> Send(net::ByteStream& stream, const H2Request& request,
                                 std::chrono::steady_clock::time_point deadline);

 private:
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                                nghttp2_data_source* source, void* user);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user);
  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user);

  asio::awaitable<bool> Flush(net::ByteStream& stream);

  nghttp2_session* session_ = nullptr;
  bool broken_ = false;
  std::string error_;
  // The request in flight.
  int32_t stream_id_ = -1;
  const std::string* body_ = nullptr;
  std::size_t body_sent_ = 0;
  bool headers_done_ = false;
  bool closed_ = false;
  uint32_t close_code_ = 0;
  bool going_away_ = false;
  int32_t last_stream_id_ = 0;
  H2Result* result_ = nullptr;
  std::array<char, 16 * 1024> buffer_;
};

}  // namespace http::detail
