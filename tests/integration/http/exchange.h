// What the client's integration tests share: options that use no proxy, and
// a reading posted as JSON.
#pragma once

#include <string>

#include "internal/http/client.h"

namespace http::exchange_testing {

// Not ASCII throughout, so that the bytes are seen to arrive unchanged.
inline constexpr char kBody[] = R"({"cityName":"Belém","temperature":28.5})";

inline ClientOptions Direct() {
  ClientOptions options;
  options.proxy_settings = ProxySettings{};
  return options;
}

inline base::Result<Response> Post(Client& client, const std::string& url, std::string body = kBody) {
  auto request = NewRequest("POST", url, std::move(body));
  if (!request) return base::Fail(request.error());
  request->SetHeader("Content-Type", "application/json");
  return client.Do(*request);
}

}  // namespace http::exchange_testing
