#!/usr/bin/env bash
# The real program in a real terminal: a package built with
# stepwright-build package, an installation on a scratch drive C
# (OS2_DRIVES), and upvelta run in a tmux pane of 100 x 32, worked with
# send-keys and read with capture-pane.  Screens that stand only for a
# moment (the integrity check, the run's last picture) are read back from
# the program's output (tmux_harness.sh).
#
#   terminal_test.sh UPVELTA BUILDER EXAMPLE_DIR SCENARIO
#
# Scenarios: upgrade, revert, invalid-directory, close-during-run,
# failed-run, small-pane.
# Exit 77 (skipped) without tmux.
set -uo pipefail

UPVELTA=$(realpath "$1")
BUILDER=$(realpath "$2")
EXAMPLE=$(realpath "$3")
SCENARIO=$4
. "$(dirname "$0")/../display/tests/tmux_harness.sh"
. "$(dirname "$0")/../scripts/installation.sh"
tui_require_tmux

COLS=100
ROWS=32
DRIVE="$TUI_DIR/c"
VELTA="$DRIVE/VELTA"

# The package of two release trees, on drive C as C:\INSTALL\UPVELTA.EXE.
make_package() {  # OLD NEW TEMPLATES|"" OLD-LABEL NEW-LABEL
  local templates=()
  [ -n "$3" ] && templates=(--templates "$3")
  mkdir -p "$DRIVE/INSTALL" "$DRIVE/TEMP"
  "$BUILDER" package --old "$1" --new "$2" "${templates[@]}" --old-label "$4" --new-label "$5" \
    --installer "$UPVELTA" -o "$DRIVE/INSTALL/UPVELTA.EXE" >"$TUI_DIR/build.out" 2>&1 ||
    tui_fail "the package was not built: $(cat "$TUI_DIR/build.out")"
}

# The settings the program runs with, for a person at the terminal or
# (with OS2_DISPLAY set) for a scripted one; C:\VELTA, where a release is
# installed, is on PATH.
program_env=("${TUI_CLEAN_ENV[@]}" TERM=screen-256color OS2_DRIVES="C=$DRIVE" TEMP='C:\TEMP' PATH='C:\VELTA')

start_program() {
  cd "$DRIVE/INSTALL" || tui_fail "no C:\\INSTALL"
  tui_start $COLS $ROWS "${program_env[@]}" ./UPVELTA.EXE "$@"
}

# C:\VELTA against a release: every file exact, and nothing else but the
# log, the backups an upgrade keeps and the data directory.
expect_release() {
  local differences
  differences=$(release_differences "$1" "$VELTA") || tui_fail "C:\\VELTA is not $1:"$'\n'"$differences"
}

log_has() { grep -qxF -- "$1" "$VELTA/UPGRADE.LOG" || tui_fail "UPGRADE.LOG has no line: $1"; }
log_has_not() { ! grep -qF -- "$1" "$VELTA/UPGRADE.LOG" || tui_fail "UPGRADE.LOG has: $1"; }

expect_in() {  # SCREEN TEXT...: the screen shows every TEXT
  local screen=$1 text
  shift
  for text in "$@"; do
    grep -qF -- "$text" <<<"$screen" || { echo "$screen" >&2; tui_fail "that screen does not show: $text"; }
  done
}
expect_not_in() {
  local screen=$1 text
  shift
  for text in "$@"; do
    ! grep -qF -- "$text" <<<"$screen" || { echo "$screen" >&2; tui_fail "that screen shows: $text"; }
  done
}
count_in() { grep -oF -- "$2" <<<"$1" | wc -l; }

# The first thing on screen: the integrity check, with its message and
# gauge and no button.
expect_check_dialog() {
  local first
  first=$(tui_replay 1)
  expect_in "$first" "Verifying application integrity." "Please wait." "%"
  expect_not_in "$first" "Cancel" "Stepwright"
}

# The directories page, as the program shows it at the start.
expect_first_page() {  # TITLE
  tui_wait "Welcome to the Quarn Velta Stepwright."
  tui_expect "$1"
  tui_expect "Velta program files have been found in:"
  tui_expect "│  C:\\VELTA   "
  tui_expect "and Velta data files have been found in:"
  tui_expect "│  C:\\VELTA\\DATA   "
  # Wrapped where the template's width ends.
  tui_expect "Press Next to begin upgrading Velta, press Close"
  tui_expect "│  to exit Installer.  "
  tui_expect "<#>     ( Back )  [>Next<]    [ Close ]"
  tui_expect "v3.1"
  tui_expect_not "%"
  tui_expect_not "Current file:"
}

