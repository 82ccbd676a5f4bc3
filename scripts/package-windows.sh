#!/usr/bin/env bash
# Packs the cross-built worker (scripts/build-windows.sh) into
# <build-dir>/weather-worker-<version>-windows-x86_64.zip: one folder of that
# name holding weather-worker.exe, README.md and LICENSE. The version is the
# tree's (VERSION). Prints the zip's path.
#
#   scripts/package-windows.sh [build-dir]     # default build-windows
set -euo pipefail
shopt -s inherit_errexit
repo=$(cd "$(dirname "$0")/.." && pwd)
out=$(cd "${1:-$repo/build-windows}" && pwd)

version=$(head -n 1 "$repo/VERSION")
[ -f "$out/worker.exe" ] || { echo "package-windows: no $out/worker.exe; run scripts/build-windows.sh" >&2; exit 1; }
[ -f "$repo/LICENSE" ] || { echo "package-windows: no LICENSE at the top of the tree; the zip must carry it" >&2; exit 1; }

name=weather-worker-$version-windows-x86_64
zip_file=$out/$name.zip
staging=$out/package
rm -rf "$staging" "$zip_file"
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
(cd "$staging" && touch -t "$stamp" "$name" "$name"/* &&
  zip -q -X -D "$zip_file" "$name/weather-worker.exe" "$name/README.md" "$name/LICENSE")
rm -rf "$staging"
printf '%s\n' "$zip_file"
