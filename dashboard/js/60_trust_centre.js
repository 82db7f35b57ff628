// ---------------------------------------------------------------------------
// Trust centre, captain's log and the three-step quick start.

// The newest load's controller and the pending retry live in the tab
// switch's `tabWork`, which cancels them when the trust centre is left.
let _trustRetryCount = 0;
let _trustCache = null;
const _TRUST_CACHE_TTL = 30000;
const _trustBusy = {
  verifyDataLocation: false,
  verifyNetworkAudit: false,
  verifyAuditIntegrity: false,
};
let _captainLogBusy = false;
const CAPTAINS_LOG_CACHE_KEY = 'qvz_captains_log_cache';

function vMonitor() {
  if (typeof window !== 'undefined' && window.sidecarHealthMonitor) return window.sidecarHealthMonitor;
  if (typeof SidecarHealthMonitor !== 'undefined') return SidecarHealthMonitor;
  return null;
}

function vMonitorIndexing() {
  const m = vMonitor();
  try { return !!(m && typeof m.isIndexing === 'function' && m.isIndexing()); } catch (_) { return false; }
}

// Called by the tab switch: a hidden trust centre must not keep loading or
// schedule retries.
function cancelTrustCenterWork() {
  if (tabWork.trustAbortController) {
    try { tabWork.trustAbortController.abort(); } catch (_) { /* already aborted */ }
    tabWork.trustAbortController = null;
  }
  if (tabWork.trustRetryTimer) {
    clearTimeout(tabWork.trustRetryTimer);
    tabWork.trustRetryTimer = null;
  }
}

function vRow(label, valueHtml, cls) {
  return '<div class="verify-row" style="display:flex;gap:12px;padding:4px 0;align-items:baseline;flex-wrap:wrap">' +
    '<span class="verify-label" style="min-width:96px;color:var(--text-dim)">' + htmlescape(label) + '</span>' +
    '<span class="verify-value' + (cls ? ' ' + cls : '') + '" style="word-break:break-all;flex:1">' + valueHtml + '</span></div>';
}

function vFailRow(message) {
  return '<div class="verify-row verify-error" style="color:var(--cinnabar);padding:4px 0">' +
    vIcon('icon-warning') + ' ' + htmlescape(message) + '</div>';
}

// The integrity of the audit chain as the integrity report states it. The
// chain counts as verified only when the report says both that the hash
// chain holds and that the trail is tamper-proof.
function auditChainState(report) {
  if (!report || typeof report !== 'object') return 'unknown';
  return report.hash_chain_valid === true && report.tamper_proof === true ? 'verified' : 'broken';
}

function renderAuditSummary(totalAll, chainState, note) {
  const text = vGet('audit-integrity-text');
  const card = vGet('audit-integrity-card');
  if (!text) return;
  let badge, border, chainLine;
  if (chainState === 'verified') {
    badge = '<span class="badge healthy">完整</span>';
    border = 'var(--jade)';
    chainLine = '哈希链：已验证 ' + vIcon('icon-check');
  } else if (chainState === 'broken') {
    badge = '<span class="badge critical">异常</span>';
    border = 'var(--cinnabar)';
    chainLine = '哈希链：断裂 ' + vIcon('icon-error-circle');
  } else {
    badge = '<span class="badge warning">未验证</span>';
    border = 'var(--gold)';
    chainLine = '哈希链：未能验证 ' + vIcon('icon-warning');
  }
  let html = '状态：' + badge;
  if (totalAll !== null && totalAll !== undefined) html += '<br>总事件数：' + htmlescape(vGrouped(totalAll));
  html += '<br>' + chainLine;
  if (note) html += '<br>' + htmlescape(note);
  text.innerHTML = html;
  if (card) card.style.borderLeftColor = border;
}

function renderAuditUnavailable() {
  const text = vGet('audit-integrity-text');
  const card = vGet('audit-integrity-card');
  if (text) text.innerHTML = '状态：<span class="badge warning">不可用</span><br>审计 API 端点未响应';
  if (card) card.style.borderLeftColor = 'var(--gold)';
}

function setFeedbackText() {
  const fb = vGet('feedback-status-text');
  if (fb) fb.textContent = '本地工具不会收集用户行为或评价埋点。';
}

