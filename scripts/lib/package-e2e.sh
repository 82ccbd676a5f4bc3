# shellcheck shell=bash
# The private broker and the stand-in API that the package checks run an
# installed worker against; sourced by scripts/deb-check.sh and
# scripts/unit-check.sh. Both listen on 127.0.0.1 only.
#
# The caller sets: repo (the source tree) and work (a scratch directory),
# and calls e2e_on_exit.

e2e_api_pid=
e2e_worker_pid= # a worker the caller started in the background, stopped first

# Starts the private broker and sources its env file (BROKER_* variables).
e2e_start_broker() {
  "$repo/tests/support/broker/rabbitmq-private.sh" start "$work/broker" >"$work/broker.log" 2>&1 || {
    cat "$work/broker.log" >&2
    return 1
  }
  # shellcheck disable=SC1091
  . "$work/broker/env"
}

# e2e_start_api [cert key]: the demo API, over https with a certificate and
# key; sets e2e_api_port.
e2e_start_api() {
  local tls_options=()
  [ $# -eq 2 ] && tls_options=(--tls-cert "$1" --tls-key "$2")
  : >"$work/api.log"
  rm -f "$work/api.port"
  python3 "$repo/scripts/demo_api.py" --port-file "$work/api.port" --log "$work/api.log" "${tls_options[@]}" \
    >"$work/api.out" 2>&1 &
  e2e_api_pid=$!
  local _
  for _ in $(seq 100); do
    [ -s "$work/api.port" ] && break
    sleep 0.1
  done
  [ -s "$work/api.port" ] || { echo "the stand-in API did not start" >&2; return 1; }
  e2e_api_port=$(cat "$work/api.port")
}

# e2e_publish <queue> <count>: declares the queue and publishes that many
# plausible readings.
e2e_publish() {
  local queue=$1 count=$2 i
  amqp-declare-queue --url="$BROKER_URL" --durable --queue="$queue" >/dev/null
  for ((i = 1; i <= count; i++)); do
    amqp-publish --url="$BROKER_URL" --persistent --routing-key="$queue" \
      --body="{\"cityName\":\"Belém $i\",\"cityQueryKey\":\"belem-$i\",\"temperature\":31.2,\"humidity\":89,\"windSpeed\":5.1,\"recordedAt\":\"2026-03-01T12:00:00-03:00\"}"
  done
}

# e2e_wait_received <count> [seconds]: whether the API received that many.
e2e_wait_received() {
  local count=$1 tries=$((${2:-30} * 10)) _
  for _ in $(seq "$tries"); do
    [ "$(wc -l <"$work/api.log")" -ge "$count" ] && return 0
    sleep 0.1
  done
  return 1
}

# The number of ready messages in <queue>.
e2e_queue_depth() {
  "$repo/tests/support/broker/rabbitmq-private.sh" ctl "$work/broker" --silent list_queues name messages |
    awk -v q="$1" '$1 == q { print $2 }'
}

# e2e_on_exit [function]: on exit, Ctrl+C or TERM, runs the caller's own
# clean-up, then stops the worker, the broker and the API, undoes root_mount
# and removes $work; the exit status stays the script's.
e2e_on_exit() {
  e2e_caller_cleanup=${1:-true}
  trap e2e_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}
e2e_cleanup() {
  local status=$?
  trap - EXIT INT TERM
  "$e2e_caller_cleanup"
  e2e_stop
  root_unmount
  rm -rf "$work"
  exit "$status"
}

e2e_stop() {
  if [ -n "$e2e_worker_pid" ]; then
    kill "$e2e_worker_pid" 2>/dev/null || true
    wait "$e2e_worker_pid" 2>/dev/null || true
    e2e_worker_pid=
  fi
  if [ -n "$e2e_api_pid" ]; then
    kill "$e2e_api_pid" 2>/dev/null || true
    wait "$e2e_api_pid" 2>/dev/null || true
    e2e_api_pid=
  fi
  if [ -d "$work/broker" ]; then
    "$repo/tests/support/broker/rabbitmq-private.sh" stop "$work/broker" >/dev/null 2>&1 || true
  fi
}

# shellcheck source=scripts/lib/debian-suite.sh
. "$repo/scripts/lib/debian-suite.sh"

# A root of Debian release <suite> (bookworm, trixie) to install the package
# in, from the Debian mirrors. root_make <dir> <suite> [mmdebstrap options...]
root_make() {
  local dir=$1 suite=$2 mirrors
  shift 2
  command -v mmdebstrap >/dev/null || { echo "mmdebstrap is missing (apt-get install mmdebstrap)" >&2; return 1; }
  mapfile -t mirrors < <(debian_suite_lines "$suite")
  mmdebstrap --quiet --variant=minbase "$@" "$suite" "$dir" "${mirrors[@]}"
}

# root_mount <dir>: this machine's /proc and /dev (with /dev/pts, which apt
# and dpkg use) inside the root, for chroot; root_unmount undoes it. The
# /dev tree is a slave, so that unmounting it never reaches this machine's.
root_mounts=()
root_mount() {
  mount --bind /proc "$1/proc"
  root_mounts+=("$1/proc")
  mount --rbind /dev "$1/dev"
  mount --make-rslave "$1/dev"
  root_mounts+=("$1/dev")
  cp /etc/resolv.conf "$1/etc/resolv.conf"
  # What a Debian installer writes and a bare root lacks: without it
  # "localhost" resolves to nothing.
  if [ ! -s "$1/etc/hosts" ]; then
    printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$1/etc/hosts"
  fi
}
root_unmount() {
  local i
  for ((i = ${#root_mounts[@]} - 1; i >= 0; i--)); do
    umount -R "${root_mounts[i]}" 2>/dev/null || umount -R -l "${root_mounts[i]}" || true
  done
  root_mounts=()
}

# root_install_needs <dir> <package.deb> [more packages...]: what the package
# depends on, and the others named, from the mirror as apt would bring them,
# so that the package itself can go in with dpkg -i.
root_install_needs() {
  local dir=$1 deb=$2 needs
  shift 2
  mapfile -t needs < <(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*//; s/ //g' | grep .)
  echo "  from the mirror: ${needs[*]} $*"
  chroot "$dir" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive chroot "$dir" apt-get install -y -qq --no-install-recommends \
    "${needs[@]}" "$@" >/dev/null
}
