#!/usr/bin/env bash
# Builds everything and runs the whole suite twice (a normal build and an
# AddressSanitizer+UndefinedBehaviorSanitizer build), then each fuzz target
# on its regression inputs and corpus and for a bounded, fixed-seed run. Fails
# on any failure: the first stage that fails ends the run, and its last line
# names that stage and the ones it skipped. Each of the two builds makes the
# 32-bit x86 host beside the native one (in its i386/) and runs the
# end-to-end tests against both.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
bash tools/install-deps.sh --i386
source tools/xvfb.sh
jobs=$(nproc)
fuzz_seconds=${KELVO_FUZZ_SECONDS:-60}
fuzz_runs=${KELVO_FUZZ_RUNS:-40000}
fuzz_seed=${KELVO_FUZZ_SEED:-1}

# The stages, in order. The first that fails ends the run: its last line
# names it and the stages that were skipped, and the exit status is the
# failing command's.
stages=("normal suite" "sanitizer suite" "fuzz runs")
stage_commands=(normal_suite sanitizer_suite fuzzing)

normal_suite() {
  echo "== normal build"
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVO_I386=ON >/dev/null &&
  cmake --build build -j "$jobs" &&
  ctest --test-dir build -j "$jobs" --output-on-failure --timeout 300
}

sanitizer_suite() {
  echo "== sanitizer build"
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKELVO_SANITIZE=ON -DKELVO_I386=ON >/dev/null &&
  cmake --build build-asan -j "$jobs" &&
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS=suppressions=$top/tools/lsan.supp:print_suppressions=0 \
    ctest --test-dir build-asan -j "$jobs" --output-on-failure --timeout 600
}

# Fuzzing here must not fail at random on a fault that has nothing to do
# with the change under test: the regression inputs and the corpora are
# replayed, then each target runs from its seed corpus with a fixed seed for
# a fixed number of executions (and at most fuzz_seconds). tools/fuzz.sh
# fuzzes with fresh seeds for as long as asked.
fuzzing() {
  echo "== fuzz targets (seed $fuzz_seed, at most $fuzz_runs runs or ${fuzz_seconds}s each)"
  source tools/fuzzlib.sh
  fuzz_build "$jobs" || return
  local failed=() targets target name ok log work
  targets=$(fuzz_targets)
  if [ -z "$targets" ]; then
    echo "no fuzz target was built" >&2
    return 1
  fi
  for target in $targets; do
    name=$(fuzz_name "$target")
    ok=1
    fuzz_replay "$target" || ok=0
    log="$fuzz_dir/logs/$name-test.log"
    work="$fuzz_dir/work/$name-test"
    rm -rf "$work"
    if fuzz_session "$target" "$fuzz_seed" "$fuzz_runs" "$fuzz_seconds" "$log" "$work"; then
      echo "$name: $(fuzz_executions "$log") executions, no failure"
    else
      ok=0
    fi
    [ "$ok" -eq 1 ] || failed+=("$name")
  done
  if [ ${#failed[@]} -ne 0 ]; then
    echo "fuzz targets that failed: ${failed[*]}" >&2
    return 1
  fi
}

# The stages after the one numbered $1, as "a, b and c" (or "none").
skipped_after() {
  local rest=("${stages[@]:$(($1 + 1))}") n
  n=${#rest[@]}
  case $n in
    0) echo "none" ;;
    1) echo "the ${rest[0]}" ;;
    *) local text="" i
       for ((i = 0; i < n - 1; i++)); do text+="${text:+, }the ${rest[$i]}"; done
       echo "$text and the ${rest[$((n - 1))]}" ;;
  esac
}

for i in "${!stages[@]}"; do
  stage=${stages[$i]}
  status=0
  "${stage_commands[$i]}" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "== FAILED: the $stage (exit status $status); skipped: $(skipped_after "$i")" >&2
    exit "$status"
  fi
done
echo "== all tests passed"
