#!/usr/bin/env bash
# Delta benchmark over release pairs nobody here wrote, fetched from the npm
# registry (needs the network; not part of CI). For each pair of trees it
# diffs and applies every file that changed, with stepwright-build and with
# xdelta3 (-9 -S djw), bsdiff and zstd (-19 --patch-from), each peer both
# ways, and copies the changed files with cp as the floor, all in the same
# run, and prints:
#   - delta bytes over the changed files and the ratio to the best peer,
#     forwards only and forwards plus backwards (one stream of ours serves
#     both directions, so the second is the fair comparison);
#   - diff and apply times (ours: stepwright-build diff, which also proves
#     both directions, and apply, with the final size and CRC-32 check);
#   - peak memory of a diff, the largest over the tree's files, and per
#     byte of that file's larger side;
#   - with BASELINE=path/to/an/older/stepwright-build, that build's deltas
#     and diff time beside ours, and how many files came out larger;
#   - the applier's own throughput against a plain copy (delta_apply_bench,
#     on the tree's largest changed file).
# With LARGE_MB=N it also diffs a made-up pair of N MB files (an insertion
# in the middle and changed bytes spread through), printing time and peak
# memory per input byte, or the refusal when the machine cannot hold it.
# ONLY=WORD keeps the pairs whose name holds WORD.
# Usage: bench/delta/run.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/bench-common.sh
build=${1:-build}
baseline=${BASELINE:-}

# name old new kind (js: JavaScript, bin: native binary)
pairs=(
  "prettier 3.3.2 3.3.3 js"
  "prettier 3.2.5 3.3.0 js"
  "eslint 9.8.0 9.9.0 js"
  "terser 5.30.0 5.31.0 js"
  "@esbuild/linux-x64 0.24.0 0.24.1 bin"
  "@biomejs/cli-linux-x64 1.9.3 1.9.4 bin"
)

needs run.sh xdelta3 bsdiff bspatch zstd npm cmp /usr/bin/time
build_programs "$build" -DSTEPWRIGHT_BENCH=ON -- stepwright-build delta_apply_bench
tool=$builder
apply_bench=$build/bench/delta/delta_apply_bench
work_dir "${BENCH_WORK:-build-bench/delta}"

# Runs a command quietly; adds its wall time in microseconds to the variable
# named first and raises the one named second to its peak memory in KB
# (also left in last_kb).
measure() {
  local time_var=$1 memory_var=$2 report t0 kb
  shift 2
  report=$(mktemp)
  t0=$(now)
  /usr/bin/time -o "$report" -f '%M' "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; rm -f "$report"; exit 1; }
  printf -v "$time_var" '%d' $((${!time_var} + $(now) - t0))
  kb=$(tail -n 1 "$report")
  rm -f "$report"
  ((kb > ${!memory_var})) && printf -v "$memory_var" '%d' "$kb"
  last_kb=$kb
}
size() { stat -c %s "$1"; }
percent() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%+.1f%%", 100 * (a - b) / b; else printf "-" }'; }
larger() { if (($1 > $2)); then echo "$1"; else echo "$2"; fi; }

