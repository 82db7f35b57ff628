#!/usr/bin/env bash
# Lists the project's programs that a test run started and left running, and
# fails when there is one. scripts/test.sh exports KESTRIX_TEST_RUN=<mark>
# before the tests; the test helpers pass it on to everything they start, so
# it sits in the environment of every process of that run (the servers that
# detach into sessions of their own included) and of no other run.
#
#   check_leftovers.sh <mark>
#
# A process killed at the very end of a test may take a moment to go: what
# is found is looked at again for a while before the run is failed.
set -uo pipefail
mark="${1:?usage: check_leftovers.sh <mark>}"
programs=" quillstack-server qvz-sidecar qvz-desktop quillstack-test-tool qvz_http_test_server "
grace_seconds="${KESTRIX_LEFTOVER_GRACE:-30}"

# "<pid> <command line>" for every process of the run that is one of ours.
leftovers() {
    local file dir pid exe name arg0 arg1
    # One pass over every environment (NUL-separated entries) finds the run's.
    grep -lzxF "KESTRIX_TEST_RUN=$mark" /proc/[0-9]*/environ 2>/dev/null | while read -r file; do
        dir="${file%/environ}"
        pid="${dir#/proc/}"
        exe="$(readlink "$dir/exe" 2>/dev/null)"
        name="$(basename "${exe% (deleted)}")"
        # A script (the fake sidecar) runs as its interpreter: its own name
        # is the first or second word of the command line.
        arg0="" arg1=""
        { IFS= read -r -d "" arg0; IFS= read -r -d "" arg1; } 2>/dev/null <"$dir/cmdline"
        if [[ "$programs" == *" $name "* || "$programs" == *" $(basename "${arg0:-x}") "* ||
              "$programs" == *" $(basename "${arg1:-x}") "* ]]; then
            # Zombies are dead already; their parent just has not reaped them.
            [[ "$(awk '{print $3}' "$dir/stat" 2>/dev/null)" == Z ]] && continue
            echo "$pid $(tr "\0" " " 2>/dev/null <"$dir/cmdline")"
        fi
    done
}

found="$(leftovers)"
for ((i = 0; i < grace_seconds && ${#found} > 0; ++i)); do
    sleep 1
    found="$(leftovers)"
done
if [[ -n "$found" ]]; then
    echo "Processes started by this test run are still running:" >&2
    echo "$found" >&2
    exit 1
fi
echo "No process of this test run is left running."
