#!/usr/bin/env bash
# Runs the packaged worker under its systemd units, for real: boots a Debian
# 12 root with systemd-nspawn (systemd as the container's PID 1, the host's
# network), installs the package there and checks, against a private broker
# and the stand-in API on this machine's 127.0.0.1:
#   1. weather-worker.service over amqp with a password, to an https API;
#   2. weather-worker@1 and @2 over amqps with a client certificate (log-in
#      by certificate), the root-only key handed over with LoadCredential=
#      as the packaged drop-in example does; copy 2 with a settings file of
#      its own (env.2, written as the README does), whose queue wins;
#   3. with the API down: the requeue loop and how much of it the journal
#      keeps.
# It also runs systemd-analyze verify and security on the installed units.
#
#   scripts/unit-check.sh [--root DIR] dist/weather-worker_<version>_amd64.deb
#
# DIR (default /var/tmp/weather-worker-unit-root) is made with mmdebstrap
# when it does not exist; the package is purged from it at the end. Needs
# root, systemd-container and the broker and amqp-tools of ./scripts/demo.sh.
set -euo pipefail
shopt -s inherit_errexit
repo=$(cd "$(dirname "$0")/.." && pwd)
"$repo/scripts/install-deps.sh" package-check

target=/var/tmp/weather-worker-unit-root
if [ "${1:-}" = --root ]; then
  target=$2
  shift 2