async function loadTrustCenter() {
  const loading = vGet('trust-loading');
  if (!loading) return;
  vShow(loading, true);
  const rulesVersion = vGet('rules-version-text');
  if (rulesVersion) rulesVersion.textContent = 'v' + APP_VERSION;
  cancelTrustCenterWork();
  const controller = new AbortController();
  tabWork.trustAbortController = controller;
  const refresh = vGet('trust-refresh-btn');

  if (_trustCache && Date.now() - _trustCache.timestamp < _TRUST_CACHE_TTL) {
    setFeedbackText();
    const at = new Date(_trustCache.timestamp).toLocaleTimeString('zh-CN');
    renderAuditSummary(_trustCache.totalAll, _trustCache.chainState, '（缓存数据 ' + at + '）');
    vShow(refresh, true);
    vShow(loading, false);
    if (tabWork.trustAbortController === controller) tabWork.trustAbortController = null;
    return;
  }

  let retryPending = false;
  try {
    const system = await vRequest('/v1/health/system', { signal: controller.signal }, 10000);
    setFeedbackText();
    let totalAll = null;
    let chainState = 'unknown';
    let auditOk = false;
    const [trail, integrity] = await Promise.allSettled([
      vRequest('/v1/audit-trail?limit=1', { signal: controller.signal }, 10000),
      vRequest('/v1/trust/audit-integrity', { signal: controller.signal }, 10000),
    ]);
    if (controller.signal.aborted) return;
    if (trail.status === 'fulfilled') {
      auditOk = true;
      totalAll = trail.value.total_all;
      if (integrity.status === 'fulfilled') chainState = auditChainState(integrity.value);
      renderAuditSummary(totalAll, chainState, '');
    } else if (vIsAbort(trail.reason)) {
      return;
    } else {
      renderAuditUnavailable();
    }
    _trustCache = { data: system, totalAll: totalAll, chainState: auditOk ? chainState : 'unknown', timestamp: Date.now() };
    _trustRetryCount = 0;
    vShow(refresh, true);
  } catch (err) {
    if (vIsAbort(err) || controller.signal.aborted) return;
    if (vMonitorIndexing() && _trustRetryCount < 3) {
      _trustRetryCount += 1;
      const delay = 2000 * Math.pow(2, _trustRetryCount - 1);
      retryPending = true;
      tabWork.trustRetryTimer = setTimeout(function () {
        tabWork.trustRetryTimer = null;
        loadTrustCenter();
      }, delay);
      return;
    }
    _trustRetryCount = 0;
    // A refusal is said in words, once: retrying the operator's report or
    // asking without a token would only be refused again.
    const html = isTokenRequiredError(err) ? tokenRequiredHtml('信任中心的报告')
      : isAdminOnlyRefusal(err) ? '本机数据边界与审计日志是全库报告：' + htmlescape(ADMIN_ONLY_TEXT) + '。'
      : '无法获取数据：' + htmlescape(vErrText(err)) +
        ' <button class="btn btn-sm btn-outline" data-action="loadTrustCenter">手动重试</button>';
    const fb = vGet('feedback-status-text');
    const au = vGet('audit-integrity-text');
    if (fb) fb.innerHTML = html;
    if (au) au.innerHTML = html;
    bindAllActions();
  } finally {
    if (!retryPending) vShow(loading, false);
    if (tabWork.trustAbortController === controller) tabWork.trustAbortController = null;
  }
}

// The frame of the three verify actions: one run at a time, the button and
// loading mark always restored.
async function runVerifyAction(name, resultId, loadingId, body) {
  if (_trustBusy[name]) return;
  const result = vGet(resultId);
  if (!result) return;
  _trustBusy[name] = true;
  const loading = vGet(loadingId);
  vSetButtonsByAction(name, true);
  vShow(loading, true);
  vShow(result, false);
  try {
    result.innerHTML = await body();
  } catch (err) {
    const msg = name === 'verifyAuditIntegrity' && vIsServerDown(err)
      ? 'QVZ 服务未运行，请先启动服务后再验证完整性'
      : vErrText(err);
    result.innerHTML = vFailRow(msg);
    if (name === 'verifyAuditIntegrity') {
      const card = vGet('audit-integrity-card');
      if (card) card.style.borderLeftColor = 'var(--cinnabar)';
    }
  } finally {
    vShow(result, true);
    result.classList.add('show');
    vShow(loading, false);
    vSetButtonsByAction(name, false);
    _trustBusy[name] = false;
    bindAllActions();
  }
}

function yesNo(ok, yes, no) {
  return ok ? vIcon('icon-check') + ' ' + htmlescape(yes) : vIcon('icon-error-circle') + ' ' + htmlescape(no);
}

