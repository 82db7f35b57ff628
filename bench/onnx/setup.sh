#!/bin/sh
# Installs what the ONNX Runtime comparison needs, and nothing the project
# itself needs: Debian's PyTorch and onnx (to export the random model) and the
# locked onnxruntime-node package under bench/onnx/node_modules.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
if ! /usr/bin/python3 -c 'import torch, onnx' 2>/dev/null; then
    apt-get install -y --no-install-recommends python3-torch python3-onnx
fi
cd "$here"
# The package ships its CPU binaries; its install script only fetches GPU
# ones, from outside the npm registry, so it is skipped.
npm ci --ignore-scripts --no-audit --no-fund
