// ---------------------------------------------------------------------------
// Setup wizard tool detection: desktop discovery or the server's detection
// endpoint, the scan-cache display, re-scan, the more-actions menu, local
// corrections and the manual add dialog.

const AGENT_OVERRIDES_KEY = 'qvz_agent_manual_overrides_v1';
const AUTO_GUIDE = '已自动配置：MCP 配置已写入全局设置，无需手动操作';
const STDIO_CMD = 'quillstack-server --src-dir <项目路径> --stdio';
const TOOL_GUIDES = Object.freeze({
  'VS Code': AUTO_GUIDE, Cursor: AUTO_GUIDE, Trae: AUTO_GUIDE, 'Trae CN': AUTO_GUIDE, Windsurf: AUTO_GUIDE, CodeBuddy: AUTO_GUIDE,
  'CodeBuddy CN': '已自动配置：MCP 配置已写入全局设置（~/.codebuddy/.mcp.json），无需手动操作',
  Qoder: '已自动配置：MCP 配置已写入全局设置（~/.qoder/settings.json），无需手动操作；若重启后未生效，可点击右上角用户图标 → Qoder Settings → MCP 确认',
  'GitHub Copilot': 'MCP 配置：通过 VS Code 设置 → 扩展 → GitHub Copilot → MCP 服务器配置',
  'JetBrains Toolbox': 'MCP 配置：通过 IDE 设置 → 工具 → MCP 服务器 → 添加，命令: ' + STDIO_CMD,
  Zed: 'MCP 配置：在项目根目录创建 .zed/mcp.json，添加 QVZ 服务配置',
  'Claude Code': 'MCP 配置：通过 claude.json 配置文件添加 MCP 服务器，命令: ' + STDIO_CMD,
  Cline: 'MCP 配置：VS Code 扩展 Cline 设置 → MCP 服务器 → 添加，命令: ' + STDIO_CMD,
  Continue: 'MCP 配置：VS Code 扩展 Continue 设置 → MCP 服务器 → 添加，命令: ' + STDIO_CMD,
});
const TERMINAL_WORDS = Object.freeze(['cli', 'claude', 'gemini', 'codebuddy', 'copilot', 'agent', 'replit', 'deepseek']);
let _toolScanPromise = null;
let _rescanBusy = false;

function toolNameToAgentId(name) {
  return name == null ? '' : String(name).trim();
}

function getLocalManualOverrides() {
  try {
    const raw = localStorage.getItem(AGENT_OVERRIDES_KEY);
    const v = raw ? JSON.parse(raw) : {};
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch (_) { return {}; }
}

function setLocalManualOverride(agentId, value) {
  const id = toolNameToAgentId(agentId);
  if (!id) return false;
  const all = getLocalManualOverrides();
  if (value === null || value === undefined) delete all[id];
  else all[id] = value === true;
  try {
    localStorage.setItem(AGENT_OVERRIDES_KEY, JSON.stringify(all));
    return true;
  } catch (_) {
    safeLocalStorageSetItem(AGENT_OVERRIDES_KEY, JSON.stringify(all));
    return false;
  }
}

function toolIconName(type, name) {
  const t = (String(type || '') + ' ' + String(name || '')).toLowerCase();
  return TERMINAL_WORDS.some(function (w) { return t.indexOf(w) >= 0; }) ? 'icon-terminal' : 'icon-tools';
}

function ensureAiToolsToolbar() {
  if (vGet('qvz-ai-tools-toolbar')) return;
  const list = vGet('ai-tools-list');
  if (!list || !list.parentNode) return;
  const bar = document.createElement('div');
  bar.id = 'qvz-ai-tools-toolbar';
  bar.style.cssText = 'display:flex;align-items:center;gap:8px;flex-wrap:wrap;margin-bottom:8px;font-size:13px';
  bar.innerHTML = '<span>上次扫描：</span><span data-role="last-scan-value">加载中...</span>' +
    '<span data-role="last-scan-valid" class="qvz-tool-badge" hidden></span>' +
    '<button class="btn btn-sm btn-outline" data-action="rescanToolsWithInvalidate" data-role="rescan-btn" ' +
    'title="清空扫描缓存，重新扫描桌面快捷方式和安装目录（检测结果不准确时使用）">' + vIcon('icon-refresh', 12) +
    ' 重新扫描（清空缓存）</button>';
  list.parentNode.insertBefore(bar, list);
  bindAllActions();
}

function updateLastScanTsUi(meta, scanning) {
  const bar = vGet('qvz-ai-tools-toolbar');
  if (!bar) return;
  const value = bar.querySelector('[data-role="last-scan-value"]');
  const chip = bar.querySelector('[data-role="last-scan-valid"]');
  if (!value || !chip) return;
  value.style.color = '';
  chip.hidden = true;
  if (scanning) {
    value.textContent = '扫描中...';
    value.style.color = 'var(--gold)';
    return;
  }
  if (!meta || !meta.timestamp_ms) { value.textContent = '尚未扫描'; return; }
  const d = new Date(Number(meta.timestamp_ms));
  if (isNaN(d.getTime())) { value.textContent = '时间解析失败'; return; }
  const p = function (n) { return String(n).padStart(2, '0'); };
  value.textContent = d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate()) + ' ' + p(d.getHours()) + ':' + p(d.getMinutes());
  chip.hidden = false;
  if (meta.valid) {
    chip.textContent = '24h 内有效';
    chip.className = 'qvz-tool-badge qvz-tool-badge-auto';
  } else {
    chip.textContent = '已超过 24h，建议重扫';
    chip.className = 'qvz-tool-badge qvz-tool-badge-manual';
  }
}

