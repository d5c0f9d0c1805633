#!/usr/bin/env bash
# Import benchmark: GeoJSON of N polygons (default 200000, about 820 MB) to
# a shapefile, side by side in one run:
#   floor  - simdjson alone on the same file (on-demand walk over every
#            value; the DOM parse too)
#   shpio  - shpio import (and the same features one per line, and
#            through a pipe)
#   peer   - mapshaper (npm, black box) when installed in .peers/
# Prints wall time and peak memory of each and the ratios.  Needs a built
# tree (BUILD, default build) and libsimdjson-dev.
#   usage: bench/import_bench.sh [BUILD] [N]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
N="${2:-200000}"
WORK="${BENCH_WORK:-$BUILD/bench-import}"
mkdir -p "$WORK"
SHPIO="$BUILD/tools/shpio"
MAPSHAPER="$ROOT/.peers/node_modules/.bin/mapshaper"

c++ -O2 -std=c++20 -o "$WORK/import_make_input" "$ROOT/bench/import_make_input.cpp"
c++ -O2 -std=c++20 -o "$WORK/import_parse_floor" "$ROOT/bench/import_parse_floor.cpp" -lsimdjson
INPUT="$WORK/polygons-$N.json"
[ -s "$INPUT" ] || "$WORK/import_make_input" "$INPUT" "$N"
echo "input: $INPUT ($(stat -c %s "$INPUT") bytes, $N polygons)"
cat "$INPUT" > /dev/null # in the page cache for every contender

# "seconds peak-KiB" of a command, its output dropped.
measure() {
    /usr/bin/time -f "%e %M" -o "$WORK/time.txt" "$@" > /dev/null 2> "$WORK/stderr.txt" || {
        echo "failed: $*"; cat "$WORK/stderr.txt"; exit 1; }
    cat "$WORK/time.txt"
}

read -r walk_s walk_kb < <(measure "$WORK/import_parse_floor" walk "$INPUT")
read -r dom_s dom_kb < <(measure "$WORK/import_parse_floor" dom "$INPUT")
rm -f "$WORK"/out.*
read -r shpio_s shpio_kb < <(measure "$SHPIO" import "$INPUT" "$WORK/out")
printf '%-28s %8s s %10s KiB\n' "simdjson on-demand walk" "$walk_s" "$walk_kb" "simdjson DOM parse" "$dom_s" "$dom_kb" \
    "shpio import" "$shpio_s" "$shpio_kb"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# The same features one per line, and through a pipe: memory stays that
# of one feature whatever the form (the goal: at most 256 MB for any size).
LINES="$WORK/polygons-$N.ndjson"
[ -s "$LINES" ] || "$SHPIO" geojson "$WORK/out" -n -o "$LINES" 2> /dev/null
rm -f "$WORK"/out_lines.*
read -r lines_s lines_kb < <(measure "$SHPIO" import "$LINES" "$WORK/out_lines")
rm -f "$WORK"/out_pipe.*
read -r pipe_s pipe_kb < <(measure sh -c "cat '$INPUT' | '$SHPIO' import - '$WORK/out_pipe'")
printf '%-28s %8s s %10s KiB\n' "shpio import, one per line" "$lines_s" "$lines_kb" \
    "shpio import, from a pipe" "$pipe_s" "$pipe_kb"
echo "input size / peak memory of shpio import: $(ratio "$(($(stat -c %s "$INPUT") / 1024))" "$shpio_kb")x" \
     "(the goal: at most 256 MB whatever the size: $((shpio_kb / 1024)), $((lines_kb / 1024)) and $((pipe_kb / 1024)) MB here)"
echo "shpio import / on-demand walk: $(ratio "$shpio_s" "$walk_s")x time (the target is at most 2x)"
echo "shpio import / DOM parse:      $(ratio "$shpio_s" "$dom_s")x time"
if command -v strace > /dev/null; then
    rm -f "$WORK"/out.*
    strace -f -c -o "$WORK/strace.txt" "$SHPIO" import "$INPUT" "$WORK/out" > /dev/null 2>&1 || true
    echo "system calls of shpio import: $(awk '/total/ { print $4 }' "$WORK/strace.txt")"
fi
if [ -x "$MAPSHAPER" ]; then
    rm -rf "$WORK/mapshaper" && mkdir -p "$WORK/mapshaper"
    read -r ms_s ms_kb < <(measure "$MAPSHAPER" "$INPUT" -o "$WORK/mapshaper/" format=shapefile force)
    printf '%-28s %8s s %10s KiB\n' "mapshaper" "$ms_s" "$ms_kb"
    echo "mapshaper / shpio import:      $(ratio "$ms_s" "$shpio_s")x time, $(ratio "$ms_kb" "$shpio_kb")x memory (the target is at least 10x time)"
else
    echo "mapshaper not installed (npm install --no-save --no-audit --no-fund --prefix .peers mapshaper); peer skipped"
fi
