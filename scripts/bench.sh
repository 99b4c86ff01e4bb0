#!/bin/bash
# Measures every figure of docs/performance.md against its reference in
# interleaved rounds on one pinned CPU, and prints each round's ratio, the
# median and the range.  Installs what the references need (Debian
# packages), builds Release into a folder of its own (never the source
# tree's build/), makes the corpus when missing, then per round runs the
# shared reference programs and our programs one after the other:
#   matching with the expression cache off (the library's default for a
#   program that loads no configuration) and on, parsing, JSON
#   (lodax_reference_bench) against Lua and nlohmann;
#   list(parseAds(text)) against json.loads;
#   the event-log reader against an fgets loop (read_user_log_bench);
#   records off a loopback message stream, with the expression cache off
#   and on, against the peers a user would pick for the job (the same
#   records as JSON lines over the same kind of socket, parsed by simdjson,
#   nlohmann::json and Python's json.loads) and against plain framed
#   messages, the limit no decoder nears (reli_sock_bench,
#   json_lines_reference.py);
#   configuration load of 2,000, 20,000 and 200,000 settings against a plain reader
#   into a map (config_read_bench);
#   the submit engine against a Python template fill (varkel_submit_reference.py).
# Every figure and its reference count processor time (wall time is printed
# beside it).  bench/bench_summary.py pairs the lines round by round; the
# medians and ranges it prints are what docs/performance.md records.
#   BUILD (default build-rel)  ROUNDS (default 3)  BENCH_CPU (default 1)
#   BUILD_CPUS: a CPU list (e.g. 2-3) the build runs on under taskset, with
#   as many jobs as it holds CPUs; unset, the build uses JOBS jobs on any CPU
#   REFERENCE (default ../shared/bench, the folder holding the references)
#   CORPUS (default /tmp/lodax-bench/corpus)  LOG (default BUILD/bench.log)
#   BEFORE: another Release build (of the commit a change started from, its
#   benchmark programs and modules built) whose Lodax figures run in the
#   same rounds, named "before-..."
#   FIGURES (default all): loopback builds reli_sock_bench alone and runs
#   only the records off a loopback stream with their peers and parts
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
build=${BUILD:-$ROOT/build-rel}
reference=${REFERENCE:-$ROOT/../shared/bench}
corpus=${CORPUS:-/tmp/lodax-bench/corpus}
rounds=${ROUNDS:-3}
cpu=${BENCH_CPU:-1}
figures=${FIGURES:-all}
if [ "$figures" != all ] && [ "$figures" != loopback ]; then
  echo "FIGURES must be all or loopback" >&2
  exit 2
fi
mkdir -p "$build"
build=$(cd "$build" && pwd)
if [ "$build" = "$ROOT/build" ]; then
  echo "BUILD must not be the source tree's build/: the benchmarks build Release on their own" >&2
  exit 2
fi
log=${LOG:-$build/bench.log}
if [ "$figures" = all ] && [ ! -f "$reference/gen_corpus.py" ]; then
  echo "no gen_corpus.py in $reference: set REFERENCE to the reference programs' folder" >&2
  exit 2
fi

need=()
for pkg in nlohmann-json3-dev libsimdjson-dev lua5.4 libbenchmark-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then apt-get install -y "${need[@]}"; else sudo apt-get install -y "${need[@]}"; fi
fi

