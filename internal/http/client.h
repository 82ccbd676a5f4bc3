// The HTTP client: requests over one reused libcurl handle (its connection
// pool), with our own redirects, proxy choice and one deadline per exchange.
// The response body is never read: an exchange ends with the final headers.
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
};

// One exchange at a time: the handle and its pool belong to the caller's
// thread while Do runs. Where an answer has closed the last connection, the
// next one is begun ahead (see upkeep.h). Between exchanges a thread of the
// client's own closes a connection idle for the idle limit.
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
