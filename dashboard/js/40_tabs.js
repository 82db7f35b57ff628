/* ---- Tab navigation, request cancellation, automatic refresh and
   start-up ---- */

// Work of one tab that leaving it must cancel. Views store their controllers
// and timers here so the switcher can reach them.
var tabWork = {
  daoAbortController: null,   // health gauge request (home)
  daoRetryTimer: null,
  trustAbortController: null, // trust centre request
  trustRetryTimer: null,
  dashboardRetryTimer: null,  // home index-time retry
  lockBusyInterval: null,     // home lock-busy cool-down
  lockBusyCooldown: false
};
var _tabControllers = new Map();
var _tabScroll = new Map();

var TAB_LOADERS = {
  'dashboard': async function () {
    await callView('loadDashboard');
    await callView('loadDaoMetrics');
    await callView('loadHomeData');
  },
  'trust-center': function () { return callView('loadTrustCenter'); },
  'benchmarks': function () { return callView('loadBenchmarks'); },
  'settings': function () {
    runHook('loadSettings', function () { return callView('loadSettings'); });
    runHook('loadProjectInfo', function () { return callView('loadProjectInfo'); });
  },
  'memory-search': function () { return callView('searchMemories'); },
  'association-center': function () {
    runHook('initAssociationCenter', function () { return callView('initAssociationCenter'); });
    runHook('loadAssociationCenterObservation', function () { return callView('loadAssociationCenterObservation'); });
    runHook('loadAssociationRecords', function () { return callView('loadAssociationRecords'); });
  },
  'system-status': async function () {
    runHook('loadSysStatusFloat', function () { return callView('loadSysStatusFloat'); });
    await callView('loadSystemStatusPage');
  },
  'project-switch': function () { return callView('loadProjectInfo'); }
};

function tabController(name) {
  var c = _tabControllers.get(name);
  if (!c || c.signal.aborted) { c = new AbortController(); _tabControllers.set(name, c); }
  return c;
}

function _abortActiveTabRequests(excludeTab) {
  _tabControllers.forEach(function (c, name) {
    if (name === excludeTab) return;
    if (!c.signal.aborted) c.abort();
    _tabControllers.delete(name);
  });
  if (excludeTab !== 'dashboard' && tabWork.daoAbortController) {
    tabWork.daoAbortController.abort();
    tabWork.daoAbortController = null;
    window.daoAbortController = null;
  }
  if (excludeTab !== 'trust-center' && excludeTab !== 'settings' && tabWork.trustAbortController) {
    tabWork.trustAbortController.abort();
    tabWork.trustAbortController = null;
  }
  clearTimeout(tabWork.dashboardRetryTimer); tabWork.dashboardRetryTimer = null;
  clearTimeout(tabWork.daoRetryTimer); tabWork.daoRetryTimer = null;
  clearInterval(tabWork.lockBusyInterval); tabWork.lockBusyInterval = null;
  if (tabWork.lockBusyCooldown) {
    tabWork.lockBusyCooldown = false;
    callView('resetDashboardRetryCount');
  }
  clearTimeout(tabWork.trustRetryTimer); tabWork.trustRetryTimer = null;
}

async function switchTab(tabName) {
  if (_retryModalActive) { showToast('请先处理重试弹窗', 'warning'); return false; }
  inflateDeferredViews();
  var current = document.querySelector('.tab-content.active');
  if (current) _tabScroll.set(current.id, window.scrollY);
  _abortActiveTabRequests(tabName);
  if (tabName === 'dashboard') callView('resetDashboardRetryCount');
  var panel = document.getElementById('tab-' + tabName);
  if (!panel || !panel.classList.contains('tab-content')) {
    console.warn('[QVZ] 未找到标签页:', tabName);
    return false;
  }
  document.querySelectorAll('.tab-content').forEach(function (p) { p.classList.remove('active'); });
  document.querySelectorAll('.app-sidebar .nav-item, .navbar-nav button').forEach(function (b) {
    b.classList.toggle('active', b.getAttribute('data-tab') === tabName);
  });
  document.querySelectorAll('.mobile-tabbar .tab-item').forEach(function (b) {
    b.classList.toggle('active', b.getAttribute('data-tab') === tabName);
  });
  panel.classList.add('active');
  var loader = TAB_LOADERS[tabName];
  if (loader) {
    try { await loader(); } catch (e) { console.error('[QVZ] 标签页加载失败:', tabName, e); }
  }
  if (_tabScroll.has(panel.id)) window.scrollTo(0, _tabScroll.get(panel.id));
  return undefined;
}

