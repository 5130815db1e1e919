#!/bin/sh
# Fails when the run path of one of the given libraries or programs has an
# empty element, which the loader takes for the current directory.
set -eu
command -v readelf >/dev/null || exit 77
for file in "$@"; do
  paths=$(readelf -d "$file" | sed -n 's/.*(R[UN]*PATH).*\[\(.*\)\]$/\1/p')
  for path in $paths; do
    case ":$path:" in
      *::*)
        echo "$file: run path '$path' has an empty element"
        exit 1
        ;;
    esac
  done
done
