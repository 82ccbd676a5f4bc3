// The proxy choice: HTTPS_PROXY / HTTP_PROXY / NO_PROXY (or their lower-case
// forms), read once, and the rules that pick a proxy for a request URL.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/http/url.h"

namespace http {

struct ProxySettings {
  std::string http_proxy;   // as read; empty: none
  std::string https_proxy;
  std::string no_proxy;
  bool cgi = false;  // REQUEST_METHOD set and not empty

  // Reads the variables through `getenv` (the process environment by default).
  static ProxySettings FromEnvironment(const std::function<const char*(const char*)>& getenv = nullptr);
};

class ProxyChooser {
 public:
  explicit ProxyChooser(const ProxySettings& settings);

  // The proxy for a request to `url` (scheme http or https), or nothing for
  // a direct connection. Fails only for an http URL in a CGI process with an
  // http proxy set.
  base::Result<std::optional<URL>> ProxyFor(const URL& url) const;

 private:
  struct IPAddress {
    std::uint8_t bytes[16] = {};
    bool v4 = false;
  };
  struct IPRule {
    IPAddress ip;
    int prefix = -1;  // -1: exact address, with `port` if not empty
    std::string port;
  };
  struct DomainRule {
    std::string suffix;  // with a leading "."
    std::string port;
    bool match_host;  // the name itself matches too, not only its subdomains
  };

  static std::optional<IPAddress> ParseIP(std::string_view text);
  // Adds one NO_PROXY entry (lower case, trimmed); false after "*".
  bool AddException(const std::string& entry);
  bool UseProxy(const std::string& host, const std::string& port) const;

  std::optional<URL> http_;
  std::optional<URL> https_;
  bool cgi_ = false;
  bool all_ = false;
  std::vector<IPRule> ip_rules_;
  std::vector<DomainRule> domain_rules_;
};

}  // namespace http
