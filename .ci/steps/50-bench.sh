#!/usr/bin/env bash
# The benchmarks at a tiny scale, so that they keep building and running.
# Times are printed, never asserted.
set -euo pipefail
cd "$CI_ROOT"
# The geojson and import benchmarks time commands with /usr/bin/time and
# count their system calls with strace.
need_packages time strace
OUT="$CI_ROOT/build/bench-ci"
rm -rf "$OUT"
./build/bench/shpio_bench --scale 0.002 --runs 1 --dir "$OUT"
# The spatial index on the same layers (it checks its answers against a
# brute-force scan and says so).
./build/bench/index_bench --scale 0.002 --runs 1 --boxes 5 --dir "$OUT"
# geojson beside its floor, import beside the parser and mapshaper.
BENCH_WORK="$OUT/geojson" bash bench/geojson_bench.sh build 200 10
BENCH_WORK="$OUT/import" bash bench/import_bench.sh build 200
rm -rf "$OUT"
