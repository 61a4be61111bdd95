# Drives a program in a real terminal: tmux runs it in a pane of a fixed
# size on a private server, keys are typed with send-keys, the screen is
# read with capture-pane.  Source this file; every function fails the
# calling test (through tui_fail) when what it waits for does not come.
#
#   tui_require_tmux              exits 77 (skipped) when tmux is missing
#   tui_start COLS ROWS CMD...    runs CMD (an `env` prefix sets variables) in
#                                 a new pane; the terminal's settings before
#                                 and after, and CMD's exit status, are kept
#   tui_send KEYS...              tmux send-keys (key names or text)
#   tui_type TEXT                 types TEXT literally
#   tui_screen / tui_screen_sgr   the screen as text, or with its attributes
#   tui_wait TEXT [SECONDS]       until the screen shows TEXT
#   tui_wait_gone TEXT [SECONDS]  until it no longer does
#   tui_expect TEXT / tui_expect_not TEXT   the screen shows it now, or not
#   tui_expect_one_focus          exactly one button on the screen shows the
#                                 focus marker [>...<]
#   tui_row N                     row N of the screen (from 0)
#   tui_wait_exit [SECONDS]       until CMD has ended; TUI_STATUS holds its status
#   tui_expect_restored           after the end: settings as before, normal
#                                 screen, cursor shown
#   tui_query FORMAT              a tmux format of the pane (#{cursor_x}, ...)
#   tui_resize COLS ROWS
#   tui_stop                      ends the server (also at exit)
#
# Everything CMD writes is kept (TUI_DIR/output).  A display that sends
# each picture as one synchronized update (between CSI ? 2026 h and
# CSI ? 2026 l) can be looked at picture by picture afterwards, so that a
# screen that stood for a moment only is read all the same: the output up
# to the end of a picture is played into a second pane of the same size.
#
#   tui_pictures                  how many pictures CMD has sent so far
#   tui_replay N                  the screen after the first N pictures
#   tui_first_showing N TEXT...   the number of the first picture that
#                                 shows one of the TEXTs (which must then
#                                 stay shown up to picture N); fails when
#                                 picture N shows none
#   tui_replay_before N TEXT...   the screen just before that picture
#   tui_replay_last TEXT [BACK]   the last picture that shows TEXT, looking
#                                 back at most BACK pictures (10)
#
# TUI_DIR is a scratch directory for the test's files, TUI_TIMEOUT the
# default wait in seconds.  TUI_CLEAN_ENV is the `env` a program under
# test starts with: none of the caller's display, screen, transcript,
# fault, free-space and module settings and no NO_COLOR, a UTF-8 locale;
# the test adds TERM and its own settings after it.

TUI_TIMEOUT=${TUI_TIMEOUT:-15}
TUI_DIR=$(mktemp -d "${TMPDIR:-/tmp}/tui.XXXXXX")
TUI_SOCKET="tui-$$-$RANDOM"
TUI_STATUS=
TUI_CLEAN_ENV=(env -u NO_COLOR -u OS2_DISPLAY -u OS2_SCREEN -u OS2_TRANSCRIPT -u OS2_FAULT -u OS2_FREE -u OS2_MODULE
  LANG=C.UTF-8)

tui_require_tmux() {
  if ! command -v tmux >/dev/null 2>&1; then
    echo "SKIP: tmux is not installed (Debian package tmux)"
    exit 77
  fi
}

tui_tmux() { tmux -L "$TUI_SOCKET" -f /dev/null "$@"; }

tui_stop() {
  tui_tmux kill-server >/dev/null 2>&1 || true
}

tui_cleanup() {
  tui_stop
  rm -rf "$TUI_DIR"
}
trap tui_cleanup EXIT

tui_fail() {
  echo "FAILED: $*" >&2
  echo "--- screen ---" >&2
  tui_screen >&2 || true
  echo "--------------" >&2
  exit 1
}

tui_start() {
  local cols=$1 rows=$2
  shift 2
  rm -f "$TUI_DIR/status" "$TUI_DIR/stty.before" "$TUI_DIR/stty.after"
  rm -f "$TUI_DIR/go" "$TUI_DIR/output"
  # The pane runs a script that waits until its output is kept, notes the
  # terminal's settings, runs the program, notes its status and the
  # settings again, and stays open.
  {
    echo 'while [ ! -e "$1/go" ]; do sleep 0.01; done'
    echo 'stty -a > "$1/stty.before"'
    printf '%q ' "$@"
    echo
    echo 'echo $? > "$1/status.tmp"'
    echo 'stty -a > "$1/stty.after"'
    echo 'mv "$1/status.tmp" "$1/status"'
    echo 'exec sleep 3600'
  } > "$TUI_DIR/pane.sh"
  tui_tmux new-session -d -s main -x "$cols" -y "$rows" "bash '$TUI_DIR/pane.sh' '$TUI_DIR'" ||
    tui_fail "tmux could not start"
  tui_tmux pipe-pane -O -t main "cat > '$TUI_DIR/output'" || tui_fail "tmux could not keep the output"
  touch "$TUI_DIR/go"
}

