#!/usr/bin/env bash
# End-to-end benchmark: the worker against peers written the usual way
# (Node.js with fetch, Node.js with undici, Python) and against the machine's
# bounds (the broker alone, the API alone), all on this machine.
#
#   bench/run.sh
#
# Installs what is missing, builds the worker (Release) and the bench's
# helpers, starts a private RabbitMQ, a private nginx sink on 127.0.0.1 (plain
# and https, the https certificate made for the run by a CA of its own that
# every contender is told to trust) and the latency relays in front of it,
# runs every contender in turn, round after round, and prints the table; the
# same text goes to bench/results.md.
#
# Modes (the sink's answer, how it is reached):
#   204, 201               plain http over loopback; 201 carries a small JSON body
#   201-https              https, HTTP/1.1 only
#   201-h2                 https, HTTP/2 offered
#   204-relay, 201-relay, 201-https-relay
#                          the same through the latency relay (bench/relay): a
#                          fixed delay each way, a new connection's first
#                          bytes one round trip more, as over a network
#
# The defaults took 12 minutes on a quiet 2-core machine (load average about
# 1); BENCH_N=3000 BENCH_RELAY_N=1000 took 30 to 34 minutes with the
# machine's load average at 22 to 27.
#
# Settings (environment):
#   BENCH_N                readings per run over loopback (10000)
#   BENCH_RELAY_N          readings per run through the relay (2000)
#   BENCH_ROUNDS           rounds; contenders are interleaved within each (3)
#   BENCH_MODES            comma-separated modes (all of the above)
#   BENCH_ONLY             comma-separated subset of broker,api,api_fresh,worker,node,undici,python
#   BENCH_RELAY_DELAY_US   the relay's delay each way in microseconds (500)
#   BENCH_UNDICI_H2        1: the undici peer takes HTTP/2 where offered (its opt-in; off by default)
#   BENCH_BACKLOG_N        readings of the backlog case (100000); 0 skips it
#   BENCH_BACKLOG_SECONDS  how long the backlog case runs (10)
#   BENCH_BACKLOG_WHO      who runs the backlog case (worker,node,undici,python)
#   BENCH_BUILD_DIR        the Release build directory (build)
#   BENCH_RESULTS          where the results go (bench/results.md)
#   BENCH_CPU_LATENCY      "default" (default): the machine's default power state;
#                          "both": every round once so and once with idle CPUs kept
#                          awake (/dev/cpu_dma_latency held at 0), a second column;
#                          "hold": only held awake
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
# npm ci whenever the lock file differs from the one last installed from.
NODE_PEER=$ROOT/bench/peers/node
if ! cmp -s "$NODE_PEER/package-lock.json" "$NODE_PEER/node_modules/.bench-installed-lock.json"; then
  say "installing the Node peers' packages"
  (cd "$NODE_PEER" && npm ci --no-audit --no-fund --loglevel=error >&2)
  cp "$NODE_PEER/package-lock.json" "$NODE_PEER/node_modules/.bench-installed-lock.json"
fi
[ -x "$BROKER_SCRIPT" ] || die "$BROKER_SCRIPT is missing"

# --- builds -------------------------------------------------------------------
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >&2
fi
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$BUILD_DIR/CMakeCache.txt")
[ "$build_type" = Release ] || die "$BUILD_DIR is a '$build_type' build; the bench wants Release (set BENCH_BUILD_DIR)"
grep -q '^WORKER_SANITIZE:[A-Z]*=$' "$BUILD_DIR/CMakeCache.txt" || die "$BUILD_DIR is a sanitizer build"
# On: ./scripts/demo.sh configures build/ without the tests and the benches.
cmake "$BUILD_DIR" -DWORKER_BUILD_TESTS=ON -DWORKER_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$BUILD_DIR" --target worker bench_helpers bench_latency_relay tls_floor >&2

# --- the private broker and sink ----------------------------------------------
STATE=${BENCH_STATE_DIR:-$(mktemp -d /tmp/weather-bench.XXXXXX)}
mkdir -p "$STATE/sink/tmp" "$STATE/sink/tls" "$STATE/logs"
NGINX_PID=
RELAY_PIDS=()
keep=${BENCH_KEEP:-0}

