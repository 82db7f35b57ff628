/* ---- Association centre: explore from one sentence, confirm, records,
   example questions, observation figures ---- */
var EVIDENCE_WORDS = {
  '原查询词面命中': '字面上和你问得很接近', '联想桥强关联': '顺着上一个念头自然带了出来', '标签共鸣': '和你反复出现的主题相关',
  '原意图回应度': '和你的本意对得上', '活跃锚点': '是你最近常想起的记忆', '无共鸣信号·发散噪声': '离得太远，已略过'
};
var STORY_RELATION_WORDS = {
  same_event: '同一次经历中记下的', same_event_auto: '同一时段一起写下的', crystallized_into: '这条被结晶成了它',
  evolved_from: '这条本身被更新过', shared_entity: '提到了同一个对象', shared_artifact: '提到了同一个具体产物（系统从正文识别）',
  derived_from: '由这条记忆结晶而来', cause: '结构推导：它可能引发了这条', temporal: '结构推导：它可能在这条之前',
  constraint: '结构推导：它可能与这条相互约束', facilitate: '结构推导：它可能促成了这条', coordinate: '结构推导：两者可能同属一个框架'
};
var _associationCenterBound = false;
var _presetsBound = false;

function evidenceWords(tag) { return Object.prototype.hasOwnProperty.call(EVIDENCE_WORDS, tag) ? EVIDENCE_WORDS[tag] : '和你记下的内容有关'; }
function relationWords(rel) { return Object.prototype.hasOwnProperty.call(STORY_RELATION_WORDS, rel) ? STORY_RELATION_WORDS[rel] : '由记录推导出的关联'; }

function showAssociationView(view) {
  document.querySelectorAll('[data-association-view]').forEach(function (b) { b.classList.toggle('active', b.getAttribute('data-association-view') === view); });
  document.querySelectorAll('.association-view').forEach(function (p) {
    var on = p.id === 'association-view-' + view;
    p.classList.toggle('active', on);
    p.hidden = !on;
  });
  if (view === 'records') loadAssociationRecords();
  else if (view === 'observe') loadAssociationCenterObservation();
}
function initAssociationViews() {
  if (_associationCenterBound) return;
  _associationCenterBound = true;
  document.querySelectorAll('[data-association-view]').forEach(function (b) {
    b.addEventListener('click', function () { showAssociationView(b.getAttribute('data-association-view')); });
  });
  ['association-record-multi-hop', 'association-record-evidence'].forEach(function (id) {
    var box = el(id);
    if (box) box.addEventListener('change', function () { loadAssociationRecords(); });
  });
}
function initAssociationCenter() {
  initAssociationViews();
  return loadAssociationSuggestions();
}

function setHtml(id, html) { var e = el(id); if (e) e.innerHTML = html; }
function setTextOf(id, t) { var e = el(id); if (e) e.textContent = t; }

