#include "internal/base/url.h"

#include <algorithm>

#include "internal/base/ascii.h"
#include "internal/base/format.h"

namespace base {
namespace {

enum class Mode { kPath, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Whether `c` must be written as an escape in a part of kind `mode`.
bool ShouldEscape(char c, Mode mode) {
  if (IsAlnum(c)) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Mode::kPath: return c == '?';
        case Mode::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent: return true;
        case Mode::kFragment: return false;
        default: break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*': return false;
      default: break;
    }
  }
  return true;
}

using Refusal = URLRefusal;

std::expected<std::string, Refusal> Unescape(std::string_view s, Mode mode) {
  bool any = false;
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      any = true;
      if (i + 2 >= s.size() || HexDigitValue(s[i + 1]) < 0 || HexDigitValue(s[i + 2]) < 0) {
        return std::unexpected(Refusal::Quoting("invalid URL escape ", s.substr(i, 3)));
      }
      // In a host, escapes stand only for bytes outside ASCII, or for the
      // percent sign of an IPv6 zone.
      if (mode == Mode::kHost && HexDigitValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return std::unexpected(Refusal::Quoting("invalid URL escape ", s.substr(i, 3)));
      }
      if (mode == Mode::kZone) {
        const int v = HexDigitValue(s[i + 1]) << 4 | HexDigitValue(s[i + 2]);
        if (s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(static_cast<char>(v), Mode::kHost)) {
          return std::unexpected(Refusal::Quoting("invalid URL escape ", s.substr(i, 3)));
        }
      }
      i += 3;
    } else {
      if ((mode == Mode::kHost || mode == Mode::kZone) && static_cast<unsigned char>(c) < 0x80 &&
          ShouldEscape(c, mode)) {
        return std::unexpected(Refusal::Quoting("invalid character ", s.substr(i, 1), " in host name"));
      }
      any = any || (c == '+' && mode == Mode::kQueryComponent);
      ++i;
    }
  }
  if (!any) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(HexDigitValue(s[i + 1]) << 4 | HexDigitValue(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && mode == Mode::kQueryComponent) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    if (ShouldEscape(c, mode)) {
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kUpperHex[b >> 4];
      out += kUpperHex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

// Whether `s` is a valid escaped form for `mode`, so it may be sent as written.
bool ValidEncoded(std::string_view s, Mode mode) {
  for (const char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (ShouldEscape(c, mode)) return false;
    }
  }
  return true;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (const char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (const char c : s) {
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

std::expected<std::string, Refusal> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos) return std::unexpected(Refusal{"missing ']' in host"});
    const std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      return std::unexpected(Refusal::Quoting("invalid port ", colon_port, " after host"));
    }
    // An IPv6 zone ("%25" then the zone) may hold escapes of its own.
    const auto zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto head = Unescape(host.substr(0, zone), Mode::kHost);
      if (!head) return head;
      auto tail = Unescape(host.substr(zone, close - zone), Mode::kZone);
      if (!tail) return tail;
      auto rest = Unescape(host.substr(close), Mode::kHost);
      if (!rest) return rest;
      return *head + *tail + *rest;
    }
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      return std::unexpected(Refusal::Quoting("invalid port ", colon_port, " after host"));
    }
  }
  return Unescape(host, Mode::kHost);
}

struct Authority {
  std::optional<UserInfo> user;
  std::string host;
};

std::expected<Authority, Refusal> ParseAuthority(std::string_view authority) {
  Authority out;
  const auto at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return std::unexpected(host.error());
  out.host = std::move(*host);
  if (at == std::string_view::npos) return out;
  const std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return std::unexpected(Refusal{"invalid userinfo"});
  UserInfo user;
  const auto colon = userinfo.find(':');
  auto name = Unescape(userinfo.substr(0, colon), Mode::kUserPassword);
  if (!name) return std::unexpected(name.error());
  user.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto password = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
    if (!password) return std::unexpected(password.error());
    user.password = std::move(*password);
    user.has_password = true;
  }
  out.user = std::move(user);
  return out;
}

bool HasControlByte(std::string_view s) {
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

struct Scheme {
  std::string_view scheme;
  std::string_view rest;
};

std::expected<Scheme, Refusal> SplitScheme(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return Scheme{{}, raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::unexpected(Refusal{"missing protocol scheme"});
      return Scheme{raw.substr(0, i), raw.substr(i + 1)};
    }
    return Scheme{{}, raw};
  }
  return Scheme{{}, raw};
}

std::expected<void, Refusal> SetPath(URL& url, std::string_view p) {
  auto path = Unescape(p, Mode::kPath);
  if (!path) return std::unexpected(path.error());
  url.path = std::move(*path);
  if (Escape(url.path, Mode::kPath) == p) {
    url.raw_path.clear();
  } else {
    url.raw_path = std::string(p);
  }
  return {};
}

