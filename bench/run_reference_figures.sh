#!/bin/bash
# Our side of one round of the shared reference benchmarks: the C++ figures
# and the Python parseAds figure, one after the other on the caller's CPU.
#   usage: run_reference_figures.sh BUILD_DIR CORPUS_DIR CORPUS_500_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1
"$build/bin/lodax_reference_bench" "$2" "$3"
PYTHONPATH="$build/python" /usr/bin/python3 "$here/lodax_parse_ads_reference.py" "$2"
