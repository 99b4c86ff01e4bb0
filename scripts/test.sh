#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the C++
# tests, the Python tests, the C++ tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and a short run of each fuzz target.
set -euo pipefail
source "$(dirname "$0")/env.sh"
total=$SECONDS

phase "install" bash "$ROOT/scripts/install-deps.sh"

# The demonstration builds into the same folder with the tests off: say so
# again here, or a cached OFF would leave nothing to test.
phase "build" configure_and_build "$ROOT/build" -DVARKEL_BUILD_TESTS=ON -DVARKEL_BUILD_PYTHON=ON
phase "C++ tests" ctest --test-dir "$ROOT/build" -j "$JOBS" --output-on-failure --timeout 300 \
  --no-tests=error

if compgen -G "$ROOT/tests/python/test_*.py" >/dev/null; then
  phase "Python tests" env PYTHONPATH="$ROOT/build/python" \
    "$VARKEL_PYTHON" -m pytest -q -p no:cacheprovider "$ROOT/tests/python"
fi

phase "sanitizer build" configure_and_build "$ROOT/build-asan" -DVARKEL_SANITIZE=ON \
  -DVARKEL_BUILD_BENCH=OFF -DVARKEL_BUILD_PYTHON=OFF -DCMAKE_BUILD_TYPE=Debug
# Sanitizer frames are several times larger than release ones; the tests
# that evaluate the deepest trees the library accepts need more than the
# usual 8 MB of stack there.
sanitizer_tests() {
  ulimit -s 65536 2>/dev/null || true
  env ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$ROOT/build-asan" -j "$JOBS" --output-on-failure --timeout 600 --no-tests=error
}
phase "sanitizer C++ tests" sanitizer_tests

if compgen -G "$ROOT/tests/fuzz/*_fuzz.cpp" >/dev/null; then
  phase "fuzz build" env CC=clang CXX=clang++ bash -c \
    "set -euo pipefail; source '$ROOT/scripts/env.sh'; configure_and_build '$ROOT/build-fuzz' -DVARKEL_FUZZ=ON \
     -DVARKEL_BUILD_TESTS=OFF -DVARKEL_BUILD_BENCH=OFF -DVARKEL_BUILD_PYTHON=OFF"
  phase "fuzz runs" bash "$ROOT/scripts/fuzz.sh" "$ROOT/build-fuzz" "${FUZZ_SECONDS:-20}"
fi

echo "==> all tests passed in $((SECONDS - total)) s"
