/* ---- Home overview: value card, current memories, activity feed, memory
   assets, quick add, welcome banner ---- */
var HOME_TYPE_LABELS = { fact: '事实', preference: '偏好', decision: '决策', code_context: '代码', conversation: '对话', synthesis: '结晶', experience: '经历' };
var HOME_BAR_TYPES = ['fact', 'preference', 'decision', 'code_context', 'conversation', 'synthesis', 'experience'];
var HOME_FOLDED = 3, HOME_EXPANDED = 8, HOME_MAX_RETRIES = 24;
var _homeRetryCount = 0, _homeRetryTimer = null, _homeAbortController = null;
window._homeAssociationMemories = [];
window._homeAssociationsExpanded = false;
window._homeMemoryBucket = [];

function pad2(n) { return (n < 10 ? '0' : '') + n; }
function clockTime(ms) {
  var n = Number(ms);
  if (!(n > 0)) return '--';
  var d = new Date(n);
  return pad2(d.getHours()) + ':' + pad2(d.getMinutes());
}
function formatRelativeTime(ms) {
  var n = Number(ms);
  if (!(n > 0)) return '';
  var now = Date.now();
  var diff = now - n;
  if (diff < 60000) return '刚刚';
  var m = Math.floor(diff / 60000);
  if (m < 60) return m + '分钟前';
  var d = new Date(n), today = new Date(now);
  if (d.toDateString() === today.toDateString()) return clockTime(n);
  var h = Math.floor(diff / 3600000);
  if (h < 24) return h + '小时前';
  return Math.max(1, Math.floor(diff / 86400000)) + '天前';
}
function formatAnyTime(v) {
  if (v === null || v === undefined || v === '') return '--';
  var d = null;
  if (typeof v === 'number' && v > 0) d = new Date(v);
  else if (typeof v === 'string' && /^\d+$/.test(v.trim()) && Number(v) > 0) d = new Date(Number(v));
  else if (typeof v === 'string') { var t = Date.parse(v); if (!isNaN(t)) d = new Date(t); }
  if (!d || isNaN(d.getTime())) return '--';
  return d.toLocaleString('zh-CN');
}
function dayKey(ms) { var d = new Date(Number(ms)); return d.getFullYear() + '-' + (d.getMonth() + 1) + '-' + d.getDate(); }
function fmtNum(v) { return num(Number(v) || 0); }

// The parsed answer, or null when it failed; `refused` collects why (a
// token-mode refusal is shown as such rather than as an empty store).
async function homeFetch(url, options, signal, refused) {
  try {
    var opts = Object.assign({}, options || {}, { signal: signal });
    var resp = await fetchWithTimeout(url, opts, 10000);
    return await resp.json();
  } catch (e) {
    if (e && e.name === 'AbortError' && signal.aborted) throw e;
    if (refused && isTokenRequiredError(e)) refused.token = true;
    return null;
  }
}

function scheduleHomeRetry() {
  if (_homeRetryCount >= HOME_MAX_RETRIES || _homeRetryTimer) return;
  _homeRetryCount++;
  _homeRetryTimer = setTimeout(function () { _homeRetryTimer = null; loadHomeData(true); }, _homeRetryCount <= 10 ? 2000 : 5000);
}

function renderValueHeroSkeleton() {
  var s = el('value-hero-sentence');
  if (s) s.innerHTML = '<span class="vh-skeleton vh-skeleton-line"></span>';
  var k = document.querySelector('#value-hero-content .vh-kpis');
  if (k) k.innerHTML = '<div class="vh-kpi"><span class="vh-skeleton vh-skeleton-kpi"></span></div>'.repeat(3);
}

