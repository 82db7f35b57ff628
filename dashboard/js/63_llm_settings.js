// ---------------------------------------------------------------------------
// LLM settings: presets, provider recognition, save, clear, re-rank switch.

const LLM_PROVIDERS = Object.freeze({
  deepseek: { name: 'DeepSeek', model: 'deepseek-chat', base: 'https://api.deepseek.com/v1', keyHint: 'sk-...', category: 'cloud', desc: '国产性价比之王，代码能力极强' },
  qwen: { name: '通义千问', model: 'qwen-plus', base: 'https://dashscope.aliyuncs.com/compatible-mode/v1', keyHint: 'sk-...', category: 'cloud', desc: '阿里云出品，中文理解出色' },
  zhipu: { name: '智谱 GLM', model: 'glm-4', base: 'https://open.bigmodel.cn/api/paas/v4', keyHint: 'xxxxxxxx.xxxxxxxx', category: 'cloud', desc: '清华系，GLM 系列模型' },
  minimax: { name: 'MiniMax 海螺', model: 'abab6.5s-chat', base: 'https://api.minimax.chat/v1', keyHint: 'eyJhbGciOi...', category: 'cloud', desc: '长文本支持好，性价比高' },
  moonshot: { name: 'Kimi 月之暗面', model: 'moonshot-v1-8k', base: 'https://api.moonshot.cn/v1', keyHint: 'sk-...', category: 'cloud', desc: '超长上下文，阅读能力强' },
  stepfun: { name: '阶跃星辰', model: 'step-1-flash', base: 'https://api.stepfun.com/v1', keyHint: 'sk-...', category: 'cloud', desc: '多模态能力强，图像理解出色' },
  baichuan: { name: '百川智能', model: 'Baichuan4', base: 'https://api.baichuan-ai.com/v1', keyHint: 'sk-...', category: 'cloud', desc: '垂直领域优化，性价比高' },
  xunfei: { name: '讯飞星火', model: 'generalv3.5', base: 'https://spark-api-open.xf-yun.com/v1', keyHint: 'sk-...', category: 'cloud', desc: '科大讯飞出品，语音能力强' },
  hunyuan: { name: '腾讯混元', model: 'hunyuan-lite', base: 'https://api.hunyuan.cloud.tencent.com/v1', keyHint: 'sk-...', category: 'cloud', desc: '腾讯出品，腾讯生态深度集成' },
  custom: { name: '自定义 API', model: '', base: '', keyHint: '', category: 'custom', desc: '手动填写任何兼容 OpenAI 的 API 地址' },
});

const LLM_MODEL_HINTS = Object.freeze({
  deepseek: '常用: deepseek-chat, deepseek-coder, deepseek-reasoner',
  qwen: '常用: qwen-plus, qwen-turbo, qwen-max, qwen-long',
  zhipu: '常用: glm-4, glm-4-flash, glm-3-turbo, glm-4v',
  minimax: '常用: abab6.5s-chat, abab6.5-chat, abab7-chat',
  moonshot: '常用: moonshot-v1-8k, moonshot-v1-32k, moonshot-v1-128k',
  stepfun: '常用: step-1-flash, step-2-16k, step-2-32k',
  baichuan: '常用: Baichuan4, Baichuan3-Turbo, Baichuan2-53B',
  xunfei: '常用: generalv3.5, generalv3, generalv2.1',
  custom: '请输入模型名称',
});

// Recognition of a stored base URL: the hosts match the presets' base URLs.
const LLM_HOSTS = Object.freeze([
  { host: 'api.openai.com', key: 'openai', name: 'OpenAI' },
  { host: 'api.deepseek.com', key: 'deepseek', name: 'DeepSeek' },
  { host: 'api.anthropic.com', key: 'custom', name: 'Anthropic' },
  { host: 'generativelanguage.googleapis.com', key: 'custom', name: 'Google' },
  { host: 'api.moonshot.cn', key: 'moonshot', name: 'Moonshot' },
  { host: 'bigmodel.cn', key: 'zhipu', name: '智谱' },
  { host: 'lingyiwanwu.com', key: 'custom', name: '零一万物' },
  { host: 'minimax.chat', key: 'minimax', name: 'MiniMax' },
  { host: 'baichuan-ai.com', key: 'custom', name: '百川' },
  { host: 'dashscope.aliyuncs.com', key: 'qwen', name: '通义千问' },
]);

const LLM_GENERIC_KEY_HINT = 'sk-...';
let _llmSettingsBound = false;

function inferLlmHost(baseUrl) {
  const u = String(baseUrl || '').toLowerCase();
  for (const h of LLM_HOSTS) if (u.indexOf(h.host) >= 0) return h;
  return null;
}

function inferProviderKey(llmType, baseUrl) {
  if (!llmType || llmType === 'none') return 'deepseek';
  if (!baseUrl) return 'openai';
  const h = inferLlmHost(baseUrl);
  return h ? h.key : 'custom';
}

