#!/usr/bin/env bash
# Compare the global symbols a build of the library defines with the
# functions that include/shpio.h declares.
#   usage: check_symbols.sh HEADER LIBRARY [EXTRA_NAME...]
# A shared library must define exactly the header's functions.  A static
# archive must define them all, and otherwise only names inside the
# library's namespace (shpio::...), which cannot clash with a program's own,
# and the C++ runtime's own template instances.
# EXTRA_NAMEs are further plain names allowed (the test build's hooks).
set -euo pipefail
header="$1"
lib="$2"
shift 2
extra=("$@")

declared=$(grep -oE '^SHPIO_API[^(]*[^A-Za-z0-9_][A-Za-z_][A-Za-z0-9_]*\(' "$header" |
    sed -E 's/.*[^A-Za-z0-9_]([A-Za-z_][A-Za-z0-9_]*)\($/\1/' | sort -u)
if [ -z "$declared" ]; then
    echo "no function declarations found in $header" >&2
    exit 1
fi

case "$lib" in
*.so | *.so.*) defined=$(nm -D --defined-only -C "$lib") ;;
*)
    # Template instances of the C++ runtime's headers (weak or unique
    # symbols in std::) are merged by the linker with a program's own copies
    # and cannot clash with its names.
    defined=$(nm -g --defined-only -C "$lib" | awk '!(NF >= 3 && ($2 == "u" || $2 == "W" || $2 == "V") && ($3 ~ /^(std|__gnu_cxx)::/))')
    ;;
esac
# Symbol lines are "ADDRESS TYPE NAME..."; archive member headers and blank
# lines are skipped.
names=$(printf '%s\n' "$defined" | awk 'NF >= 3 { $1 = ""; $2 = ""; sub(/^  /, ""); print }' | sort -u)

status=0
while IFS= read -r name; do
    [ -n "$name" ] || continue
    # A here-string, not a pipe: with pipefail, grep -q leaving early would
    # let the writer die of SIGPIPE and fail the test by chance.
    if grep -qxF -- "$name" <<<"$declared"; then
        continue
    fi
    allowed=0
    for e in "${extra[@]+"${extra[@]}"}"; do
        [ "$name" = "$e" ] && allowed=1
    done
    case "$lib" in
    *.a) [[ "$name" == shpio::* ]] && allowed=1 ;;
    esac
    if [ $allowed -eq 0 ]; then
        echo "$lib: defines '$name', which the header does not declare" >&2
        status=1
    fi
done <<<"$names"

while IFS= read -r fn; do
    if ! grep -qxF -- "$fn" <<<"$names"; then
        echo "$lib: does not define '$fn', which the header declares" >&2
        status=1
    fi
done <<<"$declared"

if [ $status -eq 0 ]; then
    echo "-- $lib: $(printf '%s\n' "$declared" | wc -l) declared functions, nothing else outside shpio::"
fi
exit $status
