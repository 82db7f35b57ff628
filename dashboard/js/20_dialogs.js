/* ---- Dialog queue and field checks: one dialog on screen at a time, every
   caller's promise settled exactly once, no blocking browser dialogs. ---- */
var MODAL_QUEUE_MAX = 5;
var modalQueue = [];
var modalActive = false;

function focusablesIn(root) {
  return Array.prototype.filter.call(root.querySelectorAll('button, input, textarea, select, [tabindex]'), function (e) {
    if (e.disabled || e.hidden) return false;
    if (e.getAttribute('tabindex') === '-1') return false;
    return e.offsetParent !== null || e === document.activeElement;
  });
}
function trapTab(ev, root) {
  if (ev.key !== 'Tab') return;
  var items = focusablesIn(root);
  if (!items.length) return;
  var idx = items.indexOf(document.activeElement);
  ev.preventDefault();
  var next = ev.shiftKey ? (idx <= 0 ? items.length - 1 : idx - 1) : (idx === -1 || idx === items.length - 1 ? 0 : idx + 1);
  items[next].focus();
}

function enqueueModal(task, fnName, refused) {
  if (modalQueue.length >= MODAL_QUEUE_MAX) {
    console.warn('[' + fnName + '] 队列已满（5 个等待中），拒绝新调用');
    refused();
    return;
  }
  modalQueue.push(task);
  processModalQueue();
}

function processModalQueue() {
  if (modalActive || !modalQueue.length) return;
  var task = modalQueue.shift();
  modalActive = true;
  var z = 10010 + modalQueue.length + 1;
  var finish = function (value) {
    modalActive = false;
    task.resolve(value);
    if (modalQueue.length) setTimeout(processModalQueue, 0);
  };
  try {
    if (task.type === 'confirm') runConfirm(task, z, finish);
    else if (task.type === 'info') runInfo(task, z, finish);
    else if (task.type === 'prompt') runPrompt(task, z, finish);
    else if (task.type === 'note') runNote(task, z, finish);
    else if (task.type === 'token') runToken(task, z, finish);
    else finish(undefined);
  } catch (e) {
    console.error('[processModalQueue] 对话框显示失败:', e);
    finish(task.type === 'confirm' ? false : (task.type === 'info' ? undefined : null));
  }
}
var processConfirmQueue = processModalQueue;

function sharedDialog() {
  var d = {
    modal: document.getElementById('confirm-modal'),
    title: document.getElementById('confirm-modal-title'),
    message: document.getElementById('confirm-modal-message'),
    ok: document.getElementById('confirm-modal-ok'),
    cancel: document.getElementById('confirm-modal-cancel')
  };
  d.complete = !!(d.modal && d.title && d.message && d.ok && d.cancel);
  return d;
}
function showOverlay(modal, z) {
  modal.style.zIndex = String(z);
  modal.hidden = false;
  modal.style.display = '';
}
function hideOverlay(modal) {
  modal.hidden = true;
  modal.style.display = '';
}

// Runs one use of the shared dialog: binds OK, cancel, overlay, keys; the
// first ending unbinds all, hides the dialog and then settles.
function runShared(d, z, opts, finish) {
  var done = false;
  var timer = null;
  var end = function (value) {
    if (done) return;
    done = true;
    clearTimeout(timer);
    d.ok.removeEventListener('click', onOk);
    d.cancel.removeEventListener('click', onCancel);
    d.modal.removeEventListener('click', onOverlay);
    document.removeEventListener('keydown', onKey, true);
    hideOverlay(d.modal);
    if (opts.cleanup) opts.cleanup();
    finish(value);
  };
  var onOk = function () { end(opts.okValue()); };
  var onCancel = function () { end(opts.cancelValue); };
  // The second click of a double click that opened the dialog lands on its
  // overlay: only a click made after the dialog could be seen closes it.
  var shownAt = Date.now();
  var onOverlay = function (ev) {
    if (opts.overlayCloses && ev.target === d.modal && Date.now() - shownAt >= 500) end(opts.cancelValue);
  };
  var onKey = function (ev) {
    if (ev.key === 'Escape') { ev.preventDefault(); end(opts.cancelValue); return; }
    if (ev.key === 'Enter' && opts.enterOk && ev.target && ev.target.tagName === 'INPUT' && !ev.isComposing) {
      ev.preventDefault(); end(opts.okValue()); return;
    }
    trapTab(ev, d.modal);
  };
  d.ok.addEventListener('click', onOk);
  d.cancel.addEventListener('click', onCancel);
  d.modal.addEventListener('click', onOverlay);
  document.addEventListener('keydown', onKey, true);
  d.cancel.hidden = false;
  showOverlay(d.modal, z);
  setTimeout(function () { if (!done && opts.focus) opts.focus(); }, 50);
  if (opts.timeout > 0) timer = setTimeout(function () { end(opts.cancelValue); }, opts.timeout);
}