cleanup() {
  for pid in "${RELAY_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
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

# The sink's certificate: ECDSA P-256, as most certificates issued for APIs
# today, from a CA made for the run.
say "making the sink's certificate"
(
  cd "$STATE/sink/tls"
  openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem \
    -days 2 -subj "/CN=bench CA $$" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr \
    -subj /CN=127.0.0.1
  printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" \
    "subjectAltName=IP:127.0.0.1,DNS:localhost" >server.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile server.ext \
    -out server.pem
) >"$STATE/logs/openssl.log" 2>&1 || die "certificate generation failed (see $STATE/logs/openssl.log)"

say "starting the nginx sink"
for attempt in 1 2 3; do
  read -r PORT_204 PORT_201 PORT_201_HTTPS PORT_201_H2 < <(free_ports 4)
  sed -e "s#@PREFIX@#$STATE/sink#g" -e "s/@PORT_204@/$PORT_204/" -e "s/@PORT_201@/$PORT_201/" \
    -e "s/@PORT_201_HTTPS@/$PORT_201_HTTPS/" -e "s/@PORT_201_H2@/$PORT_201_H2/" \
    "$ROOT/bench/sink/nginx.conf.in" >"$STATE/sink/nginx.conf"
  for log in 204 201 201-https 201-h2; do : >"$STATE/sink/posts-$log.log"; done
  nginx -p "$STATE/sink" -e "$STATE/sink/error.log" -c "$STATE/sink/nginx.conf" </dev/null >/dev/null 2>&1 &
  NGINX_PID=$!
  for _ in $(seq 100); do
    if port_open "$PORT_204" && port_open "$PORT_201" && port_open "$PORT_201_HTTPS" && port_open "$PORT_201_H2"; then
      break 2
    fi
    kill -0 "$NGINX_PID" 2>/dev/null || break
    sleep 0.05
  done
  kill -QUIT "$NGINX_PID" 2>/dev/null || true
  wait "$NGINX_PID" 2>/dev/null || true
  NGINX_PID=
  [ "$attempt" = 3 ] && die "nginx did not start (see $STATE/sink/error.log)"
done
say "sink on 127.0.0.1: $PORT_204 (204), $PORT_201 (201), $PORT_201_HTTPS (201 https), $PORT_201_H2 (201 https, h2)"

# One relay per sink server it stands in front of; each prints its port.
start_relay() {
  local out=$STATE/relay-$1.port
  "$BUILD_DIR/bench/relay/bench_latency_relay" "$2" "${BENCH_RELAY_DELAY_US:-500}" >"$out" \
    2>"$STATE/logs/relay-$1.log" &
  RELAY_PIDS+=($!)
  for _ in $(seq 100); do
    [ -s "$out" ] && break
    sleep 0.05
  done
  [ -s "$out" ] || die "the relay for $1 did not start (see $STATE/logs/relay-$1.log)"
}
start_relay 204 "$PORT_204"
start_relay 201 "$PORT_201"
start_relay 201-https "$PORT_201_HTTPS"
say "relays (${BENCH_RELAY_DELAY_US:-500} µs each way) on $(cat "$STATE"/relay-*.port | tr '\n' ' ')"
say "broker on 127.0.0.1:$BROKER_AMQP_PORT"

# --- the measurements ---------------------------------------------------------
status=0
BENCH_ROOT=$ROOT BENCH_AMQP_URL=$AMQP_URL BENCH_SINK_DIR=$STATE/sink BENCH_CA_FILE=$STATE/sink/tls/ca.pem \
  BENCH_PORT_204=$PORT_204 BENCH_PORT_201=$PORT_201 \
  BENCH_PORT_201_HTTPS=$PORT_201_HTTPS BENCH_PORT_201_H2=$PORT_201_H2 \
  BENCH_RELAY_204=$(cat "$STATE/relay-204.port") BENCH_RELAY_201=$(cat "$STATE/relay-201.port") \
  BENCH_RELAY_201_HTTPS=$(cat "$STATE/relay-201-https.port") BENCH_RELAY_DELAY_US=${BENCH_RELAY_DELAY_US:-500} \
  BENCH_HELPERS_DIR=$BUILD_DIR/bench/bounds BENCH_TLS_FLOOR=$BUILD_DIR/bench/http/tls_floor BENCH_WORKER=$BUILD_DIR/worker \
  BENCH_LOG_DIR=$STATE/logs BENCH_RESULTS=${BENCH_RESULTS:-$ROOT/bench/results.md} \
  "$PYTHON" "$ROOT/bench/driver.py" || status=$?
if [ "$status" != 0 ]; then
  keep=1
  say "some runs failed; see the end of the table"
fi
exit "$status"
