#include "internal/worker/models.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>

#include "internal/base/format.h"

namespace worker {
namespace {

using namespace std::string_literals;

std::uint64_t Bits(double value) { return std::bit_cast<std::uint64_t>(value); }

// Equal field by field, numbers bit for bit (so -0 differs from 0).
void ExpectSame(const WeatherPayload& got, const WeatherPayload& want) {
  EXPECT_EQ(got.CityName, want.CityName);
  EXPECT_EQ(got.CityQueryKey, want.CityQueryKey);
  EXPECT_EQ(Bits(got.Temperature), Bits(want.Temperature)) << got.Temperature << " vs " << want.Temperature;
  EXPECT_EQ(Bits(got.Humidity), Bits(want.Humidity)) << got.Humidity << " vs " << want.Humidity;
  EXPECT_EQ(Bits(got.WindSpeed), Bits(want.WindSpeed)) << got.WindSpeed << " vs " << want.WindSpeed;
  EXPECT_EQ(got.RecordedAt, want.RecordedAt);
}

std::string DecodeError(std::string_view body) {
  const auto result = DecodeWeatherPayload(body);
  return result ? "(decoded)" : result.error().Text();
}

constexpr std::string_view kTypical =
    R"({"cityName":"São Paulo","cityQueryKey":"sao-paulo","temperature":25.5,"humidity":60,)"
    R"("windSpeed":3.2,"recordedAt":"2026-12-15T10:00:00Z"})";

TEST(DecodeWeatherPayloadTest, FillsFieldsFromMembers) {
  struct Case {
    const char* name;
    std::string body;
    WeatherPayload want;
  };
  const Case cases[] = {
      {"typical", std::string(kTypical), {"São Paulo", "sao-paulo", 25.5, 60, 3.2, "2026-12-15T10:00:00Z"}},
      {"null body", "null", {}},
      {"empty object", " {\n} ", {}},
      {"unknown keys of every kind",
       R"({"city":"x","n":1,"o":{"cityName":"inner"},"a":[[{"temperature":"s"}]],"t":true,"z":null})",
       {}},
      {"written key RecordedAt", R"({"RecordedAt":"t"})", {"", "", 0, 0, 0, "t"}},
      {"upper-case key", R"({"CITYNAME":"Rio"})", {"Rio", "", 0, 0, 0, ""}},
      {"later spelling wins", R"({"CITYNAME":"a","cityName":"b"})", {"b", "", 0, 0, 0, ""}},
      {"later spelling wins, other order", R"({"cityName":"b","CITYNAME":"a"})", {"a", "", 0, 0, 0, ""}},
      {"same key twice", R"({"humidity":1,"humidity":2})", {"", "", 0, 2, 0, ""}},
      {"null keeps earlier value", R"({"cityName":"Rio","cityName":null,"temperature":5,"Temperature":null})",
       {"Rio", "", 5, 0, 0, ""}},
      {"long s folds to s", "{\"windSpeed\":1,\"wind\xC5\xBFpeed\":2}", {"", "", 0, 0, 2, ""}},
      {"kelvin sign folds to k", "{\"cityQuery\xE2\x84\xAA" "ey\":\"q\"}", {"", "q", 0, 0, 0, ""}},
      {"escaped key", R"({"\u0074emperature":7,"city\u004eame":"n"})", {"n", "", 7, 0, 0, ""}},
      {"near misses are skipped", R"({"city_name":"x","cityname ":"y","temperatures":1,"humidit":2})", {}},
      {"sharp s is not ss", "{\"cityName\":\"x\",\"cityName\xC3\x9F\":\"y\"}", {"x", "", 0, 0, 0, ""}},
      {"empty text", R"({"cityName":""})", {}},
      {"numbers", R"({"temperature":-0,"humidity":1e-400,"windSpeed":12.5E+1})", {"", "", -0.0, 0, 125, ""}},
      {"negative tiny number is negative zero", R"({"temperature":-1e-400})", {"", "", -0.0, 0, 0, ""}},
      {"halfway to even", R"({"temperature":9007199254740993})", {"", "", 9007199254740992.0, 0, 0, ""}},
      {"largest finite", R"({"humidity":1.7976931348623157e308})", {"", "", 0, 1.7976931348623157e308, 0, ""}},
      {"surrogate pair", R"({"cityName":"\uD83D\uDE00"})", {"\xF0\x9F\x98\x80", "", 0, 0, 0, ""}},
      {"lone surrogate", R"({"cityName":"a\uD83Db"})", {"a\xEF\xBF\xBD" "b", "", 0, 0, 0, ""}},
      {"invalid byte", "{\"cityName\":\"a\xFF\"}", {"a\xEF\xBF\xBD", "", 0, 0, 0, ""}},
      {"escapes and NUL", R"({"recordedAt":"\"\\\/\b\f\n\r\t\u0000"})", {"", "", 0, 0, 0, "\"\\/\b\f\n\r\t\0"s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = DecodeWeatherPayload(c.body);
    ASSERT_TRUE(result) << result.error().Text();
    ExpectSame(*result, c.want);
  }
}

TEST(DecodeWeatherPayloadTest, TypeMismatchesNameKindAndField) {
  struct Case {
    std::string body;
    const char* error;
  };
  const Case cases[] = {
      {R"({"temperature":"25"})", "json: cannot unmarshal string into field WeatherPayload.temperature of type number"},
      {R"({"cityName":12})", "json: cannot unmarshal number into field WeatherPayload.cityName of type string"},
      {R"({"humidity":true})", "json: cannot unmarshal bool into field WeatherPayload.humidity of type number"},
      {R"({"cityQueryKey":false})", "json: cannot unmarshal bool into field WeatherPayload.cityQueryKey of type string"},
      {R"({"windSpeed":{"a":[1]}})", "json: cannot unmarshal object into field WeatherPayload.windSpeed of type number"},
      {R"({"recordedAt":[]})", "json: cannot unmarshal array into field WeatherPayload.RecordedAt of type string"},
      {R"({"TEMPERATURE":1e400})", "json: cannot unmarshal number 1e400 into field WeatherPayload.temperature of type number"},
      {R"({"humidity":-17.5E+999})", "json: cannot unmarshal number -17.5E+999 into field WeatherPayload.humidity of type number"},
      {"[]", "json: cannot unmarshal array into value of type WeatherPayload"},
      {R"("text")", "json: cannot unmarshal string into value of type WeatherPayload"},
      {"1e400", "json: cannot unmarshal number into value of type WeatherPayload"},
      {" true ", "json: cannot unmarshal bool into value of type WeatherPayload"},
      // The first mismatch in document order, after everything was read.
      {R"({"temperature":"x","cityName":1})", "json: cannot unmarshal string into field WeatherPayload.temperature of type number"},
      {R"({"temperature":"x","temperature":20})", "json: cannot unmarshal string into field WeatherPayload.temperature of type number"},
      {R"({"cityName":"ok","windSpeed":[1,{}],"humidity":"y"})", "json: cannot unmarshal array into field WeatherPayload.windSpeed of type number"},
      // A syntax error anywhere beats any mismatch.
      {R"({"temperature":"x","cityName":"a"} x)", "invalid character 'x' after top-level value"},
      {R"({"temperature":[1,2,]})", "invalid character ']' looking for beginning of value"},
      {R"(["a",)", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeError(c.body), c.error) << "body: " << c.body;
  }
}

TEST(DecodeWeatherPayloadTest, SyntaxErrorsFailTheWholeBody) {
  struct Case {
    std::string body;
    const char* error;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {" \r\n\t", "unexpected end of JSON input"},
      {R"({"cityName":"Rio")", "unexpected end of JSON input"},
      {std::string(kTypical) + "x", "invalid character 'x' after top-level value"},
      {std::string(kTypical) + std::string(kTypical), "invalid character '{' after top-level value"},
      {"{\"cityName\":\"a\nb\"}", "invalid character '\\n' in string literal"},
      {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},
      {R"({"temperature":01})", "invalid character '1' after object key:value pair"},
      {R"({"temperature":NaN})", "invalid character 'N' looking for beginning of value"},
      {R"({"cityName":"a",})", "invalid character '}' looking for beginning of object key string"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {R"({"temperature":-)", "invalid character ' ' in numeric literal"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeError(c.body), c.error) << "body: " << c.body;
  }
}

TEST(DecodeWeatherPayloadTest, UnknownMembersNestWithinTheLimit) {
  auto body = [](int arrays) {
    return R"({"cityName":"a","deep":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  const auto ok = DecodeWeatherPayload(body(9999));  // 10000 levels with the outer object
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->CityName, "a");
  EXPECT_EQ(DecodeError(body(10000)), "invalid character '[' exceeded max depth");
  // A field's own value is skipped with the same limit.
  EXPECT_EQ(DecodeError(R"({"temperature":)" + std::string(9999, '[') + std::string(9999, ']') + "}"),
            "json: cannot unmarshal array into field WeatherPayload.temperature of type number");
  EXPECT_EQ(DecodeError(std::string(10001, '[') + std::string(10001, ']')),
            "invalid character '[' exceeded max depth");
}

TEST(EncodeWeatherPayloadTest, WritesSixMembersInFixedOrder) {
  const auto decoded = DecodeWeatherPayload(
      R"({"recordedAt":"2026-12-15T10:00:00Z","windSpeed":1e-7,"humidity":0.000001,)"
      R"("temperature":-0,"cityQueryKey":"a/b","CITYNAME":"<é>&\t\u0001\u2028\uD83D"})");
  ASSERT_TRUE(decoded) << decoded.error().Text();
  const auto body = EncodeWeatherPayload(*decoded);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body,
            R"({"cityName":"\u003cé\u003e\u0026\t\u0001\u2028)" "\xEF\xBF\xBD" R"(","cityQueryKey":"a/b",)"
            R"("temperature":-0,"humidity":0.000001,"windSpeed":1e-7,"RecordedAt":"2026-12-15T10:00:00Z"})");

  const auto empty = EncodeWeatherPayload(WeatherPayload{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty,
            R"({"cityName":"","cityQueryKey":"","temperature":0,"humidity":0,"windSpeed":0,"RecordedAt":""})");
}

TEST(EncodeWeatherPayloadTest, NumberForms) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {60, "60"},           {0.1, "0.1"},     {1e21, "1e+21"},       {1e-7, "1e-7"},
      {0.000001, "0.000001"}, {5e-324, "5e-324"}, {-0.0, "-0"},        {1e20, "100000000000000000000"},
      {1.5e-7, "1.5e-7"},   {-27.25, "-27.25"},
  };
  for (const Case& c : cases) {
    const auto body = EncodeWeatherPayload({"c", "k", c.value, 0, 0, "t"});
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, R"({"cityName":"c","cityQueryKey":"k","temperature":)"s + c.text +
                         R"(,"humidity":0,"windSpeed":0,"RecordedAt":"t"})");
  }
}