async function refreshScanCacheMetadataUi() {
  if (!vInShell()) {
    updateLastScanTsUi({ timestamp_ms: Date.now(), valid: true }, false);
    return;
  }
  try {
    const meta = await postMessageToParent('qvz-get-scan-cache-metadata', null, 8000);
    updateLastScanTsUi(meta, false);
  } catch (_) {
    updateLastScanTsUi(null, false);
  }
}

function toolGuide(name) {
  return TOOL_GUIDES[name] || '';
}

function toolRowHtml(tool, installed, hasOverride, enabled) {
  const id = tool.agentId;
  const guide = toolGuide(tool.name);
  let badge = '';
  if (guide.indexOf('已自动配置') === 0) badge = '<span class="qvz-tool-badge qvz-tool-badge-auto">已自动配置 MCP</span>';
  else if (guide.indexOf('MCP 配置') === 0) badge = '<span class="qvz-tool-badge qvz-tool-badge-manual">需手动配置</span>';
  return '<div class="ai-tool-item" data-agent-id="' + htmlescape(id) + '" style="padding:8px 0;border-bottom:1px solid var(--qvz-宣纸-500,#e5dcc8)">' +
    '<div style="display:flex;align-items:center;gap:8px;flex-wrap:wrap">' +
    vIcon(toolIconName(tool.type, tool.name), 18) +
    '<b class="ai-tool-name">' + htmlescape(tool.name) + '</b>' +
    '<span class="ai-tool-type" style="color:var(--text-dim)">(' + htmlescape(tool.type) + ')</span>' +
    (tool.version ? '<span style="color:var(--text-dim)">v' + htmlescape(tool.version) + '</span>' : '') +
    badge +
    '<span class="qvz-tool-badge qvz-tool-badge-added" data-role="manual-badge"' + (hasOverride ? '' : ' hidden') + '>手动添加</span>' +
    '<span style="margin-left:auto;display:flex;align-items:center;gap:6px">' +
    '<button class="tool-gear-btn" type="button" data-role="tool-gear-btn" data-tool-name="' + htmlescape(tool.name) +
    '" data-agent-id="' + htmlescape(id) + '" data-tool-installed="' + (installed ? 'true' : 'false') + '" title="更多操作">' +
    vIcon('icon-more', 16) + '</button>' +
    '<label style="display:flex;align-items:center;gap:4px"><input type="checkbox" data-input-action="onAgentToolCheckboxChange" data-pass-event="1"' +
    (installed && enabled !== false ? ' checked' : '') + '> 启用</label></span></div>' +
    (installed && guide ? '<div class="ai-tool-guide" style="font-size:12px;color:var(--text-dim);margin-top:4px">' + htmlescape(guide) + '</div>' : '') +
    '</div>';
}

