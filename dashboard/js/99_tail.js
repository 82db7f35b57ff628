/* ---- Publishing: placeholders for actions whose views are not built yet,
   then every published name onto window, then the start-up. ---- */
var PENDING_VIEW_ACTIONS = [
  // trust centre, captain's log, quick start
  'loadTrustCenter', 'verifyDataLocation', 'verifyNetworkAudit', 'verifyAuditIntegrity', 'generateCaptainLog',
  'wizardStep1Search', 'wizardStep2Write', 'wizardStep3Search',
  // data operations
  'backupMemories', 'migrateData', 'createBackup', 'listBackupSnapshots', 'restoreBackupSnapshot',
  'startReclassifyBagua', 'loadDataLogs', 'importMemories',
  // benchmark report
  'retryLoadBenchmarks', 'switchBenchmarkLayer', 'copyReproCmd',
  // LLM settings
  'saveLlmConfig', 'clearLlmConfig', 'switchLlmProvider',
  // desktop management
  'stopSidecarService', 'listSidecarProjects', 'pickProjectDirectory', 'getWizardState', 'resetWizardState',
  'getLlmConfig', 'testLlmConnection', 'detectAgents', 'detectInstalledAgents', 'setProjectDir', 'getProjectDir',
  'startSidecarForProject', 'stopSidecarForProject', 'getAgentConfigGuide', 'discoverAllAgents', 'configureAgents',
  'saveConfiguredAgents', 'scanIdeProjects', 'openSettings', 'markComplete', 'verifySetup', 'loadRulesStatus',
  'retryWriteRules', 'toggleAdvancedManagement',
  // system status and privacy check
  'toggleSysStatusFloat', 'unfreezeRegulator', 'runPrivacyCheck',
  // model and connection settings
  'selectProvider', 'switchProviderCategory', 'testLlmConfig', 'selectEmbedderModel', 'checkEmbedderStatus',
  'downloadEmbedderModel', 'applyEmbedderModel', 'testEmbedderConnection', 'testModel', 'checkVersionUpdate',
  'changeEmbedderMirror',
  // set-up wizard and project switch
  'startFullSetup', 'startQuickSetup', 'selectProjectFolder', 'goToStep', 'finishSetup', 'switchProject',
  'removeProjectFromWizard', 'updateSetupLlmFields', 'onWizardProjectCheckboxChanged',
  // tool detection
  'openManualAddModal', 'retryToolDetection', 'rescanToolsWithInvalidate', 'onAgentToolCheckboxChange'
];
PENDING_VIEW_ACTIONS.forEach(function (name) {
  if (typeof published[name] === 'function') return;
  published[name] = function () { showToast('该功能即将上线，敬请期待', 'info', 3000); };
});

Object.keys(published).forEach(function (name) {
  if (name === 'API_BASE') return;
  window[name] = published[name];
});
window.sidecarHealthMonitor = window.sidecarHealthMonitor || null;
Object.defineProperty(window, 'pendingRequestCount', { get: function () { return pendingRequestCount; }, configurable: true });
window._recentToastMessages = _recentToastMessages;
window._TOAST_MAX_VISIBLE = TOAST_MAX_VISIBLE;
window.__testHooks = {
  get dashboardAbortController() { return callView('__getDashboardAbortController') || null; },
  get searchAbortController() { return callView('__getSearchAbortController') || null; },
  get tabControllers() { return _tabControllers; },
  get retryCounters() { return _retryCounters; },
  get retryModalActive() { return _retryModalActive; },
  get autoRefreshInterval() { return _autoRefreshTimer; },
  safeLocalStorageSetItem: safeLocalStorageSetItem,
  _abortActiveTabRequests: _abortActiveTabRequests
};

// The home list is what a user opens the page for: its requests go first
// and nothing else of the start-up runs before it is on screen.
function onDocumentParsed() {
  runHook('loadHomeData', function () { return callView('loadHomeData'); });
  bindAllActions();
  // A tab clicked while the list loads opens at once (switchTab makes the
  // views live first) rather than being lost until the start-up ends.
  runHook('initSidebarNav', initSidebarNav);
  runHook('initMobileTabbar', initMobileTabbar);
  homeListShown.then(function () {
    // The frame that shows the list is painted before the rest begins.
    afterNextPaint(function () {
      inflateDeferredViews();
      _readyHooks.forEach(function (fn) { runHook(fn.name || 'hook', fn); });
      runTabStartupHooks();
      bindAllActions();
      bindImageFallbacks();
    });
  });
}
function afterHomeFirst() { homeListShown.then(function () { afterNextPaint(init); }); }
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', onDocumentParsed);
else onDocumentParsed();
if (document.readyState === 'complete') afterHomeFirst();
else window.addEventListener('load', afterHomeFirst);

})();