function switchToTab(name) {
  if (typeof switchTab === 'function') return switchTab(name);
  var b = document.querySelector('.navbar-nav button[data-tab="' + name + '"]');
  if (b) b.click();
  return undefined;
}

function toggleNav() {
  var nav = document.getElementById('navbarNav');
  if (nav) nav.classList.toggle('open');
}

function initSidebarNav() {
  document.querySelectorAll('.app-sidebar .nav-item[data-tab]').forEach(function (a) {
    a.addEventListener('click', function (ev) { ev.preventDefault(); switchTab(a.getAttribute('data-tab')); });
  });
  document.querySelectorAll('.navbar-nav button[data-tab]').forEach(function (b) {
    b.addEventListener('click', function () {
      var nav = document.getElementById('navbarNav');
      if (nav) nav.classList.remove('open');
      switchTab(b.getAttribute('data-tab'));
    });
  });
  var brand = document.querySelector('.navbar-brand');
  if (brand) brand.addEventListener('click', function (ev) { ev.preventDefault(); switchTab('dashboard'); });
}
function initMobileTabbar() {
  document.querySelectorAll('.mobile-tabbar .tab-item[data-tab]').forEach(function (b) {
    b.addEventListener('click', function () { switchTab(b.getAttribute('data-tab')); });
  });
}
function toggleSidebar() {
  var sb = document.getElementById('app-sidebar');
  if (!sb) return;
  var collapsed = sb.classList.toggle('collapsed');
  safeLocalStorageSetItem('qvz_sidebar_collapsed', collapsed ? '1' : '0');
}
function initSidebarCollapse() {
  var sb = document.getElementById('app-sidebar');
  if (sb && safeLocalStorageGetItem('qvz_sidebar_collapsed') === '1') sb.classList.add('collapsed');
}

/* ---- Automatic refresh ---- */
var _autoRefreshTimer = null;
var _autoRefreshBusy = false;
var AUTO_REFRESH_LOADERS = {
  'tab-dashboard': async function () {
    await callView('loadDashboard');
    await callView('loadDaoMetrics');
    await callView('loadHomeData');
  },
  'tab-trust-center': function () { return callView('loadTrustCenter'); },
  'tab-system-status': async function () {
    await callView('loadSysStatusFloat');
    await callView('loadSystemStatusPage');
  },
  'tab-association-center': function () { return callView('loadAssociationCenterObservation'); }
};
function writeUptime() {
  var e = document.getElementById('status-uptime');
  if (e) e.textContent = serverUptimeText();
}
function startAutoRefresh() {
  clearInterval(_autoRefreshTimer);
  _autoRefreshTimer = setInterval(function () {
    if (SidecarHealthMonitor.isIndexing()) {
      console.log('[QVZ]Sidecar 索引中，跳过自动刷新');
    } else if (!_autoRefreshBusy) {
      var loader = AUTO_REFRESH_LOADERS[activeTabId()];
      if (loader) {
        _autoRefreshBusy = true;
        var scroll = _saveMainScroll();
        Promise.resolve().then(loader).catch(function (e) { console.log('[QVZ] 自动刷新失败:', e); })
          .finally(function () { _restoreMainScroll(scroll); _autoRefreshBusy = false; });
      }
    }
    writeUptime();
  }, REFRESH_INTERVAL);
}

