#!/usr/bin/env bash
# A private RabbitMQ node on 127.0.0.1 for the integration tests, the demo and
# the benchmarks.
#
#   rabbitmq-private.sh start <state-dir>
#   rabbitmq-private.sh stop  <state-dir>
#   rabbitmq-private.sh restart <state-dir>
#   rabbitmq-private.sh down  <state-dir>
#   rabbitmq-private.sh kill  <state-dir>
#   rabbitmq-private.sh ctl   <state-dir> <rabbitmqctl arguments...>
#
# Several nodes may run on one machine next to the system service and next to
# each other, so everything a node uses is its own: node name, AMQP / AMQPS /
# distribution ports (free ones picked at start), an epmd on a private port,
# HOME (Erlang cookie), data, logs and config under <state-dir>. Processes are
# stopped by the PIDs recorded at start, never by name.
#
# `start` wipes <state-dir>, boots the node, waits until it takes AMQP logins
# and then writes <state-dir>/env (KEY=VALUE lines, shell-sourceable):
#   BROKER_HOST BROKER_AMQP_PORT BROKER_AMQPS_PORT BROKER_NODE BROKER_EPMD_PORT
#   BROKER_USER BROKER_PASSWORD BROKER_VHOST_EXTRA BROKER_VHOST_DENIED
#   BROKER_CA_FILE BROKER_CLIENT_CERT_FILE BROKER_CLIENT_KEY_FILE
#   BROKER_URL (amqp, BROKER_USER on vhost "/")
#   BROKER_TLS_URL (amqps to localhost, BROKER_USER, cacertfile=BROKER_CA_FILE)
#   BROKER_VERSION (as the node itself gives it to AMQP clients, e.g. 4.0.5)
# guest/guest also works, from loopback only, on "/" and the extra vhost.
#
# `restart` stops a running node cleanly (as an operator's restart would: the
# broker closes its client connections) and boots it again with the same name,
# ports, users and data, so durable queues and persistent messages survive.
# `down` stops the node cleanly and `kill` with SIGKILL (as a crashed machine
# would lose it); both keep its name, ports and data for a later `restart`,
# and leave its epmd running. While the node is down <state-dir>/env is
# renamed to env.down.
#
# Nodes that are to form a cluster share an epmd, an Erlang cookie and the
# password of BROKER_USER: give the later nodes, at start,
#   BROKER_EPMD_PORT   the epmd of the first node (its env file names it);
#                      the node starts none of its own
#   BROKER_COOKIE      the same cookie for all of them
#   BROKER_PASSWORD    the same password for all of them
# (rabbitmq-cluster.sh does this and joins them.)
#
# BROKER_EXTRA_RABBIT_CONFIG, when set at start, holds further settings of the
# rabbit application in Erlang terms, comma-separated, e.g.
#   BROKER_EXTRA_RABBIT_CONFIG='{default_consumer_prefetch, {false, 10}}'
# BROKER_PLUGINS, when set at start, names plugins to enable, comma-separated,
# e.g. BROKER_PLUGINS=rabbitmq_auth_mechanism_ssl (log-in by client certificate).
#
# BROKER_ROOT, when set, is a Debian root with rabbitmq-server installed
# (broker-root.sh makes one, e.g. of trixie for RabbitMQ 4.0): the node, its
# epmd and rabbitmqctl then run that root's RabbitMQ and Erlang, through
# chroot in a mount namespace of their own that sees the state dir at the
# same path, this machine's /proc, /dev, /sys, /etc/hosts and resolver, and
# this machine's network (loopback included). Everything else above is the
# same: ports, env file, stop by PID (the namespace goes when its processes
# do, and its mounts with it). It takes effect at start; `restart`, `down`,
# `kill` and `ctl` use the root the node was started with.
set -euo pipefail

readonly RABBITMQ_BIN=/usr/lib/rabbitmq/bin
readonly TOOL="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/broker_tool.py"
readonly START_TIMEOUT=${BROKER_START_TIMEOUT:-120}
readonly STOP_TIMEOUT=30
readonly USER_NAME=worker-test
readonly VHOST_EXTRA=prod
readonly VHOST_DENIED=denied
readonly EXTRA_RABBIT_CONFIG=${BROKER_EXTRA_RABBIT_CONFIG:-}
readonly PLUGINS=${BROKER_PLUGINS:-}
readonly SHARED_EPMD_PORT=${BROKER_EPMD_PORT:-}
readonly SHARED_COOKIE=${BROKER_COOKIE:-}
readonly SHARED_PASSWORD=${BROKER_PASSWORD:-}
ROOT=${BROKER_ROOT:-}

