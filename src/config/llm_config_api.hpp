#pragma once
// HTTP handlers of the LLM configuration: read the current setting, replace
// or clear it (persisted to config.json and wizard.json), switch LLM
// re-ranking, and test an endpoint's key. The handlers parse and answer; the
// work lies in `llm_translator`, `url_safety`, `app_config`, `llm_rerank` and
// `llm_connection_test`.
//
// Route names served (see the route tables): "get_llm_config_handler",
// "set_llm_config_handler", "server::set_rerank_handler" (the `/v1` twins
// fall back to these) and "v1_api::llm_test_handler".
//
// In token mode every one of them is operator-only: 403 `admin_only`
// (a tenant must not read, replace or probe the process-wide LLM setting).
// API keys never appear in an answer or a log line.
//
// Threading: handlers run on the I/O threads and never block them: name
// resolution, file work and the connection test run on the state's blocking
// pool; the LLM-setting lock is held only for the copy or the swap.
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "net/llm_translator.hpp"
#include "http/message.hpp"
#include "http/registry.hpp"
#include "base/json.hpp"

namespace qvz::server_state {
struct ServerState;
}

namespace qvz::llm_config_api {

// The configuration view of a setting (null: none); never holds the key.
json::Value config_view(const llm_translator::LlmApiSetting* setting);

boost::asio::awaitable<http::Response> get_llm_config(std::shared_ptr<server_state::ServerState> state,
                                                      bool admin_refused);
boost::asio::awaitable<http::Response> set_llm_config(std::shared_ptr<server_state::ServerState> state,
                                                      json::Value body, bool admin_refused);
boost::asio::awaitable<http::Response> set_rerank(std::shared_ptr<server_state::ServerState> state,
                                                  json::Value body, bool admin_refused);
boost::asio::awaitable<http::Response> llm_test(std::shared_ptr<server_state::ServerState> state,
                                                json::Value body, bool admin_refused);

// Adds the four handlers to the registry.
void register_llm_config_routes(http::HandlerRegistry& registry);

}  // namespace qvz::llm_config_api
