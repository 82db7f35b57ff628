/*
 * Answers a consolidate request: it parses the JSON body, stores the memories it carries, looks
 * for clusters worth summarising, writes the summaries back and replies with counts and summary
 * lines. The coroutine handler parses first and hands the rest to a blocking worker, where
 * consolidate_blocking settles whose memories the run covers and run_consolidate takes the steps
 * in order. The clustering runs on a detached thread over its own snapshot, joined to the worker
 * only by a future and a cancel flag. The store, its lock and its synthesis_pending flag are
 * shared with other requests, so a run that clears the flag and then drops its result sets it
 * again.
 */
#include "synthesis/consolidate_api.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <future>
#include <mutex>
#include <span>
#include <thread>

#include "base/blocking.hpp"
#include "base/env.hpp"
#include "base/sync.hpp"
#include "base/text.hpp"
#include "http/auth.hpp"
#include "http/v1_api.hpp"
#include "synthesis/consolidation_writeback.hpp"
#include "synthesis/synthesis_engine.hpp"

namespace qvz::consolidate_api {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using consolidation_writeback::ConsolidationSnapshot;
using consolidation_writeback::SynthesisOutcome;

// Used as the label in log lines and as the task name given to the blocking pool.
constexpr std::string_view kRoute = "v1/consolidate";

// Writes by length, so the text is never read as a format string, and flushes so the line is out
// before the caller goes on.
void err_write(const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
}

// --- The typed reader --------------------------------------------------------

json::Error at_path(json::Error e, const std::string& path) {
    // The path passed in is already the full one from the root, so an error must go through here
    // once only; a second pass would print the prefix twice. An empty path means the request
    // itself and adds nothing.
    if (!path.empty()) e.message = path + ": " + e.message;
    return e;
}

// With path "memories[0]" and field "tags" the result is "memories[0].tags"; at the root, where
// path is empty, it is just the field name, without a leading dot.
std::string join(const std::string& path, std::string_view field) {
    return path.empty() ? std::string(field) : path + "." + std::string(field);
}

// Reads a record given as an object or as an array of its fields in order.
// `on_field(index, value, path)` reads one field; errors of a field carry its
// path, errors of the record (missing, duplicate, wrong shape) the record's.
template <class OnField>
std::optional<json::Error> read_record(const json::Value& v, const std::string& path, std::string_view struct_name,
                                       std::span<const std::string_view> fields, uint64_t required,
                                       OnField&& on_field) {
    // In array form the position alone decides the field, so the order of the names in `fields` is
    // part of the accepted input and must match the indexes that on_field switches on.
    if (const json::Array* arr = v.if_array()) {
        // The shortest accepted array reaches up to the last required field. For an entity,
        // required is 0b01, so needed is 1: ["Ann"] is read and kind keeps its default, while an
        // empty array or one of three elements is refused.
        size_t needed = 0;
        for (size_t i = 0; i < fields.size(); ++i)
            if ((required >> i) & 1u) needed = i + 1;
        if (arr->size() < needed || arr->size() > fields.size())
            return at_path(json::invalid_length(arr->size(),
                                                fmt::format("{} with {} elements", struct_name, fields.size()),
                                                v.end_pos()),
                           path);
        for (size_t i = 0; i < arr->size(); ++i)
            if (auto e = on_field(i, (*arr)[i], join(path, fields[i]))) return e;
        return std::nullopt;
    }
    // Remembers whether the error came from on_field, which has already put the field's path on
    // it. Errors raised by read_fields itself have none yet and get the record's path below.
    bool from_field = false;
    auto err = json::read_fields(v, struct_name, fields, required, [&](size_t i, const json::Value& fv) {
        auto e = on_field(i, fv, join(path, fields[i]));
        from_field = e.has_value();
        return e;
    });
    if (err && !from_field) return at_path(std::move(*err), path);
    return err;
}

// Moves a parsed value into its target, or returns the error with its path. On failure the target
// keeps what it held. U may differ from T, as when a value is assigned to an optional.
template <class T, class U>
std::optional<json::Error> take(json::Result<T>&& r, U& target, const std::string& path) {
    if (!r) return at_path(std::move(r.error()), path);
    target = std::move(*r);
    return std::nullopt;
}

// Bit 0 of the required mask stands for the first name in kFields, so name must be present and
// kind may be left out.
json::Result<memory_types::EventEntity> read_entity(const json::Value& v, const std::string& path) {
    static constexpr std::array<std::string_view, 2> kFields{"name", "kind"};
    memory_types::EventEntity out;
    auto err = read_record(v, path, "struct EventEntity", kFields, 0b01,
                           [&](size_t i, const json::Value& fv, const std::string& p) -> std::optional<json::Error> {
                               if (i == 0) return take(json::read_string(fv), out.name, p);
                               return take(json::read_enum<memory_types::EntityKind>(fv, memory_types::kEntityKindNames),
                                           out.kind, p);
                           });
    if (err) return std::unexpected(std::move(*err));
    return out;
}

// Only content is required; a field that is absent leaves the default of ConsolidateMemory in
// place. The case numbers below are positions in kFields, so inserting or moving a name means
// renumbering the switch and also changes what the array form accepts.
json::Result<ConsolidateMemory> read_memory(const json::Value& v, const std::string& path) {
    static constexpr std::array<std::string_view, 11> kFields{
        "content",    "memory_type", "importance", "project",  "tags",
        "privacy_level", "session_id", "user_id",  "event_id", "entities", "source_timestamp_ms"};
    ConsolidateMemory m;
    auto err = read_record(
        v, path, "struct ConsolidateMemory", kFields, 0b1,
        [&](size_t i, const json::Value& fv, const std::string& p) -> std::optional<json::Error> {
            switch (i) {
            case 0: return take(json::read_string(fv), m.content, p);
            case 1: return take(json::read_string(fv), m.memory_type, p);
            case 2: return take(json::read_u8(fv), m.importance, p);
            case 3: return take(json::read_opt_string(fv), m.project, p);
            case 4: {
                if (auto e = take(json::read_string_list(fv), m.tags, p)) return e;
                // Repeats are removed before the limit is checked, so a tag sent twice does not
                // count twice against it. The resulting error points at the end of the whole list,
                // not at one tag.
                memory_types::dedup_tags(m.tags);
                if (auto refused = memory_types::tag_limit_error(m.tags))
                    return at_path(json::Error{*refused, fv.end_pos()}, p);
                return std::nullopt;
            }
            case 5: return take(json::read_string(fv), m.privacy_level, p);
            case 6: return take(json::read_opt_string(fv), m.session_id, p);
            case 7: return take(json::read_opt_string(fv), m.user_id, p);
            case 8: return take(json::read_opt_string(fv), m.event_id, p);
            case 9: {
                const json::Array* arr = fv.if_array();
                if (!arr) return at_path(json::invalid_type(fv, "a sequence"), p);
                m.entities.clear();
                for (size_t k = 0; k < arr->size(); ++k) {
                    auto e = read_entity((*arr)[k], fmt::format("{}[{}]", p, k));
                    // Returned as it is, because read_entity has already written the full path,
                    // such as "memories[0].entities[2].name", into the message.
                    if (!e) return std::move(e.error());
                    m.entities.push_back(std::move(*e));
                }
                return std::nullopt;
            }
            // Index 10, the last name in kFields. read_record refuses longer arrays, so no higher
            // index arrives here.
            default:
                return take(json::read_opt<int64_t>(fv, [](const json::Value& x) { return json::read_i64(x); }),
                            m.source_timestamp_ms, p);
            }
        });
    if (err) return std::unexpected(std::move(*err));
    return m;
}

// The request's values in order; `min_cluster` counts as usize.
json::Result<uint64_t> read_usize(const json::Value& v) {
    auto r = json::read_u64(v);
    if (!r) {
        json::Error e = r.error();
        // Replaces exactly the 12 characters of "expected u64". The search runs from the end, so
        // the same words earlier in the message, for instance inside a quoted input value, stay
        // untouched.
        if (auto at = e.message.rfind("expected u64"); at != std::string::npos) e.message.replace(at, 12, "expected usize");
        return std::unexpected(std::move(e));
    }
    return r;
}

// --- The run -----------------------------------------------------------------

SynthesisOutcome run_consolidate_compute(const ConsolidationSnapshot& snap,
                                         const consolidation_writeback::CancelFlag& cancel) {
    const auto view = synthesis_engine::view_of(snap.memories);
    auto outcome = synthesis_engine::luoshu_compose_plain(view, snap.min_cluster_size, snap.info_gain_threshold, cancel);
    // The recursive pass is a fallback for when the plain one produced nothing. A cancelled
    // outcome skips it and is returned as it stands, so that the caller still sees the cancelled
    // flag.
    if (!outcome.cancelled && outcome.synthesized_count == 0)
        outcome = synthesis_engine::recursive_synthesis(view, snap.min_cluster_size,
                                                        snap.similarity_threshold, cancel);
    return outcome;
}

// Sets the pending mark back (when it was taken) without making the answer
// wait for the store lock.
void restore_pending_synthesis(const std::shared_ptr<server_state::ServerState>& state, bool taken) {
    // When this run found the flag already clear there is nothing to give back, and setting it
    // would announce work that was not pending.
    if (!taken) return;
    (void)blocking::submit(*state->blocking_pool, "", [cell = state->store] {
        // The read side is enough because the flag is changed by an atomic store. The task holds
        // its own copy of the store handle, so it does not depend on the request still being
        // around.
        auto g = sync::read(cell->lock);
        cell->store->synthesis_pending.store(true);
    });
}

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The two parts are filtered differently: summaries holds lines of Synthesis memories only, total
// counts memories of every type.
struct Listing {
    std::vector<std::string> summaries;
    uint64_t total = 0;
};

// The cache brought up to date, then the summaries and the count, each over
// the memories `owner` holds (all of them when absent) that its request's
// scope sees; a summary quotes its sources, so one from another session, or
// suppressed, is not shown.
std::expected<Listing, http::Response> list_after(memory_store::MemoryStore& store,
                                                  const std::optional<std::string>& owner,
                                                  const std::optional<std::string>& session) {
    // Stays empty when there is no owner, and the session is then ignored.
    std::optional<memory_store::CallerScope> scope;
    if (owner) scope = memory_store::CallerScope{owner, session};
    auto snap = memory_store::load_cached(store.cache, *store.persistence);
    if (!snap)
        return std::unexpected(http::api_error(http::Status::internal_server_error, "list_memories_failed",
                                               fmt::format("列出记忆失败: {}", snap.error().display())));
    Listing out;
    for (const auto& mp : **snap) {
        // A memory without a user_id never equals a named owner, so it is left out of an owner's
        // listing; without an owner only null entries are skipped.
        if (!mp || (owner && mp->user_id != owner)) continue;
        if (mp->memory_type == memory_types::MemoryType::Synthesis &&
            memory_store::derived_view_allowed(store, *mp, scope, owner.has_value()))
            out.summaries.push_back(memory_types::memory_summary_line(*mp));
    }
    auto again = memory_store::load_cached(store.cache, *store.persistence);
    if (!again)
        return std::unexpected(http::api_error(http::Status::internal_server_error, "total_count_failed",
                                               fmt::format("获取记忆总数失败: {}", again.error().display())));
    // Counts by owner and scope alone, without the derived_view_allowed check used above, so the
    // total is not a count of what the summaries were picked from.
    for (const auto& mp : **again)
        if (mp && (!owner || (mp->user_id == owner && memory_store::memory_scope_matches(*mp, scope)))) ++out.total;
    return out;
}

// The compute step on a thread of its own, so that a run given up at the
// limit never holds a worker of the shared pool.
std::future<SynthesisOutcome> start_compute(ConsolidationSnapshot snap, consolidation_writeback::CancelFlag cancel) {
    // A future taken from a promise does not block when it is destroyed, unlike one from
    // std::async. That lets the caller return at the limit while the detached thread is still
    // working; the shared pointer keeps the promise alive until that thread ends.
    auto promise = std::make_shared<std::promise<SynthesisOutcome>>();
    auto future = promise->get_future();
    std::thread([promise, snap = std::move(snap), cancel = std::move(cancel)] {
        try {
            promise->set_value(run_consolidate_compute(snap, cancel));
        } catch (...) {
            // An exception leaving a thread's function would terminate the process. Stored in the
            // promise, it is rethrown by get() in run_consolidate and becomes an error answer
            // there.
            promise->set_exception(std::current_exception());
        }
    }).detach();
    return future;
}

// scope_project and scope_user are picked from the items in either mode. owner and owner_session
// are filled only in token mode, and a present owner is what limits the snapshot, the audit data
// and the listing to one caller.
struct RunInput {
    std::vector<ConsolidateMemory> memories;
    std::optional<std::string> scope_project, scope_user, owner, owner_session;
    bool timing = false;
    bool scoped = false;
    bool token_mode = false;
};

// Steps after the request was read, on a blocking worker: the write, the
// mark, the snapshot, the bounded computation, the write-back and the
// listing. The store lock is never held while waiting for the computation.
http::Response run_consolidate(const std::shared_ptr<server_state::ServerState>& state, RunInput in) {
    const auto start = Clock::now();
    // Counted now because the vector is moved into the write below.
    const size_t n_in = in.memories.size();
    const auto& cell = state->store;

    std::expected<memory_write::WriteOutcome, std::string> written;
    try {
        memory_write::WriteOptions options;
        options.timing = in.timing;
        options.auth_mode = in.token_mode;
        if (in.owner) options.actor = memory_store::CallerScope{in.owner, in.owner_session};
        // Receives the lock itself, so it is called with the lock not held here. An exception is
        // answered as 503, a returned error as 500.
        written = memory_write::write_request_memories(*cell->store, cell->lock, std::move(in.memories), options);
    } catch (...) {
        err_write(fmt::format("[{}] spawn_blocking panic: {}\n", kRoute, blocking::what_of(std::current_exception())));
        return http::api_error(http::Status::service_unavailable, "store_busy", "记忆服务繁忙，请稍后重试");
    }
    if (!written) return http::api_error(http::Status::internal_server_error, "consolidation_write_failed", written.error());

    // Given up: what was written stays, nothing of the run starts.
    blocking::stop_point();
    bool mark = false;
    {
        auto g = sync::read(cell->lock);
        // Reads and clears the flag in one atomic step, so of two runs at once only one takes it.
        // From here until the write-back, each exit that drops the result calls
        // restore_pending_synthesis; a new early return in that stretch needs the same call.
        mark = cell->store->synthesis_pending.exchange(false);
    }
    const auto write_done = Clock::now();
    persistence_json::StoreResult<ConsolidationSnapshot> snapshot;
    {
        auto g = sync::read(cell->lock);
        // The owner comes first, so a token-mode run never reaches the unfiltered snapshot in the
        // last branch. With an owner, the project is passed on only when scoped is set; without
        // one, scoped chooses between the project and user taken from the items and no filter at
        // all.
        if (in.owner)
            snapshot = consolidation_writeback::snapshot_pending_for_synthesis(
                *cell->store, in.scoped ? in.scope_project : std::nullopt, in.owner, 3, 0.4f);
        else if (in.scoped)
            snapshot = consolidation_writeback::snapshot_pending_for_synthesis(*cell->store, in.scope_project,
                                                                               in.scope_user, 3, 0.4f);
        else
            snapshot = consolidation_writeback::snapshot_for_consolidation(*cell->store);
    }
    if (!snapshot) {
        restore_pending_synthesis(state, mark);
        return http::api_error(http::Status::internal_server_error, "consolidation_failed",
                               fmt::format("合成快照失败: {}", snapshot.error().display()));
    }

    auto cancel = consolidation_writeback::new_cancel_flag();
    // The thread gets the snapshot by move and its own copy of the cancel handle, so storing true
    // through `cancel` below reaches the running computation.
    auto compute = start_compute(std::move(*snapshot), cancel);
    const blocking::Waited waited = blocking::wait_unless_given_up(compute, kComputeLimit);
    if (waited == blocking::Waited::GivenUp) {
        // The computation stops at its next check; the run is retried later.
        cancel->store(true);
        restore_pending_synthesis(state, mark);
        throw blocking::GivenUp();
    }
    // Neither ready nor given up means the limit passed. Unlike the branch above, this one returns
    // a response, since the client is still to be answered; the thread is told to stop but not
    // waited for.
    if (waited != blocking::Waited::Ready) {
        cancel->store(true);
        err_write(fmt::format("[v1/consolidate] 合成计算超时（{}s），已通知取消；底层阻塞任务将在下一个检查点提前返回\n",
                              kComputeLimit.count()));
        restore_pending_synthesis(state, mark);
        return http::api_error(http::Status::service_unavailable, "consolidation_timeout",
                               "合成计算超时，待处理状态保留以便重试");
    }
    SynthesisOutcome outcome;
    try {
        // The future is ready here, so this does not block; it either yields the outcome or
        // rethrows what the computation threw.
        outcome = compute.get();
    } catch (...) {
        err_write(fmt::format("[{}] spawn_blocking panic: {}\n", kRoute, blocking::what_of(std::current_exception())));
        restore_pending_synthesis(state, mark);
        return http::api_error(http::Status::internal_server_error, "consolidation_internal_error",
                               "合成任务执行失败，服务已保持运行");
    }
    // A cancelled outcome may cover only part of the work, so it is dropped instead of being
    // written back.
    if (outcome.cancelled) {
        err_write("[v1/consolidate] 合成计算被协作式取消，本轮结果已丢弃\n");
        restore_pending_synthesis(state, mark);
        return http::api_error(http::Status::service_unavailable, "consolidation_cancelled",
                               "合成计算被取消，待处理状态保留以便重试");
    }

    // Last point at which a run is given up: past it there is no further stop check here, and the
    // write-back is carried through.
    if (blocking::stop_requested()) {
        restore_pending_synthesis(state, mark);
        throw blocking::GivenUp();
    }
    consolidation_writeback::WriteBack written_back;
    // Checked against the store under the read side, so that the write side
    // is held only for the change itself.
    consolidation_writeback::PreparedWriteBack prepared;
    {
        auto g = sync::read(cell->lock);
        prepared = consolidation_writeback::prepare_consolidation(*cell->store, std::move(outcome));
    }
    // Has to come before apply_consolidation, which takes `prepared` by move. Without an owner the
    // audit metadata keeps what prepare_consolidation left there.
    if (in.owner)
        prepared.audit_metadata = memory_store::caller_metadata(memory_store::CallerScope{in.owner, in.owner_session});
    // Called between the two lock scopes, so neither side is held here and the preparation does
    // not lengthen the exclusive section that follows.
    consolidation_writeback::prepare_tables(*cell->store, prepared);
    {
        auto g = sync::write_measured(cell->lock, sync::LockOp::Consolidate);
        written_back = consolidation_writeback::apply_consolidation(*cell->store, std::move(prepared));
    }
    // Called after the write scope has closed and given the lock's address, so it must not be
    // moved into that scope. Its return value is the number reported as "synthesized".
    const uint64_t synthesized = consolidation_writeback::finish_consolidation(*cell->store, std::move(written_back), &cell->lock);
    std::expected<Listing, http::Response> listing;
    {
        // Taken after the write-back, so the listing can include the summaries this run has just
        // added.
        auto g = sync::read(cell->lock);
        listing = list_after(*cell->store, in.owner, in.owner_session);
    }
    // A failure here answers with an error although the memories and the write-back are already in
    // the store; nothing is rolled back.
    if (!listing) return std::move(listing.error());

    if (in.timing) {
        const auto now = Clock::now();
        // The last figure covers everything after the write, the write-back and listing included.
        // With the write done at 1.2 s and the end at 5.0 s, the line shows 5.000, 1.200 and
        // 3.800.
        err_write(fmt::format("[QVZ·计时] n_in={} total={:.3f}s 写入完成={:.3f}s 快照+聚类={:.3f}s\n", n_in,
                              secs(now - start), secs(write_done - start), secs(now - write_done)));
    }
    json::Value body = json::Value::object();
    // "stored" and "suppressed" come from the initial write, "synthesized" from the run, and the
    // total and the lines from the listing, so in token mode those last two cover the caller's
    // view only.
    body.append("stored", written->stored);
    body.append("synthesized", synthesized);
    body.append("total_memories", listing->total);
    json::Value lines = json::Value::array();
    for (auto& line : listing->summaries) lines.push_back(std::move(line));
    body.append("synthesis_summaries", std::move(lines));
    body.append("suppressed", written->suppressed);
    return http::json_response(http::Status::ok, body);
}

asio::awaitable<http::Response> handle_consolidate(http::ApiContext& ctx) {
    // Parsed before anything is queued, so a malformed body is rejected without taking a pool
    // worker or touching the store.
    auto req = read_consolidate_request(ctx.input.json);
    if (!req) co_return http::json_rejection(req.error());
    // Moved into the task through a shared handle: a record captured by value
    // inside the awaited expression was destroyed twice by this compiler.
    auto input = std::make_shared<ConsolidateRequest>(std::move(*req));
    auto task = [state = ctx.state, input, token_mode = ctx.token_mode] {
        return consolidate_blocking(state, std::move(*input), token_mode);
    };
    auto answer = co_await blocking::run(*ctx.state->blocking_pool, std::string(kRoute), std::move(task));
    if (!answer)
        co_return http::api_error(http::Status::internal_server_error, "consolidation_internal_error",
                                  "合成任务执行失败，服务已保持运行");
    co_return std::move(*answer);
}

}  // namespace

