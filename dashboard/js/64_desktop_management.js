// ---------------------------------------------------------------------------
// Desktop management: the buttons of the advanced panel, the rules-file
// status and its rewrite. Every function needs the desktop; in a plain
// browser each says so and sends nothing.

const RULES_TOOL_NAMES = Object.freeze({
  trae: 'Trae', 'trae-cn': 'Trae CN', cursor: 'Cursor', codebuddy: 'CodeBuddy', windsurf: 'Windsurf',
  cline: 'Cline', vscode: 'GitHub Copilot', 'jetbrains-ai': 'JetBrains AI', 'gemini-cli': 'Gemini CLI',
});
const DESKTOP_ONLY_TEXT = '此功能仅在桌面端可用，请在 Kestrix Recall 桌面应用中使用';
const EXAMPLE_PROJECT_PATH = '/home/user/projects/quillstack';

function desktopAvailable() {
  return typeof IS_DESKTOP_EMBEDDED !== 'undefined' && !!IS_DESKTOP_EMBEDDED;
}

// The desktop-only notice without touching the bridge, the server or a
// dialog: a question whose answer cannot be acted on is not asked.
function desktopOnlyNotice() {
  if (desktopAvailable()) return false;
  showToast(DESKTOP_ONLY_TEXT, 'warning');
  return true;
}

async function desktopCall(type, args, timeout) {
  const result = await postMessageToParent(type, args || {}, timeout);
  if (vDesktopFailed(result)) throw new Error(result.message || '未知错误');
  return result;
}

function desktopFailure(err, prefix, humanize) {
  if (vIsDesktopOnlyError(err)) {
    showToast(DESKTOP_ONLY_TEXT, 'warning');
    return;
  }
  let msg = vErrText(err);
  if (humanize && typeof humanizeErrorDetail === 'function') msg = humanizeErrorDetail(msg) || msg;
  showToast(prefix + msg, 'error');
}

function jsonText(v) {
  try { return JSON.stringify(v, null, 2); } catch (_) { return String(v); }
}

function agentLabel(a) {
  return (a && (a.name || a.id)) || '未知';
}

async function stopSidecarService() {
  if (desktopOnlyNotice()) return;
  const yes = await showConfirm('确定要停止 QVZ 服务吗？停止后记忆检索功能将不可用。', '停止 QVZ 服务');
  if (!yes) return;
  try {
    await desktopCall('qvz-stop-service', {}, 30000);
    showToast('服务已停止', 'success');
    setTimeout(function () { if (typeof loadDashboard === 'function') loadDashboard(); }, 500);
  } catch (err) { desktopFailure(err, '停止服务失败: '); }
}

async function listSidecarProjects() {
  if (desktopOnlyNotice()) return;
  try {
    const r = await desktopCall('qvz-list-projects', {}, 30000);
    if (Array.isArray(r)) {
      // The desktop names each instance's project key `project_dir`.
      const lines = r.map(function (p) {
        const key = (p && (p.project_key || p.project_dir)) || 'default';
        const port = p && p.port ? p.port : '-';
        return '• ' + key + ' (端口: ' + port + ')';
      });
      await showInfoModal('项目实例列表', '当前运行的项目实例: ' + r.length + ' 个\n\n' + (lines.length ? lines.join('\n') : '（无）'));
    } else {
      await showInfoModal('项目列表', jsonText(r));
    }
  } catch (err) { desktopFailure(err, '获取项目列表失败: '); }
}

function pickedDirectory(r) {
  if (typeof r === 'string') return r;
  if (r && typeof r === 'object' && typeof r.project_dir === 'string') return r.project_dir;
  if (r && typeof r === 'object' && typeof r.path === 'string') return r.path;
  return '';
}

async function pickProjectDirectory() {
  if (desktopOnlyNotice()) return;
  try {
    const r = await postMessageToParent('qvz-pick-project-dir', {}, 60000);
    if (vDesktopFailed(r)) {
      showToast('选择项目目录失败: ' + (r.message || '用户取消'), 'error');
      return;
    }
    const dir = pickedDirectory(r);
    if (dir) showToast('已选择项目目录: ' + dir, 'success');
    else if (r === null || r === undefined || r === '') showToast('已取消选择项目目录', 'info');
    else showToast('操作完成: ' + JSON.stringify(r), 'success');
  } catch (err) { desktopFailure(err, '选择项目目录失败: '); }
}

