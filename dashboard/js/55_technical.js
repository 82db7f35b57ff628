/* ---- Home technical details: association activity, health gauge,
   heartbeat and maintenance, evolution timeline, scenarios, Lo Shu probe ---- */
var REGULATOR_ACTION_LABELS = {
  no_action: '无需调节', adjust_decay_rate: '调整衰减速率', adjust_synthesis_threshold: '调整合成阈值',
  suggest_reencoding: '建议重新编码', adjust_retrieval_weights: '调整检索权重',
  adjust_information_gain_threshold: '调整信息增益阈值', suggest_comprehensive_rebalance: '建议综合再平衡'
};
var EVOLUTION_TYPES = {
  synthesis_created: ['结晶合成', 'icon-crystallization', 'synthesis'], memory_deleted: ['记忆删除', 'icon-delete', 'decay'],
  memory_isolated: ['记忆隔离', 'icon-folder', 'decay'], gc_cleanup: ['GC 清理', 'icon-delete', 'decay'],
  decay_rate_changed: ['衰减调整', 'icon-decay', 'decay'], regulation_applied: ['调节应用', 'icon-settings', 'audit'],
  feedback_processed: ['反馈处理', 'icon-smile', 'audit'], comprehensive_rebalance: ['综合再平衡', 'icon-bagua', 'audit'],
  catastrophic_event: ['灾难检测', 'icon-warning', 'decay'], chronic_degradation: ['慢性恶化', 'icon-warning', 'decay'],
  retrieval_executed: ['联想检索', 'icon-audit', 'audit']
};
var PRESET_SCENARIOS = {
  'personal-notes': ['个人笔记', '适合记灵感、日记、个人知识沉淀'],
  'project-management': ['项目管理', '适合记决策、会议纪要、任务跟踪'],
  'learning-assistant': ['学习助手', '适合记知识点、问答、学科分类'],
  'coding-helper': ['编程助手', '适合记代码决策、偏好、约定']
};
var LUOSHU_NUMBERS = [4, 9, 2, 3, 5, 7, 8, 1, 6];
var _daoRetryCount = 0;
var _daoRetrying = false;
var _timelineLoadedOnce = false;
var _timelineController = null;
var _scenarioRestored = false;
var _maintenanceBound = false;
var ML_NOTE = '当前为语义编码（ML）：洛书偏离是该投影的结构特性，不代表记忆损坏或检索质量下降。';

function cssVar(name, fallback) {
  var v = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  return v || fallback;
}
function fixed(v, d) { var n = Number(v); return v === null || v === undefined || isNaN(n) ? '--' : n.toFixed(d); }

function drawDaoRing(score) {
  var canvas = el('dao-ring-canvas');
  if (!canvas || !canvas.getContext) return;
  var ctx = canvas.getContext('2d');
  var w = canvas.width, h = canvas.height, cx = w / 2, cy = h / 2;
  ctx.clearRect(0, 0, w, h);
  ctx.lineWidth = 16;
  ctx.strokeStyle = cssVar('--qvz-宣纸-500', '#D8CFC0');
  ctx.beginPath(); ctx.arc(cx, cy, 80, 0, Math.PI * 2); ctx.stroke();
  var s = Math.max(0, Math.min(100, Number(score) || 0));
  if (s > 0) {
    ctx.strokeStyle = s >= 80 ? cssVar('--qvz-金色-500', '#D4A843') : s >= 60 ? cssVar('--qvz-玉色-500', '#2ECC71') : cssVar('--qvz-朱砂-500', '#C0392B');
    ctx.lineCap = 'round';
    ctx.beginPath(); ctx.arc(cx, cy, 80, -Math.PI / 2, -Math.PI / 2 + Math.PI * 2 * s / 100); ctx.stroke();
    ctx.lineCap = 'butt';
  }
  ctx.save();
  ctx.setLineDash([2, 4]); ctx.lineWidth = 0.5; ctx.strokeStyle = cssVar('--qvz-墨韵-200', '#A0A0C0');
  [-20, 0, 20].forEach(function (o) {
    ctx.beginPath(); ctx.moveTo(cx - 30, cy + o); ctx.lineTo(cx + 30, cy + o); ctx.stroke();
    ctx.beginPath(); ctx.moveTo(cx + o, cy - 30); ctx.lineTo(cx + o, cy + 30); ctx.stroke();
  });
  ctx.restore();
}

