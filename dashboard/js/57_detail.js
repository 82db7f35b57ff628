/* ---- Memory detail panel: full memory, why it was found, its record
   associations, correct / unfold / delete, local notes ---- */
var RELATION_LABELS = {
  same_event: '同一次经历', same_event_auto: '同期工作记录', crystallized_into: '被结晶为', evolved_from: '被更新过',
  shared_entity: '共享实体', shared_artifact: '共享具体产物', derived_from: '结晶来源'
};
var ASSOC_NOTE_LABELS = { positive: '相关', negative: '不相关', neutral: '部分相关' };
var NOTE_HINT = '备注仅保存在本机，不会上传，也不会影响任何排序结果。';
window._currentDetailMemory = null;

function readNotes(key) {
  try { var v = JSON.parse(window.localStorage.getItem(key) || '{}'); return v && typeof v === 'object' ? v : {}; } catch (e) { return {}; }
}
function writeNote(key, id, value) {
  var all = readNotes(key);
  all[id] = value;
  window.localStorage.setItem(key, JSON.stringify(all));
}

// What a click names: a record without an id is shown as it is; anything
// else comes down to an id, and the memory is fetched by it.
function resolveMemory(arg) {
  var list = window._memorySearchResults || [];
  if (typeof arg === 'number') {
    if (arg < 0 || arg >= list.length) return { error: '记忆详情加载失败：索引越界' };
    arg = list[arg];
  }
  if (arg && typeof arg === 'object') {
    var hasId = arg.id !== undefined && arg.id !== null && String(arg.id) !== '';
    return hasId ? { id: String(arg.id), hint: arg } : { memory: arg };
  }
  var id = String(arg === undefined || arg === null ? '' : arg);
  if (!id) return { error: '记忆详情加载失败：数据不存在' };
  var hint = list.concat(window._homeAssociationMemories || []).filter(function (m) { return m && String(m.id) === id; })[0];
  return { id: id, hint: hint || null };
}

// The memory as the store keeps it (full text, tags, entities), whatever
// entry point named it: lists and suggestions carry previews only. One
// listing serves the opens of a few seconds (with 10,000 memories it is
// megabytes); this page's own writes drop it, and an id it lacks is always
// asked for again.
var MEMORY_INDEX_TTL_MS = 10000;
var _memoryIndex = null;
function dropMemoryIndex() { _memoryIndex = null; }
async function fetchMemoryById(id) {
  var fresh = _memoryIndex && Date.now() - _memoryIndex.at < MEMORY_INDEX_TTL_MS;
  if (!fresh || !_memoryIndex.byId.has(id)) {
    await syncSidecarApiBase();
    var resp = await fetchWithTimeout(API_BASE + '/v1/memories/list', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ limit: 50000 })
    }, 35000);
    var data = await resp.json();
    var byId = new Map();
    (Array.isArray(data && data.memories) ? data.memories : []).forEach(function (m) {
      if (m && m.id !== undefined && m.id !== null) byId.set(String(m.id), m);
    });
    _memoryIndex = { at: Date.now(), byId: byId };
  }
  var found = _memoryIndex.byId.get(id);
  return found ? Object.assign({}, found) : null;
}

// Which of `ids` name memories that still exist (from the shared listing;
// null when it cannot be read, so that nothing is hidden on a guess).
async function presentMemoryIds(ids) {
  try {
    var fresh = _memoryIndex && Date.now() - _memoryIndex.at < MEMORY_INDEX_TTL_MS;
    // An id a fresh listing lacks may be newer than it: read it again.
    if (!fresh || ids.some(function (id) { return !_memoryIndex.byId.has(id); })) {
      _memoryIndex = null;
      await fetchMemoryById(ids[0]);
    }
    return new Set(ids.filter(function (id) { return _memoryIndex.byId.has(id); }));
  } catch (e) {
    return null;
  }
}

function showDetailPanel() {
  var panel = el('memory-detail-panel'), backdrop = el('memory-detail-backdrop');
  if (panel) panel.classList.add('open');
  if (backdrop) backdrop.classList.add('open');
}
function closeMemoryDetail() {
  var panel = el('memory-detail-panel'), backdrop = el('memory-detail-backdrop');
  if (panel) panel.classList.remove('open');
  if (backdrop) backdrop.classList.remove('open');
}

