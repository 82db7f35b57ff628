/* ---- Server health monitor, status bar and service start ---- */
var START_EXEMPT_ACTIONS = ['handleStartServiceClick', 'openStartServiceModal', 'closeStartServiceModal'];
var _startController = null;
var _startInProgress = false;
var _broadcastTimer = null;
var _lastHealthDataDir = '';
// When the server started, from the uptime its /health reports (by this
// page's clock); null until it has answered.
var _serverStartedAt = null;
function serverUptimeText() {
  return _serverStartedAt === null ? '--' : formatUptime((Date.now() - _serverStartedAt) / 1000);
}
var _proxyCheck = null;

function setBanner(visible, text) {
  var banner = document.getElementById('sidecar-down-banner');
  if (!banner) return;
  // While the desktop finds no server of the user's, that banner says why;
  // offering to start a service here would only repeat the failed start.
  var trust = document.getElementById('server-trust-banner');
  if (trust && !trust.hidden) visible = false;
  banner.hidden = !visible;
  if (text) {
    var t = banner.querySelector('.banner-text');
    if (t) t.textContent = text;
  }
}

var SidecarHealthMonitor = {
  reachable: false,
  pollTimer: null,
  pollInterval: 10000,
  inFlight: false,
  serverStatus: 'unknown',
  failCount: 0,
  failThreshold: 2,
  backoffStep: 0,
  maxBackoff: 60000,
  lockBusy: false,
  timeSkewWarned: false,
  running: false,
  seenDown: false,

  get online() { return this.reachable; },
  get isRunning() { return this.pollTimer !== null; },
  get intervalId() { return this.pollTimer; },
  isReachable: function () { return this.reachable; },
  getSidecarStatus: function () { return this.serverStatus; },
  // A server still loading its store is not ready either.
  isIndexing: function () { return this.serverStatus === 'starting' || this.serverStatus === 'indexing' || this.serverStatus === 'loading'; },

  start: function () {
    if (this.pollTimer !== null || this.running) return;
    this.running = true;
    setBanner(true);
    var self = this;
    this.check().then(function () { self.schedule(); });
  },
  stop: function () {
    this.running = false;
    if (this.pollTimer !== null) clearTimeout(this.pollTimer);
    this.pollTimer = null;
  },
  delay: function () {
    if (this.reachable) return this.pollInterval;
    return Math.min(10000 * Math.pow(2, this.backoffStep), this.maxBackoff);
  },
  schedule: function () {
    if (!this.running) return;
    var self = this;
    if (this.pollTimer !== null) clearTimeout(this.pollTimer);
    this.pollTimer = setTimeout(function () {
      self.pollTimer = null;
      if (!self.running) return;
      self.check().then(function () { self.schedule(); });
    }, this.delay());
  },
  threshold: function () { return this.isIndexing() ? 5 : 2; },

  check: async function () {
    if (this.inFlight) return this.reachable;
    this.inFlight = true;
    _pendingBackgroundCount++;
    try {
      await syncSidecarApiBase();
      var resp = await fetchWithTimeout(API_BASE + '/health', {}, 8000);
      var body = await resp.json();
      if (!body || typeof body !== 'object') throw new Error('invalid health body');
      var prevStatus = this.serverStatus;
      var st = body.status;
      this.serverStatus = (st === 'starting' || st === 'indexing' || st === 'loading' || st === 'running') ? st : 'running';
      if (typeof body.data_dir === 'string' && body.data_dir) _lastHealthDataDir = body.data_dir;
      var upSeconds = Number(body.uptime_seconds);
      if (isFinite(upSeconds) && upSeconds >= 0) _serverStartedAt = Date.now() - upSeconds * 1000;
      var busy = body.lock_busy === true;
      var busyChanged = busy !== this.lockBusy;
      this.lockBusy = busy;
      this.failCount = 0;
      var wasReachable = this.reachable;
      this.setReachable(true);
      if (busyChanged && wasReachable) broadcast(true);
      this.checkClockSkew(resp);
      if ((prevStatus === 'starting' || prevStatus === 'indexing' || prevStatus === 'loading') && this.serverStatus === 'running' && this.reachable) broadcast(true);
      else if (wasReachable) updateStatusBar(true);
    } catch (e) {
      this.failCount++;
      var indexing = this.isIndexing();
      var threshold = this.threshold();
      if (this.failCount < threshold) {
        console.warn('健康检查失败 ' + this.failCount + '/' + threshold + (indexing ? '（索引期容错）' : ''));
      } else if (indexing) {
        this.backoffStep = Math.min(5, this.backoffStep + 1);
        this.setReachable(false, true);
      } else {
        this.serverStatus = 'unknown';
        this.backoffStep = Math.min(5, this.backoffStep + 1);
        this.setReachable(false);
      }
    } finally {
      this.inFlight = false;
      _pendingBackgroundCount = Math.max(0, _pendingBackgroundCount - 1);
    }
    return this.reachable;
  },

  checkClockSkew: function (resp) {
    if (this.timeSkewWarned) return;
    var date = resp.headers && resp.headers.get ? resp.headers.get('Date') : null;
    if (!date) return;
    var t = Date.parse(date);
    if (isNaN(t)) return;
    var diff = Math.abs(Date.now() - t);
    if (diff > 300000) {
      this.timeSkewWarned = true;
      showToast('系统时间偏差约 ' + Math.round(diff / 60000) + ' 分钟，可能导致功能异常', 'warning', 6000);
    }
  },

  setReachable: function (reachable, indexingHint) {
    var changed = reachable !== this.reachable;
    this.reachable = reachable;
    if (reachable && changed) this.backoffStep = 0;
    if (!changed && !indexingHint) return;
    if (!reachable) this.seenDown = true;
    if (reachable) {
      setBanner(false);
      Array.prototype.forEach.call(document.querySelectorAll('[data-action]'), function (e) {
        if (!e.classList.contains('btn-disabled-api')) return;
        e.classList.remove('btn-disabled-api');
        e.removeAttribute('title');
        e.removeAttribute('aria-disabled');
      });
      // The first answer after the page opened finds the views loading
      // already (start-up loads them); a server that comes back reloads them.
      broadcast(true, this.seenDown === true);
      return;
    }
    if (indexingHint) {
      setBanner(true, 'QVZ 服务正在索引代码库，请稍候...');
      broadcast(false);
      return;
    }
    setBanner(true);
    detectProxyConfiguration().then(function (r) {
      if (SidecarHealthMonitor.reachable) return;
      setBanner(true, r.likelyProxy && r.reason ? 'QVZ 服务未运行 — ' + r.reason : 'QVZ 服务未运行，部分功能不可用');
    }).catch(function () { /* keep the text */ });
    disableActionsWhileDown();
    broadcast(false);
  }
};

