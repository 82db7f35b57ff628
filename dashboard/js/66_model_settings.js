// ---------------------------------------------------------------------------
// Model and connection settings: provider cards, LLM connection test,
// embedding model cards, status, download with polling, apply, mirror and
// model tests, update check.

const EMBEDDER_MIRROR_NAMES = Object.freeze({ 'hf-mirror': 'HF-Mirror', modelscope: 'ModelScope' });
const EMBEDDER_POLL_MS = 3000;
const EMBEDDER_MAX_POLLS = 41;
let _embedderPollTimer = null;
let _versionCheckBusy = false;

function switchProviderCategory(category) {
  const cat = String(category || 'cloud');
  document.querySelectorAll('.provider-tab[data-category]').forEach(function (t) {
    t.classList.toggle('active', t.getAttribute('data-category') === cat);
  });
  let firstCard = null;
  ['cloud', 'local', 'custom'].forEach(function (c) {
    const grid = vGet('provider-grid-' + c);
    if (!grid) return;
    const on = c === cat;
    grid.hidden = !on;
    grid.style.display = on ? '' : 'none';
    if (on) firstCard = grid.querySelector('.provider-card[data-provider]');
  });
  if (firstCard) selectProvider(firstCard.getAttribute('data-provider'));
}

function selectProvider(provider) {
  const key = String(provider || '');
  document.querySelectorAll('.provider-card[data-provider]').forEach(function (c) {
    c.classList.toggle('active', c.getAttribute('data-provider') === key);
  });
  const select = vGet('llm-provider');
  if (!select) return;
  select.value = key;
  select.dispatchEvent(new Event('change', { bubbles: true }));
}

async function testLlmConfig() {
  const out = vGet('llm-config-result');
  const btn = vGet('btn-test-llm');
  const show = function (cls, text) {
    if (!out) return;
    out.className = cls;
    out.textContent = text;
    vShow(out, true);
    out.style.display = 'block';
  };
  show('form-result', '正在测试连接...');
  if (btn) btn.disabled = true;
  try {
    const endpoint = ((vGet('llm-endpoint') || {}).value || '').trim();
    const key = ((vGet('llm-api-key') || {}).value || '').trim();
    if (!endpoint || !key) throw new Error('请填写完整的 API 配置信息');
    const provider = (vGet('llm-provider') || {}).value || '';
    const d = await vRequest('/v1/config/llm/test', vPost({ endpoint: endpoint, api_key: key, provider: provider }), 15000);
    if (d.ok === true) show('form-result success', '连接成功！延迟 ' + d.latency_ms + 'ms');
    else show('form-result error', d.message || '连接失败 (HTTP ' + d.status + ')');
  } catch (err) {
    show('form-result error', vIsServerDown(err) ? 'QVZ 服务未运行，请先启动服务' : vErrText(err));
  } finally {
    if (btn) btn.disabled = false;
  }
}

function embedderCards() {
  return Array.prototype.slice.call(document.querySelectorAll('[data-embedder]'));
}

function embedderCardFor(id) {
  const cards = embedderCards();
  return cards.find(function (c) { return c.getAttribute('data-arg') === id; }) ||
    cards.find(function (c) { return c.getAttribute('data-embedder') === id; }) || null;
}

function selectEmbedderModel(modelId) {
  const id = String(modelId || '');
  const card = embedderCardFor(id);
  if (card && card.getAttribute('data-unsupported') === '1') {
    showToast('该模型需要 QVZ 后续版本支持（当前加载器仅支持 BERT 架构），暂不可用', 'warning', 5000);
    return;
  }
  embedderCards().forEach(function (c) { c.classList.remove('active'); });
  if (card) card.classList.add('active');
  const hidden = vGet('embedder-model');
  if (hidden) hidden.value = card ? (card.getAttribute('data-arg') || id) : id;
}

function currentEmbedderId() {
  const hidden = vGet('embedder-model');
  if (hidden && hidden.value.trim()) return hidden.value.trim();
  const active = document.querySelector('[data-embedder].active');
  return active ? (active.getAttribute('data-arg') || '') : '';
}

function currentMirror() {
  const sel = vGet('embedder-mirror');
  return sel && sel.value ? sel.value : 'hf-mirror';
}

function setEmbedderStatus(dot, text) {
  const d = vGet('embedder-status-dot');
  const t = vGet('embedder-status-text');
  if (d) d.className = 'ollama-status-dot ' + dot;
  if (t) t.textContent = text;
}

