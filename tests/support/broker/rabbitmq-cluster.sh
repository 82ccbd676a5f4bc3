#!/usr/bin/env bash
# A private RabbitMQ cluster on 127.0.0.1: N nodes (3 unless told), each a
# private node of rabbitmq-private.sh in <state-dir>/node<i>, joined into one
# cluster. For the tests and benchmarks of several workers on several nodes.
#
#   rabbitmq-cluster.sh start   <state-dir> [nodes]
#   rabbitmq-cluster.sh stop    <state-dir>
#   rabbitmq-cluster.sh down    <state-dir> <i>     stop node i cleanly, keep its data
#   rabbitmq-cluster.sh kill    <state-dir> <i>     SIGKILL node i, keep its data
#   rabbitmq-cluster.sh restart <state-dir> <i>     bring node i back (running, down or killed)
#   rabbitmq-cluster.sh ctl     <state-dir> <i> <rabbitmqctl arguments...>
#
# The nodes share an Erlang cookie made at start, the password of the test
# user, and one epmd on a private port: the one node1 starts (and stops with
# itself), so that no other broker's epmd on this machine is touched. Each
# node has its own name, ports, data and logs; its <state-dir>/node<i>/env is
# the one rabbitmq-private.sh writes. Every process is stopped by the PID
# recorded when it was started, never by name.
#
# `start` writes <state-dir>/env once all nodes run as one cluster:
#   CLUSTER_SIZE=3
#   CLUSTER_NODE1_DIR=<state-dir>/node1 ... (one per node)
#
# BROKER_EXTRA_RABBIT_CONFIG and BROKER_ROOT (another release's RabbitMQ) apply
# to every node (see rabbitmq-private.sh).
set -euo pipefail

readonly NODE_SCRIPT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/rabbitmq-private.sh"
readonly JOIN_TIMEOUT=${BROKER_START_TIMEOUT:-120}

die() {
  echo "rabbitmq-cluster: $*" >&2
  exit 1
}

usage() {
  echo "usage: $0 start <state-dir> [nodes] | stop <state-dir> | down|kill|restart <state-dir> <i> |" \
    "ctl <state-dir> <i> <rabbitmqctl args...>" >&2
  exit 2
}

node_dir() { echo "$STATE/node$1"; }

node_count() {
  local i=0
  while [ -d "$(node_dir $((i + 1)))" ]; do i=$((i + 1)); done
  echo "$i"
}

env_value() {
  sed -n "s/^$2=//p" "$1/env"
}

# Stops the nodes in reverse order: node1 last, since its epmd serves them all.
cmd_stop() {
  rm -f "$STATE/env"
  local i status=0
  for ((i = $(node_count); i >= 1; i--)); do
    "$NODE_SCRIPT" stop "$(node_dir "$i")" || status=1
  done
  return "$status"
}

fail_start() {
  echo "rabbitmq-cluster: $*" >&2
  cmd_stop || true
  exit 1
}

# Waits until rabbitmqctl on node 1 lists every node as running.
wait_for_members() {
  local count=$1 deadline=$((SECONDS + JOIN_TIMEOUT)) running
  while :; do
    running=$("$NODE_SCRIPT" ctl "$(node_dir 1)" eval \
      'length(rabbit_nodes:all_running()).' 2>/dev/null || true)
    [ "$running" = "$count" ] && return 0
    [ "$SECONDS" -ge "$deadline" ] && return 1
    sleep 0.5
  done
}

cmd_start() {
  local count=$1 began=$SECONDS i
  [[ "$count" =~ ^[1-9]$ ]] || die "nodes: 1 to 9"
  [ -f "$STATE/env" ] && die "a cluster is running in $STATE; stop it first ($0 stop $STATE)"
  cmd_stop
  rm -rf "$STATE"/node*
  trap 'fail_start "start-up interrupted"' INT TERM HUP

  BROKER_COOKIE=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
  BROKER_PASSWORD=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
  export BROKER_COOKIE BROKER_PASSWORD
  # node1 first: it starts the epmd the others register with.
  unset BROKER_EPMD_PORT
  "$NODE_SCRIPT" start "$(node_dir 1)" || fail_start "node1 did not start"
  BROKER_EPMD_PORT=$(env_value "$(node_dir 1)" BROKER_EPMD_PORT)
  export BROKER_EPMD_PORT
  local first
  first=$(env_value "$(node_dir 1)" BROKER_NODE)

  # The others boot side by side and join node1 as they boot (peer
  # discovery from a fixed list), which spares three CLI runs per node.
  local extra=${BROKER_EXTRA_RABBIT_CONFIG:-}
  export BROKER_EXTRA_RABBIT_CONFIG="${extra:+$extra, }{cluster_nodes, {['$first'], disc}}"
  local pids=()
  for ((i = 2; i <= count; i++)); do
    "$NODE_SCRIPT" start "$(node_dir "$i")" &
    pids+=($!)
  done
  for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || fail_start "node$((i + 2)) did not start"
  done
  wait_for_members "$count" || fail_start "the nodes did not come up as one cluster within ${JOIN_TIMEOUT}s"
  trap - INT TERM HUP

  {
    echo "CLUSTER_SIZE=$count"
    for ((i = 1; i <= count; i++)); do echo "CLUSTER_NODE${i}_DIR=$(node_dir "$i")"; done
  } >"$STATE/env.tmp"
  mv "$STATE/env.tmp" "$STATE/env"
  echo "rabbitmq-cluster: $count nodes ready in $((SECONDS - began))s" >&2
}

[ $# -ge 2 ] || usage
command=$1
[ -n "$2" ] || usage
if [ "$command" = start ]; then
  mkdir -p "$2"
elif [ ! -d "$2" ]; then
  [ "$command" = stop ] && exit 0
  die "no cluster in $2"
fi
STATE=$(cd "$2" && pwd)
shift 2
case "$command" in
  start)
    [ $# -le 1 ] || usage
    cmd_start "${1:-3}"
    ;;
  stop)
    [ $# -eq 0 ] || usage
    cmd_stop
    ;;
  down | kill | restart | ctl)
    [ $# -ge 1 ] || usage
    [ -d "$(node_dir "$1")" ] && [[ "$1" =~ ^[1-9]$ ]] || die "no node $1 in $STATE"
    dir=$(node_dir "$1")
    shift
    if [ "$command" = ctl ]; then
      exec "$NODE_SCRIPT" ctl "$dir" "$@"
    fi
    [ $# -eq 0 ] || usage
    exec "$NODE_SCRIPT" "$command" "$dir"
    ;;
  *) usage ;;
esac
