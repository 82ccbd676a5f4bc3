#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "internal/json/json.h"

namespace json {
namespace {

using namespace std::string_literals;

TEST(AppendNumberTest, ShortestDigitsInTheEcmaScriptForm) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {60, "60"},
      {-60, "-60"},
      {27.5, "27.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {999999999999999900000.0, "999999999999999900000"},  // largest double below 1e21
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.000001, "0.000001"},
      {0.0000015, "0.0000015"},
      {-0.000001, "-0.000001"},
      {9.99999e-7, "9.99999e-7"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {2.5e-10, "2.5e-10"},
      {1.23e-18, "1.23e-18"},
      {5e-324, "5e-324"},
      {-5e-324, "-5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {1234.5678, "1234.5678"},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    ASSERT_TRUE(AppendNumber(out, c.value)) << c.text;
    EXPECT_EQ(out, "x"s + c.text);
  }
}

TEST(AppendNumberTest, RefusesNaNAndInfinities) {
  struct Case {
    double value;
    const char* error;
  };
  const Case cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    std::string out = "kept";
    const base::Status status = AppendNumber(out, c.value);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Text(), c.error);
    EXPECT_EQ(out, "kept");
  }
}

TEST(AppendStringTest, EscapesExactlyTheTableCharacters) {
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"S\xC3\xA3o Paulo", "\"S\xC3\xA3o Paulo\""},
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"\"\\", R"("\"\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x01\x1f\x0b"s + '\0', R"("\u0001\u001f\u000b\u0000")"},
      {"/ \x7F ~", "\"/ \x7F ~\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"a\xFF" "b", R"("a\ufffdb")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"end\xC3", R"("end\ufffd")"},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    AppendString(out, c.text);
    EXPECT_EQ(out, "x" + c.json) << "text: " << c.text;
  }
}

}  // namespace
}  // namespace json
