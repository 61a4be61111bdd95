#!/usr/bin/env bash
# The customer's side, measured against peers in the same run (needs the
# network for npm pack; not part of CI). For each pair of npm releases (the
# trees of bench/delta/run.sh, and typescript's lib/), each tree flattened
# into one folder (a file's path with '/' as '_'; at most 255 files, the
# changed ones first), the builder makes the package once; then, in
# interleaved rounds:
#   - ours: the real upvelta on a scratch drive with a scripted person, the
#     whole run (integrity check, identification, verification of every
#     file, rebuild, flush, commit, log), upgrade and then revert;
#   - xdelta3, bsdiff and zstd: one process per changed file applying the
#     peer's patch, forwards (old to new) and backwards (new to old); the
#     patches are made before the rounds and not timed.
# It prints the medians and, per tree, ours over the fastest peer, once on
# the machine as it is and once with EXTRA_PROCS (500) more processes
# (sleep) on it, and ours with them over ours without.
# With BASELINE=path/to/an/older/upvelta the same package made with that
# installer runs beside ours. ROUNDS=N (5) rounds; ONLY=WORD keeps the
# pairs whose name holds WORD.
# Usage: bench/customer/run.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/bench-common.sh
build=${1:-build}
work=${BENCH_WORK:-build-bench/customer}
rounds=${ROUNDS:-5}
extra=${EXTRA_PROCS:-500}
baseline=${BASELINE:-}

# name old new folder (inside the unpacked package; the files below it)
pairs=(
  "prettier 3.3.2 3.3.3 ."
  "prettier 3.2.5 3.3.0 ."
  "eslint 9.8.0 9.9.0 ."
  "terser 5.30.0 5.31.0 ."
  "typescript 5.6.2 5.6.3 lib"
  "@esbuild/linux-x64 0.24.0 0.24.1 ."
  "@biomejs/cli-linux-x64 1.9.3 1.9.4 ."
)

needs run.sh xdelta3 bsdiff bspatch zstd npm cmp
build_programs "$build" -- stepwright-build upvelta upvelta_resources
work_dir "$work"

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
ms() { awk -v us="$1" 'BEGIN { printf "%.1f", us / 1000 }'; }

# flatten SRC DST: the regular files below SRC into DST, named by their path
# with '/' as '_', dates kept.
flatten() {
  rm -rf "$2" && mkdir -p "$2"
  (cd "$1" && find . -type f -printf '%P\0' | sort -z) | while IFS= read -r -d '' rel; do
    cp -p "$1/$rel" "$2/${rel//\//_}"
  done
}

# cap OLD NEW: keeps at most 255 names across both trees, the changed,
# added and dropped files first, then the unchanged ones in name order.
cap() {
  local names kept
  names=$( (ls "$1"; ls "$2") | sort -u)
  [ "$(wc -l <<<"$names")" -le 255 ] && return
  kept=$( {
    while read -r n; do cmp -s "$1/$n" "$2/$n" 2>/dev/null || echo "$n"; done <<<"$names"
    while read -r n; do if cmp -s "$1/$n" "$2/$n" 2>/dev/null; then echo "$n"; fi; done <<<"$names"
  } | awk 'NR <= 255' | sort)
  while read -r n; do
    grep -qxF "$n" <<<"$kept" || rm -f "$1/$n" "$2/$n"
  done <<<"$names"
}

person() {  # person FILE STATUS
  next_next_close "$1" "Identified Release" "$2" 'box "Unable to find the Quarn Velta program files." OK'
}
# ours DRIVE BASE STATUS: one scripted run; prints its wall time in microseconds.
ours() {
  local t0 t1
  t0=$(now)
  scripted_run "$1" "$2" env TEMP='C:\TEMP' PATH='C:\NOWHERE' >/dev/null 2>&1 ||
    { echo "upvelta failed: $2" >&2; cat "$2.transcript" >&2; exit 1; }
  t1=$(now)
  echo $((t1 - t0))
}

# One round of everything for a tree; appends each time to $results/NAME.
round() {
  local base=$1 results=$2 t0 f n
  for installer in "${installers[@]}"; do
    local drive=$base/machine-$installer/c
    rm -rf "$base/machine-$installer" && mkdir -p "$drive/TEMP" "$drive/INSTALL"
    cp "$base/UPVELTA-$installer.EXE" "$drive/INSTALL/UPVELTA.EXE"
    install_release "$base/old" "$drive"
    ours "$drive" "$base/up-$installer" "successfully upgraded" >>"$results/$installer-up"
    release_differences "$base/new" "$drive/VELTA" >/dev/null || { echo "upgrade differs: $base" >&2; exit 1; }
    ours "$drive" "$base/down-$installer" "successfully reverted" >>"$results/$installer-down"
    release_differences "$base/old" "$drive/VELTA" >/dev/null || { echo "revert differs: $base" >&2; exit 1; }
  done
  local out=$base/peer-out
  rm -rf "$out" && mkdir -p "$out"
  for dir in up down; do
    local from=$base/old to=$base/new suffix=""
    [ "$dir" = down ] && from=$base/new to=$base/old suffix=r
    t0=$(now)
    for n in "${changed[@]}"; do xdelta3 -d -f -s "$from/$n" "$base/patch/$n.xd$suffix" "$out/$n"; done
    echo $(($(now) - t0)) >>"$results/xdelta3-$dir"
    t0=$(now)
    for n in "${changed[@]}"; do bspatch "$from/$n" "$out/$n" "$base/patch/$n.bs$suffix"; done
    echo $(($(now) - t0)) >>"$results/bsdiff-$dir"
    t0=$(now)
    for n in "${changed[@]}"; do zstd -q -d -f --patch-from="$from/$n" "$base/patch/$n.zs$suffix" -o "$out/$n"; done
    echo $(($(now) - t0)) >>"$results/zstd-$dir"
    for n in "${changed[@]}"; do cmp -s "$out/$n" "$to/$n" || { echo "peer result differs: $n" >&2; exit 1; }; done
  done
}

