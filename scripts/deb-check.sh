#!/usr/bin/env bash
# Installs the Debian package with dpkg -i, runs the installed worker end to
# end against a private broker and the stand-in API, purges the package and
# checks that the purge left nothing behind (the file lists before the
# install and after the purge are the same).
#
#   scripts/deb-check.sh [--root DIR [--suite SUITE]] dist/weather-worker_<version>_amd64.deb
#
# With --root the package goes into the root DIR through chroot, while the
# broker and the API run here. A DIR that does not exist yet is made with
# mmdebstrap from the Debian mirrors, of release SUITE: bookworm (Debian 12,
# the default) or trixie (Debian 13; a package built on Debian 12 installs
# there too). Without --root, into this machine, where it must not be
# installed yet. Needs root, and the broker and amqp-tools that
# ./scripts/demo.sh installs.
set -euo pipefail
shopt -s inherit_errexit
repo=$(cd "$(dirname "$0")/.." && pwd)
"$repo/scripts/install-deps.sh" package-check

target=
suite=bookworm
while [ $# -gt 1 ]; do
  case "$1" in
    --root) target=$2 ;;
    --suite) suite=$2 ;;
    *) break ;;
  esac
  shift 2
done
[ $# -eq 1 ] && [ -f "$1" ] || { echo "usage: $0 [--root DIR [--suite SUITE]] PACKAGE.deb" >&2; exit 2; }
# shellcheck source=scripts/lib/debian-suite.sh
. "$repo/scripts/lib/debian-suite.sh"
debian_suite_known "$suite" || { echo "deb-check: unknown suite $suite (${debian_suites[*]})" >&2; exit 2; }
deb=$(realpath "$1")
[ "$(id -u)" -eq 0 ] || { echo "deb-check: needs root (dpkg -i)" >&2; exit 1; }
package=$(dpkg-deb -f "$deb" Package)

started=$SECONDS
say() { printf 'deb-check: [%3ds] %s\n' $((SECONDS - started)) "$*"; }
fail() { say "FAILED: $*"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/deb-check.XXXXXX")
# shellcheck source=scripts/lib/package-e2e.sh
. "$repo/scripts/lib/package-e2e.sh"
e2e_on_exit

# Runs a command in the target system.
in_target() {
  if [ -n "$target" ]; then
    chroot "$target" "$@"
  else
    "$@"
  fi
}

if [ -n "$target" ]; then
  if [ ! -e "$target/etc/debian_version" ]; then
    say "making a $(debian_suite_title "$suite") root in $target (mmdebstrap, minbase)"
    root_make "$target" "$suite"
  fi
  root_mount "$target"
fi
# shellcheck disable=SC1091
say "into $(. "${target:-}/etc/os-release" && echo "$PRETTY_NAME")"
in_target dpkg-query -W "$package" >/dev/null 2>&1 && fail "$package is installed already"

say "installing what $package depends on"
if [ -n "$target" ]; then
  root_install_needs "$target" "$deb"
else
  root_install_needs / "$deb"
fi

# What a purge must give back: every path but the kernel's, the devices and
# the scratch directories, with its type, mode and owner.
snapshot() {
  in_target find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp \
    -o -path /var/tmp \) -prune -o -printf '%p %y %m %u:%g\n' | LC_ALL=C sort
}
snapshot >"$work/before"
# An https API is checked against the system's trusted roots, which a
# minimal root lacks until the package's dependencies bring them.
in_target test -s /etc/ssl/certs/ca-certificates.crt ||
  fail "no /etc/ssl/certs/ca-certificates.crt once $package's dependencies are installed"

say "dpkg -i $(basename "$deb")"
install_dir=/tmp
[ -n "$target" ] && install_dir=$target/tmp
cp "$deb" "$install_dir/"
in_target dpkg -i "/tmp/$(basename "$deb")"
rm -f "$install_dir/$(basename "$deb")"
[ "$(in_target stat -c '%a %U:%G' "/etc/$package/env")" = "600 root:root" ] ||
  fail "/etc/$package/env is not 0600 root:root"
in_target dpkg-query -W -f='${Conffiles}\n' "$package" | grep -q "/etc/$package/env" ||
  fail "/etc/$package/env is not a conffile"
if command -v hardening-check >/dev/null; then
  # Control-flow protection is left out: Debian 12's compiler flags do not
  # ask for it and its C start files lack it, so no Debian 12 program has it.
  # Debian 13's hardening-check also asks for AArch64's branch protection,
  # which no amd64 program can have.
  skip=(--nocfprotection)
  # (The help read whole first: grep -q leaving early would fail the pipe.)
  if [ "$(dpkg --print-architecture)" != arm64 ] && [[ "$(hardening-check --help 2>&1)" == *--nobranchprotection* ]]; then
    skip+=(--nobranchprotection)
  fi
  hardening-check "${skip[@]}" "${target:-}/usr/bin/$package" | sed 's/^/  /' ||
    fail "hardening-check on the installed program"
fi
# The libraries the installed program loads: Debian's, found in the target.
say "ldd /usr/bin/$package:"
in_target ldd "/usr/bin/$package" >"$work/ldd.log" || fail "ldd on the installed program"
sed 's/^/  /' "$work/ldd.log"
grep -q 'not found' "$work/ldd.log" && fail "a library of the installed program is missing"
in_target "/usr/bin/$package" </dev/null 2>"$work/unset.log" && fail "ran without settings"
grep -q 'falha ao carregar as configurações: ' "$work/unset.log" ||
  fail "no settings, but no configuration line: $(cat "$work/unset.log")"

say "end to end: a private broker and the stand-in API on 127.0.0.1"
e2e_start_broker
e2e_start_api
queue=deb-check
readings=3
e2e_publish "$queue" "$readings"
in_target env -i RABBITMQ_URL="$BROKER_URL" RABBITMQ_QUEUE="$queue" \
  API_BASE_URL="http://127.0.0.1:$e2e_api_port/api" API_WEATHER_ENDPOINT=weather-logs \
  "/usr/bin/$package" 2>"$work/worker.log" &
e2e_worker_pid=$!
e2e_wait_received "$readings" || fail "the API received $(wc -l <"$work/api.log") of $readings readings"
for _ in $(seq 50); do
  [ "$(e2e_queue_depth "$queue")" = 0 ] && break
  sleep 0.1
done
amqp-delete-queue --url="$BROKER_URL" --queue="$queue" >/dev/null
status=0
wait "$e2e_worker_pid" || status=$?
e2e_worker_pid=
sed 's/^/  /' "$work/worker.log"
last=$(tail -n 1 "$work/worker.log" | cut -c 21-)
[ "$status" -eq 0 ] && [ "$last" = "Canal de consumo fechado." ] ||
  fail "the worker ended with status $status and the line '$last'"
grep -q "Worker aguardando mensagens na fila $queue..." "$work/worker.log" || fail "no waiting line"
say "the API received $(wc -l <"$work/api.log") of $readings readings; the worker ended with status 0"
e2e_stop

say "dpkg --purge $package"
in_target dpkg --purge "$package"
snapshot >"$work/after"
if ! diff -u "$work/before" "$work/after" >"$work/diff"; then
  cat "$work/diff"
  fail "the purge left the system different from before the install"
fi
say "PASSED: installed, ran end to end, purged; $(wc -l <"$work/before") paths the same before and after"
