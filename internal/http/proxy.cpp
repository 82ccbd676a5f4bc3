#include "internal/http/proxy.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "internal/base/ascii.h"
#include "internal/base/ip.h"

namespace http {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// A proxy value is a URL with scheme and host; failing that, it is read again
// as "http://" + value; failing that too, it is ignored.
std::optional<URL> ParseProxy(const std::string& value) {
  if (value.empty()) return std::nullopt;
  auto usable = [](const base::Result<URL>& url) { return url && !url->scheme.empty() && !url->host.empty(); };
  auto url = ParseURL(value);
  if (usable(url)) return *url;
  url = ParseURL("http://" + value);
  if (usable(url)) return *url;
  return std::nullopt;
}

// Splits "host:port" or "[v6]:port"; false when there is no port part.
bool SplitHostPort(std::string_view text, std::string_view& host, std::string_view& port) {
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    return true;
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  // More than one colon without brackets is an IPv6 address, not host:port.
  if (text.substr(0, colon).find(':') != std::string_view::npos) return false;
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  return true;
}

// Names compare in their ASCII (IDNA) form, as they go on the wire; a name
// without one compares as written.
std::string ASCIIForm(std::string name) {
  if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return name;
  }
  auto ascii = ToASCIIName(name);
  return ascii ? std::move(*ascii) : name;
}

}  // namespace

ProxySettings ProxySettings::FromEnvironment(const std::function<const char*(const char*)>& getenv) {
  auto read = [&](const char* name) -> std::string {
    const char* value = getenv ? getenv(name) : std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
  };
  auto first = [&](const char* upper, const char* lower) {
    std::string value = read(upper);
    return value.empty() ? read(lower) : value;
  };
  ProxySettings settings;
  settings.http_proxy = first("HTTP_PROXY", "http_proxy");
  settings.https_proxy = first("HTTPS_PROXY", "https_proxy");
  settings.no_proxy = first("NO_PROXY", "no_proxy");
  settings.cgi = !read("REQUEST_METHOD").empty();
  return settings;
}

std::optional<ProxyChooser::IPAddress> ProxyChooser::ParseIP(std::string_view text) {
  const base::IPLiteral literal = base::ParseIPLiteral(std::string(text));
  IPAddress ip;
  if (literal.size == 4) {
    // Kept in the IPv4-mapped form so both families compare alike.
    ip.v4 = true;
    ip.bytes[10] = ip.bytes[11] = 0xFF;
    std::memcpy(ip.bytes + 12, literal.bytes, 4);
    return ip;
  }
  if (literal.size == 16) {
    std::memcpy(ip.bytes, literal.bytes, 16);
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    ip.v4 = std::memcmp(ip.bytes, kMapped, 12) == 0;
    return ip;
  }
  return std::nullopt;
}

ProxyChooser::ProxyChooser(const ProxySettings& settings)
    : http_(ParseProxy(settings.http_proxy)), https_(ParseProxy(settings.https_proxy)), cgi_(settings.cgi) {
  std::string_view list = settings.no_proxy;
  for (;;) {
    const auto comma = list.find(',');
    if (!AddException(base::LowerASCII(Trim(list.substr(0, comma))))) return;
    if (comma == std::string_view::npos) break;
    list = list.substr(comma + 1);
  }
}

bool ProxyChooser::AddException(const std::string& entry) {
  if (entry.empty()) return true;
  if (entry == "*") {
    all_ = true;
    return false;
  }
  // An address range: address "/" prefix length.
  if (const auto slash = entry.find('/'); slash != std::string::npos) {
    auto ip = ParseIP(std::string_view(entry).substr(0, slash));
    const std::string bits = entry.substr(slash + 1);
    char* end = nullptr;
    const long prefix = std::strtol(bits.c_str(), &end, 10);
    const long limit = ip && ip->v4 ? 32 : 128;
    if (ip && !bits.empty() && *end == '\0' && prefix >= 0 && prefix <= limit) {
      ip_rules_.push_back({*ip, static_cast<int>(ip->v4 ? prefix + 96 : prefix), {}});
    }
    return true;
  }
  std::string_view host = entry;
  std::string_view port;
  std::string_view h, p;
  if (SplitHostPort(entry, h, p)) {
    if (h.empty()) return true;  // ":port" alone names no host
    host = h;
    port = p;
  } else if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
  }
  if (auto ip = ParseIP(host)) {
    ip_rules_.push_back({*ip, -1, std::string(port)});
    return true;
  }
  if (host.empty()) return true;
  if (host.starts_with("*.")) host.remove_prefix(1);
  DomainRule rule{{}, std::string(port), host[0] != '.'};
  if (!rule.match_host) host.remove_prefix(1);
  rule.suffix = "." + ASCIIForm(std::string(host));
  domain_rules_.push_back(std::move(rule));
  return true;
}

bool ProxyChooser::UseProxy(const std::string& host_in, const std::string& port) const {
  const std::string host = base::LowerASCII(Trim(host_in));
  if (host == "localhost") return false;
  const auto ip = ParseIP(host);
  if (ip) {
    const bool loopback =
        ip->v4 ? ip->bytes[12] == 127
               : (std::memcmp(ip->bytes, "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 15) == 0 && ip->bytes[15] == 1);
    if (loopback) return false;
  }
  if (all_) return false;
  if (ip) {
    for (const auto& rule : ip_rules_) {
      if (rule.prefix < 0) {
        if (std::memcmp(rule.ip.bytes, ip->bytes, 16) == 0 && (rule.port.empty() || rule.port == port)) return false;
        continue;
      }
      if (rule.ip.v4 != ip->v4) continue;
      bool inside = true;
      for (int bit = 0; bit < rule.prefix && inside; ++bit) {
        const int byte = bit / 8;
        const int mask = 0x80 >> (bit % 8);
        inside = (rule.ip.bytes[byte] & mask) == (ip->bytes[byte] & mask);
      }
      if (inside) return false;
    }
  }
  // Names and their subdomains: an address is neither.
  if (ip) return true;
  for (const auto& rule : domain_rules_) {
    const bool matches = host.ends_with(rule.suffix) || (rule.match_host && host == rule.suffix.substr(1));
    if (matches && (rule.port.empty() || rule.port == port)) return false;
  }
  return true;
}

base::Result<std::optional<URL>> ProxyChooser::ProxyFor(const URL& url) const {
  const std::optional<URL>* proxy = nullptr;
  if (url.scheme == "https") {
    proxy = &https_;
  } else if (url.scheme == "http") {
    proxy = &http_;
    if (*proxy && cgi_) return base::Fail("refusing to use HTTP_PROXY value in CGI environment");
  }
  if (proxy == nullptr || !*proxy) return std::nullopt;
  std::string port = url.Port();
  if (port.empty()) port = url.scheme == "https" ? "443" : "80";
  if (!UseProxy(ASCIIForm(url.Hostname()), port)) return std::nullopt;
  return **proxy;
}

}  // namespace http