function disableActionsWhileDown() {
  Array.prototype.forEach.call(document.querySelectorAll('[data-action]'), function (e) {
    if (START_EXEMPT_ACTIONS.indexOf(e.getAttribute('data-action')) !== -1) return;
    e.classList.add('btn-disabled-api');
    e.setAttribute('title', '服务未运行，请先启动 QVZ 服务');
    e.setAttribute('aria-disabled', 'true');
  });
}

function broadcast(online, reloadViews) {
  clearTimeout(_broadcastTimer);
  if (reloadViews === undefined) reloadViews = true;
  _broadcastTimer = setTimeout(function () {
    updateStatusBar(online);
    if (!reloadViews) {
      window.dispatchEvent(new CustomEvent('qvz:sidecar-state-change', {
        detail: { online: online, sidecarStatus: SidecarHealthMonitor.serverStatus, indexing: SidecarHealthMonitor.isIndexing(), timestamp: Date.now() }
      }));
      return;
    }
    var activeNav = document.querySelector('.navbar-nav button.active, .nav-item.active, [data-tab].active');
    var tab = (activeNav && activeNav.getAttribute('data-tab')) || 'dashboard';
    if (tab === 'dashboard') setTimeout(function () { callView('loadDashboard'); }, 500);
    else if (tab === 'settings') setTimeout(function () { callView('loadSettings'); }, 500);
    else if (tab === 'trust-center') setTimeout(function () { callView('loadTrustCenter'); }, 500);
    if (online) {
      setTimeout(function () { callView('loadDaoMetrics'); }, 800);
      setTimeout(function () { callView('loadEvolutionTimeline'); }, 900);
    }
    window.dispatchEvent(new CustomEvent('qvz:sidecar-state-change', {
      detail: { online: online, sidecarStatus: SidecarHealthMonitor.serverStatus, indexing: SidecarHealthMonitor.isIndexing(), timestamp: Date.now() }
    }));
  }, 300);
}

