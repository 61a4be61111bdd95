#!/usr/bin/env bash
# Start-up time of the installer against a baseline installer, in one run:
# the example's package is built with each (same builder, same payload),
# the old release is laid out on a scratch drive, and each package is run
# with a scripted person who presses Close on the first page: start-up,
# the message table, the log, the running-product check, the integrity
# check of the whole file, discovery and the first page, then shut-down.
#
#   bench/installer_startup.sh BASELINE_UPVELTA [BUILD_DIR] [RUNS]
#
# Uses hyperfine when it is there, else a loop of RUNS (default 50) runs.
set -euo pipefail
baseline=$(realpath "$1")
build=$(realpath "${2:-build}")
runs=${3:-50}
cd "$(dirname "$0")/.."
. scripts/installation.sh

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
example=$build/example
install_release "$example/old" "$work/c"
mkdir -p "$work/c/TEMP" "$work/c/INSTALL"
printf '%s\n' 'expect-dialog 400' 'press 1025' >"$work/close.script"
for which in baseline current; do
  installer=$baseline
  [ $which = current ] && installer=$build/app/upvelta
  "$build/builder/stepwright-build" package --old "$example/old" --new "$example/new" \
    --templates "$example/templates" --old-label 4.1 --new-label 4.2 --installer "$installer" \
    -o "$work/c/INSTALL/$which.exe" >/dev/null
  printf '%-8s package %9d bytes (installer %d)\n' $which "$(stat -c %s "$work/c/INSTALL/$which.exe")" \
    "$(stat -c %s "$installer")"
done

# One run of a package with the Close script; fails unless the script ran.
cat >"$work/run.sh" <<EOF
#!/usr/bin/env bash
cd "$work/c/INSTALL" &&
  env -i TEMP='C:\\TEMP' PATH='C:\\VELTA' OS2_DRIVES="C=$work/c" OS2_DISPLAY="script:$work/close.script" \\
    OS2_TRANSCRIPT="$work/\$1.transcript" "./\$1.exe" && grep -q '^script complete' "$work/\$1.transcript"
EOF
chmod +x "$work/run.sh"
for which in baseline current; do "$work/run.sh" $which || { echo "the $which package did not close"; exit 1; }; done

if command -v hyperfine >/dev/null; then
  hyperfine -N --warmup 5 --runs "$runs" -n baseline "$work/run.sh baseline" -n current "$work/run.sh current"
else
  for which in baseline current; do
    start=$(date +%s%N)
    for ((i = 0; i < runs; i++)); do "$work/run.sh" $which; done
    end=$(date +%s%N)
    awk -v w=$which -v ns=$((end - start)) -v n="$runs" 'BEGIN { printf "%-8s %.2f ms a run\n", w, ns / n / 1e6 }'
  done
fi
