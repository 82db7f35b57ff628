#!/usr/bin/env bash
# Configures, builds and runs every test. Extra arguments go to ctest.
# Then, in CI (CI=true) or with QVZ_SANITIZER_RUN=1, builds a second tree
# with the address and undefined-behaviour sanitizers and runs the unit
# tests, the fuzz corpus replay and a chosen set of the server's end-to-end
# tests there; QVZ_SANITIZER_RUN=0 leaves it out in CI too.
set -euo pipefail
cd "$(dirname "$0")/.."
# One short line per part with its wall time, so that a slow CI run shows
# where the time went.
part_start=$SECONDS
part_done() {
  echo "test.sh: $1 took $((SECONDS - part_start)) s (load $(cut -d' ' -f1-3 /proc/loadavg))"
  part_start=$SECONDS
}
./scripts/setup.sh
part_done setup
./scripts/check_layers.sh
./scripts/check_lock_hops.sh
BUILD_DIR="${QVZ_BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${QVZ_CMAKE_ARGS:-} >/dev/null
cmake --build "$BUILD_DIR" --parallel "$(nproc)"
part_done build
# Everything the tests start carries this mark, by which the check below
# finds what they left running.
export KESTRIX_TEST_RUN="$(date +%s%N)-$$"
status=0
(cd "$BUILD_DIR" && ctest --output-on-failure --parallel "$(nproc)" "$@") || status=$?
./scripts/check_leftovers.sh "$KESTRIX_TEST_RUN" || status=1
part_done tests
[ "$status" -eq 0 ] || exit "$status"

sanitizer_default=0
[ "${CI:-}" = true ] && sanitizer_default=1
[ "${QVZ_SANITIZER_RUN:-$sanitizer_default}" = 1 ] || exit 0
SAN_DIR="${QVZ_SANITIZER_BUILD_DIR:-build-asan}"
cmake -S . -B "$SAN_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVZ_SANITIZE=address,undefined \
  -DQVZ_BUILD_BENCH=OFF >/dev/null
cmake --build "$SAN_DIR" --parallel "$(nproc)" --target qvz_unit_tests qvz_fuzz_replay
part_done "sanitizer build"
# End-to-end suites run under the sanitizers: the HTTP frame, MCP over both
# transports, the memory API, archiving, enrichment and the request limits.
# The others (and the browser, SDK and desktop tests) run in the normal
# build only.
SAN_E2E="HttpE2E HttpE2EToken McpE2E MemoryApiE2E MemoryApiTokenE2E ArchiveE2E EnrichServer RequestLimitsE2E ServerCliStdio"
skip=$(grep -ho '^TEST[_F]*([A-Za-z0-9_]*' tests/e2e/*.cpp | sed 's/.*(//' | sort -u |
  grep -vxF -f <(tr ' ' '\n' <<<"$SAN_E2E") | paste -sd'|')
(cd "$SAN_DIR" && ctest --output-on-failure --parallel "$(nproc)" \
  -E "^(${skip})\\.|^mcp_sdk_interop$|^dashboard_browser|^leftover_check$|^layers_check$|^lock_hops_|_NOT_BUILT$" "$@") || status=$?
./scripts/check_leftovers.sh "$KESTRIX_TEST_RUN" || status=1
part_done "sanitizer tests"
exit "$status"
