#!/usr/bin/env bash
# Installs, with apt-get, whatever the build, the tests and the demo need and
# the machine lacks. Safe to run again: it does nothing when all is there.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config git
  libasio-dev libssl-dev openssl libcurl4-openssl-dev libidn2-dev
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
[ ${#missing[@]} -eq 0 ] && exit 0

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
cleanup() { [ "$made_policy" = 1 ] && $sudo rm -f "$policy"; }
trap cleanup EXIT

export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
