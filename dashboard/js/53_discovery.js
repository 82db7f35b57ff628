/* ---- Discovery cards: old memories worth another look, as the server
   suggests them; every failure stays silent ---- */
window._discoveryShownToday = 0;
window._discoveryDailyCap = 3;
window._stateDiscoveryShownToday = 0;
window._stateDiscoveryDailyCap = 3;

var DISCOVERY_CARDS = {
  text: {
    card: 'discovery-card', badge: 'discovery-badge', toggle: 'discovery-toggle', list: 'discovery-list', quota: 'discovery-quota',
    shownKey: '_discoveryShownToday', capKey: '_discoveryDailyCap', feedbackAction: 'discoveryFeedback',
    defaultReason: '这条记忆与你最近的状态相关', candidates: [], expanded: false,
    score: function (c) { return Number(c.relevance_score) || 0; },
    gua: function (c) { return (c.reason && c.reason.drift_to_gua) || ''; }
  },
  state: {
    card: 'state-discovery-card', badge: 'state-discovery-badge', toggle: 'state-discovery-toggle', list: 'state-discovery-list', quota: 'state-discovery-quota',
    shownKey: '_stateDiscoveryShownToday', capKey: '_stateDiscoveryDailyCap', feedbackAction: 'stateDiscoveryFeedback',
    defaultReason: '这条记忆与你当前的状态同属一个方向', candidates: [], expanded: false,
    score: function (c) { return Number(c.score_norm) || 0; },
    gua: function (c) { return (c.reason && c.reason.trigger_bagua) || ''; }
  }
};

async function loadDiscoveryCard(kind) {
  var cfg = DISCOVERY_CARDS[kind];
  var card = el(cfg.card);
  if (!card) return;
  var data;
  try {
    var resp = kind === 'text'
      ? await fetchWithTimeout(API_BASE + '/v1/discovery/check', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' }, 8000)
      : await fetchWithTimeout(API_BASE + '/v1/discovery/state-driven', {}, 8000);
    data = await resp.json();
  } catch (e) { return; }
  if (!data || typeof data !== 'object') return;
  if (typeof data.shown_today === 'number') window[cfg.shownKey] = data.shown_today;
  if (typeof data.daily_cap === 'number' && data.daily_cap > 0) window[cfg.capKey] = data.daily_cap;
  cfg.candidates = Array.isArray(data.candidates) ? data.candidates.slice() : [];
  cfg.expanded = false;
  if (!cfg.candidates.length) { card.hidden = true; return; }
  if (kind === 'state' && data.trigger_bagua) {
    var hint = el('state-discovery-hint');
    if (hint) hint.textContent = '你当前的状态集中在「' + data.trigger_bagua + '」，这些旧记忆也属于同一方向。';
  }
  renderDiscoveryCard(kind);
  card.hidden = false;
}

function renderDiscoveryCard(kind) {
  var cfg = DISCOVERY_CARDS[kind];
  var card = el(cfg.card), list = el(cfg.list);
  if (!card || !list) return;
  var n = cfg.candidates.length;
  var badge = el(cfg.badge); if (badge) badge.textContent = String(n);
  var toggle = el(cfg.toggle);
  if (toggle) {
    toggle.hidden = n <= 1;
    toggle.textContent = cfg.expanded ? '收起' : '展开其余 ' + (n - 1) + ' 条';
  }
  var shown = cfg.expanded ? cfg.candidates : cfg.candidates.slice(0, 1);
  list.hidden = false;
  list.innerHTML = shown.map(function (c) {
    var pctText = '相关度 ' + Math.round(cfg.score(c) * 100) + '%';
    if (kind === 'state' && c.bagua_name) pctText += ' · ' + c.bagua_name;
    var reason = (c.reason && c.reason.human_readable) || cfg.defaultReason;
    var id = htmlescape(c.memory_id);
    return '<div class="discovery-item"><div class="cm-item-head"><span class="badge info small">' + htmlescape(String(Number(c.days_since_last_access) || 0)) +
      ' 天没看</span><span>' + htmlescape(pctText) + '</span></div><div class="cm-summary discovery-preview" role="button" tabindex="0" data-action="openDiscoveryMemory" data-arg="' + id + '">' +
      htmlescape(c.content_preview || '') + '</div><div class="discovery-reason asset-hint">' + htmlescape(reason) + '</div><div class="discovery-actions">' +
      ['clicked:看看这条', 'ignored:忽略', 'not_interested:不感兴趣'].map(function (s) {
        var p = s.split(':');
        return '<button type="button" class="btn btn-ghost btn-sm" data-action="' + cfg.feedbackAction + '" data-arg-mode="this" data-kind="' + p[0] + '" data-arg="' + id + '">' + p[1] + '</button>';
      }).join('') + '</div></div>';
  }).join('');
  var quota = el(cfg.quota);
  if (quota) quota.textContent = window[cfg.shownKey] > 0 ? '（今日已提示 ' + window[cfg.shownKey] + '/' + window[cfg.capKey] + ' 条）' : '';
  bindAllActions(list);
}

function toggleDiscoveryCard(kind) {
  var cfg = DISCOVERY_CARDS[kind];
  cfg.expanded = !cfg.expanded;
  renderDiscoveryCard(kind);
}

function sendDiscoveryFeedback(kind, button) {
  var cfg = DISCOVERY_CARDS[kind];
  if (!button || !button.getAttribute) return;
  var fb = button.getAttribute('data-kind');
  var id = button.getAttribute('data-arg');
  if (!fb || !id) return;
  var cand = cfg.candidates.filter(function (c) { return String(c.memory_id) === id; })[0];
  var gua = cand ? cfg.gua(cand) : '';
  cfg.candidates = cfg.candidates.filter(function (c) { return String(c.memory_id) !== id; });
  var card = el(cfg.card);
  if (!cfg.candidates.length) { if (card) card.hidden = true; }
  else renderDiscoveryCard(kind);
  fetchWithTimeout(API_BASE + '/v1/discovery/feedback', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ kind: fb, memory_id: id, gua: gua })
  }, 5000).catch(function () { /* feedback is best effort */ });
}

function openDiscoveryMemory(memoryId) { return callView('openMemoryDetail', String(memoryId)); }

expose({
  loadDiscovery: function () { return loadDiscoveryCard('text'); },
  loadStateDiscovery: function () { return loadDiscoveryCard('state'); },
  toggleDiscoveryList: function () { toggleDiscoveryCard('text'); },
  toggleStateDiscoveryList: function () { toggleDiscoveryCard('state'); },
  discoveryFeedback: function (btn) { sendDiscoveryFeedback('text', btn); },
  stateDiscoveryFeedback: function (btn) { sendDiscoveryFeedback('state', btn); },
  openDiscoveryMemory: openDiscoveryMemory
});