async function getWizardState() {
  if (desktopOnlyNotice()) return;
  try {
    const s = await desktopCall('qvz-get-wizard-state', {}, 10000);
    if (s === null || s === undefined) { showToast('向导状态为空', 'info'); return; }
    const agents = Array.isArray(s.configured_agents) ? s.configured_agents : null;
    const agentConfigured = s.agent_configured === true || (agents !== null && agents.length > 0);
    const lines = [
      '向导状态:',
      '• 已完成: ' + (s.setup_complete ? '是' : '否'),
      '• 项目目录: ' + (s.project_dir || '（未设置）'),
      '• LLM 已配置: ' + (s.llm_configured ? '是' : '否'),
      '• Agent 已配置: ' + (agentConfigured ? '是' : '否') + (agents && agents.length ? '（' + agents.join(', ') + '）' : ''),
    ];
    // The desktop keeps no step; a line that would always read 未知 is left out.
    if (s.current_step !== undefined && s.current_step !== null && s.current_step !== '') lines.push('• 当前进度: ' + s.current_step);
    await showInfoModal('向导状态', lines.join('\n'));
  } catch (err) { desktopFailure(err, '获取向导状态失败: '); }
}

async function resetWizardState() {
  if (desktopOnlyNotice()) return;
  const yes = await showConfirm('确定要重置向导吗？\n重置后首次启动将重新进入配置向导流程。', '重置向导');
  if (!yes) return;
  try {
    const r = await desktopCall('qvz-reset-wizard', {}, 10000);
    showToast('向导已重置，' + ((r && r.message) || '下次启动将重新进入向导'), 'success');
  } catch (err) { desktopFailure(err, '重置向导失败: '); }
}

async function getLlmConfig() {
  if (desktopOnlyNotice()) return;
  try {
    const c = await desktopCall('qvz-get-llm-config', {}, 10000);
    if (c === null || c === undefined) { showToast('LLM 未配置', 'info'); return; }
    const configured = c.configured === true || !!c.llm_api;
    await showInfoModal('LLM 配置', ['LLM 配置状态:', '• 已配置: ' + (configured ? '是' : '否'),
      '• 提供商: ' + (c.llm_type || '（未设置）'), '• 模型: ' + (c.model || '（未设置）')].join('\n'));
  } catch (err) { desktopFailure(err, '获取 LLM 配置失败: '); }
}

async function testLlmConnection() {
  const endpoint = ((vGet('llm-endpoint') || {}).value || '').trim();
  const key = ((vGet('llm-api-key') || {}).value || '').trim();
  const provider = (vGet('llm-provider') || {}).value || '';
  if (!endpoint || !key) {
    showToast('请先在「LLM 配置」区填写 API 地址和密钥', 'warning');
    return;
  }
  try {
    const d = await vRequest('/v1/config/llm/test', vPost({ endpoint: endpoint, api_key: key, provider: provider }), 15000);
    if (d.ok === true) {
      showToast('LLM 连接成功，延迟 ' + (d.latency_ms != null ? d.latency_ms : '--') + 'ms', 'success');
    } else {
      const m = d.message ? (humanizeErrorDetail(d.message) || d.message) : 'HTTP ' + d.status;
      showToast('LLM 连接失败: ' + m, 'error');
    }
  } catch (err) { desktopFailure(err, 'LLM 连接测试失败: ', true); }
}

async function detectAgents() {
  if (desktopOnlyNotice()) return;
  try {
    const r = await desktopCall('qvz-detect-agents', {}, 30000);
    if (Array.isArray(r)) {
      const lines = r.slice(0, 10).map(function (a) { return '• ' + agentLabel(a) + ' (' + (a && a.installed ? '已安装' : '未安装') + ')'; });
      let text = '检测到 ' + r.length + ' 个支持的 Agent\n\n' + lines.join('\n');
      if (r.length > 10) text += '\n...（仅显示前 10 个）';
      await showInfoModal('Agent 检测结果', text);
    } else {
      await showInfoModal('检测结果', jsonText(r));
    }
  } catch (err) { desktopFailure(err, 'Agent 检测失败: '); }
}

async function detectInstalledAgents() {
  if (desktopOnlyNotice()) return;
  try {
    const r = await desktopCall('qvz-detect-installed-agents', {}, 30000);
    if (Array.isArray(r)) {
      const lines = r.map(function (a) { return '• ' + agentLabel(a) + ' → ' + ((a && a.config_path) || '（无配置路径）'); });
      await showInfoModal('已安装 Agent', '已安装 ' + r.length + ' 个 Agent\n\n' + (lines.length ? lines.join('\n') : '（无）'));
    } else {
      await showInfoModal('检测结果', jsonText(r));
    }
  } catch (err) { desktopFailure(err, '检测已安装 Agent 失败: '); }
}

