#!/bin/sh
# Runs the sentence-model benchmark with its PyTorch comparison.
#   bench/run_model_bench.sh [build folder] [benchmark options...]
# The PyTorch side needs /usr/bin/python3 with torch (Debian: python3-torch);
# without it only our timings are printed.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-"$here/../build"}
[ $# -gt 0 ] && shift
QVZ_BENCH_TORCH_SCRIPT="$here/torch_encoder_reference.py" exec "$build/bench/sentence_model_bench" "$@"