function showConfirm(message, title, timeout) {
  title = title === undefined ? '确认操作' : title;
  timeout = timeout === undefined ? 60000 : timeout;
  return new Promise(function (resolve) {
    enqueueModal({ type: 'confirm', resolve: resolve, message: message, title: title, timeout: timeout },
      'showConfirm', function () { resolve(false); });
  });
}
function runConfirm(task, z, finish) {
  var d = sharedDialog();
  if (!d.complete) { console.error('[showConfirm] 确认对话框元素缺失'); finish(false); return; }
  d.title.textContent = task.title;
  d.message.textContent = task.message === null || task.message === undefined ? '' : String(task.message);
  d.ok.textContent = '确认';
  runShared(d, z, {
    okValue: function () { return true; }, cancelValue: false, overlayCloses: true,
    timeout: task.timeout, focus: function () { d.ok.focus(); }
  }, finish);
}

function showInfoModal(title, content) {
  return new Promise(function (resolve) {
    enqueueModal({ type: 'info', resolve: resolve, title: title, content: content },
      'showInfoModal', function () { resolve(); });
  });
}
function runInfo(task, z, finish) {
  var panel = document.getElementById('info-panel');
  var titleEl = document.getElementById('info-panel-title');
  var msg = document.getElementById('info-panel-message');
  var close = document.getElementById('info-panel-close');
  if (!panel || !msg || !close) {
    showToast(String(task.content === undefined ? '' : task.content), 'info', 5000);
    finish(undefined);
    return;
  }
  if (titleEl) titleEl.textContent = task.title === undefined ? '提示' : String(task.title);
  msg.textContent = task.content === null || task.content === undefined ? '' : String(task.content);
  var done = false;
  var end = function () {
    if (done) return;
    done = true;
    close.removeEventListener('click', end);
    document.removeEventListener('keydown', onKey, true);
    hideOverlay(panel);
    finish(undefined);
  };
  var onKey = function (ev) {
    if (ev.key === 'Escape') { ev.preventDefault(); end(); return; }
    trapTab(ev, panel);
  };
  close.addEventListener('click', end);
  document.addEventListener('keydown', onKey, true);
  showOverlay(panel, z);
  setTimeout(function () { if (!done) close.focus(); }, 50);
}

function showPrompt(message, title, defaultValue) {
  title = title === undefined ? '请输入' : title;
  defaultValue = defaultValue === undefined ? '' : defaultValue;
  return new Promise(function (resolve) {
    enqueueModal({ type: 'prompt', resolve: resolve, message: message, title: title, defaultValue: defaultValue },
      'showPrompt', function () { resolve(null); });
  });
}
function runPrompt(task, z, finish) {
  var d = sharedDialog();
  if (!d.complete) {
    console.error('[showPrompt] 输入对话框元素缺失');
    showToast('输入对话框不可用：' + task.message, 'error');
    finish(null);
    return;
  }
  d.title.textContent = task.title;
  d.message.textContent = '';
  var label = document.createElement('div');
  label.textContent = task.message === null || task.message === undefined ? '' : String(task.message);
  label.style.marginBottom = '8px';
  var input = document.createElement('input');
  input.type = 'text';
  input.className = 'form-input';
  input.maxLength = 500;
  input.style.width = '100%';
  input.style.maxWidth = 'none';
  input.value = String(task.defaultValue);
  d.message.appendChild(label);
  d.message.appendChild(input);
  d.ok.textContent = '确认';
  runShared(d, z, {
    okValue: function () { return input.value; }, cancelValue: null, overlayCloses: false, enterOk: true,
    timeout: 0, focus: function () { input.focus(); input.select(); },
    cleanup: function () { d.message.textContent = ''; }
  }, finish);
}

