/* ---- Toasts and page guards ---- */
var TOAST_MAX_VISIBLE = 3;
var TOAST_MAX_ERRORS = 3;
var TOAST_DEDUP_MS = 1500;
var TOAST_RECORD_MS = 2000;
var TOAST_LEAVE_MS = 200;
var TOAST_ICONS = { success: 'icon-trust', error: 'icon-decay', warning: 'icon-benchmark', info: 'icon-benchmark' };
var _recentToastMessages = new Map();
var _operationGenerations = new Map();

function toastLeave(t) {
  if (!t || t.classList.contains('toast-leaving')) return;
  t.classList.add('toast-leaving');
  setTimeout(function () { if (t.parentNode) t.parentNode.removeChild(t); }, TOAST_LEAVE_MS);
}
function visibleToasts(container) {
  return Array.prototype.filter.call(container.children, function (t) {
    return t.classList.contains('toast') && !t.classList.contains('toast-leaving');
  });
}

function showToast(message, type, duration, opKey) {
  type = type === undefined ? 'success' : type;
  duration = duration === undefined ? 3000 : duration;
  opKey = opKey === undefined ? null : opKey;
  var container = document.getElementById('toast-container');
  if (!container) return;
  var text = message === null || message === undefined ? '' : String(message);
  var key = opKey ? type + ':' + opKey + ':' + text : type + ':' + text;
  var now = Date.now();
  var last = _recentToastMessages.get(key);
  if (last !== undefined && now - last < TOAST_DEDUP_MS) {
    _recentToastMessages.set(key, now);
    return;
  }
  var visible = visibleToasts(container);
  var isError = type === 'error';
  if (isError) {
    var errors = visible.filter(function (t) { return t.classList.contains('toast-error'); });
    if (errors.length >= TOAST_MAX_ERRORS) toastLeave(errors[0]);
  }
  if (visible.length >= TOAST_MAX_VISIBLE) {
    if (!isError) return;
    var oldestOther = visible.filter(function (t) { return !t.classList.contains('toast-error'); })[0];
    if (oldestOther) toastLeave(oldestOther);
  }
  _recentToastMessages.set(key, now);
  setTimeout(function () { if (_recentToastMessages.get(key) === now) _recentToastMessages.delete(key); }, TOAST_RECORD_MS);

  var toast = document.createElement('div');
  toast.className = 'toast toast-' + type;
  var wrap = document.createElement('span');
  wrap.className = 'toast-icon-wrap';
  var img = document.createElement('img');
  img.className = 'toast-icon';
  img.alt = '';
  img.src = '/assets/icons/' + (TOAST_ICONS[type] || 'icon-trust') + '.svg';
  wrap.appendChild(img);
  var span = document.createElement('span');
  span.className = 'toast-text';
  span.textContent = text;
  toast.appendChild(wrap);
  toast.appendChild(span);
  if (opKey) {
    toast.setAttribute('data-op-key', opKey);
    toast.setAttribute('data-op-gen', String(_operationGenerations.get(opKey) || 1));
  }
  container.appendChild(toast);
  setTimeout(function () { toastLeave(toast); }, duration);
}

function markOperationStart(opKey) {
  if (!opKey) return;
  var gen = (_operationGenerations.get(opKey) || 0) + 1;
  _operationGenerations.set(opKey, gen);
  var container = document.getElementById('toast-container');
  if (!container) return;
  Array.prototype.forEach.call(container.querySelectorAll('.toast'), function (t) {
    if (t.getAttribute('data-op-key') !== opKey) return;
    var g = parseInt(t.getAttribute('data-op-gen'), 10);
    if (isNaN(g)) g = 0;
    if (g < gen) toastLeave(t);
  });
}

// Every visible non-error toast leaves when a new user action starts.
function clearNonErrorToasts() {
  var container = document.getElementById('toast-container');
  if (!container) return;
  visibleToasts(container).forEach(function (t) { if (!t.classList.contains('toast-error')) toastLeave(t); });
}

/* Offline and online. */
window.addEventListener('offline', function () {
  document.body.classList.add('offline-mode');
  showToast('网络已断开，部分功能不可用', 'warning', 5000);
});
window.addEventListener('online', function () {
  document.body.classList.remove('offline-mode');
  showToast('网络已恢复，正在重新加载数据...', 'success', 2000);
  if (activeTabId() !== 'tab-dashboard') return;
  var monitor = window.sidecarHealthMonitor;
  if (!monitor) { callView('loadDashboard'); return; }
  Promise.resolve(monitor.check()).then(function (ok) {
    if (ok) callView('loadDashboard');
    else showToast('网络已恢复，但 QVZ 服务未运行，请点击启动', 'info', 3000);
  });
});

/* Close guard: ask before closing while user requests are in flight. */
var _closePromptShown = false;
window.addEventListener('beforeunload', function (ev) {
  if (pendingRequestCount - _pendingBackgroundCount > 0) {
    _closePromptShown = true;
    ev.preventDefault();
    ev.returnValue = '';
    return '';
  }
  return undefined;
});
document.addEventListener('visibilitychange', function () {
  if (document.visibilityState === 'visible' && _closePromptShown) {
    _closePromptShown = false;
    showToast('页面关闭已取消，后台任务仍在进行中', 'info', 3000);
  }
});

expose({ showToast: showToast, markOperationStart: markOperationStart });
