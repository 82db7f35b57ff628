#pragma once
// The dashboard's files, compiled into the program that serves them (the
// server over HTTP, the desktop app from its own scheme): nothing is read
// from disk at run time. The bytes are constants; every function here may be
// called from any thread.
//
// The page and the desktop's webview meet through a few names that both
// sides must spell alike; they live here so the desktop reads them from the
// same place as the page's script (the script carries the same literals, and
// a test compares them):
// - the webview serves these files at `kWebviewScheme://kWebviewHost/`;
// - the webview injects `window.<kBridgeInternalGlobal>` with
//   `invoke(command, args) -> Promise` and `listen(event, handler)`, and
//   `window.<kBridgePublicGlobal>` with `core.invoke(command, args)` and
//   `event.listen(event, handler)`; handlers receive `{event, payload}`;
// - a host page that frames the dashboard adds `?embedded=<kEmbeddedMarker>`.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qvz::dashboard_assets {

inline constexpr std::string_view kWebviewScheme = "qvz";
inline constexpr std::string_view kWebviewHost = "dashboard.localhost";
inline constexpr std::string_view kBridgeInternalGlobal = "__QVZ_SHELL_INTERNALS__";
inline constexpr std::string_view kBridgePublicGlobal = "__QVZ_SHELL__";
inline constexpr std::string_view kEmbeddedMarker = "qvz-desktop";

// Port meta of the two copies of the page.
inline constexpr std::uint16_t kServerPagePort = 3111;
inline constexpr std::uint16_t kDesktopPagePort = 3099;

struct Asset {
  std::string_view path;          // as served: "/app.js", "/assets/icons/icon-check.svg", ...
  std::string_view content_type;  // full header value, charset included for text
  std::string_view bytes;
};

// Every embedded file except the page itself, in a fixed order.
std::span<const Asset> all();

// The file served at `path`, or nullptr.
const Asset* find(std::string_view path);

// The page, with its port meta set to `port` (3111 in the server's copy,
// 3099 in the desktop's).
std::string page_html(std::uint16_t port);

// `Content-Security-Policy: frame-ancestors ...` value for the page's answer:
// only the page's own origin and the desktop's webview may frame it (a meta
// policy cannot say this).
std::string_view frame_ancestors_policy();

}  // namespace qvz::dashboard_assets
