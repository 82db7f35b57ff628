#pragma once
// The dashboard's files, compiled into the program that serves them (the
// server over HTTP, the desktop app from its own scheme): nothing is read
// from disk at run time.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qvz::dashboard_assets {

struct Asset {
  std::string_view path;          // as served: "/app.js", "/assets/icons/brain.svg", ...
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

}  // namespace qvz::dashboard_assets
