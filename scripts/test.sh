#!/usr/bin/env bash
# The project's CI: installs what it needs, builds three trees and runs
# everything, with warnings as errors:
#   build       RelWithDebInfo, every test;
#   build-fuzz  clang with libFuzzer, each fuzz target for FUZZ_SECONDS (20);
#   build-asan  Debug with AddressSanitizer and UndefinedBehaviorSanitizer,
#               every test.
# Every step runs even when an earlier one failed; the last line sums them
# all up, and the exit status is 0 only when all passed.
set -uo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh || exit 1
jobs=$(nproc)
summary=()
status=0

# ctest's own count, from its line "100% tests passed, 0 tests failed out of N".
run_tests() {
  local tree=$1 log
  log=$(mktemp)
  (cd "$tree" && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$jobs") 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  local counts
  counts=$(sed -n 's/.* tests passed, \([0-9]*\) tests failed out of \([0-9]*\)/\1 \2/p' "$log" | tail -n 1)
  rm -f "$log"
  if [ -n "$counts" ]; then
    set -- $counts
    summary+=("$tree $(($2 - $1))/$2 tests passed")
  else
    summary+=("$tree tests did not run")
  fi
  [ "$rc" = 0 ] || status=1
}

build_tree() {
  local tree=$1
  shift
  if cmake -S . -B "$tree" -G Ninja -DSTEPWRIGHT_WERROR=ON "$@" && cmake --build "$tree" -j "$jobs"; then
    run_tests "$tree"
  else
    summary+=("$tree BUILD FAILED")
    status=1
  fi
}

build_tree build -DCMAKE_BUILD_TYPE=RelWithDebInfo

fuzz_log=$(mktemp)
./scripts/fuzz.sh "${FUZZ_SECONDS:-20}" 2>&1 | tee "$fuzz_log"
[ "${PIPESTATUS[0]}" = 0 ] || status=1
fuzz_total=$(grep -c '^fuzz .*: ' "$fuzz_log" || true)
fuzz_ok=$(grep -c '^fuzz .*: ok' "$fuzz_log" || true)
summary+=("fuzz ${fuzz_ok}/${fuzz_total} targets clean (${FUZZ_SECONDS:-20} s each)")
rm -f "$fuzz_log"

build_tree build-asan -DCMAKE_BUILD_TYPE=Debug -DSTEPWRIGHT_SANITIZE=ON -DSTEPWRIGHT_BENCH=OFF

result=passed
[ "$status" = 0 ] || result=FAILED
line="test summary:"
sep=" "
for s in "${summary[@]}"; do
  line+="$sep$s"
  sep="; "
done
echo "$line -> $result"
exit "$status"
