#include "internal/worker/api_client.h"

#include <utility>

#include "internal/base/format.h"

namespace worker {

std::string JoinWeatherURL(std::string_view base, std::string_view endpoint) {
  while (base.ends_with('/')) base.remove_suffix(1);
  while (endpoint.starts_with('/')) endpoint.remove_prefix(1);
  std::string url;
  url.reserve(base.size() + 1 + endpoint.size());
  url += base;
  url += '/';
  url += endpoint;
  return url;
}

HTTPWeatherAPIClient::HTTPWeatherAPIClient(std::shared_ptr<const Config> cfg, http::ClientOptions options)
    : cfg(std::move(cfg)),
      httpClient(std::make_unique<http::Client>(std::move(options))),
      request(http::NewRequest("POST", buildURL(), {})) {
  if (request) request->SetHeader("Content-Type", "application/json");
}

std::unique_ptr<HTTPWeatherAPIClient> NewHTTPWeatherAPIClient(std::shared_ptr<const Config> cfg) {
  return std::make_unique<HTTPWeatherAPIClient>(std::move(cfg), http::ClientOptions{});
}

std::string HTTPWeatherAPIClient::buildURL() const { return JoinWeatherURL(cfg->APIBaseURL, cfg->APIWeatherEndpoint); }

base::Status HTTPWeatherAPIClient::SendWeatherLog(WeatherPayload payload) {
  nextBody.clear();
  if (auto encoded = AppendWeatherPayload(nextBody, payload); !encoded) {
    return base::Fail(base::Errorf("falha ao serializar payload para JSON: %w", encoded.error()));
  }
  if (!request) return base::Fail(base::Errorf("falha ao criar requisição HTTP: %w", request.error()));
  request->body.swap(nextBody);

  // The body is never read: the exchange ends with the response headers.
  auto response = httpClient->Do(*request);
  if (!response) return base::Fail(base::Errorf("erro ao chamar API NestJS: %w", response.error()));
  if (response->status < 200 || response->status > 299) {
    return base::Fail(base::Errorf("API NestJS retornou status inesperado: %d", response->status));
  }
  return {};
}

}  // namespace worker
