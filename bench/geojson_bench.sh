#!/usr/bin/env bash
# shpio geojson against its floor, side by side in one run:
#
#     bench/geojson_bench.sh [BUILD_DIR] [POLYGONS] [VERTICES]
#
# Writes a layer of POLYGONS (200000) polygons of VERTICES (100) vertices
# (20 M vertices, 334 MB of .shp), converts it with the floor (fread, then
# std::to_chars into a buffer, then fwrite: bench/geojson_floor.cpp) and
# with shpio geojson (the same layer in WGS 84, so nothing is reprojected),
# three times each, and prints the best times, the ratio, the system calls
# and the peak memory.  The goal: shpio within 1.5 times the floor.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
POLYGONS=${2:-200000}
VERTICES=${3:-100}
WORK=${BENCH_WORK:-$BUILD/bench-geojson}
mkdir -p "$WORK"
FLOOR="$WORK/geojson_floor"
c++ -O2 -std=c++20 -Iinclude bench/geojson_floor.cpp -o "$FLOOR" -L"$BUILD" -lshpio -Wl,-rpath,"$PWD/$BUILD"
LAYER="$WORK/parcels_${POLYGONS}x${VERTICES}"
if [ ! -f "$LAYER.shp" ]; then
    "$FLOOR" make "$LAYER" "$POLYGONS" "$VERTICES"
    printf 'GEOGCS["GCS_WGS_1984",DATUM["D_WGS_1984",SPHEROID["WGS_1984",6378137.0,298.257223563]],PRIMEM["Greenwich",0.0],UNIT["Degree",0.0174532925199433]]' > "$LAYER.prj"
fi
echo "layer: $LAYER.shp, $(stat -c %s "$LAYER.shp") bytes"

best() { # best wall time of three runs, in seconds
    local t b=""
    for _ in 1 2 3; do
        t=$( { /usr/bin/time -f %e "$@" > /dev/null; } 2>&1 | tail -1)
        if [ -z "$b" ] || awk "BEGIN{exit !($t < $b)}"; then b=$t; fi
    done
    echo "$b"
}
tf=$(best "$FLOOR" floor "$LAYER" "$WORK/floor.txt")
ts=$(best "$BUILD/tools/shpio" geojson "$LAYER" -o "$WORK/out.json")
echo "floor:   ${tf} s, $(stat -c %s "$WORK/floor.txt") bytes"
echo "geojson: ${ts} s, $(stat -c %s "$WORK/out.json") bytes"
awk "BEGIN{printf \"ratio geojson/floor: %.2f (goal: 1.5 at most)\n\", $ts/$tf}"
if command -v strace > /dev/null; then
    echo "system calls of geojson:"
    strace -f -c -o "$WORK/strace.txt" "$BUILD/tools/shpio" geojson "$LAYER" -o "$WORK/out.json" > /dev/null
    head -12 "$WORK/strace.txt"
fi
/usr/bin/time -f "peak memory of geojson: %M KiB" "$BUILD/tools/shpio" geojson "$LAYER" -o "$WORK/out.json"
