#!/usr/bin/env bash
# Start-up cost of the worker: from exec to its waiting line
# ("Worker aguardando mensagens na fila ..."), against a private RabbitMQ on
# 127.0.0.1, over several runs. Reports the wall time to that line and the
# worker's own CPU time (user + system, from wait4) up to it; each run is
# killed right after the line, so the CPU figure holds nothing else.
#
#   bench/startup.sh [runs]          (default 20; builds build/worker if needed)
#   BROKER_DIR=<state dir> bench/startup.sh   reuses a node started with
#                                    tests/support/broker/rabbitmq-private.sh
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-20}

./scripts/install-deps.sh demo # the broker, amqp-tools and python3
[ -x build/worker ] || {
  cmake --preset release -DWORKER_BUILD_TESTS=OFF -DWORKER_BUILD_BENCHMARKS=OFF >/dev/null && cmake --build build --target worker
}

own_broker=
if [ -z "${BROKER_DIR:-}" ]; then
  BROKER_DIR=$(mktemp -d "${TMPDIR:-/tmp}/startup-bench.XXXXXX")
  own_broker=$BROKER_DIR
  trap 'tests/support/broker/rabbitmq-private.sh stop "$own_broker" >/dev/null 2>&1; rm -rf "$own_broker"' EXIT
  trap 'exit 130' INT
  tests/support/broker/rabbitmq-private.sh start "$BROKER_DIR" >/dev/null
fi
# shellcheck disable=SC1091
. "$BROKER_DIR/env"

python3 - "$runs" "$BROKER_URL" <<'EOF'
import os, signal, statistics, subprocess, sys, time

runs, url = int(sys.argv[1]), sys.argv[2]
queue = f"startup-bench-{os.getpid()}"
env = {"PATH": "/usr/bin:/bin", "RABBITMQ_URL": url, "RABBITMQ_QUEUE": queue,
       "API_BASE_URL": "http://127.0.0.1:9", "API_WEATHER_ENDPOINT": "weather-logs"}

def one_run():
    start = time.perf_counter()
    worker = subprocess.Popen(["build/worker"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, env=env)
    line = worker.stderr.readline().decode()
    wall = time.perf_counter() - start
    os.kill(worker.pid, signal.SIGKILL)
    _, _, usage = os.wait4(worker.pid, 0)
    worker.stderr.close()
    if "Worker aguardando mensagens na fila" not in line:
        sys.exit(f"unexpected first line: {line!r}")
    return wall * 1000, (usage.ru_utime + usage.ru_stime) * 1000

one_run()  # warm-up: page cache, broker's first declaration of the queue
results = [one_run() for _ in range(runs)]
subprocess.run(["amqp-delete-queue", f"--url={url}", f"--queue={queue}"], stdout=subprocess.DEVNULL, check=False)

for name, values in (("wall time to the waiting line", [w for w, _ in results]),
                     ("worker CPU (user+sys) to it", [c for _, c in results])):
    print(f"{name:32s} median {statistics.median(values):6.2f} ms   "
          f"min {min(values):6.2f} ms   max {max(values):6.2f} ms   ({runs} runs)")
EOF
