// Browser tests of the trust centre, captain's log, benchmark, system status,
// settings and setup-wizard tabs against the real server in headless
// Chromium. Routes whose answers must be fixed are answered by request
// interception; everything else reaches the server.
//
// usage: node settings_trust_views.test.mjs <quillstack-server> <screenshot-dir>

import { chromium } from 'playwright-core';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const serverBin = process.argv[2] ? path.resolve(process.argv[2]) : '';
const shotDir = process.argv[3] || process.cwd();
if (!serverBin) {
  console.error('usage: node settings_trust_views.test.mjs <quillstack-server> <screenshot-dir>');
  process.exit(2);
}

// How long a wait for the page or the server may take: long, for a loaded
// machine; each wait ends as soon as what it waits for is there.
const PATIENCE = 180_000;

const DESKTOP_ONLY = '此功能仅在桌面端可用，请在 Kestrix Recall 桌面应用中使用';
let failures = 0;
const results = [];

function check(cond, what) {
  if (!cond) throw new Error('expected: ' + what);
}

async function test(name, fn) {
  // QVZ_WEB_ONLY=<text> runs only the tests whose name contains it.
  if (process.env.QVZ_WEB_ONLY && !name.includes(process.env.QVZ_WEB_ONLY)) return;
  const t0 = Date.now();
  try {
    await fn();
    results.push('ok   ' + name + ' (' + (Date.now() - t0) + ' ms)');
  } catch (err) {
    failures += 1;
    results.push('FAIL ' + name + ': ' + (err && err.stack ? err.stack : err));
  }
  console.log(results[results.length - 1]);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on('error', reject);
  });
}

async function startServer() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qvz-web-views-'));
  const src = path.join(home, 'project');
  fs.mkdirSync(src);
  fs.writeFileSync(path.join(src, 'lib.rs'), 'pub struct MemoryStore { items: Vec<String> }\nfn main() {}\n');
  for (let attempt = 0; attempt < 5; attempt++) {
    const port = await freePort();
    const log = fs.openSync(path.join(home, 'server.log'), 'a');
    const child = spawn(serverBin, ['--src-dir', src, '--port', String(port)], {
      cwd: home,
      env: {
        PATH: '/usr/bin:/bin', HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'),
        HF_HOME: path.join(home, '.hf'), LANG: 'C.UTF-8',
        ...(process.env.KESTRIX_TEST_RUN ? { KESTRIX_TEST_RUN: process.env.KESTRIX_TEST_RUN } : {}),
      },
      stdio: ['ignore', log, log],
    });
    let exited = false;
    child.on('exit', () => { exited = true; });
    const base = 'http://127.0.0.1:' + port;
    for (const deadline = Date.now() + PATIENCE; Date.now() < deadline && !exited;) {
      try {
        const r = await fetch(base + '/health');
        if (r.ok) return { child, base, home };
      } catch (_) { /* not up yet */ }
      await new Promise((r) => setTimeout(r, 50));
    }
    if (!exited) child.kill('SIGKILL');
  }
  throw new Error('server did not start');
}

async function api(base, p, body) {
  const opts = body === undefined ? {} : { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) };
  const r = await fetch(base + p, opts);
  return { status: r.status, text: await r.text() };
}

// A page that records uncaught errors and content-policy violations.
async function openPage(browser, base, context) {
  const ctx = context || await browser.newContext({ acceptDownloads: true, viewport: { width: 1366, height: 900 }, locale: 'zh-CN' });
  // Waits end when their condition holds; the deadline only bounds a hang.
  ctx.setDefaultTimeout(PATIENCE);
  const page = await ctx.newPage();
  page.problems = [];
  page.on('pageerror', (e) => page.problems.push('pageerror: ' + e.message));
  page.on('console', (m) => {
    if (m.type() === 'error' && /Content Security Policy|Refused to/.test(m.text())) page.problems.push('csp: ' + m.text());
  });
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      (window.__cspViolations = window.__cspViolations || []).push(e.violatedDirective + ' ' + e.blockedURI);
    });
  });
  await page.goto(base + '/dashboard');
  await page.waitForFunction(() => typeof window.switchTab === 'function');
  return page;
}

// The home page hides the quick start outside a fresh desktop setup, and
// does so again whenever the page refreshes itself, which a loaded machine
// can delay past any fixed wait: the wizard is kept shown for its tests.
async function showWizard(page) {
  await page.evaluate(() => {
    const w = document.getElementById('quickstart-wizard');
    w.hidden = false;
    new MutationObserver(() => { if (w.hidden) w.hidden = false; }).observe(w, { attributes: true, attributeFilter: ['hidden'] });
  });
  await page.waitForSelector('#wizard-memory-content', { state: 'visible' });
}

async function problemsOf(page) {
  const csp = await page.evaluate(() => window.__cspViolations || []);
  return page.problems.concat(csp.map((v) => 'csp: ' + v));
}

// Every page ends without an uncaught error or a content-policy violation.
async function closeChecked(page) {
  const problems = await problemsOf(page);
  await page.context().close();
  check(problems.length === 0, 'no page errors: ' + problems.join('; '));
}

async function openTab(page, name) {
  await page.evaluate((n) => window.switchTab(n), name);
}

async function toastTexts(page) {
  return page.$$eval('#toast-container .toast:not(.toast-leaving)', (els) => els.map((e) => e.textContent));
}

async function waitToast(page, text, timeout = PATIENCE) {
  await page.waitForFunction((t) => Array.from(document.querySelectorAll('#toast-container .toast'))
    .some((e) => e.textContent.includes(t)), text, { timeout });
}

async function answerDialog(page, ok) {
  const sel = ok ? '#confirm-modal-ok' : '#confirm-modal-cancel';
  await page.waitForSelector('#confirm-modal:not([hidden])', { state: 'visible', timeout: PATIENCE });
  await page.click(sel);
}

// Clicks once the control takes clicks. The page ignores a click on a
// control whose earlier action still counts as running (it is let go 500 ms
// after the action ends) and on one it greys out while the server does not
// answer; a fixed pause races both on a loaded machine, so the wait is for
// the control itself.
async function clickWhenFree(page, selector) {
  await page.waitForFunction((sel) => {
    const e = document.querySelector(sel);
    return !!e && !e.disabled && !e.dataset.inFlight && !e.classList.contains('btn-disabled-api');
  }, selector, { timeout: PATIENCE });
  await page.click(selector);
}

// Clicks after the focused field was left: leaving a field may show its
// check message, which moves the controls below it.
async function press(page, selector) {
  await page.evaluate(() => { if (document.activeElement && document.activeElement.blur) document.activeElement.blur(); });
  await clickWhenFree(page, selector);
}

async function screenshot(page, name) {
  await page.screenshot({ path: path.join(shotDir, name), fullPage: false });
}


