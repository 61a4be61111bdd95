#!/usr/bin/env bash
# What a vendor installs works: the build tree installed into a scratch
# prefix (cmake --install, plain and with --strip) holds the installer as
# built, needing only the C library, and the installed builder
# makes the example's package from the installer beside it (no
# --installer), and that package upgrades an installation of the old
# release on a scratch drive to the new one, file for file.
#
#   install_test.sh BUILD_DIR EXAMPLE_DIR
set -uo pipefail
BUILD=$(realpath "$1")
EXAMPLE=$(realpath "$2")
. "$(dirname "$0")/../scripts/installation.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "install_test: $*" >&2
  exit 1
}

for strip in "" --strip; do
  prefix=$work/prefix$strip
  cmake --install "$BUILD" --prefix "$prefix" $strip >"$work/install.out" 2>&1 ||
    fail "cmake --install $strip failed: $(cat "$work/install.out")"
  [ -x "$prefix/bin/upvelta" ] || fail "no upvelta installed ($strip)"
  cmp -s "$prefix/bin/upvelta" "$BUILD/app/upvelta" || fail "the installed upvelta is not the one built ($strip)"
  # It needs only the C library and its loader (a sanitizer's runtime aside); its debug
  # information, where split off, is installed beside it.
  needed=$(readelf -d "$prefix/bin/upvelta" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | grep -v -e '^libc\.so' -e '^ld-linux' -e 'san\.so')
  [ -z "$needed" ] || fail "the installed upvelta needs more than the C library: $needed"
  if readelf -S "$prefix/bin/upvelta" | grep -q '\.gnu_debuglink'; then
    [ -f "$prefix/bin/upvelta.debug" ] || fail "upvelta.debug is not installed beside upvelta ($strip)"
  fi

  drive=$work/c$strip
  mkdir -p "$drive/TEMP" "$drive/INSTALL"
  "$prefix/bin/stepwright-build" package --old "$EXAMPLE/old" --new "$EXAMPLE/new" --templates "$EXAMPLE/templates" \
    --old-label 4.1 --new-label 4.2 -o "$drive/INSTALL/UPVELTA.EXE" >"$work/package.out" 2>&1 ||
    fail "the installed builder made no package ($strip): $(cat "$work/package.out")"

  install_release "$EXAMPLE/old" "$drive"
  next_next_close "$work/run.script" "Identified Release 4.1" \
    "Congratulations, you have successfully upgraded this product."
  scripted_run "$drive" "$work/run" env -i TEMP='C:\TEMP' PATH='C:\VELTA' ||
    fail "the package did not upgrade ($strip): $(cat "$work/run.transcript" 2>/dev/null)"
  release_differences "$EXAMPLE/new" "$drive/VELTA" || fail "C:\\VELTA is not the new release ($strip)"
done
echo "install_test: installed plain and with --strip; the installed builder's package upgraded the example"
