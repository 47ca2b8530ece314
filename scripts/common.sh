# Shared set-up of the project's commands: tools, the pinned dependency, a configured build.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${QLMK_JOBS:-$(nproc)}
# QLMK_CUDA=ON: the CUDA variant (dependency with its CUDA backend), in a build folder of its own.
if [ "${QLMK_CUDA:-OFF}" = ON ]; then
  export PATH=/usr/local/cuda/bin:$PATH
  default_build=$here/build-cuda
else
  default_build=$here/build
fi

# stage TEXT: the heading of a stage, with the time the command has run so far.
stage() { echo "== $* [${SECONDS}s]"; }

need_tools() {
  local missing=()
  command -v cmake >/dev/null || missing+=(cmake)
  command -v g++ >/dev/null || missing+=(g++)
  command -v git >/dev/null || missing+=(git)
  command -v npm >/dev/null || missing+=(npm)
  [ -f /usr/include/gtest/gtest.h ] || [ -f /usr/local/include/gtest/gtest.h ] || missing+=(libgtest-dev)
  command -v flock >/dev/null || missing+=(util-linux)
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "qlmk: installing ${missing[*]}" >&2
    DEBIAN_FRONTEND=noninteractive apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  else
    echo "qlmk: missing ${missing[*]}; install them (Debian: sudo apt-get install ${missing[*]})" >&2
    exit 1
  fi
}

# A compiler cache outside the clone, beside the dependency's (QLMK_CCACHE=OFF goes without): a run
# after another on the same machine compiles only the units that changed. Installed when run as
# root; without it every unit is compiled.
ccache_args=()
use_ccache() {
  [ "${QLMK_CCACHE:-ON}" = OFF ] && return 0
  if ! command -v ccache >/dev/null && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "qlmk: installing ccache" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq ccache >/dev/null 2>&1 \
      || { DEBIAN_FRONTEND=noninteractive apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq ccache >/dev/null; } \
      || echo "qlmk: ccache could not be installed; compiling without it" >&2
  fi
  command -v ccache >/dev/null || return 0
  export CCACHE_DIR=${QLMK_CCACHE_DIR:-${QLMK_DEPS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/qlmk}/ccache}
  export CCACHE_BASEDIR=$here CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-12G}
  ccache_args=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
    -DCMAKE_CUDA_COMPILER_LAUNCHER=ccache)
}
use_ccache

# configure_build DIR [cmake args...]: configures and builds the project in DIR.
configure_build() {
  local dir=$1; shift
  local prefix
  prefix=$("$here/scripts/deps.sh" | tail -n 1)
  cmake -S "$here" -B "$dir" -DQLMK_LLAMA_PREFIX="$prefix" -DQLMK_CUDA="${QLMK_CUDA:-OFF}" "${ccache_args[@]}" "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
}
