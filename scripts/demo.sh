#!/usr/bin/env bash
# Installs what is missing, builds, and shows what the system does so far:
# the expression language from C++, then the lodax module from Python.
set -euo pipefail
source "$(dirname "$0")/env.sh"
bash "$ROOT/scripts/install-deps.sh"

# Only what the demonstration runs: no tests, no benchmarks (scripts/test.sh
# names its own options, so sharing build/ with it is safe).
OPTIONS=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARKEL_BUILD_TESTS=OFF -DVARKEL_BUILD_BENCH=OFF
  -DVARKEL_BUILD_PYTHON=ON -DVARKEL_SANITIZE=OFF -DVARKEL_FUZZ=OFF)
log="$ROOT/build/demo-build.log"

# Ninja's "[done/total]" lines become a line at every tenth of the build
# (a re-run of CMake is a short count of its own first).
show_progress() {
  awk -F'[][/]' '/^\[[0-9]+\/[0-9]+\]/ && $2 > 0 {
      if ($3 != total) { total = $3; next_pct = 0 }
      pct = int($2 * 100 / $3)
      if (pct >= next_pct) { printf "    %3d%% (%d of %d steps)\n", pct, $2, $3; fflush(); next_pct = pct - pct % 10 + 10 }
    }'
}

echo "==> building: a few minutes the first time, seconds after that (log: build/demo-build.log)"
mkdir -p "$ROOT/build"
start=$SECONDS
configure_and_build "$ROOT/build" "${OPTIONS[@]}" 2>&1 | tee "$log" | show_progress \
  || { tail -40 "$log"; exit 1; }
echo "==> built in $((SECONDS - start)) s"
echo
echo "==> the expression language from C++ (demo/lodax_demo.cpp)"
"$ROOT/build/bin/lodax_demo"
echo
echo "==> the lodax Python module (demo/lodax_demo.py)"
PYTHONPATH="$ROOT/build/python" "$VARKEL_PYTHON" "$ROOT/demo/lodax_demo.py"
