// HTTP/1.1 as bytes: the request writer and the response-head reader. Pure:
// no sockets, no clocks; the client feeds what it read and writes what it
// is given.
//
// The body of a response is never read. The head alone decides what becomes
// of the connection: an answer without a body (Content-Length: 0, 204, 304)
// leaves it ready for the next request; any other answer leaves a body
// unread on it, so it is closed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace http::h1 {

// The request line's target and the head's fields, in the order they go.
struct RequestHead {
  std::string_view method;
  std::string_view target;  // origin form, or the absolute URL for a forwarding proxy
  std::string_view host;
  std::string_view user_agent;
  const std::vector<std::pair<std::string, std::string>>* header = nullptr;  // the caller's, in order
  std::string_view authorization;        // "Basic ..." or empty
  std::string_view referer;              // or empty
  std::string_view proxy_authorization;  // "Basic ..." or empty
};

// Appends the request to `out`: the head, then Content-Length and the body
// when `body` is given (a request without one has neither).
void WriteRequest(std::string& out, const RequestHead& head, const std::string* body);

// Appends a CONNECT request for `authority` (host:port) to `out`.
void WriteConnect(std::string& out, std::string_view authority, std::string_view user_agent,
                  std::string_view proxy_authorization);

// What the final head of a response says.
struct ResponseHead {
  int status = 0;
  int version = 11;  // 10 or 11
  std::string location;
  bool has_location = false;
  long long content_length = -1;  // -1: not given, or void by Transfer-Encoding
  bool chunked = false;
  bool close = false;  // "Connection: close", or HTTP/1.0 without keep-alive

  // Nothing follows the head, so the connection can carry the next request.
  bool Reusable() const;
};

// The largest head this reader takes, interim answers included.
// Real answers' heads are a few KiB (a big cookie, say); far past that is a
// server that is not answering HTTP.
inline constexpr std::size_t kMaxHeadBytes = 256 * 1024;
// Interim (1xx) answers read past before the reader gives up.
inline constexpr int kMaxInterim = 8;

// Reads response heads from the bytes of one connection, interim answers
// (1xx but 101) read past. Feed it what arrives; it says when the final head
// is in.
class ResponseReader {
 public:
  enum class Step { kMore, kDone };

  // Takes `bytes`, the next bytes of the connection. kDone: the final head is
  // in (Head()), and whatever came after it is body. An error names what is
  // wrong with the head; the connection is then of no further use.
  base::Result<Step> Feed(std::string_view bytes);

  const ResponseHead& Head() const { return head_; }
  // Whether any byte has come since the reader was made or Reset.
  bool Started() const { return started_; }
  void Reset();

 private:
  base::Result<Step> Parse();
  base::Status ParseHead(std::string_view head);

  std::string buffer_;  // the head so far (the current one, interim ones dropped)
  std::size_t scanned_ = 0;
  std::size_t total_ = 0;  // head bytes taken, interim answers included
  int interim_ = 0;
  bool started_ = false;
  ResponseHead head_;
};

}  // namespace http::h1
