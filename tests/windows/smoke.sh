#!/usr/bin/env bash
# End-to-end smoke run of the cross-built worker.exe under Wine, against a
# private RabbitMQ node on 127.0.0.1 and the local API stand-in:
#   1. a missing setting: status 1 and the exact fatal line, accented letters
#      intact, both through a pipe (UTF-8 bytes) and on a console (a pty, which
#      Wine turns into a Windows console: the WriteConsoleW path); the line's
#      time is the system's local time, daylight-saving time included;
#   2. a valid reading is posted to the API and acknowledged, and deleting
#      the queue then ends the worker with status 0; over amqp, then amqps;
#      run as "wörker.exe", whose path shows intact in the consumer tag.
#
#   tests/windows/smoke.sh        (after scripts/build-windows.sh)
#   WORKER_WINDOWS_EXE=<path> tests/windows/smoke.sh   # another build of it,
#                                 say the one from the Windows zip
#
# Exits non-zero on the first failed check; prints what it saw.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/../.."
repo=$PWD

out=${WORKER_WINDOWS_BUILD:-$repo/build-windows}
deps=${WORKER_WINDOWS_DEPS:-$HOME/.cache/worker-windows-deps}
exe=${WORKER_WINDOWS_EXE:-$out/worker.exe}
launcher=$repo/tests/support/broker/rabbitmq-private.sh
wine=/usr/lib/wine/wine64
export WINEPREFIX=$deps/wine WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=

./scripts/install-deps.sh windows-smoke
[ -f "$exe" ] || { echo "smoke: $exe is missing; run scripts/build-windows.sh first" >&2; exit 1; }
[ -x "$launcher" ] || { echo "smoke: the private broker launcher $launcher is missing" >&2; exit 1; }

work=$(mktemp -d)
api_pid=
worker_pid=
broker_started=0
cleanup() {
  [ -n "$worker_pid" ] && kill "$worker_pid" 2>/dev/null || true
  [ -n "$api_pid" ] && kill "$api_pid" 2>/dev/null || true
  [ "$broker_started" = 1 ] && "$launcher" stop "$work/broker" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

say() { printf 'smoke: %s\n' "$*" >&2; }
fail() {
  say "FAILED: $*"
  exit 1
}
# wait_for <seconds> <command...>: polls until the command succeeds.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.5
  done
}
stamp='[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'

# --- 1. A missing setting --------------------------------------------------------
expected_text='falha ao carregar as configurações: RABBITMQ_URL não configurada'
status=0
env -u RABBITMQ_URL RABBITMQ_QUEUE=q API_BASE_URL=http://127.0.0.1:9 API_WEATHER_ENDPOINT=e \
  "$wine" "$exe" 2>"$work/missing.err" >/dev/null || status=$?
[ "$status" = 1 ] || fail "missing setting: status $status, expected 1"
LC_ALL=C.UTF-8 grep -qxE "$stamp $expected_text" "$work/missing.err" && [ "$(wc -l <"$work/missing.err")" = 1 ] ||
  fail "missing setting: standard error was $(od -c "$work/missing.err" | head -20)"
say "missing setting: status 1, line \"$(cat "$work/missing.err")\""

# The same on a console: Wine makes a Windows console of the pty, with code
# page 437. The line must go through WriteConsoleW to come out in the pty's
# UTF-8 intact; its UTF-8 bytes written as they are would show as "Ã§".
if command -v script >/dev/null; then
  status=0
  env -u RABBITMQ_URL LANG=C.UTF-8 LC_ALL=C.UTF-8 COLUMNS=200 \
    script -qec "stty cols 200; $wine $exe" "$work/console.txt" >/dev/null 2>&1 || status=$?
  [ "$status" = 1 ] || fail "missing setting on a console: status $status, expected 1"
  tr -d '\r' <"$work/console.txt" | sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' >"$work/console.clean"
  LC_ALL=C.UTF-8 grep -qE "$stamp $expected_text\$" "$work/console.clean" ||
    fail "missing setting on a console: the console showed $(cat "$work/console.clean")"
  say "missing setting on a console: status 1, accented letters intact"
fi

# The local time of the lines is the system's, daylight-saving time included:
# Wine gives the Windows side the host's zone (with TZ itself taken out of
# the Windows environment, where the C runtime would prefer it). Berlin or
# Sydney keeps summer time on any day of the year.
for zone in Europe/Berlin Australia/Sydney; do
  before=$(TZ=$zone date '+%Y/%m/%d %H:%M')
  (cd "$(dirname "$exe")" && env -u RABBITMQ_URL TZ=$zone "$wine" cmd /c "set TZ=& $(basename "$exe")" \
    2>"$work/zone.err" >/dev/null) || true
  after=$(TZ=$zone date '+%Y/%m/%d %H:%M')
  shown=$(head -c 16 "$work/zone.err")
  [ "$shown" = "$before" ] || [ "$shown" = "$after" ] ||
    fail "local time in $zone: the line says $shown, the system $before ($(TZ=$zone date +%Z))"
  say "local time in $zone ($(TZ=$zone date +%Z)): $shown, as the system has it"
