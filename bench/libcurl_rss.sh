#!/usr/bin/env bash
# Memory of worker builds side by side, e.g. the one with the libcurl of
# scripts/build-curl.sh linked in and one linked to Debian's libcurl4:
#
#   bench/libcurl_rss.sh build/worker build-syscurl/worker [rounds]
#
# Each round starts every binary in turn against a private broker and the
# stand-in API, and reads /proc/<pid>/smaps_rollup twice: 2 s after it is
# subscribed to an empty queue (idle), and 2 s after it has posted one
# reading (libcurl and TLS set up). Prints the medians in MB: RSS, the part
# of it that is private to the process (not shared with other processes
# mapping the same libraries), and the shared libraries the binary loads.
set -euo pipefail
shopt -s inherit_errexit
repo=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 2 ] || { echo "usage: $0 WORKER WORKER... [rounds]" >&2; exit 2; }
rounds=5
binaries=()
for arg in "$@"; do
  if [[ $arg =~ ^[0-9]+$ ]]; then rounds=$arg; else binaries+=("$(realpath "$arg")"); fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/libcurl-rss.XXXXXX")
# shellcheck source=scripts/lib/package-e2e.sh
. "$repo/scripts/lib/package-e2e.sh"
e2e_on_exit

e2e_start_broker
e2e_start_api

# "<rss kB> <private kB>" of a process.
memory_of() {
  awk '/^Rss:/ { rss = $2 } /^Private_(Clean|Dirty):/ { private += $2 } END { print rss, private }' \
    "/proc/$1/smaps_rollup"
}

median() { sort -n | awk '{ v[NR] = $1 } END { printf "%.2f", (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) / 1024 }'; }

declare -A samples
for ((round = 1; round <= rounds; round++)); do
  for i in "${!binaries[@]}"; do
    queue=rss-$round-$i
    amqp-declare-queue --url="$BROKER_URL" --durable --queue="$queue" >/dev/null
    : >"$work/api.log"
    RABBITMQ_URL=$BROKER_URL RABBITMQ_QUEUE=$queue API_BASE_URL="http://127.0.0.1:$e2e_api_port" \
      API_WEATHER_ENDPOINT=weather-logs "${binaries[i]}" 2>"$work/worker.log" &
    e2e_worker_pid=$!
    for _ in $(seq 100); do
      grep -q 'Worker aguardando' "$work/worker.log" && break
      sleep 0.1
    done
    sleep 2
    read -r rss private < <(memory_of "$e2e_worker_pid")
    samples[$i,idle_rss]+="$rss "
    samples[$i,idle_private]+="$private "
    e2e_publish "$queue" 1
    e2e_wait_received 1 || { echo "no post from ${binaries[i]}" >&2; exit 1; }
    sleep 2
    read -r rss private < <(memory_of "$e2e_worker_pid")
    samples[$i,post_rss]+="$rss "
    samples[$i,post_private]+="$private "
    amqp-delete-queue --url="$BROKER_URL" --queue="$queue" >/dev/null
    wait "$e2e_worker_pid" || true
    e2e_worker_pid=
  done
done

printf '%s rounds; medians in MB\n' "$rounds"
printf '| binary | idle RSS | idle private | RSS after a post | private after a post | shared libraries |\n|---|--:|--:|--:|--:|--:|\n'
for i in "${!binaries[@]}"; do
  libs=$(ldd "${binaries[i]}" | grep -c '=>')
  printf '| %s | %s | %s | %s | %s | %s |\n' "${binaries[i]#"$repo"/}" \
    "$(tr ' ' '\n' <<<"${samples[$i,idle_rss]}" | grep . | median)" \
    "$(tr ' ' '\n' <<<"${samples[$i,idle_private]}" | grep . | median)" \
    "$(tr ' ' '\n' <<<"${samples[$i,post_rss]}" | grep . | median)" \
    "$(tr ' ' '\n' <<<"${samples[$i,post_private]}" | grep . | median)" "$libs"
done
