#!/usr/bin/env bash
# The leftover check of scripts/test.sh against a deliberately leaked
# process: it fails the run and names the process while that runs, passes
# once it is stopped, and never flags a process of another run.
#   leftover_check_test.sh <check_leftovers.sh> <quillstack-test-tool>
set -u
check="$1"
tool="$2"
work="$(mktemp -d)"
mark="leak-check-$$-$RANDOM"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$work/ours" "$work/theirs"
KESTRIX_TEST_RUN="$mark" "$tool" hold-lock "$work/ours" 600000 >"$work/ours.out" &
leaked=$!
pids+=("$leaked")
KESTRIX_TEST_RUN="other-$mark" "$tool" hold-lock "$work/theirs" 600000 >"$work/theirs.out" &
other=$!
pids+=("$other")
# Both are up once they hold their locks.
for f in ours:$leaked theirs:$other; do
    until grep -q held "$work/${f%%:*}.out"; do
        kill -0 "${f##*:}" 2>/dev/null || fail "the $f process did not start"
        sleep 0.1
    done
done

out="$(KESTRIX_LEFTOVER_GRACE=1 "$check" "$mark" 2>&1)" && fail "a leaked process passed the check: $out"
grep -q "^$leaked .*quillstack-test-tool hold-lock" <<<"$out" || fail "the leaked process is not listed: $out"
[[ "$(grep -c hold-lock <<<"$out")" == 1 ]] || fail "another run's process was listed: $out"

kill -KILL "$leaked"
wait "$leaked" 2>/dev/null
out="$("$check" "$mark" 2>&1)" || fail "the check failed with nothing left: $out"
echo "ok"
