#include "internal/base/url.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(ParseURLTest, RefusalsCarryTheURLAndTheReason) {
  struct Case {
    const char* url;
    const char* error;
  };
  const Case cases[] = {
      {"http://api.local/a\x01", "parse \"http://api.local/a\\x01\": invalid control character in URL"},
      {"http://api.local/a\x7f", "parse \"http://api.local/a\\x7f\": invalid control character in URL"},
      {":8080/weather", "parse \":8080/weather\": missing protocol scheme"},
      {" http://api.local/weather",
       "parse \" http://api.local/weather\": first path segment in URL cannot contain colon"},
      {"127.0.0.1:8080/weather", "parse \"127.0.0.1:8080/weather\": first path segment in URL cannot contain colon"},
      {"http://api.local:8080 /weather",
       "parse \"http://api.local:8080 /weather\": invalid port \":8080 \" after host"},
      {"http://api.local:80a/x", "parse \"http://api.local:80a/x\": invalid port \":80a\" after host"},
      {"http://[::1]x/weather", "parse \"http://[::1]x/weather\": invalid port \"x\" after host"},
      {"http://api local/weather", "parse \"http://api local/weather\": invalid character \" \" in host name"},
      {"http://api{x}/weather", "parse \"http://api{x}/weather\": invalid character \"{\" in host name"},
      {"http://api.local/a%zz", "parse \"http://api.local/a%zz\": invalid URL escape \"%zz\""},
      {"http://api.local/a%4", "parse \"http://api.local/a%4\": invalid URL escape \"%4\""},
      {"http://api.local/a%", "parse \"http://api.local/a%\": invalid URL escape \"%\""},
      {"http://api%2flocal/", "parse \"http://api%2flocal/\": invalid URL escape \"%2f\""},
      {"http://[::1/weather", "parse \"http://[::1/weather\": missing ']' in host"},
      {"http://us er@api.local/", "parse \"http://us er@api.local/\": invalid userinfo"},
      {"mailto:x#%zz", "parse \"mailto:x#%zz\": invalid URL escape \"%zz\""},
      // The password never shows, even in a refusal.
      {"http://user:s3cret@api local/", "parse \"http://user:***@api local/\": invalid character \" \" in host name"},
  };
  for (const auto& c : cases) {
    auto url = ParseURL(c.url);
    ASSERT_FALSE(url) << c.url;
    EXPECT_EQ(url.error().Text(), c.error) << c.url;
  }
}

TEST(ParseURLTest, AcceptsWhatOnlyTheExchangeRefuses) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    const char* opaque;
  };
  const Case cases[] = {
      // host:port without scheme: the name reads as the scheme.
      {"Localhost:8080/weather", "localhost", "", "8080/weather"},
      {"/weather", "", "", ""},
      {"http:/weather", "http", "", ""},
      {"HTTPS://API.local:443/x", "https", "API.local:443", ""},
      {"http://api.local:/x", "http", "api.local:", ""},
  };
  for (const auto& c : cases) {
    auto url = ParseURL(c.url);
    ASSERT_TRUE(url) << c.url << ": " << url.error().Text();
    EXPECT_EQ(url->scheme, c.scheme) << c.url;
    EXPECT_EQ(url->host, c.host) << c.url;
    EXPECT_EQ(url->opaque, c.opaque) << c.url;
  }
}

TEST(ParseURLTest, RequestTargetHostAndPrintedForm) {
  struct Case {
    const char* url;
    const char* target;
    const char* hostname;
    const char* port;
    const char* printed;
  };
  const Case cases[] = {
      {"http://api.local", "/", "api.local", "", "http://api.local"},
      {"http://api.local:8080/a/b?x=1&y=2#frag", "/a/b?x=1&y=2", "api.local", "8080",
       "http://api.local:8080/a/b?x=1&y=2#frag"},
      {"http://api.local/a b", "/a%20b", "api.local", "", "http://api.local/a%20b"},
      {"http://api.local/a%2Fb/c", "/a%2Fb/c", "api.local", "", "http://api.local/a%2Fb/c"},
      {"http://api.local/a b/x%2fy", "/a%20b/x%2fy", "api.local", "", "http://api.local/a%20b/x%2fy"},
      {"http://api.local/caf%c3%a9", "/caf%c3%a9", "api.local", "", "http://api.local/caf%c3%a9"},
      {"http://api.local/café", "/caf%C3%A9", "api.local", "", "http://api.local/caf%C3%A9"},
      {"http://api.local//double//slash", "//double//slash", "api.local", "", "http://api.local//double//slash"},
      {"http://api.local/api?/weather", "/api?/weather", "api.local", "", "http://api.local/api?/weather"},
      {"http://api.local/x?", "/x?", "api.local", "", "http://api.local/x?"},
      {"http://[::1]:9000/x", "/x", "::1", "9000", "http://[::1]:9000/x"},
      {"http://u:p@api.local/x", "/x", "api.local", "", "http://u:p@api.local/x"},
      // An opaque URL keeps its fragment; printed and read again it stays the same.
      {"http:?x=1/logs#f", "/?x=1/logs", "", "", "http:?x=1/logs#f"},
  };
  for (const auto& c : cases) {
    auto url = ParseURL(c.url);
    ASSERT_TRUE(url) << c.url << ": " << url.error().Text();
    EXPECT_EQ(url->RequestURI(), c.target) << c.url;
    EXPECT_EQ(url->Hostname(), c.hostname) << c.url;
    EXPECT_EQ(url->Port(), c.port) << c.url;
    EXPECT_EQ(url->String(), c.printed) << c.url;
  }
}

TEST(ParseURLTest, PasswordIsMaskedWhereverTheURLIsPrinted) {
  auto url = ParseURL("https://worker:p%40ss@api.local/weather");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->user->username, "worker");
  EXPECT_EQ(url->user->password, "p@ss");
  EXPECT_EQ(url->Redacted(), "https://worker:***@api.local/weather");
  EXPECT_EQ(url->WithoutUserAndFragment(), "https://api.local/weather");

  auto no_password = ParseURL("https://worker@api.local/weather");
  ASSERT_TRUE(no_password);
  EXPECT_EQ(no_password->Redacted(), "https://worker@api.local/weather");

  EXPECT_EQ(RedactURLText("http://a:b@h/x?q=c:d@e"), "http://a:***@h/x?q=c:d@e");
  EXPECT_EQ(RedactURLText("http://h/x@y:z"), "http://h/x@y:z");
}

TEST(ParseURLTest, ResolvesReferencesAgainstTheRequestURL) {
  auto base = ParseURL("http://u:p@api.local:8080/a/b/c?q=1");
  ASSERT_TRUE(base);
  struct Case {
    const char* ref;
    const char* resolved;
  };
  const Case cases[] = {
      {"/next", "http://u:p@api.local:8080/next"},
      {"next", "http://u:p@api.local:8080/a/b/next"},
      {"../up", "http://u:p@api.local:8080/a/up"},
      {"./here/", "http://u:p@api.local:8080/a/b/here/"},
      {"?r=2", "http://u:p@api.local:8080/a/b/c?r=2"},
      {"", "http://u:p@api.local:8080/a/b/c?q=1"},
      {"//other.local/x", "http://other.local/x"},
      {"https://secure.local/y", "https://secure.local/y"},
      {"/a/../../b", "http://u:p@api.local:8080/b"},
  };
  for (const auto& c : cases) {
    auto ref = ParseURL(c.ref);
    ASSERT_TRUE(ref) << c.ref;
    EXPECT_EQ(base->ResolveReference(*ref).String(), c.resolved) << c.ref;
  }
}

}  // namespace
}  // namespace base