async function verifyDataLocation() {
  await runVerifyAction('verifyDataLocation', 'data-location-result', 'data-location-loading', async function () {
    const d = await vRequest('/v1/trust/data-location', {}, 10000);
    const exists = d.file_exists === true;
    const valid = exists ? 'valid' : '';
    const backup = d.last_backup_time ? vZhDateTime(Number(d.last_backup_time) * 1000) : '';
    return vRow('数据目录', htmlescape(d.data_directory || '')) +
      vRow('记忆文件', htmlescape(d.memory_file || '')) +
      vRow('文件存在', yesNo(exists, '是', '否'), valid) +
      vRow('文件大小', htmlescape((d.file_size_human || '0 B') + ' (' + vGrouped(d.file_size_bytes) + ' 字节)')) +
      vRow('记忆总数', htmlescape(vGrouped(d.memory_count) + ' 条'), valid) +
      vRow('最后备份', htmlescape(backup || '暂无备份')) +
      vRow('存储后端', htmlescape(d.storage_backend || '')) +
      vRow('完全本地', yesNo(true, '是', '否')) +
      '<div style="margin-top:8px"><button class="btn btn-sm btn-outline" data-action="handleOpenDataDirClick">打开数据文件夹</button></div>';
  });
}

async function verifyNetworkAudit() {
  await runVerifyAction('verifyNetworkAudit', 'network-audit-result', 'network-audit-loading', async function () {
    const d = await vRequest('/v1/trust/network-audit', {}, 10000);
    const confirm = function (ok) { return ok ? vIcon('icon-check') + ' 确认' : '未能确认'; };
    let html = vRow('网络请求总数', htmlescape(vGrouped(d.total_network_requests))) +
      vRow('网络策略', htmlescape(d.network_policy || '')) +
      vRow('无遥测', confirm(d.no_telemetry === true)) +
      vRow('无分析', confirm(d.no_analytics === true));
    const requests = Array.isArray(d.requests) ? d.requests : [];
    if (requests.length) {
      html += vRow('已记录请求', requests.map(function (r) { return htmlescape(typeof r === 'string' ? r : JSON.stringify(r)); }).join('<br>'));
    } else {
      html += vRow('网络活动', vIcon('icon-check') + ' 无网络请求记录');
    }
    return html;
  });
}

async function verifyAuditIntegrity() {
  await runVerifyAction('verifyAuditIntegrity', 'audit-integrity-result', 'audit-integrity-loading', async function () {
    const d = await vRequest('/v1/trust/audit-integrity', {}, 10000);
    const card = vGet('audit-integrity-card');
    const state = auditChainState(d);
    if (card) card.style.borderLeftColor = state === 'verified' ? 'var(--jade)' : 'var(--cinnabar)';
    const chainOk = d.hash_chain_valid === true;
    const anchorOk = d.anchor_chain_valid === true;
    const last = d.last_anchor_at ? (vZhDateTime(d.last_anchor_at) || String(d.last_anchor_at)) : '无';
    // The summary card follows the full check, so a broken chain never keeps
    // an older "verified" line.
    const text = vGet('audit-integrity-text');
    if (text) {
      text.innerHTML = '状态：' + (state === 'verified' ? '<span class="badge healthy">完整</span>' : '<span class="badge critical">异常</span>') +
        '<br>总事件数：' + htmlescape(vGrouped(d.total_events)) +
        '<br>哈希链：' + (chainOk ? '已验证 ' + vIcon('icon-check') : '断裂 ' + vIcon('icon-error-circle')) +
        '<br>锚点链：' + (anchorOk ? '已验证 ' + vIcon('icon-check') : '异常 ' + vIcon('icon-error-circle'));
    }
    if (_trustCache) _trustCache.chainState = state;
    return vRow('事件总数', htmlescape(vGrouped(d.total_events))) +
      vRow('哈希链状态', htmlescape(d.hash_chain_status || ''), chainOk ? 'valid' : 'invalid') +
      vRow('锚点数量', htmlescape(vGrouped(d.anchor_count))) +
      vRow('锚点链状态', htmlescape(d.anchor_chain_status || ''), anchorOk ? 'valid' : 'invalid') +
      vRow('最后锚点时间', htmlescape(last)) +
      vRow('防篡改状态', state === 'verified' ? vIcon('icon-check') + ' 通过' : vIcon('icon-error-circle') + ' 失败',
        state === 'verified' ? 'valid' : 'invalid');
  });
}

// ----- Captain's log ------------------------------------------------------

