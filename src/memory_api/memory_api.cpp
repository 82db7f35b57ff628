/*
 * Passes the caller's registry to four group registrars in turn, so one call adds every group.
 */
#include "memory_api/memory_api.hpp"

namespace qvz::memory_api {

void register_memory_api_routes(http::HandlerRegistry& registry) {
    register_memory_routes(registry);
    register_listing_routes(registry);
    register_archive_routes(registry);
    register_duplicate_routes(registry);
}

}  // namespace qvz::memory_api
