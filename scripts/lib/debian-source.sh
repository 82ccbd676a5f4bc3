# shellcheck shell=bash
# Debian source packages built into a private prefix cache; sourced by the
# scripts that build a dependency Debian does not ship in the form needed.
#
# The caller sets: deps (the cache directory), apt_max_age (minutes before the
# private source lists are refreshed), tool (its name, for messages), and
# defines say (progress lines on stderr).

# The deb-src lines of the release this system runs (debian-suite.sh), so
# that a library built from source fits the headers and libraries of the
# release it is built on.
debian_source_lists() {
  # shellcheck source=scripts/lib/debian-suite.sh
  . "$(dirname "${BASH_SOURCE[0]}")/debian-suite.sh"
  source_suite=$(debian_running_suite)
  # Lists and fetched sources per release: a cache carried over an upgrade
  # never offers the old release's sources.
  apt_dir=$deps/apt-$source_suite
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial"
  keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  debian_suite_lines "$source_suite" deb-src "[signed-by=$keyring]" >"$apt_dir/sources.list.new"
  mv "$apt_dir/sources.list.new" "$apt_dir/sources.list"
  apt_options=(
    -o "Dir::Etc::sourcelist=$apt_dir/sources.list" -o Dir::Etc::sourceparts=-
    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache::Archives=$apt_dir/archives"
    -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=
    -o APT::Sandbox::User=root
  )
  stamp=$apt_dir/updated
  if [ ! -e "$stamp" ] || [ -n "$(find "$stamp" -mmin +"$apt_max_age" 2>/dev/null)" ]; then
    say "refreshing the source package lists ($source_suite)"
    if apt-get "${apt_options[@]}" update -qq >&2; then
      touch "$stamp"
      rm -rf "$apt_dir/unserved"
    elif [ -e "$stamp" ]; then
      say "refresh failed; using the lists of $(date -r "$stamp" '+%Y-%m-%d %H:%M')"
    else
      exit 1
    fi
  fi
}

# The versions of source package $1 that the lists offer, newest first.
source_versions() {
  local versions=() version i j
  mapfile -t versions < <(apt-cache "${apt_options[@]}" showsrc "$1" 2>/dev/null |
    sed -n 's/^Version: //p' | sort -u)
  for ((i = 1; i < ${#versions[@]}; i++)); do
    for ((j = i; j > 0; j--)); do
      dpkg --compare-versions "${versions[j]}" gt "${versions[j - 1]}" || break
      version=${versions[j]}
      versions[j]=${versions[j - 1]}
      versions[j - 1]=$version
    done
  done
  [ ${#versions[@]} -gt 0 ] || { echo "$tool: no source package $1" >&2; exit 1; }
  printf '%s\n' "${versions[@]}"
}

# Unpacks (with Debian's patches applied) the source of $1 at version $2 into
# a fresh work directory and prints the source tree's path; fails when the
# mirror does not serve that version.
fetch_source() {
  local work=$deps/work/$1
  rm -rf "$work"
  mkdir -p "$work"
  (cd "$work" && apt-get "${apt_options[@]}" source -qq "$1=$2" >"$work/fetch.log" 2>&1) || {
    sed -n 's/^E: /  /p' "$work/fetch.log" >&2
    return 1
  }
  find "$work" -mindepth 1 -maxdepth 1 -type d -name "$1-*" | head -n 1
}

# apply_patches <source> <log> <patch>...: our own patches, on top of Debian's.
apply_patches() {
  local source=$1 log=$2 patch
  shift 2
  for patch in "$@"; do
    logged "$log" patch -d "$source" -p1 --batch --forward -i "$patch"
  done
}

# patches_digest <patch>...: names what the patches change, for a prefix's
# .complete marker, so that a changed patch rebuilds the prefix.
patches_digest() { cat "$@" | sha256sum | cut -c1-16; }

# Runs a build step with its output in a log; shows the log's end on failure.
logged() {
  local log=$1
  shift
  if ! "$@" >>"$log" 2>&1; then
    echo "$tool: failed: $*" >&2
    tail -n 60 "$log" >&2
    exit 1
  fi
}

# A prefix counts only with its .complete marker, which records what it was
# built from; a prefix built against other dependency prefixes is rebuilt.
is_complete() { [ -f "$1/.complete" ] && [ "$(cat "$1/.complete")" = "$2" ]; }

# ensure_dep <package> <builder> <what the build depends on>: prints the
# prefix. The newest version listed wins; a version the mirror does not serve
# (a newer security release may be missing there) gives way to the next.
ensure_dep() {
  local package=$1 builder=$2 inputs=$3 version prefix source log begun
  for version in $(source_versions "$package"); do
    prefix=$deps/$package-$version
    if is_complete "$prefix" "$inputs"; then
      say "$package $version: cached"
      printf '%s\n' "$prefix"
      return
    fi
    # Known from an earlier run with the same lists: not worth asking again.
    [ -e "$apt_dir/unserved/$package=$version" ] && continue
    begun=$SECONDS
    if ! source=$(fetch_source "$package" "$version"); then
      say "$package $version: source not served, trying an older version"
      mkdir -p "$apt_dir/unserved"
      touch "$apt_dir/unserved/$package=$version"
      continue
    fi
    mkdir -p "$deps/logs"
    log=$deps/logs/$package-$version.log
    : >"$log"
    say "$package $version: building (log: $log)"
    rm -rf "$prefix"
    "$builder" "$source" "$prefix" "$log"
    printf '%s\n' "$inputs" >"$prefix/.complete"
    rm -rf "$deps/work/$package"
    say "$package $version: built in $((SECONDS - begun))s"
    printf '%s\n' "$prefix"
    return
  done
  echo "$tool: no version of $package could be fetched" >&2
  exit 1
}

