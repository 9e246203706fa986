#!/usr/bin/env bash
# Runs inside the clean system that tools/cleanroom.sh makes, with the
# packages installed and this folder copied to /tmp/cleanroom: builds
# hostroundtrip.cpp against the installed packages alone, through CMake's
# find_package and through pkg-config, each with g++ and clang++, and runs
# each program under Xvfb on the installed host and sample plugin. One line
# per build; the exit status is that of the first build or run that failed.
set -u
src=/tmp/cleanroom
plugin=/usr/lib/kelvo/plugins/libkelvosampleplugin.so
work=$(mktemp -d /tmp/roundtrip.XXXXXX)

# Xvfb on a display of its own; its socket shows when it is ready.
display=7
Xvfb ":$display" -nolisten tcp -screen 0 640x480x24 >"$work/xvfb.log" 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null' EXIT
for _ in $(seq 100); do
  [ -S "/tmp/.X11-unix/X$display" ] && break
  kill -0 "$xvfb" 2>/dev/null || break
  sleep 0.1
done
if [ ! -S "/tmp/.X11-unix/X$display" ]; then
  echo "cleanroom: Xvfb did not start:"; cat "$work/xvfb.log"
  exit 1
fi
export DISPLAY=":$display"

passed=0 failed=0 status=0
# check NAME LOG COMMAND...: runs the command, then one line that says how it
# went. A run shows what the program printed, a build only how long it took.
check() {
  local name=$1 log=$2 started ms
  shift 2
  started=$(date +%s%N)
  if "$@" >"$log" 2>&1; then
    ms=$((($(date +%s%N) - started) / 1000000))
    printf '%-25s passed (%d.%03d s)\n' "$name" $((ms / 1000)) $((ms % 1000))
    case "$name" in *run) sed 's/^/    /' "$log" ;; esac
    passed=$((passed + 1))
    return 0
  fi
  printf '%-25s FAILED:\n' "$name"
  sed 's/^/    /' "$log"
  failed=$((failed + 1))
  status=1
  return 1
}

# The program must take the library from the multiarch folder, where the
# package put it.
run() {
  local program=$1 host=$2
  ldd "$program" | grep -Eq "libkelvopluginhost.so.0 => (/usr)?/lib/$(gcc -print-multiarch)/" ||
    { echo "not linked against the installed shared library:"; ldd "$program"; return 1; }
  "$program" "$host" "$plugin"
}

buildCmake() {
  local cxx=$1 out=$2
  cmake -S "$src" -B "$out" -DCMAKE_CXX_COMPILER="$cxx" && cmake --build "$out"
}

# No -std= of our own: the .pc file gives the standard the headers need.
buildPkgConfig() {
  local cxx=$1 out=$2
  mkdir -p "$out"
  # shellcheck disable=SC2046
  "$cxx" -Wall -Wextra -Werror "$src/hostroundtrip.cpp" -o "$out/hostroundtrip-pkgconfig" \
    $(pkg-config --cflags --libs kelvo-pluginhost) -lX11
}

for cxx in g++ clang++; do
  out="$work/cmake-$cxx"
  if check "cmake $cxx build" "$work/cmake-$cxx-build.log" buildCmake "$cxx" "$out"; then
    check "cmake $cxx run" "$work/cmake-$cxx-run.log" run "$out/hostroundtrip-cmake" "$(cat "$out/host")"
  fi
  out="$work/pkgconfig-$cxx"
  if check "pkg-config $cxx build" "$work/pkgconfig-$cxx-build.log" buildPkgConfig "$cxx" "$out"; then
    check "pkg-config $cxx run" "$work/pkgconfig-$cxx-run.log" run "$out/hostroundtrip-pkgconfig" \
      "$(pkg-config --variable=hostpath kelvo-pluginhost)"
  fi
done
echo "cleanroom: $passed passed, $failed failed"
exit "$status"
