#pragma once
// GET /v1/code/search ("v1_api::handle_code_search"): searches the code
// index with `query` or the comma-separated `keywords`, or, with neither,
// lists the most recently indexed chunks; every reply carries the index
// statistics. Malformed parameters fall back to their defaults; a busy,
// slow or failing index answers 503 with `search_busy`, `search_timeout` or
// `search_internal_error`.
//
// `score_kind` is always "bm25", which the dashboard reads, although the
// score is the cosine of keyword vectors.
//
// Threading: the handler runs on an I/O thread and hands the whole search
// (lock wait, run, statistics read) to the state's blocking pool.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "code_index/code_search_runner.hpp"
#include "engine/manager.hpp"
#include "http/extract.hpp"
#include "http/message.hpp"
#include "http/registry.hpp"

namespace qvz::code_search_api {

// The parameters as the handler reads them: `terms` empty means listing.
struct CodeSearchRequest {
    std::vector<std::string> terms;
    uint64_t top_k = 5;
};
CodeSearchRequest read_request(const http::QueryMap& query);

// 5 when absent or not an unsigned decimal integer ("+" allowed), 1 for 0,
// at most 100.
uint64_t parse_top_k(std::optional<std::string_view> raw);

// The 200 body: query, results, returned, stats, total_indexed.
json::Value code_search_body(const manager::CodeSearchResult& result, const manager::CodeIndexStats& stats);

// The whole request against the slot, awaited on the request's strand (at
// most the runner's limits plus the statistics wait).
boost::asio::awaitable<http::Response> code_search_reply(server_state::CodeSearchSlot slot, CodeSearchRequest request,
                                                         code_search_runner::RunLimits limits = {});

boost::asio::awaitable<http::Response> handle_code_search(std::shared_ptr<server_state::ServerState> state,
                                                          http::QueryMap query);

void register_code_index_routes(http::HandlerRegistry& registry);

}  // namespace qvz::code_search_api
