#!/usr/bin/env bash
# The terminal display in a real terminal: tmux runs the dialog driver
# (terminal_driver.cpp) in a 100 x 32 pane, types, and reads the screen.
#
#   terminal_tmux_test.sh DRIVER SCENARIO
#
# Scenarios: wizard, entry, close-during-run, check-fails, help-box, resize,
# no-colour, dumb, quit, signal, exception, choice.  Exit 77 (skipped)
# without tmux.
set -uo pipefail

DRIVER=$1
SCENARIO=$2
. "$(dirname "$0")/tmux_harness.sh"
tui_require_tmux

RESULTS="$TUI_DIR/results"
COLS=100
ROWS=32

# Runs the driver with the given TERM; arguments NAME=VALUE set the
# environment, the others are the driver's options.
start_driver() {
  local term=$1 vars=() options=()
  shift
  for a in "$@"; do
    case "$a" in
    *=*) vars+=("$a") ;;
    *) options+=("$a") ;;
    esac
  done
  tui_start $COLS $ROWS "${TUI_CLEAN_ENV[@]}" TERM="$term" "${vars[@]}" "$DRIVER" --results "$RESULTS" "${options[@]}"
}

result() { sed -n "s/^$1 //p" "$RESULTS"; }

expect_result() {
  local got
  got=$(result "$1")
  [ "$got" = "$2" ] || tui_fail "result $1 is '$got', not '$2'"
}

# The first page of the wizard, as the driver lays it out.
expect_first_page() {
  tui_wait "Welcome to the Quarn Velta Stepwright."
  tui_expect "Stepwright Release 1.0 -> 1.1"
  tui_expect "Velta program files have been found in:"
  tui_expect "and Velta data files have been found in:"
  # A wrapped static text: the template's width breaks it after "Close".
  tui_expect "Press Next to begin upgrading Velta, press Close"
  tui_expect "to exit Installer."
  tui_expect "( Back )"
  tui_expect "Next"
  tui_expect "[ Close ]"
  tui_expect "v3.1"
  tui_expect "<#>"
}

case "$SCENARIO" in
wizard)
  start_driver screen-256color --program /tmp --data /tmp --positions 3000
  expect_first_page
  tui_expect "( Back )  [>Next<]    [ Close ]"
  # The focus goes round the tab stops: Close, both fields, Next again.
  tui_send Tab
  tui_wait "( Back )  [ Next ]    [>Close<]"
  tui_send Tab
  tui_wait "( Back )  [ Next ]    [ Close ]"
  [ "$(tui_query '#{cursor_flag}')" = 1 ] || tui_fail "no cursor in the focused entry field"
  tui_send BTab BTab
  tui_wait "[>Next<]"
  # Escape gives the wizard the cancel command, which it ignores.
  tui_send Escape
  sleep 0.3
  tui_expect "Welcome to the Quarn Velta Stepwright."
  tui_send Enter
  tui_wait "Identified Release 1.0. Press Next to begin"
  tui_expect "upgrading to Release 1.1"
  tui_expect "100%"
  tui_expect "[ Back ]  [>Next<]    [ Close ]"
  tui_expect_not "Welcome to the Quarn Velta Stepwright."
  tui_expect_not "/tmp"
  # The gauge is blue with black text on a terminal with colour.
  tui_screen_sgr | grep -q $'\e\\[44m *100%' || tui_fail "the gauge is not drawn in blue"
  # Alt+B is Back, the letter alone works too where no field has the focus.
  # Back is disabled on the first page: the focus moves on to Next.
  tui_send M-b
  expect_first_page
  tui_expect "( Back )  [>Next<]    [ Close ]"
  tui_send n
  tui_wait "Identified Release 1.0."
  tui_send n
  tui_wait "The run has ended. Press Next."
  tui_expect "Current file: FILE08.DAT"
  tui_expect "Total:"
  [ "$(tui_screen | grep -c '100%')" = 2 ] || tui_fail "both gauges should read 100%"
  tui_expect "( Back )  [>Next<]    [ Close ]"
  tui_send Space
  tui_wait "Congratulations, you have successfully upgraded"
  tui_expect "this product."
  tui_expect_not "100%"
  # Next went with the run: the focus is on Close, and Enter closes.
  tui_expect "( Back )  ( Next )    [>Close<]"
  tui_send Enter
  tui_wait_exit
  [ "$TUI_STATUS" = 0 ] || tui_fail "exit status $TUI_STATUS"
  expect_result check 1
  expect_result wizard 0
  expect_result state 4
  expect_result cancel-commands 1
  expect_result files-done 8
  tui_expect_restored
  ;;

