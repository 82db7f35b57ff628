// The dashboard as a user meets it, in headless Chromium against the real
// quillstack-server: token mode from a fresh tab, every entry that looks
// clickable opening its memory by mouse and by keyboard, one outcome per
// save, the empty store's first steps and the small things a user sees.
//
//   node user_paths.test.mjs <quillstack-server binary> <screenshot folder>
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { PATIENCE, startServer as startServerOf, api, recordToasts } from './server.mjs';

const SERVER_BIN = process.argv[2] ? path.resolve(process.argv[2]) : '';
const SHOT_DIR = process.argv[3] || tmpdir();
if (!SERVER_BIN) {
  console.error('usage: node user_paths.test.mjs <quillstack-server> [screenshot folder]');
  process.exit(2);
}
const CHROMIUM = process.env.QVZ_CHROMIUM || '/usr/bin/chromium';
const TOKEN = 'tok-' + Math.random().toString(36).slice(2) + '-user-paths';

// A server with its own home, every background cycle on; `users` get
// tokens of their own.
const startServer = (env = {}, users = [], files = {}) => startServerOf(SERVER_BIN, { env, users, files, prefix: 'qvz-web-user-' });
async function remember(server, body, token) {
  const r = await api(server, 'POST', '/v1/memories/remember', { memory_type: 'fact', ...body }, token);
  assert.equal(r.status, 200, JSON.stringify(r.json));
  return r.json.memory_id;
}

let browser;
let plain;   // a server without a token, with a small graph of memories
let tokenServer;
const ids = {};

before(async () => {
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true });
  [plain, tokenServer] = await Promise.all([startServer(), startServer({ QVZ_API_TOKEN: TOKEN }, ['alice'])]);
  // A and B share an experience, B and C an entity: from A, B is a direct
  // association and C an indirect one. S is a crystallised memory.
  ids.A = await remember(plain, { content: '部署脚本在 deploy.sh 里', event_id: 'ev-1' });
  ids.B = await remember(plain, { content: '部署前要先跑迁移', event_id: 'ev-1', entities: [{ name: 'migrator' }] });
  ids.C = await remember(plain, { content: 'migrator 工具读取 schema 目录', entities: [{ name: 'migrator' }] });
  for (let i = 0; i < 6; i++) await remember(plain, { content: `别的事情 ${i}：日志轮转的配置` });
  ids.S = await remember(plain, { content: '结晶：部署流程是先迁移再运行 deploy.sh', memory_type: 'synthesis' });
  for (const c of ['alice 的记忆：构建用 ninja', 'alice 的记忆：测试用 ctest', 'alice 的记忆：部署走 deploy.sh']) {
    await remember(tokenServer, { content: c, user_id: 'alice' }, TOKEN);
  }
  await remember(tokenServer, { content: 'bob 的记忆：发布走灰度', user_id: 'bob' }, TOKEN);
});
after(async () => {
  if (browser) await browser.close();
  await Promise.all([plain && plain.stop(), tokenServer && tokenServer.stop()]);
});

// A page with what it did recorded: requests (with their headers),
// answers, console errors and uncaught errors, each with its time.
async function openPage(server, opts = {}) {
  const ctx = opts.ctx || await browser.newContext({ viewport: opts.viewport || { width: 1280, height: 900 }, colorScheme: opts.colorScheme || 'light' });
  ctx.setDefaultTimeout(PATIENCE);
  const page = await ctx.newPage();
  const log = { requests: [], responses: [], consoleErrors: [], pageErrors: [] };
  page.on('request', (r) => log.requests.push({ at: Date.now(), url: r.url(), method: r.method(), headers: r.headers(), body: r.postData() || '' }));
  page.on('response', (r) => log.responses.push({ at: Date.now(), url: r.url(), status: r.status() }));
  page.on('console', (m) => {
    if (process.env.QVZ_WEB_VERBOSE) console.log('# console', m.type(), m.text());
    if (m.type() === 'error') log.consoleErrors.push({ at: Date.now(), text: m.text() });
  });
  page.on('pageerror', (e) => log.pageErrors.push(e.message));
  await page.addInitScript(recordToasts);
  if (opts.init) await page.addInitScript(opts.init, opts.initArg);
  if (opts.route) await opts.route(page);
  await page.goto(server.base + '/dashboard');
  return { ctx, page, log };
}
// What a user must never read: the page's and the server's codes and bare
// statuses.
const RAW_CODE = /token_required|admin_only|user_mismatch|user_required|scope_required|unauthorized|forbidden|HTTP [45]\d\d|status of 40[13]/i;
const apiPath = (u) => /^\/(v1|api)\/|^\/mcp$/.test(new URL(u).pathname);
const shot = (page, name) => page.screenshot({ path: path.join(SHOT_DIR, name), fullPage: false });

