// Requests per second, one at a time, to a local keep-alive server: through
// the client, and through a plain libcurl loop on one reused handle that
// sends the same request. Two answers: 204 (the connection is reused) and 201
// with a small body (the client closes the connection; plain libcurl is run
// both ways: a new connection each time, and reading the body to keep it).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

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

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// `close_each`: the connection is not reused, as the client's rule for an
// answer with a body demands (the like-for-like comparison for 201).
void PlainLibcurl(benchmark::State& state, bool with_body, bool close_each) {
  http_testing::TestServer server([with_body](const http_testing::ReceivedRequest&) { return Answer(with_body); });
  const std::string url = server.URL() + "/api/weather";
  CURL* easy = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept-Encoding: gzip");
  headers = curl_slist_append(headers, "Accept:");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "weather-worker/" WORKER_VERSION);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, kBody);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(sizeof kBody - 1));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, close_each ? 1L : 0L);
  for (auto _ : state) {
    long status = 0;
    if (curl_easy_perform(easy) != CURLE_OK || curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
        status != (with_body ? 201 : 204)) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.counters["requests_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
}

BENCHMARK_CAPTURE(ThroughClient, no_content_204, false)->UseRealTime();
BENCHMARK_CAPTURE(PlainLibcurl, no_content_204, false, false)->UseRealTime();
// Each send leaves a socket in TIME_WAIT; a fixed count keeps the runs alike.
BENCHMARK_CAPTURE(ThroughClient, created_with_body_201, true)->UseRealTime()->Iterations(4000);
BENCHMARK_CAPTURE(PlainLibcurl, created_with_body_201_new_connection, true, true)->UseRealTime()->Iterations(4000);
BENCHMARK_CAPTURE(PlainLibcurl, created_with_body_201_reused, true, false)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
