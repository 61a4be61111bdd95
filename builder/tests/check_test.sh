#!/usr/bin/env bash
# `stepwright-build check` against the real installer on the same
# installations: for each one, check's verdict, then the installer run
# there (nouser, a scripted person who presses Next on the directories and
# Close at the end), whose UPGRADE.LOG says what it did.  They must agree,
# on the example both ways and on a generated pair both ways, and check
# must leave every file as it was.
#
#   check_test.sh UPVELTA BUILDER EXAMPLE_DIR
set -uo pipefail

UPVELTA=$(realpath "$1")
BUILDER=$(realpath "$2")
EXAMPLE=$(realpath "$3")
. "$(dirname "$0")/../../scripts/installation.sh"

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# Set by check_verdict and installer_verdict (not in subshells, so that a
# failure counts).
CHECK_OUT=
SAID=
DID=
# The person at the screen: Next on the directories, Close at the end.
PERSON='press 1002\npress 1025'

# A drive C with the package in C:\INSTALL and nothing installed.
new_drive() {  # NAME OLD NEW
  DRIVE=$WORK/$1
  VELTA=$DRIVE/VELTA
  mkdir -p "$DRIVE/INSTALL" "$DRIVE/TEMP"
  SOURCE_DATE_EPOCH=1772719629 "$BUILDER" package -q --old "$2" --new "$3" --old-label 4.1 --new-label 4.2 --installer "$UPVELTA" \
    -o "$DRIVE/INSTALL/UPVELTA.EXE" || fail "$1: the package was not built"
}

# Every file under the drive with its size, date, mode and contents; not
# C:\TEMP, where the installer keeps its working log (and leaves it when it
# ends before it knows the program directory).
snapshot() {
  (cd "$DRIVE" && find . -path ./TEMP -prune -o -type f -printf '%p %s %T@ %m\n' | sort &&
    find . -path ./TEMP -prune -o -type f -print0 | xargs -0 md5sum | sort)
}

# check's verdict (its JSON's "verdict") into SAID, with its exit status
# matching it; nothing changes.
check_verdict() {  # EXTRA-ENV...
  local before status
  before=$(snapshot)
  CHECK_OUT=$(env OS2_DRIVES="C=$DRIVE" "$@" "$BUILDER" check --json "$DRIVE/INSTALL/UPVELTA.EXE" "$VELTA")
  status=$?
  [ "$before" = "$(snapshot)" ] || fail "check changed the installation"
  SAID=$(sed -n 's/^  "verdict": "\(.*\)",$/\1/p' <<<"$CHECK_OUT")
  case "$SAID:$status" in upgrade:0 | revert:0 | refuse:1) ;; *) fail "check said $SAID with status $status" ;; esac
}

# What the installer did, into DID: upgrade, revert or refuse (and then it
# must have left the installation as it was).
installer_verdict() {  # EXTRA-ENV...
  local before
  rm -f "$VELTA/UPGRADE.LOG"
  before=$(snapshot)
  printf '%b\n' "$PERSON" >"$WORK/person.script"
  (cd "$DRIVE/INSTALL" && env "$@" TEMP='C:\TEMP' PATH='C:\VELTA' OS2_DRIVES="C=$DRIVE" \
    OS2_DISPLAY="script:$WORK/person.script" OS2_TRANSCRIPT="$WORK/person.transcript" ./UPVELTA.EXE nouser)
  grep -q '^script complete' "$WORK/person.transcript" || fail "the person's script did not run to its end"
  if grep -sqxF 'Velta has been successfully upgraded.' "$VELTA/UPGRADE.LOG"; then
    DID=upgrade
  elif grep -sqxF 'Velta has been successfully reverted.' "$VELTA/UPGRADE.LOG"; then
    DID=revert
  else
    DID=refuse
    rm -f "$VELTA/UPGRADE.LOG"
    [ "$before" = "$(snapshot)" ] || fail "the installer refused but changed the installation"
  fi
}

