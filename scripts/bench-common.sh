# shellcheck shell=bash
# Sourced, from the top of the checkout, by the scripts that measure the
# programs on npm release pairs (bench/delta/*.sh, bench/customer/run.sh,
# scripts/npm-e2e.sh). It sources npm-fetch.sh and installation.sh, and
# offers:
#
#   needs SCRIPT TOOL...       stops with "SCRIPT needs TOOL" when a tool
#                              is not on PATH
#   build_programs BUILD [OPTION...] -- TARGET...
#                              configures BUILD (Ninja, RelWithDebInfo, the
#                              OPTIONs) and builds the TARGETs; sets
#                              `builder` and `upvelta` to the two programs
#   work_dir DIR               makes DIR and sets `work` to its full path
#   fetch NAME VERSION         npm_fetch into $work: prints the unpacked
#                              release's path
#   flat SRC DST               the regular files of SRC itself (not below
#                              it) into a new DST, dates kept
#   now                        the clock in microseconds
#   secs US                    microseconds as seconds, two decimals
#   ratio A B                  A / B as "1.23x" ("-" when B is 0)

source scripts/npm-fetch.sh
source scripts/installation.sh

needs() {
  local script=$1 t
  shift
  for t in "$@"; do
    command -v "$t" >/dev/null || { echo "$script needs $t" >&2; exit 1; }
  done
}

build_programs() {
  local build=$1 options=()
  shift
  while [ "$1" != -- ]; do options+=("$1") && shift; done
  shift
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" >/dev/null
  cmake --build "$build" --target "$@" >/dev/null
  # shellcheck disable=SC2034  # for the scripts that source this one
  builder=$build/builder/stepwright-build
  # shellcheck disable=SC2034
  upvelta=$build/app/upvelta
}

work_dir() {
  mkdir -p "$1"
  work=$(cd "$1" && pwd)
}

fetch() { npm_fetch "$work" "$@"; }

flat() {
  rm -rf "$2" && mkdir -p "$2"
  find "$1" -maxdepth 1 -type f -exec cp -p {} "$2/" \;
}

now() { echo "${EPOCHREALTIME/./}"; }
secs() { awk -v us="$1" 'BEGIN { printf "%.2f", us / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2fx", a / b; else printf "-" }'; }