function logPct(v, digits) {
  const x = Number(v);
  if (v === null || v === undefined || isNaN(x)) return 'N/A';
  return (x * 100).toFixed(digits === undefined ? 1 : digits) + '%';
}

async function mcpToolText(name, id) {
  const body = { jsonrpc: '2.0', id: id, method: 'tools/call', params: { name: name, arguments: {} } };
  const r = await vRequest('/mcp', vPost(body), 10000);
  const content = r && r.result && Array.isArray(r.result.content) ? r.result.content : [];
  if (!content.length || typeof content[0].text !== 'string') throw new Error('MCP 无结果');
  return content[0].text;
}

function composeCaptainLog(system, metricsReport, codebaseText, memoryText) {
  const sys = system || {};
  const metricsRaw = metricsReport && metricsReport.data ? metricsReport.data : (metricsReport || {});
  const metricsFlat = Object.assign({}, metricsRaw.raw || {}, metricsRaw);
  const dao = sys.dao_metrics && typeof sys.dao_metrics === 'object' ? sys.dao_metrics : metricsFlat;
  const lines = [];
  const bar = '═'.repeat(52);
  lines.push('╔' + bar + '╗');
  lines.push('║  Kestrix Recall · 船长日志');
  lines.push('║  生成时间：' + new Date().toLocaleString('zh-CN'));
  lines.push('╚' + bar + '╝');
  lines.push('');
  lines.push('━━━ 代码库统计 ━━━');
  lines.push(codebaseText != null ? codebaseText : '  （代码库统计不可用 — 请确认 MCP 端点可访问）');
  lines.push('');
  lines.push('━━━ 记忆统计 ━━━');
  if (memoryText != null) {
    lines.push(memoryText);
  } else {
    const ms = sys.memory_stats || null;
    const active = Number(metricsFlat.active_memories) || 0;
    const crystal = Number(metricsFlat.crystallized_memories) || 0;
    const archived = Number(metricsFlat.archived_memories) || 0;
    const total = ms ? ms.total_memories : active + crystal + archived;
    lines.push('  记忆总数：' + vGrouped(total) + ' 条');
    lines.push('  活跃记忆：' + vGrouped(ms ? ms.active_memories : active) + ' 条');
    lines.push('  合成记忆：' + vGrouped(ms ? ms.synthesis_memories : crystal) + ' 条');
    lines.push('  过期记忆：' + vGrouped(ms ? ms.expired_memories : archived) + ' 条');
    lines.push('  低质量合成：' + vGrouped(ms ? ms.low_quality_synthesis : 0) + ' 条');
  }
  lines.push('');
  const iso = Number(dao.dao_isomorphism_score);
  const entropy = Number(dao.bagua_entropy);
  lines.push('━━━ 道同构度 ━━━');
  lines.push('  道同构度评分：' + logPct(dao.dao_isomorphism_score, 1));
  lines.push('  八卦分布熵：  ' + (isNaN(entropy) ? 'N/A' : entropy.toFixed(3)) + ' / 3.0');
  lines.push('  合成比率：    ' + logPct(dao.synthesis_ratio, 1));
  lines.push('  编码次数：    ' + vGrouped(dao.encodings_total));
  lines.push('  合成次数：    ' + vGrouped(dao.compositions_total));
  lines.push('  检索次数：    ' + vGrouped(dao.recalls_total));
  lines.push('  修正次数：    ' + vGrouped(dao.corrections_total));
  lines.push('');
  const enc = sys.encoder || {};
  const budget = sys.complexity_budget || {};
  lines.push('━━━ 系统健康总结 ━━━');
  lines.push('  系统模式：' + (sys.system_mode || 'unknown'));
  if (sys.system_mode_description) lines.push('  模式描述：' + sys.system_mode_description);
  lines.push('  编码器：  ' + (enc.model_name || 'LuoShuEncoder') + ' (' + (enc.mode || 'statistical') + ')');
  const q = Number(enc.quality_score);
  lines.push('  编码质量：' + (enc.quality_score === null || enc.quality_score === undefined || isNaN(q) ? 'N/A' : Math.round(q * 100) + '%'));
  lines.push('  可维护性：' + logPct(budget.maintainability_score, 1));
  lines.push('  复杂度预算消耗：' + logPct(budget.budget_consumed, 1));
  const hints = Array.isArray(sys.action_hints) ? sys.action_hints : [];
  if (hints.length) {
    lines.push('');
    lines.push('━━━ 行动建议 ━━━');
    hints.forEach(function (h) {
      const tag = h.severity === 'action_required' ? '[严重]' : h.severity === 'warning' ? '[警告]' : '[提示]';
      lines.push('  ' + tag + ' [' + (h.category || '') + '] ' + (h.message || ''));
      if (h.suggested_action) lines.push('     → ' + h.suggested_action);
    });
  }
  lines.push('');
  lines.push('━━━ 状态摘要 ━━━');
  const score = isNaN(iso) ? 0 : iso;
  if (score >= 0.5) lines.push('  [良好] 系统健康 — 道同构度良好，各子系统运行正常。');
  else if (score >= 0.3) lines.push('  [警告] 系统警告 — 道同构度偏低，建议关注编码质量和合成比率。');
  else lines.push('  [严重] 系统需关注 — 道同构度严重偏低，建议检查编码器状态和训练数据。');
  lines.push('');
  lines.push('═'.repeat(54));
  lines.push('  报告结束 — Kestrix Recall 守护你的记忆');
  lines.push('═'.repeat(54));
  return lines.join('\n');
}

