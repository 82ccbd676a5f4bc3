#include "internal/http/url.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#ifndef _WIN32
#include <idn2.h>
#endif

namespace http {
namespace {

TEST(BasicCredentialsTest, EncodesUserColonPassword) {
  EXPECT_EQ(BasicCredentials("Aladdin", "open sesame"), "QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(BasicCredentials("", ""), "Og==");
}

std::vector<std::string> HostNames() {
  return {
      "127.0.0.1", "localhost", "api.example.com", "a", "0", "a-b.c-d", "a1-2-3.test",
      std::string(63, 'a') + ".test", std::string(64, 'a') + ".test",
      // 253 and 254 characters in all.
      std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(63, 'd') + "." + std::string(61, 'e'),
      std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(63, 'd') + "." + std::string(62, 'e'),
      "API.Example.COM", "Localhost", "-a.test", "a-.test", "ab--c.test", "xn--previso-2wa.test", "xn--zz-.test",
      "XN--PREVISO-2WA.test", "a..b", ".a", "a.", "under_score.test", "a b.test", "", "previsão.test",
      "Previsão.Test", "ﬁ.test", "straße.test", "a\xff.test",
  };
}

// The names that need no IDNA are only those it would give back unchanged.
TEST(IsOwnASCIIFormTest, OnlyNamesThatAreTheirOwnForm) {
  const std::vector<std::string> own = {
      "127.0.0.1", "localhost", "api.example.com", "a", "0", "a-b.c-d", "a1-2-3.test",
      std::string(63, 'a') + ".test",
      std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(63, 'd') + "." + std::string(61, 'e'),
  };
  for (const std::string& name : HostNames()) {
    const bool expected = std::find(own.begin(), own.end(), name) != own.end();
    EXPECT_EQ(IsOwnASCIIForm(name), expected) << name;
  }
}

#ifndef _WIN32
// Whether IDNA is skipped or not, every name comes out as libidn2 itself
// makes it (or fails as it does).
TEST(ToASCIINameTest, AsLibidn2GivesIt) {
  for (const std::string& name : HostNames()) {
    char* ascii = nullptr;
    const int rc = idn2_to_ascii_8z(name.c_str(), &ascii, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    const auto got = ToASCIIName(name);
    if (rc == IDN2_OK) {
      ASSERT_TRUE(got) << name << ": " << got.error().Text();
      EXPECT_EQ(*got, ascii) << name;
    } else {
      ASSERT_FALSE(got) << name << " gave " << *got;
      EXPECT_EQ(got.error().Text(), std::string("idna: ") + idn2_strerror(rc)) << name;
    }
    idn2_free(ascii);
  }
}
#endif

}  // namespace
}  // namespace http
