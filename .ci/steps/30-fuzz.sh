#!/usr/bin/env bash
# Fuzz targets under AddressSanitizer + UndefinedBehaviorSanitizer, about
# two minutes each, all at once, each input bounded to 5 s and 1 GiB.
set -euo pipefail
cd "$CI_ROOT"
need_packages clang-14 libclang-rt-14-dev cmake make libsimdjson-dev libzip-dev tao-pegtl-dev pkg-config
FUZZ_SECONDS="${FUZZ_SECONDS:-120}" bash fuzz/run.sh "$CI_ROOT/build-fuzz-ci"
