#!/usr/bin/env bash
# Sets up as setup.sh does, then runs the whole suite: once plainly, once under AddressSanitizer
# with UndefinedBehaviorSanitizer, the threaded suites under ThreadSanitizer, and brief libFuzzer runs.
set -euo pipefail
cd "$(dirname "$0")"
jobs=$(nproc)

QV_SETUP_NO_RUN=1 ./setup.sh

echo "== plain build"
ctest --test-dir build --output-on-failure -j"$jobs"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=address -DQV_WERROR=ON \
  >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"

echo "== ThreadSanitizer (threaded suites)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=thread -DQV_WERROR=ON \
  >/dev/null
tsan_binaries=(test_core test_devices test_randomness test_sessions)
cmake --build build-tsan -j"$jobs" --target "${tsan_binaries[@]}"
for binary in "${tsan_binaries[@]}"; do
  TSAN_OPTIONS=halt_on_error=1 build-tsan/"$binary" --gtest_brief=1 \
    --gtest_filter='*Concurrency*:*Threads*'
done

echo "== libFuzzer targets (brief runs from their seeds), a clang Release build"
if command -v clang++ >/dev/null 2>&1; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DQV_FUZZ=ON -DQV_WERROR=ON >/dev/null
  cmake --build build-fuzz -j"$jobs" --target fuzz_all
  tests/run_fuzz.sh build-fuzz "${QV_FUZZ_SECONDS:-8}" "$(( (jobs + 1) / 2 ))"
else
  echo "clang++ missing: libFuzzer runs skipped"
fi
echo "all suites passed"
