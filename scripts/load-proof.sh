#!/usr/bin/env bash
# load-proof.sh [ROUNDS] [SANITIZER_ROUNDS]: shows that the tests do not
# fail by chance.  Runs the whole C++ and Python suite ROUNDS times in a row
# (default 5) while stress-ng keeps every CPU busy and writes to the disk,
# then the sanitizer C++ suite SANITIZER_ROUNDS times (default 3) confined
# to two CPUs.  Stops at the first failing round.  Expects the builds that
# scripts/test.sh makes (build/ and build-asan/); not part of CI.
set -euo pipefail
source "$(dirname "$0")/env.sh"
rounds=${1:-5}
sanitizer_rounds=${2:-3}

if ! command -v stress-ng >/dev/null; then
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends stress-ng
fi

# summarized LOG CMD...: runs the command into LOG and shows its summary
# lines (all of it when it fails); answers the command's status.
summarized() {
  local log=$1; shift
  local status=0
  "$@" >"$log" 2>&1 || status=$?
  if ((status != 0)); then cat "$log"; fi
  { grep -E '% tests passed|tests failed out of| passed| failed' "$log" || true; } | tail -2
  return $status
}

suite() {
  summarized "$ROOT/build/load-proof-ctest.log" \
    ctest --test-dir "$ROOT/build" -j "$JOBS" --timeout 300 --output-on-failure --no-tests=error
  PYTHONPATH="$ROOT/build/python:$ROOT/build/python-test" summarized "$ROOT/build/load-proof-pytest.log" \
    "$VARKEL_PYTHON" -m pytest -q -p no:cacheprovider "$ROOT/tests/python"
}

sanitizer_suite() {
  ulimit -s 65536 2>/dev/null || true
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    summarized "$ROOT/build-asan/load-proof-ctest.log" \
    taskset -c 0,1 ctest --test-dir "$ROOT/build-asan" -j 2 --timeout 600 --output-on-failure --no-tests=error
}

stress-ng --cpu "$(nproc)" --io 2 --timeout 0 --quiet &
load=$!
trap 'kill $load 2>/dev/null || true' EXIT

for ((i = 1; i <= rounds; ++i)); do
  phase "loaded round $i of $rounds" suite
done
kill $load 2>/dev/null || true
wait $load 2>/dev/null || true
for ((i = 1; i <= sanitizer_rounds; ++i)); do
  phase "sanitizer round $i of $sanitizer_rounds on CPUs 0-1" sanitizer_suite
done
echo "==> load-proof: $rounds loaded rounds and $sanitizer_rounds sanitizer rounds passed"
