// Starting the real quillstack-server for the browser tests: a server with
// a home of its own on a free loopback port, every background cycle on, and
// the JSON calls the tests make beside the page; and the record of the
// toasts a page shows.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import net from 'node:net';

// Waits end when their condition holds; the deadline only bounds a hang on
// a loaded machine.
export const PATIENCE = 180_000;
const RUN_MARK = process.env.KESTRIX_TEST_RUN ? { KESTRIX_TEST_RUN: process.env.KESTRIX_TEST_RUN } : {};

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// `users` get tokens of their own, made with the CLI before the start (the
// server reads them as it would after `token add` on a user's machine); the
// answer's `userTokens` holds them by user. `files` ({relative path: text})
// make up the project whose code the server indexes. A port taken between
// the probe and the start is tried again with another.
export async function startServer(bin, { env: extraEnv = {}, users = [], prefix = 'qvz-web-', files = {} } = {}) {
  const home = mkdtempSync(path.join(tmpdir(), prefix));
  mkdirSync(path.join(home, 'proj'));
  for (const [rel, text] of Object.entries(files)) {
    mkdirSync(path.dirname(path.join(home, 'proj', rel)), { recursive: true });
    writeFileSync(path.join(home, 'proj', rel), text);
  }
  const env = { PATH: '/usr/bin:/bin', HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'), HF_HOME: path.join(home, '.hf'), LANG: 'C.UTF-8', ...RUN_MARK, ...extraEnv };
  const userTokens = {};
  for (const u of users) {
    const out = execFileSync(bin, ['token', 'add', u], { cwd: home, env, stdio: ['ignore', 'pipe', 'ignore'] });
    userTokens[u] = out.toString().trim();
  }
  for (let attempt = 0; attempt < 3; attempt++) {
    const port = await freePort();
    const child = spawn(bin, ['--src-dir', path.join(home, 'proj'), '--port', String(port)], { cwd: home, env, stdio: 'ignore' });
    const base = `http://127.0.0.1:${port}`;
    for (const deadline = Date.now() + PATIENCE; Date.now() < deadline;) {
      if (child.exitCode !== null || child.signalCode !== null) break;
      if (await fetch(base + '/health').then((r) => r.ok, () => false)) {
        return {
          port, base, home, userTokens,
          async stop() {
            if (child.exitCode === null && child.signalCode === null) {
              child.kill('SIGKILL');
              await new Promise((r) => child.once('exit', r));
            }
            rmSync(home, { recursive: true, force: true });
          },
        };
      }
      await new Promise((r) => setTimeout(r, 50));
    }
    if (child.exitCode === null) child.kill('SIGKILL');
  }
  rmSync(home, { recursive: true, force: true });
  throw new Error('quillstack-server did not start');
}

export async function api(server, method, p, body, token) {
  const headers = {};
  if (body) headers['Content-Type'] = 'application/json';
  if (token) headers.Authorization = 'Bearer ' + token;
  const r = await fetch(server.base + p, { method, headers, body: body ? JSON.stringify(body) : undefined });
  return { status: r.status, json: await r.json().catch(() => null) };
}

// An init script (page.addInitScript) that keeps the text of every toast
// the page puts on screen in window.__toasts. The page calls its own
// showToast from inside its script, so wrapping the published one would see
// none of them: the toasts are read from the document as they appear.
export function recordToasts() {
  window.__toasts = [];
  new MutationObserver((changes) => {
    for (const c of changes) {
      for (const n of c.addedNodes) {
        if (n.nodeType === 1 && n.classList.contains('toast') && n.parentElement && n.parentElement.id === 'toast-container')
          window.__toasts.push(n.textContent);
      }
    }
  }).observe(document, { childList: true, subtree: true });
}
