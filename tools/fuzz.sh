#!/usr/bin/env bash
# Fuzzes every target with fresh seeds for MINUTES minutes each (10 unless
# given), all targets at the same time. A target that fails is reported
# (the sanitizer's report and the input, which is kept under
# build-fuzz/artifacts/TARGET/) and started again with a new seed for the
# rest of its time. The corpora grow in build-fuzz/work/TARGET across runs.
# At the end: executions and failures per target; status 1 when any failed.
#
#   bash tools/fuzz.sh 20
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
minutes=${1:-10}
case "$minutes" in
  '' | *[!0-9]*) echo "usage: tools/fuzz.sh [MINUTES]" >&2; exit 2 ;;
esac
bash tools/install-deps.sh
source tools/xvfb.sh
source tools/fuzzlib.sh
fuzz_build "$(nproc)"

# One target for the whole time; writes "EXECUTIONS FAILURES" to RESULT.
fuzz_for() {
  local target=$1 result=$2 name
  name=$(fuzz_name "$target")
  local deadline=$(($(date +%s) + minutes * 60)) executions=0 failures=0 session=0
  while :; do
    local left=$((deadline - $(date +%s)))
    [ "$left" -gt 0 ] || break
    session=$((session + 1))
    local seed log
    seed=$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')
    log="$fuzz_dir/logs/$name-fuzz-$session.log"
    echo "$name: session $session, seed $seed, ${left}s"
    if ! fuzz_session "$target" "$seed" -1 "$left" "$log" "$fuzz_dir/work/$name"; then
      failures=$((failures + 1))
    fi
    local n
    n=$(sed -n 's/^#\([0-9][0-9]*\).*/\1/p' "$log" | tail -n 1)
    executions=$((executions + ${n:-0}))
  done
  echo "$executions $failures" >"$result"
}

pids=()
results=()
for target in $(fuzz_targets); do
  result="$fuzz_dir/logs/$(fuzz_name "$target")-fuzz.result"
  rm -f "$result"
  fuzz_for "$target" "$result" &
  pids+=($!)
  results+=("$result")
done
if [ ${#pids[@]} -eq 0 ]; then
  echo "no fuzz target was built" >&2
  exit 1
fi
for pid in "${pids[@]}"; do
  wait "$pid" || true
done

echo "== $minutes minutes per target"
printf '%-12s %14s %9s\n' target executions failures
status=0
for result in "${results[@]}"; do
  name=$(basename "$result" -fuzz.result)
  read -r executions failures <"$result" || { executions=?; failures=?; }
  printf '%-12s %14s %9s\n' "$name" "$executions" "$failures"
  [ "$failures" = 0 ] || status=1
done
exit $status