function daoPanel() { return document.querySelector('.dao-metrics-panel') || (el('dao-ring-score') && el('dao-ring-score').closest('.card')); }
function removeDaoBanner(cls) { var p = daoPanel(); if (!p) return; var b = p.querySelector('.' + cls); if (b) b.remove(); }
function showIndexingHint() {
  var p = daoPanel();
  var score = el('dao-ring-score'); if (score) score.textContent = '...';
  if (!p || p.querySelector('.dao-indexing-hint')) return;
  var b = document.createElement('div');
  b.className = 'dao-indexing-hint';
  b.style.cssText = 'background:var(--qvz-水蓝-50);color:var(--qvz-水蓝-700);border-radius:6px;padding:8px 12px;margin-bottom:8px;display:flex;gap:8px;align-items:center';
  b.innerHTML = '<span class="luoshu-spinner">' + '<span class="dot"></span>'.repeat(9) + '</span><span>QVZ 服务正在索引代码库，道同构度数据稍后自动加载...</span>';
  p.insertBefore(b, p.firstChild);
}
function daoScore(d) {
  if (typeof d.health_score === 'number' && !isNaN(d.health_score)) return Math.round(Math.max(0, Math.min(100, d.health_score)));
  if (typeof d.dao_isomorphism_score === 'number' && !isNaN(d.dao_isomorphism_score)) return Math.round(Math.max(0, Math.min(1, d.dao_isomorphism_score)) * 100);
  return null;
}
function daoExplanation(status, score, ml) {
  var mlText = ml ? ML_NOTE : '';
  if (score === null) return '当前数据不足以完成可信评估，系统不会自动执行高风险操作。';
  if (status === 'healthy') return '当前记忆结构稳定（综合健康 ' + score + ' 分），搜索和结晶可以正常使用。系统会继续自动观察变化。' + mlText;
  if (status === 'warning') return '当前存在结构性偏离（综合健康 ' + score + ' 分），通常不会影响基本搜索；可在下方“记忆库维护”查看建议动作。' + mlText;
  if (ml) return '当前结构偏离较明显（综合健康 ' + score + ' 分）。' + mlText + '原始记忆不会因评分降低而被删除；无需专门处理，保持观察即可。';
  return '当前结构偏离较明显（综合健康 ' + score + ' 分），可能影响结晶质量或排序稳定性。原始记忆不会因评分降低而被删除；建议先备份，再按下方建议处理。';
}
function renderHeartbeat(hb, ml) {
  var dot = el('heartbeat-dot'), info = el('regulator-heartbeat-info'), detail = el('regulator-heartbeat-detail');
  if (!hb || !hb.last_run_ms) {
    if (dot) { dot.className = 'heartbeat-dot'; dot.style.background = ''; }
    if (info) info.textContent = '等待首次运行...';
    if (detail) detail.textContent = '后台周期任务将在服务启动后一个周期内自动触发调节器。';
    return;
  }
  if (dot) { dot.className = 'heartbeat-dot active'; dot.style.background = 'var(--qvz-金色-500)'; }
  var m = Math.max(0, Math.round((Date.now() - Number(hb.last_run_ms)) / 60000));
  if (info) info.textContent = '最近运行 ' + (m === 0 ? '刚刚' : m + ' 分钟前');
  var action = hb.last_action;
  var label = action === 'suggest_reencoding' && ml ? '无需处理（语义编码结构特性）'
    : (Object.prototype.hasOwnProperty.call(REGULATOR_ACTION_LABELS, action) ? REGULATOR_ACTION_LABELS[action] : (action || ''));
  var withReason = hb.last_reason && !(action === 'suggest_reencoding' && ml);
  // The reason names actions by their codes ("adjust_synthesis_threshold → 2").
  var reason = withReason ? String(hb.last_reason).replace(/[a-z]+(?:_[a-z]+)+/g, function (code) {
    return Object.prototype.hasOwnProperty.call(REGULATOR_ACTION_LABELS, code) ? REGULATOR_ACTION_LABELS[code] : code;
  }) : '';
  if (detail) detail.textContent = '累计心跳 ' + (Number(hb.run_count) || 0) + ' 次 · 最近动作：' + label + (withReason ? '（' + reason + '）' : '');
}
function renderGuidance(d, ml) {
  var src = el('health-guidance-source'); if (src) src.textContent = '评分来源：综合健康（即时计算）';
  var text = el('health-guidance-text');
  if (!text) return;
  var dev = d.avg_luoshu_deviation !== undefined ? d.avg_luoshu_deviation : d.luoshu_deviation;
  var devText = typeof dev === 'number' ? dev.toFixed(2) : '--';
  var parts = [];
  var lastAction = d.regulator_heartbeat && d.regulator_heartbeat.last_action;
  if (ml) {
    var p = '当前使用语义编码（ML）。洛书偏离度 ' + devText + ' 是 9 维语义投影的结构特性（本库实测中位数约 1.8），不代表记忆质量下降，也不影响检索与结晶；重新编码只会让坐标与当前模型对齐，不会降低该值。';
    if (d.dao_fallback) p += '综合健康评分需等调节器下一轮快照，当前环图显示的是结构评分。';
    parts.push(p);
  } else if (lastAction === 'suggest_reencoding') {
    parts.push('检测到洛书几何偏离偏高（' + devText + '，调节器阈值 0.5）。若你最近更换过嵌入模型或编码器版本，建议执行一次重新编码；若编码器没变，重算结果不变，评分也不会变化。');
  } else {
    parts.push('当前没有必须执行的重编码建议。评分反映的是记忆结构，不代表内容损坏；原始记忆不会因评分变化被自动删除。');
  }
  var ratio = Number(d.synthesis_ratio);
  if (ratio > 30) parts.push('合成记忆占比 ' + ratio.toFixed(1) + '%（建议 < 30%）：建议在设置中检查合成阈值，或归档低价值记忆。');
  text.textContent = parts.join(' ');
}
function setDaoFigures(d) {
  var set = function (id, v) { var e = el(id); if (e) e.textContent = v; };
  if (!d) { ['dao-yin-yang', 'dao-luoshu-deviation', 'dao-bagua-balance', 'dao-synthesis-ratio'].forEach(function (id) { set(id, '--'); }); return; }
  set('dao-yin-yang', typeof d.yin_yang_balance === 'number' ? (d.yin_yang_balance / 100).toFixed(2) : '--');
  var dev = d.avg_luoshu_deviation !== undefined ? d.avg_luoshu_deviation : d.luoshu_deviation;
  set('dao-luoshu-deviation', fixed(dev, 2));
  set('dao-bagua-balance', typeof d.bagua_balance === 'number' ? (d.bagua_balance / 100).toFixed(2) : '--');
  set('dao-synthesis-ratio', typeof d.synthesis_ratio === 'number' ? d.synthesis_ratio.toFixed(1) + '%' : '--');
}
function showDaoFailure(reason, quiet) {
  removeDaoBanner('dao-indexing-hint');
  removeDaoBanner('dao-fail-banner');
  drawDaoRing(0);
  var score = el('dao-ring-score'); if (score) score.textContent = '--';
  setDaoFigures(null);
  var g = el('health-guidance-text'); if (g) g.textContent = '暂时无法读取健康数据；下方的维护操作仍可执行（建议先导出备份）。';
  var p = daoPanel();
  if (p) {
    var b = document.createElement('div');
    b.className = 'dao-fail-banner';
    b.style.cssText = 'background:var(--qvz-金色-50);color:var(--qvz-金色-800);border:1px solid var(--qvz-金色-300);border-radius:6px;padding:8px 12px;margin-bottom:8px;display:flex;gap:8px;align-items:center;flex-wrap:wrap';
    var span = document.createElement('span');
    span.textContent = '道同构度数据加载失败：' + reason;
    var btn = document.createElement('button');
    btn.type = 'button'; btn.className = 'btn btn-sm btn-outline'; btn.textContent = '重试';
    btn.addEventListener('click', async function () {
      if (_daoRetrying) return;
      _daoRetrying = true;
      btn.disabled = true; btn.textContent = '重试中...';
      try { b.remove(); await loadDaoMetrics(); } finally { _daoRetrying = false; }
    });
    b.appendChild(span); b.appendChild(btn);
    p.insertBefore(b, p.firstChild);
  }
  if (!quiet) showToast('道同构度数据不可用：' + reason, 'warning', 4000);
}

