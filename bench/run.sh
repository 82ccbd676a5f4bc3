#!/usr/bin/env bash
# End-to-end benchmark: the worker against two peers written the usual way
# (Node.js, Python) and against the machine's two bounds (the broker alone,
# the API alone), all on this machine, over loopback.
#
#   bench/run.sh
#
# Installs what is missing, builds the worker (Release) and the bench's
# helpers, starts a private RabbitMQ and a private nginx sink on 127.0.0.1,
# runs every contender in turn, round after round, and prints the table; the
# same text goes to bench/results.md.
#
# Settings (environment):
#   BENCH_N                readings per run (20000)
#   BENCH_ROUNDS           rounds; contenders are interleaved within each (3)
#   BENCH_MODES            sink modes, "204,201" (both)
#   BENCH_ONLY             comma-separated subset of broker,api,api_fresh,worker,node,python
#   BENCH_BACKLOG_N        readings of the backlog case (100000); 0 skips it
#   BENCH_BACKLOG_SECONDS  how long the backlog case runs (10)
#   BENCH_BACKLOG_WHO      who runs the backlog case (worker,node,python)
#   BENCH_BUILD_DIR        the Release build directory (build)
#   BENCH_RESULTS          where the results go (bench/results.md)
#   BENCH_CPU_LATENCY      "hold" (default): keep idle CPUs awake during the runs; "keep": leave them be
#   BENCH_STATE_DIR        scratch directory (a new one under /tmp); kept when a run fails or BENCH_KEEP=1
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BENCH_BUILD_DIR:-$ROOT/build}
BROKER_SCRIPT=$ROOT/tests/support/broker/rabbitmq-private.sh
PYTHON=/usr/bin/python3 # Debian's, which sees python3-pika and python3-requests

say() { echo "bench: $*" >&2; }
die() {
  say "$*"
  exit 1
}

# --- what the machine lacks ---------------------------------------------------
"$ROOT/scripts/install-deps.sh" bench
if [ ! -f "$ROOT/bench/peers/node/node_modules/amqplib/package.json" ]; then
  say "installing the Node peer's packages"
  (cd "$ROOT/bench/peers/node" && npm ci --no-audit --no-fund --loglevel=error >&2)
fi
[ -x "$BROKER_SCRIPT" ] || die "$BROKER_SCRIPT is missing"

# --- builds -------------------------------------------------------------------
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DWORKER_CURL_PREFIX="$HOME/.cache/worker-deps/curl" >&2
fi
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$BUILD_DIR/CMakeCache.txt")
[ "$build_type" = Release ] || die "$BUILD_DIR is a '$build_type' build; the bench wants Release (set BENCH_BUILD_DIR)"
grep -q '^WORKER_SANITIZE:[A-Z]*=$' "$BUILD_DIR/CMakeCache.txt" || die "$BUILD_DIR is a sanitizer build"
# On: ./scripts/demo.sh configures build/ without the tests and the benches.
cmake "$BUILD_DIR" -DWORKER_BUILD_TESTS=ON -DWORKER_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$BUILD_DIR" --target worker bench_helpers >&2

# --- the private broker and sink ----------------------------------------------
STATE=${BENCH_STATE_DIR:-$(mktemp -d /tmp/weather-bench.XXXXXX)}
mkdir -p "$STATE/sink/tmp" "$STATE/logs"
NGINX_PID=
keep=${BENCH_KEEP:-0}

cleanup() {
  if [ -n "$NGINX_PID" ] && kill -0 "$NGINX_PID" 2>/dev/null; then
    kill -QUIT "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
  fi
  "$BROKER_SCRIPT" stop "$STATE/broker" >/dev/null 2>&1 || true
  if [ "$keep" = 1 ]; then
    say "logs and state kept in $STATE"
  else
    rm -rf "$STATE"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say "starting a private RabbitMQ"
"$BROKER_SCRIPT" start "$STATE/broker" >&2
# shellcheck source=/dev/null
. "$STATE/broker/env"
AMQP_URL="amqp://$BROKER_USER:$BROKER_PASSWORD@$BROKER_HOST:$BROKER_AMQP_PORT/%2F"

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_ports() {
  "$PYTHON" - "$1" <<'EOF'
import socket, sys
socks = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in socks))
EOF
}

say "starting the nginx sink"
for attempt in 1 2 3; do
  read -r PORT_204 PORT_201 < <(free_ports 2)
  sed -e "s#@PREFIX@#$STATE/sink#g" -e "s/@PORT_204@/$PORT_204/" -e "s/@PORT_201@/$PORT_201/" \
    "$ROOT/bench/sink/nginx.conf.in" >"$STATE/sink/nginx.conf"
  : >"$STATE/sink/posts-204.log"
  : >"$STATE/sink/posts-201.log"
  nginx -p "$STATE/sink" -e "$STATE/sink/error.log" -c "$STATE/sink/nginx.conf" </dev/null >/dev/null 2>&1 &
  NGINX_PID=$!
  for _ in $(seq 100); do
    if port_open "$PORT_204" && port_open "$PORT_201"; then break 2; fi
    kill -0 "$NGINX_PID" 2>/dev/null || break
    sleep 0.05
  done
  kill -QUIT "$NGINX_PID" 2>/dev/null || true
  wait "$NGINX_PID" 2>/dev/null || true
  NGINX_PID=
  [ "$attempt" = 3 ] && die "nginx did not start (see $STATE/sink/error.log)"
done
say "sink on 127.0.0.1:$PORT_204 (204) and 127.0.0.1:$PORT_201 (201); broker on 127.0.0.1:$BROKER_AMQP_PORT"

# --- the measurements ---------------------------------------------------------
status=0
BENCH_ROOT=$ROOT BENCH_AMQP_URL=$AMQP_URL BENCH_SINK_DIR=$STATE/sink \
  BENCH_PORT_204=$PORT_204 BENCH_PORT_201=$PORT_201 \
  BENCH_HELPERS_DIR=$BUILD_DIR/bench/bounds BENCH_WORKER=$BUILD_DIR/worker \
  BENCH_LOG_DIR=$STATE/logs BENCH_RESULTS=${BENCH_RESULTS:-$ROOT/bench/results.md} \
  "$PYTHON" "$ROOT/bench/driver.py" || status=$?
if [ "$status" != 0 ]; then
  keep=1
  say "some runs failed; see the end of the table"
fi
exit "$status"
