#!/usr/bin/env bash
# Fails when a folder of src/ (or the engine) includes a folder above it.
# The libraries link in this order too, but a header-only include would pass
# the linker, so the includes themselves are checked.
set -euo pipefail
root="${1:-$(dirname "$0")/..}"
cd "$root"
# Lowest first; folders on one line share a layer.
layers=(
  "base platform"
  "dashboard"
  "engine"
  "store"
  "recall"
  "http"
  "config"
  "memory_api enrich graph synthesis absorb regulation audit discovery code_index ops"
  "mcp"
  "app"
  "bin"
)
declare -A rank
for i in "${!layers[@]}"; do
  for d in ${layers[$i]}; do rank[$d]=$i; done
done
bad=0
while IFS= read -r file; do
  case "$file" in
    core/qvz-algo/src/engine/*) own=engine ;;
    src/*) own=${file#src/}; own=${own%%/*} ;;
  esac
  [ -n "${rank[$own]+x}" ] || { echo "layers: $file: folder '$own' has no layer"; bad=1; continue; }
  while IFS=: read -r line inc; do
    dir=${inc%%/*}
    [ "$dir" != "$inc" ] || continue
    [ -n "${rank[$dir]+x}" ] || continue
    if (( rank[$dir] > rank[$own] )); then
      echo "layers: $file:$line includes \"$inc\" from a higher folder"
      bad=1
    fi
  done < <(grep -nE '^#include "[^"]+"' "$file" | sed -E 's/^([0-9]+):#include "([^"]+)".*/\1:\2/')
done < <(find src core/qvz-algo/src/engine -name '*.hpp' -o -name '*.cpp' | sort)
if (( bad )); then
  echo "layers: a folder may include only folders below it: base/platform < engine < store < recall < http < config < subsystems < mcp < app"
  exit 1
fi