async function setProjectDir() {
  if (desktopOnlyNotice()) return;
  const answer = await showPrompt('请输入项目目录的绝对路径:\n（例如: ' + EXAMPLE_PROJECT_PATH + '）', '设置项目目录');
  const dir = answer == null ? '' : String(answer).trim();
  if (!dir) return;
  try {
    const r = await desktopCall('qvz-set-project-dir', { projectDir: dir }, 10000);
    showToast('项目目录已设置: ' + ((r && r.project_dir) || dir), 'success');
  } catch (err) { desktopFailure(err, '设置项目目录失败: '); }
}

async function getProjectDir() {
  if (desktopOnlyNotice()) return;
  try {
    const r = await desktopCall('qvz-get-project-dir', {}, 10000);
    const dir = typeof r === 'string' ? r : (r && (r.project_dir || r.path)) || '';
    if (dir) showToast('当前项目目录: ' + dir, 'info');
    else showToast('当前未设置项目目录（使用默认全局模式）', 'info');
  } catch (err) { desktopFailure(err, '获取项目目录失败: '); }
}

async function startSidecarForProject() {
  if (desktopOnlyNotice()) return;
  const answer = await showPrompt('请输入要启动 sidecar 的项目目录绝对路径:', '启动项目 sidecar');
  const dir = answer == null ? '' : String(answer).trim();
  if (!dir) return;
  const yes = await showConfirm('确定要为以下项目启动 sidecar 吗？\n' + dir, '启动 sidecar');
  if (!yes) return;
  try {
    const r = await desktopCall('qvz-start-sidecar-for-project', { projectKey: dir, srcDir: dir }, 120000);
    const port = typeof r === 'number' ? r : (r && r.port);
    await showInfoModal('sidecar 已启动', ['项目 sidecar 已启动', '项目: ' + ((r && r.project_dir) || dir), '端口: ' + (port || '未知')].join('\n'));
    setTimeout(function () {
      if (typeof loadDashboard === 'function') loadDashboard();
      const m = vMonitor();
      if (m && typeof m.check === 'function') m.check();
    }, 500);
  } catch (err) { desktopFailure(err, '启动项目 sidecar 失败: '); }
}

async function stopSidecarForProject() {
  if (desktopOnlyNotice()) return;
  const answer = await showPrompt('请输入要停止 sidecar 的项目目录绝对路径:', '停止项目 sidecar');
  const dir = answer == null ? '' : String(answer).trim();
  if (!dir) return;
  const yes = await showConfirm('确定要停止该项目的 sidecar 吗？\n' + dir, '停止 sidecar');
  if (!yes) return;
  try {
    const r = await desktopCall('qvz-stop-sidecar-for-project', { projectKey: dir }, 30000);
    showToast('项目 sidecar 已停止，' + ((r && r.message) || ''), 'success');
  } catch (err) { desktopFailure(err, '停止项目 sidecar 失败: '); }
}

// The discovery answer: a pair [known, candidates], or one list.
function splitDiscovery(r) {
  if (Array.isArray(r) && r.length === 2 && Array.isArray(r[0]) && Array.isArray(r[1])) {
    return { known: r[0], candidates: r[1], pair: true };
  }
  if (Array.isArray(r)) return { known: r, candidates: [], pair: false };
  return null;
}

async function getAgentConfigGuide() {
  if (desktopOnlyNotice()) return;
  try {
    const r = await desktopCall('qvz-discover-all-agents', {}, 30000);
    const split = splitDiscovery(r);
    const installed = split ? split.known.filter(function (a) { return a && a.installed === true; }) : [];
    if (!installed.length) {
      await showInfoModal('Agent 配置指南', '未检测到已安装的 AI 工具。\n\n可在引导页或「发现所有 Agent」中查看支持的工具，并手动添加。');
      return;
    }
    const blocks = [];
    for (const a of installed) {
      const head = '• ' + ((a.name || a.id) || '未知工具');
      try {
        const guide = await desktopCall('qvz-get-agent-config-guide', { agentId: a.id || a.name }, 10000);
        const text = typeof guide === 'string' ? guide : (guide && (guide.guide || guide.message)) || '';
        blocks.push(head + '\n  ' + (text ? text : '（无配置说明）'));
      } catch (_) {
        blocks.push(head);
      }
    }
    await showInfoModal('Agent 配置指南', '已安装 ' + installed.length + ' 个工具：\n\n' + blocks.join('\n\n'));
  } catch (err) { desktopFailure(err, '获取 Agent 配置指南失败: ', true); }
}

