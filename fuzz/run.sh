#!/usr/bin/env bash
# Build the fuzz targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer),
# write their seed corpora with the library itself, and run every target for
# FUZZ_SECONDS (default 120) at once, one process each.  Any crash, leak or
# sanitizer report fails the run; the reproducer is printed in hex and kept
# in $OUT/artifacts/.
#   usage: fuzz/run.sh [OUT]      (OUT defaults to build-fuzz)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
OUT="$(mkdir -p "${1:-$ROOT/build-fuzz}" && cd "${1:-$ROOT/build-fuzz}" && pwd)"
SECONDS_EACH="${FUZZ_SECONDS:-120}"
CC_FUZZ="${FUZZ_CC:-clang-14}"
CXX_FUZZ="${FUZZ_CXX:-clang++-14}"

cmake -S "$ROOT" -B "$OUT" -DCMAKE_C_COMPILER="$CC_FUZZ" -DCMAKE_CXX_COMPILER="$CXX_FUZZ" \
    -DSHPIO_BUILD_FUZZERS=ON -DSHPIO_BUILD_TESTS=OFF -DSHPIO_BUILD_EXAMPLES=OFF -DSHPIO_BUILD_TOOLS=OFF \
    -DSHPIO_BUILD_SHARED=OFF -DSHPIO_WERROR=ON > "$OUT/configure.log"
TARGETS=()
for src in "$ROOT"/fuzz/fuzz_*.cpp; do
    TARGETS+=("$(basename "$src" .cpp)")
done
cmake --build "$OUT" -j "${JOBS:-4}" --target fuzz_make_seeds "${TARGETS[@]}"

rm -rf "$OUT/seeds" "$OUT/corpus" "$OUT/artifacts"
"$OUT/fuzz/fuzz_make_seeds" "$OUT/seeds"
mkdir -p "$OUT/artifacts"

declare -A PIDS
for target in "${TARGETS[@]}"; do
    name="${target#fuzz_}"
    corpus="$OUT/corpus/$name"
    mkdir -p "$corpus" "$OUT/artifacts/$name"
    # Seeds, and the inputs that once found faults.
    for dir in "$OUT/seeds/$name" "$ROOT/fuzz/seeds/$name" "$ROOT/tests/robustness/fuzz-regressions/$name"; do
        [ -d "$dir" ] && cp "$dir"/* "$corpus"/ 2>/dev/null || true
    done
    echo "-- $target for ${SECONDS_EACH}s"
    # A file that claims much but holds little must cost little: an input
    # that takes more than 5 s or 1 GiB is a finding.
    ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=0" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
        "$OUT/fuzz/$target" -max_total_time="$SECONDS_EACH" -max_len=8192 -timeout=5 \
        -rss_limit_mb=1024 -malloc_limit_mb=1024 -print_final_stats=1 \
        -artifact_prefix="$OUT/artifacts/$name/" "$corpus" > "$OUT/$name.log" 2>&1 &
    PIDS[$name]=$!
done

status=0
for name in "${!PIDS[@]}"; do
    if wait "${PIDS[$name]}"; then
        echo "-- $name: $(grep -E 'stat::number_of_executed_units' "$OUT/$name.log" | awk '{print $2}') runs, no fault"
    else
        status=1
        echo "== fuzz target $name FAILED; log tail:"
        tail -n 80 "$OUT/$name.log"
        for f in "$OUT/artifacts/$name"/*; do
            [ -e "$f" ] || continue
            echo "== reproducer $f ($(stat -c %s "$f") bytes):"
            od -A x -t x1z -v "$f" | head -n 200
        done
    fi
done
exit $status
