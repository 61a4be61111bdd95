#!/usr/bin/env bash
# The program end to end on release trees nobody here wrote: for each pair
# of npm releases, the flat folder of each (the regular files of one of its
# directories) becomes a product release; the builder makes the package, the
# old release is laid out on a scratch drive, and the package upgrades it and
# then reverts it with a scripted person pressing Next.  Both results are
# compared file for file.  Prints the trees' sizes, the package's size and
# its payload (what it adds to upvelta) and the times of the build, the upgrade and the
# revert.  Needs the network (npm pack); not part of CI.
# Usage: scripts/npm-e2e.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/bench-common.sh
build=${1:-build}

# NAME OLD NEW FOLDER (inside the unpacked package)
pairs=(
  "prettier 3.3.2 3.3.3 ."
  "typescript 5.6.2 5.6.3 lib"
)

needs npm-e2e.sh npm
build_programs "$build" -- stepwright-build upvelta upvelta_resources
work_dir "${E2E_WORK:-build-e2e}"

run() {  # run DRIVE NAME EXPECTED-STATUS
  local base=$1/../$2
  next_next_close "$base.script" "Identified Release" "$3" 'box "Unable to find the Quarn Velta program files." OK'
  scripted_run "$1" "$base" env TEMP='C:\TEMP' PATH='C:\NOWHERE' || { cat "$base.transcript"; return 1; }
}

same_as() { release_differences "$1" "$2/VELTA"; }  # same_as RELEASE DRIVE

status=0
printf '%-24s %6s %11s %11s %10s %10s %8s %8s %8s  %s\n' pair files old new package payload build up down result
for pair in "${pairs[@]}"; do
  read -r name old new folder <<<"$pair"
  base=$work/${name//[@\/]/_}
  flat "$(fetch "$name" "$old")/$folder" "$base/old"
  flat "$(fetch "$name" "$new")/$folder" "$base/new"
  drive=$base/machine/c
  rm -rf "$base/machine" && mkdir -p "$drive/TEMP" "$drive/INSTALL"

  t0=$(now)
  "$builder" package --old "$base/old" --new "$base/new" --old-label "$old" --new-label "$new" \
    --installer "$upvelta" -o "$drive/INSTALL/UPVELTA.EXE" >"$base/build.log" 2>&1 ||
    { cat "$base/build.log"; exit 1; }
  t1=$(now)
  install_release "$base/old" "$drive"
  result=ok
  run "$drive" upgrade "successfully upgraded" && same_as "$base/new" "$drive" || result=FAILED
  t2=$(now)
  run "$drive" revert "successfully reverted" && same_as "$base/old" "$drive" || result=FAILED
  t3=$(now)
  [ "$result" = ok ] || status=1
  package=$(stat -c %s "$drive/INSTALL/UPVELTA.EXE")
  printf '%-24s %6d %11d %11d %10d %10d %7ss %7ss %7ss  %s\n' "$name $old>$new" "$(ls "$base/new" | wc -l)" \
    "$(cat "$base/old"/* | wc -c)" "$(cat "$base/new"/* | wc -c)" "$package" \
    "$((package - $(stat -c %s "$upvelta")))" \
    "$(secs $((t1 - t0)))" "$(secs $((t2 - t1)))" "$(secs $((t3 - t2)))" "$result"
done
exit $status
