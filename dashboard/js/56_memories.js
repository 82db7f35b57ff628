/* ---- All memories: list, debounced search, filters, associated section ---- */
var memorySearchFilters = { type: 'all', importance: 'all', time: 'all' };
var _searchAbortController = null;
var _searchDebounceTimer = null;
window._memorySearchResults = [];

function skeletonLines(n) {
  var s = '';
  for (var i = 0; i < n; i++) s += '<div class="skeleton skeleton-text' + (i % 3 === 0 ? ' title' : '') + '"></div>';
  return '<div class="memory-skeleton">' + s + '</div>';
}
function emptyState(poem, hint, extra) {
  return '<div class="memory-search-empty card-empty"><img src="/assets/icons/icon-empty.svg" alt="" class="empty-icon"><div class="empty-poem">' +
    htmlescape(poem) + '</div><div class="empty-hint">' + htmlescape(hint) + '</div>' + (extra || '') + '</div>';
}

function debouncedMemorySearch() {
  clearTimeout(_searchDebounceTimer);
  // What is being typed makes a search still running stale: stop it now
  // rather than when the next one starts.
  if (_searchAbortController) { _searchAbortController.abort(); _searchAbortController = null; }
  _searchDebounceTimer = setTimeout(function () { _searchDebounceTimer = null; searchMemories(); }, 300);
}

function memoryTime(m) {
  if (m.created_at !== undefined && m.created_at !== null && m.created_at !== '') return m.created_at;
  if (m.timestamp !== undefined && m.timestamp !== null && m.timestamp !== '') return m.timestamp;
  return undefined;
}
function parseMemoryTime(v) {
  if (v === undefined || v === null || v === '') return NaN;
  if (typeof v === 'number') return v > 0 ? v : NaN;
  var s = String(v).trim();
  if (/^\d+$/.test(s)) return Number(s) > 0 ? Number(s) : NaN;
  return Date.parse(s);
}
function filterStart(kind, now) {
  var d = new Date(now);
  d.setHours(0, 0, 0, 0);
  if (kind === 'today') return d.getTime();
  if (kind === 'week') {
    var back = (d.getDay() + 6) % 7; // Monday starts the week; Sunday is its seventh day
    d.setDate(d.getDate() - back);
    return d.getTime();
  }
  if (kind === 'month') { d.setDate(1); return d.getTime(); }
  return -Infinity;
}
function applyMemoryFilters(memories, filters, now) {
  filters = filters || memorySearchFilters;
  now = now === undefined ? Date.now() : now;
  return memories.filter(function (m) {
    return filters.type === 'all' || String(m.memory_type) === filters.type;
  }).filter(function (m) {
    if (filters.importance === 'all') return true;
    var imp = m.importance === undefined || m.importance === null || isNaN(Number(m.importance)) ? 5 : Number(m.importance);
    if (filters.importance === 'high') return imp >= 8 && imp <= 10;
    if (filters.importance === 'medium') return imp >= 5 && imp <= 7;
    if (filters.importance === 'low') return imp >= 1 && imp <= 4;
    return true;
  }).filter(function (m) {
    if (filters.time === 'all') return true;
    var t = parseMemoryTime(memoryTime(m));
    if (isNaN(t)) return false;
    return t >= filterStart(filters.time, now);
  });
}

