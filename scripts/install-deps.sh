#!/usr/bin/env bash
# Installs, with apt-get, whatever the build, the tests and the demo need and
# the machine lacks, then builds the worker's libcurl from Debian's source
# (scripts/build-curl.sh; kept in a cache). Safe to run again: it does nothing
# when all is there.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config git
  libasio-dev libssl-dev openssl libcurl4-openssl-dev libidn2-dev
  libnghttp2-dev dpkg-dev xz-utils # scripts/build-curl.sh
  libgtest-dev libgmock-dev libbenchmark-dev
  rabbitmq-server librabbitmq-dev amqp-tools
  gnutls-bin tinyproxy nghttp2-server dante-server
  python3
  clang-19 libclang-rt-19-dev
  nginx python3-pika python3-requests # bench/run.sh: the sink API and the Python peer
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    sudo=sudo
  else
    sudo=
  fi

  echo "install-deps: installing ${missing[*]}" >&2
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
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

# Without it (no Debian source mirror reachable), the build links the
# system's libcurl and says so; everything works, with more memory.
if ! "$(dirname "$0")/build-curl.sh" >/dev/null; then
  echo "install-deps: the worker's libcurl could not be built; the system's will be used" >&2
fi