done

# --- 2. A reading through broker and API; the queue's deletion ends the run -------
say "starting a private RabbitMQ node"
broker_started=1
"$launcher" start "$work/broker" >/dev/null
# shellcheck disable=SC1091
. "$work/broker/env"
ctl() { "$launcher" ctl "$work/broker" "$@"; }

python3 "$repo/scripts/demo_api.py" --port-file "$work/api.port" --log "$work/api.log" >"$work/api.out" 2>&1 &
api_pid=$!
wait_for 20 test -s "$work/api.port" || fail "the API stand-in did not start"
api_port=$(cat "$work/api.port")

reading='{"cityName":"São Paulo","cityQueryKey":"sao-paulo","temperature":25.5,"humidity":60,"windSpeed":3.2,"recordedAt":"2026-12-15T10:00:00Z"}'

# round <label> <broker URL>: worker.exe consumes a queue of its own; one
# reading is posted and acknowledged; deleting the queue ends it with status 0.
# The program runs as "wörker.exe": its invocation path, non-ASCII letter
# included, goes into the consumer tag that the broker lists.
cp "$exe" "$work/wörker.exe"
round() {
  local label=$1 url=$2 queue=leituras-windows-$1-$$ status=0
  : >"$work/api.log"
  RABBITMQ_URL=$url RABBITMQ_QUEUE=$queue API_BASE_URL="http://127.0.0.1:$api_port" \
    API_WEATHER_ENDPOINT=weather-logs LC_ALL=C.UTF-8 "$wine" "$work/wörker.exe" 2>"$work/worker.err" >/dev/null &
  worker_pid=$!

  consuming() { ctl list_queues -q name consumers 2>/dev/null | grep -qxE "$queue[[:space:]]+1"; }
  wait_for 60 consuming || fail "$label: worker.exe did not subscribe to $queue; its log: $(cat "$work/worker.err")"
  local tag
  tag=$(ctl list_consumers -q queue_name consumer_tag 2>/dev/null | awk -v q="$queue" '$1 == q {print $2}')
  [[ "$tag" == ctag-*wörker.exe-1 ]] || fail "$label: consumer tag $tag, expected ctag-<path of wörker.exe>-1"
  say "$label: worker.exe consumes $queue as $tag"

  python3 "$repo/tests/support/broker/broker_tool.py" publish 127.0.0.1 "$BROKER_AMQP_PORT" "$BROKER_USER" "$BROKER_PASSWORD" \
    "$queue" "$reading"
  posted() { [ -s "$work/api.log" ]; }
  wait_for 30 posted || fail "$label: the API received nothing; worker log: $(cat "$work/worker.err")"
  python3 - "$work/api.log" <<'EOF_PY' || fail "$label: the API received $(cat "$work/api.log")"
import json, sys
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
assert len(lines) == 1, lines
body = json.loads(lines[0])
assert body["cityName"] == "São Paulo" and body["temperature"] == 25.5 and body["humidity"] == 60, body
EOF_PY
  say "$label: the API received $(cat "$work/api.log")"

  settled() {
    ctl list_queues -q name messages_ready messages_unacknowledged 2>/dev/null |
      grep -qxE "$queue[[:space:]]+0[[:space:]]+0"
  }
  wait_for 30 settled ||
    fail "$label: the reading was not acknowledged: $(ctl list_queues -q name messages_ready messages_unacknowledged)"
  say "$label: the reading was acknowledged (queue empty, nothing unacknowledged)"

  ctl delete_queue "$queue" >/dev/null
  local deadline=$((SECONDS + 30))
  while kill -0 "$worker_pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.5; done
  kill -0 "$worker_pid" 2>/dev/null && fail "$label: worker.exe still runs 30 s after its queue was deleted"
  wait "$worker_pid" || status=$?
  worker_pid=
  say "$label: worker.exe log:"
  sed 's/^/  /' "$work/worker.err" >&2
  [ "$status" = 0 ] || fail "$label: worker.exe ended with status $status after the queue deletion, expected 0"
  if grep -q "Erro" "$work/worker.err"; then fail "$label: worker.exe logged an error"; fi
  say "$label: queue deleted, worker.exe ended with status 0"
}

round amqp "$BROKER_URL"
# Over TLS: the broker's certificate checked against the URL's cacertfile by
# the Windows build of OpenSSL and the process's TLS policy.
round amqps "$BROKER_TLS_URL"
say "all checks passed"
