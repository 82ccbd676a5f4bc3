#!/usr/bin/env bash
# Installs, with apt-get, what one purpose needs and the machine lacks. Safe
# to run again: it does nothing when all is there. The lists follow the release
# the machine runs (Debian 12 bookworm or Debian 13 trixie), where the two
# name a package differently or one lacks it.
#
#   scripts/install-deps.sh PURPOSE...     # e.g. demo, or test bench
#   scripts/install-deps.sh --list PURPOSE # the packages, one a line; installs nothing
#   scripts/install-deps.sh --log FILE PURPOSE...
#                                          # one line per step; what apt, dpkg and
#                                          # the builds print goes to FILE (appended)
#
# Each script passes its own purpose, so a first ./scripts/demo.sh does not
# pull in the test servers and a first ./scripts/test.sh not the fuzzer's
# compiler. The purposes (each takes in the ones it names):
#   build          the compiler, CMake and the libraries the worker links
#   broker         a private RabbitMQ node (tests/support/broker/rabbitmq-private.sh)
#   broker-root    mmdebstrap, for a node of another Debian release's RabbitMQ
#                  (tests/support/broker/broker-root.sh)
#   demo           build + broker, and the AMQP command-line tools the demo publishes with
#   test           demo + GoogleTest, the benchmark library (the benches are built
#                  with the rest), librabbitmq, and the servers the tests start
#                  (TLS, HTTP/2, HTTP and SOCKS proxies; the SOCKS5 server is
#                  dante on Debian 12, microsocks on Debian 13, which has no dante)
#   sanitize       test (every test again, under ASan/UBSan and TSan)
#   chaos          test
#   fuzz           build + clang 19 and its libFuzzer runtime
#   bench          test + nginx (the sink), Node.js and Python's AMQP/HTTP libraries (the peers)
#   windows        the mingw-w64 cross compiler, Wine, what building Debian's sources
#                  takes, and zip (scripts/build-windows.sh --package)
#   windows-smoke  windows + broker
#   package        build (scripts/package-deb.sh: dpkg-buildflags and the rest)
#   package-check  broker + amqp-tools, mmdebstrap, systemd-nspawn and
#                  hardening-check (scripts/deb-check.sh, scripts/unit-check.sh)
#   fresh-machine  mmdebstrap and git (scripts/fresh-machine.sh)
set -euo pipefail

usage() {
  sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0" >&2
  exit 2
}

# shellcheck source=scripts/lib/debian-suite.sh
. "$(dirname "$0")/lib/debian-suite.sh"
suite=$(debian_running_suite)

# The SOCKS5 server the proxy tests start (either does).
socks_server() {
  case "$suite" in
    bookworm) echo dante-server ;;
    *) echo microsocks ;;
  esac
}

# One list per purpose; "+name" takes in the purpose "name".
packages_of() {
  case "$1" in
    build) echo g++ cmake ninja-build pkg-config git \
      libasio-dev libssl-dev openssl libidn2-dev libnghttp2-dev dpkg-dev ;; # the last: dpkg-buildflags, for the hardened Release build
    broker) echo rabbitmq-server python3 openssl ;;
    broker-root) echo +broker mmdebstrap ;;
    demo) echo +build +broker amqp-tools ;;
    test) echo +demo libgtest-dev libgmock-dev libbenchmark-dev librabbitmq-dev \
      gnutls-bin tinyproxy nghttp2-server "$(socks_server)" unicode-data ;; # the last: the %q table's check
    sanitize | chaos) echo +test ;;
    fuzz) echo +build clang-19 libclang-rt-19-dev ;;
    bench) echo +test nginx python3-pika python3-requests nodejs npm libcurl4-openssl-dev ;; # the last: bench/bounds
    windows) echo g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 \
      mingw-w64-x86-64-dev wine64 libasio-dev cmake ninja-build make perl dpkg-dev xz-utils patch \
      zip unzip ;; # the last two: --package and its check
    windows-smoke) echo +windows +broker ;;
    package) echo +build ;;
    package-check) echo +broker amqp-tools mmdebstrap systemd-container devscripts ;;
    fresh-machine) echo mmdebstrap git ;;
    *) return 1 ;;
  esac
}

declare -A wanted=()
resolve() {
  local item list
  list=$(packages_of "$1") || { echo "install-deps: unknown purpose '$1'" >&2; usage; }
  for item in $list; do
    if [ "${item#+}" != "$item" ]; then
      resolve "${item#+}"
    else
      wanted[$item]=1
    fi
  done
}

list_only=0
log=
if [ "${1:-}" = --list ]; then
  list_only=1
  shift
elif [ "${1:-}" = --log ]; then
  [ $# -ge 2 ] || usage
  log=$2
  shift 2
  : >>"$log"
fi
[ $# -gt 0 ] || usage
for purpose in "$@"; do
  resolve "$purpose"
done

if [ "$list_only" = 1 ]; then
  printf '%s\n' "${!wanted[@]}" | sort
  exit 0
fi

# A package whose command is already there from elsewhere: a Node.js from
# outside Debian brings its own npm and conflicts with Debian's.
provided_already() {
  case "$1" in npm) command -v npm >/dev/null ;; *) return 1 ;; esac
}

# A step's own output goes to the log when there is one, and its end shows
# on failure; without a log it shows as it comes.
step() {
  echo "install-deps: $1" >&2
  shift
  [ -n "$log" ] || { "$@" >&2; return; }
  if ! "$@" >>"$log" 2>&1; then
    echo "install-deps: failed: $*; the end of $log:" >&2
    tail -n 30 "$log" >&2
    return 1
  fi
}

missing=()
for package in $(printf '%s\n' "${!wanted[@]}" | sort); do
  provided_already "$package" && continue
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    sudo=sudo
  else
    sudo=
  fi

  # Services (the system RabbitMQ, tinyproxy, ...) must not start on install:
  # the tests and the demo start private instances of their own.
  policy=/usr/sbin/policy-rc.d
  made_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
    $sudo chmod 755 "$policy"
    made_policy=1
  fi
  # An if, not "test && rm": under set -e a false test as the trap's last
  # command would become the script's exit status.
  cleanup() {
    if [ "$made_policy" = 1 ]; then $sudo rm -f "$policy"; fi
  }
  trap cleanup EXIT

  export DEBIAN_FRONTEND=noninteractive
  step "refreshing apt's package lists" $sudo apt-get update -qq
  # Another apt run (an unattended upgrade, a second script) may hold the lock
  # for a while; waiting beats failing a first run over it.
  step "installing ${missing[*]}" \
    $sudo apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=1200 "${missing[@]}"
elif [ -n "$log" ]; then
  echo "install-deps: every package needed is installed" >&2
fi
