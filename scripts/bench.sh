#!/bin/bash
# Repeats the measurement of Lodax against the shared reference programs:
# installs what the references need (Debian packages), builds a Release
# tree with the benchmarks, generates the corpus when missing and runs the
# references and our figures in interleaved rounds pinned to one CPU.
#   BUILD (default build-rel)  ROUNDS (default 3)  BENCH_CPU (default 1)
#   REFERENCE (default ../shared/bench, the folder holding run_all.sh)
#   CORPUS (default /tmp/lodax-bench/corpus)
#   BEFORE: another Release build (lodax_reference_bench and the lodax module
#   built) whose figures run in the same rounds, named "before-..."
# The medians printed at the end are what docs/performance.md records as ratios.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
build=${BUILD:-$ROOT/build-rel}
reference=${REFERENCE:-$ROOT/../shared/bench}
corpus=${CORPUS:-/tmp/lodax-bench/corpus}
if [ ! -f "$reference/run_all.sh" ]; then
  echo "no run_all.sh in $reference: set REFERENCE to the reference programs' folder" >&2
  exit 2
fi

need=()
for pkg in nlohmann-json3-dev libsimdjson-dev lua5.4 libbenchmark-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then apt-get install -y "${need[@]}"; else sudo apt-get install -y "${need[@]}"; fi
fi

phase build configure_and_build "$build" -DCMAKE_BUILD_TYPE=Release -DVARKEL_BUILD_BENCH=ON \
  -DVARKEL_BUILD_TESTS=OFF
[ -f "$corpus/expected.json" ] || "$VARKEL_PYTHON" "$reference/gen_corpus.py" --out "$corpus" >/dev/null

CORPUS=$corpus ROUNDS=${ROUNDS:-3} BENCH_CPU=${BENCH_CPU:-1} BEFORE_BUILD=${BEFORE:-} \
  OURS="bash $ROOT/bench/run_reference_figures.sh $build" bash "$reference/run_all.sh"