# The byte offsets just after each picture's end in the output.
tui_picture_ends() {
  local end=$'\e[?2026l'
  grep -obaF -- "$end" "$TUI_DIR/output" 2>/dev/null | while IFS=: read -r at _; do echo $((at + ${#end})); done
}

tui_pictures() { tui_picture_ends | wc -l; }

TUI_REPLAYS=0
tui_replay() {
  local n=$1 bytes=0 name i
  if [ "$n" -gt 0 ]; then
    bytes=$(tui_picture_ends | sed -n "${n}p")
    [ -n "$bytes" ] || tui_fail "there is no picture $n"
  fi
  head -c "$bytes" "$TUI_DIR/output" > "$TUI_DIR/replay"
  TUI_REPLAYS=$((TUI_REPLAYS + 1))
  name="replay$TUI_REPLAYS"
  # Raw, so that the bytes reach the terminal as the program sent them;
  # the pane's title, set after them, says they have all been read.
  tui_tmux new-session -d -s "$name" -x "$(tui_query '#{pane_width}')" -y "$(tui_query '#{pane_height}')" \
    "stty raw -echo; cat '$TUI_DIR/replay'; printf '\\033]2;replayed\\033\\\\'; exec sleep 3600" ||
    tui_fail "tmux could not start a replay"
  for ((i = 0; i < TUI_TIMEOUT * 100; i++)); do
    [ "$(tui_tmux display-message -p -t "$name" '#{pane_title}')" = replayed ] && break
    sleep 0.01
  done
  tui_tmux capture-pane -p -t "$name"
  tui_tmux kill-session -t "$name"
}

tui_replay_shows() {
  local n=$1 screen text
  shift
  screen=$(tui_replay "$n")
  for text in "$@"; do
    grep -qF -- "$text" <<<"$screen" && return 0
  done
  return 1
}

tui_first_showing() {
  local lo=0 hi=$1 mid
  shift
  tui_replay_shows "$hi" "$@" || tui_fail "no picture shows: $*"
  while ((hi - lo > 1)); do
    mid=$(((lo + hi) / 2))
    if tui_replay_shows "$mid" "$@"; then hi=$mid; else lo=$mid; fi
  done
  echo "$hi"
}

tui_replay_before() {
  local first
  first=$(tui_first_showing "$@") || exit 1
  tui_replay $((first - 1))
}

tui_send() { tui_tmux send-keys -t main "$@"; }
tui_type() { tui_tmux send-keys -t main -l "$1"; }
tui_screen() { tui_tmux capture-pane -p -t main; }
tui_screen_sgr() { tui_tmux capture-pane -p -e -t main; }
tui_row() { tui_screen | sed -n "$(($1 + 1))p"; }
tui_query() { tui_tmux display-message -p -t main "$1"; }
tui_resize() { tui_tmux resize-window -t main -x "$1" -y "$2"; }

tui_shows() { tui_screen | grep -qF -- "$1"; }

tui_wait() {
  local text=$1 limit=${2:-$TUI_TIMEOUT} i
  for ((i = 0; i < limit * 20; i++)); do
    tui_shows "$text" && return 0
    sleep 0.05
  done
  tui_fail "the screen never showed: $text"
}

tui_wait_gone() {
  local text=$1 limit=${2:-$TUI_TIMEOUT} i
  for ((i = 0; i < limit * 20; i++)); do
    tui_shows "$text" || return 0
    sleep 0.05
  done
  tui_fail "the screen still shows: $text"
}

tui_expect() { tui_shows "$1" || tui_fail "the screen does not show: $1"; }
tui_expect_not() { ! tui_shows "$1" || tui_fail "the screen shows: $1"; }
tui_expect_one_focus() {
  local n
  n=$(tui_screen | grep -oF '[>' | wc -l)
  [ "$n" = 1 ] || tui_fail "$n buttons show the focus"
}

tui_wait_exit() {
  local limit=${1:-$TUI_TIMEOUT} i
  for ((i = 0; i < limit * 20; i++)); do
    if [ -f "$TUI_DIR/status" ]; then
      TUI_STATUS=$(cat "$TUI_DIR/status")
      return 0
    fi
    sleep 0.05
  done
  tui_fail "the program did not end"
}

tui_expect_restored() {
  diff -u "$TUI_DIR/stty.before" "$TUI_DIR/stty.after" >&2 || tui_fail "the terminal's settings were not restored"
  [ "$(tui_query '#{alternate_on}')" = 0 ] || tui_fail "the alternate screen is still on"
  [ "$(tui_query '#{cursor_flag}')" = 1 ] || tui_fail "the cursor is still hidden"
}

tui_replay_last() {
  local text=$1 back=${2:-10} n screen
  n=$(tui_pictures)
  for ((; n > 0 && back > 0; n--, back--)); do
    screen=$(tui_replay "$n")
    if grep -qF -- "$text" <<<"$screen"; then
      echo "$screen"
      return 0
    fi
  done
  tui_fail "none of the last pictures shows: $text"
}
