#include "internal/worker/api_client.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace worker {
namespace {

TEST(JoinWeatherURLTest, ExactlyOneSlashAtTheSeamAndNothingElseTouched) {
  struct Case {
    const char* base;
    const char* endpoint;
    const char* url;
  };
  const Case cases[] = {
      {"http://api:3000", "api/weather", "http://api:3000/api/weather"},
      {"http://api:3000/", "/api/weather", "http://api:3000/api/weather"},
      {"http://api:3000///", "//api/weather", "http://api:3000/api/weather"},
      {"http://api:3000", "api//weather", "http://api:3000/api//weather"},
      {"http://api:3000//v1", "weather", "http://api:3000//v1/weather"},
      {"http://api:3000/v1/", "/weather", "http://api:3000/v1/weather"},
      {"http://api:3000", "/", "http://api:3000/"},
      {"http://api:3000", "///", "http://api:3000/"},
      {"http://api:3000", "weather?city=recife", "http://api:3000/weather?city=recife"},
      {"http://api:3000?key=1", "weather", "http://api:3000?key=1/weather"},
      {"http://api:3000#top", "/weather", "http://api:3000#top/weather"},
      {"///", "weather", "/weather"},
      {"http://", "weather", "http:/weather"},
      {" http://api:3000 ", " weather ", " http://api:3000 / weather "},
      {"http://api:3000/a%20b", "c%2Fd", "http://api:3000/a%20b/c%2Fd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinWeatherURL(c.base, c.endpoint), c.url) << c.base << " + " << c.endpoint;
  }
}

WeatherPayload Reading() { return {"Recife", "recife", 28.5, 70, 3.1, "2026-12-15T10:00:00Z"}; }

// Sends one reading to an API that no test server answers: the failures
// before any connection is tried.
std::string SendTo(const std::string& base, const std::string& endpoint, WeatherPayload payload = Reading()) {
  auto cfg = std::make_shared<const Config>(Config{"amqp://x", "q", base, endpoint});
  http::ClientOptions options;
  options.proxy_settings = http::ProxySettings{};
  HTTPWeatherAPIClient client(cfg, options);
  auto sent = client.SendWeatherLog(std::move(payload));
  return sent ? "ok" : sent.error().Text();
}

TEST(SendWeatherLogTest, FailuresBeforeAnyConnection) {
  struct Case {
    const char* base;
    const char* endpoint;
    const char* error;
  };
  const Case cases[] = {
      {" http://api:3000", "/weather",
       "falha ao criar requisição HTTP: parse \" http://api:3000/weather\": first path segment in URL cannot contain "
       "colon"},
      {"http://localhost:3000 ", "/weather",
       "falha ao criar requisição HTTP: parse \"http://localhost:3000 /weather\": invalid port \":3000 \" after host"},
      {"127.0.0.1:3000", "/weather",
       "falha ao criar requisição HTTP: parse \"127.0.0.1:3000/weather\": first path segment in URL cannot contain "
       "colon"},
      {"Api.Local:3000", "/weather",
       "erro ao chamar API NestJS: Post \"api.local:3000/weather\": unsupported protocol scheme \"api.local\""},
      {"//", "/weather", "erro ao chamar API NestJS: Post \"/weather\": unsupported protocol scheme \"\""},
      {"https://", "/weather", "erro ao chamar API NestJS: Post \"https:/weather\": http: no Host in request URL"},
      {"http://api:3000\t", "/weather",
       "falha ao criar requisição HTTP: parse \"http://api:3000\\t/weather\": invalid control character in URL"},
      {"http://api host", "/weather",
       "falha ao criar requisição HTTP: parse \"http://api host/weather\": invalid character \" \" in host name"},
      {"http://api:3000/%zz", "/weather",
       "falha ao criar requisição HTTP: parse \"http://api:3000/%zz/weather\": invalid URL escape \"%zz\""},
      {"http://[::1:3000", "/weather",
       "falha ao criar requisição HTTP: parse \"http://[::1:3000/weather\": missing ']' in host"},
      {"http://us er:pw@api:3000", "/weather",
       "falha ao criar requisição HTTP: parse \"http://us er:***@api:3000/weather\": invalid userinfo"},
      // A password written without escapes: the grammar reads part of it as
      // the port, and neither the URL nor the port shows it.
      {"http://apiuser:se/cr3t@127.0.0.1:3000", "api",
       "falha ao criar requisição HTTP: parse \"http://apiuser:***@127.0.0.1:3000/api\": invalid port \"***\" after "
       "host"},
      {"http://apiuser:se#cr3t@127.0.0.1:3000", "api",
       "falha ao criar requisição HTTP: parse \"http://apiuser:***@127.0.0.1:3000/api\": invalid port \"***\" after "
       "host"},
      {"http://apiuser:se?cr3t@127.0.0.1:3000", "api",
       "falha ao criar requisição HTTP: parse \"http://apiuser:***@127.0.0.1:3000/api\": invalid port \"***\" after "
       "host"},
      {"apiuser:pw@127.0.0.1:3000", "api",
       "erro ao chamar API NestJS: Post \"apiuser:***@127.0.0.1:3000/api\": unsupported protocol scheme \"apiuser\""},
      {"ftp://apiuser:pw@127.0.0.1:3000", "api",
       "erro ao chamar API NestJS: Post \"ftp://apiuser:***@127.0.0.1:3000/api\": unsupported protocol scheme \"ftp\""},
      {"http://apiuser:pw@", "api", "erro ao chamar API NestJS: Post \"http://apiuser:***@/api\": http: no Host in request URL"},
  };
  for (const auto& c : cases) EXPECT_EQ(SendTo(c.base, c.endpoint), c.error) << c.base;
}

TEST(SendWeatherLogTest, ARefusedURLIsRefusedForEveryReading) {
  auto cfg = std::make_shared<const Config>(Config{"amqp://x", "q", "http://api host", "/weather"});
  http::ClientOptions options;
  options.proxy_settings = http::ProxySettings{};
  HTTPWeatherAPIClient client(cfg, options);
  for (int i = 0; i < 2; ++i) {
    auto sent = client.SendWeatherLog(Reading());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().Text(),
              "falha ao criar requisição HTTP: parse \"http://api host/weather\": invalid character \" \" in host "
              "name");
  }
}

TEST(SendWeatherLogTest, UnencodableReadingIsRefusedFirst) {
  WeatherPayload payload = Reading();
  payload.Humidity = std::numeric_limits<double>::quiet_NaN();
  // Even with a base that would be refused, the encoder speaks first.
  const std::string error = SendTo(" bad", "/weather", payload);
  EXPECT_TRUE(error.starts_with("falha ao serializar payload para JSON: ")) << error;
  EXPECT_NE(error.find("NaN"), std::string::npos) << error;
}

}  // namespace
}  // namespace worker
