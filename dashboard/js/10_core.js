/* ---- Core: published names, shell detection, API base, requests, failure
   display, formatting helpers. ---- */

// Names published on window by 99_tail.js. Every view file adds its own with
// expose({...}); later files may replace earlier entries.
var published = Object.create(null);
function expose(obj) {
  Object.keys(obj).forEach(function (k) { published[k] = obj[k]; });
}
// A function published under `name` by any file (views of other files are
// reached this way, so a missing view is a no-op rather than a ReferenceError).
function viewFn(name) {
  var f = published[name];
  if (typeof f === 'function') return f;
  f = window[name];
  return typeof f === 'function' ? f : null;
}
function callView(name) {
  var f = viewFn(name);
  if (!f) return undefined;
  return f.apply(null, Array.prototype.slice.call(arguments, 1));
}

// Names shared with the desktop's webview shell (also in
// src/dashboard/dashboard_assets.hpp; a test keeps the two alike).
var SHELL_SCHEME = 'qvz';
var SHELL_HOST = 'dashboard.localhost';
var SHELL_INTERNAL_GLOBAL = '__QVZ_SHELL_INTERNALS__';
var SHELL_PUBLIC_GLOBAL = '__QVZ_SHELL__';
var SHELL_EMBEDDED_MARKER = 'qvz-desktop';
var SHELL_NAME = '桌面端';

function shellInvokeFn() {
  var internal = window[SHELL_INTERNAL_GLOBAL];
  if (internal && typeof internal.invoke === 'function') return internal.invoke.bind(internal);
  var pub = window[SHELL_PUBLIC_GLOBAL];
  if (pub) {
    if (pub.core && typeof pub.core.invoke === 'function') return pub.core.invoke.bind(pub.core);
    if (typeof pub.invoke === 'function') return pub.invoke.bind(pub);
  }
  return null;
}
function shellListenFn() {
  var pub = window[SHELL_PUBLIC_GLOBAL];
  if (pub && pub.event && typeof pub.event.listen === 'function') return pub.event.listen.bind(pub.event);
  var internal = window[SHELL_INTERNAL_GLOBAL];
  if (internal && typeof internal.listen === 'function') return internal.listen.bind(internal);
  return null;
}

var IS_SHELL = (function () {
  try {
    if (window[SHELL_INTERNAL_GLOBAL] || window[SHELL_PUBLIC_GLOBAL]) return true;
    var loc = window.location;
    return loc.protocol === SHELL_SCHEME + ':' || loc.hostname === SHELL_HOST;
  } catch (e) { return false; }
})();
var QUERY = (function () { try { return new URLSearchParams(window.location.search); } catch (e) { return new URLSearchParams(''); } })();
var IS_DESKTOP_EMBEDDED = IS_SHELL || QUERY.get('embedded') === SHELL_EMBEDDED_MARKER;
// Frame mode: framed by a desktop host page rather than inside the webview.
var IS_FRAME_MODE = !IS_SHELL && IS_DESKTOP_EMBEDDED;
// The origin of the desktop host page that may frame us: the shell's asset
// origin. Messages go only there and replies count only from it.
var FRAME_PARENT_ORIGIN = SHELL_SCHEME + '://' + SHELL_HOST;

var META_SIDECAR_PORT = (function () {
  var meta = document.querySelector('meta[name="qvz-sidecar-port"]');
  if (!meta) return undefined;
  var port = parseInt(meta.getAttribute('content'), 10);
  if (!(port > 0 && port < 65536)) return undefined;
  return port;
})();
var STABLE_DEFAULT_PORT = 3099;
var PAGE_ORIGIN = (function () {
  try { var o = window.location.origin; return o && o !== 'null' ? o : ''; } catch (e) { return ''; }
})();
var DEFAULT_API_BASE = IS_SHELL
  ? 'http://127.0.0.1:' + (META_SIDECAR_PORT || STABLE_DEFAULT_PORT)
  : (PAGE_ORIGIN || 'http://localhost:3099');

function stripTrailingSlashes(s) { return String(s).replace(/\/+$/, ''); }

var API_BASE = (function () {
  var raw = QUERY.get('api');
  if (!raw) return DEFAULT_API_BASE;
  var u;
  try { u = new URL(raw); } catch (e) {
    console.warn('[QVZ] 已忽略无法解析的 ?api= 覆盖：', raw);
    return DEFAULT_API_BASE;
  }
  var okScheme = u.protocol === 'http:' || u.protocol === 'https:';
  var okHost = IS_SHELL ? (u.hostname === '127.0.0.1' || u.hostname === 'localhost') : u.origin === PAGE_ORIGIN;
  if (!okScheme || !okHost) {
    console.warn('[QVZ] 已忽略非法 ?api= 覆盖：', raw);
    return DEFAULT_API_BASE;
  }
  return stripTrailingSlashes(u.href);
})();

function setApiBase(base) {
  if (base === API_BASE) return;
  API_BASE = base;
  window.API_BASE = base;
  var el = document.getElementById('api-base-display');
  if (el) el.textContent = base;
}
window.API_BASE = API_BASE;

var REFRESH_INTERVAL = 30000;
var startTime = Date.now();
var pendingRequestCount = 0;
var _pendingBackgroundCount = 0;
var _retryCounters = new Map();
var MAX_RETRY_COUNT = 3;
var _retryModalActive = false;

/* ---- Port discovery in the desktop ---- */
var _syncInFlight = null;
function syncSidecarApiBase() {
  if (!IS_SHELL) return Promise.resolve(API_BASE);
  if (_syncInFlight) return _syncInFlight;
  _syncInFlight = (async function () {
    try {
      var invoke = shellInvokeFn();
      var instances = invoke ? await invoke('get_sidecar_status') : [];
      if (!Array.isArray(instances)) instances = instances ? [instances] : [];
      var next = API_BASE;
      if (META_SIDECAR_PORT) {
        next = 'http://127.0.0.1:' + META_SIDECAR_PORT;
      } else {
        for (var i = 0; i < instances.length; i++) {
          var it = instances[i];
          if (it && it.running === true && it.port) { next = 'http://127.0.0.1:' + it.port; break; }
        }
      }
      setApiBase(next);
    } catch (e) {
      console.log('[QVZ] 同步 sidecar 端口失败:', e);
    }
    return API_BASE;
  })();
  _syncInFlight.finally(function () { _syncInFlight = null; });
  return _syncInFlight;
}