# The verified page: the status with both labels, the current-file gauge
# full after the verification, Back and Next enabled, no first-page items.
expect_verified_page() {  # FIRST-LINE SECOND-LINE
  tui_wait "$1"
  tui_expect "$2"
  [ "$(tui_screen | grep -c '100%')" = 1 ] || tui_fail "the current-file gauge should read 100%"
  tui_expect "<#>     [ Back ]  [>Next<]    [ Close ]"
  tui_expect_not "Welcome to the Quarn Velta Stepwright."
  tui_expect_not "C:\\VELTA"
  tui_expect_not "Total:"
}

# The finished page: the status, no gauge or label, only Close, which has
# the focus.
expect_finished_page() {  # FIRST-LINE
  tui_wait "$1"
  tui_expect "│  this product.  "
  tui_expect "<#>     ( Back )  ( Next )    [>Close<]"
  tui_expect_not "%"
  tui_expect_not "Current file:"
  tui_expect_not "Total:"
}

# The last file the last run took, from the log: its last "Upgrading" or
# "Reverting" line before the commit's renames.
last_run_file() {  # VERB
  awk -v verb="$1" '/^Verified Release /{name = ""; run = 1}
    run && /^\tRenamed /{run = 0}
    run && index($0, "\t" verb " ") == 1 {name = substr($0, length(verb) + 3); sub(/\.\.\.$/, "", name)}
    END {print name}' "$VELTA/UPGRADE.LOG"
}

# The run's last picture: both gauges full, the last file named.  It is
# the last such picture before the next page's first (at most a few
# before: the template step resets the current-file gauge at its start,
# before its page is drawn).
expect_last_run_picture() {  # PICTURES STATUS FILE NEXT-PAGE-TEXT...
  local pictures=$1 status=$2 file=$3 next n screen
  shift 3
  next=$(tui_first_showing "$pictures" "$@") || exit 1
  for ((n = next - 1; n > 0 && n >= next - 3; n--)); do
    screen=$(tui_replay "$n")
    if grep -qF "Current file: $file" <<<"$screen" && [ "$(count_in "$screen" 100%)" = 2 ]; then
      expect_in "$screen" "│  $status  " "Total:" "( Back )  ( Next )    [>Close<]"
      return 0
    fi
  done
  echo "$screen" >&2
  tui_fail "the run did not end with both gauges at 100% and $file named"
}

end_with_close() {  # KEY (c)
  tui_send "${1:-c}"
  tui_wait_exit
  [ "$TUI_STATUS" = 0 ] || tui_fail "exit status $TUI_STATUS"
  tui_expect_restored
}

# After the end, on the normal screen: the one line on what became of the
# installation, and the log it names.
expect_last_line() {  # TEXT [LOG]
  local lines log=${2:-'C:\VELTA\UPGRADE.LOG'}
  lines=$(tui_screen | grep -F "; the log is ") || tui_fail "no line after the end"
  [ "$(wc -l <<<"$lines")" = 1 ] || tui_fail "more than one line after the end:"$'\n'"$lines"
  [ "$lines" = "$1; the log is $log." ] || tui_fail "the line after the end is: $lines"
}

# Upgrades the example's installation with a scripted person, as the
# starting point of a revert.
scripted_upgrade() {
  next_next_close "$TUI_DIR/upgrade.script" "Identified Release 4.1." \
    "Congratulations, you have successfully upgraded this product."
  scripted_run "$DRIVE" "$TUI_DIR/upgrade" "${program_env[@]}" </dev/null >"$TUI_DIR/upgrade.out" 2>&1 ||
    tui_fail "the scripted upgrade failed: $(cat "$TUI_DIR/upgrade.transcript")"
  # The line after the end is for a person at a terminal only.
  ! grep -q "has been upgraded" "$TUI_DIR/upgrade.transcript" "$TUI_DIR/upgrade.out" ||
    tui_fail "a scripted run printed the line after the end"
}

