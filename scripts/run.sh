#!/usr/bin/env bash
# Builds and starts the server on its defaults (loopback, port 3099, the
# current folder as the project). Arguments are passed on to the server.
set -euo pipefail
here="$(pwd)"
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
BUILD_DIR="${QVZ_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" --parallel "$(nproc)" --target quillstack-server
cd "$here"
if [ "$#" -eq 0 ]; then
  set -- --src-dir "$here"
fi
exec "$BUILD_DIR/quillstack-server" "$@"
