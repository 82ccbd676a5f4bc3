#!/usr/bin/env bash
# Scale-out benchmark: readings per second of 1, 2, 4 and 8 worker copies on
# one queue, on a private RabbitMQ node per broker-side default consumer
# prefetch compared (the README advises one for several copies), against an
# API that takes 5 ms per post or one that answers 204 at once.
#
#   bench/scaleout/run.sh
#
# Settings (environment):
#   SCALEOUT_N        readings per run (4000)
#   SCALEOUT_ROUNDS   rounds; the copy counts are interleaved within each (3)
#   SCALEOUT_COPIES   copy counts (1,2,4,8)
#   SCALEOUT_PREFETCH default consumer prefetch values, "none" for none (10,none)
#   SCALEOUT_API      5ms (201 after 5 ms) or 204 (204 at once) (5ms)
#   SCALEOUT_BUILD_DIR  the Release build directory (build)
#   BROKER_ROOT       another Debian release's RabbitMQ (tests/support/broker/broker-root.sh)
#
# Idle CPUs are left in the machine's default power state. The table goes to
# standard output, with the machine's load average sampled during the runs,
# the highest peak resident set of one copy, and the CPU time the broker
# spent per reading (loading the queue, delivering, taking the acks).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD_DIR=${SCALEOUT_BUILD_DIR:-$ROOT/build}
BROKER_SCRIPT=$ROOT/tests/support/broker/rabbitmq-private.sh
N=${SCALEOUT_N:-4000}
ROUNDS=${SCALEOUT_ROUNDS:-3}
COPIES=${SCALEOUT_COPIES:-1,2,4,8}
PREFETCH=${SCALEOUT_PREFETCH:-10,none}
API=${SCALEOUT_API:-5ms}
case "$API" in 5ms | 204) ;; *) echo "scaleout: SCALEOUT_API: 5ms or 204" >&2; exit 2 ;; esac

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

# The CPU time (user + system) of the node's Erlang VM so far, in clock ticks.
broker_ticks() {
  awk '{ print $14 + $15 }' "/proc/$(cat "$STATE/broker/run/node.pid")/stat"
}

# run_mode <prefetch>: a fresh node with that default consumer prefetch
# ("none": none), the runs, the node stopped.
run_mode() {
  local prefetch=$1 config=
  [[ "$prefetch" = none || "$prefetch" =~ ^[1-9][0-9]*$ ]] || { say "SCALEOUT_PREFETCH: counts or none"; exit 2; }
  [ "$prefetch" = none ] || config="{default_consumer_prefetch, {false, $prefetch}}"
  say "prefetch $prefetch: starting a private RabbitMQ"
  BROKER_EXTRA_RABBIT_CONFIG=$config "$BROKER_SCRIPT" start "$STATE/broker" >&2
  # shellcheck source=/dev/null
  . "$STATE/broker/env"
  VERSION=$BROKER_VERSION
  mkdir -p "$STATE/logs"
  say "prefetch $prefetch: $ROUNDS rounds of $N readings with $COPIES copies, API $API"
  local ticks_before
  ticks_before=$(broker_ticks)
  "$BUILD_DIR/bench/scaleout/bench_scaleout" "$BROKER_URL" "$N" "$ROUNDS" "$COPIES" "$STATE/logs" "$API" |
    tee "$STATE/prefetch-$prefetch.out" >&2
  echo $(($(broker_ticks) - ticks_before)) >"$STATE/prefetch-$prefetch.ticks"
  "$BROKER_SCRIPT" stop "$STATE/broker" >&2
}

began=$(date -u '+%Y-%m-%d %H:%M UTC')
IFS=, read -ra prefetches <<<"$PREFETCH"
for prefetch in "${prefetches[@]}"; do run_mode "$prefetch"; done
kill "$SAMPLER" 2>/dev/null && wait "$SAMPLER" 2>/dev/null || true
SAMPLER=

# median <prefetch> <copies> <field>: 1 readings/s, 2 min, 3 max, 4 shares,
# 5 peak resident set of a copy (kB).
median() {
  sed -n "s/^median copies=$2 readings_per_s=\([0-9]*\) min=\([0-9]*\) max=\([0-9]*\) shares_pct=\([0-9/]*\) peak_rss_kb=\([0-9]*\)$/\\$3/p" \
    "$STATE/prefetch-$1.out"
}
load=$(sort -n "$STATE/load" | awk '{v[NR]=$1; s+=$1} END {printf "mean %.2f, range %.2f to %.2f", s/NR, v[1], v[NR]}')
case "$API" in 5ms) api_text="API 5 ms per post (201)" ;; 204) api_text="API answering 204 at once" ;; esac

echo "Scale-out run ($began; RabbitMQ $VERSION; $ROUNDS rounds of $N readings, $api_text;"
echo "load average during the runs: $load; $(nproc) CPUs, idle CPUs in their default power state)"
echo
IFS=, read -ra counts <<<"$COPIES"
echo "| default prefetch | broker CPU per reading (µs) |"
echo "|--|--:|"
for prefetch in "${prefetches[@]}"; do
  awk -v t="$(cat "$STATE/prefetch-$prefetch.ticks")" -v hz="$(getconf CLK_TCK)" \
    -v readings=$((N * ROUNDS * ${#counts[@]})) -v p="$prefetch" \
    'BEGIN { printf "| %s | %.1f |\n", p, t / hz / readings * 1e6 }'
done
echo
echo "| default prefetch | copies | readings/s (median) | range | × one copy | share per copy % | peak RSS of a copy (MB) |"
echo "|--|--:|--:|--:|--:|--|--:|"
for prefetch in "${prefetches[@]}"; do
  one=$(median "$prefetch" "${counts[0]}" 1)
  for c in "${counts[@]}"; do
    rate=$(median "$prefetch" "$c" 1)
    echo "| $prefetch | $c | $rate | $(median "$prefetch" "$c" 2)–$(median "$prefetch" "$c" 3) |" \
      "$(awk -v r="$rate" -v o="$one" 'BEGIN { if (o > 0) printf "%.2f", r / o }') | $(median "$prefetch" "$c" 4) |" \
      "$(awk -v k="$(median "$prefetch" "$c" 5)" 'BEGIN { printf "%.1f", k / 1024 }') |"
  done
done
