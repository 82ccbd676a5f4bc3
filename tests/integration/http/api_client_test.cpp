// The weather API client end to end against a scripted local API.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "internal/worker/api_client.h"
#include "internal/worker/models.h"
#include "tests/support/http/test_server.h"

namespace worker {
namespace {

using http_testing::ReceivedRequest;
using http_testing::Redirect;
using http_testing::Status;
using http_testing::TestServer;

WeatherPayload Reading() { return {"João Pessoa", "joao-pessoa", 29.25, 74, 4.5, "2026-12-15T09:00:00Z"}; }

std::unique_ptr<HTTPWeatherAPIClient> ClientFor(const std::string& base, const std::string& endpoint) {
  http::ClientOptions options;
  options.proxy_settings = http::ProxySettings{};
  return std::make_unique<HTTPWeatherAPIClient>(
      std::make_shared<const Config>(Config{"amqp://localhost", "weather", base, endpoint}), options);
}

TEST(APIClientTest, PostsEachEncodedReadingToTheJoinedURL) {
  TestServer server([](const ReceivedRequest&) { return Status(201, {}, R"({"ok":true})"); });
  auto client = ClientFor(server.URL() + "/v1//", "//weather-logs");
  // One client for several readings of different lengths, one refused in
  // between: each post carries its own reading and nothing of another.
  WeatherPayload longer = Reading();
  longer.CityName = "São José dos Campos, Vale do Paraíba";
  WeatherPayload unencodable = Reading();
  unencodable.Temperature = std::numeric_limits<double>::infinity();
  const WeatherPayload readings[] = {longer, Reading(), unencodable, longer};
  for (const auto& reading : readings) {
    EXPECT_EQ(static_cast<bool>(client->SendWeatherLog(reading)), &reading != &readings[2]);
  }
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  const WeatherPayload* posted[] = {&readings[0], &readings[1], &readings[3]};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].method, "POST");
    EXPECT_EQ(requests[i].target, "/v1/weather-logs");
    EXPECT_EQ(requests[i].body, *EncodeWeatherPayload(*posted[i])) << i;
    EXPECT_EQ(requests[i].Header("Content-Type"), "application/json");
    EXPECT_EQ(requests[i].Header("Content-Length"), std::to_string(requests[i].body.size()));
  }
}

TEST(APIClientTest, StatusDecides) {
  struct Case {
    int status;
    const char* error;  // nullptr: delivered
  };
  const Case cases[] = {
      {200, nullptr},
      {201, nullptr},
      {204, nullptr},
      {299, nullptr},
      {300, "API NestJS retornou status inesperado: 300"},
      {304, "API NestJS retornou status inesperado: 304"},
      {404, "API NestJS retornou status inesperado: 404"},
      {500, "API NestJS retornou status inesperado: 500"},
      {302, "API NestJS retornou status inesperado: 302"},  // no Location
  };
  for (const auto& c : cases) {
    TestServer server([&](const ReceivedRequest&) { return Status(c.status, {}, c.status == 204 ? "" : "x"); });
    auto client = ClientFor(server.URL(), "/weather");
    auto sent = client->SendWeatherLog(Reading());
    if (c.error == nullptr) {
      EXPECT_TRUE(sent) << c.status << ": " << sent.error().Text();
    } else {
      ASSERT_FALSE(sent) << c.status;
      EXPECT_EQ(sent.error().Text(), c.error);
    }
  }
}

TEST(APIClientTest, RedirectedReadingsCountByTheLastAnswer) {
  TestServer server([](const ReceivedRequest& request) {
    if (request.target == "/found") return Redirect(302, "/ok");
    if (request.target == "/temporary") return Redirect(307, "/created");
    return Status(request.target == "/ok" ? 200 : 201);
  });
  auto found = ClientFor(server.URL(), "found");
  ASSERT_TRUE(found->SendWeatherLog(Reading()));
  auto temporary = ClientFor(server.URL(), "temporary");
  ASSERT_TRUE(temporary->SendWeatherLog(Reading()));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_EQ(requests[3].method, "POST");
  EXPECT_EQ(requests[3].body, *EncodeWeatherPayload(Reading()));
}

TEST(APIClientTest, NaNHumidityOpensNoConnection) {
  TestServer server([](const ReceivedRequest&) { return Status(200); });
  auto client = ClientFor(server.URL(), "/weather");
  WeatherPayload payload = Reading();
  payload.Humidity = std::numeric_limits<double>::quiet_NaN();
  auto sent = client->SendWeatherLog(payload);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().Text().starts_with("falha ao serializar payload para JSON: ")) << sent.error().Text();
  EXPECT_EQ(server.Connections(), 0);
}

TEST(APIClientTest, ExchangeErrorsMaskThePassword) {
  TestServer server([](const ReceivedRequest&) { return Redirect(301, "http://bad host/"); });
  const std::string base = "http://worker:t0ps3cret@127.0.0.1:" + std::to_string(server.port());
  auto client = ClientFor(base, "/weather");
  auto sent = client->SendWeatherLog(Reading());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Text(), "erro ao chamar API NestJS: Post \"http://worker:***@127.0.0.1:" +
                                     std::to_string(server.port()) +
                                     "/weather\": failed to parse Location header \"http://bad host/\": "
                                     "parse \"http://bad host/\": invalid character \" \" in host name");
  EXPECT_EQ(server.Requests()[0].Header("Authorization"), "Basic d29ya2VyOnQwcHMzY3JldA==");
}

}  // namespace
}  // namespace worker
