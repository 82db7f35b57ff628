#pragma once
// The table the build writes from dashboard/ (cmake/embed_dashboard.cmake):
// served path and bytes of every file, the page included. Only
// dashboard_assets.cpp reads it.
#include <cstddef>

namespace qvz::dashboard_assets::embedded {

struct File {
  const char* path;
  const unsigned char* data;
  std::size_t size;
};

extern const File kFiles[];
extern const std::size_t kFileCount;

}  // namespace qvz::dashboard_assets::embedded
