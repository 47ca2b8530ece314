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

# configure_build DIR [cmake args...]: configures and builds the project in DIR.
configure_build() {
  local dir=$1; shift
  local prefix
  prefix=$("$here/scripts/deps.sh" | tail -n 1)
  cmake -S "$here" -B "$dir" -DQLMK_LLAMA_PREFIX="$prefix" -DQLMK_CUDA="${QLMK_CUDA:-OFF}" "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
}
