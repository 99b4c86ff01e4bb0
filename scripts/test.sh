#!/usr/bin/env bash
# Installs what is missing, checks the layout of every C++ file and the
# names and function size of the changed lines, builds
# everything and runs every test: the C++
# tests (with the install and package checks), the Python tests, the C++
# tests again under AddressSanitizer and UndefinedBehaviorSanitizer (built
# with clang), and a short run of each fuzz target from that same build.
# Fails on any compiler or CMake warning.
set -euo pipefail
source "$(dirname "$0")/env.sh"
total=$SECONDS

phase "install" bash "$ROOT/scripts/install-deps.sh"
# A line not laid out as its .clang-format says fails the run before any
# build; scripts/format.sh (without --check) lays the files out.
phase "layout check" bash "$ROOT/scripts/format.sh" --check
# Names and function size (.clang-tidy, docs/style.md) on the lines changed
# since the last landed commit (scripts/tidy.py says how it finds it; set
# VARKEL_TIDY_BASE to name another): a warning fails the run.  It needs no
# build, only a configured folder of its own (build-tidy/).
phase "names and size check" "$VARKEL_PYTHON" "$ROOT/scripts/tidy.py"

# Every build names all of its options: a build folder keeps what the last
# configure cached, and build/ is shared with the demonstration, which
# switches the tests and the benchmarks off there.
# The benchmark programs are not part of the tests: scripts/bench.sh builds
# them in a Release folder of its own.
# The g++ build's tests report through their output, and the sanitized
# build's reports need file and line only: neither build makes full debug
# information (CMakeLists.txt, VARKEL_DEBUG_INFO).
MAIN_OPTIONS=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARKEL_BUILD_TESTS=ON -DVARKEL_BUILD_BENCH=OFF
  -DVARKEL_BUILD_PYTHON=ON -DVARKEL_SANITIZE=OFF -DVARKEL_FUZZ=OFF -DVARKEL_TEST_PROCESS=CASE
  -DVARKEL_DEBUG_INFO=none)
# One clang build serves the sanitized tests and the fuzz targets: both use
# AddressSanitizer and UndefinedBehaviorSanitizer, and the body's libraries
# also carry the fuzzers' coverage feedback; it compiles at -O1
# (CMakeLists.txt).  Its tests run
# a process per suite: a sanitized process is dear to start and to end
# (cmake/VarkelTargets.cmake, VARKEL_TEST_PROCESS).
SANITIZER_OPTIONS=(-DCMAKE_BUILD_TYPE=Debug -DVARKEL_BUILD_TESTS=ON -DVARKEL_BUILD_BENCH=OFF
  -DVARKEL_BUILD_PYTHON=OFF -DVARKEL_SANITIZE=ON -DVARKEL_FUZZ=ON -DVARKEL_TEST_PROCESS=SUITE
  -DVARKEL_DEBUG_INFO=lines)

# checked_build DIR [cmake args...]: configures and builds, shows the build
# and keeps it in DIR/varkel-build.log, and fails on any warning of the
# configure, the compilers or the linker.  Warnings placed in system headers
# are not ours and do not count (the compilers rarely show them anyway).  A
# file compiled in an earlier run is not compiled again, so its warnings show
# in the run that compiled it: in CI, a fresh clone, that is every file.
checked_build() {
  local dir=$1 log=$1/varkel-build.log
  mkdir -p "$dir"
  configure_and_build "$@" 2>&1 | tee "$log"
  local warnings
  warnings=$( { grep -E -A3 'CMake (Deprecation )?Warning' "$log"
    grep -E 'warning:' "$log" | grep -vE '^(\.\./)*/?usr/[^:]*:[0-9]+(:[0-9]+)?: warning:'
  } || true)
  if [[ -n "$warnings" ]]; then
    echo "test.sh: the build of $dir warns (the log: $log):" >&2
    echo "$warnings" >&2
    return 1
  fi
}

