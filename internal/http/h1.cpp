/*
 * Two writers append request bytes to the caller's string and keep no state, while the reader
 * gathers response bytes across calls. Feed adds to one buffer, Parse looks there for the empty
 * line that ends a head, and ParseHead turns the lines before it into fields. An interim head is
 * cut from the buffer and the search goes on in what is left, so one Feed can pass several heads.
 * After kDone the buffer still holds the head just read, so Reset must come before the next
 * response's bytes.
 */
#include "internal/http/h1.h"

#include <charconv>

#include "internal/base/ascii.h"
#include "internal/base/format.h"

namespace http::h1 {
namespace {

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether the comma-separated `list` holds `token` (any case).
bool HasToken(std::string_view list, std::string_view token) {
  // With "keep-alive, Close" and the token "close", the first round compares "keep-alive", the
  // second "Close" with its blank trimmed, which matches. An empty list holds nothing.
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (base::EqualFoldASCII(TrimBlanks(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

}  // namespace

void WriteRequest(std::string& out, const RequestHead& head, const std::string* body) {
  out.append(head.method).append(" ").append(head.target).append(" HTTP/1.1\r\n");
  AppendField(out, "Host", head.host);
  AppendField(out, "User-Agent", head.user_agent);
  if (head.header != nullptr) {
    for (const auto& [name, value] : *head.header) AppendField(out, name, value);
  }
  if (!head.authorization.empty()) AppendField(out, "Authorization", head.authorization);
  if (!head.referer.empty()) AppendField(out, "Referer", head.referer);
  if (!head.proxy_authorization.empty()) AppendField(out, "Proxy-Authorization", head.proxy_authorization);
  AppendField(out, "Accept-Encoding", "gzip");
  // An empty body is not the same as none: a pointer to an empty string still sends
  // "Content-Length: 0".
  if (body != nullptr) {
    // A 64-bit size has at most 20 digits, so the conversion cannot run out of room and its error
    // code is ignored.
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, body->size());
    (void)ec;
    AppendField(out, "Content-Length", std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }
  out.append("\r\n");
  if (body != nullptr) out.append(*body);
}

void WriteConnect(std::string& out, std::string_view authority, std::string_view user_agent,
                  std::string_view proxy_authorization) {
  out.append("CONNECT ").append(authority).append(" HTTP/1.1\r\n");
  AppendField(out, "Host", authority);
  AppendField(out, "User-Agent", user_agent);
  if (!proxy_authorization.empty()) AppendField(out, "Proxy-Authorization", proxy_authorization);
  out.append("\r\n");
}

bool ResponseHead::Reusable() const {
  // A 204 or 304 that claims a chunked body frames itself wrongly: whatever
  // follows it cannot be trusted to be the next answer.
  if (version != 11 || close || chunked || status < 200) return false;
  // An unknown length is -1, so it fails this test and the connection is closed.
  return status == 204 || status == 304 || content_length == 0;
}

void ResponseReader::Reset() {
  buffer_.clear();
  scanned_ = 0;
  total_ = 0;
  interim_ = 0;
  started_ = false;
  head_ = ResponseHead{};
}

base::Result<ResponseReader::Step> ResponseReader::Feed(std::string_view bytes) {
  // An empty feed doesn't count, so Started() tells an answer cut short from one that never began;
  // Pool::Hop picks its error text by that.
  if (!bytes.empty()) started_ = true;
  buffer_.append(bytes);
  return Parse();
}

base::Result<ResponseReader::Step> ResponseReader::Parse() {
  for (;;) {
    // The head ends at the first empty line (CRLF CRLF, or bare LFs).
    std::size_t end = std::string::npos;
    std::size_t after = 0;
    // Only new bytes are scanned, but the tests below look back into older ones, so an ending
    // split between feeds is still found: after "\r\n\r", a lone "\n" completes it.
    for (std::size_t i = scanned_; i < buffer_.size(); ++i) {
      if (buffer_[i] != '\n') continue;
      if (i >= 1 && buffer_[i - 1] == '\n') {
        end = i - 1;
        after = i + 1;
        break;
      }
      // In "HTTP/1.1 200 OK\r\n\r\n" the match comes at i = 18, so end is 16 and after is 19. The
      // head keeps its last '\r', which next_line strips.
      if (i >= 2 && buffer_[i - 1] == '\r' && buffer_[i - 2] == '\n') {
        end = i - 2;
        after = i + 1;
        break;
      }
    }
    if (end == std::string::npos) {
      scanned_ = buffer_.size();
      if (total_ + buffer_.size() > kMaxHeadBytes) {
        return base::Fail("server response headers too large");
      }
      return Step::kMore;
    }
    // A head that arrives whole never met the check above. Counting up to `after` leaves out body
    // bytes that came in the same feed.
    if (total_ + after > kMaxHeadBytes) {
      return base::Fail("server response headers too large");
    }
    // Starts afresh for each head, or fields of an interim answer would leak into the final one.
    head_ = ResponseHead{};
    if (auto parsed = ParseHead(std::string_view(buffer_).substr(0, end)); !parsed) return base::Fail(parsed.error());
    // 101 counts as final, since what follows it is no longer an HTTP/1.1 answer.
    if (head_.status >= 100 && head_.status < 200 && head_.status != 101) {
      if (++interim_ > kMaxInterim) return base::Fail("http: too many 1xx informational responses");
      total_ += after;
      // What remains has not been scanned as a head of its own, so the scan restarts at 0. The
      // next head may already be there, hence another round before asking for more bytes.
      buffer_.erase(0, after);
      scanned_ = 0;
      continue;
    }
    return Step::kDone;
  }
}

base::Status ResponseReader::ParseHead(std::string_view head) {
  auto next_line = [&head]() {
    const auto newline = head.find('\n');
    std::string_view line = head.substr(0, newline);
    // The last line has no newline after it; taking everything then empties `head`, which ends the
    // field loop.
    head.remove_prefix(newline == std::string_view::npos ? head.size() : newline + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  const std::string_view status_line = next_line();
  // "HTTP/1.1 201 Created": the version, a blank, three digits, then an
  // optional reason.
  const auto space = status_line.find(' ');
  if (space == std::string_view::npos) {
    return base::Fail("malformed HTTP response " + base::Quote(std::string(status_line)));
  }
  const std::string_view version = status_line.substr(0, space);
  if (version == "HTTP/1.1") {
    head_.version = 11;
  } else if (version == "HTTP/1.0") {
    head_.version = 10;
  } else {
    return base::Fail("malformed HTTP version " + base::Quote(std::string(version)));
  }
  std::string_view code = status_line.substr(space + 1);
  // The reason may be missing: for "HTTP/1.1 204" find gives npos and the whole rest is the code.
  code = code.substr(0, code.find(' '));
  // Three digits, the first from 1 to 9: no status below 100.
  if (code.size() != 3 || code[0] < '1' || code[0] > '9' || !IsDigit(code[1]) || !IsDigit(code[2])) {
    return base::Fail("malformed HTTP status code " + base::Quote(std::string(code)));
  }
  head_.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  bool keep_alive = false;
  bool seen_length = false;
  while (!head.empty()) {
    const std::string_view line = next_line();
    if (line.empty()) continue;
    // A folded continuation of the field before: nothing we read spans one.
    if (line.front() == ' ' || line.front() == '\t') continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return base::Fail("malformed MIME header line: " + std::string(line));
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = TrimBlanks(line.substr(colon + 1));
    if (base::EqualFoldASCII(name, "content-length")) {
      long long n = 0;
      bool ok = !value.empty();
      for (const char c : value) {
        // Checked before multiplying: n is at most 2^50 here, so n * 10 + 9 stays far below the
        // limit of long long.
        if (!IsDigit(c) || n > (1LL << 50)) {
          ok = false;
          break;
        }
        n = n * 10 + (c - '0');
      }
      // One that cannot be read, or two that disagree, leave the length
      // unknown: the connection goes, rather than read a body as the next
      // answer.
      const long long length = ok ? n : -1;
      // Two equal lengths stand, while 0 followed by 5 gives -1. Once -1, it stays so, as no later
      // valid length can equal it.
      if (!head_.chunked) head_.content_length = seen_length && head_.content_length != length ? -1 : length;
      seen_length = true;
    } else if (base::EqualFoldASCII(name, "transfer-encoding")) {
      // Any value counts as chunked, and the order of the two fields doesn't matter: an earlier
      // length is wiped here, a later one is ignored above.
      head_.chunked = true;
      head_.content_length = -1;
    } else if (base::EqualFoldASCII(name, "location")) {
      // The first Location wins, even an empty one. It is copied because `value` points into the
      // buffer.
      if (!head_.has_location) {
        head_.has_location = true;
        head_.location.assign(value);
      }
    } else if (base::EqualFoldASCII(name, "connection")) {
      // The field may repeat and its tokens add up; on HTTP/1.1 "close" wins over "keep-alive".
      if (HasToken(value, "close")) head_.close = true;
      if (HasToken(value, "keep-alive")) keep_alive = true;
    }
  }
  if (head_.version == 10 && !keep_alive) head_.close = true;
  return {};
}

}  // namespace http::h1