async function loadHomeData(isRetry) {
  var list = el('home-association-list');
  if (!list) return;
  if (isRetry !== true) {
    _homeRetryCount = 0;
    clearTimeout(_homeRetryTimer);
    _homeRetryTimer = null;
  }
  if (_homeAbortController) _homeAbortController.abort();
  var controller = new AbortController();
  _homeAbortController = controller;
  renderValueHeroSkeleton();
  try {
    await syncSidecarApiBase();
    var signal = controller.signal;
    var refused = { token: false };
    // All at once, the list first: the list is shown as soon as it is here,
    // the figures follow. Every figure comes from the caller's own counts
    // (the list route's, scoped like the list itself), so that the home
    // says the same in token mode as in open mode and never works a figure
    // out of a page of the list.
    var recentP = homeFetch(API_BASE + '/v1/memories/recent?limit=8', {}, signal, refused);
    var countsP = homeFetch(API_BASE + '/v1/memories/list', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ limit: 1, counts: true, utc_offset_minutes: -new Date().getTimezoneOffset() })
    }, signal, refused);
    var activityP = homeFetch(API_BASE + '/v1/feedback/association-activity', {}, signal, refused);
    var synthesisP = homeFetch(API_BASE + '/v1/memories/synthesis-timeline?limit=6', {}, signal, refused);
    // A failing one must not leave the others' rejections unhandled.
    [countsP, activityP, synthesisP].forEach(function (p) { p.catch(function () { /* settled below */ }); });
    var recent = await recentP;
    var memories = recent && Array.isArray(recent.memories) ? recent.memories : [];
    window._homeAssociationMemories = memories;
    renderHomeAssociationItems(memories, !recent, refused.token, recent ? Number(recent.total) : NaN);
    homeListSettled();
    var listed = await countsP;
    var stats = listed && listed.counts ? listed.counts : null;
    var activity = await activityP;
    var synthesis = await synthesisP;
    // The activity figures are the whole store's: in token mode they are
    // the operator's, which the page says instead of showing a zero.
    var activityRefused = !activity && isOperatorRoute(API_BASE + '/v1/feedback/association-activity');
    var allMissing = !recent && !stats && !activity && !synthesis;
    window._homeStats = stats;
    window._homeMemoryBucket = buildHomeMemoryBucket(stats);
    renderValueHero(stats, activity, synthesis, refused.token, activityRefused);
    loadActivityFeed(activity, synthesis, stats, !stats && !activity && !synthesis, refused.token, activityRefused);
    renderMemoryAssets(stats, synthesis);
    renderWelcomeStatus(stats, refused.token);
    applyQuickstartVisibility(stats);
    runHook('loadDiscovery', function () { return callView('loadDiscovery'); });
    runHook('loadStateDiscovery', function () { return callView('loadStateDiscovery'); });
    if (allMissing && !refused.token) scheduleHomeRetry();
    else { _homeRetryCount = 0; clearTimeout(_homeRetryTimer); _homeRetryTimer = null; }
  } catch (e) {
    if (e && e.name === 'AbortError') return;
    console.warn('[QVZ] 首页数据加载失败:', e);
    scheduleHomeRetry();
    list.innerHTML = '<div class="empty-line">首页数据暂时不可用，请稍后刷新。</div>';
    homeListSettled();
    var head = el('home-association-project'); if (head) head.textContent = '暂时读不到数据';
    renderValueHero(null, null, null);
    var feed = el('activity-feed'); if (feed) feed.innerHTML = '<div class="empty-line">暂时读不到系统动态</div>';
    renderMemoryAssets(null, null);
  } finally {
    if (_homeAbortController === controller) _homeAbortController = null;
  }
}