function whyBlock(m) {
  var e = m._associationExplanation;
  if (!e) return '';
  var paths = Array.isArray(e.hit_paths) ? e.hit_paths : [];
  var both = paths.indexOf('fast') !== -1 && paths.indexOf('deep') !== -1;
  var sentence = both ? '这条记忆既与查询有关键词重合，也在语义方向上相似'
    : paths.indexOf('deep') !== -1 ? '这条记忆在语义方向上与你的查询相关' : '这条记忆与你的查询存在关键词重合';
  var rank = Number(e.rank);
  sentence += rank >= 1 && rank <= 3 ? '，所以被排在了联想结果的前列' : '，因此被联想到';
  var html = '<div class="md-section-title">为什么联想这条</div><p>你的查询：「' + htmlescape(m._associationQuery || '') + '」</p><p>' + htmlescape(sentence) + '</p>';
  var note = readNotes('qvz_association_feedback')[String(m.id)];
  if (note) {
    html += '<p class="asset-hint">本地备注已保存：' + htmlescape(ASSOC_NOTE_LABELS[note.type] || note.type) + '（' +
      htmlescape(new Date(Number(note.ts) || 0).toLocaleDateString('zh-CN')) + '）' + (note.note ? ' · ' + htmlescape(note.note) : '') + '</p>';
  }
  html += '<details><summary>技术详情（联通路与贡献分）</summary><p>命中通路：' + htmlescape(hitPathsText(paths, '关键词匹配', '语义相关', '、')) +
    '</p><p>结果排名：' + htmlescape(e.rank === undefined || e.rank === null ? '--' : String(e.rank)) + '</p><p>关键词贡献：' + fixed(e.fast_contrib, 4) +
    ' · 语义贡献：' + fixed(e.deep_contrib, 4) + ' · 融合贡献：' + fixed(e.fused_contrib, 4) + '（仅观测，不影响排序）</p></details>';
  return html;
}

var _detailOpenSeq = 0;
async function openMemoryDetail(arg) {
  var r = resolveMemory(arg);
  if (r.error) { showToast(r.error, 'error'); return; }
  var seq = ++_detailOpenSeq;
  var tab = document.getElementById('tab-memory-search');
  var fromResults = !!(tab && tab.classList.contains('active'));
  var m = r.memory;
  if (r.id) {
    try { m = await fetchMemoryById(r.id); } catch (e) {
      if (seq === _detailOpenSeq && !(e && e.name === 'AbortError')) showToast('记忆详情加载失败：' + ((e && e.message) || String(e)), 'error');
      return;
    }
    if (seq !== _detailOpenSeq) return;
    if (!m) { showToast('记忆详情加载失败：数据不存在', 'error'); return; }
    // Why a search found it stays with the memory opened from the results.
    if (fromResults && r.hint && r.hint._associationExplanation) {
      m._associationExplanation = r.hint._associationExplanation;
      m._associationQuery = r.hint._associationQuery;
    }
  }
  // The panel lives in the memory tab: show that tab wherever the click was.
  if (tab && !tab.classList.contains('active')) switchTab('memory-search');
  renderMemoryDetail(m);
}

