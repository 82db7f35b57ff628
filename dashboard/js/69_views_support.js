// ---------------------------------------------------------------------------
// Small helpers shared by the trust, data, benchmark, settings, desktop and
// setup views. Function declarations only: they are hoisted through the whole
// closure, so the view files may use them whatever their order.

function vApi(path) {
  return String(API_BASE || '') + path;
}

// One JSON request through the page's request wrapper. A body that is not
// JSON counts as an empty object: several operations answer with nothing.
async function vRequest(path, options, timeout) {
  await syncSidecarApiBase();
  const res = await fetchWithTimeout(vApi(path), options || {}, timeout || 10000);
  let text = '';
  try { text = await res.text(); } catch (_) { text = ''; }
  if (!text) return {};
  try { return JSON.parse(text); } catch (_) { return {}; }
}

function vPost(body, signal) {
  const opts = { method: 'POST', headers: { 'Content-Type': 'application/json' } };
  if (body !== undefined) opts.body = JSON.stringify(body);
  if (signal) opts.signal = signal;
  return opts;
}

function vErrText(err) {
  if (err == null) return '';
  if (typeof err === 'string') return err;
  // Error codes of the server ("search_busy") reach the user in words.
  if (err.message) return humanizeErrorDetail(String(err.message));
  try { return String(err); } catch (_) { return '未知错误'; }
}

function vIsAbort(err) {
  return !!err && err.name === 'AbortError';
}

// The server is down or did not answer in time.
function vIsServerDown(err) {
  return !!err && (err.name === 'SidecarUnreachableError' || err.name === 'SidecarTimeoutError');
}

function vIsDesktopOnlyError(err) {
  const m = vErrText(err);
  return m.indexOf('非桌面端嵌入模式') >= 0 || m.indexOf('无法调用此功能') >= 0;
}

// A desktop command failed only when it answered an object whose success is
// false; commands that succeed without a value answer nothing.
function vDesktopFailed(result) {
  return !!result && typeof result === 'object' && !Array.isArray(result) && result.success === false;
}

function vIcon(name, size) {
  const s = size || 14;
  return '<img class="v-icon" src="/assets/icons/' + name + '.svg" alt="" width="' + s + '" height="' + s +
    '" style="vertical-align:-2px;display:inline-block">';
}

function vGet(id) {
  return document.getElementById(id);
}

function vShow(el, on) {
  if (!el) return;
  if (on) {
    el.hidden = false;
    el.classList.remove('hidden');
    if (el.style.display === 'none') el.style.display = '';
  } else {
    el.hidden = true;
    el.classList.add('hidden');
  }
}

function vSetButtonsByAction(action, disabled) {
  document.querySelectorAll('[data-action="' + action + '"]').forEach(function (b) { b.disabled = !!disabled; });
}

function vZhDateTime(ms) {
  const d = new Date(ms);
  if (isNaN(d.getTime())) return '';
  return d.toLocaleString('zh-CN');
}

function vGrouped(n) {
  const x = Number(n);
  if (n === null || n === undefined || isNaN(x)) return '0';
  return x.toLocaleString('zh-CN');
}

// Inside the desktop's webview (not merely framed by a desktop page).
function vInShell() {
  return typeof IS_SHELL !== 'undefined' && !!IS_SHELL;
}

function vShellInvoke() {
  return typeof shellInvokeFn === 'function' ? shellInvokeFn() : null;
}

// The design system's small Lo Shu loader (nine pulsing dots).
function vSpinner() {
  let dots = '';
  for (let r = 0; r < 3; r++) for (let c = 0; c < 3; c++) dots += '<span class="dot pos-' + r + '-' + c + '"></span>';
  return '<span class="luoshu-spinner" style="display:inline-grid;vertical-align:middle" aria-hidden="true">' + dots + '</span>';
}