sleepers=()
start_sleepers() { for ((i = 0; i < extra; i++)); do sleep 3600 & sleepers+=($!); done; }
stop_sleepers() {
  ((${#sleepers[@]})) || return 0
  kill "${sleepers[@]}" 2>/dev/null || true
  wait "${sleepers[@]}" 2>/dev/null || true
  sleepers=()
}
trap stop_sleepers EXIT

installers=(ours)
[ -n "$baseline" ] && installers+=(baseline)
peers=(xdelta3 bsdiff zstd)

for pair in "${pairs[@]}"; do
  read -r name old_version new_version folder <<<"$pair"
  [[ "$name" == *"${ONLY:-}"* ]] || continue
  base=$work/run/${name//[@\/]/_}-$new_version
  mkdir -p "$base"
  flatten "$(npm_fetch "$work" "$name" "$old_version")/$folder" "$base/old"
  flatten "$(npm_fetch "$work" "$name" "$new_version")/$folder" "$base/new"
  cap "$base/old" "$base/new"

  # The files a peer patches: in both releases and changed.
  changed=()
  for f in "$base/new"/*; do
    n=$(basename "$f")
    [ -f "$base/old/$n" ] && ! cmp -s "$base/old/$n" "$f" && changed+=("$n")
  done
  rm -rf "$base/patch" && mkdir -p "$base/patch"
  for n in "${changed[@]}"; do
    o=$base/old/$n new=$base/new/$n p=$base/patch/$n
    xdelta3 -9 -S djw -e -f -s "$o" "$new" "$p.xd"
    xdelta3 -9 -S djw -e -f -s "$new" "$o" "$p.xdr"
    bsdiff "$o" "$new" "$p.bs"
    bsdiff "$new" "$o" "$p.bsr"
    zstd -q -19 -f --patch-from="$o" "$new" -o "$p.zs" 2>/dev/null
    zstd -q -19 -f --patch-from="$new" "$o" -o "$p.zsr" 2>/dev/null
  done
  "$builder" package --old "$base/old" --new "$base/new" --old-label "$old_version" --new-label "$new_version" \
    --installer "$build/app/upvelta" -o "$base/UPVELTA-ours.EXE" -f >"$base/build.log" 2>&1 ||
    { cat "$base/build.log"; exit 1; }
  if [ -n "$baseline" ]; then
    "$builder" package --old "$base/old" --new "$base/new" --old-label "$old_version" --new-label "$new_version" \
      --installer "$baseline" -o "$base/UPVELTA-baseline.EXE" -f >>"$base/build.log" 2>&1 ||
      { cat "$base/build.log"; exit 1; }
  fi
  person "$base/up-ours.script" "successfully upgraded"
  person "$base/down-ours.script" "successfully reverted"
  cp "$base/up-ours.script" "$base/up-baseline.script"
  cp "$base/down-ours.script" "$base/down-baseline.script"

  files=$(ls "$base/new" | wc -l)
  echo
  echo "== $name $old_version -> $new_version ($folder): $files files, ${#changed[@]} changed;" \
    "medians of $rounds rounds, ms"
  printf '%-22s' ""
  for who in "${installers[@]}" "${peers[@]}"; do printf '%14s%14s' "$who up" "$who down"; done
  printf '%14s%14s\n' "ours/best up" "ours/best dn"
  for load in plain loaded; do
    results=$base/results-$load
    rm -rf "$results" && mkdir -p "$results"
    [ "$load" = loaded ] && start_sleepers
    for ((r = 0; r < rounds; r++)); do round "$base" "$results"; done
    stop_sleepers
    label="as it is"
    [ "$load" = loaded ] && label="+$extra processes"
    printf '%-22s' "$label"
    declare -A med=()
    for who in "${installers[@]}" "${peers[@]}"; do
      for dir in up down; do
        med[$who-$dir]=$(median <"$results/$who-$dir")
        printf '%14s' "$(ms "${med[$who-$dir]}")"
      done
    done
    for dir in up down; do
      best=${med[xdelta3-$dir]}
      for p in bsdiff zstd; do ((med[$p-$dir] < best)) && best=${med[$p-$dir]}; done
      printf '%14s' "$(ratio "${med[ours-$dir]}" "$best")"
    done
    echo
    for dir in up down; do declare "ours_${load}_$dir=${med[ours-$dir]}"; done
    if [ -n "$baseline" ]; then
      echo "  ours over the baseline installer: up $(ratio "${med[ours-up]}" "${med[baseline-up]}")," \
        "down $(ratio "${med[ours-down]}" "${med[baseline-down]}")"
    fi
    unset med
  done
  echo "  ours with $extra more processes over ours without: up $(ratio "$ours_loaded_up" "$ours_plain_up")," \
    "down $(ratio "$ours_loaded_down" "$ours_plain_down")"
done
