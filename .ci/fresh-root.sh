#!/usr/bin/env bash
# The README on a fresh machine: in a new Debian 12 minbase root (debootstrap)
# with a copy of the tree as a clone has it, installs exactly the packages
# that the README names for its demo command and runs that command, then
# does the same for its test command, both taken from README.md verbatim.
# Given a folder of the Debian packages, it then installs them, builds and
# runs an example with pkg-config alone, and installs the Python package as
# the README says and runs its example. Needs root. Everything it mounts and
# creates is removed on every exit.
#   fresh-root.sh [DEB_FOLDER]
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
debs=${1:-}
suite=bookworm

step() { echo "== fresh root ($SECONDS s): $*"; }
fail() {
  echo "fresh root: FAILED: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || fail "needs root"
command -v debootstrap >/dev/null || fail "needs debootstrap"

# The Debian mirror that apt on this machine already uses for the suite.
find_mirror() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk -v suite="$suite" '
      $1 == "deb" {
        i = 2
        if ($i ~ /^\[/) { while (i < NF && $i !~ /\]$/) i++; i++ }
        if ($(i + 1) == suite) { print $i; exit }
      }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v suite="$suite" '
      BEGIN { RS = ""; FS = "\n" }
      {
        types = ""; uris = ""; suites = ""; enabled = "yes"
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^#/) continue
          if ($i ~ /^Types:/) types = substr($i, 7)
          if ($i ~ /^URIs:/) uris = substr($i, 6)
          if ($i ~ /^Suites:/) suites = substr($i, 8)
          if ($i ~ /^Enabled:/) enabled = substr($i, 9)
        }
        gsub(/[ \t]+/, " ", enabled)
        if (enabled !~ /no/ && (" " types " ") ~ / deb / && (" " suites " ") ~ (" " suite " ")) {
          split(uris, u, " ")
          print u[1]
          exit
        }
      }' "$f"
  done
}
mirror=$(find_mirror | head -n 1)
[ -n "$mirror" ] || fail "no apt source for $suite in /etc/apt/sources.list*"

work=$(mktemp -d /var/tmp/mirdaflux-fresh-root.XXXXXX)
root=$work/root
mounts_below() { awk -v r="$work" '$2 == r || index($2, r "/") == 1 { print $2 }' /proc/self/mounts; }
cleanup() {
  local status=$?
  set +e
  # Processes that a failed command left running inside the root.
  local p
  for p in /proc/[0-9]*; do
    if [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ]; then
      kill -KILL "${p#/proc/}" 2>/dev/null
    fi
  done
  local m
  for m in $(mounts_below | sort -r); do
    umount "$m" 2>/dev/null || umount -l "$m"
  done
  if [ -n "$(mounts_below)" ]; then
    echo "fresh root: $work is still mounted; left in place" >&2
  else
    rm -rf --one-file-system "$work"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

step "debootstrap --variant=minbase $suite from $mirror into $root"
debootstrap --variant=minbase "$suite" "$root" "$mirror" >"$work/debootstrap.log" 2>&1 || {
  tail -n 30 "$work/debootstrap.log" >&2
  fail "debootstrap"
}

# What a booted machine has: /proc, its own pseudo-terminals, /dev/shm.
mount -t proc proc "$root/proc"
mkdir -p "$root/dev/pts" "$root/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5 devpts "$root/dev/pts"
[ -e "$root/dev/ptmx" ] || touch "$root/dev/ptmx"
mount --bind "$root/dev/pts/ptmx" "$root/dev/ptmx"
mount -t tmpfs -o mode=1777,nosuid,nodev shm "$root/dev/shm"
cp /etc/resolv.conf "$root/etc/resolv.conf"

# The tree as a clone has it: the tracked files and any not yet added.
mkdir -p "$root/root/mirdaflux"
git -C "$src" ls-files -z --cached --others --exclude-standard |
  tar -C "$src" --null -T - --ignore-failed-read -cf - 2>/dev/null |
  tar -C "$root/root/mirdaflux" -xf -

in_root() {
  chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb DEBIAN_FRONTEND=noninteractive \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}
apt_install() { in_root apt-get install -y -q --no-install-recommends "$@" >/dev/null; }

step "apt-get update"
in_root apt-get update -q >/dev/null

for block in demo test; do
  mapfile -t packages < <(.ci/readme-block.sh "$block" packages)
  commands=$(.ci/readme-block.sh "$block" commands)
  step "the README's $block packages: ${packages[*]}"
  apt_install "${packages[@]}"
  step "the README's $block command: $commands"
  in_root timeout -k 10 1200 bash -euo pipefail -c "cd /root/mirdaflux
$commands" || fail "the README's $block command"
done

step "cmake --install to /usr/local: an example built with pkg-config runs without ldconfig or LD_LIBRARY_PATH"
apt_install pkg-config
# shellcheck disable=SC2016 # expanded inside the root
in_root bash -euo pipefail -c '
  cd /root/mirdaflux
  cmake --install build --prefix /usr/local >/dev/null
  cc -Wall -Wextra -Werror examples/transaction.c $(pkg-config --cflags --libs mirdaflux) \
    -o /tmp/transaction-local
  MIRDAFLUX_SIM=/usr/local/bin/mirdaflux-sim examples/with-sim /tmp/transaction-local
  # Gone again, before the packages go in.
  xargs rm -f <build/install_manifest.txt
  ldconfig
' || fail "the example against /usr/local"

if [ -n "$debs" ]; then
  mkdir -p "$root/tmp/debs"
  cp "$debs"/*.deb "$root/tmp/debs/"
  names=()
  for f in "$root"/tmp/debs/*.deb; do names+=("/tmp/debs/${f##*/}"); done
  step "the Debian packages, all of them with dpkg -i: ${names[*]##*/}"
  # Their dependencies are in every Debian root; dpkg resolves none.
  in_root dpkg -i "${names[@]}" >/dev/null
  step "an example built with pkg-config alone, and with find_package, run against the installed simulator"
  # shellcheck disable=SC2016 # expanded inside the root
  in_root bash -euo pipefail -c '
    cd /tmp
    cc -Wall -Wextra -Werror /root/mirdaflux/examples/transaction.c \
      $(pkg-config --cflags --libs mirdaflux) -o transaction
    /root/mirdaflux/examples/with-sim ./transaction
    # And the examples as the README builds them, with find_package.
    cd /root/mirdaflux
    cmake -S examples -B /tmp/build-examples >/dev/null && cmake --build /tmp/build-examples >/dev/null
    examples/with-sim /tmp/build-examples/station
    echo "installed man pages:" $(dpkg -L libmirdaflux-dev mirdaflux-tools | grep "/man/man./.")
  ' || fail "the example against the installed packages"
  python_commands=$(.ci/readme-block.sh python commands)
  step "the README's Python install, offline: $python_commands; then the Python example"
  # The library by its soname and the simulator on PATH, as installed.
  in_root env PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 bash -euo pipefail -c "
    cd /root/mirdaflux
    $python_commands
    cd /tmp
    ~/.venvs/mirdaflux/bin/python /root/mirdaflux/examples/python/talk.py --simulate
  " || fail "the Python package against the installed packages"
fi
step "passed"