function toolFailureHtml(err) {
  return '<div class="ai-tools-error" style="padding:8px 0">' +
    '<div style="color:var(--cinnabar)">' + htmlescape('检测失败: ' + vErrText(err)) + '</div>' +
    '<div style="color:var(--text-dim)">请确认刻忆（QVZ）服务正在运行。</div>' +
    '<div style="margin-top:8px;display:flex;gap:8px"><button class="btn btn-sm btn-outline" data-action="retryToolDetection">重新检测</button>' +
    '<button class="btn btn-sm btn-outline" data-action="openManualAddModal">手动添加</button></div></div>';
}

async function detectToolsRaw() {
  if (desktopAvailable()) {
    const r = await desktopCall('qvz-discover-all-agents', {}, 30000);
    const split = splitDiscovery(r);
    if (!split) return [];
    const picked = [];
    split.known.concat(split.candidates).forEach(function (a) {
      if (a && a.installed && a.id && a.category !== 'shortcut-candidate') picked.push(a);
    });
    split.candidates.forEach(function (a) {
      if (a && a.installed && a.category === 'shortcut-candidate') picked.push(a);
    });
    return picked.map(function (a) {
      return {
        agentId: toolNameToAgentId(a.id),
        name: a.name || a.id,
        type: a.category === 'shortcut-candidate' ? '快捷方式确认' : (a.category || '工具'),
        version: a.version || '',
        installed: true,
      };
    });
  }
  const d = await vRequest('/api/tools/detect', {}, 15000);
  const tools = Array.isArray(d.tools) ? d.tools : [];
  // The server names tools only by display name: the trimmed name keys the
  // row, its correction and its badge.
  return tools.map(function (t) {
    return {
      agentId: toolNameToAgentId(t.name),
      name: t.name || '',
      type: t.shortcut_confirmed && t.installed ? '快捷方式确认' : (t.type || '工具'),
      version: t.version || '',
      installed: t.installed === true,
    };
  });
}

async function runToolScan() {
  const list = vGet('ai-tools-list');
  if (!list) return;
  // A tool the user switched off stays off when a later scan draws the list
  // again: a scan reports what is installed, not what the user wants.
  const switchedOff = new Set();
  list.querySelectorAll('.ai-tool-item[data-agent-id]').forEach(function (row) {
    const box = row.querySelector('input[type="checkbox"]');
    if (box && !box.checked) switchedOff.add(row.getAttribute('data-agent-id'));
  });
  ensureAiToolsToolbar();
  list.textContent = '正在扫描你电脑上已安装的 IDE 与 Agent 工具…';
  updateLastScanTsUi(null, true);
  try {
    const tools = await detectToolsRaw();
    if (!tools.length) {
      list.textContent = '未检测到任何 IDE 或 Agent 工具';
      await refreshScanCacheMetadataUi();
      return;
    }
    const overrides = getLocalManualOverrides();
    const shown = [];
    tools.forEach(function (t) {
      if (!t.agentId) return;
      const has = Object.prototype.hasOwnProperty.call(overrides, t.agentId);
      const finalInstalled = has ? overrides[t.agentId] === true : t.installed;
      if (finalInstalled) shown.push({ tool: t, has: has });
    });
    if (!shown.length) {
      list.innerHTML = '<div class="ai-tools-empty" style="padding:8px 0">没有检测到已安装的 AI 工具 ' +
        '<button class="btn btn-sm btn-outline" data-action="openManualAddModal">手动添加</button></div>';
    } else {
      list.innerHTML = shown.map(function (s) { return toolRowHtml(s.tool, true, s.has, !switchedOff.has(s.tool.agentId)); }).join('') +
        '<div style="margin-top:8px"><button class="btn btn-sm btn-ghost" data-action="openManualAddModal">没有找到你的工具？手动添加</button></div>';
    }
    await refreshScanCacheMetadataUi();
  } catch (err) {
    list.innerHTML = toolFailureHtml(err);
    await refreshScanCacheMetadataUi();
  } finally {
    bindAllActions();
  }
}

// Runs end to end; a call while one runs shares the running one's end.
function simulateAiToolsScan() {
  if (_toolScanPromise) {
    return _toolScanPromise.then(function () { return runToolScanOnce(); });
  }
  return runToolScanOnce();
}

