/*
 * Answers HTTP requests for discovery runs, reactions to suggestions, semantic backfill and
 * reclassification jobs. Handlers are coroutines that hand blocking work to a pool and await it:
 * fetches from the companion service go to the outbound pool, store and ledger work to the
 * blocking pool. In the discovery handlers a closed gate, an unreachable companion or a failed
 * task still gives a 200 reply, with the reason in its body. Start, progress and cancel requests
 * for reclassification meet in one process-wide job state, read through `snapshot()`, and a job
 * must be claimed with `begin_job` before its worker is submitted. Handlers become reachable once
 * `register_discovery_routes` has run.
 */
#include "discovery/discovery_api.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "base/blocking.hpp"
#include "base/sync.hpp"
#include "base/text.hpp"
#include "discovery/reclassify_job.hpp"
#include "discovery/state_discovery.hpp"
#include "discovery/velquin_client.hpp"
#include "platform/random.hpp"
#include "http/server_state.hpp"

namespace qvz::discovery_api {

namespace {

// Blocking tasks and their names are named objects, never temporaries inside
// a co_await expression: g++ 12 mishandles the lifetime of non-trivial
// temporaries there.

using http::ApiContext;
using http::Response;
using http::Status;
using json::Value;

// The position of a name is cast straight to `FeedbackKind` in the feedback handler, so this order
// must stay that of the enumerators. The accepted names are also spelled out in that handler's
// error message.
constexpr std::array<std::string_view, 4> kKindNames{"shown", "clicked", "ignored", "not_interested"};

Response report(const discovery::DiscoveryReport& r) { return http::json_response(Status::ok, discovery::report_json(r)); }

// JSON numbers cannot express NaN or infinity, so those become a default `Value`, the same one the
// drift reply uses for an absent gua.
Value float_json(float f) { return std::isfinite(f) ? Value(static_cast<double>(f)) : Value(); }

// Runs gate, fetch, match and consume in that order. The consume call comes last, so when the run
// task fails and "store_busy" is reported, the companion has not been told to drop its events.
boost::asio::awaitable<Response> handle_discovery_check(ApiContext& ctx) {
    if (!discovery::active_discovery_enabled()) co_return report(discovery::DiscoveryReport::skipped("gate_off"));
    auto pool = ctx.state->blocking_pool;
    // The companion call blocks for up to its time-out: never on an I/O
    // thread, nor on one of the store work's.
    std::string task_name1 = "";
    auto task_fn1 = [] { return discovery::fetch_drift_state(); };
    auto fetched =
        co_await blocking::run(server_state::outbound_pool(*ctx.state), std::move(task_name1), std::move(task_fn1));
    // Two layers are tested: the outer one is empty when the pool task failed, the inner one when
    // the companion gave no usable reply. Both end in the same skip reason.
    if (!fetched || !*fetched) co_return report(discovery::DiscoveryReport::skipped("daemon_unreachable"));
    // Counted here because the next step moves the drift state into the task; afterwards `fetched`
    // no longer holds a reliable event list.
    const size_t pending = (*fetched)->pending_events.size();
    auto state = ctx.state;
    // `mutable` lets the body move the captured drift on into the run; in a const closure the
    // `std::move` would silently turn into a copy. The captured `state` keeps the server state
    // alive for the worker.
    auto run = [state, drift = std::move(**fetched)]() mutable { return discovery::run_discovery(state, std::move(drift)); };
    std::string task_name2 = "v1/discovery/check";
    auto done = co_await blocking::run(*pool, std::move(task_name2), std::move(run));
    if (!done) co_return report(discovery::DiscoveryReport::skipped("store_busy"));
    std::string task_name3 = "";
    auto task_fn3 = [] { discovery::consume_drift_events(); };
    // Sent only when the fetched state carried events. Its result is dropped, so a failure here
    // leaves the report unchanged, but the reply does wait for the call to end.
    if (pending > 0) (void)co_await blocking::run(*pool, std::move(task_name3), std::move(task_fn3));
    co_return report(*done);
}

// A pure look at the companion's state: no discovery run starts and no events are consumed, so
// polling it does not take drift away from a later check.
boost::asio::awaitable<Response> handle_discovery_drift(ApiContext& ctx) {
    std::string task_name4 = "";
    auto task_fn4 = [] { return discovery::fetch_drift_state(); };
    auto fetched =
        co_await blocking::run(server_state::outbound_pool(*ctx.state), std::move(task_name4), std::move(task_fn4));
    Value v = Value::object();
    if (!fetched || !*fetched) {
        v.set("ok", false);
        v.set("error", "daemon_unreachable");
        v.set("message", "Velquin推演进程不可达（主动发现为增强能力，不影响检索）");
        co_return http::json_response(Status::ok, v);
    }
    const discovery::DriftStateResponse& d = **fetched;
    v.set("ok", true);
    v.set("last_drift", float_json(d.last_drift));
    v.set("drift_total", float_json(d.drift_total));
    v.set("threshold", float_json(d.threshold));
    v.set("explore_beats", d.explore_beats);
    v.set("active_gua", d.active_gua ? Value(*d.active_gua) : Value());
    v.set("active_palace", d.active_palace ? Value(*d.active_palace) : Value());
    // Only the number of waiting events is given out, not their query texts or guas.
    v.set("pending_events", d.pending_events.size());
    co_return http::json_response(Status::ok, v);
}

// A missing member and one of another type both come back as an empty string, so callers cannot
// tell the two apart.
std::string string_member(const Value& body, std::string_view key) {
    const Value* v = body.find(key);
    return v && v->is_string() ? v->get_string() : std::string();
}

// Validates the kind before any lock or file is touched, then leaves the ledger change to
// `discovery_feedback_task` on the blocking pool and builds the reply from the ledger that task
// returns.
boost::asio::awaitable<Response> handle_discovery_feedback(ApiContext& ctx) {
    const Value& body = ctx.input.json;
    const std::string kind_text = text::ascii_lower(text::trim(string_member(body, "kind")));
    // The array size serves as "no match": indexes 0 to 3 are valid kinds and 4 leads to the 400
    // reply. Input is trimmed and lowercased first, so " Clicked " matches index 1.
    size_t kind = kKindNames.size();
    for (size_t i = 0; i < kKindNames.size(); ++i)
        if (kKindNames[i] == kind_text) kind = i;
    if (kind == kKindNames.size())
        co_return http::api_error(Status::bad_request, "invalid_kind",
                                  "kind 必须是 shown | clicked | ignored | not_interested");
    std::filesystem::path data_dir;
    {
        // The inner block releases the store's read lock once the path is copied. Without it the
        // lock would stay held across the `co_await` below, for as long as the ledger work takes.
        auto read = sync::read(ctx.state->store->lock);
        if (ctx.state->store->store) data_dir = ctx.state->store->store->persistence->data_dir;
    }
    // Captures copies of the strings, so the worker thread does not read the request body.
    auto task = [data_dir, memory_id = string_member(body, "memory_id"), gua = string_member(body, "gua"), kind] {
        return discovery_feedback_task(data_dir, memory_id, gua, static_cast<FeedbackKind>(kind));
    };
    std::string task_name5 = "";
    auto done = co_await blocking::run(*ctx.state->blocking_pool, std::move(task_name5), std::move(task));
    if (!done)
        co_return http::api_error(Status::internal_server_error, "feedback_task_failed",
                                  fmt::format("反馈登记失败: {}", done.error().message));
    // Judged on the ledger as just saved, so this very reaction can already put its gua on the
    // list. With a decay of 3, a streak of 3 is listed and a streak of 2 is not.
    const uint32_t decay = discovery::ignore_decay();
    Value suppressed = Value::array();
    for (const auto& [gua, f] : done->by_gua)
        if (f.ignored_streak >= decay) suppressed.push_back(gua);
    Value v = Value::object();
    v.set("success", true);
    v.set("kind", kKindNames[kind]);
    v.set("shown_today", done->shown_today);
    v.set("daily_cap", discovery::daily_cap());
    v.set("suppressed_guas", std::move(suppressed));
    co_return http::json_response(Status::ok, v);
}


// Strict about type: the string "true" or the number 1 counts as false, just like a missing
// member.
bool bool_member(const Value& body, std::string_view key) {
    const Value* v = body.find(key);
    return v && v->is_bool() && v->get_bool();
}

// The fallback covers a missing member, a non-integer and an integer that `as_u64` cannot deliver.
// An explicit 0 is kept, unlike in `positive_member`.
uint64_t count_member(const Value& body, std::string_view key, uint64_t fallback) {
    const Value* v = body.find(key);
    auto n = v && v->is_integer() ? v->as_u64() : std::nullopt;
    return n.value_or(fallback);
}

Value counts_json(const reclassify_job::Distribution& d) {
    Value a = Value::array();
    for (uint64_t n : d) a.push_back(n);
    return a;
}

Response store_busy() {
    return http::api_error(Status::service_unavailable, "store_busy", "记忆服务繁忙，请稍后重试");
}

// Copies the path under the read lock, so the caller can use it after the lock is gone. Gives
// nullopt while no store is loaded.
std::optional<std::filesystem::path> data_dir_of(server_state::ServerState& state) {
    auto read = sync::read(state.store->lock);
    if (!state.store->store) return std::nullopt;
    return state.store->store->persistence->data_dir;
}

// Where a resumed job starts: the position (and the last key) of this
// process's last job, or of the progress file of an earlier process.
std::pair<uint64_t, std::optional<reclassify_job::ResumeKey>> resume_point(
    const std::optional<std::filesystem::path>& data_dir) {
    // This process's own job state wins over the file. Once a job has been started here, a state
    // that is not resumable means starting from 0, and the progress file is not consulted.
    const reclassify_job::ReclassifyJobState s = reclassify_job::snapshot();
    if (reclassify_job::is_resumable(s)) return {s.processed, s.resume_after};
    if (s.status != reclassify_job::ReclassifyStatus::Idle) return {0, std::nullopt};
    auto file = reclassify_job::load_progress(data_dir);
    if (!file) return {0, std::nullopt};
    const bool partial = file->processed < file->total;
    // A stopped job at 120 of 500 resumes at 120; at 0 of 500 it simply starts over. "running"
    // counts as stopped because this process is Idle, so the job in the file is not one of its
    // own. "completed" resumes only when it covered part of the total, say 200 of 500; at 500 of
    // 500 the next job starts from 0.
    if (((file->status == "cancelled" || file->status == "failed" || file->status == "running") &&
         file->processed > 0 && partial) ||
        (file->status == "completed" && partial))
        return {file->processed, file->resume_after};
    return {0, std::nullopt};
}

// Has two modes. Without `"async": true` the request waits for the whole pass and returns its
// report; with it, the store is counted, a job is claimed and started, and a 202 reply names the
// progress address to poll. `batch_size` and `resume` matter only in the second mode.
boost::asio::awaitable<Response> handle_reclassify_bagua(ApiContext& ctx) {
    const Value& body = ctx.input.json;
    const uint64_t limit = count_member(body, "limit", 0);
    auto pool = ctx.state->blocking_pool;
    auto cell = ctx.state->store;
    if (!bool_member(body, "async")) {
            std::string task_name6 = "";
        auto task_fn6 = [cell, limit] { return reclassify_job::reclassify_all(*cell, limit); };
        auto done = co_await blocking::run(*pool, std::move(task_name6), std::move(task_fn6));
        if (!done || !*done) co_return store_busy();
        const reclassify_job::ReclassifyReport& r = **done;
        Value v = Value::object();
        v.set("success", true);
        v.set("scanned", r.scanned);
        v.set("processed", r.processed);
        v.set("skipped", r.skipped);
        v.set("changed", r.changed);
        v.set("before", counts_json(r.before));
        v.set("after", counts_json(r.after));
        v.set("entropy_before", static_cast<double>(r.entropy_before));
        v.set("entropy_after", static_cast<double>(r.entropy_after));
        co_return http::json_response(Status::ok, v);
    }
    const uint64_t batch_size = count_member(body, "batch_size", 50);
    std::string task_name7 = "";
    auto task_fn7 = [cell] { return reclassify_job::reclassify_count(*cell); };
    // Counting comes before the claim because `begin_job` takes the total and the starting
    // distribution. A failed count therefore leaves no job marked as running.
    auto counted = co_await blocking::run(*pool, std::move(task_name7), std::move(task_fn7));
    if (!counted || !*counted) co_return store_busy();
    const auto [total, distribution] = **counted;
    const std::string task_id = platform::uuid_v4();
    const std::optional<std::filesystem::path> data_dir = data_dir_of(*ctx.state);
    std::pair<uint64_t, std::optional<reclassify_job::ResumeKey>> resume{0, std::nullopt};
    if (bool_member(body, "resume")) resume = resume_point(data_dir);
    // A returned id belongs to a job already running; the 409 reply passes it on so the client can
    // poll that one. Nothing has been saved or submitted by then, so the running job's progress
    // file is untouched.
    if (auto running = reclassify_job::begin_job({task_id, total, resume.first, distribution, resume.second})) {
        Value v = Value::object();
        v.set("error", "already_running");
        v.set("message", "已有重分类任务在运行，请轮询进度或稍后重试");
        v.set("task_id", *running);
        co_return http::json_response(Status::conflict, v);
    }
    // Written before the worker is submitted: a snapshot saved afterwards could overwrite newer
    // progress from the worker.
    if (data_dir) reclassify_job::save_progress(*data_dir, reclassify_job::snapshot());
    // Detached: the job's outcome is its final status and the progress file.
    blocking::submit(*pool, "v1/memories/reclassify-bagua",
                     [data_dir, cell, batch_size, limit] { reclassify_job::run_reclassify(data_dir, cell, batch_size, limit); });
    Value v = Value::object();
    v.set("success", true);
    v.set("async", true);
    v.set("task_id", task_id);
    v.set("total", total);
    v.set("resume_from", resume.first);
    v.set("status", "running");
    v.set("poll", "/v1/memories/reclassify-bagua/progress");
    co_return http::json_response(Status::accepted, v);
}

// The main fields come from this process's job state. The progress file is read only while that
// state is Idle, and then appears separately under `persisted`, so after a restart the top-level
// numbers do not show the earlier job.
boost::asio::awaitable<Response> handle_reclassify_progress(ApiContext& ctx) {
    const reclassify_job::ReclassifyJobState s = reclassify_job::snapshot();
    Value persisted;
    if (s.status == reclassify_job::ReclassifyStatus::Idle) {
        auto state = ctx.state;
        auto file = co_await blocking::run(*ctx.state->blocking_pool, "",
                                           [state] { return reclassify_job::load_progress(data_dir_of(*state)); });
        if (file && *file) persisted = reclassify_job::persisted_json(**file);
    }
    uint64_t before_total = 0, after_total = 0;
    for (uint64_t n : s.before) before_total += n;
    for (uint64_t n : s.after) after_total += n;
    Value v = Value::object();
    v.set("status", reclassify_job::as_str(s.status));
    v.set("task_id", s.task_id);
    v.set("total", s.total);
    v.set("processed", s.processed);
    v.set("changed", s.changed);
    v.set("before", counts_json(s.before));
    v.set("after", counts_json(s.after));
    v.set("before_total", before_total);
    v.set("after_total", after_total);
    // An empty total gives 0 rather than a division by zero, and the cap keeps the value at 100 if
    // `processed` passes `total`. 120 of 500 gives 24.
    v.set("percent", s.total == 0 ? 0.0
                                  : std::min(100.0, static_cast<double>(s.processed) / static_cast<double>(s.total) * 100.0));
    v.set("resume_offset", s.processed);
    v.set("resumable", reclassify_job::is_resumable(s));
    v.set("persisted", std::move(persisted));
    v.set("started_ms", s.started_ms);
    v.set("finished_ms", s.finished_ms);
    v.set("error", s.error ? Value(*s.error) : Value());
    co_return http::json_response(Status::ok, v);
}

// Takes a new snapshot, so the reported status may be later than the one that made the caller
// refuse.
Response not_running() {
    Value v = Value::object();
    v.set("error", "not_running");
    v.set("message", "当前没有运行中的重分类任务");
    v.set("status", reclassify_job::as_str(reclassify_job::snapshot().status));
    return http::json_response(Status::conflict, v);
}

boost::asio::awaitable<Response> handle_reclassify_cancel(ApiContext&) {
    const reclassify_job::ReclassifyJobState s = reclassify_job::snapshot();
    // The id from the snapshot names the job to cancel. If that job ends between the two calls,
    // the cancel can still be refused, which gives the same 409 as finding nothing running.
    if (s.status != reclassify_job::ReclassifyStatus::Running || !reclassify_job::cancel_if_running(s.task_id))
        co_return not_running();
    Value v = Value::object();
    v.set("success", true);
    v.set("task_id", s.task_id);
    v.set("status", "cancelling");
    // The offset dates from before the cancel request. The worker may get further before it stops,
    // so the final position has to be read from the progress reply.
    v.set("resume_offset", s.processed);
    v.set("poll", "/v1/memories/reclassify-bagua/progress");
    co_return http::json_response(Status::accepted, v);
}

Response state_report(const state_discovery::StateDrivenReport& r) {
    return http::json_response(Status::ok, state_discovery::report_json(r));
}

// Follows the same path as the discovery check, gate, fetch, then match on the blocking pool, but
// sends no consume call afterwards.
boost::asio::awaitable<Response> handle_state_driven_discovery(ApiContext& ctx) {
    if (!state_discovery::state_driven_enabled())
        co_return state_report(state_discovery::skip_report(false, "gate_off"));
    auto pool = ctx.state->blocking_pool;
    // The companion call blocks for up to its time-out: never on an I/O
    // thread, nor on one of the store work's.
    std::string fetch_name = "";
    auto fetch = [] { return velquin_client::fetch_state_snapshot(); };
    auto fetched = co_await blocking::run(server_state::outbound_pool(*ctx.state), std::move(fetch_name), std::move(fetch));
    if (!fetched || !*fetched) co_return state_report(state_discovery::skip_report(false, "daemon_unreachable"));
    auto state = ctx.state;
    auto match = [state, snapshot = std::move(**fetched)]() mutable {
        return state_discovery::state_driven_semantic_match(std::move(snapshot), state);
    };
    std::string match_name = "v1/discovery/state-driven";
    auto done = co_await blocking::run(*pool, std::move(match_name), std::move(match));
    if (!done) co_return state_report(state_discovery::skip_report(false, "store_busy"));
    co_return state_report(*done);
}

// A positive JSON integer member, else nullopt.
std::optional<uint64_t> positive_member(const Value& body, std::string_view key) {
    const Value* v = body.is_object() ? body.find(key) : nullptr;
    auto n = v && v->is_integer() ? v->as_u64() : std::nullopt;
    if (!n || *n == 0) return std::nullopt;
    return n;
}

// Upper bound on the time one backfill request may ask for. It also limits the configured default,
// as the minimum is taken after the fallback is chosen.
constexpr uint64_t kBackfillBudgetCapMs = 15'000;

boost::asio::awaitable<Response> handle_semantic_backfill(ApiContext& ctx) {
    const Value& body = ctx.input.json;
    const uint64_t batch = positive_member(body, "batch").value_or(state_discovery::backfill_batch());
    const uint64_t budget_ms =
        std::min(positive_member(body, "budget_ms").value_or(state_discovery::backfill_budget_ms()), kBackfillBudgetCapMs);
    auto cell = ctx.state->store;
    std::string task_name = "v1/state/semantic-backfill";
    auto task = [cell, batch, budget_ms] { return state_discovery::semantic_backfill(*cell, batch, budget_ms); };
    auto done = co_await blocking::run(*ctx.state->blocking_pool, std::move(task_name), std::move(task));
    if (!done) co_return store_busy();
    Value v = Value::object();
    v.set("success", true);
    v.set("encoded", done->first);
    v.set("total", done->second);
    // Batch and budget are echoed as used, not as sent: a request for 60000 ms reports 15000, and
    // a zero or malformed value reports the configured default or, for the budget, the cap if that
    // is lower.
    v.set("batch", batch);
    v.set("budget_ms", budget_ms);
    co_return http::json_response(Status::ok, v);
}

// Stops at the maximum instead of wrapping. A wrap to 0 would turn a very long ignored streak into
// none and lift the suppression.
uint32_t bump(uint32_t v) { return v == std::numeric_limits<uint32_t>::max() ? v : v + 1; }

}  // namespace

// Applies one reaction as a full load-change-save cycle. The lock is taken before the load and
// lives until the return, so the returned ledger is exactly the value handed to the save. Blocks
// on the lock and the file, hence its place on the blocking pool.
discovery::DiscoveryLedger discovery_feedback_task(const std::filesystem::path& data_dir, const std::string& memory_id,
                                                   const std::string& gua, FeedbackKind kind) {
    auto held = discovery::ledger_lock(data_dir);
    discovery::DiscoveryLedger ledger = discovery::load_ledger(data_dir);
    // Has to precede the pending lookup: entries from an earlier day are cleared first, so a late
    // reaction to yesterday's suggestion is charged to the gua the request names.
    ledger.roll_to_today();
    // "shown" raises no counter here, not even the day's count; it only rolls the date and saves.
    if (kind != FeedbackKind::Shown) {
        std::string charged = gua;
        // The gua recorded when the memory was suggested overrides the one in the request:
        // recorded under A but sent with B, the reaction goes to A. Erasing the entry means a
        // second reaction to the same memory falls back to the request's gua.
        if (auto it = ledger.pending_gua.find(memory_id); it != ledger.pending_gua.end()) {
            charged = it->second;
            ledger.pending_gua.erase(it);
        }
        // Indexing creates an entry with zero counters for a gua that has had no reaction yet.
        discovery::GuaFeedback& f = ledger.by_gua[charged];
        switch (kind) {
            case FeedbackKind::Clicked:
                f.clicked_total = bump(f.clicked_total);
                // One click ends the streak, so a gua at 5 ignored in a row needs the full number
                // again before it is suppressed.
                f.ignored_streak = 0;
                break;
            case FeedbackKind::Ignored:
                f.ignored_streak = bump(f.ignored_streak);
                break;
            case FeedbackKind::NotInterested:
                f.not_interested_total = bump(f.not_interested_total);
                // Counts toward suppression just as an ignored suggestion does, on top of its own
                // total.
                f.ignored_streak = bump(f.ignored_streak);
                break;
            // Ruled out by the test around the switch.
            case FeedbackKind::Shown:
                break;
        }
    }
    discovery::save_ledger(data_dir, ledger);
    return ledger;
}

// The handlers have internal linkage, so these entries are how the rest of the server gets at
// them. The names are lookup keys and keep the `v1_api::` prefix although the functions live in
// another namespace.
void register_discovery_routes(http::HandlerRegistry& registry) {
    registry.add("v1_api::handle_discovery_check", handle_discovery_check);
    registry.add("v1_api::handle_discovery_drift", handle_discovery_drift);
    registry.add("v1_api::handle_discovery_feedback", handle_discovery_feedback);
    registry.add("v1_api::handle_state_driven_discovery", handle_state_driven_discovery);
    registry.add("v1_api::handle_semantic_backfill", handle_semantic_backfill);
    registry.add("v1_api::handle_reclassify_bagua", handle_reclassify_bagua);
    registry.add("v1_api::handle_reclassify_progress", handle_reclassify_progress);
    registry.add("v1_api::handle_reclassify_cancel", handle_reclassify_cancel);
}

}  // namespace qvz::discovery_api