entry)
  mkdir -p "$TUI_DIR/prog" "$TUI_DIR/data"
  start_driver screen --check skip --program "$TUI_DIR/prog" --data "$TUI_DIR/data"
  expect_first_page
  tui_send Tab Tab
  # Editing: the cursor stands at the end; Home, Delete, Insert (overwrite),
  # cursor keys and Backspace change the field where the cursor is.
  tui_send BSpace BSpace BSpace
  tui_wait "$TUI_DIR/p "
  tui_type "XYZ"
  tui_wait "$TUI_DIR/pXYZ"
  tui_send Home Delete
  tui_wait "${TUI_DIR#/}/pXYZ"
  tui_type "/"
  tui_send End Left Left BSpace
  tui_wait "$TUI_DIR/pYZ"
  tui_send IC
  tui_type "Q"
  tui_wait "$TUI_DIR/pQZ"
  tui_send IC
  # A letter in a field is typed, not a mnemonic.
  tui_type "n"
  tui_wait "$TUI_DIR/pQnZ"
  tui_expect "Welcome to the Quarn Velta Stepwright."
  # Enter in a field presses nothing: the dialog has no default button.
  tui_send Enter
  sleep 0.3
  tui_expect "Welcome to the Quarn Velta Stepwright."
  # Next with a directory that does not exist: the box over the dialog.
  tui_send M-n
  tui_wait "Invalid Program directory"
  tui_expect "(x)"
  tui_expect "[>OK<]"
  tui_expect_one_focus
  tui_expect " Stepwright "
  tui_send Enter
  tui_wait_gone "Invalid Program directory"
  tui_expect "Welcome to the Quarn Velta Stepwright."
  # The focus went back into the field: typing goes there.
  tui_send End BSpace BSpace BSpace BSpace
  tui_type "prog"
  tui_wait "$TUI_DIR/prog "
  tui_send M-n
  tui_wait "Identified Release 1.0."
  tui_send M-c
  tui_wait_exit
  expect_result program "$TUI_DIR/prog"
  expect_result wizard 0
  tui_expect_restored
  ;;

close-during-run)
  start_driver screen --check skip --files 40 --file-ms 100 --positions 500
  expect_first_page
  tui_send n
  tui_wait "Identified Release 1.0."
  tui_send n
  tui_wait "Upgrading Velta..."
  tui_wait "FILE03.DAT"
  tui_send c
  tui_wait_exit 30
  [ "$TUI_STATUS" = 0 ] || tui_fail "exit status $TUI_STATUS"
  expect_result wizard 0
  expect_result closed-during-run yes
  # The run goes on to its end after Close, without the dialog.
  expect_result files-done 40
  after=$(result files-after-close)
  [ "${after:-0}" -gt 0 ] || tui_fail "no file was done after Close"
  tui_expect_restored
  ;;

check-fails)
  start_driver screen --check fail
  tui_wait "This executable failed integrity"
  tui_expect "verification. It is unusable."
  # The gauge is hidden, uncovering the Cancel button, which has the focus.
  tui_expect "[>Cancel<]"
  tui_expect_not "%"
  tui_send Enter
  tui_wait_exit
  expect_result check 0
  [ -z "$(result wizard)" ] || tui_fail "the wizard ran after a failed check"
  tui_expect_restored
  ;;

help-box)
  start_driver screen --help-box --check skip
  # Tabs in a box's text start new lines.
  tui_wait "Command Line Help."
  tui_screen | grep -qE '\(x\) Command Line Help\. +│' || tui_fail "the first piece is not a line of its own"
  tui_screen | grep -qE '│ +NOCHECKSUM - skip Application Integrity Verification\. +│' ||
    tui_fail "the second piece does not start a line"
  tui_screen | grep -qE '│ +NOUSER - automatic upgrade mode\. +│' || tui_fail "the third piece does not start a line"
  # Escape on a box with one button presses it.
  tui_send Escape
  expect_first_page
  expect_result help-box 1
  tui_send C-c
  tui_wait_exit
  tui_expect_restored
  ;;

