#!/usr/bin/env bash
# The lock-hop check on small trees: a guard captured by a lambda or made
# shareable fails, a lock taken inside the task and a line marked with its
# reason pass.
set -u
check="$(cd "$(dirname "$0")/../../scripts" && pwd)/check_lock_hops.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
expect() {  # expect <want exit> <name> <source text>
  rm -rf "$tmp/src"
  mkdir -p "$tmp/src/http"
  printf '%s\n' "$3" >"$tmp/src/http/a.cpp"
  "$check" "$tmp" >/dev/null
  local got=$?
  if [ "$got" -ne "$1" ]; then
    echo "FAIL: $2: exit $got, wanted $1"
    fail=1
  fi
}
expect 1 "captured guard" 'sync::WriteGuard held = sync::try_write(cell->lock);
auto run = [store, held = std::move(held)]() { work(); };'
expect 1 "captured auto guard" 'auto g = sync::read(cell->lock);
post(pool, [g = std::move(g)]() mutable { g.unlock(); });'
expect 1 "shareable guard" 'auto held = std::make_shared<sync::MeasuredRead>(std::move(guard));'
expect 0 "lock taken in the task" 'auto run = [cell]() { auto g = sync::write(cell->lock); work(); };
auto other = [memory = std::move(memory)]() {};'
expect 0 "marked with its reason" 'sync::WriteGuard held = sync::write(lock);
std::thread([held = std::move(held)]() {}).detach();  // lock-hop: ok its own thread, no pool waits'
if [ "$fail" -eq 0 ]; then echo "1 passed, 0 failed"; else echo "0 passed, 1 failed"; exit 1; fi