async function startAssociationExplore() {
  var input = el('association-query');
  var query = input ? input.value.trim() : '';
  if (!query) {
    setTextOf('association-explore-status', '先输入一句话，或者点一个上面的例子试试。');
    if (input) input.focus();
    return;
  }
  setTextOf('association-explore-status', '正在翻你的记忆…');
  var card = el('association-explore-result'); if (card) card.hidden = false;
  setTextOf('association-conclusion', '正在回想…');
  setHtml('association-story', '');
  setTextOf('association-trail', '正在展开联想路径…');
  setTextOf('association-evidence', '整理保留理由…');
  try {
    var resp = await fetchWithTimeout(API_BASE + '/v1/associations/explore', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ query: query })
    }, 30000);
    var data = await resp.json();
    var nodes = Array.isArray(data && data.nodes) ? data.nodes : [];
    var edges = Array.isArray(data && data.edges) ? data.edges : [];
    var interrupted = !!(data && data.interrupted);
    if (interrupted) setTextOf('association-explore-status', '想得有点远，已展示完成的部分，可以换个问题再试。');
    if (data && data.weak_match) {
      setTextOf('association-conclusion', '你的记忆库里还没有和「' + query + '」相关的内容。');
      setHtml('association-story', '<p>这次没有想起相关的念头——不是联想坏了，是记忆里还没有记过这类事情。</p><p>先用「记一条」把相关的事存进来，下次联想就能想起它。</p>');
      setTextOf('association-trail', '没有可展示的联想路径。');
      setTextOf('association-evidence', '本次联想没有保留理由。');
      setTextOf('association-explore-status', '记忆库里暂无相关内容，先记录再联想效果更好。');
      return;
    }
    setTextOf('association-conclusion', nodes.length
      ? '从「' + query + '」出发，一共想起了 ' + nodes.length + ' 个念头' + (edges.length ? '，' + edges.length + ' 条线索把它们串在了一起' : '') + '。想到哪个就说一声，我会更记得它。'
      : '没有从记忆里找到和它有关系的念头，换个说法试试？');
    setHtml('association-story', renderStory(nodes, query));
    var trail = el('association-trail');
    if (trail) trail.innerHTML = nodes.length ? nodes.slice(0, 40).map(function (n) {
      var d = Number(n.depth) || 0;
      return '<div class="association-record">' + (d === 0 ? '起点' : '第 ' + d + ' 层') + ' · ' + htmlescape(n.content || '') +
        (n.evidence ? ' <span class="evidence-tag">' + htmlescape(n.evidence) + '</span>' : '') + '</div>';
    }).join('') : '没有找到可联想的起点记忆。';
    var withEvidence = nodes.filter(function (n) { return n.evidence; });
    var ev = el('association-evidence');
    if (ev) ev.innerHTML = withEvidence.length ? withEvidence.map(function (n) {
      return '<div>' + htmlescape(n.evidence) + ' · <code>' + htmlescape(n.id) + '</code></div>';
    }).join('') : '本次联想没有额外保留理由，结果由直接相关记忆构成。';
    if (!interrupted) setTextOf('association-explore-status', '联想完成：' + nodes.length + ' 个念头，' + edges.length + ' 条线索，0 步联想轨迹。');
    var story = el('association-story');
    if (story) bindAllActions(story);
  } catch (e) {
    setTextOf('association-explore-status', '联想失败：' + ((e && e.message) || '服务暂不可用'));
    setHtml('association-story', '<p>本次没有返回结果。</p><button type="button" class="btn btn-sm btn-outline" data-action="startAssociationExplore">重试</button>');
    setTextOf('association-trail', '请检查 QVZ 服务状态后重试。');
    var s = el('association-story'); if (s) bindAllActions(s);
  }
}

function renderStoryNode(n, query) {
  var reason;
  if (n.source === 'record' || n.source === 'symbolic') reason = relationWords(n.relation) + (n.why ? '（' + n.why + '）' : '');
  else if (n.evidence) reason = evidenceWords(n.evidence);
  else reason = '和你问的主题有关';
  var tag = n.source === 'record' ? '<span class="evidence-tag">记录关联</span>' : n.source === 'symbolic' ? '<span class="evidence-tag">结构推导</span>' : '';
  var open = n.id !== undefined && n.id !== null && String(n.id) !== ''
    ? ' class="story-content" role="button" tabindex="0" title="查看记忆详情" data-action="openMemoryDetail" data-memory-id="' + htmlescape(n.id) + '"' : '';
  return '<div class="story-node"><div' + open + '>' + htmlescape(n.content || '') + '</div><div class="asset-hint">' + htmlescape(reason) + ' ' + tag +
    '</div><button type="button" class="btn btn-ghost btn-sm" data-action="confirmAssociation" data-arg-mode="this" data-memory-id="' +
    htmlescape(n.id) + '" data-query="' + htmlescape(query) + '">就是这个</button></div>';
}
function renderStory(nodes, query) {
  if (!nodes.length) return '<p>你的记忆库还没有和这句相关的内容。</p>';
  var byDepth = {};
  nodes.forEach(function (n) { var d = Math.max(0, Number(n.depth) || 0); (byDepth[d] = byDepth[d] || []).push(n); });
  var depths = Object.keys(byDepth).map(Number).sort(function (a, b) { return a - b; });
  var html = '';
  depths.filter(function (d) { return d <= 1; }).forEach(function (d) {
    html += '<div class="story-group"><div class="md-section-title">' + (d === 0 ? '最贴合你问的' : '直接联想') + '</div>' +
      byDepth[d].map(function (n) { return renderStoryNode(n, query); }).join('') + '</div>';
  });
  var far = depths.filter(function (d) { return d >= 2; });
  if (far.length) {
    var count = far.reduce(function (a, d) { return a + byDepth[d].length; }, 0);
    html += '<details class="story-far"><summary>更远的联想（' + count + ' 条）</summary>' + far.map(function (d) {
      return '<div class="story-group"><div class="md-section-title">更远一步（第 ' + d + ' 层）</div>' +
        byDepth[d].map(function (n) { return renderStoryNode(n, query); }).join('') + '</div>';
    }).join('') + '</details>';
  }
  return html || '<p>没有可展示的联想。</p>';
}

