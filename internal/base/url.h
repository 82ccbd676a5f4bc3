// The one URL reader of the system, for the API's URL and the broker's: the
// grammar, its refusals, the request target, host and port, the printable
// form (password shown as "***") and references resolved against a URL.
#pragma once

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
  // String() with the password, if any, shown as "***".
  std::string Redacted() const;
  // The URL without user information and fragment (what a Referer holds).
  std::string WithoutUserAndFragment() const;

  // `ref` resolved against this URL.
  URL ResolveReference(const URL& ref) const;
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

// ReadURL with refusals as errors reading "parse <quoted url>: <reason>",
// the URL with its password shown as "***".
Result<URL> ParseURL(std::string_view text);

// `text` with the password of its user information, if it has one that can
// be found, shown as "***". For texts that may not parse.
std::string RedactURLText(std::string_view text);

// `text` percent-decoded as one key or value of a form-encoded query ("+"
// reads as a space); nothing when an escape is broken.
std::optional<std::string> QueryUnescape(std::string_view text);

}  // namespace base
