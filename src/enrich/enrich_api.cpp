/*
 * Answers the recall, association, encoding and index requests as coroutines that hand slow work
 * to the blocking pool and resume with its outcome. A search handler reads the body, checks the
 * scope, takes a slot and moves that slot into the pool task; handler and task then stay linked
 * through one atomic cancel flag. The handler waits for a limited time, and on expiry it sets the
 * flag and answers 503 while the task may still be running. A finished recall is reshaped in
 * place: near-duplicates are folded, explanation items filtered to match, the order optionally
 * replaced, and the whole assembled into the answer. The registration functions at the end bind
 * one shared service bundle into the handlers that need it.
 */
#include "enrich/enrich_api.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <span>

#include "base/env.hpp"
#include "base/text.hpp"
#include "net/llm_rerank.hpp"
#include "net/llm_translator.hpp"
#include "engine/mirror_trapezoid.hpp"
#include "enrich/enrich_response.hpp"
#include "enrich/recall_postprocess.hpp"
#include "http/auth.hpp"
#include "http/extract.hpp"
#include "http/server_state.hpp"
#include "http/v1_api.hpp"
#include "recall/semantic_index.hpp"

namespace qvz::enrich_api {

namespace asio = boost::asio;
using http::Response;
using http::Status;
using server_state::ServerState;

namespace {

constexpr std::string_view kSearchBusyMessage = "搜索服务繁忙，请稍后重试";

void err_line(const std::string& line) {
    // The newline joins the text before the write, so the line goes out in one call; with two
    // calls another thread's output could fall between text and line end.
    std::string s = line + '\n';
    std::fwrite(s.data(), 1, s.size(), stderr);
}

// The view points into the string held by the argument, so it is valid only while that optional
// lives unchanged. An absent value stays absent, while an empty string becomes a present, empty
// view.
std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

// Picks the resolved alternative out of the variant and converts it to the store's own scope type;
// another alternative gives nullopt. Handlers run check_scope before this, so a refusal has
// already ended the request.
std::optional<memory_store::CallerScope> store_scope(const auth::ScopeResolution& r) {
    if (const auto* s = std::get_if<auth::CallerScope>(&r)) return memory_store::CallerScope{s->user_key, s->session_id};
    return std::nullopt;
}

// Takes the shared pointer under the read lock and drops the lock on return, so the slow LLM calls
// work on a snapshot with no lock held. Null when the state has no config cell or the cell holds
// no setting, which is why callers test it before use.
std::shared_ptr<const llm_translator::LlmApiSetting> copy_setting(const ServerState& state) {
    if (!state.llm_config) return nullptr;
    sync::ReadGuard g = sync::read(state.llm_config->lock);
    return state.llm_config->setting;
}

Response busy() { return http::api_error(Status::service_unavailable, "search_busy", kSearchBusyMessage); }

// --- Request records ------------------------------------------------------

struct EnrichRequest {
    std::string query;
    // Stands when the body leaves the field out. The handler clamps whatever arrives to 1..100, so
    // 0 becomes 1 and 500 becomes 100.
    uint64_t top_k = 5;
    std::optional<std::string> session_id;
    std::optional<std::string> user_id;
    std::optional<std::string> project;
    std::vector<std::string> tags;
};

// The index passed to the lambda is a position in kFields, so the array order and the switch cases
// must change together. tags sits at position 5 and is read by the default case.
std::expected<EnrichRequest, Response> read_enrich_request(const json::Value& body) {
    static constexpr std::array<std::string_view, 6> kFields{"query",   "top_k",   "session_id",
                                                             "user_id", "project", "tags"};
    EnrichRequest r;
    // The mask 0b1 sets bit 0, the position of query, the one member without a usable default. The
    // explore reader passes 0 instead.
    auto err = json::read_fields(body, "struct EnrichRequest", kFields, 0b1,
                                 [&](size_t i, const json::Value& v) -> std::optional<json::Error> {
                                     switch (i) {
                                         case 0: return json::assign(json::read_string(v), r.query);
                                         case 1: return json::assign(json::read_u64(v), r.top_k);
                                         case 2: return json::assign(json::read_opt_string(v), r.session_id);
                                         case 3: return json::assign(json::read_opt_string(v), r.user_id);
                                         case 4: return json::assign(json::read_opt_string(v), r.project);
                                         default: return json::assign(json::read_string_list(v), r.tags);
                                     }
                                 });
    if (err) return std::unexpected(http::json_rejection(*err));
    return r;
}

// A start may come as query, memory_id or both. The record itself also allows neither; the handler
// refuses that case once both are trimmed.
struct ExploreRequest {
    std::optional<std::string> query;
    std::optional<std::string> memory_id;
    uint8_t depth = 4;
    uint64_t width = 3;
    std::optional<std::string> project;
    std::optional<std::string> session_id;
    std::optional<std::string> user_id;
    // The session that takes part in scope resolution. The plain session_id goes to the companion
    // calls and has no part in the scope.
    std::optional<std::string> privacy_session_id;
};

// As in the enrich reader, case numbers follow the order of kFields. The zero mask fits a record
// whose members are optional or have defaults; that at least one start is present is left to the
// handler.
std::expected<ExploreRequest, Response> read_explore_request(const json::Value& body) {
    static constexpr std::array<std::string_view, 8> kFields{"query",      "memory_id", "depth",   "width",
                                                             "project",    "session_id", "user_id", "privacy_session_id"};
    ExploreRequest r;
    auto err = json::read_fields(body, "struct AssociationExploreRequest", kFields, 0,
                                 [&](size_t i, const json::Value& v) -> std::optional<json::Error> {
                                     switch (i) {
                                         case 0: return json::assign(json::read_opt_string(v), r.query);
                                         case 1: return json::assign(json::read_opt_string(v), r.memory_id);
                                         case 2: return json::assign(json::read_u8(v), r.depth);
                                         case 3: return json::assign(json::read_u64(v), r.width);
                                         case 4: return json::assign(json::read_opt_string(v), r.project);
                                         case 5: return json::assign(json::read_opt_string(v), r.session_id);
                                         case 6: return json::assign(json::read_opt_string(v), r.user_id);
                                         default: return json::assign(json::read_opt_string(v), r.privacy_session_id);
                                     }
                                 });
    if (err) return std::unexpected(http::json_rejection(*err));
    return r;
}

// Whitespace-only text counts as absent: a blank query beside a memory_id explores from the memory
// alone, and a blank query by itself ends as missing_start. The result is a fresh string, since
// the trimmed view points into the argument.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    std::string_view t = text::trim(*s);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// --- Enrich post-processing ------------------------------------------------

void fold_near_duplicates(enrich_recall::EnrichRecallResult& r) {
    // Folding is skipped when the process has no semantic index; the memories then stay as
    // recalled.
    if (!semantic_index::process_index()) return;
    std::vector<std::string> ids;
    ids.reserve(r.memories.size());
    for (const auto& m : r.memories) ids.push_back(m.id);
    // Positions in ids equal positions in r.memories, because the loop above filled ids in that
    // order. Each kept position must occur once: a repeated one would move from a memory already
    // emptied.
    const std::vector<size_t> kept = recall_postprocess::dedup_kept_positions(ids);
    if (kept.size() == r.memories.size()) return;
    std::vector<enrich_response::EnrichedMemory> out;
    out.reserve(kept.size());
    for (size_t i : kept) out.push_back(std::move(r.memories[i]));
    r.memories = std::move(out);
}

// Brings the explanation back in line with the memories, both after folding and for results the
// recall cut to make room for injected associations. The set holds views into the ids of
// r.memories, so that list must not change while the set is in use. Ranks are not renumbered here.
void filter_items(enrich_recall::EnrichRecallResult& r) {
    std::set<std::string_view> ids;
    for (const auto& m : r.memories) ids.insert(m.id);
    std::erase_if(r.items, [&](const auto& it) { return !ids.contains(it.id); });
}

// The memories in `order`; scores sorted back down the list, normalised
// again, and the items renumbered to follow the memories.
void apply_rerank(enrich_recall::EnrichRecallResult& r, std::span<const size_t> order) {
    // The order comes from a model's answer, so it is cleaned against the list length first. The
    // result is used directly as positions to move from, so each must be in range and occur once.
    const std::vector<size_t> cleaned = recall_postprocess::clean_ordering(order, r.memories.size());
    std::vector<enrich_response::EnrichedMemory> mems;
    mems.reserve(cleaned.size());
    for (size_t pos : cleaned) mems.push_back(std::move(r.memories[pos]));
    r.memories = std::move(mems);
    std::vector<float> scores;
    // Scores are detached from the memories that earned them. With A 0.9, B 0.6 and C 0.3
    // reordered to C, A, B, the list read here is 0.3, 0.9, 0.6 and the answer shows C 0.9, A 0.6,
    // B 0.3, so scores still fall down the list.
    for (const auto& m : r.memories) scores.push_back(m.score);
    // The memories already stand in their new places, so the ordering handed on is simply 0, 1, 2
    // and so on; the model's order would be applied a second time otherwise.
    std::vector<size_t> identity(scores.size());
    for (size_t i = 0; i < identity.size(); ++i) identity[i] = i;
    scores = llm_rerank::reorder_scores(scores, identity);
    const std::vector<float> norm = v1_api::normalize_scores_by_max(scores);
    for (size_t i = 0; i < r.memories.size(); ++i) {
        r.memories[i].score = scores[i];
        r.memories[i].score_norm = norm[i];
    }
    // Items are looked up by id because the move above broke the link between positions in the two
    // lists. Of several items with one id, the last is kept.
    std::map<std::string, enrich_response::EnrichExplanationItem> by_id;
    for (auto& it : r.items) by_id.insert_or_assign(it.id, std::move(it));
    r.items.clear();
    for (size_t i = 0; i < r.memories.size(); ++i) {
        // extract takes the node out of the map, so an item is used at most once and its contents
        // can be moved. A memory without an item, such as an injected association, still uses up
        // its place: if the second memory has none, the items around it get ranks 1 and 3.
        auto node = by_id.extract(r.memories[i].id);
        if (node.empty()) continue;
        node.mapped().rank = i + 1;
        r.items.push_back(std::move(node.mapped()));
    }
}

// Consumes the recall result. The hit counts appear both at the top level and inside the
// explanation, so a change to one must be made to the other. raw_query is the caller's own
// wording, so a translated search text does not show up as the explained query.
enrich_response::EnrichResponse assemble(enrich_recall::EnrichRecallResult r, std::string raw_query) {
    enrich_response::EnrichResponse out;
    out.memories = std::move(r.memories);
    out.fast_path_hits = r.fast_path_hits;
    out.deep_path_hits = r.deep_path_hits;
    out.total = r.total_candidates;
    out.trail = std::move(r.trail);
    out.regression_evidence = std::move(r.regression_evidence);
    out.filtered_count = r.filtered_count;
    out.explanation.query = std::move(raw_query);
    out.explanation.weights = r.weights;
    out.explanation.fast_path_hits = r.fast_path_hits;
    out.explanation.deep_path_hits = r.deep_path_hits;
    out.explanation.semantic_path_hits = r.semantic_path_hits;
    out.explanation.total_candidates = r.total_candidates;
    out.explanation.items = std::move(r.items);
    out.associated = std::move(r.associated);
    return out;
}

// --- Explore ---------------------------------------------------------------

void write_opt(json::Writer& w, const std::optional<std::string>& s) {
    if (s)
        w.string(*s);
    else
        w.null();
}

// The store cell, the store and its encoder may each be null; a gap at any of these points gives
// "statistical".
std::string_view main_encoder_mode(const ServerState& state) {
    const auto* store = state.store ? state.store->store.get() : nullptr;
    return store && store->encoder && store->encoder->is_ml_mode() ? "ml" : "statistical";
}

}  // namespace

std::chrono::seconds enrich_time_limit() {
    // The cut happens on the plain 64-bit count, before it becomes a duration, so a huge setting
    // cannot overflow when the handler turns the limit into milliseconds.
    return std::chrono::seconds(std::min<uint64_t>(enrich_recall::env_count("QVZ_ENRICH_TIMEOUT_SECS", 15), 119));
}

asio::awaitable<Response> handle_memories_enrich(std::shared_ptr<ServerState> state,
                                                 std::shared_ptr<const EnrichServices> services, bool token_mode,
                                                 json::Value body) {
    auto req = read_enrich_request(body);
    if (!req) co_return std::move(req.error());
    // Scope before translation: a refused caller costs no LLM call and
    // sends no query out.
    const auth::ScopeResolution resolution =
        auth::resolve_write_scope(token_mode, view_of(req->user_id), view_of(req->session_id));
    if (auto refused = v1_api::check_scope(resolution)) co_return std::move(*refused);

    // Two texts are carried from here on. raw_query feeds the semantic path, the re-ranker and the
    // explanation, while search_text, possibly its translation, feeds the fast and deep paths.
    const std::string raw_query = req->query;
    std::string search_text = raw_query;
    if (auto setting = copy_setting(*state); setting && llm_translator::has_provider(*setting)) {
        // Setting and query are captured by value, so the pool thread works on its own copies and
        // not on this coroutine's frame.
        auto translate = [setting, raw_query] { return llm_translator::translate_query(*setting, raw_query); };
        auto translated = co_await blocking::run(*state->blocking_pool, std::string(), std::move(translate));
        // A failed translation task leaves search_text equal to the raw query; translation
        // improves the search but is no condition for answering.
        if (translated) search_text = std::move(*translated);
    }
    const uint64_t top_k = std::clamp<uint64_t>(req->top_k, 1, 100);

    auto cancel = std::make_shared<std::atomic<bool>>(false);
    const std::chrono::seconds limit = enrich_time_limit();
    // Does not wait for a slot: with none free the caller gets 503 at once instead of queueing.
    // Taking it after the translation keeps a slow LLM call from occupying search capacity.
    std::optional<search_task::SearchSlot> slot = services->slots->try_acquire();
    if (!slot) co_return busy();

    enrich_recall::EnrichRecallInput input;
    input.query = raw_query;
    input.tags = std::move(req->tags);
    input.search_text = std::move(search_text);
    input.project = std::move(req->project);
    input.scope = store_scope(resolution);
    // The handler keeps its own pointer to this flag, which is how it can reach a recall that has
    // outlived the wait.
    input.cancel = cancel;
    input.store = state->store;
    input.top_k = top_k;
    // The slot goes with the task: it is given back when the recall really
    // ends, not when the handler stops waiting.
    auto task = [recall = services->recall, input = std::move(input),
                 slot = std::make_shared<search_task::SearchSlot>(std::move(*slot))]() mutable {
        auto out = recall(std::move(input));
        // Given back before the result reaches the handler, so a client that sends its next search
        // on receiving this answer does not compete with its own finished one.
        slot->release();
        return out;
    };
    // The outcome has three layers, tested from the outside in: empty means the time ran out, the
    // next level carries a failure of the task itself, and the innermost is the recall's own
    // error.
    auto outcome = co_await search_task::run_with_limit(state->blocking_pool, std::move(task),
                                                        std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    if (!outcome) {
        // Without this a search nobody waits for would run to its end and keep its slot all that
        // time, so a few slow queries could turn later callers away as busy.
        cancel->store(true);
        err_line(fmt::format("[v1/enrich] 搜索超时（{}s），已置取消标志令后台任务提前退出", limit.count()));
        co_return http::api_error(Status::service_unavailable, "search_timeout", "搜索超时，请稍后重试");
    }
    if (!*outcome) {
        err_line(fmt::format("[v1/enrich] spawn_blocking 内部 panic: {}", outcome->error().message));
        co_return http::api_error(Status::internal_server_error, "search_internal_error",
                                  "搜索内部错误，服务已保持运行");
    }
    // The recall's own failure, a cancelled one included. Its text is not passed on; the client
    // gets a general message.
    if (!**outcome)
        co_return http::api_error(Status::internal_server_error, "search_internal_error", "搜索内部错误，请稍后重试");
    enrich_recall::EnrichRecallResult result = std::move(***outcome);

    // The order of these steps matters. The items are filtered against the folded list, and the
    // re-ranker must see that same list, because the positions it returns index result.memories.
    fold_near_duplicates(result);
    filter_items(result);
    // The setting is read again instead of reusing the earlier snapshot, so a change made during
    // the search already counts here.
    if (auto setting = copy_setting(*state);
        setting && llm_translator::has_provider(*setting) && llm_rerank::rerank_enabled()) {
        // Copies one text per memory in list order; the pool task needs text it owns, and position
        // i in its answer has to mean memory i.
        std::vector<std::string> texts;
        for (const auto& m : result.memories) texts.push_back(m.content);
        auto rerank = [setting, raw_query, texts = std::move(texts)] {
            return llm_rerank::rerank_candidates(*setting, raw_query, texts);
        };
        auto order = co_await blocking::run(*state->blocking_pool, std::string(), std::move(rerank));
        // Two separate tests: the pool task finished, and the re-ranker produced an order. If
        // either fails, the recall's own order stands and the request still succeeds.
        if (order && *order) apply_rerank(result, **order);
    }
    co_return http::json_response(Status::ok, enrich_response::to_json(assemble(std::move(result), raw_query)));
}

// The sequence of calls fixes the member order, so moving a key changes the answer's layout.
// Absent optional values are written as null and not left out, so each node and edge carries the
// same keys.
std::string explore_response_json(const association_explore::AssociationExploreResponse& r) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("root");
    write_opt(w, r.root);
    w.key("depth");
    w.u64(r.depth);
    w.key("width");
    w.u64(r.width);
    w.key("nodes");
    w.begin_array();
    for (const auto& n : r.nodes) {
        w.begin_object();
        w.key("id"), w.string(n.id);
        w.key("content"), w.string(n.content);
        w.key("depth"), w.u64(n.depth);
        w.key("score"), w.f32(n.score);
        w.key("score_norm"), w.f32(n.score_norm);
        w.key("source"), w.string(n.source);
        w.key("evidence"), write_opt(w, n.evidence);
        w.key("relation"), write_opt(w, n.relation);
        w.key("why"), write_opt(w, n.why);
        w.end_object();
    }
    w.end_array();
    w.key("edges");
    w.begin_array();
    for (const auto& e : r.edges) {
        w.begin_object();
        w.key("from"), w.string(e.from);
        w.key("to"), w.string(e.to);
        w.key("score"), w.f32(e.score);
        w.key("evidence"), write_opt(w, e.evidence);
        w.key("relation"), write_opt(w, e.relation);
        w.end_object();
    }
    w.end_array();
    w.key("trail");
    w.begin_array();
    // The same step writer serves the recall's audit metadata, so a change to it alters both this
    // answer and the stored trail.
    for (const auto& s : r.trail) enrich_response::write_step(w, s);
    w.end_array();
    w.key("total_expanded");
    w.u64(r.total_expanded);
    w.key("interrupted");
    w.boolean(r.interrupted);
    w.key("weak_match");
    w.boolean(r.weak_match);
    w.key("semantic_bypass");
    w.string(r.semantic_bypass);
    w.end_object();
    return out;
}

asio::awaitable<Response> handle_associations_explore(std::shared_ptr<ServerState> state,
                                                      std::shared_ptr<const EnrichServices> services,
                                                      bool token_mode, json::Value body) {
    auto req = read_explore_request(body);
    if (!req) co_return std::move(req.error());
    const uint8_t depth = std::clamp<uint8_t>(req->depth, 1, 4);
    // Clamped at 64 bits and narrowed afterwards. Narrowing first would turn a width of 256 into 0
    // and then into 1, where the caller should get the maximum of 3.
    const uint8_t width = static_cast<uint8_t>(std::clamp<uint64_t>(req->width, 1, 3));
    std::optional<std::string> query = trimmed_or_none(req->query);
    std::optional<std::string> memory_id = trimmed_or_none(req->memory_id);
    // Tested before the scope is resolved, so a request without a start gets 400 whatever identity
    // it brings.
    if (!query && !memory_id)
        co_return http::api_error(Status::bad_request, "missing_start", "必须提供 query 或 memory_id 作为联想起点");
    const auth::ScopeResolution resolution =
        auth::resolve_write_scope(token_mode, view_of(req->user_id), view_of(req->privacy_session_id));
    if (auto refused = v1_api::check_scope(resolution)) co_return std::move(*refused);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // A blank session falls back to a fixed name; any other is passed on as received, without
    // trimming. This text identifies the session to the companion and is not the one used for the
    // scope.
    const std::string session = req->session_id && !text::is_blank(*req->session_id) ? *req->session_id
                                                                                     : std::string("qvz-explore");

    std::optional<memory_store::NavigationHint> hint;
    // Fetched before a slot is taken, so a slow companion does not occupy search capacity. A start
    // by memory_id alone gets no hint, and the hook is tested because calling an empty
    // std::function throws.
    if (query && env::on_only_for_1("QVZ_VELQUIN_NAVIGATE") && services->companion.fetch_navigation_hint) {
        auto fetch = [f = services->companion.fetch_navigation_hint, q = *query, session] { return f(q, session); };
        auto got = co_await blocking::run(*state->blocking_pool, std::string(), std::move(fetch));
        // The outer value says whether the task ran, the inner optional whether there was a hint.
        // A failed fetch and a missing hint both lead to an exploration without one.
        if (got) hint = std::move(*got);
    }

    std::optional<search_task::SearchSlot> slot = services->slots->try_acquire();
    if (!slot) co_return busy();
    // Checked here because the task dereferences both the cell and the store inside it without
    // testing them again.
    if (!state->store || !state->store->store)
        co_return http::api_error(Status::internal_server_error, "explore_internal_error", "探索内部错误，服务已保持运行");
    // Everything is captured by value, the store cell as a shared pointer, because after a timeout
    // the task goes on while this coroutine has already answered. A captured reference could then
    // dangle.
    auto task = [explore = services->explore, cell = state->store, query, memory_id, depth, width, cancel, hint,
                 scope = store_scope(resolution), token_mode,
                 slot = std::make_shared<search_task::SearchSlot>(std::move(*slot))] {
        association_explore::AssociationExploreResponse r;
        {
            // The inner block ends the read lock before the slot is given back, so writers are
            // kept out no longer than the walk itself takes.
            sync::ReadGuard g = sync::read(cell->lock);
            r = explore(*cell->store, query, memory_id, depth, width, cancel, hint, scope, token_mode);
        }
        slot->release();
        return r;
    };
    auto outcome = co_await search_task::run_with_limit(state->blocking_pool, std::move(task), services->explore_limit);
    if (!outcome) {
        cancel->store(true);
        err_line("[v1/associations/explore] 探索超时（15s），已置取消标志");
        // Built by hand and not through api_error because it carries two more members: the encoder
        // mode and the note that a retry is worthwhile.
        json::Value v = json::Value::object();
        v.set("encoder_mode", main_encoder_mode(*state));
        v.set("error", "explore_timeout");
        v.set("message", "联想探索超时（本机负载较高或服务刚启动）。请直接重试一次，通常即可成功；若仍超时，可减少联想层数。");
        v.set("retryable", true);
        co_return http::json_response(Status::service_unavailable, v);
    }
    if (!*outcome) {
        err_line(fmt::format("[v1/associations/explore] spawn_blocking panic: {}", outcome->error().message));
        co_return http::api_error(Status::internal_server_error, "explore_internal_error",
                                  "探索内部错误，服务已保持运行");
    }
    // One layer fewer than in enrich, since the walk returns a plain response. The reference
    // points into outcome, which stays in this frame until the answer has been written.
    const association_explore::AssociationExploreResponse& r = **outcome;
    if (env::on_only_for_1("QVZ_VELQUIN_REFLECT") && !r.nodes.empty() && services->companion.push_memories) {
        std::vector<std::string> texts;
        // At most the first ten nodes, in the order of the answer. Contents are copied because the
        // push may still be running after r is gone.
        for (size_t i = 0; i < r.nodes.size() && i < 10; ++i) texts.push_back(r.nodes[i].content);
        // Detached: the answer never waits for the companion service.
        (void)blocking::submit(*state->blocking_pool, std::string(),
                               [push = services->companion.push_memories, texts = std::move(texts), session] {
                                   push(texts, session);
                               });
    }
    co_return http::json_response(Status::ok, explore_response_json(r));
}

// Only the encoding goes to the pool; the projection and the JSON follow here once the coroutine
// resumes. The handler does not refuse an empty text but hands it to the encoder.
asio::awaitable<Response> handle_encode(std::shared_ptr<ServerState> state,
                                        std::shared_ptr<const EnrichServices> services, json::Value body) {
    static constexpr std::array<std::string_view, 1> kFields{"text"};
    std::string text_in;
    auto err = json::read_fields(body, "struct EncodeRequest", kFields, 0b1,
                                 [&](size_t, const json::Value& v) { return json::assign(json::read_string(v), text_in); });
    if (err) co_return http::json_rejection(*err);
    auto encode = [encoder = services->encoder, t = std::move(text_in)] { return encoder->encode(t); };
    auto vec = co_await blocking::run(*state->blocking_pool, std::string(), std::move(encode));
    if (!vec) {
        json::Value v = json::Value::object();
        v.set("error", fmt::format("编码任务执行失败: {}", vec.error().message));
        co_return http::json_response(Status::internal_server_error, v);
    }
    const luoshu_encoder::LuoshuVector& cells = *vec;
    const mirror_trapezoid::TrigramProjection p = mirror_trapezoid::mirror_project(cells);
    const float c = cells[4];
    // Inverts the centre value and holds it within 0..1: 0.25 gives 0.75, 1.5 gives 0 and -0.5
    // gives 1. With 0.0f as the first argument of std::max, a NaN centre gives 0 and not NaN.
    const float depth = std::min(1.0f, std::max(0.0f, 1.0f - c));
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("luoshu_vector");
    w.begin_array();
    for (float f : cells) w.f32(f);
    w.end_array();
    w.key("bagua_index");
    w.u64(p.index);
    w.key("bagua_category");
    w.string(p.category);
    w.key("center_value");
    w.f32(c);
    w.key("topological_depth");
    w.f32(depth);
    w.end_object();
    co_return http::json_response(Status::ok, std::move(out));
}

namespace {

struct IndexFigures {
    float coverage = 0.0f;
    uint64_t pending = 0;
};

// Coverage and pending come from two separate calls, so while indexing goes on they may describe
// slightly different moments.
IndexFigures index_figures(const semantic_index::SemanticIndex& index) {
    return {semantic_index::coverage(index), semantic_index::pending_count(index)};
}

Response wait_answer(float coverage, uint64_t pending, bool ready, bool token_mode) {
    json::Value v = json::Value::object();
    // The 32-bit figure written as the equal double.
    v.set("coverage", static_cast<double>(coverage));
    if (!token_mode) v.set("pending", pending);
    // False covers a timeout, a disabled index and an absent one alike. The status is 200 in each
    // case, so clients have to look at this member.
    v.set("ready", ready);
    return http::json_response(Status::ok, v);
}

}  // namespace

// An absent index is answered with the same keys as a live one, filled with zeros and false, so
// clients need no second format. A key added to one branch belongs in the other too.
Response handle_index_status(bool token_mode) {
    json::Value v = json::Value::object();
    auto index = semantic_index::process_index();
    if (!index) {
        v.set("coverage", 0.0);
        v.set("enabled", false);
        if (!token_mode) {
            v.set("indexed", uint64_t{0});
            v.set("pending", uint64_t{0});
        }
        v.set("ready", false);
        if (!token_mode) v.set("total", uint64_t{0});
        return http::json_response(Status::ok, v);
    }
    v.set("enabled", index->enabled);
    if (!token_mode) {
        v.set("indexed", semantic_index::indexed_count(*index));
        v.set("total", index->target_total.load());
        v.set("pending", semantic_index::pending_count(*index));
    }
    v.set("coverage", static_cast<double>(semantic_index::coverage(*index)));
    v.set("ready", semantic_index::semantic_index_ready(*index));
    return http::json_response(Status::ok, v);
}

asio::awaitable<Response> handle_index_wait(json::Value body, bool token_mode) {
    static constexpr std::array<std::string_view, 1> kFields{"timeout_ms"};
    std::optional<uint64_t> timeout_ms;
    auto err = json::read_fields(body, "struct IndexWaitRequest", kFields, 0, [&](size_t, const json::Value& v) {
        return json::assign(json::read_opt<uint64_t>(v, json::read_u64), timeout_ms);
    });
    if (err) co_return http::json_rejection(*err);
    // No value means 30 seconds, and larger ones are cut to ten minutes. 0 is allowed and gives a
    // single check without any sleep.
    const std::chrono::milliseconds limit(std::min<uint64_t>(timeout_ms.value_or(30000), 600000));
    auto index = semantic_index::process_index();
    if (!index) co_return wait_answer(0.0f, 0, false, token_mode);
    bool ready = false;
    // A disabled index is not waited for: ready stays false and its current figures are answered
    // at once.
    if (index->enabled) {
        // Polled on a timer: a long wait holds no pool thread.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            // Tested before the deadline, so an index that has caught up counts as ready even with
            // a timeout of 0, and so does one that finishes during the last sleep.
            if (semantic_index::pending_count(*index) == 0) {
                ready = true;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) break;
            // The sleep is not shortened to fit the deadline, so the wait can overrun by about one
            // interval: a limit of 120 ms is checked near 0, 50, 100 and 150 ms and ends at the
            // last.
            timer.expires_after(std::chrono::milliseconds(50));
            // redirect_error stores a timer failure here instead of throwing it out of the
            // coroutine, so the loop can end normally and an answer is still formed.
            boost::system::error_code ec;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;  // the runtime is stopping
        }
    }
    // Read afresh after the loop, so the figures belong to the moment of answering and not to the
    // check that ended the wait.
    const IndexFigures f = index_figures(*index);
    co_return wait_answer(f.coverage, f.pending, ready, token_mode);
}

