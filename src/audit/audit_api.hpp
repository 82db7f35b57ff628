#pragma once
// The audit and feedback subsystem's entries into the server: the start-up
// step that opens the audit trail and the feedback file, and the handler of
//
//   POST /v1/feedback   "v1_api::handle_feedback"
//
// which records feedback, produces isolation impact assessments and settles
// them (confirm or cancel). The handler validates before it takes any lock
// and does its store work on the blocking pool under the store's read lock.
#include <functional>
#include <string>
#include <string_view>

#include "http/registry.hpp"

namespace qvz::memory_store {
struct MemoryStore;
}

namespace qvz::audit_api {

// Installs the audit trail in the store, switches it to "{data}/audit.jsonl"
// and loads "{data}/feedback.jsonl"; a failure of either leaves that part
// in memory. Lines through `line`.
void open_audit_and_feedback(memory_store::MemoryStore& store, const std::string& data_dir,
                             const std::function<void(std::string_view)>& line);

void register_audit_routes(http::HandlerRegistry& registry);

}  // namespace qvz::audit_api
