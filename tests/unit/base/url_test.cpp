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
      // Unassigned and format code points are escaped in the URL and the piece alike.
      {"http://api.local/\u200b%\u0378", "parse \"http://api.local/\\u200b%\\u0378\": invalid URL escape \"%\\u0378\""},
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

TEST(URLSecretTest, MasksTheWholeSpanThatMayHoldAPassword) {
  struct Case {
    const char* text;
    const char* shown;
  };
  const Case cases[] = {
      {"https://worker:p%40ss@api.local/weather", "https://worker:***@api.local/weather"},
      // Unescaped, these end the authority early; the span still reaches the last "@".
      {"http://apiuser:se/cr3t@127.0.0.1:8080/api", "http://apiuser:***@127.0.0.1:8080/api"},
      {"http://apiuser:se#cr3t@127.0.0.1:8080/api", "http://apiuser:***@127.0.0.1:8080/api"},
      {"http://apiuser:se?cr3t@127.0.0.1:8080/api", "http://apiuser:***@127.0.0.1:8080/api"},
      {"http://apiuser:se@cr3t@127.0.0.1:8080/api", "http://apiuser:***@127.0.0.1:8080/api"},
      {"http://apiuser:se:cr3t@127.0.0.1:8080/api", "http://apiuser:***@127.0.0.1:8080/api"},
      {"http://apiuser:s3//cr3t@127.0.0.1:8080/api", "http://apiuser:***@127.0.0.1:8080/api"},
      // Without "//" the user information starts the text, or follows the scheme.
      {"apiuser:pw@127.0.0.1:8080/api", "apiuser:***@127.0.0.1:8080/api"},
      {"apiuser:a//b@127.0.0.1:8080/api", "apiuser:***@127.0.0.1:8080/api"},
      {"http:apiuser:pw@127.0.0.1/api", "http:***@127.0.0.1/api"},
      {"//apiuser:pw@127.0.0.1/api", "//apiuser:***@127.0.0.1/api"},
      {" http://apiuser:pw@127.0.0.1/api", " http://apiuser:***@127.0.0.1/api"},
      // An empty password is a password too.
      {"http://apiuser:@127.0.0.1/api", "http://apiuser:***@127.0.0.1/api"},
      // An "@" further on may belong to the password: more is hidden, never less.
      {"http://a:b@h/x?q=c:d@e", "http://a:***@e"},
      // Nothing that may be a password.
      {"https://worker@api.local/weather", "https://worker@api.local/weather"},
      {"http://worker@api.local:8080/weather", "http://worker@api.local:8080/weather"},
      {"http://h/x@y:z", "http://h/x@y:z"},
      {"localhost:8080/api", "localhost:8080/api"},
      {"http://api.local:8080/api", "http://api.local:8080/api"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURLText(c.text), c.shown) << c.text;
}

TEST(URLSecretTest, RefusalsHideThePieceTheyWouldQuoteFromThePassword) {
  struct Case {
    const char* url;
    const char* error;
  };
  const Case cases[] = {
      {"http://apiuser:se/cr3t@127.0.0.1:8080/api",
       "parse \"http://apiuser:***@127.0.0.1:8080/api\": invalid port \"***\" after host"},
      {"http://apiuser:se#cr3t@127.0.0.1:8080/api",
       "parse \"http://apiuser:***@127.0.0.1:8080/api\": invalid port \"***\" after host"},
      {"http://apiuser:se?cr3t@127.0.0.1:8080/api",
       "parse \"http://apiuser:***@127.0.0.1:8080/api\": invalid port \"***\" after host"},
      {"http://apiuser:cr3t%zz@127.0.0.1/api", "parse \"http://apiuser:***@127.0.0.1/api\": invalid URL escape \"***\""},
      {"http://apiuser:cr3t@[::1/api", "parse \"http://apiuser:***@[::1/api\": missing ']' in host"},
      // Pieces outside the span are shown.
      {"http://apiuser:cr3t@127.0.0.1:80a/api",
       "parse \"http://apiuser:***@127.0.0.1:80a/api\": invalid port \":80a\" after host"},
      {"http://apiuser:cr3t@api local/", "parse \"http://apiuser:***@api local/\": invalid character \" \" in host name"},
  };
  for (const auto& c : cases) {
    auto url = ParseURL(c.url);
    ASSERT_FALSE(url) << c.url;
    EXPECT_EQ(url.error().Text(), c.error) << c.url;
  }
}

// Every way an operator may write a password, read or refused: whatever the
// grammar makes of it, no message shows a byte of it.
TEST(URLSecretTest, NoFormOfThePasswordShows) {
  struct Prefix {
    std::string text;
    std::string shown;  // what stands before the "***"
  };
  const Prefix prefixes[] = {{"http://apiuser:", "http://apiuser:"}, {"HTTPS://apiuser:", "HTTPS://apiuser:"},
                             {"apiuser:", "apiuser:"},               {"http:apiuser:", "http:"},
                             {"//apiuser:", "//apiuser:"}};
  const std::string passwords[] = {"cr3t",      "se/cr3t",  "se#cr3t",   "se?cr3t",  "se@cr3t",
                                   "se:cr3t",   "4242/cr3t", "%zzcr3t", "s3//cr3t", "cr3t/?#@:", "cr3t#se"};
  const std::string suffixes[] = {"@127.0.0.1:8080", "@127.0.0.1:8080/api/weather", "@api.local/w?x=1#f"};
  for (const auto& prefix : prefixes) {
    for (const auto& password : passwords) {
      for (const auto& suffix : suffixes) {
        const std::string text = prefix.text + password + suffix;
        EXPECT_EQ(RedactURLText(text), prefix.shown + "***" + suffix);
        auto url = ParseURL(text);
        const std::string shown = url ? url->Redacted() : url.error().Text();
        EXPECT_EQ(shown.find("cr3t"), std::string::npos) << text << " -> " << shown;
        EXPECT_NE(shown.find("***"), std::string::npos) << text << " -> " << shown;
      }
    }
  }
}

TEST(URLSecretTest, ALowerLayerNamesNoHostOrPortReadOutOfAPassword) {
  struct Case {
    const char* url;
    const char* message;
    const char* shown;
  };
  const Case cases[] = {
      // Host "apiuser", port "4242": the port is the password's start.
      {"http://apiuser:4242/s3cret@127.0.0.1:8080/api", "Failed to connect to apiuser port 4242 after 4242 ms",
       "Failed to connect to apiuser port *** after *** ms"},
      // Host "ss:4242" after the password's first "@".
      {"http://apiuser:p@ss:4242/w0rd@127.0.0.1:8080/api", "dial tcp ss:4242: lookup ss: no such host",
       "dial tcp ***:***: lookup ***: no such host"},
      {"http://apiuser:p@[::5]:4242/w0rd@127.0.0.1:8080/api", "dial tcp [::5]:4242: refused",
       "dial tcp [***]:***: refused"},
      // Whole words only.
      {"http://h:80/a@b", "h port 80 after 180 ms: 80", "h port *** after 180 ms: ***"},
      // Read where they were written: nothing to hide.
      {"http://apiuser:pw@127.0.0.1:8080/api", "Failed to connect to 127.0.0.1 port 8080",
       "Failed to connect to 127.0.0.1 port 8080"},
      {"http://api.local:8080/api", "Failed to connect to api.local port 8080", "Failed to connect to api.local port 8080"},
      {"apiuser:4242@127.0.0.1/api", "unsupported protocol scheme \"apiuser\"", "unsupported protocol scheme \"apiuser\""},
  };
  for (const auto& c : cases) {
    auto url = ParseURL(c.url);
    ASSERT_TRUE(url) << c.url << ": " << url.error().Text();
    EXPECT_EQ(url->MaskMisreadPassword(c.message), c.shown) << c.url;
  }
}

TEST(ParseURLTest, PrintedForms) {
  struct Case {
    const char* url;
    const char* redacted;
    const char* without_user;
  };
  const Case cases[] = {
      {"https://worker:p%40ss@api.local/weather#top", "https://worker:***@api.local/weather#top",
       "https://api.local/weather#top"},
      // Read as host "apiuser" and port 4242: what shows is still masked.
      {"http://apiuser:4242/s3cret@127.0.0.1:8080/api", "http://apiuser:***@127.0.0.1:8080/api",
       "http://apiuser:4242/s3cret@127.0.0.1:8080/api"},
      {"apiuser:pw@127.0.0.1:8080/api", "apiuser:***@127.0.0.1:8080/api", "apiuser:pw@127.0.0.1:8080/api"},
      {"http://apiuser:@api.local/", "http://apiuser:***@api.local/", "http://api.local/"},
      {"https://worker@api.local/weather", "https://worker@api.local/weather", "https://api.local/weather"},
      {"http://api.local/a b?q=1#f g", "http://api.local/a%20b?q=1#f%20g", "http://api.local/a%20b?q=1#f%20g"},
  };
  for (const auto& c : cases) {
    auto url = ParseURL(c.url);
    ASSERT_TRUE(url) << c.url << ": " << url.error().Text();
    EXPECT_EQ(url->Redacted(), c.redacted) << c.url;
    EXPECT_EQ(url->WithoutUser(), c.without_user) << c.url;
  }
  auto url = ParseURL("https://worker:p%40ss@api.local/weather");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->user->username, "worker");
  EXPECT_EQ(url->user->password, "p@ss");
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
