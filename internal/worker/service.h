#pragma once

#include <memory>

#include "internal/base/error.h"
#include "internal/worker/models.h"

namespace worker {

// Receives every reading that passed the plausibility checks.
class WeatherAPIClient {
 public:
  virtual ~WeatherAPIClient() = default;
  virtual base::Status SendWeatherLog(WeatherPayload payload) = 0;
};

class WeatherService {
 public:
  explicit WeatherService(WeatherAPIClient& apiClient) : apiClient(apiClient) {}

  // Checks the reading in a fixed order and hands an accepted one to the
  // client; the client's result is returned as it is.
  base::Status ProcessMessage(WeatherPayload payload) const;

 private:
  WeatherAPIClient& apiClient;
};

std::unique_ptr<WeatherService> NewWeatherService(WeatherAPIClient& apiClient);

}  // namespace worker
