#!/usr/bin/env bash
# The Windows job: cross-builds Mirdaflux.dll and the stand-in Kestrilon.dll
# for 32-bit Windows with MinGW-w64, checks what the DLLs export, import and
# share, and runs the tests under Wine with COM ports served from
# pseudo-terminals. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${MIRDAFLUX_WIN32_BUILD:-$root/build-win32}
jobs=$(nproc)
objdump=i686-w64-mingw32-objdump

step() { echo "== windows: $*"; }
fail() {
  echo "windows: FAILED: $*" >&2
  exit 1
}

step "packages"
export DEBIAN_FRONTEND=noninteractive
updated=no
apt_update() {
  if [ "$updated" = no ]; then
    apt-get update -q
    updated=yes
  fi
}
if ! dpkg --print-foreign-architectures | grep -x i386 >/dev/null; then
  dpkg --add-architecture i386
  apt_update
fi
# googletest brings the sources that the cross build compiles.
packages=(cmake make g++-mingw-w64-i686-posix googletest wine wine32:i386)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
command -v python3 >/dev/null || missing+=(python3)
if ((${#missing[@]})); then
  apt_update
  # Wine's recommendations are for desktop programs; a console program
  # needs none of them.
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

step "build"
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
  -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j "$jobs"
bin=$build/bin

step "exports, imports and the shared section"
# Name and RVA of every name in a DLL's export table.
exports_of() {
  "$objdump" -p "$1" | awk '
    /^Export Address Table --/ { table = "rva"; next }
    /^\[Ordinal\/Name Pointer\] Table/ { table = "names"; next }
    /^$/ { table = "" }
    table == "rva" && /\+base/ { gsub(/[][]/, " "); rva[$1] = $4 }
    table == "names" { gsub(/[][]/, " "); print $2, rva[$1] }'
}
# Names a DLL imports from `dll`.
imports_of() {
  "$objdump" -p "$1" | awk -v dll="$2" '
    /DLL Name:/ { inside = ($3 == dll); next }
    inside && /^$/ && seen { inside = 0 }
    inside && $1 ~ /^[0-9a-f]+$/ && NF == 3 { print $3; seen = 1 }'
}
# The names of a .def file, and its "second = entry" pairs.
def_lines() { awk '/^EXPORTS/ { e = 1; next } e { sub(/;.*/, ""); gsub(/=/, " = "); if (NF) print }' "$1"; }
def_names() { def_lines "$1" | awk '{ print $1 }'; }
def_aliases() { def_lines "$1" | awk '$2 == "=" { print $1, $3 }'; }

[ "$(exports_of "$bin/Mirdaflux.dll" | cut -d' ' -f1 | sort)" = "$(def_names mirdaflux.def | sort)" ] ||
  fail "Mirdaflux.dll does not export exactly the names of mirdaflux.def"
while read -r second entry; do
  second_rva=$(exports_of "$bin/Mirdaflux.dll" | awk -v n="$second" '$1 == n { print $2 }')
  entry_rva=$(exports_of "$bin/Mirdaflux.dll" | awk -v n="$entry" '$1 == n { print $2 }')
  [ -n "$entry_rva" ] && [ "$second_rva" = "$entry_rva" ] ||
    fail "$second is not exported at the address of $entry"
done < <(def_aliases mirdaflux.def)
[ "$(exports_of "$bin/Kestrilon.dll" | cut -d' ' -f1 | sort)" = "$(def_names kestrilon/win32/kestrilon.def | sort)" ] ||
  fail "Kestrilon.dll does not export exactly the names of kestrilon.def"
[ "$(imports_of "$bin/Mirdaflux.dll" Kestrilon.dll | sort)" = "$(def_names kestrilon/win32/kestrilon.def | sort)" ] ||
  fail "Mirdaflux.dll does not import the six Sio functions from Kestrilon.dll by name"
# The runtime is linked in: nothing beyond the system's DLLs and Kestrilon.
for dll in Mirdaflux.dll Kestrilon.dll; do
  others=$("$objdump" -p "$bin/$dll" | awk '/DLL Name:/ { print $3 }' |
    grep -vixE 'kernel32\.dll|msvcrt\.dll|kestrilon\.dll' || true)
  [ -z "$others" ] || fail "$dll needs $others"
done
"$objdump" -h "$bin/Mirdaflux.dll" | awk '
  $2 == ".shared" { found = 1; size = $3; getline; flags = $0 }
  END { exit !(found && size == "00000028" && flags ~ /SHARED/) }' ||
  fail "Mirdaflux.dll has no 40-byte .shared section with the SHARED flag"

step "wine"
export WINEPREFIX=$build/wine-prefix WINEARCH=win32 WINEDEBUG=-all
# No Mono or Gecko installer on a new prefix, and no windows.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
wine_started=no
stop_wine() {
  if [ "$wine_started" = yes ]; then
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
  fi
}
trap stop_wine EXIT
mkdir -p "$WINEPREFIX"
# Wine's server and services outlive the command that starts them and keep
# its output open: started here with no output of ours, ctest cannot hang on
# them. The server stays up until stop_wine.
wine_started=yes
wineserver -p </dev/null >/dev/null 2>&1
wineboot -i </dev/null >/dev/null 2>&1 || fail "wineboot"

# Without 32-bit Wine a 32-bit program "runs" as a no-op that exits with 0.
status=0
wine "$bin/win32_exit_probe.exe" </dev/null >"$build/exit_probe.out" 2>&1 || status=$?
[ "$status" = 42 ] && grep -q "32-bit Windows program ran" "$build/exit_probe.out" ||
  { cat "$build/exit_probe.out"; fail "a 32-bit Windows program did not run (exit code $status, wanted 42)"; }

step "tests"
# COM1..COM4 lead to pseudo-terminals whose far side the responder serves
# for as long as ctest runs.
timeout -k 10 600 python3 tests/win32/com_responder.py --dosdevices "$WINEPREFIX/dosdevices" --ports 4 -- \
  ctest --test-dir "$build" --output-on-failure --no-tests=error --timeout 60 -j "$jobs"
