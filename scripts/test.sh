#!/usr/bin/env bash
# Configures, builds and runs every test. Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/check_layers.sh
BUILD_DIR="${QVZ_BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${QVZ_CMAKE_ARGS:-} >/dev/null
cmake --build "$BUILD_DIR" --parallel "$(nproc)"
# Everything the tests start carries this mark, by which the check below
# finds what they left running.
export KESTRIX_TEST_RUN="$(date +%s%N)-$$"
status=0
(cd "$BUILD_DIR" && ctest --output-on-failure --parallel "$(nproc)" "$@") || status=$?
./scripts/check_leftovers.sh "$KESTRIX_TEST_RUN" || status=1
exit "$status"
