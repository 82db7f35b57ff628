/* ---- Overview data of the home tab: health reports, system information,
   decision log, onboarding blocks, project name maps ---- */
var dashboardAbortController = null;
var _dashboardRetryCount = 0;
var _DASHBOARD_MAX_RETRIES = 3;
var _manualRefreshRunning = false;
var DEFAULT_DATA_DIR_TEXT = '~/.kestrix-recall/global/data/';

var AUDIT_EVENT_LABELS = {
  synthesis_created: '合成创建', memory_deleted: '记忆删除', memory_isolated: '记忆隔离', decay_rate_changed: '衰减调整',
  synthesis_threshold_changed: '阈值调整', gc_cleanup: 'GC 清理', regulation_applied: '调节执行', feedback_processed: '反馈处理',
  comprehensive_rebalance: '综合再平衡', retrieval_weights_adjusted: '权重调整', retrieval_executed: '联想检索',
  reencoding_suggested: '重编码建议', catastrophic_event: '灾难事件', chronic_degradation: '慢性恶化',
  regulator_frozen: '调节器冻结', regulator_unfrozen: '调节器解冻', trust_anchor_created: '锚点创建',
  trust_anchor_published: '锚点发布', dual_confirmation_requested: '双人确认请求', dual_confirmation_granted: '双人确认通过',
  dual_confirmation_denied: '双人确认拒绝', memory_archived: '记忆归档', memory_unarchived: '记忆恢复',
  memory_purged: '归档清除', association_confirmed: '联想确认'
};

function iconImg(name, cls) {
  return '<img src="/assets/icons/' + name + '.svg" alt="" class="' + (cls || 'inline-icon') + '">';
}

async function fetchJsonSettled(url, options, timeout) {
  try {
    var resp = await fetchWithTimeout(url, options, timeout);
    return { ok: true, data: await resp.json() };
  } catch (e) {
    return { ok: false, error: e };
  }
}

async function fetchHealthReports(signal, timeout) {
  var opts = signal ? { signal: signal } : {};
  var results = await Promise.all([
    fetchSystemHealth({ signal: signal, shared: true }, timeout).then(function (data) { return { ok: true, data: data }; }, function (e) { return { ok: false, error: e }; }),
    fetchJsonSettled(API_BASE + '/v1/health/detailed', opts, timeout),
    fetchJsonSettled(API_BASE + '/v1/health/dao_metrics', opts, timeout)
  ]);
  return results;
}

function showDashboardError(html) {
  var box = el('dashboard-error');
  if (!box) return;
  box.innerHTML = html;
  box.hidden = false;
  bindAllActions(box);
}
function closeParentError() {
  var box = el('dashboard-error');
  if (!box) return;
  box.hidden = true;
  box.innerHTML = '';
}