// Each lambda that needs the bundle copies its shared pointer, so the services live as long as the
// registered handlers. The index handlers capture nothing because they work on the process-wide
// index.
void register_enrich_routes(http::HandlerRegistry& registry, std::shared_ptr<const EnrichServices> services) {
    registry.add("v1_api::handle_memories_enrich", [services](http::ApiContext& ctx) {
        // The body is a by-value parameter, so it is copied into the coroutine's own frame and
        // stays valid across suspensions, independent of the context.
        return handle_memories_enrich(ctx.state, services, ctx.token_mode, ctx.input.json);
    });
    registry.add("v1_api::handle_associations_explore", [services](http::ApiContext& ctx) {
        return handle_associations_explore(ctx.state, services, ctx.token_mode, ctx.input.json);
    });
    registry.add("v1_api::handle_encode",
                 [services](http::ApiContext& ctx) { return handle_encode(ctx.state, services, ctx.input.json); });
    // Wraps the plain status function in a coroutine, which gives it the same awaitable return
    // type as its neighbours.
    registry.add("v1_api::handle_index_status", [](http::ApiContext& ctx) -> asio::awaitable<Response> {
        co_return handle_index_status(ctx.token_mode);
    });
    registry.add("v1_api::handle_index_wait",
                 [](http::ApiContext& ctx) { return handle_index_wait(ctx.input.json, ctx.token_mode); });
}

// Recall, explore and the explore limit keep their member defaults. The single SearchSlots object
// serves both search routes, so enrich and explore draw on one common capacity.
void register_enrich_routes(http::HandlerRegistry& registry,
                            std::shared_ptr<luoshu_encoder_ml::LuoshuEncoderMl> encoder, CompanionHooks companion) {
    auto services = std::make_shared<EnrichServices>();
    services->encoder = std::move(encoder);
    services->slots = std::make_shared<search_task::SearchSlots>(search_task::default_search_capacity());
    services->companion = std::move(companion);
    // Turned const on handing over: handlers on several threads share the bundle, so its members
    // must not be reassigned after this point.
    register_enrich_routes(registry, std::shared_ptr<const EnrichServices>(std::move(services)));
}

}  // namespace qvz::enrich_api
