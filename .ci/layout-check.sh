#!/usr/bin/env bash
# Each number of the shared layout is written once, in src/shared/layout.h.
# In the C and C++ sources and the CMake files of the tree, no other file
#   - spells the slot region's size or its owner table's offset (20480,
#     10240 bytes, or 2560 slots);
#   - defines the port count: a name with "port" in it set to 10, a port
#     compared with 10 as its bound, or a per-port array of 10;
#   - defines the set of baud rates: 4800, 9600 and 19200 listed in order
#     on one line (an array, a chain of comparisons, a message), or a switch
#     with "case 4800:" and "case 9600:" together.
# Wider sets of line speeds (the simulator's, with 2400 or 230400) are not
# the library's and pass. Documentation (README, docs/, man/, the comments
# of include/mirdaflux.h) describes the numbers to people and is not
# checked. The Python package cannot include the header: its copies of the
# region's name, size and counts are compared with the header's instead.
set -euo pipefail
cd "$(dirname "$0")/.."

layout=src/shared/layout.h
failed=0
report() {
  echo "layout-check: $1" >&2
  failed=1
}

mapfile -t files < <(git ls-files -- '*.c' '*.cpp' '*.h' '*.cmake' '*CMakeLists.txt' |
  grep -vxF -e "$layout" -e include/mirdaflux.h)

# grep -P over the files; prints file:line:text for each hit.
hits() { grep -nP -- "$1" "${files[@]}" || true; }

while IFS= read -r hit; do
  [ -n "$hit" ] && report "the region's size or offset outside $layout: $hit"
done < <(hits '\b(20480|10240|2560)\b')

while IFS= read -r hit; do
  [ -n "$hit" ] && report "a port count outside $layout: $hit"
done < <(hits '\b\w*[Pp]orts?\w*\s*=\s*10\b(?!\.)|\b[Pp]orts?\s*(<=|>)\s*10\b|\b\w*(counts|users|locks|ports|entries)\s*\[10\]')

while IFS= read -r hit; do
  [ -n "$hit" ] && report "the baud rates outside $layout: $hit"
done < <(hits '\b4800\b(\D|B\d+)*?\b9600\b(\D|B\d+)*?\b19200\b' | grep -vP '\b(2400|230400)\b')

# A switch over the rates: consecutive case labels, across lines.
for f in "${files[@]}"; do
  if grep -qzP 'case 4800:\s*case 9600:' "$f"; then
    report "the baud rates as a switch outside $layout: $f"
  fi
done

# The Python package's copies.
value() { sed -n "s/^inline constexpr [a-z0-9_]* $1 = \\(.*\\);.*/\\1/p" "$layout"; }
text() { sed -n "s/^inline constexpr char $1\\[\\] = \"\\(.*\\)\";.*/\\1/p" "$layout"; }
python=python/mirdaflux/_shared.py
expect_python() {
  local name=$1 want=$2
  [ -n "$want" ] || report "$layout: cannot read the value for $name"
  grep -qxF "$name = $want" "$python" || report "$python: $name is not $want as in $layout"
}
expect_python _REGION_SIZE "$(value kSlotRegionSize)"
expect_python _SLOTS "$(value kSlotsPerPort)"
expect_python _PORTS "$(value kPortCount)"
expect_python REGION_NAME "\"$(text kSlotRegionName)\""
expect_python ENV_NAMESPACE "\"$(text kNamespaceVariable)\""

if [ "$failed" -ne 0 ]; then
  echo "layout-check: write these in $layout and take them from there" >&2
  exit 1
fi
echo "layout-check: every shared number is written once"
