#!/usr/bin/env bash
# The chaos cases at full size (5000 readings killed at random, 200000 in a
# backlog, 30 s of a slow API, a cluster node lost under 20000 readings,
# ...): builds the worker and the chaos tests (Release, build/), starts a
# private broker node for them, runs them, stops the node (the cluster case
# starts and stops a three-node cluster of its own). Takes several minutes;
# scripts/test.sh runs small versions.
#
#   scripts/chaos.sh                 # every case
#   scripts/chaos.sh Killed          # the cases whose name contains "Killed"
#   WORKER_CHAOS_SEED=123 scripts/chaos.sh   # repeat a run's random choices
#   BROKER_ROOT=$(tests/support/broker/broker-root.sh trixie) scripts/chaos.sh Quorum
#                                    # against RabbitMQ 4.0 (the quorum cases
#                                    # are skipped against 3.x)
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh chaos
cmake --preset release -DWORKER_BUILD_TESTS=ON >/dev/null
cmake --build build --target worker chaos_tests cluster_chaos_tests

state=$PWD/build/chaos-broker
broker=tests/support/broker/rabbitmq-private.sh
"$broker" stop "$state"
trap '"$broker" stop "$state"' EXIT
"$broker" start "$state"

filter="*${1:-}*"
WORKER_CHAOS_FULL=1 WORKER_TEST_BROKER_DIR=$state \
  build/tests/chaos/chaos_tests --gtest_filter="$filter" | tee build/chaos-full.log
WORKER_CHAOS_FULL=1 build/tests/chaos/cluster_chaos_tests --gtest_filter="$filter" | tee -a build/chaos-full.log
echo
grep '^chaos [a-z-]*: published=' build/chaos-full.log
