#include "internal/amqp/uri.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include "internal/base/ascii.h"
#include "internal/base/format.h"

namespace amqp {
namespace {

// Percent-decodes `text`; with `plus_is_space`, "+" reads as a space (query
// form). Returns nothing at a broken escape and points `bad` at it.
std::optional<std::string> Unescape(std::string_view text, bool plus_is_space, std::string_view* bad = nullptr) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size() || base::HexDigitValue(text[i + 1]) < 0 || base::HexDigitValue(text[i + 2]) < 0) {
        if (bad != nullptr) *bad = text.substr(i, std::min<std::size_t>(3, text.size() - i));
        return std::nullopt;
      }
      out.push_back(static_cast<char>(base::HexDigitValue(text[i + 1]) * 16 + base::HexDigitValue(text[i + 2])));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The number parser: decimal digits with an optional sign, in range of T.
template <class T>
base::Result<T> ParseInteger(std::string_view text) {
  T value{};
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || (ec == std::errc() && end != digits.data() + digits.size()) ||
      ec == std::errc::invalid_argument || (digits.front() == '-' && std::is_unsigned_v<T>)) {
    return base::Fail(base::Sprintf("parsing %q: invalid syntax", text));
  }
  if (ec == std::errc::result_out_of_range) return base::Fail(base::Sprintf("parsing %q: value out of range", text));
  return value;
}

struct QueryItem {
  std::string key;
  std::string value;
};

std::vector<QueryItem> ParseQuery(std::string_view query) {
  std::vector<QueryItem> items;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq), true);
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    // A pair that does not decode is passed over, like an unknown key.
    if (!key || !value) continue;
    items.push_back({std::move(*key), std::move(*value)});
  }
  return items;
}

const std::string* First(const std::vector<QueryItem>& items, std::string_view key) {
  for (const QueryItem& item : items) {
    if (item.key == key) return &item.value;
  }
  return nullptr;
}

bool ValidScheme(std::string_view scheme) {
  if (scheme.empty()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = scheme[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && !(i > 0 && other)) return false;
  }
  return true;
}

}  // namespace

std::string_view MechanismName(AuthMechanism mechanism) {
  switch (mechanism) {
    case AuthMechanism::kPlain:
      return "PLAIN";
    case AuthMechanism::kAMQPlain:
      return "AMQPLAIN";
    case AuthMechanism::kExternal:
      return "EXTERNAL";
  }
  return "PLAIN";
}

