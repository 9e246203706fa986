# Sourced by test.sh and fuzz.sh: builds the libFuzzer targets and runs them,
# reporting every failure with the sanitizer's report and the input it failed
# on. Needs $top (the checkout) and a display. Everything a run writes
# (working corpora, logs, failing inputs) goes under build-fuzz/.

fuzz_dir="$top/build-fuzz"

fuzz_build() {
  CC=clang CXX=clang++ cmake -S "$top" -B "$fuzz_dir" -DCMAKE_BUILD_TYPE=Debug -DKELVO_FUZZ=ON >/dev/null
  cmake --build "$fuzz_dir" -j "$1"
}

fuzz_targets() {
  local t
  for t in "$fuzz_dir"/fuzz/fuzz_*; do
    [ -x "$t" ] && echo "$t"
  done
  return 0
}

# The target's short name: its corpus and regression folders are named so.
fuzz_name() {
  local n
  n=$(basename "$1")
  echo "${n#fuzz_}"
}

fuzz_env() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS=suppressions=$top/tools/lsan.supp:print_suppressions=0 \
    "$@"
}

# The report of a failed run in LOG: the sanitizer's (or libFuzzer's) report
# from its ERROR: line to its SUMMARY line, then the input. INPUT is the file
# the run was given, when it was given one; otherwise the one libFuzzer wrote.
fuzz_report() {
  local log=$1 input=${2:-}
  awk '!p && /ERROR:|runtime error:/ {p = 1} p {print} p && /^SUMMARY/ {exit}' "$log"
  if [ -z "$input" ]; then
    input=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)
  fi
  echo "input: ${input:-(none written; see $log)}"
}

# The number of executions a finished run in LOG reports.
fuzz_executions() {
  sed -n 's/^stat::number_of_executed_units: *//p' "$1" | tail -n 1
}

# Runs TARGET on each of its regression inputs, then loads its corpus once.
# Prints one line per step; reports and returns 1 when any input fails.
fuzz_replay() {
  local target=$1 name status=0 input log
  name=$(fuzz_name "$target")
  local regressions="$top/fuzz/regressions/$name" corpus="$top/fuzz/corpus/$name"
  local art="$fuzz_dir/artifacts/$name"
  mkdir -p "$fuzz_dir/logs" "$art"
  log="$fuzz_dir/logs/$name-replay.log"
  if [ -d "$regressions" ]; then
    local count=0
    for input in "$regressions"/*; do
      [ -f "$input" ] || continue
      count=$((count + 1))
      if ! fuzz_env "$target" -runs=1 "$input" >"$log" 2>&1; then
        echo "FAILED: $name regression input"
        fuzz_report "$log" "$input"
        status=1
      fi
    done
    echo "$name: $count regression inputs replayed"
  fi
  if [ -d "$corpus" ]; then
    if fuzz_env "$target" -runs=0 -artifact_prefix="$art/" "$corpus" >"$log" 2>&1; then
      echo "$name: corpus of $(find "$corpus" -type f | wc -l) inputs replayed"
    else
      echo "FAILED: $name corpus"
      fuzz_report "$log"
      status=1
    fi
  fi
  return $status
}

# Fuzzes TARGET with SEED for at most RUNS executions (-1: no limit) and
# SECONDS seconds, from WORK (a corpus folder; the target's seed corpus is
# copied in first) into which it adds what it finds. LOG gets libFuzzer's
# output, failing inputs go to build-fuzz/artifacts/NAME/. Reports and
# returns 1 on a failure.
fuzz_session() {
  local target=$1 seed=$2 runs=$3 seconds=$4 log=$5 work=$6 name
  name=$(fuzz_name "$target")
  local art="$fuzz_dir/artifacts/$name" dict=()
  mkdir -p "$work" "$art" "$(dirname "$log")"
  [ -d "$top/fuzz/corpus/$name" ] && cp -r "$top/fuzz/corpus/$name/." "$work/"
  [ -f "$top/fuzz/fuzz_$name.dict" ] && dict=(-dict="$top/fuzz/fuzz_$name.dict")
  if fuzz_env "$target" "${dict[@]}" -seed="$seed" -runs="$runs" -max_total_time="$seconds" \
       -timeout=60 -print_final_stats=1 -artifact_prefix="$art/" "$work" >"$log" 2>&1; then
    return 0
  fi
  echo "FAILED: $name (seed $seed)"
  fuzz_report "$log"
  return 1
}
