// Interoperability check with the official MCP TypeScript SDK client: the
// client starts quillstack-server, initialises, lists the tools and calls
// every one of them with valid arguments, once over standard input/output
// (the SDK spawns the server with --stdio) and once over HTTP (the SDK's
// HTTP client against POST /mcp, the URL agents are configured with). A
// JSON-RPC error, a result the SDK refuses, a stray line on standard output
// or an answer of the wrong shape fails the run (exit code 1).
//
// Usage: node interop.mjs /path/to/quillstack-server
// Each server gets a private HOME, configuration and project folder under a
// fresh temporary directory, so nothing of the user is read or touched.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

let Client, StdioClientTransport, StreamableHTTPClientTransport, McpError;
try {
  ({ Client } = await import('@modelcontextprotocol/sdk/client/index.js'));
  ({ StdioClientTransport } = await import('@modelcontextprotocol/sdk/client/stdio.js'));
  ({ StreamableHTTPClientTransport } = await import('@modelcontextprotocol/sdk/client/streamableHttp.js'));
  ({ McpError } = await import('@modelcontextprotocol/sdk/types.js'));
} catch (e) {
  console.error(`the MCP SDK is not installed (run scripts/setup.sh): ${e.message}`);
  process.exit(1);
}

const given = process.argv[2] ?? process.env.QVZ_SERVER_BIN;
if (!given) {
  console.error('usage: node interop.mjs <quillstack-server>');
  process.exit(1);
}
// The servers run inside their project folders.
const serverBin = resolve(given);

const EXPECTED_TOOLS = [
  'remember', 'batch_remember', 'recall', 'forget', 'update_memory', 'list_memories', 'memory_stats', 'archive',
  'search_code', 'codebase_stats', 'system_health', 'correct_memory', 'recall_enhanced', 'associations',
  'association_graph', 'absorb',
];
// Generous, for a loaded machine: every wait ends as soon as its answer is in.
const REQUEST_TIMEOUT_MS = 180_000;

const root = mkdtempSync(join(tmpdir(), 'qvz-mcp-sdk-'));
// Servers this run started itself; a run that hangs stops them before it
// gives up.
const started = new Set();
const watchdog = setTimeout(() => {
  console.error('interop run did not finish within 1200 s');
  for (const proc of started) proc.kill('SIGKILL');
  process.exit(1);
}, 1_200_000);

const failures = [];
let passed = 0;
function check(name, ok, detail) {
  if (ok) {
    ++passed;
    console.log(`ok   ${name}`);
  } else {
    failures.push(name);
    console.log(`FAIL ${name}: ${detail}`);
  }
}

// A private home and a small project for one server.
function sandbox(name) {
  const home = join(root, name, 'home');
  const project = join(root, name, 'project');
  mkdirSync(join(project, 'src'), { recursive: true });
  mkdirSync(join(home, '.config'), { recursive: true });
  // Something for the code index to find.
  writeFileSync(join(project, 'src', 'auth.rs'),
    'pub fn authenticate_user(name: &str, password: &str) -> bool {\n    !name.is_empty() && password.len() > 8\n}\n');
  const env = {
    PATH: process.env.PATH ?? '/usr/bin:/bin',
    HOME: home,
    ...(process.env.KESTRIX_TEST_RUN ? { KESTRIX_TEST_RUN: process.env.KESTRIX_TEST_RUN } : {}),
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_DATA_HOME: join(home, '.local', 'share'),
    XDG_CACHE_HOME: join(home, '.cache'),
    HF_HOME: join(home, '.hf'),
    LANG: 'C.UTF-8',
  };
  return { home, project, env };
}

