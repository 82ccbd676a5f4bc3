#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "internal/base/format.h"
#include "internal/json/json.h"

namespace json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes written as they are inside a string.
constexpr std::array<bool, 256> kSafe = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) table[c] = true;
  table['"'] = table['\\'] = false;
  // Kept out so that the body can be embedded in HTML as it is.
  table['<'] = table['>'] = table['&'] = false;
  return table;
}();

void AppendEscapedAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
      const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escape, sizeof escape);
    }
  }
}

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet appended
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (kSafe[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(text.data() + run, i - run);
      AppendEscapedAscii(out, c);
      run = ++i;
      continue;
    }
    const base::DecodedRune decoded = base::DecodeUtf8(text.substr(i));
    if (decoded.length != 0 && decoded.rune != 0x2028 && decoded.rune != 0x2029) {
      i += decoded.length;
      continue;
    }
    out.append(text.data() + run, i - run);
    if (decoded.length == 0) {
      out += "\\ufffd";
      ++i;
    } else {
      // Line and paragraph separators end a line in JavaScript source.
      out += decoded.rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += decoded.length;
    }
    run = i;
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

base::Status AppendNumber(std::string& out, double value) {
  if (std::isnan(value)) return base::Fail("json: unsupported value: NaN");
  if (std::isinf(value)) return base::Fail(value > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  if (value == 0) {
    out += std::signbit(value) ? "-0" : "0";
    return {};
  }
  // The shortest round-trip digits come from to_chars in its scientific
  // form ("-d.ddde+XX"); the layout is then ECMAScript's.
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const char* p = buffer;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[20];
  int count = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[count++] = *p;
  }
  ++p;  // 'e'
  const bool negative_exponent = *p++ == '-';
  int exponent = 0;
  for (; p < result.ptr; ++p) exponent = exponent * 10 + (*p - '0');
  if (negative_exponent) exponent = -exponent;

  // n: the position of the decimal point relative to the digits.
  const int n = exponent + 1;
  if (n >= -5 && n <= 21) {
    if (count <= n) {
      out.append(digits, static_cast<std::size_t>(count));
      out.append(static_cast<std::size_t>(n - count), '0');
    } else if (n > 0) {
      out.append(digits, static_cast<std::size_t>(n));
      out += '.';
      out.append(digits + n, static_cast<std::size_t>(count - n));
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-n), '0');
      out.append(digits, static_cast<std::size_t>(count));
    }
    return {};
  }
  out += digits[0];
  if (count > 1) {
    out += '.';
    out.append(digits + 1, static_cast<std::size_t>(count - 1));
  }
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  char exponent_digits[8];
  const auto written = std::to_chars(exponent_digits, exponent_digits + sizeof exponent_digits, exponent < 0 ? -exponent : exponent);
  out.append(exponent_digits, written.ptr);
  return {};
}

}  // namespace json
