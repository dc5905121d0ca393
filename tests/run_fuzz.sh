#!/usr/bin/env bash
# Runs the libFuzzer targets of a fuzz build (built with -DQV_FUZZ=ON, target fuzz_all).
#
#   tests/run_fuzz.sh BUILD_DIR SECONDS PARALLEL
#       Every target briefly from its committed seeds, several at once (what CI runs). New inputs
#       go to scratch folders. Exits non-zero when any target finds a failure.
#   tests/run_fuzz.sh --campaign SECONDS [--parallel N] [--build DIR] [--only TARGET]
#       A long campaign: SECONDS per target, N at once (default: half the cores). Each target's
#       corpus is kept between runs under DIR/corpus/<target> (the committed seeds are only read).
#       A failure is minimised and kept as DIR/reproducers/<target>-<hash>. Exits non-zero when
#       any target failed.
#   tests/run_fuzz.sh --propose [--build DIR] [--only TARGET]
#       After a campaign: merges each kept corpus against the committed seeds and lists, under
#       DIR/proposed/<target>, the inputs that add coverage. Review them and copy a small set into
#       the seeds folder named in DIR/fuzz_targets.txt.
set -euo pipefail

# The targets never see the user's own per-user folder: configuration and key files go to a
# folder of this run, removed at the end.
fuzz_home=$(mktemp -d)
trap 'rm -rf "$fuzz_home"' EXIT
export HOME="$fuzz_home" XDG_DATA_HOME="$fuzz_home/data"

run_brief() {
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

run_campaign() {
  local build=$1 seconds=$2 binary=$3 seeds=$4
  local corpus="$build/corpus/$binary" artifacts log status executions
  artifacts=$(mktemp -d)
  log="$build/logs/$binary.log"
  mkdir -p "$corpus" "$build/logs" "$build/reproducers"
  local inputs=("$corpus")
  [ -d "$seeds" ] && inputs+=("$seeds")
  status=0
  ASAN_OPTIONS=detect_leaks=1 "$build/$binary" -max_total_time="$seconds" -max_len=8192 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "${inputs[@]}" >"$log" 2>&1 || status=$?
  executions=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  if [ "$status" -eq 0 ]; then
    echo "campaign $binary: ok, ${executions:-?} executions"
  else
    echo "campaign $binary: FAILED (status $status)"
    local crash name
    for crash in "$artifacts"/*; do
      [ -f "$crash" ] || continue
      name="$build/reproducers/$binary-$(sha1sum "$crash" | cut -c1-12)"
      ASAN_OPTIONS=detect_leaks=1 "$build/$binary" -minimize_crash=1 -max_total_time=120 \
        -exact_artifact_path="$name" "$crash" >>"$log" 2>&1 || true
      [ -f "$name" ] || cp "$crash" "$name"
      echo "  reproducer: $name"
    done
    tail -n 40 "$log"
  fi
  rm -rf "$artifacts"
  return "$status"
}

propose_seeds() {
  local build=$1 binary=$2 seeds=$3
  local corpus="$build/corpus/$binary" proposed="$build/proposed/$binary" merged
  [ -d "$corpus" ] || { echo "propose $binary: no campaign corpus"; return 0; }
  merged=$(mktemp -d)
  [ -d "$seeds" ] && cp -rp "$seeds"/. "$merged"/
  "$build/$binary" -merge=1 -max_len=8192 "$merged" "$corpus" >/dev/null 2>&1 || true
  rm -rf "$proposed"
  mkdir -p "$proposed"
  local input count=0
  for input in "$merged"/*; do
    [ -f "$input" ] || continue
    if [ ! -d "$seeds" ] || [ ! -e "$seeds/$(basename "$input")" ]; then
      cp "$input" "$proposed"/
      count=$((count + 1))
    fi
  done
  rm -rf "$merged"
  echo "propose $binary: $count inputs add coverage ($proposed)"
}
export -f run_brief run_campaign propose_seeds

targets() {
  local build=$1 only=$2
  grep -v '^$' "$build/fuzz_targets.txt" | tr '|' ' ' |
    { if [ -n "$only" ]; then awk -v t="$only" '$1 == t || $1 == "fuzz_" t'; else cat; fi; }
}

case "${1:-}" in
  --campaign|--propose)
    mode=$1 seconds=0
    shift
    if [ "$mode" = --campaign ]; then
      seconds=${1:?--campaign takes the seconds per target}
      shift
    fi
    build=build-fuzz parallel=$(( ($(nproc) + 1) / 2 )) only=""
    while [ $# -gt 0 ]; do
      case "$1" in
        --parallel) parallel=$2; shift 2 ;;
        --build) build=$2; shift 2 ;;
        --only) only=$2; shift 2 ;;
        *) echo "unknown option: $1" >&2; exit 2 ;;
      esac
    done
    [ -f "$build/fuzz_targets.txt" ] || { echo "no fuzz build in $build" >&2; exit 2; }
    if [ "$mode" = --campaign ]; then
      targets "$build" "$only" |
        xargs -P "$parallel" -n 2 bash -c 'run_campaign "$0" "$1" "$2" "$3"' "$build" "$seconds"
    else
      targets "$build" "$only" | while read -r binary seeds; do
        propose_seeds "$build" "$binary" "$seeds"
      done
    fi
    ;;
  *)
    build=$1 seconds=$2 parallel=$3
    targets "$build" "" |
      xargs -P "$parallel" -n 2 bash -c 'run_brief "$0" "$1" "$2" "$3"' "$build" "$seconds"
    ;;
esac
