#!/usr/bin/env bash
# What including shpio.hpp costs a translation unit, beside the standard
# headers its interface cannot do without (std::string, std::vector,
# std::optional, std::span, std::filesystem::path, std::chrono dates,
# std::unique_ptr/shared_ptr, std::runtime_error): preprocessed lines, and
# seconds to parse (-fsyntax-only) and to compile a small program that
# walks a layer (-O2 -c), medians of RUNS runs.
#   usage: bench/header_cost.sh [HEADER_DIR] [RUNS]   (default: include, 5)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
INC="$(cd "${1:-$ROOT/include}" && pwd)"
RUNS="${2:-5}"
CXX="${CXX:-g++}"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

cat > "$WORK/floor.cpp" <<'EOF'
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>
int main() {
    std::vector<std::string> v{"a"};
    std::optional<std::chrono::year_month_day> d;
    std::filesystem::path p("x");
    return static_cast<int>(v.size() + p.string().size()) + (d ? 1 : 0);
}
EOF
cat > "$WORK/layer.cpp" <<'EOF'
#include <shpio.hpp>
int main(int argc, char **argv) {
    if (argc < 2)
        return 0;
    const shpio::layer l = shpio::layer::open(argv[1]);
    double s = 0;
    for (const shpio::feature &f : l)
        s += f.get<double>(0).value_or(0) + static_cast<double>(f.geometry().points().size());
    return s > 0 ? 0 : 1;
}
EOF

median() { sort -n | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
seconds() { # command... : median wall seconds over RUNS runs
    for _ in $(seq "$RUNS"); do
        /usr/bin/time -f %e "$@" 2>&1 >/dev/null | tail -n 1
    done | median
}

printf '%-34s %10s %10s %10s\n' "translation unit" "lines" "parse s" "-O2 s"
for tu in floor layer; do
    flags=(-std=c++20 -I"$INC")
    lines=$("$CXX" "${flags[@]}" -E "$WORK/$tu.cpp" | wc -l)
    parse=$(seconds "$CXX" "${flags[@]}" -fsyntax-only "$WORK/$tu.cpp")
    build=$(seconds "$CXX" "${flags[@]}" -O2 -c "$WORK/$tu.cpp" -o "$WORK/$tu.o")
    label=$([ "$tu" = floor ] && echo "the standard headers needed" || echo "shpio.hpp and a layer walk")
    printf '%-34s %10s %10s %10s\n' "$label" "$lines" "$parse" "$build"
done