async function searchMemories() {
  var results = el('memory-search-results');
  if (!results) return;
  var input = el('memory-search-input');
  var query = input ? input.value.trim() : '';
  if (_searchAbortController) _searchAbortController.abort();
  var controller = new AbortController();
  _searchAbortController = controller;
  var assoc = el('memory-search-associated');
  results.innerHTML = skeletonLines(query ? 6 : 3);
  try {
    await syncSidecarApiBase();
    if (!query) {
      var resp = await fetchWithTimeout(API_BASE + '/v1/memories/list', {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ limit: 2000 }), signal: controller.signal
      }, 35000);
      var data = await resp.json();
      if (controller.signal.aborted) return;
      var list = (Array.isArray(data && data.memories) ? data.memories : []).map(function (m) {
        if (m && m.created_at_ms && !m.created_at) m.created_at = new Date(Number(m.created_at_ms)).toISOString();
        return m;
      });
      renderMemoryResults(list, null, Number(data && data.total) || list.length);
      renderAssociatedMemories([]);
    } else {
      var url = API_BASE + '/v1/memories/enrich';
      var resp2 = await fetchWithTimeout(url, {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ query: query, top_k: 20 }), signal: controller.signal
      }, 35000);
      var data2 = await resp2.json();
      if (controller.signal.aborted) return;
      resetRetryCounter(url, 'POST');
      var byId = {};
      var expl = data2 && data2.explanation;
      (expl && Array.isArray(expl.items) ? expl.items : []).forEach(function (it) { byId[String(it.id)] = it; });
      var hits = (Array.isArray(data2 && data2.memories) ? data2.memories : []).map(function (m) {
        m._associationExplanation = byId[String(m.id)] || null;
        m._associationQuery = (expl && expl.query) || query;
        return m;
      });
      if (!hits.length) {
        results.innerHTML = emptyState('寻而未得，或待他时', '未找到匹配的记忆');
        window._memorySearchResults = [];
      } else renderMemoryResults(hits, byId);
      renderAssociatedMemories(Array.isArray(data2 && data2.associated) ? data2.associated : []);
    }
  } catch (e) {
    if ((e && e.name === 'AbortError') || controller.signal.aborted) return;
    if (isTokenRequiredError(e)) {
      var sum = el('memory-list-summary');
      if (sum) sum.textContent = '需要令牌';
      results.innerHTML = tokenRequiredHtml('记忆库');
      bindAllActions(results);
      renderAssociatedMemories([]);
      return;
    }
    if (!query) {
      var sum2 = el('memory-list-summary');
      if (sum2) sum2.textContent = '记忆库暂时读不到';
      results.innerHTML = emptyState('加载失败', (e && e.message) || '');
    } else {
      results.innerHTML = emptyState('搜索出错', humanizeErrorDetail((e && e.message) || ''),
        '<button type="button" class="btn btn-sm btn-outline" data-action="retryMemorySearch">重试</button>');
      bindAllActions(results);
      renderAssociatedMemories([]);
    }
  } finally {
    if (_searchAbortController === controller) _searchAbortController = null;
  }
}

function hitPathsText(paths, fastWord, deepWord, sep) {
  var list = Array.isArray(paths) ? paths : [];
  if (!list.length) return '未知';
  return list.map(function (p) { return p === 'fast' ? fastWord : deepWord; }).join(sep);
}

// `total`: how many the store holds when the list shows only the newest.
function renderMemoryResults(memories, explanations, total) {
  var results = el('memory-search-results');
  var summary = el('memory-list-summary');
  if (!results) return;
  memories = Array.isArray(memories) ? memories : [];
  if (!memories.length) {
    if (summary) summary.textContent = '记忆库暂无内容';
    results.innerHTML = emptyState('暂无记忆', '这里会展示你记下的全部内容。还没有任何记忆——点右上角的「记一笔」写入第一条，之后就能在这里搜索、联想。');
    window._memorySearchResults = [];
    return;
  }
  var filtered = applyMemoryFilters(memories);
  if (summary) {
    summary.textContent = total > memories.length
      ? '共 ' + total + ' 条，列表载入最新 ' + memories.length + ' 条（更早的请用搜索查找），当前显示 ' + filtered.length + ' 条'
      : '共 ' + memories.length + ' 条，当前显示 ' + filtered.length + ' 条';
  }
  window._memorySearchResults = filtered;
  if (!filtered.length) {
    results.innerHTML = emptyState('寻而未得，或待他时', '未找到匹配的记忆，尝试调整筛选条件');
    return;
  }
  results.innerHTML = filtered.map(function (m, i) {
    var rawType = m.memory_type ? String(m.memory_type) : '';
    var type = rawType ? sanitizeMemoryType(rawType) : 'conversation';
    var cls = type === 'code_context' ? 'code' : type;
    var content = String(m.content === undefined || m.content === null ? '' : m.content);
    var preview = Array.from(content).slice(0, 200).join('');
    var expl = m._associationExplanation || (explanations && explanations[String(m.id)]) || null;
    var paths = expl ? hitPathsText(expl.hit_paths, '快速', '深度', ' + ') : '';
    var imp = m.importance === undefined || m.importance === null ? 5 : m.importance;
    return '<div class="memory-card-item card-memory-' + cls + '" role="button" tabindex="0" aria-label="' + htmlescape('查看记忆详情：' + truncateText(content, 40)) +
      '" data-action="openMemoryDetail" ' +
      (m.id !== undefined && m.id !== null && m.id !== '' ? 'data-memory-id="' + htmlescape(m.id) + '"' : 'data-arg="' + i + '"') + '><div class="mc-preview">' + htmlescape(preview) + '</div>' +
      (m.why ? '<div class="asset-hint" title="记录层依据（非相似度）">依据：' + htmlescape(m.why) + '</div>' : '') +
      '<div class="mc-head"><span class="cm-type">' + htmlescape(memoryTypeLabel(rawType)) + '</span><span>重要性: ' + htmlescape(String(imp)) + '/10</span>' +
      (expl ? '<span title="联想路径：' + htmlescape(paths) + '">联想：' + htmlescape(paths) + '</span>' : '') +
      '<span>' + htmlescape(formatAnyTime(memoryTime(m) !== undefined ? memoryTime(m) : m.created_at_ms)) + '</span></div></div>';
  }).join('');
  bindAllActions(results);
}

