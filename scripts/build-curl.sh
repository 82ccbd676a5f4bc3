#!/usr/bin/env bash
# Builds the libcurl the Release worker links: Debian's own curl source (with
# Debian's patches), static, HTTP and HTTPS only, over the system's OpenSSL,
# nghttp2 and libidn2. Debian's libcurl4 brings LDAP, RTMP, SSH, Kerberos and,
# through them, GnuTLS and p11-kit into every process that loads it: about
# 3 MB of resident memory the worker never uses. The patches in patches/curl
# go on top of Debian's (each says why in its header).
#
# The prefix is kept in $HOME/.cache/worker-deps/curl-<version> and reached
# through the stable link $HOME/.cache/worker-deps/curl, which the release
# CMake preset passes as WORKER_CURL_PREFIX. A later run with the same version
# does nothing. The curl source is the running release's (Debian 12's curl
# 7.88 on bookworm, 8.14 on trixie); when the patches do not apply to it, it
# says so and exits with status 3, and the callers link the system's libcurl
# instead.
#
#   scripts/build-curl.sh        # prints the prefix
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
repo=$PWD

deps=$HOME/.cache/worker-deps
apt_max_age=${WORKER_DEPS_APT_MAX_AGE:-1440}
jobs=${WORKER_DEPS_JOBS:-2}
tool=build-curl
started=$SECONDS
say() { printf 'build-curl: [%4ds] %s\n' $((SECONDS - started)) "$*" >&2; }

# shellcheck source=scripts/lib/debian-source.sh
. "$repo/scripts/lib/debian-source.sh"
mkdir -p "$deps"
debian_source_lists

patches=("$repo"/patches/curl/*.patch)

# Status 3: the patches were written against another curl.
patches_refused() {
  say "curl $1 ($source_suite): $2 does not apply to it; patches/curl fits Debian 12's curl 7.88 only"
  exit 3
}

build_curl() {
  local source=$1 prefix=$2 log=$3 patch version=${1##*/curl-}
  version=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version 2>/dev/null || echo "$version")
  for patch in "${patches[@]}"; do
    if ! patch -d "$source" -p1 --batch --forward -i "$patch" >>"$log" 2>&1; then
      # Remembered, so that every later run does not fetch the source again.
      printf '%s\n' "$digest" >"$deps/curl-$version.refused"
      patches_refused "$version" "$(basename "$patch")"
    fi
  done
  # No CA bundle of curl's own: the TLS policy sets the trust store of every
  # connection itself, so a bundle would only be read and thrown away.
  logged "$log" nice -n 10 cmake -S "$source" -B "$source/_build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DBUILD_SHARED_LIBS=OFF \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DHTTP_ONLY=ON \
    -DCURL_USE_OPENSSL=ON -DUSE_NGHTTP2=ON -DUSE_LIBIDN2=ON -DENABLE_THREADED_RESOLVER=ON \
    -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_GSSAPI=OFF \
    -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none
  logged "$log" nice -n 10 cmake --build "$source/_build" -j "$jobs"
  logged "$log" cmake --install "$source/_build"
}

digest=$(patches_digest "${patches[@]}")
newest=$(source_versions curl | head -n 1)
if [ -f "$deps/curl-$newest.refused" ] && [ "$(cat "$deps/curl-$newest.refused")" = "$digest" ]; then
  patches_refused "$newest" "patches/curl (found on an earlier run)"
fi

openssl_version=$(dpkg-query -W -f='${Version}' libssl-dev)
nghttp2_version=$(dpkg-query -W -f='${Version}' libnghttp2-dev)
prefix=$(ensure_dep curl build_curl "linux static openssl-$openssl_version nghttp2-$nghttp2_version patches-$digest")
ln -sfn "$(basename "$prefix")" "$deps/curl"
printf '%s\n' "$prefix"
