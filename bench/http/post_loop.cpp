// Posts one reading N times through the HTTP client to a running API, one
// after another, and prints the rate and the CPU time per post: the client
// alone, for strace -c -f, perf and a sink's own logs to look at.
//   post_loop <url> <count>
// An https sink with a throwaway CA: SSL_CERT_FILE=<ca.pem> post_loop ...
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/http/post_loop_common.h"
#include "internal/http/client.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <url> <count>\n", argv[0]);
    return 2;
  }
  const long count = std::strtol(argv[2], nullptr, 10);
  http::ClientOptions options;
  options.proxy_settings = http::ProxySettings{};
  http::Client client(options);
  auto request = http::NewRequest("POST", argv[1], bench_http::kReadingBody);
  if (!request) {
    std::fprintf(stderr, "%s\n", request.error().Text().c_str());
    return 1;
  }
  request->SetHeader("Content-Type", "application/json");
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = bench_http::CPUSeconds();
  for (long i = 0; i < count; ++i) {
    auto response = client.Do(*request);
    if (!response || response->status < 200 || response->status > 299) {
      std::fprintf(stderr, "post %ld: %s\n", i,
                   response ? ("status " + std::to_string(response->status)).c_str() : response.error().Text().c_str());
      return 1;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = bench_http::CPUSeconds() - cpu_start;
  std::printf("%ld posts in %.3f s: %.0f posts/s, %.1f us CPU per post\n", count, seconds, count / seconds,
              cpu * 1e6 / static_cast<double>(count));
  return 0;
}
