#!/usr/bin/env bash
# Builds qlmk and runs its test suite, then builds and runs it again under AddressSanitizer and
# UndefinedBehaviorSanitizer, then runs every fuzz target (QLMK_FUZZ_SECONDS each, default 60).
source "$(dirname "$0")/common.sh"
need_tools
build=${QLMK_BUILD_DIR:-$default_build}

# With nvcc on the machine, the release build also compiles the ggml_v2 CUDA units for one
# architecture and runs them linked with the CUDA runtime (no device needed); the CUDA variant
# of the whole system stays QLMK_CUDA=ON.
cuda_objects=()
if [ "${QLMK_CUDA:-OFF}" != ON ] && { command -v nvcc >/dev/null || [ -x /usr/local/cuda/bin/nvcc ]; }; then
  cuda_objects=(-DQLMK_CUDA_OBJECTS=ON)
fi

echo "== release build and tests"
configure_build "$build/release" -DCMAKE_BUILD_TYPE=Release "${cuda_objects[@]}"
ctest --test-dir "$build/release" --output-on-failure -j"$jobs" --timeout 900

# The CUDA variant (dependency with its CUDA backend, the ggml_v2 kernel sets, every runtime's GPU
# offload path), built wherever nvcc is installed and its whole suite run; without a device it runs
# on the CPU. With QLMK_CUDA=ON the release build above is that variant already.
if [ "${QLMK_CUDA:-OFF}" = ON ]; then
  echo "== CUDA variant: built and tested above (QLMK_CUDA=ON)"
elif command -v nvcc >/dev/null || [ -x /usr/local/cuda/bin/nvcc ]; then
  echo "== CUDA variant build and tests (no device needed)"
  (
    export QLMK_CUDA=ON PATH=/usr/local/cuda/bin:$PATH
    configure_build "$build/cuda" -DCMAKE_BUILD_TYPE=Release
    ctest --test-dir "$build/cuda" --output-on-failure -j"$jobs" --timeout 900
  )
else
  echo "== CUDA variant: not built, nvcc is not installed (neither on PATH nor in /usr/local/cuda/bin)"
fi

echo "== sanitizer build and tests"
configure_build "$build/asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQLMK_SANITIZE=ON -DQLMK_BENCH=OFF
ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$build/asan" --output-on-failure -j"$jobs" --timeout 1800
echo "== fuzz targets under the sanitizers"
"$here/scripts/fuzz.sh"
echo "== all tests passed"
