#!/usr/bin/env bash
# The systemd units as shipped: clean under systemd-analyze verify, rated
# "OK" (2.0 or lower) by systemd-analyze security, and the copies' template
# the same as the single unit but for its description.
#
#   units_test.sh <deploy dir> <worker binary>
#
# The systemd-analyze on PATH checks them (WORKER_SYSTEMD_ANALYZE, if set,
# names another). Without one the test ends with status 77, which CTest
# reports as skipped, and says why.
set -euo pipefail
deploy=$1
worker=$(realpath "$2")
analyze=${WORKER_SYSTEMD_ANALYZE:-$(command -v systemd-analyze || true)}
if [ -z "$analyze" ] || [ ! -x "$analyze" ]; then
  echo "SKIP: no systemd-analyze${WORKER_SYSTEMD_ANALYZE:+ at $WORKER_SYSTEMD_ANALYZE} (Debian's systemd package has it); the units are not checked"
  exit 77
fi
single=$deploy/weather-worker.service
template=$deploy/weather-worker@.service
failed=0
fail() { echo "FAIL: $*"; failed=1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for unit in "$single" "$template"; do
  name=$(basename "$unit")
  # verify wants the program at the unit's path; the built one stands in.
  sed "s|^ExecStart=/usr/bin/weather-worker$|ExecStart=$worker|" "$unit" >"$work/$name"
  grep -q "^ExecStart=$worker\$" "$work/$name" || fail "$name: no ExecStart=/usr/bin/weather-worker"
  instance=$name
  [ "$name" = weather-worker@.service ] && instance=weather-worker@1.service
  [ "$instance" != "$name" ] && ln -s "$name" "$work/$instance"
  if ! out=$(cd "$work" && "$analyze" verify --man=no "$work/$instance" 2>&1) || [ -n "$out" ]; then
    fail "$name: systemd-analyze verify: $out"
  fi
  score=$("$analyze" security --offline=true "$unit" 2>&1 | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p')
  echo "$name: exposure $score"
  [ -n "$score" ] || fail "$name: no exposure level from systemd-analyze security"
  "$analyze" security --offline=true --threshold=20 "$unit" >/dev/null 2>&1 ||
    fail "$name: exposure $score is over 2.0"
done

# Comments, the description and the template's per-copy settings file apart,
# a hardening added to one unit and not the other would show here.
strip() { grep -v -e '^#' -e '^Description=' -e '^EnvironmentFile=-/etc/weather-worker/env\.%i$' "$1"; }
if ! diff <(strip "$single") <(strip "$template") >"$work/diff"; then
  fail "the template differs from the single unit: $(cat "$work/diff")"
fi
exit "$failed"
