#include "internal/http/client.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <asio.hpp>
#include <asio/ssl.hpp>
#include <cstring>
#include <deque>
#include <map>

#include "internal/base/ascii.h"
#include "internal/base/format.h"
#include "internal/http/connection.h"
#include "internal/http/h1.h"
#include "internal/http/tickets.h"
#include "internal/net/shared_context.h"
#include "internal/tls/tls.h"

namespace http {
namespace {

using Clock = std::chrono::steady_clock;
using detail::Conn;
using detail::HostPort;
using detail::Target;

constexpr int kMaxRequests = 10;

constexpr std::string_view kTimeoutText = "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";

// Runs the context for one handler, or until `deadline`.
void RunOneUntil(asio::io_context& io, Clock::time_point deadline) {
#if defined(_WIN32)
  // Asio's Windows scheduler starts a wait over, for its whole length, when
  // its timer thread wakes it for a timer cancelled since (a connect's, due
  // at the same deadline): a wait of a second could end a second late. Short
  // waits bound that.
  constexpr auto kWaitSlice = std::chrono::milliseconds(50);
  io.run_one_until(std::min(deadline, Clock::now() + kWaitSlice));
#else
  io.run_one_until(deadline);
#endif
}

bool IsASCII(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// "Post" for "POST": how an exchange error names the method.
std::string ErrorOp(std::string_view method) {
  std::string out(method);
  for (std::size_t i = 1; i < out.size(); ++i) out[i] = base::ToLowerASCII(out[i]);
  return out;
}

// The host and port as sent in "Host": a name with non-ASCII letters in its
// ASCII form; an empty port dropped.
base::Result<std::string> HostValue(const URL& url) {
  std::string host = url.host;
  const auto bracket = host.rfind(']');
  if (!host.empty() && host.back() == ':' && (bracket == std::string::npos || bracket < host.size() - 1)) {
    host.pop_back();
  }
  if (IsASCII(host)) return host;
  auto ascii = ToASCIIName(url.Hostname());
  if (!ascii) return ascii;
  std::string out = std::move(*ascii);
  if (const std::string port = url.Port(); !port.empty()) out += ":" + port;
  return out;
}

// The port of `url`, or the scheme's; nothing when it is not a port number.
std::optional<std::uint16_t> PortOf(const URL& url, std::uint16_t fallback) {
  const std::string port = url.Port();
  if (port.empty()) return fallback;
  unsigned long n = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned long>(c - '0');
    if (n > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(n);
}

// A test's "host:port:address[,address...]" entry.
std::optional<detail::ResolveOverride> ParseOverride(std::string_view entry) {
  const auto first = entry.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = entry.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  detail::ResolveOverride out;
  out.host = base::LowerASCII(entry.substr(0, first));
  out.port = static_cast<std::uint16_t>(std::stoi(std::string(entry.substr(first + 1, second - first - 1))));
  std::string_view rest = entry.substr(second + 1);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string address(rest.substr(0, comma));
    if (address.size() >= 2 && address.front() == '[') address = address.substr(1, address.size() - 2);
    asio::error_code ec;
    const auto ip = asio::ip::make_address(address, ec);
    if (!ec) out.endpoints.emplace_back(ip, out.port);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

void Request::SetHeader(std::string name, std::string value) {
  for (auto& [n, v] : header) {
    if (base::EqualFoldASCII(n, name)) {
      v = std::move(value);
      return;
    }
  }
  header.emplace_back(std::move(name), std::move(value));
}

base::Result<Request> NewRequest(std::string_view method, std::string_view url, std::string body) {
  auto parsed = ParseURL(url);
  if (!parsed) return base::Fail(parsed.error());
  return Request{std::string(method), std::move(*parsed), std::move(body), {}};
}

struct Client::Impl {
  explicit Impl(ClientOptions given)
      : options(std::move(given)),
        context("http-upkeep", {[this] { return pool->AheadUnderWay(); },
                                [this](Clock::time_point now) { return pool->Upkeep(now); }}),
        pool(std::make_unique<detail::Pool>(context.Executor(), options.idle_limit, options.timeout,
                                            options.ahead_limit)) {}

  // Runs the exchange on the caller's thread; its verdict comes by the
  // deadline.
  detail::Outcome Exchange(detail::Exchange& exchange);

  struct Hop {
    int status = 0;
    int version = 0;
    bool has_location = false;
    std::string location;
  };

  base::Result<Hop> Perform(std::string_view method, const URL& url, const std::string* body,
                            const std::vector<std::pair<std::string, std::string>>& header, const std::string& referer,
                            Clock::time_point deadline, bool first_hop);

  ClientOptions options;
  std::optional<ProxyChooser> proxy;  // read at the first request
  // What an exchange to one URL needs beside its request: worked out for
  // the first post to it and kept while the posts go to the same URL.
  struct Route {
    URL url;
    std::optional<URL> via;  // the proxy
    std::string host_value;
    detail::Target to;
    std::string target;  // the request target
    std::string authorization;
    std::string proxy_authorization;
  };
  base::Result<Route*> RouteFor(const URL& url, Clock::time_point deadline);
  std::optional<Route> route;
  // The request's bytes; kept for their capacity.
  std::string request_bytes;
  net::SharedContext context;
  std::unique_ptr<detail::Pool> pool;  // touched by the context's holder only
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Client::~Client() {
  // Nothing runs once the background thread has ended: the pool's
  // connections and timers go then, before the context that the coroutines
  // still waiting belong to.
  impl_->context.StopBackground();
  impl_->pool.reset();
}

detail::Outcome Client::Impl::Exchange(detail::Exchange& exchange) {
  context.Acquire();
  asio::io_context& io = context.Context();
  std::optional<detail::Outcome> verdict;
  pool->Run(exchange, [&verdict](detail::Outcome result) { verdict.emplace(std::move(result)); });
  bool expired = false;
  while (!verdict) {
    if (expired) {
      io.run_one();
      continue;
    }
    RunOneUntil(io, exchange.deadline);
    if (!verdict && Clock::now() >= exchange.deadline) {
      pool->Expire();
      expired = true;
    }
  }
  // What the exchange began (a connection opened ahead) gets its first
  // step here; the background thread takes it on from there.
  bool ahead = pool->AheadUnderWay();
  if (ahead) {
    io.poll();
    ahead = pool->AheadUnderWay();
  }
  context.Release(ahead, pool->NextUpkeep());
  return std::move(*verdict);
}

void Client::SetResolveOverridesForTesting(std::vector<std::string> entries) {
  std::vector<detail::ResolveOverride> overrides;
  for (const auto& entry : entries) {
    if (auto parsed = ParseOverride(entry)) overrides.push_back(std::move(*parsed));
  }
  impl_->context.Acquire();
  impl_->pool->SetOverrides(std::move(overrides));
  impl_->context.Release(false, impl_->pool->NextUpkeep());
}

base::Result<Client::Impl::Route*> Client::Impl::RouteFor(const URL& url, Clock::time_point deadline) {
  if (route && route->url == url) {
    if (Clock::now() >= deadline) return base::Fail(std::string(kTimeoutText));
    return &*route;
  }
  route.reset();
  if (url.scheme != "http" && url.scheme != "https") {
    return base::Fail("unsupported protocol scheme " + base::Quote(url.scheme));
  }
  if (url.host.empty()) return base::Fail("http: no Host in request URL");
  auto chosen = proxy->ProxyFor(url);
  if (!chosen) return base::Fail(chosen.error());
  auto host_value = HostValue(url);
  if (!host_value) return base::Fail(host_value.error());
  if (Clock::now() >= deadline) return base::Fail(std::string(kTimeoutText));

  Route made;
  made.via = std::move(*chosen);
  made.host_value = std::move(*host_value);
  const bool tls = url.scheme == "https";
  Target& to = made.to;
  to.tls = tls;
  auto name = ToASCIIName(url.Hostname());
  if (!name) return base::Fail(name.error());
  to.host = base::LowerASCII(*name);
  const auto port = PortOf(url, tls ? 443 : 80);
  if (!port) return base::Fail("dial tcp: address " + url.host + ": invalid port");
  to.port = *port;
  const std::optional<URL>& via = made.via;
  if (via) {
    std::string scheme = via->scheme;
    if (scheme == "socks5" || scheme == "socks5h") {
      // The proxy resolves the API's name in both forms.
      to.proxy = detail::ProxyKind::kSOCKS5;
    } else if (scheme == "http") {
      to.proxy = tls ? detail::ProxyKind::kConnect : detail::ProxyKind::kForward;
    } else {
      return base::Fail("proxyconnect tcp: unsupported proxy scheme " + base::Quote(via->scheme));
    }
    auto proxy_name = ToASCIIName(via->Hostname());
    if (!proxy_name) return base::Fail(proxy_name.error());
    to.proxy_host = base::LowerASCII(*proxy_name);
    const auto proxy_port = PortOf(*via, to.proxy == detail::ProxyKind::kSOCKS5 ? 1080 : 80);
    if (!proxy_port) return base::Fail("proxyconnect tcp: invalid proxy port " + base::Quote(via->Port()));
    to.proxy_port = *proxy_port;
    if (via->user) {
      to.proxy_user = via->user->username;
      to.proxy_password = via->user->password;
    }
  }
  to.key.assign(tls ? "https://" : "http://").append(HostPort(to.host, to.port));
  if (to.proxy != detail::ProxyKind::kNone) {
    to.key.append(" via ").append(HostPort(to.proxy_host, to.proxy_port));
    to.key.append(" ").append(to.proxy_user).append(":").append(to.proxy_password);
  }
  to.authority = HostPort(to.host, to.port);

  // The request target as the API sees it.
  if (to.proxy == detail::ProxyKind::kForward) {
    // A forwarding proxy takes the absolute URL.
    made.target.append(url.scheme).append("://").append(made.host_value);
  }
  url.AppendRequestURI(made.target);
  if (url.user) made.authorization = "Basic " + BasicCredentials(url.user->username, url.user->password);
  if (to.proxy == detail::ProxyKind::kForward && via->user) {
    made.proxy_authorization = "Basic " + BasicCredentials(via->user->username, via->user->password);
  }
  made.url = url;
  route = std::move(made);
  return &*route;
}

base::Result<Client::Impl::Hop> Client::Impl::Perform(std::string_view method, const URL& url, const std::string* body,
                                                      const std::vector<std::pair<std::string, std::string>>& header,
                                                      const std::string& referer, Clock::time_point deadline,
                                                      bool first_hop) {
  auto routed = RouteFor(url, deadline);
  if (!routed) return base::Fail(routed.error());
  const Route& way = **routed;
  const Target& to = way.to;
  const std::optional<URL>& via = way.via;

  request_bytes.clear();
  h1::RequestHead head;
  head.method = method;
  head.target = way.target;
  head.host = way.host_value;
  head.user_agent = kUserAgent;
  head.header = &header;
  head.authorization = way.authorization;
  head.referer = referer;
  head.proxy_authorization = way.proxy_authorization;
  h1::WriteRequest(request_bytes, head, body);

  detail::Exchange exchange;
  exchange.to = &to;
  exchange.request = &request_bytes;
  exchange.deadline = deadline;
  exchange.first_hop = first_hop;
  exchange.h2.method = method;
  exchange.h2.scheme = url.scheme;
  exchange.h2.authority = way.host_value;
  exchange.h2.path = std::string_view(way.target);
  exchange.h2.header = &header;
  exchange.h2.authorization = way.authorization;
  exchange.h2.referer = referer;
  exchange.h2.body = body;

  detail::Outcome result = Exchange(exchange);
  if (result.timed_out) return base::Fail(std::string(kTimeoutText));
  if (!result.error.empty()) {
    // A proxy's host and port may have been read out of its password.
    return base::Fail(via ? via->MaskMisreadPassword(result.error) : std::move(result.error));
  }
  return Hop{result.head.status, result.version, result.head.has_location, std::move(result.head.location)};
}

base::Result<Response> Client::Do(const Request& request) {
  const auto deadline = Clock::now() + impl_->options.timeout;
  if (!impl_->proxy) {
    impl_->proxy.emplace(impl_->options.proxy_settings ? *impl_->options.proxy_settings
                                                       : ProxySettings::FromEnvironment());
  }
  // Only an error names the method; a request that succeeds does not spell it.
  const auto op = [&request] { return ErrorOp(request.method); };
  std::string_view method = request.method;
  bool with_body = method != "GET" && method != "HEAD";
  const URL* current = &request.url;
  URL redirected;
  std::string referer;
  for (int requests = 1;; ++requests) {
    const URL& url = *current;
    auto hop = impl_->Perform(method, url, with_body ? &request.body : nullptr, request.header, referer, deadline,
                              requests == 1);
    if (!hop) {
      return base::Fail(op() + " " + base::Quote(url.Redacted()) + ": " + url.MaskMisreadPassword(hop.error().Text()));
    }
    if (!detail::FollowsRedirect(hop->status, hop->has_location, hop->location)) {
      return Response{hop->status, hop->version};
    }
    auto location = ParseURL(hop->location);
    if (!location) {
      return base::Fail(op() + " " + base::Quote(url.Redacted()) + ": failed to parse Location header " +
                        base::Quote(RedactURLText(hop->location)) + ": " + location.error().Text());
    }
    URL next = url.ResolveReference(*location);
    if (requests >= kMaxRequests) {
      return base::Fail(op() + " " + base::Quote(RedactURLText(hop->location)) + ": stopped after 10 redirects");
    }
    if (hop->status == 301 || hop->status == 302 || hop->status == 303) {
      if (method != "GET" && method != "HEAD") method = "GET";
      with_body = false;
    }
    // No Referer on a step from https down to http.
    if (url.scheme == "https" && next.scheme == "http") {
      referer.clear();
    } else {
      referer = url.WithoutUser();
    }
    redirected = std::move(next);
    current = &redirected;
  }
}

}  // namespace http