std::expected<URL, Refusal> WithFragment(URL url, bool has_fragment, std::string_view fragment) {
  if (has_fragment) {
    auto decoded = Unescape(fragment, Mode::kFragment);
    if (!decoded) return std::unexpected(decoded.error());
    url.fragment = std::move(*decoded);
  }
  return url;
}

std::expected<URL, Refusal> Parse(std::string_view raw) {
  if (HasControlByte(raw)) return std::unexpected(Refusal{"invalid control character in URL"});
  URL url;
  std::string_view fragment;
  bool has_fragment = false;
  if (const auto hash = raw.find('#'); hash != std::string_view::npos) {
    fragment = raw.substr(hash + 1);
    has_fragment = true;
    raw = raw.substr(0, hash);
  }
  auto split = SplitScheme(raw);
  if (!split) return std::unexpected(split.error());
  url.scheme = LowerASCII(split->scheme);
  std::string_view rest = split->rest;

  if (rest.size() > 0 && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    url.force_query = true;
    rest.remove_suffix(1);
  } else if (const auto q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      // An opaque URL keeps its fragment too ("mailto:x#top").
      return WithFragment(std::move(url), has_fragment, fragment);
    }
    const std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return std::unexpected(Refusal{"first path segment in URL cannot contain colon"});
    }
  }
  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    auto parsed = ParseAuthority(authority);
    if (!parsed) return std::unexpected(parsed.error());
    url.user = std::move(parsed->user);
    url.host = std::move(parsed->host);
  } else if (!url.scheme.empty() && rest.starts_with('/')) {
    url.omit_host = true;
  }
  if (auto set = SetPath(url, rest); !set) return std::unexpected(set.error());
  return WithFragment(std::move(url), has_fragment, fragment);
}

std::string UserString(const UserInfo& user) {
  std::string out = Escape(user.username, Mode::kUserPassword);
  if (user.has_password) {
    out += ':';
    out += Escape(user.password, Mode::kUserPassword);
  }
  return out;
}

// "." and ".." segments resolved, as RFC 3986 section 5.2.4 does.
std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    const auto slash = base.rfind('/');
    full = std::string(base.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
    full += ref;
  } else {
    full = ref;
  }
  if (full.empty()) return {};
  std::string out = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    const auto slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view{};
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      const auto index = std::string_view(out).substr(1).rfind('/');
      if (index == std::string_view::npos) {
        out = "/";
        first = true;
      } else {
        out.resize(index + 1);
      }
    } else {
      if (!first) out += '/';
      out += elem;
      first = false;
    }
  }
  if (elem == "." || elem == "..") out += '/';
  if (out.size() > 1 && out[1] == '/') out.erase(0, 1);
  return out;
}

}  // namespace

std::string URL::EscapedPath() const {
  if (!raw_path.empty() && ValidEncoded(raw_path, Mode::kPath)) {
    auto decoded = Unescape(raw_path, Mode::kPath);
    if (decoded && *decoded == path) return raw_path;
  }
  if (path == "*") return "*";
  if (!raw_path.empty()) {
    // Escapes stay as written; only what may not stand in a path is escaped.
    static constexpr char kUpperHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(raw_path.size() + 8);
    for (const char c : raw_path) {
      if (c == '%' || ValidEncoded(std::string_view(&c, 1), Mode::kPath)) {
        out += c;
      } else {
        const auto b = static_cast<unsigned char>(c);
        out += '%';
        out += kUpperHex[b >> 4];
        out += kUpperHex[b & 15];
      }
    }
    return out;
  }
  return Escape(path, Mode::kPath);
}

std::string URL::RequestURI() const {
  std::string out = opaque;
  if (out.empty()) {
    out = EscapedPath();
    if (out.empty()) out = "/";
  } else if (out.starts_with("//")) {
    out = scheme + ":" + out;
  }
  if (force_query || !raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  return out;
}

void URL::AppendRequestURI(std::string& out) const {
  // The common case (a path with nothing to escape) without a temporary.
  if (opaque.empty() && raw_path.empty() && !path.empty() && path != "*" &&
      std::none_of(path.begin(), path.end(), [](char c) { return ShouldEscape(c, Mode::kPath) && c != '/'; })) {
    out += path;
    if (force_query || !raw_query.empty()) {
      out += '?';
      out += raw_query;
    }
    return;
  }
  out += RequestURI();
}

std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    const auto close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  if (const auto colon = h.rfind(':'); colon != std::string_view::npos) h = h.substr(0, colon);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    const auto close = h.find(']');
    if (close == std::string_view::npos) return {};
    h = h.substr(close + 1);
    return h.starts_with(':') ? std::string(h.substr(1)) : std::string();
  }
  const auto colon = h.rfind(':');
  return colon == std::string_view::npos ? std::string() : std::string(h.substr(colon + 1));
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if ((!scheme.empty() || !host.empty() || user) && !(omit_host && host.empty() && !user)) {
      if (!host.empty() || !path.empty() || user) out += "//";
      if (user) {
        out += UserString(*user);
        out += '@';
      }
      out += Escape(host, Mode::kHost);
    }
    const std::string escaped = EscapedPath();
    if (!escaped.empty() && escaped[0] != '/' && !host.empty()) out += '/';
    if (out.empty()) {
      // A colon in the first segment would read as a scheme.
      const auto slash = escaped.find('/');
      if (escaped.substr(0, slash).find(':') != std::string::npos) out += "./";
    }
    out += escaped;
  }
  if (force_query || !raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  if (!fragment.empty()) {
    out += '#';
    out += Escape(fragment, Mode::kFragment);
  }
  return out;
}