function runToolScanOnce() {
  const p = runToolScan();
  _toolScanPromise = p;
  p.finally(function () { if (_toolScanPromise === p) _toolScanPromise = null; });
  return p;
}

function retryToolDetection() {
  return simulateAiToolsScan();
}

async function rescanToolsWithInvalidate() {
  if (_rescanBusy) return;
  _rescanBusy = true;
  const btn = document.querySelector('#qvz-ai-tools-toolbar [data-role="rescan-btn"]');
  if (btn) { btn.disabled = true; btn.textContent = '扫描中...'; }
  showToast('正在清空扫描缓存并重新检测，请稍候...', 'info', 4000);
  try {
    if (vInShell()) {
      try { await postMessageToParent('qvz-force-invalidate-scan-cache', {}, 8000); } catch (_) { /* the scan still runs */ }
    }
    await simulateAiToolsScan();
  } finally {
    if (btn) { btn.disabled = false; btn.innerHTML = vIcon('icon-refresh', 12) + ' 重新扫描（清空缓存）'; }
    _rescanBusy = false;
  }
  showToast('重新扫描完成！如结果仍不准确，可点击工具卡片右侧「更多操作」手动修正', 'success', 4500);
}

function refreshSingleToolCardUi(agentId, value) {
  const id = toolNameToAgentId(agentId);
  document.querySelectorAll('[data-agent-id]').forEach(function (el) {
    if (el.getAttribute('data-agent-id') !== id || !el.classList.contains('ai-tool-item')) return;
    const box = el.querySelector('input[type="checkbox"]');
    if (box && value !== null && value !== undefined) { box.checked = value === true; box.disabled = false; }
    const badge = el.querySelector('[data-role="manual-badge"]');
    if (badge) badge.hidden = value === null || value === undefined;
    const gear = el.querySelector('[data-role="tool-gear-btn"]');
    if (gear && value !== null && value !== undefined) gear.setAttribute('data-tool-installed', value ? 'true' : 'false');
  });
}

async function applyAgentManualOverride(agentId, value, silent, displayName) {
  const id = toolNameToAgentId(agentId);
  const name = displayName || id;
  if (!id) {
    showToast('无法识别工具：' + (displayName || '未知工具'), 'error', 4000);
    return false;
  }
  setLocalManualOverride(id, value);
  refreshSingleToolCardUi(id, value);
  let error = null;
  if (vInShell()) {
    try {
      const r = await postMessageToParent('qvz-set-agent-manual-override', { agentId: id, overrideInstalled: value }, 15000);
      if (vDesktopFailed(r)) error = r.message || '后端持久化失败';
    } catch (err) {
      error = vErrText(err) || '后端未确认';
    }
  } else {
    error = '后端未确认';
  }
  if (!silent) {
    const what = value === true ? '已标记为安装' : value === false ? '已标记为未安装' : '已恢复自动检测';
    showToast(name + '：' + what + (error ? '（本地临时生效：' + error + '）' : ''), error ? 'warning' : 'success', 5000);
  }
  checkNextButton();
  return error ? (vInShell() ? error : true) : true;
}

function closeToolGearMenus() {
  document.querySelectorAll('.qvz-agent-gear-menu').forEach(function (m) { m.remove(); });
}

