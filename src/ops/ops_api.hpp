#pragma once
// The operations routes of `/v1`: backup creation, listing and restore,
// migration of old stores, the data-operations log, the update check and the
// benchmark report. Handlers are thin: they check the input, run the module
// on the blocking pool and turn its result into the reply. Token mode is
// refused by the route table before the operator handlers run.
//
// Threading: handlers run on the I/O threads and never block them.
#include <chrono>
#include <string_view>

namespace qvz::http {
class HandlerRegistry;
}

namespace qvz::ops_api {

// How long a restore waits for the store's write side before it answers
// 409 (10 s unless changed; tests shorten it).
void set_restore_lock_wait(std::chrono::milliseconds wait);

// Adds the seven handlers to the registry.
void register_ops_routes(http::HandlerRegistry& registry);

inline constexpr std::string_view kRestoredMessage = "恢复完成。语义索引与联想图仍为内存态，请重启 QVZ 以完全生效。";

}  // namespace qvz::ops_api
