// The dashboard in headless Chromium against the real quillstack-server.
//
//   node dashboard.test.mjs <quillstack-server binary> <screenshot folder>
//
// Each server runs on a free loopback port with a private HOME and config
// folder. Routes of subsystems that are not built yet may be answered by
// request interception where a test needs every call to succeed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { freePort } from './server.mjs';

const SERVER_BIN = process.argv[2];
const SHOT_DIR = process.argv[3] || tmpdir();
if (!SERVER_BIN) {
  console.error('usage: node dashboard.test.mjs <quillstack-server> [screenshot folder]');
  process.exit(2);
}
const CHROMIUM = process.env.QVZ_CHROMIUM || '/usr/bin/chromium';
// How long a wait for the page or the server may take: long, for a loaded
// machine; each wait ends as soon as what it waits for is there.
const PATIENCE = 180_000;
// The test run's mark (see scripts/check_leftovers.sh) for the servers.
const RUN_MARK = process.env.KESTRIX_TEST_RUN ? { KESTRIX_TEST_RUN: process.env.KESTRIX_TEST_RUN } : {};

async function waitHealth(port, child, ms = PATIENCE) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (child.exitCode !== null || child.signalCode !== null) return false;
    try {
      const r = await fetch(`http://127.0.0.1:${port}/health`);
      if (r.ok) return true;
    } catch { /* not listening yet */ }
    await new Promise((r) => setTimeout(r, 50));
  }
  return false;
}

// A server with its own home; retried on another port if the port was taken.
async function startServer() {
  const home = mkdtempSync(path.join(tmpdir(), 'qvz-web-'));
  mkdirSync(path.join(home, 'proj'));
  for (let attempt = 0; attempt < 3; attempt++) {
    const port = await freePort();
    const child = spawn(SERVER_BIN, ['--src-dir', path.join(home, 'proj'), '--port', String(port)], {
      cwd: home,
      env: { PATH: '/usr/bin:/bin', HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'), HF_HOME: path.join(home, '.hf'), LANG: 'C.UTF-8', ...RUN_MARK },
      stdio: 'ignore',
    });
    if (await waitHealth(port, child)) {
      return {
        port, home, child, base: `http://127.0.0.1:${port}`,
        async stop() {
          if (child.exitCode === null && child.signalCode === null) {
            child.kill('SIGKILL');
            await new Promise((r) => child.once('exit', r));
          }
          rmSync(home, { recursive: true, force: true });
        },
      };
    }
    if (child.exitCode === null) child.kill('SIGKILL');
  }
  throw new Error('quillstack-server did not start');
}

async function api(server, method, p, body) {
  const r = await fetch(server.base + p, {
    method, headers: body ? { 'Content-Type': 'application/json' } : {}, body: body ? JSON.stringify(body) : undefined,
  });
  return { status: r.status, json: await r.json().catch(() => null) };
}

let browser;
let server;

before(async () => {
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true });
  server = await startServer();
});
after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

// A page with its problems collected: uncaught errors, policy violations,
// console errors.
async function openPage(opts = {}) {
  const ctx = await browser.newContext({ viewport: opts.viewport || { width: 1280, height: 900 }, colorScheme: opts.colorScheme || 'light' });
  // Waits end when their condition holds; the deadline only bounds a hang.
  ctx.setDefaultTimeout(PATIENCE);
  const page = await ctx.newPage();
  const problems = { pageErrors: [], csp: [], consoleErrors: [] };
  await page.addInitScript(() => {
    window.__cspViolations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__cspViolations.push(e.violatedDirective + ' ' + e.blockedURI));
  });
  page.on('pageerror', (e) => problems.pageErrors.push(e.message));
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    if (/Content Security Policy/i.test(m.text())) problems.csp.push(m.text());
    problems.consoleErrors.push(m.text());
  });
  if (opts.route) await opts.route(page);
  if (opts.clock) await page.clock.install();
  await page.goto((opts.base || server.base) + (opts.path || '/dashboard'));
  return { ctx, page, problems };
}

async function cspViolations(page) {
  return page.evaluate(() => window.__cspViolations || []);
}

const TABS = ['dashboard', 'memory-search', 'association-center', 'captain-log', 'trust-center', 'api-docs', 'benchmarks',
  'system-status', 'project-switch', 'settings'];

// Answers every API call that the server does not implement yet (501) with
// an empty success, so that the page sees only 2xx answers.
async function stubUnbuiltRoutes(page) {
  await page.route(/\/(v1|api)\//, async (route) => {
    try {
      const resp = await route.fetch();
      if (resp.status() === 501) {
        await route.fulfill({ status: 200, contentType: 'application/json', body: '{}' });
        return;
      }
      await route.fulfill({ response: resp });
    } catch {
      // The page was closed while this request was in flight.
    }
  });
}

