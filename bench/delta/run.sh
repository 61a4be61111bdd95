#!/usr/bin/env bash
# Delta benchmark over release pairs nobody here wrote, fetched from the npm
# registry (needs the network; not part of CI). For each pair of trees it
# diffs and applies every file that changed, with stepwright-build and with
# xdelta3 (-9 -S djw), bsdiff and zstd (-19 --patch-from), and copies the
# changed files with cp as the floor, all in the same run, and prints:
#   - delta bytes over the changed files and the ratio to the best peer;
#   - the peers' forward and backward patches together, since one delta
#     stream of ours serves both directions;
#   - diff and apply times (ours: stepwright-build diff, which also proves
#     both directions, and apply, with the final size and CRC-32 check);
#   - the applier's own throughput against a plain copy (delta_apply_bench,
#     on the tree's largest changed file).
# Usage: bench/delta/run.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
work=${BENCH_WORK:-build-bench/delta}

pairs=(
  "prettier 3.3.2 3.3.3"
  "@esbuild/linux-x64 0.24.0 0.24.1"
  "@biomejs/cli-linux-x64 1.9.3 1.9.4"
)

for t in xdelta3 bsdiff bspatch zstd npm cmp; do
  command -v "$t" >/dev/null || { echo "run.sh needs $t" >&2; exit 1; }
