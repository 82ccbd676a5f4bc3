#!/usr/bin/env bash
# Cross-builds the worker for Windows x86-64 with Debian's mingw-w64 (posix
# threads): a statically linked worker.exe and the test executables in
# build-windows/. With --test it then runs the unit tests under Wine; with
# --smoke, tests/windows/smoke.sh (worker.exe under Wine against a private
# RabbitMQ node and a local API). With --package it also makes
# build-windows/weather-worker-<version>-windows-x86_64.zip: weather-worker.exe,
# README.md and LICENSE in one folder (the version from VERSION); with
# --package --smoke the smoke run is tests/windows/package.sh, on the zip.
#
#   scripts/build-windows.sh [--test] [--smoke] [--package] [--deps-only]
#
# Debian ships no mingw builds of OpenSSL 3, nghttp2 or GoogleTest, so
# they are built here from Debian's own source packages (apt-get source, with a
# private apt directory: the system's apt configuration is left untouched) and
# kept in ${WORKER_WINDOWS_DEPS:-$HOME/.cache/worker-windows-deps}/<pkg>-<version>.
# A later run with the same versions reuses them. The Asio headers come from
# the installed libasio-dev.
#
# Environment: WORKER_WINDOWS_DEPS (dependency cache), WORKER_WINDOWS_BUILD
# (build directory, default build-windows), WORKER_WINDOWS_JOBS (default 2),
# WORKER_WERROR (ON/OFF; ON under CI), WORKER_WINDOWS_APT_MAX_AGE (minutes
# before the private source lists are refreshed, default 1440).
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
repo=$PWD

run_tests=0
run_smoke=0
make_package=0
deps_only=0
for argument in "$@"; do
  case "$argument" in
    --test) run_tests=1 ;;
    --smoke) run_smoke=1 ;;
    --package) make_package=1 ;;
    --deps-only) deps_only=1 ;;
    -h|--help) sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;;
    *) echo "build-windows: unknown argument $argument" >&2; exit 2 ;;
  esac
done

deps=${WORKER_WINDOWS_DEPS:-$HOME/.cache/worker-windows-deps}
out=${WORKER_WINDOWS_BUILD:-$repo/build-windows}
jobs=${WORKER_WINDOWS_JOBS:-2}
apt_max_age=${WORKER_WINDOWS_APT_MAX_AGE:-1440}
werror=${WORKER_WERROR:-OFF}
[ "${CI:-}" = "true" ] && werror=ON
triple=x86_64-w64-mingw32
toolchain=$repo/cmake/mingw-w64-x86_64.cmake
wine=/usr/lib/wine/wine64
started=$SECONDS

say() { printf 'build-windows: [%4ds] %s\n' $((SECONDS - started)) "$*" >&2; }

# --- Tools -------------------------------------------------------------------
"$repo/scripts/install-deps.sh" windows

# --- Debian's source packages -----------------------------------------------
tool=build-windows
# shellcheck source=scripts/lib/debian-source.sh
. "$repo/scripts/lib/debian-source.sh"
debian_source_lists

cmake_dep() {  # cmake_dep <log> <source> <prefix> <dependency prefixes> [cmake options...]
  local log=$1 source=$2 prefix=$3 dep_prefixes=$4
  shift 4
  logged "$log" nice -n 10 cmake -S "$source" -B "$source/_build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DWORKER_WINDOWS_PREFIXES="$dep_prefixes" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF "$@"
  logged "$log" nice -n 10 cmake --build "$source/_build" -j "$jobs"
  logged "$log" cmake --install "$source/_build"
}

build_openssl() {
  local source=$1 prefix=$2 log=$3
  # The weak suites stay available so that the TLS policy can offer its 3DES
  # suite last. Everything is static, with no provider or engine modules to
  # load. Configure would take a Windows directory for a path below the
  # prefix, so the compiled-in directories are set at make time: the usual
  # admin-only Windows ones, never a build path that any user could create.
  local windows_dirs=(
    "OPENSSLDIR=C:/Program Files/Common Files/SSL"
    "ENGINESDIR=C:/Program Files/OpenSSL/lib/engines-3"
    "MODULESDIR=C:/Program Files/OpenSSL/lib/ossl-modules"
  )
  (cd "$source" && logged "$log" env CC=gcc-posix nice -n 10 perl Configure mingw64 \
    --cross-compile-prefix="$triple-" --prefix="$prefix" --libdir=lib \
    no-shared no-module no-engine no-tests enable-weak-ssl-ciphers &&
    logged "$log" nice -n 10 make -j "$jobs" build_libs "${windows_dirs[@]}" &&
    logged "$log" make install_dev)
}

