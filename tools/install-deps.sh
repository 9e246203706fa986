#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Does nothing when they are all present; otherwise needs root (apt-get).
#
#   tools/install-deps.sh          the native build
#   tools/install-deps.sh --i386   also the 32-bit x86 host's build (adds the
#                                  i386 architecture; KELVO_I386=1 does the same)
set -euo pipefail
i386=${KELVO_I386:-0}
for arg in "$@"; do
  case "$arg" in
    --i386) i386=1 ;;
    *) echo "usage: $0 [--i386]" >&2; exit 1 ;;
  esac
done
pkgs=(build-essential cmake pkg-config clang
      libmotif-dev libxt-dev libx11-dev libxtst-dev xvfb
      libgtest-dev libgmock-dev libbenchmark-dev
      libcurl4-openssl-dev libmagic-dev libpng-dev valgrind python3
      lintian man-db)
# The fuzz build's sanitizer runtimes are those of the release's clang; its
# version comes from the clang package, not from this script.
clang_major=$(clang -dumpversion 2>/dev/null | cut -d. -f1 || true)
if [ -z "$clang_major" ]; then
  clang_major=$(apt-cache depends clang 2>/dev/null | sed -n 's/.*Depends: clang-\([0-9][0-9]*\)$/\1/p' | head -n 1)
fi
[ -n "$clang_major" ] && pkgs+=("libclang-rt-$clang_major-dev")
# The 32-bit host, the plugins and the tests built for it: the multilib
# compilers (which bring gcc's 32-bit sanitizer runtimes) and the i386
# toolkit libraries beside the native ones. GoogleTest is built from the
# sources that libgtest-dev ships. libstdc++6:i386 is the C++ runtime an
# i386 package depends on (the multilib one in /lib32 is an amd64 package),
# so the host runs with it and dpkg-shlibdeps names it.
i386_pkgs=(gcc-multilib g++-multilib libmotif-dev:i386 libxt-dev:i386 libx11-dev:i386
           libstdc++6:i386)
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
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
$SUDO apt-get update -qq
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
# clang came only now: its runtimes too.
if [ -z "$clang_major" ]; then
  clang_major=$(clang -dumpversion | cut -d. -f1)
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "libclang-rt-$clang_major-dev"
fi
