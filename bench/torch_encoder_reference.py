#!/usr/bin/python3
"""PyTorch half of the sentence-model benchmark.

Called by sentence_model_bench with the folder it wrote:
  config.json, model.safetensors   the random MiniLM-sized model
  plan.json                        the cases: thread count and the exact
                                   batches (token-id lists) our encoder ran
  ours-<case>.f32                  our pooled embeddings, row by row

Every batch is padded to its own longest sequence, exactly as ours was, run
through the BERT encoder written out with torch ops (embeddings, masked
attention, exact-erf GELU, LayerNorm) and mean-pooled. Prints one line per
case: "TORCH <case> <mean ms> <runs> <max abs diff to ours> torch=<n>/blas=<n>"
(the thread counts of torch's pool and of the BLAS pool it used).
Exit code 3 when torch is not importable (the bench then skips the side).
"""
import ctypes
import json
import math
import os
import struct
import sys
import time

# With torch's OpenMP pool and the BLAS pool both spinning while they wait,
# several threads on a shared host can take seconds per pass; passive
# waiting keeps the multi-threaded figures meaningful. Read at import.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

try:
    import torch
except ImportError:
    print("torch not importable; PyTorch comparison skipped", file=sys.stderr)
    sys.exit(3)


def blas_thread_setter():
    """torch.set_num_threads sizes torch's own pool only; Debian's torch does its
    matrix products in the system OpenBLAS, whose thread pool is separate and
    would otherwise use every core even in the one-thread case."""
    for name in ("libopenblas.so.0", "libblas.so.3"):
        try:
            return ctypes.CDLL(name).openblas_set_num_threads
        except (OSError, AttributeError):
            continue
    return lambda n: None


def load_safetensors(path):
    with open(path, "rb") as f:
        data = f.read()
    (n,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8:8 + n])
    base = 8 + n
    out = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        assert info["dtype"] == "F32", info["dtype"]
        lo, hi = info["data_offsets"]
        t = torch.frombuffer(bytearray(data[base + lo:base + hi]), dtype=torch.float32)
        out[name] = t.reshape(info["shape"]).clone()
    return out


class Encoder:
    def __init__(self, folder):
        with open(f"{folder}/config.json") as f:
            self.cfg = json.load(f)
        self.w = load_safetensors(f"{folder}/model.safetensors")
        self.h = self.cfg["hidden_size"]
        self.heads = self.cfg["num_attention_heads"]
        self.eps = self.cfg.get("layer_norm_eps", 1e-12)
        self.layers = self.cfg["num_hidden_layers"]

    def forward(self, ids, mask):
        w, h, heads = self.w, self.h, self.heads
        dh = h // heads
        b, seq = ids.shape
        F = torch.nn.functional
        x = (w["embeddings.word_embeddings.weight"][ids]
             + w["embeddings.position_embeddings.weight"][:seq][None]
             + w["embeddings.token_type_embeddings.weight"][0][None, None])
        x = F.layer_norm(x, (h,), w["embeddings.LayerNorm.weight"], w["embeddings.LayerNorm.bias"],
                         self.eps)
        bias = (1.0 - mask)[:, None, None, :] * torch.finfo(torch.float32).min
        scale = 1.0 / math.sqrt(dh)

        def lin(t, name):
            return F.linear(t, w[name + ".weight"], w[name + ".bias"])

        def split(t):
            return t.view(b, seq, heads, dh).transpose(1, 2)

        for i in range(self.layers):
            p = f"encoder.layer.{i}."
            q = split(lin(x, p + "attention.self.query"))
            k = split(lin(x, p + "attention.self.key"))
            v = split(lin(x, p + "attention.self.value"))
            att = torch.softmax(torch.matmul(q, k.transpose(-1, -2)) * scale + bias, dim=-1)
            ctx = torch.matmul(att, v).transpose(1, 2).reshape(b, seq, h)
            x = F.layer_norm(x + lin(ctx, p + "attention.output.dense"), (h,),
                             w[p + "attention.output.LayerNorm.weight"],
                             w[p + "attention.output.LayerNorm.bias"], self.eps)
            f = F.gelu(lin(x, p + "intermediate.dense"))
            x = F.layer_norm(x + lin(f, p + "output.dense"), (h,), w[p + "output.LayerNorm.weight"],
                             w[p + "output.LayerNorm.bias"], self.eps)
        return x


def padded(batch):
    seq = max(1, max(len(s) for s in batch))
    ids = torch.zeros((len(batch), seq), dtype=torch.long)
    mask = torch.zeros((len(batch), seq), dtype=torch.float32)
    for r, s in enumerate(batch):
        ids[r, :len(s)] = torch.tensor(s, dtype=torch.long)
        mask[r, :len(s)] = 1.0
    return ids, mask


def run_case(enc, batches):
    out = []
    for ids, mask in batches:
        x = enc.forward(ids, mask)
        m = mask[:, :, None]
        out.append((x * m).sum(1) / m.sum(1).clamp(min=1e-9))
    return torch.cat(out)


def main():
    folder = sys.argv[1]
    min_seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 1.0
    with open(f"{folder}/plan.json") as f:
        plan = json.load(f)
    enc = Encoder(folder)
    set_blas_threads = blas_thread_setter()
    with torch.inference_mode():
        for case in plan["cases"]:
            n = case["threads"]
            batches = [padded(b) for b in case["batches"]]
            # Torch's own pool and the BLAS pool are sized separately; with
            # several threads, take whichever split is fastest for torch by the
            # median of three passes (both pools busy-waiting at once can be far
            # slower on a loaded host).
            configs = [(1, 1)] if n == 1 else [(n, n), (n, 1), (1, n)]
            best = None
            for intra, blas in configs:
                torch.set_num_threads(intra)
                set_blas_threads(blas)
                result = run_case(enc, batches)  # warm-up, also the equality check
                runs = []
                for _ in range(1 if n == 1 else 3):
                    t0 = time.perf_counter()
                    run_case(enc, batches)
                    runs.append(time.perf_counter() - t0)
                probe = sorted(runs)[len(runs) // 2]
                if best is None or probe < best[0]:
                    best = (probe, intra, blas)
            _, intra, blas = best
            torch.set_num_threads(intra)
            set_blas_threads(blas)
            times = []
            start = time.perf_counter()
            while len(times) < 3 or time.perf_counter() - start < min_seconds:
                t0 = time.perf_counter()
                run_case(enc, batches)
                times.append(time.perf_counter() - t0)
            with open(f"{folder}/ours-{case['name']}.f32", "rb") as f:
                ours = torch.frombuffer(bytearray(f.read()), dtype=torch.float32)
            ours = ours.reshape(result.shape)
            diff = (ours - result).abs().max().item()
            mean_ms = 1000.0 * sum(times) / len(times)
            print(f"TORCH {case['name']} {mean_ms:.3f} {len(times)} {diff:.3e} "
                  f"torch={intra}/blas={blas}", flush=True)

if __name__ == "__main__":
    main()
