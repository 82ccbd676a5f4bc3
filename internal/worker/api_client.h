#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/http/client.h"
#include "internal/worker/config.h"
#include "internal/worker/service.h"

namespace worker {

// Posts each accepted reading as JSON to APIBaseURL joined with
// APIWeatherEndpoint; a status from 200 to 299 means delivered. One caller
// at a time, as the delivery loop is.
class HTTPWeatherAPIClient : public WeatherAPIClient {
 public:
  HTTPWeatherAPIClient(std::shared_ptr<const Config> cfg, http::ClientOptions options);

  base::Status SendWeatherLog(WeatherPayload payload) override;

 private:
  std::string buildURL() const;

  std::shared_ptr<const Config> cfg;
  std::unique_ptr<http::Client> httpClient;
  // The settings do not change, so neither does the request but for its
  // body: the URL is joined and parsed once (a refusal is kept and given for
  // every reading), and two body buffers take turns, keeping their room.
  base::Result<http::Request> request;
  std::string nextBody;
};

// The client the process uses: 5 seconds per exchange, proxies from the
// environment, the system's trusted roots.
std::unique_ptr<HTTPWeatherAPIClient> NewHTTPWeatherAPIClient(std::shared_ptr<const Config> cfg);

// The request URL: `base` without its trailing slashes, one "/", then
// `endpoint` without its leading slashes. Nothing else is touched.
std::string JoinWeatherURL(std::string_view base, std::string_view endpoint);

}  // namespace worker
