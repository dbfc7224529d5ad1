#!/usr/bin/env bash
# Builds the station and runs every test, then the same tests built with AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan/), then a short run of every fuzz target.
#   STATION_SKIP_ASAN=1 / STATION_SKIP_FUZZ=1 leave those phases out (a quick local run).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
phase() { echo; echo "== $1 ($(date -u +%H:%M:%S))"; }

phase "dependencies"
bash scripts/deps.sh clang-14 libclang-rt-14-dev

phase "build"
time bash scripts/build.sh
phase "tests"
time ctest --test-dir "${BUILD_DIR:-build}" -j"$jobs" --output-on-failure --timeout 300

if [ "${STATION_SKIP_ASAN:-0}" != 1 ]; then
  phase "sanitizer build"
  # Benchmarks measure nothing useful under the sanitizers.
  time BUILD_DIR=build-asan bash scripts/build.sh -DSTATION_SANITIZE=ON -DSTATION_BENCH=OFF
  phase "sanitizer tests"
  time env ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS=suppressions="$PWD/scripts/lsan.supp" \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan -j"$jobs" --output-on-failure --timeout 600
fi

if [ "${STATION_SKIP_FUZZ:-0}" != 1 ]; then
  phase "fuzz smoke"
  time bash scripts/fuzz.sh 10
fi
