#!/usr/bin/env bash
# Checks the Windows zip (scripts/build-windows.sh --package) under Wine:
#   1. it holds one folder with weather-worker.exe, README.md, LICENSE and
#      THIRD-PARTY-NOTICES, and nothing else; README.md and LICENSE are the
#      tree's own; the notices hold in full the text of packaging/notices/ for
#      each library the program shows signs of (a text only that library
#      puts in it), and for the runtimes and Asio, which every build has;
#   2. its weather-worker.exe passes the smoke run (tests/windows/smoke.sh);
#   3. the README's run.cmd, as an operator writes it (CRLF lines, settings
#      pointing at a broker port where nothing listens), starts the worker
#      again after every exit, with its pause between starts, and logs each
#      exit with the worker's status.
#
#   tests/windows/package.sh <zip>
#
# Runs Wine in a prefix of its own (created here, removed on exit), so that
# ending it touches no other Wine process.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/../.."
repo=$PWD

zip_file=${1:?usage: tests/windows/package.sh <zip>}
[ -f "$zip_file" ] || { echo "package: no $zip_file" >&2; exit 1; }
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver

say() { printf 'package: %s\n' "$*" >&2; }
fail() {
  say "FAILED: $*"
  exit 1
}

work=$(mktemp -d)
loop_pid=
cleanup() {
  if [ -e "$work/wine/system.reg" ]; then WINEPREFIX=$work/wine "$wineserver" -k 2>/dev/null || true; fi
  if [ -n "$loop_pid" ]; then kill "$loop_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# --- 1. Contents ------------------------------------------------------------------
folder=$(basename "$zip_file" .zip)
expected=$(printf '%s/%s\n' "$folder" LICENSE "$folder" README.md "$folder" THIRD-PARTY-NOTICES "$folder" weather-worker.exe)
listed=$(unzip -Z1 "$zip_file" | sort)
[ "$listed" = "$expected" ] || fail "the zip holds
$listed
expected
$expected"
unzip -q "$zip_file" -d "$work/unpacked"
unpacked=$work/unpacked/$folder
for file in README.md LICENSE; do
  cmp -s "$unpacked/$file" "$repo/$file" || fail "$file in the zip is not the tree's"
done
# Each notice is looked for whole, as one block of text.
holds_whole() { python3 -c 'import sys; sys.exit(open(sys.argv[2]).read() not in open(sys.argv[1]).read())' "$1" "$2"; }
declare -A marker=([openssl]='OpenSSL 3.' [nghttp2]='nghttp2/%s')
x86_64-w64-mingw32-strings -n 6 "$unpacked/weather-worker.exe" >"$work/strings"
for notice in "$repo"/packaging/notices/*.txt; do
  library=$(basename "$notice" .txt)
  if [ -n "${marker[$library]:-}" ]; then
    grep -q -F "${marker[$library]}" "$work/strings" || continue
  fi
  holds_whole "$unpacked/THIRD-PARTY-NOTICES" "$notice" || fail "THIRD-PARTY-NOTICES lacks packaging/notices/$library.txt"
  say "THIRD-PARTY-NOTICES holds the notice of $library"
done
say "contents: $(echo "$listed" | tr '\n' ' ')"

# --- 2. The smoke run on the zip's program ------------------------------------------
WORKER_WINDOWS_EXE=$unpacked/weather-worker.exe "$repo/tests/windows/smoke.sh"

# --- 3. The README's restart loop ---------------------------------------------------
export WINEPREFIX=$work/wine WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
say "creating a Wine prefix for the restart loop"
"$wine" wineboot --init >/dev/null 2>&1 || true
log_dir=$WINEPREFIX/drive_c/ProgramData/weather-worker
mkdir -p "$log_dir"

closed_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
awk '/^<!-- tests\/windows\/package.sh runs this block/ { marked = 1; next }
     marked && /^```bat$/ { inside = 1; next }
     inside && /^```$/ { exit }
     inside { print }' "$repo/README.md" >"$work/run.cmd.readme"
grep -q '^goto run$' "$work/run.cmd.readme" || fail "no run.cmd block found in README.md"
# The settings an operator would change, and nothing else; %% as a batch file
# writes a % (the default vhost, percent-encoded).
sed -e "s|^set \"RABBITMQ_URL=.*\"\$|set \"RABBITMQ_URL=amqp://guest:guest@127.0.0.1:$closed_port/%%2F\"|" \
  -e 's|^set "RABBITMQ_QUEUE=.*"$|set "RABBITMQ_QUEUE=leituras-loop"|' \
  -e 's|^set "API_BASE_URL=.*"$|set "API_BASE_URL=http://127.0.0.1:9"|' \
  -e 's/$/\r/' "$work/run.cmd.readme" >"$unpacked/run.cmd"
grep -q "127.0.0.1:$closed_port/%%2F" "$unpacked/run.cmd" || fail "the README's run.cmd has no RABBITMQ_URL line to set"

say "running the README's run.cmd (the broker port $closed_port is closed: each start fails)"
began=$SECONDS
windows_path=Z:${unpacked//\//\\}\\run.cmd
"$wine" cmd /c "$windows_path" </dev/null >"$work/loop.out" 2>&1 &
loop_pid=$!
log=$log_dir/worker.log
exits() {
  local count
  count=$(grep -c 'weather-worker ended with status' "$log" 2>/dev/null) || true
  echo "${count:-0}"
}
until [ "$(exits)" -ge 3 ]; do
  [ $((SECONDS - began)) -lt 180 ] || fail "fewer than 3 exits logged in 180 s; log: $(cat "$log" 2>/dev/null)"
  kill -0 "$loop_pid" 2>/dev/null || fail "run.cmd ended; its output: $(cat "$work/loop.out")"
  sleep 0.5
done
took=$((SECONDS - began))
"$wineserver" -k 2>/dev/null || true
wait "$loop_pid" 2>/dev/null || true
loop_pid=
tr -d '\r' <"$log" >"$work/worker.log"
sed 's/^/  /' "$work/worker.log" >&2

# Every start reached the worker, which said why it stopped, and every exit
# was logged with the worker's own status.
starts=$(grep -c 'falha ao iniciar consumer' "$work/worker.log" || true)
ended=$(grep -c 'weather-worker ended with status 1$' "$work/worker.log" || true)
[ "$ended" -ge 3 ] || fail "the exits were not logged with status 1"
[ "$starts" -ge "$ended" ] || fail "$ended exits logged but only $starts start-up failures from the worker"
# Three exits need at least two pauses of five seconds between them: a loop
# that restarts at once would be done in a fraction of that.
[ "$took" -ge 10 ] || fail "three exits in $took s: run.cmd does not pause between starts"
say "run.cmd started the worker again after each exit: $ended exits, each logged with status 1, in $took s"
say "all checks passed"
