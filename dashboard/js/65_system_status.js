// ---------------------------------------------------------------------------
// Floating status box, system status page with unfreeze, privacy check.

const SYS_MODE_WORDS = Object.freeze({
  healthy: '正常运行', degraded: '运行中', oscillating: '调整中', drifting: '优化中',
  misaligned: '结构偏离', frozen: '已暂停', overloaded: '繁忙',
});
const SYS_STATUS_COLLAPSED_KEY = 'qvz_sys_status_collapsed';
let _sysStatusFloatTimer = null;
let _privacyCheckRunning = false;

function qualityTier(score) {
  const s = Number(score);
  if (isNaN(s)) return { text: '基础档', cls: 'critical' };
  if (s >= 0.8) return { text: '增强档', cls: 'healthy' };
  if (s >= 0.4) return { text: '标准档', cls: 'warning' };
  return { text: '基础档', cls: 'critical' };
}

function modeClass(mode) {
  if (mode === 'healthy') return 'healthy';
  if (['degraded', 'oscillating', 'drifting', 'misaligned'].indexOf(mode) >= 0) return 'warning';
  return 'critical';
}

function encoderText(enc) {
  if (enc.mode === 'ml' && enc.hidden_size) return { text: '语义向量 · ' + enc.hidden_size + '维', cls: 'healthy' };
  if (enc.mode === 'statistical') return { text: '关键词匹配', cls: 'warning' };
  return { text: String(enc.mode || ''), cls: '' };
}

function setFloatValue(id, text, cls, title) {
  const el = vGet(id);
  if (!el) return;
  el.textContent = text;
  el.className = 'sys-status-value' + (cls ? ' ' + cls : '');
  if (title !== undefined) el.title = title;
}

function applySysStatusCollapsed(collapsed) {
  const box = vGet('sys-status-float');
  const icon = vGet('sys-status-toggle-icon');
  if (box) box.classList.toggle('collapsed', collapsed);
  if (icon) icon.textContent = collapsed ? '+' : '─';
}

function initSysStatusFloat() {
  let collapsed = false;
  try { collapsed = localStorage.getItem(SYS_STATUS_COLLAPSED_KEY) === '1'; } catch (_) { collapsed = false; }
  applySysStatusCollapsed(collapsed);
  if (_sysStatusFloatTimer) return;
  const first = vInShell() ? 2500 : 600;
  setTimeout(function () { loadSysStatusFloat(true); }, first);
  _sysStatusFloatTimer = setInterval(loadSysStatusFloat, 30000);
}

function toggleSysStatusFloat() {
  const box = vGet('sys-status-float');
  const collapsed = !(box && box.classList.contains('collapsed'));
  applySysStatusCollapsed(collapsed);
  safeLocalStorageSetItem(SYS_STATUS_COLLAPSED_KEY, collapsed ? '1' : '0');
}

// `atStartup`: the first automatic load, which may take the answer the
// start-up already has.
async function loadSysStatusFloat(atStartup) {
  let h = null;
  let refused = false;
  let tokenMissing = false;
  try { await syncSidecarApiBase(); h = await fetchSystemHealth({ shared: atStartup === true }, 10000); } catch (e) { h = null; refused = isAdminOnlyRefusal(e); tokenMissing = isTokenRequiredError(e); }
  const fill = vGet('float-quality-fill');
  if (tokenMissing) {
    // The server runs; it only waits for a token. Keep asking: a log-in
    // later in this page makes the next answer whole.
    ['float-ml-model', 'float-encoder-type', 'float-cache-status', 'float-sys-mode', 'float-quality-score']
      .forEach(function (id) { setFloatValue(id, '需要令牌', '', TOKEN_REQUIRED_TEXT); });
    if (fill) fill.style.width = '0%';
    return;
  }
  if (refused) {
    // The answer will not change while the page holds this token: stop
    // asking every half minute.
    ['float-ml-model', 'float-encoder-type', 'float-cache-status', 'float-sys-mode', 'float-quality-score']
      .forEach(function (id) { setFloatValue(id, '仅管理员', '', ADMIN_ONLY_TEXT); });
    if (fill) fill.style.width = '0%';
    clearInterval(_sysStatusFloatTimer);
    return;
  }
  if (!h || h.success === false) {
    ['float-ml-model', 'float-encoder-type', 'float-cache-status', 'float-sys-mode', 'float-quality-score']
      .forEach(function (id) { setFloatValue(id, '不可用', 'warning'); });
    if (fill) fill.style.width = '0%';
    return;
  }
  const enc = h.encoder || {};
  if (enc.mode === 'ml') setFloatValue('float-ml-model', enc.model_name || '未启用', 'healthy', '已启用语义检索模型');
  else setFloatValue('float-ml-model', '基础检索', 'warning', '当前为关键词匹配检索。下载语义模型后，可用自然语言搜索，精度更高。');
  const et = encoderText(enc);
  setFloatValue('float-encoder-type', et.text, et.cls);
  const n = Number(enc.total_encodings) || 0;
  const last = Number(enc.last_encoding_ms);
  if (!n) setFloatValue('float-cache-status', '空', '');
  else if (last && Date.now() - last < 60000) setFloatValue('float-cache-status', '活跃 · ' + n + '次', 'healthy');
  else setFloatValue('float-cache-status', n + '次', '');
  const mode = h.system_mode;
  setFloatValue('float-sys-mode', SYS_MODE_WORDS[mode] || (mode ? String(mode) : '未知'), modeClass(mode));
  const score = Number(enc.quality_score) || 0;
  const tier = qualityTier(score);
  setFloatValue('float-quality-score', tier.text, tier.cls, '检索能力档位（技术评分 ' + Math.round(score * 100) + '%）');
  if (fill) fill.style.width = Math.max(0, Math.min(100, score * 100)) + '%';
}