// The token first; the dialog asks for the user only when the server says
// the token is the operator's.
async function answerTokenDialog(page, token, user) {
  await page.waitForSelector('#api-token-input', { state: 'visible' });
  await page.fill('#api-token-input', token);
  await page.click('#confirm-modal-ok');
  if (!user) return;
  await page.waitForFunction(() => {
    const input = document.getElementById('api-token-user-input');
    return !input || !input.closest('label').hidden || /不正确/.test(document.getElementById('api-token-error')?.textContent || '');
  });
  if (await page.isVisible('#api-token-user-input')) {
    await page.fill('#api-token-user-input', user);
    await page.click('#confirm-modal-ok');
  }
}
async function visitTabs(page, tabs) {
  for (const t of tabs) await page.evaluate((t) => window.switchTab(t), t);
}

test('token mode: a user token alone is asked once, then every view shows that user\'s memories with no 401', { timeout: 4 * PATIENCE }, async () => {
  const ALICE = tokenServer.userTokens.alice;
  const { ctx, page, log } = await openPage(tokenServer);
  await page.evaluate(() => {
    window.__tokenDialogs = 0;
    new MutationObserver(() => { if (document.getElementById('api-token-input') && !window.__tokenShown) { window.__tokenShown = true; window.__tokenDialogs++; } if (!document.getElementById('api-token-input')) window.__tokenShown = false; })
      .observe(document.body, { childList: true, subtree: true });
  });
  await page.waitForSelector('#api-token-input', { state: 'visible' });
  // While the dialog waits, nothing polls: no API request leaves the page.
  const asked = Date.now();
  await page.waitForTimeout(2500);
  const whileAsking = log.requests.filter((r) => r.at > asked + 200 && apiPath(r.url));
  assert.deepEqual(whileAsking.map((r) => r.url), []);
  assert.doesNotMatch(await page.textContent('#home-association-list'), /还没有记忆/);
  await shot(page, 'user-token-dialog.png');

  // The token alone: the user field never shows for a user's token.
  await answerTokenDialog(page, ALICE, '');
  const given = Date.now();
  await page.waitForFunction(() => /alice 的记忆/.test(document.getElementById('home-association-list').textContent));
  assert.doesNotMatch(await page.textContent('#home-association-list'), /bob 的记忆/);
  assert.equal(await page.evaluate(() => apiCallerRole()), 'user');
  // The hero line renders from its own request, after or before the list.
  await page.waitForFunction(() => /存下\s*3\s*条记忆/.test(document.getElementById('value-hero-sentence').textContent),
    null, { timeout: PATIENCE });
  assert.match(await page.textContent('#value-hero-sentence'), /存下\s*3\s*条记忆/);
  await shot(page, 'user-token-home.png');
  await visitTabs(page, ['memory-search']);
  await page.waitForFunction(() => /共 3 条/.test(document.getElementById('memory-list-summary').textContent));
  assert.doesNotMatch(await page.textContent('#memory-list-summary'), /bob/);
  const searched = page.waitForResponse((r) => new URL(r.url()).pathname === '/v1/memories/enrich' && r.ok());
  await page.fill('#memory-search-input', 'ctest');
  await searched;
  await page.waitForFunction(() => /测试用 ctest/.test(document.getElementById('memory-search-results').textContent) &&
    !document.querySelector('#memory-search-results .memory-skeleton'));
  await page.click('#memory-search-results .memory-card-item');
  await page.waitForFunction(() => /测试用 ctest/.test(document.querySelector('#memory-detail-content .md-content')?.textContent || ''));
  await visitTabs(page, ['association-center', 'system-status', 'trust-center', 'settings', 'dashboard']);
  await page.waitForTimeout(2000);
  // Whole-store reports are the operator's: the tenant is told so in
  // words, never with the server's code.
  await page.waitForFunction(() => document.getElementById('float-sys-mode')?.textContent === '仅管理员');
  await page.waitForFunction(() => /令牌模式下仅本机管理员可查看/.test(document.querySelector('.dao-fail-banner')?.textContent || ''));
  assert.deepEqual(await page.evaluate(() => window.__toasts.filter((t) => /admin_only|\b403\b|失败|服务未启动/.test(t))), []);

  const after = (list) => list.filter((x) => x.at > given);
  assert.deepEqual(after(log.responses).filter((r) => r.status === 401).map((r) => r.url), []);
  const bare = after(log.requests).filter((r) => apiPath(r.url) && r.headers.authorization !== 'Bearer ' + ALICE);
  assert.deepEqual(bare.map((r) => r.url), [], 'every API call carries the token');
  assert.deepEqual(log.requests.filter((r) => r.url.includes(ALICE)).map((r) => r.url), [], 'the token is never in an address');
  // Operator routes answer 403 in token mode by design; nothing else may
  // be reported as an error once the token is given.
  const errors = after(log.consoleErrors).filter((e) => !/status of 403/.test(e.text));
  assert.deepEqual(errors.map((e) => e.text), []);
  assert.deepEqual(log.pageErrors, []);
  assert.equal(await page.evaluate(() => window.__tokenDialogs), 1);
  const stored = await page.evaluate(() => ({ session: sessionStorage.getItem('qvz_api_token'), local: JSON.stringify(localStorage) }));
  assert.equal(stored.session, ALICE);
  assert.ok(!stored.local.includes(ALICE), 'the token is not kept beyond the tab');

  // The same tab reloaded keeps the token and asks nothing.
  await page.reload();
  await page.waitForFunction(() => /alice 的记忆/.test(document.getElementById('home-association-list').textContent));
  assert.equal(await page.$('#api-token-input'), null);
  await ctx.close();
});

