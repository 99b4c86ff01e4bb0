#!/bin/bash
# The configuration's growth figures alone, in interleaved rounds on one
# pinned CPU: per round each build's config_read_bench reads one file of
# 2,000, 20,000 and 200,000 settings (BM_LoadSettings, 3 repetitions).  The
# lines are those scripts/bench.sh prints, so bench/bench_summary.py pairs
# them round by round; a build named with a prefix (before-=DIR) prints its
# lines under that prefix, which the summary does not pair (strip it, e.g.
# sed -n -e '/^== round/p' -e 's/^before-//p', to summarise that build).
#
#   bash bench/config_rounds.sh [NAME=]BUILD...
#   ROUNDS (default 9)  BENCH_CPU (default 1)
#
# Each BUILD is a Release build holding bin/config_read_bench.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rounds=${ROUNDS:-9}
cpu=${BENCH_CPU:-1}
if [ $# -lt 1 ]; then
  echo "usage: $0 [NAME=]BUILD..." >&2
  exit 2
fi
for build in "$@"; do
  if [ ! -x "${build#*=}/bin/config_read_bench" ]; then
    echo "no bin/config_read_bench in ${build#*=}" >&2
    exit 2
  fi
done

echo "# $(date -u '+%F %H:%M:%S UTC'); nproc $(nproc); pinned to CPU $cpu; load $(cut -d' ' -f1-3 /proc/loadavg)"
for r in $(seq "$rounds"); do
  echo "== round $r"
  for build in "$@"; do
    name=
    [[ $build == *=* ]] && name=${build%%=*}
    taskset -c "$cpu" /usr/bin/python3 "$root/bench/gbench_lines.py" "${build#*=}/bin/config_read_bench" \
      '--benchmark_filter=^BM_LoadSettings/' --benchmark_repetitions=3 | sed -e "s/^/$name/"
  done
done
echo "# ended $(date -u '+%F %H:%M:%S UTC'); load $(cut -d' ' -f1-3 /proc/loadavg)"
