# Sourced by the scripts that lay out a release on a scratch drive C and
# upgrade or revert it with the package in C:\INSTALL\UPVELTA.EXE.
#
#   install_release RELEASE DRIVE       the release's files in C:\VELTA, the
#                                       data directory C:\VELTA\DATA, and
#                                       C:\OS2\VELTA.INI naming it when the
#                                       release has no settings of its own
#   release_differences RELEASE DIR     prints "MISMATCH name" and "EXTRA
#                                       name" for each file of DIR that is
#                                       not the release's; fails if any
#   next_next_close FILE IDENTIFIED STATUS [LINE...]
#                                       writes the script of a person who
#                                       gives the LINEs first, then presses
#                                       Next on the directories, Next on the
#                                       identified release and Close on the
#                                       finished page
#   scripted_run DRIVE BASE PREFIX...   runs the package with the script
#                                       BASE.script (transcript in
#                                       BASE.transcript) under PREFIX (an
#                                       `env` with the run's settings);
#                                       fails unless the script ran to its end
#                                       and the program ended with status 0

install_release() {
  mkdir -p "$2/VELTA/DATA"
  cp -p "$1"/* "$2/VELTA/"
  if [ ! -e "$1/VELTA.INI" ]; then
    mkdir -p "$2/OS2"
    printf '[Velta]\nDirectory=C:\\VELTA\\DATA\n' >"$2/OS2/VELTA.INI"
  fi
}

# Besides the release's files only the log, the backups an upgrade keeps
# and the data directory may be there.
release_differences() {
  local f name status=0
  for f in "$1"/*; do
    name=$(basename "$f")
    cmp -s "$f" "$2/$name" || { echo "MISMATCH $name"; status=1; }
  done
  for f in "$2"/*; do
    name=$(basename "$f")
    case "$name" in UPGRADE.LOG | *.ZQV | DATA) continue ;; esac
    [ -e "$1/$name" ] || { echo "EXTRA $name"; status=1; }
  done
  return $status
}

next_next_close() {
  local file=$1 identified=$2 finished=$3 line
  shift 3
  {
    for line in "$@"; do echo "$line"; done
    printf '%s\n' 'expect-dialog 400' 'press 1002' "expect-text 1012 \"$identified\"" 'press 1002' \
      "expect-text 1012 \"$finished\"" 'press 1025'
  } >"$file"
}

scripted_run() {
  local drive=$1 base=$2 status=0
  shift 2
  (cd "$drive/INSTALL" &&
    "$@" OS2_DRIVES="C=$drive" OS2_DISPLAY="script:$base.script" OS2_TRANSCRIPT="$base.transcript" ./UPVELTA.EXE) ||
    status=$?
  grep -q '^script complete' "$base.transcript" 2>/dev/null && return $status
}
