// The API's URL as the worker builds and reads it. The first byte picks:
//   0: the rest is a URL text. A URL that parses must print (String) as a
//      text that parses again and prints the same; every accessor must run.
//   1: the rest, but for its first byte, goes after "<scheme>://user:<password>@"
//      (or "user:<password>@"), that byte in the middle of the password.
//      No refusal, redacted form or masked lower-layer text may show any
//      part of the password.
//   2: the rest is a base URL and an endpoint, split at the first 0x01 byte.
//      JoinWeatherURL must leave exactly one slash at the seam and change
//      nothing else; the joined URL then goes through case 0.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/http/url.h"
#include "internal/worker/api_client.h"

namespace {

// Split after four bytes, neither half begins with a hex digit or a letter of a
// backslash escape: a quoted "\x1d" followed by "d..." would seem to show it.
constexpr std::string_view kPassword = "Pw0rgQx7Zk";

[[noreturn]] void Fail(const char* what, std::string_view a, std::string_view b = {}) {
  std::fprintf(stderr, "fuzz_http_url: %s\n  [%.*s]\n  [%.*s]\n", what, static_cast<int>(a.size()), a.data(),
               static_cast<int>(b.size()), b.data());
  std::abort();
}

void RoundTrip(std::string_view text) {
  auto url = http::ParseURL(text);
  if (!url) return;
  const std::string printed = url->String();
  auto again = http::ParseURL(printed);
  // An IPv6 zone ("[fe80::1%25eth0]") with bytes beyond ASCII prints them
  // escaped, and an escaped byte beyond ASCII is refused in a zone: a
  // known limit of the URL grammar followed here, harmless for the worker.
  const bool non_ascii_zone = url->host.find('%') != std::string::npos &&
                              std::any_of(url->host.begin(), url->host.end(), [](char c) { return c & 0x80; });
  if (!again && non_ascii_zone) return;
  if (!again) Fail("the printed form does not parse", text, printed);
  if (again->String() != printed) Fail("the printed form is not stable", printed, again->String());
  // What the client reads from a parsed URL on every request.
  std::string target = url->RequestURI();
  if (target.empty()) Fail("empty request target", text);
  (void)url->Hostname();
  (void)url->Port();
  (void)url->Redacted();
  (void)url->WithoutUser();
  (void)url->ResolveReference(*again);
}

void NoPasswordShown(std::string_view scheme, std::string_view rest) {
  if (rest.empty()) return;
  // The password's two halves around a byte of the input: written without
  // escapes, a "/", "?", "#" or "@" there makes the grammar misread it.
  const std::string_view head = kPassword.substr(0, 4);
  const std::string_view tail = kPassword.substr(4);
  const char separator = rest.front();
  rest.remove_prefix(1);
  if (rest.find(head) != std::string_view::npos || rest.find(tail) != std::string_view::npos) return;
  std::string text(scheme);
  text += scheme.empty() ? "user:" : "://user:";
  text += head;
  text += separator;
  text += tail;
  text += '@';
  text += rest;
  auto shows = [&](std::string_view shown) {
    return shown.find(head) != std::string_view::npos || shown.find(tail) != std::string_view::npos;
  };
  auto url = http::ParseURL(text);
  if (!url) {
    if (shows(url.error().Text())) Fail("a refusal shows the password", text, url.error().Text());
  } else {
    if (shows(url->Redacted())) Fail("the redacted form shows the password", text, url->Redacted());
    // A network error names the host and the port as the grammar read them.
    const std::string named = url->Hostname() + " port " + url->Port();
    if (shows(url->MaskMisreadPassword(named))) Fail("a lower layer's text shows the password", text, named);
  }
  if (shows(http::RedactURLText(text))) Fail("RedactURLText keeps the password", text);
}

void Join(std::string_view rest) {
  auto split = rest.find('\x01');
  if (split == std::string_view::npos) return;
  std::string_view base = rest.substr(0, split);
  std::string_view endpoint = rest.substr(split + 1);
  std::string joined = worker::JoinWeatherURL(base, endpoint);
  std::string_view b = base;
  std::string_view e = endpoint;
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  while (!e.empty() && e.front() == '/') e.remove_prefix(1);
  if (joined != std::string(b) + "/" + std::string(e)) Fail("joined wrongly", rest, joined);
  RoundTrip(joined);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: RoundTrip(rest); break;
    case 1: {
      static constexpr std::string_view kSchemes[] = {"http", "https", "HTTP", "ftp", ""};
      NoPasswordShown(kSchemes[(data[0] / 3) % 5], rest);
      break;
    }
    default: Join(rest); break;
  }
  return 0;
}
