#include "dashboard/dashboard_assets.hpp"

#include <fmt/format.h>

namespace qvz::dashboard_assets {

std::span<const Asset> all() { return {}; }

const Asset* find(std::string_view) { return nullptr; }

std::string page_html(std::uint16_t port) {
  return fmt::format(
      "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"qvz-port\" "
      "content=\"{}\"><title>Kestrix Recall</title></head><body></body></html>",
      port);
}

}  // namespace qvz::dashboard_assets
