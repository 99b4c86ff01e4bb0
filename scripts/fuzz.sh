#!/usr/bin/env bash
# fuzz.sh BUILD_DIR SECONDS: runs every fuzz target for a fixed number of
# inputs from a fixed seed (so a run is repeatable), at most SECONDS each,
# starting from tests/fuzz/corpus/<target>/ when that folder exists.  Runs
# up to FUZZ_JOBS targets at a time (default JOBS), each for the same time
# as alone.  Fails on any crash, leak or time-out the fuzzer reports, and
# when a target of tests/fuzz/ was not built.
set -euo pipefail
source "$(dirname "$0")/env.sh"
build=$1
seconds=$2
work="$build/fuzz-work"
jobs=${FUZZ_JOBS:-$JOBS}
# The targets are built with the sanitizers and without optimisation, whose
# frames are several times larger than release ones: the deepest inputs the
# parsers accept need more than the usual 8 MB of stack.
ulimit -s 65536 2>/dev/null || true

# Targets fuzzed with libFuzzer's plain schedule (-entropic=0): each of
# their inputs runs the framework over loopback connections and touches
# thousands of coverage features, and the entropic schedule's bookkeeping
# for every feature an input touches costs them as much as the input
# itself or more (docs/testing.md).  The other targets keep the default schedule.
plain_schedule=" daemon_command_fuzz session_proof_fuzz brx_messages_fuzz transfer_download_fuzz "

# executions LOG: how many inputs the run tried, and how many a second, from
# the statistics libFuzzer prints at its end.
executions() {
  awk '/^stat::number_of_executed_units:/ {n = $2} /^stat::average_exec_per_sec:/ {r = $2}
    END {printf "%d inputs, %d a second", n, r}' "$1"
}

# fuzz_one BIN: one target's run; its whole output goes to a log, of which
# the inputs tried and the last line show (the last 50 lines when it fails).
fuzz_one() {
  local bin=$1 name
  name=$(basename "$bin")
  rm -rf "${work:?}/$name"
  mkdir -p "$work/$name"
  local seeds=() schedule=()
  [[ $plain_schedule == *" $name "* ]] && schedule+=(-entropic=0)
  [[ -d "$ROOT/tests/fuzz/corpus/$name" ]] && seeds+=("$ROOT/tests/fuzz/corpus/$name")
  if "$bin" -seed=1 -runs="${FUZZ_RUNS:-300000}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=4096 -print_final_stats=1 "${schedule[@]}" -artifact_prefix="$work/$name/" "$work/$name" "${seeds[@]}" \
      2>"$work/$name.log"; then
    echo "fuzzed $name: $(executions "$work/$name.log"); $(grep -E '^Done ' "$work/$name.log" | tail -1)"
  else
    printf 'fuzz.sh: %s failed (the log: %s):\n%s\n' "$name" "$work/$name.log" "$(tail -50 "$work/$name.log")"
    return 1
  fi
}

ran=0
running=0
failed=0
for bin in "$build"/bin/*_fuzz; do
  [[ -x "$bin" ]] || continue
  if ((running >= jobs)); then
    wait -n || failed=1
    running=$((running - 1))
  fi
  fuzz_one "$bin" &
  running=$((running + 1))
  ran=$((ran + 1))
done
while ((running > 0)); do
  wait -n || failed=1
  running=$((running - 1))
done
if ((failed)); then
  exit 1
fi
# A build that made fewer targets than there are sources must not pass as a
# clean run.
expected=$(compgen -G "$ROOT/tests/fuzz/*_fuzz.cpp" | wc -l)
if ((ran < expected)); then
  echo "fuzz.sh: ran $ran of $expected fuzz targets from $build/bin" >&2
  exit 1
fi
