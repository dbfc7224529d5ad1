#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time.
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
# Finds are written to fuzz/out/<target>/; every target starts from fuzz/corpus/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
shift || true
bash scripts/deps.sh clang-14 libclang-rt-14-dev
build=${FUZZ_BUILD_DIR:-build-fuzz}
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/*_fuzz.cpp; do n=$(basename "$f" _fuzz.cpp); targets+=("$n"); done
fi
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DSTATION_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1" >/dev/null
# Only the fuzz targets that run and what they link; the programs are built and tested elsewhere.
ninja -C "$build" "${targets[@]/#/fuzz_}"
status=0
for t in "${targets[@]}"; do
  out=fuzz/out/$t
  mkdir -p "$out/corpus"
  echo "== fuzz_$t for ${seconds}s"
  if ! "$build/bin/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$out/" \
        "$out/corpus" "fuzz/corpus/$t" 2>"$out/log.txt"; then
    echo "fuzz_$t FOUND A FAULT: see $out/log.txt"; tail -n 30 "$out/log.txt"; status=1
  else
    grep -E 'stat::number_of_executed_units|Done [0-9]+ runs' "$out/log.txt" | tail -n 2
  fi
done
exit $status
