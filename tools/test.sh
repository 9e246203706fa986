#!/usr/bin/env bash
# Builds everything and runs the whole suite twice (a normal build and an
# AddressSanitizer+UndefinedBehaviorSanitizer build), then each fuzz target
# for a bounded time. Fails on any failure. Each of the two builds makes the
# 32-bit x86 host beside the native one (in its i386/) and runs the
# end-to-end tests against both.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
bash tools/install-deps.sh --i386
source tools/xvfb.sh
jobs=$(nproc)
fuzz_seconds=${KELVO_FUZZ_SECONDS:-60}

echo "== normal build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVO_I386=ON >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build -j "$jobs" --output-on-failure --timeout 300

echo "== sanitizer build"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKELVO_SANITIZE=ON -DKELVO_I386=ON >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
LSAN_OPTIONS=suppressions=$top/tools/lsan.supp:print_suppressions=0 \
  ctest --test-dir build-asan -j "$jobs" --output-on-failure --timeout 600

echo "== fuzz targets (${fuzz_seconds}s each)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DKELVO_FUZZ=ON >/dev/null
cmake --build build-fuzz -j "$jobs"
fuzzed=0
for target in build-fuzz/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  fuzzed=$((fuzzed + 1))
  name=$(basename "$target")
  corpus="$top/fuzz/corpus/${name#fuzz_}"
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus/." "$work/"
  dict=()
  [ -f "$top/fuzz/${name}.dict" ] && dict=(-dict="$top/fuzz/${name}.dict")
  echo "-- $name"
  regressions="$top/fuzz/regressions/${name#fuzz_}"
  if [ -d "$regressions" ]; then
    ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$top/tools/lsan.supp \
      "$target" "$regressions"/* 2>&1 | tail -n 5
  fi
  ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$top/tools/lsan.supp \
    "$target" "${dict[@]}" -max_total_time="$fuzz_seconds" -print_final_stats=1 "$work" 2>&1 | tail -n 15
  rm -rf "$work"
done
if [ "$fuzzed" -eq 0 ]; then
  echo "no fuzz target was built" >&2
  exit 1
fi
echo "== all tests passed"