function renderMemoryDetail(m) {
  var content = el('memory-detail-content');
  if (!content) return;
  if (!m || typeof m !== 'object') {
    content.innerHTML = '<h3>暂无记忆详情</h3><p>当前没有可操作的记忆上下文，请返回搜索结果后重新选择一条记忆。</p><p class="asset-hint">修正记忆和拆解合成需要有效的记忆 ID。</p>';
    showDetailPanel();
    return;
  }
  window._currentDetailMemory = m;
  var text = m.content !== undefined && m.content !== null ? String(m.content) : '';
  var id = m.id !== undefined && m.id !== null ? String(m.id) : '';
  var heading = text ? Array.from(text).slice(0, 50).join('') + '...' : '记忆详情';
  var tags = Array.isArray(m.tags) && m.tags.length ? m.tags.join(', ') : '--';
  var entities = Array.isArray(m.entities) ? m.entities.map(function (e) { return e && typeof e === 'object' ? e.name : e; }).filter(Boolean) : [];
  var dis = id ? '' : ' disabled';
  var html = '<h3 class="md-heading">' + htmlescape(heading) + '</h3><div class="md-content">' + htmlescape(text) + '</div><dl class="md-meta">' +
    '<dt>记忆类型</dt><dd>' + htmlescape(memoryTypeLabel(m.memory_type)) + '</dd>' +
    '<dt>重要性</dt><dd>' + (m.importance === undefined || m.importance === null ? '--' : htmlescape(String(m.importance)) + '/10') + '</dd>' +
    '<dt>创建时间</dt><dd>' + htmlescape(formatAnyTime(memoryTime(m) !== undefined ? memoryTime(m) : m.created_at_ms)) + '</dd>' +
    '<dt>标签</dt><dd>' + htmlescape(tags) + '</dd>' +
    (entities.length ? '<dt>涉及实体</dt><dd>' + htmlescape(entities.join(', ')) + '</dd>' : '') +
    (m.event_id ? '<dt>同一次经历</dt><dd>' + htmlescape(m.event_id) + '</dd>' : '') +
    '</dl><details><summary>技术详情（记忆 ID）</summary><code>' + htmlescape(id || '（无）') + '</code></details>' +
    whyBlock(m) + '<div id="memory-record-associations"></div>' +
    (id ? '' : '<p class="asset-hint">该记忆无有效 ID，以下操作不可用</p>') +
    '<div class="md-actions"><button type="button" class="btn btn-outline btn-sm" data-action="correctMemory" data-arg="' + htmlescape(id) + '" title="纠正这条记忆的内容偏差，系统会保留历史版本"' + dis + '>修正记忆</button>' +
    (m.memory_type === 'synthesis' ? '<button type="button" class="btn btn-outline btn-sm" data-action="unfoldMemory" data-arg="' + htmlescape(id) + '"' + dis + '>拆解合成</button>' : '') +
    '<button type="button" class="btn btn-danger btn-sm md-delete-btn" data-action="forgetMemory" data-arg="' + htmlescape(id) + '" title="永久删除这条记忆，不可恢复"' + dis + '>永久删除</button></div>';
  content.innerHTML = html;
  bindDetailButtons(content);
  showDetailPanel();
  loadRecordAssociations(id);
}

// The panel binds its own buttons: the id is passed as text (never turned
// into a number) and a failing handler reports itself.
function bindDetailButtons(root) {
  root.querySelectorAll('[data-action]').forEach(function (b) {
    if (b.dataset.bound === '1') return;
    b.dataset.bound = '1';
    b.addEventListener('click', async function (ev) {
      if (b.classList.contains('btn-disabled-api') || b.dataset.inFlight === '1') { ev.preventDefault(); return; }
      var f = viewFn(b.getAttribute('data-action'));
      if (!f) return;
      b.dataset.inFlight = '1';
      try { await f(b.getAttribute('data-arg')); } catch (e) { showToast('操作失败: ' + (e && e.message ? e.message : String(e)), 'error'); }
      finally { setTimeout(function () { delete b.dataset.inFlight; }, 500); }
    });
  });
}

async function loadRecordAssociations(memoryId) {
  var box = el('memory-record-associations');
  if (!box) return;
  box.innerHTML = '';
  if (!memoryId) return;
  var data;
  try {
    var resp = await fetchWithTimeout(API_BASE + '/v1/memories/associations', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ memory_id: memoryId })
    }, 8000);
    data = await resp.json();
  } catch (e) { return; }
  var list = data && Array.isArray(data.associations) ? data.associations : [];
  if (!list.length || el('memory-record-associations') !== box) return;
  var html = '<div class="md-section-title">这条记忆的关联</div><p class="asset-hint">依据是记录（同一次经历 / 共享实体），不是内容相似。</p>' +
    list.map(function (a) {
      var label = Object.prototype.hasOwnProperty.call(RELATION_LABELS, a.relation) ? RELATION_LABELS[a.relation] : (a.relation || '');
      return '<div class="memory-assoc-item"' + openMemoryAttrs(a.memory_id) + '><span class="badge info small">' + htmlescape(label) + '</span> ' + htmlescape(a.why || '') +
        '<div class="mc-preview">' + htmlescape(a.content_preview || '') + '</div></div>';
    }).join('');
  var skipped = data && Array.isArray(data.skipped_entities) ? data.skipped_entities : [];
  if (skipped.length) {
    html += '<p class="asset-hint">已跳过过于泛化的实体（其「共享」近乎恒真，无区分度）：' + skipped.map(function (s) {
      return htmlescape(s.name) + '(' + (Number(s.count) || 0) + ' 条, ' + Math.round((Number(s.ratio) || 0) * 100) + '%)';
    }).join('、') + '</p>';
  }
  html += '<div id="memory-indirect-associations"></div>';
  box.innerHTML = html;
  bindAllActions(box);
  loadIndirectAssociations(memoryId);
}