test('loads and visits every tab without uncaught errors or policy violations', { timeout: 4 * PATIENCE }, async () => {
  const { ctx, page, problems } = await openPage();
  await page.waitForFunction(() => document.getElementById('status-text').textContent === '运行中');
  for (const t of TABS) {
    assert.notEqual(await page.evaluate((t) => window.switchTab(t), t), false, t);
    await page.waitForTimeout(300);
    assert.ok(await page.locator(`#tab-${t}.active`).count() === 1, t);
  }
  assert.deepEqual(problems.pageErrors, []);
  assert.deepEqual(problems.csp, []);
  assert.deepEqual(await cspViolations(page), []);
  // An inline script injected into the page is refused by the policy.
  await page.evaluate(() => {
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true';
    document.body.appendChild(s);
  });
  assert.equal(await page.evaluate(() => window.__inlineRan === true), false);
  await ctx.close();
});

test('no console error at all once every route the page calls answers 2xx', { timeout: 4 * PATIENCE }, async () => {
  const { ctx, page, problems } = await openPage({ route: stubUnbuiltRoutes });
  await page.waitForFunction(() => document.getElementById('status-text').textContent === '运行中');
  for (const t of TABS) {
    await page.evaluate((t) => window.switchTab(t), t);
    await page.waitForTimeout(400);
  }
  await page.evaluate(() => window.switchTab('dashboard'));
  await page.waitForTimeout(1500);
  assert.deepEqual(problems.consoleErrors, []);
  assert.deepEqual(problems.pageErrors, []);
  await ctx.close();
});

test('every data-action and data-input-action name is published; ids are unique; tabs and icons resolve', { timeout: 4 * PATIENCE }, async () => {
  const { ctx, page } = await openPage();
  await page.waitForLoadState('load');
  // The other tabs' markup waits as inert text until the home list is shown.
  await page.waitForFunction(() => !document.querySelector('.deferred-view'));
  const r = await page.evaluate(() => {
    const names = (attr) => [...new Set([...document.querySelectorAll(`[${attr}]`)].map((e) => e.getAttribute(attr)))];
    const ids = [...document.querySelectorAll('[id]')].map((e) => e.id);
    return {
      missing: [...names('data-action'), ...names('data-input-action')].filter((n) => typeof window[n] !== 'function'),
      actionCount: names('data-action').length,
      dupIds: ids.filter((id, i) => ids.indexOf(id) !== i),
      badTabs: names('data-tab').filter((t) => !document.getElementById('tab-' + t)),
      activePanels: document.querySelectorAll('.tab-content.active').length,
      icons: [...new Set([...document.querySelectorAll('img[src^="/assets/"]')].map((i) => i.getAttribute('src')))],
    };
  });
  assert.deepEqual(r.missing, []);
  assert.ok(r.actionCount >= 75, `only ${r.actionCount} action names`);
  assert.deepEqual(r.dupIds, []);
  assert.deepEqual(r.badTabs, []);
  assert.equal(r.activePanels, 1);
  for (const src of r.icons) assert.equal((await fetch(server.base + src)).status, 200, src);
  await ctx.close();
});

