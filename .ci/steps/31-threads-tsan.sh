#!/usr/bin/env bash
# ThreadSanitizer: separate handles used from several threads at once
# (opens and creates racing on the byte-order flag, reads and writes on
# their own shape files and tables, readers of one shared layer, the
# per-thread attribute buffers, and the same through the C++ layer), and
# the tool's formatting threads.
set -euo pipefail
cd "$CI_ROOT"
need_packages clang-14 libclang-rt-14-dev libgtest-dev cmake make

TSAN="-fsanitize=thread -fno-omit-frame-pointer -g"
cmake -S . -B build-tsan -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DSHPIO_WERROR=ON -DSHPIO_BUILD_EXAMPLES=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS="$TSAN" -DCMAKE_CXX_FLAGS="$TSAN" \
    -DCMAKE_EXE_LINKER_FLAGS="$TSAN" -DCMAKE_SHARED_LINKER_FLAGS="$TSAN"
cmake --build build-tsan -j "$JOBS" --target shpio_robust_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    build-tsan/tests/robustness/shpio_robust_tests --gtest_filter='Threads.*' --gtest_repeat=3

# The tool's formatting threads: geojson, csv and convert on one thread and
# on several, the outputs compared byte for byte, under the same sanitizer.
if grep -q '^SHPIO_TOOL_ENABLED:INTERNAL=ON' build-tsan/CMakeCache.txt; then
    cmake --build build-tsan -j "$JOBS" --target shpio_tool shpio_tool_tests
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
        build-tsan/tools/tests/shpio_tool_tests --gtest_filter='ToolThreads.*'
fi
