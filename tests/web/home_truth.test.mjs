// The home's figures, the operator's panels and the refresh after a write,
// in headless Chromium against the real quillstack-server: in token mode a
// user of more than 500 memories beside another user sees their own counts
// everywhere, a panel that is the operator's says so once and is not asked
// again, no view shows a server code, and the empty store's quick start is
// followed by the figures on the same screen.
//
//   node home_truth.test.mjs <quillstack-server binary> <screenshot folder>
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { PATIENCE, startServer as startServerOf, api, recordToasts } from './server.mjs';

const SERVER_BIN = process.argv[2] ? path.resolve(process.argv[2]) : '';
const SHOT_DIR = process.argv[3] || tmpdir();
if (!SERVER_BIN) {
  console.error('usage: node home_truth.test.mjs <quillstack-server> [screenshot folder]');
  process.exit(2);
}
const CHROMIUM = process.env.QVZ_CHROMIUM || '/usr/bin/chromium';
const TOKEN = 'tok-' + Math.random().toString(36).slice(2) + '-home-truth';
const ALICE = 540;
const BOB = 3;
const TABS = ['dashboard', 'memory-search', 'association-center', 'system-status', 'trust-center', 'settings'];
// What a user must never read: the server's codes and bare statuses.
const RAW = /admin_only|token_required|forbidden|Forbidden|HTTP [45]\d\d|status of 40[13]|os error/;

const USER_TOKENS = {};
// `users` get tokens of their own: the page is then used as each user,
// while the shared token (the operator's) seeds the store.
async function startServer(env = {}, users = []) {
  const server = await startServerOf(SERVER_BIN, { env, users, prefix: 'qvz-web-home-' });
  Object.assign(USER_TOKENS, server.userTokens);
  return server;
}

// The caller's own figures as the API gives them.
async function countsOf(server, user) {
  const r = await api(server, 'POST', '/v1/memories/list', { limit: 1, counts: true, user_id: user }, TOKEN);
  assert.equal(r.status, 200, JSON.stringify(r.json));
  return r.json.counts;
}

let browser;
let tokenServer;

before(async () => {
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true });
  tokenServer = await startServer({ QVZ_API_TOKEN: TOKEN }, ['alice', 'bob']);
  // Alice: more than 500 memories over three kinds, two projects and a few
  // shared experiences; Bob: a handful of his own.
  const TYPES = ['fact', 'decision', 'preference'];
  // Texts far apart, so that the store keeps each write as a memory of its
  // own rather than folding near-duplicates together.
  const W = ['构建', '部署', '缓存', '索引', '日志', '端口', '测试', '迁移', '备份', '权限', '配置', '网络', '线程', '内存', '磁盘', '队列'];
  const words = (i) => {
    let s = '';
    let x = (i + 1) * 2654435761 >>> 0;
    for (let k = 0; k < 6; k++) { x = (x * 1103515245 + 12345) >>> 0; s += W[x % 16] + '-' + (x % 9973).toString(36) + ' '; }
    return s;
  };
  const writes = [];
  for (let i = 0; i < ALICE; i++) {
    writes.push({
      content: `alice 笔记 ${i}：${words(i)}`,
      memory_type: TYPES[i % 3], user_id: 'alice', project: i % 4 === 0 ? null : (i % 2 ? 'projA' : 'projB'),
      event_id: i % 9 === 0 ? 'ev-' + (i % 5) : null,
    });
  }
  for (let i = 0; i < BOB; i++) writes.push({ content: `bob 偏好 ${i}：${words(10_000 + i)}`, memory_type: 'preference', user_id: 'bob' });
  let next = 0;
  await Promise.all(Array.from({ length: 8 }, async () => {
    while (next < writes.length) {
      const w = writes[next++];
      const r = await api(tokenServer, 'POST', '/v1/memories/remember', w, TOKEN);
      assert.equal(r.status, 200, JSON.stringify(r.json));
    }
  }));
});
after(async () => {
  if (browser) await browser.close();
  if (tokenServer) await tokenServer.stop();
});

async function openPage(server, opts = {}) {
  const ctx = await browser.newContext({ viewport: opts.viewport || { width: 1280, height: 900 }, colorScheme: opts.colorScheme || 'light' });
  ctx.setDefaultTimeout(PATIENCE);
  const page = await ctx.newPage();
  const log = { responses: [], consoleErrors: [], pageErrors: [], toasts: [] };
  page.on('response', (r) => log.responses.push({ url: r.url(), method: r.request().method(), status: r.status() }));
  page.on('console', (m) => { if (m.type() === 'error') log.consoleErrors.push(m.text()); });
  page.on('pageerror', (e) => log.pageErrors.push(e.message));
  await page.addInitScript(recordToasts);
  await page.goto(server.base + '/dashboard');
  return { ctx, page, log };
}
// With a user's own token the dialog asks for the token alone.
async function logIn(page, user) {
  await page.waitForSelector('#api-token-input', { state: 'visible' });
  await page.fill('#api-token-input', USER_TOKENS[user]);
  await page.click('#confirm-modal-ok');
}
const grouped = (n) => String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
const activeText = (page) => page.evaluate(() => document.querySelector('.tab-content.active').innerText);
const shot = (page, name) => page.screenshot({ path: path.join(SHOT_DIR, name), fullPage: false });