TEST(EncodeWeatherPayloadTest, RefusesNaNAndInfinities) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    WeatherPayload payload;
    const char* error;
  };
  const Case cases[] = {
      {{"c", "k", 20, kNaN, 1, "t"}, "json: unsupported value: NaN"},
      {{"c", "k", kInf, 50, 1, "t"}, "json: unsupported value: +Inf"},
      {{"c", "k", 20, 50, -kInf, "t"}, "json: unsupported value: -Inf"},
      {{"c", "k", -kInf, kNaN, 1, "t"}, "json: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    const auto body = EncodeWeatherPayload(c.payload);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().Text(), c.error);
    std::string buffer = "earlier";
    ASSERT_FALSE(AppendWeatherPayload(buffer, c.payload));
    EXPECT_EQ(buffer, "earlier");
  }
}

// Random readings: doubles from every class (subnormals, negative zero,
// integers, anything finite) and texts of any character, controls,
// separators and astral characters included.
class ReadingGenerator {
 public:
  explicit ReadingGenerator(std::uint64_t seed) : engine_(seed) {}

  WeatherPayload Next() {
    return {Text(), Text(), Number(), Number(), Number(), Text()};
  }

 private:
  double Number() {
    std::uint64_t bits = engine_();
    switch (Pick(8)) {
      case 0: return 0.0;
      case 1: return -0.0;
      case 2: bits &= 0x800F'FFFF'FFFF'FFFF; break;  // subnormal (or zero)
      case 3: return static_cast<double>(static_cast<std::int32_t>(bits));
      case 4: return static_cast<double>(static_cast<std::int32_t>(bits)) / 100;
      default: break;
    }
    const double value = std::bit_cast<double>(bits);
    return std::isfinite(value) ? value : std::bit_cast<double>(bits & 0x800F'FFFF'FFFF'FFFF);
  }

  std::string Text() {
    std::string text;
    const int length = static_cast<int>(Pick(24));
    for (int i = 0; i < length; ++i) {
      char32_t rune;
      switch (Pick(6)) {
        case 0: rune = static_cast<char32_t>(Pick(0x20)); break;
        case 1: rune = U"\"\\/<>&\x7F\u2028\u2029\uFFFD\uFEFF"[Pick(11)]; break;
        case 2: rune = static_cast<char32_t>(0x80 + Pick(0x800 - 0x80)); break;
        case 3: rune = static_cast<char32_t>(0x800 + Pick(0x10000 - 0x800)); break;
        case 4: rune = static_cast<char32_t>(0x10000 + Pick(0x110000 - 0x10000)); break;
        default: rune = static_cast<char32_t>(0x20 + Pick(0x5F)); break;
      }
      if (rune >= 0xD800 && rune <= 0xDFFF) rune = 'x';
      base::AppendUtf8(text, rune);
    }
    return text;
  }

  std::uint64_t Pick(std::uint64_t bound) { return std::uniform_int_distribution<std::uint64_t>(0, bound - 1)(engine_); }

  std::mt19937_64 engine_;
};

TEST(WeatherPayloadRoundTripTest, DecodeOfEncodeGivesTheSameReading) {
  ReadingGenerator generator(20261215);
  for (int i = 0; i < 4000; ++i) {
    const WeatherPayload reading = generator.Next();
    const auto body = EncodeWeatherPayload(reading);
    ASSERT_TRUE(body) << body.error().Text();
    const auto decoded = DecodeWeatherPayload(*body);
    ASSERT_TRUE(decoded) << decoded.error().Text() << "\nbody: " << *body;
    SCOPED_TRACE(*body);
    ExpectSame(*decoded, reading);
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace worker
