# The project's version, written once in the tree: the first line of VERSION
# at its top, or else the VERSION of CMakeLists.txt's project() call. Sourced
# by the packaging scripts.
#
#   project_version <top of the tree>   # prints it; fails when there is none
project_version() {
  local top=$1 version=
  if [ -f "$top/VERSION" ]; then
    version=$(head -n 1 "$top/VERSION" | tr -d '[:space:]')
  else
    version=$(sed -n 's/^project([^)]*VERSION[[:space:]]\{1,\}\([0-9][0-9A-Za-z.+~-]*\).*/\1/p' "$top/CMakeLists.txt" | head -n 1)
  fi
  if ! [[ "$version" =~ ^[0-9][0-9A-Za-z.+~-]*$ ]]; then
    echo "no usable version in $top/VERSION or in project() of $top/CMakeLists.txt: '$version'" >&2
    return 1
  fi
  printf '%s\n' "$version"
}
