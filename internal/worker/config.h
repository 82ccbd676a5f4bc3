#pragma once

#include <memory>
#include <string>

#include "internal/base/error.h"

namespace worker {

// The four settings, built once at start-up and never changed afterwards.
struct Config {
  std::string RabbitMQURL;
  std::string RabbitMQQueue;
  std::string APIBaseURL;
  std::string APIWeatherEndpoint;
};

// Reads RABBITMQ_URL, RABBITMQ_QUEUE, API_BASE_URL and API_WEATHER_ENDPOINT
// once each; the first empty one, in that order, is the error.
base::Result<std::shared_ptr<const Config>> LoadConfig();

}  // namespace worker
