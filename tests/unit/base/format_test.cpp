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

struct RuneCase {
  char32_t rune;
  const char* quoted;  // nullptr: shown as itself
};

// Code points on either side of what prints, one or more of each general
// category: letters, marks, numbers, punctuation and symbols print; controls,
// format characters, spaces other than U+0020, line and paragraph
// separators, surrogates' neighbours, private use, noncharacters and
// unassigned code points do not.
TEST(QuoteTest, EscapesEveryCodePointThatDoesNotPrint) {
  const RuneCase cases[] = {
      {U'\u0020', nullptr},          {U'\u007e', nullptr},          {0x7F, "\\x7f"},
      {0x80, "\\u0080"},             {0x9F, "\\u009f"},             {U'\u00a0', "\\u00a0"},      // Zs
      {U'\u00a1', nullptr},          {U'\u00ad', "\\u00ad"},        {U'\u00ae', nullptr},        // Po, Cf, So
      {U'\u0300', nullptr},          {U'\u0377', nullptr},          {U'\u0378', "\\u0378"},      // Mn, Ll, Cn
      {U'\u0379', "\\u0379"},        {U'\u037a', nullptr},          {U'\u0488', nullptr},        // Cn, Lm, Me
      {U'\u0600', "\\u0600"},        {U'\u0903', nullptr},          {U'\u16ee', nullptr},        // Cf, Mc, Nl
      {U'\u1680', "\\u1680"},        {U'\u200b', "\\u200b"},        {U'\u200d', "\\u200d"},      // Zs, Cf, Cf
      {U'\u2028', "\\u2028"},        {U'\u2029', "\\u2029"},        {U'\u2064', "\\u2064"},      // Zl, Zp, Cf
      {U'\u2065', "\\u2065"},        {U'\u20c0', nullptr},          {U'\u20c1', "\\u20c1"},      // Cn, Sc, Cn
      {U'\u3000', "\\u3000"},        {U'\ud7fb', nullptr},          {U'\ud7fc', "\\ud7fc"},      // Zs, Lo, Cn
      {U'\ue000', "\\ue000"},        {U'\uf8ff', "\\uf8ff"},        {U'\uf900', nullptr},        // Co, Co, Lo
      {U'\ufdcf', nullptr},          {U'\ufdd0', "\\ufdd0"},        {U'\ufeff', "\\ufeff"},      // So, Cn, Cf
      {U'\ufffd', nullptr},          {U'\ufffe', "\\ufffe"},        {U'\uffff', "\\uffff"},      // So, Cn, Cn
      {U'\U00010000', nullptr},      {U'\U0001000c', "\\U0001000c"}, {U'\U000110bd', "\\U000110bd"},  // Lo, Cn, Cf
      {U'\U0001d173', "\\U0001d173"}, {U'\U0001f1e6', nullptr},     {U'\U0001f600', nullptr},    // Cf, So, So
      {U'\U0002fa1d', nullptr},      {U'\U0002fa1e', "\\U0002fa1e"}, {U'\U00030000', nullptr},   // Lo, Cn, Lo
      {U'\U000e0001', "\\U000e0001"}, {U'\U000e0020', "\\U000e0020"}, {U'\U000e0100', nullptr},  // Cf, Cf, Mn
      {U'\U000e01f0', "\\U000e01f0"}, {U'\U000f0000', "\\U000f0000"}, {U'\U0010fffd', "\\U0010fffd"},  // Cn, Co, Co
      {U'\U0010ffff', "\\U0010ffff"},
  };
  for (const auto& c : cases) {
    std::string text;
    base::AppendUtf8(text, c.rune);
    const std::string expected = "\"" + (c.quoted == nullptr ? text : std::string(c.quoted)) + "\"";
    EXPECT_EQ(base::Quote(text), expected) << std::hex << static_cast<std::uint32_t>(c.rune);
    EXPECT_EQ(base::IsPrintable(c.rune), c.quoted == nullptr) << std::hex << static_cast<std::uint32_t>(c.rune);
  }
  // The same through %q, as a broker's reason and a URL refusal show it.
  EXPECT_EQ(base::Sprintf("Reason: %q", "NOT_FOUND - fila \u0378\u200b ok"),
            "Reason: \"NOT_FOUND - fila \\u0378\\u200b ok\"");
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