async function loadIndirectAssociations(memoryId) {
  var box = el('memory-indirect-associations');
  if (!box || !memoryId) return;
  var data;
  try {
    var resp = await fetchWithTimeout(API_BASE + '/v1/memories/association-graph', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ memory_id: memoryId, max_nodes: 30 })
    }, 8000);
    data = await resp.json();
  } catch (e) { return; }
  var edges = (data && Array.isArray(data.edges) ? data.edges : []).filter(function (e) { return Number(e.hops) >= 2; });
  if (!edges.length) return;
  var previews = {};
  (Array.isArray(data.nodes) ? data.nodes : []).forEach(function (n) { previews[String(n.memory_id)] = n.content_preview; });
  box.innerHTML = '<div class="md-section-title">推理出的间接关联</div><p class="asset-hint">这两条记忆之间没有直接的记录，但可以经由中间的记忆连到一起。</p>' +
    edges.map(function (e) {
      var n = Array.isArray(e.path) ? e.path.length : 0;
      return '<div class="memory-assoc-item"' + openMemoryAttrs(e.to) + '><span class="badge info small">间接关联</span> ' + htmlescape(e.why || '') + '<div class="mc-preview">' +
        htmlescape(previews[String(e.to)] || '') + '</div><div class="asset-hint">路径：' + n + ' 个节点（比直接关联多 ' + Math.max(0, n - 2) + ' 跳）</div></div>';
    }).join('') + (data.truncated === true ? '<p class="asset-hint">结果已按节点上限截断，可能不完整。</p>' : '');
  bindAllActions(box);
}

// The attributes that make an entry open the memory `id` (by mouse and by
// keyboard); none when the entry names no memory, so it does not look
// clickable.
function openMemoryAttrs(id) {
  if (id === undefined || id === null || String(id) === '') return ' data-no-open="1"';
  return ' role="button" tabindex="0" title="查看记忆详情" data-action="openMemoryDetail" data-memory-id="' + htmlescape(String(id)) + '"';
}

async function forgetMemory(memoryId) {
  var id = memoryId === undefined || memoryId === null ? '' : String(memoryId);
  if (!id) { showToast('缺少记忆 ID，无法删除', 'warning'); return; }
  if (!(await showConfirm('确定要永久删除这条记忆吗？此操作不可恢复。', '永久删除'))) return;
  var btn = document.querySelector('#memory-detail-content .md-delete-btn');
  if (btn) { btn.disabled = true; btn.textContent = '删除中…'; }
  try {
    await syncSidecarApiBase();
    var resp = await fetchWithTimeout(API_BASE + '/v1/memories/forget', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ memory_id: id })
    }, 15000);
    var data = await resp.json();
    if (data && data.success === false) throw new Error(data.message || data.error || '删除失败');
    closeMemoryDetail();
    refreshAfterMemoryWrite();
    showToast('记忆已删除', 'success');
  } catch (e) {
    if (btn) { btn.disabled = false; btn.textContent = '永久删除'; }
    showToast('删除失败：' + (e && e.message ? e.message : String(e)), 'error');
  }
}

async function correctMemory(memoryId) {
  var OP = 'memory-correct';
  markOperationStart(OP);
  var id = memoryId === undefined || memoryId === null ? '' : String(memoryId);
  if (!id) { showToast('无法修正：记忆 ID 为空', 'error', 3000, OP); return; }
  var btn = document.querySelector('#memory-detail-content [data-action="correctMemory"]');
  try {
    var content = await showPrompt('请输入修正后的记忆内容:', '修正记忆', (window._currentDetailMemory && window._currentDetailMemory.content) || '');
    if (content === null) return;
    if (!content.trim()) { showToast('修正内容不能为空', 'warning', 3000, OP); return; }
    var reason = await showPrompt('请输入修正原因（可选）:', '修正原因');
    if (btn) btn.disabled = true;
    var resp = await fetchWithTimeout(API_BASE + '/v1/memories/correct', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, ownErrorToast: true,
      body: JSON.stringify({ memory_id: id, content: content.trim(), reason: (reason || '').trim() })
    }, 30000);
    var data = await resp.json();
    if (data && data.success) {
      var f = function (v) { return v === undefined || v === null ? '--' : String(v); };
      showToast('记忆修正成功，新版本: ' + f(data.new_version) + '，历史版本数: ' + f(data.history_versions), 'success', 3000, OP);
      dropMemoryIndex();
      closeMemoryDetail();
      debouncedMemorySearch();
    } else {
      showToast('修正失败: ' + ((data && (data.message || data.error)) || '未知错误'), 'error', 4000, OP);
    }
  } catch (e) {
    showToast('修正记忆失败: ' + humanizeErrorDetail(e && e.message ? e.message : String(e)), 'error', 4000, OP);
  } finally {
    if (btn) btn.disabled = false;
  }
}

