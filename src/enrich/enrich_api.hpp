#pragma once
// The enrichment routes of `/v1`:
//
//   POST /v1/memories/enrich        "v1_api::handle_memories_enrich"
//   POST /v1/associations/explore   "v1_api::handle_associations_explore"
//   POST /v1/encode                 "v1_api::handle_encode"
//   GET  /v1/index/status           "v1_api::handle_index_status"
//   POST /v1/index/wait             "v1_api::handle_index_wait"
//
// Enrich resolves the caller's scope before anything else (a refused caller
// costs no LLM call), translates the query, runs the explained recall
// (`enrich_recall`) on the blocking pool under QVZ_ENRICH_TIMEOUT_SECS with
// a cancel flag, then folds near-duplicates, filters the explanation items
// and optionally re-ranks with the LLM. Explore runs the association walk
// (`association_explore::explore_body`) under the store's read side within
// 15 seconds. Both take a search slot first: at most
// `search_task::default_search_capacity()` searches run at once, timed-out
// ones included, and one more answers 503 `search_busy`. Encode classifies a
// text with a statistical-only encoder shared with `POST /v1/model/test`;
// the index routes report and await the process-wide semantic index.
//
// The companion service (navigation hint before an exploration, reflect
// push after it) comes in through `CompanionHooks`, the companion clients
// unless a test replaces them; unset members give no hint and send nothing.
//
// Threading: handlers run on the I/O threads and never block them; store
// work, LLM calls and encodings run on the state's blocking pool.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "discovery/velquin_client.hpp"

#include "base/json.hpp"
#include "enrich/enrich_recall.hpp"
#include "enrich/search_task.hpp"
#include "engine/luoshu_encoder_ml.hpp"
#include "graph/association_explore.hpp"
#include "http/message.hpp"
#include "http/registry.hpp"

namespace qvz::enrich_api {

struct CompanionHooks {
    // (trimmed query, session text) -> hint; called only when
    // QVZ_VELQUIN_NAVIGATE is "1". May block.
    std::function<std::optional<memory_store::NavigationHint>(const std::string&, const std::string&)>
        fetch_navigation_hint = [](const std::string& query, const std::string& session) {
            return velquin_client::fetch_navigation_hint(query, session);
        };
    // (memory texts, session text); run detached, its outcome ignored.
    std::function<void(const std::vector<std::string>&, const std::string&)> push_memories =
        [](const std::vector<std::string>& texts, const std::string& session) {
            velquin_client::push_memories_to_service(texts, session);
        };
};

using RecallFn = std::function<enrich_recall::EnrichOutcome(enrich_recall::EnrichRecallInput)>;
using ExploreFn = std::function<association_explore::AssociationExploreResponse(
    memory_store::MemoryStore&, const std::optional<std::string>&, const std::optional<std::string>&, uint8_t,
    uint8_t, const std::shared_ptr<std::atomic<bool>>&, const std::optional<memory_store::NavigationHint>&,
    const std::optional<memory_store::CallerScope>&, bool)>;

// What the routes share; the members stand in for the real pieces in tests.
struct EnrichServices {
    std::shared_ptr<luoshu_encoder_ml::LuoshuEncoderMl> encoder;  // statistical only
    std::shared_ptr<search_task::SearchSlots> slots;
    CompanionHooks companion;
    RecallFn recall = enrich_recall::enrich_fused_recall;
    ExploreFn explore = association_explore::explore_body;
    std::chrono::milliseconds explore_limit{15000};
};

// QVZ_ENRICH_TIMEOUT_SECS as a count (default 15), at most 119 seconds.
std::chrono::seconds enrich_time_limit();

boost::asio::awaitable<http::Response> handle_memories_enrich(std::shared_ptr<server_state::ServerState> state,
                                                              std::shared_ptr<const EnrichServices> services,
                                                              bool token_mode, json::Value body);
boost::asio::awaitable<http::Response> handle_associations_explore(
    std::shared_ptr<server_state::ServerState> state, std::shared_ptr<const EnrichServices> services,
    bool token_mode, json::Value body);
boost::asio::awaitable<http::Response> handle_encode(std::shared_ptr<server_state::ServerState> state,
                                                     std::shared_ptr<const EnrichServices> services,
                                                     json::Value body);
// In token mode both answer how far the index has come without its counts:
// those count every tenant's memories and writes.
http::Response handle_index_status(bool token_mode = false);
boost::asio::awaitable<http::Response> handle_index_wait(json::Value body, bool token_mode = false);

// The explore answer in its declared member order.
std::string explore_response_json(const association_explore::AssociationExploreResponse& r);

// Adds the five handlers; `encoder` is the statistical-only handle that
// `POST /v1/model/test` uses too.
void register_enrich_routes(http::HandlerRegistry& registry,
                            std::shared_ptr<luoshu_encoder_ml::LuoshuEncoderMl> encoder,
                            CompanionHooks companion = {});
// The same over prepared services (tests).
void register_enrich_routes(http::HandlerRegistry& registry, std::shared_ptr<const EnrichServices> services);

}  // namespace qvz::enrich_api
