// ---------------------------------------------------------------------------
// Data operations: browser export and import, migration, server backups and
// snapshots, the trigram re-classification and the data-operation log.

let _migrateDataBusy = false;
let _createBackupBusy = false;
let _loadDataLogsBusy = false;
let _exportBusy = false;
let _reclassifyPollTimer = null;
let _reclassifyPollCount = 0;
const RECLASSIFY_MAX_POLLS = 400;
// The list route answers at most this many records per request.
const EXPORT_LIST_CAP = 50000;

function dataResult(el, cls, html, asText) {
  if (!el) return;
  el.className = 'form-result' + (cls ? ' form-result-' + cls + ' ' + cls : '');
  if (asText) el.textContent = html; else el.innerHTML = html;
  vShow(el, true);
  el.style.display = 'block';
}

function exportTargets() {
  return ['backup-result', 'trust-backup-result'].map(vGet).filter(Boolean);
}

function setHealthActionText(text) {
  const el = vGet('health-action-result');
  if (!el) return;
  el.textContent = text;
  vShow(el, true);
}

function exportFileName(fingerprint, name) {
  const fp = fingerprint ? String(fingerprint) : '';
  const fp8 = fp ? fp.slice(0, 8) : 'global';
  const base = String(name || fp8).replace(/[\\/:*?"<>|]/g, '_');
  const now = new Date();
  const p = function (n) { return String(n).padStart(2, '0'); };
  const time = now.getUTCFullYear() + '-' + p(now.getUTCMonth() + 1) + '-' + p(now.getUTCDate()) + 'T' +
    p(now.getUTCHours()) + '-' + p(now.getUTCMinutes()) + '-' + p(now.getUTCSeconds());
  return 'qvz-export-' + base + '-' + fp8 + '-' + time + '.json';
}

// Every memory the list reports: the first page asks for 10000; when the
// answer's total is larger, one more request asks for all of them.
async function fetchAllMemoriesForExport() {
  let answer = await vRequest('/v1/memories/list', vPost({ limit: 10000, include_expired: true }), 60000);
  let memories = Array.isArray(answer.memories) ? answer.memories : null;
  if (!memories) throw new Error('记忆列表格式无效');
  let total = Number(answer.total);
  if (!isFinite(total) || total < memories.length) total = memories.length;
  if (total > memories.length) {
    const limit = Math.min(total, EXPORT_LIST_CAP);
    answer = await vRequest('/v1/memories/list', vPost({ limit: limit, include_expired: true }), 60000);
    if (Array.isArray(answer.memories)) memories = answer.memories;
    const t2 = Number(answer.total);
    if (isFinite(t2) && t2 > total) total = t2;
  }
  return { memories: memories, total: total };
}

function offerDownload(fileName, text) {
  const blob = new Blob([text], { type: 'application/json' });
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = fileName;
  a.style.display = 'none';
  document.body.appendChild(a);
  a.click();
  setTimeout(function () { a.remove(); URL.revokeObjectURL(url); }, 1000);
}

async function backupMemories() {
  if (_exportBusy) return;
  _exportBusy = true;
  const healthBtn = vGet('btn-health-backup');
  vSetButtonsByAction('backupMemories', true);
  if (healthBtn) healthBtn.disabled = true;
  const targets = exportTargets();
  targets.forEach(function (el) { dataResult(el, '', '正在准备备份文件...', true); });
  setHealthActionText('正在准备备份文件...');
  try {
    const [listR, archR, projR] = await Promise.allSettled([
      fetchAllMemoriesForExport(),
      vRequest('/v1/memories/archive', vPost({}), 60000),
      vRequest('/api/project/info', {}, 30000),
    ]);
    // Without the memory list a file would claim an empty store: offer none.
    if (listR.status !== 'fulfilled') throw new Error('记忆列表不可用（' + vErrText(listR.reason) + '）');
    const list = listR.value;
    const missing = [];
    if (list.memories.length < list.total) {
      missing.push('记忆列表不完整（已导出 ' + list.memories.length + ' / ' + list.total + ' 条）');
    }
    let archive = [];
    if (archR.status === 'fulfilled' && Array.isArray(archR.value.archive)) archive = archR.value.archive;
    else missing.push('归档数据不可用');
    const proj = projR.status === 'fulfilled' ? projR.value : null;
    if (!proj) missing.push('项目信息不可用');
    const data = {
      version: '2.0',
      exported_at: new Date().toISOString(),
      fingerprint: proj && proj.fingerprint ? proj.fingerprint : null,
      canonical_path: proj && proj.canonical_path ? proj.canonical_path : null,
      source: 'project',
      memories: list.memories,
      // Code-search hits are not chunk records; the command-line import would
      // merge them into the code index's files.
      chunks: [],
      archive: archive,
    };
    if (proj) {
      data.display_name = proj.display_name != null ? proj.display_name : null;
      data.auto_name = proj.auto_name != null ? proj.auto_name : null;
    }
    const name = (proj && (proj.display_name || proj.auto_name)) || '';
    offerDownload(exportFileName(data.fingerprint, name), JSON.stringify(data, null, 2));
    const n = list.memories.length;
    if (missing.length) {
      const msg = '备份已下载！文件包含 ' + n + ' 条记忆（部分数据不可用：' + missing.join('，') + '）';
      targets.forEach(function (el) { dataResult(el, 'warning', msg, true); });
      setHealthActionText(msg);
      showToast('备份部分完成：' + missing.join('，'), 'warning', 5000);
    } else {
      const msg = '备份已下载！文件包含 ' + n + ' 条记忆';
      targets.forEach(function (el) { dataResult(el, 'success', msg, true); });
      setHealthActionText(msg);
      showToast('备份完成，共 ' + n + ' 条记忆', 'success', 3000);
    }
  } catch (err) {
    const msg = '备份失败: ' + vErrText(err);
    targets.forEach(function (el) { dataResult(el, 'error', msg, true); });
    setHealthActionText(msg);
  } finally {
    vSetButtonsByAction('backupMemories', false);
    if (healthBtn) healthBtn.disabled = false;
    _exportBusy = false;
  }
}

const IMPORT_TYPE_ALIASES = { general: 'fact', pattern: 'synthesis', correction: 'fact', codecontext: 'code_context' };

function normaliseImportType(t) {
  const s = t == null ? '' : String(t).trim().toLowerCase();
  if (!s) return 'fact';
  return IMPORT_TYPE_ALIASES[s] || s;
}

function importRequestBody(rec) {
  const r = rec && typeof rec === 'object' && !Array.isArray(rec) ? rec : {};
  const content = typeof r.content === 'string' && r.content ? r.content : JSON.stringify(rec);
  const imp = Number(r.importance);
  const body = {
    content: content,
    memory_type: normaliseImportType(r.memory_type),
    importance: isFinite(imp) && imp >= 1 ? Math.min(10, Math.round(imp)) : 5,
    tags: Array.isArray(r.tags) ? r.tags.map(String) : [],
    project: typeof r.project === 'string' && r.project ? r.project : null,
    event_id: typeof r.event_id === 'string' && r.event_id ? r.event_id : null,
    entities: Array.isArray(r.entities) ? r.entities : [],
  };
  ['privacy_level', 'user_id', 'session_id'].forEach(function (k) {
    if (typeof r[k] === 'string' && r[k]) body[k] = r[k];
  });
  if (r.created_at !== undefined && r.created_at !== null && r.created_at !== '') {
    const t = typeof r.created_at === 'number' ? r.created_at : Date.parse(String(r.created_at));
    if (isFinite(t)) body.source_timestamp_ms = Math.round(t);
  }
  body.metadata = rec;
  return body;
}

function readFileText(file) {
  if (file && typeof file.text === 'function') {
    return file.text().catch(function () { throw new Error('文件读取失败'); });
  }
  return new Promise(function (resolve, reject) {
    const fr = new FileReader();
    fr.onload = function () { resolve(String(fr.result || '')); };
    fr.onerror = function () { reject(new Error('文件读取失败')); };
    fr.readAsText(file);
  });
}

async function importMemories(event) {
  const input = event && event.target ? event.target : null;
  const file = input && input.files && input.files[0];
  if (!file) return;
  const targets = exportTargets();
  const say = function (cls, text) { targets.forEach(function (el) { dataResult(el, cls, text, true); }); };
  say('', '正在验证并导入记忆数据...');
  try {
    const text = await readFileText(file);
    let data;
    try { data = JSON.parse(text); } catch (e) { throw new Error('无效的 JSON 文件格式: ' + vErrText(e)); }
    if (Array.isArray(data)) {
      data = { version: '1.0-legacy', memories: data, chunks: [], source: 'legacy_array', fingerprint: null };
    }
    if (!data || typeof data !== 'object') throw new Error('不支持的导出格式: 缺少 version 字段');
    if (!data.version) throw new Error('不支持的导出格式: 缺少 version 字段');
    if (data.version !== '2.0' && data.version !== '1.0-legacy') throw new Error('不支持的导出格式版本: ' + data.version);
    const memories = Array.isArray(data.memories) ? data.memories : [];
    const archive = Array.isArray(data.archive) ? data.archive : [];
    const chunks = Array.isArray(data.chunks) ? data.chunks : [];
    const question = '确认导入以下数据？\n\n' +
      '  记忆：' + memories.length + ' 条\n' +
      '  归档记忆：' + archive.length + ' 条（恢复到活跃库）\n' +
      '  代码片段：' + chunks.length + ' 个\n' +
      '  来源：' + (data.source || '未知') + '\n' +
      '  格式版本：' + data.version + '\n' +
      '  指纹：' + (data.fingerprint || '无') + '\n\n' +
      '导入将追加到现有数据，不会覆盖已有记忆。确认继续？';
    const yes = await showConfirm(question, '确认导入');
    if (!yes) { say('', '已取消导入'); return; }
    const records = memories.concat(archive);
    if (records.length) {
      let ok = 0, failed = 0;
      for (const rec of records) {
        try {
          await vRequest('/v1/memories/remember', vPost(importRequestBody(rec)), 30000);
          ok += 1;
          if (ok % 50 === 0) say('', '导入中... ' + (ok + failed) + '/' + records.length + ' 条');
        } catch (_) {
          failed += 1;
        }
      }
      say('success', '导入完成！成功 ' + ok + ' 条' + (failed ? '，失败 ' + failed + ' 条' : ''));
    } else {
      say('success', '导入完成！成功 0 条');
    }
  } catch (err) {
    say('error', '导入失败: ' + vErrText(err));
  } finally {
    if (input) input.value = '';
  }
}

async function migrateData() {
  if (_migrateDataBusy) return;
  const out = vGet('migration-result');
  if (!out) return;
  _migrateDataBusy = true;
  vSetButtonsByAction('migrateData', true);
  try {
    const yes = await showConfirm('即将执行数据迁移与合并：\n\n  1. 扫描所有已知历史数据路径\n  2. 按 memory.id 去重合并到全局目录\n' +
      '  3. 原文件将重命名为 .bak 备份\n\n各项目记忆库中的记忆将移入全局记忆库，项目视图中将不再显示它们；' +
      '若当前服务正使用某个项目的记忆库，迁移后服务将自动重启并改用全局记忆库。\n\n' +
      '此操作不可逆（但原文件会保留 .bak 备份）。确认继续？', '确认迁移');
    if (!yes) { dataResult(out, '', '已取消迁移', true); return; }
    dataResult(out, '', '正在扫描并迁移数据...', true);
    const d = await vRequest('/v1/migrate', vPost(), 60000);
    if (d.success === false) throw new Error(d.error || '迁移失败');
    const small = function (t) { return '<div style="font-size:12px;color:var(--text-dim)">' + htmlescape(t) + '</div>'; };
    dataResult(out, 'success', vIcon('icon-check') + ' 迁移完成！' +
      small('扫描源：' + (d.sources_scanned || 0) + ' 处') +
      small('发现记忆：' + (d.global_before || 0) + ' 条') +
      small('合并写入：' + (d.memories_added || 0) + ' 条') +
      small('备份文件：' + (d.files_backed_up || 0) + ' 个') +
      (d.skipped && d.skipped.length ? small('跳过无法加载的值：' + d.skipped.length + ' 个（保留在 .bak 中）') : '') +
      (d.server_switches_to_global ? small('服务正在重启并改用全局记忆库…') : ''));
    setTimeout(function () { verifyDataLocation(); }, d.server_switches_to_global ? 5000 : 500);
  } catch (err) {
    dataResult(out, 'error', '迁移失败: ' + vErrText(err), true);
  } finally {
    vSetButtonsByAction('migrateData', false);
    _migrateDataBusy = false;
  }
}

async function createBackup() {
  if (_createBackupBusy) return;
  const out = vGet('backup-result-trust');
  if (!out) return;
  _createBackupBusy = true;
  vSetButtonsByAction('createBackup', true);
  try {
    dataResult(out, '', '正在创建备份...', true);
    const d = await vRequest('/v1/backup', vPost(), 30000);
    if (d.success === false) throw new Error(d.error || '备份失败');
    const small = function (t) { return '<div style="font-size:12px;color:var(--text-dim)">' + htmlescape(t) + '</div>'; };
    dataResult(out, 'success', vIcon('icon-check') + ' 备份成功！' +
      small('记忆数：' + (d.memory_count || 0) + ' 条') +
      small('文件大小：' + (d.backup_size || 0) + ' 字节') +
      small('清理旧备份：' + (d.old_backups_removed || 0) + ' 个') +
      small('当前备份总数：' + (d.total_backups || 0) + ' 份'));
    setTimeout(function () { verifyDataLocation(); }, 500);
  } catch (err) {
    dataResult(out, 'error', '备份失败: ' + vErrText(err), true);
  } finally {
    vSetButtonsByAction('createBackup', false);
    _createBackupBusy = false;
  }
}

function snapshotContainers() {
  const out = [];
  const a = vGet('trust-backup-snapshots');
  const b = vGet('backup-snapshots');
  if (a) out.push({ el: a, base: 'verify-result' });
  if (b) out.push({ el: b, base: 'form-result' });
  return out;
}

function snapshotShow(list, modifier, html) {
  list.forEach(function (c) {
    c.el.className = c.base + (modifier ? ' ' + c.base + '-' + modifier : '') + ' show';
    c.el.innerHTML = html;
    vShow(c.el, true);
    c.el.style.display = 'block';
  });
}

function spinnerHtml(text) {
  return vSpinner() + ' ' + htmlescape(text);
}

async function listBackupSnapshots() {
  const list = snapshotContainers();
  if (!list.length) return;
  snapshotShow(list, '', spinnerHtml('正在读取本地快照...'));
  try {
    const d = await vRequest('/v1/backups', {}, 10000);
    const backups = Array.isArray(d.backups) ? d.backups : [];
    if (!backups.length) {
      snapshotShow(list, '', htmlescape('暂无本地快照。先点「立即备份」创建一份。'));
      return;
    }
    let html = '<div style="margin-bottom:6px">共 ' + backups.length + ' 份快照（最多保留 4 份）</div>';
    backups.forEach(function (b) {
      const when = b.modified_timestamp ? vZhDateTime(Number(b.modified_timestamp) * 1000) : '';
      html += '<div class="snapshot-row" style="display:flex;gap:8px;align-items:center;justify-content:space-between;padding:4px 0">' +
        '<span>' + htmlescape((when || '未知时间') + ' · ' + (b.size_human || '')) + '</span>' +
        '<button class="btn btn-sm btn-outline" data-action="restoreBackupSnapshot" data-arg="' + htmlescape(b.path || '') + '">恢复此快照</button></div>';
    });
    snapshotShow(list, '', html);
    bindAllActions();
  } catch (err) {
    snapshotShow(list, 'error', htmlescape('读取快照失败：' + vErrText(err)));
  }
}

async function restoreBackupSnapshot(path) {
  const p = path == null ? '' : String(path);
  if (!p) return;
  const yes = await showConfirm('确认从该快照恢复？\n\n' + p + '\n\n恢复会覆盖当前记忆库，且不可撤销。', '确认恢复快照');
  if (!yes) return;
  const list = snapshotContainers();
  snapshotShow(list, '', spinnerHtml('正在恢复，请勿关闭页面...'));
  try {
    await syncSidecarApiBase();
    const res = await fetchWithTimeout(vApi('/v1/backup/restore'), vPost({ path: p }), 60000);
    let d = {};
    try { d = await res.json(); } catch (_) { d = {}; }
    if (!d || d.success === false) throw new Error((d && d.error) || 'HTTP ' + res.status);
    snapshotShow(list, 'success', htmlescape('恢复成功，当前记忆 ' + (d.restored_memories != null ? d.restored_memories : '--') + ' 条。'));
    showToast('快照恢复成功', 'success', 4000);
    setTimeout(function () {
      if (typeof loadDashboard === 'function') loadDashboard();
      verifyDataLocation();
    }, 800);
  } catch (err) {
    snapshotShow(list, 'error', htmlescape('恢复失败：' + vErrText(err)));
  }
}

function reclassifyShow(text, cls) {
  const el = vGet('reclassify-result');
  if (el) {
    el.className = cls || 'form-result';
    el.textContent = text;
    vShow(el, true);
    el.style.display = 'block';
  }
  setHealthActionText(text);
}

async function startReclassifyBagua() {
  const btns = document.querySelectorAll('[data-action="startReclassifyBagua"]');
  btns.forEach(function (b) { b.disabled = true; });
  reclassifyShow('正在启动重分类任务...');
  try {
    const d = await vRequest('/v1/memories/reclassify-bagua', vPost({ async: true }), 30000);
    if (d.success === false) {
      reclassifyShow('启动失败：' + (d.message || d.error || '未知错误'), 'form-result form-result-error error');
      return;
    }
    reclassifyShow('已启动，共 ' + (d.total != null ? d.total : '--') + ' 条，后台处理中...');
    _reclassifyPollCount = 0;
    pollReclassifyProgress();
  } catch (err) {
    if (err && err.status === 409) {
      showToast('已有重分类任务在运行，正在跟踪进度', 'warning', 4000);
      pollReclassifyProgress();
      return;
    }
    reclassifyShow('启动失败：' + (vErrText(err) || ('HTTP ' + (err && err.status))), 'form-result form-result-error error');
  } finally {
    btns.forEach(function (b) { b.disabled = false; });
  }
}

async function pollReclassifyProgress() {
  if (_reclassifyPollTimer) { clearTimeout(_reclassifyPollTimer); _reclassifyPollTimer = null; }
  if (_reclassifyPollCount >= RECLASSIFY_MAX_POLLS) {
    reclassifyShow('进度跟踪已超时（约 10 分钟），请稍后重新打开本页查看结果。', 'form-result form-result-warning warning');
    return;
  }
  _reclassifyPollCount += 1;
  try {
    const d = await vRequest('/v1/memories/reclassify-bagua/progress', {}, 10000);
    if (d.status === 'running') {
      const pct = Math.round(Number(d.percent) || 0);
      reclassifyShow('重分类中... ' + (d.processed || 0) + '/' + (d.total || 0) + '（' + pct + '%）');
      _reclassifyPollTimer = setTimeout(function () { _reclassifyPollTimer = null; pollReclassifyProgress(); }, 1500);
    } else if (d.status === 'completed') {
      reclassifyShow('重分类完成：扫描 ' + (d.total || 0) + ' 条，已处理 ' + (d.processed || 0) + ' 条，变更 ' + (d.changed || 0) + ' 条。',
        'form-result form-result-success success');
      showToast('八卦重分类完成', 'success', 4000);
      if (typeof loadDaoMetrics === 'function') loadDaoMetrics();
    } else if (d.status === 'failed') {
      reclassifyShow('重分类失败：' + (d.error || '未知错误'), 'form-result form-result-error error');
    } else {
      reclassifyShow('当前没有运行中的重分类任务。');
    }
  } catch (err) {
    reclassifyShow('读取进度失败：' + vErrText(err), 'form-result form-result-error error');
  }
}

const DATA_LOG_LABELS = { migrate: '迁移', backup: '备份', restore: '恢复', export: '导出', import: '导入', clean: '清理' };

async function loadDataLogs() {
  if (_loadDataLogsBusy) return;
  const out = vGet('data-logs-result');
  if (!out) return;
  _loadDataLogsBusy = true;
  const loading = vGet('data-logs-loading');
  vSetButtonsByAction('loadDataLogs', true);
  vShow(loading, true);
  try {
    const d = await vRequest('/v1/data-logs', {}, 10000);
    const entries = Array.isArray(d.entries) ? d.entries : [];
    if (!entries.length) {
      out.innerHTML = '<div class="verify-row">暂无操作记录</div>';
    } else {
      out.innerHTML = entries.map(function (e) {
        const ts = e.timestamp ? String(e.timestamp).replace('T', ' ').replace('Z', '') : '--';
        const label = DATA_LOG_LABELS[e.operation] || String(e.operation || '');
        return '<div class="verify-row" style="display:flex;gap:8px;padding:3px 0">' +
          '<span style="min-width:140px;color:var(--text-dim)">' + htmlescape(ts) + '</span>' +
          '<span><b>[' + htmlescape(label) + ']</b> ' + htmlescape(e.details == null ? '' : String(e.details)) + '</span></div>';
      }).join('');
    }
  } catch (err) {
    out.innerHTML = '<div class="verify-row" style="color:var(--cinnabar)">' + vIcon('icon-warning') + ' ' + htmlescape(vErrText(err)) +
      ' <button class="btn btn-sm btn-outline" data-action="loadDataLogs">重试</button></div>';
  } finally {
    vShow(out, true);
    out.classList.add('show');
    vShow(loading, false);
    vSetButtonsByAction('loadDataLogs', false);
    _loadDataLogsBusy = false;
    bindAllActions();
  }
}

expose({ backupMemories: backupMemories, importMemories: importMemories, migrateData: migrateData, createBackup: createBackup, listBackupSnapshots: listBackupSnapshots, restoreBackupSnapshot: restoreBackupSnapshot, startReclassifyBagua: startReclassifyBagua, pollReclassifyProgress: pollReclassifyProgress, loadDataLogs: loadDataLogs });