/* ---- The desktop's own server ----
   Inside the desktop's window the page talks only to the server the desktop
   has verified as its user's (the listening socket is the user's own and it
   answers as this product's server), on the port that server really has: a
   program of another account on the usual port must get neither the token
   nor any request. Until the desktop names such a server (command
   `get_verified_server`), no request leaves the page and no token is asked
   for; the banner says why. A refusal is asked again after a short pause, so
   the page takes up the desktop's server once it runs. */
var SERVER_RECHECK_MS = 2000;
var _verifiedBase = null;
var _serverCheck = null;
function renderServerTrust(why) {
  var banner = document.getElementById('server-trust-banner');
  if (!banner) return;
  banner.hidden = !why;
  var t = banner.querySelector('.banner-text');
  if (t) t.textContent = why || '';
  var down = document.getElementById('sidecar-down-banner');
  if (why && down) down.hidden = true;
}
function verifiedServerBase() {
  if (_verifiedBase) return Promise.resolve(_verifiedBase);
  if (_serverCheck) return _serverCheck;
  var check = (async function () {
    var invoke = shellInvokeFn();
    var answer = null;
    try { answer = invoke ? await invoke('get_verified_server') : null; } catch (e) { answer = null; }
    var port = answer && typeof answer.port === 'number' ? answer.port : 0;
    if (port > 0 && port < 65536) {
      _verifiedBase = 'http://127.0.0.1:' + port;
      setApiBase(_verifiedBase);
      renderServerTrust(null);
      return _verifiedBase;
    }
    var why = (answer && typeof answer.message === 'string' && answer.message) ||
      '未能确认本机的 QVZ 服务属于当前用户，窗口暂不连接任何服务。';
    if (_serverCheck === check) console.warn('[QVZ] 服务校验未通过: ' + why);
    renderServerTrust(why);
    throw namedError('ServerNotVerifiedError', why);
  })();
  _serverCheck = check;
  check.then(function () { if (_serverCheck === check) _serverCheck = null; }, function () {
    setTimeout(function () { if (_serverCheck === check) _serverCheck = null; }, SERVER_RECHECK_MS);
  });
  return check;
}
// `url` on the verified server: same path and query, its origin.
function onVerifiedServer(url, base) {
  var u = new URL(url, window.location.href);
  var b = new URL(base);
  u.protocol = b.protocol;
  u.host = b.host;
  return u.href;
}
function leavesThePage(url) {
  try {
    var u = new URL(url, window.location.href);
    return (u.protocol === 'http:' || u.protocol === 'https:') && u.origin !== PAGE_ORIGIN;
  } catch (e) { return false; }
}

/* ---- Requests ---- */
function namedError(name, message, extra) {
  var e = new Error(message);
  e.name = name;
  if (extra) Object.keys(extra).forEach(function (k) { e[k] = extra[k]; });
  return e;
}

/* ---- Token mode ----
   A server started with QVZ_API_TOKEN answers every API route with 401
   unless the request carries "Authorization: Bearer <token>", and it keeps
   memories per user, so scoped routes also need a user id. The page asks for
   both once (a dialog, never the address bar), keeps them for this tab only
   (sessionStorage: gone when the tab closes, never written to a file or a
   log) and fetchWithTimeout, the one place requests leave, adds them to every
   API call. While the dialog is open no API request is sent, so nothing polls
   into 401s; after the user dismisses it, API calls fail at once with a
   "需要令牌" state until they choose 输入令牌.

   Desktop hook: the page asks its host once for the token it started the
   server with (inside the desktop's window before the first API call, in a
   framing host page before showing the dialog), through the bridge command
   `get_api_token` (postMessageToParent('qvz-get-api-token'), i.e.
   invoke('get_api_token') inside the webview). The answer is an object
   {token: "<token>", user_id: "<id>"} (user_id optional) or null/{} when the
   desktop has none; a rejection (an older desktop without the command)
   counts as none. The token it hands over is used like a typed one, so a
   wrong one still ends in the dialog.

   Whose token: GET /v1/whoami answers {role, user_id}. A user's own token
   ("user") names its user, so the dialog asks for the token alone and the
   page acts as that user; the operator's shared token ("operator") is asked
   for the user to show, as before, and opens the operator's panels. */
var API_TOKEN_KEY = 'qvz_api_token';
var API_USER_KEY = 'qvz_api_user_id';
var API_ROLE_KEY = 'qvz_api_role';
function sessionGet(key) { try { return window.sessionStorage.getItem(key) || ''; } catch (e) { return ''; } }
function sessionSet(key, value) {
  try { if (value) window.sessionStorage.setItem(key, value); else window.sessionStorage.removeItem(key); } catch (e) { /* private mode: kept in memory only */ }
}
var _apiToken = sessionGet(API_TOKEN_KEY);
var _apiUserId = sessionGet(API_USER_KEY);
var _apiRole = sessionGet(API_ROLE_KEY);
var _tokenModeSeen = !!_apiToken;
var _tokenDeclined = false;
var _tokenPrompt = null;
var _shellTokenAsked = false;

function isApiUrl(url) {
  var path;
  try { path = new URL(url, window.location.href).pathname; } catch (e) { return false; }
  return /^\/(v1|api)\//.test(path) || path === '/mcp';
}
// Views that show a failure's message show these words, never a code.
var TOKEN_REQUIRED_TEXT = '需要令牌：输入 API 令牌后即可查看';
function tokenRequiredError(url) {
  return namedError('HttpError', TOKEN_REQUIRED_TEXT, { status: 401, url: url, tokenRequired: true });
}
function isTokenRequiredError(e) { return !!e && (e.tokenRequired === true || e.status === 401); }
function tokenModeActive() { return _tokenModeSeen; }

