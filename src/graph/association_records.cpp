/*
 * Turns the audit trail's retrieval events and the users' association feedback into JSON answers
 * for four HTTP handlers. A handler packs its query into a closure, `on_pool` runs it on the
 * blocking pool under the store lock, and the closure's answer function builds the body. The
 * answer functions that need audit data take the audit lock inside the store lock, so that order
 * has to be kept. Event metadata is text, so counts pass through `metadata_number`, and each
 * answer decides whether a missing count becomes null, zero or a skipped event. Only the record
 * listing is cut to a caller's scope.
 */
#include "graph/association_records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>

#include "audit/audit_trail.hpp"
#include "audit/user_feedback.hpp"
#include "base/blocking.hpp"
#include "base/datetime.hpp"
#include "base/env.hpp"
#include "base/sync.hpp"
#include "http/auth.hpp"
#include "http/server_state.hpp"
#include "http/v1_api.hpp"
#include "store/memory_store.hpp"

namespace qvz::association_records {

namespace {

using http::ApiContext;
using http::Response;
using http::Status;
using json::Value;
using memory_store::AuditEventRecord;

// Caps one audit query, and so also the events the listing and the activity summary work from.
// `records_answer` compares against it to tell that older or further events may have been left
// out.
constexpr uint64_t kQueryLimit = 1000;

// Keeps an absent key apart from an empty value; `own_record` depends on this, since an empty
// session is meaningful and an absent one refuses the record.
std::optional<std::string> meta(const AuditEventRecord& e, const std::string& key) {
    auto it = e.metadata.find(key);
    if (it == e.metadata.end()) return std::nullopt;
    return it->second;
}

// Null tells a client the count was not recorded or not readable, which a zero would hide.
Value number_or_null(const std::optional<uint64_t>& n) { return n ? Value(*n) : Value(); }

// The caller already holds the store lock. The audit lock is held only for the query: the events
// come back by value and can be read after it is released. A store without an audit log gives an
// empty list.
std::vector<AuditEventRecord> retrievals(memory_store::MemoryStore& store, std::optional<uint64_t> from_ms,
                                         std::optional<uint64_t> to_ms) {
    memory_store::AuditQuery q;
    q.from_ms = from_ms;
    q.to_ms = to_ms;
    q.limit = kQueryLimit;
    q.event_types = std::vector<std::string>{"retrieval_executed"};
    auto g = sync::rwlock_read_or_recover(store.audit.lock);
    if (!store.audit.value) return {};
    return store.audit.value->query(q);
}

// A malformed number is treated like a missing one, so `limit=abc` falls back to the default
// instead of failing the request.
std::optional<uint64_t> query_number(const http::QueryMap& q, const char* key) {
    auto it = q.find(key);
    if (it == q.end()) return std::nullopt;
    return metadata_number(it->second);
}

bool query_flag(const http::QueryMap& q, const char* key) {
    auto it = q.find(key);
    return it != q.end() && (it->second == "1" || it->second == "true");
}

// The fallback covers absent and unparsable text only; text that parses to another type is
// returned as it is, so callers needing an array must check.
Value parsed_or(const std::optional<std::string>& text, Value fallback) {
    if (!text) return fallback;
    auto v = json::parse(*text);
    return v ? std::move(*v) : fallback;
}

// For a scoped caller: a step stays only when the ids it names are visible.
Value visible_trail(Value trail, const std::set<std::string>& visible) {
    // Metadata that parsed to something other than an array has no steps to judge, so a scoped
    // caller gets an empty trail.
    json::Array* steps = trail.if_array();
    if (steps == nullptr) return Value::array();
    Value out = Value::array();
    for (Value& step : *steps) {
        bool keep = true;
        if (step.is_object())
            for (const char* key : {"from_id", "to_id"})
                if (const Value* id = step.find(key); id && id->is_string() && !visible.contains(id->get_string()))
                    keep = false;
        if (keep) out.push_back(std::move(step));
    }
    return out;
}

// In token mode a record is its caller's: its times, lengths and counts
// (which include memories nobody else may see) go back only to the user who
// asked, in the session asked from or, for a query made without a session,
// in any of that user's sessions. Records that name no caller go to nobody.
bool own_record(const AuditEventRecord& e, const memory_store::CallerScope& scope) {
    const std::optional<std::string> user = meta(e, std::string(memory_store::kCallerUserKey));
    const std::optional<std::string> session = meta(e, std::string(memory_store::kCallerSessionKey));
    // The empty-user test comes before the comparison because a scope without a user compares as
    // an empty string, and would otherwise match a record whose user is empty.
    if (!user || user->empty() || !session || *user != scope.user_id.value_or("")) return false;
    return session->empty() || *session == scope.session_id.value_or("");
}

// Filters first and pages last: caller, flags and visibility decide which events become records,
// so `total` and `offset` count records this caller can get, not audit events.
Value records_answer(memory_store::MemoryStore& store, const http::QueryMap& q,
                     const std::optional<memory_store::CallerScope>& scope, bool token_mode) {
    const std::optional<uint64_t> from_ms = query_number(q, "from_ms");
    const std::optional<uint64_t> to_ms = query_number(q, "to_ms");
    uint64_t limit = query_number(q, "limit").value_or(50);
    // A limit of 0 becomes 1 and 500 becomes 100; without the parameter it is 50.
    limit = limit == 0 ? 1 : std::min<uint64_t>(limit, 100);
    const uint64_t offset = query_number(q, "offset").value_or(0);
    const bool multi_hop = query_flag(q, "multi_hop");
    const bool evidence_only = query_flag(q, "evidence_only");

    std::set<std::string> visible, expired;
    memory_store::ListQuery lq;
    lq.scope = scope;
    lq.token_mode = token_mode;
    // Expired memories are listed too, so a record naming one is still shown and can be flagged
    // through `has_expired_refs`.
    lq.include_expired = true;
    lq.limit = 50000;
    // If the listing fails both sets stay empty, and records that name memories are then dropped
    // below rather than shown unchecked.
    if (auto page = memory_store::list_all_memories(store, lq)) {
        const auto now = datetime::now_utc();
        for (const auto& m : page->memories) {
            visible.insert(m.id);
            if (memory_types::is_expired_at(m, now)) expired.insert(m.id);
        }
    }
    const std::vector<AuditEventRecord> events = retrievals(store, from_ms, to_ms);
    std::vector<Value> records;
    for (const AuditEventRecord& e : events) {
        // In token mode a request without a scope matches no record at all.
        if (token_mode && (!scope || !own_record(e, *scope))) continue;
        const std::optional<std::string> trail_text = meta(e, "trail");
        const std::optional<std::string> evidence_text = meta(e, "regression_evidence");
        if (multi_hop) {
            // The made-up error lets one test below cover a trail that is absent, unparsable, not
            // an array or shorter than two steps.
            auto t = trail_text ? json::parse(*trail_text) : json::Result<Value>(std::unexpected(json::Error{}));
            if (!t || !t->is_array() || t->size() < 2) continue;
        }
        // Compared as text, without parsing: these two spellings count as no evidence.
        if (evidence_only && (!evidence_text || *evidence_text == "{}" || *evidence_text == "null")) continue;
        std::vector<std::string> ids;
        for (const std::string& id : e.affected_memory_ids)
            if (visible.contains(id)) ids.push_back(id);
        // A record that named memories, none of them visible, goes entirely. One that named none
        // stays, and one naming a and b with only b visible stays listing b alone.
        if (!e.affected_memory_ids.empty() && ids.empty()) continue;
        Value r = Value::object();
        r.append("id", e.id);
        r.append("timestamp_ms", e.timestamp_ms);
        for (const char* key : {"query_length", "fast_hits", "deep_hits", "total_candidates"})
            r.append(key, number_or_null(metadata_number(meta(e, key))));
        // Unlike the counts above, a missing value here reads as 0, not null.
        r.append("filtered_count", metadata_number(meta(e, "filtered_count")).value_or(0));
        Value trail = parsed_or(trail_text, Value::array());
        // The trail of a record is shown to a user only when it is known to
        // hold that user's reads alone: the trail is shared, and an older
        // record's steps may be another tenant's reads of a global memory.
        if (scope && scope->user_id && meta(e, std::string(memory_store::kTrailUserKey)) != scope->user_id)
            trail = Value::array();
        r.append("trail", scope ? visible_trail(std::move(trail), visible) : std::move(trail));
        // The evidence names other tenants' memories: a scoped caller gets none.
        r.append("regression_evidence", scope ? Value::object() : parsed_or(evidence_text, Value::object()));
        Value affected = Value::array();
        bool has_expired = false;
        for (const std::string& id : ids) {
            has_expired = has_expired || expired.contains(id);
            affected.push_back(id);
        }
        r.append("affected_memory_ids", std::move(affected));
        r.append("has_expired_refs", has_expired);
        // The key stays with a null value for a scoped caller, so the record keeps one shape.
        r.append("description", scope ? Value() : Value(e.description));
        records.push_back(std::move(r));
    }
    Value page = Value::array();
    // Moving elements out leaves the vector's size unchanged, so the totals below still hold. With
    // 120 records, offset 100 and limit 50, the page has 20.
    for (uint64_t i = offset; i < records.size() && i < offset + limit; ++i) page.push_back(std::move(records[i]));
    // Saturates because a huge offset would wrap: the largest 64-bit value plus 50 gives 49, and a
    // page far past the end would claim that more records follow.
    const uint64_t end = offset > std::numeric_limits<uint64_t>::max() - limit ? std::numeric_limits<uint64_t>::max()
                                                                               : offset + limit;
    Value body = Value::object();
    body.append("records", std::move(page));
    body.append("total", records.size());
    body.append("offset", offset);
    body.append("limit", limit);
    body.append("truncated", end < records.size());
    // A query that came back full may have been cut, so `total` is then a lower bound. Exactly
    // 1000 matching events set this too.
    body.append("audit_truncated", events.size() >= kQueryLimit);
    return body;
}

// Tallies association feedback per memory in order of first appearance; the stable sort keeps that
// order among memories with equal totals.
Value feedback_stats_answer(memory_store::MemoryStore& store) {
    struct Row {
        std::string memory_id;
        uint64_t positive = 0, negative = 0, neutral = 0;
    };
    std::vector<Row> rows;
    for (const auto& r : user_feedback::manager_of(store)->recent_records()) {
        if (r.target_type != user_feedback::FeedbackTarget::AssociationRelevance) continue;
        auto it = std::find_if(rows.begin(), rows.end(), [&](const Row& row) { return row.memory_id == r.memory_id; });
        // The insert may reallocate the rows, so the iterator it returns replaces the old one
        // before the tally goes on.
        if (it == rows.end()) it = rows.insert(rows.end(), Row{r.memory_id});
        switch (r.feedback_type) {
            case user_feedback::FeedbackType::Positive: ++it->positive; break;
            case user_feedback::FeedbackType::Negative: ++it->negative; break;
            case user_feedback::FeedbackType::Neutral: ++it->neutral; break;
        }
    }
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        return a.positive + a.negative + a.neutral > b.positive + b.negative + b.neutral;
    });
    Value stats = Value::array();
    for (const Row& row : rows) {
        const uint64_t total = row.positive + row.negative + row.neutral;
        // Ranges from -1 to 1, with neutral votes pulling it towards 0: 3 positive, 1 negative and
        // 1 neutral give (3 - 1) / 5 = 0.4. The counts become floats before the subtraction
        // because an unsigned difference would wrap when negatives lead.
        const float quality = total == 0 ? 0.0f
                                         : (static_cast<float>(row.positive) - static_cast<float>(row.negative)) /
                                               static_cast<float>(total);
        Value v = Value::object();
        v.append("memory_id", row.memory_id);
        v.append("positive_count", row.positive);
        v.append("negative_count", row.negative);
        v.append("neutral_count", row.neutral);
        v.append("total_count", total);
        v.append("suggested_quality", quality);
        stats.push_back(std::move(v));
    }
    Value body = Value::object();
    body.append("total", rows.size());
    body.append("stats", std::move(stats));
    return body;
}

