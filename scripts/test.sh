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

echo "== sanitizer build and tests"
configure_build "$build/asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQLMK_SANITIZE=ON -DQLMK_BENCH=OFF
# Leak detection on: a test program that ends with memory nobody holds fails.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$build/asan" --output-on-failure -j"$jobs" --timeout 1800
echo "== fuzz targets under the sanitizers"
"$here/scripts/fuzz.sh"
echo "== all tests passed"