function vSetText(id, text) {
  const el = vGet(id);
  if (el) el.textContent = text;
}

// Token mode: the model, the encoder and the store's figures here are the
// whole store's. Said once above them; the figures read "仅管理员".
function showSystemStatusOperatorOnly() {
  ['sys-ml-model', 'sys-encoder', 'sys-cache', 'sys-quality', 'sys-mode-name', 'stat-total-memories', 'stat-crystallizations', 'stat-decays', 'stat-syntheses']
    .forEach(function (id) { vSetText(id, '仅管理员'); });
  vSetText('sys-mode-desc', ADMIN_ONLY_TEXT);
  const tab = vGet('tab-system-status');
  const first = tab && tab.querySelector('.stat-card, .power-card');
  const host = first && first.parentElement;
  if (host && !tab.querySelector('.operator-only-note')) {
    const note = document.createElement('div');
    note.className = 'operator-only-note';
    note.setAttribute('role', 'note');
    note.textContent = '模型、编码与记忆库统计是全库数据：' + ADMIN_ONLY_TEXT + '。你自己的记忆数见首页与「全部记忆」。';
    host.parentElement.insertBefore(note, host);
  }
}

async function loadSystemStatusPage() {
  let h;
  try { await syncSidecarApiBase(); h = await fetchSystemHealth({}, 10000); } catch (err) {
    if (isAdminOnlyRefusal(err)) showSystemStatusOperatorOnly();
    return;
  }
  if (!h || h.success === false) return;
  const enc = h.encoder || {};
  vSetText('sys-ml-model', enc.mode === 'ml' ? (enc.model_name || '语义模型') : '基础检索');
  vSetText('sys-encoder', encoderText(enc).text);
  const n = Number(enc.total_encodings) || 0;
  vSetText('sys-cache', n ? n + ' 次' : '空');
  vSetText('sys-quality', qualityTier(enc.quality_score).text);
  const mode = h.system_mode;
  vSetText('sys-mode-name', SYS_MODE_WORDS[mode] || (mode ? String(mode) : '未知'));
  vSetText('sys-mode-desc', h.system_mode_description || '系统运行正常');
  const card = document.querySelector('.sys-status-card.mode-card') || vGet('sys-mode-card') ||
    (vGet('sys-mode-name') ? vGet('sys-mode-name').parentElement : null);
  let btn = vGet('btn-unfreeze-regulator');
  if (mode === 'frozen') {
    if (!btn && card) {
      btn = document.createElement('button');
      btn.id = 'btn-unfreeze-regulator';
      btn.className = 'btn btn-sm btn-outline';
      btn.style.marginTop = '8px';
      btn.setAttribute('data-action', 'unfreezeRegulator');
      btn.textContent = '解冻调节器';
      card.appendChild(btn);
      bindAllActions();
    }
    if (btn) { btn.hidden = false; btn.style.display = ''; }
  } else if (btn) {
    btn.hidden = true;
    btn.style.display = 'none';
  }
  const ms = h.memory_stats || {};
  const dao = h.dao_metrics || {};
  const journal = h.synthesis_journal || {};
  vSetText('stat-total-memories', ms.total_memories != null ? String(ms.total_memories) : '--');
  vSetText('stat-crystallizations', dao.crystallized_memories != null ? String(dao.crystallized_memories)
    : ms.synthesis_memories != null ? String(ms.synthesis_memories) : '--');
  vSetText('stat-decays', String(ms.expired_memories != null ? ms.expired_memories : 0));
  vSetText('stat-syntheses', String(dao.compositions_total != null ? dao.compositions_total
    : journal.total_synthesis != null ? journal.total_synthesis : 0));
}

