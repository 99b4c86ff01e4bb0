#!/usr/bin/env bash
# Installs what is missing, builds, and shows each deliverable doing its job
# on this machine: the expression language from C++ and from the lodax
# module; the varkel module against a job queue (the project's test daemon
# from the build tree, started and stopped by the demonstration); multifetch
# fetching from a loopback HTTP server; and python_invoke in a C++ host
# through the Python function library.  Each part cleans up after itself,
# also when it fails: its daemon and server are stopped and its scratch
# folder removed.
set -euo pipefail
source "$(dirname "$0")/env.sh"
bash "$ROOT/scripts/install-deps.sh"

# Tests are configured (the test daemon lives under tests/peers) but only
# the demonstration's targets are built, with the package's documents, so
# that the README's install steps work after it; scripts/test.sh names its
# own options, so sharing build/ with it is safe.
OPTIONS=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARKEL_BUILD_TESTS=ON -DVARKEL_BUILD_BENCH=OFF
  -DVARKEL_BUILD_PYTHON=ON -DVARKEL_SANITIZE=OFF -DVARKEL_FUZZ=OFF -DVARKEL_DEBUG_INFO=none)
TARGETS=(lodax_demo pyfuncs_demo lodax_module varkel_module lodax_pyfuncs multifetch varkel_test_daemon
  varkel_package_documents)
BUILD="$ROOT/build"
log="$BUILD/demo-build.log"

build_demo() {
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DPython3_EXECUTABLE="$VARKEL_PYTHON" "${OPTIONS[@]}" >/dev/null \
    || return
  cmake --build "$BUILD" -j "$JOBS" --target "${TARGETS[@]}"
}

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
mkdir -p "$BUILD"
start=$SECONDS
build_demo 2>&1 | tee "$log" | show_progress || { tail -40 "$log"; exit 1; }
echo "==> built in $((SECONDS - start)) s"
export PYTHONPATH="$BUILD/python"
echo
echo "==> the expression language from C++ (demo/lodax_demo.cpp)"
"$BUILD/bin/lodax_demo"
echo
echo "==> the lodax Python module (demo/lodax_demo.py)"
"$VARKEL_PYTHON" "$ROOT/demo/lodax_demo.py"
echo
echo "==> the varkel Python module and a job queue on loopback (demo/varkel_demo.py)"
"$VARKEL_PYTHON" "$ROOT/demo/varkel_demo.py" "$BUILD"
echo
echo "==> multifetch and a loopback HTTP server (demo/multifetch_demo.py)"
"$VARKEL_PYTHON" "$ROOT/demo/multifetch_demo.py" "$BUILD/multifetch"
echo
echo "==> python_invoke in a C++ host, through liblodax_python_user.so (demo/pyfuncs_demo.cpp)"
PYTHONPATH="$ROOT/demo:$BUILD/python" "$BUILD/bin/pyfuncs_demo" "$BUILD/lib/liblodax_python_user.so"
