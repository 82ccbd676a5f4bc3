# shellcheck shell=bash
# The Debian releases this project is checked on, and the mirror lines of
# each; sourced by the scripts that make roots or fetch Debian's sources.

# Oldest first.
debian_suites=(bookworm trixie)

# The release this system runs (VERSION_CODENAME of /etc/os-release).
debian_running_suite() {
  local codename
  # shellcheck disable=SC1091
  codename=$(. /etc/os-release && printf '%s' "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || { echo "no VERSION_CODENAME in /etc/os-release" >&2; return 1; }
  printf '%s\n' "$codename"
}

# debian_suite_known <suite>: whether it is one of the releases above.
debian_suite_known() {
  local suite
  for suite in "${debian_suites[@]}"; do [ "$suite" = "$1" ] && return 0; done
  return 1
}

# "Debian 12" for bookworm, for messages.
debian_suite_title() {
  case "$1" in
    bookworm) echo "Debian 12" ;;
    trixie) echo "Debian 13" ;;
    *) echo "Debian $1" ;;
  esac
}

# debian_suite_lines <suite> [type [options]]: the release, its updates and
# its security updates, one sources.list line each (type deb or deb-src;
# options as "[signed-by=...]").
debian_suite_lines() {
  local suite=$1 type=${2:-deb} options=${3:-}
  local prefix=$type${options:+ $options}
  printf '%s http://deb.debian.org/debian %s main\n' "$prefix" "$suite"
  printf '%s http://deb.debian.org/debian %s-updates main\n' "$prefix" "$suite"
  printf '%s http://deb.debian.org/debian-security %s-security main\n' "$prefix" "$suite"
}
