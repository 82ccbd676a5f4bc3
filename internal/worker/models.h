#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace worker {

// One weather reading; a new one is all empty (three empty texts, three zeros).
struct WeatherPayload {
  std::string CityName;
  std::string CityQueryKey;
  double Temperature = 0;
  double Humidity = 0;
  double WindSpeed = 0;
  std::string RecordedAt;

  friend bool operator==(const WeatherPayload&, const WeatherPayload&) = default;
};

// Reads a queue message body strictly (one JSON value; an object's members
// fill the fields, `null` leaves the reading empty).
base::Result<WeatherPayload> DecodeWeatherPayload(std::string_view body);

// The API request body: the six members in fixed order, compact, UTF-8.
base::Result<std::string> EncodeWeatherPayload(const WeatherPayload& payload);

// The same body appended to `out`, for a caller that reuses its buffer. On
// error (a NaN or infinite number) `out` is left as it was.
base::Status AppendWeatherPayload(std::string& out, const WeatherPayload& payload);

}  // namespace worker
