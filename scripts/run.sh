#!/usr/bin/env bash
# Builds qlmk and writes text with the built-in model. Extra arguments go to the host program
# (see: scripts/run.sh --help).
source "$(dirname "$0")/common.sh"
need_tools
build=${QLMK_BUILD_DIR:-$default_build}
configure_build "$build/release" -DCMAKE_BUILD_TYPE=Release >&2
if [ $# -eq 0 ]; then
  set -- --prompt "It is a truth universally acknowledged"
fi
exec "$build/release/qlmk-run" --model "$here/models/austen-tiny-q8_0.gguf" "$@"