// The whole session of one transport; `t` prefixes every check name.
async function exercise(client, t) {
  // Anything the client could not take from the server (a line on standard
  // output that is no JSON-RPC message, an answer to an unknown id, a body
  // of the wrong type) lands here.
  const transportErrors = [];
  client.onerror = (e) => transportErrors.push(String(e?.message ?? e));

  // One `tools/call`: the text of its single content item, or the JSON-RPC
  // error as {code, message}.
  async function callTool(name, args) {
    try {
      const r = await client.callTool({ name, arguments: args }, undefined, { timeout: REQUEST_TIMEOUT_MS });
      const shapeOk = Array.isArray(r.content) && r.content.length === 1 && r.content[0].type === 'text' &&
        typeof r.content[0].text === 'string';
      if (!shapeOk) return { shape: JSON.stringify(r) };
      return { text: r.content[0].text, isError: r.isError === true };
    } catch (e) {
      if (e instanceof McpError) return { code: e.code, message: e.message };
      return { thrown: String(e?.stack ?? e) };
    }
  }

  // Calls a tool and checks that it answered a text starting with one of
  // `prefixes` (and holding every part of `includes`). No tool is
  // documented to answer with the error flag, so it counts as a failure.
  async function expectText(name, args, prefixes, includes = [], label = name) {
    const r = await callTool(name, args);
    let why = null;
    if (r.code !== undefined) why = `JSON-RPC error ${r.code}: ${r.message}`;
    else if (r.thrown) why = `client failure: ${r.thrown}`;
    else if (r.shape) why = `unexpected result shape: ${r.shape}`;
    else if (r.isError) why = `isError set: ${r.text}`;
    else if (!prefixes.some((p) => r.text.startsWith(p))) {
      why = `unexpected text: ${JSON.stringify(r.text.slice(0, 300))}`;
    } else {
      const missing = includes.find((s) => !r.text.includes(s));
      if (missing !== undefined) why = `text lacks ${JSON.stringify(missing)}: ${JSON.stringify(r.text.slice(0, 300))}`;
    }
    check(`${t} tools/call ${label}`, why === null, why);
    return r.text ?? '';
  }

  async function expectError(label, name, args, code, message) {
    const r = await callTool(name, args);
    check(`${t} ${label}`, r.code === code && r.message.includes(message),
      `expected ${code} "${message}", got ${JSON.stringify(r)}`);
  }

  const info = client.getServerVersion();
  check(`${t} initialize: server identity`, info?.name === 'kestrix-recall' && info?.version === '0.11.1',
    JSON.stringify(info));
  check(`${t} initialize: tools capability`, client.getServerCapabilities()?.tools !== undefined,
    JSON.stringify(client.getServerCapabilities()));
  const instructions = client.getInstructions() ?? '';
  check(`${t} initialize: instructions`, instructions.startsWith('【QVZ 强制规则 · 不可跳过】') &&
    Buffer.byteLength(instructions) === 980, JSON.stringify(instructions.slice(0, 40)));

  const listed = await client.listTools(undefined, { timeout: REQUEST_TIMEOUT_MS });
  const names = listed.tools.map((x) => x.name);
  check(`${t} tools/list: sixteen tools in order`, JSON.stringify(names) === JSON.stringify(EXPECTED_TOOLS),
    JSON.stringify(names));
  check(`${t} tools/list: object schemas with a required list`,
    listed.tools.every((x) => x.inputSchema?.type === 'object' && Array.isArray(x.inputSchema.required)),
    'a tool without type "object" or a required list');
  check(`${t} tools/list: no paging cursor`, listed.nextCursor === undefined, String(listed.nextCursor));

  const idOf = (text) => /ID: ([0-9a-f-]{36})/.exec(text)?.[1] ?? '<no id>';
  // Store tools first, so that the readers below have something to show.
  const firstId = idOf(await expectText('remember', {
    content: '决定使用 PostgreSQL 作为主数据库', memory_type: 'decision', project: 'interop', tags: ['db', 'tooling'],
    importance: 7, ttl_days: 30, privacy_level: 'user', event_id: 'task-db-choice-2026', user_id: 'amy',
    entities: [{ name: 'PostgreSQL', kind: 'thing' }],
  }, ['已记住 (ID: '], ['类型: decision | 重要性: 7/10']));
  const secondId = idOf(await expectText('remember', {
    content: '用户偏好使用 pnpm 而非 npm', memory_type: 'preference', project: 'interop',
    event_id: 'task-db-choice-2026', user_id: 'amy', entities: [{ name: 'PostgreSQL', kind: 'thing' }],
  }, ['已记住 (ID: '], [], 'remember (same event)'));
  await expectText('batch_remember', {
    event_id: 'batch-2026-01',
    memories: [
      { content: '接口统一返回 JSON 错误体', memory_type: 'decision', project: 'interop', tags: ['api'], importance: 6 },
      { content: '日志按天滚动保存', entities: [{ name: '日志', kind: 'thing' }] },
    ],
  }, ['批量注入完成: 2 条记忆\n'], ['总计: 2 条记忆已写入记忆库']);

  await expectText('recall', { query: 'PostgreSQL 数据库', top_k: 3, user_id: 'amy' }, ['记忆检索结果 (共 '],
    ['PostgreSQL']);
  await expectText('recall', { query: 'PostgreSQL', qvz_mode: 'fast', project: 'interop', user_id: 'amy' },
    ['记忆检索结果 (共 '], [], 'recall (fast, project filter)');
  await expectText('list_memories', { limit: 10, sort_by: 'importance', order: 'desc', user_id: 'amy' },
    ['记忆列表 (共 '], [firstId]);
  await expectText('memory_stats', {}, ['记忆库统计\n']);
  await expectText('update_memory', { memory_id: secondId, content: '用户偏好使用 pnpm（monorepo 也用）', importance: 6,
    user_id: 'amy' }, [`已更新记忆: ${secondId}`]);
  await expectText('correct_memory', { memory_id: firstId, content: '决定使用 PostgreSQL 16 作为主数据库',
    reason: '信息已过时', user_id: 'amy' }, [`已修正记忆 (ID: ${firstId})`]);
  await expectText('system_health', {}, ['═'], ['系统健康度监控仪表', '修正次数: 1\n']);
  await expectText('search_code', { query: 'authenticate_user', top_k: 3 }, ['代码检索结果 (共 ']);
  await expectText('codebase_stats', {}, ['代码库索引统计\n\n']);
  await expectText('recall_enhanced', { query: 'PostgreSQL 数据库', top_k: 3, user_id: 'amy' },
    ['双路检索增强结果 (共 ']);
  await expectText('associations', { memory_id: firstId, user_id: 'amy' }, ['关联图谱（', '未找到关联。']);
  await expectText('association_graph', { memory_id: firstId, max_nodes: 10, user_id: 'amy' },
    ['关联图（以 `', '未找到该记忆，或它没有任何关联。']);
  await expectText('absorb', {
    items: [{ type: 'decision', content: '部署统一走容器镜像' }], host: 'generic', dry_run: true, user_id: 'amy',
  }, ['沉淀完成（host=generic source='], ['（dry_run：未写库）']);
  await expectText('archive', {}, ['当前无过期记忆需要归档。', '已归档 ']);
  await expectText('forget', { memory_id: secondId, user_id: 'amy' }, [`已删除记忆: ${secondId}`]);

  // Refusals reach the client as JSON-RPC errors with their codes.
  await expectError('unknown tool -> -32601', 'Remember', {}, -32601, '未知工具: Remember');
  await expectError('missing argument -> -32602', 'recall', {}, -32602, '缺少参数: query');

  check(`${t} no transport errors`, transportErrors.length === 0, transportErrors.join(' | '));
}

