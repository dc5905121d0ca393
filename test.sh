#!/usr/bin/env bash
# Sets up as setup.sh does, then runs the whole suite: once plainly, once under AddressSanitizer
# with UndefinedBehaviorSanitizer, and the kernel's concurrency tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")"
jobs=$(nproc)

QV_SETUP_NO_RUN=1 ./setup.sh

echo "== plain build"
ctest --test-dir build --output-on-failure -j"$jobs"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=address >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"

echo "== ThreadSanitizer (kernel concurrency)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=thread >/dev/null
cmake --build build-tsan -j"$jobs" --target test_core
if [ -x build-tsan/test_core ]; then
  TSAN_OPTIONS=halt_on_error=1 build-tsan/test_core --gtest_brief=1 --gtest_filter='*Concurrency*'
fi
echo "all suites passed"