Value activity_answer(memory_store::MemoryStore& store) {
    const std::vector<AuditEventRecord> events = retrievals(store, std::nullopt, std::nullopt);
    uint64_t fast_only = 0, deep_only = 0, both = 0, with_candidates = 0, last_ms = 0;
    double candidates = 0.0;
    for (const AuditEventRecord& e : events) {
        const auto f = metadata_number(meta(e, "fast_hits"));
        const auto d = metadata_number(meta(e, "deep_hits"));
        // An event lacking either count, or with both at 0, falls in none of the three groups, so
        // their sum can be below `total_executions`.
        if (f && d) {
            if (*f > 0 && *d > 0) ++both;
            else if (*f > 0) ++fast_only;
            else if (*d > 0) ++deep_only;
        }
        // Only events that carry the count enter the average: 10, 20 and one without it average
        // 15, not 10.
        if (auto c = metadata_number(meta(e, "total_candidates"))) {
            candidates += static_cast<double>(*c);
            ++with_candidates;
        }
        // Takes the maximum, so the result does not depend on the order of the events.
        last_ms = std::max(last_ms, e.timestamp_ms);
    }
    Value recent = Value::array();
    // The first ten in the order the query returned them; nothing here sorts.
    for (size_t i = 0; i < events.size() && i < 10; ++i) {
        Value v = Value::object();
        v.append("timestamp_ms", events[i].timestamp_ms);
        for (const char* key : {"fast_hits", "deep_hits", "total_candidates", "query_length"})
            v.append(key, number_or_null(metadata_number(meta(events[i], key))));
        recent.push_back(std::move(v));
    }
    Value body = Value::object();
    body.append("total_executions", events.size());
    body.append("avg_candidates", with_candidates ? candidates / static_cast<double>(with_candidates) : 0.0);
    body.append("fast_only_count", fast_only);
    body.append("deep_only_count", deep_only);
    body.append("both_count", both);
    body.append("last_execution_ms", last_ms > 0 ? Value(last_ms) : Value());
    body.append("recent", std::move(recent));
    return body;
}

