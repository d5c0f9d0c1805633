#!/usr/bin/env bash
# The Python package as a user installs it: pip install ./python into a
# fresh venv that sees Debian's packages (NumPy, pandas, pyshp), offline
# (--no-index, --no-build-isolation: nothing may be downloaded), then its
# tests run against the installed copy from outside the source tree.
set -euo pipefail
cd "${CI_ROOT:-$(dirname "$0")/../..}"
need_packages python3-venv python3-pip python3-setuptools python3-wheel \
    python3-dev python3-pybind11 python3-numpy python3-pytest python3-pyshp cmake g++

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 -m venv --system-site-packages "$work/venv"
echo "-- pip install ./python (offline)"
timeout 600 "$work/venv/bin/pip" install --no-index --no-build-isolation ./python
rm -rf python/build python/*.egg-info
cd "$work"
"$work/venv/bin/python" -c 'import shpio, sys; print("-- installed", shpio.__file__, shpio.__version__)'
case "$("$work/venv/bin/python" -c 'import shpio; print(shpio.__file__)')" in
    "$work"/venv/*) ;;
    *) echo "shpio was not imported from the venv" >&2; exit 1 ;;
esac
echo "-- the package's tests against the installed copy"
timeout 600 "$work/venv/bin/python" -m pytest -q -p no:cacheprovider "$CI_ROOT/python/tests"