async function checkEmbedderStatus() {
  setEmbedderStatus('unknown', '检测中...');
  let st;
  try { st = await vRequest('/api/embedder/status', {}, 5000); } catch (err) {
    if (isAdminOnlyRefusal(err)) {
      setEmbedderStatus('unknown', '仅本机管理员可查看');
      markOperatorOnly('embedder-section', '语义编码模型');
    } else {
      // A server that is up but did not answer is not a stopped one.
      setEmbedderStatus('offline', vIsServerDown(err) ? '服务未启动' : '暂时读不到模型状态');
    }
    return;
  }
  let mode = null;
  try {
    const h = await vRequest('/v1/health/system', {}, 5000);
    mode = h && h.encoder && h.encoder.mode ? h.encoder.mode : null;
  } catch (_) { mode = null; }
  const ready = st.status === 'ready';
  if (ready && mode && mode !== 'statistical') setEmbedderStatus('online', '语义编码已生效：' + (st.model_id || '未知'));
  else if (ready && mode === 'statistical') setEmbedderStatus('warning', '模型文件已就绪，但当前构建未启用语义编码（正在用关键词模式兜底）');
  else if (st.status === 'not_downloaded') setEmbedderStatus('offline', '模型未下载');
  else if (ready) setEmbedderStatus('unknown', '模型文件已就绪（未能确认是否生效）');
  else setEmbedderStatus('unknown', '未知状态');
}

function changeEmbedderMirror() {
  // Read when a download or a test starts; nothing to do now.
}

function setDownloadProgress(pct) {
  const p = vGet('embedder-download-percent');
  const bar = vGet('embedder-download-bar');
  if (p) p.textContent = pct + '%';
  if (bar) bar.style.width = pct + '%';
}

function downloadButton() {
  return document.querySelector('[data-action="downloadEmbedderModel"]');
}

async function downloadEmbedderModel() {
  const id = currentEmbedderId();
  if (!id) { showToast('请先选择一个模型', 'warning'); return; }
  const block = vGet('embedder-download-progress');
  const btn = downloadButton();
  if (_embedderPollTimer) { clearTimeout(_embedderPollTimer); _embedderPollTimer = null; }
  vShow(block, true);
  if (block) block.style.display = 'block';
  if (btn) btn.disabled = true;
  try {
    const d = await vRequest('/api/embedder/download', vPost({ model_id: id, mirror: currentMirror() }), 10000);
    if (d.success !== true) throw new Error(d.message || '下载启动失败');
  } catch (err) {
    if (btn) btn.disabled = false;
    vShow(block, false);
    if (block) block.style.display = 'none';
    showToast('下载失败: ' + vErrText(err) + '。你也可以通过命令行手动下载：quillstack-server model download ' + id, 'error', 8000);
    return;
  }
  setDownloadProgress(0);
  let polls = 0;
  let okPolls = 0;
  let failedPolls = 0;
  let warned = false;
  const finish = function () {
    if (btn) btn.disabled = false;
  };
  const poll = async function () {
    _embedderPollTimer = null;
    polls += 1;
    let ready = false;
    try {
      const s = await vRequest('/api/embedder/status', {}, 3000);
      okPolls += 1;
      setDownloadProgress(Math.min(10 * okPolls, 95));
      ready = s.status === 'ready';
    } catch (_) {
      failedPolls += 1;
      if (failedPolls === 3 && !warned) {
        warned = true;
        showToast('状态检测连续失败，可能网络不稳定。下载仍在后台进行，请稍后通过「检测状态」查看', 'warning', 5000);
      }
    }
    if (ready) {
      finish();
      setDownloadProgress(100);
      setTimeout(function () {
        vShow(block, false);
        if (block) block.style.display = 'none';
        showToast('模型 ' + id + ' 下载完成！', 'success');
        checkEmbedderStatus();
      }, 500);
      return;
    }
    if (polls >= EMBEDDER_MAX_POLLS) {
      finish();
      vShow(block, false);
      if (block) block.style.display = 'none';
      showToast('下载超时，请稍后通过「检测状态」查看。模型文件较大时可能需要更长时间。', 'warning');
      checkEmbedderStatus();
      return;
    }
    _embedderPollTimer = setTimeout(poll, EMBEDDER_POLL_MS);
  };
  _embedderPollTimer = setTimeout(poll, EMBEDDER_POLL_MS);
}

async function applyEmbedderModel() {
  const id = currentEmbedderId();
  if (!id) { showToast('请先选择一个模型', 'warning'); return; }
  const card = embedderCardFor(id);
  const nameEl = card ? card.querySelector('.provider-name, .card-title, strong, b, h4') : null;
  const name = (nameEl && nameEl.textContent.trim()) || id;
  const yes = await showConfirm('将把「' + name + '」设为默认语义编码模型。\n\n' +
    '切换后，所有已有记忆都将用新模型重新编码，这可能需要较长时间，期间检索质量可能出现波动。\n\n确定继续吗？', '更换语义编码模型');
  if (!yes) return;
  const btn = document.querySelector('[data-action="applyEmbedderModel"]');
  if (btn) setButtonState(btn, 'loading');
  try {
    const d = await vRequest('/api/embedder/apply', vPost({ model_id: id }), 5000);
    if (d.success !== true) throw new Error(d.message || '未知错误');
    if (btn) setButtonState(btn, 'success');
    showToast(d.message || '模型已设为默认。若长期显示“未启用语义编码”，说明当前构建未含 ML 组件', 'success', 6000);
    checkEmbedderStatus();
  } catch (err) {
    if (btn) setButtonState(btn, 'error');
    showToast('设置失败: ' + vErrText(err), 'error');
  }
}