base::Result<URI> ParseURI(std::string_view text) {
  if (text.find(' ') != std::string_view::npos) return base::Fail("URI must not contain whitespace");

  // Control characters never belong in a URL; refusing them here also keeps
  // them out of every later message.
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return base::Fail("parse URL: invalid control character in URL");
    }
  }

  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || !ValidScheme(text.substr(0, colon))) {
    return base::Fail("parse URL: missing protocol scheme");
  }
  std::string scheme = base::LowerASCII(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);

  std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string_view query;
  std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }

  std::string_view authority;
  std::string_view path = rest;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    authority = rest.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }

  URI uri;
  std::string_view hostport = authority;
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    hostport = authority.substr(at + 1);
    std::size_t sep = userinfo.find(':');
    // The escape that failed is not shown: it may be part of the password.
    auto user = Unescape(userinfo.substr(0, sep), false);
    if (!user) return base::Fail("parse URL: invalid userinfo");
    std::optional<std::string> password = std::string();
    if (sep != std::string_view::npos) password = Unescape(userinfo.substr(sep + 1), false);
    if (!password) return base::Fail("parse URL: invalid userinfo");
    uri.username = std::move(*user);
    uri.password = std::move(*password);
  }

  std::string_view host = hostport;
  std::string_view port;
  if (hostport.starts_with("[")) {
    std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return base::Fail("parse URL: missing ']' in host");
    host = hostport.substr(1, close - 1);
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return base::Fail(base::Sprintf("parse URL: invalid port %q after host", after));
      port = after.substr(1);
    }
  } else {
    std::size_t last = hostport.rfind(':');
    if (last != std::string_view::npos) {
      host = hostport.substr(0, last);
      port = hostport.substr(last + 1);
    }
  }
  for (char c : port) {
    if (c < '0' || c > '9') {
      return base::Fail(base::Sprintf("parse URL: invalid port %q after host", std::string(":") + std::string(port)));
    }
  }
  std::string_view bad;
  auto host_text = Unescape(host, false, &bad);
  if (!host_text) return base::Fail(base::Sprintf("parse URL: invalid URL escape %q", bad));
  auto path_text = Unescape(path, false, &bad);
  if (!path_text) return base::Fail(base::Sprintf("parse URL: invalid URL escape %q", bad));

  if (scheme != "amqp" && scheme != "amqps") {
    return base::Fail("AMQP scheme must be either 'amqp://' or 'amqps://'");
  }
  uri.tls = scheme == "amqps";
  uri.port = uri.tls ? 5671 : 5672;
  if (!host_text->empty()) uri.host = std::move(*host_text);
  if (!port.empty()) {
    auto number = ParseInteger<std::int32_t>(port);
    if (!number) return base::Fail(number.error());
    uri.port = *number;
  }
  if (!path_text->empty() && *path_text != "/") {
    uri.vhost = path_text->substr(path_text->front() == '/' ? 1 : 0);
  }

  std::vector<QueryItem> items = ParseQuery(query);
  if (const std::string* value = First(items, "heartbeat")) {
    auto number = ParseInteger<int>(*value);
    if (!number) return base::Fail(base::Errorf("heartbeat is not an integer: %v", number.error()));
    if (*number < 0) return base::Fail(base::Sprintf("heartbeat must not be negative, not %d", *number));
    // A proposal past what connection.tune-ok carries still loses to any
    // smaller broker value; alone it stands as the largest one that fits.
    uri.heartbeat = static_cast<std::uint16_t>(std::min<int>(*number, std::numeric_limits<std::uint16_t>::max()));
  }
  if (const std::string* value = First(items, "connection_timeout")) {
    auto number = ParseInteger<int>(*value);
    if (!number) return base::Fail(base::Errorf("connection_timeout is not an integer: %v", number.error()));
    if (*number < 0) {
      return base::Fail(base::Sprintf("connection_timeout must not be negative, not %d", *number));
    }
    if (*number > 0) uri.connection_timeout = std::chrono::milliseconds(*number);
  }
  if (const std::string* value = First(items, "channel_max")) {
    auto number = ParseInteger<std::uint16_t>(*value);
    if (!number) return base::Fail(base::Errorf("channel_max is not a 16-bit unsigned integer: %v", number.error()));
    uri.channel_max = *number;
  }
  bool mechanisms_given = false;
  for (const QueryItem& item : items) {
    if (item.key != "auth_mechanism") continue;
    if (!mechanisms_given) uri.auth_mechanisms.clear();
    mechanisms_given = true;
    std::string name = base::LowerASCII(item.value);
    if (name == "plain") {
      uri.auth_mechanisms.push_back(AuthMechanism::kPlain);
    } else if (name == "amqplain") {
      uri.auth_mechanisms.push_back(AuthMechanism::kAMQPlain);
    } else if (name == "external") {
      uri.auth_mechanisms.push_back(AuthMechanism::kExternal);
    } else {
      return base::Fail(base::Sprintf("unsupported auth_mechanism: %s", item.value));
    }
  }
  if (const std::string* value = First(items, "cacertfile")) uri.ca_cert_file = *value;
  if (const std::string* value = First(items, "certfile")) uri.cert_file = *value;
  if (const std::string* value = First(items, "keyfile")) uri.key_file = *value;
  if (const std::string* value = First(items, "server_name_indication")) uri.server_name = *value;
  return uri;
}

}  // namespace amqp
