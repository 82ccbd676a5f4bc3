#!/usr/bin/env bash
# Scale-out benchmark: readings per second of 1, 2, 4 and 8 worker copies on
# one queue, against an API that takes 5 ms per post, on a private RabbitMQ
# node with the default consumer prefetch that the README advises for
# several copies, and on one without it.
#
#   bench/scaleout/run.sh
#
# Settings (environment):
#   SCALEOUT_N        readings per run (4000)
#   SCALEOUT_ROUNDS   rounds; the copy counts are interleaved within each (3)
#   SCALEOUT_COPIES   copy counts (1,2,4,8)
#   SCALEOUT_BUILD_DIR  the Release build directory (build)
#
# Idle CPUs are left in the machine's default power state. The table goes to
# standard output, with the machine's load average sampled during the runs.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD_DIR=${SCALEOUT_BUILD_DIR:-$ROOT/build}
BROKER_SCRIPT=$ROOT/tests/support/broker/rabbitmq-private.sh
N=${SCALEOUT_N:-4000}
ROUNDS=${SCALEOUT_ROUNDS:-3}
COPIES=${SCALEOUT_COPIES:-1,2,4,8}
PREFETCH='{default_consumer_prefetch, {false, 10}}'

say() { echo "scaleout: $*" >&2; }

"$ROOT/scripts/install-deps.sh" bench >&2
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >&2
fi
cmake "$BUILD_DIR" -DWORKER_BUILD_TESTS=ON -DWORKER_BUILD_BENCHMARKS=ON >/dev/null
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$BUILD_DIR/CMakeCache.txt")
[ "$build_type" = Release ] || { say "$BUILD_DIR is a '$build_type' build; the bench wants Release"; exit 1; }
cmake --build "$BUILD_DIR" --target worker bench_scaleout >&2

STATE=$(mktemp -d /tmp/weather-scaleout.XXXXXX)
SAMPLER=
cleanup() {
  [ -n "$SAMPLER" ] && kill "$SAMPLER" 2>/dev/null && wait "$SAMPLER" 2>/dev/null
  "$BROKER_SCRIPT" stop "$STATE/broker" >/dev/null 2>&1 || true
  rm -rf "$STATE"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The 1-minute load average every 5 s while the runs go on.
(while :; do cut -d' ' -f1 /proc/loadavg; sleep 5; done) >"$STATE/load" &
SAMPLER=$!

run_mode() {
  local label=$1 config=$2
  say "$label: starting a private RabbitMQ"
  BROKER_EXTRA_RABBIT_CONFIG=$config "$BROKER_SCRIPT" start "$STATE/broker" >&2
  # shellcheck source=/dev/null
  . "$STATE/broker/env"
  mkdir -p "$STATE/logs"
  say "$label: $ROUNDS rounds of $N readings with $COPIES copies"
  "$BUILD_DIR/bench/scaleout/bench_scaleout" "$BROKER_URL" "$N" "$ROUNDS" "$COPIES" "$STATE/logs" |
    tee "$STATE/$label.out" >&2
  "$BROKER_SCRIPT" stop "$STATE/broker" >&2
}

began=$(date -u '+%Y-%m-%d %H:%M UTC')
run_mode prefetch "$PREFETCH"
run_mode none ""
kill "$SAMPLER" 2>/dev/null && wait "$SAMPLER" 2>/dev/null || true
SAMPLER=

median() { sed -n "s/^median copies=$2 readings_per_s=\([0-9]*\) min=\([0-9]*\) max=\([0-9]*\) shares_pct=\(.*\)$/\\$3/p" "$STATE/$1.out"; }
load=$(sort -n "$STATE/load" | awk '{v[NR]=$1; s+=$1} END {printf "mean %.2f, range %.2f to %.2f", s/NR, v[1], v[NR]}')

echo "Scale-out run ($began; $ROUNDS rounds of $N readings, API 5 ms per post;"
echo "load average during the runs: $load; $(nproc) CPUs, idle CPUs in their default power state)"
echo
echo "| copies | default prefetch 10: readings/s (median) | range | share per copy % | no default prefetch: readings/s (median) | range | share per copy % |"
echo "|--:|--:|--:|--|--:|--:|--|"
IFS=, read -ra counts <<<"$COPIES"
for c in "${counts[@]}"; do
  echo "| $c | $(median prefetch "$c" 1) | $(median prefetch "$c" 2)–$(median prefetch "$c" 3) | $(median prefetch "$c" 4) |" \
    "$(median none "$c" 1) | $(median none "$c" 2)–$(median none "$c" 3) | $(median none "$c" 4) |"
done
