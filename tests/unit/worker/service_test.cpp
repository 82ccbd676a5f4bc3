#include "internal/worker/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace worker {
namespace {

class RecordingClient : public WeatherAPIClient {
 public:
  base::Status SendWeatherLog(WeatherPayload payload) override {
    received.push_back(std::move(payload));
    if (answer) return base::Fail(*answer);
    return {};
  }
  std::vector<WeatherPayload> received;
  std::optional<std::string> answer;
};

WeatherPayload Valid() {
  return {"São Paulo", "sao-paulo", 25.5, 60, 3.2, "2026-12-15T10:00:00Z"};
}

TEST(ProcessMessageTest, ChecksInOrderWithExactTexts) {
  struct Case {
    const char* name;
    void (*change)(WeatherPayload&);
    const char* error;  // nullptr: passes
  };
  const Case cases[] = {
      {"all empty", [](WeatherPayload& p) { p = WeatherPayload{}; }, "cityName vazio no payload"},
      {"empty city beats bad temperature", [](WeatherPayload& p) { p.CityName.clear(), p.Temperature = 100; }, "cityName vazio no payload"},
      {"blank city passes", [](WeatherPayload& p) { p.CityName = " "; }, nullptr},
      {"empty query key", [](WeatherPayload& p) { p.CityQueryKey.clear(); }, "cityQueryKey vazio no payload"},
      {"-80 passes", [](WeatherPayload& p) { p.Temperature = -80; }, nullptr},
      {"80 passes", [](WeatherPayload& p) { p.Temperature = 80; }, nullptr},
      {"-80.004", [](WeatherPayload& p) { p.Temperature = -80.004; }, "temperatura fora de faixa plausível: -80.00"},
      {"80.005", [](WeatherPayload& p) { p.Temperature = 80.005; }, "temperatura fora de faixa plausível: 80.00"},
      {"80.125 tie", [](WeatherPayload& p) { p.Temperature = 80.125; }, "temperatura fora de faixa plausível: 80.12"},
      {"+Inf", [](WeatherPayload& p) { p.Temperature = INFINITY; }, "temperatura fora de faixa plausível: +Inf"},
      {"NaN temperature passes", [](WeatherPayload& p) { p.Temperature = NAN; }, nullptr},
      {"humidity 100 passes", [](WeatherPayload& p) { p.Humidity = 100; }, nullptr},
      {"humidity -0 passes", [](WeatherPayload& p) { p.Humidity = -0.0; }, nullptr},
      {"humidity 100.5", [](WeatherPayload& p) { p.Humidity = 100.5; }, "umidade fora de faixa plausível: 100.50"},
      {"humidity 100.001", [](WeatherPayload& p) { p.Humidity = 100.001; }, "umidade fora de faixa plausível: 100.00"},
      {"humidity -0.001", [](WeatherPayload& p) { p.Humidity = -0.001; }, "umidade fora de faixa plausível: -0.00"},
      {"wind 0 passes", [](WeatherPayload& p) { p.WindSpeed = 0; }, nullptr},
      {"wind 500 passes", [](WeatherPayload& p) { p.WindSpeed = 500; }, nullptr},
      {"wind -0.5", [](WeatherPayload& p) { p.WindSpeed = -0.5; }, "velocidade do vento vazia no payload"},
      {"empty recordedAt", [](WeatherPayload& p) { p.RecordedAt.clear(); }, "recordedAt vazio no payload"},
  };
  for (const Case& c : cases) {
    RecordingClient client;
    WeatherService service(client);
    WeatherPayload payload = Valid();
    c.change(payload);
    const auto result = service.ProcessMessage(payload);
    if (c.error == nullptr) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().Text();
      ASSERT_EQ(client.received.size(), 1u) << c.name;
      // The reading reaches the client exactly as it came in (bit for bit).
      const WeatherPayload& got = client.received[0];
      EXPECT_EQ(got.CityName, payload.CityName);
      EXPECT_EQ(std::memcmp(&got.Temperature, &payload.Temperature, sizeof(double)), 0) << c.name;
      EXPECT_EQ(std::memcmp(&got.Humidity, &payload.Humidity, sizeof(double)), 0) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().Text(), c.error) << c.name;
      EXPECT_TRUE(client.received.empty()) << c.name << ": client must not be called";
    }
  }
}

TEST(ProcessMessageTest, ClientErrorIsReturnedUnchanged) {
  RecordingClient client;
  client.answer = "API NestJS retornou status inesperado: 500";
  auto service = NewWeatherService(client);
  const auto result = service->ProcessMessage(Valid());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "API NestJS retornou status inesperado: 500");
  ASSERT_EQ(client.received.size(), 1u);
  EXPECT_EQ(client.received[0], Valid());
}

}  // namespace
}  // namespace worker