build_nghttp2() {
  # With both clock_gettime (winpthreads) and GetTickCount64 found, 1.52's
  # nghttp2_time.c calls a fallback it did not compile; GetTickCount64 it is.
  cmake_dep "$3" "$1" "$2" "" -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
    -DENABLE_DOC=OFF -DENABLE_FAILMALLOC=OFF -DWITH_LIBXML2=OFF -DWITH_JEMALLOC=OFF -DHAVE_CLOCK_GETTIME=OFF
}

build_googletest() {
  cmake_dep "$3" "$1" "$2" "" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=ON
}

mkdir -p "$deps"
openssl_prefix=$(ensure_dep openssl build_openssl "weak-ssl-ciphers static")
nghttp2_prefix=$(ensure_dep nghttp2 build_nghttp2 "static gettickcount64")
googletest_prefix=$(ensure_dep googletest build_googletest "static")

# Asio is header-only: the installed libasio-dev headers, seen alone (not the
# rest of /usr/include) by the cross compiler.
asio_version=$(dpkg-query -W -f='${Version}' libasio-dev)
asio_prefix=$deps/asio-$asio_version
if [ ! -e "$asio_prefix/include/asio.hpp" ]; then
  mkdir -p "$asio_prefix/include"
  ln -sfn /usr/include/asio "$asio_prefix/include/asio"
  ln -sfn /usr/include/asio.hpp "$asio_prefix/include/asio.hpp"
fi
say "asio $asio_version: installed headers"

[ "$deps_only" = 1 ] && exit 0

# --- The worker --------------------------------------------------------------
prefixes="$openssl_prefix;$nghttp2_prefix;$googletest_prefix;$asio_prefix"
wine_prefix=$deps/wine
say "configuring $out"
cmake -S "$repo" -B "$out" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DWORKER_WINDOWS_PREFIXES="$prefixes" -DWORKER_WINE_PREFIX="$wine_prefix" \
  -DWORKER_WERROR="$werror" -DWORKER_BUILD_BENCHMARKS=OFF >/dev/null
say "building"
nice -n 10 cmake --build "$out" -j "$jobs"
say "built $out/worker.exe"

if [ "$make_package" = 1 ]; then
  zip_file=$("$repo/scripts/package-windows.sh" "$out")
  say "packaged $zip_file"
fi

[ "$run_tests" = 1 ] || [ "$run_smoke" = 1 ] || exit 0

# --- Under Wine --------------------------------------------------------------
export WINEPREFIX=$wine_prefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
if [ ! -e "$wine_prefix/system.reg" ]; then
  say "creating the Wine prefix $wine_prefix"
  "$wine" wineboot --init >/dev/null 2>&1 || true
fi
# One Wine server for the whole run instead of one per test process.
/usr/lib/wine/wineserver -w
/usr/lib/wine/wineserver -p
# Wine starts its own services with the first program; not inside a test.
"$wine" cmd /c exit >/dev/null 2>&1 || true
trap '/usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT
if [ "$run_tests" = 1 ]; then
  # Tests that need the private broker or Linux helper programs are not built
  # for Windows; everything built runs.
  say "running the tests under Wine"
  ctest --test-dir "$out" --output-on-failure --no-tests=error -j "$jobs"
fi
if [ "$run_smoke" = 1 ] && [ "$make_package" = 1 ]; then
  say "checking the zip under Wine: its contents, the smoke run on its program, the README's restart loop"
  WORKER_WINDOWS_BUILD=$out WORKER_WINDOWS_DEPS=$deps "$repo/tests/windows/package.sh" "$zip_file"
elif [ "$run_smoke" = 1 ]; then
  say "running worker.exe under Wine against a private broker and a local API"
  WORKER_WINDOWS_BUILD=$out WORKER_WINDOWS_DEPS=$deps "$repo/tests/windows/smoke.sh"
fi
say "done"
