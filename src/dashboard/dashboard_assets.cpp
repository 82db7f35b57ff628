/*
 * Serves the embedded files from one table that the first lookup builds. The table keeps the page
 * apart from the other files: `all` and `find` read the others, while `page_html` copies the page
 * and rewrites its port tag.
 */
#include "dashboard/dashboard_assets.hpp"

#include <fmt/format.h>

#include <vector>

#include "dashboard/embedded_files.hpp"

namespace qvz::dashboard_assets {

namespace {

constexpr std::string_view kPagePath = "/index.html";
constexpr std::string_view kPortMeta = R"(<meta name="qvz-sidecar-port" content="3111">)";

// Matching is by case-sensitive suffix; an unlisted one, such as `.png`, gets the generic binary
// type.
std::string_view content_type_of(std::string_view path) {
  auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
  if (ends(".js")) return "application/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml; charset=utf-8";
  if (ends(".ico")) return "image/x-icon";
  if (ends(".html")) return "text/html; charset=utf-8";
  return "application/octet-stream";
}

std::string_view bytes_of(const embedded::File& f) {
  return {reinterpret_cast<const char*>(f.data), f.size};
}

struct Table {
  std::vector<Asset> assets;
  std::string_view page;
};

// The static is initialised once, even under concurrent first calls, and not changed afterwards,
// so spans and pointers handed out stay valid.
const Table& table() {
  static const Table t = [] {
    Table out;
    for (std::size_t i = 0; i < embedded::kFileCount; ++i) {
      const auto& f = embedded::kFiles[i];
      std::string_view path = f.path;
      // The page stays out of `assets`, so `find("/index.html")` returns nullptr.
      if (path == kPagePath) {
        out.page = bytes_of(f);
        continue;
      }
      out.assets.push_back(Asset{path, content_type_of(path), bytes_of(f)});
    }
    return out;
  }();
  return t;
}

}  // namespace

std::span<const Asset> all() { return table().assets; }

const Asset* find(std::string_view path) {
  for (const Asset& a : table().assets)
    if (a.path == path) return &a;
  return nullptr;
}

// The tag is matched by its exact text; a page without it is returned unchanged.
std::string page_html(std::uint16_t port) {
  std::string page(table().page);
  // The checked-in page names the server's port; the desktop's copy differs
  // only in this tag.
  if (auto at = page.find(kPortMeta); at != std::string::npos)
    page.replace(at, kPortMeta.size(), fmt::format(R"(<meta name="qvz-sidecar-port" content="{}">)", port));
  return page;
}

std::string_view frame_ancestors_policy() {
  // Static because the returned view points into it.
  static const std::string policy = fmt::format("frame-ancestors 'self' {}://{}", kWebviewScheme, kWebviewHost);
  return policy;
}

}  // namespace qvz::dashboard_assets
