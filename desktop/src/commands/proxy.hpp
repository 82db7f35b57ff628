#pragma once
// `get_proxy_configuration`: which HTTP proxy the user's system is set to
// use and where the setting comes from. Reads only; contacts no network.
//
// Sources in order: the desktop's proxy settings (GNOME's
// `org.gnome.system.proxy` through `gsettings`, when that schema is
// installed: an explicit proxy in "manual" mode, then an automatic
// configuration script in "auto" mode), then the six proxy environment
// variables.
//
// Thread-safe. The GNOME read runs one short helper program (at most 1 s).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace qvz::desktop_commands::proxy {

inline constexpr std::string_view kExplicitLabel = "GNOME 显式代理";
inline constexpr std::string_view kPacLabel = "GNOME 自动配置(PAC)";
inline constexpr std::string_view kEnvLabel = "环境变量";

// What the desktop's settings say, in the shape of the Windows settings the
// rules were written for.
struct SystemProxySettings {
    std::optional<uint32_t> proxy_enable;     // 1: an explicit proxy is on
    std::optional<std::string> proxy_server;  // "host:port" or a "proto=host:port;..." list
    std::optional<std::string> auto_config_url;
};

struct ProxyConfiguration {
    std::string proxy_url;
    std::string proxy_type;
    json::Value to_json() const;
};

// Reads GNOME's proxy settings; all absent when the schema is not there.
SystemProxySettings read_gnome_settings();
// Parses the output of `gsettings list-recursively org.gnome.system.proxy`.
SystemProxySettings parse_gsettings_listing(std::string_view listing);

std::string normalize_proxy_server(std::string_view server);

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

ProxyConfiguration resolve(const SystemProxySettings& system, const EnvLookup& env);
ProxyConfiguration get_proxy_configuration();

}  // namespace qvz::desktop_commands::proxy
