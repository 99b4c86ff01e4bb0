#!/usr/bin/env bash
# Installs what is missing, builds, and shows what the system does so far:
# the expression language from C++, then the lodax module from Python.
set -euo pipefail
source "$(dirname "$0")/env.sh"
bash "$ROOT/scripts/install-deps.sh"
echo "==> building (log: build/demo-build.log)"
mkdir -p "$ROOT/build"
configure_and_build "$ROOT/build" -DVARKEL_BUILD_TESTS=OFF -DVARKEL_BUILD_BENCH=OFF \
  -DVARKEL_BUILD_PYTHON=ON >"$ROOT/build/demo-build.log" 2>&1 \
  || { tail -40 "$ROOT/build/demo-build.log"; exit 1; }
echo "==> the expression language from C++"
"$ROOT/build/bin/lodax_demo"
echo
echo "==> the lodax Python module"
PYTHONPATH="$ROOT/build/python" "$VARKEL_PYTHON" "$ROOT/demo/lodax_demo.py"
