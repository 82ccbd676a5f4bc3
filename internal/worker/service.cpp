#include "internal/worker/service.h"

#include <utility>

#include "internal/base/format.h"

namespace worker {

base::Status WeatherService::ProcessMessage(WeatherPayload payload) const {
  if (payload.CityName.empty()) return base::Fail("cityName vazio no payload");
  if (payload.CityQueryKey.empty()) return base::Fail("cityQueryKey vazio no payload");
  // Written as "below or above" so that NaN passes, as the comparisons say.
  if (payload.Temperature < -80 || payload.Temperature > 80) {
    return base::Fail(base::Sprintf("temperatura fora de faixa plausível: %.2f", payload.Temperature));
  }
  if (payload.Humidity < 0 || payload.Humidity > 100) {
    return base::Fail(base::Sprintf("umidade fora de faixa plausível: %.2f", payload.Humidity));
  }
  if (payload.WindSpeed < 0) return base::Fail("velocidade do vento vazia no payload");
  if (payload.RecordedAt.empty()) return base::Fail("recordedAt vazio no payload");
  return apiClient.SendWeatherLog(std::move(payload));
}

std::unique_ptr<WeatherService> NewWeatherService(WeatherAPIClient& apiClient) {
  return std::make_unique<WeatherService>(apiClient);
}

}  // namespace worker
