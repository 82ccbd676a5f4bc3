#!/usr/bin/env bash
# Packs the cross-built worker (scripts/build-windows.sh) into
# <build-dir>/weather-worker-<version>-windows-x86_64.zip: one folder of that
# name holding weather-worker.exe, README.md, LICENSE and THIRD-PARTY-NOTICES.
# The version is the tree's (VERSION). Prints the zip's path.
#
# THIRD-PARTY-NOTICES gathers, from packaging/notices/, the licence notice of
# every third-party library linked into the program: each static library of
# its link line that comes from a dependency prefix (<name>-<version>) needs a
# packaging/notices/<name>.txt, or packing stops; the GCC and mingw-w64
# runtimes (linked in by -static) and the Asio headers are always in it.
#
#   scripts/package-windows.sh [build-dir]     # default build-windows
set -euo pipefail
shopt -s inherit_errexit
repo=$(cd "$(dirname "$0")/.." && pwd)
out=$(cd "${1:-$repo/build-windows}" && pwd)

version=$(head -n 1 "$repo/VERSION")
[ -f "$out/worker.exe" ] || { echo "package-windows: no $out/worker.exe; run scripts/build-windows.sh" >&2; exit 1; }
[ -f "$repo/LICENSE" ] || { echo "package-windows: no LICENSE at the top of the tree; the zip must carry it" >&2; exit 1; }

# The static libraries from outside the tree that worker.exe links, as
# "<name> <prefix>", one a line.
linked_prefixes() {
  awk '/^build worker\.exe[ :]/ { found = 1 } found && /^ *LINK_LIBRARIES = / { print; exit }' "$out/build.ninja" |
    grep -o '[^ "]*\.a' | while read -r library; do
      case "$library" in /*) ;; *) continue ;; esac
      case "$library" in "$out"/*) continue ;; esac
      prefix=$(dirname "$(dirname "$library")")
      printf '%s %s\n' "$(basename "$prefix" | sed 's/-[0-9].*//')" "$prefix"
    done | sort -u
}

notices() {
  local name prefix notice
  printf 'weather-worker.exe %s holds, besides its own code (see LICENSE), the\n' "$version"
  printf 'third-party code listed here, linked in statically. The notice of each\n'
  printf 'part follows in full, as it comes with its source.\n\n'
  local parts=() files=()
  while read -r name prefix; do
    notice=$repo/packaging/notices/$name.txt
    [ -f "$notice" ] || { echo "package-windows: worker.exe links $prefix, and packaging/notices/$name.txt is missing" >&2; return 1; }
    parts+=("$name, from Debian's source package $(basename "$prefix" | sed "s/^$name-/$name /")")
    files+=("$notice")
  done < <(linked_prefixes)
  [ ${#files[@]} -gt 0 ] || { echo "package-windows: no third-party library in worker.exe's link line ($out/build.ninja)" >&2; return 1; }
  parts+=("the GCC runtime (libstdc++, libgcc), from $(dpkg-query -W -f='${Package} ${Version}' g++-mingw-w64-x86-64-posix)")
  files+=("$repo/packaging/notices/gcc-runtime.txt")
  parts+=("the mingw-w64 runtime and winpthreads, from $(dpkg-query -W -f='${Package} ${Version}' mingw-w64-x86-64-dev)")
  files+=("$repo/packaging/notices/mingw-w64.txt")
  parts+=("Asio, compiled in from the headers of $(dpkg-query -W -f='${Package} ${Version}' libasio-dev)")
  files+=("$repo/packaging/notices/asio.txt")
  printf '  - %s\n' "${parts[@]}"
  for notice in "${files[@]}"; do
    printf '\n%s\n\n' "================================================================================"
    cat "$notice"
  done
}

name=weather-worker-$version-windows-x86_64
zip_file=$out/$name.zip
staging=$out/package
rm -rf "$staging" "$zip_file"
trap 'rm -rf "$staging"' EXIT
mkdir -p "$staging/$name"
# Everything dated at the commit (the program's PE header too, which strip
# would otherwise set to now) and listed in a fixed order, so that one tree
# gives one zip.
export TZ=UTC
epoch=$(git -C "$repo" log -1 --format=%ct 2>/dev/null || date +%s)
stamp=$(date -d "@$epoch" +%Y%m%d%H%M.%S)
# The symbols only serve a debugger; the zip goes to machines without one.
SOURCE_DATE_EPOCH=$epoch x86_64-w64-mingw32-strip -o "$staging/$name/weather-worker.exe" "$out/worker.exe"
cp "$repo/README.md" "$repo/LICENSE" "$staging/$name/"
notices >"$staging/$name/THIRD-PARTY-NOTICES"
(cd "$staging" && touch -t "$stamp" "$name" "$name"/* &&
  zip -q -X -D "$zip_file" "$name/weather-worker.exe" "$name/README.md" "$name/LICENSE" "$name/THIRD-PARTY-NOTICES")
printf '%s\n' "$zip_file"
