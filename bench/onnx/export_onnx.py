#!/usr/bin/python3
"""Exports the model folder's weights (config.json, model.safetensors) to
ONNX, with Debian's PyTorch: the BERT encoder of bench/torch_encoder_reference.py
followed by mean pooling over the mask, so that ONNX Runtime computes what
our `embed_batch` returns.

  export_onnx.py MODEL_FOLDER OUT.onnx

Inputs: input_ids and attention_mask, int64 [batch, seq]; output:
embeddings, float [batch, hidden]."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import torch  # noqa: E402

from torch_encoder_reference import Encoder  # noqa: E402


class Pooled(torch.nn.Module):
    def __init__(self, folder):
        super().__init__()
        self.enc = Encoder(folder)

    def forward(self, input_ids, attention_mask):
        mask = attention_mask.to(torch.float32)
        x = self.enc.forward(input_ids, mask)
        m = mask[:, :, None]
        return (x * m).sum(1) / m.sum(1).clamp(min=1e-9)


def main():
    folder, out = sys.argv[1], sys.argv[2]
    model = Pooled(folder).eval()
    ids = torch.tensor([[2, 5, 6, 3], [2, 7, 3, 0]], dtype=torch.long)
    mask = torch.tensor([[1, 1, 1, 1], [1, 1, 1, 0]], dtype=torch.long)
    with torch.inference_mode():
        torch.onnx.export(model, (ids, mask), out, input_names=["input_ids", "attention_mask"],
                          output_names=["embeddings"], opset_version=17,
                          dynamic_axes={"input_ids": {0: "batch", 1: "seq"},
                                        "attention_mask": {0: "batch", 1: "seq"},
                                        "embeddings": {0: "batch"}})


if __name__ == "__main__":
    main()