async function loadDashboard() {
  await syncSidecarApiBase();
  var overlay = el('dashboard-loading');
  if (!overlay) return;
  if (dashboardAbortController) dashboardAbortController.abort();
  var controller = new AbortController();
  dashboardAbortController = controller;
  clearTimeout(tabWork.dashboardRetryTimer);
  tabWork.dashboardRetryTimer = null;
  overlay.classList.remove('hidden');
  closeParentError();
  try {
    if (SidecarHealthMonitor.lockBusy) {
      renderDashboard(null, null, null);
      scheduleLockBusyRetry();
      return;
    }
    var results = await fetchHealthReports(controller.signal, 10000);
    if (controller.signal.aborted) return;
    var sys = results[0].ok ? results[0].data : null;
    var detailed = results[1].ok ? results[1].data : null;
    var metrics = results[2].ok ? results[2].data : null;
    var refusedAll = results.every(function (r) { return !r.ok && isAdminOnlyRefusal(r.error); });
    if (refusedAll) {
      // Token mode: the technical details are the whole store's and the
      // operator's; the panels say so in words and nothing is asked again.
      _dashboardRetryCount = 0;
      runHook('showDaoOperatorOnly', function () { return callView('showDaoOperatorOnly'); });
      var health = el('sys-health-status');
      if (health) health.innerHTML = '<span class="badge info">仅管理员</span>';
      runHook('loadAuditLog', loadAuditLog);
      runHook('loadAssociationStats', function () { return callView('loadAssociationStats'); });
      runHook('loadEvolutionTimeline', function () { return callView('loadEvolutionTimeline'); });
      runHook('applyOnboardingState', applyOnboardingState);
      return;
    }
    if (!sys && !metrics) {
      var timedOut = results.filter(function (r) { return !r.ok && r.error && r.error.name === 'SidecarTimeoutError'; })[0];
      if (timedOut) throw timedOut.error;
      var aborted = results.some(function (r) { return !r.ok && r.error && r.error.name === 'AbortError'; });
      if (aborted && controller.signal.aborted) return;
      throw new Error('无法连接到 API 服务，请确认 Kestrix Recall 服务已启动 (' + API_BASE + ')');
    }
    var scroll = window.scrollY;
    renderDashboard(sys, detailed, metrics);
    updateStatusBar(true);
    window.scrollTo(0, scroll);
    _dashboardRetryCount = 0;
    closeParentError();
    runHook('loadEvolutionTimeline', function () { return callView('loadEvolutionTimeline'); });
    runHook('fetchBackendVersion', fetchBackendVersion);
    runHook('restoreSelectedScenario', function () { return callView('restoreSelectedScenario'); });
    runHook('applyOnboardingState', applyOnboardingState);
  } catch (e) {
    if (e && e.name === 'AbortError' && controller.signal.aborted) return;
    if (e && e.name === 'SidecarTimeoutError') {
      _dashboardRetryCount = 0;
      showDashboardError(iconImg('icon-clock') + ' 请求超时，请检查网络连接后重试 <button type="button" class="btn btn-sm btn-outline" data-action="manualRefreshDashboard">重试</button>');
    } else if (SidecarHealthMonitor.isIndexing() && _dashboardRetryCount < _DASHBOARD_MAX_RETRIES) {
      _dashboardRetryCount++;
      showDashboardError('QVZ 服务正在索引代码库，仪表盘数据稍后自动加载...');
      tabWork.dashboardRetryTimer = setTimeout(function () { loadDashboard(); }, 2000 * Math.pow(2, _dashboardRetryCount - 1));
    } else {
      _dashboardRetryCount = 0;
      // Nothing is indexing here: the failure itself is what the user sees.
      showDashboardError(iconImg('icon-warning') + ' ' + htmlescape(e && e.message) +
        ' <button type="button" class="btn btn-sm btn-outline" data-action="manualRefreshDashboard">立即刷新</button>' +
        ' <button type="button" class="btn btn-sm btn-ghost" data-action="closeParentError">关闭</button>');
      if (!SidecarHealthMonitor.isReachable()) {
        updateStatusBar(false);
        callView('setSysStatusFloatDegraded', '不可用');
      }
    }
  } finally {
    overlay.classList.add('hidden');
    if (dashboardAbortController === controller && controller.signal.aborted) dashboardAbortController = null;
  }
}

function renderDashboard(sys, detailed, metricsReport) {
  document.body.classList.remove('degraded-mode');
  var degraded = !sys && SidecarHealthMonitor.lockBusy;
  var title = document.querySelector('.dao-metrics-panel .card-title');
  var existing = document.querySelector('.dao-degraded-badge');
  if (degraded) {
    document.body.classList.add('degraded-mode');
    if (!existing && title) {
      var b = document.createElement('span');
      b.className = 'dao-degraded-badge';
      b.textContent = '合成中';
      title.appendChild(b);
    }
  } else if (existing) {
    existing.remove();
  }
  var metrics = (sys && sys.dao_metrics) || (metricsReport && metricsReport.data) || null;
  var health = el('sys-health-status');
  if (health) {
    if (!metricsReport) health.innerHTML = '<span class="badge warning">部分数据暂不可用</span>';
    else {
      var score = Number(metrics && metrics.dao_isomorphism_score) || 0;
      health.innerHTML = score >= 0.5 ? '<span class="badge healthy">正常运行</span>'
        : score >= 0.3 ? '<span class="badge warning">需关注</span>' : '<span class="badge critical">待优化</span>';
    }
  }
  var dir = (sys && sys.data_directory) || DEFAULT_DATA_DIR_TEXT;
  ['sys-data-dir', 'sys-data-dir-settings'].forEach(function (id) { var e = el(id); if (e) e.textContent = dir; });
  var mode = el('sys-mode');
  if (mode) mode.innerHTML = statusBadge((sys && sys.system_mode) || 'unknown');
  runHook('loadMemoryStats', loadMemoryStats);
  runHook('loadAuditLog', loadAuditLog);
  runHook('loadAssociationStats', function () { return callView('loadAssociationStats'); });
}

