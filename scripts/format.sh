#!/bin/sh
# Formats the tree's C and C++ sources, each with the .clang-format nearest to
# it: the root's for our modern C++, the application modules' own in their
# folders (their tests/, fuzz/ and bench/ are modern C++ again).
#   scripts/format.sh          rewrite the files in place
#   scripts/format.sh --check  list the files that differ; status 1 if any
set -eu
cd "$(dirname "$0")/.."
files=$(git ls-files '*.cpp' '*.h' '*.c')
if [ "${1:-}" = "--check" ]; then
  status=0
  for f in $files; do
    clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || { echo "$f"; status=1; }
  done
  exit $status
fi
# shellcheck disable=SC2086  # one word per file: the tree has no blanks in names
clang-format -i $files
