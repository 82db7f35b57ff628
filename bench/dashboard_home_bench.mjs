// How soon the dashboard's home shows its memory list, measured through the
// real quillstack-server in headless Chromium: the server gets N memories
// (default 10,000) over HTTP, then the page is opened R times (default 5)
// in fresh contexts, at full speed and with Chromium's CPU slowed 4× (as on
// a modest laptop, `Emulation.setCPUThrottlingRate`), and each run prints
// the time from navigation to the first entry of the list (taken in the
// page when the entry is inserted), and how many /v1/health/system
// requests the page sent in its first 3 s. With `--before <server>` the
// same runs go against a second binary (the tree before a change, whose
// dashboard is embedded in it) and the medians are printed side by side.
// Prints, asserts nothing.
//
//   node bench/dashboard_home_bench.mjs <quillstack-server> [N] [R] [--before <quillstack-server>]
//
// QVZ_BENCH_DASHBOARD_DIR=<dashboard folder> serves that folder's page
// (its js/ pieces joined as the build joins them) instead of the embedded
// one, to try a page change before a build.
//
// The server's data lives in a temporary home (disk, not /dev/shm). The
// machine may be shared: `uptime` is printed beside the figures.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, readFileSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import net from 'node:net';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(path.join(path.dirname(new URL(import.meta.url).pathname), '../tests/web/package.json'));
const { chromium } = require('playwright-core');

const args = process.argv.slice(2);
const beforeAt = args.indexOf('--before');
const beforeBin = beforeAt >= 0 ? path.resolve(args.splice(beforeAt, 2)[1] || '') : '';
const bin = args[0] ? path.resolve(args[0]) : '';
const N = Number(args[1] || 10000);
const R = Number(args[2] || 5);
if (!bin || (beforeAt >= 0 && !beforeBin)) {
  console.error('usage: node dashboard_home_bench.mjs <quillstack-server> [memories] [runs] [--before <quillstack-server>]');
  process.exit(2);
}
const SLOWDOWNS = [1, 4];

function pageOverride() {
  const dir = process.env.QVZ_BENCH_DASHBOARD_DIR;
  if (!dir) return null;
  const js = readdirSync(path.join(dir, 'js')).filter((f) => f.endsWith('.js')).sort()
    .map((f) => readFileSync(path.join(dir, 'js', f), 'utf8') + '\n').join('');
  return async (page) => {
    await page.route('**/app.js', (r) => r.fulfill({ body: js, contentType: 'application/javascript' }));
    await page.route('**/dashboard', (r) => r.fulfill({ body: readFileSync(path.join(dir, 'index.html'), 'utf8'), contentType: 'text/html' }));
    for (const f of readdirSync(dir).filter((f) => f.endsWith('.css')))
      await page.route('**/' + f, (r) => r.fulfill({ body: readFileSync(path.join(dir, f), 'utf8'), contentType: 'text/css' }));
  };
}

async function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
}

const median = (xs) => { const s = xs.slice().sort((a, b) => a - b); return s.length ? s[Math.floor((s.length - 1) / 2)] : NaN; };

// The figures of one binary: {slowdown: [ms per run]}.
async function measure(browser, server, label, override) {
  const port = await freePort();
  const home = mkdtempSync(path.join(tmpdir(), 'qvz-home-bench-'));
  mkdirSync(path.join(home, 'proj'));
  const child = spawn(server, ['--src-dir', path.join(home, 'proj'), '--port', String(port)], {
    cwd: home, stdio: 'ignore',
    env: { PATH: '/usr/bin:/bin', HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'), LANG: 'C.UTF-8' },
  });
  const base = `http://127.0.0.1:${port}`;
  const out = {};
  try {
    for (let up = false; !up;) {
      up = await fetch(base + '/health').then((r) => r.ok, () => false);
      if (!up) await new Promise((r) => setTimeout(r, 100));
    }
    const t0 = Date.now();
    let next = 0;
    const worker = async () => {
      while (next < N) {
        const k = next++;
        await fetch(base + '/v1/memories/remember', {
          method: 'POST', headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ content: `基准记忆 ${k}：模块 ${k % 97} 的约定与决定 item${k}`, memory_type: 'fact', importance: 1 + (k % 10) }),
        });
      }
    };
    await Promise.all(Array.from({ length: 8 }, worker));
    console.log(`[${label}] seeded ${N} memories over HTTP in ${Date.now() - t0} ms`);
    for (const slowdown of SLOWDOWNS) {
      out[slowdown] = [];
      for (let run = 1; run <= R; run++) {
        const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 } });
        const page = await ctx.newPage();
        if (override) await override(page);
        // The moment the first entry is inserted, by the page's own clock
        // (a round trip to ask for it would add the slowed page's delay).
        await page.addInitScript(() => {
          new MutationObserver((_, obs) => {
            if (document.querySelector('#home-association-list .cm-item')) {
              window.__homeListShownAt = performance.now();
              obs.disconnect();
            }
          }).observe(document, { childList: true, subtree: true });
        });
        const cdp = await ctx.newCDPSession(page);
        await cdp.send('Emulation.setCPUThrottlingRate', { rate: slowdown });
        let healthSystem = 0;
        const started = Date.now();
        page.on('request', (r) => {
          if (new URL(r.url()).pathname === '/v1/health/system' && Date.now() - started < 3000) healthSystem++;
        });
        await page.goto(base + '/dashboard', { waitUntil: 'commit' });
        // Asked over the bare protocol: Playwright's own waits and evaluations
        // first compile its injected script (hundreds of KB) in the page,
        // which would run on the page's main thread during the very load
        // measured here.
        let shown;
        for (const deadline = Date.now() + 120000; shown === undefined;) {
          if (Date.now() > deadline) throw new Error('the home list did not show within 120 s');
          const r = await cdp.send('Runtime.evaluate', { expression: 'window.__homeListShownAt', returnByValue: true });
          if (typeof r.result.value === 'number') shown = Math.round(r.result.value);
          else await new Promise((z) => setTimeout(z, 50));
        }
        await page.waitForTimeout(Math.max(0, 3000 - (Date.now() - started)));
        const load = execFileSync('uptime').toString().trim().replace(/.*load average: /, '');
        console.log(`[${label}] CPU ${slowdown}× run ${run}: home list shown ${shown} ms after navigation; ` +
          `/v1/health/system requests in the first 3 s: ${healthSystem}; load ${load}`);
        out[slowdown].push(shown);
        await ctx.close();
      }
    }
  } finally {
    child.kill('SIGKILL');
    await new Promise((r) => child.once('exit', r));
    rmSync(home, { recursive: true, force: true });
  }
  return out;
}

const browser = await chromium.launch({ executablePath: process.env.QVZ_CHROMIUM || '/usr/bin/chromium', headless: true });
try {
  const rows = [['this tree', await measure(browser, bin, 'this tree', pageOverride())]];
  if (beforeBin) rows.push(['before', await measure(browser, beforeBin, 'before', null)]);
  console.log(`\nmedian ms from navigation to the home list (${N} memories, ${R} runs each):`);
  for (const [label, figures] of rows)
    console.log(`  ${label.padEnd(10)} ` + SLOWDOWNS.map((s) => `CPU ${s}×: ${median(figures[s])} (${Math.min(...figures[s])}–${Math.max(...figures[s])})`).join('   '));
} finally {
  await browser.close();
}
