#!/usr/bin/env bash
# The vendor's build against its peers, on release pairs fetched from the npm
# registry (needs the network; not part of CI). For each pair, the regular
# files of one folder of each release become the two releases; it times, in
# the same run and in turns:
#   - stepwright-build package of the two folders at THREADS threads (all
#     the work: compares, CRC-32s, deltas proved both ways, the program);
#   - xdelta3 (-9 -S djw), bsdiff and zstd (-19 --patch-from) making a
#     forward and a backward patch of every changed file, THREADS at once;
# and prints each time and ours against each peer's (ours / peer: below
# 1.00x ours is faster), the median of ROUNDS rounds (default 1).
# Then, for each large native binary of the pairs, the package of that one
# file at 1 thread and at THREADS, and the ratio (the speed-up), with the
# peak memory per byte of the larger input.
# The suffix sort alone, libdivsufsort against ours at given thread counts
# with a check that the arrays agree: BUILD_DIR/bench/delta/delta_sort_bench
# FILE [ROUNDS [THREADS...]].
# THREADS defaults to one per core; ONLY=WORD keeps the pairs whose name
# holds WORD. Packages at every thread count must come out byte for byte the
# same; the script stops if they do not.
# Usage: bench/delta/build.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/bench-common.sh
build=${1:-build}
work=${BENCH_WORK:-build-bench/delta}
threads=${THREADS:-$(nproc)}
rounds=${ROUNDS:-1}

# name old new folder (inside the unpacked package) kind
pairs=(
  "prettier 3.3.2 3.3.3 . js"
  "prettier 3.2.5 3.3.0 plugins js"
  "eslint 9.8.0 9.9.0 lib/shared js"
  "terser 5.30.0 5.31.0 dist js"
  "@esbuild/linux-x64 0.24.0 0.24.1 bin bin"
  "@biomejs/cli-linux-x64 1.9.3 1.9.4 . bin"
)

needs build.sh xdelta3 bsdiff zstd npm cmp xargs /usr/bin/time
build_programs "$build" -- stepwright-build upvelta
tool=$builder
installer=$upvelta
work_dir "$work"

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# package OLD NEW THREADS OUT: wall time in microseconds in `took`, peak
# memory in KB in `peak_kb`.
package() {
  local report t0
  report=$(mktemp)
  t0=$(now)
  /usr/bin/time -o "$report" -f '%M' "$tool" package -q -f --threads "$3" --installer "$installer" \
    --old "$1" --new "$2" --old-label old --new-label new -o "$4" >/dev/null 2>&1 ||
    { echo "package failed: $1 -> $2" >&2; rm -f "$report"; exit 1; }
  took=$(($(now) - t0))
  peak_kb=$(tail -n 1 "$report")
  rm -f "$report"
}

# peer NAME DIR: makes NAME's forward and backward patch of each changed
# file listed in DIR/changed, $threads at once; wall time in `took`.
peer() {
  local t0
  t0=$(now)
  # shellcheck disable=SC2016  # expanded by the inner shell
  xargs -0 -P "$threads" -n 1 bash -c '
    set -e; peer=$0 dir=$1 f=$2 o=$dir/old/$2 n=$dir/new/$2 p=$dir/patches/$2
    case $peer in
      xdelta3) xdelta3 -9 -S djw -e -f -s "$o" "$n" "$p.fwd"; xdelta3 -9 -S djw -e -f -s "$n" "$o" "$p.back" ;;
      bsdiff) bsdiff "$o" "$n" "$p.fwd"; bsdiff "$n" "$o" "$p.back" ;;
      zstd) zstd -q -19 -f --patch-from="$o" "$n" -o "$p.fwd" 2>/dev/null
            zstd -q -19 -f --patch-from="$n" "$o" -o "$p.back" 2>/dev/null ;;
    esac' "$1" "$2" <"$2/changed" || { echo "$1 failed in $2" >&2; exit 1; }
  took=$(($(now) - t0))
}

peers=(xdelta3 bsdiff zstd)
binaries=()
printf '%-34s %6s %8s %9s' pair files changed "ours s"
for p in "${peers[@]}"; do printf ' %9s %8s' "$p s" "vs $p"; done
echo "   (threads: $threads)"
for pair in "${pairs[@]}"; do
  read -r name old_version new_version folder kind <<<"$pair"
  [[ "$name" == *"${ONLY:-}"* ]] || continue
  dir=$work/build/${name//[@\/]/_}-$new_version
  flat "$(fetch "$name" "$old_version")/$folder" "$dir/old"
  flat "$(fetch "$name" "$new_version")/$folder" "$dir/new"
  rm -rf "$dir/patches" && mkdir -p "$dir/patches"
  : >"$dir/changed"
  files=0 changed=0
  for f in "$dir/new"/*; do
    files=$((files + 1))
    rel=${f##*/}
    if [ -f "$dir/old/$rel" ] && ! cmp -s "$dir/old/$rel" "$f"; then
      changed=$((changed + 1))
      printf '%s\0' "$rel" >>"$dir/changed"
      [ "$kind" = bin ] && [ "$(stat -c %s "$f")" -ge 10000000 ] && binaries+=("$dir $rel")
    fi
  done
  declare -A times=()
  for t in ours "${peers[@]}"; do times[$t]=""; done
  for ((r = 0; r < rounds; r++)); do
    package "$dir/old" "$dir/new" "$threads" "$dir/package.exe"
    times[ours]+=" $took"
    for p in "${peers[@]}"; do
      peer "$p" "$dir"
      times[$p]+=" $took"
    done
  done
  # shellcheck disable=SC2086  # the lists are words
  ours=$(median ${times[ours]})
  printf '%-34s %6d %8d %9s' "$name $old_version -> $new_version" "$files" "$changed" "$(secs "$ours")"
  for p in "${peers[@]}"; do
    # shellcheck disable=SC2086
    t=$(median ${times[$p]})
    printf ' %9s %8s' "$(secs "$t")" "$(ratio "$ours" "$t")"
  done
  echo
  unset times
done

# The package carries the time it was made: one time for all, so that the
# packages at 1 and at THREADS threads can be compared byte for byte.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(date +%s)}
for b in "${binaries[@]}"; do
  read -r dir rel <<<"$b"
  one=$dir/one
  mkdir -p "$one/old" "$one/new"
  rm -f "$one/old"/* "$one/new"/*
  cp -p "$dir/old/$rel" "$one/old/" && cp -p "$dir/new/$rel" "$one/new/"
  single="" many=""
  for ((r = 0; r < rounds; r++)); do
    package "$one/old" "$one/new" 1 "$one/serial.exe"
    single+=" $took"
    package "$one/old" "$one/new" "$threads" "$one/parallel.exe"
    many+=" $took"
    cmp -s "$one/serial.exe" "$one/parallel.exe" ||
      { echo "packages differ between 1 and $threads threads: $rel" >&2; exit 1; }
  done
  # shellcheck disable=SC2086
  single=$(median $single) many=$(median $many)
  larger=$(stat -c %s "$one/old/$rel")
  ((larger < $(stat -c %s "$one/new/$rel"))) && larger=$(stat -c %s "$one/new/$rel")
  echo "one file, ${dir##*/}/$rel ($larger bytes): 1 thread $(secs "$single") s, $threads threads" \
    "$(secs "$many") s: $(ratio "$single" "$many") faster; peak $((peak_kb / 1024)) MB," \
    "$(awk -v kb="$peak_kb" -v n="$larger" 'BEGIN { printf "%.2f", kb * 1024 / n }') bytes per input byte"
done