// Token mode: a route that answered 403 "admin_only" is the operator's. It
// is not asked again in this tab, so no view repeats the refusal on every
// visit: its callers get the same refusal at once, until other credentials
// are given (an operator's token may open it).
var _operatorRoutes = new Set();
// Routes that answered otherwise, and the first asking of each other route
// in token mode: requests to it made meanwhile wait for that answer rather
// than collect a second refusal.
var _answeringRoutes = new Set();
var _routeProbes = new Map();
function operatorRouteKey(method, url) {
  var path;
  try { path = new URL(url, window.location.href).pathname; } catch (e) { path = String(url); }
  return String(method || 'GET').toUpperCase() + ' ' + path;
}
function adminOnlyError(url) {
  return namedError('HttpError', ADMIN_ONLY_TEXT, { status: 403, url: url, adminOnly: true });
}
// True once `url` (GET unless `method` says otherwise) is known to be the
// operator's: a view may then say so without asking.
function isOperatorRoute(url, method) { return _operatorRoutes.has(operatorRouteKey(method, url)); }

function storeApiCredentials(token, userId, role) {
  if ((token || '') !== _apiToken) { _operatorRoutes.clear(); _answeringRoutes.clear(); }
  _apiToken = token || '';
  _apiUserId = userId || '';
  _apiRole = _apiToken ? (role || '') : '';
  sessionSet(API_TOKEN_KEY, _apiToken);
  sessionSet(API_USER_KEY, _apiUserId);
  sessionSet(API_ROLE_KEY, _apiRole);
  if (document.body) document.body.classList.toggle('qvz-operator', _apiRole === 'operator');
}

// "operator", "user", or '' (no token, or not asked yet).
function apiCallerRole() { return _apiRole; }
function isOperatorCaller() { return !_tokenModeSeen || _apiRole === 'operator'; }

// Whose `token` is: {role, user_id} from the server, or null when it is
// refused (or the server cannot be asked). Sent as it is, outside
// fetchWithTimeout: a refusal here must not open another dialog.
async function whoamiWithToken(token) {
  var ctl = typeof AbortController === 'function' ? new AbortController() : null;
  var timer = ctl ? setTimeout(function () { ctl.abort(); }, 8000) : null;
  try {
    var r = await fetch(API_BASE + '/v1/whoami', {
      headers: { Authorization: 'Bearer ' + token }, cache: 'no-store', signal: ctl ? ctl.signal : undefined
    });
    if (!r.ok) return null;
    var who = await r.json();
    if (!who || (who.role !== 'operator' && who.role !== 'user')) return null;
    if (who.role === 'user' && typeof who.user_id !== 'string') return null;
    return who;
  } catch (e) {
    return null;
  } finally {
    if (timer) clearTimeout(timer);
  }
}

// A token handed over by the desktop: a user's names its user.
async function credentialsFromShell(shell) {
  var who = await whoamiWithToken(shell.token);
  if (who && who.role === 'user') storeApiCredentials(shell.token, who.user_id, 'user');
  else storeApiCredentials(shell.token, shell.userId || _apiUserId, who ? who.role : '');
}

// The request as it leaves: the bearer token in the header and, in token
// mode, the user id the scoped routes need (a query member for reads, a
// body member for JSON posts; a caller's own user_id is kept).
function withCredentials(url, options) {
  if (!_apiToken || !isApiUrl(url)) return { url: url, options: options };
  var headers = {};
  var given = options.headers;
  if (given && typeof given.forEach === 'function' && !Array.isArray(given)) given.forEach(function (v, k) { headers[k] = v; });
  else if (given) Object.keys(given).forEach(function (k) { headers[k] = given[k]; });
  headers.Authorization = 'Bearer ' + _apiToken;
  var out = Object.assign({}, options, { headers: headers });
  if (_apiUserId) {
    var method = String(options.method || 'GET').toUpperCase();
    if (method === 'GET') {
      try {
        var u = new URL(url, window.location.href);
        if (!u.searchParams.has('user_id')) { u.searchParams.set('user_id', _apiUserId); url = u.href; }
      } catch (e) { /* leave the address as it is */ }
    } else if (typeof options.body === 'string') {
      try {
        var body = JSON.parse(options.body);
        if (body && typeof body === 'object' && !Array.isArray(body) && body.user_id === undefined) {
          body.user_id = _apiUserId;
          out.body = JSON.stringify(body);
        }
      } catch (e) { /* not JSON: sent unchanged */ }
    }
  }
  return { url: url, options: out };
}

async function tokenFromShell() {
  if (_shellTokenAsked || !IS_DESKTOP_EMBEDDED) return null;
  _shellTokenAsked = true;
  try {
    var r = await postMessageToParent('qvz-get-api-token', {}, 3000);
    if (r && typeof r.token === 'string' && r.token.trim()) {
      return { token: r.token.trim(), userId: typeof r.user_id === 'string' ? r.user_id.trim() : '' };
    }
  } catch (e) { /* no such command in this desktop */ }
  return null;
}

// Inside the desktop's own window the shell is asked before the first API
// call, not after a 401: a desktop in token mode then gets every request of
// the page through with its token from the start. The first calls wait for
// that one answer (a round trip within the app); a plain browser never
// waits.
var _shellTokenFirst = null;
var _shellTokenFirstDone = !IS_SHELL;
// The pending answer, or null once there is nothing to wait for.
function shellTokenFirst() {
  if (_shellTokenFirstDone) return null;
  if (!_shellTokenFirst) {
    _shellTokenFirst = (_apiToken ? Promise.resolve(null) : tokenFromShell()).then(async function (shell) {
      if (shell && !_apiToken) {
        _tokenModeSeen = true;
        await credentialsFromShell(shell);
        renderTokenStatus();
      }
      _shellTokenFirstDone = true;
    });
  }
  return _shellTokenFirst;
}

