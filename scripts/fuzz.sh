#!/usr/bin/env bash
# Builds every libFuzzer target with clang under AddressSanitizer and UndefinedBehaviorSanitizer and
# runs each for QLMK_FUZZ_SECONDS (default 60) from its seed corpus; any finding fails the run.
source "$(dirname "$0")/common.sh"
need_tools
command -v clang++ >/dev/null || { echo "qlmk: fuzzing needs clang (Debian: apt-get install clang)" >&2; exit 1; }
build=${QLMK_BUILD_DIR:-$default_build}/fuzz
seconds=${QLMK_FUZZ_SECONDS:-60}
CC=clang CXX=clang++ configure_build "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQLMK_SANITIZE=ON -DQLMK_FUZZ=ON \
  -DQLMK_TESTS=OFF -DQLMK_BENCH=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
[ -f "$build/fuzz-targets.txt" ] || { echo "== no fuzz targets"; exit 0; }
status=0
while read -r t; do
  [ -n "$t" ] || continue
  corpus=$here/tests/fuzz/corpus/$t
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  echo "== fuzz $t for ${seconds}s"
  if ! (cd "$work" && ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "$build/$t" -max_total_time="$seconds" -rss_limit_mb=4096 -timeout=30 -print_final_stats=0 . 2>"$work/log"); then
    tail -n 60 "$work/log" >&2
    echo "== fuzz $t: finding (reproducer in $work)" >&2
    status=1
    continue
  fi
  rm -rf "$work"
done < "$build/fuzz-targets.txt"
exit $status
