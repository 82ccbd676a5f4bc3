#!/usr/bin/env bash
# Shows the worker at work on this machine alone: installs what is missing,
# builds (Release, build/), starts a private RabbitMQ and a small demo API on
# 127.0.0.1, publishes a handful of readings (good ones, one that is not
# JSON, one with an implausible temperature), runs the worker for a few
# seconds, deletes the queue so the worker ends on its own, and sums up.
# Everything it starts is stopped again, also on Ctrl+C or an error.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

say() { printf '\n== %s\n' "$*"; }

# What apt and dpkg print goes to a file that outlives the
# demo (build/ is not in git); the screen gets one line per step.
install_log=$root/build/demo-install.log
mkdir -p "$root/build"
: >"$install_log"
say "installing what is missing (the full log: build/demo-install.log)"
./scripts/install-deps.sh --log "$install_log" demo

say "building the worker (Release, build/worker)"
# The tests and benches are not built here: their libraries and servers come
# with ./scripts/test.sh, which turns them back on.
cmake --preset release -DWORKER_BUILD_TESTS=OFF -DWORKER_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build --target worker

work=$(mktemp -d "${TMPDIR:-/tmp}/worker-demo.XXXXXX")
broker_dir=$work/broker
api_pid=
worker_pid=
filter_pid=
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  for pid in $worker_pid $api_pid $filter_pid; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in $worker_pid $api_pid $filter_pid; do
    wait "$pid" 2>/dev/null || true
  done
  "$root/tests/support/broker/rabbitmq-private.sh" stop "$broker_dir" >/dev/null 2>&1 || true
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

say "starting a private RabbitMQ on 127.0.0.1"
tests/support/broker/rabbitmq-private.sh start "$broker_dir" >"$work/broker.log" 2>&1 || {
  cat "$work/broker.log" >&2
  exit 1
}
# shellcheck disable=SC1091
. "$broker_dir/env"
echo "broker on 127.0.0.1:$BROKER_AMQP_PORT"

say "starting the demo API on 127.0.0.1"
: >"$work/api.log"
python3 scripts/demo_api.py --port-file "$work/api.port" --log "$work/api.log" &
api_pid=$!
for _ in $(seq 100); do
  [ -s "$work/api.port" ] && break
  sleep 0.1
done
[ -s "$work/api.port" ] || { echo "demo: the demo API did not start" >&2; exit 1; }
api_url="http://127.0.0.1:$(cat "$work/api.port")"
echo "API at $api_url/api/weather-logs"

queue=leituras-clima
valid=(
  '{"cityName":"São Paulo","cityQueryKey":"sao-paulo","temperature":23.5,"humidity":71,"windSpeed":12.4,"recordedAt":"2026-03-01T12:00:00-03:00"}'
  '{"cityName":"Brasília","cityQueryKey":"brasilia","temperature":27.1,"humidity":38,"windSpeed":8,"recordedAt":"2026-03-01T12:00:00-03:00"}'
  '{"cityName":"Florianópolis","cityQueryKey":"florianopolis","temperature":21.8,"humidity":84,"windSpeed":22.6,"recordedAt":"2026-03-01T12:00:00-03:00"}'
  '{"cityName":"Belém","cityQueryKey":"belem","temperature":31.2,"humidity":89,"windSpeed":5.1,"recordedAt":"2026-03-01T12:00:00-03:00"}'
)
undecodable='{"cityName":"Curitiba","temperature":18.2'
implausible='{"cityName":"Cuiabá","cityQueryKey":"cuiaba","temperature":95,"humidity":40,"windSpeed":3,"recordedAt":"2026-03-01T12:00:00-03:00"}'

say "publishing ${#valid[@]} readings, one body that is not JSON and one implausible reading to '$queue'"
amqp-declare-queue --url="$BROKER_URL" --durable --queue="$queue" >/dev/null
for body in "${valid[@]:0:2}" "$undecodable" "$implausible" "${valid[@]:2}"; do
  printf '  %s\n' "$body"
  amqp-publish --url="$BROKER_URL" --persistent --routing-key="$queue" --body="$body"
done

say "running the worker (its log below; a repeated line is shown once, then counted)"
# The implausible reading comes back at once, again and again: the filter
# shows each distinct message once, keeps the whole log, and counts the
# repeats at the end.
exec 3> >(python3 -c '
import signal, sys
signal.signal(signal.SIGINT, signal.SIG_IGN)  # ends with the worker, not on Ctrl+C
seen = {}
open(sys.argv[2], "w").close()
with open(sys.argv[1], "w", encoding="utf-8") as log:
    for line in sys.stdin:
        log.write(line)
        log.flush()
        message = line[20:].rstrip("\n")
        if message not in seen:
            print("  " + line, end="", flush=True)
        seen[message] = seen.get(message, 0) + 1
for message, count in seen.items():
    if count > 1:
        print(f"  (\"{message}\" {count} times in all)")
' "$work/worker.log" "$work/filter.ready")
filter_pid=$!
# Started before the worker, so its lines and the API's come in order.
for _ in $(seq 100); do
  [ -e "$work/filter.ready" ] && break
  sleep 0.05
done
RABBITMQ_URL=$BROKER_URL RABBITMQ_QUEUE=$queue API_BASE_URL=$api_url/api/ API_WEATHER_ENDPOINT=/weather-logs \
  build/worker 2>&3 &
worker_pid=$!
exec 3>&-

for _ in $(seq 150); do
  [ "$(wc -l <"$work/api.log" 2>/dev/null || echo 0)" -ge "${#valid[@]}" ] && break
  sleep 0.1
done
sleep 2

left=$(tests/support/broker/rabbitmq-private.sh ctl "$broker_dir" --silent list_queues name messages |
  awk -v q="$queue" '$1 == q { print $2 }')
say "deleting the queue: the worker ends on its own"
amqp-delete-queue --url="$BROKER_URL" --queue="$queue" >/dev/null
status=0
wait "$worker_pid" || status=$?
worker_pid=
wait "$filter_pid" 2>/dev/null || true
filter_pid=

received=$(wc -l <"$work/api.log")
last=$(tail -n 1 "$work/worker.log" | cut -c 21-)
say "summary"
echo "readings received by the API:    $received of ${#valid[@]}"
echo "left in the queue before delete: ${left:-?} (the implausible reading, which keeps returning)"
echo "rejected for good:               $(grep -c 'Erro ao desserializar' "$work/worker.log" || true) (the body that is not JSON)"
echo "worker's last line:              $last"
echo "worker's exit status:            $status"

[ "$received" -eq "${#valid[@]}" ] && [ "${left:-}" = 1 ] && [ "$status" -eq 0 ] &&
  [ "$last" = "Canal de consumo fechado." ] || { echo "demo: not as expected" >&2; exit 1; }