function showLocalNoteForm(options) {
  return new Promise(function (resolve) {
    enqueueModal({ type: 'note', resolve: resolve, options: options || {} },
      'showLocalNoteForm', function () { resolve(null); });
  });
}
function runNote(task, z, finish) {
  var d = sharedDialog();
  if (!d.complete) {
    console.error('[showLocalNoteForm] 备注表单元素缺失');
    showToast('备注表单不可用', 'error');
    finish(null);
    return;
  }
  var o = task.options;
  var categories = Array.isArray(o.categories) ? o.categories : [];
  var selected = o.defaultCategory !== undefined ? o.defaultCategory : (categories[0] ? categories[0].value : undefined);
  d.title.textContent = o.title || '质量备注';
  d.message.textContent = '';
  var hint = document.createElement('div');
  hint.textContent = o.hint || '备注仅保存在本机，不会上传，也不会影响任何排序结果。';
  hint.style.fontSize = '12px';
  hint.style.opacity = '0.7';
  hint.style.marginBottom = '8px';
  var row = document.createElement('div');
  row.style.display = 'flex'; row.style.flexWrap = 'wrap'; row.style.gap = '6px'; row.style.marginBottom = '8px';
  var buttons = categories.map(function (c) {
    var b = document.createElement('button');
    b.type = 'button';
    b.textContent = c.label;
    b.addEventListener('click', function () { selected = c.value; paint(); });
    row.appendChild(b);
    return { b: b, value: c.value };
  });
  var paint = function () {
    buttons.forEach(function (x) { x.b.className = x.value === selected ? 'btn btn-sm btn-accent' : 'btn btn-sm btn-outline'; });
  };
  paint();
  var label = document.createElement('div');
  label.textContent = '备注（可选，最多 500 字）：';
  label.style.marginBottom = '4px';
  var area = document.createElement('textarea');
  area.rows = 3;
  area.maxLength = 500;
  area.className = 'form-input';
  area.style.width = '100%'; area.style.maxWidth = 'none';
  d.message.appendChild(hint); d.message.appendChild(row); d.message.appendChild(label); d.message.appendChild(area);
  d.ok.textContent = '保存备注';
  runShared(d, z, {
    okValue: function () { return { type: selected, note: area.value.trim() }; }, cancelValue: null, overlayCloses: false,
    timeout: 0, focus: function () { area.focus(); },
    cleanup: function () { d.ok.textContent = '确认'; d.message.textContent = ''; }
  }, finish);
}