function showToolGearMenu(name, installed, anchor, agentId) {
  closeToolGearMenus();
  const id = toolNameToAgentId(agentId) || toolNameToAgentId(name);
  const hasOverride = Object.prototype.hasOwnProperty.call(getLocalManualOverrides(), id);
  const menu = document.createElement('div');
  menu.className = 'qvz-agent-gear-menu';
  menu.setAttribute('role', 'menu');
  menu.style.cssText = 'position:fixed;z-index:1200;background:var(--qvz-宣纸-100,#fff);border:1px solid var(--qvz-宣纸-500,#ddd);' +
    'border-radius:8px;box-shadow:0 6px 18px rgba(0,0,0,0.15);min-width:180px;padding:4px 0';
  const items = [
    { text: '这个工具我没在用', value: false },
    { text: '标记为已安装', value: true },
    { text: '恢复自动检测', value: null, reset: true },
  ];
  items.forEach(function (it) {
    const el = document.createElement('div');
    el.className = 'qvz-agent-gear-menu-item' + (it.reset ? ' gear-menu-item-reset' : '');
    el.setAttribute('role', 'menuitem');
    el.textContent = it.text;
    el.style.cssText = 'padding:8px 14px;cursor:pointer';
    if (it.reset && !hasOverride) {
      el.setAttribute('data-disabled', '1');
      el.style.opacity = '0.4';
      el.style.pointerEvents = 'none';
    } else {
      el.addEventListener('click', function (ev) {
        ev.stopPropagation();
        closeToolGearMenus();
        applyAgentManualOverride(id, it.value, false, name);
      });
    }
    menu.appendChild(el);
  });
  document.body.appendChild(menu);
  const rect = anchor && anchor.getBoundingClientRect ? anchor.getBoundingClientRect() : { left: 0, right: 0, top: 0, bottom: 0 };
  const mw = menu.offsetWidth;
  const mh = menu.offsetHeight;
  let left = rect.left;
  let top = rect.bottom + 6;
  if (left + mw > window.innerWidth) left = rect.right - mw;
  if (top + mh > window.innerHeight) top = rect.top - 6 - mh;
  menu.style.left = Math.max(4, left) + 'px';
  menu.style.top = Math.max(4, top) + 'px';
  setTimeout(function () {
    const outside = function (ev) {
      const t = ev.target;
      if (t && t.closest && (t.closest('.qvz-agent-gear-menu') || t.closest('[data-role="tool-gear-btn"]'))) return;
      closeToolGearMenus();
      document.removeEventListener('click', outside, true);
    };
    document.addEventListener('click', outside, true);
  }, 0);
}

function onAgentToolCheckboxChange(ev) {
  const box = ev && ev.target ? ev.target : null;
  if (!box || !box.checked) return;
  const row = box.closest ? box.closest('[data-agent-id]') : null;
  const id = row ? row.getAttribute('data-agent-id') : '';
  if (id) onAgentSelected(id, true);
}

function shortcutCandidateId(c) {
  if (c.id) return String(c.id);
  const base = String(c.name || '').toLowerCase().replace(/[^a-z0-9\u4e00-\u9fff]+/g, '-');
  return 'shortcut-' + base;
}