resize)
  start_driver screen --check skip
  expect_first_page
  first=$(tui_screen)
  col=$(tui_screen | grep -n "┌" | head -1 | cut -d: -f1)
  [ "$col" = 6 ] || tui_fail "the dialog's top border is on line $col, not 6"
  # A larger terminal shows the dialog centred again, a smaller one a part.
  tui_resize 120 40
  tui_wait "$(printf '%32s' '')┌"
  [ "$(tui_screen | grep -n "┌" | head -1 | cut -d: -f1)" = 10 ] || tui_fail "not re-centred vertically"
  tui_resize 60 20
  tui_wait_gone "┌"
  tui_resize $COLS $ROWS
  tui_wait "$(printf '%22s' '')┌"
  [ "$(tui_screen)" = "$first" ] || tui_fail "the screen differs after the sizes came back"
  tui_send M-c
  tui_wait_exit
  tui_expect_restored
  ;;

no-colour)
  start_driver screen NO_COLOR=1 --check skip --program /tmp --data /tmp --positions 4000
  expect_first_page
  tui_send n
  tui_wait "Identified Release 1.0."
  # Attributes stay, colours go; the gauge fills with characters.
  tui_screen | grep -qE '#{10,}100%#{10,}' || tui_fail "the gauge is not drawn with characters"
  ! tui_screen_sgr | grep -qE $'\e\\[[0-9;]*(3[0-7]|4[0-7]|9[0-7])m' || tui_fail "colours without colour"
  tui_screen_sgr | grep -q $'\e\\[7m' || tui_fail "no reverse video for the focus"
  tui_send M-c
  tui_wait_exit
  tui_expect_restored
  ;;

dumb)
  start_driver dumb --check skip --program /tmp --data /tmp --positions 4000
  tui_wait "Welcome to the Quarn Velta Stepwright."
  tui_expect "+------"
  tui_expect "|  Velta program files have been found in:"
  tui_expect "( Back )  [>Next<]    [ Close ]"
  tui_expect "/tmp_____"
  tui_send n
  tui_wait "Identified Release 1.0."
  tui_screen | grep -qE '#{10,}100%#{10,}' || tui_fail "the gauge is not drawn with characters"
  # tmux marks default colours itself; anything else is an attribute.
  tui_screen_sgr | sed -e $'s/\e\\[[34]9m//g' -e $'s/\e\\[0\\?m//g' | grep -q $'\e' &&
    tui_fail "attributes on a dumb terminal"
  tui_send M-c
  tui_wait_exit
  tui_expect_restored
  ;;

quit)
  start_driver screen --check skip
  expect_first_page
  tui_send C-c
  tui_wait_exit
  [ "$TUI_STATUS" = 0 ] || tui_fail "exit status $TUI_STATUS"
  expect_result wizard 2
  tui_expect_restored
  ;;

signal)
  start_driver screen --check skip
  expect_first_page
  kill -TERM "$(result pid)"
  tui_wait_exit
  [ "$TUI_STATUS" = 143 ] || tui_fail "exit status $TUI_STATUS, not the signal's"
  tui_expect_restored
  ;;

exception)
  start_driver screen --check skip --throw-in-run
  expect_first_page
  tui_send n
  tui_wait "Identified Release 1.0."
  tui_send n
  tui_wait_exit
  [ "$TUI_STATUS" = 134 ] || tui_fail "exit status $TUI_STATUS, not abort's"
  tui_expect_restored
  ;;

choice)
  # Standard input is no terminal and no script is named: the clear error,
  # and nothing waits for a person.
  tui_start $COLS $ROWS bash -c "env -u OS2_DISPLAY '$DRIVER' --results '$RESULTS' --check skip < /dev/null"
  tui_wait_exit
  tui_expect "display: no display: standard input and output are not both a terminal"
  tui_expect "(set OS2_DISPLAY=script:FILE)"
  expect_result wizard 65535
  tui_stop
  # A script named: the scripted person, also at a terminal.
  echo "press 1025" > "$TUI_DIR/script"
  start_driver screen OS2_DISPLAY="script:$TUI_DIR/script" OS2_TRANSCRIPT="$TUI_DIR/transcript" --check skip
  tui_wait_exit
  expect_result wizard 0
  grep -q "script complete" "$TUI_DIR/transcript" || tui_fail "the script did not run"
  tui_expect_not "Welcome to the Quarn Velta Stepwright."
  tui_stop
  # The terminal asked for by name.
  start_driver screen OS2_DISPLAY=terminal --check skip
  expect_first_page
  tui_send M-c
  tui_wait_exit
  expect_result wizard 0
  tui_expect_restored
  ;;

*)
  echo "unknown scenario $SCENARIO" >&2
  exit 2
  ;;
esac
echo "PASSED: $SCENARIO"