// The token to retry with after `rejected` was refused: the one another
// request already obtained, the desktop's, or the user's. Concurrent callers
// share one dialog. Resolves to '' when the user dismissed it.
function obtainApiToken(rejected) {
  _tokenModeSeen = true;
  if (_apiToken && _apiToken !== rejected) return Promise.resolve(_apiToken);
  if (_tokenPrompt) return _tokenPrompt;
  if (rejected && _apiToken === rejected) storeApiCredentials('', _apiRole === 'user' ? '' : _apiUserId);
  if (_tokenDeclined) return Promise.resolve('');
  _tokenPrompt = (async function () {
    var shell = await tokenFromShell();
    if (shell && shell.token !== rejected) {
      await credentialsFromShell(shell);
      return _apiToken;
    }
    var answer = await showTokenDialog({ wrong: !!rejected, userId: _apiUserId });
    if (!answer) {
      _tokenDeclined = true;
      renderTokenStatus();
      return '';
    }
    storeApiCredentials(answer.token, answer.userId, answer.role);
    _tokenDeclined = false;
    renderTokenStatus();
    return _apiToken;
  })();
  var pending = _tokenPrompt;
  pending.then(function () { if (_tokenPrompt === pending) _tokenPrompt = null; }, function () { if (_tokenPrompt === pending) _tokenPrompt = null; });
  return pending;
}

// The 输入令牌 buttons of the "需要令牌" states: ask again, then reload what
// is on screen.
async function promptApiToken() {
  _tokenDeclined = false;
  var token = await obtainApiToken(_apiToken || null);
  if (token) reloadActiveTab();
  return token;
}
function reloadActiveTab() {
  var tab = (activeTabId() || 'tab-dashboard').replace(/^tab-/, '');
  if (typeof switchTab === 'function') switchTab(tab);
  if (tab !== 'dashboard') runHook('loadHomeData', function () { return callView('loadHomeData'); });
}

// The status bar says when the page is locked out.
function renderTokenStatus() {
  var bar = document.getElementById('token-required-bar');
  if (!bar) return;
  bar.hidden = !(_tokenModeSeen && !_apiToken);
}

// Marks the section `id` as the operator's (token mode): one line in words
// at its top, its controls disabled, so the caller neither waits for it nor
// retries what will be refused.
function markOperatorOnly(id, what) {
  var section = document.getElementById(id);
  if (!section) return;
  var card = section.querySelector('.narrative-card') || section;
  if (!card.querySelector('.operator-only-note')) {
    var note = document.createElement('div');
    note.className = 'operator-only-note';
    note.setAttribute('role', 'note');
    note.textContent = what + '由本机管理员设置：' + ADMIN_ONLY_TEXT + '。';
    var header = card.querySelector('.settings-section-header');
    if (header && header.nextSibling) card.insertBefore(note, header.nextSibling); else card.insertBefore(note, card.firstChild);
  }
  card.querySelectorAll('button, input, select, textarea, [role="button"]').forEach(function (c) {
    if (c.tagName === 'DIV') { c.setAttribute('aria-disabled', 'true'); c.tabIndex = -1; } else c.disabled = true;
  });
  card.classList.add('operator-only');
}

// The markup of a view's "需要令牌" state.
function tokenRequiredHtml(what) {
  return '<div class="card-empty token-required"><div class="empty-poem">需要令牌</div><div class="empty-hint">' +
    htmlescape((what || '这里的内容') + '受 API 令牌保护，输入令牌后即可查看。') +
    '</div><button type="button" class="btn btn-sm btn-outline" data-action="promptApiToken">输入令牌</button></div>';
}

async function fetchWithTimeout(url, options, timeout) {
  options = options || {};
  timeout = timeout === undefined ? 10000 : timeout;
  var callerSignal = options.signal;
  if (callerSignal && callerSignal.aborted) throw namedError('AbortError', '请求已被外部取消');
  if (IS_SHELL && leavesThePage(url)) {
    url = onVerifiedServer(url, await verifiedServerBase());
    if (callerSignal && callerSignal.aborted) throw namedError('AbortError', '请求已被外部取消');
  }
  var apiCall = isApiUrl(url);
  var shellAsked = apiCall ? shellTokenFirst() : null;
  if (shellAsked) {
    await shellAsked;
    if (callerSignal && callerSignal.aborted) throw namedError('AbortError', '请求已被外部取消');
  }
  if (apiCall && _tokenPrompt) {
    // Sent now it would only collect another 401.
    await _tokenPrompt;
    if (callerSignal && callerSignal.aborted) throw namedError('AbortError', '请求已被外部取消');
  }
  if (apiCall && _tokenModeSeen && !_apiToken && _tokenDeclined) throw tokenRequiredError(url);
  var routeKey = operatorRouteKey(options.method, url);
  var probing = null;
  if (apiCall && _apiToken && !_answeringRoutes.has(routeKey)) {
    var pending = _routeProbes.get(routeKey);
    if (pending) {
      await pending;
      if (callerSignal && callerSignal.aborted) throw namedError('AbortError', '请求已被外部取消');
    } else if (!_operatorRoutes.has(routeKey)) {
      var settle;
      probing = { done: new Promise(function (r) { settle = r; }), settle: null };
      probing.settle = function () { if (_routeProbes.get(routeKey) === probing.done) _routeProbes.delete(routeKey); settle(); };
      _routeProbes.set(routeKey, probing.done);
    }
  }
  var settleProbe = function () { if (probing) { probing.settle(); probing = null; } };
  if (apiCall && _operatorRoutes.has(routeKey)) { settleProbe(); throw adminOnlyError(url); }
  try {
    return await sendApiRequest(url, options, timeout, callerSignal, apiCall, routeKey, settleProbe);
  } finally {
    settleProbe();
  }
}

