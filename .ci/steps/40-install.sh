#!/usr/bin/env bash
# Install into a temporary prefix, then build small programs outside the
# tree against the installed files: one in C through pkg-config, one in
# C++ through find_package(shpio), and one of the C++ interface shpio.hpp
# through both.  Run them, and the installed tool on the layers they write.
# Then the same for a static build of the library: the C program linked
# through pkg-config --static, with no libshpio.so needed, and through
# find_package(shpio) in a CMake project that enables C alone.
set -euo pipefail
cd "${CI_ROOT:-$(dirname "$0")/../..}"
need_packages pkgconf cmake g++ libcli11-dev

if [ ! -f build/CMakeCache.txt ]; then
    cmake -S . -B build -DSHPIO_WERROR=ON
fi
cmake --build build -j "${JOBS:-2}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake --install build --prefix "$prefix"

echo "-- installed files"
(cd "$prefix" && find . -type f -o -type l | sort)
soname=$(readelf -d "$prefix/lib/libshpio.so" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
echo "-- soname: $soname"
# Header, soname and packages carry one version.
header_version() { sed -n "s/^#define SHPIO_VERSION_$1 \([0-9]*\)$/\1/p" "$prefix/include/shpio.h"; }
version="$(header_version MAJOR).$(header_version MINOR).$(header_version PATCH)"
echo "-- header version: $version"
[ "$soname" = "libshpio.so.$(header_version MAJOR)" ]
[ -e "$prefix/lib/libshpio.so.$version" ]

echo "-- C consumer through pkg-config"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
[ "$(pkg-config --modversion shpio)" = "$version" ]
mkdir -p "$work/c" "$work/layers"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror tools/tests/install/consumer.c -o "$work/c/consumer" \
    $(pkg-config --cflags --libs shpio)
LD_LIBRARY_PATH="$prefix/lib" "$work/c/consumer" "$work/layers"

echo "-- C++ consumer through find_package(shpio)"
cmake -S tools/tests/install/cxx -B "$work/cxx" -DCMAKE_PREFIX_PATH="$prefix" > "$work/cxx.log" ||
    { cat "$work/cxx.log"; exit 1; }
cmake --build "$work/cxx"
"$work/cxx/consumer" "$work/layers"

echo "-- C++20 consumer of shpio.hpp through find_package(shpio) and shpio::cxx"
cmake -S tools/tests/install/hpp -B "$work/hpp" -DCMAKE_PREFIX_PATH="$prefix" > "$work/hpp.log" ||
    { cat "$work/hpp.log"; exit 1; }
cmake --build "$work/hpp"
"$work/hpp/consumer" "$work/layers"

echo "-- the same through pkg-config"
mkdir -p "$work/hpp-pc"
# shellcheck disable=SC2046
c++ -std=c++20 -Wall -Wextra -Werror tools/tests/install/hpp/consumer.cpp -o "$work/hpp-pc/consumer" \
    $(pkg-config --cflags --libs shpio)
LD_LIBRARY_PATH="$prefix/lib" "$work/hpp-pc/consumer" "$work/layers"

echo "-- the installed tool"
"$prefix/bin/shpio" --version
"$prefix/bin/shpio" check "$work/layers/cities"
"$prefix/bin/shpio" check "$work/layers/field"
"$prefix/bin/shpio" geojson "$work/layers/field" > "$work/field.json"
grep -q '"AREA":84' "$work/field.json"
echo "-- C consumer of the static library through pkg-config --static"
cmake -S . -B "$work/static-build" -DSHPIO_BUILD_SHARED=OFF -DSHPIO_BUILD_TESTS=OFF \
    -DSHPIO_BUILD_EXAMPLES=OFF -DSHPIO_BUILD_TOOLS=OFF -DSHPIO_WERROR=ON > "$work/static.log" ||
    { cat "$work/static.log"; exit 1; }
cmake --build "$work/static-build" -j "${JOBS:-2}" >> "$work/static.log" || { cat "$work/static.log"; exit 1; }
cmake --install "$work/static-build" --prefix "$work/static-prefix" >> "$work/static.log"
[ -f "$work/static-prefix/lib/libshpio.a" ] && [ ! -e "$work/static-prefix/lib/libshpio.so" ]
export PKG_CONFIG_PATH="$work/static-prefix/lib/pkgconfig"
pkg-config --cflags --libs --static shpio
mkdir -p "$work/static" "$work/static-layers"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror tools/tests/install/consumer.c -o "$work/static/consumer" \
    $(pkg-config --cflags --libs --static shpio)
if readelf -d "$work/static/consumer" | grep -q 'NEEDED.*libshpio'; then
    echo "the static consumer still needs libshpio.so" >&2
    exit 1
fi
"$work/static/consumer" "$work/static-layers"
"$prefix/bin/shpio" check "$work/static-layers/cities"
echo "-- C consumer of the static library through find_package(shpio), in a project of C alone"
cmake -S tools/tests/install/c -B "$work/static-c" -DCMAKE_PREFIX_PATH="$work/static-prefix" \
    > "$work/static-c.log" || { cat "$work/static-c.log"; exit 1; }
cmake --build "$work/static-c" >> "$work/static-c.log" || { cat "$work/static-c.log"; exit 1; }
mkdir -p "$work/static-c-layers"
"$work/static-c/consumer" "$work/static-c-layers"
"$prefix/bin/shpio" check "$work/static-c-layers/cities"
echo "-- install checks passed"
