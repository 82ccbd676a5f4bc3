#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/json/json.h"

namespace json {
namespace {

using namespace std::string_literals;

// Reads the whole text; "" when it is well-formed, else the error's text.
std::string SyntaxError(std::string_view text) {
  Reader reader(text);
  for (;;) {
    switch (reader.Next()) {
      case Token::kEnd: return "";
      case Token::kError: return reader.error().Text();
      default: break;
    }
  }
}

TEST(ReaderTest, SyntaxErrorsNameTheCharacterAndItsPlace) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      // The input ends before the value is complete.
      {"", "unexpected end of JSON input"},
      {" \t\r\n ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"{\"a\"", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"{\"a\":1", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"[1", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"\"ab\\", "unexpected end of JSON input"},
      {"\"\\u12", "unexpected end of JSON input"},
      // ...except inside a literal or where a number needs more: reported as a space would be.
      {"t", "invalid character ' ' in literal true (expecting 'r')"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"fals", "invalid character ' ' in literal false (expecting 'e')"},
      {"nul", "invalid character ' ' in literal null (expecting 'l')"},
      {"[tr", "invalid character ' ' in literal true (expecting 'u')"},
      {"-", "invalid character ' ' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1e", "invalid character ' ' in exponent of numeric literal"},
      {"{\"a\":1E-", "invalid character ' ' in exponent of numeric literal"},
      // One case or more per place.
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\":}", "invalid character '}' looking for beginning of value"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {"/**/1", "invalid character '/' looking for beginning of value"},
      {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},
      {"\\", "invalid character '\\' looking for beginning of value"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\",1}", "invalid character ',' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{\"a\":1]", "invalid character ']' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1}", "invalid character '}' after array element"},
      {"[01]", "invalid character '1' after array element"},
      {"{}x", "invalid character 'x' after top-level value"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"truex", "invalid character 'x' after top-level value"},
      {"null,", "invalid character ',' after top-level value"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {"\"\x01\"", "invalid character '\\x01' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\'\"", "invalid character '\\'' in string escape code"},
      {"\"\\U0041\"", "invalid character 'U' in string escape code"},
      {"\"\\u12G4\"", "invalid character 'G' in \\u hexadecimal character escape"},
      {"\"\\u\"", "invalid character '\"' in \\u hexadecimal character escape"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"-.5", "invalid character '.' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"[1.]", "invalid character ']' after decimal point in numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"1E.5", "invalid character '.' in exponent of numeric literal"},
      {"tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"fxlse", "invalid character 'x' in literal false (expecting 'a')"},
      {"faxse", "invalid character 'x' in literal false (expecting 'l')"},
      {"falxe", "invalid character 'x' in literal false (expecting 's')"},
      {"falsx", "invalid character 'x' in literal false (expecting 'e')"},
      {"Null", "invalid character 'N' looking for beginning of value"},
      {"nxll", "invalid character 'x' in literal null (expecting 'u')"},
      {"nuxl", "invalid character 'x' in literal null (expecting 'l')"},
      {"nulx", "invalid character 'x' in literal null (expecting 'l')"},
      // How the character is shown: bytes from 0x80 stand for that code point.
      {"\x80", "invalid character '\\u0080' looking for beginning of value"},
      {"\xFF", "invalid character '\xC3\xBF' looking for beginning of value"},
      {"\x7F", "invalid character '\\x7f' looking for beginning of value"},
      {"\xC3\xA9", "invalid character '\xC3\x83' looking for beginning of value"},
      {"\"\x00\""s, "invalid character '\\x00' in string literal"},
      // The first fault in document order wins.
      {"[1,]x", "invalid character ']' looking for beginning of value"},
      // Well-formed texts.
      {" {\"a\" : [1, -0.5e+3, \"x\", true, false, null, {}], \"b\": {\"c\": []}} ", ""},
      {"-0", ""},
      {"0.0e-0", ""},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\uD83D\\uDE00\"", ""},
      {"\"\x7F\xFF\"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SyntaxError(c.text), c.error) << "text: " << c.text;
  }
}

TEST(ReaderTest, TokensCarryTheirTextAsWritten) {
  const std::string_view text = R"( {"a\n":[12.5e-1,"x\u0041",true,false,null,{}],"é":-0 } )";
  Reader reader(text);
  struct Expected {
    Token token;
    std::string_view text;
    bool plain;
    int depth;
  };
  const Expected expected[] = {
      {Token::kBeginObject, "", true, 1}, {Token::kKey, "a\\n", false, 1},
      {Token::kBeginArray, "", false, 2}, {Token::kNumber, "12.5e-1", false, 2},
      {Token::kString, "x\\u0041", false, 2}, {Token::kTrue, "", false, 2},
      {Token::kFalse, "", false, 2},       {Token::kNull, "", false, 2},
      {Token::kBeginObject, "", false, 3}, {Token::kEndObject, "", false, 2},
      {Token::kEndArray, "", false, 1},    {Token::kKey, "é", false, 1},
      {Token::kNumber, "-0", false, 1},    {Token::kEndObject, "", false, 0},
      {Token::kEnd, "", false, 0},         {Token::kEnd, "", false, 0},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(static_cast<int>(e.token));
    ASSERT_EQ(reader.Next(), e.token);
    if (e.token == Token::kKey || e.token == Token::kString || e.token == Token::kNumber) {
      EXPECT_EQ(reader.text(), e.text);
      if (e.token != Token::kNumber) {
        EXPECT_EQ(reader.plain(), e.plain);
      }
    }
    EXPECT_EQ(reader.depth(), e.depth);
  }

  Reader plain(R"("plain text")");
  ASSERT_EQ(plain.Next(), Token::kString);
  EXPECT_TRUE(plain.plain());
  EXPECT_EQ(plain.text(), "plain text");
}

TEST(ReaderTest, StaysFailedAfterAnError) {
  Reader reader("[1,]");
  EXPECT_EQ(reader.Next(), Token::kBeginArray);
  EXPECT_EQ(reader.Next(), Token::kNumber);
  EXPECT_EQ(reader.Next(), Token::kError);
  EXPECT_EQ(reader.Next(), Token::kError);
  EXPECT_EQ(reader.error().Text(), "invalid character ']' looking for beginning of value");
}

std::string Nested(int levels, std::string_view open, std::string_view close) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += open;
  for (int i = 0; i < levels; ++i) text += close;
  return text;
}

TEST(ReaderTest, NestsTenThousandLevelsAndNoMore) {
  EXPECT_EQ(SyntaxError(Nested(kMaxDepth, "[", "]")), "");
  EXPECT_EQ(SyntaxError(Nested(kMaxDepth + 1, "[", "]")), "invalid character '[' exceeded max depth");
  EXPECT_EQ(SyntaxError(Nested(kMaxDepth, "{\"k\":", "}").replace(kMaxDepth * 5 - 5, 5, "{")), "");
  EXPECT_EQ(SyntaxError(Nested(kMaxDepth + 1, "{\"k\":", "}").replace(kMaxDepth * 5, 5, "{")),
            "invalid character '{' exceeded max depth");
  // Alternating kinds: each level must close with its own bracket.
  std::string mixed;
  for (int i = 0; i < kMaxDepth; ++i) mixed += i % 2 ? "[" : "{\"k\":";
  for (int i = kMaxDepth - 1; i >= 0; --i) mixed += i % 2 ? "]" : "}";
  mixed.replace(mixed.find("[]"), 2, "[{}]");
  EXPECT_EQ(SyntaxError(mixed), "invalid character '{' exceeded max depth");
  mixed.replace(mixed.find("[{}]"), 4, "[]");
  EXPECT_EQ(SyntaxError(mixed), "");
  mixed.replace(mixed.find("[]") + 2, 1, "]");
  EXPECT_EQ(SyntaxError(mixed), "invalid character ']' after object key:value pair");
}

TEST(ReaderTest, SkipContainerChecksWhatItSkips) {
  Reader reader(R"({"skip":[[1,{"a":[]}],2],"next":3})");
  ASSERT_EQ(reader.Next(), Token::kBeginObject);
  ASSERT_EQ(reader.Next(), Token::kKey);
  ASSERT_EQ(reader.Next(), Token::kBeginArray);
  ASSERT_TRUE(reader.SkipContainer());
  EXPECT_EQ(reader.depth(), 1);
  ASSERT_EQ(reader.Next(), Token::kKey);
  EXPECT_EQ(reader.text(), "next");

  Reader bad(R"({"skip":[[1,{"a":[}],2]})");
  ASSERT_EQ(bad.Next(), Token::kBeginObject);
  ASSERT_EQ(bad.Next(), Token::kKey);
  ASSERT_EQ(bad.Next(), Token::kBeginArray);
  EXPECT_FALSE(bad.SkipContainer());
  EXPECT_EQ(bad.error().Text(), "invalid character '}' looking for beginning of value");
}

// The text a string literal's content stands for.
std::string Unescaped(std::string_view raw) {
  const std::string quoted = "\"" + std::string(raw) + "\"";
  Reader reader(quoted);
  EXPECT_EQ(reader.Next(), Token::kString) << raw;
  std::string out = "prefix:";
  AppendUnescaped(out, reader.text(), reader.plain());
  return out.substr(7);
}

TEST(UnescapeTest, ResolvesEscapesAndRepairsUtf8) {
  struct Case {
    std::string raw;
    std::string text;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {R"(\u0041\u00e9\u00E9\u20AC)", "A\xC3\xA9\xC3\xA9\xE2\x82\xAC"},
      {R"(\u0000)", "\0"s},
      {R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80"},
      {R"(\ud83d\ude00x)", "\xF0\x9F\x98\x80x"},
      {R"(\uD83D)", "\xEF\xBF\xBD"},
      {R"(\uD83Dx)", "\xEF\xBF\xBDx"},
      {R"(\uDE00\uD83D)", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"(\uD83D\u0041)", "\xEF\xBF\xBD" "A"},
      {R"(\uD83D\uD83D\uDE00)", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"(\uD83D\n)", "\xEF\xBF\xBD\n"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"\x7F", "\x7F"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Unescaped(c.raw), c.text) << "raw: " << c.raw;
  }
}

TEST(MatchKeyTest, ExactFirstThenSimpleCaseFolding) {
  constexpr std::array<std::string_view, 4> names = {"speed", "kind", "ab", "AB"};
  struct Case {
    std::string raw;
    int match;
  };
  const Case cases[] = {
      {"speed", 0},
      {"SPEED", 0},
      {"sPeEd", 0},
      {"\xC5\xBFpeed", 0},         // U+017F LATIN SMALL LETTER LONG S
      {"\\u017fpeed", 0},
      {"\xE2\x84\xAAind", 1},      // U+212A KELVIN SIGN
      {"\\u212Aind", 1},
      {"\\u0073peed", 0},
      {"\xC3\x9F" "peed", -1},     // sharp s is no s
      {"spee", -1},
      {"speeds", -1},
      {"sp\xFF" "eed", -1},
      {"sp\\u0000eed", -1},
      {"AB", 3},                   // equal beats folded
      {"ab", 2},
      {"Ab", 2},                   // folded: the first name that fits
      {"", -1},
      {std::string(100, 's'), -1},
  };
  for (const Case& c : cases) {
    const std::string quoted = "\"" + c.raw + "\"";
    Reader reader(quoted);
    ASSERT_EQ(reader.Next(), Token::kString) << c.raw;
    EXPECT_EQ(MatchKey(reader.text(), reader.plain(), names), c.match) << "key: " << c.raw;
  }
}

TEST(ParseNumberTest, NearestDoubleOrOutOfRange) {
  struct Case {
    std::string literal;
    NumberStatus status;
    double value;  // expected bits; the start value when out of range
  };
  constexpr double kStart = 42;
  const Case cases[] = {
      {"0", NumberStatus::kOk, 0.0},
      {"-0", NumberStatus::kOk, -0.0},
      {"-0.0e5", NumberStatus::kOk, -0.0},
      {"60", NumberStatus::kOk, 60},
      {"0.1", NumberStatus::kOk, 0.1},
      {"-12.5E+1", NumberStatus::kOk, -125},
      {"9007199254740993", NumberStatus::kOk, 9007199254740992.0},  // halfway: to even
      {"9007199254740995", NumberStatus::kOk, 9007199254740996.0},
      {"0.1000000000000000055511151231257827021181583404541015625", NumberStatus::kOk, 0.1},
      {"1.7976931348623158e308", NumberStatus::kOk, 1.7976931348623157e308},
      {"4.9406564584124654e-324", NumberStatus::kOk, 5e-324},
      {"2.4703282292062328e-324", NumberStatus::kOk, 5e-324},
      {"1e-400", NumberStatus::kOk, 0.0},
      {"-1e-400", NumberStatus::kOk, -0.0},
      {"2.4703282292062327e-324", NumberStatus::kOk, 0.0},
      {"1000e-330", NumberStatus::kOk, 0.0},
      {"0.0001e-330", NumberStatus::kOk, 0.0},
      {"123456789e-99999999999999999999", NumberStatus::kOk, 0.0},
      {"0e99999999999", NumberStatus::kOk, 0.0},
      {"0.001e310", NumberStatus::kOk, 1e307},
      {"1e400", NumberStatus::kOutOfRange, kStart},
      {"-1e400", NumberStatus::kOutOfRange, kStart},
      {"1.7976931348623159e308", NumberStatus::kOutOfRange, kStart},
      {"0.1e310", NumberStatus::kOutOfRange, kStart},
      {"1e99999999999999999999999", NumberStatus::kOutOfRange, kStart},
      // 1.7976931348623159e308 written out in full: 309 digits.
      {"17976931348623159" + std::string(292, '0'), NumberStatus::kOutOfRange, kStart},
      {"17976931348623157" + std::string(292, '0'), NumberStatus::kOk, 1.7976931348623157e308},
  };
  for (const Case& c : cases) {
    double value = kStart;
    EXPECT_EQ(ParseNumber(c.literal, value), c.status) << c.literal;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(value), std::bit_cast<std::uint64_t>(c.value))
        << c.literal << " read as " << value;
  }
}

}  // namespace
}  // namespace json
