#!/usr/bin/env bash
# Prints a part of a README block that CI runs: the block is the fenced code
# that follows the line "<!-- ci: NAME ... -->".
#   readme-block.sh NAME packages   the packages of its apt-get install line
#   readme-block.sh NAME commands   its other lines: the commands, verbatim
#   readme-block.sh NAME text       the whole block
set -euo pipefail
readme=${README:-$(dirname "$0")/../README.md}
name=$1
part=$2

block=$(awk -v name="$name" '
  index($0, "<!-- ci: " name " ") == 1 || $0 == "<!-- ci: " name " -->" { found = 1; next }
  found == 1 && /^```/ { found = 2; next }
  found == 2 && /^```/ { exit }
  found == 2 { print }
' "$readme")
if [ -z "$block" ]; then
  echo "readme-block: no block \"$name\" in $readme" >&2
  exit 1
fi

apt_line='^(sudo +)?apt-get +install +'
case $part in
  packages)
    line=$(grep -E "$apt_line" <<<"$block") || {
      echo "readme-block: block \"$name\" has no apt-get install line" >&2
      exit 1
    }
    if [ "$(wc -l <<<"$line")" -ne 1 ]; then
      echo "readme-block: block \"$name\" has more than one apt-get install line" >&2
      exit 1
    fi
    # The packages: every word after "install" that is not an option.
    sed -E "s/$apt_line//" <<<"$line" | tr -s ' ' '\n' | grep -v '^-' | grep -v '^$'
    ;;
  commands) grep -Ev "$apt_line" <<<"$block" ;;
  text) printf '%s\n' "$block" ;;
  *)
    echo "readme-block: unknown part \"$part\"" >&2
    exit 2
    ;;
esac
