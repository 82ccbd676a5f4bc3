#include <array>
#include <charconv>
#include <cstdint>
#include <system_error>

#include "internal/base/ascii.h"
#include "internal/base/format.h"
#include "internal/json/json.h"

namespace json {
namespace {

// What a byte means inside a string literal.
enum ByteClass : std::uint8_t { kPlain, kQuote, kBackslash, kControl, kHigh };

constexpr std::array<std::uint8_t, 256> kStringClass = [] {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20) {
      table[c] = kControl;
    } else if (c >= 0x80) {
      table[c] = kHigh;
    } else {
      table[c] = kPlain;
    }
  }
  table['"'] = kQuote;
  table['\\'] = kBackslash;
  return table;
}();

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

constexpr bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The offending byte between single quotes, as the error texts show it: a
// byte of 0x80 or more stands for the character with that code point.
void AppendQuotedByte(std::string& out, unsigned char byte) {
  if (byte == '\'') {
    out += "'\\''";
    return;
  }
  std::string utf8;
  base::AppendUtf8(utf8, byte);
  out += '\'';
  if (base::IsPrintable(byte)) {
    out += utf8;
  } else {
    const std::string quoted = base::Quote(utf8);
    out.append(quoted, 1, quoted.size() - 2);
  }
  out += '\'';
}

// Four hex digits the Reader has already checked.
char32_t Hex4(std::string_view raw, std::size_t at) {
  char32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 4) | static_cast<char32_t>(base::HexDigitValue(raw[at + i]));
  return value;
}

constexpr char32_t kReplacement = 0xFFFD;

// The character at raw[i] of a checked string literal's content, i moved
// past it: an escape, a well-formed UTF-8 sequence, or U+FFFD for a byte
// that is neither.
char32_t NextRune(std::string_view raw, std::size_t& i) {
  const auto c = static_cast<unsigned char>(raw[i]);
  if (c == '\\') {
    const char escape = raw[i + 1];
    i += 2;
    switch (escape) {
      case 'b': return '\b';
      case 'f': return '\f';
      case 'n': return '\n';
      case 'r': return '\r';
      case 't': return '\t';
      case 'u': break;
      default: return static_cast<unsigned char>(escape);  // '"', '\\', '/'
    }
    char32_t rune = Hex4(raw, i);
    i += 4;
    if (rune < 0xD800 || rune > 0xDFFF) return rune;
    // Only a high half directly followed by a low half makes a character;
    // otherwise the escape after it is read on its own.
    if (rune <= 0xDBFF && i + 6 <= raw.size() && raw[i] == '\\' && raw[i + 1] == 'u') {
      const char32_t low = Hex4(raw, i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 6;
        return 0x10000 + ((rune - 0xD800) << 10) + (low - 0xDC00);
      }
    }
    return kReplacement;
  }
  if (c < 0x80) {
    ++i;
    return c;
  }
  const base::DecodedRune decoded = base::DecodeUtf8(raw.substr(i));
  if (decoded.length == 0) {
    ++i;
    return kReplacement;
  }
  i += decoded.length;
  return decoded.rune;
}

// The smallest member of a character's simple case-folding orbit, for the
// characters whose orbit holds an ASCII character; 0x80 (never an ASCII
// fold) for every other non-ASCII character.
constexpr unsigned char FoldToAscii(char32_t rune) {
  if (rune >= 'a' && rune <= 'z') return static_cast<unsigned char>(rune - 'a' + 'A');
  if (rune < 0x80) return static_cast<unsigned char>(rune);
  if (rune == 0x017F) return 'S';  // LATIN SMALL LETTER LONG S
  if (rune == 0x212A) return 'K';  // KELVIN SIGN
  return 0x80;
}

}  // namespace

bool Reader::SkipSpace() noexcept {
  while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
  return pos_ < text_.size();
}

Token Reader::Fail(const char* place) noexcept {
  error_byte_ = pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : ' ';
  error_place_ = place;
  error_expecting_ = 0;
  state_ = State::kFailed;
  return Token::kError;
}

Token Reader::Fail(const char* place, char expecting) noexcept {
  Fail(place);
  error_expecting_ = expecting;
  return Token::kError;
}

Token Reader::FailEnd() noexcept {
  error_byte_ = -1;
  state_ = State::kFailed;
  return Token::kError;
}

