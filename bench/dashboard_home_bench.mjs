// How soon the dashboard's home shows its memory list, measured through the
// real quillstack-server in headless Chromium: the server gets N memories
// (default 10,000) over HTTP, then the page is opened R times (default 5)
// in fresh contexts and each run prints the time from navigation to the
// first entry of the list, and how many /v1/health/system requests the page
// sent in its first 3 s. Prints, asserts nothing.
//
//   node bench/dashboard_home_bench.mjs <quillstack-server> [N] [R]
//
// The server's data lives in a temporary home (disk, not /dev/shm). The
// machine may be shared: `uptime` is printed beside the figures.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import net from 'node:net';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(path.join(path.dirname(new URL(import.meta.url).pathname), '../tests/web/package.json'));
const { chromium } = require('playwright-core');

const bin = process.argv[2] ? path.resolve(process.argv[2]) : '';
const N = Number(process.argv[3] || 10000);
const R = Number(process.argv[4] || 5);
if (!bin) {
  console.error('usage: node dashboard_home_bench.mjs <quillstack-server> [memories] [runs]');
  process.exit(2);
}

const port = await new Promise((resolve) => {
  const s = net.createServer();
  s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
});
const home = mkdtempSync(path.join(tmpdir(), 'qvz-home-bench-'));
mkdirSync(path.join(home, 'proj'));
const child = spawn(bin, ['--src-dir', path.join(home, 'proj'), '--port', String(port)], {
  cwd: home, stdio: 'ignore',
  env: { PATH: '/usr/bin:/bin', HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'), LANG: 'C.UTF-8' },
});
const base = `http://127.0.0.1:${port}`;
let browser;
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
  console.log(`seeded ${N} memories over HTTP in ${Date.now() - t0} ms`);

  browser = await chromium.launch({ executablePath: process.env.QVZ_CHROMIUM || '/usr/bin/chromium', headless: true });
  for (let run = 1; run <= R; run++) {
    const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    const page = await ctx.newPage();
    let healthSystem = 0;
    const started = Date.now();
    page.on('request', (r) => {
      if (new URL(r.url()).pathname === '/v1/health/system' && Date.now() - started < 3000) healthSystem++;
    });
    await page.goto(base + '/dashboard', { waitUntil: 'commit' });
    await page.waitForSelector('#home-association-list .cm-item', { timeout: 120000 });
    const shown = await page.evaluate(() => Math.round(performance.now()));
    await page.waitForTimeout(Math.max(0, 3000 - (Date.now() - started)));
    const load = execFileSync('uptime').toString().trim().replace(/.*load average: /, '');
    console.log(`run ${run}: home list shown ${shown} ms after navigation; /v1/health/system requests in the first 3 s: ${healthSystem}; load ${load}`);
    await ctx.close();
  }
} finally {
  if (browser) await browser.close();
  child.kill('SIGKILL');
  await new Promise((r) => child.once('exit', r));
  rmSync(home, { recursive: true, force: true });
}
