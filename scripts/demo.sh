#!/usr/bin/env bash
# Installs what is missing, builds, and shows what the system does so far.
set -euo pipefail
source "$(dirname "$0")/env.sh"
bash "$ROOT/scripts/install-deps.sh"
configure_and_build "$ROOT/build" -DVARKEL_BUILD_TESTS=OFF -DVARKEL_BUILD_BENCH=OFF
"$ROOT/build/bin/lodax_demo"