// Token mode: the health figures are the whole store's and the operator's.
// The panel says so once, with nothing to retry.
function showDaoOperatorOnly() {
  removeDaoBanner('dao-indexing-hint');
  removeDaoBanner('dao-fail-banner');
  drawDaoRing(0);
  var score = el('dao-ring-score'); if (score) score.textContent = '--';
  setDaoFigures(null);
  var g = el('health-guidance-text'); if (g) g.textContent = '健康评分是全库数据：' + ADMIN_ONLY_TEXT + '。';
  var info = el('regulator-heartbeat-info'); if (info) info.textContent = '调节器属于全库，' + ADMIN_ONLY_TEXT;
  var detail = el('regulator-heartbeat-detail'); if (detail) detail.textContent = '';
  var p = daoPanel();
  if (p) {
    var b = document.createElement('div');
    b.className = 'dao-fail-banner operator-only';
    b.textContent = '道同构度是全库的健康数据：' + ADMIN_ONLY_TEXT;
    p.insertBefore(b, p.firstChild);
  }
}

async function loadDaoMetrics() {
  clearTimeout(tabWork.daoRetryTimer); tabWork.daoRetryTimer = null;
  if (tabWork.daoAbortController) tabWork.daoAbortController.abort();
  var controller = new AbortController();
  tabWork.daoAbortController = controller;
  window.daoAbortController = controller;
  try {
    var resp = await fetchWithTimeout(API_BASE + '/v1/health/dao_metrics', { signal: controller.signal }, 10000);
    var body = await resp.json();
    if (!body || !body.ok || !body.data) { showDaoFailure('数据格式异常'); return; }
    var d = body.data;
    _daoRetryCount = 0;
    removeDaoBanner('dao-indexing-hint'); removeDaoBanner('dao-fail-banner');
    var score = daoScore(d);
    var status = d.status || (score !== null && score >= 80 ? 'healthy' : 'warning');
    var ml = d.encoder_mode === 'ml';
    var label = el('dao-ring-label'); if (label) label.textContent = '健康评分';
    var word = status === 'healthy' ? '状态稳定' : status === 'warning' ? '需要关注' : status === 'critical' ? '建议处理' : '状态评估中';
    var st = el('dao-health-status'); if (st) st.textContent = score === null ? word : word + ' · ' + score + '分';
    var exp = el('dao-health-explanation'); if (exp) { exp.textContent = daoExplanation(status, score, ml); exp.hidden = false; }
    drawDaoRing(score === null ? 0 : score);
    var sc = el('dao-ring-score'); if (sc) sc.textContent = score === null ? '--' : String(score);
    setDaoFigures(d);
    renderHeartbeat(d.regulator_heartbeat, ml);
    renderGuidance(d, ml);
  } catch (e) {
    if ((e && e.name === 'AbortError') || /外部取消/.test(String(e && e.message))) return;
    // A refusal stays a refusal: asking again only repeats it.
    if (isAdminOnlyRefusal(e)) { _daoRetryCount = 0; showDaoOperatorOnly(); return; }
    if (_daoRetryCount < 3) {
      _daoRetryCount++;
      if (SidecarHealthMonitor.isIndexing()) showIndexingHint();
      tabWork.daoRetryTimer = setTimeout(loadDaoMetrics, 2000 * Math.pow(2, _daoRetryCount - 1));
      return;
    }
    _daoRetryCount = 0;
    var reason = (e && e.status === 503) || SidecarHealthMonitor.lockBusy ? '后台合成中，请稍后刷新'
      : !SidecarHealthMonitor.isReachable() ? 'QVZ 服务未启动'
      : SidecarHealthMonitor.isIndexing() ? '索引耗时较长，请稍后手动刷新'
      : (e && e.message) || '未知错误';
    showDaoFailure(reason);
  } finally {
    if (tabWork.daoAbortController === controller && controller.signal.aborted) { tabWork.daoAbortController = null; }
  }
}

