#pragma once
// The meeting point of the page and the desktop inside the webview: where
// the page is served from, its security policy, the script the desktop
// injects into it (`invoke` for commands, `listen` for events), and the
// messages that travel between them. GTK-free, so the rules are testable.
//
// The page reaches the desktop only through `invoke`; it gets no process
// spawning and loads scripts only from the app itself.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace qvz::webview_bridge {

// The page's origin; the server's CORS rule allows it.
inline constexpr std::string_view kScheme = "qvz";
inline constexpr std::string_view kHost = "dashboard.localhost";
// The port meta of the desktop's copy of the page (the stable port).
inline constexpr uint16_t kPagePort = 3099;
inline constexpr std::string_view kInternalGlobal = "__QVZ_SHELL_INTERNALS__";
inline constexpr std::string_view kPublicGlobal = "__QVZ_SHELL__";
// The script message handler's name and the isolated script world it is
// registered in; the page's calls reach that world as a DOM event.
inline constexpr std::string_view kHandler = "qvz";
inline constexpr std::string_view kRelayWorld = "qvz-bridge";
inline constexpr std::string_view kCallEvent = "qvz-bridge-call";

std::string page_origin();  // "qvz://dashboard.localhost"
bool is_own_page(std::string_view uri);
std::string content_security_policy();

// A link opened with target "_blank" goes to the default handler when it is
// a mailto, tel, http or https address with a word character after the
// scheme and something after that.
bool opens_externally(std::string_view url);

struct Message {
    uint64_t id = 0;
    std::string cmd;
    json::Value args;  // an object
};
// {"id":N,"cmd":"...","args":{...}} as the bridge posts it.
std::optional<Message> parse_message(std::string_view text);

// The page's API (main world of the top frame).
std::string bridge_script();
// The relay from the page's calls to the message handler (isolated world of
// the top frame).
std::string relay_script();
std::string reply_script(uint64_t id, bool ok, const json::Value& value);
std::string emit_script(std::string_view event, const json::Value& payload);

}  // namespace qvz::webview_bridge
