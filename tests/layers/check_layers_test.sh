#!/usr/bin/env bash
# The layer check on small trees: a downward include passes, an include of a
# folder above or beside fails.
set -u
check="$(cd "$(dirname "$0")/../../scripts" && pwd)/check_layers.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
expect() {  # expect <want exit> <from file> <include>
  rm -rf "$tmp/src"
  mkdir -p "$tmp/src/$(dirname "$2")"
  printf '#include "%s"\n' "$3" >"$tmp/src/$2"
  "$check" "$tmp" >/dev/null
  local got=$?
  if [ "$got" -ne "$1" ]; then
    echo "FAIL: $2 including $3: exit $got, wanted $1"
    fail=1
  fi
}
expect 0 store/a.cpp base/json.hpp
expect 0 enrich/a.cpp graph/b.hpp
expect 0 base/a.cpp platform/files.hpp
expect 1 base/a.cpp store/memory_store.hpp
expect 1 platform/a.cpp base/env.hpp
expect 1 audit/a.cpp graph/impact_neighbors.hpp
expect 1 graph/a.cpp ops/backup.hpp
expect 1 model/a.cpp engine/luoshu_encoder_ml.hpp
expect 1 nowhere/a.cpp base/json.hpp
if [ "$fail" -eq 0 ]; then echo "1 passed, 0 failed"; else echo "0 passed, 1 failed"; exit 1; fi