// Waits for the home's figures to be drawn from the caller's counts.
async function homeFigures(page, total) {
  await page.waitForFunction((t) => new RegExp('存下\\s*' + t + '\\s*条记忆').test(document.getElementById('value-hero-sentence').textContent) &&
    !/暂时读不到/.test(document.getElementById('memory-type-bars-list').textContent), grouped(total));
  return page.evaluate(() => ({
    hero: document.getElementById('value-hero-sentence').textContent,
    kpis: [...document.querySelectorAll('#value-hero-content .vh-kpi')].map((k) => k.innerText),
    head: document.getElementById('home-association-project').textContent,
    bars: Object.fromEntries([...document.querySelectorAll('#memory-type-bars-list .bar-row')].map((r) => [r.dataset.type, r.querySelector('.bar-value').textContent])),
    projects: [...document.querySelectorAll('#memory-project-top-list .bar-row')].map((r) => [r.querySelector('.bar-label').textContent, r.querySelector('.bar-value').textContent]),
    layer: document.getElementById('memory-record-layer-body').innerText,
    growth: document.getElementById('memory-growth-added').textContent,
    welcome: document.getElementById('welcome-status').textContent,
    assets: document.getElementById('home-memory-assets')?.innerText || document.querySelector('#tab-dashboard').innerText,
  }));
}

test('token mode: every home figure is the caller\'s own count; operator panels say so once; no code in any view', { timeout: 6 * PATIENCE }, async () => {
  const counts = await countsOf(tokenServer, 'alice');
  const total = counts.total_memories;
  assert.ok(total > 500, 'alice holds ' + total);
  const { ctx, page, log } = await openPage(tokenServer);
  await logIn(page, 'alice');
  const f = await homeFigures(page, total);
  assert.match(f.head, new RegExp('^共 ' + grouped(total) + ' 条'));
  assert.match(f.kpis[0], new RegExp(grouped(total) + '[\\s\\S]*\\+' + grouped(counts.recent_added) + ' 近7天'));
  assert.equal(f.growth, grouped(counts.recent_added));
  for (const [type, n] of Object.entries({ fact: 0, decision: 0, preference: 0, code_context: 0, synthesis: 0, ...counts.by_type }))
    if (f.bars[type] !== undefined) assert.equal(f.bars[type], grouped(n), type);
  assert.match(f.kpis[2], new RegExp('^' + grouped(counts.by_type.synthesis || 0)));
  const projects = Object.entries(counts.by_project).filter(([k]) => k !== '_global_').sort((a, b) => b[1] - a[1]);
  assert.deepEqual(f.projects, projects.map(([k, n]) => [k, grouped(n)]));
  assert.match(f.layer, new RegExp(grouped(counts.record_layer.event_clusters) + ' 组'));
  assert.match(f.layer, new RegExp(grouped(counts.record_layer.with_event) + ' 条记忆带事件 ID'));
  await page.waitForFunction((t) => document.getElementById('welcome-status').textContent.includes('共 ' + t + ' 条记忆'), grouped(total));
  // No empty state beside a count.
  assert.doesNotMatch(await activeText(page), /还没有/);
  // The search count is the whole store's: the caller is told whose it is.
  assert.match(f.kpis[1], /仅本机管理员可查看/);
  await shot(page, 'home-truth-token-home-light.png');

  // Every tab twice: the operator's routes are asked at most once each and
  // no view shows a code.
  for (const round of [1, 2]) {
    for (const tab of TABS) {
      await page.evaluate((t) => window.switchTab(t), tab);
      await page.waitForFunction(() => window.pendingRequestCount === 0);
      await page.waitForTimeout(300);
      const text = await activeText(page);
      assert.doesNotMatch(text, RAW, `${tab} (round ${round})`);
      assert.doesNotMatch(text, /服务未启动/, tab);
      if (tab === 'dashboard') assert.doesNotMatch(text, /还没有/);
    }
  }
  await page.evaluate(() => { document.getElementById('home-advanced-details').open = true; });
  await page.waitForFunction(() => /仅本机管理员可查看/.test(document.getElementById('regulator-heartbeat-info').textContent) &&
    /仅管理员/.test(document.getElementById('association-dashboard-status').textContent));
  assert.doesNotMatch(await activeText(page), RAW);
  const refused = new Map();
  for (const r of log.responses.filter((r) => r.status === 403)) {
    const key = r.method + ' ' + new URL(r.url).pathname;
    refused.set(key, (refused.get(key) || 0) + 1);
  }
  assert.ok(refused.size > 0, 'the operator routes were asked once');
  assert.deepEqual([...refused].filter(([, n]) => n > 1), [], 'no operator route asked twice');
  const toasts = await page.evaluate(() => window.__toasts);
  assert.deepEqual(toasts.filter((t) => /失败|403|admin_only|服务未启动/.test(t)), []);
  assert.deepEqual(log.pageErrors, []);
  assert.deepEqual(log.consoleErrors.filter((e) => !/status of 40[13]/.test(e)), []);

  // The settings and the trust centre say in words whose they are.
  await page.evaluate(() => window.switchTab('settings'));
  await page.waitForFunction(() => document.querySelectorAll('#tab-settings .operator-only-note').length >= 2);
  await page.$eval('#embedder-section', (e) => e.scrollIntoView({ block: 'start' }));
  await shot(page, 'home-truth-token-settings-light.png');
  await page.evaluate(() => window.switchTab('trust-center'));
  await page.waitForFunction(() => /仅本机管理员可查看/.test(document.getElementById('audit-integrity-text').textContent));
  await page.$eval('#audit-integrity-text', (e) => e.scrollIntoView({ block: 'center' }));
  await shot(page, 'home-truth-token-trust-center-light.png');
  await ctx.close();

  // Another user of the same server sees only his own.
  const other = await openPage(tokenServer);
  await logIn(other.page, 'bob');
  const bob = await countsOf(tokenServer, 'bob');
  assert.equal(bob.total_memories, BOB);
  const g = await homeFigures(other.page, BOB);
  assert.match(g.head, new RegExp('^共 ' + BOB + ' 条'));
  assert.equal(g.bars.preference, String(BOB));
  assert.equal(g.bars.fact, '0');
  await other.ctx.close();
});