test('token mode: the operator\'s token asks for the user and opens the operator panels', { timeout: 4 * PATIENCE }, async () => {
  const { ctx, page } = await openPage(tokenServer);
  await answerTokenDialog(page, TOKEN, 'alice');
  await page.waitForFunction(() => /alice 的记忆/.test(document.getElementById('home-association-list').textContent));
  assert.equal(await page.evaluate(() => apiCallerRole()), 'operator');
  await visitTabs(page, ['system-status']);
  // The whole-store figures arrive instead of the tenant's refusal.
  await page.waitForFunction(() => {
    const v = document.getElementById('float-sys-mode')?.textContent || '';
    return v !== '' && v !== '仅管理员' && !/加载/.test(v);
  });
  await shot(page, 'user-token-operator-status.png');
  await visitTabs(page, ['dashboard']);
  await page.waitForTimeout(1500);
  assert.doesNotMatch(await page.evaluate(() => document.querySelector('.dao-fail-banner')?.textContent || ''), /仅本机管理员/);
  await shot(page, 'user-token-operator-home.png');
  await ctx.close();
});

test('token mode: a wrong token asks again; a dismissed dialog shows 需要令牌, never an empty store', { timeout: 4 * PATIENCE }, async () => {
  const { ctx, page, log } = await openPage(tokenServer);
  await answerTokenDialog(page, 'not-the-token', 'alice');
  await page.waitForFunction(() => document.getElementById('api-token-error')?.textContent === '令牌不正确，请重新输入');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => /需要令牌/.test(document.getElementById('home-association-list').textContent));
  const declined = Date.now();
  // The status bar says so too, on one line at 375 px.
  await page.waitForSelector('#token-required-bar', { state: 'visible' });
  assert.match(await page.textContent('#token-required-bar'), /需要令牌/);
  await page.setViewportSize({ width: 375, height: 812 });
  await page.waitForSelector('#token-required-bar', { state: 'visible' });
  const bar = await page.$eval('.status-bar', (e) => e.getBoundingClientRect().toJSON());
  assert.ok(bar.height <= 40, 'status bar height ' + bar.height);
  await shot(page, 'user-token-required-375.png');
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.evaluate(() => window.switchTab('memory-search'));
  await page.waitForFunction(() => document.getElementById('memory-list-summary').textContent === '需要令牌');
  await page.evaluate(() => window.switchTab('dashboard'));
  await page.waitForTimeout(2000);
  for (const id of ['home-association-list', 'activity-feed', 'value-hero-sentence']) {
    assert.doesNotMatch(await page.textContent('#' + id), /还没有记忆|等待第一条记忆/, id);
  }
  assert.deepEqual(log.requests.filter((r) => r.at > declined && apiPath(r.url)).map((r) => r.url), [], 'a dismissed dialog sends nothing more');
  // A running server that waits for a token is neither loading nor down.
  await page.waitForFunction(() => document.getElementById('float-sys-mode').textContent === '需要令牌', null, { timeout: PATIENCE });
  assert.equal(await page.textContent('#welcome-status'), '需要令牌才能读取记忆库');
  assert.doesNotMatch(await page.textContent('#sys-status-float'), /不可用/);
  await shot(page, 'user-token-required.png');
  // Every view, the trust centre's reports first, says in words that a
  // token is needed: no code of the page or the server reaches the screen.
  await page.evaluate(() => window.switchTab('trust-center'));
  await page.waitForFunction(() => /需要令牌/.test(document.getElementById('tab-trust-center').innerText));
  await shot(page, 'user-token-required-trust-center.png');
  // The page's tabs, the home's technical details and the association
  // centre's views.
  const views = [...await page.$$eval('.tab-content', (l) => l.map((e) => e.id.replace(/^tab-/, ''))),
    ...await page.$$eval('[data-association-view]', (l) => l.map((e) => 'association-center/' + e.dataset.associationView))];
  for (const view of ['trust-center', ...views]) {
    const [tab, sub] = view.split('/');
    await page.evaluate((t) => {
      window.switchTab(t);
      if (t === 'dashboard') document.getElementById('home-advanced-details').open = true;
    }, tab);
    if (sub) await page.click(`[data-association-view="${sub}"]`);
    await page.waitForFunction(() => window.pendingRequestCount === 0);
    await page.waitForTimeout(300);
    const text = await page.evaluate(() => document.body.innerText + '\n' + window.__toasts.join('\n'));
    assert.doesNotMatch(text, RAW_CODE, view);
  }
  await page.evaluate(() => window.switchTab('dashboard'));
  // The status bar's notice asks again; once logged in it is gone.
  await page.click('#token-required-bar');
  await answerTokenDialog(page, TOKEN, 'alice');
  await page.waitForFunction(() => /alice 的记忆/.test(document.getElementById('home-association-list').textContent));
  await page.waitForSelector('#token-required-bar', { state: 'hidden' });
  await ctx.close();
});

