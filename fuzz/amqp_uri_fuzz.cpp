// The broker URL parser. The first byte picks:
//   0: the rest is the URL. Whatever it says, a parse ends in a URI or an
//      error with a text, and a URI's mechanism list is never empty.
//   1: the rest goes after "amqp://user:<password>@" (no '@' of its own):
//      no error text may show the password, and a URI that comes out holds
//      exactly that user and password. Some passwords hold an unescaped "/",
//      "?" or "#", which the URL grammar reads as the end of the authority;
//      no error text may show either half of those.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/amqp/uri.h"

namespace {

constexpr std::string_view kPassword = "Pw0rgQx7Zk";
// The halves of kPassword around a delimiter that may stand between them.
// Neither begins with a hex digit or a letter of a backslash escape: an error
// quotes a control character as "\x1d", and a tail beginning with "d" right
// after it would seem to show the password when it does not.
constexpr std::string_view kHead = "Pw0r";
constexpr std::string_view kTail = "gQx7Zk";

[[noreturn]] void Fail(const char* what, std::string_view a, std::string_view b = {}) {
  std::fprintf(stderr, "fuzz_amqp_uri: %s\n  [%.*s]\n  [%.*s]\n", what, static_cast<int>(a.size()), a.data(),
               static_cast<int>(b.size()), b.data());
  std::abort();
}

void Check(std::string_view text) {
  auto uri = amqp::ParseURI(text);
  if (!uri) {
    if (uri.error().Text().empty()) Fail("an error without a text", text);
    return;
  }
  if (uri->auth_mechanisms.empty()) Fail("no mechanism to offer", text);
  if (uri->connection_timeout.count() <= 0) Fail("no connection time limit", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    Check(rest);
    return 0;
  }
  if (rest.find('@') != std::string_view::npos || rest.find(kHead) != std::string_view::npos ||
      rest.find(kTail) != std::string_view::npos) {
    return 0;
  }
  static constexpr std::string_view kSchemes[] = {"amqp", "amqps", "AMQP", "http", ""};
  static constexpr std::string_view kDelimiters[] = {"", "/", "?", "#"};
  const std::string_view delimiter = kDelimiters[(data[0] / 10) % 4];
  std::string text(kSchemes[(data[0] / 2) % 5]);
  text += "://user:";
  text += kHead;
  text += delimiter;
  text += kTail;
  text += '@';
  text += rest;
  auto uri = amqp::ParseURI(text);
  if (!uri) {
    const std::string& error = uri.error().Text();
    if (error.find(kHead) != std::string::npos || error.find(kTail) != std::string::npos) {
      Fail("an error shows the password", text, error);
    }
    return 0;
  }
  if (!delimiter.empty()) return 0;
  if (uri->username != "user" || uri->password != kPassword) Fail("user information changed", text);
  Check(text);
  return 0;
}
