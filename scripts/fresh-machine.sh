#!/usr/bin/env bash
# A newcomer's first run, on a machine that has never seen this project: builds
# a fresh root of Debian 12 (bookworm) or Debian 13 (trixie) with mmdebstrap
# from the Debian mirrors, puts a clean clone of HEAD in root's home there, and
# runs the README's two commands in it (chroot, as root), each once:
# ./scripts/demo.sh, then ./scripts/test.sh; then the package check (below).
# Prints each command's status and time and ends with one line saying whether
# all passed. On exit, Ctrl+C included, it stops every process running in the
# root, unmounts what it mounted and removes the root (unless --keep).
#
#   sudo scripts/fresh-machine.sh [options] SUITE     # bookworm or trixie
#
#   --keep              keep the root afterwards (its path is printed)
#   --policy-rc.d       place a /usr/sbin/policy-rc.d (exit 101) in the root
#                       beforehand, as container and VM images ship one;
#                       without it the root has none, as a fresh install
#   --after COMMAND     run COMMAND too (in the clone, after the two; may be
#                       given more than once). When the clone has
#                       scripts/package-deb.sh and scripts/deb-check.sh, the
#                       package is built and put through its install, run
#                       and purge check this way, first of the commands after
#   --variant NAME      mmdebstrap variant (default important: what a fresh
#                       Debian install has without tasks; minbase is barer)
#   --verbose           show the commands' output as it comes (it always goes
#                       to the logs; otherwise only each one's last lines)
#   --dir DIR           build the root in DIR (default: a new directory under
#                       /var/tmp); logs go to DIR.logs
#
# The root shares this machine's network and kernel; the project's scripts
# start their brokers and servers on 127.0.0.1 with ports, node names and epmd
# of their own, so they do not meet the machine's. Only processes whose root
# directory is the fresh root are ever stopped. Takes 10 minutes or more:
# every package is downloaded and the whole project built and tested.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
repo=$PWD

keep=0
place_policy=0
variant=important
verbose=0
root=
suite=
after=()
while [ $# -gt 0 ]; do
  case "$1" in
    --keep) keep=1 ;;
    --policy-rc.d) place_policy=1 ;;
    --after) [ $# -ge 2 ] || { echo "fresh-machine: --after needs a command" >&2; exit 2; }
      after+=("$2"); shift ;;
    --variant) [ $# -ge 2 ] || { echo "fresh-machine: --variant needs a name" >&2; exit 2; }
      variant=$2; shift ;;
    --verbose) verbose=1 ;;
    --dir) [ $# -ge 2 ] || { echo "fresh-machine: --dir needs a path" >&2; exit 2; }
      root=$2; shift ;;
    -h|--help) sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;;
    -*) echo "fresh-machine: unknown argument $1 (see --help)" >&2; exit 2 ;;
    *) [ -z "$suite" ] || { echo "fresh-machine: one suite only (see --help)" >&2; exit 2; }
      suite=$1 ;;
  esac
  shift
done
# shellcheck source=scripts/lib/debian-suite.sh
. scripts/lib/debian-suite.sh
if [ -z "$suite" ] || ! debian_suite_known "$suite"; then
  echo "fresh-machine: name the suite: ${debian_suites[*]} (see --help)" >&2
  exit 2
fi
release="$(debian_suite_title "$suite") ($suite)"

say() { printf 'fresh-machine: %s\n' "$*"; }
die() { say "$*" >&2; exit 1; }
duration() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

[ "$(id -u)" = 0 ] || die "needs root (mmdebstrap, mount, chroot)"
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  say "note: the working tree has uncommitted changes; the root gets HEAD without them"
fi
head=$(git rev-parse HEAD)
./scripts/install-deps.sh fresh-machine

if [ -z "$root" ]; then
  root=$(mktemp -d /var/tmp/fresh-machine.XXXXXX)
else
  [ ! -e "$root" ] || [ -z "$(ls -A "$root")" ] || die "$root exists and is not empty"
  mkdir -p "$root"
  root=$(cd "$root" && pwd)
