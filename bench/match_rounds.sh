#!/bin/bash
# The matching figures alone, in interleaved rounds on one pinned CPU: per
# round Lua (anchor_lua.lua) at 10,000 and at 500 machines, then each
# build's lodax_reference_bench --match-only (expression cache off and on,
# both corpora).  The lines are those scripts/bench.sh prints, so
# bench/bench_summary.py pairs them round by round; a build named with a
# prefix (before-=DIR) prints its lines under that prefix, which the
# summary does not pair.
#
#   bash bench/match_rounds.sh CORPUS CORPUS_500 [NAME=]BUILD...
#   ROUNDS (default 9)  BENCH_CPU (default 1)  REFERENCE (default ../shared/bench)
#
# CORPUS and CORPUS_500 are folders gen_corpus.py made (scripts/bench.sh
# makes them as /tmp/lodax-bench/corpus and BUILD/anchors/corpus-500); each
# BUILD is a Release build holding bin/lodax_reference_bench.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
reference=${REFERENCE:-$root/../shared/bench}
rounds=${ROUNDS:-9}
cpu=${BENCH_CPU:-1}
if [ $# -lt 3 ]; then
  echo "usage: $0 CORPUS CORPUS_500 [NAME=]BUILD..." >&2
  exit 2
fi
corpus=$1
corpus_500=$2
shift 2
if [ ! -f "$reference/anchor_lua.lua" ]; then
  echo "no anchor_lua.lua in $reference: set REFERENCE to the reference programs' folder" >&2
  exit 2
fi
for dir in "$corpus" "$corpus_500"; do
  if [ ! -f "$dir/expected.json" ]; then
    echo "no corpus in $dir: make it with $reference/gen_corpus.py" >&2
    exit 2
  fi
done
for build in "$@"; do
  if [ ! -x "${build#*=}/bin/lodax_reference_bench" ]; then
    echo "no bin/lodax_reference_bench in ${build#*=}" >&2
    exit 2
  fi
done

pin() { taskset -c "$cpu" "$@"; }

echo "# $(date -u '+%F %H:%M:%S UTC'); nproc $(nproc); pinned to CPU $cpu; load $(cut -d' ' -f1-3 /proc/loadavg)"
for r in $(seq "$rounds"); do
  echo "== round $r"
  pin lua5.4 "$reference/anchor_lua.lua" "$corpus"
  pin lua5.4 "$reference/anchor_lua.lua" "$corpus_500"
  for build in "$@"; do
    name=
    [[ $build == *=* ]] && name=${build%%=*}
    pin "${build#*=}/bin/lodax_reference_bench" "$corpus" "$corpus_500" --match-only | sed -e "s/^/$name/"
  done
done
echo "# ended $(date -u '+%F %H:%M:%S UTC'); load $(cut -d' ' -f1-3 /proc/loadavg)"
