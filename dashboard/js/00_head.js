/* Kestrix Recall dashboard script. Joined at build time from the files of
   dashboard/js/ in name order into the one served /app.js: this file opens the
   private closure, 99_tail.js closes it and publishes the global names. */
'use strict';

var APP_VERSION = '0.11.1';
window.__QVZ_VERSION__ = APP_VERSION;

/* Takes the server's version for the version displays. Lives outside the
   closure so the desktop shell can call it; the request helpers it needs are
   published by the closure before any caller can run. */
async function fetchBackendVersion() {
  try {
    if (typeof window.syncSidecarApiBase === 'function') await window.syncSidecarApiBase();
    var data = await window.fetchSystemHealth({ shared: true }, 5000);
    if (data && data.version) {
      var version = String(data.version);
      window.__QVZ_VERSION__ = version;
      ['status-version', 'sys-version'].forEach(function (id) {
        var el = document.getElementById(id);
        if (el) el.textContent = 'v' + version;
      });
      var meta = document.querySelector('meta[name="version"]');
      if (meta) meta.setAttribute('content', version);
    }
  } catch (e) {
    console.warn('[QVZ] 获取后端版本号失败，使用本地版本号:', e);
  }
}

(function () {
'use strict';
