#include "internal/base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

struct QuoteCase {
  std::string input;
  std::string quoted;
};

TEST(QuoteTest, EscapesWhatDoesNotPrint) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m\x7f", R"("\x1b[0m\x7f")"},
      {"São Paulo, Ñuñoa, 東京", "\"São Paulo, Ñuñoa, 東京\""},
      {"emoji \xF0\x9F\x98\x80", "\"emoji \xF0\x9F\x98\x80\""},
      {"bad \xff byte", R"("bad \xff byte")"},
      {"truncated \xc3", R"("truncated \xc3")"},
      {"overlong \xc0\xaf", R"("overlong \xc0\xaf")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \xed\xa0\x80")"},
      {"nbsp\xc2\xa0", R"("nbsp\u00a0")"},
      {"c1\xc2\x85", R"("c1\u0085")"},
      {"bom\xef\xbb\xbf", R"("bom\ufeff")"},
      {"line\xe2\x80\xa8sep", R"("line\u2028sep")"},
      {"private\xf3\xb0\x80\x80", R"("private\U000f0000")"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::Quote(c.input), c.quoted) << c.input;
}

struct FixedCase {
  double value;
  std::string text;
};

TEST(FormatFixed2Test, RoundsExactBinaryValueTiesToEven) {
  const FixedCase cases[] = {
      {0, "0.00"},
      {-0.0, "-0.00"},
      {-80.004, "-80.00"},
      {80.005, "80.00"},     // nearest double lies just below 80.005
      {80.125, "80.12"},     // exact tie goes to the even digit
      {80.375, "80.38"},     // exact tie, even digit upward
      {100.5, "100.50"},
      {100.001, "100.00"},
      {-0.001, "-0.00"},
      {2.675, "2.67"},       // 2.67499999... in binary
      {1e21, "1000000000000000000000.00"},
      {123456789.987, "123456789.99"},
      {5e-324, "0.00"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::FormatFixed2(c.value), c.text) << c.value;
  EXPECT_EQ(base::FormatFixed2(1.7976931348623157e308).size(), 309u + 3u);
}

TEST(SprintfTest, RendersEachVerb) {
  const base::Error cause("boom");
  EXPECT_EQ(base::Sprintf("falha ao declarar fila %s: %w", "leituras", cause), "falha ao declarar fila leituras: boom");
  EXPECT_EQ(base::Sprintf("API NestJS retornou status inesperado: %d", 503), "API NestJS retornou status inesperado: 503");
  EXPECT_EQ(base::Sprintf("tag %d", std::uint64_t{18446744073709551615u}), "tag 18446744073709551615");
  EXPECT_EQ(base::Sprintf("Exception (%d) Reason: %q", 403, "no \"access\""),
            R"(Exception (403) Reason: "no \"access\"")");
  EXPECT_EQ(base::Sprintf("umidade fora de faixa plausível: %.2f", -0.001), "umidade fora de faixa plausível: -0.00");
  EXPECT_EQ(base::Sprintf("100%% %s", "sure"), "100% sure");
  EXPECT_EQ(base::Sprintf("missing %s and %d"), "missing %s and %d");
}

TEST(Utf8Test, DecodesWellFormedAndRefusesTheRest) {
  EXPECT_EQ(base::DecodeUtf8("\xF0\x9F\x98\x80").rune, U'\U0001F600');
  EXPECT_EQ(base::DecodeUtf8("\xF0\x9F\x98\x80").length, 4u);
  EXPECT_EQ(base::DecodeUtf8("\xF4\x90\x80\x80").length, 0u);  // beyond U+10FFFF
  EXPECT_EQ(base::DecodeUtf8("\xE0\x80\xAF").length, 0u);      // overlong
  std::string out;
  for (char32_t rune : {U'a', U'é', U'€', U'\U0001F600'}) base::AppendUtf8(out, rune);
  EXPECT_EQ(out, "aé€\U0001F600");
}

}  // namespace