# check, then the installer, on the installation as it stands.
agree() {  # NAME EXPECTED EXTRA-ENV...
  local name=$1 expected=$2
  shift 2
  check_verdict "$@"
  installer_verdict "$@"
  if [ "$SAID" != "$expected" ] || [ "$DID" != "$expected" ]; then
    fail "$name: expected $expected; check said $SAID, the installer did $DID"
    echo "$CHECK_OUT"
  else
    echo "ok: $name: $expected"
  fi
}

reason_has() {  # NAME TEXT: check's reasons name TEXT
  grep -qF -- "$2" <<<"$CHECK_OUT" || { fail "$1: check does not say: $2"; echo "$CHECK_OUT"; }
}

# Puts a copy of FROM at TO with byte OFFSET set to CHAR (none: unchanged),
# through a new file moved over TO: a program that has just ended can keep
# its executable busy for a moment while another process reads its
# mappings, and writing into a busy executable fails.
put_copy() {
  local from=$1 to=$2 offset=${3:-} char=${4:-}
  cp -p "$from" "$to.new"
  [ -z "$offset" ] || printf '%s' "$char" | dd of="$to.new" bs=1 seek="$offset" conv=notrunc status=none
  mv -f "$to.new" "$to"
}

# ---- The example: upgrade, then revert, each as the installer does it.
new_drive example "$EXAMPLE/old" "$EXAMPLE/new"
install_release "$EXAMPLE/old" "$DRIVE"
agree "example, release 4.1 installed" upgrade
# Line 3 of the customer's log: the time the package was made.
line3=$(sed -n 3p "$VELTA/UPGRADE.LOG")
[ "$line3" = "Executable created 14:07:09 Mar  5 2026 for 4.1 -> 4.2." ] || fail "line 3 of the log: $line3"
agree "example, upgraded to 4.2" revert
release_differences "$EXAMPLE/old" "$VELTA" >/dev/null || fail "the example did not come back to 4.1"

# Too little space: one KB less than the package asks for, in both.
needed=$("$BUILDER" check --json "$DRIVE/INSTALL/UPVELTA.EXE" "$VELTA" | sed -n 's/^  "needed_kb": \([0-9]*\),$/\1/p')
agree "example, too little space" refuse OS2_FREE="C=$((needed - 1))"
reason_has "too little space" "not enough free space: the package needs"
agree "example, exactly the space needed" upgrade OS2_FREE="C=$needed"
agree "example, back to 4.1" revert

# A damaged file: the release is identified, the verification fails.
put_copy "$EXAMPLE/old/VELTA.EXE" "$VELTA/VELTA.EXE" 100 X
agree "example, a damaged file" refuse
reason_has "a damaged file" "verification fails: File VELTA.EXE failed checksum."
put_copy "$EXAMPLE/old/VELTA.EXE" "$VELTA/VELTA.EXE"

# A damaged package: the integrity check stops the installer (the person
# presses Cancel there), and check says why.
cp "$DRIVE/INSTALL/UPVELTA.EXE" "$WORK/good.exe"
size=$(stat -c %s "$DRIVE/INSTALL/UPVELTA.EXE")
put_copy "$WORK/good.exe" "$DRIVE/INSTALL/UPVELTA.EXE" $((size - 20000)) Z
PERSON='press 1025'
agree "example, a damaged package" refuse
PERSON='press 1002\npress 1025'
reason_has "a damaged package" "the package is damaged: the sum stored in it does not match"
put_copy "$WORK/good.exe" "$DRIVE/INSTALL/UPVELTA.EXE"

# Quiet: nothing but the exit status; a program without a package refused.
[ -z "$(OS2_DRIVES="C=$DRIVE" "$BUILDER" check -q "$DRIVE/INSTALL/UPVELTA.EXE" "$VELTA")" ] || fail "check -q printed"
CHECK_OUT=$("$BUILDER" check "$UPVELTA" "$VELTA")
[ $? = 1 ] || fail "the bare installer was not refused"
reason_has "the bare installer" "the package has no version resource"

