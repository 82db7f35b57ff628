#pragma once
// The memory management routes of `/v1/memories/...`: remember, list,
// recent, statistics, synthesis timeline, correct, unfold, forget,
// lifecycle, archive by tag or expiry, the archive list, unarchive, purge
// and the near-duplicate report. Registered under the names of the `/v1`
// route table; the frame has already applied the admin rule and extracted
// the body or query when a handler runs.
#include "http/registry.hpp"

namespace qvz::memory_api {

// Every route of this folder.
void register_memory_api_routes(http::HandlerRegistry& registry);

// By group (called by the above).
void register_memory_routes(http::HandlerRegistry& registry);
void register_listing_routes(http::HandlerRegistry& registry);
void register_archive_routes(http::HandlerRegistry& registry);
void register_duplicate_routes(http::HandlerRegistry& registry);

}  // namespace qvz::memory_api
