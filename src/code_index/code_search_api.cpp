/*
 * Turns the parameters of a code search request into one operation on the shared index and a JSON
 * reply. The parameters become a list of terms and a result limit, and an empty list selects the
 * listing of recent chunks. The reply step goes to the index slot twice, first for the hits and
 * then for the statistics, and joins both in the body. The two accesses are separate, so an index
 * swapped in between them can make the statistics newer than the hits.
 */
#include "code_index/code_search_api.hpp"

#include <algorithm>
#include <functional>

#include "base/env.hpp"
#include "base/text.hpp"
#include "http/server_state.hpp"
#include "http/v1_api.hpp"

namespace qvz::code_search_api {

namespace {

using code_search_runner::SearchRunError;

constexpr std::string_view kBusy = "搜索服务繁忙，请稍后重试";
constexpr std::string_view kInternal = "搜索内部错误，服务已保持运行";
constexpr std::string_view kTimeoutSearch = "搜索超时，请缩小查询范围后重试";
constexpr std::string_view kTimeoutListing = "搜索超时，请稍后重试";
// Bounds the wait for the index lock only; reading the statistics once it is held is not timed.
constexpr std::chrono::milliseconds kStatsWait{2000};

http::Response unavailable(std::string_view code, std::string_view message) {
    return http::api_error(http::Status::service_unavailable, code, message);
}

}  // namespace

uint64_t parse_top_k(std::optional<std::string_view> raw) {
    const std::optional<uint64_t> n = raw ? env::parse_u64(*raw) : std::nullopt;
    // Unreadable and zero are kept apart: "abc" gives 5, "0" gives 1, "7" stays 7 and "250" is cut
    // to 100.
    if (!n) return 5;
    if (*n == 0) return 1;
    return std::min<uint64_t>(*n, 100);
}

CodeSearchRequest read_request(const http::QueryMap& query) {
    CodeSearchRequest out;
    auto find = [&](std::string_view key) -> std::optional<std::string_view> {
        auto it = query.find(std::string(key));
        if (it == query.end()) return std::nullopt;
        // The view points into the map's string, so it is valid only while `query` lives; the
        // terms below are copied into strings of their own.
        return std::string_view(it->second);
    };
    out.top_k = parse_top_k(find("top_k"));
    if (auto keywords = find("keywords"); keywords && !keywords->empty()) {
        // The keywords replace the query, even when none survives trimming.
        size_t pos = 0;
        // "a, ,b" gives the terms "a" and "b". A value such as " , " gives none, which makes the
        // request a listing even if `query` was sent too.
        for (;;) {
            const size_t comma = keywords->find(',', pos);
            // Without a further comma the count is npos, which substr takes as the rest of the
            // text.
            std::string_view piece = text::trim(keywords->substr(pos, comma == std::string_view::npos ? comma : comma - pos));
            if (!piece.empty()) out.terms.emplace_back(piece);
            if (comma == std::string_view::npos) break;
            // After a trailing comma this equals the length; substr allows that and yields an
            // empty piece, which is skipped.
            pos = comma + 1;
        }
    } else if (auto q = find("query"); q && !q->empty()) {
        // Kept whole and untrimmed: "foo, bar" is one term here, and a lone space still counts as
        // a search.
        out.terms.emplace_back(*q);
    }
    return out;
}

json::Value code_search_body(const manager::CodeSearchResult& result, const manager::CodeIndexStats& stats) {
    // Normalising needs the whole list at once. `norms[i]` below relies on one value for each
    // score, in the order of the hits.
    std::vector<float> scores;
    scores.reserve(result.results.size());
    for (const manager::CodeSearchHit& hit : result.results) scores.push_back(hit.score);
    const std::vector<float> norms = v1_api::normalize_scores_by_max(scores);

    json::Value results = json::Value::array();
    for (size_t i = 0; i < result.results.size(); ++i) {
        const manager::CodeSearchHit& hit = result.results[i];
        const manager::CodeChunk& c = hit.chunk;
        // The fixed keys of this object, of the statistics and of the body are appended in
        // alphabetical order; put a new one in its sorted place to keep that.
        json::Value item = json::Value::object();
        item.append("content", c.content);
        // The key is present even for a chunk without a doc comment, then with an empty JSON
        // value.
        item.append("doc_comment", c.doc_comment ? json::Value(*c.doc_comment) : json::Value());
        item.append("end_line", c.end_line);
        item.append("file_path", c.file_path);
        item.append("language", c.language);
        item.append("name", c.name);
        item.append("rank", hit.rank);
        item.append("score", hit.score);
        item.append("score_kind", "bm25");
        item.append("score_norm", norms[i]);
        item.append("start_line", c.start_line);
        results.push_back(std::move(item));
    }
    json::Value kinds = json::Value::object();
    for (const auto& [kind, n] : stats.type_counts) kinds.set(kind, n);
    json::Value st = json::Value::object();
    st.append("avg_lines", stats.avg_lines);
    st.append("file_count", stats.file_count);
    st.append("total_chunks", stats.total_chunks);
    st.append("type_counts", std::move(kinds));

    json::Value body = json::Value::object();
    body.append("query", result.query);
    body.append("results", std::move(results));
    body.append("returned", result.returned);
    body.append("stats", std::move(st));
    body.append("total_indexed", result.total_indexed);
    return body;
}

boost::asio::awaitable<http::Response> code_search_reply(server_state::CodeSearchSlot slot, CodeSearchRequest request,
                                                         code_search_runner::RunLimits limits) {
    // Read before the terms are moved into the operation below, because the choice of timeout
    // message still needs it afterwards.
    const bool listing = request.terms.empty();
    using Op = std::function<manager::CodeSearchResult(manager::CodeSearchBackend&)>;
    // Both lambdas are wrapped in `Op` to give the conditional one type. They capture by value, so
    // the operation refers to nothing in this coroutine's frame.
    Op op = listing ? Op([n = request.top_k](manager::CodeSearchBackend& b) { return b.recent(n); })
                    : Op([terms = std::move(request.terms), n = request.top_k](manager::CodeSearchBackend& b) {
                          return b.search_batch(terms, n);
                      });
    std::expected<manager::CodeSearchResult, SearchRunError> found =
        co_await code_search_runner::run_on_code_search_async<manager::CodeSearchResult>(slot, std::move(op), limits);
    if (!found) {
        switch (found.error()) {
            case SearchRunError::busy:
                co_return unavailable("search_busy", kBusy);
            case SearchRunError::timeout:
                co_return unavailable("search_timeout", listing ? kTimeoutListing : kTimeoutSearch);
            case SearchRunError::internal:
                // Leaves the switch for the shared return below, which also answers for a value no
                // case names.
                break;
        }
        co_return unavailable("search_internal_error", kInternal);
    }
    std::optional<manager::CodeIndexStats> stats = co_await code_search_runner::stats_within_async(slot, kStatsWait);
    // The hits are discarded if the lock is not obtained in time, since a reply without statistics
    // would break the body's shape. An empty slot is not this case: it yields zeroed statistics.
    if (!stats) co_return unavailable("search_busy", kBusy);
    co_return http::json_response(http::Status::ok, code_search_body(*found, *stats));
}

// Waits for the index without a thread of the blocking pool: only the
// search itself runs on a thread, so requests queued behind a long search
// cost none.
boost::asio::awaitable<http::Response> handle_code_search(std::shared_ptr<server_state::ServerState> state,
                                                          http::QueryMap query) {
    CodeSearchRequest request = read_request(query);
    co_return co_await code_search_reply(state->code_search, std::move(request));
}

void register_code_index_routes(http::HandlerRegistry& registry) {
    // Both arguments are copied into the coroutine's by-value parameters, so the awaitable does
    // not depend on `ctx` after this call returns.
    registry.add("v1_api::handle_code_search",
                 [](http::ApiContext& ctx) { return handle_code_search(ctx.state, ctx.input.query); });
}

}  // namespace qvz::code_search_api
