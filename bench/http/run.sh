#!/usr/bin/env bash
# Runs the HTTP client benchmark: sequential sends through the client and
# through a plain libcurl loop, to local servers answering 204 and 201; five
# repetitions, medians shown.
#   bench/http/run.sh [build-dir]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build}"
cmake --build "$build" --target http_bench >/dev/null
# The machine's default power state unless BENCH_CPU_LATENCY=hold, which
# keeps idle CPUs awake while it runs: a second figure, labelled as such
# (why: bench/driver.py, hold_cpu_latency).
if [ "${BENCH_CPU_LATENCY:-default}" = hold ] && [ -w /dev/cpu_dma_latency ]; then
  exec 3>/dev/cpu_dma_latency
  printf '\x00\x00\x00\x00' >&3
fi
"$build/bench/http/http_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true |
  grep -E '^Benchmark|^-+$|_median'