fi
[ $# -eq 1 ] && [ -f "$1" ] || { echo "usage: $0 [--root DIR] PACKAGE.deb" >&2; exit 2; }
deb=$(realpath "$1")
[ "$(id -u)" -eq 0 ] || { echo "unit-check: needs root" >&2; exit 1; }
command -v systemd-nspawn >/dev/null || { echo "unit-check: systemd-nspawn is missing (apt-get install systemd-container)" >&2; exit 1; }

started=$SECONDS
say() { printf 'unit-check: [%3ds] %s\n' $((SECONDS - started)) "$*"; }
fail() { say "FAILED: $*"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/unit-check.XXXXXX")
container_pid=
leader=
# shellcheck source=scripts/lib/package-e2e.sh
. "$repo/scripts/lib/package-e2e.sh"
# The container goes first: nspawn powers it off on TERM.
stop_container() {
  if [ -n "$container_pid" ]; then
    kill -TERM "$container_pid" 2>/dev/null || true
    for _ in $(seq 100); do
      kill -0 "$container_pid" 2>/dev/null || break
      sleep 0.2
    done
    kill -KILL "$container_pid" 2>/dev/null || true
    wait "$container_pid" 2>/dev/null || true
  fi
  if [ -e "$target/usr/bin/weather-worker" ]; then
    chroot "$target" dpkg --purge weather-worker >/dev/null 2>&1 || true
  fi
}
e2e_on_exit stop_container

if [ ! -e "$target/sbin/init" ]; then
  say "making a Debian 12 root in $target (mmdebstrap, minbase with systemd)"
  root_make "$target" bookworm --include=systemd,systemd-sysv,ca-certificates
fi

say "starting a private broker that also takes log-in by client certificate"
# EXTERNAL log-in: the user is the client certificate's common name.
BROKER_PLUGINS=rabbitmq_auth_mechanism_ssl \
  BROKER_EXTRA_RABBIT_CONFIG="{auth_mechanisms, ['PLAIN', 'AMQPLAIN', 'EXTERNAL']}, {ssl_cert_login_from, common_name}" \
  e2e_start_broker
ctl() { "$repo/tests/support/broker/rabbitmq-private.sh" ctl "$work/broker" "$@" >/dev/null; }
ctl add_user worker-test-client "$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
ctl set_permissions -p / worker-test-client '.*' '.*' '.*'
tls=$work/broker/tls
# The API answers over https with the broker's server certificate (localhost);
# the container trusts its CA as a system root.
e2e_start_api "$tls/server.pem" "$tls/server.key"
api_url="https://localhost:$e2e_api_port/api"

say "installing the package into the root (dpkg -i) and configuring it"
root_mount "$target"
# man: systemd-analyze verify looks up the units' Documentation= page.
root_install_needs "$target" "$deb" man-db
cp "$deb" "$target/tmp/"
chroot "$target" dpkg -i "/tmp/$(basename "$deb")" >/dev/null
rm -f "$target/tmp/$(basename "$deb")"
install -m 644 "$tls/ca.pem" "$target/usr/local/share/ca-certificates/weather-worker-test-ca.crt"
chroot "$target" update-ca-certificates >/dev/null 2>&1
install -m 600 "$tls/ca.pem" "$target/etc/weather-worker/ca.pem"
install -m 600 "$tls/client.pem" "$target/etc/weather-worker/client.pem"
install -m 600 "$tls/client.key" "$target/etc/weather-worker/client.key"
root_unmount

say "booting the root with systemd-nspawn"
systemd-nspawn --quiet -D "$target" --machine="wwcheck$$" --register=no --keep-unit -b \
  </dev/null >"$work/console.log" 2>&1 &
container_pid=$!
for _ in $(seq 300); do
  leader=$(pgrep -P "$container_pid" | head -n 1 || true)
  [ -n "$leader" ] && [ "$(cat "/proc/$leader/comm" 2>/dev/null)" = systemd ] && break
  leader=
  sleep 0.2
done
[ -n "$leader" ] || { cat "$work/console.log"; fail "the container's systemd did not start"; }
# A command inside the container.
inside() { nsenter --target "$leader" --mount --uts --ipc --pid --root --wd -- "$@"; }
state=
for _ in $(seq 300); do
  state=$(inside systemctl is-system-running 2>/dev/null || true)
  case $state in running | degraded) break ;; esac
  sleep 0.2
done
say "container up: PID 1 is $(inside cat /proc/1/comm), system $state"

say "systemd-analyze verify and security on the installed units"
inside systemd-analyze verify weather-worker.service weather-worker@1.service >"$work/verify" 2>&1 ||
  { cat "$work/verify"; fail "systemd-analyze verify"; }
[ -s "$work/verify" ] && { cat "$work/verify"; fail "systemd-analyze verify is not clean"; }
echo "  verify: clean"
for unit in weather-worker.service weather-worker@1.service; do
  echo "  $(inside systemd-analyze security "$unit" | tail -n 1)"
done

# wait_subscribed <unit> <queue>: the unit's worker is up and subscribed.
wait_subscribed() {
  local unit=$1 queue=$2
  for _ in $(seq 150); do
    inside journalctl -q -b -u "$unit" -o cat 2>/dev/null | grep -qF "Worker aguardando mensagens na fila $queue..." && return 0
    sleep 0.2
  done
  inside journalctl -q -b -u "$unit" --no-pager | tail -n 20
  fail "$unit did not subscribe"
}

# Case 1: one copy, password over amqp, https API.
queue=unit-check-plain
cat >"$target/etc/weather-worker/env" <<EOF
RABBITMQ_URL=$BROKER_URL
RABBITMQ_QUEUE=$queue
API_BASE_URL=$api_url
API_WEATHER_ENDPOINT=weather-logs
EOF
say "case 1: weather-worker.service, amqp with a password, https API"
e2e_publish "$queue" 3
inside systemctl enable --now weather-worker.service
wait_subscribed weather-worker.service "$queue"
e2e_wait_received 3 || fail "the API received $(wc -l <"$work/api.log") of 3"
pid=$(inside systemctl show -P MainPID weather-worker.service)
echo "  main process $pid: $(inside cat "/proc/$pid/cmdline" | tr '\0' ' ')runs as uid $(inside awk '/^Uid:/ { print $2 }' "/proc/$pid/status"), RSS $(inside awk '/^VmRSS:/ { print $2, $3 }' "/proc/$pid/status")"
# What MemoryMax= would be held against: the unit's cgroup, page cache and
# kernel memory included (where this machine's cgroups account for it).
memory=$(inside systemctl show -P MemoryCurrent weather-worker.service)
case $memory in
  '' | *[!0-9]*) echo "  the unit's memory: not accounted here (MemoryCurrent $memory)" ;;
  *) echo "  the unit's memory: $((memory / 1024)) kB (MemoryCurrent)" ;;
esac
inside journalctl -q -b -u weather-worker.service -o short-iso --no-pager | grep -v 'systemd\[1\]' | sed 's/^/  /'
echo "  the API received $(wc -l <"$work/api.log") readings"
inside systemctl disable --now weather-worker.service 2>/dev/null

# Case 2: two copies, client certificate over amqps, through the packaged
# drop-in example with the host set and the settings file without a URL.
queue=unit-check-cert
: >"$work/api.log"
cat >"$target/etc/weather-worker/env" <<EOF
RABBITMQ_QUEUE=$queue
API_BASE_URL=$api_url
API_WEATHER_ENDPOINT=weather-logs
EOF
dropin=$target/etc/systemd/system/weather-worker@.service.d
mkdir -p "$dropin"
sed "s|amqps://broker.internal/|amqps://localhost:$BROKER_AMQPS_PORT/|" \
  "$target/usr/share/doc/weather-worker/examples/client-certificate.conf" >"$dropin/client-certificate.conf"
