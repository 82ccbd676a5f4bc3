// URLs as the client reads them: the refusals, the request target, the Host
// value and the printable form (password shown as "***").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace http {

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

// Reads `text` as a URL. Refusals read "parse <quoted url>: <reason>"; the
// URL in the text has its password shown as "***".
base::Result<URL> ParseURL(std::string_view text);

// `text` with the password of its user information, if it has one that can
// be found, shown as "***". For texts that may not parse.
std::string RedactURLText(std::string_view text);

// A host name with non-ASCII letters in its ASCII (IDNA) form.
base::Result<std::string> ToASCIIName(const std::string& name);

// Percent-decodes user information parts; exposed for the proxy settings.
std::string BasicCredentials(std::string_view user, std::string_view password);

}  // namespace http