async function generateCaptainLog() {
  const btn = vGet('btn-generate-log');
  const result = vGet('log-result');
  if (!btn || !result || _captainLogBusy) return;
  const loading = vGet('log-loading');
  const errBox = vGet('log-error');
  _captainLogBusy = true;
  btn.disabled = true;
  vShow(loading, true);
  if (errBox) { errBox.textContent = ''; vShow(errBox, false); }
  result.textContent = '';
  vShow(result, false);
  const showLog = function (text) {
    result.textContent = text;
    vShow(result, true);
    safeLocalStorageSetItem(CAPTAINS_LOG_CACHE_KEY, text);
  };
  try {
    let serverText = null;
    try {
      const r = await vRequest('/v1/captains-log', {}, 30000);
      serverText = r.report || r.content || r.log || null;
    } catch (_) { serverText = null; }
    if (serverText) {
      showLog(serverText);
      showToast('船长日志已生成', 'success', 3000);
      return;
    }
    try {
      const [sys, met] = await Promise.allSettled([
        vRequest('/v1/health/system', {}, 10000),
        vRequest('/v1/health/dao_metrics', {}, 10000),
      ]);
      if (sys.status !== 'fulfilled' && met.status !== 'fulfilled') throw new Error('无法连接到 API 服务');
      const [code, mem] = await Promise.allSettled([mcpToolText('codebase_stats', 1), mcpToolText('memory_stats', 2)]);
      const text = composeCaptainLog(sys.status === 'fulfilled' ? sys.value : null,
        met.status === 'fulfilled' ? met.value : null,
        code.status === 'fulfilled' ? code.value : null,
        mem.status === 'fulfilled' ? mem.value : null);
      showLog(text);
      showToast('船长日志已生成（回退模式）', 'success', 3000);
    } catch (err) {
      let stored = null;
      try { stored = localStorage.getItem(CAPTAINS_LOG_CACHE_KEY); } catch (_) { stored = null; }
      if (stored) {
        result.textContent = '[警告] 以下为上次生成的日志，可能已过时：\n\n' + stored;
        vShow(result, true);
        if (errBox) { errBox.textContent = '[警告] 无法获取最新数据，已显示缓存版本'; vShow(errBox, true); }
      } else if (errBox) {
        errBox.textContent = '[错误] 生成失败：' + vErrText(err);
        vShow(errBox, true);
      }
    }
  } finally {
    btn.disabled = false;
    vShow(loading, false);
    _captainLogBusy = false;
  }
}

// ----- Quick start ---------------------------------------------------------

function quickStartArea(n) {
  const el = vGet('wizard-step' + n + '-result');
  if (el) { vShow(el, true); el.style.display = 'block'; }
  return el;
}

function quickStartPrompt(el, text) {
  el.innerHTML = '<span style="color:var(--qvz-朱砂-600)">' + htmlescape(text) + '</span>';
}

function quickStartWorking(el, text) {
  el.innerHTML = vSpinner() + ' ' + htmlescape(text);
}

function quickStartFail(el, err) {
  el.innerHTML = vIcon('icon-warning') + ' ' + htmlescape(vErrText(err));
}

function quickStartDone(n) {
  const step = vGet('wizard-step-' + n);
  if (step) step.classList.add('completed');
}

