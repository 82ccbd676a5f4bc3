// HTTP/2 for the client: the driver that runs one request on a connection's
// HTTP/2 session (h2_session.h) over the connection's stream.
//
// Ownership: an H2Connection belongs to its pool connection (Conn), touched
// only by the thread that holds the client's context, and owns the session
// and a copy of the body of the request last sent (the session reads it
// until that stream is over). It waits only for bytes from the server, never
// in a loop of its own: when the server's window holds the body back, the
// next thing to change it is input, so waiting for a window costs no CPU.
#pragma once

#include <array>
#include <asio.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/http/h2_session.h"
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
  // The server did not process the request: it refused the stream, went
  // away below it, or the connection could take no new stream. It may go
  // again (on this connection while it can take one, else on a new one).
  bool not_processed = false;
  bool refused = false;  // the server refused the stream itself: pause before the next try
  bool usable = false;   // the connection can go on
};

class H2Connection {
 public:
  // Null when nghttp2 cannot make a session.
  static std::unique_ptr<H2Connection> New();

  bool CanTakeStream() const { return session_->CanTakeStream(); }

  // Sends `request` on `stream` and reads until its response head is in, or
  // until Expire (the caller's deadline; only the stream is then cancelled).
  // A deadline already past sends nothing.
  asio::awaitable<H2Result> Send(net::ByteStream& stream, const H2Request& request,
                                 std::chrono::steady_clock::time_point deadline);
  // Ends the Send under way on `stream` as timed out: its read or write is
  // cancelled, the connection stays.
  void Expire(net::ByteStream& stream);

 private:
  explicit H2Connection(std::unique_ptr<h2::Session> session) : session_(std::move(session)) {}
  // Writes what the session has for the server; false when the stream failed.
  asio::awaitable<bool> Flush(net::ByteStream& stream);

  std::unique_ptr<h2::Session> session_;
  bool broken_ = false;
  bool expired_ = false;  // the Send under way
  std::string broken_why_;
  std::string body_;  // the last request's, for as long as the session may read it
  std::string output_;
  std::vector<h2::Event> events_;
  std::vector<std::string> names_;
  std::vector<h2::HeaderView> fields_;
  std::array<char, 16 * 1024> buffer_;
};

}  // namespace http::detail