declare -A kind_ours=() kind_before=()
tools=(stepwright xdelta3 bsdiff zstd)
for pair in "${pairs[@]}"; do
  read -r name old_version new_version kind <<<"$pair"
  [[ "$name" == *"${ONLY:-}"* ]] || continue
  old_tree=$(fetch "$name" "$old_version")
  new_tree=$(fetch "$name" "$new_version")
  out=$work/out/${name//[@\/]/_}-$new_version
  rm -rf "$out"
  mkdir -p "$out"

  declare -A fwd=() rev=() diff_us=() apply_us=() peak_kb=()
  for t in "${tools[@]}" before; do fwd[$t]=0 rev[$t]=0 diff_us[$t]=0 apply_us[$t]=0 peak_kb[$t]=0; done
  cp_us=0 ignored_kb=0 files=0 changed_bytes=0 new_tree_bytes=0 largest="" largest_size=-1
  worse_files=0 ours_peak_per_byte=0
  while IFS= read -r -d '' rel; do
    new=$new_tree/$rel
    new_tree_bytes=$((new_tree_bytes + $(size "$new")))
    old=$old_tree/$rel
    [ -f "$old" ] && ! cmp -s "$old" "$new" || continue
    files=$((files + 1))
    changed_bytes=$((changed_bytes + $(size "$new")))
    if (($(size "$new") > largest_size)); then largest=$rel largest_size=$(size "$new"); fi
    f=$out/$files

    measure 'diff_us[stepwright]' 'peak_kb[stepwright]' "$tool" diff "$old" "$new" "$f.dlt"
    per_byte=$(awk -v kb="$last_kb" -v n="$(larger "$(size "$old")" "$(size "$new")")" \
      'BEGIN { printf "%.2f", kb * 1024 / (n > 0 ? n : 1) }')
    if [ "$(size "$new")" -ge 1000000 ] || [ "$(size "$old")" -ge 1000000 ]; then
      ours_peak_per_byte=$(awk -v a="$ours_peak_per_byte" -v b="$per_byte" 'BEGIN { print (b > a ? b : a) }')
    fi
    measure 'apply_us[stepwright]' ignored_kb "$tool" apply "$old" "$f.dlt" "$f.sw"
    cmp -s "$f.sw" "$new" || { echo "stepwright apply differs: $rel" >&2; exit 1; }
    "$tool" revert "$new" "$f.dlt" "$f.swr" >/dev/null
    cmp -s "$f.swr" "$old" || { echo "stepwright revert differs: $rel" >&2; exit 1; }
    fwd[stepwright]=$((fwd[stepwright] + $(size "$f.dlt")))
    if [ -n "$baseline" ]; then
      measure 'diff_us[before]' 'peak_kb[before]' "$baseline" diff "$old" "$new" "$f.before"
      fwd[before]=$((fwd[before] + $(size "$f.before")))
      (($(size "$f.dlt") > $(size "$f.before"))) && worse_files=$((worse_files + 1))
    fi

    measure 'diff_us[xdelta3]' 'peak_kb[xdelta3]' xdelta3 -9 -S djw -e -f -s "$old" "$new" "$f.xd"
    measure 'apply_us[xdelta3]' ignored_kb xdelta3 -d -f -s "$old" "$f.xd" "$f.xdo"
    xdelta3 -9 -S djw -e -f -s "$new" "$old" "$f.xdr"
    measure 'diff_us[bsdiff]' 'peak_kb[bsdiff]' bsdiff "$old" "$new" "$f.bs"
    measure 'apply_us[bsdiff]' ignored_kb bspatch "$old" "$f.bso" "$f.bs"
    bsdiff "$new" "$old" "$f.bsr"
    measure 'diff_us[zstd]' 'peak_kb[zstd]' zstd -q -19 -f --patch-from="$old" "$new" -o "$f.zs"
    measure 'apply_us[zstd]' ignored_kb zstd -q -d -f --patch-from="$old" "$f.zs" -o "$f.zso"
    zstd -q -19 -f --patch-from="$new" "$old" -o "$f.zsr" 2>/dev/null
    for o in xdo bso zso; do cmp -s "$f.$o" "$new" || { echo "$o differs: $rel" >&2; exit 1; }; done
    for t in xdelta3:xd bsdiff:bs zstd:zs; do
      fwd[${t%:*}]=$((fwd[${t%:*}] + $(size "$f.${t#*:}")))
      rev[${t%:*}]=$((rev[${t%:*}] + $(size "$f.${t#*:}r")))
    done
    measure cp_us ignored_kb cp "$new" "$f.cp"
    rm -f "$f.sw" "$f.swr" "$f.xdo" "$f.bso" "$f.zso" "$f.cp"
  done < <(cd "$new_tree" && find . -type f -printf '%P\0' | sort -z)

  best=${fwd[xdelta3]} best_tool=xdelta3
  for t in bsdiff zstd; do ((fwd[$t] < best)) && best=${fwd[$t]} best_tool=$t; done
  best_both=$((fwd[xdelta3] + rev[xdelta3])) best_both_tool=xdelta3
  for t in bsdiff zstd; do
    ((fwd[$t] + rev[$t] < best_both)) && best_both=$((fwd[$t] + rev[$t])) best_both_tool=$t
  done

  echo
  echo "== $name $old_version -> $new_version: $files changed files of $changed_bytes bytes; new tree $new_tree_bytes bytes"
  printf '%-11s %12s %9s %14s %9s %9s %9s %10s\n' tool delta vs-best "fwd+back" vs-best "diff s" "apply s" "peak MB"
  for t in "${tools[@]}" before; do
    [ "$t" = before ] && [ -z "$baseline" ] && continue
    both=$((fwd[$t] + rev[$t]))
    label=$t
    case $t in stepwright | before) both=${fwd[$t]} ;; esac
    [ "$t" = before ] && label="(before)"
    apply=$(secs "${apply_us[$t]}")
    [ "$t" = before ] && apply=""
    printf '%-11s %12d %9s %14d %9s %9s %9s %10s\n' "$label" "${fwd[$t]}" "$(ratio "${fwd[$t]}" "$best")" "$both" \
      "$(ratio "$both" "$best_both")" "$(secs "${diff_us[$t]}")" "$apply" \
      "$(awk -v kb="${peak_kb[$t]}" 'BEGIN { printf "%.1f", kb / 1024 }')"
  done
  printf '%-11s %12s %9s %14s %9s %9s %9s\n' cp "" "" "" "" "" "$(secs "$cp_us")"
  echo "(stepwright's delta is one stream for both directions: its fwd+back column repeats it)"
  echo "stepwright against the best forward-only peer ($best_tool): $(ratio "${fwd[stepwright]}" "$best");" \
    "against the best forward-plus-backward peer ($best_both_tool): $(ratio "${fwd[stepwright]}" "$best_both");" \
    "diff time against bsdiff: $(ratio "${diff_us[stepwright]}" "${diff_us[bsdiff]}")"
  echo "stepwright peak memory per byte of the larger input, files of 1 MB and more: ${ours_peak_per_byte}"
  if [ -n "$baseline" ]; then
    echo "against the baseline build: delta $(percent "${fwd[stepwright]}" "${fwd[before]}"), diff time" \
      "$(ratio "${diff_us[stepwright]}" "${diff_us[before]}"), files larger than before: $worse_files of $files"
    kind_ours[$kind]=$((${kind_ours[$kind]:-0} + fwd[stepwright]))
    kind_before[$kind]=$((${kind_before[$kind]:-0} + fwd[before]))
  fi
  echo -n "applier in process, $largest: "
  "$tool" diff "$old_tree/$largest" "$new_tree/$largest" "$out/largest.dlt" >/dev/null
  "$apply_bench" "$old_tree/$largest" "$out/largest.dlt"
  unset fwd rev diff_us apply_us peak_kb
