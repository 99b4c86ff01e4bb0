# Sourced by the other scripts: shared settings for building and testing.
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export ROOT
# Debian's interpreter only; the python3 first on PATH may be another build.
export VARKEL_PYTHON=/usr/bin/python3
# ccache hits across checkouts in different folders (CI clones elsewhere).
export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
JOBS=${JOBS:-$(nproc)}
export JOBS

# phase NAME CMD...: runs a phase and prints how long it took.
phase() {
  local name=$1; shift
  local start=$SECONDS
  echo "==> $name"
  "$@"
  echo "==> $name: $((SECONDS - start)) s"
}

# configure_and_build DIR [cmake args...]
configure_and_build() {
  local dir=$1; shift
  # Callers may run this under || (where errexit is off): stop here on a
  # failed configure rather than build what an earlier configure left.
  cmake -S "$ROOT" -B "$dir" -G Ninja -DPython3_EXECUTABLE="$VARKEL_PYTHON" "$@" >/dev/null \
    || return
  cmake --build "$dir" -j "$JOBS"
}
