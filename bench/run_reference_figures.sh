#!/bin/bash
# Our side of one round of the shared reference benchmarks: the C++ figures
# and the Python parseAds figure, one after the other on the caller's CPU.
#   usage: run_reference_figures.sh BUILD_DIR CORPUS_DIR CORPUS_500_DIR
# With BEFORE_BUILD set to another Release build (of the commit a change
# started from, say, with lodax_reference_bench and the lodax module built),
# that build's figures come first in the same round, named "before-...".
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
figures() {
  "$1/bin/lodax_reference_bench" "$2" "$3"
  PYTHONPATH="$1/python" /usr/bin/python3 "$here/lodax_parse_ads_reference.py" "$2"
}
if [ -n "${BEFORE_BUILD:-}" ]; then
  figures "$BEFORE_BUILD" "$2" "$3" | sed -e 's/^lodax/before-lodax/'
fi
figures "$1" "$2" "$3"
