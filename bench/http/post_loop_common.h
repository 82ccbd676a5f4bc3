// What post_loop and tls_floor share: the reading they post and the
// process's CPU time.
#pragma once

#include <sys/resource.h>

namespace bench_http {

inline constexpr char kReadingBody[] =
    R"({"cityName":"São Paulo","cityQueryKey":"sao-paulo","temperature":25.5,"humidity":60,"windSpeed":3.2,"recordedAt":"2026-12-15T10:00:00Z"})";

// User and system time of the whole process (all threads), in seconds.
inline double CPUSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace bench_http
