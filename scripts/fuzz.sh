#!/usr/bin/env bash
# Builds the libFuzzer targets (preset fuzz, build-fuzz/, clang with ASan and
# UBSan) and runs each for FUZZ_SECONDS seconds (default 30), starting from
# its seed corpus in fuzz/corpus/<name>. New inputs go to a scratch copy, so
# the checked-in corpus is never touched. Any crash, leak, sanitizer report
# or time-out fails the run; the input that caused it is kept under
# build-fuzz/fuzz-artifacts/. One line per target gives the executions.
#
#   scripts/fuzz.sh                 # every target, 30 s each
#   FUZZ_SECONDS=600 scripts/fuzz.sh fuzz_models   # one target, 10 minutes
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-30}
./scripts/install-deps.sh fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for exe in build-fuzz/fuzz/fuzz_*; do targets+=("$(basename "$exe")"); done
fi

artifacts=$PWD/build-fuzz/fuzz-artifacts
mkdir -p "$artifacts"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Reports with function names and lines, from whichever LLVM symbolizer is there.
for symbolizer in /usr/lib/llvm-19/bin/llvm-symbolizer /usr/lib/llvm-*/bin/llvm-symbolizer; do
  if [ -x "$symbolizer" ]; then
    export ASAN_SYMBOLIZER_PATH=$symbolizer
    break
  fi
done
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=0
for target in "${targets[@]}"; do
  seeds=fuzz/corpus/${target#fuzz_}
  work=$scratch/$target
  mkdir -p "$work"
  log=$artifacts/$target.log
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
           -artifact_prefix="$artifacts/$target-")
  [ -f "fuzz/$target.dict" ] && options+=(-dict="fuzz/$target.dict")
  [ -f "fuzz/$target.options" ] && mapfile -t extra < "fuzz/$target.options" && options+=("${extra[@]}")
  status=0
  nice "build-fuzz/fuzz/$target" "${options[@]}" "$work" "$seeds" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ "$status" -eq 0 ]; then
    echo "fuzz: $target: ${runs:-?} executions in ${seconds} s, no finding"
  else
    echo "fuzz: $target: FAILED (status $status) after ${runs:-?} executions; log $log" >&2
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error)' "$log" | head -5 >&2 || true
    failed=1
  fi
done
exit "$failed"