async function unfoldMemory(memoryId) {
  var id = memoryId === undefined || memoryId === null ? '' : String(memoryId);
  if (!id) { showToast('无法拆解：记忆 ID 为空', 'error'); return; }
  var content = el('memory-detail-content');
  if (!content || !content.innerHTML.trim()) { showToast('记忆详情面板未打开', 'error'); return; }
  var box = el('memory-unfold-result');
  if (!box) { box = document.createElement('div'); box.id = 'memory-unfold-result'; content.appendChild(box); }
  box.textContent = '正在拆解合成记忆...';
  try {
    var resp = await fetchWithTimeout(API_BASE + '/v1/memories/unfold', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ memory_id: id, min_activation: 0.1 })
    }, 30000);
    var data = await resp.json();
    if (!data || !data.success) throw new Error((data && (data.message || data.error)) || '拆解失败');
    var subs = Array.isArray(data.sub_memories) ? data.sub_memories : [];
    var count = data.sub_vectors_count !== undefined && data.sub_vectors_count !== null ? data.sub_vectors_count : subs.length;
    box.innerHTML = '<div class="md-section-title">拆解成功</div><p>子记忆数：' + htmlescape(String(count)) + ' · 保真度：' + fixed(data.fidelity, 4) + '</p>' +
      (subs.length ? subs.map(function (s, k) {
        return '<div class="memory-assoc-item"><div class="mc-head">#' + (k + 1) + ' · ' + htmlescape(s.bagua_category || '--') + ' · 权重：' +
          (typeof s.weight === 'number' ? (s.weight * 100).toFixed(2) + '%' : '--') + '</div><div class="mc-preview">' + htmlescape(s.content || '') + '</div></div>';
      }).join('') : '<p>无子记忆返回</p>');
  } catch (e) {
    box.textContent = '拆解失败: ' + (e && e.message ? e.message : String(e));
  }
}

async function submitAssociationFeedback(memoryId) {
  var m = window._currentDetailMemory;
  if (!m || !m._associationExplanation) { showToast('当前记忆没有可备注的联想上下文', 'warning'); return; }
  var r = await showLocalNoteForm({ title: '联想质量备注', hint: NOTE_HINT, defaultCategory: 'positive',
    categories: [{ value: 'positive', label: '相关' }, { value: 'negative', label: '不相关' }, { value: 'neutral', label: '部分相关' }] });
  if (!r) return;
  try {
    writeNote('qvz_association_feedback', String(memoryId || m.id), { type: r.type, ts: Date.now(), note: r.note });
    showToast('本地联想质量备注已保存（仅本机，不上传，不影响排序）', 'success');
  } catch (e) { showToast('本地备注保存失败: ' + (e && e.message), 'error'); }
}
async function submitMemoryFeedback(memoryId) {
  var id = memoryId === undefined || memoryId === null ? '' : String(memoryId);
  if (!id) { showToast('无法备注：记忆 ID 为空', 'error'); return; }
  var r = await showLocalNoteForm({ title: '本地质量备注', hint: NOTE_HINT, defaultCategory: 'general',
    categories: [{ value: 'good', label: '质量好' }, { value: 'bad', label: '质量差' }, { value: 'general', label: '一般' }] });
  if (!r) return;
  try {
    writeNote('qvz_memory_feedback', id, { type: r.type, note: r.note, ts: Date.now() });
    showToast('本地质量备注已保存（仅本机，不上传，不影响排序）', 'success');
  } catch (e) { showToast('本地备注保存失败: ' + (e && e.message), 'error'); }
}

expose({
  openMemoryDetail: openMemoryDetail, closeMemoryDetail: closeMemoryDetail, forgetMemory: forgetMemory, dropMemoryIndex: dropMemoryIndex,
  correctMemory: correctMemory, unfoldMemory: unfoldMemory, loadRecordAssociations: loadRecordAssociations,
  loadIndirectAssociations: loadIndirectAssociations, submitAssociationFeedback: submitAssociationFeedback,
  submitMemoryFeedback: submitMemoryFeedback, openMemoryAttrs: openMemoryAttrs, presentMemoryIds: presentMemoryIds
});
