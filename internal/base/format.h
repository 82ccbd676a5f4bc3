// The few printf-like forms the system's texts use:
//   %s text unchanged, %d integer, %q quoted text, %v an error's text,
//   %w an error's text (Errorf keeps that error as the cause), %.2f a double
//   with two decimals, %% a percent sign.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace base {

class FormatArg {
 public:
  enum class Kind { kText, kSigned, kUnsigned, kDouble, kError };

  FormatArg(std::string_view text) : kind_(Kind::kText), text_(text) {}
  FormatArg(const std::string& text) : kind_(Kind::kText), text_(text) {}
  FormatArg(const char* text) : kind_(Kind::kText), text_(text) {}
  template <std::signed_integral T>
  FormatArg(T value) : kind_(Kind::kSigned), signed_(value) {}
  template <std::unsigned_integral T>
  FormatArg(T value) : kind_(Kind::kUnsigned), unsigned_(value) {}
  FormatArg(double value) : kind_(Kind::kDouble), double_(value) {}
  FormatArg(const Error& error) : kind_(Kind::kError), error_(&error) {}

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  std::int64_t signed_value() const { return signed_; }
  std::uint64_t unsigned_value() const { return unsigned_; }
  double double_value() const { return double_; }
  const Error& error() const { return *error_; }

 private:
  Kind kind_;
  std::string_view text_;
  std::int64_t signed_ = 0;
  std::uint64_t unsigned_ = 0;
  double double_ = 0;
  const Error* error_ = nullptr;
};

// Renders `format` with `args`; a verb without a matching argument is left
// as written. Returns the text and, through `wrapped`, the %w argument.
std::string FormatList(std::string_view format, std::initializer_list<FormatArg> args,
                       const Error** wrapped = nullptr);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return FormatList(format, {FormatArg(args)...});
}

// An error whose text is `format` rendered; a %w argument becomes its cause.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  const Error* wrapped = nullptr;
  std::string text = FormatList(format, {FormatArg(args)...}, &wrapped);
  if (wrapped != nullptr) return Error(std::move(text), *wrapped);
  return Error(std::move(text));
}

// `text` in double quotes with backslash escapes for '"', '\\' and every
// character that does not print; bytes outside well-formed UTF-8 show as \xNN.
std::string Quote(std::string_view text);
void AppendQuoted(std::string& out, std::string_view text);

// Plain decimal with exactly two fraction digits, rounded from the exact
// binary value with ties to even; "-0.00" keeps its sign; "+Inf", "-Inf", "NaN".
std::string FormatFixed2(double value);
void AppendFixed2(std::string& out, double value);

// Decodes one UTF-8 sequence at the start of `text`. Returns the code point
// and its length, or length 0 when the bytes are not well-formed UTF-8
// (overlong forms, surrogates and values past U+10FFFF included).
struct DecodedRune {
  char32_t rune;
  std::size_t length;
};
DecodedRune DecodeUtf8(std::string_view text);
void AppendUtf8(std::string& out, char32_t rune);

// Whether a code point is shown as itself in quoted texts: one assigned to a
// letter, mark, number, punctuation or symbol, or the ASCII space. Every
// other one (controls, format characters, other spaces, private use,
// unassigned code points) is escaped. Table in printable.cpp.
bool IsPrintable(char32_t rune);

}  // namespace base
