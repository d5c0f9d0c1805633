#!/usr/bin/env bash
# The libraries define no global name but the header's functions (and, in a
# static archive, names inside the library's namespace): build the shared
# and the static library and the test build, compare what each defines with
# the header, and link a program that uses the library's internal names for
# its own functions against the static library.
set -euo pipefail
cd "${CI_ROOT:-$(dirname "$0")/../..}"
need_packages cmake g++ make binutils libgtest-dev

out="$PWD/build-symbols"
mkdir -p "$out"
check=tests/symbols/check_symbols.sh
cmake -S . -B "$out/shared" -DSHPIO_WERROR=ON -DSHPIO_BUILD_TESTS=OFF -DSHPIO_BUILD_TOOLS=OFF \
    -DSHPIO_BUILD_EXAMPLES=OFF > "$out/shared.log"
cmake --build "$out/shared" -j "${JOBS:-2}" --target shpio > /dev/null
cmake -S . -B "$out/static" -DSHPIO_WERROR=ON -DSHPIO_BUILD_SHARED=OFF -DSHPIO_BUILD_TESTS=ON \
    -DSHPIO_BUILD_TOOLS=OFF -DSHPIO_BUILD_EXAMPLES=OFF > "$out/static.log"
cmake --build "$out/static" -j "${JOBS:-2}" --target shpio shpio_testing > /dev/null

bash "$check" include/shpio.h "$(readlink -f "$out/shared/libshpio.so")"
bash "$check" include/shpio.h "$out/static/libshpio.a"
# Only the test build carries the allocation-failure hooks.
bash "$check" include/shpio.h "$out/static/libshpio_testing.a" ShpioFailAllocationAt ShpioAllocationsSeen \
    ShpioTurnOffReservations

g++ -std=c++20 -Wall -Wextra -Werror -DSHPIO_STATIC -Iinclude tests/symbols/own_names.cpp \
    "$out/static/libshpio.a" -o "$out/own_names"
(cd "$out" && ./own_names own_names_layer)
