#!/usr/bin/env bash
# Runs the consume-and-ack benchmark against a private RabbitMQ node of its
# own (started here, stopped on exit).
#   bench/amqp/run.sh [build-dir] [messages]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build}"
messages="${2:-100000}"
cmake --build "$build" --target amqp_consume_bench >/dev/null
# The machine's default power state unless BENCH_CPU_LATENCY=hold, which
# keeps idle CPUs awake while it runs: a second figure, labelled as such
# (why: bench/driver.py, hold_cpu_latency).
if [ "${BENCH_CPU_LATENCY:-default}" = hold ] && [ -w /dev/cpu_dma_latency ]; then
  exec 3>/dev/cpu_dma_latency
  printf '\x00\x00\x00\x00' >&3
fi
broker="$root/tests/support/broker/rabbitmq-private.sh"
state="$(mktemp -d /tmp/amqp-bench.XXXXXX)"
trap '"$broker" stop "$state" >/dev/null 2>&1 || true; rm -rf "$state"' EXIT
"$broker" start "$state" >/dev/null
# shellcheck disable=SC1091
. "$state/env"
"$build/bench/amqp/amqp_consume_bench" "$BROKER_URL" "$messages"
