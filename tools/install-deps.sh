#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Does nothing when they are all present; otherwise needs root (apt-get).
# When another apt or dpkg holds the package lock (unattended upgrades on a
# fresh machine), it says so and waits for it, up to KELVO_APT_LOCK_WAIT
# seconds (600 unless set).
#
#   tools/install-deps.sh          the native build and the whole test suite
#   tools/install-deps.sh --demo   only what tools/demo.sh needs (its Release
#                                  build without tests, and Xvfb)
#   tools/install-deps.sh --i386   also the 32-bit x86 host's build (adds the
#                                  i386 architecture; KELVO_I386=1 does the same)
set -euo pipefail
i386=${KELVO_I386:-0}
demo=0
for arg in "$@"; do
  case "$arg" in
    --i386) i386=1 ;;
    --demo) demo=1 ;;
    *) echo "usage: $0 [--demo] [--i386]" >&2; exit 1 ;;
  esac
done
lock_wait=${KELVO_APT_LOCK_WAIT:-600}
# The build, the viewer and the manual pages made from its --help.
pkgs=(build-essential cmake pkg-config
      libmotif-dev libxt-dev libx11-dev xvfb libxcomposite-dev libxdamage-dev
      libcurl4-openssl-dev libmagic-dev libpng-dev python3)
clang_major=""
if [ "$demo" = 0 ]; then
  # The tests, the benchmarks, the fuzz build and the package checks.
  # libgtk2.0-dev: the GTK2 XEmbed test plugin (the host itself loads GLib
  # and GTK2 only at run time, for plugins that ask for them).
  pkgs+=(clang libxtst-dev libgtest-dev libgmock-dev libbenchmark-dev
         valgrind lintian man-db libgtk2.0-dev)
  # tools/format.sh: the tree's style is that of clang-format 14.
  pkgs+=(clang-format)
  # The bridge's tests run it in a real QtWebKit browser.
  pkgs+=(python3-pyqt5.qtwebkit)
  # The fuzz build's sanitizer runtimes are those of the release's clang; its
  # version comes from the clang package, not from this script.
  clang_major=$(clang -dumpversion 2>/dev/null | cut -d. -f1 || true)
  if [ -z "$clang_major" ]; then
    clang_major=$(apt-cache depends clang 2>/dev/null | sed -n 's/.*Depends: clang-\([0-9][0-9]*\)$/\1/p' | head -n 1)
  fi
  [ -n "$clang_major" ] && pkgs+=("libclang-rt-$clang_major-dev")
fi
# The 32-bit host, the plugins and the tests built for it: the multilib
# compilers (which bring gcc's 32-bit sanitizer runtimes) and the i386
# toolkit libraries beside the native ones. GoogleTest is built from the
# sources that libgtest-dev ships. libstdc++6:i386 is the C++ runtime an
# i386 package depends on (the multilib one in /lib32 is an amd64 package),
# so the host runs with it and dpkg-shlibdeps names it.
# libglib2.0-0:i386 is what the 32-bit host loads for plugins that take GLib
# from it (the weak GLib test plugin).
i386_pkgs=(gcc-multilib g++-multilib libmotif-dev:i386 libxt-dev:i386 libx11-dev:i386
           libstdc++6:i386 libglib2.0-0:i386)
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo

# The process that holds one of apt's or dpkg's locks, if any: the locks are
# fcntl locks, listed in /proc/locks by device and inode.
lock_holder() {
  local f ino
  for f in /var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock; do
    [ -e "$f" ] || continue
    ino=$(stat -c %i "$f")
    awk -v ino="$ino" '$2 != "->" { n = split($6, id, ":"); if (n == 3 && id[3] == ino) { print $5; exit } }' /proc/locks 2>/dev/null
  done | head -n 1
}

# apt-get, once no other package manager holds the lock (waiting for it up
# to lock_wait seconds, and saying so); apt itself waits as long for the
# dpkg lock should another one take it in between.
apt_get() {
  local holder waited=0
  holder=$(lock_holder)
  if [ -n "$holder" ]; then
    echo "waiting up to ${lock_wait}s for the package lock, held by process $holder ($(ps -o comm= -p "$holder" 2>/dev/null || echo gone))"
    while [ -n "$(lock_holder)" ] && [ "$waited" -lt "$lock_wait" ]; do
      sleep 2
      waited=$((waited + 2))
    done
    [ -n "$(lock_holder)" ] || echo "the package lock is free after ${waited}s"
  fi
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout="$lock_wait" "$@"
}
if [ "$i386" = 1 ]; then
  pkgs+=("${i386_pkgs[@]}")
  if ! dpkg --print-foreign-architectures | grep -qx i386 && [ "$(dpkg --print-architecture)" != i386 ]; then
    echo "adding the i386 architecture"
    $SUDO dpkg --add-architecture i386
    forced_update=1
  fi
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && [ -z "${forced_update:-}" ] && exit 0
apt_get update -qq
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
apt_get install -y -qq "${missing[@]}"
# clang came only now: its runtimes too.
if [ "$demo" = 0 ] && [ -z "$clang_major" ]; then
  clang_major=$(clang -dumpversion | cut -d. -f1)
  apt_get install -y -qq "libclang-rt-$clang_major-dev"
fi
