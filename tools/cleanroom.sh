#!/usr/bin/env bash
# The packages as a browser team tries them, run by hand (not in CI): builds
# this tree's Debian packages, makes a clean Debian 12 system with mmdebstrap,
# installs the packages there with apt (and g++, clang, make, cmake,
# pkg-config, Xvfb, and Xlib's headers for the programs' own window), then
# builds and runs the programs of packaging/cleanroom/ in it
# (packaging/cleanroom/buildandrun.sh): against the installed packages
# alone, through find_package and through pkg-config, with g++ and clang++.
#
#   sudo bash tools/cleanroom.sh
#
# Needs root (mmdebstrap's root mode, chroot) and Debian's archive. The tree
# is built in build-cleanroom/ (release build, no tests), the system is made
# in a temporary folder and removed at the end unless KELVO_CLEANROOM_KEEP=1.
# KELVO_CLEANROOM_MIRROR names another Debian mirror; KELVO_JOBS the build's
# parallel jobs (6 unless set). Exit status 0 when every build and run passed.
set -euo pipefail
cd "$(dirname "$0")/.."
source=$(pwd)
jobs=${KELVO_JOBS:-6}
keep=${KELVO_CLEANROOM_KEEP:-0}
mirror=${KELVO_CLEANROOM_MIRROR:-}

if [ "$(id -u)" -ne 0 ]; then
  echo "cleanroom: needs root (mmdebstrap makes the system as root, the check runs in a chroot)" >&2
  exit 1
fi
for tool in mmdebstrap cmake cpack dpkg-deb; do
  if ! command -v "$tool" >/dev/null; then
    echo "cleanroom: $tool is missing (apt-get install mmdebstrap; tools/install-deps.sh for the rest)" >&2
    exit 1
  fi
done

began=$(date +%s)
phase() { echo "== $1 ($(($(date +%s) - began)) s)"; }

phase "building the packages in build-cleanroom/"
build=$source/build-cleanroom
log=$build/cleanroom-build.log
mkdir -p "$build"
cmake -S "$source" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVO_TESTS=OFF -DKELVO_I386=OFF >"$log" 2>&1 ||
  { cat "$log"; exit 1; }
cmake --build "$build" -j "$jobs" >>"$log" 2>&1 || { tail -n 40 "$log"; exit 1; }
debs=$build/packages
rm -rf "$debs"
(cd "$build" && cpack -G DEB -B "$debs") >>"$log" 2>&1 || { tail -n 40 "$log"; exit 1; }
rm -rf "$debs/_CPack_Packages"
ls "$debs"

work=$(mktemp -d /tmp/kelvo-cleanroom.XXXXXX)
root=$work/root
if [ "$keep" = 1 ]; then
  trap 'echo "cleanroom: the system is kept in $root"' EXIT
else
  trap 'rm -rf "$work"' EXIT
fi

# Everything happens in mmdebstrap's customize hooks, in the chroot as it
# is made, with /proc, /sys and /dev mounted and the archive reachable; the
# last hook's exit status is the check's. The .debs are installed by path,
# so that apt resolves what they depend on from the archive.
phase "making a Debian 12 system in $root and checking the packages there"
mirror_args=()
[ -n "$mirror" ] && mirror_args=("$mirror")
status=0
# libx11-dev is the programs' own: they make their window with Xlib, as a
# browser does with its toolkit; the library's headers need none of it.
mmdebstrap --variant=apt --include=g++,clang,make,cmake,pkg-config,xvfb,libx11-dev \
  --customize-hook="mkdir -p \"\$1/tmp/debs\"" \
  --customize-hook="copy-in $(printf '%q ' "$debs"/*.deb) /tmp/debs" \
  --customize-hook="copy-in $(printf '%q' "$source/packaging/cleanroom") /tmp" \
  --customize-hook='chroot "$1" sh -c "DEBIAN_FRONTEND=noninteractive apt-get install -y -q /tmp/debs/*.deb"' \
  --customize-hook='chroot "$1" sh -c "dpkg-query -W kelvomotifwrapper libkelvopluginhost0 kelvomotifwrapper-dev"' \
  --customize-hook='chroot "$1" bash /tmp/cleanroom/buildandrun.sh' \
  bookworm "$root" "${mirror_args[@]}" || status=$?
phase "done"
if [ "$status" -ne 0 ]; then
  echo "cleanroom: FAILED (exit status $status)"
  exit 1
fi
echo "cleanroom: the packages install and build both programs with both compilers in a clean Debian 12"