// The token dialog of token mode (10_core.js): the token (a password field,
// so it is not shown on screen) and the user id whose memories the page
// shows. Resolves to {token, userId} or null when dismissed.
function showTokenDialog(options) {
  return new Promise(function (resolve) {
    enqueueModal({ type: 'token', resolve: resolve, options: options || {} },
      'showTokenDialog', function () { resolve(null); });
  });
}
function runToken(task, z, finish) {
  var d = sharedDialog();
  if (!d.complete) { console.error('[showTokenDialog] 令牌对话框元素缺失'); finish(null); return; }
  var o = task.options;
  d.title.textContent = '需要令牌';
  d.message.textContent = '';
  var intro = document.createElement('div');
  intro.textContent = 'QVZ 服务已启用 API 令牌。请输入你的用户令牌（或运维令牌 QVZ_API_TOKEN）；令牌只保存在当前标签页，关闭后即清除。';
  intro.style.marginBottom = '8px';
  var field = function (labelText, type, value, name) {
    var label = document.createElement('label');
    label.style.display = 'block';
    label.style.marginBottom = '8px';
    var caption = document.createElement('div');
    caption.textContent = labelText;
    caption.style.marginBottom = '4px';
    var input = document.createElement('input');
    input.type = type;
    input.name = name;
    input.className = 'form-input';
    input.autocomplete = 'off';
    input.spellcheck = false;
    input.maxLength = 500;
    input.style.width = '100%';
    input.style.maxWidth = 'none';
    input.value = value || '';
    label.appendChild(caption);
    label.appendChild(input);
    d.message.appendChild(label);
    return input;
  };
  d.message.appendChild(intro);
  var tokenInput = field('API 令牌', 'password', '', 'qvz-api-token');
  tokenInput.id = 'api-token-input';
  // A user token names its user (the server says whose it is); only the
  // operator's token asks which user to act as.
  var userInput = field('用户 ID（运维令牌需指定要查看的用户）', 'text', o.userId || '', 'qvz-api-user');
  userInput.id = 'api-token-user-input';
  var userLabel = userInput.parentNode;
  userLabel.hidden = true;
  var error = document.createElement('div');
  error.className = 'input-error-msg';
  error.id = 'api-token-error';
  error.style.color = 'var(--cinnabar)';
  error.style.fontSize = '12px';
  error.textContent = o.wrong ? '令牌不正确，请重新输入' : '';
  d.message.appendChild(error);
  d.ok.textContent = '确认';
  var caller = null;      // what the server said of the token below
  var checkedToken = '';
  var asking = false;
  var onTokenEdit = function () {
    if (tokenInput.value.trim() === checkedToken) return;
    caller = null;
    userLabel.hidden = true;
  };
  tokenInput.addEventListener('input', onTokenEdit);
  // OK first asks the server whose token it is; it goes through only once
  // the token is known (and, for the operator's, a user is named).
  var check = function (ev) {
    var ready = caller && (caller.role !== 'operator' || userInput.value.trim());
    if (ready) return;
    ev.stopImmediatePropagation();
    ev.preventDefault();
    var token = tokenInput.value.trim();
    if (!token) { error.textContent = '请输入 API 令牌'; tokenInput.focus(); return; }
    if (caller && caller.role === 'operator') { error.textContent = '请输入用户 ID'; userInput.focus(); return; }
    if (asking) return;
    asking = true;
    error.textContent = '正在验证令牌…';
    whoamiWithToken(token).then(function (who) {
      asking = false;
      if (tokenInput.value.trim() !== token) { error.textContent = ''; return; }
      if (!who) { error.textContent = '令牌不正确，请重新输入'; tokenInput.focus(); return; }
      caller = who;
      checkedToken = token;
      error.textContent = '';
      if (who.role === 'operator') {
        userLabel.hidden = false;
        if (!userInput.value.trim()) { error.textContent = '这是运维令牌：请输入要查看的用户 ID'; userInput.focus(); return; }
      }
      d.ok.click();
    });
  };
  var keyCheck = function (ev) {
    if (ev.key === 'Enter' && !ev.isComposing && ev.target && ev.target.tagName === 'INPUT') {
      if (!(caller && (caller.role !== 'operator' || userInput.value.trim()))) { check(ev); return; }
      // Enter on a checked token goes through the same OK path.
      ev.stopImmediatePropagation();
      ev.preventDefault();
      d.ok.click();
    }
  };
  d.ok.addEventListener('click', check, true);
  document.addEventListener('keydown', keyCheck, true);
  runShared(d, z, {
    okValue: function () {
      var role = caller ? caller.role : '';
      return { token: tokenInput.value.trim(), role: role,
               userId: role === 'user' ? caller.user_id : userInput.value.trim() };
    },
    cancelValue: null, overlayCloses: false, enterOk: true, timeout: 0,
    focus: function () { tokenInput.focus(); },
    cleanup: function () {
      d.ok.removeEventListener('click', check, true);
      document.removeEventListener('keydown', keyCheck, true);
      tokenInput.removeEventListener('input', onTokenEdit);
      d.message.textContent = '';
    }
  }, finish);
}

/* ---- Field checks ---- */
var INPUT_VALIDATORS = {
  'wizard-search-path': { required: true, label: '搜索关键词' },
  'wizard-memory-content': { required: true, label: '记忆内容' },
  'llm-api-key': { minLength: 10, label: 'API Key' },
  'setup-llm-api-key': { minLength: 10, label: 'API Key' },
  'llm-endpoint': { url: true, allowEmpty: true, label: 'API URL' },
  'llm-model': { required: true, label: '模型名称' }
};