done
if [ ! -x "$build/builder/stepwright-build" ] || [ ! -x "$build/bench/delta/delta_apply_bench" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTEPWRIGHT_BENCH=ON >/dev/null
fi
cmake --build "$build" --target stepwright-build delta_apply_bench >/dev/null
tool=$build/builder/stepwright-build
apply_bench=$build/bench/delta/delta_apply_bench
mkdir -p "$work"

now() { echo "${EPOCHREALTIME/./}"; }  # microseconds
# Runs a command quietly and adds its time to the variable named first.
timed() {
  local var=$1 t0
  shift
  t0=$(now)
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  printf -v "$var" '%d' $((${!var} + $(now) - t0))
}
size() { stat -c %s "$1"; }
secs() { awk -v us="$1" 'BEGIN { printf "%.2f", us / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2fx", a / b; else printf "-" }'; }

# Unpacks NAME@VERSION into $work/NAME-VERSION/package; prints that path.
fetch() {
  local dir=$work/${1//[@\/]/_}-$2
  if [ ! -d "$dir/package" ]; then
    mkdir -p "$dir"
    local tgz
    tgz=$(cd "$dir" && npm pack --silent "$1@$2" | tail -n 1)
    tar xzf "$dir/$tgz" -C "$dir"
  fi
  echo "$dir/package"
}

tools=(stepwright xdelta3 bsdiff zstd)
for pair in "${pairs[@]}"; do
  read -r name old_version new_version <<<"$pair"
  old_tree=$(fetch "$name" "$old_version")
  new_tree=$(fetch "$name" "$new_version")
  out=$work/out/${name//[@\/]/_}
  rm -rf "$out"
  mkdir -p "$out"

  declare -A fwd=() rev=() diff_us=() apply_us=()
  for t in "${tools[@]}"; do fwd[$t]=0 rev[$t]=0 diff_us[$t]=0 apply_us[$t]=0; done
  cp_us=0 files=0 changed_bytes=0 new_tree_bytes=0 largest="" largest_size=-1
  while IFS= read -r -d '' rel; do
    new=$new_tree/$rel
    new_tree_bytes=$((new_tree_bytes + $(size "$new")))
    old=$old_tree/$rel
    [ -f "$old" ] && ! cmp -s "$old" "$new" || continue
    files=$((files + 1))
    changed_bytes=$((changed_bytes + $(size "$new")))
    if (($(size "$new") > largest_size)); then largest=$rel largest_size=$(size "$new"); fi
    f=$out/$files

    timed 'diff_us[stepwright]' "$tool" diff "$old" "$new" "$f.dlt"
    timed 'apply_us[stepwright]' "$tool" apply "$old" "$f.dlt" "$f.sw"
    cmp -s "$f.sw" "$new" || { echo "stepwright apply differs: $rel" >&2; exit 1; }
    "$tool" revert "$new" "$f.dlt" "$f.swr" >/dev/null
    cmp -s "$f.swr" "$old" || { echo "stepwright revert differs: $rel" >&2; exit 1; }
    fwd[stepwright]=$((fwd[stepwright] + $(size "$f.dlt")))
    rev[stepwright]=0

    timed 'diff_us[xdelta3]' xdelta3 -9 -S djw -e -f -s "$old" "$new" "$f.xd"
    timed 'apply_us[xdelta3]' xdelta3 -d -f -s "$old" "$f.xd" "$f.xdo"
    xdelta3 -9 -S djw -e -f -s "$new" "$old" "$f.xdr"
    timed 'diff_us[bsdiff]' bsdiff "$old" "$new" "$f.bs"
    timed 'apply_us[bsdiff]' bspatch "$old" "$f.bso" "$f.bs"
    bsdiff "$new" "$old" "$f.bsr"
    timed 'diff_us[zstd]' zstd -q -19 -f --patch-from="$old" "$new" -o "$f.zs"
    timed 'apply_us[zstd]' zstd -q -d -f --patch-from="$old" "$f.zs" -o "$f.zso"
    zstd -q -19 -f --patch-from="$new" "$old" -o "$f.zsr" 2>/dev/null
    for o in xdo bso zso; do cmp -s "$f.$o" "$new" || { echo "$o differs: $rel" >&2; exit 1; }; done
    for t in xdelta3:xd bsdiff:bs zstd:zs; do
      fwd[${t%:*}]=$((fwd[${t%:*}] + $(size "$f.${t#*:}")))
      rev[${t%:*}]=$((rev[${t%:*}] + $(size "$f.${t#*:}r")))
    done
    timed cp_us cp "$new" "$f.cp"
    rm -f "$f.sw" "$f.swr" "$f.xdo" "$f.bso" "$f.zso" "$f.cp"
  done < <(cd "$new_tree" && find . -type f -printf '%P\0' | sort -z)

  best=${fwd[xdelta3]}
  for t in bsdiff zstd; do ((fwd[$t] < best)) && best=${fwd[$t]}; done
  best_both=$((fwd[xdelta3] + rev[xdelta3]))
  for t in bsdiff zstd; do ((fwd[$t] + rev[$t] < best_both)) && best_both=$((fwd[$t] + rev[$t])); done

  echo
  echo "== $name $old_version -> $new_version: $files changed files of $changed_bytes bytes; new tree $new_tree_bytes bytes"
  printf '%-11s %12s %9s %14s %9s %9s %9s\n' tool delta vs-best "fwd+back" vs-best "diff s" "apply s"
  for t in "${tools[@]}"; do
    both=$((fwd[$t] + rev[$t]))
    [ "$t" = stepwright ] && both=${fwd[$t]}
    printf '%-11s %12d %9s %14d %9s %9s %9s\n' "$t" "${fwd[$t]}" "$(ratio "${fwd[$t]}" "$best")" "$both" \
      "$(ratio "$both" "$best_both")" "$(secs "${diff_us[$t]}")" "$(secs "${apply_us[$t]}")"
  done
  printf '%-11s %12s %9s %14s %9s %9s %9s\n' cp "" "" "" "" "" "$(secs "$cp_us")"
  echo "(stepwright's delta is one stream for both directions: its fwd+back column repeats it)"
  echo -n "applier in process, $largest: "
  "$tool" diff "$old_tree/$largest" "$new_tree/$largest" "$out/largest.dlt" >/dev/null
  "$apply_bench" "$old_tree/$largest" "$out/largest.dlt"
  unset fwd rev diff_us apply_us
done
