/*
 * Builds the scripts that connect the page to the desktop and applies the address and message
 * rules around them. A call starts in the page's invoke, crosses to the relay as a DOM event
 * holding JSON text, and is read by parse_message; the answer returns as a script that settles the
 * promise stored under the same id. Events go one way, from emit_script to the page's listeners.
 * The two injected scripts must agree on the event name, and the reply and emit scripts rely on
 * the global that the bridge defines.
 */
#include "webview_bridge.hpp"

#include <fmt/format.h>

namespace qvz::webview_bridge {

std::string page_origin() { return fmt::format("{}://{}", kScheme, kHost); }

bool is_own_page(std::string_view uri) { return uri.starts_with(page_origin() + "/"); }

std::string content_security_policy() {
    // Scripts only from the app itself; fonts are embedded. The page talks
    // to its server on loopback over HTTP.
    const std::string self = fmt::format("'self' {}:", kScheme);
    // A specific directive replaces default-src instead of adding to it, so each source list
    // repeats the app's own sources. Inline styles are allowed, inline scripts are not.
    return fmt::format(
        "default-src {0} http://127.0.0.1:* http://localhost:*; "
        "script-src {0}; "
        "style-src {0} 'unsafe-inline'; "
        "font-src {0} data:; "
        "connect-src {0} http://127.0.0.1:* http://localhost:*; "
        "img-src {0} data: http://127.0.0.1:* http://localhost:*; "
        "object-src 'none'; base-uri 'self'",
        self);
}

bool opens_externally(std::string_view url) {
    for (std::string_view scheme : {"mailto:", "tel:", "http://", "https://"}) {
        if (!url.starts_with(scheme)) continue;
        std::string_view rest = url.substr(scheme.size());
        if (rest.size() < 2) return false;
        // isalnum is undefined for negative values, which a plain char can hold for non-ASCII
        // bytes.
        const unsigned char c = static_cast<unsigned char>(rest[0]);
        return std::isalnum(c) || c == '_';
    }
    return false;
}

std::optional<Message> parse_message(std::string_view text) {
    auto v = json::parse(text);
    if (!v || !v->is_object()) return std::nullopt;
    const auto* id = v->find("id");
    const auto* cmd = v->find("cmd");
    const auto* args = v->find("args");
    if (!id || !id->as_u64() || !cmd || !cmd->is_string()) return std::nullopt;
    Message m;
    m.id = *id->as_u64();
    m.cmd = cmd->get_string();
    // Missing or non-object args become an empty object, so "args":[1] is read as {}, whereas a
    // bad id or cmd rejects the whole message.
    m.args = args && args->is_object() ? *args : json::Value::object();
    return m;
}

// Each invoke stores its resolve and reject under a new id before posting, so the reply can find
// them; a second reply to that id is ignored. The opening check makes a repeated injection a
// no-op, which matters because the globals cannot be redefined. A listener that throws is logged
// and the others still run.
std::string bridge_script() {
    return fmt::format(R"JS((function () {{
  'use strict';
  if (window.{0}) return;
  // The message handler lives in the relay's isolated world of this top
  // frame only: no other frame (an embedded dashboard included) reaches it.
  function post(text) {{
    document.dispatchEvent(new CustomEvent('{3}', {{ detail: text }}));
  }}
  var pending = new Map();
  var listeners = new Map();
  var nextId = 1;
  var nextListener = 1;
  function invoke(command, args) {{
    return new Promise(function (resolve, reject) {{
      var id = nextId++;
      pending.set(id, {{ resolve: resolve, reject: reject }});
      post(JSON.stringify({{ id: id, cmd: String(command), args: args === undefined || args === null ? {{}} : args }}));
    }});
  }}
  function listen(event, handler) {{
    var id = nextListener++;
    var set = listeners.get(event);
    if (!set) {{ set = new Map(); listeners.set(event, set); }}
    set.set(id, handler);
    return Promise.resolve(function () {{ set.delete(id); }});
  }}
  var internals = Object.freeze({{
    invoke: invoke,
    listen: listen,
    __reply: function (id, ok, value) {{
      var p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value); else p.reject(value);
    }},
    __emit: function (event, payload) {{
      var set = listeners.get(event);
      if (!set) return;
      set.forEach(function (h) {{ try {{ h({{ event: event, payload: payload }}); }} catch (e) {{ console.error(e); }} }});
    }}
  }});
  Object.defineProperty(window, '{0}', {{ value: internals, writable: false, configurable: false }});
  Object.defineProperty(window, '{1}', {{
    value: Object.freeze({{ core: Object.freeze({{ invoke: invoke }}), event: Object.freeze({{ listen: listen }}) }}),
    writable: false, configurable: false
  }});
}})();)JS",
                       kInternalGlobal, kPublicGlobal, kHandler, kCallEvent);
}

// Must be listening before the page's first invoke: DOM events are not queued, so an earlier call
// would be lost and its promise never settle.
std::string relay_script() {
    return fmt::format(R"JS((function () {{
  'use strict';
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.{0};
  if (!handler) return;
  document.addEventListener('{1}', function (e) {{
    if (typeof e.detail === 'string') handler.postMessage(e.detail);
  }});
}})();)JS",
                       kHandler, kCallEvent);
}

// The value is spliced in as JSON, which reads as a JavaScript expression; id 7 with null ends in
// __reply(7,true,null). Without the bridge global the script does nothing.
std::string reply_script(uint64_t id, bool ok, const json::Value& value) {
    return fmt::format("window.{0}&&window.{0}.__reply({1},{2},{3})", kInternalGlobal, id, ok ? "true" : "false",
                       json::to_string(value));
}

std::string emit_script(std::string_view event, const json::Value& payload) {
    std::string name;
    // The event name passes through the JSON writer, so it arrives as a quoted string literal.
    json::write_string(name, event);
    return fmt::format("window.{0}&&window.{0}.__emit({1},{2})", kInternalGlobal, name, json::to_string(payload));
}

}  // namespace qvz::webview_bridge
