// ONNX Runtime side of the comparison: times one case of token ids (a JSON
// list of lists, padded here to the longest with [PAD] = 0) on the model
// exported by export_onnx.py, as one run of the whole batch with the given
// intra-op thread count, after a warm-up.
//   node ort_driver.js MODEL.onnx IDS.json CASE THREADS SECONDS [OURS.f32]
// Prints "ORT <case> <threads> <median ms> <runs> <max abs diff to ours>".
'use strict';
const fs = require('fs');
const ort = require('onnxruntime-node');

async function main() {
  const [model, idsFile, name, threadsArg, secondsArg, oursFile] = process.argv.slice(2);
  const threads = Number(threadsArg);
  const seconds = Number(secondsArg);
  const seqs = JSON.parse(fs.readFileSync(idsFile, 'utf8'));
  const len = Math.max(...seqs.map((s) => s.length));
  const ids = new BigInt64Array(seqs.length * len);
  const mask = new BigInt64Array(seqs.length * len);
  seqs.forEach((s, b) => s.forEach((id, t) => {
    ids[b * len + t] = BigInt(id);
    mask[b * len + t] = 1n;
  }));
  const session = await ort.InferenceSession.create(model, {
    intraOpNumThreads: threads,
    interOpNumThreads: 1,
    executionMode: 'sequential',
    graphOptimizationLevel: 'all',
  });
  const feeds = {
    input_ids: new ort.Tensor('int64', ids, [seqs.length, len]),
    attention_mask: new ort.Tensor('int64', mask, [seqs.length, len]),
  };
  const first = await session.run(feeds);
  await session.run(feeds);
  await session.run(feeds);
  const ms = [];
  const start = process.hrtime.bigint();
  while (ms.length < 5 || Number(process.hrtime.bigint() - start) / 1e9 < seconds) {
    const t0 = process.hrtime.bigint();
    await session.run(feeds);
    ms.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  ms.sort((a, b) => a - b);
  let diff = NaN;
  if (oursFile) {
    const buf = fs.readFileSync(oursFile);
    const ours = new Float32Array(buf.buffer, buf.byteOffset, buf.length / 4);
    const theirs = first.embeddings.data;
    diff = ours.length === theirs.length ? 0 : Infinity;
    for (let i = 0; i < Math.min(ours.length, theirs.length); i++) {
      diff = Math.max(diff, Math.abs(ours[i] - theirs[i]));
    }
  }
  console.log(`ORT ${name} ${threads} ${ms[ms.length >> 1].toFixed(3)} ${ms.length} ${diff.toExponential(2)}`);
}

main().catch((e) => {
  console.error(e);
  process.exit(2);
});