test('token mode screens: home, settings and trust centre in dark mode and at 375 px', { timeout: 4 * PATIENCE }, async () => {
  for (const [label, opts] of [['dark', { colorScheme: 'dark' }], ['375', { viewport: { width: 375, height: 812 } }], ['375-dark', { viewport: { width: 375, height: 812 }, colorScheme: 'dark' }]]) {
    const { ctx, page, log } = await openPage(tokenServer, opts);
    await logIn(page, 'alice');
    await homeFigures(page, (await countsOf(tokenServer, 'alice')).total_memories);
    await shot(page, `home-truth-token-home-${label}.png`);
    if (label.startsWith('375')) {
      // The status bar is one line, clear of the first card.
      const bar = await page.$eval('.status-bar', (e) => e.getBoundingClientRect().toJSON());
      assert.ok(bar.height <= 40, 'status bar height ' + bar.height);
    }
    for (const tab of ['settings', 'trust-center']) {
      await page.evaluate((t) => window.switchTab(t), tab);
      await page.waitForFunction(() => window.pendingRequestCount === 0);
      await page.waitForTimeout(300);
      assert.doesNotMatch(await activeText(page), RAW, `${tab} ${label}`);
      await page.$eval(tab === 'settings' ? '#embedder-section' : '#audit-integrity-text', (e) => e.scrollIntoView({ block: 'center' }));
      await shot(page, `home-truth-token-${tab}-${label}.png`);
    }
    assert.deepEqual(log.pageErrors, []);
    await ctx.close();
  }
});

test('an empty store: the quick start\'s write is followed by the welcome line, the figures and the list', { timeout: 4 * PATIENCE }, async () => {
  const empty = await startServer();
  try {
    const { ctx, page, log } = await openPage(empty);
    await page.waitForFunction(() => /记忆库还是空的/.test(document.getElementById('welcome-status').textContent));
    await page.waitForSelector('#quickstart-wizard', { state: 'visible' });
    await page.waitForFunction(() => /存下\s*0\s*条记忆/.test(document.getElementById('value-hero-sentence').textContent));
    await page.click('#wizard-step-2 button');
    await page.waitForFunction(() => /当前共 1 条记忆/.test(document.getElementById('wizard-step2-result').textContent));
    // The same screen follows its own write, without a reload.
    await page.waitForFunction(() => /共 1 条记忆/.test(document.getElementById('welcome-status').textContent) &&
      /存下\s*1\s*条记忆/.test(document.getElementById('value-hero-sentence').textContent) &&
      /C\+\+23/.test(document.getElementById('home-association-list').textContent));
    assert.match(await page.textContent('#home-association-project'), /^共 1 条/);
    assert.doesNotMatch(await page.textContent('#memory-type-bars-list'), /还没有/);
    // The walk is still on screen for its third step.
    assert.equal(await page.$eval('#quickstart-wizard', (e) => e.hidden), false);
    await page.click('#wizard-step-3 button');
    await page.waitForFunction(() => /检索(成功|完成)/.test(document.getElementById('wizard-step3-result').textContent));
    await shot(page, 'home-truth-empty-after-write.png');
    // The uptime is the server's, not the page's age.
    // The line is rewritten once a second, which a loaded machine delays:
    // wait for it to reach the server's uptime read before.
    const health = await api(empty, 'GET', '/health');
    await page.waitForFunction((serverUp) => {
      const up = document.getElementById('status-uptime').textContent;
      const m = up.match(/(\d+)分钟/);
      const seconds = (m ? Number(m[1]) * 60 : 0) + Number((up.match(/(\d+)秒/) || [0, 0])[1]);
      return up !== '--' && seconds + 2 >= serverUp;
    }, health.json.uptime_seconds);
    assert.deepEqual(log.pageErrors, []);
    await ctx.close();
  } finally {
    await empty.stop();
  }
});
