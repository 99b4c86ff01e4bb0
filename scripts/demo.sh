#!/usr/bin/env bash
# Installs what is missing, builds, and shows what the system does so far:
# the expression language from C++, then the lodax module from Python.
set -euo pipefail
source "$(dirname "$0")/env.sh"
bash "$ROOT/scripts/install-deps.sh"
configure_and_build "$ROOT/build" -DVARKEL_BUILD_TESTS=OFF -DVARKEL_BUILD_BENCH=OFF \
  -DVARKEL_BUILD_PYTHON=ON
"$ROOT/build/bin/lodax_demo"
echo
echo "==> the lodax Python module"
PYTHONPATH="$ROOT/build/python" "$VARKEL_PYTHON" "$ROOT/demo/lodax_demo.py"
