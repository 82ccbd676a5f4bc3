#!/usr/bin/env bash
# Builds the Debian package weather-worker_<version>_amd64.deb (version from
# the VERSION file) from a hardened Release build. Its libraries (OpenSSL,
# nghttp2, libidn2) are Debian's, loaded dynamically, so apt's security
# updates reach them; the GCC runtime is linked in.
#
#   scripts/package-deb.sh [output-dir]     # default: dist/
#
# Prints the package's path on the last line. The build goes to build-deb/.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
repo=$PWD
out=${1:-$repo/dist}
build=$repo/build-deb
version=$(head -n 1 VERSION)
package=weather-worker
arch=$(dpkg --print-architecture)
say() { printf 'package-deb: %s\n' "$*" >&2; }

./scripts/install-deps.sh package

for tool in dpkg-deb dpkg-shlibdeps dpkg-buildflags cmake ninja gzip; do
  command -v "$tool" >/dev/null || { say "$tool is missing (./scripts/install-deps.sh installs it)"; exit 1; }
done

# shellcheck source=scripts/lib/debian-suite.sh
. scripts/lib/debian-suite.sh
suite=$(debian_running_suite)

cmake --preset release -B "$build" \
  -DWORKER_BUILD_TESTS=OFF -DWORKER_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --target worker >&2
binary=$build/worker
if ! readelf -d "$binary" | grep -q 'NEEDED.*libnghttp2'; then
  say "$binary does not load the system's libnghttp2"
  exit 1
fi

stage=$(mktemp -d "${TMPDIR:-/tmp}/$package-deb.XXXXXX")
trap 'rm -rf "$stage"' EXIT
root=$stage/root
doc=$root/usr/share/doc/$package
install -d -m 755 "$root/DEBIAN" "$root/usr/bin" "$root/lib/systemd/system" "$root/etc/$package" \
  "$doc/examples" "$root/usr/share/man/man8"
# As dh_strip does: no symbols, no compiler notes.
objcopy --strip-unneeded --remove-section=.comment --remove-section=.note "$binary" "$root/usr/bin/$package"
chmod 755 "$root/usr/bin/$package"
install -m 644 deploy/weather-worker.service deploy/weather-worker@.service "$root/lib/systemd/system/"
install -m 600 packaging/debian/env "$root/etc/$package/env"
install -m 644 packaging/debian/client-certificate.conf "$doc/examples/"
install -m 644 packaging/notices/gcc-runtime.txt "$doc/"
# The date of the commit built, so that the same tree gives the same package
# (the man page carries that date too).
epoch=$(git log -1 --format=%ct 2>/dev/null || date +%s)
export SOURCE_DATE_EPOCH=$epoch
sed -e "s/@VERSION@/$version/" -e "s/@DATE@/$(date -u -d "@$epoch" +%Y-%m-%d)/" packaging/debian/weather-worker.8 |
  gzip -9n >"$root/usr/share/man/man8/$package.8.gz"

# The package the linked-in GCC runtime (see cmd/worker/CMakeLists.txt) comes
# from: named in the copyright file and in Static-Built-Using.
runtime_package=$(dpkg -S "$(realpath "$(g++ -print-file-name=libstdc++.a)")" | cut -d: -f1)

