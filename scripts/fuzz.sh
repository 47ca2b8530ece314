#!/usr/bin/env bash
# Builds every libFuzzer target with clang under AddressSanitizer and UndefinedBehaviorSanitizer and
# runs each for QLMK_FUZZ_SECONDS (default 60) from its seed corpus; any finding fails the run.
source "$(dirname "$0")/common.sh"
need_tools
if ! command -v clang++ >/dev/null || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "qlmk: installing clang and its libFuzzer runtime" >&2
    DEBIAN_FRONTEND=noninteractive apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang libclang-rt-14-dev >/dev/null
  else
    echo "qlmk: fuzzing needs clang with libFuzzer (Debian: sudo apt-get install clang libclang-rt-14-dev)" >&2
    exit 1
  fi
fi
build=${QLMK_BUILD_DIR:-$default_build}/fuzz
seconds=${QLMK_FUZZ_SECONDS:-60}
CC=clang CXX=clang++ configure_build "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQLMK_SANITIZE=ON -DQLMK_FUZZ=ON \
  -DQLMK_TESTS=OFF -DQLMK_BENCH=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
[ -f "$build/fuzz-targets.txt" ] || { echo "== no fuzz targets"; exit 0; }
# Each target runs on one core; up to $jobs of them side by side.
run_one() {
  local t=$1 corpus=$here/tests/fuzz/corpus/$1 work
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  if (cd "$work" && ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "$build/$t" -max_total_time="$seconds" -rss_limit_mb=3072 -timeout=30 -print_final_stats=0 . >"$work.log" 2>&1); then
    echo "== fuzz $t: ${seconds}s clean"
    rm -rf "$work" "$work.log"
  else
    tail -n 60 "$work.log" >&2
    echo "== fuzz $t: finding (reproducer in $work, log $work.log)" >&2
    return 1
  fi
}
export -f run_one
export here build seconds
targets=$(grep -v '^$' "$build/fuzz-targets.txt" || true)
[ -n "$targets" ] || { echo "== no fuzz targets"; exit 0; }
printf '%s\n' $targets | xargs -P "$jobs" -I{} bash -c 'run_one {}'