std::string URL::Redacted() const { return RedactURLText(String()); }

std::string URL::MaskMisreadPassword(std::string message) const {
  if (host.empty() || !opaque.empty()) return message;
  const std::string printed = String();
  const URLSecret secret = URLSecret::In(printed);
  if (!secret.found) return message;
  // Where String() writes the host: after "scheme:", "//" and the user information.
  std::size_t at = (scheme.empty() ? 0 : scheme.size() + 1) + 2 + (user ? UserString(*user).size() + 1 : 0);
  const std::string name = Hostname();
  const std::string port = Port();
  const std::size_t name_at = at + (host.starts_with('[') ? 1 : 0);
  const std::size_t port_at = at + Escape(host, Mode::kHost).size() - port.size();
  auto inside = [&](std::size_t from, std::size_t size) {
    return size > 0 && from < secret.end && from + size > secret.begin;
  };
  // Whole words only: a port "80" does not mask "180 ms".
  auto mask = [&message](std::string_view word) {
    for (std::size_t i = message.find(word); i != std::string::npos; i = message.find(word, i)) {
      const bool bounded = (i == 0 || !IsAlnum(message[i - 1])) &&
                           (i + word.size() == message.size() || !IsAlnum(message[i + word.size()]));
      if (!bounded) {
        i += 1;
        continue;
      }
      message.replace(i, word.size(), "***");
      i += 3;
    }
  };
  if (inside(port_at, port.size())) mask(port);
  if (inside(name_at, Escape(name, Mode::kHost).size())) mask(name);
  return message;
}

std::string URL::WithoutUser() const {
  if (!user) return String();
  URL copy = *this;
  copy.user.reset();
  return copy.String();
}

URL URL::ResolveReference(const URL& ref) const {
  URL url = ref;
  if (ref.scheme.empty()) url.scheme = scheme;
  if (!ref.scheme.empty() || !ref.host.empty() || ref.user) {
    (void)SetPath(url, ResolvePath(ref.EscapedPath(), ""));
    return url;
  }
  if (!ref.opaque.empty()) {
    url.user.reset();
    url.host.clear();
    url.path.clear();
    return url;
  }
  if (ref.path.empty() && !ref.force_query && ref.raw_query.empty()) {
    url.raw_query = raw_query;
    if (ref.fragment.empty()) url.fragment = fragment;
  }
  url.host = host;
  url.user = user;
  (void)SetPath(url, ResolvePath(EscapedPath(), ref.EscapedPath()));
  return url;
}

URLSecret URLSecret::In(std::string_view text) {
  const std::size_t at = text.rfind('@');
  std::size_t colon = text.find(':');
  if (at == std::string_view::npos || colon == std::string_view::npos || colon > at) return {};
  if (text.substr(colon + 1, 2) == "//") {
    // "scheme://": the user information starts after the slashes.
    colon = text.find(':', colon + 3);
    if (colon == std::string_view::npos || colon > at) return {};
  }
  return {true, colon + 1, at};
}

bool URLSecret::Touches(std::string_view text, std::string_view piece) const {
  if (!found || begin == end || piece.data() == nullptr) return false;
  const auto from = static_cast<std::size_t>(piece.data() - text.data());
  return from < end && from + piece.size() > begin;
}

std::string URLSecret::Masked(std::string_view text) const {
  if (!found) return std::string(text);
  std::string out;
  out.reserve(text.size() - (end - begin) + 3);
  out += text.substr(0, begin);
  out += "***";
  out += text.substr(end);
  return out;
}

std::string RedactURLText(std::string_view text) { return URLSecret::In(text).Masked(text); }

std::string URLRefusal::Text(std::string_view shown) const {
  std::string out(before);
  if (quotes) {
    out += Quote(shown);
    out += after;
  }
  return out;
}

std::expected<URL, URLRefusal> ReadURL(std::string_view text) { return Parse(text); }

std::optional<std::string> QueryUnescape(std::string_view text) {
  auto decoded = Unescape(text, Mode::kQueryComponent);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

Result<URL> ParseURL(std::string_view text) {
  auto parsed = Parse(text);
  if (!parsed) {
    const URLSecret secret = URLSecret::In(text);
    const URLRefusal& refusal = parsed.error();
    return Fail("parse " + Quote(secret.Masked(text)) + ": " +
                refusal.Text(secret.Touches(text, refusal.piece) ? std::string_view("***") : refusal.piece));
  }
  return std::move(*parsed);
}

}  // namespace base