function setText(id, text) { var e = document.getElementById(id); if (e) e.textContent = text; }

function updateStatusBar(online) {
  var m = SidecarHealthMonitor;
  var row;
  if (online && m.isIndexing()) row = ['indexing', '索引中...', '#f39c12', 'QVZ 服务正在索引代码库，数据稍后自动加载', '索引中', 'badge badge-warning'];
  else if (online && m.lockBusy) row = ['lock-busy', '后台合成中...', '#9b59b6', '记忆系统正在执行后台合成，部分 API 暂时不可用，请稍候', '合成中', 'badge badge-purple'];
  else if (online) row = ['online', '运行中', '#2ecc71', 'QVZ 服务运行中', '在线', 'badge badge-success'];
  else row = ['offline', '已停止 / 不可达', '#c0392b', '点击启动 QVZ 服务', '离线', 'badge badge-danger'];
  var dot = document.getElementById('status-dot');
  if (dot) dot.className = 'status-dot ' + row[0];
  var text = document.getElementById('status-text');
  if (text) { text.textContent = row[1]; text.style.color = row[2]; text.title = row[3]; }
  var sdot = document.getElementById('system-status-dot');
  if (sdot) sdot.className = 'status-dot ' + row[0];
  setText('system-status-text', row[1]);
  var badge = document.getElementById('system-status-badge');
  if (badge) { badge.className = row[5]; badge.textContent = row[4]; }
  var version = 'v' + (window.__QVZ_VERSION__ || APP_VERSION);
  setText('status-version', version);
  setText('sys-version', version);
  // The folder the running server reports; a fixed guess would mislead
  // project-mode and custom data folders.
  setText('status-data-dir', _lastHealthDataDir || '--');
  var up = serverUptimeText();
  setText('status-uptime', up);
  setText('sys-uptime', up);
}

function detectProxyConfiguration() {
  if (_proxyCheck) return _proxyCheck;
  _proxyCheck = (async function () {
    var r = { likelyProxy: false, reason: '', online: navigator.onLine !== false, shell: IS_SHELL, details: [] };
    if (navigator.onLine === false) { r.reason = '浏览器处于离线状态'; return r; }
    if (IS_SHELL) {
      try {
        var cfg = await invokeWithTimeout(shellInvokeFn(), 'get_proxy_configuration', undefined, 3000);
        if (cfg && cfg.proxy_url) {
          r.likelyProxy = true;
          r.reason = '检测到系统代理: ' + cfg.proxy_url;
          r.details.push('代理类型: ' + (cfg.proxy_type || '未知'));
          return r;
        }
      } catch (e) { /* ignored */ }
    }
    var conn = navigator.connection;
    if (conn && conn.type === 'none') {
      r.likelyProxy = true;
      r.reason = '网络连接类型为 "none"，可能被代理拦截';
    }
    return r;
  })();
  return _proxyCheck;
}

function startServiceButton() {
  return document.getElementById('modal-btn-start-service') || document.querySelector('#sidecar-down-banner .banner-btn');
}
function restoreStartButton(btn) {
  if (!btn) return;
  btn.disabled = false;
  btn.textContent = '启动服务';
}
function hideStartModal() {
  var modal = document.getElementById('start-service-modal');
  if (!modal) return;
  modal.style.display = 'none';
  modal.hidden = true;
  modal.classList.remove('modal-visible');
}

