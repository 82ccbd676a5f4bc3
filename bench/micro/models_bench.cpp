// One reading's way through the worker short of the network: decode the
// queue body, validate, encode the API body. Reports time and heap
// allocations per reading (allocs_per_reading).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string_view>

#include "internal/worker/models.h"
#include "internal/worker/service.h"

namespace {

std::atomic<long> allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr std::string_view kBody =
    R"({"cityName":"São Paulo","cityQueryKey":"sao-paulo","temperature":25.5,"humidity":60,)"
    R"("windSpeed":3.2,"recordedAt":"2026-12-15T10:00:00.000Z"})";

// Stands in for the HTTP client up to the network: it builds the body.
class EncodingClient : public worker::WeatherAPIClient {
 public:
  base::Status SendWeatherLog(worker::WeatherPayload payload) override {
    auto body = worker::EncodeWeatherPayload(payload);
    if (!body) return base::Fail(body.error());
    benchmark::DoNotOptimize(body->data());
    return {};
  }
};

class AllocationCounter {
 public:
  explicit AllocationCounter(benchmark::State& state) : state_(state), start_(allocations.load()) {}
  ~AllocationCounter() {
    state_.counters["allocs_per_reading"] = benchmark::Counter(
        static_cast<double>(allocations.load() - start_), benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& state_;
  long start_;
};

void BM_DecodeValidateEncode(benchmark::State& state) {
  EncodingClient client;
  const worker::WeatherService service(client);
  AllocationCounter counter(state);
  for (auto _ : state) {
    auto payload = worker::DecodeWeatherPayload(kBody);
    if (!payload) state.SkipWithError(payload.error().Text().c_str());
    auto status = service.ProcessMessage(std::move(*payload));
    if (!status) state.SkipWithError(status.error().Text().c_str());
  }
}
BENCHMARK(BM_DecodeValidateEncode);

void BM_Decode(benchmark::State& state) {
  AllocationCounter counter(state);
  for (auto _ : state) {
    auto payload = worker::DecodeWeatherPayload(kBody);
    benchmark::DoNotOptimize(payload);
  }
}
BENCHMARK(BM_Decode);

void BM_Encode(benchmark::State& state) {
  const worker::WeatherPayload payload = *worker::DecodeWeatherPayload(kBody);
  AllocationCounter counter(state);
  for (auto _ : state) {
    auto body = worker::EncodeWeatherPayload(payload);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_Encode);

}  // namespace

BENCHMARK_MAIN();
