// The HTTP client: HTTP/1.1 (and HTTP/2 where an https server picks it) over
// net's byte stream, with our own redirects, proxy choice, pool and one
// deadline per exchange. The response body is never read: an exchange ends
// with the final headers.
//
// Ownership and threads: the Client owns its context (net::SharedContext)
// and everything that runs on it: the pooled connection, the connections
// opened ahead, the TLS context and its session tickets. Do runs on the
// caller's thread: it reads the proxy settings (once), checks and writes each
// request, and runs the exchange itself on the context, so a post costs no
// hand-over between threads; its verdict always comes by the deadline. The
// context's background thread takes over between exchanges only for what
// must not wait for the next one: connections being opened ahead, and
// closing idle ones. One exchange at a time.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/version.h"
#include "internal/http/proxy.h"
#include "internal/http/url.h"

namespace http {

struct Request {
  std::string method;  // "POST" or "GET"
  URL url;
  std::string body;
  // Set by the caller; the client adds Host, User-Agent, Content-Length,
  // Accept-Encoding, Authorization (from the URL) and Referer (on redirects).
  std::vector<std::pair<std::string, std::string>> header;

  void SetHeader(std::string name, std::string value);
};

// A request for `method` to `url`; refuses a URL that does not parse.
base::Result<Request> NewRequest(std::string_view method, std::string_view url, std::string body);

struct Response {
  int status = 0;
  int http_version = 0;  // 11 or 2
};

struct ClientOptions {
  std::chrono::milliseconds timeout{5000};
  // Where the proxy settings come from when the first request is sent.
  // Empty: the process environment.
  std::optional<ProxySettings> proxy_settings;
  // How long a kept connection may stay idle before the client closes it;
  // shorter only in tests.
  std::chrono::milliseconds idle_limit{90000};
  // The most connections opened ahead at once. Where an answer has closed
  // the connection of a one-request exchange (a body on direct HTTP/1.1), the
  // next connection is begun at once, and each exchange that takes one
  // begins the next; when a send still had to wait for its connection, one
  // more is kept in flight, up to this many.
  int ahead_limit = 3;
};

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Performs the exchange, following redirects; errors read
  // "<Method> <quoted url>: <cause>". Any status is a response.
  base::Result<Response> Do(const Request& request);

  // Tests only, before the first exchange: "host:port:address" entries that
  // resolve names without DNS.
  void SetResolveOverridesForTesting(std::vector<std::string> entries);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The worker's product token, sent as User-Agent.
inline constexpr std::string_view kUserAgent = "weather-worker/" WORKER_VERSION;

}  // namespace http
