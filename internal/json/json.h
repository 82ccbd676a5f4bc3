// Strict JSON (RFC 8259, no extensions): a pull reader that checks the
// syntax as it goes and names the place of the first fault, and the pieces
// of a compact writer. It knows nothing of what the documents mean.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace json {

// Arrays and objects nest at most this deep, the outermost counting as 1.
inline constexpr int kMaxDepth = 10000;

enum class Token : std::uint8_t {
  kBeginObject,
  kEndObject,
  kBeginArray,
  kEndArray,
  kKey,     // an object member's key; text() is its content as written
  kString,  // text() is the content between the quotes, as written
  kNumber,  // text() is the literal as written
  kTrue,
  kFalse,
  kNull,
  kEnd,    // the one value is complete and only whitespace followed it
  kError,  // a syntax error; error() tells which and where
};

// Reads one JSON text token by token, in a single pass. Every byte is
// checked before it is handed out, so the first syntax error in document
// order is the one reported, and once kError or kEnd has been returned the
// reader keeps returning it. The reader refers to `text` and must not
// outlive it; it never allocates.
class Reader {
 public:
  explicit Reader(std::string_view text) noexcept : text_(text) {}

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  Token Next() noexcept;

  // After kBeginObject or kBeginArray: reads up to and including the
  // matching end, checking everything in between. False on a syntax error.
  bool SkipContainer() noexcept;

  // The content of the last kKey, kString or kNumber token.
  std::string_view text() const noexcept { return token_; }
  // Whether that string's content is its own text: no escape and no byte
  // outside ASCII, so no unescaping and no UTF-8 repair is needed.
  bool plain() const noexcept { return plain_; }
  // Open arrays and objects.
  int depth() const noexcept { return depth_; }

  // The syntax error after kError: "unexpected end of JSON input" or
  // "invalid character 'c' <place>".
  base::Error error() const;

 private:
  enum class State : std::uint8_t {
    kTopValue,     // before the document's value
    kArrayFirst,   // after '[': a value or ']'
    kArrayNext,    // after ',' in an array: a value
    kObjectFirst,  // after '{': a key or '}'
    kObjectNext,   // after ',' in an object: a key
    kAfterKey,     // after a key: ':' and a value
    kAfterValue,   // after a value: ',' or the container's end, or the end
    kDone,
    kFailed,
  };

  Token Value() noexcept;
  Token Key() noexcept;
  Token Open(bool object) noexcept;
  Token Close() noexcept;
  Token ScanString() noexcept;
  Token ScanNumber() noexcept;
  Token ScanLiteral(std::string_view word, Token token) noexcept;
  bool SkipSpace() noexcept;  // false at the end of the text
  Token Fail(const char* place) noexcept;        // at the current byte, or ' ' at the end
  Token Fail(const char* place, char expecting) noexcept;
  Token FailEnd() noexcept;                       // "unexpected end of JSON input"

  bool InObject() const noexcept {
    const int level = depth_ - 1;
    return (kinds_[level / 64] >> (level % 64)) & 1;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string_view token_;
  State state_ = State::kTopValue;
  bool plain_ = true;
  int depth_ = 0;

  // Where the reading failed: the offending byte (-1 for the end of the
  // input), the place phrase, and for a misspelt literal the letter due.
  int error_byte_ = 0;
  const char* error_place_ = nullptr;
  char error_expecting_ = 0;

  // One bit per open level: set for an object, clear for an array. Left
  // uninitialised: each word is written whole when its first level opens.
  std::uint64_t kinds_[(kMaxDepth + 63) / 64];
};

// Appends the text a string token's content stands for: escapes resolved,
// a surrogate escape that is not half of a pair read as U+FFFD, and every
// byte outside a well-formed UTF-8 sequence replaced by U+FFFD. `raw` must
// be content the Reader accepted.
void AppendUnescaped(std::string& out, std::string_view raw, bool plain);

// Which of `names` an object key stands for: the one equal to the unescaped
// key, else the first whose simple Unicode case folding equals the key's
// (so U+017F matches s and U+212A matches k); -1 when none does. The names
// must be ASCII and no longer than 64 bytes.
int MatchKey(std::string_view raw_key, bool plain, std::span<const std::string_view> names);

enum class NumberStatus : std::uint8_t { kOk, kOutOfRange };

// The nearest double to a number literal the Reader accepted, halfway cases
// to even. A value that rounds to zero reads as a zero of the literal's
// sign; one whose magnitude rounds past the largest finite double is
// kOutOfRange and leaves `value` unchanged.
NumberStatus ParseNumber(std::string_view literal, double& value) noexcept;

// `text` as a JSON string in double quotes. Escaped: '"', '\\', the control
// characters, '<', '>', '&', U+2028 and U+2029; every byte outside a
// well-formed UTF-8 sequence is written as \ufffd. Everything else, '/',
// U+007F and non-ASCII characters included, is written unchanged.
void AppendString(std::string& out, std::string_view text);

// The shortest digits that read back as `value`, in the number form of
// ECMAScript's Number::toString (60, 0.1, 1e+21, 1.5e-7), with negative zero
// as -0. NaN and the infinities are refused with
// "json: unsupported value: NaN" / "+Inf" / "-Inf" and nothing is appended.
base::Status AppendNumber(std::string& out, double value);

}  // namespace json