// A top-level array is taken as the record's fields in order, not as a bare list of memories:
// [[{"content":"a"}], 0.5, 2] sets memories, synthesis_similarity and min_cluster. Only memories
// is required, and an empty list passes.
json::Result<ConsolidateRequest> read_consolidate_request(const json::Value& body) {
    static constexpr std::array<std::string_view, 3> kFields{"memories", "synthesis_similarity", "min_cluster"};
    ConsolidateRequest out;
    auto err = read_record(
        body, "", "struct ConsolidateRequest", kFields, 0b1,
        [&](size_t i, const json::Value& fv, const std::string& p) -> std::optional<json::Error> {
            if (i == 1) return take(json::read_f32(fv), out.synthesis_similarity, p);
            if (i == 2) return take(read_usize(fv), out.min_cluster, p);
            const json::Array* arr = fv.if_array();
            if (!arr) return at_path(json::invalid_type(fv, "a sequence"), p);
            out.memories.reserve(arr->size());
            for (size_t k = 0; k < arr->size(); ++k) {
                auto m = read_memory((*arr)[k], fmt::format("{}[{}]", p, k));
                // The path is already in the message, for example "memories[1].content", so no
                // further prefix is added.
                if (!m) return std::move(m.error());
                out.memories.push_back(std::move(*m));
            }
            return std::nullopt;
        });
    if (err) return std::unexpected(std::move(*err));
    return out;
}

