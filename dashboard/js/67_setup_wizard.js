// ---------------------------------------------------------------------------
// Setup wizard: steps, project choice, IDE project scan, LLM step, project
// switch.

const WIZARD_IDE_KEYWORDS = Object.freeze(['trae', 'cursor', 'code', 'windsurf', 'vscode', 'jetbrains', 'zed']);
let _userCancelledAllProjectsFlag = false;

function resetUserCancelledAllProjectsFlag() { _userCancelledAllProjectsFlag = false; }
function getUserCancelledAllProjectsFlag() { return _userCancelledAllProjectsFlag; }
function shouldShowConfirmSkipProjects() { return _userCancelledAllProjectsFlag; }

function anyProjectBoxTicked() {
  return !!document.querySelector('#wizard-project-list input[type="checkbox"]:checked, #selected-projects input[type="checkbox"]:checked');
}

function selectedProjectRows() {
  const list = vGet('selected-projects');
  return list ? Array.prototype.slice.call(list.querySelectorAll('[data-project]')) : [];
}

function checkNextButton() {
  const btn = vGet('step-1-next-btn');
  // Step 1 may be left with or without projects: a folder can be added later.
  if (btn) btn.disabled = false;
}

function visibleSetupStep() {
  for (let n = 1; n <= 3; n++) {
    const p = vGet('setup-step-' + n);
    if (p && !p.hidden && p.style.display !== 'none') return n;
  }
  return 1;
}

function goToStep(step) {
  const n = Math.max(1, Math.min(3, Number(step) || 1));
  for (let i = 1; i <= 3; i++) {
    const panel = vGet('setup-step-' + i);
    if (panel) { panel.hidden = i !== n; panel.style.display = i === n ? '' : 'none'; }
    const ind = vGet('step-' + i);
    if (ind) { ind.classList.toggle('completed', i < n); ind.classList.toggle('active', i === n); }
  }
  for (let i = 1; i <= 2; i++) {
    const line = vGet('step-line-' + i);
    if (line) line.style.background = i < n ? 'var(--gold)' : 'var(--qvz-宣纸-500)';
  }
  if (n === 1) {
    checkNextButton();
    setTimeout(function () { if (visibleSetupStep() === 1) simulateAiToolsScan(); }, 300);
  }
}

async function wizardNextStep() {
  const n = visibleSetupStep();
  if (n === 1 && _userCancelledAllProjectsFlag) {
    const yes = await showConfirm('您已取消所有项目目录的勾选，确定跳过此步骤吗？\n项目目录可以稍后在设置中添加。\n跳过不影响基本使用。', '已取消所有项目目录选择');
    if (!yes) return;
  }
  goToStep(n + 1);
}

function startFullSetup() {
  const section = vGet('setup-steps-section');
  if (section) {
    section.hidden = false;
    section.style.display = '';
    if (typeof section.scrollIntoView === 'function') section.scrollIntoView({ behavior: 'smooth' });
  }
  // The first step starts the scan itself.
  goToStep(1);
}

function startQuickSetup() {
  return selectProjectFolder();
}

// In the desktop the native folder dialog gives an absolute path, which the
// desktop can store; a browser only tells the chosen folder's name.
async function selectProjectFolder() {
  if (desktopAvailable()) {
    try {
      const r = await postMessageToParent('qvz-pick-project-dir', {}, 60000);
      if (vDesktopFailed(r)) { showToast('选择项目目录失败: ' + (r.message || '用户取消'), 'error'); return; }
      const dir = pickedDirectory(r);
      if (!dir) { showToast('已取消选择项目目录', 'info'); return; }
      await addSelectedProject(dir);
    } catch (err) {
      showToast('选择项目目录失败: ' + vErrText(err), 'error');
    }
    return;
  }
  const input = document.createElement('input');
  input.type = 'file';
  input.setAttribute('webkitdirectory', '');
  input.setAttribute('directory', '');
  input.style.display = 'none';
  input.addEventListener('change', function () {
    const f = input.files && input.files[0];
    const rel = f ? (f.webkitRelativePath || f.name || '') : '';
    const name = rel.split('/')[0];
    input.remove();
    if (name) addSelectedProject(name);
  });
  document.body.appendChild(input);
  input.click();
}