async function confirmAssociation(button) {
  if (!button || !button.getAttribute) return;
  var id = button.getAttribute('data-memory-id');
  if (!id || button.classList.contains('association-confirmed') || button.dataset.confirming === '1') return;
  var label = button.textContent;
  button.dataset.confirming = '1';
  button.textContent = '记下了…';
  try {
    var q = button.getAttribute('data-query');
    await fetchWithTimeout(API_BASE + '/v1/associations/confirm', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ memory_id: id, query: q ? q : null })
    }, 8000);
    button.textContent = '已确认';
    button.classList.add('association-confirmed');
    showToast('已记下：下次联想会优先想起它', 'success');
  } catch (e) {
    button.textContent = label;
    showToast((e && e.message) || '确认失败，请稍后重试', 'error');
  } finally {
    delete button.dataset.confirming;
  }
}

async function loadAssociationSuggestions() {
  var box = el('association-presets');
  if (!box) return;
  if (!_presetsBound) {
    _presetsBound = true;
    box.addEventListener('click', function (ev) {
      var chip = ev.target.closest ? ev.target.closest('[data-explore-preset]') : null;
      if (!chip) return;
      var input = el('association-query');
      if (input) input.value = chip.getAttribute('data-explore-preset');
      startAssociationExplore();
    });
  }
  try {
    var resp = await fetchWithTimeout(API_BASE + '/v1/associations/suggestions', {}, 8000);
    var data = await resp.json();
    var list = Array.isArray(data && data.suggestions) ? data.suggestions : [];
    if (!list.length) { box.hidden = true; box.innerHTML = ''; return; }
    box.innerHTML = list.map(function (s) {
      var title = s.origin === 'event_cluster' ? '来自同一次经历的 ' + (Number(s.support) || 0) + ' 条记忆' : '来自 ' + (Number(s.support) || 0) + ' 条提到它的记忆';
      return '<button type="button" class="association-preset association-preset-chip" data-explore-preset="' + htmlescape(s.text) + '" title="' + htmlescape(title) + '">' + htmlescape(s.text) + '</button>';
    }).join('');
    box.hidden = false;
  } catch (e) { box.hidden = true; box.innerHTML = ''; }
}