function renderValueHero(stats, activity, synthesis, tokenRefused, activityRefused) {
  var sentence = el('value-hero-sentence');
  var kpis = document.querySelector('#value-hero-content .vh-kpis');
  if (!sentence || !kpis) return;
  if (!stats && tokenRefused) {
    sentence.innerHTML = '需要令牌 <button type="button" class="btn btn-sm btn-outline" data-action="promptApiToken">输入令牌</button>';
    kpis.innerHTML = '';
    bindAllActions(sentence);
    return;
  }
  if (!stats) {
    sentence.innerHTML = '暂时读不到数据 <button type="button" class="btn btn-sm btn-outline" data-action="loadHomeData">重试</button>';
    kpis.innerHTML = '';
    bindAllActions(sentence);
    return;
  }
  var total = Number(stats.total_memories) || 0;
  var uses = activity ? (Number(activity.total_executions) || 0) : 0;
  var byType = stats.by_type || {};
  var crystals = Number(byType.synthesis) || 0;
  var n = function (v) { return '<span class="vh-num">' + htmlescape(fmtNum(v)) + '</span>'; };
  // How often the AI tools searched is counted for the whole store: a
  // caller in token mode is told whose figure it is, not shown a zero.
  var usesClause = activityRefused ? '' : (uses > 0 ? '被 AI 工具检索使用了 ' + n(uses) + ' 次，' : '等待你的 AI 工具第一次来查询，');
  sentence.innerHTML = '它已替你存下 ' + n(total) + ' 条记忆，' + usesClause + '并自动沉淀出 ' + n(crystals) + ' 条结晶知识。';
  var lastUse = activity && Number(activity.last_execution_ms) > 0 && uses > 0 ? '最近 ' + formatRelativeTime(activity.last_execution_ms) : '还没被用到过';
  var kpi = function (v, label, note) {
    return '<div class="vh-kpi"><div class="vh-kpi-value">' + htmlescape(typeof v === 'string' ? v : fmtNum(v)) + '</div><div class="vh-kpi-label">' +
      htmlescape(label) + '</div><div class="vh-kpi-label">' + htmlescape(note) + '</div></div>';
  };
  kpis.innerHTML = kpi(total, '条记忆', '+' + fmtNum(stats.recent_added) + ' 近7天') +
    (activityRefused ? kpi('—', '次被AI使用', '全库统计，仅本机管理员可查看') : kpi(uses, '次被AI使用', lastUse)) +
    kpi(crystals, '条结晶知识', '由碎片自动归纳');
}

function renderHomeAssociationItems(memories, missing, tokenRefused, total) {
  var list = el('home-association-list');
  var head = el('home-association-project');
  var toggle = document.querySelector('#current-memory-card .cm-toggle');
  if (!list) return;
  memories = Array.isArray(memories) ? memories : [];
  if (missing) {
    // Not knowing what the store holds is not an empty store.
    if (head) head.textContent = tokenRefused ? '需要令牌' : '暂时读不到数据';
    list.innerHTML = tokenRefused ? tokenRequiredHtml('最近的记忆')
      : '<div class="empty-line">暂时读不到记忆，请稍后刷新。</div>';
    if (toggle) toggle.hidden = true;
    bindAllActions(list);
    return;
  }
  // The count is the caller's whole count, which the recent answer holds;
  // the list itself shows a few of them.
  if (!(total >= memories.length)) total = window._homeAssociationTotal >= memories.length ? window._homeAssociationTotal : memories.length;
  window._homeAssociationTotal = total;
  if (head) {
    if (memories.length) {
      var newest = memories.reduce(function (a, m) { return Math.max(a, Number(m.created_at_ms) || 0); }, 0);
      head.textContent = '共 ' + fmtNum(total) + ' 条 · 更新于 ' + clockTime(newest);
    } else head.textContent = '暂无记忆';
  }
  if (!memories.length) {
    list.innerHTML = '<div class="card-empty"><div class="empty-poem">还没有记忆</div><div class="empty-hint">点右上角「记一笔」，或直接在 AI 工具里让它记下来——它会出现在这里。</div></div>';
    if (toggle) toggle.hidden = true;
    return;
  }
  var shown = window._homeAssociationsExpanded ? memories.slice(0, HOME_EXPANDED) : memories.slice(0, HOME_FOLDED);
  // Said once the list is on screen (the frame after the next one), as a
  // count, never the texts: the desktop writes the page's console lines to
  // its output.
  requestAnimationFrame(function () {
    requestAnimationFrame(function () { console.info('[QVZ] 首页记忆列表已显示: ' + shown.length + ' 条'); });
  });
  list.innerHTML = shown.map(function (m) {
    var type = String(m.memory_type || '');
    var label = Object.prototype.hasOwnProperty.call(HOME_TYPE_LABELS, type) ? HOME_TYPE_LABELS[type] : (type || '记忆');
    var summary = m.content_preview || m.content || '';
    var imp = Math.max(0, Math.min(10, Math.round(Number(m.importance) || 0)));
    var dots = '';
    for (var i = 0; i < 10; i++) dots += '<span class="cm-dot ' + (i < imp ? 'on' : 'off') + '"></span>';
    return '<div class="cm-item type-' + sanitizeMemoryType(type) + '" role="button" tabindex="0" data-action="openHomeMemory" data-memory-id="' +
      htmlescape(m.id) + '"><div class="cm-item-head"><span class="cm-type">' + htmlescape(label) + '</span><span>' +
      htmlescape(m.project ? getProjectDisplayName(m.project) : '全局记忆') + '</span><span>' + htmlescape(formatRelativeTime(m.created_at_ms)) +
      '</span><span class="cm-dots" title="重要性 ' + imp + '/10">' + dots + '</span></div><div class="cm-summary">' + htmlescape(summary) + '</div></div>';
  }).join('');
  if (toggle) {
    if (memories.length <= HOME_FOLDED) toggle.hidden = true;
    else {
      toggle.hidden = false;
      toggle.textContent = window._homeAssociationsExpanded ? '收起 ↑' : '展开其余 ' + (Math.min(memories.length, HOME_EXPANDED) - HOME_FOLDED) + ' 条 ↓';
    }
  }
  bindAllActions(list);
}

