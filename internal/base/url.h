// The one URL reader of the system, for the API's URL and the broker's: the
// grammar, its refusals, the request target, host and port, the printable
// form (password shown as "***") and references resolved against a URL.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace base {

struct UserInfo {
  std::string username;  // decoded
  std::string password;  // decoded
  bool has_password = false;

  bool operator==(const UserInfo&) const = default;
};

struct URL {
  std::string scheme;  // lower case; empty when the text has none
  std::string opaque;  // what follows "scheme:" when no "/" comes next
  std::optional<UserInfo> user;
  std::string host;      // host and port as written (brackets kept), decoded
  bool omit_host = false;  // "scheme:/path": printed without "//"
  std::string path;      // decoded
  std::string raw_path;  // the path as written, when it differs from the default encoding
  bool force_query = false;
  std::string raw_query;
  std::string fragment;  // decoded

  // The path in its percent-encoded form: escapes as written stay.
  std::string EscapedPath() const;
  // What goes on the request line: the escaped path (or "/") and the query.
  std::string RequestURI() const;
  void AppendRequestURI(std::string& out) const;
  // The host without port or brackets.
  std::string Hostname() const;
  // The port after the host, or empty.
  std::string Port() const;
  // The whole URL, re-encoded.
  std::string String() const;
  // String() as a message shows it: RedactURLText of it.
  std::string Redacted() const;
  // The URL without its user information (what a Referer holds).
  std::string WithoutUser() const;
  // `message`, a lower layer's text about a request to this URL (a network
  // error names the host and port), with the host name and the port shown
  // as "***" where they lie in the URLSecret span of String(): the grammar
  // read them out of a password written without escapes.
  std::string MaskMisreadPassword(std::string message) const;

  // `ref` resolved against this URL.
  URL ResolveReference(const URL& ref) const;

  bool operator==(const URL&) const = default;
};

// Why a text is not a URL. Some reasons quote one piece of the text (a port,
// a character, an escape) between two fixed parts; a caller that must keep a
// secret out of its messages can show something else in its place.
struct URLRefusal {
  std::string_view before;
  std::string_view piece{};  // a view into the text that was read
  std::string_view after{};
  bool quotes = false;

  static URLRefusal Quoting(std::string_view before, std::string_view piece, std::string_view after = {}) {
    return {before, piece, after, true};
  }
  // The reason, with `shown` quoted where the piece stands.
  std::string Text(std::string_view shown) const;
  std::string Text() const { return Text(piece); }
};

// Reads `text` as a URL; a refusal's piece points into `text`.
std::expected<URL, URLRefusal> ReadURL(std::string_view text);

// Where a password may stand in the text of a URL, whether or not the text
// parses, for keeping it out of every message. The user information starts
// after "scheme://" or, without those two slashes after the first colon, at
// the start of the text; the span runs from the first colon in it to the
// last "@" of the whole text. A password holding an unescaped "/", "?", "#"
// or "@" reads to the grammar as host, port, path, query or fragment, and
// the span still covers it: it may take in more than the password, never
// less. One rule for the broker's URL and the API's.
struct URLSecret {
  bool found = false;  // no colon before the last "@": nothing to hide
  std::size_t begin = 0;
  std::size_t end = 0;

  static URLSecret In(std::string_view text);
  // Whether `piece`, a view into the text the span was found in, touches it.
  bool Touches(std::string_view text, std::string_view piece) const;
  // `text` with the span shown as "***".
  std::string Masked(std::string_view text) const;
};

// ReadURL with refusals as errors reading "parse <quoted url>: <reason>",
// the URL masked by URLSecret, and so is the piece a reason quotes where it
// touches the span.
Result<URL> ParseURL(std::string_view text);

// `text` masked by URLSecret: how any text shows a URL.
std::string RedactURLText(std::string_view text);

// `text` percent-decoded as one key or value of a form-encoded query ("+"
// reads as a space); nothing when an escape is broken.
std::optional<std::string> QueryUnescape(std::string_view text);

}  // namespace base