Token Reader::Next() noexcept {
  switch (state_) {
    case State::kTopValue:
    case State::kArrayNext:
      return Value();
    case State::kArrayFirst:
      if (!SkipSpace()) return FailEnd();
      if (text_[pos_] == ']') return Close();
      return Value();
    case State::kObjectFirst:
      if (!SkipSpace()) return FailEnd();
      if (text_[pos_] == '}') return Close();
      return Key();
    case State::kObjectNext:
      return Key();
    case State::kAfterKey:
      if (!SkipSpace()) return FailEnd();
      if (text_[pos_] != ':') return Fail("after object key");
      ++pos_;
      return Value();
    case State::kAfterValue: {
      const bool more = SkipSpace();
      if (depth_ == 0) {
        if (more) return Fail("after top-level value");
        state_ = State::kDone;
        return Token::kEnd;
      }
      if (!more) return FailEnd();
      const char c = text_[pos_];
      if (InObject()) {
        if (c == '}') return Close();
        if (c != ',') return Fail("after object key:value pair");
        ++pos_;
        state_ = State::kObjectNext;
        return Key();
      }
      if (c == ']') return Close();
      if (c != ',') return Fail("after array element");
      ++pos_;
      state_ = State::kArrayNext;
      return Value();
    }
    case State::kDone:
      return Token::kEnd;
    case State::kFailed:
      break;
  }
  return Token::kError;
}

bool Reader::SkipContainer() noexcept {
  const int outer = depth_ - 1;
  while (depth_ > outer) {
    if (Next() == Token::kError) return false;
  }
  return true;
}

Token Reader::Value() noexcept {
  if (!SkipSpace()) return FailEnd();
  switch (text_[pos_]) {
    case '{':
      return Open(true);
    case '[':
      return Open(false);
    case '"': {
      const Token token = ScanString();
      if (token == Token::kError) return token;
      state_ = State::kAfterValue;
      return Token::kString;
    }
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return ScanNumber();
    case 't':
      return ScanLiteral("true", Token::kTrue);
    case 'f':
      return ScanLiteral("false", Token::kFalse);
    case 'n':
      return ScanLiteral("null", Token::kNull);
    default:
      return Fail("looking for beginning of value");
  }
}

Token Reader::Key() noexcept {
  if (!SkipSpace()) return FailEnd();
  if (text_[pos_] != '"') return Fail("looking for beginning of object key string");
  const Token token = ScanString();
  if (token == Token::kError) return token;
  state_ = State::kAfterKey;
  return Token::kKey;
}

Token Reader::Open(bool object) noexcept {
  if (depth_ == kMaxDepth) return Fail("exceeded max depth");
  // The first level of a word writes the whole word, so no bit is ever read
  // before it has been written.
  std::uint64_t& word = kinds_[depth_ / 64];
  const std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
  if (depth_ % 64 == 0) {
    word = object ? bit : 0;
  } else if (object) {
    word |= bit;
  } else {
    word &= ~bit;
  }
  ++depth_;
  ++pos_;
  state_ = object ? State::kObjectFirst : State::kArrayFirst;
  return object ? Token::kBeginObject : Token::kBeginArray;
}

Token Reader::Close() noexcept {
  const bool object = InObject();
  --depth_;
  ++pos_;
  state_ = State::kAfterValue;
  return object ? Token::kEndObject : Token::kEndArray;
}

Token Reader::ScanString() noexcept {
  const std::size_t size = text_.size();
  const char* data = text_.data();
  const std::size_t start = ++pos_;
  std::size_t i = start;
  bool plain = true;
  while (i < size) {
    while (kStringClass[static_cast<unsigned char>(data[i])] == kPlain) {
      if (++i == size) return FailEnd();
    }
    switch (kStringClass[static_cast<unsigned char>(data[i])]) {
      case kPlain:
        continue;
      case kHigh:
        plain = false;
        ++i;
        continue;
      case kQuote:
        token_ = text_.substr(start, i - start);
        plain_ = plain;
        pos_ = i + 1;
        return Token::kString;
      case kControl:
        pos_ = i;
        return Fail("in string literal");
      case kBackslash:
        break;
    }
    plain = false;
    if (++i == size) return FailEnd();
    switch (data[i]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++i;
        continue;
      case 'u':
        break;
      default:
        pos_ = i;
        return Fail("in string escape code");
    }
    for (int digit = 0; digit < 4; ++digit) {
      if (++i == size) return FailEnd();
      if (base::HexDigitValue(data[i]) < 0) {
        pos_ = i;
        return Fail("in \\u hexadecimal character escape");
      }
    }
    ++i;
  }
  return FailEnd();
}

// A number that stops right after its minus sign, decimal point, exponent
// letter or exponent sign fails as if a space followed (Fail at the end of
// the text shows ' ').
Token Reader::ScanNumber() noexcept {
  const std::size_t size = text_.size();
  const std::size_t start = pos_;
  auto at_digit = [&] { return pos_ < size && IsDigit(text_[pos_]); };
  if (text_[pos_] == '-') {
    ++pos_;
    if (!at_digit()) return Fail("in numeric literal");
  }
  if (text_[pos_] == '0') {
    ++pos_;
  } else {
    while (at_digit()) ++pos_;
  }
  if (pos_ < size && text_[pos_] == '.') {
    ++pos_;
    if (!at_digit()) return Fail("after decimal point in numeric literal");
    while (at_digit()) ++pos_;
  }
  if (pos_ < size && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < size && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!at_digit()) return Fail("in exponent of numeric literal");
    while (at_digit()) ++pos_;
  }
  token_ = text_.substr(start, pos_ - start);
  state_ = State::kAfterValue;
  return Token::kNumber;
}