async function unfreezeRegulator() {
  try {
    const d = await vRequest('/v1/regulator/unfreeze', { method: 'POST' }, 10000);
    if (d.ok) {
      showToast(d.message || '调节器已解冻', 'success', 3000);
      await loadSystemStatusPage();
    } else {
      showToast(d.message || '解冻失败', 'warning', 4000);
    }
  } catch (err) {
    showToast('解冻请求失败：' + vErrText(err), 'error', 4000);
  }
}

function privacyRow(label, value, invalid) {
  return '<div class="verify-row" style="display:flex;gap:12px;padding:4px 0">' +
    '<span class="verify-label" style="min-width:110px;color:var(--text-dim)">' + htmlescape(label) + '</span>' +
    '<span class="verify-value ' + (invalid ? 'invalid' : 'valid') + '"' + (invalid ? ' style="color:var(--cinnabar)"' : '') + '>' +
    htmlescape(value) + '</span></div>';
}

async function runPrivacyCheck() {
  if (_privacyCheckRunning) return;
  const out = vGet('privacy-check-result');
  if (!out) return;
  _privacyCheckRunning = true;
  const btns = document.querySelectorAll('[data-action="runPrivacyCheck"]');
  btns.forEach(function (b) { b.disabled = true; });
  out.classList.add('show');
  vShow(out, true);
  out.textContent = '正在生成隐私报告...';
  const started = Date.now();
  try {
    const [loc, net, integ] = await Promise.all([
      vRequest('/v1/trust/data-location', {}, 10000),
      vRequest('/v1/trust/network-audit', {}, 10000),
      vRequest('/v1/trust/audit-integrity', {}, 10000),
    ]);
    const elapsed = Date.now() - started;
    const requests = Array.isArray(net.requests) ? net.requests : [];
    // The chain counts as verified only when the integrity report says so.
    const chainOk = auditChainState(integ) === 'verified';
    const attention = requests.length > 0 || !chainOk;
    const colour = attention ? 'var(--gold)' : 'var(--jade)';
    const level = attention ? '注意' : '信任';
    out.innerHTML = '<div style="display:flex;align-items:center;gap:8px;margin-bottom:6px">' +
      '<span style="width:10px;height:10px;border-radius:50%;display:inline-block;background:' + colour + '"></span>' +
      '<b>信任等级：' + level + '</b><span style="margin-left:auto;color:var(--text-dim);font-size:12px">耗时 ' + elapsed + 'ms</span></div>' +
      privacyRow('数据存储位置', loc.data_directory || '本地', false) +
      privacyRow('网络访问记录', requests.length + ' 次', requests.length > 0) +
      privacyRow('审计日志完整性', chainOk ? '已验证' : (integ && integ.hash_chain_valid === false ? '哈希链断裂' : '未通过防篡改验证'), !chainOk) +
      privacyRow('加密状态', '本地存储', false) +
      '<div style="margin-top:8px;font-size:13px;color:var(--text-dim)">所学不忘，随问即现 —— 你的数据，从未离开你的机器</div>';
  } catch (err) {
    const elapsed = Date.now() - started;
    const msg = vErrText(err);
    if ((err && err.name === 'LOCK_BUSY') || msg.indexOf('lock_busy') >= 0) {
      out.innerHTML = '<b>后台合成中</b><div>记忆系统正在执行后台合成，隐私报告暂时无法生成，请稍后重试。</div>' +
        '<div style="font-size:12px;color:var(--text-dim)">耗时 ' + elapsed + 'ms</div>';
    } else {
      out.innerHTML = '<b style="color:var(--cinnabar)">隐私检查失败</b><div>' + htmlescape(msg) + '</div>' +
        '<div style="font-size:12px;color:var(--text-dim)">耗时 ' + elapsed + 'ms</div>';
    }
  } finally {
    btns.forEach(function (b) { b.disabled = false; });
    _privacyCheckRunning = false;
  }
}

expose({ initSysStatusFloat: initSysStatusFloat, loadSysStatusFloat: loadSysStatusFloat, toggleSysStatusFloat: toggleSysStatusFloat, loadSystemStatusPage: loadSystemStatusPage, unfreezeRegulator: unfreezeRegulator, runPrivacyCheck: runPrivacyCheck });