test('the icons and logos wait for the home list; once it is shown every one loads', { timeout: 4 * PATIENCE }, async () => {
  const icons = [];
  let asked, release;
  const recentAsked = new Promise((r) => { asked = r; });
  const held = new Promise((r) => { release = r; });
  const hold = async (page) => {
    page.on('request', (r) => { if (/^\/assets\/(icons|logo)\//.test(new URL(r.url()).pathname)) icons.push(r.url()); });
    await page.route(/\/v1\/memories\/recent/, async (route) => { asked(); await held; await route.continue(); });
    // A paused fake clock holds the start-up's time cap (an installed clock
    // alone still runs at real speed), so only the list can let the rest of
    // the page begin, however slowly the machine gets there.
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
  };
  const { ctx, page, problems } = await openPage({ route: hold });
  await recentAsked;
  await page.waitForFunction(() => document.readyState === 'complete', null, { polling: 100 });
  assert.deepEqual(icons, []);
  assert.ok(await page.evaluate(() => document.querySelectorAll('.nav-item img[data-deferred-src]').length) > 0);
  release();
  assert.ok(await untilFaked(page, () => !document.querySelector('img[data-deferred-src]'), 300));
  await page.waitForFunction(() => [...document.querySelectorAll('.nav-item img, .card-title-icon, .sidebar-logo, .navbar-logo-img')]
    .every((i) => i.complete && i.naturalWidth > 0), null, { polling: 100 });
  assert.ok(icons.some((u) => u.includes('/assets/logo/')));
  assert.deepEqual(problems.pageErrors, []);
  await ctx.close();
});

test('a tab opened before the home list is shown gets its whole view, live and bound', { timeout: 4 * PATIENCE }, async () => {
  let asked, release;
  const recentAsked = new Promise((r) => { asked = r; });
  const held = new Promise((r) => { release = r; });
  const hold = async (page) => {
    await page.route(/\/v1\/memories\/recent/, async (route) => { asked(); await held; await route.continue(); });
    // As above: only the list may let the start-up's deferred part run.
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
  };
  const { ctx, page, problems } = await openPage({ route: hold });
  try {
    await recentAsked;
    await page.waitForFunction(() => document.readyState === 'complete', null, { polling: 100 });
    assert.ok(await page.evaluate(() => document.querySelectorAll('.deferred-view').length) > 0);
    await page.click('.nav-item[data-tab="memory-search"]');
    assert.ok(await page.isVisible('#tab-memory-search #memory-list-summary'));
    // Every view went live at once, in its place, and its actions work.
    assert.equal(await page.evaluate(() => document.querySelectorAll('.deferred-view').length), 0);
    assert.equal(await page.evaluate(() => document.querySelector('#tab-settings').children.length > 0), true);
    await page.click('#tab-memory-search [data-action="openQuickAdd"]');
    assert.equal(await page.isVisible('#quick-add-modal'), true);
    assert.deepEqual(problems.pageErrors, []);
  } finally {
    release();
    await ctx.close();
  }
});

test('with the routes answering 501 each view shows its degraded state', { timeout: 4 * PATIENCE }, async () => {
  const down = async (page) => {
    await page.route(/\/v1\//, (route) => route.fulfill({
      status: 501, contentType: 'application/json', body: '{"error":"not_implemented","message":"未实现"}',
    }));
  };
  const { ctx, page, problems } = await openPage({ route: down });
  // Home: value card and current memories say they cannot read data.
  await page.waitForFunction(() => /暂时读不到数据/.test(document.getElementById('value-hero-sentence').textContent), null, { timeout: PATIENCE });
  await page.waitForFunction(() => document.getElementById('home-association-project').textContent === '暂时读不到数据');
  assert.match(await page.textContent('#memory-type-bars-list'), /暂时读不到构成数据/);
  assert.match(await page.textContent('#crystal-highlights-list'), /暂时读不到结晶成果/);
  assert.equal(await page.isVisible('#discovery-card'), false);
  await page.waitForFunction(() => !document.getElementById('dashboard-error').hidden);
  // The health server still answers, so the status bar stays running.
  await page.waitForFunction(() => document.getElementById('status-text').textContent === '运行中');
  // All memories: the list fails visibly.
  await page.evaluate(() => window.switchTab('memory-search'));
  await page.waitForFunction(() => /加载失败/.test(document.getElementById('memory-search-results').textContent));
  // Association centre: exploring and the records fail visibly.
  await page.evaluate(() => window.switchTab('association-center'));
  await page.fill('#association-query', '测试');
  await page.click('[data-action="startAssociationExplore"]');
  await page.waitForFunction(() => /联想失败/.test(document.getElementById('association-explore-status').textContent));
  await page.click('[data-association-view="records"]');
  await page.waitForFunction(() => /联想记录加载失败/.test(document.getElementById('association-records').textContent));
  assert.equal(await page.isVisible('#association-presets'), false);
  assert.deepEqual(problems.pageErrors, []);
  await ctx.close();
});

// Under a fake clock the page's timers run only when the test advances the
// clock, so conditions are polled from here between advances.
async function untilFaked(page, check, stepMs, tries = 40, arg = undefined) {
  for (let i = 0; i < tries; i++) {
    if (await page.evaluate(check, arg)) return true;
    await page.clock.runFor(stepMs);
    await new Promise((r) => setTimeout(r, 150));
  }
  return page.evaluate(check, arg);
}

test('status bar turns to running, then to the down banner when the server dies', { timeout: 4 * PATIENCE }, async () => {
  const own = await startServer();
  try {
    const { ctx, page } = await openPage({ base: own.base, clock: true });
    const statusText = () => document.getElementById('status-text').textContent;
    // Unreachable until the first answer: the banner shows at once.
    // The dashboard's own load may mark the bar running before the first
    // health answer has named the data folder; both must arrive.
    const dataDir = (await api(own, 'GET', '/health')).json.data_dir;
    assert.ok(await untilFaked(page, (dir) => document.getElementById('status-text').textContent === '运行中'
      && document.getElementById('status-data-dir').textContent === dir, 500, 40, dataDir));
    assert.equal(await page.isVisible('#sidecar-down-banner'), false);
    own.child.kill('SIGKILL');
    await new Promise((r) => own.child.once('exit', r));
    // Two failed checks 10 s apart make the server unreachable.
    assert.ok(await untilFaked(page, () => !document.getElementById('sidecar-down-banner').hidden, 5000));
    await page.clock.runFor(1000);
    assert.equal(await page.evaluate(statusText), '已停止 / 不可达');
    assert.match(await page.getAttribute('#status-dot', 'class'), /offline/);
    // Actions are marked unusable, the start button is not.
    assert.match(await page.getAttribute('[data-action="openQuickAdd"]', 'class'), /btn-disabled-api/);
    assert.doesNotMatch(await page.getAttribute('.banner-btn', 'class'), /btn-disabled-api/);
    // Outside the desktop "启动服务" asks the server rather than claiming it runs.
    // (a direct click: element stability checks need animation frames, which
    // the fake clock holds)
    await page.evaluate(() => document.querySelector('.banner-btn').click());
    assert.ok(await untilFaked(page, () => /quillstack-server/.test(document.getElementById('toast-container').textContent), 2000));
    assert.doesNotMatch(await page.textContent('#toast-container'), /已在运行中/);
    await ctx.close();
  } finally {
    await own.stop();
  }
});

test('quick add, list, detail and delete end to end; markup in a memory renders as text', { timeout: 4 * PATIENCE }, async () => {
  const { ctx, page, problems } = await openPage();
  await page.waitForFunction(() => document.getElementById('status-text').textContent === '运行中');
  const content = '端到端测试记忆 <img src=x id=injected> & "引号"';
  await page.click('#home-quick-add-btn');
  await page.waitForSelector('#quick-add-modal:not([hidden])');
  await page.fill('#quick-add-content', content);
  await page.fill('#quick-add-importance', '0');
  await page.fill('#quick-add-tags', 'a，b 、c');
  const req = page.waitForRequest((r) => r.url().endsWith('/v1/memories/remember'));
  await page.click('#quick-add-save-btn');
  const body = JSON.parse((await req).postData());
  assert.equal(body.importance, 5);
  assert.deepEqual(body.tags, ['a', 'b', 'c']);
  await page.waitForFunction(() => /记忆已保存/.test(document.getElementById('toast-container').textContent));
  assert.equal(await page.isVisible('#quick-add-modal'), false);

  await page.evaluate(() => window.switchTab('memory-search'));
  const card = page.locator('#memory-search-results .memory-card-item', { hasText: '端到端测试记忆' });
  await card.waitFor();
  assert.equal(await page.locator('#injected').count(), 0);
  assert.match(await card.textContent(), /<img src=x id=injected> & "引号"/);
  await card.click();
  await page.waitForSelector('#memory-detail-panel.open');
  assert.match(await page.textContent('#memory-detail-content .md-content'), /<img src=x id=injected>/);
  assert.equal(await page.locator('#injected').count(), 0);

  await page.click('#memory-detail-content [data-action="forgetMemory"]');
  await page.waitForSelector('#confirm-modal:not([hidden])');
  assert.equal(await page.textContent('#confirm-modal-title'), '永久删除');
  await page.click('[data-autotest="confirm-ok"]');
  await page.waitForFunction(() => /记忆已删除/.test(document.getElementById('toast-container').textContent));
  assert.equal(await page.isVisible('#memory-detail-panel.open'), false);
  await page.waitForFunction(() => !/端到端测试记忆/.test(document.getElementById('memory-search-results').textContent), null, { timeout: PATIENCE });
  const list = await api(server, 'POST', '/v1/memories/list', { limit: 100 });
  assert.equal(list.json.memories.filter((m) => m.content === content).length, 0);
  assert.deepEqual(problems.pageErrors, []);
  await ctx.close();
});

test('a memory opens with its full text and fields from every entry point; an unknown id says so', { timeout: 4 * PATIENCE }, async () => {
  const full = '入口测试：部署流程先跑迁移脚本，再滚动重启服务。' + '细节说明'.repeat(80) + '（结尾标记）';
  const made = await api(server, 'POST', '/v1/memories/remember', { content: full, memory_type: 'decision', importance: 9, tags: ['入口测试', 'deploy'] });
  assert.equal(made.status, 200);
  const id = String(made.json.memory_id || made.json.id);
  const { ctx, page, problems } = await openPage({
    route: async (p) => {
      // The server suggests memories only after days without a look: the
      // suggestion and the association answers name this memory and an
      // unknown one.
      await p.route('**/v1/discovery/check', (r) => r.fulfill({ json: { shown_today: 1, daily_cap: 3, candidates: [
        { memory_id: id, content_preview: '入口测试：部署流程…', relevance_score: 0.8, days_since_last_access: 12 },
        { memory_id: 'no-such-memory', content_preview: '已删除的记忆', relevance_score: 0.5, days_since_last_access: 40 }] } }));
      await p.route('**/v1/associations/explore', (r) => r.fulfill({ json: {
        nodes: [{ id, content: '入口测试：部署流程…', depth: 0, source: 'semantic' }], edges: [] } }));
    },
  });
  await page.waitForFunction(() => document.getElementById('status-text').textContent === '运行中');
  const detailShows = async (entry, why = false) => {
    await page.waitForSelector('#memory-detail-panel.open');
    await page.waitForFunction((t) => document.querySelector('#memory-detail-content .md-content')?.textContent === t, full, { timeout: PATIENCE });
    assert.equal(await page.isVisible('#tab-memory-search'), true, entry + ': the tab showing the detail is on screen');
    const meta = await page.textContent('#memory-detail-content .md-meta');
    assert.match(meta, /入口测试, deploy/, entry + ': tags');
    assert.match(meta, /9\/10/, entry + ': importance');
    assert.equal((await page.textContent('#memory-detail-content')).includes('为什么联想这条'), why, entry + ': why a search found it');
    await page.screenshot({ path: path.join(SHOT_DIR, `memory-detail-from-${entry}.png`) });
    await page.evaluate(() => window.closeMemoryDetail());
  };

  await page.evaluate(() => window.switchTab('memory-search'));
  await page.locator(`#memory-search-results [data-memory-id="${id}"]`).click();
  await detailShows('list');

  await page.fill('#memory-search-input', '迁移脚本');
  // A hit of the search (it names its paths), not the list card before it.
  await page.locator(`#memory-search-results [data-memory-id="${id}"]:has([title^="联想路径"])`).click();
  await detailShows('search', true);

  await page.evaluate(() => window.switchTab('dashboard'));
  await page.locator(`#home-association-list [data-memory-id="${id}"]`).click();
  await detailShows('home');

  await page.evaluate(() => window.switchTab('dashboard'));
  await page.evaluate(() => window.loadDiscovery());
  await page.locator(`#discovery-list [data-action="openDiscoveryMemory"][data-arg="${id}"]`).click();
  await detailShows('suggestion');

  await page.evaluate(() => window.switchTab('association-center'));
  await page.fill('#association-query', '部署');
  await page.evaluate(() => window.startAssociationExplore());
  await page.locator(`#association-story [data-action="openMemoryDetail"][data-memory-id="${id}"]`).click();
  await detailShows('association');

  // A double click on 永久删除 asks once and keeps asking.
  await page.evaluate((i) => window.openMemoryDetail(i), id);
  await page.waitForSelector('#memory-detail-panel.open');
  await page.dblclick('#memory-detail-content [data-action="forgetMemory"]');
  await page.waitForSelector('#confirm-modal:not([hidden])');
  await page.waitForTimeout(300);
  assert.equal(await page.isVisible('#confirm-modal'), true, 'the confirmation survives the second click');
  await page.click('#confirm-modal-cancel');
  await page.evaluate(() => window.closeMemoryDetail());

  await page.evaluate(() => window.switchTab('dashboard'));
  await page.evaluate(() => window.loadDiscovery());
  // The tab's own load of the suggestions can land after the toggle, or
  // after the entry was found, and fold the list again: the list is
  // unfolded and the entry clicked until the page answers.
  await page.waitForFunction(() => {
    if (/记忆详情加载失败：数据不存在/.test(document.getElementById('toast-container').textContent)) return true;
    const entry = document.querySelector('#discovery-list [data-action="openDiscoveryMemory"][data-arg="no-such-memory"]');
    if (entry) {
      entry.click();
      return false;
    }
    const toggle = document.getElementById('discovery-toggle');
    if (toggle && !toggle.hidden && toggle.textContent.startsWith('展开')) toggle.click();
    return false;
  }, null, { timeout: PATIENCE, polling: 1000 });
  assert.equal(await page.isVisible('#memory-detail-panel.open'), false);
  assert.equal(await page.isVisible('#tab-dashboard'), true, 'an unknown memory leaves the page where it was');
  assert.deepEqual(problems.pageErrors, []);
  await ctx.close();
});

test('the documentation names the address the page talks to', { timeout: 4 * PATIENCE }, async () => {
  const { ctx, page } = await openPage();
  await page.evaluate(() => window.switchTab('api-docs'));
  await page.waitForFunction((b) => document.getElementById('api-base-display').textContent === b, server.base);
  await page.locator('#api-base-display').scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(SHOT_DIR, 'api-docs-base.png') });
  await ctx.close();
});