function showInputError(input, message) {
  input.classList.add('input-error');
  input.setAttribute('aria-invalid', 'true');
  var parent = input.parentNode;
  if (!parent) return;
  var msg = null;
  for (var n = input.nextElementSibling; n; n = n.nextElementSibling) {
    if (n.classList.contains('input-error-msg')) { msg = n; break; }
  }
  if (!msg) {
    msg = document.createElement('div');
    msg.className = 'input-error-msg';
    msg.style.color = 'var(--cinnabar)';
    msg.style.fontSize = '12px';
    msg.style.marginTop = '4px';
    parent.insertBefore(msg, input.nextSibling);
  }
  msg.textContent = message;
}
function clearInputError(input) {
  if (!input) return;
  input.classList.remove('input-error');
  input.removeAttribute('aria-invalid');
  var parent = input.parentNode;
  if (!parent) return;
  Array.prototype.forEach.call(parent.querySelectorAll(':scope > .input-error-msg'), function (m) { m.remove(); });
}
function validateInput(input, rule) {
  if (!input) return true;
  var value = String(input.value || '').trim();
  var error = null;
  var max = input.getAttribute('maxlength');
  if (!rule && input.hasAttribute('required') && value === '') error = '此字段为必填项';
  else if (max !== null && !isNaN(parseInt(max, 10)) && Array.from(value).length > parseInt(max, 10)) error = '输入超过最大长度 ' + parseInt(max, 10) + ' 字符';
  else if (rule && !(rule.allowEmpty && value === '')) {
    if (rule.required && value === '') error = rule.label + '不能为空';
    else if (rule.url && value !== '') { try { new URL(value); } catch (e) { error = rule.label + '格式不正确'; } }
    else if (rule.minLength && Array.from(value).length < rule.minLength) error = rule.label + '长度不足（最少 ' + rule.minLength + ' 字符）';
  }
  if (error) { showInputError(input, error); return false; }
  clearInputError(input);
  return true;
}
// A field left by pressing a button must not move that button before the
// press ends: an error line inserted on blur would push it from under the
// pointer and the click would be lost. The check waits until the click has
// been delivered.
var _pressHeld = false;
var _afterPress = [];
function whenPressEnds(fn) {
  if (_pressHeld) _afterPress.push(fn);
  else fn();
}
function pressEnded() {
  if (!_pressHeld) return;
  _pressHeld = false;
  setTimeout(function () {
    var queued = _afterPress;
    _afterPress = [];
    queued.forEach(function (fn) { fn(); });
  }, 0);
}
document.addEventListener('pointerdown', function () { _pressHeld = true; }, true);
document.addEventListener('pointerup', pressEnded, true);
document.addEventListener('pointercancel', pressEnded, true);

function bindValidation(input, rule) {
  if (!input || input.dataset.validated === '1') return;
  input.dataset.validated = '1';
  input.addEventListener('blur', function () { whenPressEnds(function () { validateInput(input, rule); }); });
  input.addEventListener('focus', function () { clearInputError(input); });
  input.addEventListener('input', function () {
    if (input.classList.contains('input-error') && String(input.value).trim() !== '') clearInputError(input);
  });
}
var REQUIRED_SELECTOR = 'input[required], input[data-required], textarea[required]';
function setupInputValidation() {
  Object.keys(INPUT_VALIDATORS).forEach(function (id) { bindValidation(document.getElementById(id), INPUT_VALIDATORS[id]); });
  Array.prototype.forEach.call(document.querySelectorAll(REQUIRED_SELECTOR), function (i) { bindValidation(i, null); });
}
function startValidationObserver() {
  if (!window.MutationObserver || !document.body) return;
  new MutationObserver(function (mutations) {
    mutations.forEach(function (m) {
      Array.prototype.forEach.call(m.addedNodes, function (node) {
        if (node.nodeType !== 1) return;
        var list = [];
        if (node.matches && node.matches(REQUIRED_SELECTOR)) list.push(node);
        Array.prototype.push.apply(list, node.querySelectorAll ? node.querySelectorAll(REQUIRED_SELECTOR) : []);
        list.forEach(function (i) { bindValidation(i, INPUT_VALIDATORS[i.id] || null); });
      });
    });
  }).observe(document.body, { childList: true, subtree: true });
}
onReady(startValidationObserver);

expose({
  showConfirm: showConfirm, showInfoModal: showInfoModal, showPrompt: showPrompt, showLocalNoteForm: showLocalNoteForm,
  processModalQueue: processModalQueue, processConfirmQueue: processConfirmQueue, validateInput: validateInput,
  clearInputError: clearInputError, setupInputValidation: setupInputValidation,
  __getConfirmQueueLength: function () { return modalQueue.length; }
});
