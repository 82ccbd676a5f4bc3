// ASCII-only text helpers. Schemes, host names, header names and hex digits
// are ASCII whatever the locale, so none of these consults it.
#pragma once

#include <string>
#include <string_view>

namespace base {

constexpr char ToLowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string LowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ToLowerASCII(c);
  return out;
}

constexpr bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLowerASCII(a[i]) != ToLowerASCII(b[i])) return false;
  }
  return true;
}

// The value of one hex digit, or -1 for any other byte.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace base