async function testEmbedderConnection() {
  const id = currentEmbedderId();
  if (!id) { showToast('请先选择一个模型', 'warning'); return; }
  const btn = document.querySelector('[data-action="testEmbedderConnection"]');
  if (btn) setButtonState(btn, 'loading', '测试镜像源');
  const mirror = currentMirror();
  try {
    const d = await vRequest('/api/embedder/test', vPost({ model_id: id, mirror: mirror }), 10000);
    if (d.success === true) {
      showToast('连接成功！镜像源: ' + (EMBEDDER_MIRROR_NAMES[mirror] || mirror) + '，模型: ' + id + '，延迟: ' +
        (d.latency_ms != null ? d.latency_ms : '?') + 'ms', 'success');
      if (btn) setButtonState(btn, 'success');
    } else {
      showToast('镜像源不可达: ' + (d.message || '连接失败') + '。可尝试切换其他镜像源', 'warning');
      if (btn) setButtonState(btn, 'error');
    }
  } catch (err) {
    showToast('连接失败: ' + vErrText(err) + '。请检查网络或尝试其他镜像源', 'error');
    if (btn) setButtonState(btn, 'error');
  }
  if (btn) setTimeout(function () { setButtonState(btn, 'idle'); }, 1500);
}

async function testModel() {
  const btn = document.querySelector('[data-action="testModel"]');
  if (btn) setButtonState(btn, 'loading');
  try {
    const d = await vRequest('/v1/model/test', { method: 'POST' }, 15000);
    if (d.ok !== true) throw new Error(d.message || '模型测试失败');
    showToast('模型测试通过！维度: ' + d.vector_dim + '，耗时: ' + d.elapsed_ms + 'ms', 'success', 5000);
    if (btn) { setButtonState(btn, 'success'); btn.style.borderColor = 'var(--jade)'; }
  } catch (err) {
    showToast('模型测试失败: ' + vErrText(err) + '。请确认模型已下载并应用', 'error', 5000);
    if (btn) { setButtonState(btn, 'error'); btn.style.borderColor = 'var(--cinnabar)'; }
  }
  if (btn) setTimeout(function () { btn.style.borderColor = ''; }, 3000);
}

function safeHttpUrl(u) {
  try {
    const x = new URL(String(u));
    return x.protocol === 'https:' || x.protocol === 'http:' ? x.href : '';
  } catch (_) { return ''; }
}

async function checkVersionUpdate() {
  if (_versionCheckBusy) return;
  const btn = vGet('btn-check-update');
  const out = vGet('version-check-result');
  _versionCheckBusy = true;
  if (btn) { btn.disabled = true; btn.textContent = '检查中...'; }
  const show = function (html) { if (out) { out.innerHTML = html; vShow(out, true); out.style.display = 'block'; } };
  show(htmlescape('正在连接 GitHub 检查最新版本...'));
  try {
    const d = await vRequest('/v1/version/check', {}, 15000);
    const cur = d.current_version || '--';
    let html;
    if (d.check_error) {
      html = '<div>' + htmlescape('检查失败: ' + d.check_error) + '</div><div>' + htmlescape('当前版本：v' + cur) + '</div>';
    } else if (d.update_available === true) {
      html = '<div><b>发现新版本</b></div><div>当前版本：<b>v' + htmlescape(cur) + '</b> → 最新版本：<b>v' + htmlescape(d.latest_version || '') + '</b></div>';
      const notes = safeHttpUrl(d.update_url);
      const dl = safeHttpUrl(d.download_url);
      if (notes) html += '<div><a href="' + htmlescape(notes) + '" target="_blank" rel="noopener noreferrer">查看发布说明 →</a></div>';
      if (dl) html += '<div><a href="' + htmlescape(dl) + '" target="_blank" rel="noopener noreferrer">下载新版本 →</a></div>';
    } else {
      html = '<div><b>已是最新版本</b></div><div>当前版本：<b>v' + htmlescape(cur) + '</b>（最新版本：v' + htmlescape(d.latest_version || '未知') + '）</div>';
    }
    if (d.check_note) html += '<div style="font-size:12px;color:var(--text-dim);margin-top:4px">' + htmlescape(d.check_note) + '</div>';
    show(html);
  } catch (err) {
    show(htmlescape('检查更新失败: ' + vErrText(err)));
  } finally {
    if (btn) { btn.disabled = false; btn.textContent = '检查更新'; }
    _versionCheckBusy = false;
  }
}

expose({ switchProviderCategory: switchProviderCategory, selectProvider: selectProvider, testLlmConfig: testLlmConfig, selectEmbedderModel: selectEmbedderModel, checkEmbedderStatus: checkEmbedderStatus, changeEmbedderMirror: changeEmbedderMirror, downloadEmbedderModel: downloadEmbedderModel, applyEmbedderModel: applyEmbedderModel, testEmbedderConnection: testEmbedderConnection, testModel: testModel, checkVersionUpdate: checkVersionUpdate });
