#!/usr/bin/env bash
# Runs the load probe once as a child process and checks what it printed (byte for byte: one line
# and its line ending), its exit status, the calls the stand-in library saw and that the library
# was really unloaded.
# Usage: run_probe_case.sh --probe PROBE [--exit N --line TEXT] [--trace EVENT,EVENT...]
#          [--unloaded LIBRARY_FILE_NAME] [--real LIBRARY] [--faketime STAMP] [--empty-argument]
#          [-- PROBE_ARGS...]
# --real LIBRARY: the real library; what is expected depends on whether it exports all three entry
#   points yet. --faketime: run under faketime (the case is skipped, status 77, without it).
set -uo pipefail

probe= expected_exit= expected_line= trace= unloaded= real= stamp= empty_argument=()
while [ $# -gt 0 ]; do
  case $1 in
    --probe) probe=$2; shift 2 ;;
    --exit) expected_exit=$2; shift 2 ;;
    --line) expected_line=$2; shift 2 ;;
    --trace) trace=$2; shift 2 ;;
    --unloaded) unloaded=$2; shift 2 ;;
    --real) real=$2; shift 2 ;;
    --faketime) stamp=$2; shift 2 ;;
    --empty-argument) empty_argument=(""); shift ;;
    --) shift; break ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

if [ -n "$real" ]; then
  exports=$(nm -D --defined-only "$real" | awk '{ sub(/@.*/, "", $NF); print $NF }' |
            grep -cxE 'quilInit|quilEnd|quilQueryCapability')
  if [ "$exports" != 3 ]; then
    echo "the library exports $exports of the three entry points"
    expected_line="FAIL missing public exports" expected_exit=1
  elif [ -n "$stamp" ]; then
    expected_line="FAIL quilInit: -16" expected_exit=1
  fi
fi

runner=()
if [ -n "$stamp" ]; then
  if ! command -v faketime >/dev/null; then
    echo "faketime is not installed: skipped"
    exit 77
  fi
  runner=(faketime "$stamp")
  # libfaketime comes before the sanitizer runtime in the preload order.
  export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
fi

QV_PROBE_TRACE="$work/trace" LD_DEBUG=files LD_DEBUG_OUTPUT="$work/loader" \
  "${runner[@]}" "$probe" "$@" "${empty_argument[@]}" >"$work/out" 2>"$work/err"
status=$?

lines=$(wc -l <"$work/out")
line=$(head -n 1 "$work/out")
[ "$lines" = 1 ] || fail "printed $lines lines"
printf '%s\n' "$line" | cmp -s - "$work/out" || fail "output is not one line ended by a newline"

if [ -n "$expected_line" ]; then
  [ "$line" = "$expected_line" ] || fail "printed '$line', expected '$expected_line'"
  [ "$status" = "$expected_exit" ] || fail "exit status $status, expected $expected_exit"
elif [ "$line" = "PASS Windows quilvane load, init, RSA capability and shutdown" ]; then
  [ "$status" = 0 ] || fail "exit status $status after the PASS line"
elif [[ $line =~ ^FAIL\ query/end:\ (-?[0-9]+)/(-?[0-9]+)$ ]]; then
  # Started and stopped; the RSA capability or the shutdown failed.
  [ "$line" != "FAIL query/end: 0/0" ] || fail "failure reported with two zero statuses"
  [ "$status" = 1 ] || fail "exit status $status after a FAIL line"
else
  fail "printed '$line'"
fi

expected_trace=""
[ -z "$trace" ] || expected_trace=$(tr ',' '\n' <<<"$trace")
actual_trace=$(cat "$work/trace" 2>/dev/null)
[ "$actual_trace" = "$expected_trace" ] ||
  fail "library saw '$(tr '\n' ',' <<<"$actual_trace")', expected '$trace'"

if [ -n "$unloaded" ]; then
  # Only a real unload destroys the link map; finalisers at exit don't.
  cat "$work"/loader.* 2>/dev/null | grep -qF "$unloaded [0];  destroying link map" ||
    fail "$unloaded was not unloaded before the probe exited"
fi

echo "probe printed: $line (exit $status)"
if [ "$failures" -ne 0 ]; then
  sed 's/^/stderr: /' "$work/err" | head -n 20
  exit 1
fi
