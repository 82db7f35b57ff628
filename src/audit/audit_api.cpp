/*
 * Attaches the audit trail and the feedback file to the store at start-up, and answers the
 * feedback route. A request is parsed and its scope resolved by `read_request`; `handle` then runs
 * on the blocking pool, checks access and works on the feedback manager that belongs to the store.
 * Isolation takes two requests: the first returns an impact assessment, a later one confirms or
 * cancels it by its id. In token mode an owner key made from the caller's scope ties the two
 * together.
 */
#include "audit/audit_api.hpp"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <variant>

#include "audit/audit_trail.hpp"
#include "audit/user_feedback.hpp"
#include "base/blocking.hpp"
#include "base/datetime.hpp"
#include "base/sync.hpp"
#include "base/text.hpp"
#include "http/auth.hpp"
#include "http/server_state.hpp"
#include "http/v1_api.hpp"
#include "platform/files.hpp"
#include "store/memory_store.hpp"

namespace qvz::audit_api {

namespace fs = std::filesystem;
using user_feedback::FeedbackTarget;
using user_feedback::FeedbackType;

// Neither failure stops the start-up: a file that cannot be opened becomes a warning line, and the
// run goes on. The trail is installed in the store whether or not its file opened, so auditing
// continues in memory.
void open_audit_and_feedback(memory_store::MemoryStore& store, const std::string& data_dir,
                             const std::function<void(std::string_view)>& line) {
    auto trail = std::make_unique<audit_trail::AuditTrail>();
    const std::string log_path = data_dir + "/audit.jsonl";
    auto opened = trail->enable_persistence(log_path);
    {
        // The file was opened on the still private trail, so the audit lock covers just the
        // pointer exchange.
        auto g = sync::rwlock_write_or_recover(store.audit.lock);
        store.audit.value = std::move(trail);
    }
    if (opened)
        line(fmt::format("   检索审计落盘: 已启用 → {}", log_path));
    else
        line(fmt::format("   ⚠ 检索审计落盘初始化失败（继续内存审计模式）: {}", platform::os_error_text(opened.error())));

    const std::string feedback_path = data_dir + "/feedback.jsonl";
    auto loaded = user_feedback::manager_of(store)->enable_persistence(feedback_path);
    if (loaded)
        line(fmt::format("   反馈落盘: 已启用 → {}", feedback_path));
    else
        line(fmt::format("   ⚠ 反馈落盘初始化失败（继续纯内存模式）: {}", platform::os_error_text(loaded.error())));
}

namespace {

// Most memories one isolation request may name.
constexpr size_t kMaxIsolationIds = 1000;

http::Response reply(const json::Value& body) { return http::json_response(http::Status::ok, body); }

http::Response error_reply(http::Status status, std::string_view code, std::string_view message) {
    return http::api_error(status, code, message);
}

// A missing key and a value of another type look the same to the caller: `"memory_id": 5` is
// answered as a missing `memory_id`.
std::optional<std::string> text_of(const json::Value& body, std::string_view key) {
    const json::Value* v = body.find(key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get_string();
}

// Decides which fields `read_request` demands and which branch `handle` takes. It is coarser than
// `FeedbackTarget`: retrieval, synthesis and quarantine override feedback all share `Record`.
enum class Kind { Record, Association, Isolate, Confirm, Cancel };

struct TargetWord {
    Kind kind;
    FeedbackTarget target;
    // Echoed as `target` in the reply to recorded feedback; empty for the kinds whose replies
    // carry an `action` instead. It views string literals, so copies of the struct stay valid.
    std::string_view reply_word;
};

// An empty optional equals none of the words, so a missing target ends, like an unknown word, as
// retrieval feedback and is not refused.
TargetWord target_of(const std::optional<std::string>& word) {
    if (word == "synthesis") return {Kind::Record, FeedbackTarget::SynthesisQuality, "synthesis"};
    if (word == "quarantine_override") return {Kind::Record, FeedbackTarget::QuarantineOverride, "quarantine_override"};
    if (word == "association") return {Kind::Association, FeedbackTarget::AssociationRelevance, "association"};
    if (word == "isolate") return {Kind::Isolate, FeedbackTarget::IsolateMemory, ""};
    if (word == "confirm_action") return {Kind::Confirm, FeedbackTarget::ConfirmAction, ""};
    if (word == "cancel_action") return {Kind::Cancel, FeedbackTarget::CancelAction, ""};
    return {Kind::Record, FeedbackTarget::RetrievalResult, "retrieval"};
}

std::string_view type_word(FeedbackType t) {
    switch (t) {
        case FeedbackType::Positive: return "positive";
        case FeedbackType::Negative: return "negative";
        case FeedbackType::Neutral: return "neutral";
    }
    // Reached just for a value outside the enumerators; the switch returns for the named ones.
    return "neutral";
}

// The scope an assessment is bound to in token mode.
std::string owner_key(const memory_store::CallerScope& s) {
    // The separator keeps the two halves apart: user "ab" without a session and user "a" with
    // session "b" give different keys. An absent part and an empty one give the same key.
    // Assessing, confirming and cancelling must build the key through this function, or an owner
    // would no longer match their own assessment.
    return fmt::format("{}\x1f{}", s.user_id.value_or(""), s.session_id.value_or(""));
}

// Owns its strings, because it is moved into a task that runs on another thread. Which fields are
// filled depends on `target.kind`: `targets` for isolation, `assessment_id` for confirm and
// cancel, `memory_id` and the optional fields after it for recorded feedback.
struct Request {
    FeedbackType type = FeedbackType::Neutral;
    TargetWord target;
    // Empty when the resolution was let through without a caller scope; no owner key is made then,
    // even in token mode.
    std::optional<memory_store::CallerScope> scope;
    std::string memory_id;
    std::vector<std::string> targets;
    std::string assessment_id;
    std::optional<std::string> query;
    std::optional<std::string> note;
    std::optional<uint64_t> rank;
    std::vector<std::string> hit_paths;
    std::optional<std::string> from_id;
};

// Parses and checks; the error is the finished reply.
std::expected<Request, http::Response> read_request(const json::Value& body, bool token_mode) {
    Request r;
    const std::optional<std::string> type = text_of(body, "type");
    // A missing or unknown type is taken as neutral and not refused; the reply echoes the type
    // that was understood.
    r.type = type == "positive" ? FeedbackType::Positive
             : type == "negative" ? FeedbackType::Negative
                                  : FeedbackType::Neutral;
    r.target = target_of(text_of(body, "target"));
    const std::optional<std::string> user_id = text_of(body, "user_id");
    const std::optional<std::string> session_id = text_of(body, "session_id");
    auth::ScopeResolution resolution = auth::resolve_write_scope(
        token_mode, user_id ? std::optional<std::string_view>(*user_id) : std::nullopt,
        session_id ? std::optional<std::string_view>(*session_id) : std::nullopt);
    // Must come before the scope is taken out: a refused resolution holds no `CallerScope`, so
    // without this return the request would go on with an empty scope.
    if (auto refusal = v1_api::check_scope(resolution)) return std::unexpected(std::move(*refusal));
    if (const auto* s = std::get_if<auth::CallerScope>(&resolution))
        r.scope = memory_store::CallerScope{s->user_key, s->session_id};

    switch (r.target.kind) {
        case Kind::Isolate: {
            // An array in `memory_ids` takes precedence over `memory_id`. Elements that are not
            // strings are dropped, so [1, "a"] leaves one target; an array without strings is
            // refused even if `memory_id` is given. A `memory_ids` of another type is ignored and
            // `memory_id` is tried. Duplicates stay and count toward the limit.
            const json::Value* ids = body.find("memory_ids");
            if (ids != nullptr && ids->is_array()) {
                for (const json::Value& v : ids->get_array())
                    if (v.is_string()) r.targets.push_back(v.get_string());
                if (r.targets.empty())
                    return std::unexpected(
                        error_reply(http::Status::bad_request, "empty_memory_ids", "memory_ids 不能为空"));
                // The assessment walks the store once per id under the
                // store lock: a list beyond this is refused, not worked on.
                if (r.targets.size() > kMaxIsolationIds)
                    return std::unexpected(error_reply(
                        http::Status::bad_request, "too_many_memory_ids",
                        fmt::format("memory_ids 最多 {} 条，本次 {} 条", kMaxIsolationIds, r.targets.size())));
            } else if (auto one = text_of(body, "memory_id")) {
                r.targets.push_back(*one);
            } else {
                return std::unexpected(
                    error_reply(http::Status::bad_request, "missing_memory_ids", "缺少 memory_ids 或 memory_id 参数"));
            }
            break;
        }
        case Kind::Confirm:
        case Kind::Cancel: {
            auto id = text_of(body, "assessment_id");
            if (!id)
                return std::unexpected(
                    error_reply(http::Status::bad_request, "missing_assessment_id", "缺少 assessment_id 参数"));
            r.assessment_id = *id;
            break;
        }
        case Kind::Record:
        case Kind::Association: {
            auto id = text_of(body, "memory_id");
            if (!id)
                return std::unexpected(error_reply(http::Status::bad_request, "missing_memory_id", "缺少 memory_id 参数"));
            r.memory_id = *id;
            r.query = text_of(body, "query");
            r.note = text_of(body, "note");
            break;
        }
    }
    if (r.target.kind == Kind::Association) {
        // These fields are optional extras, so a value of the wrong type is ignored and does not
        // fail the request.
        if (const json::Value* rank = body.find("rank"); rank && rank->is_integer()) r.rank = rank->as_u64();
        if (const json::Value* paths = body.find("hit_paths"); paths && paths->is_array())
            for (const json::Value& v : paths->get_array())
                if (v.is_string()) r.hit_paths.push_back(v.get_string());
        // A blank source counts as absent: "  " trims to an empty string, `from_id` stays unset,
        // and `handle` then builds an ordinary record.
        if (auto from = text_of(body, "from_id")) {
            std::string trimmed(text::trim(*from));
            if (!trimmed.empty()) r.from_id = std::move(trimmed);
        }
    }
    return r;
}

// A lookup refusal for `id`, or nullopt when the caller sees the memory
// (`Access::Read`) or may change it (`Access::Change`: the feedback acts on
// the memory itself). With `in_quarantine` a memory in the quarantine area
// (the archive) counts too: that is where an override's memory is.
enum class Access { Read, Change };
std::optional<http::Response> check_visible(memory_store::MemoryStore& store, const std::string& id,
                                            const std::optional<memory_store::CallerScope>& scope, Access access,
                                            bool token_mode, bool in_quarantine = false) {
    auto visibility_failed = [](const auto& error) {
        return error_reply(http::Status::internal_server_error, "visibility_check_failed",
                           fmt::format("可见性校验失败: {}", error.display()));
    };
    // The live store is asked first; the archive is loaded from its file just when the memory was
    // not granted there and the caller asked for the quarantine area too.
    auto m = access == Access::Change ? memory_store::get_memory_to_change(store, id, scope, token_mode)
                                      : memory_store::get_memory_to_view(store, id, scope, token_mode);
    if (!m) return visibility_failed(m.error());
    if (*m) return std::nullopt;
    if (in_quarantine) {
        auto archived = persistence_json::load_archive(*store.persistence);
        if (!archived) return visibility_failed(archived.error());
        for (const memory_store::Memory& a : *archived) {
            // A matching entry that is not allowed does not end the search, so a later entry with
            // the same id can still grant access.
            if (a.id != id) continue;
            const bool allowed = access == Access::Change ? memory_store::memory_change_allowed(a, scope, token_mode)
                                                          : memory_store::memory_scope_matches(a, scope);
            if (allowed) return std::nullopt;
        }
    }
    // An unknown id and a memory the caller may not use get the same answer, so the reply does not
    // reveal that the memory exists. Failed lookups were answered above as server errors.
    return error_reply(http::Status::not_found, "memory_not_found", fmt::format("未找到记忆: {}", id));
}

// Holds the store's read lock from the access check to the finished reply, so a writer that takes
// the lock cannot change or remove the memory in between. It may block on the lock and on file
// reads, and therefore belongs on the blocking pool.
http::Response handle(server_state::ServerState& state, Request r, bool token_mode) {
    sync::ReadGuard guard = sync::read(state.store->lock);
    memory_store::MemoryStore* store = state.store->store.get();
    if (store == nullptr)
        return error_reply(http::Status::internal_server_error, "visibility_check_failed", "可见性校验失败: 存储未初始化");
    std::shared_ptr<user_feedback::FeedbackManager> manager = user_feedback::manager_of(*store);

    switch (r.target.kind) {
        case Kind::Record:
        case Kind::Association: {
            const bool override_request = r.target.target == FeedbackTarget::QuarantineOverride;
            // Feedback the regulation cycle acts on decides a memory's fate:
            // negative feedback of any kind counts toward flagging a
            // synthesis as low quality (and quarantining it), positive
            // synthesis feedback lifts the flag. Only who may change the
            // memory gives it.
            const bool steers_regulation =
                r.type == FeedbackType::Negative ||
                (r.type == FeedbackType::Positive && r.target.target == FeedbackTarget::SynthesisQuality);
            // Worked through: positive retrieval feedback and neutral synthesis feedback need
            // `Read`; negative association feedback needs `Change`; a quarantine override needs
            // `Change` whatever its type, and is the one case that also searches the archive.
            const Access access = override_request || steers_regulation ? Access::Change : Access::Read;
            if (auto refusal = check_visible(*store, r.memory_id, r.scope, access, token_mode, override_request))
                return std::move(*refusal);
            std::expected<std::string, std::string> id;
            // Feedback that names its source goes through a call of its own, which takes the pair
            // of ids. The rank and hit paths are used just by the record built in the other
            // branch.
            if (r.target.kind == Kind::Association && r.from_id) {
                id = user_feedback::record_association_feedback(*manager, r.type, *r.from_id, r.memory_id, r.query,
                                                                r.note);
            } else {
                user_feedback::FeedbackRecord rec;
                rec.id = manager->next_feedback_id();
                rec.feedback_type = r.type;
                rec.target_type = r.target.target;
                rec.memory_id = r.memory_id;
                rec.query = r.query;
                rec.note = r.note;
                rec.timestamp_ms = datetime::now_unix_millis_u64();
                if (r.target.kind == Kind::Association) {
                    rec.association_rank = r.rank;
                    rec.association_hit_paths = r.hit_paths;
                }
                id = manager->record_feedback(std::move(rec));
            }
            // Not in the file means not taken: no id is handed out for it.
            if (!id) return error_reply(http::Status::internal_server_error, "feedback_failed", id.error());
            const user_feedback::FeedbackStats stats = manager->feedback_stats();
            json::Value body = json::Value::object();
            body.set("success", true);
            body.set("feedback_id", *id);
            body.set("type", type_word(r.type));
            body.set("target", r.target.reply_word);
            body.set("memory_id", r.memory_id);
            json::Value s = json::Value::object();
            s.set("total_feedback", stats.total_feedback);
            s.set("positive_ratio", json::Value(static_cast<double>(stats.positive_ratio)));
            body.set("stats", std::move(s));
            body.set("message", r.target.target == FeedbackTarget::QuarantineOverride ? "隔离恢复请求已记录，将在下一个调节周期中处理"
                                : r.target.kind == Kind::Association ? "联想结果反馈已记录（仅观测，不影响当前排序）"
                                                                     : "反馈已记录，感谢您的参与");
            return reply(body);
        }
        case Kind::Isolate: {
            // The whole list is checked before the assessment is made. The first refusal ends the
            // request, so a partly permitted list leaves no assessment behind to confirm.
            for (const std::string& id : r.targets) {
                blocking::stop_point();
                if (auto refusal = check_visible(*store, id, r.scope, Access::Change, token_mode))
                    return std::move(*refusal);
            }
            // In token mode the walk sees only what the caller may see, and
            // only the caller may settle the assessment.
            std::map<std::string, bool> seen;
            // Remembers the answer per id, because the walk and both filters below can ask about
            // the same memory repeatedly. A lookup that fails counts as not visible, so an error
            // hides a memory and does not expose it.
            auto visible_to_caller = [&](const std::string& id) {
                auto it = seen.find(id);
                if (it != seen.end()) return it->second;
                auto m = memory_store::get_memory_to_view(*store, id, r.scope, token_mode);
                const bool ok = m && m->has_value();
                seen.emplace(id, ok);
                return ok;
            };
            user_feedback::VisibleFn walk_filter;
            std::optional<std::string> owner;
            // Without a token-mode scope both stay empty: the walk is unfiltered and the
            // assessment has no owner. `Confirm` and `Cancel` derive the owner under the same
            // condition; change the three together.
            if (token_mode && r.scope) {
                walk_filter = visible_to_caller;
                owner = owner_key(*r.scope);
            }
            user_feedback::ImpactAssessment a =
                user_feedback::assess_isolation_impact(*store, *manager, r.targets, walk_filter, owner);
            // Runs in all modes, including those where the walk had no filter, so memories the
            // caller cannot view are also taken out of the reply there.
            std::erase_if(a.affected_memories, [&](const auto& x) { return !visible_to_caller(x.memory_id); });
            std::erase_if(a.second_order_affected, [&](const auto& x) { return !visible_to_caller(x.memory_id); });
            // Counted again from the trimmed lists, so that the totals agree with them and do not
            // give away hidden memories: five neighbours with two hidden are reported as three.
            a.direct_neighbors = a.affected_memories.size();
            a.indirect_neighbors = a.second_order_affected.size();
            json::Value body = json::Value::object();
            body.set("action", "request_isolate");
            body.set("impact_assessment", user_feedback::impact_assessment_json(a));
            body.set("message", "影响评估已生成，请审阅后确认执行或取消");
            return reply(body);
        }
        case Kind::Confirm: {
            std::optional<std::string> owner;
            if (token_mode && r.scope) owner = owner_key(*r.scope);
            // Confirming isolates nothing by itself here: the manager hands back the assessment's
            // targets, and the reply tells the user to wait for the next regulation cycle.
            auto targets = manager->confirm_assessment(r.assessment_id, owner, datetime::now_unix_millis_u64());
            if (!targets) return error_reply(http::Status::bad_request, "confirmation_failed", targets.error());
            json::Value body = json::Value::object();
            body.set("success", true);
            body.set("action", "confirm");
            body.set("assessment_id", r.assessment_id);
            json::Value ids = json::Value::array();
            // These ids come from the manager; the confirming request carried just the assessment
            // id.
            for (const std::string& id : *targets) ids.push_back(id);
            body.set("memory_ids", std::move(ids));
            body.set("message", "操作已确认执行，请等待下一个调节周期处理隔离");
            return reply(body);
        }
        case Kind::Cancel: {
            std::optional<std::string> owner;
            if (token_mode && r.scope) owner = owner_key(*r.scope);
            // The manager receives the owner too, so that it can tell whose assessment is being
            // cancelled; its error text goes out as a bad request.
            auto done = manager->cancel_assessment(r.assessment_id, owner);
            if (!done) return error_reply(http::Status::bad_request, "cancellation_failed", done.error());
            json::Value body = json::Value::object();
            body.set("success", true);
            body.set("action", "cancel");
            body.set("assessment_id", r.assessment_id);
            body.set("message", "操作已取消");
            return reply(body);
        }
    }
    // The branches above all return, so this answers just for a kind outside the enumerators.
    return error_reply(http::Status::internal_server_error, "internal_error", "unreachable");
}

// Parsing happens in the coroutine, so a malformed or refused request is answered without using
// the pool. What follows may wait for the store lock and goes to the pool.
boost::asio::awaitable<http::Response> handle_feedback(http::ApiContext& ctx) {
    auto request = read_request(ctx.input.json, ctx.token_mode);
    if (!request) co_return std::move(request.error());
    std::shared_ptr<server_state::ServerState> state = ctx.state;
    const bool token_mode = ctx.token_mode;
    // The task holds its own share of the state and its own request, and does not refer to `ctx`.
    // It is `mutable` because it moves the request out, which also means it can be run just once.
    auto task = [state, r = std::move(*request), token_mode]() mutable {
        return handle(*state, std::move(r), token_mode);
    };
    auto out = co_await blocking::run(*state->blocking_pool, "v1_api::handle_feedback", std::move(task));
    // An error here means that the task itself did not deliver a reply. Refusals made by `handle`
    // are ordinary responses and pass through below with their own status.
    if (!out)
        co_return error_reply(http::Status::internal_server_error, "feedback_failed", out.error().message);
    co_return std::move(*out);
}

}  // namespace

// The name is the key under which the handler is looked up, so it must stay equal to the one the
// route uses; a route without a handler answers 501.
void register_audit_routes(http::HandlerRegistry& registry) {
    registry.add("v1_api::handle_feedback", [](http::ApiContext& ctx) { return handle_feedback(ctx); });
}

}  // namespace qvz::audit_api
