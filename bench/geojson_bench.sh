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
#
# Then geojson on 1, 2, 4 and 8 threads (-j N; THREADS overrides the list):
# the speed-up over one thread and the peak memory of each (the goal:
# 5 times faster on 8 threads).  Since the machine may be shared, the same
# run measures what it gives: N copies of the one-thread floor at once, and
# how many cores' worth of work they got done (N if nothing else ran).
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
read -r tsw tsc < <(best "$BUILD/tools/shpio" geojson -j 1 "$LAYER" -o "$WORK/out.json")
echo "floor:   ${tfw} s wall, ${tfc} s cpu, $(stat -c %s "$WORK/floor.txt") bytes"
echo "geojson: ${tsw} s wall, ${tsc} s cpu, $(stat -c %s "$WORK/out.json") bytes (-j 1)"
awk "BEGIN{printf \"ratio geojson/floor: %.2f wall, %.2f cpu (goal: 1.5 at most)\n\", $tsw/$tfw, $tsc/$tfc}"
if command -v strace > /dev/null; then
    echo "system calls of geojson:"
    strace -f -c -o "$WORK/strace.txt" "$BUILD/tools/shpio" geojson -j 1 "$LAYER" -o "$WORK/out.json" > /dev/null
    head -12 "$WORK/strace.txt"
fi
/usr/bin/time -f "peak memory of geojson: %M KiB" "$BUILD/tools/shpio" geojson -j 1 "$LAYER" -o "$WORK/out.json"

echo "threads (machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)):"
THREADS=${THREADS:-1 2 4 8}
t1=""
for j in $THREADS; do
    # To /dev/null, the formatting alone; to a file, with the disk's share.
    read -r tw tc < <(best "$BUILD/tools/shpio" geojson -j "$j" "$LAYER")
    read -r fw _ < <(best "$BUILD/tools/shpio" geojson -j "$j" "$LAYER" -o "$WORK/out-j$j.json")
    rss=$( { /usr/bin/time -f "%M" "$BUILD/tools/shpio" geojson -j "$j" "$LAYER" -o "$WORK/out-j$j.json"; } 2>&1 | tail -1)
    [ -n "$t1" ] || t1=$tw
    if ! cmp -s "$WORK/out.json" "$WORK/out-j$j.json"; then
        echo "  -j $j: the output differs from -j 1's" >&2
        exit 1
    fi
    rm -f "$WORK/out-j$j.json"
    awk "BEGIN{printf \"  -j %-2s to /dev/null %5.2f s wall, %5.2f s cpu, x%.1f of -j 1; to a file %5.2f s; peak %s KiB\n\", \
        $j, $tw, $tc, $t1/$tw, $fw, $rss}"
done
# The floor of a file that size: the same bytes copied and synced.
read -r cw _ < <(best dd if="$WORK/out.json" of="$WORK/copy.json" bs=1M conv=fsync status=none)
rm -f "$WORK/copy.json"
echo "  writing the same bytes to a file (dd, synced): ${cw} s"
# What the machine gives right now: N one-thread floors at once.
read -r f1 _ < <(best "$FLOOR" floor "$LAYER" /dev/null)
for n in $THREADS; do
    [ "$n" -gt 1 ] || continue
    w=$( { /usr/bin/time -f "%e" bash -c 'for _ in $(seq "$1"); do "$2" floor "$3" /dev/null & done; wait' \
           _ "$n" "$FLOOR" "$LAYER"; } 2>&1 | tail -1)
    awk "BEGIN{printf \"  %s floors at once: %.2f s, %.1f cores' worth of work\n\", $n, $w, $n * $f1 / $w}"
done