Value hide_answer(memory_store::MemoryStore& store) {
    size_t cleared = 0, hidden_total = 0;
    {
        // The write side, since hiding changes the trail. The block ends before the body is built,
        // which keeps the lock short.
        auto g = sync::rwlock_write_or_recover(store.audit.lock);
        // Hiding belongs to the concrete audit trail, not the interface the store holds; with
        // another implementation or none, both counts stay 0.
        if (auto* trail = dynamic_cast<audit_trail::AuditTrail*>(store.audit.value.get())) {
            cleared = trail->hide_events_of_type(audit_trail::AuditEventType::RetrievalExecuted);
            hidden_total = trail->hidden_ids().size();
        }
    }
    Value body = Value::object();
    body.append("success", true);
    body.append("cleared", cleared);
    body.append("hidden_total", hidden_total);
    body.append("message", "联想记录已隐藏（审计完整性不受影响，重启后仍不显示）");
    return body;
}

// Runs `answer` on the blocking pool under the store lock (the write side
// when `exclusive`); a task that ends abnormally answers 500.
template <class F>
boost::asio::awaitable<Response> on_pool(ApiContext& ctx, bool exclusive, F answer) {
    // The task carries its own handle to the state, so the pool thread does not reach through
    // `ctx`.
    auto state = ctx.state;
    auto task = [state, exclusive, answer = std::move(answer)]() -> Value {
        // The store pointer is tested only once the lock is held; with no store open the answer is
        // an empty object with status 200.
        if (exclusive) {
            auto w = sync::write(state->store->lock);
            return state->store->store ? answer(*state->store->store) : Value::object();
        }
        auto r = sync::read(state->store->lock);
        return state->store->store ? answer(*state->store->store) : Value::object();
    };
    std::string name;
    auto done = co_await blocking::run(*state->blocking_pool, std::move(name), std::move(task));
    if (!done) co_return http::api_error(Status::internal_server_error, "internal_error", done.error().message);
    co_return http::json_response(Status::ok, *done);
}

