#!/usr/bin/env bash
# format.sh [--check]: lays out every C++ file git tracks with clang-format
# and the .clang-format nearest to it.  With --check, changes nothing and
# fails, naming each file and line, when a file is not laid out so; the
# test command runs the check.
set -euo pipefail
source "$(dirname "$0")/env.sh"
cd "$ROOT"
mode=(-i)
[[ ${1:-} == --check ]] && mode=(--dry-run -Werror)
git ls-files -z '*.cpp' '*.h' '*.hpp' '*.cc' \
  | xargs -0 -P "$JOBS" -n 40 clang-format "${mode[@]}"
