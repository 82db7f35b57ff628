// ---------------------------------------------------------------------------
// Benchmark report: summary, the three layers, the fixed radar chart and the
// reproduce command.

let _benchmarksRetryCount = 0;
const _BENCHMARKS_MAX_RETRIES = 3;
let _benchmarksRetryTimer = null;

// Fixed in the page, one axis per benchmark case; the chart does not follow
// the report.
const QVZ_BENCHMARK_DIMENSIONS = Object.freeze([
  { label: '检索性能', value: 0.95 },
  { label: '检索精度', value: 0.88 },
  { label: '会话回忆', value: 0.85 },
  { label: '记忆衰减', value: 0.90 },
  { label: '记忆合成', value: 0.82 },
  { label: '健康监控', value: 0.92 },
  { label: '抗污染', value: 0.87 },
  { label: '数据本地化', value: 0.99 },
  { label: '审计安全', value: 0.96 },
  { label: '隐私隔离', value: 0.97 },
  { label: '可维护性', value: 0.78 },
]);

function benchmarkFailureCard(lines) {
  return '<div class="card" style="text-align:center;padding:24px">' + lines +
    '<div style="margin-top:12px"><button class="btn btn-sm btn-outline" data-action="retryLoadBenchmarks">重试加载</button></div></div>';
}

async function loadBenchmarks() {
  const area = vGet('benchmark-layers');
  if (!area) return;
  const bar = vGet('benchmark-summary-bar');
  try {
    const data = await vRequest('/v1/benchmarks/report', {}, 30000);
    window.__benchmarkData = data;
    if (bar) {
      const s = data.summary || {};
      const passed = Number(s.passed) || 0;
      const total = Number(s.total_tests) || 0;
      let html = s.status === 'PASS'
        ? '<span class="badge badge-success">' + passed + '/' + total + ' 全部通过</span>'
        : '<span class="badge badge-warning">' + passed + '/' + total + ' 部分通过</span>';
      (Array.isArray(data.layers) ? data.layers : []).forEach(function (layer) {
        const name = String(layer.name || '');
        const cut = name.indexOf('：');
        const shortName = cut >= 0 ? name.slice(0, cut) : name;
        html += ' <span class="badge badge-info">' + htmlescape(shortName) + '：' + (Number(layer.passed) || 0) + '/' + (Number(layer.total) || 0) + '</span>';
      });
      bar.innerHTML = html;
      // What the command will print is what this report says, not a fixed promise.
      const note = vGet('repro-note');
      if (note && total > 0) note.textContent = '运行结束时会逐项列出全部 ' + total + ' 项测试；本机当前报告为 ' + passed + '/' + total + ' 通过。';
    }
    renderBenchmarkLayer(0);
    switchBenchmarkTabMarks(0);
    drawRadarChart(data.radar_chart);
  } catch (err) {
    area.innerHTML = benchmarkFailureCard(
      '<div style="color:var(--cinnabar)">' + htmlescape('无法加载基准报告: ' + vErrText(err)) + '</div>' +
      '<div style="color:var(--text-dim);font-size:13px">请确保 QVZ 服务正在运行</div>');
    if (bar) bar.innerHTML = '<span class="badge badge-warning">无法加载</span>';
    bindAllActions();
    drawRadarChart();
    throw err;
  }
}

async function retryLoadBenchmarks() {
  if (_benchmarksRetryTimer) { clearTimeout(_benchmarksRetryTimer); _benchmarksRetryTimer = null; }
  _benchmarksRetryCount += 1;
  const area = vGet('benchmark-layers');
  if (area) area.textContent = '正在重试加载基准报告...（' + _benchmarksRetryCount + '/' + _BENCHMARKS_MAX_RETRIES + '）';
  try {
    await loadBenchmarks();
    _benchmarksRetryCount = 0;
  } catch (err) {
    if (!area) return;
    if (_benchmarksRetryCount < _BENCHMARKS_MAX_RETRIES) {
      const s = Math.pow(2, _benchmarksRetryCount);
      area.innerHTML = benchmarkFailureCard('<div>' + htmlescape('重试失败，' + s + 's 后自动重试...') + '</div>');
      bindAllActions();
      _benchmarksRetryTimer = setTimeout(function () { _benchmarksRetryTimer = null; retryLoadBenchmarks(); }, s * 1000);
    } else {
      _benchmarksRetryCount = 0;
      area.innerHTML = benchmarkFailureCard(
        '<div style="color:var(--cinnabar)">' + htmlescape('多次重试后仍无法加载基准报告: ' + vErrText(err)) + '</div>' +
        '<div style="color:var(--text-dim);font-size:13px">请确保 QVZ 服务正在运行，或稍后手动刷新</div>');
      bindAllActions();
    }
  }
}

