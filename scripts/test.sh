#!/usr/bin/env bash
# Builds qlmk and runs its test suite, again for the x86-64 AVX2 baseline, then builds and runs it under
# AddressSanitizer and UndefinedBehaviorSanitizer, then runs every fuzz target (QLMK_FUZZ_SECONDS each,
# default 60).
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

stage "release build and tests"
configure_build "$build/release" -DCMAKE_BUILD_TYPE=Release "${cuda_objects[@]}"
ctest --test-dir "$build/release" --output-on-failure -j"$jobs" --timeout 900

# The x86-64 AVX2/FMA/F16C baseline: the project (QLMK_NATIVE=OFF) and the dependency
# (QLMK_DEPS_BASELINE=1, a cache entry of its own) built for it, so that a machine with AVX-512 also
# runs the AVX2 kernels a machine without it runs. Then the dependency's AMX units, as patched,
# compiled for an AMX target, which a machine without AMX builds nowhere else: their ldtilecfg must
# read the tile configuration from static storage (one from the stack is the dropped-stores fault).
stage "x86-64 AVX2 baseline: release build and tests"
QLMK_DEPS_BASELINE=1 configure_build "$build/baseline" -DCMAKE_BUILD_TYPE=Release -DQLMK_NATIVE=OFF -DQLMK_BENCH=OFF
ctest --test-dir "$build/baseline" --output-on-failure -j"$jobs" --timeout 900
stage "the dependency's AMX units compiled for an AMX target"
amx_src=$(cat "$(QLMK_DEPS_BASELINE=1 "$here/scripts/deps.sh" | tail -n 1)/qlmk-source-dir")
amx_build=$build/amx-units-$(basename "$amx_src")  # one per patched source tree
mkdir -p "$amx_build"
cmake -G "Unix Makefiles" -S "$amx_src" -B "$amx_build" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
  -DLLAMA_BUILD_COMMON=OFF -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_SERVER=OFF \
  -DLLAMA_BUILD_TOOLS=OFF -DLLAMA_BUILD_APP=OFF -DLLAMA_OPENSSL=OFF -DGGML_BUILD_TESTS=OFF -DGGML_BUILD_EXAMPLES=OFF \
  -DGGML_CCACHE=OFF -DGGML_NATIVE=OFF -DGGML_AVX512=ON -DGGML_AVX512_VNNI=ON -DGGML_AVX512_BF16=ON \
  -DGGML_AMX_TILE=ON -DGGML_AMX_INT8=ON -DGGML_AMX_BF16=ON >"$amx_build/configure.log" 2>&1 \
  || { tail -30 "$amx_build/configure.log"; exit 1; }
make -C "$amx_build/ggml/src" ggml-cpu/amx/mmq.cpp.o ggml-cpu/amx/amx.cpp.o >"$amx_build/build.log" 2>&1 \
  || { tail -30 "$amx_build/build.log"; exit 1; }
tile_loads=$(objdump -d --no-show-raw-insn "$amx_build/ggml/src/CMakeFiles/ggml-cpu.dir/ggml-cpu/amx/mmq.cpp.o" \
  | grep -w ldtilecfg || true)
if [ -z "$tile_loads" ] || grep -qv '(%rip)' <<<"$tile_loads"; then
  echo "the AMX tile configuration is not loaded from static storage:"; echo "${tile_loads:-(no ldtilecfg)}"; exit 1
fi
echo "AMX units built; ldtilecfg reads static storage"
# The CUDA variant (dependency with its CUDA backend, the ggml_v2 kernel sets, every runtime's GPU
# offload path), built wherever nvcc is installed and its whole suite run; without a device it runs
# on the CPU. With QLMK_CUDA=ON the release build above is that variant already.
if [ "${QLMK_CUDA:-OFF}" = ON ]; then
  stage "CUDA variant: built and tested above (QLMK_CUDA=ON)"
elif command -v nvcc >/dev/null || [ -x /usr/local/cuda/bin/nvcc ]; then
  stage "CUDA variant build and tests (no device needed)"
  (
    export QLMK_CUDA=ON PATH=/usr/local/cuda/bin:$PATH
    configure_build "$build/cuda" -DCMAKE_BUILD_TYPE=Release
    ctest --test-dir "$build/cuda" --output-on-failure -j"$jobs" --timeout 900
  )
else
  stage "CUDA variant: not built, nvcc is not installed (neither on PATH nor in /usr/local/cuda/bin)"
fi

stage "sanitizer build and tests"
configure_build "$build/asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQLMK_SANITIZE=ON -DQLMK_BENCH=OFF
# Leak detection on: a test program that ends with memory nobody holds fails. Reports go to files,
# since a test that captures its standard error would swallow one, and are shown when a test fails.
san_reports=$build/asan/sanitizer-reports
rm -rf "$san_reports" && mkdir -p "$san_reports"
if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:log_path=$san_reports/asan \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$san_reports/ubsan \
  ctest --test-dir "$build/asan" --output-on-failure -j"$jobs" --timeout 1800; then
  for f in "$san_reports"/*; do [ -e "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }; done
  stage "sanitizer build: a test failed (reports above, if any)" >&2
  exit 1
fi
stage "ThreadSanitizer build and the polling host test"
# Only the library and its polling host test are built. Reports go to files (the test captures its
# own standard error) and are shown when the run fails.
tsan_dir=$build/tsan
cmake -S "$here" -B "$tsan_dir" -DQLMK_LLAMA_PREFIX="$("$here/scripts/deps.sh" | tail -n 1)" \
  -DQLMK_CUDA="${QLMK_CUDA:-OFF}" "${ccache_args[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQLMK_TSAN=ON -DQLMK_BENCH=OFF >/dev/null
cmake --build "$tsan_dir" -j"$jobs" --target test_polling_threads
rm -rf "$tsan_dir/tsan-reports" && mkdir -p "$tsan_dir/tsan-reports"
if ! TSAN_OPTIONS="suppressions=$here/tests/tsan.supp log_path=$tsan_dir/tsan-reports/report halt_on_error=0" \
  "$tsan_dir/test_polling_threads"; then
  cat "$tsan_dir"/tsan-reports/report.* >&2 2>/dev/null || true
  stage "ThreadSanitizer: the polling host test failed" >&2
  exit 1
fi

stage "fuzz targets under the sanitizers"
"$here/scripts/fuzz.sh"
stage "all tests passed"