function toggleHomeAssociations() {
  var memories = window._homeAssociationMemories || [];
  if (!window._homeAssociationsExpanded && memories.length <= HOME_FOLDED) {
    showToast('当前记忆已全部展示', 'info');
    return;
  }
  window._homeAssociationsExpanded = !window._homeAssociationsExpanded;
  renderHomeAssociationItems(memories, false, false, window._homeAssociationTotal);
}

function loadActivityFeed(activity, synthesis, stats, missing, tokenRefused, activityRefused) {
  var feed = el('activity-feed');
  if (!feed) return;
  if (missing) {
    feed.innerHTML = tokenRefused ? tokenRequiredHtml('系统动态') : '<div class="empty-line">暂时读不到系统动态</div>';
    bindAllActions(feed);
    return;
  }
  var events = [];
  if (activity) {
    var total = Number(activity.total_executions) || 0;
    var recent = Array.isArray(activity.recent) ? activity.recent : [];
    var hitsOf = function (r) { return (Number(r.fast_hits) || 0) + (Number(r.deep_hits) || 0); };
    var anyTime = recent.some(function (r) { return Number(r.timestamp_ms) > 0; });
    if (total > 0 && (!anyTime || total > recent.length)) {
      var allHits = recent.reduce(function (a, r) { return a + hitsOf(r); }, 0);
      events.push({ t: Number(activity.last_execution_ms) || 0, icon: 'icon-search-qvz', text: 'AI 查找了记忆 ' + fmtNum(total) + ' 次，共找到 ' + fmtNum(allHits) + ' 条相关内容' });
    } else {
      var days = {};
      recent.forEach(function (r) {
        var ts = Number(r.timestamp_ms) || 0;
        if (!ts) return;
        var k = dayKey(ts);
        var g = days[k] || (days[k] = { t: 0, times: 0, hits: 0 });
        g.t = Math.max(g.t, ts); g.times++; g.hits += hitsOf(r);
      });
      Object.keys(days).forEach(function (k) {
        var g = days[k];
        events.push({ t: g.t, icon: 'icon-search-qvz', text: 'AI 查找了记忆 ' + fmtNum(g.times) + ' 次，共找到 ' + fmtNum(g.hits) + ' 条相关内容' });
      });
    }
  }
  (synthesis && Array.isArray(synthesis.items) ? synthesis.items : []).forEach(function (it) {
    var sc = Number(it.source_count) || 0;
    events.push({ t: Number(it.created_at_ms) || 0, icon: 'icon-sparkle', text: sc > 0 ? '把 ' + sc + ' 条相关记忆，归纳成 1 条结晶知识' : '沉淀出 1 条结晶知识' });
  });
  // Writes by day, from the caller's own counts (a day's whole count, not
  // the part of it that the recent list happens to show).
  var days = stats && Array.isArray(stats.added_by_day) ? stats.added_by_day : [];
  days.forEach(function (d) {
    var c = Number(d.count) || 0;
    var start = Number(d.day_ms) || 0;
    if (c > 0) events.push({ t: start, day: true, icon: 'icon-memory', text: '新写入了 ' + fmtNum(c) + ' 条记忆' });
  });
  var today = new Date(); today.setHours(0, 0, 0, 0);
  var when = function (e) {
    if (!e.day) return formatRelativeTime(e.t);
    var days = Math.round((today.getTime() - e.t) / 86400000);
    return days <= 0 ? '今天' : days === 1 ? '昨天' : days + '天前';
  };
  events.sort(function (a, b) { return b.t - a.t; });
  events = events.slice(0, 5);
  var note = activityRefused ? '<div class="empty-line">AI 检索的次数是全库统计，令牌模式下仅本机管理员可查看</div>' : '';
  if (!events.length) {
    var total = stats ? Number(stats.total_memories) || 0 : 0;
    feed.innerHTML = (total > 0 ? '<div class="empty-line">近 30 天没有新写入的记忆</div>' : '<div class="empty-line">系统在等待第一条记忆</div>') + note;
    return;
  }
  feed.innerHTML = events.map(function (e) {
    return '<div class="af-item">' + iconImg(e.icon) + '<span class="af-text">' + htmlescape(e.text) + '</span><span class="af-time">' + htmlescape(when(e)) + '</span></div>';
  }).join('') + note;
}