# run_ctest DIR [ctest args...]: a failing test's output in full, a passing
# one not at all (only the summary counts it).
run_ctest() {
  local dir=$1; shift
  ctest --test-dir "$dir" -j "$JOBS" --output-on-failure --test-output-size-failed 100000000 \
    --no-tests=error "$@" 2>&1 \
    | { grep -vE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* +Passed +[0-9.]+ sec$|^ +Start +[0-9]+: ' || true; }
}

# build_steps DIR: builds DIR and prints how many compile and link steps
# that took; a failed build fails.  A dry run (`ninja -n`) cannot stand in:
# the folder's source globs are checked again at each build
# (CONFIGURE_DEPENDS), so a dry run stops at "Re-running CMake" and lists
# nothing else, whatever is pending.
build_steps() {
  local dir=$1 log=$1/varkel-rebuild.log
  ninja -C "$dir" -j "$JOBS" >"$log" 2>&1 || { cat "$log" >&2; return 1; }
  grep -cE '^\[[0-9]+/[0-9]+\] (Building|Linking)' "$log" || true
}

# A second configure of a built folder must change no compile line: a
# configure that is not stable makes every second run build everything.
configure_is_stable() {
  local dir=$1; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja -DPython3_EXECUTABLE="$VARKEL_PYTHON" "$@" >/dev/null || return 1
  local steps
  steps=$(build_steps "$dir") || return 1
  if ((steps)); then
    echo "test.sh: configuring $dir again left $steps steps to do:" >&2
    grep -E '^\[[0-9]+/[0-9]+\] (Building|Linking)' "$dir/varkel-rebuild.log" | head -20 >&2
    return 1
  fi
  echo "configuring again leaves nothing to build"
}

# The check above fails when something is left to build: a touched source
# (one compile and one link, the program's own main) must fail it.
configure_check_sees_a_touched_source() {
  local dir=$1; shift
  touch "$ROOT/src/varkel_filetransfer_plugins/multifetch_main.cpp"
  if configure_is_stable "$dir" "$@" 2>/dev/null; then
    echo "test.sh: the configure check found nothing to build after a source was touched" >&2
    return 1
  fi
  echo "the configure check sees a touched source"
}

phase "build" checked_build "$ROOT/build" "${MAIN_OPTIONS[@]}"
phase "configure again" configure_is_stable "$ROOT/build" "${MAIN_OPTIONS[@]}"
phase "configure check" configure_check_sees_a_touched_source "$ROOT/build" "${MAIN_OPTIONS[@]}"
phase "C++ tests" run_ctest "$ROOT/build" --timeout 300

if compgen -G "$ROOT/tests/python/test_*.py" >/dev/null; then
  # The deliverables' folder and the test-only modules' folder.
  phase "Python tests" env PYTHONPATH="$ROOT/build/python:$ROOT/build/python-test" \
    "$VARKEL_PYTHON" -m pytest -q -p no:cacheprovider "$ROOT/tests/python"
fi

# A CMake cache keeps the compiler it was configured with: a build-asan/ that
# an older run configured with another compiler starts afresh.
sanitizer_build() {
  if [[ -f "$ROOT/build-asan/CMakeCache.txt" ]] \
      && ! grep -qE '^CMAKE_CXX_COMPILER:[A-Z]+=.*clang\+\+$' "$ROOT/build-asan/CMakeCache.txt"; then
    rm -rf "$ROOT/build-asan"
  fi
  CC=clang CXX=clang++ checked_build "$ROOT/build-asan" "${SANITIZER_OPTIONS[@]}"
}
phase "sanitizer build" sanitizer_build
# Sanitizer frames are several times larger than release ones; the tests
# that evaluate the deepest trees the library accepts need more than the
# usual 8 MB of stack there.
sanitizer_tests() {
  ulimit -s 65536 2>/dev/null || true
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_ctest "$ROOT/build-asan" --timeout 600
}
phase "sanitizer C++ tests" sanitizer_tests

if compgen -G "$ROOT/tests/fuzz/*_fuzz.cpp" >/dev/null; then
  phase "fuzz runs" bash "$ROOT/scripts/fuzz.sh" "$ROOT/build-asan" "${FUZZ_SECONDS:-20}"
fi

echo "==> all tests passed in $((SECONDS - total)) s"