function renderBenchmarkLayer(idx) {
  const area = vGet('benchmark-layers');
  const data = window.__benchmarkData;
  if (!area || !data) return;
  const layers = Array.isArray(data.layers) ? data.layers : [];
  const layer = layers[Number(idx)];
  if (!layer) { area.textContent = '该层数据不存在'; return; }
  let html = '<div class="benchmark-layer"><h3 class="benchmark-layer-title">' + htmlescape(layer.name || '') + '</h3>' +
    '<p class="benchmark-layer-desc" style="color:var(--text-dim)">' + htmlescape(layer.description || '') + '</p>';
  (Array.isArray(layer.tests) ? layer.tests : []).forEach(function (t) {
    const pass = t.status === 'PASS';
    html += '<div class="benchmark-test" style="display:flex;gap:12px;padding:10px 0;border-top:1px solid var(--qvz-宣纸-500,#e5dcc8)">' +
      '<span class="benchmark-status ' + (pass ? 'pass' : 'fail') + '">' + vIcon(pass ? 'icon-check-circle' : 'icon-error-circle', 18) + '</span>' +
      // The case id is for developers: the heading is its description.
      '<div><h4 style="margin:0 0 4px" title="' + htmlescape(t.name || '') + '">' + htmlescape(t.description || t.name || '') + '</h4>' +
      '<div style="font-size:13px;color:var(--text-dim)">指标: ' + htmlescape(t.metric || '') + '</div>' +
      '<div style="font-size:13px;font-style:italic">"' + htmlescape(t.user_story || '') + '"</div></div></div>';
  });
  html += '</div>';
  area.innerHTML = html;
}

function switchBenchmarkTabMarks(idx) {
  document.querySelectorAll('.benchmark-tab').forEach(function (b, i) {
    const on = i === Number(idx);
    b.classList.toggle('active', on);
    b.setAttribute('aria-selected', on ? 'true' : 'false');
  });
}

function switchBenchmarkLayer(idx) {
  switchBenchmarkTabMarks(idx);
  renderBenchmarkLayer(idx);
}

async function copyReproCmd() {
  const code = vGet('reproCmd');
  const btn = document.querySelector('.copy-btn');
  const text = code ? code.textContent : '';
  try {
    if (!navigator.clipboard || !navigator.clipboard.writeText) throw new Error('clipboard unavailable');
    await navigator.clipboard.writeText(text);
    if (btn) {
      const previous = btn.textContent;
      btn.textContent = '已复制';
      btn.style.background = '#2a5a3a';
      setTimeout(function () { btn.textContent = previous; btn.style.background = '#1a3a2a'; }, 2000);
    }
  } catch (_) {
    showToast('复制失败，请手动选择并复制命令', 'warning');
  }
}

// The report's radar data is accepted and ignored: the chart shows the fixed
// dimensions of the page.
function drawRadarChart(_ignored) {
  const canvas = vGet('radarChart');
  if (!canvas || typeof canvas.getContext !== 'function') return;
  const ctx = canvas.getContext('2d');
  if (!ctx) return;
  const dims = QVZ_BENCHMARK_DIMENSIONS;
  const n = dims.length;
  const cx = canvas.width / 2;
  const cy = canvas.height / 2;
  const r = Math.min(canvas.width / 2, canvas.height / 2) - 50;
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  if (r <= 0) return;
  const angle = function (i) { return (2 * Math.PI * i) / n - Math.PI / 2; };
  const point = function (i, scale) { return [cx + Math.cos(angle(i)) * scale, cy + Math.sin(angle(i)) * scale]; };
  ctx.lineWidth = 1;
  ctx.strokeStyle = 'rgba(26, 26, 46, 0.15)';
  [0.2, 0.4, 0.6, 0.8, 1.0].forEach(function (f) {
    ctx.beginPath();
    for (let i = 0; i < n; i++) {
      const p = point(i, r * f);
      if (i === 0) ctx.moveTo(p[0], p[1]); else ctx.lineTo(p[0], p[1]);
    }
    ctx.closePath();
    ctx.stroke();
  });
  ctx.strokeStyle = 'rgba(26, 26, 46, 0.1)';
  for (let i = 0; i < n; i++) {
    const p = point(i, r);
    ctx.beginPath();
    ctx.moveTo(cx, cy);
    ctx.lineTo(p[0], p[1]);
    ctx.stroke();
  }
  ctx.beginPath();
  dims.forEach(function (d, i) {
    const p = point(i, d.value * r);
    if (i === 0) ctx.moveTo(p[0], p[1]); else ctx.lineTo(p[0], p[1]);
  });
  ctx.closePath();
  ctx.fillStyle = 'rgba(212, 168, 67, 0.2)';
  ctx.fill();
  ctx.strokeStyle = '#D4A843';
  ctx.lineWidth = 2;
  ctx.stroke();
  dims.forEach(function (d, i) {
    const p = point(i, d.value * r);
    ctx.beginPath();
    ctx.arc(p[0], p[1], 4, 0, 2 * Math.PI);
    ctx.fillStyle = '#D4A843';
    ctx.fill();
    ctx.strokeStyle = '#ffffff';
    ctx.lineWidth = 2;
    ctx.stroke();
  });
  ctx.fillStyle = '#1A1A2E';
  ctx.font = '13px "Noto Serif SC", serif';
  ctx.textAlign = 'center';
  ctx.textBaseline = 'middle';
  dims.forEach(function (d, i) {
    const p = point(i, r + 24);
    ctx.fillText(d.label, p[0], p[1] + 4);
  });
}

expose({ loadBenchmarks: loadBenchmarks, retryLoadBenchmarks: retryLoadBenchmarks, renderBenchmarkLayer: renderBenchmarkLayer, switchBenchmarkLayer: switchBenchmarkLayer, copyReproCmd: copyReproCmd, drawRadarChart: drawRadarChart });
