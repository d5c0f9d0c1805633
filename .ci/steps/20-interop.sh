#!/usr/bin/env bash
# Interoperability with pyshp.  The tests themselves run with the rest of
# the suite in both builds (they need python3-pyshp, which ./run test
# installs before the first test run); this step makes sure the peer is
# there, that the suite still holds the three interoperability tests and
# that both builds were configured to fail rather than skip them, so that
# they can never drop out of CI unnoticed.
set -euo pipefail
cd "$CI_ROOT"
need_packages python3-pyshp
/usr/bin/python3 -c 'import shapefile; print("pyshp", shapefile.__version__)'
for build in build build-asan; do
    count=$(ctest --test-dir "$build" -N -R '^interop_(we_write|pyshp_writes|we_update)$' | sed -n 's/^Total Tests: //p')
    if [ "${count:-0}" -ne 3 ]; then
        echo "expected 3 interoperability tests against pyshp in $build, found ${count:-0}" >&2
        exit 1
    fi
    if ! grep -q '^SHPIO_REQUIRE_INTEROP:BOOL=ON$' "$build/CMakeCache.txt"; then
        echo "$build was not configured with -DSHPIO_REQUIRE_INTEROP=ON: its interoperability tests could skip" >&2
        exit 1
    fi
done
echo "interoperability tests present and required in both builds"
