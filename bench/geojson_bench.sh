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

best() { # best of three runs: "wall cpu" in seconds (cpu = user + system)
    local w c bw="" bc=""
    for _ in 1 2 3; do
        read -r w c < <( { /usr/bin/time -f "%e %U %S" "$@" > /dev/null; } 2>&1 | tail -1 |
                         awk '{printf "%s %.2f\n", $1, $2 + $3}')
        if [ -z "$bw" ] || awk "BEGIN{exit !($w < $bw)}"; then bw=$w; fi
        if [ -z "$bc" ] || awk "BEGIN{exit !($c < $bc)}"; then bc=$c; fi
    done
    echo "$bw $bc"
}
read -r tfw tfc < <(best "$FLOOR" floor "$LAYER" "$WORK/floor.txt")
read -r tsw tsc < <(best "$BUILD/tools/shpio" geojson "$LAYER" -o "$WORK/out.json")
echo "floor:   ${tfw} s wall, ${tfc} s cpu, $(stat -c %s "$WORK/floor.txt") bytes"
echo "geojson: ${tsw} s wall, ${tsc} s cpu, $(stat -c %s "$WORK/out.json") bytes"
awk "BEGIN{printf \"ratio geojson/floor: %.2f wall, %.2f cpu (goal: 1.5 at most)\n\", $tsw/$tfw, $tsc/$tfc}"
if command -v strace > /dev/null; then
    echo "system calls of geojson:"
    strace -f -c -o "$WORK/strace.txt" "$BUILD/tools/shpio" geojson "$LAYER" -o "$WORK/out.json" > /dev/null
    head -12 "$WORK/strace.txt"
fi
/usr/bin/time -f "peak memory of geojson: %M KiB" "$BUILD/tools/shpio" geojson "$LAYER" -o "$WORK/out.json"