# Tests on only for the test build of the module (the submit engine's
# figure builds records without making them Python objects); only the
# benchmark programs and the modules are built.
bench_targets=()
for src in "$ROOT"/bench/*_bench.cpp; do bench_targets+=("$(basename "$src" .cpp)"); done
bench_targets+=(lodax_module varkel_module varkel_test_module)
[ "$figures" = all ] || bench_targets=(reli_sock_bench)

# build_on CMD...: runs a build step on BUILD_CPUS when it is set.
build_on() {
  if [ -n "${BUILD_CPUS:-}" ]; then taskset -c "$BUILD_CPUS" "$@"; else "$@"; fi
}
build_jobs=$JOBS
if [ -n "${BUILD_CPUS:-}" ]; then
  if ! build_jobs=$(taskset -c "$BUILD_CPUS" nproc 2>/dev/null); then
    echo "BUILD_CPUS=$BUILD_CPUS is not a CPU list this machine can run on (e.g. 2-3 or 0,2)" >&2
    exit 2
  fi
fi
phase configure build_on cmake -S "$ROOT" -B "$build" -G Ninja -DPython3_EXECUTABLE="$VARKEL_PYTHON" \
  -DCMAKE_BUILD_TYPE=Release -DVARKEL_BUILD_BENCH=ON -DVARKEL_BUILD_TESTS=ON -DVARKEL_BUILD_PYTHON=ON \
  -DVARKEL_SANITIZE=OFF -DVARKEL_FUZZ=OFF >/dev/null
phase build build_on cmake --build "$build" -j "$build_jobs" --target "${bench_targets[@]}"

# Written afresh each run: the records are the benchmark's own.
"$build/bin/reli_sock_bench" --write-json-lines "$build/job_records.jsonl"
anchors=$build/anchors
if [ "$figures" = all ]; then
  mkdir -p "$anchors"
  [ -f "$corpus/expected.json" ] || "$VARKEL_PYTHON" "$reference/gen_corpus.py" --out "$corpus" >/dev/null
  [ -f "$anchors/corpus-500/expected.json" ] \
    || "$VARKEL_PYTHON" "$reference/gen_corpus.py" -n 500 --out "$anchors/corpus-500" >/dev/null
  [ -x "$anchors/anchor_json" ] || g++ -std=c++17 -O3 -DNDEBUG "$reference/anchor_json.cpp" \
    -o "$anchors/anchor_json" $(pkg-config --cflags --libs simdjson 2>/dev/null || true)
fi

pin() { taskset -c "$cpu" "$@"; }
gbench() { pin "$VARKEL_PYTHON" "$ROOT/bench/gbench_lines.py" "$@"; }

references() {
  pin "$anchors/anchor_json" "$corpus/machines.json"
  pin lua5.4 "$reference/anchor_lua.lua" "$corpus"
  pin lua5.4 "$reference/anchor_lua.lua" "$anchors/corpus-500"
  pin "$VARKEL_PYTHON" "$reference/anchor_py.py" "$corpus/machines.json"
}

# $1: a Release build; $2: the prefix of its lines.  Matching is measured
# with the expression cache off and on (lodax_reference_bench does both).
lodax_figures() {
  pin "$1/bin/lodax_reference_bench" "$corpus" "$anchors/corpus-500" | sed -e "s/^/$2/"
  PYTHONPATH="$1/python" pin "$VARKEL_PYTHON" "$ROOT/bench/lodax_parse_ads_reference.py" "$corpus" \
    | sed -e "s/^/$2/"
}

# The records off a loopback stream (cache off and on), the C++ peers and
# the limit in one program run, then the Python peer.
loopback_figures() {
  gbench "$build/bin/reli_sock_bench" \
    '--benchmark_filter=^BM_(LoopbackRecords|LoopbackPlainMessages|LoopbackStreamMessages|MemoryRecords|LoopbackJsonLines[A-Za-z]+)(/|$)' \
    --benchmark_repetitions=3
  pin "$VARKEL_PYTHON" "$ROOT/bench/json_lines_reference.py" "$build/job_records.jsonl" 3
}

# Each figure of ours with its reference in the same program run.
paired_figures() {
  gbench "$build/bin/read_user_log_bench" '--benchmark_filter=^(BM_ReaderTextPerJob|BM_PlainFgets)(/|$)'
  loopback_figures
  gbench "$build/bin/config_read_bench" '--benchmark_filter=^(BM_LoadSettings|BM_PlainMapReader)/' \
    --benchmark_repetitions=3
  PYTHONPATH="$build/python-test:$build/python" pin "$VARKEL_PYTHON" \
    "$ROOT/bench/varkel_submit_reference.py" 100000 3
}

{
  echo "# $(date -u '+%F %H:%M UTC'); nproc $(nproc); pinned to CPU $cpu; load $(cut -d' ' -f1-3 /proc/loadavg)"
  for r in $(seq "$rounds"); do
    echo "== round $r"
    if [ "$figures" = loopback ]; then
      loopback_figures
      continue
    fi
    references
    if [ -n "${BEFORE:-}" ]; then lodax_figures "$BEFORE" before-; fi
    lodax_figures "$build" ""
    paired_figures
  done
  echo "# ended $(date -u '+%F %H:%M UTC'); load $(cut -d' ' -f1-3 /proc/loadavg)"
} 2>&1 | tee "$log"
"$VARKEL_PYTHON" "$ROOT/bench/bench_summary.py" "$log"