# A file in use by another process (a lock held on it).
exec 9<"$VELTA/VLTCORE.DLL"
flock -s 9
agree "example, a file in use" refuse
reason_has "a file in use" "The file VLTCORE.DLL is missing or in use by another process."
exec 9<&-

# The product running (a renamed sleep on the drive stands for it): the
# installer would wait for it, and check says so.
cp /bin/sleep "$DRIVE/TEMP/ZIROVE"
"$DRIVE/TEMP/ZIROVE" 30 &
product=$!
check_verdict
kill "$product"
wait "$product" 2>/dev/null
grep -qF '"warnings": ["the product is running' <<<"$CHECK_OUT" || fail "the running product: no warning"

# A file missing: passed over by both, and check warns of it.
mv "$VELTA/VELTA.HLP" "$WORK/VELTA.HLP"
check_verdict
[ "$SAID" = upgrade ] || fail "a missing file: check said $SAID"
grep -qF "VELTA.HLP is missing: the run passes it over" <<<"$CHECK_OUT" || fail "a missing file: no warning"
mv "$WORK/VELTA.HLP" "$VELTA/VELTA.HLP"

# A backup in the way of the upgrade's.
cp "$EXAMPLE/old/SPLASH.BMP" "$VELTA/SPLASH018.ZQV"
agree "example, a backup in the way" refuse
reason_has "a backup in the way" "backing up SPLASH.BMP to SPLASH018.ZQV would fail"
rm "$VELTA/SPLASH018.ZQV"

# The new release installed by hand: no backups for a revert.
new_drive missing-backup "$EXAMPLE/old" "$EXAMPLE/new"
install_release "$EXAMPLE/new" "$DRIVE"
agree "example, 4.2 installed without backups" refuse
reason_has "missing backup" "no backup SPLASH018.ZQV of SPLASH.BMP"

# Neither release: every file foreign.
new_drive foreign "$EXAMPLE/old" "$EXAMPLE/new"
install_release "$EXAMPLE/old" "$DRIVE"
for f in "$VELTA"/*; do [ -f "$f" ] && echo foreign >>"$f"; done
agree "example, neither release" refuse
reason_has "neither release" "neither release is installed"

# ---- A generated pair: text files edited, one rewritten, one dropped, one added.
gen() {  # FILE SEED LINES
  awk -v s="$2" -v n="$3" 'BEGIN { srand(s); for (k = 0; k < n; k++) printf "%d line %d\n", int(rand() * 1e6), k }' >"$1"
}
mkdir -p "$WORK/gen/old" "$WORK/gen/new"
for i in 1 2 3 4 5 6 7 8; do gen "$WORK/gen/old/F$i.DAT" "$i" 3000; done
gen "$WORK/gen/old/VELTA.EXE" 99 5000
cp -p "$WORK/gen/old"/* "$WORK/gen/new/"
for i in 1 2 3; do sed -i "$((i * 100))s/.*/edited in the new release/" "$WORK/gen/new/F$i.DAT"; done
gen "$WORK/gen/new/F4.DAT" 444 3000
rm "$WORK/gen/new/F5.DAT"
gen "$WORK/gen/new/ADDED.DAT" 555 200
new_drive generated "$WORK/gen/old" "$WORK/gen/new"
install_release "$WORK/gen/old" "$DRIVE"
agree "generated, old installed" upgrade
release_differences "$WORK/gen/new" "$VELTA" >/dev/null || fail "the generated pair did not upgrade"
agree "generated, new installed" revert
release_differences "$WORK/gen/old" "$VELTA" >/dev/null || fail "the generated pair did not revert"

# The table for a person names the verdict on its last line.
table=$("$BUILDER" check "$DRIVE/INSTALL/UPVELTA.EXE" "$VELTA")
[ "$(tail -n 1 <<<"$table")" = "verdict    would upgrade 4.1 to 4.2" ] || fail "the table ends: $(tail -n 1 <<<"$table")"

[ "$failures" = 0 ] && echo "check agrees with the installer" || exit 1
