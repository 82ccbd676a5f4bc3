#include "internal/worker/config.h"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#endif

namespace worker {
namespace {

// An unset variable, or one whose lookup fails, reads as empty text.
std::string ReadEnvironment(const char* name) {
#ifdef _WIN32
  // The wide API gives the value as the system holds it; it is kept as UTF-8.
  std::wstring wide_name(name, name + std::char_traits<char>::length(name));
  DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  size = GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
  value.resize(size);
  const int length = WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(value.size()), nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
  if (length > 0) {
    WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(value.size()), utf8.data(), length, nullptr, nullptr);
  }
  return utf8;
#else
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
#endif
}

}  // namespace

base::Result<std::shared_ptr<const Config>> LoadConfig() {
  auto config = std::make_shared<Config>();
  config->RabbitMQURL = ReadEnvironment("RABBITMQ_URL");
  config->RabbitMQQueue = ReadEnvironment("RABBITMQ_QUEUE");
  config->APIBaseURL = ReadEnvironment("API_BASE_URL");
  config->APIWeatherEndpoint = ReadEnvironment("API_WEATHER_ENDPOINT");

  if (config->RabbitMQURL.empty()) return base::Fail("RABBITMQ_URL não configurada");
  if (config->RabbitMQQueue.empty()) return base::Fail("RABBITMQ_QUEUE não configurada");
  if (config->APIBaseURL.empty()) return base::Fail("API_BASE_URL não configurada");
  if (config->APIWeatherEndpoint.empty()) return base::Fail("API_WEATHER_ENDPOINT não configurada");
  return std::shared_ptr<const Config>(std::move(config));
}

}  // namespace worker
