#!/usr/bin/env bash
# Writes the seeds of the package_fuzz target (package/fuzz/seeds): packages
# built by stepwright-build from the small installation the target lays out
# (its kOld and kNew), with and without a template, each cut down to the
# package's own resources and string tables. Run from a build tree's
# programs: scripts/fuzz-seeds.sh [BUILD_DIR] (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
out=package/fuzz/seeds
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/old" "$work/new" "$work/templates" "$out"
printf 'the old release of A.DLL: a line of text\nthat changes in the middle\nand ends the same way\n' >"$work/old/A.DLL"
printf 'withdrawn in the new release\n' >"$work/old/GONE.TXT"
printf 'the same in both releases\n' >"$work/old/SAME.DAT"
printf 'the new release of A.DLL: a line of text\nthat changed in the middle, and grew\nand ends the same way\n' >"$work/new/A.DLL"
printf 'added by the new release\n' >"$work/new/NEW.TXT"
printf 'the same in both releases\n' >"$work/new/SAME.DAT"
printf 'a template for the data directory\n' >"$work/templates/A.TPL"

# The package's resources of an upgrade program as a bare archive, of even
# length for an upgrade or odd for a revert (the target's choice of the
# release it lays out), an archive comment of one byte making up the odd.
cut_down() {
  python3 - "$1" "$2" "$3" <<'PY'
import os, re, sys, zipfile
keep = re.compile(r"^(9/\d+|\d+/102[67]|5/\d+)$")
for comment in (b"", b"r"):
    with zipfile.ZipFile(sys.argv[1]) as src, zipfile.ZipFile(sys.argv[2], "w", zipfile.ZIP_STORED) as dst:
        for info in src.infolist():
            if keep.match(info.filename):
                dst.writestr(info.filename, src.read(info.filename))
        dst.comment = comment
    if os.path.getsize(sys.argv[2]) % 2 == (1 if sys.argv[3] == "revert" else 0):
        break
PY
}
for kind in plain templates; do
  args=(--old "$work/old" --new "$work/new" --old-label 1.0 --new-label 2.0 -q -f)
  [ "$kind" = templates ] && args+=(--templates "$work/templates")
  "$build/builder/stepwright-build" package "${args[@]}" --installer "$build/app/upvelta" -o "$work/pkg-$kind"
  cut_down "$work/pkg-$kind" "$out/upgrade-$kind" upgrade
  cut_down "$work/pkg-$kind" "$out/revert-$kind" revert
done
ls -l "$out"
