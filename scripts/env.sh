# Sourced by the other scripts: shared settings for building and testing.
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export ROOT
# Debian's interpreter only; the python3 first on PATH may be another build.
export VARKEL_PYTHON=/usr/bin/python3
# ccache hits across checkouts in different folders (CI clones elsewhere).
export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
# The test binaries use a precompiled header, which ccache caches only when
# it may ignore the macros and the time stamps inside it.
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros}
JOBS=${JOBS:-$(nproc)}
export JOBS

# cpu_seconds VAR: sets VAR to the processor time (user and system, in
# seconds) of the processes this shell has waited for.
cpu_seconds() {
  local stat
  read -r -a stat </proc/$$/stat
  printf -v "$1" '%d' $(((stat[15] + stat[16]) / $(getconf CLK_TCK)))
}

# phase NAME CMD...: runs a phase and prints how long it took, and the
# processor time it used (on a machine of its own with N processors, a
# phase takes at least that time divided by N).
phase() {
  local name=$1; shift
  local start=$SECONDS cpu_start cpu_end
  cpu_seconds cpu_start
  echo "==> $name"
  "$@"
  cpu_seconds cpu_end
  echo "==> $name: $((SECONDS - start)) s (processor time $((cpu_end - cpu_start)) s)"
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