die() {
  echo "rabbitmq-private: $*" >&2
  exit 1
}

usage() {
  echo "usage: $0 start|stop|restart|down|kill <state-dir> | ctl <state-dir> <rabbitmqctl args...>" >&2
  exit 2
}

# Whether `pid` is alive and was started for this state dir: every process we
# start carries WORKER_TEST_BROKER_STATE in its environment, so a PID reused
# by an unrelated process is never signalled.
owned_pid() {
  local pid=$1
  [[ "$pid" =~ ^[0-9]+$ ]] || return 1
  local environ
  # The process may vanish at any moment; then it is not running.
  environ=$({ tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null) || return 1
  grep -qxF "WORKER_TEST_BROKER_STATE=$STATE" <<<"$environ"
}

read_pid() {
  local file="$STATE/run/$1.pid"
  [ -f "$file" ] && tr -dc '0-9' <"$file" || true
}

any_running() {
  local name pid
  for name in node wrapper epmd; do
    pid=$(read_pid "$name")
    [ -n "$pid" ] && owned_pid "$pid" && return 0
  done
  return 1
}

# Sends `signal` to the recorded process `name` and waits up to `timeout`
# seconds for it to go. Returns 1 when it is still there.
signal_and_wait() {
  local name=$1 signal=$2 timeout=$3 pid deadline
  pid=$(read_pid "$name")
  [ -n "$pid" ] && owned_pid "$pid" || return 0
  kill "-$signal" "$pid" 2>/dev/null || true
  deadline=$((SECONDS + timeout))
  while owned_pid "$pid"; do
    # A zombie child of ours would never leave /proc; it is gone for our purposes.
    [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" = Z ] && return 0
    [ "$SECONDS" -ge "$deadline" ] && return 1
    sleep 0.1
  done
  return 0
}

stop_process() {
  local name=$1
  signal_and_wait "$name" TERM "$STOP_TIMEOUT" && return 0
  echo "rabbitmq-private: $name did not stop in ${STOP_TIMEOUT}s; killing it" >&2
  signal_and_wait "$name" KILL 10 || die "$name (PID $(read_pid "$name")) survived SIGKILL"
}

cmd_stop() {
  rm -f "$STATE/env" "$STATE/env.down"
  [ -d "$STATE/run" ] || return 0
  # The node shuts down cleanly on SIGTERM; its wrapper shell follows it.
  stop_process node
  stop_process wrapper
  stop_process epmd
  rm -f "$STATE"/run/*.pid
}

log_tail() {
  local file
  for file in "$STATE/log/stdout.log" "$STATE/log/node.log" "$STATE/log/epmd.log"; do
    [ -s "$file" ] || continue
    echo "---- last lines of $file ----" >&2
    tail -n 40 "$file" >&2
  done
}

fail_start() {
  echo "rabbitmq-private: $*" >&2
  log_tail
  cmd_stop || true
  exit 1
}

make_certificates() {
  local dir=$STATE/tls
  mkdir -p "$dir"
  (
    cd "$dir"
    local days=30
    openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
      -keyout ca.key -out ca.pem -days "$days" -subj "/CN=worker test CA $$" \
      -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
    openssl req -new -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost
    printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature,keyEncipherment" \
      "extendedKeyUsage=serverAuth" "subjectAltName=DNS:localhost,IP:127.0.0.1" >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
      -days "$days" -extfile server.ext -out server.pem
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
      -keyout client.key -out client.csr -subj /CN=worker-test-client
    printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature" \
      "extendedKeyUsage=clientAuth" >client.ext
    openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
      -days "$days" -extfile client.ext -out client.pem
    rm -f ./*.csr ./*.ext ca.srl
  ) >"$STATE/log/openssl.log" 2>&1 || fail_start "certificate generation failed (see $STATE/log/openssl.log)"
}

write_config() {
  local guest_hash user_hash
  guest_hash=$(python3 "$TOOL" password-hash guest)
  user_hash=$(python3 "$TOOL" password-hash "$PASSWORD")
  cat >"$STATE/etc/definitions.json" <<EOF
{
  "users": [
    {"name": "guest", "password_hash": "$guest_hash",
     "hashing_algorithm": "rabbit_password_hashing_sha256", "tags": "administrator"},
    {"name": "$USER_NAME", "password_hash": "$user_hash",
     "hashing_algorithm": "rabbit_password_hashing_sha256", "tags": ""}
  ],
  "vhosts": [{"name": "/"}, {"name": "$VHOST_EXTRA"}, {"name": "$VHOST_DENIED"}],
  "permissions": [
    {"user": "guest", "vhost": "/", "configure": ".*", "write": ".*", "read": ".*"},
    {"user": "guest", "vhost": "$VHOST_EXTRA", "configure": ".*", "write": ".*", "read": ".*"},
    {"user": "$USER_NAME", "vhost": "/", "configure": ".*", "write": ".*", "read": ".*"},
    {"user": "$USER_NAME", "vhost": "$VHOST_EXTRA", "configure": ".*", "write": ".*", "read": ".*"}
  ]
}
EOF
  # Classic (Erlang term) format: no schema translation at boot, which keeps
  # start-up short.
  cat >"$STATE/etc/rabbitmq.config" <<EOF
[
 {rabbit, [
   {tcp_listeners, [{"127.0.0.1", $AMQP_PORT}]},
   {ssl_listeners, [{"127.0.0.1", $AMQPS_PORT}]},
   {ssl_options, [{cacertfile, "$STATE/tls/ca.pem"},
                  {certfile, "$STATE/tls/server.pem"},
                  {keyfile, "$STATE/tls/server.key"},
                  {versions, ['tlsv1.3', 'tlsv1.2']},
                  {verify, verify_peer},
                  {fail_if_no_peer_cert, false}]},
   {loopback_users, [<<"guest">>]},
   {load_definitions, "$STATE/etc/definitions.json"},
   {disk_free_limit, 10000000},${EXTRA_RABBIT_CONFIG:+
   $EXTRA_RABBIT_CONFIG,}
   {log, [{file, [{file, "$STATE/log/node.log"}, {level, info}]},
          {console, [{enabled, false}]}]}
 ]}
].
EOF
  echo "[$PLUGINS]." >"$STATE/etc/enabled_plugins"
  : >"$STATE/etc/rabbitmq-env.conf"
  rm -f "$STATE/home/.erlang.cookie"
  if [ -n "$SHARED_COOKIE" ]; then
    printf '%s' "$SHARED_COOKIE" >"$STATE/home/.erlang.cookie"
  else
    head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$STATE/home/.erlang.cookie"
  fi
  chmod 400 "$STATE/home/.erlang.cookie"
}

# The environment every RabbitMQ script of this node runs with (server, CLI).
write_private_env() {
  cat >"$STATE/run/private.env" <<EOF
export WORKER_TEST_BROKER_STATE='$STATE'
export HOME='$STATE/home'
export ERL_EPMD_PORT=$EPMD_PORT
export ERL_EPMD_ADDRESS=127.0.0.1
export RABBITMQ_NODENAME='$NODE'
export RABBITMQ_USE_LONGNAME=false
export RABBITMQ_CONF_ENV_FILE='$STATE/etc/rabbitmq-env.conf'
export RABBITMQ_CONFIG_FILE='$STATE/etc/rabbitmq.config'
export RABBITMQ_ADVANCED_CONFIG_FILE='$STATE/etc/advanced.config'
export RABBITMQ_ENABLED_PLUGINS_FILE='$STATE/etc/enabled_plugins'
export RABBITMQ_MNESIA_BASE='$STATE/data'
export RABBITMQ_LOG_BASE='$STATE/log'
export RABBITMQ_LOGS='$STATE/log/node.log'
export RABBITMQ_PID_FILE='$STATE/run/node.pid'
export RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
export RABBITMQ_NODE_PORT=$AMQP_PORT
export RABBITMQ_DIST_PORT=$DIST_PORT
export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS='-start_epmd false -kernel inet_dist_use_interface {127,0,0,1}'
# The CLI's own Erlang node takes any free port instead of the shared fixed
# range, so concurrent rabbitmqctl runs on this machine do not compete.
export RABBITMQ_CTL_DIST_PORT_MIN=0
export RABBITMQ_CTL_DIST_PORT_MAX=0
export RABBITMQ_CTL_ERL_ARGS='-start_epmd false -kernel inet_dist_use_interface {127,0,0,1}'
EOF
}

# Runs a command of the node's RabbitMQ or Erlang: here, or in BROKER_ROOT.
# Replaces the shell (exec), so that the PID the caller records is the
# command's own.
exec_broker() {
  if [ -z "$ROOT" ]; then
    exec "$@"
  fi
  # The state dir is bound in at its own path, so every path in the config
  # and env files holds inside the root too; the cached root itself only
  # gains the empty directories the binds need.
  mkdir -p "$ROOT$STATE"
  # shellcheck disable=SC2016 # expanded by the shell inside the namespace
  exec unshare --mount --propagation private /bin/bash -c '
    set -e
    root=$1 state=$2
    shift 2
    mount --bind "$state" "$root$state"
    mount --rbind /proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount --rbind /sys "$root/sys"
    for file in /etc/hosts /etc/resolv.conf /etc/hostname; do
      [ -e "$file" ] || continue
      [ -e "$root$file" ] || : >"$root$file"
      mount --bind "$file" "$root$file"
    done
    exec chroot "$root" /bin/sh -c "cd \"\$0\" && exec \"\$@\"" "$state" "$@"
  ' exec-broker "$ROOT" "$STATE" "$@"
}

port_open() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

start_epmd() {
  # setsid: the daemon leaves the caller's session, so a test runner waiting
  # on the caller's output or signalling its process group leaves it alone.
  (exec_broker setsid epmd -port "$EPMD_PORT" -address 127.0.0.1) </dev/null >"$STATE/log/epmd.log" 2>&1 &
  echo $! >"$STATE/run/epmd.pid"
  local deadline=$((SECONDS + 10)) pid=$!
  until port_open "$EPMD_PORT"; do
    # Our own child: kill -0 is safe here, and unlike owned_pid it does not
    # depend on the child having reached exec yet.
    kill -0 "$pid" 2>/dev/null || return 1
    [ "$SECONDS" -ge "$deadline" ] && return 1
    sleep 0.05
  done
}

# Picks ports, then boots epmd and the node. Returns 0 once the node takes
# AMQP logins, and 2 when one of the ports picked was taken by someone else
# in the meantime (everything started is stopped again; the caller picks
# again). Any other failure ends the script.
boot_node() {
  read -r EPMD_PORT AMQP_PORT AMQPS_PORT DIST_PORT < <(python3 "$TOOL" free-ports 4)
  rm -rf "$STATE/data" && mkdir -p "$STATE/data"
  if [ -n "$SHARED_EPMD_PORT" ]; then
    EPMD_PORT=$SHARED_EPMD_PORT
    port_open "$EPMD_PORT" || fail_start "no epmd listens on 127.0.0.1:$EPMD_PORT (BROKER_EPMD_PORT)"
  fi
  write_private_env
  write_config
  [ -n "$SHARED_EPMD_PORT" ] && { run_node; return; }
  if ! start_epmd; then
    stop_process epmd
    return 2
  fi
  run_node
}

# Starts the node of private.env and waits until it takes AMQP logins;
# returns 2 when one of its ports was taken by someone else.
run_node() {
  (
    # shellcheck source=/dev/null
    . "$STATE/run/private.env"
    cd "$STATE"
    exec_broker setsid "$RABBITMQ_BIN/rabbitmq-server" </dev/null >"$STATE/log/stdout.log" 2>&1
  ) &
  local wrapper=$!
  echo "$wrapper" >"$STATE/run/wrapper.pid"

  local deadline=$((SECONDS + START_TIMEOUT)) probe_out=
  while :; do
    if ! kill -0 "$wrapper" 2>/dev/null; then
      if grep -qiE "eaddrinuse|dist_port_already_used" "$STATE/log/stdout.log" "$STATE/log/node.log" 2>/dev/null; then
        cmd_stop
        return 2
      fi
      fail_start "node $NODE exited during start-up"
    fi
    if port_open "$AMQP_PORT" &&
      probe_out=$(python3 "$TOOL" probe 127.0.0.1 "$AMQP_PORT" "$USER_NAME" "$PASSWORD" "$VHOST_EXTRA" 2>&1); then
      VERSION=$probe_out
      break
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      fail_start "node $NODE did not accept AMQP logins on 127.0.0.1:$AMQP_PORT within ${START_TIMEOUT}s${probe_out:+ ($probe_out)}"
    fi
    sleep 0.2
  done
  port_open "$AMQPS_PORT" || fail_start "node $NODE is not listening for AMQPS on 127.0.0.1:$AMQPS_PORT"
}

cmd_start() {
  command -v python3 >/dev/null || die "python3 is required (scripts/install-deps.sh installs it)"
  command -v openssl >/dev/null || die "openssl is required (scripts/install-deps.sh installs it)"
  if [ -n "$ROOT" ]; then
    [[ "$ROOT" = /* ]] && [ -d "$ROOT" ] || die "BROKER_ROOT=$ROOT: not a directory given by its absolute path"
    ROOT=$(cd "$ROOT" && pwd -P)
    [ "$ROOT" != / ] || die "BROKER_ROOT=/: leave it unset to run this machine's broker"
    [ -x "$ROOT$RABBITMQ_BIN/rabbitmq-server" ] && [ -x "$ROOT/usr/bin/epmd" ] ||
      die "BROKER_ROOT=$ROOT has no rabbitmq-server (tests/support/broker/broker-root.sh makes such a root)"
    [ "$(id -u)" = 0 ] || die "BROKER_ROOT needs root (mount namespace and chroot)"
    command -v unshare >/dev/null || die "unshare is required for BROKER_ROOT (package util-linux)"
  else
    command -v epmd >/dev/null || die "epmd is required (package erlang-base)"
    [ -x "$RABBITMQ_BIN/rabbitmq-server" ] || die "rabbitmq-server is not installed (scripts/install-deps.sh installs it)"
  fi
  if any_running; then
    die "a node is already running for $STATE; stop it first ($0 stop $STATE)"
  fi

  local began=$SECONDS
  rm -rf "$STATE/data" "$STATE/log" "$STATE/etc" "$STATE/home" "$STATE/tls" "$STATE/run" "$STATE/env"
  mkdir -p "$STATE/data" "$STATE/log" "$STATE/etc" "$STATE/home" "$STATE/run"
  chmod 700 "$STATE/home"
  # restart, down, kill and ctl use the root the node was started with.
  printf '%s\n' "$ROOT" >"$STATE/run/root"

  NODE="rmqtest-$$-$(head -c 3 /dev/urandom | od -An -tx1 | tr -d ' \n')@localhost"
  PASSWORD=${SHARED_PASSWORD:-$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')}
  [[ "$PASSWORD" =~ ^[A-Za-z0-9]+$ ]] || die "BROKER_PASSWORD: use only letters and digits"
  # Killed half-way (a test runner's timeout, Ctrl-C): leave nothing behind.
  trap 'fail_start "start-up interrupted"' INT TERM HUP
  make_certificates

  local attempt status
  for attempt in 1 2 3; do
    status=0
    boot_node || status=$?
    [ "$status" = 0 ] && break
    [ "$attempt" = 3 ] && fail_start "node $NODE found its ports taken three times; giving up"
    echo "rabbitmq-private: a port was taken by someone else; trying again with other ports" >&2
  done
  trap - INT TERM HUP

  local ca_query
  ca_query=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe="/"))' "$STATE/tls/ca.pem")
  cat >"$STATE/env.tmp" <<EOF
BROKER_HOST=127.0.0.1
BROKER_AMQP_PORT=$AMQP_PORT
BROKER_AMQPS_PORT=$AMQPS_PORT
BROKER_NODE=$NODE
BROKER_EPMD_PORT=$EPMD_PORT
BROKER_USER=$USER_NAME
BROKER_PASSWORD=$PASSWORD
BROKER_VHOST_EXTRA=$VHOST_EXTRA
BROKER_VHOST_DENIED=$VHOST_DENIED
BROKER_CA_FILE=$STATE/tls/ca.pem
BROKER_CLIENT_CERT_FILE=$STATE/tls/client.pem
BROKER_CLIENT_KEY_FILE=$STATE/tls/client.key
BROKER_URL=amqp://$USER_NAME:$PASSWORD@127.0.0.1:$AMQP_PORT/%2F
BROKER_TLS_URL=amqps://$USER_NAME:$PASSWORD@localhost:$AMQPS_PORT/%2F?cacertfile=$ca_query
BROKER_VERSION=$VERSION
EOF
  mv "$STATE/env.tmp" "$STATE/env"
  echo "rabbitmq-private: node $NODE (RabbitMQ $VERSION${ROOT:+ from $ROOT}) ready on 127.0.0.1:$AMQP_PORT (amqps $AMQPS_PORT) in $((SECONDS - began))s" >&2
}

# Takes the node out of service, keeping what `restart` needs: the env file
# goes to env.down (its presence in place means "ready").
take_down() {
  local signal=$1
  [ -f "$STATE/run/private.env" ] || die "no node was started for $STATE"
  [ -f "$STATE/env" ] && mv "$STATE/env" "$STATE/env.down"
  [ -f "$STATE/env.down" ] || die "no node was started for $STATE"
  if [ "$signal" = KILL ]; then
    signal_and_wait node KILL 10 || die "node (PID $(read_pid node)) survived SIGKILL"
    signal_and_wait wrapper KILL 10 || die "wrapper (PID $(read_pid wrapper)) survived SIGKILL"
  else
    stop_process node
    stop_process wrapper
  fi
}

cmd_down() {
  take_down TERM
  echo "rabbitmq-private: node stopped; data kept for restart" >&2
}

cmd_kill() {
  take_down KILL
  echo "rabbitmq-private: node killed; data kept for restart" >&2
}

# Brings a running, stopped or killed node back with the same name, ports,
# users and data.
cmd_restart() {
  local began=$SECONDS
  take_down TERM
  # shellcheck source=/dev/null
  . "$STATE/env.down"
  AMQP_PORT=$BROKER_AMQP_PORT
  AMQPS_PORT=$BROKER_AMQPS_PORT
  NODE=$BROKER_NODE
  PASSWORD=$BROKER_PASSWORD
  trap 'fail_start "restart interrupted"' INT TERM HUP
  local status=0
  run_node || status=$?
  [ "$status" = 0 ] || fail_start "node $NODE could not take its ports back"
  trap - INT TERM HUP
  mv "$STATE/env.down" "$STATE/env"
  echo "rabbitmq-private: node $NODE restarted in $((SECONDS - began))s" >&2
}

cmd_ctl() {
  [ -f "$STATE/run/private.env" ] && any_running || die "no node is running for $STATE"
  # shellcheck source=/dev/null
  . "$STATE/run/private.env"
  exec_broker "$RABBITMQ_BIN/rabbitmqctl" "$@"
}

[ $# -ge 2 ] || usage
command=$1
[ -n "$2" ] || usage
if [ "$command" = start ]; then
  mkdir -p "$2"
elif [ ! -d "$2" ]; then
  [ "$command" = stop ] && exit 0
  die "no node is running for $2"
fi
STATE=$(cd "$2" && pwd)
# The path goes into shell, Erlang and JSON text unescaped.
[[ "$STATE" =~ ^[A-Za-z0-9/._+@-]+$ ]] || die "state dir $STATE: use only letters, digits and / . _ + @ -"
if [ "$command" != start ] && [ -f "$STATE/run/root" ]; then
  ROOT=$(cat "$STATE/run/root")
fi
# Every process started from here carries this mark (see owned_pid).
export WORKER_TEST_BROKER_STATE=$STATE
shift 2
case "$command" in
  start) [ $# -eq 0 ] || usage; cmd_start ;;
  stop) [ $# -eq 0 ] || usage; cmd_stop ;;
  restart) [ $# -eq 0 ] || usage; cmd_restart ;;
  down) [ $# -eq 0 ] || usage; cmd_down ;;
  kill) [ $# -eq 0 ] || usage; cmd_kill ;;
  ctl) cmd_ctl "$@" ;;
  *) usage ;;
esac