async function discoverAllAgents() {
  if (desktopOnlyNotice()) return;
  try {
    const r = await desktopCall('qvz-discover-all-agents', {}, 30000);
    let split = splitDiscovery(r);
    if (split && !split.pair && !split.known.every(function (a) { return a && typeof a === 'object' && (a.id || a.name); })) split = null;
    if (!split) {
      await showInfoModal('发现结果', typeof r === 'string' ? r : jsonText(r));
      return;
    }
    const all = split.known.concat(split.candidates);
    const installedCount = all.filter(function (a) { return a && a.installed; }).length;
    const sorted = split.known.map(function (a, i) { return { a: a, i: i }; })
      .sort(function (x, y) { return (y.a.installed ? 1 : 0) - (x.a.installed ? 1 : 0) || x.i - y.i; })
      .map(function (x) { return x.a; });
    const max = 20;
    const lines = sorted.slice(0, max).map(function (a) {
      return (a.installed ? '[已安装]' : '[未安装]') + '  ' + (a.icon || '·') + '  ' + ((a.name || a.id) || '未知工具');
    });
    let text = '总计：' + all.length + ' 个支持的工具，已安装 ' + installedCount + ' 个\n\n═══════ 已知 AI 工具 ═══════\n' + lines.join('\n');
    if (sorted.length > max) text += '\n\n...（仅显示前 ' + max + ' 个，还有 ' + (sorted.length - max) + ' 个工具省略）';
    if (split.candidates.length) {
      text += '\n\n另外发现潜在未知工具 ' + split.candidates.length + ' 个：\n' +
        split.candidates.slice(0, 10).map(function (c) { return '   · ' + ((c && (c.name || c.id)) || '未命名'); }).join('\n');
    }
    if (!split.pair) text += '\n（提示：后端返回格式不是预期的元组）';
    await showInfoModal('发现 Agent', text);
  } catch (err) { desktopFailure(err, '发现 Agent 失败: ', true); }
}

function apiBasePort() {
  try {
    const u = new URL(String(API_BASE));
    const p = parseInt(u.port, 10);
    return p > 0 ? p : 3099;
  } catch (_) { return 3099; }
}

async function installedAgentIds() {
  const r = await desktopCall('qvz-detect-agents', {}, 30000);
  return (Array.isArray(r) ? r : []).filter(function (a) { return a && a.installed && a.id; }).map(function (a) { return a.id; });
}

async function configureAgents() {
  if (desktopOnlyNotice()) return;
  const yes = await showConfirm('确定要自动配置所有已安装的 Agent 吗？\n这将向 Agent 的配置文件中写入 QVZ 的 MCP 配置。', '自动配置 Agent');
  if (!yes) return;
  try {
    await syncSidecarApiBase();
    const ids = await installedAgentIds();
    if (!ids.length) { showToast('未检测到已安装的 AI 工具，请先在向导中检测', 'warning'); return; }
    // In token mode each agent may be given a token of one user's own
    // instead of none: it then acts as that user alone.
    const args = { agentIds: ids, port: apiBasePort() };
    if (tokenModeActive()) {
      const user = await showPrompt('令牌模式：输入用户 ID，为这些 Agent 写入该用户自己的令牌（留空则不写令牌）。', '为 Agent 写入用户令牌', _apiUserId || '');
      if (user === null) return;
      if (String(user).trim()) args.user = String(user).trim();
    }
    const r = await desktopCall('qvz-configure-agents', args, 60000);
    const texts = Array.isArray(r) ? r.map(String) : [];
    await showInfoModal('Agent 配置完成', '已处理 ' + (texts.length || ids.length) + ' 个工具\n' +
      texts.slice(0, 8).map(function (t) { return '• ' + t; }).join('\n'));
  } catch (err) { desktopFailure(err, 'Agent 配置失败: '); }
}