function inferProviderName(llmType, baseUrl) {
  if (!llmType || llmType === 'none') return 'none';
  if (!baseUrl) return 'OpenAI';
  const h = inferLlmHost(baseUrl);
  return h ? h.name : 'OpenAI 兼容';
}

function updateLlmStatusBadge(configured, type) {
  const badge = vGet('llm-status-badge');
  if (!badge) return;
  if (configured) {
    badge.textContent = '已配置 · ' + (type || '');
    badge.className = 'badge badge-success';
  } else {
    badge.textContent = '未配置';
    badge.className = 'badge badge-info';
  }
}

function switchLlmProvider() {
  const select = vGet('llm-provider');
  const key = select ? select.value : '';
  vShow(vGet('openai-fields'), true);
  const preset = LLM_PROVIDERS[key];
  const model = vGet('llm-model');
  const endpoint = vGet('llm-endpoint');
  const apiKey = vGet('llm-api-key');
  const hint = vGet('model-hint');
  if (!preset) return;
  if (model) model.value = preset.model;
  if (endpoint) {
    endpoint.value = preset.base;
    endpoint.placeholder = key === 'custom' ? 'https://your-api.example.com/v1' : preset.base;
  }
  if (apiKey) apiKey.placeholder = preset.keyHint || LLM_GENERIC_KEY_HINT;
  if (hint) hint.textContent = LLM_MODEL_HINTS[key] || '';
}

function selectProviderQuietly(key) {
  const select = vGet('llm-provider');
  if (!select) return;
  const known = Array.prototype.some.call(select.options, function (o) { return o.value === key; });
  select.value = known ? key : '';
  if (!known) select.selectedIndex = -1;
  document.querySelectorAll('.provider-card[data-provider]').forEach(function (c) {
    c.classList.toggle('active', c.getAttribute('data-provider') === key);
  });
  // Show the category that holds the provider, without the category switch's
  // own choice of its first card (that would replace the stored fields).
  const card = document.querySelector('.provider-card[data-provider="' + key + '"]');
  const grid = card ? card.closest('[id^="provider-grid-"]') : null;
  if (!grid) return;
  const cat = grid.id.slice('provider-grid-'.length);
  document.querySelectorAll('.provider-tab[data-category]').forEach(function (t) {
    t.classList.toggle('active', t.getAttribute('data-category') === cat);
  });
  document.querySelectorAll('[id^="provider-grid-"]').forEach(function (g) {
    const on = g === grid;
    g.hidden = !on;
    g.style.display = on ? '' : 'none';
  });
}

async function loadSettings() {
  // The model card would otherwise say "检测中..." until the user asks.
  callView('checkEmbedderStatus');
  const select = vGet('llm-provider');
  if (select && !_llmSettingsBound) {
    _llmSettingsBound = true;
    if (!select.dataset.boundInput) select.addEventListener('change', switchLlmProvider);
    const rerank = vGet('llm-rerank-enabled');
    if (rerank) rerank.addEventListener('change', saveRerankConfig);
  }
  try {
    const c = await vRequest('/v1/config', {}, 10000);
    const name = inferProviderName(c.llm_type, c.llm_base_url);
    updateLlmStatusBadge(c.llm_configured === true, name);
    const rerank = vGet('llm-rerank-enabled');
    if (rerank) rerank.checked = c.rerank_enabled === true;
    const apiKey = vGet('llm-api-key');
    if (c.llm_configured === true) {
      const key = inferProviderKey(c.llm_type, c.llm_base_url);
      selectProviderQuietly(key);
      switchLlmProvider();
      const model = vGet('llm-model');
      const endpoint = vGet('llm-endpoint');
      if (model && c.llm_model) model.value = c.llm_model;
      if (endpoint && c.llm_base_url) endpoint.value = c.llm_base_url;
      if (apiKey) { apiKey.value = ''; apiKey.placeholder = '已配置（如需修改请重新输入）'; apiKey.dataset.configured = '1'; }
    } else if (apiKey) {
      delete apiKey.dataset.configured;
    }
  } catch (err) {
    if (isAdminOnlyRefusal(err)) {
      const badge = vGet('llm-status-badge');
      if (badge) { badge.textContent = '仅管理员'; badge.className = 'badge badge-info'; }
      markOperatorOnly('llm-setup-section', 'LLM 配置');
      return;
    }
    console.warn('[QVZ] 配置加载失败:', err);
    showToast('配置加载失败：' + vErrText(err), 'warning', 4000);
    updateLlmStatusBadge(false);
  }
}