case "$SCENARIO" in
upgrade)
  make_package "$EXAMPLE/old" "$EXAMPLE/new" "$EXAMPLE/templates" 4.1 4.2
  install_release "$EXAMPLE/old" "$DRIVE"
  start_program
  expect_first_page "Stepwright 4.1 -> 4.2"
  expect_check_dialog
  first_page=$(tui_pictures)
  tui_send n
  expect_verified_page "Identified Release 4.1. Press Next to begin" "│  upgrading to Release 4.2  "
  # Identification and verification read no keys; before they start, the
  # page stands whole: its status, neither Back nor Next enabled, the focus
  # gone on to Close, no gauge yet and none of the directories.
  identifying=$(tui_replay $((first_page + 1)))
  expect_in "$identifying" "│  Identifying the installed release of Velta.  " "<#>     ( Back )  ( Next )    [>Close<]"
  expect_not_in "$identifying" "%" "Welcome to the Quarn Velta Stepwright." "C:\\VELTA"
  # Once Next is enabled again the focus is back on it.
  tui_expect_one_focus
  tui_send n
  expect_finished_page "Congratulations, you have successfully upgraded"
  finished=$(tui_pictures)
  # Enter presses the focused Close.
  end_with_close Enter
  expect_last_line "Velta has been upgraded to Release 4.2"
  # What stood on the screen while the run and the template step worked.
  expect_last_run_picture "$finished" "Upgrading Velta..." "$(last_run_file Upgrading)" "Upgrading Templates..." \
    "Congratulations"
  # The run disables Next before its first file: the focus shows on Close
  # from the run's first gauge on, before the run first reads its queue
  # (which names the first file).
  run_start=$(tui_first_showing $((finished - 1)) "Current file:") || exit 1
  first_file=$(awk '/^Verified Release /{run = 1} run && /^\tUpgrading /{sub(/^\tUpgrading /, ""); sub(/\.\.\.$/, ""); print; exit}' \
    "$VELTA/UPGRADE.LOG")
  for ((n = run_start; n < run_start + 10; n++)); do
    screen=$(tui_replay "$n")
    grep -qF "Current file: $first_file" <<<"$screen" && break
  done
  expect_in "$screen" "Current file: $first_file"
  expect_in "$(tui_replay $((n - 1)))" "│  Upgrading Velta...  " "( Back )  ( Next )    [>Close<]"
  templates=$(tui_replay_before "$finished" "Congratulations")
  expect_in "$templates" "│  Upgrading Templates...  " "Current file: LETTER.TPL" "100%" "( Back )  ( Next )    [>Close<]"
  expect_not_in "$templates" "Total:"
  expect_release "$EXAMPLE/new"
  for t in "$EXAMPLE"/templates/*; do
    cmp -s "$t" "$VELTA/DATA/$(basename "$t")" || tui_fail "template $(basename "$t") not written"
  done
  log_has "Verified Release 4.1."
  log_has "The templates have been successfully upgraded."
  log_has "Velta has been successfully upgraded."
  ;;

revert)
  make_package "$EXAMPLE/old" "$EXAMPLE/new" "$EXAMPLE/templates" 4.1 4.2
  install_release "$EXAMPLE/old" "$DRIVE"
  scripted_upgrade
  expect_release "$EXAMPLE/new"
  start_program
  expect_first_page "Stepwright 4.1 -> 4.2"
  tui_send n
  expect_verified_page "Identified Release 4.2. Press Next to begin" "│  reverting to Release 4.1  "
  tui_send n
  expect_finished_page "Congratulations, you have successfully reverted"
  finished=$(tui_pictures)
  end_with_close
  expect_last_line "Velta has been reverted to Release 4.1"
  # No templates on the way back: the run's page leads to the finished one.
  expect_last_run_picture "$finished" "Reverting Velta..." "$(last_run_file Reverting)" "Congratulations"
  expect_release "$EXAMPLE/old"
  log_has "Verified Release 4.2."
  log_has "Velta has been successfully reverted."
  ;;

invalid-directory)
  make_package "$EXAMPLE/old" "$EXAMPLE/new" "$EXAMPLE/templates" 4.1 4.2
  install_release "$EXAMPLE/old" "$DRIVE"
  start_program
  expect_first_page "Stepwright 4.1 -> 4.2"
  # Into the program directory's field (Next, Close, then the field) and
  # "C:\VELTA" becomes "C:\NOSUCH".
  tui_send Tab Tab End BSpace BSpace BSpace BSpace BSpace
  tui_type "NOSUCH"
  tui_wait "│  C:\\NOSUCH   "
  tui_send M-n
  tui_wait "Invalid Program directory"
  tui_expect "(x) Invalid Program directory"
  tui_expect "│          Stepwright           │"
  tui_expect "[>OK<]"
  # The box has the keyboard; Next beneath shows no focus.
  tui_expect_one_focus
  tui_send Enter
  tui_wait_gone "Invalid Program directory"
  # The page and its state stay; the focus is back in the field.
  tui_expect "Welcome to the Quarn Velta Stepwright."
  tui_expect "│  C:\\NOSUCH   "
  tui_expect "<#>     ( Back )  [ Next ]    [ Close ]"
  [ "$(tui_query '#{cursor_flag}')" = 1 ] || tui_fail "no cursor in the program directory's field"
  # Escape is the dialog's cancel command, which the wizard leaves alone:
  # the page still takes the keys that follow.
  tui_send Escape
  sleep 0.3
  # A directory that exists but holds no release: the status, four lines
  # in a text three and a bit cells high, each line whole in its own row.
  tui_send BSpace BSpace BSpace BSpace BSpace BSpace
  tui_type "INSTALL"
  tui_wait "│  C:\\INSTALL   "
  tui_send M-n
  tui_wait "Installer did not find the correct version of Velta"
  tui_expect "│  Installer did not find the correct version of Velta │"
  tui_expect "│  in C:\\INSTALL.  Please check to ensure this is the  │"
  tui_expect "│  correct directory. See the file UPGRADE.LOG for     │"
  tui_expect "│  more information.                                   │"
  # Next stays disabled: the focus that went on to Close stays there.
  tui_expect "<#>     [ Back ]  ( Next )    [>Close<]"
  # Back to the directories as they were left; from Next: Close, then the field.
  tui_send M-b
  tui_wait "Welcome to the Quarn Velta Stepwright."
  tui_expect "│  C:\\INSTALL   "
  # Back is disabled on this page: the focus has moved on to Next.
  tui_expect "<#>     ( Back )  [>Next<]    [ Close ]"
  tui_send Tab Tab End BSpace BSpace BSpace BSpace BSpace BSpace BSpace
  tui_type "velta"
  tui_wait "│  C:\\velta   "
  # Next and Close at once: identification and verification read no keys,
  # so Close waits for the program's next look at its queue, after the
  # work, whose page is drawn before the program ends.
  tui_send M-n c
  tui_wait_exit
  [ "$TUI_STATUS" = 0 ] || tui_fail "exit status $TUI_STATUS"
  tui_expect_restored
  verified=$(tui_replay_last "Identified Release 4.1. Press Next to begin")
  expect_in "$verified" "│  upgrading to Release 4.2  " "<#>     [ Back ]  [>Next<]    [ Close ]"
  # The log is in the program directory as the person typed it.
  expect_last_line "Velta has been left unchanged" 'C:\velta\UPGRADE.LOG'
  # The directory as the person typed it (the layer finds it without
  # case); nothing changed.
  log_has "Using Velta program directory C:\\INSTALL"
  log_has "Unable to identify release."
  log_has "Using Velta program directory C:\\velta"
  log_has "Verified Release 4.1."
  log_has_not "C:\\NOSUCH"
  expect_release "$EXAMPLE/old"
  ;;

close-during-run)
  # A product of 80 files of 300 KB, each changed in one place: a run long
  # enough that a key typed with Next comes while it works.
  mkdir -p "$TUI_DIR/old" "$TUI_DIR/new"
  for i in $(seq 1 80); do
    name=$(printf 'FILE%03d.DAT' "$i")
    head -c 300000 /dev/urandom >"$TUI_DIR/old/$name"
    cp "$TUI_DIR/old/$name" "$TUI_DIR/new/$name"
    printf 'release 2' | dd of="$TUI_DIR/new/$name" bs=1 seek=$((i * 3001)) conv=notrunc status=none
  done
  head -c 5000 /dev/urandom >"$TUI_DIR/old/VELTA.EXE"
  { cat "$TUI_DIR/old/VELTA.EXE"; echo "release 2"; } >"$TUI_DIR/new/VELTA.EXE"
  make_package "$TUI_DIR/old" "$TUI_DIR/new" "" 1.0 2.0
  install_release "$TUI_DIR/old" "$DRIVE"
  start_program
  expect_first_page "Stepwright 1.0 -> 2.0"
  tui_send n
  expect_verified_page "Identified Release 1.0. Press Next to begin" "│  upgrading to Release 2.0  "
  # Next, and Close at once: the run reads Close when it first looks at its
  # queue; the dialog goes, the run goes on to its end.
  tui_send n c
  tui_wait_exit 60
  [ "$TUI_STATUS" = 0 ] || tui_fail "exit status $TUI_STATUS"
  tui_expect_restored
  expect_last_line "Velta has been upgraded to Release 2.0"
  run=$(tui_replay_last "Upgrading Velta...")
  expect_in "$run" "Current file: " "Total:" "( Back )  ( Next )    [>Close<]"
  expect_release "$TUI_DIR/new"
  for f in "$TUI_DIR"/new/*; do
    log_has $'\t'"Upgrading $(basename "$f")..."
  done
  [ "$(grep -c $'^\tRenamed UPTMP' "$VELTA/UPGRADE.LOG")" = 81 ] || tui_fail "not every file was committed"
  log_has_not "successfully"
  ;;

failed-run)
  # A file changed by hand after the verification: its rebuild does not
  # check, the run stops and puts back what it did.
  make_package "$EXAMPLE/old" "$EXAMPLE/new" "$EXAMPLE/templates" 4.1 4.2
  install_release "$EXAMPLE/old" "$DRIVE"
  start_program
  expect_first_page "Stepwright 4.1 -> 4.2"
  tui_send n
  expect_verified_page "Identified Release 4.1. Press Next to begin" "│  upgrading to Release 4.2  "
  printf 'x' >>"$VELTA/VELTA.EXE"
  tui_send n
  tui_wait "│  Failed to upgrade Velta.  See the file UPGRADE.LOG  │"
  tui_expect "<#>     ( Back )  ( Next )    [>Close<]"
  tui_expect_not "Total:"
  end_with_close Enter
  expect_last_line "The upgrade of Velta to Release 4.2 failed"
  log_has_not "Velta has been successfully upgraded."
  ;;

small-pane)
  make_package "$EXAMPLE/old" "$EXAMPLE/new" "$EXAMPLE/templates" 4.1 4.2
  install_release "$EXAMPLE/old" "$DRIVE"
  COLS=40 ROWS=20 start_program
  # One notice in the middle, of the size needed and the size there is,
  # and nothing of the dialog cut.
  notice_says() {  # COLS ROWS
    local words
    for ((i = 0; i < TUI_TIMEOUT * 20; i++)); do
      words=$(tui_screen | tr -s ' \n' ' ')
      grep -qF "This terminal is $1 x $2; the installer needs 55 x 22. Enlarge it to go on." <<<"$words" && break
      sleep 0.05
    done
    grep -qF "This terminal is $1 x $2;" <<<"$words" || tui_fail "no notice for $1 x $2"
    tui_expect_not "│"
    tui_expect_not "Stepwright"
    local rows first last
    rows=$(tui_screen | grep -n '[^ ]' | cut -d: -f1)
    first=$(head -1 <<<"$rows") last=$(tail -1 <<<"$rows")
    # Centred: as many blank rows above as below, give or take one.
    (((first - 1) - ($2 - last) <= 1 && ($2 - last) - (first - 1) <= 1)) ||
      tui_fail "the notice is not in the middle (rows $first to $last of $2)"
  }
  notice_says 40 20
  # Keys are not taken while the dialog cannot be seen.
  tui_send n
  tui_resize 50 15
  notice_says 50 15
  # The size named is enough, and one less is not.
  tui_resize 54 22
  notice_says 54 22
  tui_resize 55 22
  tui_wait "Welcome to the Quarn Velta Stepwright."
  tui_expect " C:\\VELTA\\DATA "
  tui_expect "<#>     ( Back )  [>Next<]    [ Close ]"
  tui_expect "v3.1"
  tui_resize 55 21
  notice_says 55 21
  tui_resize 100 32
  expect_first_page "Stepwright 4.1 -> 4.2"
  tui_send c
  tui_wait_exit
  [ "$TUI_STATUS" = 0 ] || tui_fail "exit status $TUI_STATUS"
  # The settings as they were but for the pane's new size.
  diff <(sed 1d "$TUI_DIR/stty.before") <(sed 1d "$TUI_DIR/stty.after") >&2 ||
    tui_fail "the terminal's settings were not restored"
  [ "$(tui_query '#{alternate_on}')" = 0 ] || tui_fail "the alternate screen is still on"
  expect_last_line "Velta has been left unchanged"
  log_has_not "Using Velta program directory"
  ;;

*)
  echo "unknown scenario $SCENARIO" >&2
  exit 2
  ;;
esac
echo "PASSED: $SCENARIO"