async function openManualAddModal() {
  document.querySelectorAll('.qvz-manual-add-overlay').forEach(function (o) { o.remove(); });
  const overlay = document.createElement('div');
  overlay.className = 'qvz-manual-add-overlay';
  overlay.style.cssText = 'position:fixed;inset:0;background:rgba(0,0,0,0.4);padding:24px;z-index:100000;display:flex;align-items:center;justify-content:center';
  overlay.innerHTML = '<div class="qvz-manual-add-panel" role="dialog" aria-modal="true" style="background:var(--qvz-宣纸-100,#fff);border-radius:12px;' +
    'max-width:640px;width:100%;max-height:80vh;overflow:auto;padding:24px">' +
    '<div style="display:flex;align-items:center;justify-content:space-between"><h3 style="margin:0">手动添加 AI 工具</h3>' +
    '<button type="button" class="modal-close" data-role="manual-close" aria-label="关闭">×</button></div>' +
    '<p style="color:var(--text-dim)">刻忆支持以下工具，但本次未在你电脑上检测到。勾选你正在使用的工具，刻忆会把它加入列表并给出配置方法。</p>' +
    '<div data-role="manual-list">正在加载支持的工具列表…</div>' +
    '<div style="display:flex;justify-content:flex-end;gap:8px;margin-top:16px">' +
    '<button type="button" class="btn btn-secondary" data-role="manual-cancel">取消</button>' +
    '<button type="button" class="btn btn-primary" data-role="manual-save" disabled>添加并保存</button></div></div>';
  document.body.appendChild(overlay);
  const close = function () { overlay.remove(); };
  overlay.addEventListener('click', function (ev) { if (ev.target === overlay) close(); });
  overlay.querySelector('[data-role="manual-close"]').addEventListener('click', close);
  overlay.querySelector('[data-role="manual-cancel"]').addEventListener('click', close);
  const area = overlay.querySelector('[data-role="manual-list"]');
  const save = overlay.querySelector('[data-role="manual-save"]');
  let candidates;
  try {
    const r = await desktopCall('qvz-discover-all-agents', {}, 30000);
    const split = splitDiscovery(r);
    candidates = (split && split.pair ? split.candidates : []).filter(function (c) {
      return c && c.id && c.category === 'shortcut-candidate' && !c.installed;
    }).sort(function (a, b) { return String(a.name || a.id).localeCompare(String(b.name || b.id), 'zh-CN'); });
  } catch (err) {
    const m = typeof humanizeErrorDetail === 'function' ? (humanizeErrorDetail(vErrText(err)) || vErrText(err)) : vErrText(err);
    area.textContent = '加载失败：' + m;
    return;
  }
  if (!candidates.length) { area.textContent = '所有支持的工具都已在列表中。'; return; }
  area.innerHTML = '<input type="text" id="qvz-tool-search" class="input form-input" placeholder="输入快捷方式名称搜索" style="width:100%">' +
    '<div style="font-size:12px;color:var(--text-dim);margin:4px 0 8px">候选仅来自桌面和开始菜单快捷方式；搜索后选择并确认。</div>' +
    '<div data-role="manual-results">请输入工具名称搜索</div>';
  const search = area.querySelector('#qvz-tool-search');
  const results = area.querySelector('[data-role="manual-results"]');
  const ticked = new Map();
  const refreshSave = function () { save.disabled = ticked.size === 0; };
  const render = function () {
    const q = search.value.trim().toLowerCase();
    if (!q) { results.textContent = '请输入工具名称搜索'; return; }
    const matches = candidates.filter(function (c) { return String(c.name || c.id).toLowerCase().indexOf(q) >= 0; });
    if (!matches.length) { results.textContent = '没有匹配的快捷方式候选'; return; }
    results.innerHTML = '';
    matches.forEach(function (c) {
      const id = shortcutCandidateId(c);
      const label = document.createElement('label');
      label.style.cssText = 'display:flex;align-items:center;gap:8px;padding:4px 0';
      const box = document.createElement('input');
      box.type = 'checkbox';
      box.checked = ticked.has(id);
      box.addEventListener('change', function () {
        if (box.checked) ticked.set(id, c.name || c.id); else ticked.delete(id);
        refreshSave();
      });
      const icon = document.createElement('span');
      icon.innerHTML = vIcon(toolIconName(c.category, c.name), 16);
      const nm = document.createElement('span');
      nm.textContent = c.name || c.id;
      const kind = document.createElement('span');
      kind.textContent = '快捷方式候选';
      kind.style.cssText = 'font-size:12px;color:var(--text-dim)';
      label.appendChild(box); label.appendChild(icon); label.appendChild(nm); label.appendChild(kind);
      results.appendChild(label);
    });
  };
  search.addEventListener('input', render);
  save.addEventListener('click', async function () {
    if (!ticked.size) { showToast('请选择一个快捷方式候选后再添加', 'warning', 3500); return; }
    save.textContent = '正在保存…';
    save.disabled = true;
    const failures = [];
    for (const [id, name] of ticked) {
      const r = await applyAgentManualOverride(id, true, true, name);
      if (r !== true) failures.push(name + ': ' + (r === false ? '无法识别工具' : r));
    }
    if (failures.length) {
      save.textContent = '重试保存';
      save.disabled = false;
      showToast('保存失败：' + failures.join('；'), 'error', 6000);
      return;
    }
    close();
    await simulateAiToolsScan();
    showToast('已添加 ' + ticked.size + ' 个快捷方式候选，可在工具列表勾选「启用」', 'success', 4000);
  });
}

expose({ simulateAiToolsScan: simulateAiToolsScan, retryToolDetection: retryToolDetection, openManualAddModal: openManualAddModal, ensureAiToolsToolbar: ensureAiToolsToolbar, updateLastScanTsUi: updateLastScanTsUi, refreshScanCacheMetadataUi: refreshScanCacheMetadataUi, rescanToolsWithInvalidate: rescanToolsWithInvalidate, toolNameToAgentId: toolNameToAgentId, getLocalManualOverrides: getLocalManualOverrides, setLocalManualOverride: setLocalManualOverride, applyAgentManualOverride: applyAgentManualOverride, refreshSingleToolCardUi: refreshSingleToolCardUi, showToolGearMenu: showToolGearMenu, onAgentToolCheckboxChange: onAgentToolCheckboxChange });