// Derives the run's scope from the items and, in token mode, refuses requests without a user or
// with several before anything is stored.
http::Response consolidate_blocking(const std::shared_ptr<server_state::ServerState>& state, ConsolidateRequest req,
                                    bool token_mode) {
    RunInput in;
    for (const auto& m : req.memories) {
        // The first non-empty project and the first non-blank user are taken separately and may
        // come from different items: project "a" on item 0 and user "u" on item 1 give the scope a
        // and u.
        if (!in.scope_project && m.project && !m.project->empty()) in.scope_project = m.project;
        if (!in.scope_user && m.user_id && !text::is_blank(*m.user_id)) in.scope_user = m.user_id;
    }
    in.timing = env::on_only_for_1("QVZ_TIMING");
    in.token_mode = token_mode;
    in.scoped = env::on_only_for_1("QVZ_SCOPED_INLINE_SYNTHESIS");
    // In token mode a run may only see (and summarise) its caller's
    // memories, so the caller must be named; an item that names nobody is
    // the caller's, as nothing is stored without an owner there.
    if (token_mode) {
        auto resolution = auth::resolve_write_scope(true, in.scope_user, std::nullopt);
        // Any other alternative in the variant leaves owner empty, which the next check turns into
        // a 400.
        if (const auto* s = std::get_if<auth::CallerScope>(&resolution)) in.owner = s->user_key;
        if (!in.owner)
            return http::api_error(http::Status::bad_request, "user_required", v1_api::kOwnerRequiredMessage);
        // One caller per request: items of several users would each be
        // written, and each user's instructions carried out, on the word of
        // whoever sent the request.
        const std::string_view caller = text::trim(*in.scope_user);
        // Names are compared trimmed, so "ann" and " ann " are one caller. Blank or absent names
        // pass here because the next loop fills them in, giving each item a user before the write.
        for (const auto& m : req.memories)
            if (m.user_id && !text::is_blank(*m.user_id) && text::trim(*m.user_id) != caller)
                return http::api_error(http::Status::bad_request, "mixed_users", v1_api::kMixedUsersMessage);
        for (auto& m : req.memories)
            if (!m.user_id || text::is_blank(*m.user_id)) m.user_id = in.scope_user;
        // The summaries answer what this caller may see: a session named by
        // the request, none otherwise.
        for (const auto& m : req.memories)
            if (m.session_id && !text::is_blank(*m.session_id)) {
                // The first non-blank session decides; sessions on later items are still stored
                // with those items but do not affect the listing.
                in.owner_session = std::string(text::trim(*m.session_id));
                break;
            }
    }
    // Moved only now, since the loops above still read and edit the items in req.
    in.memories = std::move(req.memories);
    return run_consolidate(state, std::move(in));
}

void register_synthesis_routes(http::HandlerRegistry& registry) {
    // The key is a plain string independent of the C++ name, so renaming the function changes
    // nothing, while editing the text changes what the handler is registered under.
    registry.add("v1_api::handle_memories_consolidate", handle_consolidate);
}

}  // namespace qvz::consolidate_api
