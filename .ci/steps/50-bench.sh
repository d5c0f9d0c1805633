#!/usr/bin/env bash
# The benchmark at a tiny scale, so that it keeps building and running.
# Times are printed, never asserted.
set -euo pipefail
cd "$CI_ROOT"
OUT="$CI_ROOT/build/bench-ci"
rm -rf "$OUT"
./build/bench/shpio_bench --scale 0.002 --runs 1 --dir "$OUT"
rm -rf "$OUT"
