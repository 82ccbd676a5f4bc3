#!/usr/bin/env bash
# Installs what is missing, builds (Release, build/), and runs every test
# through CTest. Services the tests need are started and stopped by the
# tests' own fixtures. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh test

werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
# On: ./scripts/demo.sh may have configured build/ without them.
cmake --preset release -DWORKER_WERROR="$werror" -DWORKER_BUILD_TESTS=ON -DWORKER_BUILD_BENCHMARKS=ON >/dev/null
cmake --build build
status=0
ctest --test-dir build --output-on-failure --no-tests=error -j 2 || status=$?
# The chaos cases' figures: readings published, accepted, duplicates, lost.
grep -h '^chaos [a-z-]*: published=' build/Testing/Temporary/LastTest.log 2>/dev/null || true
exit "$status"
