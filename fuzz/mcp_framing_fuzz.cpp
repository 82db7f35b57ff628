// The MCP JSON-RPC framing of both transports: a stdio line through the
// line handler (the plain dispatcher, so no store is needed), and the HTTP
// body through the request reader.
#include "base/json.hpp"
#include "base/text.hpp"
#include "fuzz_input.hpp"
#include "mcp/mcp_server.hpp"
#include "mcp/stdio_transport.hpp"

extern "C" int QVZ_FUZZ_ENTRY(mcp_framing)(const uint8_t* data, size_t size) {
    const std::string_view text = qvz::fuzz::as_text(data, size);
    static qvz::stdio_transport::McpDispatcher dispatcher;
    for (std::string_view line : qvz::fuzz::parts(text)) {
        const std::string_view trimmed = qvz::text::trim(line);
        if (trimmed.empty() || !qvz::text::is_valid_utf8(trimmed)) continue;
        if (auto answer = qvz::stdio_transport::handle_line(trimmed, dispatcher))
            if (!qvz::json::parse(*answer)) __builtin_trap();
    }
    if (auto v = qvz::json::parse(text)) (void)qvz::mcp_server::read_request(*v);
    return 0;
}
