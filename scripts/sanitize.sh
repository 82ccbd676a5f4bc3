#!/usr/bin/env bash
# The sanitizer runs: every test under ASan+UBSan (preset asan, build-asan/),
# then the tests of the clients' threads (AMQP, the consumer, HTTP, net) under
# ThreadSanitizer (preset tsan, build-tsan/). Any report fails the test that caused it.
#
#   scripts/sanitize.sh            # both
#   scripts/sanitize.sh asan|tsan  # one of them
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh sanitize
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
which=${1:-all}

# A report ends the process with a failure status, so the test fails even
# when its own assertions passed.
export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:exitcode=66

if [ "$which" = all ] || [ "$which" = asan ]; then
  cmake --preset asan -DWORKER_WERROR="$werror" >/dev/null
  cmake --build build-asan
  ctest --test-dir build-asan --output-on-failure --no-tests=error -j 2
fi

if [ "$which" = all ] || [ "$which" = tsan ]; then
  tsan_tests=(amqp_tests amqp_wire_tests amqp_integration_tests consumer_tests consumer_integration_tests hostile_broker_tests
              http_integration_tests http_tls_ahead_tests http2_client_tests api_client_integration_tests net_tests)
  cmake --preset tsan -DWORKER_WERROR="$werror" >/dev/null
  cmake --build build-tsan --target "${tsan_tests[@]}"
  pattern=$(IFS='|'; echo "${tsan_tests[*]}")
  ctest --test-dir build-tsan --output-on-failure --no-tests=error -j 2 -R "^(${pattern})\\."
fi
