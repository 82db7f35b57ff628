#!/usr/bin/env bash
# Fails when a held side of a `sync` lock is handed to work that runs on
# another executor: captured by a lambda (`[held = std::move(guard)]`), or
# made shareable (`make_shared<sync::...Guard>`) to travel with a task. A
# task queued on the blocking pool while it holds the store lock never runs
# once every thread of the pool waits for that lock, and the server hangs;
# the task must take the lock itself. A line that hands a guard on for a
# reason that holds (no pool thread ever waits for it) carries the comment
# "lock-hop: ok" with that reason.
set -euo pipefail
root="${1:-$(dirname "$0")/..}"
cd "$root"
guard_types='sync::(ReadGuard|WriteGuard|MutexGuard|MeasuredRead|MeasuredWrite)'
acquire='(sync|async_lock)::(read|write|try_read|try_write|try_read_for|try_write_for|read_measured|write_measured|read_measured_for|write_measured_for|rwlock_read_or_recover|rwlock_write_or_recover|mutex_lock_or_recover|lock)\('
bad=0
while IFS= read -r file; do
  # Names that hold a guard in this file: declared with a guard type, or
  # `auto name = <acquisition>`.
  names=$( { grep -oE "${guard_types}[[:space:]]+[A-Za-z_][A-Za-z0-9_]*" "$file" | awk '{print $2}';
             grep -oE "auto[[:space:]]+[A-Za-z_][A-Za-z0-9_]*[[:space:]]*=[[:space:]]*(co_await[[:space:]]+)?${acquire}" "$file" |
               sed -E 's/^auto[[:space:]]+([A-Za-z_][A-Za-z0-9_]*).*/\1/'; } | sort -u || true)
  while IFS=: read -r line text; do
    [[ "$text" == *"lock-hop: ok"* ]] && continue
    echo "lock hops: $file:$line: a lock guard made shareable to travel with a task"
    bad=1
  done < <(grep -nE "make_shared<${guard_types}>" "$file" || true)
  for name in $names; do
    while IFS=: read -r line text; do
      [[ "$text" == *"lock-hop: ok"* ]] && continue
      echo "lock hops: $file:$line: the held guard '$name' is captured by a lambda"
      bad=1
    done < <(grep -nE "\[[^]]*=[[:space:]]*std::move\(${name}\)[^]]*\]" "$file" || true)
  done
done < <(find src -name '*.hpp' -o -name '*.cpp' | sort)
if (( bad )); then
  echo "lock hops: take the lock inside the task that uses it (see base/sync.hpp)"
  exit 1
fi
