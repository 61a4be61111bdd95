#!/usr/bin/env bash
# The main job on the shipped example: builds the project, then, for every
# file of example/old and example/new, makes its delta, applies it forwards
# and backwards, and checks both results byte for byte.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target stepwright-build >/dev/null
tool=build/builder/stepwright-build

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '%-14s %10s %10s %10s  %s\n' file old new delta result
total_new=0 total_delta=0
for old in example/old/*; do
  name=$(basename "$old")
  new=example/new/$name
  "$tool" diff "$old" "$new" "$work/$name.dlt" >/dev/null
  "$tool" apply "$old" "$work/$name.dlt" "$work/$name.new" >/dev/null
  "$tool" revert "$new" "$work/$name.dlt" "$work/$name.old" >/dev/null
  cmp -s "$work/$name.new" "$new" && cmp -s "$work/$name.old" "$old" && result=ok || result=MISMATCH
  [ "$result" = ok ] || status=1
  size() { stat -c %s "$1"; }
  printf '%-14s %10d %10d %10d  %s\n' "$name" "$(size "$old")" "$(size "$new")" "$(size "$work/$name.dlt")" "$result"
  total_new=$((total_new + $(size "$new")))
  total_delta=$((total_delta + $(size "$work/$name.dlt")))
done
printf '%-14s %10s %10d %10d\n' total "" "$total_new" "$total_delta"
exit "${status:-0}"