async function handleStartServiceClick() {
  if (!IS_DESKTOP_EMBEDDED) {
    // In a browser the page came from a server; ask it whether it still
    // answers rather than assume so.
    var ok = await SidecarHealthMonitor.check();
    if (ok) {
      showToast('QVZ 服务已在运行中', 'success', 3000);
      setBanner(false);
      callView('loadDashboard');
    } else {
      showToast('QVZ 服务未运行，请在终端中启动 quillstack-server 后刷新页面', 'warning', 6000);
    }
    return;
  }
  var btn = startServiceButton();
  if (btn) { btn.disabled = true; btn.textContent = '正在启动...'; }
  if (_startInProgress) { restoreStartButton(btn); return; }
  _startController = new AbortController();
  _startInProgress = true;
  var m = SidecarHealthMonitor;
  try {
    await postMessageToParent('qvz-start-service', {}, 120000, _startController.signal);
    hideStartModal();
    setBanner(false);
    m.serverStatus = 'starting';
    m.setReachable(true);
    updateStatusBar(true);
    m.check();
  } catch (e) {
    restoreStartButton(btn);
    var text = errorText(e);
    var lockConflict = /\[E008:(port=\d+|noport)\]/.test(text);
    if (!lockConflict) {
      m.serverStatus = 'unknown';
      if (m.reachable) m.setReachable(false);
    }
    if (e && e.name === 'AbortError') {
      showToast('已取消启动服务', 'info');
    } else if (lockConflict) {
      showToast('已有 QVZ 实例在运行，正在自动复用...', 'info');
      reuseRunningInstance();
    } else {
      showToast('启动失败：' + text, 'error');
    }
  } finally {
    _startController = null;
    _startInProgress = false;
  }
}

function reuseRunningInstance() {
  var invoke = shellInvokeFn();
  if (!invoke) { showToast('已有 QVZ 实例在运行，但无法调用桌面端 API。请手动刷新页面。', 'warning'); return; }
  Promise.resolve().then(function () { return invoke('get_sidecar_status'); }).then(function (list) {
    var items = Array.isArray(list) ? list : (list ? [list] : []);
    var m = SidecarHealthMonitor;
    if (items.length) {
      var first = items[0] || {};
      m.serverStatus = 'running';
      m.setReachable(true);
      updateStatusBar(true);
      callView('loadDashboard');
      showToast('已复用现有 QVZ 实例（端口 ' + first.port + '）', 'success');
    } else {
      m.check();
      showToast('已有 QVZ 实例在运行，但桌面端未管理它。请刷新页面或查看信任中心。', 'info');
    }
  }, function () {
    showToast('已有 QVZ 实例在运行，但复用失败。请手动刷新页面。', 'warning');
  });
}

function openStartServiceModal() { return handleStartServiceClick(); }

function closeStartServiceModal() {
  if (_startInProgress && _startController) {
    _startController.abort();
    invokeWithTimeout(shellInvokeFn(), 'cancel_start_sidecar', undefined, 3000).catch(function () { /* ignored */ });
    SidecarHealthMonitor.serverStatus = 'unknown';
  }
  hideStartModal();
}

function handleOpenDataDirClick() {
  return postMessageToParent('qvz-open-data-dir', {}, 10000).catch(function (e) {
    console.log('[数据目录] 打开失败:', e);
  });
}

onReady(function bindStatusBarClicks() {
  var text = document.getElementById('status-text');
  if (text) text.addEventListener('click', function () {
    var dot = document.getElementById('status-dot');
    if (dot && dot.classList.contains('offline')) openStartServiceModal();
  });
  var dir = document.getElementById('status-data-dir');
  if (dir) dir.addEventListener('click', handleOpenDataDirClick);
  var startBtn = document.getElementById('modal-btn-start-service');
  if (startBtn) startBtn.addEventListener('click', handleStartServiceClick);
  var modal = document.getElementById('start-service-modal');
  var asking = false;
  if (modal) modal.addEventListener('click', async function (ev) {
    if (ev.target !== modal || asking) return;
    if (!_startInProgress) { closeStartServiceModal(); return; }
    asking = true;
    try { if (await showConfirm('启动正在进行中，确定要取消吗？')) closeStartServiceModal(); } finally { asking = false; }
  });
});

