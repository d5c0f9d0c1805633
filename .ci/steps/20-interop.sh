#!/usr/bin/env bash
# Interoperability with pyshp.  The tests themselves run with the rest of
# the suite in both builds (they need python3-pyshp, which .ci/run installs
# before the first test run); this step makes sure the peer is there and
# that the suite still holds the three interoperability tests, so that they
# can never drop out of CI unnoticed.
set -euo pipefail
cd "$CI_ROOT"
need_packages python3-pyshp
/usr/bin/python3 -c 'import shapefile; print("pyshp", shapefile.__version__)'
for build in build build-asan; do
    count=$(ctest --test-dir "$build" -N -L interop | sed -n 's/^Total Tests: //p')
    if [ "${count:-0}" -ne 3 ]; then
        echo "expected 3 interoperability tests in $build, found ${count:-0}" >&2
        exit 1
    fi
done
echo "interoperability tests present in both builds"