// A misspelt literal, or one cut short by the end of the text, fails at the
// first letter that differs (a space when the text ended).
Token Reader::ScanLiteral(std::string_view word, Token token) noexcept {
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (pos_ + i >= text_.size() || text_[pos_ + i] != word[i]) {
      pos_ += i;
      return Fail(word.data(), word[i]);
    }
  }
  pos_ += word.size();
  state_ = State::kAfterValue;
  return token;
}

base::Error Reader::error() const {
  if (error_byte_ < 0) return base::Error("unexpected end of JSON input");
  std::string text = "invalid character ";
  AppendQuotedByte(text, static_cast<unsigned char>(error_byte_));
  text += ' ';
  if (error_expecting_ != 0) {
    text += "in literal ";
    text += error_place_;
    text += " (expecting '";
    text += error_expecting_;
    text += "')";
  } else {
    text += error_place_;
  }
  return base::Error(std::move(text));
}

void AppendUnescaped(std::string& out, std::string_view raw, bool plain) {
  if (plain) {
    out.append(raw);
    return;
  }
  std::size_t i = 0;
  while (i < raw.size()) {
    std::size_t run = i;
    while (run < raw.size() && kStringClass[static_cast<unsigned char>(raw[run])] == kPlain) ++run;
    out.append(raw.data() + i, run - i);
    i = run;
    if (i == raw.size()) break;
    const std::size_t begin = i;
    const char32_t rune = NextRune(raw, i);
    if (rune >= 0x80 && raw[begin] != '\\' && rune != kReplacement) {
      out.append(raw.data() + begin, i - begin);  // well-formed as it stands
    } else {
      base::AppendUtf8(out, rune);
    }
  }
}

int MatchKey(std::string_view raw_key, bool plain, std::span<const std::string_view> names) {
  if (plain) {
    // The key is its own text: no copy needed.
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (names[k] == raw_key) return static_cast<int>(k);
    }
    for (std::size_t k = 0; k < names.size(); ++k) {
      const std::string_view name = names[k];
      if (name.size() != raw_key.size()) continue;
      std::size_t j = 0;
      while (j < name.size() && FoldToAscii(static_cast<unsigned char>(name[j])) ==
                                    FoldToAscii(static_cast<unsigned char>(raw_key[j]))) {
        ++j;
      }
      if (j == name.size()) return static_cast<int>(k);
    }
    return -1;
  }
  constexpr std::size_t kLongest = 64;
  // The key unescaped (while it stays ASCII: names are) and folded, one
  // byte per character.
  char exact[kLongest];
  unsigned char folded[kLongest];
  std::size_t length = 0;
  bool ascii = true;
  std::size_t i = 0;
  while (i < raw_key.size()) {
    if (length == kLongest) return -1;
    const char32_t rune = NextRune(raw_key, i);
    if (rune >= 0x80) ascii = false;
    exact[length] = static_cast<char>(rune);
    folded[length] = FoldToAscii(rune);
    ++length;
  }
  if (ascii) {
    const std::string_view key(exact, length);
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (names[k] == key) return static_cast<int>(k);
    }
  }
  for (std::size_t k = 0; k < names.size(); ++k) {
    const std::string_view name = names[k];
    if (name.size() != length) continue;
    std::size_t j = 0;
    while (j < length && FoldToAscii(static_cast<unsigned char>(name[j])) == folded[j]) ++j;
    if (j == length) return static_cast<int>(k);
  }
  return -1;
}

NumberStatus ParseNumber(std::string_view literal, double& value) noexcept {
  const char* first = literal.data();
  const char* last = first + literal.size();
  double parsed = 0;
  const auto [end, ec] = std::from_chars(first, last, parsed);
  if (ec == std::errc()) {
    value = parsed;
    return NumberStatus::kOk;
  }
  // Out of range either way: the power of ten of the leading significant
  // digit tells a value too large from one that rounds to zero.
  const bool negative = *first == '-';
  const char* p = first + (negative ? 1 : 0);
  const char* digits = p;
  while (p < last && IsDigit(*p)) ++p;
  std::int64_t power = p - digits - 1;
  if (*digits == '0' && p < last && *p == '.') {
    power = 0;
    for (++p; p < last && IsDigit(*p);) {
      --power;
      if (*p++ != '0') break;
    }
  }
  while (p < last && *p != 'e' && *p != 'E') ++p;
  std::int64_t exponent = 0;
  if (p < last) {
    ++p;
    const bool exponent_negative = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    for (; p < last; ++p) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (*p - '0');
    }
    if (exponent_negative) exponent = -exponent;
  }
  if (power + exponent >= 0) return NumberStatus::kOutOfRange;
  value = negative ? -0.0 : 0.0;
  return NumberStatus::kOk;
}

}  // namespace json