async function loadAssociationRecords() {
  var box = el('association-records');
  if (!box) return;
  box.textContent = '正在加载本机联想记录…';
  var params = new URLSearchParams({ limit: '50' });
  var mh = el('association-record-multi-hop'), evo = el('association-record-evidence');
  if (mh && mh.checked) params.set('multi_hop', '1');
  if (evo && evo.checked) params.set('evidence_only', '1');
  try {
    var resp = await fetchWithTimeout(API_BASE + '/v1/associations/records?' + params.toString(), {}, 8000);
    var data = await resp.json();
    var records = Array.isArray(data && data.records) ? data.records : [];
    if (!records.length) { box.textContent = '还没有联想记录。开始一次探索或使用记忆搜索后，过程会保存在这里。'; return; }
    box.innerHTML = records.map(function (r) {
      var trail = Array.isArray(r.trail) ? r.trail : [];
      var evidence = r.regression_evidence && typeof r.regression_evidence === 'object' ? r.regression_evidence : {};
      var keys = Object.keys(evidence);
      var steps = trail.length ? trail.map(function (t) { return shortIdLabel(t.from_id, t.from_preview) + ' → ' + shortIdLabel(t.to_id, t.to_preview); }).join(' · ') : '暂无轨迹';
      var reg = keys.length ? keys.slice(0, 4).map(function (k) { return String(evidence[k]); }).join('、') : '暂无回归证据';
      return '<details class="association-record"><summary>' + htmlescape(r.timestamp_ms ? new Date(Number(r.timestamp_ms)).toLocaleString('zh-CN') : '--') + ' · ' +
        (trail.length > 1 ? '多跳 ' + trail.length + ' 步' : '单次联想') + ' · 保留 ' + keys.length + ' 条 · 剔除 ' + (Number(r.filtered_count) || 0) + ' 条</summary>' +
        '<p>过程：' + htmlescape(steps) + '</p><p>回归：' + htmlescape(reg) + '</p><p>结果：' + (Number(r.total_candidates) || 0) + ' 条候选</p></details>';
    }).join('');
  } catch (e) {
    box.innerHTML = '联想记录加载失败：' + htmlescape((e && e.message) || '服务暂不可用') + ' <button type="button" class="btn btn-sm btn-outline" data-action="loadAssociationRecords">重试</button>';
    bindAllActions(box);
  }
}

async function clearAssociationRecords() {
  if (!(await showConfirm('确认清除本机保存的全部联想过程记录吗？这不会删除记忆内容，也不影响审计完整性。', '清除联想过程记录'))) return;
  try {
    var resp = await fetchWithTimeout(API_BASE + '/v1/associations/records', { method: 'DELETE' }, 8000);
    var data = {};
    try { data = await resp.json(); } catch (e) { data = {}; }
    await loadAssociationRecords();
    var n = data && data.cleared !== undefined && data.cleared !== null ? '（' + data.cleared + ' 条）' : '';
    showToast('联想记录已隐藏' + n + '，重启后仍不显示', 'success');
  } catch (e) {
    showToast((e && e.message) || '联想记录清除失败', 'error');
  }
}

async function loadAssociationCenterObservation() {
  try {
    var resp = await fetchWithTimeout(API_BASE + '/v1/feedback/association-activity', {}, 8000);
    var d = await resp.json();
    var total = Number(d.total_executions) || 0;
    setTextOf('association-center-count', fmtNum(total));
    setTextOf('association-center-avg', fixed(d.avg_candidates, 1));
    setTextOf('association-center-dual', total > 0 ? Math.round((Number(d.both_count) || 0) / total * 100) + '%' : '--');
    setTextOf('association-center-filtered', '0');
    var recent = Array.isArray(d.recent) ? d.recent : [];
    setHtml('association-center-recent', recent.length ? recent.map(function (r) {
      return '<div class="af-item"><span class="af-time">' + htmlescape(r.timestamp_ms ? new Date(Number(r.timestamp_ms)).toLocaleString('zh-CN') : '--') + '</span><span>关键词命中 ' +
        (Number(r.fast_hits) || 0) + ' · 语义命中 ' + (Number(r.deep_hits) || 0) + ' · 候选 ' + (Number(r.total_candidates) || 0) + '</span></div>';
    }).join('') : '暂无联想执行。');
  } catch (e) {
    console.log('[QVZ] 联想统计加载失败:', e);
  }
}

function gotoAssociationCenter() { return switchTab('association-center'); }

expose({
  initAssociationCenter: initAssociationCenter, initAssociationViews: initAssociationViews,
  startAssociationExplore: startAssociationExplore, confirmAssociation: confirmAssociation,
  loadAssociationSuggestions: loadAssociationSuggestions, loadAssociationRecords: loadAssociationRecords,
  clearAssociationRecords: clearAssociationRecords, loadAssociationCenterObservation: loadAssociationCenterObservation,
  gotoAssociationCenter: gotoAssociationCenter
});