async function saveRerankConfig() {
  const box = vGet('llm-rerank-enabled');
  if (!box) return;
  const enabled = box.checked;
  try {
    const d = await vRequest('/v1/config/rerank', vPost({ enabled: enabled }), 10000);
    if (d.success !== true) throw new Error(d.message || '保存失败');
    showToast(d.message || (enabled ? '已开启 LLM 重排' : '已关闭 LLM 重排'), 'success', 3000);
  } catch (err) {
    box.checked = !enabled;
    const reason = vIsServerDown(err) ? 'QVZ 服务未运行，请先启动服务' : vErrText(err);
    showToast('重排开关保存失败：' + reason, 'error', 4000);
  }
}

// The setting travels in the "||" form so that a key, model or address that
// holds ":" reaches the server whole.
function buildLlmSetting(key, model, endpoint) {
  return ['openai', key, model, endpoint].join('||');
}

function llmResult(cls, text) {
  const el = vGet('llm-config-result');
  if (!el) return;
  el.className = 'form-result' + (cls ? ' ' + cls : '');
  el.textContent = text;
  vShow(el, true);
  el.style.display = 'block';
}

function hideLlmResult() {
  const el = vGet('llm-config-result');
  if (!el) return;
  el.textContent = '';
  el.className = 'form-result';
  vShow(el, false);
  el.style.display = 'none';
}

async function saveLlmConfig() {
  if (!vGet('llm-config-result')) return;
  const btn = vGet('btn-save-llm');
  // A field the page itself calls wrong is the one outcome of this save:
  // its red line, nothing sent, no second verdict below the form.
  const keyInput = vGet('llm-api-key');
  const keyTyped = !!(keyInput && keyInput.value.trim());
  const checks = [keyTyped ? validateInput(keyInput, INPUT_VALIDATORS['llm-api-key']) : true,
    validateInput(vGet('llm-endpoint'), INPUT_VALIDATORS['llm-endpoint'])];
  if (checks.indexOf(false) !== -1) {
    hideLlmResult();
    // Not focused: focusing a field clears its error line.
    const bad = document.querySelector('#llm-api-key.input-error, #llm-endpoint.input-error');
    if (bad) bad.scrollIntoView({ block: 'center' });
    return;
  }
  llmResult('', '正在保存...');
  if (btn) btn.disabled = true;
  try {
    const select = vGet('llm-provider');
    const providerKey = select ? select.value : '';
    const preset = LLM_PROVIDERS[providerKey] || null;
    const key = (vGet('llm-api-key') || {}).value ? vGet('llm-api-key').value.trim() : '';
    let model = (vGet('llm-model') || {}).value ? vGet('llm-model').value.trim() : '';
    let endpoint = (vGet('llm-endpoint') || {}).value ? vGet('llm-endpoint').value.trim() : '';
    if (!model && preset) model = preset.model;
    if (!endpoint && preset) endpoint = preset.base;
    if (!key) throw new Error('请输入 API Key');
    if (!model) throw new Error('请输入模型名称');
    if (!endpoint) throw new Error('请输入 API 端点');
    const d = await vRequest('/v1/config/llm', vPost({ llm_api: buildLlmSetting(key, model, endpoint) }), 10000);
    if (d.success !== true) throw new Error(d.message || '保存失败');
    llmResult('success', (d.message || '') + '。配置已保存并立即生效，无需重启。');
    updateLlmStatusBadge(true, preset ? preset.name : providerKey);
  } catch (err) {
    llmResult('error', vIsServerDown(err) ? 'QVZ 服务未运行，请先启动服务' : vErrText(err));
  } finally {
    if (btn) btn.disabled = false;
  }
}

async function clearLlmConfig() {
  if (!vGet('llm-config-result')) return;
  const yes = await showConfirm('确定要清除 LLM 配置吗？清除后将无法使用自然语言搜索代码。', '清除 LLM 配置');
  if (!yes) return;
  const btn = vGet('btn-clear-llm');
  llmResult('', '正在清除...');
  if (btn) btn.disabled = true;
  try {
    const d = await vRequest('/v1/config/llm', vPost({ llm_api: '' }), 10000);
    if (d.success !== true) throw new Error(d.message || '清除失败');
    llmResult('success', 'LLM 配置已清除。');
    showToast('LLM 配置已清除', 'success');
    updateLlmStatusBadge(false);
    ['llm-api-key', 'llm-model', 'llm-endpoint'].forEach(function (id) { const el = vGet(id); if (el) el.value = ''; });
    const apiKey = vGet('llm-api-key');
    if (apiKey) delete apiKey.dataset.configured;
  } catch (err) {
    llmResult('error', vIsServerDown(err) ? 'QVZ 服务未运行，请先启动服务' : vErrText(err));
  } finally {
    if (btn) btn.disabled = false;
  }
}

expose({ LLM_PROVIDERS: LLM_PROVIDERS, loadSettings: loadSettings, saveRerankConfig: saveRerankConfig, inferProviderKey: inferProviderKey, inferProviderName: inferProviderName, updateLlmStatusBadge: updateLlmStatusBadge, switchLlmProvider: switchLlmProvider, saveLlmConfig: saveLlmConfig, clearLlmConfig: clearLlmConfig });