boost::asio::awaitable<Response> handle_association_records(ApiContext& ctx) {
    const http::QueryMap& q = ctx.input.query;
    // Keeps a parameter given as empty apart from one not given, leaving the scope resolution to
    // judge each.
    auto text = [&](const char* key) -> std::optional<std::string_view> {
        auto it = q.find(key);
        return it == q.end() ? std::nullopt : std::optional<std::string_view>(it->second);
    };
    const auth::ScopeResolution resolution =
        auth::resolve_write_scope(ctx.token_mode, text("user_id"), text("session_id"));
    // A refused scope ends the request here, before a pool task is started or the store is read.
    if (auto refused = v1_api::check_scope(resolution)) co_return std::move(*refused);
    std::optional<memory_store::CallerScope> scope;
    // A resolution holding no caller scope leaves `scope` empty: outside token mode that lists
    // records uncut, in token mode it lists none.
    if (const auto* s = std::get_if<auth::CallerScope>(&resolution))
        scope = memory_store::CallerScope{s->user_key, s->session_id};
    // Query and scope are captured by value because the closure runs on a pool thread.
    auto answer = [q, scope, token_mode = ctx.token_mode](memory_store::MemoryStore& store) {
        return records_answer(store, q, scope, token_mode);
    };
    auto listed = on_pool(ctx, false, std::move(answer));
    co_return co_await std::move(listed);
}

}  // namespace

std::optional<uint64_t> metadata_number(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return env::parse_u64(*text);
}

void register_association_record_routes(http::HandlerRegistry& registry) {
    registry.add("v1_api::handle_association_records", handle_association_records);
    // The only route that asks for the exclusive store lock; the other three share the read side.
    registry.add("v1_api::handle_clear_association_records", [](ApiContext& ctx) {
        return on_pool(ctx, true, [](memory_store::MemoryStore& store) { return hide_answer(store); });
    });
    registry.add("v1_api::handle_feedback_association_stats", [](ApiContext& ctx) {
        return on_pool(ctx, false, [](memory_store::MemoryStore& store) { return feedback_stats_answer(store); });
    });
    registry.add("v1_api::handle_feedback_association_activity", [](ApiContext& ctx) {
        return on_pool(ctx, false, [](memory_store::MemoryStore& store) { return activity_answer(store); });
    });
}

}  // namespace qvz::association_records
