#!/usr/bin/env bash
# The floors of the house.  Every library source (tests, fuzz targets and
# benchmarks aside) may include its own folder, a folder on a lower floor,
# or one on its own floor as long as no folders include each other round
# in a cycle; the same holds for the libraries' links when a build tree's
# list of them is given (LINKS, written by CMake at configure time: one
# line per target, "name<TAB>type<TAB>folder<TAB>links;...").  A crossing
# is reported with its file and line (or its target) and fails the check.
#
#   scripts/floors.sh [LINKS]
set -uo pipefail
cd "$(dirname "$0")/.."

# Floor, then its folders; docs/ARCHITECTURE.md draws the same table.
floors='
0 os2 dcl container
1 shell display
2 env
3 package
4 release
5 engine
6 app builder tools/rc
'
# Crossings that another change is taking out; each must still be there,
# so that a mended one is struck from here.
known='
'

links=${1:-/dev/null}
folders=$(awk 'NF { for (i = 2; i <= NF; i++) print $i }' <<<"$floors")
# shellcheck disable=SC2086
sources=$(find $folders \( -name tests -o -name fuzz -o -name bench \) -prune -o \
  -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' -o -name '*.rc' \) -print | sort)
# shellcheck disable=SC2086
grep -Hn '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]*/' $sources /dev/null |
  awk -v floors="$floors" -v known="$known" -v links="$links" '
function folder(path,   best, f) {  # the longest folder of the table that holds path
  best = ""
  for (f in floor) if (index(path, f "/") == 1 && length(f) > length(best)) best = f
  return best
}
function edge(from, to, where) {
  if (from == to) return
  if (!((from, to) in seen)) { seen[from, to] = where; out[from] = out[from] " " to }
}
function cross(where, from, what, to, to_folder) {
  failures++
  printf "floors: %s: %s (floor %d) %s %s (%s, floor %d)\n", where, from, floor[from], what, to, to_folder, floor[to_folder]
}
# Only folders of one floor can include each other round: an edge up is
# reported as such, and edges down never lead back.
function visit(f,   n, k, nexts, g, i, cycle) {  # depth first; a folder on the path reached again closes a cycle
  state[f] = 1; stack[++depth] = f
  n = split(out[f], nexts, " ")
  for (k = 1; k <= n; k++) {
    g = nexts[k]
    if (state[g] == 1) {
      cycle = g; for (i = depth; stack[i] != g; i--) cycle = stack[i] " -> " cycle
      cycle = g " -> " cycle
      failures++
      printf "floors: folder cycle %s (%s -> %s at %s)\n", cycle, f, g, seen[f, g]
    } else if (!state[g]) visit(g)
  }
  depth--; state[f] = 2
}
BEGIN {
  n = split(floors, rows, "\n")
  for (r = 1; r <= n; r++) { m = split(rows[r], w, " "); for (i = 2; i <= m; i++) floor[w[i]] = w[1] + 0 }
  n = split(known, rows, "\n")
  for (r = 1; r <= n; r++) if (split(rows[r], w, " ") == 2) allowed[w[1], w[2]] = 0
  while ((getline line < links) > 0) {  # name, type, folder, links
    split(line, col, "\t")
    target_folder[col[1]] = folder(col[3] "/"); target_type[col[1]] = col[2]; target_links[col[1]] = col[4]
  }
}
{
  file = $0; sub(/:.*/, "", file)
  lineno = $0; sub(/^[^:]*:/, "", lineno); sub(/:.*/, "", lineno)
  inc = $0; sub(/^[^"]*"/, "", inc); sub(/".*/, "", inc)
  from = folder(file); to = folder(inc)
  if (to == "") { failures++; printf "floors: %s:%d: includes %s, of no folder in the table\n", file, lineno, inc; next }
  if (from == to) next
  if ((file, inc) in allowed) { allowed[file, inc]++; next }
  if (floor[to] > floor[from]) cross(file ":" lineno, from, "includes", inc, to)
  else if (floor[to] == floor[from]) edge(from, to, file ":" lineno)
}
END {
  for (t in target_type) {
    if (target_type[t] !~ /LIBRARY$/ || target_folder[t] == "" || !(target_folder[t] in floor)) continue
    n = split(target_links[t], deps, ";")
    for (k = 1; k <= n; k++) {
      d = deps[k]; sub(/^\$<LINK_ONLY:/, "", d); sub(/>$/, "", d)
      if (!(d in target_folder) || !(target_folder[d] in floor) || target_folder[d] == target_folder[t]) continue
      if ((t, d) in allowed) { allowed[t, d]++; continue }
      if (floor[target_folder[d]] > floor[target_folder[t]]) cross("target " t, target_folder[t], "links", d, target_folder[d])
      else if (floor[target_folder[d]] == floor[target_folder[t]]) edge(target_folder[t], target_folder[d], "target " t " linking " d)
    }
  }
  for (f in floor) if (!state[f]) visit(f)
  for (a in allowed) if (allowed[a] == 0) {
    split(a, p, SUBSEP)
    if (p[1] ~ /\// || links != "/dev/null") {  # a target pair is only looked for with a list of links
      failures++
      printf "floors: the known crossing \"%s %s\" is gone: strike it from scripts/floors.sh\n", p[1], p[2]
    }
  }
  if (failures) { printf "floors: %d crossing(s)\n", failures; exit 1 }
  print "floors: every include" (links != "/dev/null" ? " and library link" : "") " keeps to its floor"
}'
