#!/usr/bin/env bash
# load-proof.sh [ROUNDS] [SANITIZER_ROUNDS]: shows that the tests do not
# fail by chance.  Runs the whole C++ and Python suite ROUNDS times in a row
# (default 5) while stress-ng keeps the CPUs busy and writes to the disk,
# then the sanitizer C++ suite SANITIZER_ROUNDS times (default 3) confined
# to two CPUs.  Stops at the first failing round and shows the tests that
# failed and their output.  Expects the builds that scripts/test.sh makes
# (build/ and build-asan/); not part of CI.
#
# The load: LOAD_CPU stress-ng processes that spin (default: one per CPU)
# and LOAD_IO that write to the disk (default 2); on a machine that other
# work already loads, fewer leave that work room, and 0 of both runs the
# rounds under that work's load alone.  Every round's logs and a
# summary (the counts, and the load average at each round's start and end)
# stay in LOAD_PROOF_DIR (default build/load-proof/<date and time>).
set -euo pipefail
source "$(dirname "$0")/env.sh"
rounds=${1:-5}
sanitizer_rounds=${2:-3}
load_cpu=${LOAD_CPU:-$(nproc)}
load_io=${LOAD_IO:-2}
logs=${LOAD_PROOF_DIR:-$ROOT/build/load-proof/$(date -u +%Y%m%dT%H%M%SZ)}
summary=$logs/summary.log

if ! command -v stress-ng >/dev/null; then
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends stress-ng
fi
for dir in "$ROOT/build" "$ROOT/build-asan"; do
  [[ -f $dir/CTestTestfile.cmake ]] || { echo "load-proof: no tests built in $dir (run scripts/test.sh)" >&2; exit 2; }
done
mkdir -p "$logs"

# note TEXT...: a line of the summary, shown as well.
note() {
  echo "$(date -u +%H:%M:%S) $*" | tee -a "$summary"
}

load_average() {
  cut -d' ' -f1-3 /proc/loadavg
}

# ctest_failures LOG: the tests ctest names as failed, each with its output.
ctest_failures() {
  sed -n '/The following tests FAILED/,$p' "$1"
  awk '/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / { show = !/ Passed / && !/ Not Run / && !/\*\*\*Skipped /; n = 0 }
       /^ +Start +[0-9]+: |% tests passed/ { show = 0 }
       show && n++ < 300' "$1"
}

# pytest_failures LOG: pytest's account of its failures and errors.
pytest_failures() {
  sed -n '/^=* \(FAILURES\|ERRORS\) =*$/,$p' "$1" | tail -400
}

# checked KIND LOG CMD...: runs CMD into LOG and notes its count of tests;
# on failure shows what failed (KIND is ctest or pytest).
checked() {
  local kind=$1 log=$2; shift 2
  local status=0
  "$@" >"$log" 2>&1 || status=$?
  note "  $kind: $({ grep -E '% tests passed|^=*.* (passed|failed|error)' "$log" || echo 'no summary'; } | tail -1)"
  if ((status != 0)); then
    note "  $kind FAILED (status $status, log $log):"
    "${kind}_failures" "$log" | tee -a "$summary"
  fi
  return $status
}

# round NAME CMD...: one round, its load average noted at start and end.
# CMD runs where errexit is off, so each of its steps returns on failure.
round() {
  local name=$1; shift
  local start=$SECONDS status=0
  note "$name: start, load average $(load_average)"
  "$@" || status=$?
  note "$name: $( ((status == 0)) && echo passed || echo FAILED) in $((SECONDS - start)) s, load average $(load_average)"
  return $status
}

suite() {
  local n=$1
  checked ctest "$logs/round-$n-ctest.log" \
    ctest --test-dir "$ROOT/build" -j "$JOBS" --timeout 300 --output-on-failure --no-tests=error || return
  PYTHONPATH="$ROOT/build/python:$ROOT/build/python-test" checked pytest "$logs/round-$n-pytest.log" \
    "$VARKEL_PYTHON" -m pytest -q -rfE -p no:cacheprovider "$ROOT/tests/python"
}

sanitizer_suite() {
  local n=$1
  ulimit -s 65536 2>/dev/null || true
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    checked ctest "$logs/sanitizer-round-$n-ctest.log" \
    taskset -c 0,1 ctest --test-dir "$ROOT/build-asan" -j 2 --timeout 600 --output-on-failure --no-tests=error
}

note "load-proof at $(git -C "$ROOT" rev-parse --short HEAD) on $(nproc) CPUs: $rounds loaded rounds" \
  "(stress-ng --cpu $load_cpu --io $load_io beside, ctest -j $JOBS), then $sanitizer_rounds sanitizer rounds on CPUs 0-1; logs in $logs"
# stress-ng reads a count of 0 as one per CPU: a stressor of 0 is left out.
stressors=()
((load_cpu > 0)) && stressors+=(--cpu "$load_cpu")
((load_io > 0)) && stressors+=(--io "$load_io")
load=""
if ((rounds > 0 && ${#stressors[@]} > 0)); then
  stress-ng "${stressors[@]}" --timeout 0 --quiet &
  load=$!
  trap 'kill $load 2>/dev/null || true' EXIT
fi

for ((i = 1; i <= rounds; ++i)); do
  round "loaded round $i of $rounds" suite "$i"
done
if [[ -n $load ]]; then
  kill "$load" 2>/dev/null || true
  wait "$load" 2>/dev/null || true
fi
for ((i = 1; i <= sanitizer_rounds; ++i)); do
  round "sanitizer round $i of $sanitizer_rounds on CPUs 0-1" sanitizer_suite "$i"
done
note "load-proof: $rounds loaded rounds and $sanitizer_rounds sanitizer rounds passed"
