#include "internal/http/proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace http {
namespace {

ProxySettings FromVariables(std::map<std::string, std::string> variables) {
  return ProxySettings::FromEnvironment([&](const char* name) -> const char* {
    auto it = variables.find(name);
    return it == variables.end() ? nullptr : it->second.c_str();
  });
}

// The proxy chosen for `url`, printed, or "direct".
std::string Choice(const ProxyChooser& chooser, const char* url) {
  auto parsed = ParseURL(url);
  EXPECT_TRUE(parsed) << url;
  auto proxy = chooser.ProxyFor(*parsed);
  if (!proxy) return "error: " + proxy.error().Text();
  return *proxy ? (*proxy)->String() : "direct";
}

TEST(ProxySettingsTest, UpperCaseFirstThenLowerCaseWhenEmpty) {
  auto settings = FromVariables({{"HTTPS_PROXY", ""},
                                 {"https_proxy", "http://lower:3128"},
                                 {"HTTP_PROXY", "http://upper:3128"},
                                 {"http_proxy", "http://ignored:3128"},
                                 {"no_proxy", "example.org"},
                                 {"REQUEST_METHOD", ""}});
  EXPECT_EQ(settings.https_proxy, "http://lower:3128");
  EXPECT_EQ(settings.http_proxy, "http://upper:3128");
  EXPECT_EQ(settings.no_proxy, "example.org");
  EXPECT_FALSE(settings.cgi);
  EXPECT_TRUE(FromVariables({{"REQUEST_METHOD", "GET"}}).cgi);
}

TEST(ProxyChooserTest, PicksByScheme) {
  ProxyChooser chooser(ProxySettings{"http://plain:3128", "socks5://sock:1080", "", false});
  EXPECT_EQ(Choice(chooser, "http://api.example/x"), "http://plain:3128");
  EXPECT_EQ(Choice(chooser, "https://api.example/x"), "socks5://sock:1080");
  ProxyChooser none(ProxySettings{});
  EXPECT_EQ(Choice(none, "https://api.example/x"), "direct");
}

TEST(ProxyChooserTest, ValueWithoutSchemeIsReadAgainAsHTTP) {
  struct Case {
    const char* value;
    const char* chosen;
  };
  const Case cases[] = {
      {"proxy.internal:3128", "http://proxy.internal:3128"},
      {"10.0.0.1:3128", "http://10.0.0.1:3128"},
      {"user:pw@proxy.internal:3128", "http://user:pw@proxy.internal:3128"},
      {"socks5h://gw:1080", "socks5h://gw:1080"},
      {"bad host", "direct"},  // unreadable both ways: ignored
      {"%zz", "direct"},
  };
  for (const auto& c : cases) {
    ProxyChooser chooser(ProxySettings{"", c.value, "", false});
    EXPECT_EQ(Choice(chooser, "https://api.example/"), c.chosen) << c.value;
  }
}

TEST(ProxyChooserTest, LoopbackAndNoProxyBypass) {
  struct Case {
    const char* no_proxy;
    const char* url;
    bool proxied;
  };
  const Case cases[] = {
      {"", "https://localhost:8443/", false},
      {"", "https://LOCALHOST/", false},
      {"", "https://127.0.0.1/", false},
      {"", "https://127.8.9.10/", false},
      {"", "https://[::1]:8443/", false},
      {"", "https://api.example/", true},
      {"*", "https://api.example/", false},
      {" * ", "https://10.1.2.3/", false},
      {"example.com", "https://example.com/", false},
      {"example.com", "https://api.EXAMPLE.com/", false},
      {"example.com", "https://badexample.com/", true},
      {".example.com", "https://example.com/", true},
      {".example.com", "https://a.example.com/", false},
      {"*.example.com", "https://a.example.com/", false},
      {"*.example.com", "https://example.com/", true},
      {"Example.COM", "https://example.com/", false},
      {"example.com:8443", "https://example.com:8443/", false},
      {"example.com:8443", "https://example.com/", true},
      {"example.com:443", "https://example.com/", false},
      {"example.com:80", "http://example.com/", false},
      {"10.0.0.0/8", "https://10.20.30.40/", false},
      {"10.0.0.0/8", "https://11.0.0.1/", true},
      {"10.0.0.0/8", "https://ten.example/", true},
      {"0.0.1", "https://10.0.0.1/", true},  // a name rule, and an address has no subdomains
      {"192.168.1.5", "https://192.168.1.5:9000/", false},
      {"192.168.1.5:9000", "https://192.168.1.5:9000/", false},
      {"192.168.1.5:9000", "https://192.168.1.5:9001/", true},
      {"2001:db8::/32", "https://[2001:db8::1]/", false},
      {"[2001:db8::1]:443", "https://[2001:db8::1]/", false},
      {"2001:db8::1", "https://[2001:db8::2]/", true},
      {"a.test, b.test ,c.test", "https://b.test/", false},
      {"xn--previso-2wa.test", "https://api.previsão.test/", false},
      {".previsão.test", "https://api.xn--previso-2wa.test/", false},
      {"previsão.test", "https://previsao.test/", true},
      {":8443", "https://api.example:8443/", true},
  };
  for (const auto& c : cases) {
    ProxyChooser chooser(ProxySettings{"http://hp:3128", "http://sp:3128", c.no_proxy, false});
    EXPECT_EQ(Choice(chooser, c.url),
              c.proxied ? (std::string(c.url).starts_with("https") ? "http://sp:3128" : "http://hp:3128") : "direct")
        << "NO_PROXY=" << c.no_proxy << " url=" << c.url;
  }
}

TEST(ProxyChooserTest, CGIRefusesHTTPProxyForHTTPOnly) {
  ProxyChooser chooser(ProxySettings{"http://hp:3128", "http://sp:3128", "", true});
  const std::string refusal = "error: refusing to use HTTP_PROXY value in CGI environment";
  EXPECT_EQ(Choice(chooser, "http://api.example/"), refusal);
  EXPECT_EQ(Choice(chooser, "http://localhost/"), refusal);
  EXPECT_EQ(Choice(chooser, "https://api.example/"), "http://sp:3128");
  ProxyChooser no_http_proxy(ProxySettings{"", "http://sp:3128", "", true});
  EXPECT_EQ(Choice(no_http_proxy, "http://api.example/"), "direct");
}

}  // namespace
}  // namespace http