async function overStdio() {
  const box = sandbox('stdio');
  const transport = new StdioClientTransport({
    command: serverBin,
    args: ['--stdio', '--src-dir', box.project],
    env: box.env,
    cwd: box.project,
    stderr: 'pipe',
  });
  let log = '';
  transport.stderr?.on('data', (chunk) => { log += chunk.toString(); });
  const client = new Client({ name: 'qvz-interop', version: '1.0.0' });
  let child;
  const before = failures.length;
  try {
    await client.connect(transport, { timeout: REQUEST_TIMEOUT_MS });
    // The child process, to see how it ended (the SDK keeps it private).
    child = transport._process;
    await exercise(client, '[stdio]');
  } catch (e) {
    check('[stdio] session', false, String(e?.stack ?? e));
  } finally {
    // Closing ends the server's standard input, which must end it by itself
    // with exit code 0; the SDK only signals it after a grace period.
    await client.close().catch(() => {});
  }
  if (child !== undefined) {
    if (child.exitCode === null && child.signalCode === null) {
      await Promise.race([new Promise((resolve) => child.once('exit', resolve)), sleep(REQUEST_TIMEOUT_MS)]);
    }
    check('[stdio] server exits with 0 at end of input', child.exitCode === 0,
      `exit code ${child.exitCode}, signal ${child.signalCode}`);
  }
  if (failures.length > before) console.log(`--- [stdio] server standard error ---\n${log.slice(-4000)}`);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// The server in HTTP mode on a free loopback port, ready once GET /health
// answers; null when it did not come up.
async function startHttpServer(box) {
  for (let attempt = 0; attempt < 3; ++attempt) {
    const port = await freePort();
    const proc = spawn(serverBin, ['--port', String(port), '--src-dir', box.project],
      { env: box.env, cwd: box.project, stdio: ['ignore', 'pipe', 'pipe'] });
    started.add(proc);
    const server = { proc, port, log: '' };
    proc.stdout.on('data', (c) => { server.log += c.toString(); });
    proc.stderr.on('data', (c) => { server.log += c.toString(); });
    for (const deadline = Date.now() + REQUEST_TIMEOUT_MS; Date.now() < deadline && proc.exitCode === null;) {
      try {
        const r = await fetch(`http://127.0.0.1:${port}/health`);
        await r.body?.cancel();
        if (r.ok) return server;
      } catch {
        // not listening yet
      }
      await sleep(50);
    }
    if (proc.exitCode === null) {
      proc.kill('SIGKILL');
      console.log(server.log.slice(-4000));
      return null;
    }
    // Most likely the port was taken meanwhile: another one.
  }
  return null;
}

async function overHttp() {
  const box = sandbox('http');
  const server = await startHttpServer(box);
  if (server === null) {
    check('[http] server starts', false, 'no answer to GET /health');
    return;
  }
  const before = failures.length;
  const client = new Client({ name: 'qvz-interop', version: '1.0.0' });
  try {
    await client.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${server.port}/mcp`)),
      { timeout: REQUEST_TIMEOUT_MS });
    await exercise(client, '[http]');
  } catch (e) {
    check('[http] session', false, String(e?.stack ?? e));
  } finally {
    await client.close().catch(() => {});
    const exited = new Promise((resolve) => server.proc.once('exit', resolve));
    server.proc.kill('SIGTERM');
    await Promise.race([exited, sleep(10_000)]);
    if (server.proc.exitCode === null) server.proc.kill('SIGKILL');
  }
  if (failures.length > before) console.log(`--- [http] server output ---\n${server.log.slice(-4000)}`);
}

await overStdio();
await overHttp();
clearTimeout(watchdog);
rmSync(root, { recursive: true, force: true });
console.log(`${passed} passed, ${failures.length} failed`);
process.exit(failures.length === 0 ? 0 : 1);
