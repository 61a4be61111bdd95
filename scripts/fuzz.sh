#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while
# (seconds as the first argument, 20 by default). Ends with one line per
# target, "fuzz TARGET: ok, N runs" or "fuzz TARGET: FAILED", and fails
# when any target failed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}

CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSTEPWRIGHT_FUZZ=ON -DSTEPWRIGHT_BENCH=OFF -DSTEPWRIGHT_SANITIZE=ON -DSTEPWRIGHT_WERROR=OFF >/dev/null
targets=$(cmake --build build-fuzz --target help | sed -n 's/^\([a-z_]*_fuzz\):.*/\1/p')
[ -n "$targets" ] || { echo "no fuzz targets"; exit 0; }
cmake --build build-fuzz -j "$(nproc)" --target $targets
results=()
status=0
for t in $targets; do
  exe=$(find build-fuzz -type f -name "$t" -perm -u+x | head -n 1)
  mkdir -p "build-fuzz/corpus/$t"
  # Seeds committed beside a target start it from real inputs.
  src=$(find . -path ./build-fuzz -prune -o -name "$t.cpp" -print | head -n 1)
  seeds=""
  [ -n "$src" ] && [ -d "$(dirname "$src")/seeds" ] && seeds="$(dirname "$src")/seeds"
  echo "fuzzing $t for ${seconds}s"
  log="build-fuzz/$t.log"
  if "$exe" -max_total_time="$seconds" -print_final_stats=1 "build-fuzz/corpus/$t" $seeds >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    results+=("fuzz $t: ok, ${runs:-?} runs")
  else
    tail -n 30 "$log"
    results+=("fuzz $t: FAILED (build-fuzz/$t.log)")
    status=1
  fi
done
printf '%s\n' "${results[@]}"
exit "$status"
