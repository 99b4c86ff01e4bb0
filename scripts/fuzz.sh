#!/usr/bin/env bash
# fuzz.sh BUILD_DIR SECONDS: runs every fuzz target for a fixed number of
# inputs from a fixed seed (so a run is repeatable), at most SECONDS each,
# starting from tests/fuzz/corpus/<target>/ when that folder exists.  Fails
# on any crash, leak or time-out the fuzzer reports, and when a target of
# tests/fuzz/ was not built.
set -euo pipefail
source "$(dirname "$0")/env.sh"
build=$1
seconds=$2
work="$build/fuzz-work"
ran=0
for bin in "$build"/bin/*_fuzz; do
  [[ -x "$bin" ]] || continue
  name=$(basename "$bin")
  rm -rf "${work:?}/$name"
  mkdir -p "$work/$name"
  seeds=()
  [[ -d "$ROOT/tests/fuzz/corpus/$name" ]] && seeds+=("$ROOT/tests/fuzz/corpus/$name")
  echo "fuzzing $name for ${seconds}s"
  "$bin" -seed=1 -runs="${FUZZ_RUNS:-300000}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
    -artifact_prefix="$work/$name/" "$work/$name" "${seeds[@]}" 2>"$work/$name.log" \
    || { tail -50 "$work/$name.log"; exit 1; }
  tail -1 "$work/$name.log"
  ran=$((ran + 1))
done
# A build that made fewer targets than there are sources must not pass as a
# clean run.
expected=$(compgen -G "$ROOT/tests/fuzz/*_fuzz.cpp" | wc -l)
if ((ran < expected)); then
  echo "fuzz.sh: ran $ran of $expected fuzz targets from $build/bin" >&2
  exit 1
fi