function scheduleLockBusyRetry() {
  var attempt = 0;
  var timer = null;
  var cancel = function () { clearTimeout(timer); document.removeEventListener('visibilitychange', onHidden); window.removeEventListener('pagehide', cancel); };
  var onHidden = function () { if (document.visibilityState === 'hidden') cancel(); };
  document.addEventListener('visibilitychange', onHidden);
  window.addEventListener('pagehide', cancel);
  var next = function () {
    if (attempt >= 3) { cancel(); return; }
    var delay = 2000 * Math.pow(2, attempt);
    attempt++;
    timer = setTimeout(async function () {
      var results = await fetchHealthReports(null, 8000);
      var arrived = results.map(function (r) { return r.ok ? r.data : null; });
      if (!arrived[0] && !arrived[2]) { next(); return; }
      cancel();
      var badge = document.querySelector('.dao-degraded-badge');
      if (badge) badge.remove();
      renderDashboard(arrived[0], arrived[1], arrived[2]);
    }, delay);
  };
  next();
}

async function manualRefreshDashboard() {
  if (_manualRefreshRunning) return;
  _manualRefreshRunning = true;
  _dashboardRetryCount = 0;
  try {
    await new Promise(function (r) { setTimeout(r, 50); });
    await loadDashboard();
  } finally { _manualRefreshRunning = false; }
}

async function applyOnboardingState() {
  var setupComplete = false;
  try {
    var state = await postMessageToParent('qvz-get-wizard-state', {}, 5000);
    setupComplete = !!(state && state.setup_complete);
  } catch (e) { setupComplete = false; }
  // The caller's own count, which the home brings (the health report is
  // the whole store's, and the operator's in token mode). Unknown (a failed
  // read) is not empty: the quick start stays hidden.
  var total = window._homeStats ? Number(window._homeStats.total_memories) : NaN;
  if (isNaN(total) && !tokenModeActive()) {
    try {
      var sys = await fetchSystemHealth({ shared: true }, 5000);
      total = Number(sys && sys.memory_stats && sys.memory_stats.total_memories);
    } catch (e) { total = NaN; }
  }
  var setup = el('setup-steps-section');
  var quick = el('quickstart-wizard');
  if (!setupComplete) { if (setup) setup.hidden = false; }
  else if (setup) setup.hidden = true;
  // An empty store gets the quick start right under the welcome line that
  // sends the user to it, whether or not the desktop set-up ran (a browser
  // has none to run); a walk under way keeps it after its own first write.
  if (!quick) return;
  if (total === 0) quick.hidden = false;
  else if (!quick.querySelector('.wizard-step.completed')) quick.hidden = true;
}

function formatBytes(n) {
  n = Number(n) || 0;
  if (n > 1048576) return (n / 1048576).toFixed(1) + ' MB';
  if (n > 1024) return (n / 1024).toFixed(1) + ' KB';
  return n + ' B';
}

async function loadMemoryStats() {
  try {
    var resp = await fetchWithTimeout(API_BASE + '/v1/memories/stats', {}, 10000);
    var s = await resp.json();
    var size = el('sys-storage-size'); if (size) size.textContent = formatBytes(s.storage_size_bytes);
    var types = el('sys-type-count'); if (types) types.textContent = String(Object.keys(s.by_type || {}).length);
    var projects = el('sys-project-count'); if (projects) projects.textContent = String(Object.keys(s.by_project || {}).length);
  } catch (e) {
    console.log('[QVZ] 记忆统计加载失败:', e);
  }
}

async function loadAuditLog() {
  var body = el('audit-log-body');
  if (!body) return;
  try {
    var resp = await fetchWithTimeout(API_BASE + '/v1/audit-trail?limit=5', {}, 10000);
    var data = await resp.json();
    var events = Array.isArray(data && data.events) ? data.events : [];
    if (!events.length) { body.innerHTML = '<tr><td colspan="3">暂无决策日志</td></tr>'; return; }
    body.innerHTML = events.map(function (ev) {
      var t = ev.timestamp_ms ? new Date(Number(ev.timestamp_ms)).toLocaleString('zh-CN') : '--';
      var label = Object.prototype.hasOwnProperty.call(AUDIT_EVENT_LABELS, ev.event_type) ? AUDIT_EVENT_LABELS[ev.event_type] : (ev.event_type || '');
      var desc = ev.description ? String(ev.description) : '';
      desc = previewText(desc, 50);
      return '<tr><td style="white-space:nowrap">' + htmlescape(t) + '</td><td><span class="badge info">' + htmlescape(label) +
        '</span></td><td>' + htmlescape(desc) + '</td></tr>';
    }).join('');
  } catch (e) {
    var msg = String(e && e.message || '');
    if (isAdminOnlyRefusal(e)) {
      body.innerHTML = '<tr><td colspan="3">决策日志是全库数据：' + ADMIN_ONLY_TEXT + '</td></tr>';
    } else if (/lock_busy|503|Service Unavailable/.test(msg) || (e && e.status === 503)) {
      body.innerHTML = '<tr><td colspan="3">' + iconImg('icon-clock') + '后台合成中，日志稍后自动加载</td></tr>';
    } else {
      body.innerHTML = '<tr><td colspan="3">审计日志加载失败</td></tr>';
    }
  }
}

