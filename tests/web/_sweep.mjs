import { chromium } from 'playwright-core';
const port = process.argv[2];
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true });
const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 } });
const page = await ctx.newPage();
page.on('console', m => { if (m.type() === 'error' || m.type() === 'warning') console.log('CONSOLE', m.type(), m.text().slice(0, 300)); });
page.on('pageerror', e => console.log('PAGEERROR', e.message));
page.on('response', r => { if (r.status() >= 400) console.log('HTTP', r.status(), r.url()); });
await page.goto(`http://127.0.0.1:${port}/dashboard`);
await page.waitForTimeout(2500);
for (const t of ['memory-search', 'association-center', 'captain-log', 'trust-center', 'api-docs', 'benchmarks', 'system-status', 'project-switch', 'settings', 'dashboard']) {
  await page.evaluate(t => window.switchTab(t), t);
  await page.waitForTimeout(700);
  await page.screenshot({ path: `/tmp/h25/tab-${t}.png` });
}
const missing = await page.evaluate(() => [...new Set([...document.querySelectorAll('[data-action]')].map(e => e.dataset.action))].filter(n => typeof window[n] !== 'function'));
console.log('missing actions', missing);
await browser.close();
