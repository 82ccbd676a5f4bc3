// Cost of the TLS set-up of a context: the HTTP client makes one per client
// and the broker client one per connect, so the policy and the trusted roots
// must not be re-read each time.
#include <benchmark/benchmark.h>

#include "internal/tls/tls.h"

namespace {

void BM_ApplyClientPolicy(benchmark::State& state) {
  for (auto _ : state) {
    tls::ContextPtr context(SSL_CTX_new(TLS_client_method()));
    auto applied = tls::ApplyClientPolicy(context.get());
    if (!applied) state.SkipWithError(applied.error().Text().c_str());
    benchmark::DoNotOptimize(context.get());
  }
}
BENCHMARK(BM_ApplyClientPolicy);

void BM_NewBrokerContextSystemRoots(benchmark::State& state) {
  for (auto _ : state) {
    auto context = tls::NewBrokerContext({});
    if (!context) state.SkipWithError(context.error().Text().c_str());
    benchmark::DoNotOptimize(context);
  }
}
BENCHMARK(BM_NewBrokerContextSystemRoots);

}  // namespace

BENCHMARK_MAIN();