fi
logs=$root.logs
mkdir -p "$logs"
clone=/root/weather-worker

# --- Stopping what runs in the root, unmounting, removing ---------------------
mounted=()
# The processes whose root directory is the fresh root (the same directory,
# by device and inode), whatever their name: nothing else on the machine.
processes_in_root() {
  local entry
  # test's -ef compares device and inode without a process per entry: on a
  # busy machine there are thousands, and this runs when time matters.
  for entry in /proc/[0-9]*; do
    if [ "$entry/root" -ef "$root" ]; then printf '%s\n' "${entry#/proc/}"; fi
  done
}
stop_processes_in_root() {
  local pids round
  for round in $(seq 40); do
    mapfile -t pids < <(processes_in_root)
    [ ${#pids[@]} -gt 0 ] || return 0
    # One TERM and ten seconds for a clean stop (the scripts' own traps stop
    # their brokers; a second TERM would cut those traps short), then whatever
    # is left, or started since, is killed.
    if [ "$round" = 1 ]; then
      say "stopping ${#pids[@]} process(es) left in the root"
      kill -TERM "${pids[@]}" 2>/dev/null || true
    elif [ "$round" -gt 20 ]; then
      kill -KILL "${pids[@]}" 2>/dev/null || true
    fi
    sleep 0.5
  done
  mapfile -t pids < <(processes_in_root)
  [ ${#pids[@]} -eq 0 ] || say "still running in the root: ${pids[*]}" >&2
}
mounts_under_root() {
  awk -v root="$root" '$5 == root || index($5, root "/") == 1 { print $5 }' /proc/self/mountinfo
}
unmount_all() {
  local index target
  for ((index = ${#mounted[@]} - 1; index >= 0; index--)); do
    target=${mounted[index]}
    umount "$target" 2>/dev/null || umount -l "$target" 2>/dev/null || say "could not unmount $target" >&2
  done
  mounted=()
}
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  stop_processes_in_root
  unmount_all
  if [ -n "$(mounts_under_root)" ]; then
    # Removing the tree with /dev or /proc still bound in would reach the
    # machine's own: leave it for a person to look at.
    say "something is still mounted under $root; the root is kept:" >&2
    mounts_under_root >&2
  elif [ "$keep" = 1 ]; then
    say "root kept in $root (logs in $logs)"
  else
    rm -rf --one-file-system "$root"
    say "root removed; logs in $logs"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mount_in_root() {  # mount_in_root <target below the root> <mount arguments...>
  local target=$root$1
  shift
  mkdir -p "$target"
  mount "$@" "$target"
  mounted+=("$target")
  # Nothing mounted below it later travels back to the machine's own tree.
  mount --make-rprivate "$target"
}

# --- The root -----------------------------------------------------------------
say "load average before: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) CPUs)"
say "building a $release root (variant $variant) in $root"
began=$SECONDS
mapfile -t mirrors < <(debian_suite_lines "$suite")
mmdebstrap --variant="$variant" --include=ca-certificates "$suite" "$root" "${mirrors[@]}" \
  >"$logs/mmdebstrap.log" 2>&1 || { tail -n 30 "$logs/mmdebstrap.log" >&2; die "mmdebstrap failed"; }
say "root built in $(duration $((SECONDS - began)))"

# What a fresh install has and a bare root lacks. The kernel's host name is
# shared with this machine, so the root names itself the same; the installer
# puts that name on 127.0.1.1.
name=$(hostname)
printf '%s\n' "$name" >"$root/etc/hostname"
cat >"$root/etc/hosts" <<EOF
127.0.0.1	localhost
127.0.1.1	$name

# The following lines are desirable for IPv6 capable hosts
::1     localhost ip6-localhost ip6-loopback
ff02::1 ip6-allnodes
ff02::2 ip6-allrouters
EOF
rm -f "$root/etc/resolv.conf"
cp /etc/resolv.conf "$root/etc/resolv.conf"
if [ "$place_policy" = 1 ]; then
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod 755 "$root/usr/sbin/policy-rc.d"
  say "placed /usr/sbin/policy-rc.d in the root"
elif [ -e "$root/usr/sbin/policy-rc.d" ]; then
  die "the root came with a /usr/sbin/policy-rc.d; without --policy-rc.d it must have none"
fi
policy_before=$(cat "$root/usr/sbin/policy-rc.d" 2>/dev/null || echo absent)

mount_in_root /proc -t proc proc
mount_in_root /sys --bind /sys
mount_in_root /dev --bind /dev
mount_in_root /dev/pts --bind /dev/pts
mount_in_root /dev/shm -t tmpfs -o mode=1777,nosuid,nodev tmpfs

git clone --quiet --no-local --no-hardlinks "$repo" "$root$clone"
git -C "$root$clone" checkout --quiet --detach "$head"
say "clean clone of $(git log -1 --format='%h %s' "$head" | cut -c1-72) in $clone"

# --- The commands -----------------------------------------------------------
in_root() {
  chroot "$root" /usr/bin/env -i HOME=/root USER=root LOGNAME=root SHELL=/bin/bash \
    TERM="${TERM:-dumb}" LANG=C.UTF-8 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    /bin/bash -lc "cd $clone && $1"
}

results=()
all_passed=1
run_step() {  # run_step <label> <command>
  local label=$1 command=$2 log began status
  log=$logs/$label.log
  say "running $command (log: $log)"
  began=$SECONDS
  status=0
  # In the background, so that Ctrl+C or a TERM reaches the trap at once.
  if [ "$verbose" = 1 ]; then
    in_root "$command" > >(tee "$log") 2>&1 &
  else
    in_root "$command" >"$log" 2>&1 </dev/null &
  fi
  command_pid=$!
  wait "$command_pid" || status=$?
  command_pid=
  local took=$((SECONDS - began))
  if [ "$verbose" = 0 ]; then
    echo "---- last lines of $command"
    tail -n 12 "$log" | sed 's/^/  | /'
  fi
  if [ "$status" -eq 0 ]; then
    results+=("$command: passed, status 0, $(duration "$took")")
  else
    results+=("$command: FAILED, status $status, $(duration "$took")")
    all_passed=0
  fi
  say "${results[-1]}"
  return 0
}

run_step demo ./scripts/demo.sh
run_step test ./scripts/test.sh
if [ -x "$root$clone/scripts/package-deb.sh" ] && [ -x "$root$clone/scripts/deb-check.sh" ]; then
  # package-deb.sh prints the package's path on its last line.
  # shellcheck disable=SC2016 # expanded in the root, not here
  after=('set -o pipefail; deb=$(./scripts/package-deb.sh | tail -n 1) && ./scripts/deb-check.sh "$deb"' "${after[@]}")
fi
for index in "${!after[@]}"; do
  run_step "after-$((index + 1))" "${after[index]}"
done

# install-deps.sh keeps a policy-rc.d it found and removes only its own.
policy_after=$(cat "$root/usr/sbin/policy-rc.d" 2>/dev/null || echo absent)
if [ "$policy_after" = "$policy_before" ]; then
  results+=("policy-rc.d: as before ($([ "$place_policy" = 1 ] && echo 'placed, still there' || echo 'none, none left'))")
else
  results+=("policy-rc.d: CHANGED (before: ${policy_before//$'\n'/ }; after: ${policy_after//$'\n'/ })")
  all_passed=0
fi

say "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "==== summary"
printf '  %s\n' "${results[@]}"
if [ "$all_passed" = 1 ]; then
  say "PASSED: on a fresh $release root$([ "$place_policy" = 1 ] && echo ' with a policy-rc.d'), demo.sh and test.sh$([ ${#after[@]} -gt 0 ] && echo ' and the commands after them') passed on their first try"
else
  say "FAILED: not everything passed on its first try on a fresh $release root (logs in $logs)"
  exit 1
fi