/* ---- Global error handlers ---- */
var _pageErrorCount = 0;
var _errorHandlersRegistered = false;
function stackHead(e) { return e && e.stack ? String(e.stack).split('\n').slice(0, 5).join('\n') : ''; }
function registerGlobalErrorHandlers() {
  if (_errorHandlersRegistered) return;
  _errorHandlersRegistered = true;
  window.addEventListener('error', function (ev) {
    if (ev.target && ev.target !== window) return; // a resource failed to load, not a script error
    _pageErrorCount++;
    console.error('[QVZ] 未捕获错误 #' + _pageErrorCount + ': ' + ev.message, ev.filename, ev.lineno, ev.colno, stackHead(ev.error));
    try { showToast('发生未知错误，请刷新页面', 'error', 5000); } catch (e) { console.error(e); }
  });
  window.addEventListener('unhandledrejection', function (ev) {
    var r = ev.reason;
    console.error('[QVZ] 未处理的 Promise 拒绝:', r && r.name, r && r.message, stackHead(r));
    try { showToast((r && r.message) || '操作失败，请重试', 'error', 3000); } catch (e) { console.error(e); }
  });
}

/* ---- Start-up ---- */
async function init() {
  if (IS_DESKTOP_EMBEDDED) {
    var desc = document.querySelector('#tab-settings .section-desc');
    if (desc) desc.textContent = '配置 LLM API 以启用自然语言搜索代码。配置后自动生效，无需重启。';
  }
  if (IS_SHELL) {
    try {
      var invoke = shellInvokeFn();
      var list = invoke ? await invoke('get_sidecar_status') : null;
      var first = Array.isArray(list) ? list[0] : list;
      if (first && first.port && first.running) {
        setApiBase('http://127.0.0.1:' + first.port);
        console.log('[QVZ] sidecar 端口自适应: ' + first.port);
      }
    } catch (e) { console.warn('[QVZ] 获取 sidecar 状态失败，使用默认地址:', e); }
    registerDesktopEventListeners();
  }
  runHook('loadDashboard', function () { return callView('loadDashboard'); });
  runHook('loadProjectsMap', async function () {
    await callView('loadProjectsMap');
    if (window._projectMap && Object.keys(window._projectMap).length) {
      setTimeout(function () { if (SidecarHealthMonitor.isReachable()) callView('loadMemoryStats'); }, 100);
    }
  });
  setTimeout(function () { runHook('drawRadarChart', function () { return callView('drawRadarChart'); }); }, 100);
  setInterval(writeUptime, 1000);
  startAutoRefresh();
  registerGlobalErrorHandlers();
  window.sidecarHealthMonitor = SidecarHealthMonitor;
  SidecarHealthMonitor.start();
  fetchBackendVersion();
}

// The start-up list of the views, run once the home list is shown.
function runTabStartupHooks() {
  runHook('homeSearchEnter', function () { return callView('initHomeSearch'); });
  setTimeout(function () { runHook('loadDaoMetrics', function () { return callView('loadDaoMetrics'); }); }, 800);
  runHook('initAdvancedDetails', function () { return callView('initAdvancedDetails'); });
  runHook('initAssociationViews', function () { return callView('initAssociationViews'); });
  runHook('initMemoryFilters', function () { return callView('initMemoryFilters'); });
  runHook('initWelcomeBanner', function () { return callView('initWelcomeBanner'); });
  runHook('initSysStatusFloat', function () { return callView('initSysStatusFloat'); });
  runHook('initSidebarCollapse', initSidebarCollapse);
  runHook('setupInputValidation', setupInputValidation);
  runHook('bindMaintenanceButtons', function () { return callView('bindMaintenanceButtons'); });
}

expose({
  switchTab: switchTab, switchToTab: switchToTab, _abortActiveTabRequests: _abortActiveTabRequests,
  toggleNav: toggleNav, toggleSidebar: toggleSidebar, startAutoRefresh: startAutoRefresh,
  _saveMainScroll: _saveMainScroll, _restoreMainScroll: _restoreMainScroll
});