async function saveConfiguredAgents() {
  if (desktopOnlyNotice()) return;
  const yes = await showConfirm('确定要保存当前已配置的 Agent 列表吗？', '保存 Agent 配置');
  if (!yes) return;
  try {
    const s = await desktopCall('qvz-get-wizard-state', {}, 10000);
    const ids = s && Array.isArray(s.configured_agents) ? s.configured_agents : [];
    await desktopCall('qvz-save-configured-agents', { agentIds: ids }, 10000);
    showToast('已保存 Agent 配置（' + ids.length + ' 个）', 'success');
  } catch (err) { desktopFailure(err, '保存 Agent 配置失败: '); }
}

async function scanIdeProjects() {
  if (desktopOnlyNotice()) return;
  const yes = await showConfirm('确定要扫描 IDE 项目吗？\n扫描可能需要一些时间，请耐心等待。', '扫描 IDE 项目');
  if (!yes) return;
  try {
    const ids = await installedAgentIds();
    if (!ids.length) { showToast('未检测到已安装的 AI 工具/IDE，无可扫描范围', 'warning'); return; }
    const r = await desktopCall('qvz-scan-ide-projects', { ideIds: ids }, 60000);
    if (Array.isArray(r)) {
      let text = '扫描到 ' + r.length + ' 个 IDE 项目\n\n' + r.slice(0, 10).map(function (p) {
        return '• ' + ((p && (typeof p === 'string' ? p : (p.name || p.path))) || '未知');
      }).join('\n');
      if (r.length > 10) text += '\n...（仅显示前 10 个）';
      await showInfoModal('IDE 项目扫描结果', text);
    } else {
      await showInfoModal('扫描结果', jsonText(r));
    }
  } catch (err) { desktopFailure(err, '扫描 IDE 项目失败: '); }
}

async function openSettings() {
  if (desktopOnlyNotice()) return;
  try { await desktopCall('qvz-open-settings', {}, 10000); } catch (err) { desktopFailure(err, '打开设置失败: '); }
}

async function markComplete() {
  if (desktopOnlyNotice()) return;
  const yes = await showConfirm('确定要标记向导为已完成吗？\n完成后将不再显示向导引导。', '标记向导完成');
  if (!yes) return;
  try {
    const r = await desktopCall('qvz-mark-complete', {}, 10000);
    showToast('向导已标记完成，' + ((r && r.message) || ''), 'success');
    setTimeout(function () { if (typeof loadDashboard === 'function') loadDashboard(); }, 500);
  } catch (err) { desktopFailure(err, '标记完成失败: '); }
}

async function verifySetup() {
  if (desktopOnlyNotice()) return;
  try {
    const v = await desktopCall('qvz-verify-setup', {}, 30000);
    if (v === null || v === undefined) { showToast('验证通过', 'success'); return; }
    const lines = ['安装验证结果:',
      '• sidecar 服务: ' + (v.sidecar_running ? '运行中（端口 ' + (v.sidecar_port || '未知') + '）' : '未运行'),
      '• LLM 配置: ' + (v.llm_configured ? '已配置' : '未配置'),
      '• AI 工具配置: ' + (v.agents_configured ? '已配置 ' + (v.agents_count || 0) + ' 个' : '未配置'),
      '• 项目目录: ' + (v.project_configured ? '已设置' : '未设置（全局模式）')];
    const notes = ['sidecar_message', 'llm_message', 'agents_message', 'project_message'].filter(function (k) { return !!v[k]; });
    if (notes.length) { lines.push(''); notes.forEach(function (k) { lines.push('· ' + v[k]); }); }
    if (v.suggestion) { lines.push(''); lines.push('建议: ' + v.suggestion); }
    await showInfoModal(v.all_ok ? '安装验证通过' : '安装验证结果', lines.join('\n'));
  } catch (err) { desktopFailure(err, '验证安装失败: '); }
}

function rulesRow(html, red) {
  return '<div class="verify-row" style="padding:4px 0' + (red ? ';color:var(--cinnabar)' : '') + '">' + html + '</div>';
}

