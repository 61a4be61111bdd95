#!/usr/bin/env bash
# The installer carries only the C++ runtime it needs: no streams, locales,
# file-system library or threads (each of which pulls in a few hundred KB of
# libstdc++ once any source of the installer touches it), and it stays
# within its size target.  Reads the link map the build writes beside the
# program.
#
#   app/tests/installer_parts_test.sh BUILD_DIR
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")/../.." && pwd)
map=$build/app/upvelta.map
[ -f "$map" ] || { echo "installer_parts: no $map" >&2; exit 2; }

# A member of libstdc++ the link took in, with the object that asked for it
# on the next line of the map's archive list.
banned='(locale-inst|wlocale-inst|cxx11-locale-inst|ios-inst|fstream-inst|sstream-inst|fs_path|fs_ops|fs_dir|thread)\.o'
found=$(awk -v banned="$banned" '
  /^Discarded input sections/ { exit }
  /libstdc\+\+\.a\(/ && match($0, "\\(" banned "\\)") { member = substr($0, RSTART + 1, RLENGTH - 2); next }
  member != "" { sub(/^[ \t]+/, ""); print member " <- " $0; member = "" }
' "$map")
if [ -n "$found" ]; then
  echo "installer_parts: the installer links runtime parts it must not carry:"
  echo "$found"
  exit 1
fi
size=$(bash "$here/bench/installer_size.sh" "$build") || { echo "$size"; exit 1; }
echo "${size%%$'\n'*}"