function projectDisplayName(text) {
  const parts = String(text).split(/[\\/]/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : String(text);
}

async function addSelectedProject(project) {
  const text = project == null ? '' : String(project);
  if (!text) return;
  const list = vGet('selected-projects');
  if (!list) return;
  if (selectedProjectRows().some(function (r) { return r.getAttribute('data-project') === text; })) return;
  // The placeholder may be bare text or an element: everything but rows goes.
  Array.prototype.slice.call(list.childNodes).forEach(function (n) {
    if (!(n.nodeType === 1 && n.hasAttribute('data-project'))) n.remove();
  });
  _userCancelledAllProjectsFlag = false;
  const row = document.createElement('div');
  row.className = 'selected-project-item';
  row.setAttribute('data-project', text);
  row.style.cssText = 'display:flex;align-items:center;gap:8px;padding:4px 0';
  const label = document.createElement('span');
  label.textContent = text;
  label.style.wordBreak = 'break-all';
  const remove = document.createElement('button');
  remove.type = 'button';
  remove.className = 'btn btn-sm btn-ghost';
  remove.textContent = '×';
  remove.setAttribute('data-action', 'removeProjectFromWizard');
  remove.setAttribute('data-arg-mode', 'this');
  remove.setAttribute('aria-label', '从配置中移除项目：' + projectDisplayName(text));
  row.appendChild(label);
  row.appendChild(remove);
  list.appendChild(row);
  bindAllActions();
  checkNextButton();
  const name = projectDisplayName(text);
  if (!desktopAvailable()) { showToast('已选择项目：' + name, 'info', 3000); return; }
  try {
    const r = await postMessageToParent('qvz-set-project-dir', { projectDir: text }, 10000);
    if (vDesktopFailed(r)) throw new Error(r.message || '未知错误');
    showToast('已选择项目：' + name + '，完成配置后将索引代码', 'success', 3500);
  } catch (err) {
    if (vIsDesktopOnlyError(err)) { showToast('已选择项目：' + name, 'info', 3000); return; }
    // The desktop did not take the folder: say so, and do not keep a row
    // that would suggest it will be indexed.
    row.remove();
    restoreProjectPlaceholder();
    showToast('项目目录未被接受：' + name + '（' + vErrText(err) + '）', 'warning', 5000);
  }
}

function restoreProjectPlaceholder() {
  const list = vGet('selected-projects');
  if (!list || list.querySelector('[data-project]')) return;
  list.textContent = '暂未选择项目';
}

function removeProjectFromWizard(button) {
  const row = button && button.closest ? button.closest('[data-project]') : null;
  if (row) row.remove();
  if (!selectedProjectRows().length) {
    restoreProjectPlaceholder();
    if (!anyProjectBoxTicked()) _userCancelledAllProjectsFlag = true;
  }
  checkNextButton();
}

function onWizardProjectCheckboxChanged(evOrBox) {
  const box = evOrBox && evOrBox.target ? evOrBox.target : evOrBox;
  if (!box) return;
  const item = box.closest ? box.closest('[data-path]') : null;
  const path = item ? item.getAttribute('data-path') : '';
  if (box.checked) {
    _userCancelledAllProjectsFlag = false;
    if (path) addSelectedProject(path);
  } else {
    if (path) {
      selectedProjectRows().forEach(function (r) { if (r.getAttribute('data-project') === path) r.remove(); });
      restoreProjectPlaceholder();
    }
    if (!anyProjectBoxTicked() && !selectedProjectRows().length) _userCancelledAllProjectsFlag = true;
  }
  checkNextButton();
}

function renderDetectedProjects(projects) {
  const list = vGet('wizard-project-list');
  if (!list) return;
  list.innerHTML = '';
  projects.forEach(function (p, i) {
    const name = typeof p === 'string' ? projectDisplayName(p) : (p.name || projectDisplayName(p.path || ''));
    const path = typeof p === 'string' ? p : (p.path || p.name || '');
    const row = document.createElement('label');
    row.className = 'project-item' + (i === 0 ? ' auto-selected-highlight' : '');
    row.setAttribute('data-path', path);
    if (i === 0) row.setAttribute('data-auto', '1');
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.checked = true;
    box.setAttribute('data-input-action', 'onWizardProjectCheckboxChanged');
    box.setAttribute('data-pass-event', '1');
    const n = document.createElement('b');
    n.textContent = name;
    const pth = document.createElement('span');
    pth.textContent = ' ' + path;
    pth.style.color = 'var(--text-dim)';
    row.appendChild(box);
    row.appendChild(n);
    row.appendChild(pth);
    if (i === 0) {
      const note = document.createElement('div');
      note.style.fontSize = '12px';
      note.textContent = '已自动选择为索引目录（如需修改可取消勾选或选择其他项目）';
      row.appendChild(note);
    }
    list.appendChild(row);
  });
  bindAllActions();
}

async function onAgentSelected(agentId, selected) {
  if (selected !== true) return;
  if (!vInShell()) {
    showToast('项目目录自动扫描需在桌面端使用，请手动选择项目目录', 'info', 5000);
    return;
  }
  const id = String(agentId || '').toLowerCase();
  if (!WIZARD_IDE_KEYWORDS.some(function (k) { return id.indexOf(k) >= 0; })) return;
  try {
    const r = await desktopCall('qvz-scan-ide-projects', { ideIds: [agentId] }, 30000);
    const projects = Array.isArray(r) ? r.filter(Boolean) : [];
    if (!projects.length) return;
    _userCancelledAllProjectsFlag = false;
    renderDetectedProjects(projects);
    const first = projects[0];
    // The full path goes to the desktop, which accepts only existing folders.
    const text = typeof first === 'string' ? first : (first.path || first.name);
    if (text) addSelectedProject(text);
    showToast('已自动检测到 ' + projects.length + ' 个项目目录（第一个已高亮为默认索引目录）', 'info', 4000);
  } catch (err) {
    const timeout = (err && (err.name === 'SidecarTimeoutError' || err.name === 'TimeoutError')) || vErrText(err).indexOf('超时') >= 0;
    showToast(timeout ? '项目目录扫描超时，您可以手动选择项目目录' : '自动扫描项目目录失败，您可以手动选择', 'warning', 5000);
  }
}

function updateSetupLlmFields() {
  const sel = vGet('setup-llm-provider');
  const group = vGet('setup-llm-api-key-group');
  if (!sel || !group) return;
  const on = sel.value && sel.value !== 'none';
  group.hidden = !on;
  group.style.display = on ? '' : 'none';
  const key = vGet('setup-llm-api-key');
  const preset = LLM_PROVIDERS[sel.value];
  if (key && preset) key.placeholder = preset.keyHint || LLM_GENERIC_KEY_HINT;
}

// The tools whose "启用" box is ticked in the first step.
function enabledWizardAgentIds() {
  return Array.prototype.slice.call(document.querySelectorAll('#ai-tools-list .ai-tool-item[data-agent-id]'))
    .filter(function (row) { const box = row.querySelector('input[type="checkbox"]'); return !!box && box.checked; })
    .map(function (row) { return row.getAttribute('data-agent-id'); })
    .filter(Boolean);
}

// In token mode an agent without a token of its own is refused by the
// server: the desktop can write one user's own token into the enabled
// tools' entries, as the advanced "自动配置 Agent" does. Each run makes a
// new token, so it is offered once, at the end. A failure never stops the
// wizard.
async function offerAgentUserToken() {
  if (!desktopAvailable() || !tokenModeActive()) return;
  const ids = enabledWizardAgentIds();
  if (!ids.length) return;
  const user = await showPrompt('令牌模式：输入用户 ID，为已启用的 ' + ids.length + ' 个 Agent 写入该用户自己的令牌（留空则跳过）。', '为 Agent 写入用户令牌', _apiUserId || '');
  const name = user == null ? '' : String(user).trim();
  if (!name) return;
  try {
    await syncSidecarApiBase();
    const r = await desktopCall('qvz-configure-agents', { agentIds: ids, port: apiBasePort(), user: name }, 60000);
    const n = Array.isArray(r) && r.length ? r.length : ids.length;
    showToast('已为 ' + n + ' 个 Agent 写入用户 ' + name + ' 的令牌', 'success', 4000);
  } catch (err) {
    showToast('Agent 未写入用户令牌：' + vErrText(err), 'warning', 5000);
  }
}

async function finishSetup() {
  const sel = vGet('setup-llm-provider');
  const provider = sel ? sel.value : 'none';
  const key = ((vGet('setup-llm-api-key') || {}).value || '').trim();
  const preset = LLM_PROVIDERS[provider];
  if (provider && provider !== 'none' && key.length >= 10 && preset) {
    const btn = document.querySelector('[data-action="finishSetup"]');
    if (btn) btn.disabled = true;
    try {
      // The wizard asks only for the provider and the key: the preset gives
      // the model and the address.
      const r = await postMessageToParent('qvz-save-llm-config', { llmApi: buildLlmSetting(key, preset.model, preset.base) }, 10000);
      if (vDesktopFailed(r)) throw new Error(r.message || '未知错误');
      showToast('LLM 配置已保存：' + preset.name, 'success', 3000);
    } catch (err) {
      console.warn('[QVZ] 保存 LLM 配置失败:', err);
      if (vIsDesktopOnlyError(err)) showToast('LLM 配置未保存：浏览器中请在「设置」页的 LLM 区保存', 'warning', 5000);
      else showToast('LLM 配置未保存：' + vErrText(err), 'warning', 5000);
    } finally {
      if (btn) btn.disabled = false;
    }
  }
  await offerAgentUserToken();
  goToStep(3);
}

function vShellListen(eventName, handler) {
  const listen = typeof shellListenFn === 'function' ? shellListenFn() : null;
  return listen ? Promise.resolve(listen(eventName, handler)) : Promise.resolve(null);
}

// The restarted server indexes first: the status bar should say so rather
// than report a failure.
function markMonitorStarting() {
  const m = vMonitor();
  if (!m) return;
  try {
    m.serverStatus = 'starting';
    if (typeof m.setReachable === 'function') m.setReachable(true);
    if (typeof updateStatusBar === 'function') updateStatusBar(true);
  } catch (_) { /* the next health check settles it */ }
}

async function switchProject() {
  if (!desktopAvailable()) {
    showToast('项目切换功能仅在桌面端可用，请在 Kestrix Recall 桌面应用中使用此功能', 'warning');
    return;
  }
  const answer = await showPrompt('请输入项目目录的绝对路径:\n（例如: ' + EXAMPLE_PROJECT_PATH + '）', '切换项目');
  const dir = answer == null ? '' : String(answer).trim();
  if (!dir) return;
  const yes = await showConfirm('确定要切换到项目: ' + dir + ' 吗？\n切换后 QVZ 服务将重启并重新索引该项目的代码。', '切换项目');
  if (!yes) return;
  const btns = document.querySelectorAll('[data-action="switchProject"]');
  btns.forEach(function (b) { b.disabled = true; });
  showToast('正在切换项目并重新索引，请稍候...', 'info', 120000);
  let unlisten = null;
  try {
    if (vInShell()) {
      try {
        unlisten = await vShellListen('sidecar-start-progress', function (ev) {
          const p = ev && ev.payload !== undefined ? ev.payload : ev;
          if (p && p.message) showToast('切换项目中: ' + p.message, 'info', 5000);
        });
      } catch (_) { unlisten = null; }
    }
    let r;
    try {
      r = await postMessageToParent('qvz-switch-project', { projectDir: dir }, 120000);
    } finally {
      if (typeof unlisten === 'function') { try { unlisten(); } catch (_) { /* ignore */ } }
    }
    if (r && r.success === true) {
      await showInfoModal('项目切换成功', '项目: ' + (r.project_dir || dir) + '\n端口: ' + (r.port || '未知') + '\n' + (r.message || ''));
      markMonitorStarting();
      setTimeout(function () {
        if (typeof loadDashboard === 'function') loadDashboard();
        const m = vMonitor();
        if (m && typeof m.check === 'function') m.check();
      }, 500);
    } else {
      showToast('项目切换失败: ' + ((r && r.message) || '未知错误'), 'error');
    }
  } catch (err) {
    if (vIsDesktopOnlyError(err)) showToast('项目切换功能仅在桌面端可用，请在 Kestrix Recall 桌面应用中使用此功能', 'warning');
    else showToast('项目切换失败: ' + vErrText(err), 'error');
  } finally {
    btns.forEach(function (b) { b.disabled = false; });
  }
}

expose({ startFullSetup: startFullSetup, startQuickSetup: startQuickSetup, goToStep: goToStep, wizardNextStep: wizardNextStep, selectProjectFolder: selectProjectFolder, addSelectedProject: addSelectedProject, removeProjectFromWizard: removeProjectFromWizard, checkNextButton: checkNextButton, onWizardProjectCheckboxChanged: onWizardProjectCheckboxChanged, onAgentSelected: onAgentSelected, resetUserCancelledAllProjectsFlag: resetUserCancelledAllProjectsFlag, getUserCancelledAllProjectsFlag: getUserCancelledAllProjectsFlag, shouldShowConfirmSkipProjects: shouldShowConfirmSkipProjects, updateSetupLlmFields: updateSetupLlmFields, finishSetup: finishSetup, switchProject: switchProject });