// `settleProbe` is called once the answer tells whether the route is the
// operator's, before any retry (a retry asks the route again).
async function sendApiRequest(url, options, timeout, callerSignal, apiCall, routeKey, settleProbe) {
  var sentToken = _apiToken;
  var outgoing = withCredentials(url, options);
  var controller = new AbortController();
  var timedOut = false;
  var timer = setTimeout(function () { timedOut = true; controller.abort(); }, timeout);
  var onCallerAbort = function () { controller.abort(); };
  if (callerSignal) callerSignal.addEventListener('abort', onCallerAbort);
  pendingRequestCount++;
  var released = false;
  var release = function () {
    if (released) return;
    released = true;
    pendingRequestCount--;
    clearTimeout(timer);
    if (callerSignal) callerSignal.removeEventListener('abort', onCallerAbort);
  };
  var sendOptions = {};
  Object.keys(outgoing.options).forEach(function (k) { if (k !== 'signal' && k !== 'ownErrorToast') sendOptions[k] = outgoing.options[k]; });
  sendOptions.signal = controller.signal;
  var resp;
  try {
    resp = await fetch(outgoing.url, sendOptions);
  } catch (err) {
    release();
    if (callerSignal && callerSignal.aborted) throw err && err.name === 'AbortError' ? err : namedError('AbortError', '请求已被外部取消');
    if (timedOut || (err && err.name === 'AbortError')) throw namedError('SidecarTimeoutError', '请求超时，请检查 QVZ 服务是否正常运行');
    // The verified server is gone: whatever answers on its port next is
    // verified again before it gets anything.
    if (IS_SHELL) _verifiedBase = null;
    throw namedError('SidecarUnreachableError', '无法连接到 QVZ 服务，请确认服务已启动', { cause: err });
  }
  if (apiCall && sentToken && resp.status !== 403 && resp.status !== 401) _answeringRoutes.add(routeKey);
  if (apiCall && resp.status === 403) {
    var refusal = '';
    try { refusal = await readErrorDetail(resp.clone()); } catch (e) { refusal = ''; }
    if (refusal === 'admin_only') {
      release();
      try { await resp.text(); } catch (e) { /* body not needed */ }
      if (sentToken === _apiToken) _operatorRoutes.add(routeKey);
      settleProbe();
      console.warn('[QVZ] 仅本机管理员可用的接口，本页不再请求: ' + routeKey);
      throw adminOnlyError(url);
    }
  }
  if (resp.status !== 401) settleProbe();
  if (resp.ok) {
    release();
    // A change made through the page makes a shared health answer stale
    // (the reads that are posted change nothing).
    if (String(options.method || 'GET').toUpperCase() !== 'GET' && !READ_POSTS.test(new URL(outgoing.url, window.location.href).pathname)) _systemHealth = null;
    return resp;
  }
  if (resp.status === 401 && apiCall) {
    release();
    // The path alone: the address may carry the user id, and nothing of the
    // credentials belongs in a log.
    console.warn('[QVZ] 服务要求 API 令牌 (401): ' + new URL(outgoing.url, window.location.href).pathname);
    try { await resp.text(); } catch (e) { /* body not needed */ }
    settleProbe();
    var next = await obtainApiToken(sentToken || null);
    if (callerSignal && callerSignal.aborted) throw namedError('AbortError', '请求已被外部取消');
    if (next) return fetchWithTimeout(url, options, timeout);
    throw tokenRequiredError(url);
  }
  clearTimeout(timer);
  var result;
  try {
    result = await handleHttpError(resp, '请求', { method: options.method || 'GET', url: url, signal: callerSignal, quiet: options.ownErrorToast === true });
  } finally {
    release();
  }
  if (result && result.action === 'retry') return fetchWithTimeout(url, options, timeout);
  throw namedError('HttpError', (result && result.errorDetail) || ('HTTP ' + resp.status), { status: resp.status, url: url });
}

// GET /v1/health/system, shared: the home cards, the welcome line, the
// onboarding blocks, the version display and the status float all read it
// at start-up, and the page asks the server once for all of them. Callers
// at the same time share one request; a caller that passes `shared: true`
// also takes an answer already received during the start-up window; a
// failure is never kept, and a change made through the page drops the
// answer.
var SYSTEM_HEALTH_STARTUP_MS = 5000;
var READ_POSTS = /^\/v1\/(memories\/(list|enrich|associations|association-graph|archive)|associations\/explore|discovery\/check)$|^\/mcp$/;
var _systemHealth = null; // {done, promise}
function fetchSystemHealth(options, timeout) {
  var signal = options && options.signal;
  if (signal && signal.aborted) return Promise.reject(namedError('AbortError', '请求已被外部取消'));
  var reusable = _systemHealth && (!_systemHealth.done ||
    (options && options.shared === true && Date.now() - startTime < SYSTEM_HEALTH_STARTUP_MS));
  if (!reusable) {
    var entry = { done: false, promise: null };
    entry.promise = fetchWithTimeout(API_BASE + '/v1/health/system', {}, timeout || 10000).then(function (r) { return r.json(); });
    entry.promise.then(function () { entry.done = true; },
      function () { entry.done = true; if (_systemHealth === entry) _systemHealth = null; });
    _systemHealth = entry;
  }
  var shared = _systemHealth.promise;
  if (!signal) return shared;
  return new Promise(function (resolve, reject) {
    var onAbort = function () { reject(namedError('AbortError', '请求已被外部取消')); };
    signal.addEventListener('abort', onAbort, { once: true });
    shared.then(function (v) { signal.removeEventListener('abort', onAbort); resolve(v); },
      function (e) { signal.removeEventListener('abort', onAbort); reject(e); });
  });
}

function resetRetryCounter(url, method) {
  _retryCounters.delete((method || 'GET') + ':' + url);
}

function waitForBackoff(ms, signal) {
  return new Promise(function (resolve, reject) {
    if (signal && signal.aborted) { reject(namedError('AbortError', '退避延迟被取消')); return; }
    var onAbort = function () {
      clearTimeout(timer);
      signal.removeEventListener('abort', onAbort);
      reject(namedError('AbortError', '退避延迟被取消'));
    };
    var timer = setTimeout(function () {
      if (signal) signal.removeEventListener('abort', onAbort);
      resolve();
    }, ms);
    if (signal) signal.addEventListener('abort', onAbort);
  });
}

// Token mode keeps whole-store reports to the operator: a tenant's page
// says so instead of showing the server's code or a generic failure.
var ADMIN_ONLY_TEXT = '令牌模式下仅本机管理员可查看';
function isAdminOnlyRefusal(e) { return !!e && (e.adminOnly === true || e.status === 403); }