test('one search per burst of typing, and clearing the box lists again', { timeout: 4 * PATIENCE }, async () => {
  await api(server, 'POST', '/v1/memories/remember', { content: '搜索节流测试 Rust 服务', memory_type: 'fact' });
  const { ctx, page } = await openPage();
  await page.evaluate(() => window.switchTab('memory-search'));
  await page.waitForFunction(() => /共 \d+ 条/.test(document.getElementById('memory-list-summary').textContent));
  // A busy or timed-out answer is retried by the page with the same body: a
  // retry is not a second search, so requests are counted less the refusals
  // that led to them, and the wait is for the answer that succeeded.
  const isSearch = (r) => r.url().endsWith('/v1/memories/enrich');
  const isList = (r) => r.url().endsWith('/v1/memories/list') && /"limit":2000/.test(r.postData() || '');
  let searches = 0;
  let lists = 0;
  page.on('request', (r) => {
    if (isSearch(r)) searches++;
    if (isList(r)) lists++;
  });
  page.on('response', (r) => {
    if (r.ok()) return;
    if (isSearch(r.request())) searches--;
    if (isList(r.request())) lists--;
  });
  const answered = page.waitForResponse((r) => isSearch(r.request()) && r.ok(), { timeout: PATIENCE });
  // Five input events in one burst. They are sent in one task: spaced by
  // timers, a loaded machine can stretch the gaps past the debounce.
  await page.evaluate(() => {
    const input = document.getElementById('memory-search-input');
    for (const ch of ['R', 'u', 's', 't', '服']) {
      input.value += ch;
      input.dispatchEvent(new Event('input', { bubbles: true }));
    }
  });
  await answered;
  await page.waitForTimeout(600);
  assert.equal(searches, 1);
  const listed = page.waitForResponse((r) => isList(r.request()) && r.ok(), { timeout: PATIENCE });
  // Cleared and announced twice in one task, for the same reason as above.
  await page.evaluate(() => {
    const input = document.getElementById('memory-search-input');
    input.value = '';
    input.dispatchEvent(new Event('input', { bubbles: true }));
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await listed;
  await page.waitForTimeout(800);
  assert.equal(lists, 1);
  await ctx.close();
});

test('helpers: formatting, escaping, labels, error texts', { timeout: 4 * PATIENCE }, async () => {
  const { ctx, page } = await openPage({ route: stubUnbuiltRoutes });
  await page.waitForLoadState('load');
  const cases = [
    ['pct', [0.1234], '12.3%'], ['pct', [null], '--'], ['pct', ['x'], '--'],
    ['num', [1234567], '1,234,567'], ['num', [NaN], '--'],
    ['formatUptime', [59], '59秒'], ['formatUptime', [61], '1分钟 1秒'], ['formatUptime', [3661], '1小时 1分钟'],
    ['formatUptime', [90061], '1天 1小时'],
    ['htmlescape', ['<a href="x">\'&'], '&lt;a href=&quot;x&quot;&gt;&#39;&amp;'], ['htmlescape', [null], ''],
    ['truncateText', ['abcdef', 3], 'abc…'], ['truncateText', ['abc', 3], 'abc'],
    ['sanitizeMemoryType', ['code_context'], 'code_context'], ['sanitizeMemoryType', ['<b>'], 'b'], ['sanitizeMemoryType', ['<>'], 'unknown'],
    ['shortIdLabel', ['1234567890abc', ''], '12345678…'], ['shortIdLabel', ['', '  预览  '], '预览'], ['shortIdLabel', ['', ''], '查询起点'],
    ['memoryTypeLabel', ['code_context'], '代码'], ['memoryTypeLabel', ['whatever'], '其他'],
    ['statusBadge', ['frozen'], '<span class="badge critical">已暂停</span>'],
    ['statusBadge', ['<x>'], '<span class="badge info">&lt;x&gt;</span>'],
    ['humanizeErrorDetail', ['LOCK_BUSY now'], '记忆系统正在后台合成，请稍后重试'],
    ['humanizeErrorDetail', ['invalid args: Provider'], '模型提供方（provider）配置无效，请检查 LLM 设置'],
    ['humanizeErrorDetail', ['写入锁被占用'], '记忆库正被其他 QVZ 窗口写入，请稍候重试'],
    ['humanizeErrorDetail', ['plain text'], 'plain text'],
  ];
  for (const [fn, args, want] of cases) {
    const got = await page.evaluate(([fn, args]) => window[fn](...args), [fn, args]);
    assert.equal(got, want, `${fn}(${JSON.stringify(args)})`);
  }
  // handleHttpError: the disk rule fires only on disk-full signals.
  const errs = [
    [400, '{"error":"ENOSPC: write failed"}', 'cancel', '磁盘空间不足', '磁盘空间不足，请清理磁盘后重试'],
    [400, '{"error":"quota exceeded"}', 'cancel', 'quota exceeded', 'X失败：quota exceeded'],
    [400, '{"error":"key space exhausted"}', 'cancel', 'key space exhausted', 'X失败：key space exhausted'],
    // Token mode: the token dialog answers 401 before this; no toast per refused call.
    [401, '{"error":"unauthorized"}', 'cancel', 'unauthorized', null],
    [403, '{"error":"admin_only"}', 'cancel', 'admin_only', null],
    [408, 'late', 'cancel', 'search_cancelled', null],
    [429, '{}', 'cancel', '{}', 'X失败：请求过于频繁，请等待 5s 后重试'],
    [418, '', 'cancel', 'HTTP 418', 'X失败：HTTP 418'],
  ];
  for (const [status, body, action, detail, toast] of errs) {
    const r = await page.evaluate(async ([status, body]) => {
      document.getElementById('toast-container').innerHTML = '';
      window._recentToastMessages.clear();
      const res = await window.handleHttpError(new Response(body, { status }), 'X');
      return { ...res, toasts: [...document.querySelectorAll('#toast-container .toast')].map((t) => t.textContent) };
    }, [status, body]);
    assert.equal(r.action, action, `${status} ${body}`);
    assert.equal(r.errorDetail, detail, `${status} ${body}`);
    assert.deepEqual(r.toasts, toast ? [toast] : [], `${status} ${body}`);
  }
  // A detail of 500 characters is cut to 200 and "...".
  const long = await page.evaluate(async () => (await window.handleHttpError(new Response('y'.repeat(500), { status: 400 }), 'X')).errorDetail);
  assert.equal(long, 'y'.repeat(200) + '...');
  // Two 503 answers of one context within 30 s show one toast; Retry-After is clamped.
  const busy = await page.evaluate(async () => {
    document.getElementById('toast-container').innerHTML = '';
    await window.handleHttpError(new Response('{"error":"search_busy"}', { status: 503 }), 'Y');
    await window.handleHttpError(new Response('{"error":"search_busy"}', { status: 503 }), 'Y');
    const ra = await window.handleHttpError(new Response('{}', { status: 429, headers: { 'Retry-After': '100' } }), 'Z');
    return { toasts: [...document.querySelectorAll('#toast-container .toast')].map((t) => t.textContent), ra: ra.action };
  });
  assert.deepEqual(busy.toasts, ['上一次搜索还没结束，请稍候再试', 'Z失败：请求过于频繁，请等待 30s 后重试']);
  await ctx.close();
});

test('toast limits and de-duplication', { timeout: 4 * PATIENCE }, async () => {
  const { ctx, page } = await openPage({ route: stubUnbuiltRoutes });
  await page.waitForLoadState('load');
  const run = (steps) => page.evaluate((steps) => {
    const c = document.getElementById('toast-container');
    c.innerHTML = '';
    window._recentToastMessages.clear();
    for (const s of steps) {
      if (s.start) window.markOperationStart(s.start);
      else window.showToast(s.msg, s.type, 60000, s.op);
    }
    return [...c.querySelectorAll('.toast:not(.toast-leaving)')].map((t) => t.className.replace('toast ', '') + ':' + t.textContent);
  }, steps);
  const cases = [
    ['same message twice is shown once', [{ msg: 'a', type: 'info' }, { msg: 'a', type: 'info' }], ['toast-info:a']],
    ['type is part of the key', [{ msg: 'a', type: 'success' }, { msg: 'a', type: 'error' }], ['toast-success:a', 'toast-error:a']],
    ['operation key is part of the key', [{ msg: 'a', type: 'info', op: 'p' }, { msg: 'a', type: 'info', op: 'q' }], ['toast-info:a', 'toast-info:a']],
    ['a fourth info toast is dropped', [1, 2, 3, 4].map((i) => ({ msg: 'i' + i, type: 'info' })), ['toast-info:i1', 'toast-info:i2', 'toast-info:i3']],
    ['an error pushes out the oldest non-error', [1, 2, 3].map((i) => ({ msg: 'i' + i, type: 'info' })).concat([{ msg: 'e', type: 'error' }]),
      ['toast-info:i2', 'toast-info:i3', 'toast-error:e']],
    ['a fourth error replaces the oldest error', [1, 2, 3, 4].map((i) => ({ msg: 'e' + i, type: 'error' })), ['toast-error:e2', 'toast-error:e3', 'toast-error:e4']],
    ['generation 1 survives the first start and leaves at the second',
      [{ msg: 'old', type: 'info', op: 'memory-correct' }, { start: 'memory-correct' }], ['toast-info:old']],
    ['a later start removes older toasts of the operation',
      [{ msg: 'old', type: 'info', op: 'k' }, { start: 'k' }, { start: 'k' }, { msg: 'new', type: 'info', op: 'k' }], ['toast-info:new']],
  ];
  for (const [name, steps, want] of cases) assert.deepEqual(await run(steps), want, name);
  // A dropped toast is not recorded: asked again once a slot is free, it shows.
  const again = await page.evaluate(async () => {
    const c = document.getElementById('toast-container');
    c.innerHTML = '';
    window._recentToastMessages.clear();
    for (const m of ['x1', 'x2', 'x3']) window.showToast(m, 'info', 100);
    window.showToast('late', 'info', 60000);
    await new Promise((r) => setTimeout(r, 400));
    window.showToast('late', 'info', 60000);
    return [...c.querySelectorAll('.toast:not(.toast-leaving)')].map((t) => t.textContent);
  });
  assert.deepEqual(again, ['late']);
  await ctx.close();
});

test('dialog queue: at most five waiting, one on screen, every promise settled', { timeout: 4 * PATIENCE }, async () => {
  const { ctx, page } = await openPage({ route: stubUnbuiltRoutes });
  await page.waitForLoadState('load');
  const queued = await page.evaluate(async () => {
    const ps = [];
    for (let i = 0; i < 7; i++) ps.push(window.showConfirm('q' + i, 't', 0));
    const waiting = window.__getConfirmQueueLength();
    const seventh = await Promise.race([ps[6], new Promise((r) => setTimeout(() => r('pending'), 100))]);
    window.__ps = ps;
    return { waiting, seventh, shown: document.getElementById('confirm-modal-message').textContent };
  });
  assert.deepEqual(queued, { waiting: 5, seventh: false, shown: 'q0' });
  // Answer the six on screen in turn: OK, then Escape, alternating.
  for (let i = 0; i < 6; i++) {
    await page.waitForFunction((i) => !document.getElementById('confirm-modal').hidden && document.getElementById('confirm-modal-message').textContent === 'q' + i, i);
    if (i % 2 === 0) await page.click('#confirm-modal-ok');
    else await page.keyboard.press('Escape');
  }
  const answers = await page.evaluate(() => Promise.all(window.__ps.slice(0, 6)));
  assert.deepEqual(answers, [true, false, true, false, true, false]);
  // A prompt asked while a confirmation is on screen comes after it.
  const order = page.evaluate(async () => {
    const c = window.showConfirm('first', 't', 0);
    const p = window.showPrompt('second', 'p', 'dflt');
    return [await c, await p];
  });
  await page.waitForFunction(() => document.getElementById('confirm-modal-message').textContent === 'first');
  await page.click('#confirm-modal-ok');
  await page.waitForSelector('#confirm-modal-message input');
  assert.equal(await page.inputValue('#confirm-modal-message input'), 'dflt');
  await page.fill('#confirm-modal-message input', ' typed ');
  await page.keyboard.press('Enter');
  assert.deepEqual(await order, [true, ' typed ']);
  // The info panel is separate from the confirmation dialog.
  const info = page.evaluate(() => window.showInfoModal('标题', '第一行\n<b>不是标记</b>'));
  await page.waitForSelector('#info-panel:not([hidden])');
  assert.equal(await page.textContent('#info-panel-message'), '第一行\n<b>不是标记</b>');
  await page.click('[data-autotest="info-panel-close"]');
  await info;
  // Field checks: API key of 9 characters, then one more.
  const v = await page.evaluate(() => {
    const input = document.getElementById('llm-api-key');
    input.value = '123456789';
    input.dispatchEvent(new Event('blur'));
    const msg = input.parentNode.querySelector('.input-error-msg');
    const before = msg && msg.textContent;
    input.value = '1234567890';
    input.dispatchEvent(new Event('input'));
    const endpoint = document.getElementById('llm-endpoint');
    endpoint.value = '';
    const emptyOk = window.validateInput(endpoint, { url: true, allowEmpty: true, label: 'API URL' });
    endpoint.value = 'abc';
    const abcOk = window.validateInput(endpoint, { url: true, allowEmpty: true, label: 'API URL' });
    return { before, after: !!input.parentNode.querySelector('.input-error-msg'), emptyOk, abcOk };
  });
  assert.deepEqual(v, { before: 'API Key长度不足（最少 10 字符）', after: false, emptyOk: true, abcOk: false });
  await ctx.close();
});

test('action dispatch: arguments, in-flight lock, repeated binding', { timeout: 4 * PATIENCE }, async () => {
  const { ctx, page } = await openPage({ route: stubUnbuiltRoutes });
  await page.waitForLoadState('load');
  const r = await page.evaluate(async () => {
    const calls = [];
    window.__probe = (a) => { calls.push(a); };
    const host = document.createElement('div');
    host.innerHTML = '<button id="p1" data-action="__probe" data-arg="2"></button><button id="p2" data-action="__probe" data-arg="007"></button>' +
      '<button id="p3" data-action="__probe" data-arg="a7"></button><button id="p4" data-action="__probe" data-arg="x" data-memory-id="m"></button>';
    document.body.appendChild(host);
    window.bindAllActions();
    window.bindAllActions();
    for (const id of ['p1', 'p2', 'p3', 'p4']) document.getElementById(id).click();
    document.getElementById('p1').click();
    await new Promise((r) => setTimeout(r, 600));
    document.getElementById('p1').click();
    host.remove();
    return calls;
  });
  assert.deepEqual(r, [2, 7, 'a7', 'x', 2]);
  await ctx.close();
});

test('desktop bridge outside the desktop and in frame mode', { timeout: 4 * PATIENCE }, async () => {
  const plain = await openPage({ route: stubUnbuiltRoutes });
  await plain.page.waitForLoadState('load');
  const msg = await plain.page.evaluate(() => window.postMessageToParent('qvz-list-projects', {}).then(() => 'resolved', (e) => e.message));
  assert.equal(msg, '当前非桌面端嵌入模式，无法调用此功能');
  await plain.ctx.close();
  // Framed mode: requests go only to the desktop's origin (Chromium cannot
  // even address a custom-scheme origin, so the post fails at once), and a
  // reply from anywhere else never settles a request.
  const framed = await openPage({ route: stubUnbuiltRoutes, path: '/dashboard?embedded=qvz-desktop' });
  await framed.page.waitForLoadState('load');
  const r = await framed.page.evaluate(async () => {
    const p = window.postMessageToParent('qvz-list-projects', {}, 400).then(() => 'resolved', (e) => e.message);
    for (let id = 1; id <= 3; id++) window.postMessage({ type: 'qvz-list-projects:reply', reqId: id, success: true }, '*');
    return p;
  });
  assert.notEqual(r, 'resolved');
  assert.match(r, /^(请求超时，请稍后重试|发送请求失败: .*)$/);
  await framed.ctx.close();
});

test('screenshots at 1280 and 375 px, light and dark', { timeout: 4 * PATIENCE }, async () => {
  await api(server, 'POST', '/v1/memories/remember', { content: '项目约定：所有接口返回统一的错误体 {error, message}', memory_type: 'decision', importance: 8 });
  await api(server, 'POST', '/v1/memories/remember', { content: '偏好：代码评审时先看测试', memory_type: 'preference', importance: 6, project: 'demo' });
  const shots = [];
  for (const width of [1280, 375]) {
    for (const scheme of ['light', 'dark']) {
      const { ctx, page } = await openPage({ viewport: { width, height: 900 }, colorScheme: scheme, route: stubUnbuiltRoutes });
      await page.waitForFunction(() => document.getElementById('status-text').textContent === '运行中');
      await page.waitForTimeout(1500);
      for (const tab of ['dashboard', 'memory-search']) {
        await page.evaluate((t) => window.switchTab(t), tab);
        await page.waitForTimeout(800);
        const file = path.join(SHOT_DIR, `dashboard-${tab}-${width}-${scheme}.png`);
        await page.screenshot({ path: file });
        shots.push(file);
      }
      await ctx.close();
    }
  }
  for (const f of shots) console.log('screenshot: ' + f);
});
