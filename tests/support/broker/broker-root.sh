#!/usr/bin/env bash
# A Debian root of another release with its rabbitmq-server installed, so
# that the private nodes can run that release's RabbitMQ and Erlang on this
# machine (rabbitmq-private.sh with BROKER_ROOT=<path>).
#
#   broker-root.sh <suite>      e.g. trixie, bookworm
#
# Prints the root's path on stdout. The root is made with mmdebstrap from the
# Debian mirrors on first use and kept under
# $HOME/.cache/worker-deps/roots/<suite>; later calls print it at once. A
# root is reused only when its stamp matches the recipe below (suite,
# mirrors, packages) and is under BROKER_ROOT_MAX_AGE_DAYS days old (30), so
# a root left half-made by an interrupted run, made by an older recipe or
# missing the release's later updates is made again. Callers that race (two
# test runs, the nodes of one cluster) take turns on a lock; the one that
# comes second finds the root made. A replaced root is removed once no
# process runs from it. Needs root (mmdebstrap in root mode) and about
# 500 MB while a root is made.
set -euo pipefail

die() {
  echo "broker-root: $*" >&2
  exit 1
}

[ $# -eq 1 ] || { echo "usage: $0 <suite>" >&2; exit 2; }
suite=$1
[[ "$suite" =~ ^[a-z]+$ ]] || die "suite: a Debian code name such as trixie"
[ "$(id -u)" = 0 ] || die "needs root (mmdebstrap, and chroot to run the broker)"

readonly CACHE=${WORKER_DEPS_CACHE:-$HOME/.cache/worker-deps}/roots
readonly ROOT=$CACHE/$suite
readonly STAMP=etc/worker-broker-root.stamp
# Whatever changes what the root holds goes into the recipe, so that a change
# here is a new stamp and the cached root is made again.
readonly PACKAGES=rabbitmq-server
mirrors=(
  "deb http://deb.debian.org/debian $suite main"
  "deb http://deb.debian.org/debian $suite-updates main"
  "deb http://deb.debian.org/debian-security $suite-security main"
)
recipe=$(printf '%s\n' "recipe 1" "variant minbase" "packages $PACKAGES" "${mirrors[@]}")

readonly MAX_AGE_DAYS=${BROKER_ROOT_MAX_AGE_DAYS:-30}
[[ "$MAX_AGE_DAYS" =~ ^[0-9]+$ ]] || die "BROKER_ROOT_MAX_AGE_DAYS: a number of days"

usable() {
  [ -x "$1/usr/lib/rabbitmq/bin/rabbitmq-server" ] && [ -x "$1/usr/bin/epmd" ] &&
    [ "$(cat "$1/$STAMP" 2>/dev/null)" = "$recipe" ] &&
    [ -z "$(find "$1/$STAMP" -mtime "+$MAX_AGE_DAYS")" ]
}

# Whether any process runs with its root directory in `dir` (a node started
# from a root that has been replaced since).
in_use() {
  local entry
  for entry in /proc/[0-9]*; do
    if [ "$entry/root" -ef "$1" ]; then return 0; fi
  done
  return 1
}

# Removes the replaced roots that nothing runs from any more.
remove_replaced() {
  local old
  for old in "$CACHE/$suite".old.*; do
    [ -d "$old" ] || continue
    in_use "$old" || rm -rf --one-file-system "$old"
  done
}

mkdir -p "$CACHE"
exec 9>"$CACHE/$suite.lock"
if ! flock -n 9; then
  echo "broker-root: waiting for another caller to finish the $suite root" >&2
  flock 9
fi

remove_replaced
if usable "$ROOT"; then
  echo "$ROOT"
  exit 0
fi

command -v mmdebstrap >/dev/null || die "mmdebstrap is missing (scripts/install-deps.sh broker-root installs it)"
began=$SECONDS
new=$CACHE/$suite.new
log=$CACHE/$suite.log
rm -rf --one-file-system "$new"
echo "broker-root: making a Debian $suite root with $PACKAGES in $ROOT (log: $log)" >&2
# mmdebstrap keeps services from starting while it installs (its own
# policy-rc.d), so the package's postinst leaves no broker running.
if ! mmdebstrap --variant=minbase --include="$PACKAGES" "$suite" "$new" "${mirrors[@]}" >"$log" 2>&1; then
  tail -n 30 "$log" >&2
  rm -rf --one-file-system "$new"
  die "mmdebstrap failed for $suite"
fi
# The apt lists and downloaded packages are not needed to run the broker.
rm -rf "$new"/var/lib/apt/lists/* "$new"/var/cache/apt/archives/*.deb
# Host name, resolver and hosts come from this machine when a node runs
# (rabbitmq-private.sh binds them in), since the network is shared.
printf '%s\n' "$recipe" >"$new/$STAMP"
usable "$new" || die "the $suite root lacks rabbitmq-server or epmd after mmdebstrap (log: $log)"

if [ -e "$ROOT" ]; then
  # A node may still run from the old root (its mounts live in the node's own
  # namespace, so none of them is under this path here): it is moved aside,
  # so the new root is in place at once, and removed when nothing uses it.
  mv "$ROOT" "$CACHE/$suite.old.$$"
  mv "$new" "$ROOT"
  remove_replaced
else
  mv "$new" "$ROOT"
fi
echo "broker-root: $suite root ready in $((SECONDS - began)) s" >&2
echo "$ROOT"
