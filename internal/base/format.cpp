#include "internal/base/format.h"

#include <charconv>
#include <cmath>

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHexEscape(std::string& out, char prefix, std::uint32_t value, int digits) {
  out += '\\';
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

void AppendInteger(std::string& out, auto value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

}  // namespace

DecodedRune DecodeUtf8(std::string_view text) {
  if (text.empty()) return {0, 0};
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t length;
  char32_t rune;
  char32_t minimum;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, rune = b0 & 0x1F, minimum = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, rune = b0 & 0x0F, minimum = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, rune = b0 & 0x07, minimum = 0x10000;
  } else {
    return {0, 0};
  }
  if (text.size() < length) return {0, 0};
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    rune = (rune << 6) | (b & 0x3F);
  }
  if (rune < minimum || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return {0, 0};
  return {rune, length};
}

void AppendUtf8(std::string& out, char32_t rune) {
  if (rune < 0x80) {
    out += static_cast<char>(rune);
  } else if (rune < 0x800) {
    out += static_cast<char>(0xC0 | (rune >> 6));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    out += static_cast<char>(0xE0 | (rune >> 12));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (rune >> 18));
    out += static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  }
}

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    const DecodedRune decoded = DecodeUtf8(text);
    if (decoded.length == 0) {
      AppendHexEscape(out, 'x', static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    const char32_t rune = decoded.rune;
    if (rune == '"' || rune == '\\') {
      out += '\\';
      out += static_cast<char>(rune);
    } else if (IsPrintable(rune)) {
      out.append(text.substr(0, decoded.length));
    } else {
      switch (rune) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (rune < 0x20 || rune == 0x7F) {
            AppendHexEscape(out, 'x', rune, 2);
          } else if (rune < 0x10000) {
            AppendHexEscape(out, 'u', rune, 4);
          } else {
            AppendHexEscape(out, 'U', rune, 8);
          }
      }
    }
    text.remove_prefix(decoded.length);
  }
  out += '"';
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendQuoted(out, text);
  return out;
}

void AppendFixed2(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  // to_chars with a precision rounds the exact binary value, ties to even.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
  out.append(buffer, end);
}

std::string FormatFixed2(double value) {
  std::string out;
  AppendFixed2(out, value);
  return out;
}

std::string FormatList(std::string_view format, std::initializer_list<FormatArg> args,
                       const Error** wrapped) {
  std::string out;
  out.reserve(format.size() + 32);
  auto next = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    if (format[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    std::size_t verb_length = 1;
    if (format.substr(i + 1, 3) == ".2f") verb_length = 3;
    const std::string_view verb = format.substr(i + 1, verb_length);
    if (next == args.end()) {
      out += '%';
      out.append(verb);
      i += verb_length;
      continue;
    }
    const FormatArg& arg = *next++;
    switch (arg.kind()) {
      case FormatArg::Kind::kText:
        if (verb == "q") {
          AppendQuoted(out, arg.text());
        } else {
          out.append(arg.text());
        }
        break;
      case FormatArg::Kind::kSigned:
        AppendInteger(out, arg.signed_value());
        break;
      case FormatArg::Kind::kUnsigned:
        AppendInteger(out, arg.unsigned_value());
        break;
      case FormatArg::Kind::kDouble:
        AppendFixed2(out, arg.double_value());
        break;
      case FormatArg::Kind::kError:
        if (verb == "q") {
          AppendQuoted(out, arg.error().Text());
        } else {
          out.append(arg.error().Text());
        }
        if (verb == "w" && wrapped != nullptr) *wrapped = &arg.error();
        break;
    }
    i += verb_length;
  }
  return out;
}

}  // namespace base