/* ---- Readable project names ---- */
window._projectMap = window._projectMap || {};
window._projectNameToPath = window._projectNameToPath || {};
function getProjectDisplayName(project) {
  var p = project === null || project === undefined ? '' : String(project);
  if (!p || p === '_global_') return '全局记忆';
  if (p.indexOf('lme_') === 0) return '基准测试数据';
  if (p.indexOf('diag_') === 0) return '诊断数据';
  var rec = window._projectMap && window._projectMap[p];
  if (rec && rec.display_name) return rec.display_name;
  return p;
}
function getProjectCanonicalPath(project) {
  var p = project === null || project === undefined ? '' : String(project);
  if (!p || p === '_global_') return undefined;
  var rec = (window._projectMap && window._projectMap[p]) || (window._projectNameToPath && window._projectNameToPath[p]);
  return rec && rec.canonical_path ? rec.canonical_path : undefined;
}
function publishProjectMaps(map, nameMap) {
  window._projectMap = map;
  window._projectNameToPath = nameMap;
}
async function loadProjectsMap() {
  try {
    var raw = sessionStorage.getItem('_projectMap_cache');
    if (raw) {
      var cached = JSON.parse(raw);
      if (cached && Date.now() - Number(cached.timestamp) < 60000 && Array.isArray(cached.map) && Array.isArray(cached.nameMap)) {
        publishProjectMaps(Object.fromEntries(cached.map), Object.fromEntries(cached.nameMap));
        return;
      }
    }
  } catch (e) { /* unreadable cache: ask the server */ }
  try {
    var resp = await fetchWithTimeout(API_BASE + '/api/projects/list', {}, 10000);
    var data = await resp.json();
    var map = {}, nameMap = {};
    (Array.isArray(data && data.projects) ? data.projects : []).forEach(function (p) {
      if (!p || !p.fingerprint) return;
      map[p.fingerprint] = p;
      [p.display_name, p.auto_name].forEach(function (name) {
        if (!name) return;
        var prev = nameMap[name];
        // A project with its own meta file is the trusted owner of a shared name.
        if (!prev || (p.has_meta && !prev.has_meta)) nameMap[name] = p;
      });
    });
    publishProjectMaps(map, nameMap);
    try {
      sessionStorage.setItem('_projectMap_cache', JSON.stringify({ timestamp: Date.now(), map: Object.entries(map), nameMap: Object.entries(nameMap) }));
    } catch (e) { /* storage full: the maps still work */ }
  } catch (e) {
    console.warn('[QVZ] 项目列表加载失败，项目名将显示为指纹:', e);
  }
}
async function loadProjectInfo() {
  try {
    var resp = await fetchWithTimeout(API_BASE + '/api/project/info', {}, 10000);
    var info = await resp.json();
    window._currentProjectInfo = info;
    var set = function (id, v) { var e = el(id); if (e) e.textContent = v ? String(v) : '--'; };
    set('project-fingerprint', info.fingerprint);
    set('project-canonical-path', info.canonical_path || info.src_dir);
    set('project-display-name', info.display_name || info.auto_name);
  } catch (e) {
    console.log('[QVZ] 项目信息加载失败:', e);
  }
}

function filterMemoriesByType(type) {
  var chip = Array.prototype.filter.call(document.querySelectorAll('.memory-filter-tag[data-filter-type]'), function (c) {
    return c.getAttribute('data-filter-type') === String(type);
  })[0];
  if (chip) chip.click();
  else {
    callView('setMemoryTypeFilter', String(type));
    callView('debouncedMemorySearch');
  }
  return switchTab('memory-search');
}

function openHomeMemory(id) { return callView('openMemoryDetail', String(id)); }

expose({
  loadDashboard: loadDashboard, renderDashboard: renderDashboard, scheduleLockBusyRetry: scheduleLockBusyRetry,
  manualRefreshDashboard: manualRefreshDashboard, applyOnboardingState: applyOnboardingState, loadMemoryStats: loadMemoryStats,
  loadAuditLog: loadAuditLog, getProjectDisplayName: getProjectDisplayName, getProjectCanonicalPath: getProjectCanonicalPath,
  loadProjectsMap: loadProjectsMap, loadProjectInfo: loadProjectInfo, filterMemoriesByType: filterMemoriesByType,
  closeParentError: closeParentError, openHomeMemory: openHomeMemory,
  resetDashboardRetryCount: function () { _dashboardRetryCount = 0; },
  __getDashboardAbortController: function () { return dashboardAbortController; }
});
