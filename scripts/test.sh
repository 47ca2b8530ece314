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
ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$build/asan" --output-on-failure -j"$jobs" --timeout 1800
echo "== ThreadSanitizer build and the polling host test"
# Only the library and its polling host test are built. Reports go to files (the test captures its
# own standard error) and are shown when the run fails.
tsan_dir=$build/tsan
cmake -S "$here" -B "$tsan_dir" -DQLMK_LLAMA_PREFIX="$("$here/scripts/deps.sh" | tail -n 1)" \
  -DQLMK_CUDA="${QLMK_CUDA:-OFF}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQLMK_TSAN=ON -DQLMK_BENCH=OFF >/dev/null
cmake --build "$tsan_dir" -j"$jobs" --target test_polling_threads
rm -rf "$tsan_dir/tsan-reports" && mkdir -p "$tsan_dir/tsan-reports"
if ! TSAN_OPTIONS="suppressions=$here/tests/tsan.supp log_path=$tsan_dir/tsan-reports/report halt_on_error=0" \
  "$tsan_dir/test_polling_threads"; then
  cat "$tsan_dir"/tsan-reports/report.* >&2 2>/dev/null || true
  echo "== ThreadSanitizer: the polling host test failed" >&2
  exit 1
fi

echo "== fuzz targets under the sanitizers"
"$here/scripts/fuzz.sh"
echo "== all tests passed"
