#include "internal/amqp/uri.h"

#include <charconv>
#include <limits>

#include "internal/base/ascii.h"
#include "internal/base/format.h"
#include "internal/base/url.h"

namespace amqp {
namespace {

// The number parser: decimal digits with an optional sign, in range of T and
// no larger than `max`. Its messages quote `shown`, which is the text itself
// unless that must not be repeated.
template <class T>
base::Result<T> ParseInteger(std::string_view text, std::string_view shown, T max = std::numeric_limits<T>::max()) {
  T value{};
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || (ec == std::errc() && end != digits.data() + digits.size()) ||
      ec == std::errc::invalid_argument || (digits.front() == '-' && std::is_unsigned_v<T>)) {
    return base::Fail(base::Sprintf("parsing %q: invalid syntax", shown));
  }
  if (ec == std::errc::result_out_of_range || value > max) {
    return base::Fail(base::Sprintf("parsing %q: value out of range", shown));
  }
  return value;
}

// One key=value pair of the query, form-decoded; `raw` is the pair as
// written, a view into the URL text.
struct QueryItem {
  std::string key;
  std::string value;
  std::string_view raw;
};

// "&" is the only separator: a ";" is part of a key or value, as in any
// form-encoded text, so "heartbeat=5;channel_max=3" is one bad heartbeat
// rather than two settings or none.
std::vector<QueryItem> ParseQuery(std::string_view query) {
  std::vector<QueryItem> items;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    auto key = base::QueryUnescape(pair.substr(0, eq));
    auto value = base::QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // A pair that does not decode is passed over, like an unknown key.
    if (!key || !value) continue;
    items.push_back({std::move(*key), std::move(*value), pair});
  }
  return items;
}

const QueryItem* First(const std::vector<QueryItem>& items, std::string_view key) {
  for (const QueryItem& item : items) {
    if (item.key == key) return &item;
  }
  return nullptr;
}

// The query as written in `text`: after the first "?" that comes before any
// "#" (the grammar's own split, kept as a view so that messages can tell
// which part of the text they would show).
std::string_view QueryIn(std::string_view text) {
  const std::string_view before_fragment = text.substr(0, text.find('#'));
  const std::size_t question = before_fragment.find('?');
  return question == std::string_view::npos ? std::string_view() : before_fragment.substr(question + 1);
}

// Where the port stands in `text`: it ends the authority, which runs from
// "//" to the first "/", "?" or "#".
std::string_view PortIn(std::string_view text, std::string_view port) {
  const std::size_t authority = text.find("//");
  if (port.empty() || authority == std::string_view::npos) return {};
  std::size_t end = text.find_first_of("/?#", authority + 2);
  if (end == std::string_view::npos) end = text.size();
  return text.substr(end - port.size(), port.size());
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

  // The password as an operator may have meant it stays out of every
  // message, the parser's refusals included.
  const base::URLSecret secret = base::URLSecret::In(text);
  // What a message may show of `piece`, a view into `text`.
  auto shown = [&](std::string_view piece, std::string_view as) -> std::string_view {
    return secret.Touches(text, piece) ? std::string_view("***") : as;
  };

  auto url = base::ParseURL(text);
  if (!url) return base::Fail(url.error());
  if (url->scheme != "amqp" && url->scheme != "amqps") {
    return base::Fail("AMQP scheme must be either 'amqp://' or 'amqps://'");
  }

  URI uri;
  uri.tls = url->scheme == "amqps";
  uri.port = uri.tls ? 5671 : 5672;
  if (std::string host = url->Hostname(); !host.empty()) uri.host = std::move(host);
  if (const std::string port = url->Port(); !port.empty()) {
    auto number = ParseInteger<std::int32_t>(port, shown(PortIn(text, port), port));
    if (!number) return base::Fail(number.error());
    uri.port = *number;
  }
  if (url->user) {
    uri.username = std::move(url->user->username);
    uri.password = std::move(url->user->password);
  }
  // "/%2F" decodes to "//" and so names the virtual host "/" too.
  if (!url->path.empty() && url->path != "/") {
    uri.vhost = url->path.substr(url->path.front() == '/' ? 1 : 0);
  }

  const std::vector<QueryItem> items = ParseQuery(QueryIn(text));
  auto value_shown = [&](const QueryItem& item) { return shown(item.raw, item.value); };
  if (const QueryItem* item = First(items, "heartbeat")) {
    // Any proposal is taken; tuning holds the outcome to what tune-ok carries.
    auto number = ParseInteger<std::int64_t>(item->value, value_shown(*item));
    if (!number) return base::Fail(base::Errorf("heartbeat is not an integer: %v", number.error()));
    if (*number < 0) return base::Fail(base::Sprintf("heartbeat must not be negative, not %s", value_shown(*item)));
    uri.heartbeat = *number;
  }
  if (const QueryItem* item = First(items, "connection_timeout")) {
    auto number = ParseInteger<std::int64_t>(item->value, value_shown(*item));
    if (!number) return base::Fail(base::Errorf("connection_timeout is not an integer: %v", number.error()));
    if (*number < 0) {
      return base::Fail(base::Sprintf("connection_timeout must not be negative, not %s", value_shown(*item)));
    }
    if (*number > 0) uri.connection_timeout = std::chrono::milliseconds(*number);
  }
  if (const QueryItem* item = First(items, "channel_max")) {
    auto number = ParseInteger<std::uint16_t>(item->value, value_shown(*item));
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
      return base::Fail(base::Sprintf("unsupported auth_mechanism: %s", value_shown(item)));
    }
  }
  if (const QueryItem* item = First(items, "cacertfile")) uri.ca_cert_file = item->value;
  if (const QueryItem* item = First(items, "certfile")) uri.cert_file = item->value;
  if (const QueryItem* item = First(items, "keyfile")) uri.key_file = item->value;
  if (const QueryItem* item = First(items, "server_name_indication")) uri.server_name = item->value;
  return uri;
}

}  // namespace amqp