function humanizeErrorDetail(detail) {
  if (!detail) return '';
  var raw = String(detail);
  var s = raw.toLowerCase();
  var has = function (t) { return s.indexOf(t) !== -1; };
  if (has('lock_busy') || has('lock busy')) return '记忆系统正在后台合成，请稍后重试';
  if ((has('invalid args') || has('invalid argument')) && /provider/i.test(raw)) return '模型提供方（provider）配置无效，请检查 LLM 设置';
  if (has('invalid args') || has('invalid argument')) return '请求参数无效，请检查输入内容';
  if (has('connection refused') || has('fetch failed') || has('network error')) return '无法连接到本地服务，请确认 QVZ 服务已启动';
  if (has('timeout') || has('timed out')) return '操作超时，请稍后重试';
  if (has('embedding') && (has('not ready') || has('loading'))) return '本地模型尚未就绪，请稍后再试';
  if (raw.indexOf('写入锁') !== -1 || has('write guard')) return '记忆库正被其他 QVZ 窗口写入，请稍候重试';
  if (has('search_cancelled') || has('enrich_cancelled')) return '搜索已取消，可换个关键词重试';
  if (has('search_timeout') || has('search_internal_error')) return '搜索耗时过长已中止，请缩小范围后重试';
  if (has('search_busy')) return '上一次搜索还没结束，请稍候再试';
  if (has('memory_not_found')) return '这条记忆已不存在（可能已被删除或修正），请刷新列表后再试';
  if (has('admin_only')) return ADMIN_ONLY_TEXT;
  if (has('token_required')) return TOKEN_REQUIRED_TEXT;
  return raw;
}

// Only real disk-full signals: words like "space" or "quota" also appear in
// ordinary errors (a key space, an API quota) and must not become a disk
// warning.
function isDiskFullDetail(detail) {
  var raw = String(detail);
  var s = raw.toLowerCase();
  return s.indexOf('enospc') !== -1 || s.indexOf('no space') !== -1 ||
    raw.indexOf('磁盘') !== -1 || raw.indexOf('存储空间') !== -1 || raw.indexOf('容量不足') !== -1;
}

async function readErrorDetail(response) {
  var detail = '';
  try {
    var text = await response.text();
    var parsed = null;
    try { parsed = JSON.parse(text); } catch (e) { parsed = null; }
    if (parsed && typeof parsed === 'object') {
      detail = parsed.error !== undefined && parsed.error !== null && parsed.error !== '' ? parsed.error
        : (parsed.message !== undefined && parsed.message !== null ? parsed.message : '');
    }
    if (detail === '' || detail === null || detail === undefined) detail = text;
  } catch (e) { detail = ''; }
  if (detail === '' || detail === null || detail === undefined) detail = 'HTTP ' + response.status;
  if (typeof detail !== 'string') {
    try { detail = typeof detail === 'object' ? JSON.stringify(detail) : String(detail); } catch (e) { detail = String(detail); }
  }
  if (detail.length > 200) detail = detail.slice(0, 200) + '...';
  return detail;
}

function activeTabId() {
  var el = document.querySelector('.tab-content.active');
  return el ? el.id : null;
}

async function handleHttpError(response, context, retryContext) {
  context = context || '操作';
  var status = response.status;
  var errorDetail = await readErrorDetail(response);
  (status === 401 || status === 403 ? console.warn : console.error)('[handleHttpError] ' + context + ' 失败 [' + status + ']:', errorDetail);
  var method = (retryContext && retryContext.method) || 'GET';
  var url = (retryContext && retryContext.url) || response.url || '';
  var signal = retryContext && retryContext.signal;
  var key = method + ':' + url;
  var humanized = humanizeErrorDetail(errorDetail);

  if (isDiskFullDetail(errorDetail)) {
    showToast('磁盘空间不足，请清理磁盘后重试', 'error', 8000);
    return { action: 'cancel', status: status, errorDetail: '磁盘空间不足' };
  }
  if (status === 500) {
    var count = _retryCounters.get(key) || 0;
    if (count >= MAX_RETRY_COUNT) {
      _retryCounters.delete(key);
      _retryModalActive = true;
      try {
        await showInfoModal('多次重试失败', context + '已连续失败 ' + count + ' 次。\n\n可能原因：\n· 服务端内部错误\n· 数据库锁冲突\n· 资源不足\n\n建议：\n· 查看 QVZ 服务日志\n· 重启 QVZ 服务\n· 联系技术支持');
      } finally { _retryModalActive = false; }
      return { action: 'giveup', status: status, errorDetail: errorDetail };
    }
    var ok;
    _retryModalActive = true;
    try {
      ok = await showConfirm(context + '失败：服务内部错误（第 ' + (count + 1) + ' 次重试）\n\n错误详情：' + (humanized || errorDetail) + '\n\n是否重试？', '服务错误', 0);
    } finally { _retryModalActive = false; }
    if (!ok) {
      _retryCounters.delete(key);
      return { action: 'cancel', status: status, errorDetail: errorDetail };
    }
    _retryCounters.set(key, count + 1);
    var delay = Math.pow(2, count) * 1000;
    if (signal) {
      try { await waitForBackoff(delay, signal); } catch (e) {
        console.log('[handleHttpError] 退避延迟被取消');
        return { action: 'cancel', status: status, errorDetail: errorDetail };
      }
    } else {
      var before = activeTabId();
      await waitForBackoff(delay);
      var after = activeTabId();
      if (before && after && before !== after) return { action: 'cancel', status: status, errorDetail: errorDetail };
    }
    return { action: 'retry', status: status, errorDetail: errorDetail };
  }
  if (status === 503) {
    var low = errorDetail.toLowerCase();
    var msg = low.indexOf('search_timeout') !== -1 ? '搜索耗时过长已中止，请缩小范围后重试'
      : low.indexOf('search_busy') !== -1 ? '上一次搜索还没结束，请稍候再试'
      : '记忆系统正在后台整理，请稍后重试';
    var cdKey = '503_cooldown:' + context;
    var last = _retryCounters.get(cdKey) || 0;
    if (Date.now() - last > 30000) {
      _retryCounters.set(cdKey, Date.now());
      showToast(msg, 'info', 5000);
    }
    return { action: 'cancel', status: status, errorDetail: errorDetail };
  }
  if (status === 502 || status === 504) {
    var c = _retryCounters.get(key) || 0;
    if (c >= MAX_RETRY_COUNT) {
      _retryCounters.delete(key);
      showToast(context + '失败：服务暂时不可用，请稍后重试', 'error', 5000);
      return { action: 'giveup', status: status, errorDetail: errorDetail };
    }
    _retryCounters.set(key, c + 1);
    if (c === 0) showToast(context + '临时不可用（' + status + '），正在自动重试...', 'warning', 3000);
    try { await waitForBackoff(Math.pow(2, c) * 1000, signal); } catch (e) {
      return { action: 'cancel', status: status, errorDetail: errorDetail };
    }
    return { action: 'retry', status: status, errorDetail: errorDetail };
  }
  if (status === 429) {
    var ra = parseInt(response.headers && response.headers.get ? response.headers.get('Retry-After') : '', 10);
    var n = isNaN(ra) ? 5 : Math.min(30, Math.max(1, ra));
    showToast(context + '失败：请求过于频繁，请等待 ' + n + 's 后重试', 'warning', n * 1000);
    return { action: 'cancel', status: status, errorDetail: errorDetail };
  }
  if (status === 401 || status === 403) {
    // Token mode: 401 is answered by the token dialog before we get here;
    // 403 is an operator route this tenant may not use. Each view shows
    // its own state; a toast per refused panel would only be noise.
    return { action: 'cancel', status: status, errorDetail: errorDetail };
  }
  if (status === 408) return { action: 'cancel', status: status, errorDetail: 'search_cancelled' };
  // A caller that reports the failure itself (ownErrorToast) gets no
  // second toast for it.
  if (!(retryContext && retryContext.quiet)) showToast(context + '失败：' + (humanized || '服务响应异常，请稍后重试'), 'error', 4000);
  return { action: 'cancel', status: status, errorDetail: errorDetail };
}