// The growth curve's days: the caller's writes per day over the last 30
// days, as the counts give them.
function buildHomeMemoryBucket(stats) {
  var days = stats && Array.isArray(stats.added_by_day) ? stats.added_by_day : [];
  return days.map(function (d) { return { time: Number(d.day_ms) || 0, count: Number(d.count) || 0 }; })
    .filter(function (b) { return b.count > 0; }).sort(function (a, b) { return a.time - b.time; });
}

function renderMemoryAssets(stats, synthesis) {
  var bars = el('memory-type-bars-list');
  if (bars) {
    if (!stats) bars.innerHTML = '<div class="empty-line">暂时读不到构成数据</div>';
    else {
      var byType = stats.by_type || {};
      var counts = HOME_BAR_TYPES.map(function (t) { return Number(byType[t]) || 0; });
      var max = Math.max.apply(null, counts);
      if (max === 0) bars.innerHTML = '<div class="empty-line">还没有记忆，记一笔就有构成图了</div>';
      else bars.innerHTML = HOME_BAR_TYPES.map(function (t, i) {
        var c = counts[i];
        var w = c > 0 ? Math.max(3, Math.round(c / max * 100)) : 0;
        var label = t === 'synthesis' ? '结晶知识' : HOME_TYPE_LABELS[t];
        return '<div class="bar-row" role="button" tabindex="0" data-action="filterMemoriesByType" data-type="' + t + '" title="查看全部' + label +
          '"><span class="bar-label">' + label + '</span><span class="bar-track"><span class="bar-fill" style="width:' + w + '%;display:block"></span></span><span class="bar-value">' + fmtNum(c) + '</span></div>';
      }).join('');
    }
    bindAllActions(bars);
  }
  var proj = el('memory-project-top-list');
  if (proj) {
    if (!stats) proj.innerHTML = '<div class="empty-line">暂时读不到项目分布</div>';
    else {
      var byProject = stats.by_project || {};
      var keys = Object.keys(byProject);
      var entries = keys.filter(function (k) { return k && k !== '_global_'; }).map(function (k) { return [k, Number(byProject[k]) || 0]; })
        .sort(function (a, b) { return b[1] - a[1]; });
      if (!entries.length && keys.indexOf('_global_') !== -1) proj.innerHTML = '<div class="empty-line">全局模式：所有工具共享一份记忆库</div>';
      else if (!entries.length) proj.innerHTML = '<div class="empty-line">还没有项目写入记忆</div>';
      else {
        var top = entries.slice(0, 5), first = top[0][1] || 1;
        var html = top.map(function (e, i) {
          var w = Math.max(3, Math.round(e[1] / first * 100));
          var path = getProjectCanonicalPath(e[0]);
          return '<div class="bar-row ranked"' + (path ? ' title="' + htmlescape(path) + '"' : '') + '><span class="bar-rank">' + (i + 1) + '</span><span class="bar-label">' +
            htmlescape(getProjectDisplayName(e[0])) + '</span><span class="bar-track"><span class="bar-fill" style="width:' + w + '%;display:block"></span></span><span class="bar-value">' + fmtNum(e[1]) + '</span></div>';
        }).join('');
        if (entries.length > 5) {
          var rest = entries.slice(5);
          html += '<div class="empty-line">其他 ' + rest.length + ' 个 · 共 ' + fmtNum(rest.reduce(function (a, e) { return a + e[1]; }, 0)) + ' 条</div>';
        }
        proj.innerHTML = html;
      }
    }
  }
  var layer = el('memory-record-layer-body');
  if (layer) {
    if (!stats) layer.innerHTML = '<div class="empty-line">暂时读不到积累数据</div>';
    else {
      var rl = stats.record_layer || {};
      var withEvent = Number(rl.with_event) || 0;
      var base = rl.incident_candidates !== undefined && rl.incident_candidates !== null ? Number(rl.incident_candidates) || 0 : Number(rl.total) || 0;
      var rate = base > 0 ? withEvent / base * 100 : 0;
      var clusters = Number(rl.event_clusters) || 0;
      if (withEvent === 0) layer.innerHTML = '<div class="empty-line">还没有记忆记录「同一次经历」</div><div class="asset-hint">写入时给同一次经历的多条记忆填相同的事件 ID，它们之间就能互相联想</div>';
      else layer.innerHTML = '<div class="bar-row wide-label"><span class="bar-label">已记录经历</span><span class="bar-track"><span class="bar-fill" style="width:' +
        Math.max(3, Math.min(100, Math.round(rate))) + '%;display:block"></span></span><span class="bar-value">' + fmtNum(clusters) + ' 组</span></div><div class="asset-hint">' +
        fmtNum(withEvent) + ' 条记忆带事件 ID（占经历候选 ' + rate.toFixed(2) + '%），共 ' + fmtNum(clusters) + ' 次经历</div>';
    }
  }
  var growth = el('memory-growth-body');
  if (growth) {
    var added = stats ? fmtNum(stats.recent_added) : '--';
    var html2 = '<div class="mg-line">近 7 天新增 <span id="memory-growth-added" class="vh-num">' + htmlescape(added) + '</span> 条</div>';
    var buckets = window._homeMemoryBucket || [];
    if (stats && buckets.length >= 3) {
      var maxC = Math.max.apply(null, buckets.map(function (b) { return b.count; })) || 1;
      var n = buckets.length;
      var pts = buckets.map(function (b, i) { return (i * 100 / (n - 1)).toFixed(2) + ',' + (28 - b.count / maxC * 26).toFixed(2); });
      html2 += '<svg class="mg-spark" viewBox="0 0 100 30" preserveAspectRatio="none"><polygon class="mg-area" points="0,30 ' + pts.join(' ') + ' 100,30"/><polyline class="mg-line-path" points="' +
        pts.join(' ') + '"/></svg><div class="asset-hint">近 30 天中有 ' + n + ' 天有新增</div>';
    } else html2 += '<div class="asset-hint">成长曲线按天绘制，需要近 30 天里至少 3 个不同日期写入过记忆（目前 ' + buckets.length + ' 天）</div>';
    growth.innerHTML = html2;
  }
  var crystal = el('crystal-highlights-list');
  if (crystal) {
    var items = synthesis && Array.isArray(synthesis.items) ? synthesis.items.slice(0, 3) : null;
    if (!synthesis) crystal.innerHTML = '<div class="empty-line">暂时读不到结晶成果</div>';
    else if (!items.length) crystal.innerHTML = '<div class="empty-line">' + (Number(synthesis.total) === 0 || synthesis.total === undefined ? '记忆积累够了会自动结晶' : '暂时还没有结晶记录') + '</div>';
    else crystal.innerHTML = items.map(function (it) {
      var conf = Math.max(0, Math.min(1, Number(it.confidence) || 0));
      var sc = Number(it.source_count) || 0;
      return '<div class="crystal-item" title="' + htmlescape(it.content) + '"' + openMemoryAttrs(it.id) + '><span class="crystal-ring" style="--deg:' + (conf * 360).toFixed(1) + 'deg" title="' +
        Math.round(conf * 100) + '"></span><div><div>' + htmlescape(truncateText(it.content || '', 40)) + '</div><div class="asset-hint">' +
        (sc > 0 ? '由 ' + sc + ' 条记忆归纳' : '由碎片记忆归纳') + ' · ' + htmlescape(formatRelativeTime(it.created_at_ms)) + ' · ' + Math.round(conf * 100) + '</div></div></div>';
    }).join('');
    bindAllActions(crystal);
  }
}