{
  cat packaging/debian/copyright.in
  # Asio's own copyright file is already in this format: its main paragraph's
  # Copyright lines and its licence paragraph, as they are.
  echo
  echo "Files: asio"
  awk '/^Files: \*$/ { main = 1; next } main && /^License:/ { exit } main' packaging/notices/asio.txt
  echo "License: Boost"
  printf "Comment: Compiled in from the headers of libasio-dev %s.\n" "$(dpkg-query -W -f='${Version}' libasio-dev)"
  echo
  # The licence paragraph is the "License: Boost" line that text follows.
  awk 'on && /^$/ { exit } on { print; next }
       held && /^ / { print held; print; on = 1; next } { held = "" } /^License: Boost$/ { held = $0 }' \
    packaging/notices/asio.txt
  echo
  echo "Files: libstdc++ libgcc"
  echo "Copyright: Free Software Foundation, Inc."
  echo "License: GPL-3+ with GCC-exception-3.1"
  printf "Comment: Linked in from %s %s.\n" "$runtime_package" "$(dpkg-query -W -f='${Version}' "$runtime_package")"
  echo
  echo "License: GPL-3+ with GCC-exception-3.1"
  echo " The GNU General Public License, version 3 or later, with version 3.1 of the"
  echo " GCC Runtime Library Exception. On Debian systems the GPL's text is in"
  echo " /usr/share/common-licenses/GPL-3; the exception's, and the notices of the"
  echo " two parts of libstdc++ under licences of their own, are in"
  echo " /usr/share/doc/$package/gcc-runtime.txt."
  echo
  echo "License: Expat"
  # The licence text without its title, as a copyright file's paragraph.
  tail -n +3 LICENSE | sed 's/^$/./; s/^/ /'
} >"$doc/copyright"

commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
maintainer="The weather-worker developers <weather-worker@example.org>"
# The tree is its own upstream (a native package): the changelog is
# changelog.gz, one entry for the version built.
{
  printf '%s (%s) %s; urgency=medium\n\n' "$package" "$version" "$suite"
  printf '  * Built from commit %s.\n' "$commit"
  printf '\n'
  printf ' -- %s  %s\n' "$maintainer" "$(date -u -R -d "@$epoch")"
} | gzip -9n >"$doc/changelog.gz"

install -m 755 packaging/debian/maintscripts/postinst packaging/debian/maintscripts/prerm \
  packaging/debian/maintscripts/postrm "$root/DEBIAN/"
printf '/etc/%s/env\n' "$package" >"$root/DEBIAN/conffiles"
install -d "$root/usr/share/lintian/overrides"
cat >"$root/usr/share/lintian/overrides/$package" <<EOF
# The broker URL in it holds a password.
$package: non-standard-file-perm 0600 != 0644 [etc/$package/env]
EOF
chmod 644 "$root/usr/share/lintian/overrides/$package"

# dpkg-shlibdeps wants a source tree's control file to read.
mkdir -p "$stage/src/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$package" "$package" >"$stage/src/debian/control"
depends=$(cd "$stage/src" && dpkg-shlibdeps -O -e"$root/usr/bin/$package" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { say "dpkg-shlibdeps found no dependencies"; exit 1; }
# libidn2 is opened at run time, at the first host name that needs it (see
# internal/http/url.cpp), out of dpkg-shlibdeps' sight; idn2_to_ascii_8z,
# the newest of the three functions taken from it, came with 2.0.0.
case "$depends" in
  *libidn2-0*) ;;
  *) depends="$depends, libidn2-0 (>= 2.0.0)" ;;
esac
# The trusted roots an https API (or an amqps broker without cacertfile) is
# checked against: a minimal system has no /etc/ssl/certs at all.
depends="$depends, ca-certificates"
# The GCC runtime is linked in: the package names the source it came from, so
# that a fix there is known to need a rebuild of this package.
static_built_using=$(dpkg-query -W -f='${source:Package} (= ${source:Version})' "$runtime_package")

cat >"$root/DEBIAN/control" <<EOF
Package: $package
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $(du -k -s --exclude=DEBIAN "$root" | cut -f1)
Depends: $depends
Static-Built-Using: $static_built_using
Section: net
Priority: optional
Description: queue worker posting weather readings to an HTTP API
 Takes weather readings from one AMQP 0-9-1 queue (RabbitMQ), checks each
 for plausibility and posts every accepted reading as JSON to an HTTP API;
 each delivery is then acknowledged, rejected or requeued. Ships systemd
 units for one copy or numbered copies, sandboxed, run as a transient user.
EOF
(cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
  xargs -0 md5sum) >"$root/DEBIAN/md5sums"
chmod 644 "$root/DEBIAN/control" "$root/DEBIAN/conffiles" "$root/DEBIAN/md5sums"

mkdir -p "$out"
deb=$out/${package}_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
say "built $deb"
printf '%s\n' "$deb"