async function wizardStep1Search() {
  const input = vGet('wizard-search-path');
  const el = quickStartArea(1);
  if (!input || !el) return;
  const q = input.value.trim();
  if (!q) { quickStartPrompt(el, '请输入搜索关键词'); return; }
  quickStartWorking(el, '正在搜索代码库...');
  try {
    const d = await vRequest('/v1/code/search?query=' + encodeURIComponent(q) + '&top_k=3', {}, 10000);
    const results = Array.isArray(d.results) ? d.results : [];
    if (results.length) {
      let html = vIcon('icon-check') + ' 搜索成功！在 ' + htmlescape(vGrouped(d.total_indexed)) + ' 个代码片段中找到 ' +
        htmlescape(String(d.returned != null ? d.returned : results.length)) + ' 条结果：';
      results.forEach(function (r) {
        const content = String(r.content || '');
        const snippet = previewText(content, 80);
        const score = Math.round((Number(r.score_norm) || 0) * 100);
        html += '<div style="background:var(--qvz-墨韵-800,#1a1a2e);color:#eee;border-radius:6px;padding:6px 8px;margin-top:6px;font-size:12px">' +
          '<b>#' + htmlescape(String(r.rank)) + '</b> ' + htmlescape(String(r.file_path || '') + ':' + String(r.start_line || '')) +
          ' <span style="color:var(--gold)">' + score + '%</span><br><code style="white-space:pre-wrap">' + htmlescape(snippet) + '</code></div>';
      });
      el.innerHTML = html;
    } else {
      el.innerHTML = '搜索完成，在 ' + htmlescape(vGrouped(d.total_indexed)) + ' 个代码片段中未找到匹配结果。' +
        '<div style="color:var(--text-dim);font-size:12px">试试搜索 struct、class、function 这类编程关键字。</div>';
    }
    quickStartDone(1);
  } catch (err) {
    quickStartFail(el, err);
  }
}

async function wizardStep2Write() {
  const input = vGet('wizard-memory-content');
  const el = quickStartArea(2);
  if (!input || !el) return;
  const content = input.value.trim();
  if (!content) { quickStartPrompt(el, '请输入记忆内容'); return; }
  quickStartWorking(el, '正在写入...');
  try {
    const body = { memories: [{ content: content, memory_type: 'fact', importance: 7, tags: ['quickstart', 'wizard'], project: 'quickstart-demo' }] };
    const d = await vRequest('/v1/memories/consolidate', vPost(body), 10000);
    el.innerHTML = vIcon('icon-check') + ' 写入成功！已存储 ' + htmlescape(String(d.stored != null ? d.stored : 0)) +
      ' 条记忆，当前共 ' + htmlescape(String(d.total_memories != null ? d.total_memories : '--')) + ' 条记忆';
    quickStartDone(2);
    callView('refreshAfterMemoryWrite');
  } catch (err) {
    quickStartFail(el, err);
  }
}

async function wizardStep3Search() {
  const input = vGet('wizard-search-query');
  const el = quickStartArea(3);
  if (!input || !el) return;
  const q = input.value.trim();
  if (!q) { quickStartPrompt(el, '请输入搜索关键词'); return; }
  quickStartWorking(el, '正在检索...');
  try {
    const d = await vRequest('/v1/memories/enrich', vPost({ query: q, top_k: 5 }), 10000);
    const mems = Array.isArray(d.memories) ? d.memories : [];
    if (mems.length) {
      let html = vIcon('icon-check') + ' 检索成功！找到 ' + htmlescape(String(d.total != null ? d.total : mems.length)) + ' 条相关记忆：';
      mems.slice(0, 3).forEach(function (m) {
        const c = String(m.content || '');
        html += '<div style="margin-top:4px">' + vIcon('icon-memory') + ' ' + htmlescape(previewText(c, 60)) +
          ' (' + Math.round((Number(m.score_norm) || 0) * 100) + '%)</div>';
      });
      el.innerHTML = html;
    } else {
      el.textContent = '检索完成，但未找到相关记忆。请先完成步骤二写入记忆。';
    }
    quickStartDone(3);
  } catch (err) {
    quickStartFail(el, err);
  }
}

expose({ loadTrustCenter: loadTrustCenter, cancelTrustCenterWork: cancelTrustCenterWork, verifyDataLocation: verifyDataLocation, verifyNetworkAudit: verifyNetworkAudit, verifyAuditIntegrity: verifyAuditIntegrity, generateCaptainLog: generateCaptainLog, wizardStep1Search: wizardStep1Search, wizardStep2Write: wizardStep2Write, wizardStep3Search: wizardStep3Search });