function renderAssociatedMemories(items) {
  var box = el('memory-search-associated');
  if (!box) return;
  items = Array.isArray(items) ? items : [];
  if (!items.length) { box.innerHTML = ''; box.hidden = true; return; }
  box.innerHTML = '<div class="md-section-title">联想 <span class="asset-hint">（与上方结果语义不相似，但由记录必然关联——同一次经历、共享同一对象等）</span></div>' +
    items.map(function (a) {
      var tag = isSymbolicRelation(a.relation) ? '结构推导' : '记录关联';
      var id = a.memory_id !== undefined && a.memory_id !== null ? a.memory_id : a.id;
      var open = id !== undefined && id !== null && String(id) !== ''
        ? ' role="button" tabindex="0" title="查看记忆详情" data-action="openMemoryDetail" data-memory-id="' + htmlescape(id) + '"' : '';
      return '<div class="memory-assoc-item"' + open + '><div class="mc-head">' + (a.why ? '<span class="badge info small">' + htmlescape(a.why) + '</span>' : '') +
        '<span class="cm-type">' + htmlescape(memoryTypeLabel(a.memory_type)) + '</span><span class="evidence-tag">' + tag + '</span></div><div class="mc-preview">' +
        htmlescape(a.content_preview || '') + '</div>' + (a.via_preview ? '<div class="asset-hint">由「' + htmlescape(a.via_preview) + '」联想到此</div>' : '') + '</div>';
    }).join('');
  box.hidden = false;
  bindAllActions(box);
}

function retryMemorySearch() { return searchMemories(); }

async function gotoMemorySearch(keyword) {
  var p = switchTab('memory-search');
  var input = el('memory-search-input');
  if (input && keyword !== undefined && keyword !== null && String(keyword).trim() !== '') {
    input.value = String(keyword);
    debouncedMemorySearch();
  }
  setTimeout(function () { var i = el('memory-search-input'); if (i) i.focus(); }, 60);
  return p;
}

function setChipGroup(attr, value) {
  document.querySelectorAll('.memory-filter-tag[' + attr + ']').forEach(function (c) {
    c.classList.toggle('active', c.getAttribute(attr) === value);
  });
}
function resetMemoryFilters() {
  memorySearchFilters.type = 'all'; memorySearchFilters.importance = 'all'; memorySearchFilters.time = 'all';
  setChipGroup('data-filter-type', 'all'); setChipGroup('data-filter-importance', 'all'); setChipGroup('data-filter-time', 'all');
  return searchMemories();
}
function initMemoryFilters() {
  var groups = { 'data-filter-type': 'type', 'data-filter-importance': 'importance', 'data-filter-time': 'time' };
  Object.keys(groups).forEach(function (attr) {
    document.querySelectorAll('.memory-filter-tag[' + attr + ']').forEach(function (chip) {
      if (chip.dataset.boundFilter === '1') return;
      chip.dataset.boundFilter = '1';
      chip.addEventListener('click', function () {
        var parent = chip.parentNode;
        if (parent) parent.querySelectorAll('.memory-filter-tag').forEach(function (c) { c.classList.remove('active'); });
        chip.classList.add('active');
        memorySearchFilters[groups[attr]] = chip.getAttribute(attr);
        debouncedMemorySearch();
      });
    });
  });
}

expose({
  debouncedMemorySearch: debouncedMemorySearch, searchMemories: searchMemories, retryMemorySearch: retryMemorySearch,
  gotoMemorySearch: gotoMemorySearch, resetMemoryFilters: resetMemoryFilters, initMemoryFilters: initMemoryFilters,
  renderMemoryResults: renderMemoryResults, renderAssociatedMemories: renderAssociatedMemories,
  applyMemoryFilters: applyMemoryFilters,
  setMemoryTypeFilter: function (t) { memorySearchFilters.type = t; },
  __getSearchAbortController: function () { return _searchAbortController; }
});
