#!/usr/bin/env bash
# What the installer is made of: the size of build/app/upvelta (the program
# every package starts with), split into its program and its appended
# resources, and the program broken down by part from the link map the
# build writes beside it (app/upvelta.map): own code by folder, the C++
# runtime (libstdc++ and the unwinder), libraries, C start-up, and the
# linker's own tables.  The largest members of each part follow, so that a
# change that makes the installer grow shows where.
#
#   bench/installer_size.sh [BUILD_DIR]      (default: build)
#
# Exits 1 when the installer is over its target, 512 KB.
set -euo pipefail
build=${1:-build}
exe=$build/app/upvelta
map=$build/app/upvelta.map
limit=$((512 * 1024))
for f in "$exe" "$map"; do
  [ -f "$f" ] || { echo "installer_size: no $f (build the tree first)" >&2; exit 2; }
done

total=$(stat -c %s "$exe")
# The program ends with its section headers; the resources follow them.
read -r shoff shsize shnum < <(readelf -h "$exe" | awk -F: '
  /Start of section headers/ { split($2, a, " "); o = a[1] }
  /Size of section headers/ { split($2, a, " "); s = a[1] }
  /Number of section headers/ { split($2, a, " "); n = a[1] }
  END { print o, s, n }')
program=$((shoff + shsize * shnum))
resources=$((total - program))

kb() { awk -v b="$1" 'BEGIN { printf "%.1f KB", b / 1024 }'; }
printf 'installer %s: %d bytes (%s), target %s: %s\n' "$exe" "$total" "$(kb "$total")" "$(kb "$limit")" \
  "$([ "$total" -le "$limit" ] && echo within || echo OVER)"
printf '  %-34s %9d\n' "program" "$program" "appended resources" "$resources"

# One line per input section that takes room in the file: size, part, member.
awk '
function hex(s,   i, v) {
  v = 0; s = tolower(s); sub(/^0x/, "", s)
  for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
  return v
}
function part(file, section,   m) {
  if (section ~ /^\.(dynsym|dynstr|dynamic|interp|gnu\.hash|gnu\.version|rela|plt|got|eh_frame_hdr|note)/)
    return "linker tables\t(dynamic symbols, relocations, PLT, GOT, unwind index)"
  if (file ~ /libstdc\+\+|libsupc\+\+/) { m = file; sub(/.*\(/, "", m); sub(/\)$/, "", m); return "C++ runtime\tlibstdc++ " m }
  if (file ~ /libgcc/) { m = file; sub(/.*\(/, "", m); sub(/\)$/, "", m); return "C++ runtime\tunwinder " m }
  if (file ~ /crt[^\/]*\.o$|libc_nonshared/) return "C start-up\t(crt*.o, libc_nonshared.a)"
  if (file ~ /\.a\(/ || file ~ /\.a$/) { m = file; sub(/\(.*/, "", m); sub(/.*\//, "", m); return "libraries\t" m }
  m = file; sub(/.*upvelta\.dir\//, "", m); sub(/^__\//, "", m)
  sub(/\.o$/, "", m)
  return "own code\t" m
}
/^Linker script and memory map/ { inmap = 1; next }
!inmap { next }
/^[^ ]/ { split($0, f, " "); out = f[1]; pending = ""; next }
{
  n = split($0, f, " ")
  if ($0 ~ /^ [^ *]/ && n == 1) { pending = f[1]; next }
  if ($0 ~ /^ [^ *]/ && n >= 4 && f[2] ~ /^0x/ && f[3] ~ /^0x/) { sec = f[1]; size = hex(f[3]); file = f[4] }
  else if (pending != "" && n >= 3 && f[1] ~ /^0x/ && f[2] ~ /^0x/) { sec = pending; size = hex(f[2]); file = f[3] }
  else { pending = ""; next }
  pending = ""
  if (size == 0 || out ~ /^\.(bss|tbss|debug|comment|stab|gnu\.build)/ || out ~ /DISCARD/) next
  print size "\t" part(file, out)
}' "$map" >"${TMPDIR:-/tmp}/installer_size.$$"
trap 'rm -f "${TMPDIR:-/tmp}/installer_size.$$"' EXIT

awk -F'\t' -v program="$program" '
{ size[$2] += $1; member[$2 "\t" $3] += $1; counted += $1 }
END {
  print "program by part (from the link map):"
  n = split("own code|C++ runtime|libraries|C start-up|linker tables", order, "|")
  for (i = 1; i <= n; i++) printf "  %-34s %9d\n", order[i], size[order[i]]
  printf "  %-34s %9d\n", "ELF headers, alignment", program - counted
  for (i = 1; i <= 4; i++) {
    k = 0
    for (m in member) { split(m, pm, "\t"); if (pm[1] == order[i]) { names[++k] = pm[2]; sizes[k] = member[m] } }
    # largest first, at most eight
    for (a = 1; a <= k; a++) for (b = a + 1; b <= k; b++) if (sizes[b] > sizes[a]) {
      t = sizes[a]; sizes[a] = sizes[b]; sizes[b] = t; t = names[a]; names[a] = names[b]; names[b] = t }
    if (k == 0) continue
    printf "largest in %s:\n", order[i]
    for (a = 1; a <= k && a <= 8; a++) printf "    %-32s %9d\n", names[a], sizes[a]
  }
}' "${TMPDIR:-/tmp}/installer_size.$$"

[ "$total" -le "$limit" ]
