#!/usr/bin/env bash
# The benchmarks at a tiny scale, so that they keep building and running.
# Times are printed, never asserted.
set -euo pipefail
cd "$CI_ROOT"
# The geojson and import benchmarks time commands with /usr/bin/time and
# count their system calls with strace.
need_packages time strace
OUT="$CI_ROOT/build/bench-ci"
# The Python package beside pyshp and the C interface.
PYTHONPATH="$CI_ROOT/build/python" /usr/bin/python3 bench/python_bench.py --scale 0.002 --runs 1 \
    --dir "$OUT/python" --c-peer "$CI_ROOT/build/bench/c_interface_peer"
rm -rf "$OUT"
./build/bench/shpio_bench --scale 0.002 --runs 1 --dir "$OUT"
# geojson beside its floor, import beside the parser and mapshaper.
BENCH_WORK="$OUT/geojson" bash bench/geojson_bench.sh build 200 10
BENCH_WORK="$OUT/import" bash bench/import_bench.sh build 200
# The Python package beside pyshp and the C interface.
PYTHONPATH="$CI_ROOT/build/python" /usr/bin/python3 bench/python_bench.py --scale 0.002 --runs 1 \
    --dir "$OUT/python" --c-peer "$CI_ROOT/build/bench/c_interface_peer"
rm -rf "$OUT"