/* Desktop events (registered by start-up inside the shell). */
function eventPayload(ev) { return ev && ev.payload !== undefined ? ev.payload : (ev || {}); }
var DESKTOP_EVENT_HANDLERS = {
  'rules-write-completed': function (p) {
    var n = Number(p.written_count) || 0;
    if (n > 0) showToast('已为 ' + n + ' 个 AI 工具写入 QVZ 规则（v' + APP_VERSION + '）', 'success', 4000);
  },
  'rules-write-failed': function (p) {
    showToast((p.message || '规则文件写入失败') + '，AI 助手可能无法自动调用记忆工具', 'error', 8000);
  },
  'sidecar-start-progress': function (p) {
    if (!_startInProgress) return;
    var btn = document.getElementById('modal-btn-start-service');
    if (btn) btn.textContent = p.message || ('启动中... ' + p.progress + '%');
  },
  'sidecar-detected': function (p) {
    showToast('检测到已运行的 QVZ 服务（端口 ' + (p.port || '未知') + '）', 'success', 4000);
    SidecarHealthMonitor.failCount = 0; SidecarHealthMonitor.backoffStep = 0;
    SidecarHealthMonitor.check();
  },
  'sidecar-recovered': function () {
    showToast('QVZ 服务已自动恢复', 'success', 4000);
    SidecarHealthMonitor.failCount = 0; SidecarHealthMonitor.backoffStep = 0;
    SidecarHealthMonitor.check();
  },
  'sidecar-auto-starting': function (p) {
    _startInProgress = true;
    setBanner(false);
    showToast(p.message || '正在自动启动 QVZ 服务...', 'info', 3000);
    SidecarHealthMonitor.serverStatus = 'starting';
    updateStatusBar(false);
  },
  'sidecar-auto-started': function (p) {
    var m = SidecarHealthMonitor;
    _startInProgress = false;
    setBanner(false);
    showToast(p.message || 'QVZ 服务已自动启动', 'success', 3000);
    m.serverStatus = 'starting'; m.failCount = 0; m.backoffStep = 0;
    m.setReachable(true);
    updateStatusBar(true);
    m.check();
  },
  'sidecar-auto-start-failed': function (p) {
    var m = SidecarHealthMonitor;
    _startInProgress = false;
    setBanner(true);
    showToast((p.message || 'QVZ 服务自动启动失败，请手动启动') + (p.error ? '（原因：' + p.error + '）' : ''), 'error', 8000);
    m.serverStatus = 'unknown';
    if (m.reachable) m.setReachable(false);
  },
  'sidecar-crash': function (p) {
    var m = SidecarHealthMonitor;
    showToast(p.message || '服务异常，请手动重启', 'error', 8000);
    m.failCount = m.threshold(); m.backoffStep = 0;
    m.setReachable(false);
    updateStatusBar(false);
    setBanner(true);
  }
};
function registerDesktopEventListeners() {
  var listen = shellListenFn();
  if (!listen) { console.log('[QVZ] 桌面端事件接口不可用，未注册事件监听'); return; }
  Object.keys(DESKTOP_EVENT_HANDLERS).forEach(function (name) {
    try {
      var r = listen(name, function (ev) {
        try { DESKTOP_EVENT_HANDLERS[name](eventPayload(ev) || {}); } catch (e) { console.error('[QVZ] 事件处理失败:', name, e); }
      });
      if (r && typeof r.catch === 'function') r.catch(function (e) { console.warn('[QVZ] 事件注册失败:', name, e); });
    } catch (e) { console.warn('[QVZ] 事件注册失败:', name, e); }
  });
}

expose({
  SidecarHealthMonitor: SidecarHealthMonitor, updateStatusBar: updateStatusBar,
  handleStartServiceClick: handleStartServiceClick, openStartServiceModal: openStartServiceModal,
  closeStartServiceModal: closeStartServiceModal, handleOpenDataDirClick: handleOpenDataDirClick,
  detectProxyConfiguration: detectProxyConfiguration
});