test('token mode inside the desktop: the page takes the token the desktop hands it and asks nothing', { timeout: 4 * PATIENCE }, async () => {
  const { ctx, page, log } = await openPage(tokenServer, {
    init: ([token, port]) => {
      window.__bridgeCalls = [];
      window.__QVZ_SHELL_INTERNALS__ = {
        invoke(cmd) {
          window.__bridgeCalls.push(cmd);
          if (cmd === 'get_api_token') return Promise.resolve({ token, user_id: 'alice' });
          if (cmd === 'get_sidecar_status') return Promise.resolve([{ running: true, port }]);
          if (cmd === 'get_verified_server') return Promise.resolve({ port });
          return Promise.resolve(null);
        },
      };
    },
    initArg: [TOKEN, tokenServer.port],
    // The desktop's copy of the page names the port it serves on.
    route: (p) => p.route('**/dashboard', async (route) => {
      const resp = await route.fetch();
      const html = (await resp.text()).replace(/(<meta name="qvz-sidecar-port" content=")\d+/, '$1' + tokenServer.port);
      await route.fulfill({ response: resp, body: html });
    }),
  });
  await page.waitForFunction(() => /alice 的记忆/.test(document.getElementById('home-association-list').textContent));
  assert.equal(await page.$('#api-token-input'), null);
  assert.equal(await page.evaluate(() => window.__bridgeCalls.filter((c) => c === 'get_api_token').length), 1);
  const firstOk = log.responses.find((r) => apiPath(r.url) && r.status === 200 && /recent/.test(r.url));
  assert.deepEqual(log.responses.filter((r) => r.at > firstOk.at && r.status === 401).map((r) => r.url), []);
  await ctx.close();
});

// Opens the detail panel by `how` on the element `sel` and waits for `text`.
async function opensMemory(page, sel, how, text) {
  await page.evaluate(() => window.closeMemoryDetail());
  // The page ignores a click on an entry whose earlier opening still counts
  // as running (it is let go 500 ms after it ends), which a loaded machine
  // can stretch past the steps between two openings: wait for the entry.
  await page.waitForFunction((s) => { const e = document.querySelector(s); return !!e && !e.dataset.inFlight; }, sel);
  const target = page.locator(sel).first();
  await target.scrollIntoViewIfNeeded();
  if (how === 'click') await target.click();
  else { await target.focus(); await page.keyboard.press(how); }
  await page.waitForFunction((t) => document.getElementById('memory-detail-panel').classList.contains('open') &&
    (document.querySelector('#memory-detail-content .md-content')?.textContent || '') === t, text);
}

test('every entry that looks clickable opens its memory, by mouse and by Enter or Space', { timeout: 4 * PATIENCE }, async () => {
  const content = (id) => api(plain, 'POST', '/v1/memories/list', { limit: 100 }).then((r) => r.json.memories.find((m) => m.id === id).content);
  const deleted = await remember(plain, { content: '写下后又删掉的记忆' });
  assert.equal((await api(plain, 'POST', '/v1/memories/forget', { memory_id: deleted })).status, 200);
  const { ctx, page, log } = await openPage(plain, {
    // The timeline's events name memories; a fixed answer makes one of them
    // C and another the deleted one.
    route: (p) => p.route('**/v1/audit-trail?limit=10', (route) => route.fulfill({ json: { events: [
      { id: 'audit_0000000000000001', timestamp_ms: Date.now(), event_type: 'synthesis_created', description: '合成了一条结晶', affected_memory_ids: [ids.C] },
      { id: 'audit_0000000000000002', timestamp_ms: Date.now() - 1000, event_type: 'gc_cleanup', description: '清理', affected_memory_ids: [] },
      { id: 'audit_0000000000000003', timestamp_ms: Date.now() - 2000, event_type: 'memory_deleted', description: '删除了一条记忆', affected_memory_ids: [deleted] },
    ] } })),
  });
  await page.waitForSelector('#crystal-highlights-list .crystal-item[data-action]');
  const sText = await content(ids.S);
  await opensMemory(page, '#crystal-highlights-list .crystal-item', 'click', sText);
  await page.evaluate(() => window.switchTab('dashboard'));
  await opensMemory(page, '#crystal-highlights-list .crystal-item', 'Enter', sText);

  await page.evaluate(() => { window.switchTab('dashboard'); document.getElementById('home-advanced-details').open = true; });
  // An event naming no memory does not act; one whose memory was deleted
  // says so and does not look or act openable. (The timeline is drawn again
  // by the refreshes of the page; a drawing that could not check which
  // memories exist leaves every event openable.)
  await page.waitForSelector('#evolution-timeline .evolution-event.gone');
  await page.waitForSelector('#evolution-timeline .evolution-event[data-action]');
  const events = await page.$$eval('#evolution-timeline .evolution-event', (l) => l.map((e) => ({
    text: e.textContent, gone: e.classList.contains('gone'),
    acts: ['data-action', 'role', 'tabindex'].filter((a) => e.hasAttribute(a)), cursor: getComputedStyle(e).cursor,
  })));
  assert.deepEqual(events.map((e) => [e.gone, e.acts.length > 0]), [[false, true], [false, false], [true, false]]);
  assert.match(events[2].text, /删除了一条记忆（相关记忆已删除）/);
  assert.notEqual(events[2].cursor, 'pointer');
  const cText = await content(ids.C);
  await opensMemory(page, '#evolution-timeline .evolution-event[data-action]', 'click', cText);
  await page.evaluate(() => window.switchTab('dashboard'));
  await opensMemory(page, '#evolution-timeline .evolution-event[data-action]', ' ', cText);

  await page.evaluate(() => window.switchTab('dashboard'));
  await page.waitForSelector('#home-association-list .cm-item');
  const first = await page.$eval('#home-association-list .cm-item', (e) => e.getAttribute('data-memory-id'));
  await opensMemory(page, '#home-association-list .cm-item', 'Enter', await content(first));

  // The detail of A lists B (same experience) and C (through B).
  await page.evaluate(() => window.switchTab('memory-search'));
  await page.waitForSelector(`#memory-search-results .memory-card-item[data-memory-id="${ids.A}"]`);
  await opensMemory(page, `#memory-search-results .memory-card-item[data-memory-id="${ids.A}"]`, ' ', await content(ids.A));
  await page.waitForSelector(`#memory-record-associations .memory-assoc-item[data-memory-id="${ids.B}"]`);
  await page.waitForSelector(`#memory-indirect-associations .memory-assoc-item[data-memory-id="${ids.C}"]`);
  await shot(page, 'user-detail-associations.png');
  const bText = await content(ids.B);
  await page.click(`#memory-record-associations .memory-assoc-item[data-memory-id="${ids.B}"]`);
  await page.waitForFunction((t) => document.querySelector('#memory-detail-content .md-content').textContent === t, bText);
  await opensMemory(page, `#memory-search-results .memory-card-item[data-memory-id="${ids.A}"]`, 'Enter', await content(ids.A));
  await page.waitForSelector(`#memory-indirect-associations .memory-assoc-item[data-memory-id="${ids.C}"]`);
  await page.focus(`#memory-indirect-associations .memory-assoc-item[data-memory-id="${ids.C}"]`);
  await page.keyboard.press('Enter');
  await page.waitForFunction((t) => document.querySelector('#memory-detail-content .md-content').textContent === t, cText);
  // Space on a card opens it without scrolling the page.
  const y = await page.evaluate(() => window.scrollY);
  await opensMemory(page, `#memory-search-results .memory-card-item[data-memory-id="${ids.B}"]`, ' ', bText);
  assert.equal(await page.evaluate(() => window.scrollY), y);
  assert.deepEqual(log.pageErrors, []);
  await ctx.close();
});

// A small project in three languages, none of them the one the code
// search's word list starts with, and no name of this program in it.
const PROJECT = {
  'src/cache.cpp': '// Keeps the recent answers.\nstruct Entry {\n  int key;\n  int value;\n};\n\nclass Cache {\npublic:\n  bool lookup(int key, Entry& out) const;\n};\n',
  'tools/report.py': '# Writes the weekly report.\nclass Report:\n    def render(self, rows):\n        return "\\n".join(rows)\n',
  'web/app.js': '// Starts the page.\nexport function start(settings) {\n  return Promise.resolve(settings);\n}\n',
};

test('an empty store shows the quick start right under the line that points to it', { timeout: 4 * PATIENCE }, async () => {
  const empty = await startServer({}, [], PROJECT);
  try {
    const { ctx, page } = await openPage(empty);
    await page.waitForFunction(() => /花 5 分钟走一遍下方流程/.test(document.getElementById('welcome-status').textContent));
    await page.waitForSelector('#quickstart-wizard', { state: 'visible' });
    const [banner, wizard] = await Promise.all(['#welcome-banner', '#quickstart-wizard'].map((s) => page.$eval(s, (e) => e.getBoundingClientRect().toJSON())));
    assert.ok(wizard.top >= banner.bottom && wizard.top - banner.bottom < 80, 'the flow follows the banner');
    await shot(page, 'user-empty-store.png');
    // Its keyword field names itself.
    await page.fill('#wizard-search-path', '');
    await page.focus('#wizard-search-path');
    await page.focus('#wizard-memory-content');
    await page.waitForSelector('#wizard-search-path + .input-error-msg');
    assert.equal(await page.textContent('#wizard-search-path + .input-error-msg'), '搜索关键词不能为空');

    // Every word the quick start suggests (its field's example, and the
    // hint after a search that found nothing) is one the code search finds
    // in an ordinary project: the search ranks by a fixed list of
    // programming words, so a name of the project's own finds nothing.
    await page.waitForFunction(() => fetch('/health').then((r) => r.json()).then((h) => h.indexing && h.indexing.complete));
    // The page lets go of a clicked button 500 ms after its action ends.
    const searchCode = async (word) => {
      await page.waitForFunction(() => !document.querySelector('#wizard-step-1 button').dataset.inFlight);
      await page.fill('#wizard-search-path', word);
      await page.$eval('#wizard-step1-result', (e) => { e.textContent = ''; });
      await page.click('#wizard-step-1 button');
      await page.waitForFunction(() => /搜索(成功|完成)/.test(document.getElementById('wizard-step1-result').textContent));
      return page.textContent('#wizard-step1-result');
    };
    const hint = (await searchCode('zqxwv')).match(/试试搜索 (.+?) 这类/)[1].split('、');
    const example = (await page.getAttribute('#wizard-search-path', 'placeholder')).match(/如 (.+)$/)[1].split('、');
    const suggested = [...new Set([...example, ...hint, await page.getAttribute('#wizard-search-path', 'value')])];
    assert.ok(suggested.length >= 3, suggested.join(' '));
    for (const word of suggested) {
      const r = await api(empty, 'GET', '/v1/code/search?query=' + encodeURIComponent(word) + '&top_k=3');
      assert.ok(r.json.results.some((h) => h.content.toLowerCase().includes(word.toLowerCase())), word + ': ' + JSON.stringify(r.json.results));
      assert.match(await searchCode(word), /搜索成功/, word);
    }
    await ctx.close();
  } finally {
    await empty.stop();
  }
});

test('small things: the server\'s uptime, Enter explores associations, one readable toast for a stale correct, emoji kept whole, visible direction controls, one search per burst', { timeout: 4 * PATIENCE }, async () => {
  const stale = await remember(plain, { content: '马上会被删除的记忆' });
  const emoji = await remember(plain, { content: 'E'.repeat(59) + '😀 表情在第六十个字 quickstart' });
  const bidi = await remember(plain, { content: '文件名 abc\u202Etxt.exe 看起来像 txt' });
  // The server has been up for three days and five hours, the page for
  // seconds: the status bar shows the server's uptime.
  const UP = 3 * 86400 + 5 * 3600 + 7 * 60;
  const { ctx, page, log } = await openPage(plain, {
    route: (p) => p.route('**/health', async (route) => {
      try {
        const resp = await route.fetch();
        await route.fulfill({ response: resp, json: { ...(await resp.json()), uptime_seconds: UP } });
      } catch {
        // The page was closed while this health poll was in flight.
      }
    }),
  });
  await page.waitForFunction(() => /^3天 5小时$/.test(document.getElementById('status-uptime').textContent));

  // Enter in the association centre's field explores what it holds.
  await page.evaluate(() => window.switchTab('association-center'));
  const explored = page.waitForRequest((r) => new URL(r.url()).pathname === '/v1/associations/explore');
  await page.fill('#association-query', '部署');
  await page.press('#association-query', 'Enter');
  assert.deepEqual(JSON.parse((await explored).postData()), { query: '部署' });
  await page.waitForFunction(() => /「部署」/.test(document.getElementById('association-conclusion').textContent));
  await page.evaluate(() => window.switchTab('memory-search'));
  await page.waitForSelector(`#memory-search-results .memory-card-item[data-memory-id="${stale}"]`);

  // Stale correct: the memory is gone when the correction arrives.
  await page.click(`#memory-search-results .memory-card-item[data-memory-id="${stale}"]`);
  await page.waitForSelector('#memory-detail-content [data-action="correctMemory"]');
  await api(plain, 'POST', '/v1/memories/forget', { memory_id: stale });
  await page.evaluate(() => { document.getElementById('toast-container').innerHTML = ''; window._recentToastMessages.clear(); });
  await page.click('#memory-detail-content [data-action="correctMemory"]');
  await page.waitForSelector('#confirm-modal input', { state: 'visible' });
  await page.fill('#confirm-modal input', '修正后的内容');
  await page.click('#confirm-modal-ok');
  await page.waitForSelector('#confirm-modal input', { state: 'visible' });
  await page.click('#confirm-modal-ok');
  await page.waitForSelector('#toast-container .toast');
  await page.waitForTimeout(800);
  const toasts = await page.$$eval('#toast-container .toast', (l) => l.map((t) => t.textContent));
  assert.equal(toasts.length, 1, JSON.stringify(toasts));
  assert.doesNotMatch(toasts[0], /https?:|memory_not_found/);
  assert.match(toasts[0], /已不存在/);

  // A right-to-left override is shown as its code, in the list and the detail.
  await page.evaluate(() => window.closeMemoryDetail());
  await page.click(`#memory-search-results .memory-card-item[data-memory-id="${bidi}"]`);
  await page.waitForFunction(() => /\[U\+202E\]/.test(document.querySelector('#memory-detail-content .md-content').textContent));
  assert.ok(!(await page.textContent('#memory-search-results')).includes('\u202E'));
  await shot(page, 'user-bidi-visible.png');
  await page.evaluate(() => window.closeMemoryDetail());

  // Typed at 60 ms a key: one search, after the typing stopped.
  const isSearch = (r) => new URL(r.url).pathname === '/v1/memories/enrich';
  const before = log.requests.filter(isSearch).length;
  await page.click('#memory-search-input');
  // The page's clock is held while the keys go in and moved 60 ms between
  // them: a loaded machine delivers keys late, and a gap longer than the
  // page's pause would be taken for the end of the typing.
  await page.clock.install();
  await page.clock.pauseAt(Date.now() + 1000);
  let lastKey = 0;
  for (const key of 'zqxwv') {
    // Taken before the last key is sent: the time a call returns comes
    // after the page's own events on a loaded machine, the search's among them.
    lastKey = Date.now();
    await page.keyboard.type(key);
    await page.clock.runFor(60);
  }
  await page.clock.runFor(1000);
  await page.clock.resume();
  await page.waitForFunction(() => !document.querySelector('#memory-search-results .memory-skeleton'));
  await page.waitForTimeout(2000);
  const searches = log.requests.filter(isSearch).slice(before);
  assert.equal(searches.length, 1, searches.map((r) => r.body).join(' | '));
  assert.ok(searches[0].at >= lastKey, 'the search left after the last key');
  assert.match(searches[0].body, /"query":"zqxwv"/);

  // Quick start recall: a preview cut at 60 characters keeps the emoji whole.
  await page.evaluate(() => window.switchTab('dashboard'));
  // The home page hides the quick start from a store that holds memories,
  // again at each refresh of its own, which a loaded machine can delay past
  // any step here: it is kept shown.
  await page.evaluate(() => {
    const w = document.getElementById('quickstart-wizard');
    w.hidden = false;
    new MutationObserver(() => { if (w.hidden) w.hidden = false; }).observe(w, { attributes: true, attributeFilter: ['hidden'] });
  });
  await page.fill('#wizard-search-query', '表情在第六十个字 quickstart');
  await page.click('#wizard-step-3 button');
  await page.waitForFunction(() => /检索(成功|完成)/.test(document.getElementById('wizard-step3-result').textContent));
  const recall = await page.textContent('#wizard-step3-result');
  assert.ok(recall.includes('E'.repeat(59) + '😀'), recall);
  assert.doesNotMatch(recall, /\uFFFD|[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/);
  // One day of memories: the growth card says what the curve waits for.
  assert.match(await page.textContent('#memory-growth-body'), /至少 3 个不同日期/);
  assert.ok(emoji);
  await ctx.close();
});

test('at 1280×900 the status float leaves the status cards and the results clear; dark mode reaches the panel and the float', { timeout: 4 * PATIENCE }, async () => {
  const overlaps = (a, b) => a && b && a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
  for (const scheme of ['light', 'dark']) {
    const { ctx, page } = await openPage(plain, { colorScheme: scheme });
    await page.evaluate(() => window.switchTab('system-status'));
    await page.waitForTimeout(800);
    const float = await page.$eval('#sys-status-float', (e) => e.getBoundingClientRect().toJSON());
    // Each card scrolled into view lies clear of the float.
    const cards = await page.$$eval('#tab-system-status .stat-card, #tab-system-status .power-card', (l) => l.map((e) => { e.scrollIntoView({ block: 'end' }); return e.getBoundingClientRect().toJSON(); }));
    assert.ok(cards.length >= 8);
    for (const [i, c] of cards.entries()) assert.ok(!overlaps(float, c), `card ${i + 1} under the float (${scheme})`);
    await shot(page, `user-status-${scheme}.png`);
    await page.evaluate(() => window.switchTab('memory-search'));
    await page.waitForSelector('#memory-search-results .memory-card-item');
    const lastCard = await page.$$eval('#memory-search-results .memory-card-item', (l) => { const e = l[l.length - 1]; e.scrollIntoView({ block: 'end' }); return e.getBoundingClientRect().toJSON(); });
    const float2 = await page.$eval('#sys-status-float', (e) => e.getBoundingClientRect().toJSON());
    assert.ok(!overlaps(float2, lastCard), `last result under the float (${scheme})`);
    if (scheme === 'dark') {
      await page.click(`#memory-search-results .memory-card-item[data-memory-id="${ids.A}"]`);
      await page.waitForSelector('#memory-detail-panel.open');
      const look = await page.evaluate(() => {
        const lum = (c) => { const m = c.match(/\d+(\.\d+)?/g).map(Number); return (0.2126 * m[0] + 0.7152 * m[1] + 0.0722 * m[2]) / 255; };
        const bg = (e) => { for (; e; e = e.parentElement) { const c = getComputedStyle(e).backgroundColor; if (!/rgba\(0, 0, 0, 0\)|transparent/.test(c)) return c; } return 'rgb(255,255,255)'; };
        const panel = document.getElementById('memory-detail-panel');
        const label = document.querySelector('#memory-detail-content .md-meta dt');
        const float = document.getElementById('sys-status-float');
        const floatLabel = float.querySelector('.sys-status-label') || float;
        return { panelBg: lum(bg(panel)), label: lum(getComputedStyle(label).color), floatBg: lum(bg(float)), floatLabel: lum(getComputedStyle(floatLabel).color) };
      });
      assert.ok(look.panelBg < 0.3 && look.label > 0.55, 'dark detail panel with readable labels: ' + JSON.stringify(look));
      assert.ok(look.floatBg < 0.3 && look.floatLabel > 0.55, 'dark status float with readable labels: ' + JSON.stringify(look));
      await shot(page, 'user-detail-dark.png');
    }
    await ctx.close();
  }
});
