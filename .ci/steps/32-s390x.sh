#!/usr/bin/env bash
# Big-endian host: cross-build the library and both test suites for s390x
# and run them under qemu user-mode emulation.  The unit tests assert the
# bytes of the files they write, so a pass means the files written there
# are byte-identical to those written on x86-64.
set -euo pipefail
cd "$CI_ROOT"
need_packages g++-s390x-linux-gnu qemu-user googletest cmake make

TOOLCHAIN="$CI_ROOT/.ci/s390x-toolchain.cmake"
OUT="$CI_ROOT/build-s390x"
GTEST_PREFIX="$OUT/gtest"
mkdir -p "$OUT"

echo "-- GoogleTest for s390x from /usr/src/googletest"
cmake -S /usr/src/googletest -B "$OUT/gtest-build" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$GTEST_PREFIX" -DBUILD_GMOCK=OFF \
    -DINSTALL_GTEST=ON > "$OUT/gtest.log" 2>&1 || { cat "$OUT/gtest.log"; exit 1; }
cmake --build "$OUT/gtest-build" -j "$JOBS" >> "$OUT/gtest.log" 2>&1 || { cat "$OUT/gtest.log"; exit 1; }
cmake --install "$OUT/gtest-build" >> "$OUT/gtest.log" 2>&1

# CLI11 (the tool's command-line parser) is header-only, but its Debian
# package points at /usr/include, whose host headers must not reach the
# cross compiler: offer it just the CLI folder.
CLI11_CROSS="$OUT/cli11"
mkdir -p "$CLI11_CROSS/include"
ln -sfn /usr/include/CLI "$CLI11_CROSS/include/CLI"
cat > "$CLI11_CROSS/CLI11Config.cmake" <<CONFIG
if(NOT TARGET CLI11::CLI11)
  add_library(CLI11::CLI11 INTERFACE IMPORTED)
  set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "$CLI11_CROSS/include")
endif()
CONFIG

# PEGTL (the --where grammar) is header-only too: the same for it.
PEGTL_CROSS="$OUT/pegtl"
mkdir -p "$PEGTL_CROSS/include"
ln -sfn /usr/include/tao "$PEGTL_CROSS/include/tao"
cat > "$PEGTL_CROSS/pegtlConfig.cmake" <<CONFIG
if(NOT TARGET taocpp::pegtl)
  add_library(taocpp::pegtl INTERFACE IMPORTED)
  set_target_properties(taocpp::pegtl PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "$PEGTL_CROSS/include")
endif()
CONFIG

echo "-- shpio for s390x"
cmake -S . -B "$OUT/shpio" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DSHPIO_WERROR=ON \
    -DCMAKE_PREFIX_PATH="$GTEST_PREFIX" -DGTest_DIR="$GTEST_PREFIX/lib/cmake/GTest" -DCLI11_DIR="$CLI11_CROSS" -Dpegtl_DIR="$PEGTL_CROSS" \
    -DCMAKE_FIND_ROOT_PATH="/usr/s390x-linux-gnu;$GTEST_PREFIX"
cmake --build "$OUT/shpio" -j "$JOBS"
file "$OUT/shpio/tests/shpio_tests" 2>/dev/null || true
# The tool's tests and the interoperability tests start our programs as
# child processes, which qemu user mode does not follow into; they run on
# the host builds.  Everything else runs here.
ctest --test-dir "$OUT/shpio" --output-on-failure -j "$JOBS" -E '^(tool[.]|interop_)'

