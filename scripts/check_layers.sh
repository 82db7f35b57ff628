#!/usr/bin/env bash
# Fails when a folder of src/ includes a folder above it or beside it. The
# libraries link in this order too, but a header-only include would pass the
# linker, so the includes themselves are checked.
set -euo pipefail
root="${1:-$(dirname "$0")/..}"
cd "$root"
# Lowest first. Folders on one line share a layer and so may not include
# each other: a folder that needs another one moves above it.
layers=(
  "platform"
  "base"
  "dashboard"
  "net"
  "model"
  "engine"
  "store"
  "recall"
  "http"
  "config"
  "memory_api synthesis absorb discovery code_index audit"
  "graph regulation"
  "ops enrich"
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
  own=${file#src/}
  own=${own%%/*}
  [ -n "${rank[$own]+x}" ] || { echo "layers: $file: folder '$own' has no layer"; bad=1; continue; }
  while IFS=: read -r line inc; do
    dir=${inc%%/*}
    [ "$dir" != "$inc" ] || continue
    [ -n "${rank[$dir]+x}" ] || continue
    [ "$dir" != "$own" ] || continue
    if (( rank[$dir] > rank[$own] )); then
      echo "layers: $file:$line includes \"$inc\" from a higher folder"
      bad=1
    elif (( rank[$dir] == rank[$own] )); then
      echo "layers: $file:$line includes \"$inc\" from a folder of its own layer"
      bad=1
    fi
  done < <(grep -nE '^#include "[^"]+"' "$file" | sed -E 's/^([0-9]+):#include "([^"]+)".*/\1:\2/')
done < <(find src -name '*.hpp' -o -name '*.cpp' | sort)
if (( bad )); then
  echo "layers: a folder may include only folders below it, in this order (lowest first):"
  for l in "${layers[@]}"; do echo "layers:   $l"; done
  exit 1
fi
