/* ---- Action dispatch: controls name their handlers in data-* attributes
   (the page's policy allows no inline script) and one binder attaches the
   listeners. ---- */
function lookupHandler(name) {
  if (!name) return null;
  return viewFn(name);
}

function actionArgument(elm, name) {
  if (elm.getAttribute('data-arg-mode') === 'this') return [elm];
  if (elm.hasAttribute('data-arg')) {
    var a = elm.getAttribute('data-arg');
    return [/^[0-9]+$/.test(a) ? parseInt(a, 10) : a];
  }
  if (elm.hasAttribute('data-memory-id')) return [elm.getAttribute('data-memory-id')];
  if (elm.hasAttribute('data-type')) return [elm.getAttribute('data-type')];
  if (name === 'triggerFileInput') return [elm];
  return [];
}

async function dispatchAction(elm, ev) {
  var name = elm.getAttribute('data-action');
  if (elm.tagName === 'A' && (elm.getAttribute('href') || '').charAt(0) === '#') ev.preventDefault();
  if (elm.classList.contains('btn-disabled-api')) { ev.preventDefault(); ev.stopPropagation(); return; }
  if (elm.dataset.inFlight === '1') { ev.preventDefault(); ev.stopPropagation(); return; }
  var handler = lookupHandler(name);
  if (!handler) { console.warn('[QVZ] 未找到动作处理函数:', name); return; }
  elm.dataset.inFlight = '1';
  clearNonErrorToasts();
  try {
    await handler.apply(null, actionArgument(elm, name));
  } catch (e) {
    console.error('[QVZ] 动作执行失败:', name, e);
  } finally {
    setTimeout(function () { delete elm.dataset.inFlight; }, 500);
  }
}

// Elements marked role="button" act on Enter and Space as a button does;
// one listener serves every such element, rendered now or later.
function activateRoleButtonByKey(ev) {
  if ((ev.key !== 'Enter' && ev.key !== ' ' && ev.key !== 'Spacebar') || ev.isComposing || ev.repeat) return;
  if (ev.altKey || ev.ctrlKey || ev.metaKey) return;
  var t = ev.target;
  if (!t || !t.getAttribute || t.getAttribute('role') !== 'button') return;
  if (/^(BUTTON|A|INPUT|TEXTAREA|SELECT|SUMMARY)$/.test(t.tagName) || t.isContentEditable) return;
  ev.preventDefault(); // Space would scroll the page
  t.click();
}
document.addEventListener('keydown', activateRoleButtonByKey);

function bindInputAction(elm) {
  if (elm.dataset.boundInput === '1') return;
  elm.dataset.boundInput = '1';
  var eventName = elm.getAttribute('data-input-event') || 'change';
  elm.addEventListener(eventName, function (ev) {
    var name = elm.getAttribute('data-input-action');
    var handler = lookupHandler(name);
    if (!handler) { console.warn('[QVZ] 未找到输入处理函数:', name); return; }
    try {
      var r = elm.getAttribute('data-pass-event') === '1' ? handler(ev) : handler();
      if (r && typeof r.catch === 'function') r.catch(function (e) { console.error('[QVZ] 输入处理失败:', name, e); });
    } catch (e) { console.error('[QVZ] 输入处理失败:', name, e); }
  });
}

// Single-line fields whose Enter does what the button beside them does.
var WIZARD_ENTER_ACTIONS = {
  'wizard-search-path': 'wizardStep1Search',
  'wizard-memory-content': 'wizardStep2Write',
  'wizard-search-query': 'wizardStep3Search',
  'association-query': 'startAssociationExplore'
};

function bindAllActions(root) {
  var scope = root || document;
  Array.prototype.forEach.call(scope.querySelectorAll('[data-action]'), function (elm) {
    if (elm.dataset.bound === '1') return;
    elm.dataset.bound = '1';
    elm.addEventListener('click', function (ev) { dispatchAction(elm, ev); });
  });
  Array.prototype.forEach.call(scope.querySelectorAll('[data-role="tool-gear-btn"]'), function (elm) {
    if (elm.dataset.bound === '1') return;
    elm.dataset.bound = '1';
    elm.addEventListener('click', function (ev) {
      ev.preventDefault(); ev.stopPropagation();
      callView('showToolGearMenu', elm.getAttribute('data-tool-name'), elm.getAttribute('data-tool-installed') === 'true', elm, elm.getAttribute('data-agent-id'));
    });
  });
  Array.prototype.forEach.call(scope.querySelectorAll('[data-hover-border]'), function (elm) {
    if (elm.dataset.boundHover === '1') return;
    elm.dataset.boundHover = '1';
    elm.addEventListener('mouseenter', function () { elm.style.borderColor = elm.getAttribute('data-hover-border'); });
    elm.addEventListener('mouseleave', function () { elm.style.borderColor = elm.getAttribute('data-default-border') || ''; });
  });
  Object.keys(WIZARD_ENTER_ACTIONS).forEach(function (id) {
    var input = document.getElementById(id);
    if (!input || input.dataset.boundEnter === '1') return;
    input.dataset.boundEnter = '1';
    input.addEventListener('keydown', function (ev) {
      if (ev.key !== 'Enter' || ev.isComposing) return;
      ev.preventDefault();
      var f = lookupHandler(WIZARD_ENTER_ACTIONS[id]);
      if (f) Promise.resolve().then(f).catch(function (e) { console.error(e); });
    });
  });
  Array.prototype.forEach.call(scope.querySelectorAll('[data-input-action]'), bindInputAction);
}

function bindImageFallbacks() {
  Array.prototype.forEach.call(document.querySelectorAll('img[data-image-fallback]'), function (img) {
    if (img.dataset.boundFallback === '1') return;
    img.dataset.boundFallback = '1';
    var fired = false;
    var apply = function () {
      if (fired) return;
      fired = true;
      var kind = img.getAttribute('data-image-fallback');
      if (kind === 'sidebar-logo') {
        var span = document.createElement('span');
        span.className = 'sidebar-logo-fallback';
        span.textContent = '刻忆';
        if (img.parentNode) img.parentNode.replaceChild(span, img);
      } else if (kind === 'navbar-logo') {
        img.style.display = 'none';
      }
    };
    img.addEventListener('error', apply);
    if (img.complete && img.naturalWidth === 0 && img.getAttribute('src')) apply();
  });
}

function triggerFileInput(btn) {
  var id = btn && btn.getAttribute ? btn.getAttribute('data-target') : null;
  var input = id ? document.getElementById(id) : null;
  if (input) input.click();
}

expose({ bindAllActions: bindAllActions, bindImageFallbacks: bindImageFallbacks, triggerFileInput: triggerFileInput });
