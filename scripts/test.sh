#!/usr/bin/env bash
# Builds the station and runs every test, then the same tests built with AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan/), then a short run of every fuzz target.
#   STATION_SKIP_ASAN=1 / STATION_SKIP_FUZZ=1 leave those phases out (a quick local run).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
phase() { echo; echo "== $1 ($(date -u +%H:%M:%S))"; }
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

phase "dependencies"
bash scripts/deps.sh clang-14 libclang-rt-14-dev

# Tests need no debugger's information; leaving it out spares a third of the build.
phase "build"
time bash scripts/build.sh -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG"
phase "tests"
time ctest --test-dir "${BUILD_DIR:-build}" -j"$jobs" --output-on-failure --timeout 300 | tee "$logs/tests.txt"

if [ "${STATION_SKIP_ASAN:-0}" != 1 ]; then
  phase "sanitizer build"
  # Benchmarks measure nothing useful under the sanitizers. -Og with line tables keeps the
  # reports readable and builds in two thirds of the time of -O1 (the optimiser's passes over
  # the instrumented test programs are the bulk of it); the tests wait on their programs far
  # more than they compute, so they run as fast.
  time BUILD_DIR=build-asan bash scripts/build.sh -DSTATION_SANITIZE=ON -DSTATION_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-Og -g1" "-DCMAKE_C_FLAGS_DEBUG=-Og -g1"
  phase "sanitizer tests"
  # The browser tests and the replicated database's faults (label cluster: Patroni, etcd and
  # PostgreSQL in network namespaces, minutes of wall time) run in the ordinary build only.
  time env ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS=suppressions="$PWD/scripts/lsan.supp" \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan -j"$jobs" -LE 'browser|cluster' --output-on-failure --timeout 600 \
    | tee "$logs/asan.txt"
fi

if [ "${STATION_SKIP_FUZZ:-0}" != 1 ]; then
  phase "fuzz smoke"
  time bash scripts/fuzz.sh 10
fi

# One line for both test runs: ctest says "N% tests passed, F tests failed out of T".
passed=0
failed=0
for log in "$logs"/*.txt; do
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1 || true)
  [ -n "$line" ] || continue
  f=$(echo "$line" | sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/')
  t=$(echo "$line" | sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/')
  passed=$((passed + t - f))
  failed=$((failed + f))
done
echo
echo "tests: $passed passed, $failed failed"
