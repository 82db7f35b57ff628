/* ---- Desktop bridge: desktop commands through the webview shell, or as
   window messages to a framing desktop host page. ---- */
var POST_MESSAGE_TO_INVOKE = {
  'qvz-start-service': 'start_sidecar',
  'qvz-open-data-dir': 'open_data_dir',
  'qvz-switch-project': 'switch_project',
  'qvz-stop-service': 'stop_sidecar',
  'qvz-list-projects': 'list_sidecar_projects',
  'qvz-reset-wizard': 'reset_wizard',
  'qvz-pick-project-dir': 'pick_project_dir',
  'qvz-get-wizard-state': 'get_wizard_state',
  'qvz-get-llm-config': 'get_llm_config',
  'qvz-save-llm-config': 'save_llm_config',
  'qvz-clear-llm-config': 'clear_llm_config',
  'qvz-test-llm-connection': 'test_llm_connection',
  'qvz-detect-agents': 'detect_agents',
  'qvz-detect-installed-agents': 'detect_installed_agents',
  'qvz-set-project-dir': 'set_project_dir',
  'qvz-get-project-dir': 'get_project_dir',
  'qvz-start-sidecar-for-project': 'start_sidecar_for_project',
  'qvz-stop-sidecar-for-project': 'stop_sidecar_for_project',
  'qvz-get-agent-config-guide': 'get_agent_config_guide',
  'qvz-discover-all-agents': 'discover_all_agents',
  'qvz-configure-agents': 'configure_agents',
  'qvz-save-configured-agents': 'save_configured_agents',
  'qvz-scan-ide-projects': 'scan_ide_projects',
  'qvz-open-settings': 'open_settings',
  'qvz-mark-complete': 'mark_complete',
  'qvz-verify-setup': 'verify_setup',
  'qvz-set-agent-manual-override': 'set_agent_manual_override',
  'qvz-get-scan-cache-metadata': 'get_scan_cache_metadata',
  'qvz-force-invalidate-scan-cache': 'force_invalidate_scan_cache',
  // The token the desktop started the server with (token mode; see 10_core.js).
  'qvz-get-api-token': 'get_api_token'
};

function abortError(message) { return namedError('AbortError', message || '用户取消操作'); }
function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  try { return JSON.stringify(e); } catch (x) { return String(e); }
}

// Races a command call against a timer and an optional abort signal.
function raceCommand(call, timeout, signal) {
  return new Promise(function (resolve, reject) {
    var settled = false;
    var timer = null;
    var onAbort = function () { settle(reject, abortError('用户取消操作')); };
    var settle = function (fn, v) {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      if (signal) signal.removeEventListener('abort', onAbort);
      fn(v);
    };
    timer = setTimeout(function () { settle(reject, new Error('请求超时（' + timeout + 'ms），请稍后重试')); }, timeout);
    if (signal) signal.addEventListener('abort', onAbort);
    Promise.resolve().then(call).then(function (r) { settle(resolve, r); },
      function (e) { settle(reject, typeof e === 'string' ? new Error(e) : new Error(errorText(e))); });
  });
}

function invokeWithTimeout(invoke, command, args, timeout) {
  if (typeof invoke !== 'function') return Promise.reject(new Error(SHELL_NAME + '环境下无法调用 invoke'));
  return raceCommand(function () { return args === undefined ? invoke(command) : invoke(command, args); }, timeout);
}

var _frameReqCounter = 0;
var _framePending = new Map();

function postMessageToParent(type, extra, timeout, signal) {
  extra = extra || {};
  timeout = timeout === undefined ? 30000 : timeout;
  if (signal && signal.aborted) return Promise.reject(abortError('用户取消操作'));
  if (IS_SHELL) {
    var invoke = shellInvokeFn();
    var command = Object.prototype.hasOwnProperty.call(POST_MESSAGE_TO_INVOKE, type) ? POST_MESSAGE_TO_INVOKE[type] : null;
    if (!invoke || !command) return Promise.reject(new Error(SHELL_NAME + '环境但无法调用 invoke: ' + type));
    return raceCommand(function () { return invoke(command, extra); }, timeout, signal);
  }
  if (!IS_DESKTOP_EMBEDDED) return Promise.reject(new Error('当前非桌面端嵌入模式，无法调用此功能'));
  return new Promise(function (resolve, reject) {
    var reqId = ++_frameReqCounter;
    var entry = { resolve: resolve, reject: reject, timer: null, onAbort: null, signal: signal };
    var drop = function () {
      clearTimeout(entry.timer);
      if (signal && entry.onAbort) signal.removeEventListener('abort', entry.onAbort);
      _framePending.delete(reqId);
    };
    entry.drop = drop;
    _framePending.set(reqId, entry);
    entry.timer = setTimeout(function () {
      if (!_framePending.has(reqId)) return;
      drop();
      reject(new Error('请求超时，请稍后重试'));
    }, timeout);
    if (signal) {
      entry.onAbort = function () { drop(); reject(abortError('用户取消操作')); };
      signal.addEventListener('abort', entry.onAbort);
    }
    try {
      var msg = { type: type, reqId: reqId };
      Object.keys(extra).forEach(function (k) { if (k !== 'type' && k !== 'reqId') msg[k] = extra[k]; });
      // Only the desktop host page may read our requests.
      window.parent.postMessage(msg, FRAME_PARENT_ORIGIN);
    } catch (e) {
      drop();
      reject(new Error('发送请求失败: ' + errorText(e)));
    }
  });
}

window.addEventListener('message', function (ev) {
  // Replies count only from the framing desktop host page.
  if (!IS_FRAME_MODE || ev.source !== window.parent || ev.origin !== FRAME_PARENT_ORIGIN) return;
  var data = ev.data;
  if (!data || typeof data !== 'object' || typeof data.type !== 'string' || !/:reply$/.test(data.type)) return;
  var entry = _framePending.get(data.reqId);
  if (!entry) return;
  entry.drop();
  if (data.success === true) entry.resolve(data);
  else entry.reject(new Error(data.error ? String(data.error) : '操作失败'));
});

// A desktop command failed only when it answered {success: false}.
function commandFailed(result) {
  return !!result && typeof result === 'object' && !Array.isArray(result) && result.success === false;
}
function isNotDesktopError(e) { return /无法调用此功能/.test(errorText(e)); }

expose({
  postMessageToParent: postMessageToParent, invokeWithTimeout: invokeWithTimeout,
  POST_MESSAGE_TO_INVOKE: POST_MESSAGE_TO_INVOKE
});
