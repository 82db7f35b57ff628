#!/usr/bin/env bash
# Measures a clean Release build (tests and benchmarks included) with ccache
# off, first without the build-speed machinery (-DQVZ_PCH=OFF
# -DQVZ_UNITY_BUILD=OFF -DQVZ_TEST_O1=OFF, "before") and then with it
# ("after"), one after the other on this tree: user+system CPU time, wall
# time and the load average at the start and end of each, then the 20
# slowest steps of "after" from its .ninja_log. Compare CPU time: wall time
# follows whatever else the machine runs.
#
#   scripts/measure_build.sh [work folder] [target...]
#
# The work folder (default /tmp/qvz-measure-build) gets both build folders
# and their logs; targets limit the builds (default: everything).
# QVZ_MEASURE_JOBS sets the parallel compile jobs (default 4).
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
work="${1:-/tmp/qvz-measure-build}"
shift || true
jobs="${QVZ_MEASURE_JOBS:-4}"
targets=()
[ "$#" -gt 0 ] && targets=(--target "$@")
mkdir -p "$work"

measure() {  # <label> <cmake option...>
    local label="$1" dir="$work/$1"
    shift
    rm -rf "$dir"
    cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >"$work/$label.configure.log"
    local load_start
    load_start="$(cut -d' ' -f1-3 /proc/loadavg)"
    CCACHE_DISABLE=1 /usr/bin/time -f "%U %S %e" -o "$work/$label.time" \
        nice cmake --build "$dir" --parallel "$jobs" "${targets[@]}" >"$work/$label.log" 2>&1 ||
        { echo "$label: the build failed, see $work/$label.log" >&2; exit 1; }
    awk -v label="$label" -v l0="$load_start" -v l1="$(cut -d' ' -f1-3 /proc/loadavg)" \
        '{ printf "%-6s CPU %8.1f s (user %.1f, system %.1f)  wall %7.1f s  load %s -> %s\n",
                  label, $1 + $2, $1, $2, $3, l0, l1 }' "$work/$label.time" | tee -a "$work/summary.txt"
}

: >"$work/summary.txt"
measure before -DQVZ_PCH=OFF -DQVZ_UNITY_BUILD=OFF -DQVZ_TEST_O1=OFF
measure after
echo "Slowest steps of \"after\" (wall seconds):"
awk 'NR > 1 { t[$4] = ($2 - $1) / 1000 } END { for (s in t) printf "%8.1f  %s\n", t[s], s }' \
    "$work/after/.ninja_log" | sort -rn | head -20