# Copy 2's own settings, written the README's way (root-only from the start).
own_queue=$queue-copy2
printf 'RABBITMQ_QUEUE=%s\n' "$own_queue" | inside install -m 600 /dev/stdin /etc/weather-worker/env.2
[ "$(stat -c '%a %U' "$target/etc/weather-worker/env.2")" = "600 root" ] || fail "env.2 is not 0600 root"
say "case 2: weather-worker@1 and @2, amqps with a client certificate (EXTERNAL), https API; @2 with env.2"
grep '^Environment=' "$dropin/client-certificate.conf" | sed 's/^/  drop-in: /'
echo "  env.2: $(cat "$target/etc/weather-worker/env.2")"
inside systemctl daemon-reload
e2e_publish "$queue" 4
e2e_publish "$own_queue" 2
inside systemctl start weather-worker@1.service weather-worker@2.service
wait_subscribed weather-worker@1.service "$queue"
wait_subscribed weather-worker@2.service "$own_queue"
if ! e2e_wait_received 6; then
  inside journalctl -q -b -u weather-worker@1.service -u weather-worker@2.service -o short-iso --no-pager | tail -n 30
  "$repo/tests/support/broker/rabbitmq-private.sh" ctl "$work/broker" --silent list_queues name messages_ready messages_unacknowledged consumers
  sed 's/^/  API: /' "$work/api.log"
  fail "the API received $(wc -l <"$work/api.log") of 6"
fi
[ "$(e2e_queue_depth "$own_queue")" = 0 ] || fail "$own_queue still holds $(e2e_queue_depth "$own_queue") readings"
for unit in weather-worker@1.service weather-worker@2.service; do
  echo "  $unit: $(inside systemctl show -P ActiveState "$unit"), restarts $(inside systemctl show -P NRestarts "$unit")"
done
"$repo/tests/support/broker/rabbitmq-private.sh" ctl "$work/broker" --silent list_connections user ssl auth_mechanism state |
  sed 's/^/  broker connection: /'
inside journalctl -q -b -u weather-worker@1.service -u weather-worker@2.service -o short-iso --no-pager |
  grep -v 'systemd\[1\]' | sed 's/^/  /'
echo "  the API received $(wc -l <"$work/api.log") readings"

# Case 3: the API goes away while a reading waits; it comes back at once,
# again and again, each time with a line.
say "case 3: the API down for 35 s with one reading in the queue (weather-worker@1 alone)"
inside systemctl stop weather-worker@2.service
kill "$e2e_api_pid"
wait "$e2e_api_pid" 2>/dev/null || true
e2e_api_pid=
since=$(inside date '+%Y-%m-%d %H:%M:%S')
e2e_publish "$queue" 1
sleep 35
e2e_publish "$queue" 1 # a line after the 30-s window makes journald report what it dropped
sleep 2
inside journalctl -q -u weather-worker@1.service --since "$since" -o cat --no-pager >"$work/flood"
kept=$(grep -c 'Erro ao processar mensagem' "$work/flood" || true)
echo "  lines kept in the journal in 37 s: $kept"
inside journalctl -q --since "$since" -o cat --no-pager | grep 'Suppressed' >"$work/suppressed" || true
sed 's/^/  journald: /' "$work/suppressed"
echo "  weather-worker@1: $(inside systemctl show -P ActiveState weather-worker@1.service), restarts $(inside systemctl show -P NRestarts weather-worker@1.service)"
# Whether journald had to drop lines depends on how fast this machine let
# the worker go round (its limit is scaled by the free disk space); the
# unit's own limit must be in force either way.
limit="$(inside systemctl show -P LogRateLimitBurst weather-worker@1.service) in $(inside systemctl show -P LogRateLimitIntervalUSec weather-worker@1.service)"
echo "  the unit's journal limit: $limit"
[ "$limit" = "1000 in 30s" ] || fail "the unit's journal limit is $limit, not 1000 in 30s"
inside systemctl stop weather-worker@1.service

say "dpkg --purge weather-worker inside the running container"
rm -rf "$dropin" "$target/etc/weather-worker/env.2"
inside dpkg --purge weather-worker | sed 's/^/  /'
inside systemctl list-unit-files 'weather-worker*' --no-legend | grep . && fail "units left after the purge"
say "PASSED"