function homeSearchSubmit() {
  var input = el('home-search-input');
  var q = input ? input.value.trim() : '';
  return callView('gotoMemorySearch', q);
}
function initHomeSearch() {
  var input = el('home-search-input');
  if (!input || input.dataset.boundEnter === '1') return;
  input.dataset.boundEnter = '1';
  input.addEventListener('keydown', function (ev) {
    if (ev.key === 'Enter' && !ev.isComposing) { ev.preventDefault(); homeSearchSubmit(); }
  });
}

async function gotoSynthesisHistory() {
  await switchTab('dashboard');
  var card = el('crystal-highlights');
  if (card) card.scrollIntoView({ behavior: 'smooth', block: 'center' });
  var details = el('home-advanced-details');
  if (details) details.open = true;
}

/* ---- Quick add ---- */
function openQuickAdd() {
  var modal = el('quick-add-modal');
  if (!modal) return;
  var set = function (id, v) { var e = el(id); if (e) e.value = v; };
  set('quick-add-type', 'fact'); set('quick-add-importance', '5');
  ['quick-add-content', 'quick-add-tags', 'quick-add-project', 'quick-add-event-id', 'quick-add-entities'].forEach(function (id) { set(id, ''); });
  var err = el('quick-add-error'); if (err) { err.textContent = ''; err.hidden = true; }
  modal.hidden = false;
  setTimeout(function () { var c = el('quick-add-content'); if (c) c.focus(); }, 60);
}
function closeQuickAddModal() { var modal = el('quick-add-modal'); if (modal) modal.hidden = true; }
function splitList(text) {
  return String(text || '').split(/[,，、\s]+/).map(function (s) { return s.trim(); }).filter(Boolean);
}
function quickAddError(msg) {
  var err = el('quick-add-error');
  if (err) { err.textContent = msg; err.hidden = false; }
}
async function submitQuickAddMemory() {
  var contentEl = el('quick-add-content');
  var content = contentEl ? contentEl.value.trim() : '';
  if (!content) { quickAddError('内容不能为空'); if (contentEl) contentEl.focus(); return; }
  var impRaw = el('quick-add-importance') ? el('quick-add-importance').value : '';
  var imp = /^\s*\d+\s*$/.test(impRaw) ? parseInt(impRaw, 10) : NaN;
  var importance = imp >= 1 && imp <= 10 ? imp : 5;
  var val = function (id) { var e = el(id); return e ? e.value.trim() : ''; };
  var body = {
    content: content,
    memory_type: val('quick-add-type') || 'fact',
    importance: importance,
    tags: splitList(val('quick-add-tags')),
    project: val('quick-add-project') || null,
    event_id: val('quick-add-event-id') || null,
    entities: splitList(val('quick-add-entities')).map(function (n) { return { name: n }; })
  };
  var btn = el('quick-add-save-btn');
  if (btn) { btn.disabled = true; btn.textContent = '保存中…'; }
  try {
    await syncSidecarApiBase();
    var resp = await fetchWithTimeout(API_BASE + '/v1/memories/remember', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body)
    }, 15000);
    var data = await resp.json();
    if (data && data.success === false) throw new Error(data.message || data.error || '保存失败');
    closeQuickAddModal();
    refreshAfterMemoryWrite();
    showToast('记忆已保存', 'success');
  } catch (e) {
    quickAddError('保存失败：' + (e && e.message ? e.message : String(e)));
  } finally {
    if (btn) { btn.disabled = false; btn.textContent = '保存'; }
  }
}