/* ---- Formatting and small utilities ---- */
function pct(v) {
  if (v === null || v === undefined || typeof v === 'boolean') return '--';
  var n = Number(v);
  if (isNaN(n)) return '--';
  return (n * 100).toFixed(1) + '%';
}
function num(v) {
  if (v === null || v === undefined || typeof v === 'boolean') return '--';
  var n = Number(v);
  if (isNaN(n)) return '--';
  // Whole numbers, nearly all of them, are grouped by hand: the first use
  // of the locale formatter costs a slow machine a tenth of a second before
  // the home list can show.
  if (Number.isSafeInteger(n)) return (n < 0 ? '-' : '') + String(Math.abs(n)).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
  return n.toLocaleString('zh-CN');
}
function formatUptime(seconds) {
  var s = Math.max(0, Math.floor(Number(seconds) || 0));
  var m = Math.floor(s / 60), h = Math.floor(m / 60), d = Math.floor(h / 24);
  if (d >= 1) return d + '天 ' + (h % 24) + '小时';
  if (h >= 1) return h + '小时 ' + (m % 60) + '分钟';
  if (m >= 1) return m + '分钟 ' + (s % 60) + '秒';
  return s + '秒';
}
// Direction controls in stored text (a right-to-left override, say) would
// reorder what follows them on screen; they are shown as their code instead.
var BIDI_CONTROLS = /[\u202A-\u202E\u2066-\u2069]/g;
function showBidiControls(s) {
  return String(s).replace(BIDI_CONTROLS, function (c) { return '[U+' + c.charCodeAt(0).toString(16).toUpperCase() + ']'; });
}
function htmlescape(s) {
  if (s === null || s === undefined) return '';
  return showBidiControls(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}
function truncateText(text, max) {
  var chars = Array.from(String(text === null || text === undefined ? '' : text));
  if (chars.length <= max) return chars.join('');
  return chars.slice(0, max).join('') + '…';
}
// The first `max` characters (code points: an emoji is never split) and
// "..." when there was more.
function previewText(text, max) {
  var chars = Array.from(String(text === null || text === undefined ? '' : text));
  return chars.length > max ? chars.slice(0, max).join('') + '...' : chars.join('');
}
function sanitizeMemoryType(t) {
  var s = String(t === null || t === undefined ? '' : t).replace(/[^A-Za-z0-9_-]/g, '');
  return s || 'unknown';
}
function shortIdLabel(id, preview) {
  var p = String(preview === null || preview === undefined ? '' : preview).trim();
  if (p) return truncateText(p, 24);
  var i = String(id === null || id === undefined ? '' : id).trim();
  if (i) return truncateText(i, 8);
  return '查询起点';
}
async function safeJson(response) {
  if (!response.ok) throw new Error('HTTP ' + response.status + ': ' + response.statusText);
  return response.json();
}
function safeLocalStorageSetItem(key, value) {
  try {
    window.localStorage.setItem(key, value);
    return true;
  } catch (e) {
    console.warn('[QVZ] 本地存储写入失败:', key, e);
    try { showToast('本地存储已满，部分偏好可能无法保存', 'warning', 3000); } catch (e2) { /* toast unavailable */ }
    return false;
  }
}
function safeLocalStorageGetItem(key) {
  try { return window.localStorage.getItem(key); } catch (e) { return null; }
}
var _buttonLabels = new WeakMap();
var _buttonTimers = new WeakMap();
function setButtonState(btn, state, label) {
  if (!btn) return;
  if (!_buttonLabels.has(btn)) _buttonLabels.set(btn, label !== undefined ? label : btn.textContent);
  var remembered = _buttonLabels.get(btn);
  clearTimeout(_buttonTimers.get(btn));
  if (state === 'loading') {
    btn.disabled = true; btn.style.opacity = '0.6'; btn.style.cursor = 'not-allowed'; btn.textContent = '处理中...';
    return;
  }
  btn.disabled = false; btn.style.opacity = ''; btn.style.cursor = '';
  if (state === 'success' || state === 'error') {
    btn.textContent = state === 'success' ? '成功' : '失败';
    _buttonTimers.set(btn, setTimeout(function () { btn.textContent = remembered; }, 3000));
    return;
  }
  btn.textContent = remembered;
}
function $(id) {
  var el = document.getElementById(id);
  if (!el) { console.warn('[Kestrix Recall] DOM 元素未找到:', id); return null; }
  return el;
}
// Quiet lookup for optional elements.
function el(id) { return document.getElementById(id); }

var MEMORY_TYPE_LABELS = {
  fact: '事实', preference: '偏好', decision: '决策', code_context: '代码', conversation: '对话',
  synthesis: '结晶知识', experience: '经历'
};
function memoryTypeLabel(t) {
  return Object.prototype.hasOwnProperty.call(MEMORY_TYPE_LABELS, t) ? MEMORY_TYPE_LABELS[t] : '其他';
}
var SYMBOLIC_RELATIONS = Object.freeze(['cause', 'temporal', 'constraint', 'facilitate', 'coordinate']);
function isSymbolicRelation(rel) { return SYMBOLIC_RELATIONS.indexOf(String(rel)) !== -1; }

var STATUS_BADGES = {
  healthy: ['healthy', '正常运行'], warning: ['warning', '需要留意'], critical: ['critical', '异常'],
  degraded: ['warning', '降级运行'], oscillating: ['warning', '调整中'], drifting: ['warning', '优化中'],
  misaligned: ['warning', '结构偏离'], frozen: ['critical', '已暂停'], overloaded: ['critical', '繁忙'],
  unknown: ['info', '未知']
};
function statusBadge(status) {
  var s = status === null || status === undefined ? '' : String(status);
  var entry = Object.prototype.hasOwnProperty.call(STATUS_BADGES, s) ? STATUS_BADGES[s] : ['info', s || '未知'];
  return '<span class="badge ' + entry[0] + '">' + htmlescape(entry[1]) + '</span>';
}

function _saveMainScroll() {
  var m = document.querySelector('.main') || document.querySelector('.main-content');
  return m ? m.scrollTop : 0;
}
function _restoreMainScroll(v) {
  if (typeof v !== 'number' || isNaN(v)) return;
  requestAnimationFrame(function () {
    var m = document.querySelector('.main') || document.querySelector('.main-content');
    if (m) m.scrollTop = v;
  });
}

// Hooks run when the document has been parsed, in registration order; the
// tail file runs them (then the tab module's start-up list, then binders).
var _readyHooks = [];
function onReady(fn) { _readyHooks.push(fn); }

/* ---- The home list first ----
   The page's markup keeps the other tabs and the home's technical details
   as text in script elements of a type that never runs, and its icons
   unloaded, so that opening the page parses, styles and loads only the home:
   the parser skips such text at once, where a template's content would be
   built into nodes first. They are made live once the home list is on screen (or
   after HOME_FIRST_CAP_MS whatever happens), before the rest of the
   start-up, and at once when a tab is opened earlier. */
var HOME_FIRST_CAP_MS = 1500;
var _homeListSettled = null;
var homeListShown = new Promise(function (resolve) { _homeListSettled = resolve; });
setTimeout(function () { _homeListSettled(); }, HOME_FIRST_CAP_MS);
// Called by the home once its list (or its failure) is on screen.
function homeListSettled() { _homeListSettled(); }
// Runs fn after the frame under way is painted, so that work queued behind
// the list does not hold the list's own frame back. A hidden page paints no
// frames: the time-out stands in for the frame there.
var AFTER_PAINT_CAP_MS = 250;
function afterNextPaint(fn) {
  var ran = false;
  var run = function () { if (!ran) { ran = true; fn(); } };
  requestAnimationFrame(function () { setTimeout(run, 0); });
  setTimeout(run, AFTER_PAINT_CAP_MS);
}
function inflateDeferredViews() {
  loadDeferredImages();
  var views = document.querySelectorAll('script.deferred-view');
  if (!views.length) return;
  views.forEach(function (v) { v.insertAdjacentHTML('beforebegin', v.textContent); v.remove(); });
  bindAllActions();
  callView('bindImageFallbacks');
}
// The live markup's icons name their file in data-deferred-src: every SVG
// image is a document of its own, and loading a score of them (each load
// laying the page out again) cost more than the home list itself.
function loadDeferredImages() {
  document.querySelectorAll('img[data-deferred-src]').forEach(function (img) {
    img.setAttribute('src', img.getAttribute('data-deferred-src'));
    img.removeAttribute('data-deferred-src');
  });
}
// Logged once the page has settled: a console call made while the script's
// top level runs has an attached inspector (DevTools, a test driver) take
// its stack, which re-parses the whole script on the main thread before the
// home list can be drawn.
onReady(function () {
  if (META_SIDECAR_PORT) console.log('[QVZ] meta 标签发现 sidecar 端口: ' + META_SIDECAR_PORT);
});
// The documentation names the base this page really talks to.
onReady(function () {
  var shown = document.getElementById('api-base-display');
  if (shown) shown.textContent = API_BASE;
});
function runHook(name, fn) {
  try {
    var r = fn();
    if (r && typeof r.catch === 'function') r.catch(function (e) { console.error('[QVZ] ' + name + ' 失败:', e); });
  } catch (e) { console.error('[QVZ] ' + name + ' 失败:', e); }
}

expose({
  fetchWithTimeout: fetchWithTimeout, $: $, safeJson: safeJson, htmlescape: htmlescape,
  sanitizeMemoryType: sanitizeMemoryType, syncSidecarApiBase: syncSidecarApiBase,
  fetchSystemHealth: fetchSystemHealth, handleHttpError: handleHttpError, resetRetryCounter: resetRetryCounter, waitForBackoff: waitForBackoff,
  humanizeErrorDetail: humanizeErrorDetail, pct: pct, num: num, formatUptime: formatUptime,
  truncateText: truncateText, previewText: previewText, shortIdLabel: shortIdLabel, memoryTypeLabel: memoryTypeLabel,
  isSymbolicRelation: isSymbolicRelation, statusBadge: statusBadge, setButtonState: setButtonState,
  safeLocalStorageSetItem: safeLocalStorageSetItem, promptApiToken: promptApiToken,
  isTokenRequiredError: isTokenRequiredError, tokenRequiredHtml: tokenRequiredHtml, isOperatorRoute: isOperatorRoute, markOperatorOnly: markOperatorOnly,
  apiCallerRole: apiCallerRole, isOperatorCaller: isOperatorCaller,
  __getPendingRequestCount: function () { return pendingRequestCount; }
});