// A page that believes it runs in the desktop's webview: the shell bridge is
// a stand-in whose commands answer from `answers` (a value, or {reject: text})
// and are logged in window.__shellCalls. The page's copy names port 3111 for
// the server, so those requests are carried to the test's server.
async function openDesktopPage(browser, base, answers) {
  // The desktop has verified its server on the port the page's copy names.
  answers = Object.assign({ get_verified_server: { port: 3111 } }, answers);
  const ctx = await browser.newContext({ viewport: { width: 1366, height: 900 }, locale: 'zh-CN' });
  // Waits end when their condition holds; the deadline only bounds a hang.
  ctx.setDefaultTimeout(PATIENCE);
  await ctx.route('http://127.0.0.1:3111/**', async (route) => {
    const u = new URL(route.request().url());
    try {
      const resp = await route.fetch({ url: base + u.pathname + u.search });
      await route.fulfill({ response: resp, headers: Object.assign({}, resp.headers(), { 'access-control-allow-origin': '*' }) });
    } catch (_) {
      // A page closed while its request was carried has handled the route
      // already: aborting it again would throw out of the handler.
      await route.abort().catch(() => {});
    }
  });
  await ctx.addInitScript((a) => {
    window.__shellCalls = [];
    window.__shellAnswers = a;
    window.__QVZ_SHELL_INTERNALS__ = {
      invoke: (cmd, args) => {
        window.__shellCalls.push({ cmd, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
        const ans = window.__shellAnswers[cmd];
        if (ans && typeof ans === 'object' && !Array.isArray(ans) && ans.reject) return Promise.reject(ans.reject);
        return Promise.resolve(ans === undefined ? null : ans);
      },
      listen: () => Promise.resolve(() => {}),
    };
  }, answers);
  return openPage(browser, base, ctx);
}

async function shellCalls(page, cmd) {
  return page.evaluate((c) => window.__shellCalls.filter((x) => x.cmd === c), cmd);
}

async function infoPanelText(page) {
  await page.waitForSelector('#info-panel:not([hidden])', { state: 'visible', timeout: PATIENCE });
  const t = await page.textContent('#info-panel-message');
  await page.click('#info-panel-close');
  return t;
}

const FIXED_BENCHMARK = {
  report_version: '1', generated_at: '2026-01-01T00:00:00Z',
  summary: { total_tests: 4, passed: 4, failed: 0, status: 'FAIL' },
  layers: [
    { name: '通用检索：检索基础能力', description: '检索的速度与精度', total: 2, passed: 2, status: 'PASS',
      tests: [{ name: 'benchmark_retrieval_latency_scalability', description: '检索延迟', user_story: '我要快', metric: 'p99 < 50ms', status: 'PASS' },
        { name: 'benchmark_retrieval_recall_precision', description: '召回精度', user_story: '我要准 <b>x</b>', metric: 'recall@5', status: 'FAIL' }] },
    { name: '独有能力：合成与衰减', description: '只有这里有', total: 2, passed: 2, status: 'PASS',
      tests: [{ name: 'benchmark_synthesis_trigger_and_quality', description: '合成', user_story: '自己长', metric: 'q', status: 'PASS' }] },
  ],
  radar_chart: { '检索性能': 0.1 },
  note: '本报告通过实际运行基准测试生成，反映系统当前能力水平',
};

function healthReport(overrides) {
  return Object.assign({
    system_mode: 'healthy', system_mode_description: '一切正常',
    encoder: { mode: 'statistical', model_name: 'LuoShuEncoder', hidden_size: 0, total_encodings: 12, last_encoding_ms: Date.now() - 45000, quality_score: 0.4 },
    memory_stats: { total_memories: 7, active_memories: 6, synthesis_memories: 1, expired_memories: 2, low_quality_synthesis: 0 },
    dao_metrics: { crystallized_memories: 3, compositions_total: 5, dao_isomorphism_score: 0.6 },
    synthesis_journal: { total_synthesis: 9 },
    action_hints: [], lock_busy: false, version: '0.11.1',
  }, overrides || {});
}

const BROKEN_INTEGRITY = {
  total_events: 42, hash_chain_valid: false, hash_chain_status: '断裂 — 第 17 条事件哈希不符',
  hash_chain_details: 'x', anchor_count: 1, anchor_chain_valid: true, anchor_chain_status: '完整',
  last_anchor_at: null, tamper_proof: false, verification_note: 'n',
};

async function main() {
  fs.mkdirSync(shotDir, { recursive: true });
  const server = await startServer();
  const { base } = server;
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
  try {
    const seeded = ['服务端口默认是 3099', '用户偏好深色主题', '决定用 JSONL 存日志'];
    for (const c of seeded) {
      const r = await api(base, '/v1/memories/remember', { content: c, memory_type: 'fact', importance: 6, tags: ['seed'] });
      check(r.status === 200, 'seeding a memory answers 200, got ' + r.status + ' ' + r.text);
    }

    await test('LLM setting with ":" in the model is stored whole, recognised on reload and cleared', async () => {
      const page = await openPage(browser, base);
      await openTab(page, 'settings');
      await page.click('.provider-tab[data-category="custom"]');
      await page.click('.provider-card[data-provider="custom"]');
      check(await page.inputValue('#llm-provider') === 'custom', 'custom provider chosen');
      const key = 'sk-secret:abc-1234567890';
      await page.fill('#llm-api-key', key);
      await page.fill('#llm-model', 'qwen2.5:7b-instruct');
      await page.fill('#llm-endpoint', 'http://127.0.0.1:9/v1');
      await press(page, '#btn-save-llm');
      await page.waitForFunction(() => /配置已保存并立即生效/.test(document.getElementById('llm-config-result').textContent));
      const cfg = await api(base, '/v1/config');
      const c = JSON.parse(cfg.text);
      check(c.llm_configured === true && c.llm_model === 'qwen2.5:7b-instruct', 'GET /v1/config reports the model whole: ' + cfg.text);
      check(c.llm_base_url === 'http://127.0.0.1:9/v1', 'base url kept: ' + cfg.text);
      check(!cfg.text.includes('sk-secret') && !cfg.text.includes('abc-1234567890'), 'no key in GET /v1/config');
      check((await page.textContent('#llm-status-badge')).includes('已配置'), 'badge shows configured');

      await page.reload();
      await page.waitForFunction(() => typeof window.switchTab === 'function');
      await openTab(page, 'settings');
      await page.waitForFunction(() => document.getElementById('llm-status-badge').textContent.includes('已配置'));
      check((await page.textContent('#llm-status-badge')).trim() === '已配置 · OpenAI 兼容', 'reload recognises the provider');
      check(await page.inputValue('#llm-provider') === 'custom', 'reload selects the custom provider');
      check(await page.inputValue('#llm-model') === 'qwen2.5:7b-instruct', 'reload fills the stored model');
      check(await page.inputValue('#llm-api-key') === '', 'the key is never filled in');
      check((await page.getAttribute('#llm-api-key', 'placeholder')) === '已配置（如需修改请重新输入）', 'key placeholder says configured');
      await page.evaluate(() => document.getElementById('llm-setup-section').scrollIntoView());
      await screenshot(page, 'views-settings-llm.png');

      await page.click('#btn-clear-llm');
      await answerDialog(page, true);
      await page.waitForFunction(() => document.getElementById('llm-config-result').textContent.includes('LLM 配置已清除'));
      const after = JSON.parse((await api(base, '/v1/config')).text);
      check(after.llm_configured === false && !after.llm_model, 'clearing empties the setting');
      check((await page.textContent('#llm-status-badge')).trim() === '未配置', 'badge back to 未配置');
      check(await page.inputValue('#llm-model') === '', 'fields emptied');

      // A refused setting reaches the user: DeepSeek's host cannot be resolved here.
      await page.click('.provider-tab[data-category="cloud"]');
      await page.click('.provider-card[data-provider="deepseek"]');
      await page.fill('#llm-endpoint', '');
      await page.fill('#llm-api-key', 'sk-0123456789');
      const sent = [];
      page.on('request', (r) => { if (r.url().endsWith('/v1/config/llm')) sent.push(r.postData()); });
      await press(page, '#btn-save-llm');
      await page.waitForFunction(() => document.getElementById('llm-config-result').classList.contains('error'));
      check(sent.length === 1 && JSON.parse(sent[0]).llm_api === 'openai||sk-0123456789||deepseek-chat||https://api.deepseek.com/v1',
        'empty endpoint sends the preset URL in the || form: ' + sent[0]);
      check((await page.textContent('#llm-config-result')).includes('目标地址校验失败'), 'the refusal is shown in the form');
      await page.fill('#llm-api-key', '');
      // Leaving the field shows its check message, which moves the button.
      await page.evaluate(() => document.getElementById('llm-api-key').blur());
      sent.length = 0;
      await press(page, '#btn-save-llm');
      await page.waitForFunction(() => document.getElementById('llm-config-result').textContent.includes('请输入 API Key'), null, { timeout: PATIENCE })
        .catch(async (e) => { throw new Error('result: ' + await page.textContent('#llm-config-result') + ' / ' + await page.evaluate(() => document.getElementById('btn-save-llm').outerHTML)); });
      check(sent.length === 0, 'an empty key sends nothing');
      await closeChecked(page);
    });

    await test('LLM provider recognition of a stored preset address', async () => {
      const page = await openPage(browser, base);
      await page.route('**/v1/config', (route) => route.fulfill({ json: {
        llm_configured: true, llm_type: 'openai', llm_base_url: 'https://api.deepseek.com/v1', llm_model: 'deepseek-reasoner', rerank_enabled: true } }));
      await openTab(page, 'settings');
      await page.waitForFunction(() => document.getElementById('llm-status-badge').textContent.includes('DeepSeek'));
      check(await page.inputValue('#llm-provider') === 'deepseek', 'deepseek recognised');
      check(await page.inputValue('#llm-model') === 'deepseek-reasoner', 'stored model shown');
      check(await page.isChecked('#llm-rerank-enabled'), 're-rank switch follows the server');
      await closeChecked(page);
    });

    await test('export downloads a 2.0 file with every stored memory and empty chunks', async () => {
      const page = await openPage(browser, base);
      await openTab(page, 'settings');
      const [download] = await Promise.all([
        page.waitForEvent('download', { timeout: PATIENCE }),
        page.click('#backup-section [data-action="backupMemories"]'),
      ]);
      const file = await download.path();
      const data = JSON.parse(fs.readFileSync(file, 'utf8'));
      check(data.version === '2.0', 'version 2.0');
      check(Array.isArray(data.memories) && data.memories.length === 3, 'three memories, got ' + (data.memories || []).length);
      for (const c of seeded) check(data.memories.some((m) => m.content === c), 'memory kept: ' + c);
      check(Array.isArray(data.chunks) && data.chunks.length === 0, 'chunks empty');
      check(Array.isArray(data.archive), 'archive list present');
      check(typeof data.fingerprint === 'string' && data.source === 'project', 'project fields');
      check(/^qvz-export-project-[0-9a-f]{8}-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.json$/.test(download.suggestedFilename()), 'file name ' + download.suggestedFilename());
      await page.waitForFunction(() => document.getElementById('backup-result').textContent.includes('备份已下载！文件包含 3 条记忆'));
      check(await page.$eval('#backup-result', (e) => e.className.includes('success')), 'success class');
      await closeChecked(page);
    });

    await test('a truncated or partial export is reported as partial; without the list no file is offered', async () => {
      const page = await openPage(browser, base);
      await openTab(page, 'settings');
      await page.route('**/v1/memories/list', (route) => route.fulfill({ json: { memories: [{ id: 'a', content: 'x' }], total: 2 } }));
      const [download] = await Promise.all([
        page.waitForEvent('download', { timeout: PATIENCE }),
        page.click('#backup-section [data-action="backupMemories"]'),
      ]);
      check(JSON.parse(fs.readFileSync(await download.path(), 'utf8')).memories.length === 1, 'one memory written');
      await page.waitForFunction(() => document.getElementById('backup-result').textContent.includes('部分数据不可用'));
      const txt = await page.textContent('#backup-result');
      check(txt.includes('记忆列表不完整') && !txt.endsWith('条记忆'), 'truncation named: ' + txt);
      check(await page.$eval('#backup-result', (e) => e.className.includes('warning')), 'warning class');

      await page.unroute('**/v1/memories/list');
      await page.route('**/v1/memories/list', (route) => route.fulfill({ status: 404, json: { error: 'list_gone', message: '列表不可用' } }));
      let downloaded = false;
      page.on('download', () => { downloaded = true; });
      await clickWhenFree(page, '#backup-section [data-action="backupMemories"]');
      await page.waitForFunction(() => document.getElementById('backup-result').textContent.includes('备份失败'));
      await page.waitForTimeout(500);
      check(!downloaded, 'no file without the memory list');
      await closeChecked(page);
    });

    await test('import sends one remember per record with normalised type and importance', async () => {
      const page = await openPage(browser, base);
      await openTab(page, 'settings');
      const bodies = [];
      await page.route('**/v1/memories/remember', async (route) => {
        bodies.push(JSON.parse(route.request().postData()));
        await route.continue();
      });
      const legacy = [
        { content: '旧记忆一', memory_type: 'Pattern', importance: 8, tags: ['a'] },
        { content: '旧记忆二', importance: 0 },
        { content: '旧记忆三', memory_type: 'codecontext', importance: 3, created_at: '2024-05-01T10:00:00Z', project: 'p1' },
      ];
      const file = path.join(server.home, 'legacy.json');
      fs.writeFileSync(file, JSON.stringify(legacy));
      await page.setInputFiles('#import-file', file);
      await page.waitForSelector('#confirm-modal:not([hidden])', { state: 'visible' });
      const question = await page.textContent('#confirm-modal-message');
      check(question.includes('格式版本：1.0-legacy') && question.includes('来源：legacy_array') && question.includes('记忆：3 条'), 'question names the legacy file: ' + question);
      await page.click('#confirm-modal-ok');
      await page.waitForFunction(() => document.getElementById('backup-result').textContent.includes('导入完成'), null, { timeout: PATIENCE });
      check((await page.textContent('#backup-result')).includes('导入完成！成功 3 条'), 'three imported');
      check(bodies.length === 3, 'three requests, got ' + bodies.length);
      check(bodies[0].memory_type === 'synthesis' && bodies[0].importance === 8, 'Pattern becomes synthesis');
      check(bodies[1].memory_type === 'fact' && bodies[1].importance === 5, 'no type gives fact, importance 0 gives 5');
      check(bodies[2].memory_type === 'code_context' && bodies[2].project === 'p1', 'codecontext becomes code_context');
      check(bodies[2].source_timestamp_ms === Date.parse('2024-05-01T10:00:00Z'), 'created_at becomes source_timestamp_ms');
      check(bodies[1].project === null && Array.isArray(bodies[1].tags) && bodies[1].tags.length === 0, 'defaults for missing fields');
      check(await page.inputValue('#import-file') === '', 'file input cleared');

      // A file of an unknown version is refused before anything is sent.
      const bad = path.join(server.home, 'bad.json');
      fs.writeFileSync(bad, JSON.stringify({ version: '3.1', memories: [{ content: 'x' }] }));
      bodies.length = 0;
      await page.setInputFiles('#import-file', bad);
      await page.waitForFunction(() => document.getElementById('backup-result').textContent.includes('不支持的导出格式版本: 3.1'));
      check(bodies.length === 0, 'nothing sent for a bad file');
      await closeChecked(page);
    });

    await test('captain\'s log fills its panel, from the server and from the composed fallback', async () => {
      const page = await openPage(browser, base);
      await openTab(page, 'captain-log');
      await page.click('#btn-generate-log');
      await page.waitForFunction(() => document.getElementById('log-result').textContent.trim().length > 20, null, { timeout: PATIENCE });
      check(await page.isVisible('#log-result'), 'log visible');
      await screenshot(page, 'views-captain-log.png');
      await page.route('**/v1/captains-log', (route) => route.fulfill({ status: 404, json: { error: 'gone', message: 'gone' } }));
      await page.route('**/mcp', (route) => route.fulfill({ status: 404, body: 'no' }));
      await clickWhenFree(page, '#btn-generate-log');
      await page.waitForFunction(() => document.getElementById('log-result').textContent.includes('报告结束'), null, { timeout: PATIENCE });
      const text = await page.textContent('#log-result');
      check(text.includes('（代码库统计不可用 — 请确认 MCP 端点可访问）'), 'composed report names the missing MCP statistics');
      check(text.includes('━━━ 记忆统计 ━━━') && text.includes('记忆总数：'), 'memory statistics from the health report');
      check(await page.evaluate(() => (localStorage.getItem('qvz_captains_log_cache') || '').includes('报告结束')), 'stored copy kept');
      await closeChecked(page);
    });

    await test('one click on 保存配置 or 写入记忆 acts although the field it leaves shows its check', async () => {
      const page = await openPage(browser, base);
      await openTab(page, 'settings');
      await page.click('.provider-tab[data-category="custom"]');
      await page.click('.provider-card[data-provider="custom"]');
      await page.fill('#llm-model', 'qwen2.5:7b-instruct');
      await page.fill('#llm-endpoint', 'http://127.0.0.1:9/v1');
      // Too short: the field's red line is the one outcome, nothing is sent.
      let saves = 0;
      page.on('request', (r) => { if (r.method() === 'POST' && new URL(r.url()).pathname === '/v1/config/llm') saves++; });
      await page.fill('#llm-api-key', 'sk-short');
      await page.click('#btn-save-llm');
      await page.waitForSelector('#llm-api-key + .input-error-msg');
      await page.waitForTimeout(300);
      check((await page.textContent('#llm-api-key + .input-error-msg')) === 'API Key长度不足（最少 10 字符）', 'short key message');
      check(await page.$eval('#llm-config-result', (e) => e.hidden && !e.textContent), 'no verdict below the form for a short key');
      check(saves === 0, 'a short key is not sent');
      await screenshot(page, 'views-save-llm-short-key.png');
      // The click that leaves the corrected field saves at once.
      await page.fill('#llm-api-key', 'sk-long-enough-key');
      await page.focus('#llm-api-key');
      await page.click('#btn-save-llm');
      await page.waitForFunction(() => /配置已保存并立即生效/.test(document.getElementById('llm-config-result').textContent));
      check(saves === 1, 'one save');
      check(!(await page.$('#llm-api-key + .input-error-msg')), 'no red line beside the saved key');
      await screenshot(page, 'views-click-save-llm-with-check.png');
      await page.click('#btn-clear-llm');
      await answerDialog(page, true);
      await page.waitForFunction(() => document.getElementById('llm-config-result').textContent.includes('LLM 配置已清除'));

      await openTab(page, 'dashboard');
      await showWizard(page);
      await page.fill('#wizard-memory-content', '一次点击写入：构建脚本在 scripts/build.sh');
      await page.fill('#wizard-search-path', '');
      await page.focus('#wizard-search-path');  // required: its check fails on leaving
      await page.click('#wizard-step-2 button');
      await page.waitForFunction(() => document.getElementById('wizard-step2-result').textContent.includes('写入成功'), null, { timeout: PATIENCE });
      await page.waitForSelector('#wizard-search-path + .input-error-msg');
      await page.waitForFunction(() => !document.querySelector('#wizard-step-2 button').dataset.inFlight);
      await page.fill('#wizard-memory-content', '');
      await page.focus('#wizard-memory-content');
      await page.click('#wizard-step-2 button');
      await page.waitForFunction(() => document.getElementById('wizard-step2-result').textContent.includes('请输入记忆内容'));
      await screenshot(page, 'views-click-quick-start-with-check.png');
      await closeChecked(page);
    });

    await test('quick start: blanks send nothing; the three steps search, store and recall', async () => {
      const page = await openPage(browser, base);
      // The home page shows the quick start only to a fresh store after the
      // desktop's setup; the steps themselves are what is tested here.
      await showWizard(page);
      await page.waitForSelector('#wizard-memory-content', { state: 'visible' });
      const sent = [];
      page.on('request', (r) => { if (r.url().includes('/v1/memories/consolidate')) sent.push(r.postData()); });
      await page.fill('#wizard-memory-content', '   ');
      await press(page, '#wizard-step-2 button');
      await page.waitForFunction(() => document.getElementById('wizard-step2-result').textContent.includes('请输入记忆内容'));
      check(sent.length === 0, 'blank content sends nothing');
      await page.fill('#wizard-search-path', 'MemoryStore');
      await press(page, '#wizard-step-1 button');
      await page.waitForFunction(() => /搜索(成功|完成)/.test(document.getElementById('wizard-step1-result').textContent), null, { timeout: PATIENCE });
      check((await page.textContent('#wizard-step1-result')).includes('lib.rs'), 'the code hit names its file');
      await page.fill('#wizard-memory-content', '快速上手写入的记忆：部署脚本在 scripts/deploy.sh');
      await press(page, '#wizard-step-2 button');
      await page.waitForFunction(() => document.getElementById('wizard-step2-result').textContent.includes('写入成功'), null, { timeout: PATIENCE });
      const body = JSON.parse(sent[0]);
      check(body.memories.length === 1 && body.memories[0].importance === 7 && body.memories[0].project === 'quickstart-demo', 'consolidate body');
      check(await page.$eval('#wizard-step-2', (e) => e.classList.contains('completed')), 'step 2 completed');
      await page.fill('#wizard-search-query', '部署脚本');
      await press(page, '#wizard-step-3 button');
      await page.waitForFunction(() => /检索(成功|完成)/.test(document.getElementById('wizard-step3-result').textContent), null, { timeout: PATIENCE });
      await closeChecked(page);
    });

    await test('server backup, snapshot restore, migration, re-classification and the operation log', async () => {
      const page = await openPage(browser, base);
      await openTab(page, 'trust-center');
      await clickWhenFree(page, '[data-action="createBackup"]');
      await page.waitForFunction(() => /备份(成功|失败)/.test(document.getElementById('backup-result-trust').textContent), null, { timeout: PATIENCE });
      check((await page.textContent('#backup-result-trust')).includes('备份成功！'), 'backup: ' + await page.textContent('#backup-result-trust'));
      await clickWhenFree(page, '#data-backup-card [data-action="listBackupSnapshots"]');
      // Whatever the listing ends in is reported, rather than waited past.
      await page.waitForFunction(() => {
        const box = document.getElementById('trust-backup-snapshots');
        return !!box.querySelector('[data-action="restoreBackupSnapshot"]') || /暂无本地快照|读取快照失败/.test(box.textContent);
      }, null, { timeout: PATIENCE });
      check(!!(await page.$('#trust-backup-snapshots [data-action="restoreBackupSnapshot"]')), 'listing: ' + await page.textContent('#trust-backup-snapshots'));
      check((await page.textContent('#trust-backup-snapshots')).includes('共 1 份快照（最多保留 4 份）'), 'one snapshot listed');
      await clickWhenFree(page, '#trust-backup-snapshots [data-action="restoreBackupSnapshot"]');
      await page.waitForSelector('#confirm-modal:not([hidden])', { state: 'visible' });
      check((await page.textContent('#confirm-modal-message')).includes('恢复会覆盖当前记忆库，且不可撤销。'), 'restore asks first');
      await page.click('#confirm-modal-ok');
      await page.waitForFunction(() => /恢复(成功|失败)/.test(document.getElementById('trust-backup-snapshots').textContent), null, { timeout: PATIENCE });
      check((await page.textContent('#trust-backup-snapshots')).includes('恢复成功，当前记忆'), 'restored: ' + await page.textContent('#trust-backup-snapshots'));
      await clickWhenFree(page, '[data-action="migrateData"]');
      await answerDialog(page, false);
      await page.waitForFunction(() => document.getElementById('migration-result').textContent.includes('已取消迁移'));
      await clickWhenFree(page, '[data-action="migrateData"]');
      await answerDialog(page, true);
      await page.waitForFunction(() => /迁移(完成|失败)/.test(document.getElementById('migration-result').textContent), null, { timeout: PATIENCE });
      check((await page.textContent('#migration-result')).includes('迁移完成！'), 'migration: ' + await page.textContent('#migration-result'));
      // The server's own project store moved too: it starts again on the
      // global store, and what follows must talk to that server.
      const switched = Date.now() + 60000;
      for (;;) {
        const h = await fetch(base + '/health').then((r) => r.json()).catch(() => null);
        if (h && String(h.data_dir || '').includes('/global/')) break;
        check(Date.now() < switched, 'the server came back on the global store');
        await new Promise((r) => setTimeout(r, 200));
      }
      // The page may have seen its server gone while it moved stores.
      await clickWhenFree(page, '[data-action="loadDataLogs"]');
      await page.waitForFunction(() => document.getElementById('data-logs-result').textContent.trim().length > 0);
      const logs = await page.textContent('#data-logs-result');
      check(logs.includes('[备份]') && /\d{4}-\d\d-\d\d \d\d:\d\d:\d\d/.test(logs) && !/\d\dT\d\d/.test(logs), 'log rows: ' + logs);
      await openTab(page, 'settings');
      await clickWhenFree(page, '[data-action="startReclassifyBagua"]');
      await page.waitForFunction(() => /重分类(完成|失败)|没有运行中/.test(document.getElementById('reclassify-result').textContent), null, { timeout: PATIENCE });
      check((await page.textContent('#reclassify-result')).includes('重分类完成：扫描'), 'reclassify: ' + await page.textContent('#reclassify-result'));
      await closeChecked(page);
    });

    await test('in a plain browser every desktop-only button gives the desktop-only message and sends nothing', async () => {
      const page = await openPage(browser, base);
      await openTab(page, 'settings');
      // Let the start-up loads of the page settle: their requests are not the buttons'.
      await page.waitForTimeout(3000);
      await clickWhenFree(page, '[data-action="toggleAdvancedManagement"]');
      await page.evaluate(() => { const d = document.getElementById('advanced-low-frequency'); if (d) d.open = true; });
      const actions = ['stopSidecarService', 'listSidecarProjects', 'pickProjectDirectory', 'getWizardState', 'resetWizardState',
        'getLlmConfig', 'detectAgents', 'detectInstalledAgents', 'setProjectDir', 'getProjectDir', 'startSidecarForProject',
        'stopSidecarForProject', 'getAgentConfigGuide', 'discoverAllAgents', 'configureAgents', 'saveConfiguredAgents',
        'scanIdeProjects', 'openSettings', 'markComplete', 'verifySetup'];
      const sent = [];
      page.on('request', (r) => {
        const p = new URL(r.url()).pathname;
        if (/^\/(v1|api|mcp)/.test(p) && !p.startsWith('/v1/health/')) sent.push(r.method() + ' ' + r.url());
      });
      for (const a of actions) {
        sent.length = 0;
        const cleared = await page.evaluate(() => {
          document.querySelectorAll('#toast-container .toast').forEach((t) => t.remove());
          const r = window._recentToastMessages;
          if (r && typeof r.clear === 'function') { r.clear(); return true; }
          return false;
        });
        if (!cleared) await page.waitForTimeout(1600); // the toast queue's repeat window
        const btn = await page.$('#tab-settings [data-action="' + a + '"]');
        check(btn, 'button for ' + a);
        await btn.click();
        await waitToast(page, DESKTOP_ONLY).catch(() => { throw new Error(a + ' did not give the desktop-only message'); });
        check(!(await page.isVisible('#confirm-modal')), a + ' asks no question first');
        await page.waitForTimeout(150);
        check(sent.length === 0, a + ' sent ' + sent.join(', '));
      }
      await page.evaluate(() => document.getElementById('advanced-management-section').scrollIntoView());
      await screenshot(page, 'views-settings-advanced.png');
      await clickWhenFree(page, '#tab-settings [data-action="switchProject"]');
      await waitToast(page, '项目切换功能仅在桌面端可用');
      await openTab(page, 'trust-center');
      await clickWhenFree(page, '[data-action="loadRulesStatus"]');
      await page.waitForFunction(() => document.getElementById('rules-status-result').textContent.includes('规则状态查询仅在桌面端可用'));
      await clickWhenFree(page, '[data-action="retryWriteRules"]');
      await waitToast(page, '规则写入仅在桌面端可用');
      await closeChecked(page);
    });

    await test('inside the desktop: the fields the desktop sends, the folder choice and the wizard\'s LLM setting', async () => {
      const page = await openDesktopPage(browser, base, {
        get_sidecar_status: [],
        list_sidecar_projects: [{ project_dir: '/home/user/work/alpha', state: 'running', port: 3100, pid: 7 }],
        get_wizard_state: { setup_complete: true, project_dir: '/home/user/work/alpha', llm_configured: false, configured_agents: ['cursor', 'cline'] },
        pick_project_dir: '/home/user/work/beta',
        set_project_dir: null,
        save_llm_config: { reject: '请求过于频繁' },
        get_rules_status: [
          { tool_id: 'cursor', name: '', exists: true, needs_update: true, version: null, rules_path: '/home/user/.cursor/rules/qvz.mdc' },
          { tool_id: 'cline', name: 'Cline', exists: false, needs_update: false, version: null, rules_path: '/home/user/.cline/rules/qvz.md' }],
        discover_all_agents: [[{ id: 'cursor', name: 'Cursor', installed: true, category: 'ide' }, { id: 'zed', name: 'Zed', installed: false, category: 'ide' }],
          [{ id: 'shortcut-my-tool-2', name: 'My Tool 2', installed: false, category: 'shortcut-candidate' }]],
        get_scan_cache_metadata: { timestamp_ms: Date.now() - 2 * 86400000, ttl_ms: 86400000, valid: false },
        scan_ide_projects: [],
      });
      await page.waitForFunction(() => document.querySelector('.status-dot.online'), null, { timeout: PATIENCE });
      await openTab(page, 'settings');
      await page.waitForTimeout(1000);
      await clickWhenFree(page, '#tab-settings [data-action="listSidecarProjects"]');
      const projects = await infoPanelText(page);
      check(projects.includes('• /home/user/work/alpha (端口: 3100)'), 'project list reads project_dir: ' + projects);
      await clickWhenFree(page, '#tab-settings [data-action="getWizardState"]');
      const state = await infoPanelText(page);
      check(state.includes('• Agent 已配置: 是') && !state.includes('当前进度'), 'wizard state reads configured_agents, no step line: ' + state);

      await openTab(page, 'project-switch');
      await clickWhenFree(page, '[data-action="startFullSetup"]');
      await page.waitForFunction(() => document.querySelector('#ai-tools-list .ai-tool-item[data-agent-id="cursor"]'), null, { timeout: PATIENCE });
      const rows = await page.$$eval('#ai-tools-list .ai-tool-item', (e) => e.map((x) => x.getAttribute('data-agent-id')));
      check(rows.join(',') === 'cursor', 'installed known tools only: ' + rows);
      check((await page.textContent('#qvz-ai-tools-toolbar')).includes('已超过 24h，建议重扫'), 'stale scan cache chip');
      await clickWhenFree(page, '[data-action="selectProjectFolder"]');
      await waitToast(page, '已选择项目：beta，完成配置后将索引代码');
      check(await page.$('#selected-projects [data-project="/home/user/work/beta"]'), 'the absolute path is the selected project');
      const setCalls = await shellCalls(page, 'set_project_dir');
      check(setCalls.length === 1 && setCalls[0].args.projectDir === '/home/user/work/beta', 'absolute path offered: ' + JSON.stringify(setCalls));

      await page.evaluate(() => {
        window.__shellAnswers.pick_project_dir = '/home/user/gone';
        window.__shellAnswers.set_project_dir = { reject: '项目路径不存在' };
      });
      await clickWhenFree(page, '[data-action="selectProjectFolder"]');
      await waitToast(page, '项目目录未被接受：gone（项目路径不存在）');
      check(!(await toastTexts(page)).some((t) => t.includes('已选择项目：gone')), 'a refusal is never shown as chosen');
      check(!(await page.$('#selected-projects [data-project="/home/user/gone"]')), 'refused folder not listed');

      await page.click('#step-1-next-btn');
      await page.selectOption('#setup-llm-provider', 'deepseek');
      await page.fill('#setup-llm-api-key', 'sk-abcdef:1234567');
      await press(page, '[data-action="finishSetup"]');
      await waitToast(page, 'LLM 配置未保存：请求过于频繁');
      const saves = await shellCalls(page, 'save_llm_config');
      check(saves.length === 1 && saves[0].args.llmApi === 'openai||sk-abcdef:1234567||deepseek-chat||https://api.deepseek.com/v1',
        'wizard LLM setting in the || form: ' + JSON.stringify(saves));
      check(await page.isVisible('#setup-step-3'), 'the wizard still reaches step 3');

      await openTab(page, 'trust-center');
      await clickWhenFree(page, '[data-action="loadRulesStatus"]');
      await page.waitForFunction(() => document.getElementById('rules-status-result').textContent.includes('总计 2 个工具'));
      const rules = await page.textContent('#rules-status-result');
      check(rules.includes('Cursor') && rules.includes('需更新（v?→v0.11.1）') && rules.includes('未写入') && rules.includes('已写入 1 · 需更新 1'), 'rules status: ' + rules);
      await closeChecked(page);
    });

    await test('inside the desktop in token mode: the wizard and the advanced button write the chosen user\'s token into the agents', async () => {
      const page = await openDesktopPage(browser, base, {
        get_sidecar_status: [],
        discover_all_agents: [[{ id: 'cursor', name: 'Cursor', installed: true, category: 'ide' },
          { id: 'cline', name: 'Cline', installed: true, category: 'extension' }], []],
        get_scan_cache_metadata: { timestamp_ms: Date.now(), ttl_ms: 86400000, valid: true },
        scan_ide_projects: [],
        detect_agents: [{ id: 'cursor', installed: true }, { id: 'zed', installed: false }, { id: 'cline', installed: true }],
        configure_agents: ['Cursor — MCP 已配置（HTTP 端口 3111）'],
      });
      // The page holds a token, as a log-in leaves it: token mode.
      await page.evaluate(() => {
        sessionStorage.setItem('qvz_api_token', 'tok-desktop-agents');
        sessionStorage.setItem('qvz_api_user_id', 'alice');
      });
      await page.reload();
      await page.waitForFunction(() => typeof window.switchTab === 'function');

      await openTab(page, 'project-switch');
      const scansBefore = (await shellCalls(page, 'discover_all_agents')).length;
      await clickWhenFree(page, '[data-action="startFullSetup"]');
      await page.waitForFunction((n) => window.__shellCalls.filter((x) => x.cmd === 'discover_all_agents').length >= n + 1 &&
        document.querySelectorAll('#ai-tools-list .ai-tool-item').length === 2, scansBefore, { timeout: PATIENCE });
      // Only the tools left enabled get the token; a tool switched off stays
      // off when a later scan draws the list again.
      await page.uncheck('#ai-tools-list .ai-tool-item[data-agent-id="cline"] input[type="checkbox"]');
      await page.evaluate(() => window.retryToolDetection());
      check(!(await page.isChecked('#ai-tools-list .ai-tool-item[data-agent-id="cline"] input[type="checkbox"]')) &&
        await page.isChecked('#ai-tools-list .ai-tool-item[data-agent-id="cursor"] input[type="checkbox"]'), 'a rescan keeps what the user switched off');
      await page.click('#step-1-next-btn');
      await press(page, '[data-action="finishSetup"]');
      await page.waitForSelector('#confirm-modal-message input');
      check((await page.textContent('#confirm-modal-title')) === '为 Agent 写入用户令牌', 'the wizard offers a user token');
      check((await page.textContent('#confirm-modal-message')).includes('已启用的 1 个 Agent'), 'the offer counts the enabled tools');
      check(await page.inputValue('#confirm-modal-message input') === 'alice', 'the page\'s user is offered first');
      await page.fill('#confirm-modal-message input', ' bob ');
      await page.click('#confirm-modal-ok');
      await waitToast(page, '已为 1 个 Agent 写入用户 bob 的令牌');
      await page.waitForSelector('#setup-step-3', { state: 'visible' });
      let calls = await shellCalls(page, 'configure_agents');
      check(calls.length === 1 && JSON.stringify(calls[0].args) === JSON.stringify({ agentIds: ['cursor'], port: 3111, user: 'bob' }),
        'the wizard configures the enabled tools for the chosen user: ' + JSON.stringify(calls));

      // Left empty, the wizard writes nothing.
      await page.evaluate(() => window.goToStep(2));
      await press(page, '[data-action="finishSetup"]');
      await page.waitForSelector('#confirm-modal-message input');
      await page.fill('#confirm-modal-message input', '');
      await page.click('#confirm-modal-ok');
      await page.waitForSelector('#setup-step-3', { state: 'visible' });
      check((await shellCalls(page, 'configure_agents')).length === 1, 'an empty answer configures nothing');

      // The advanced button asks the same, for every installed agent.
      await openTab(page, 'settings');
      await page.click('[data-action="toggleAdvancedManagement"]');
      await page.evaluate(() => { document.getElementById('advanced-low-frequency').open = true; });
      await page.click('#tab-settings [data-action="configureAgents"]');
      await answerDialog(page, true);
      await page.waitForSelector('#confirm-modal-message input');
      check((await page.textContent('#confirm-modal-title')) === '为 Agent 写入用户令牌', 'the advanced button offers a user token');
      check(await page.inputValue('#confirm-modal-message input') === 'alice', 'the page\'s user is offered first');
      await page.fill('#confirm-modal-message input', 'carol');
      await page.click('#confirm-modal-ok');
      const panel = await infoPanelText(page);
      check(panel.includes('已处理 1 个工具'), 'result panel: ' + panel);
      calls = await shellCalls(page, 'configure_agents');
      check(calls.length === 2 && JSON.stringify(calls[1].args) === JSON.stringify({ agentIds: ['cursor', 'cline'], port: 3111, user: 'carol' }),
        'the advanced button configures every installed agent for the chosen user: ' + JSON.stringify(calls));
      await closeChecked(page);
    });

    await test('trust centre: a verified chain shows verified, a broken integrity report never does', async () => {
      const page = await openPage(browser, base);
      await openTab(page, 'trust-center');
      await page.waitForFunction(() => /总事件数/.test(document.getElementById('audit-integrity-text').textContent), null, { timeout: PATIENCE });
      check((await page.textContent('#audit-integrity-text')).includes('哈希链：已验证'), 'real server chain verified');
      await clickWhenFree(page, '[data-action="verifyDataLocation"]');
      await page.waitForFunction(() => document.getElementById('data-location-result').textContent.includes('记忆总数'));
      const loc = await page.textContent('#data-location-result');
      check(/记忆总数[\d,]+ 条/.test(loc) && loc.includes('memories.json') && loc.includes('完全本地'), 'data location rows: ' + loc);
      await clickWhenFree(page, '[data-action="runPrivacyCheck"]');
      await page.waitForFunction(() => document.getElementById('privacy-check-result').textContent.includes('信任等级'));
      check((await page.textContent('#privacy-check-result')).includes('已验证'), 'privacy check verified on the real chain');
      await screenshot(page, 'views-trust-center.png');
      await closeChecked(page);

      const broken = await openPage(browser, base);
      await broken.route('**/v1/trust/audit-integrity', (route) => route.fulfill({ json: BROKEN_INTEGRITY }));
      await openTab(broken, 'trust-center');
      await broken.waitForFunction(() => /总事件数/.test(document.getElementById('audit-integrity-text').textContent), null, { timeout: PATIENCE });
      let t = await broken.textContent('#audit-integrity-text');
      check(!t.includes('已验证') && t.includes('断裂') && t.includes('异常'), 'summary shows the chain broken: ' + t);
      await broken.click('[data-action="verifyAuditIntegrity"]');
      await broken.waitForFunction(() => document.getElementById('audit-integrity-result').textContent.includes('防篡改状态'));
      const r = await broken.textContent('#audit-integrity-result');
      check(r.includes('失败') && !r.includes('通过'), 'full check shows failure: ' + r);
      t = await broken.textContent('#audit-integrity-text');
      check(!t.includes('哈希链：已验证'), 'summary still not verified');
      await broken.click('[data-action="runPrivacyCheck"]');
      await broken.waitForFunction(() => document.getElementById('privacy-check-result').textContent.includes('信任等级'));
      const p = await broken.textContent('#privacy-check-result');
      check(!p.includes('已验证') && p.includes('注意'), 'privacy check does not call a broken chain verified: ' + p);
      await broken.evaluate(() => document.getElementById('audit-integrity-card').scrollIntoView());
      await screenshot(broken, 'views-trust-center-broken-chain.png');
      // The cached view within 30 s keeps the broken state too.
      await openTab(broken, 'settings');
      await openTab(broken, 'trust-center');
      await broken.waitForFunction(() => document.getElementById('audit-integrity-text').textContent.includes('缓存数据'));
      check(!(await broken.textContent('#audit-integrity-text')).includes('已验证'), 'cached view not verified');
      await closeChecked(broken);
    });

    await test('benchmark view follows its fixed answer; the radar chart is drawn', async () => {
      const page = await openPage(browser, base);
      await page.route('**/v1/benchmarks/report', (route) => route.fulfill({ json: FIXED_BENCHMARK }));
      await openTab(page, 'benchmarks');
      await page.waitForFunction(() => document.getElementById('benchmark-summary-bar').textContent.includes('部分通过'));
      const bar = await page.textContent('#benchmark-summary-bar');
      check(bar.includes('4/4 部分通过') && bar.includes('通用检索：2/2') && bar.includes('独有能力：2/2'), 'summary: ' + bar);
      const layer = await page.textContent('#benchmark-layers');
      check(layer.includes('检索延迟') && layer.includes('指标: p99 < 50ms') && layer.includes('"我要准 <b>x</b>"'), 'layer 0 escaped: ' + layer);
      // Case ids are no words for a user: they stay in the headings' titles.
      check(!layer.includes('benchmark_'), 'no case id shown: ' + layer);
      check(await page.getAttribute('#benchmark-layers h4', 'title') === 'benchmark_retrieval_latency_scalability', 'case id in the title');
      check((await page.textContent('#repro-note')).includes('4/4'), 'the command\'s promise follows the report: ' + await page.textContent('#repro-note'));
      check(await page.$$eval('#benchmark-layers .fail', (e) => e.length) === 1, 'one failing mark');
      await page.click('.benchmark-tab[data-layer-idx="2"]');
      check((await page.textContent('#benchmark-layers')).includes('该层数据不存在'), 'missing layer');
      check(await page.getAttribute('.benchmark-tab[data-layer-idx="2"]', 'aria-selected') === 'true', 'tab marked');
      await page.click('.benchmark-tab[data-layer-idx="1"]');
      check(await page.getAttribute('#benchmark-layers h4', 'title') === 'benchmark_synthesis_trigger_and_quality', 'layer 1');
      const painted = await page.evaluate(() => {
        const c = document.getElementById('radarChart');
        const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        let n = 0;
        for (let i = 3; i < d.length; i += 4) if (d[i]) n++;
        return n;
      });
      check(painted > 1000, 'radar painted (' + painted + ' pixels)');
      await screenshot(page, 'views-benchmarks.png');
      await closeChecked(page);
    });

    await test('status float and status page follow a fixed health report; unfreeze', async () => {
      // The route is in place before the page loads: the float asks on its
      // own timer, and a real answer in flight could land after a fixed one.
      const ctx = await browser.newContext({ acceptDownloads: true, viewport: { width: 1366, height: 900 }, locale: 'zh-CN' });
      // Waits end when their condition holds; the deadline only bounds a hang.
      ctx.setDefaultTimeout(PATIENCE);
      // Built per request, so "encoded 45 s ago" is counted from the answer;
      // the quarter minute to either side of the page's one-minute rule
      // covers a loaded machine's delay between the answer and its render.
      let report = () => healthReport({ system_mode: 'frozen', system_mode_description: '调节器已冻结' });
      await ctx.route('**/v1/health/system', (route) => route.fulfill({ json: report() }));
      const page = await openPage(browser, base, ctx);
      await openTab(page, 'system-status');
      await page.waitForFunction(() => document.getElementById('float-sys-mode').textContent === '已暂停');
      check(await page.$eval('#float-sys-mode', (e) => e.classList.contains('critical')), 'frozen is critical');
      check((await page.textContent('#float-quality-score')) === '标准档', '0.4 is 标准档');
      check((await page.textContent('#float-cache-status')) === '活跃 · 12次', 'encoded 45 s ago is active');
      check((await page.textContent('#float-ml-model')) === '基础检索', 'statistical encoder in plain words');
      await page.waitForSelector('#btn-unfreeze-regulator', { state: 'visible' });
      check((await page.textContent('#stat-crystallizations')) === '3' && (await page.textContent('#stat-syntheses')) === '5', 'statistics from dao_metrics');
      check((await page.textContent('#stat-decays')) === '2', 'expired count');
      await screenshot(page, 'views-system-status.png');
      report = () => healthReport({ system_mode: 'healthy', encoder: { mode: 'ml', model_name: 'bge', hidden_size: 512, total_encodings: 3, last_encoding_ms: Date.now() - 75000, quality_score: 0.39 } });
      await page.click('#btn-unfreeze-regulator');
      await page.waitForSelector('#btn-unfreeze-regulator', { state: 'hidden' });
      check((await page.textContent('#sys-mode-name')) === '正常运行', 'mode word after unfreeze');
      await page.evaluate(() => window.loadSysStatusFloat());
      check((await page.textContent('#float-quality-score')) === '基础档', '0.39 is 基础档');
      check((await page.textContent('#float-cache-status')) === '3次', 'encoded 75 s ago is not active');
      check((await page.textContent('#float-encoder-type')) === '语义向量 · 512维', 'ml encoder width');
      await ctx.unroute('**/v1/health/system');
      await page.route('**/v1/health/system', (route) => route.abort('connectionrefused'));
      await page.evaluate(() => window.loadSysStatusFloat());
      check((await page.textContent('#float-sys-mode')) === '不可用', 'down server shows 不可用');
      await closeChecked(page);
    });

    await test('embedding model view follows its Part on fixed answers', async () => {
      const page = await openPage(browser, base);
      await page.route('**/api/embedder/status', (route) => route.fulfill({ json: { status: 'ready', model_id: 'BAAI/bge-small-zh-v1.5' } }));
      await openTab(page, 'settings');
      await clickWhenFree(page, '[data-action="checkEmbedderStatus"]');
      // Opening the tab starts a check of its own, which can answer before or
      // after the click's and reset the view meanwhile: the text and the dot
      // are read together, in one wait.
      await page.waitForFunction(() => document.getElementById('embedder-status-text').textContent.includes('未启用语义编码') &&
        document.getElementById('embedder-status-dot').classList.contains('warning'));
      await page.evaluate(() => document.getElementById('embedder-section').scrollIntoView());
      await screenshot(page, 'views-settings-embedder.png');
      const before = await page.inputValue('#embedder-model');
      await page.click('[data-embedder="qwen3-0.6b"]');
      await waitToast(page, '暂不可用');
      check(await page.inputValue('#embedder-model') === before, 'unsupported card keeps the chosen id');
      await page.click('[data-embedder="minilm-l6"]');
      check(await page.inputValue('#embedder-model') === 'sentence-transformers/all-MiniLM-L6-v2', 'supported card chosen');
      await page.unroute('**/api/embedder/status');
      await page.route('**/api/embedder/status', (route) => route.fulfill({ json: { status: 'not_downloaded' } }));
      await clickWhenFree(page, '[data-action="checkEmbedderStatus"]');
      await page.waitForFunction(() => document.getElementById('embedder-status-text').textContent === '模型未下载');
      // A download that completes at the fifth status poll shows 40 % after the fourth.
      // The download is ready only once the test has seen its progress: the
      // page's own status loads may take some of the polls.
      let progressSeen = false;
      const downloads = [];
      await page.unroute('**/api/embedder/status');
      await page.route('**/api/embedder/status', (route) => {
        route.fulfill({ json: { status: progressSeen ? 'ready' : 'not_downloaded', model_id: 'sentence-transformers/all-MiniLM-L6-v2' } });
      });
      await page.route('**/api/embedder/download', (route) => { downloads.push(JSON.parse(route.request().postData())); route.fulfill({ json: { success: true, message: '已开始下载' } }); });
      await page.selectOption('#embedder-mirror', 'modelscope');
      await clickWhenFree(page, '[data-action="downloadEmbedderModel"]');
      await page.waitForFunction(() => parseInt(document.getElementById('embedder-download-percent').textContent, 10) >= 40, null, { timeout: PATIENCE });
      check(await page.isDisabled('[data-action="downloadEmbedderModel"]'), 'download button disabled while polling');
      progressSeen = true;
      await waitToast(page, '模型 sentence-transformers/all-MiniLM-L6-v2 下载完成！');
      check(downloads.length === 1 && downloads[0].model_id === 'sentence-transformers/all-MiniLM-L6-v2' && downloads[0].mirror === 'modelscope', 'download body: ' + JSON.stringify(downloads));
      check(!(await page.isDisabled('[data-action="downloadEmbedderModel"]')), 'download button enabled again');
      await page.route('**/api/embedder/test', (route) => route.fulfill({ json: { success: false, message: '镜像源超时' } }));
      await clickWhenFree(page, '[data-action="testEmbedderConnection"]');
      await waitToast(page, '镜像源不可达: 镜像源超时');
      check(await page.$$eval('#toast-container .toast-warning', (e) => e.some((x) => x.textContent.includes('镜像源不可达'))), 'warning, not error');
      await closeChecked(page);
    });

    await test('the wizard\'s detection ends in a final state; corrections apply at once', async () => {
      const page = await openPage(browser, base);
      await openTab(page, 'project-switch');
      await clickWhenFree(page, '[data-action="startFullSetup"]');
      await page.waitForFunction(() => {
        const t = document.getElementById('ai-tools-list').textContent;
        return t && !t.includes('正在扫描');
      }, null, { timeout: PATIENCE });
      await page.waitForTimeout(2000);
      await page.waitForFunction(() => !document.getElementById('ai-tools-list').textContent.includes('正在扫描'), null, { timeout: PATIENCE });
      const v = await page.textContent('#qvz-ai-tools-toolbar [data-role="last-scan-value"]');
      check(v !== '扫描中...' && v !== '加载中...', 'last-scan display settled: ' + v);
      await screenshot(page, 'views-project-switch.png');

      await page.route('**/api/tools/detect', (route) => route.fulfill({ json: { tools: [
        { name: 'Cursor', type: 'ide', installed: true, version: '0.42', path: '/usr/bin/cursor', shortcut_confirmed: false },
        { name: 'Claude Code', type: 'cli', installed: true, version: null, path: null, shortcut_confirmed: false },
        { name: 'Zed', type: 'ide', installed: false, version: null, path: null, shortcut_confirmed: false }] } }));
      await page.evaluate(() => window.simulateAiToolsScan());
      const rows = await page.$$eval('#ai-tools-list .ai-tool-item', (e) => e.map((x) => x.getAttribute('data-agent-id')));
      check(rows.join(',') === 'Cursor,Claude Code', 'installed tools listed: ' + rows);
      check((await page.textContent('#ai-tools-list')).includes('已自动配置 MCP'), 'guide badge');
      await page.click('.ai-tool-item[data-agent-id="Cursor"] [data-role="tool-gear-btn"]');
      await page.waitForSelector('.qvz-agent-gear-menu');
      check(await page.$eval('.qvz-agent-gear-menu .gear-menu-item-reset', (e) => e.getAttribute('data-disabled')) === '1', 'reset inert without a correction');
      await page.click('.qvz-agent-gear-menu-item >> text=这个工具我没在用');
      check(!(await page.isChecked('.ai-tool-item[data-agent-id="Cursor"] input[type="checkbox"]')), 'box unticked at once');
      check(await page.isVisible('.ai-tool-item[data-agent-id="Cursor"] [data-role="manual-badge"]'), 'manual badge shown');
      await waitToast(page, 'Cursor：已标记为未安装');
      await page.evaluate(() => window.simulateAiToolsScan());
      const rows2 = await page.$$eval('#ai-tools-list .ai-tool-item', (e) => e.map((x) => x.getAttribute('data-agent-id')));
      check(rows2.join(',') === 'Claude Code', 'corrected tool gone after the next detection: ' + rows2);

      await page.unroute('**/api/tools/detect');
      await page.route('**/api/tools/detect', (route) => route.fulfill({ status: 404, json: { error: 'x', message: '检测接口不可用' } }));
      await page.evaluate(() => window.simulateAiToolsScan());
      check((await page.textContent('#ai-tools-list')).includes('检测失败'), 'failure is a final state');
      check(await page.isVisible('#ai-tools-list [data-action="retryToolDetection"]'), 'retry offered');
      await closeChecked(page);
    });
  } finally {
    await browser.close();
    // Its shutdown still writes into the home folder removed below.
    const child = server.child;
    if (child.exitCode === null && child.signalCode === null) {
      const exited = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      const hung = setTimeout(() => child.kill('SIGKILL'), PATIENCE);
      await exited;
      clearTimeout(hung);
    }
  }
  if (failures) {
    console.error(failures + ' failed; server log: ' + path.join(server.home, 'server.log'));
    process.exit(1);
  }
  fs.rmSync(server.home, { recursive: true, force: true });
}

main().catch((err) => {
  console.error(err && err.stack ? err.stack : err);
  process.exit(1);
});
