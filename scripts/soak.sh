#!/usr/bin/env bash
# The soak: 1,000,000 readings through the release worker (build/worker)
# against a private broker and a recording API on 127.0.0.1 that refuses
# about 1 % of posts and holds a few past the worker's 5-second limit; the
# worker is killed (SIGKILL) at random about every 100,000 readings and
# started again at once. It reports published, accepted, lost (must be 0),
# duplicates (at most one per kill or stalled post, plus one per
# acknowledgement the broker had not yet read when a kill came) and the
# worker's RSS (flat within each life), ends with one summary line, and
# exits non-zero when a check failed. Not part of .ci/run; about a quarter
# of an hour on a busy two-core machine.
#
#   scripts/soak.sh                          # the full million
#   SOAK_READINGS=100000 scripts/soak.sh     # a shorter try
#   SOAK_SEED=123 scripts/soak.sh            # repeat a run's random choices
# Further knobs (lead, kill and sampling steps, stalls, RSS tolerance, time
# limit): the head of tests/chaos/soak.cpp.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh chaos
cmake --preset release -DWORKER_BUILD_TESTS=ON >/dev/null
cmake --build build --target worker chaos_soak

dir=$PWD/build/soak
state=$dir/broker
broker=tests/support/broker/rabbitmq-private.sh
mkdir -p "$dir"
soak_pid=

# Everything started here is stopped by its PID, on any way out.
# shellcheck disable=SC2317 # reached through the traps
cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  if [ -n "$soak_pid" ] && kill -0 "$soak_pid" 2>/dev/null; then
    # timeout passes the signal on; the soak program then kills its worker
    # and stops its API.
    kill -TERM "$soak_pid" 2>/dev/null || true
    for _ in $(seq 300); do kill -0 "$soak_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  "$broker" stop "$state" || true
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

"$broker" stop "$state"
"$broker" start "$state"

# The program keeps its own time limit (SOAK_TIME_LIMIT); `timeout` only
# catches a hang of the program itself, ten minutes past that limit. It
# also runs the program in a process group of its own, so that Ctrl+C
# reaches this script, which stops the program by its PID; tee -i keeps the
# output going meanwhile.
readings=${SOAK_READINGS:-1000000}
limit=${SOAK_TIME_LIMIT:-$((readings * 60 / 20000 > 300 ? readings * 60 / 20000 : 300))}
export SOAK_TIME_LIMIT=$limit
echo "soak: output kept in $dir/soak.log, the worker's log in $dir/worker.log"
WORKER_TEST_BROKER_DIR=$state SOAK_DIR=$dir timeout --kill-after=60 $((limit + 600)) \
  build/tests/chaos/chaos_soak > >(tee -i "$dir/soak.log") &
soak_pid=$!
status=0
wait "$soak_pid" || status=$?
soak_pid=
# The program's summary line stays the last line.
exit "$status"
