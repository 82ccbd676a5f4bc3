#!/usr/bin/env bash
# The broker-facing tests (CTest labels integration and chaos) of the Release
# build, against another Debian release's RabbitMQ: trixie's 4.0 unless told.
# That release's root comes from tests/support/broker/broker-root.sh (made
# once, then cached); every node the tests start runs from it. Prints the
# chaos cases' figures and the version the fixture's node gave. Needs root.
#
#   scripts/broker-tests.sh [suite]
set -euo pipefail
cd "$(dirname "$0")/.."
suite=${1:-trixie}

./scripts/install-deps.sh test broker-root

werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
cmake --preset release -DWORKER_WERROR="$werror" -DWORKER_BUILD_TESTS=ON -DWORKER_BUILD_BENCHMARKS=ON >/dev/null
cmake --build build
root=$(tests/support/broker/broker-root.sh "$suite")

status=0
BROKER_ROOT=$root ctest --test-dir build --output-on-failure --no-tests=error -j 2 -L '^(integration|chaos)$' ||
  status=$?
log=build/Testing/Temporary/LastTest.log
grep -h '^chaos [a-z-]*: published=' "$log" 2>/dev/null || true
# The fixture's node says which broker it is, as it told its AMQP clients.
version=$(grep -o 'RabbitMQ [0-9][0-9.]* from [^)]*' "$log" 2>/dev/null | sort -u | paste -sd ';' || true)
echo "broker-tests: Debian $suite: ${version:-no node started}" >&2
exit "$status"
