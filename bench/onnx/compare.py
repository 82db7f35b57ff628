#!/usr/bin/python3
"""Side-by-side timing of our sentence-model runtime and ONNX Runtime on the
same random MiniLM-shaped weights, in six cases: 64 short texts (~12
tokens) in one batch, 8 texts x 512 tokens, 1 text of 32 tokens, each on 1
and on 8 threads.

  bench/onnx/setup.sh            (once: Debian torch + onnx, onnxruntime-node)
  bench/onnx/compare.py [--build DIR] [--before BINARY] [--reps 3] [--seconds 2]

Writes the model with build/bench/model_runtime_bench --write-model, exports
the same weights to ONNX (export_onnx.py), then runs every case in fresh
processes, alternating the runtimes case by case, --reps times. Prints each
runtime's median of the repetitions (each repetition is itself the median
pass of a timed loop) and ours / ONNX Runtime. --before adds a second build
of model_runtime_bench (e.g. of an older commit) to the rotation."""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CASES = [(name, threads) for threads in (1, 8) for name in ("short64", "long8x512", "single32")]


KERNELS = set()


def run(cmd):
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    KERNELS.update(l for l in out.splitlines() if l.startswith("KERNELS"))
    line = [l for l in out.splitlines() if l.startswith(("OURS", "ORT"))][-1]
    return line.split()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "..", "..", "build"))
    ap.add_argument("--before")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--seconds", default="2")
    args = ap.parse_args()
    ours = {"ours": os.path.join(args.build, "bench", "model_runtime_bench")}
    if args.before:
        ours = {"before": args.before, "after": ours["ours"]}
    if not os.path.isdir(os.path.join(HERE, "node_modules", "onnxruntime-node")):
        sys.exit("onnxruntime-node is missing: run bench/onnx/setup.sh")

    work = tempfile.mkdtemp(prefix="qvz-onnx-bench-")
    try:
        model = os.path.join(work, "model")
        subprocess.run([next(iter(ours.values())), "--write-model", model], check=True)
        onnx = os.path.join(work, "model.onnx")
        subprocess.run(["/usr/bin/python3", os.path.join(HERE, "export_onnx.py"), model, onnx],
                       check=True, stderr=subprocess.DEVNULL)
        print(f"OPENBLAS_CORETYPE={os.environ.get('OPENBLAS_CORETYPE', '(unset: OpenBLAS picks)')}"
              f"  load average at start: {os.getloadavg()[0]:.1f}", flush=True)
        times = {}
        for rep in range(args.reps):
            for name, threads in CASES:
                ids = os.path.join(work, f"{name}.json")
                emb = os.path.join(work, f"{name}-{threads}.f32")
                for label, binary in ours.items():
                    r = run([binary, "--model", model, "--case", name, "--threads", str(threads),
                             "--seconds", args.seconds, "--ids", ids, "--out", emb])
                    times.setdefault((label, name, threads), []).append(float(r[3]))
                    print(f"  rep {rep + 1} {label:6} {name:9} t={threads} {float(r[3]):9.3f} ms",
                          flush=True)
                r = run(["node", os.path.join(HERE, "ort_driver.js"), onnx, ids, name, str(threads),
                         args.seconds, emb])
                times.setdefault(("ort", name, threads), []).append(float(r[3]))
                print(f"  rep {rep + 1} ort    {name:9} t={threads} {float(r[3]):9.3f} ms"
                      f"  (max |ours - ort| = {r[5]})", flush=True)
        print(f"load average at end: {os.getloadavg()[0]:.1f}")
        for k in sorted(KERNELS):
            _, product, core = k.split()
            print(f"our products: {product} kernel; OpenBLAS (attention, and products on a CPU "
                  f"without our kernels) picked {core}")
        labels = list(ours)
        head = "".join(f" {l + ' ms':>11}" for l in labels)
        ratios = "".join(f" {l + '/ort':>11}" for l in labels)
        print(f"\n{'case':10} {'threads':>7}{head} {'ort ms':>11}{ratios}")
        for name, threads in CASES:
            ort = statistics.median(times[("ort", name, threads)])
            mine = [statistics.median(times[(l, name, threads)]) for l in labels]
            print(f"{name:10} {threads:>7}" + "".join(f" {m:11.3f}" for m in mine) +
                  f" {ort:11.3f}" + "".join(f" {m / ort:11.2f}" for m in mine))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
