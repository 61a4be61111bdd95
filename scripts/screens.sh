#!/usr/bin/env bash
# Writes docs/screens.md: text pictures of the wizard's pages, taken with
# tmux from the real upvelta running the example's package at a terminal
# of 100 x 32 (display/tests/tmux_harness.sh).  Pages that stand only for a
# moment (the check, the run) are read back from the program's output.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

./scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target stepwright-build upvelta upvelta_resources example_product >/dev/null
. display/tests/tmux_harness.sh
tui_require_tmux

example=$root/build/example
drive=$TUI_DIR/c
mkdir -p "$drive/VELTA/DATA" "$drive/TEMP" "$drive/INSTALL"
build/builder/stepwright-build package --old "$example/old" --new "$example/new" --templates "$example/templates" \
  --old-label 4.1 --new-label 4.2 --installer build/app/upvelta -o "$drive/INSTALL/UPVELTA.EXE" >/dev/null
cp -p "$example"/old/* "$drive/VELTA/"
out=$root/docs/screens.md.tmp

start() {
  cd "$drive/INSTALL"
  tui_start 100 32 "${TUI_CLEAN_ENV[@]}" TERM=screen NO_COLOR=1 OS2_DRIVES="C=$drive" TEMP='C:\TEMP' PATH='C:\VELTA' \
    "$@"
  cd "$root"
}

# A screen without its empty rows and the margin they all share.
trim() {
  awk 'NF {rows[++n] = $0; match($0, /^ */); if (m == "" || RLENGTH < m) m = RLENGTH}
       END {for (i = 1; i <= n; i++) print substr(rows[i], m + 1)}'
}

picture() {  # TITLE TEXT SCREEN
  {
    echo
    echo "## $1"
    echo
    [ -n "$2" ] && echo "$2" && echo
    echo '```text'
    trim <<<"$3"
    echo '```'
  } >>"$out"
}

cat >"$out" <<'EOF'
# The wizard in a terminal

Text pictures of the real `upvelta` running the example's package (release 4.1 to 4.2) on a scratch drive C, taken
with `tmux capture-pane` in a terminal of 100 x 32 with a UTF-8 locale and `NO_COLOR=1`, where a gauge fills with `#`
on `.`; with colour it is a blue bar on white with the percentage in black. The focused button reads `[>Next<]`, a
disabled one `( Back )`. Written by `scripts/screens.sh`; the acceptance tests at a terminal
(`acceptance/terminal_test.sh`) check these pages.
EOF

# The upgrade, page by page.
start ./UPVELTA.EXE
tui_wait "Welcome to the Quarn Velta Stepwright."
picture "The integrity check" "The program checks its own file first; the dialog closes by itself." "$(tui_replay 1)"
picture "The directories" "" "$(tui_screen)"
tui_send Tab Tab End BSpace BSpace BSpace BSpace BSpace
tui_type "NOSUCH"
tui_send M-n
tui_wait "Invalid Program directory"
picture "A directory that cannot be entered" "" "$(tui_screen)"
tui_send Enter BSpace BSpace BSpace BSpace BSpace BSpace
tui_type "VELTA"
tui_send M-n
tui_wait "Identified Release 4.1."
picture "The release identified and verified" "The current-file gauge is full after the verification of every file." \
  "$(tui_screen)"
tui_send n
tui_wait "Congratulations"
finished=$(tui_pictures)
templates=$(tui_first_showing "$finished" "Upgrading Templates..." "Congratulations")
run_end=$(tui_first_showing "$((templates - 1))" "Upgrading Velta...")
picture "The run" "Halfway through the files." "$(tui_replay $(((run_end + templates) / 2)))"
picture "The templates" "After the run, the templates go into the data directory." \
  "$(tui_replay_before "$finished" "Congratulations")"
picture "Finished" "Only Close is left." "$(tui_screen)"
tui_send c
tui_wait_exit
tui_stop

# The same package the other way.
start ./UPVELTA.EXE
tui_wait "Welcome to the Quarn Velta Stepwright."
tui_send n
tui_wait "Identified Release 4.2."
picture "Reverting: the release identified" "The same package finds release 4.2 installed and offers to go back." \
  "$(tui_screen)"
tui_send c
tui_wait_exit
tui_stop

# A damaged package, and an argument that is no option.
cp "$drive/INSTALL/UPVELTA.EXE" "$drive/INSTALL/DAMAGED.EXE"
printf '\x55' | dd of="$drive/INSTALL/DAMAGED.EXE" bs=1 seek=4096 conv=notrunc status=none
start ./DAMAGED.EXE
tui_wait "failed integrity"
picture "A damaged package" "The gauge has gone and uncovered the Cancel button." "$(tui_screen)"
tui_send Enter
tui_wait_exit
tui_stop
start ./UPVELTA.EXE HELP
tui_wait "Command Line Help."
picture "An argument that is no option" "Tabs in a box's text start new lines." "$(tui_screen)"
tui_send Enter
tui_wait_exit
tui_stop

mv "$out" "$root/docs/screens.md"
echo "docs/screens.md written"
