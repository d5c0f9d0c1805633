#!/usr/bin/env bash
# The benchmarks at a tiny scale, through the README's benchmark command, so
# that they keep building and running.  Times are printed, never asserted.
set -euo pipefail
cd "$CI_ROOT"
./run bench quick
