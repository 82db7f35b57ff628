#pragma once
// The discovery routes: `POST /v1/discovery/check` (one run of active
// discovery), `GET /v1/discovery/drift` (the companion's drift state) and
// `POST /v1/discovery/feedback` (what the user did with a suggestion),
// `GET /v1/discovery/state-driven` (suggestions for the current state),
// `POST /v1/state/semantic-backfill` (one step of filling missing sentence
// vectors) and the three re-classification routes. All are operator routes,
// refused in token mode by the route table.
#include <filesystem>
#include <string>

#include "discovery/discovery.hpp"
#include "http/registry.hpp"

namespace qvz::discovery_api {

enum class FeedbackKind { Shown, Clicked, Ignored, NotInterested };

// Loads, changes and saves the ledger of `data_dir` under its lock; the
// ledger as saved.
discovery::DiscoveryLedger discovery_feedback_task(const std::filesystem::path& data_dir, const std::string& memory_id,
                                                   const std::string& gua, FeedbackKind kind);

void register_discovery_routes(http::HandlerRegistry& registry);

}  // namespace qvz::discovery_api
