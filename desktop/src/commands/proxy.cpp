/*
 * Works out one proxy URL and a label naming its source, from GNOME's settings and the
 * environment. The listing printed by gsettings is turned into a SystemProxySettings, and resolve
 * then takes the first usable source: manual proxy, script address, environment variable. Parsing
 * and resolving work on their arguments; running gsettings and reading the environment happen in
 * read_gnome_settings and get_proxy_configuration. A failed read yields absent settings, so the
 * search moves on to the environment. An empty ProxyConfiguration means that no proxy was found.
 */
#include "commands/proxy.hpp"

#include <cstdlib>
#include <map>

#include "base/text.hpp"
#include "commands/run_program.hpp"

namespace qvz::desktop_commands::proxy {
namespace {

// A GVariant text value as gsettings prints it: a quoted text (with
// backslash escapes), a number, or a word such as true.
std::string variant_text(std::string_view v) {
    v = text::trim(v);
    if (v.size() >= 2 && (v.front() == '\'' || v.front() == '"') && v.back() == v.front()) {
        std::string out;
        for (size_t i = 1; i + 1 < v.size(); ++i) {
            // A backslash is dropped and the character after it kept as is, so 'a\'b' gives a'b.
            // The bound i + 2 keeps the closing quote from being taken as the escaped character.
            if (v[i] == '\\' && i + 2 < v.size()) ++i;
            out += v[i];
        }
        return out;
    }
    // "uint32 8080" and the like: the value is the last word.
    if (size_t sp = v.rfind(' '); sp != std::string_view::npos) v = v.substr(sp + 1);
    return std::string(v);
}

std::optional<std::string> non_empty(std::string s) {
    if (s.empty()) return std::nullopt;
    return s;
}

}  // namespace

json::Value ProxyConfiguration::to_json() const {
    json::Value o = json::Value::object();
    o.append("proxy_url", proxy_url);
    o.append("proxy_type", proxy_type);
    return o;
}

SystemProxySettings parse_gsettings_listing(std::string_view listing) {
    std::map<std::string, std::string> values;  // "schema key" -> value text
    while (!listing.empty()) {
        size_t nl = listing.find('\n');
        std::string_view line = listing.substr(0, nl);
        listing = nl == std::string_view::npos ? std::string_view{} : listing.substr(nl + 1);
        size_t a = line.find(' ');
        if (a == std::string_view::npos) continue;
        size_t b = line.find(' ', a + 1);
        if (b == std::string_view::npos) continue;
        // The key is everything before the second space, such as "org.gnome.system.proxy.http
        // host"; the rest may itself hold spaces, as in "uint32 8080".
        values[std::string(line.substr(0, b))] = variant_text(line.substr(b + 1));
    }
    auto get = [&](const char* schema_key) -> std::string {
        auto it = values.find(schema_key);
        return it == values.end() ? std::string{} : it->second;
    };
    SystemProxySettings s;
    const std::string mode = get("org.gnome.system.proxy mode");
    if (mode.empty()) return s;
    // Any mode but "manual" gives 0, and resolve then passes over proxy_server even though the
    // loop below may fill it from stored hosts.
    s.proxy_enable = mode == "manual" ? 1u : 0u;
    for (const char* kind : {"http", "https", "socks"}) {
        std::string schema = std::string("org.gnome.system.proxy.") + kind;
        std::string host = get((schema + " host").c_str());
        if (host.empty()) continue;
        std::string port = get((schema + " port").c_str());
        // The first kind with a host wins. Host proxy.lan with port 8080 gives "proxy.lan:8080";
        // port 0 counts as unset and leaves the bare host.
        s.proxy_server = port.empty() || port == "0" ? host : host + ":" + port;
        break;
    }
    if (mode == "auto") s.auto_config_url = non_empty(get("org.gnome.system.proxy autoconfig-url"));
    return s;
}

SystemProxySettings read_gnome_settings() {
    auto out = run_program::run_capture({"gsettings", "list-recursively", "org.gnome.system.proxy"},
                                        std::chrono::milliseconds(1000));
    if (!out || out->exit_code != 0) return {};
    return parse_gsettings_listing(out->out);
}

std::string normalize_proxy_server(std::string_view server) {
    std::string_view s = server.substr(0, server.find(';'));
    s = text::trim(s);
    if (size_t eq = s.find('='); eq != std::string_view::npos) s = text::trim(s.substr(eq + 1));
    if (s.empty()) return {};
    if (s.find("://") == std::string_view::npos) return "http://" + std::string(s);
    return std::string(s);
}

ProxyConfiguration resolve(const SystemProxySettings& system, const EnvLookup& env) {
    if (system.proxy_enable && *system.proxy_enable == 1 && system.proxy_server) {
        std::string url = normalize_proxy_server(*system.proxy_server);
        if (!url.empty()) return {url, std::string(kExplicitLabel)};
    }
    // The script's address is returned as it stands, without normalize_proxy_server.
    if (system.auto_config_url && !system.auto_config_url->empty())
        return {*system.auto_config_url, std::string(kPacLabel)};
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
        std::optional<std::string> v = env(name);
        if (!v) continue;
        std::string_view trimmed = text::trim(*v);
        if (trimmed.empty()) continue;
        std::string url = normalize_proxy_server(trimmed);
        if (url.empty()) return {};
        return {url, std::string(kEnvLabel)};
    }
    return {};
}

ProxyConfiguration get_proxy_configuration() {
    return resolve(read_gnome_settings(), [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return text::to_utf8_lossy(v);
    });
}

}  // namespace qvz::desktop_commands::proxy
