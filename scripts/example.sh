#!/usr/bin/env bash
# The main job on the shipped example: builds the tools and the example
# product, builds the example's upgrade package, lays out the old release
# on a scratch drive C, and runs the package there: in this terminal for
# the person at it when standard input and output are a terminal, else
# with a scripted person who presses Next to the end and whose pages are
# shown afterwards; then runs the same package again to revert, checks both
# results file by file against the two releases, and shows UPGRADE.LOG.
# Before each run `stepwright-build check` says what the package would do.
# The last line gives the verdict of the upgrade and of the revert.
set -euo pipefail
cd "$(dirname "$0")/.."

upgrade=untried revert=untried
work=$(mktemp -d)
verdict() {
  local status=$?
  rm -rf "$work"
  echo
  echo "example: upgrade 4.1 -> 4.2 $upgrade, revert 4.2 -> 4.1 $revert$([ $status = 0 ] || echo " (exit status $status)")"
}
trap verdict EXIT

./scripts/setup.sh
# Configuring says little unless it fails; the build shows its progress
# (a minute or so the first time) and its errors.
echo "== Building the tools and the example product (build/)"
if ! cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$work/configure.log" 2>&1; then
  cat "$work/configure.log"
  echo "-- Configuring the build failed"
  exit 1
fi
cmake --build build -j "$(nproc)" --target stepwright-build upvelta upvelta_resources example_product ||
  { echo "-- The build failed"; exit 1; }
builder=build/builder/stepwright-build
example=build/example
source scripts/installation.sh

drive=$work/c
mkdir -p "$drive/TEMP" "$drive/INSTALL"

echo
echo "== Building the package (release 4.1 -> 4.2)"
"$builder" package --old "$example/old" --new "$example/new" --templates "$example/templates" \
  --old-label 4.1 --new-label 4.2 --installer build/app/upvelta -o "$drive/INSTALL/UPVELTA.EXE"
install_release "$example/old" "$drive"

# What the package would do to C:\VELTA, without changing it: the head of
# check's table and its verdict.
check() {
  local table
  table=$(OS2_DRIVES="C=$drive" "$builder" check "$drive/INSTALL/UPVELTA.EXE" "$drive/VELTA") ||
    { echo "$table"; return 1; }
  sed -n '2,4p;$p' <<<"$table"
}

# At a terminal the person works the wizard there; otherwise the scripted
# person: Next on the directories, Next on the identified release, Close on
# the finished page.
at_terminal=false
[ -t 0 ] && [ -t 1 ] && at_terminal=true

run() {  # run NAME EXPECTED-STATUS-TEXT EXPECTED-LOG-LINE
  if $at_terminal; then
    echo "-- The wizard opens in this terminal: Next (N) on each page, Close (C) on the last"
    (cd "$drive/INSTALL" && env -u OS2_DISPLAY -u OS2_TRANSCRIPT OS2_DRIVES="C=$drive" TEMP='C:\TEMP' PATH='C:\VELTA' \
      ./UPVELTA.EXE)
    grep -qF "${3:?}" "$drive/VELTA/UPGRADE.LOG" || { echo "-- The wizard was closed before the end"; exit 1; }
    echo "-- The wizard ended: $2"
    return
  fi
  next_next_close "$work/$1.script" "Identified Release" "$2"
  local complete=true
  scripted_run "$drive" "$work/$1" env TEMP='C:\TEMP' PATH='C:\VELTA' || complete=false
  echo "-- What the person saw"
  cat "$work/$1.transcript"
  $complete
}

# The program directory against a release: every file exact, and nothing
# else but the log and the backups an upgrade keeps.
same_as() { release_differences "$1" "$drive/VELTA"; }

echo
echo "== Checking the package against C:\\VELTA"
check
echo
echo "== Upgrading the installation in C:\\VELTA"
upgrade=failed
run upgrade "Congratulations, you have successfully upgraded this product." "Velta has been successfully upgraded."
same_as "$example/new"
upgrade="passed (file for file)"
echo "-- C:\\VELTA is release 4.2, file for file; templates in C:\\VELTA\\DATA: $(ls "$drive/VELTA/DATA" | tr '\n' ' ')"

echo
echo "== Checking the package against C:\\VELTA again"
check
echo
echo "== Reverting with the same package"
revert=failed
run revert "Congratulations, you have successfully reverted this product." "Velta has been successfully reverted."
same_as "$example/old"
revert="passed (file for file)"
echo "-- C:\\VELTA is release 4.1 again, file for file"

echo
echo "== C:\\VELTA\\UPGRADE.LOG (both runs)"
cat "$drive/VELTA/UPGRADE.LOG"