done

if [ -n "$baseline" ]; then
  echo
  for kind in "${!kind_ours[@]}"; do
    echo "all $kind trees against the baseline build: ${kind_before[$kind]} -> ${kind_ours[$kind]} bytes," \
      "$(percent "${kind_ours[$kind]}" "${kind_before[$kind]}")"
  done
fi

if [ -n "${LARGE_MB:-}" ]; then
  # Bytes that do not compress and do not repeat, the same in both files
  # but for an insertion in the middle and a changed byte every 64 KB.
  large=$work/large
  mkdir -p "$large"
  if [ ! -f "$large/old-$LARGE_MB" ]; then
    rm -f "$large"/old-* "$large"/new-*
    head -c "$((LARGE_MB * 1000000))" /dev/urandom >"$large/old-$LARGE_MB"
    python3 - "$large/old-$LARGE_MB" "$large/new-$LARGE_MB" <<'EOF'
import sys
src, dst = sys.argv[1], sys.argv[2]
with open(src, "rb") as f, open(dst, "wb") as out:
    data = bytearray(f.read())
    for at in range(0, len(data), 65536):
        data[at] ^= 0x5A
    middle = len(data) // 2
    out.write(data[:middle])
    out.write(b"inserted " * 100000)
    out.write(data[middle:])
EOF
  fi
  old=$large/old-$LARGE_MB new=$large/new-$LARGE_MB
  report=$(mktemp)
  echo
  echo "== made-up pair of $LARGE_MB MB: $(size "$old") -> $(size "$new") bytes"
  if /usr/bin/time -o "$report" -f '%e %M' "$tool" diff "$old" "$new" "$large/delta" >"$large/diff.out" 2>&1; then
    read -r seconds kb <"$report"
    echo "stepwright diff ${seconds} s, $(size "$large/delta") delta bytes, peak $((kb / 1024)) MB," \
      "$(awk -v kb="$kb" -v n="$(size "$new")" 'BEGIN { printf "%.2f", kb * 1024 / n }') bytes per input byte"
  else
    echo "stepwright diff refused or failed: $(tail -n 1 "$large/diff.out")"
  fi
  rm -f "$report" "$large/delta"
fi
