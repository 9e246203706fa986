#!/usr/bin/env bash
# Runs the end-to-end tests with every host process under valgrind memcheck
# and reports what memcheck found: memory errors, and definite or indirect
# leaks at the host's exit. Fails when there is any.
#
#   tools/valgrind.sh [ctest -R regex]     default: every test but the
#                                          growth test and the benchmarks
#
# Also left out: the test of the descriptors a program started by the plugin
# inherits, since valgrind's own log descriptor is among them; and the
# 32-bit host, which memcheck runs only with the i386 C library's debugging
# symbols (libc6-dbg:i386).
#
# The tests start the host from the path they were built with, so in its own
# build directory the host executable is swapped for a script that execs
# valgrind on the real one for the run, and put back afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
build=${KELVO_VALGRIND_BUILD:-$top/build-valgrind}
filter=${1:-.}
jobs=$(nproc)
source tools/xvfb.sh

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVO_I386=OFF >/dev/null
cmake --build "$build" -j "$jobs"

host=$build/motifwrapper/kelvomotifwrapper
real=$host.real
logs=$(mktemp -d)
cp "$host" "$real"
restore() { mv -f "$real" "$host"; }
trap 'restore; kill ${KELVO_XVFB_PID:-} 2>/dev/null || true' EXIT
cat >"$host" <<EOF
#!/bin/sh
exec valgrind --error-exitcode=99 --leak-check=full \\
  --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \\
  --suppressions="$top/tools/valgrind.supp" --child-silent-after-fork=yes \\
  --num-callers=30 --log-file="$logs/host.%p.log" "$real" "\$@"
EOF
chmod +x "$host"

echo "== end-to-end tests, host under valgrind (logs in $logs)"
status=0
ctest --test-dir "$build" -j "$jobs" --timeout 900 -R "$filter" \
  -E '^(i386\.|Growth\.|bench_|HostDescriptors\.)' --output-on-failure >"$logs/ctest.log" 2>&1 || status=$?
tail -n 25 "$logs/ctest.log"

# A host that ended by itself has a summary; one that was killed has none.
reported=0
runs=0
for log in "$logs"/host.*.log; do
  [ -e "$log" ] || continue
  runs=$((runs + 1))
  if grep -q "ERROR SUMMARY: [1-9]" "$log"; then
    reported=$((reported + 1))
    echo "-- $log"
    grep -v "^==[0-9]*== *$" "$log" | head -n 80
  fi
done
echo "== $runs host runs under valgrind, $reported with errors or leaks"
[ "$reported" -eq 0 ] && [ "$status" -eq 0 ]
