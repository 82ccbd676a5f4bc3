// Requests per second through the client, one at a time, to a local
// keep-alive server. Two answers: 204 (the connection is reused) and 201
// with a small body (the client closes the connection and uses the next one,
// opened ahead).
#include <benchmark/benchmark.h>

#include <string>

#include "internal/base/version.h"
#include "internal/http/client.h"
#include "tests/support/http/test_server.h"

namespace {

constexpr char kBody[] =
    R"({"cityName":"São Paulo","cityQueryKey":"sao-paulo","temperature":25.5,"humidity":60,"windSpeed":3.2,"recordedAt":"2026-12-15T10:00:00Z"})";

http_testing::Reply Answer(bool with_body) {
  return with_body ? http_testing::Status(201, "Content-Type: application/json\r\n", R"({"id":"66f1c0ffee","ok":true})")
                   : http_testing::Status(204);
}

void ThroughClient(benchmark::State& state, bool with_body) {
  http_testing::TestServer server([with_body](const http_testing::ReceivedRequest&) { return Answer(with_body); });
  http::ClientOptions options;
  options.proxy_settings = http::ProxySettings{};
  http::Client client(options);
  auto request = http::NewRequest("POST", server.URL() + "/api/weather", kBody);
  request->SetHeader("Content-Type", "application/json");
  for (auto _ : state) {
    auto response = client.Do(*request);
    if (!response || response->status != (with_body ? 201 : 204)) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.counters["requests_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(ThroughClient, no_content_204, false)->UseRealTime();
// Each send leaves a socket in TIME_WAIT; a fixed count keeps the runs alike.
BENCHMARK_CAPTURE(ThroughClient, created_with_body_201, true)->UseRealTime()->Iterations(4000);

}  // namespace

BENCHMARK_MAIN();
