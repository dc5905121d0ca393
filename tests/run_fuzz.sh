#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build briefly from its seeds, several at once:
# tests/run_fuzz.sh BUILD_DIR SECONDS PARALLEL. New inputs go to scratch folders, never into the
# committed seeds. Exits non-zero when any target finds a failure.
set -euo pipefail
build=$1 seconds=$2 parallel=$3

run_one() {
  local build=$1 seconds=$2 binary=$3 corpus=$4
  local scratch log status
  scratch=$(mktemp -d)
  log=$(mktemp)
  local seeds=()
  [ -d "$corpus" ] && seeds=("$corpus")
  status=0
  ASAN_OPTIONS=detect_leaks=1 "$build/$binary" -max_total_time="$seconds" -max_len=8192 \
    -print_final_stats=0 -artifact_prefix="$scratch/" "$scratch" "${seeds[@]}" >"$log" 2>&1 || status=$?
  if [ "$status" -eq 0 ]; then
    echo "fuzz $binary: ok"
  else
    echo "fuzz $binary: FAILED (status $status)"
    tail -n 40 "$log"
  fi
  rm -rf "$scratch" "$log"
  return "$status"
}
export -f run_one

grep -v '^$' "$build/fuzz_targets.txt" | tr '|' ' ' |
  xargs -P "$parallel" -n 2 bash -c 'run_one "$0" "$1" "$2" "$3"' "$build" "$seconds"