async function loadRulesStatus() {
  const ver = vGet('rules-version-text');
  if (ver) ver.textContent = 'v' + APP_VERSION;
  const out = vGet('rules-status-result');
  if (!out) return;
  const loading = vGet('rules-status-loading');
  vShow(loading, true);
  try {
    const invoke = vShellInvoke();
    if (!vInShell() || !invoke) {
      out.innerHTML = rulesRow(htmlescape('规则状态查询仅在桌面端可用'), true);
      return;
    }
    const list = await invokeWithTimeout(invoke, 'get_rules_status', undefined, 10000);
    const items = Array.isArray(list) ? list : [];
    if (!items.length) { out.innerHTML = rulesRow('暂无规则状态数据'); return; }
    const written = items.filter(function (t) { return t && t.exists; }).length;
    const stale = items.filter(function (t) { return t && t.exists && t.needs_update; }).length;
    let html = rulesRow('<b>总计 ' + items.length + ' 个工具</b> <span style="margin-left:8px">已写入 ' + written + ' · 需更新 ' + stale + '</span>') +
      '<div style="font-size:12px;color:var(--text-dim);margin:4px 0 8px">规则文件由 QVZ 启动时自动写入，无需手动操作。如需配置 MCP 连接，请到「配置向导」完成，部分工具需在 IDE 内手动添加 MCP 服务器。</div>';
    items.forEach(function (t) {
      const name = t.name || RULES_TOOL_NAMES[t.tool_id] || t.tool_id || '';
      let status;
      if (!t.exists) status = '<span style="color:var(--cinnabar)">未写入</span>';
      else if (t.needs_update) status = '<span style="color:var(--qvz-金色-500)">需更新（v' + htmlescape(t.version || '?') + '→v' + htmlescape(APP_VERSION) + '）</span>';
      else status = '<span style="color:var(--qvz-玉色-500)">已最新（v' + htmlescape(t.version || '?') + '）</span>';
      html += '<div class="rules-tool" style="padding:6px 0;border-top:1px solid var(--qvz-宣纸-500,#e5dcc8)">' +
        '<b>' + htmlescape(name) + '</b> ' + status +
        '<div title="' + htmlescape(t.rules_path || '') + '" style="font-size:12px;color:var(--text-dim);word-break:break-all;white-space:normal">' +
        vIcon('icon-document', 12) + ' ' + htmlescape(t.rules_path || '') + '</div></div>';
    });
    out.innerHTML = html;
  } catch (err) {
    out.innerHTML = rulesRow(htmlescape(vErrText(err)), true);
  } finally {
    vShow(out, true);
    out.classList.add('show');
    vShow(loading, false);
  }
}

async function retryWriteRules() {
  const btns = document.querySelectorAll('[data-action="retryWriteRules"]');
  btns.forEach(function (b) { b.disabled = true; });
  try {
    if (!vInShell()) { showToast('规则写入仅在桌面端可用', 'error', 3000); return; }
    const invoke = vShellInvoke();
    if (!invoke) { showToast('桌面端外壳不可用，无法写入规则，请重启应用', 'error', 3000); return; }
    showToast('正在重新写入规则文件...', 'info', 2000);
    try {
      await invokeWithTimeout(invoke, 'start_sidecar', undefined, 15000);
      showToast('规则文件重新写入完成，请查看状态确认', 'success', 3000);
      setTimeout(loadRulesStatus, 2000);
    } catch (_) {
      showToast('请重启 QVZ 桌面端以重新写入规则', 'info', 4000);
    }
  } catch (err) {
    showToast('规则写入失败: ' + vErrText(err), 'error', 4000);
  } finally {
    btns.forEach(function (b) { b.disabled = false; });
  }
}

function toggleAdvancedManagement() {
  const body = vGet('advanced-management-body');
  const label = vGet('advanced-toggle-text');
  if (!body) return;
  const show = body.hidden || body.style.display === 'none';
  body.hidden = !show;
  body.style.display = show ? '' : 'none';
  if (label) label.textContent = show ? '折叠' : '展开';
}

expose({ stopSidecarService: stopSidecarService, listSidecarProjects: listSidecarProjects, pickProjectDirectory: pickProjectDirectory, getWizardState: getWizardState, resetWizardState: resetWizardState, getLlmConfig: getLlmConfig, testLlmConnection: testLlmConnection, detectAgents: detectAgents, detectInstalledAgents: detectInstalledAgents, setProjectDir: setProjectDir, getProjectDir: getProjectDir, startSidecarForProject: startSidecarForProject, stopSidecarForProject: stopSidecarForProject, getAgentConfigGuide: getAgentConfigGuide, discoverAllAgents: discoverAllAgents, configureAgents: configureAgents, saveConfiguredAgents: saveConfiguredAgents, scanIdeProjects: scanIdeProjects, openSettings: openSettings, markComplete: markComplete, verifySetup: verifySetup, loadRulesStatus: loadRulesStatus, retryWriteRules: retryWriteRules, toggleAdvancedManagement: toggleAdvancedManagement });

expose({ RULES_TOOL_NAMES: RULES_TOOL_NAMES });
