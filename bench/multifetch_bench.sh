#!/bin/bash
# multifetch against the curl command line on the same files from the same
# local server: one large file (throughput) and many small ones (total
# time), the two clients run in turn, round after round, each pinned to the
# same CPU, the server on another.  Prints each round and the medians'
# ratios.  The files live in a scratch folder under /tmp that is removed at
# the end, the large one included.
#   usage: multifetch_bench.sh BUILD_DIR [ROUNDS] [LARGE_MIB] [SMALL_COUNT]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
rounds=${2:-5}
large_mib=${3:-1024}
small_count=${4:-1000}
client_cpu=${CLIENT_CPU:-2}
server_cpu=${SERVER_CPU:-3}
program=$build/multifetch

scratch=$(mktemp -d /tmp/multifetch-bench.XXXXXX)
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

mkdir -p "$scratch/www/small" "$scratch/out"
head -c $((large_mib << 20)) /dev/urandom >"$scratch/www/large.bin"
for i in $(seq 1 "$small_count"); do
  head -c 8192 /dev/urandom >"$scratch/www/small/f$i.bin"
done

# The server sends files with sendfile(2), so it is not what limits the
# clients.
taskset -c "$server_cpu" /usr/bin/python3 "$here/multifetch_bench_server.py" "$scratch/www" \
  >"$scratch/port" &
server_pid=$!
for _ in $(seq 1 100); do [[ -s $scratch/port ]] && break; sleep 0.1; done
port=$(cat "$scratch/port")
base=http://127.0.0.1:$port

# The two clients' inputs for the small files: a curl config (one process,
# one connection reused, as multifetch's one handle does) and a request file.
: >"$scratch/small.curl"
: >"$scratch/small.in"
for i in $(seq 1 "$small_count"); do
  printf 'url = "%s/small/f%d.bin"\noutput = "%s/out/f%d.bin"\n' "$base" "$i" "$scratch" "$i" \
    >>"$scratch/small.curl"
  printf '[ Url = "%s/small/f%d.bin"; DownloadFileName = "%s/out/f%d.bin" ]\n' \
    "$base" "$i" "$scratch" "$i" >>"$scratch/small.in"
done
printf '[ Url = "%s/large.bin"; DownloadFileName = "%s/out/large.bin" ]\n' "$base" "$scratch" \
  >"$scratch/large.in"

# seconds COMMAND...: the wall time of one run, pinned to the client CPU.
seconds() {
  local start end
  start=$(date +%s.%N)
  taskset -c "$client_cpu" "$@" >/dev/null
  end=$(date +%s.%N)
  rm -rf "$scratch/out" && mkdir "$scratch/out"
  awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
}

run_curl_large() { curl -s -f -o "$scratch/out/large.bin" "$base/large.bin"; }
run_mf_large() { "$program" -infile "$scratch/large.in" -outfile "$scratch/large.out"; }
run_curl_small() { curl -s -f -K "$scratch/small.curl"; }
run_mf_small() { "$program" -infile "$scratch/small.in" -outfile "$scratch/small.out"; }
export -f run_curl_large run_mf_large run_curl_small run_mf_small
export scratch base program

# A first pass of each, not counted: the page cache holds the files after it.
for f in run_curl_large run_mf_large run_curl_small run_mf_small; do seconds bash -c "$f" >/dev/null; done

declare -a cl ml cs ms
for r in $(seq 1 "$rounds"); do
  cl+=("$(seconds bash -c run_curl_large)")
  ml+=("$(seconds bash -c run_mf_large)")
  cs+=("$(seconds bash -c run_curl_small)")
  ms+=("$(seconds bash -c run_mf_small)")
  printf 'round %d: large curl %.3f s multifetch %.3f s; %d small curl %.3f s multifetch %.3f s\n' \
    "$r" "${cl[-1]}" "${ml[-1]}" "$small_count" "${cs[-1]}" "${ms[-1]}"
done

calc() { awk "BEGIN { print $1 }"; }
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
mcl=$(median "${cl[@]}"); mml=$(median "${ml[@]}")
mcs=$(median "${cs[@]}"); mms=$(median "${ms[@]}")
printf 'large file %d MiB: curl %.0f MiB/s, multifetch %.0f MiB/s, throughput ratio %.3f (goal >= 0.95)\n' \
  "$large_mib" "$(calc "$large_mib / $mcl")" "$(calc "$large_mib / $mml")" "$(calc "$mcl / $mml")"
printf '%d small files: curl %.3f s, multifetch %.3f s, time ratio %.3f (goal <= 1.1)\n' \
  "$small_count" "$mcs" "$mms" "$(calc "$mms / $mcs")"