function bindMaintenanceButtons() {
  if (_maintenanceBound) return;
  _maintenanceBound = true;
  var result = function (text, isError) {
    var r = el('health-action-result');
    if (!r) return;
    r.textContent = text;
    r.style.color = isError ? 'var(--cinnabar)' : '';
  };
  var reencode = el('btn-health-reencode');
  if (reencode) reencode.addEventListener('click', async function () {
    var ok = await showConfirm('重新编码会用当前编码器重算全部记忆的洛书坐标与八卦，可能持续数分钟，期间检索质量可能短暂波动。\n\n若没有更换过模型或编码器，重算结果不会变化；使用语义编码（ML）时，结构评分也不会因此改变。\n\n确定继续？', '重新编码');
    if (!ok) return;
    result('正在启动重新编码任务...');
    callView('startReclassifyBagua');
  });
  var archive = el('btn-health-archive');
  if (archive) archive.addEventListener('click', async function () {
    var ok = await showConfirm('归档会把“已过期”的记忆移出检索范围（可在归档中恢复），不会删除原始内容。确定继续？', '归档过期记忆');
    if (!ok) return;
    result('正在归档过期记忆...');
    try {
      var resp = await fetchWithTimeout(API_BASE + '/v1/memories/archive-expired', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' }, 60000);
      var data = await resp.json();
      if (data && data.success === false) throw new Error(data.message || data.error || '归档失败');
      var n = Number(data && data.archived) || 0;
      result('已归档 ' + n + ' 条过期记忆。');
      showToast('已归档 ' + n + ' 条过期记忆', 'success', 4000);
      loadDaoMetrics();
    } catch (e) {
      result('归档失败：' + (e && e.message ? e.message : String(e)), true);
    }
  });
  var backup = el('btn-health-backup');
  if (backup) backup.addEventListener('click', function () {
    result('正在准备备份文件...');
    callView('backupMemories');
  });
}

async function loadAssociationStats(retryLeft) {
  var status = el('association-dashboard-status'), detail = el('association-dashboard-detail'), recentEl = el('association-recent-list');
  var set = function (id, v) { var e = el(id); if (e) e.textContent = v; };
  try {
    await syncSidecarApiBase();
    var data = null;
    var refused = false;
    try {
      var resp = await fetchWithTimeout(API_BASE + '/v1/feedback/association-activity', { headers: { Accept: 'application/json' } }, 10000);
      data = await resp.json();
    } catch (e) { data = null; refused = isAdminOnlyRefusal(e); }
    if (refused) {
      if (status) status.textContent = '仅管理员';
      if (detail) detail.textContent = '联想执行统计是全库数据：' + ADMIN_ONLY_TEXT;
      return;
    }
    if (!data || typeof data !== 'object') {
      if (status) status.textContent = '暂不可用';
      if (detail) detail.textContent = '联想执行状态暂不可用，请确认 QVZ 服务运行后重试';
      return;
    }
    var total = Number(data.total_executions) || 0;
    set('association-execution-count', fmtNum(total));
    set('association-avg-candidates', total > 0 ? fixed(data.avg_candidates, 1) : '--');
    set('association-dual-path-rate', total > 0 ? Math.round((Number(data.both_count) || 0) / total * 100) + '%' : '--');
    set('association-last-execution', Number(data.last_execution_ms) > 0 ? new Date(Number(data.last_execution_ms)).toLocaleString('zh-CN') : '--');
    var recent = Array.isArray(data.recent) ? data.recent.slice(-5).reverse() : [];
    if (recentEl) recentEl.innerHTML = recent.length ? '<div class="md-section-title">最近联想：为什么会找到这些记忆</div>' + recent.map(function (r) {
      var f = Number(r.fast_hits) || 0, dp = Number(r.deep_hits) || 0;
      var why = f > 0 && dp > 0 ? '同时被关键词和语义两种方式找到，可信度最高' : f > 0 ? '被关键词快速检索命中' : dp > 0 ? '被语义相似度检索找到' : '检索执行完成，未找到强匹配记忆';
      return '<div class="af-item"><span class="af-time">' + htmlescape(r.timestamp_ms ? new Date(Number(r.timestamp_ms)).toLocaleString('zh-CN') : '--') + '</span><span>' +
        htmlescape(why) + ' · 融合候选 ' + htmlescape(String(Number(r.total_candidates) || 0)) + ' 条</span></div>';
    }).join('') : '';
    if (total === 0) { if (status) status.textContent = '等待执行'; if (detail) detail.textContent = '在「全部记忆」中检索一次后，这里会显示联想执行情况。'; }
    else { if (status) status.textContent = '实时观测'; if (detail) detail.textContent = '联想执行活动为观测指标，不改变默认检索排序。'; }
  } catch (e) {
    if (status) status.textContent = '暂不可用';
    if (detail) detail.textContent = '联想统计暂不可用，请确认 QVZ 服务运行后点击刷新重试';
  }
}

async function loadEvolutionTimeline() {
  var box = el('evolution-timeline');
  if (!box) return;
  if (_timelineController) _timelineController.abort();
  var controller = new AbortController();
  _timelineController = controller;
  // A reload keeps the events shown until the new ones arrive, so that the
  // list does not blink away under the reader's pointer.
  if (!box.querySelector('.evolution-event')) box.innerHTML = '<div class="timeline-loading">正在加载演化事件...</div>';
  try {
    await syncSidecarApiBase();
    var resp = await fetchWithTimeout(API_BASE + '/v1/audit-trail?limit=10', { signal: controller.signal }, 10000);
    var data = await resp.json();
    var events = (Array.isArray(data && data.events) ? data.events : []).slice().sort(function (a, b) { return (Number(b.timestamp_ms) || 0) - (Number(a.timestamp_ms) || 0); });
    if (!events.length) { box.innerHTML = '<div class="timeline-loading">暂无演化事件。</div>'; return; }
    // An event opens the first of its memories that still exists; one whose
    // memories are all gone says so and does not look openable.
    var named = [];
    events.forEach(function (ev) { (Array.isArray(ev.affected_memory_ids) ? ev.affected_memory_ids : []).forEach(function (id) { named.push(String(id)); }); });
    var present = named.length ? await callView('presentMemoryIds', named) : null;
    if (controller.signal.aborted) return;
    box.innerHTML = events.map(function (ev) {
      var type = ev.event_type || 'audit';
      var meta = EVOLUTION_TYPES[type] ||
        [Object.prototype.hasOwnProperty.call(AUDIT_EVENT_LABELS, type) ? AUDIT_EVENT_LABELS[type] : type, 'icon-audit', 'audit'];
      var ids = (Array.isArray(ev.affected_memory_ids) ? ev.affected_memory_ids : []).map(String);
      var live = present ? ids.filter(function (id) { return present.has(id); }) : ids;
      var gone = ids.length > 0 && !live.length;
      return '<div class="evolution-event ' + meta[2] + (gone ? ' gone' : '') + '"' + (live.length ? openMemoryAttrs(live[0]) : '') + '><div><span class="ev-time">' + htmlescape(ev.timestamp_ms ? new Date(Number(ev.timestamp_ms)).toLocaleString('zh-CN') : '--') +
        '</span><span class="ev-type">' + iconImg(meta[1]) + htmlescape(meta[0]) + '</span></div><div>' + htmlescape(ev.description || ev.reason || '') +
        (gone ? '<span class="ev-gone">（相关记忆已删除）</span>' : '') + '</div></div>';
    }).join('');
    bindAllActions(box);
  } catch (e) {
    if (e && e.name === 'AbortError') return;
    if (isAdminOnlyRefusal(e)) { box.innerHTML = '<div class="timeline-loading operator-only">演化时间线来自全库审计日志：' + ADMIN_ONLY_TEXT + '</div>'; return; }
    if (isTokenRequiredError(e)) { box.innerHTML = tokenRequiredHtml('演化时间线'); bindAllActions(box); return; }
    box.innerHTML = '<div class="timeline-loading">演化时间线加载失败：' + htmlescape((e && e.message) || '服务暂不可用') +
      ' <button type="button" class="btn btn-sm btn-outline" data-action="loadEvolutionTimeline">重试</button></div>';
    bindAllActions(box);
  } finally {
    if (_timelineController === controller) _timelineController = null;
  }
}

function isAdvancedPanelOpen() { var d = el('home-advanced-details'); return !!(d && d.open); }
function initAdvancedDetails() {
  var d = el('home-advanced-details');
  if (!d) return;
  d.addEventListener('toggle', function () {
    if (d.open && !_timelineLoadedOnce) { _timelineLoadedOnce = true; loadEvolutionTimeline(); }
  });
}

function applyScenario(card, announce) {
  var key = card.getAttribute('data-scenario');
  var meta = PRESET_SCENARIOS[key];
  document.querySelectorAll('#preset-scenario-grid .preset-scenario-card').forEach(function (c) { c.classList.remove('selected', 'active'); });
  card.classList.add('selected', 'active');
  if (!announce) return;
  safeLocalStorageSetItem('qvz-selected-scenario', key);
  var info = el('preset-scenario-info');
  if (info && meta) info.textContent = '已选择「' + meta[0] + '」：' + meta[1] + '。已记住你的偏好。';
  if (meta) showToast('已选择「' + meta[0] + '」场景偏好', 'success', 2500);
}
function selectPresetScenario(card) {
  if (!card || !card.getAttribute) return;
  applyScenario(card, true);
}
function restoreSelectedScenario() {
  if (_scenarioRestored) return;
  _scenarioRestored = true;
  var key = safeLocalStorageGetItem('qvz-selected-scenario') || 'coding-helper';
  var card = document.querySelector('#preset-scenario-grid .preset-scenario-card[data-scenario="' + (PRESET_SCENARIOS[key] ? key : 'coding-helper') + '"]');
  if (card) applyScenario(card, false);
}

async function encodeTextToLuoshu() {
  var input = el('luoshu-encode-input'), err = el('luoshu-encode-error'), btn = el('btn-luoshu-encode');
  var text = input ? input.value.trim() : '';
  if (err) err.textContent = '';
  if (!text) { if (err) err.textContent = '请输入要编码的文本'; return; }
  if (btn) { btn.disabled = true; btn.textContent = '编码中...'; }
  try {
    var resp = await fetchWithTimeout(API_BASE + '/v1/encode', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ text: text }) }, 30000);
    var data = await resp.json();
    var vec = data && Array.isArray(data.luoshu_vector) ? data.luoshu_vector : [];
    if (vec.length < 9) throw new Error('返回的向量格式无效');
    var grid = el('luoshu-vector-grid');
    if (grid) grid.innerHTML = LUOSHU_NUMBERS.map(function (n, i) {
      var v = typeof vec[i] === 'number' ? vec[i].toFixed(4) : '--';
      return '<div title="位 ' + n + '"><span>位 ' + n + '<br>' + htmlescape(v) + '</span></div>';
    }).join('');
    var set = function (id, v) { var e = el(id); if (e) e.textContent = v; };
    set('luoshu-bagua-index', data.bagua_index === undefined || data.bagua_index === null ? '--' : String(data.bagua_index));
    set('luoshu-bagua-category', data.bagua_category === undefined || data.bagua_category === null ? '--' : String(data.bagua_category));
    set('luoshu-center-value', fixed(data.center_value, 4));
    set('luoshu-topological-depth', fixed(data.topological_depth, 4));
  } catch (e) {
    if (err) err.textContent = '编码失败: ' + (e && e.message ? e.message : String(e));
  } finally {
    if (btn) { btn.disabled = false; btn.textContent = '编码'; }
  }
}

expose({
  loadDaoMetrics: loadDaoMetrics, loadAssociationStats: loadAssociationStats, loadEvolutionTimeline: loadEvolutionTimeline,
  showDaoOperatorOnly: showDaoOperatorOnly,
  selectPresetScenario: selectPresetScenario, restoreSelectedScenario: restoreSelectedScenario,
  encodeTextToLuoshu: encodeTextToLuoshu, isAdvancedPanelOpen: isAdvancedPanelOpen, initAdvancedDetails: initAdvancedDetails,
  bindMaintenanceButtons: bindMaintenanceButtons, drawDaoRing: drawDaoRing
});