// After a write from the page (quick add, the quick start, a delete) every
// figure and list it changes is read again: the home (its list, counts and
// welcome line), the memory list and the status page's store figures.
var _writeRefreshTimer = null;
function refreshAfterMemoryWrite() {
  callView('dropMemoryIndex');
  // Only the last of a burst of writes needs a refresh.
  clearTimeout(_writeRefreshTimer);
  _writeRefreshTimer = setTimeout(async function () {
    _writeRefreshTimer = null;
    try {
      await loadHomeData();
      await callView('searchMemories');
      await loadMemoryStats();
    } catch (e) { console.log('[QVZ] 写入后刷新失败:', e); }
  }, 300);
}

/* ---- Welcome banner ---- */
function greetingFor(hour) {
  if (hour < 6) return '夜深了，欢迎回来';
  if (hour < 12) return '早上好，欢迎回来';
  if (hour < 14) return '中午好，欢迎回来';
  if (hour < 18) return '下午好，欢迎回来';
  return '晚上好，欢迎回来';
}
async function initWelcomeBanner() {
  var banner = el('welcome-banner');
  if (!banner) return;
  var dismissed;
  try { dismissed = window.localStorage.getItem('qvz_welcome_dismissed'); } catch (e) { return; }
  if (dismissed === '1') return;
  showWelcome(banner);
}
async function showWelcome(banner) {
  var now = new Date();
  var g = el('welcome-greeting'); if (g) g.textContent = greetingFor(now.getHours());
  var d = el('welcome-date'); if (d) d.textContent = now.toLocaleDateString('zh-CN', { year: 'numeric', month: 'long', day: 'numeric', weekday: 'long' });
  banner.style.opacity = ''; banner.style.transform = '';
  banner.hidden = false;
  renderWelcomeStatus(window._homeStats || null);
}
// The welcome line says what the caller's own counts say (the home's data
// brings them, again after every write from the page).
function renderWelcomeStatus(stats, tokenRefused) {
  var s = el('welcome-status');
  if (s && !stats && tokenRefused) s.textContent = '需要令牌才能读取记忆库';
  if (!s || !stats) return;
  var total = Number(stats.total_memories);
  if (total > 0) s.textContent = '记忆库已就绪 · 共 ' + fmtNum(total) + ' 条记忆';
  else if (total === 0) s.textContent = '记忆库还是空的 · 花 5 分钟走一遍下方流程，刻忆就记住了你的第一段代码';
}
// An empty store gets the quick start; it stays while the user walks it,
// even once its own first write makes the store non-empty.
function applyQuickstartVisibility(stats) {
  var quick = el('quickstart-wizard');
  if (quick && stats && Number(stats.total_memories) === 0) quick.hidden = false;
}
function dismissWelcome() {
  var banner = el('welcome-banner');
  if (!banner) return;
  banner.style.transition = 'opacity 200ms, transform 200ms';
  banner.style.opacity = '0';
  banner.style.transform = 'translateY(-8px)';
  setTimeout(function () { banner.hidden = true; }, 200);
  safeLocalStorageSetItem('qvz_welcome_dismissed', '1');
}
function reopenWelcome() {
  try { window.localStorage.removeItem('qvz_welcome_dismissed'); } catch (e) { /* ignored */ }
  var banner = el('welcome-banner');
  if (banner) showWelcome(banner);
  if (banner && !banner.hidden) showToast('已重新显示欢迎引导，可在仪表盘顶部查看', 'success');
  else showToast('欢迎引导已重置，刷新页面后可见', 'info');
}

expose({
  loadHomeData: loadHomeData, renderValueHero: renderValueHero, loadActivityFeed: loadActivityFeed,
  renderMemoryAssets: renderMemoryAssets, buildHomeMemoryBucket: buildHomeMemoryBucket,
  renderHomeAssociationItems: renderHomeAssociationItems, toggleHomeAssociations: toggleHomeAssociations,
  formatRelativeTime: formatRelativeTime, formatAnyTime: formatAnyTime, homeSearchSubmit: homeSearchSubmit,
  gotoSynthesisHistory: gotoSynthesisHistory, openQuickAdd: openQuickAdd, closeQuickAddModal: closeQuickAddModal,
  submitQuickAddMemory: submitQuickAddMemory, refreshAfterMemoryWrite: refreshAfterMemoryWrite,
  dismissWelcome: dismissWelcome, reopenWelcome: reopenWelcome, initWelcomeBanner: initWelcomeBanner,
  renderWelcomeStatus: renderWelcomeStatus,
  initHomeSearch: initHomeSearch
});
