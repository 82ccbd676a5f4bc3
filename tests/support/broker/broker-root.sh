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
# mirrors, packages), so a root left half-made by an interrupted run, or made
# by an older recipe, is made again. Callers that race (two test runs, the
# nodes of one cluster) take turns on a lock; the one that comes second finds
# the root made. Needs root (mmdebstrap in root mode) and about 400 MB.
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

usable() {
  [ -x "$1/usr/lib/rabbitmq/bin/rabbitmq-server" ] && [ -x "$1/usr/bin/epmd" ] &&
    [ "$(cat "$1/$STAMP" 2>/dev/null)" = "$recipe" ]
}

mkdir -p "$CACHE"
exec 9>"$CACHE/$suite.lock"
if ! flock -n 9; then
  echo "broker-root: waiting for another caller to finish the $suite root" >&2
  flock 9
fi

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
  # namespace, so none of them is under this path here): move it aside first,
  # so the new root is in place at once.
  old=$CACHE/$suite.old.$$
  mv "$ROOT" "$old"
  mv "$new" "$ROOT"
  rm -rf --one-file-system "$old"
else
  mv "$new" "$ROOT"
fi
echo "broker-root: $suite root ready in $((SECONDS - began)) s" >&2
echo "$ROOT"
