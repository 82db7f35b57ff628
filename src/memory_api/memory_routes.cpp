// Routes on single memories: remember, correct, unfold, forget and the
// lifecycle operations.
#include <fmt/format.h>

#include <array>
#include <chrono>

#include "base/datetime.hpp"
#include "base/env.hpp"
#include "base/text.hpp"
#include "engine/mirror_trapezoid.hpp"
#include "memory_api/frame.hpp"
#include "memory_api/memory_api.hpp"
#include "http/v1_api.hpp"
#include "platform/random.hpp"
#include "store/data_dir.hpp"
#include "store/memory_write.hpp"

namespace qvz::memory_api {

namespace {

namespace asio = boost::asio;
using http::Response;
using http::Status;
// ---------------------------------------------------------------------------
// Remember.

struct RememberRequest {
    // Values as read from the body: nothing in this struct is checked or defaulted yet.
    // remember_request does both before a Memory is built from it.
    std::string content;
    std::string memory_type;
    // Empty when the caller gave none; remember_request then picks 5, and brings given values into
    // 1 to 10.
    std::optional<uint8_t> importance;
    std::optional<std::string> project;
    std::vector<std::string> tags;
    std::optional<std::string> event_id;
    std::vector<memory_types::EventEntity> entities;
    // Kept as text. It is parsed only for the session check in remember_request, while
    // memory_from_request passes the text on, with "user" for an absent one.
    std::optional<std::string> privacy_level;
    std::optional<std::string> session_id;
    std::optional<std::string> user_id;
    std::optional<int64_t> source_timestamp_ms;
};

// Turns the body into a RememberRequest by handing each known field to the lambda under its
// position in kFields. A reader's error comes back through read_record as a ready response, which
// the caller returns as it is.
std::expected<RememberRequest, Response> read_remember(const json::Value& body) {
    // The order here is the numbering of the switch below, so a name and its case must move
    // together. The mask 0b11 sets bits 0 and 1, the positions of content and memory_type, which
    // are also the two read without an optional reader.
    static constexpr std::array<std::string_view, 11> kFields{
        "content",  "memory_type",   "importance", "project",    "tags",   "event_id",
        "entities", "privacy_level", "session_id", "user_id", "source_timestamp_ms"};
    RememberRequest r;
    auto refused = read_record(body, "struct MemoryRememberRequest", kFields, 0b11, [&](size_t i, const json::Value& v) {
        switch (i) {
            case 0: return json::assign(json::read_string(v), r.content);
            case 1: return json::assign(json::read_string(v), r.memory_type);
            case 2: return json::assign(json::read_opt<uint8_t>(v, json::read_u8), r.importance);
            case 3: return json::assign(json::read_opt_string(v), r.project);
            case 4: {
                // Read in two steps because the target is a plain vector: an error is passed on,
                // and an empty optional becomes an empty list, so later code need not tell "no
                // tags" from "empty tags".
                auto tags = json::read_opt<std::vector<std::string>>(v, json::read_string_list);
                if (!tags) return std::optional<json::Error>(tags.error());
                r.tags = tags->value_or(std::vector<std::string>{});
                return std::optional<json::Error>{};
            }
            case 5: return json::assign(json::read_opt_string(v), r.event_id);
            case 6: {
                // The lambda fits the list reader to the one-argument form read_opt expects, with
                // read_entity applied to the elements. As with tags, an empty optional ends as an
                // empty list.
                auto list = json::read_opt<std::vector<memory_types::EventEntity>>(v, [](const json::Value& a) {
                    return json::read_list<memory_types::EventEntity>(a, read_entity);
                });
                if (!list) return std::optional<json::Error>(list.error());
                r.entities = list->value_or(std::vector<memory_types::EventEntity>{});
                return std::optional<json::Error>{};
            }
            case 7: return json::assign(json::read_opt_string(v), r.privacy_level);
            case 8: return json::assign(json::read_opt_string(v), r.session_id);
            case 9: return json::assign(json::read_opt_string(v), r.user_id);
            // Stands for index 10, the last name in kFields. A field added without its own case
            // would land here and be read as the timestamp.
            default: return json::assign(json::read_opt<int64_t>(v, json::read_i64), r.source_timestamp_ms);
        }
    });
    if (refused) return std::unexpected(std::move(*refused));
    return r;
}

// Copies the request into the form memory_write builds from. The importance comes as its own
// argument because it is already defaulted and clamped; r.importance is the raw value and must not
// be used here.
Memory memory_from_request(const RememberRequest& r, uint8_t importance) {
    memory_write::RequestMemory item;
    item.content = r.content;
    item.memory_type = r.memory_type;
    item.importance = importance;
    item.project = r.project;
    item.tags = r.tags;
    item.privacy_level = r.privacy_level.value_or("user");
    item.session_id = r.session_id;
    item.user_id = r.user_id;
    item.event_id = r.event_id;
    item.entities = r.entities;
    item.source_timestamp_ms = r.source_timestamp_ms;
    // The auth mode as it is now, as every other writer of user keys reads it.
    return memory_write::build_request_memory(item, auth::api_token_enabled());
}

// Runs off the request coroutine and stores one memory. It takes the whole cell, not just the
// store, because remember_in_phases is given the lock and handles the locking itself; the caller
// must therefore not hold it.
Outcome<std::string> remember_task(const std::shared_ptr<server_state::StoreCell>& cell, Memory memory) {
    if (!cell || !cell->store) return std::unexpected(std::string(kNoStore));
    memory_store::RememberTimes times;
    auto stored = memory_store::remember_in_phases(*cell->store, cell->lock, std::move(memory),
                                                   sync::LockOp::StoreWrite, &times);
    // Logged before the result is looked at, so a failed write leaves its timings too. In the
    // line, lock3_ms is the lock wait and commit_ms the time the lock was held.
    if (env::is_present("QVZ_PROFILE_REMEMBER"))
        log_line(fmt::format(
            "[QVZ_PROFILING] remember_phase phase1_ms={:.3f} lock3_ms={:.3f} commit_ms={:.3f} flush_ms={:.3f}",
            times.prepare_ms, times.lock_wait_ms, times.hold_ms, times.flush_ms));
    // The detailed error goes to the log only; the handler sees a short code and answers with a
    // general message.
    if (!stored) {
        log_line(fmt::format("[v1/remember] 记忆写入失败: {}", stored.error().display()));
        return std::unexpected(std::string("remember_failed"));
    }
    return stored->id;
}

// The memory a remember request stores, or its refusal.
std::expected<Memory, Response> remember_request(const http::ApiContext& ctx) {
    // Checks run from the shape of the body to its content and then its owner, and the first one
    // that fails decides the answer. Nothing is stored here, so a refusal leaves no trace.
    auto req = read_remember(ctx.input.json);
    if (!req) return std::unexpected(std::move(req.error()));
    if (text::is_blank(req->content))
        return std::unexpected(error(Status::bad_request, "invalid_input", "content 字段不能为空"));
    // Must come before the limit check, so that repeated tags are not counted against the caller.
    memory_types::dedup_tags(req->tags);
    if (auto refused = memory_types::tag_limit_error(req->tags))
        return std::unexpected(error(Status::bad_request, "invalid_input", *refused));
    // An absent level gives nullopt, which never equals Session, so the session check below is
    // skipped for it.
    const auto level = req->privacy_level ? memory_types::parse_privacy_level(*req->privacy_level) : std::nullopt;
    // A user_id that is present but blank counts as no user, the same as an absent one.
    const bool no_user = !req->user_id || text::is_blank(*req->user_id);
    // Both user checks return the code user_required and differ only in the message. This narrower
    // one has to stay first: the next covers every level and would otherwise always answer in its
    // place.
    if (ctx.token_mode && level == memory_types::PrivacyLevel::Session && no_user)
        return std::unexpected(error(Status::bad_request, "user_required", v1_api::kUserRequiredMessage));
    // Nothing is stored without an owner in token mode: no caller could read,
    // correct or delete it afterwards.
    if (ctx.token_mode && no_user)
        return std::unexpected(error(Status::bad_request, "user_required", v1_api::kOwnerRequiredMessage));
    // The clamp keeps the value in 1 to 10: 0 becomes 1, 7 stays 7 and 200 becomes 10. Only an
    // absent value becomes 5.
    const uint8_t importance = req->importance ? std::clamp<uint8_t>(*req->importance, 1, 10) : uint8_t{5};
    return memory_from_request(*req, importance);
}

// The blocking task of a remember request, or its refusal.
std::expected<std::function<Outcome<std::string>()>, Response> remember_job(const http::ApiContext& ctx) {
    // All checks are done here, before a task exists, so a bad request is refused without any
    // blocking work being started.
    auto built = remember_request(ctx);
    if (!built) return std::unexpected(std::move(built.error()));
    // The shared pointer is copied into the lambda, which keeps the cell alive for as long as the
    // task may run.
    auto cell = ctx.state->store;
    // The lambda is mutable because it moves its memory out when called. It is meant for one call:
    // a second would store a moved-from memory.
    return [cell, memory = std::move(*built)]() mutable { return remember_task(cell, std::move(memory)); };
}

// Validates, runs the blocking write and waits for it. The awaited value has two layers: the outer
// one fails when the task itself did not complete, the inner one carries the error code of
// remember_task.
asio::awaitable<Response> handle_remember(http::ApiContext& ctx) {
    auto job = remember_job(ctx);
    if (!job) co_return std::move(job.error());
    auto awaited = run_task<std::string>(ctx.state, "v1/remember", std::move(*job));
    auto done = co_await std::move(awaited);
    if (!done) co_return error(Status::internal_server_error, "remember_failed", "记忆写入任务异常终止");
    // The inner code is not looked at: a missing store and a failed write both give this answer.
    if (!*done) co_return error(Status::internal_server_error, "remember_failed", "记忆写入失败，请稍后重试");
    json::Value body = json::Value::object();
    // Two dereferences pass the two layers and reach the id of the stored memory.
    body.set("memory_id", **done);
    body.set("success", true);
    co_return ok(body);
}

// ---------------------------------------------------------------------------
// Correct.

struct CorrectResult {
    std::string id;
    uint32_t version = 0;
    // Number of entries in version_history after the correction, so the version pushed by it is
    // already counted.
    size_t history = 0;
};

// Replaces the text of a memory and keeps the old state as a version. It locks in two steps, a
// short read to fetch the encoder and a write for the check and the change, with the slow encoding
// between them under no lock.
Outcome<CorrectResult> correct_task(const std::shared_ptr<server_state::StoreCell>& cell, std::string id,
                                    std::string content, std::optional<std::string> reason,
                                    std::optional<CallerScope> scope, bool token_mode) {
    if (!cell || !cell->store) return std::unexpected(std::string(kNoStore));
    MemoryStore& store = *cell->store;
    // The new text is encoded before the write side is taken: the stored
    // vector, trigram and depth then describe the text the memory holds.
    std::shared_ptr<luoshu_encoder_ml::LuoshuEncoderMl> encoder;
    {
        // Held only to copy the shared pointer. The copy keeps the encoder usable after the guard
        // is gone, even if the store swaps its own. The guard must end with this block, since the
        // write side of the same lock is taken below.
        auto guard = sync::read(cell->lock);
        encoder = store.encoder;
    }
    // Stays empty when the store has no encoder; the change below then skips
    // apply_request_encoding.
    std::optional<memory_types::LuoshuVector> encoding;
    if (encoder) encoding = encoder->encode(content);
    // Held until the function returns, so no other holder of this lock can alter the memory
    // between the permission check and the change, or before the follow-up calls at the end are
    // done.
    auto guard = sync::write(cell->lock);
    auto visible = memory_store::get_memory_to_change(store, id, scope, token_mode);
    // Two different failures: an error means the check could not be made and is logged, while an
    // empty answer becomes not_found, which the handler turns into a 404.
    if (!visible) {
        log_line(fmt::format("[v1/correct] 可见性校验失败: {}", visible.error().display()));
        return std::unexpected(std::string("write_failed"));
    }
    if (!*visible) return std::unexpected(std::string("not_found"));

    // The two texts have different fallbacks. With the reason "typo" the history gets "typo" and
    // the source "corrected: typo"; with no reason the history gets "用户修正" and the source
    // "corrected: 未提供原因".
    std::string history_reason = reason ? *reason : std::string("用户修正");
    std::string source = fmt::format("corrected: {}", reason ? *reason : std::string("未提供原因"));
    memory_store::MemoryStoreOps ops(store);
    // The lambda moves both strings out, so it is written to be called once. It also touches only
    // the memory passed in; the indexing and bookkeeping wait until the change is known to have
    // succeeded.
    auto changed = ops.change_memory(id, [&](Memory& m) {
        memory_types::push_version(m, std::move(history_reason), content);
        m.source = std::move(source);
        if (encoding) memory_store::apply_request_encoding(m, *encoding);
    });
    if (!changed) {
        log_line(fmt::format("[v1/correct] 修正失败: {}", changed.error().display()));
        return std::unexpected(std::string("write_failed"));
    }
    if (!*changed) return std::unexpected(std::string("not_found"));
    // A reference into the result, so changed has to stay alive and unmoved until the return value
    // is built.
    const Memory& after = (*changed)->after;
    // A blank text has nothing to embed; the vector of the old text would
    // keep finding the memory by what it no longer says.
    if (text::is_blank(after.content))
        memory_store::drop_semantic_vectors({after.id});
    else
        memory_store::enqueue_semantic_update(after.id, after.content);
    // Reached only after a successful change and still under the write guard.
    ops.memory_changed(**changed);
    ops.note_correction();
    return CorrectResult{after.id, after.version, after.version_history.size()};
}

// Reads the request, works out the caller's scope, and only then starts the task. The codes from
// correct_task are mapped here: not_found to a 404, anything else to a 500 with a general message.
asio::awaitable<Response> handle_correct(http::ApiContext& ctx) {
    static constexpr std::array<std::string_view, 5> kFields{"memory_id", "content", "reason", "user_id",
                                                             "session_id"};
    std::string id, content;
    std::optional<std::string> reason, user, session;
    auto refused = read_record(ctx.input.json, "struct CorrectRequest", kFields, 0b11, [&](size_t i, const json::Value& v) {
        switch (i) {
            case 0: return json::assign(json::read_string(v), id);
            case 1: return json::assign(json::read_string(v), content);
            case 2: return json::assign(json::read_opt_string(v), reason);
            case 3: return json::assign(json::read_opt_string(v), user);
            default: return json::assign(json::read_opt_string(v), session);
        }
    });
    if (refused) co_return std::move(*refused);
    auto scope = caller_scope(ctx.token_mode, user, session);
    if (!scope) co_return std::move(scope.error());
    auto cell = ctx.state->store;
    // Uses run_task with the cell, not run_locked, because correct_task takes the lock itself. The
    // id is copied into the lambda, not moved, since the 404 message below still needs it.
    auto awaited = run_task<CorrectResult>(ctx.state, "v1/correct",
                                       [cell, id, content = std::move(content), reason, scope = *scope,
                                        token_mode = ctx.token_mode]() mutable {
                                           return correct_task(cell, id, std::move(content), reason, scope, token_mode);
                                       });
    auto done = co_await std::move(awaited);
    if (!done) co_return error(Status::internal_server_error, "correction_failed", "修正任务异常终止");
    if (!*done) {
        if (done->error() == "not_found")
            co_return error(Status::not_found, "memory_not_found", fmt::format("未找到记忆: {}", id));
        co_return error(Status::internal_server_error, "correction_failed", "修正失败，请稍后重试");
    }
    const CorrectResult& r = **done;
    json::Value body = json::Value::object();
    body.append("success", true);
    body.append("memory_id", r.id);
    body.append("new_version", r.version);
    body.append("history_versions", static_cast<uint64_t>(r.history));
    co_return ok(body);
}

// ---------------------------------------------------------------------------
// Unfold.

struct UnfoldedPiece {
    std::string id;
    std::string content;
    std::string category;
};
struct UnfoldResult {
    std::vector<UnfoldedPiece> pieces;
    // Stays 0 when the vector yields no pieces, as the task returns before setting it.
    float fidelity = 0.0f;
};

// Splits the vector of a synthesis memory into parts and stores each as a memory of its own. It
// does not lock: handle_unfold runs it on the write side, which covers the check, the snapshot and
// all saves.
Outcome<UnfoldResult> unfold_task(MemoryStore& store, const std::string& id, float min_activation,
                                  const std::optional<CallerScope>& scope, bool token_mode) {
    // The pieces are stored as the source's owner's: only a caller who may
    // change the source may add them.
    auto visible = memory_store::get_memory_to_change(store, id, scope, token_mode);
    if (!visible) {
        log_line(fmt::format("[v1/unfold] 可见性校验失败: {}", visible.error().display()));
        return std::unexpected(std::string("unfold_failed"));
    }
    if (!*visible) return std::unexpected(std::string("not_found"));
    // The check above only settles permission; the source is then looked up by id in this
    // snapshot. The raw pointer found there points into it, so snap must outlive every use of
    // source, including the whole save loop.
    auto snap = memory_store::load_cached(store.cache, *store.persistence);
    if (!snap) {
        log_line(fmt::format("[v1/unfold] 拆解失败: {}", snap.error().display()));
        return std::unexpected(std::string("write_failed"));
    }
    const Memory* source = nullptr;
    for (const memory_store::MemoryPtr& mp : **snap)
        if (mp->id == id) {
            source = mp.get();
            break;
        }
    // An id not in the snapshot, a memory that is no synthesis and one without a vector share one
    // code. The handler's 404 text is worded to cover these cases.
    if (source == nullptr || source->memory_type != memory_types::MemoryType::Synthesis || !source->luoshu_vector)
        return std::unexpected(std::string("not_found"));
    const mirror_trapezoid::UnfoldedVectors parts = mirror_trapezoid::unfold_vector(*source->luoshu_vector, min_activation);
    UnfoldResult out;
    // No parts is a success, not an error: the caller gets an empty list and a fidelity of 0, and
    // nothing is written.
    if (parts.sub_vectors.empty()) return out;
    // Taken once, as every piece carries the same opening of the source text.
    const std::string head = first_chars(source->content, 40);
    for (size_t n = 0; n < parts.sub_vectors.size(); ++n) {
        const auto proj = mirror_trapezoid::mirror_project(parts.sub_vectors[n]);
        Memory m;
        m.id = platform::uuid_v4();
        m.created_at = m.updated_at = m.last_accessed = datetime::now_utc();
        // The number shown counts from 1, so the part at n = 0 is written as #1. The weight is
        // formatted with two decimals.
        m.content = fmt::format("「拆解·{}」来自合成记忆的子步骤 #{}。类别: {}，权重: {}", head, n + 1, proj.category,
                                text::fixed(parts.weights[n], 2));
        m.memory_type = memory_types::MemoryType::Fact;
        // Project, tags, importance, privacy level, session and user are all taken from the
        // source. Leaving out the last three would give a piece another owner or another
        // visibility than the memory it was cut from.
        m.project = source->project;
        m.tags = source->tags;
        m.importance = source->importance;
        m.privacy_level = source->privacy_level;
        m.session_id = source->session_id;
        m.user_id = source->user_id;
        // The origin is recorded twice, as text in source and as an id in source_ids.
        m.source = fmt::format("unfold:{}", source->id);
        m.source_ids = {source->id};
        // The piece keeps the part's own vector, and its index and category come from projecting
        // that same part, so the three agree.
        m.luoshu_vector = parts.sub_vectors[n];
        m.bagua_index = proj.index;
        m.bagua_category = std::string(proj.category);
        // Pieces are saved one at a time, with no rollback. If the third save fails, the first two
        // are already stored and the request still ends in an error.
        if (auto saved = memory_store::save_memory(store, m); !saved) {
            log_line(fmt::format("[v1/unfold] 拆解失败: {}", saved.error().display()));
            // The pieces saved so far stay: the views must know them, and the
            // log must name them so that they can be found again.
            memory_store::invalidate_derived_caches(store.cache);
            if (!out.pieces.empty()) {
                std::string ids;
                for (const auto& p : out.pieces) ids += (ids.empty() ? "" : ", ") + p.id;
                log_line(fmt::format("[v1/unfold] 已写入的子记忆: {}", ids));
            }
            return std::unexpected(std::string("write_failed"));
        }
        // Added only after its save succeeded, so the list holds just stored pieces; the failure
        // branch relies on this when it logs the ids. The category can be dereferenced because it
        // was set above.
        out.pieces.push_back({m.id, m.content, *m.bagua_category});
    }
    // Once after the loop is enough, as the write side is held throughout. The failure branch
    // makes the same call because it leaves early.
    memory_store::invalidate_derived_caches(store.cache);
    out.fidelity = parts.fidelity;
    return out;
}

// The work goes through run_locked with Side::Write, since unfolding adds memories. A refused
// source gives a 404, and every other error a 500.
asio::awaitable<Response> handle_unfold(http::ApiContext& ctx) {
    static constexpr std::array<std::string_view, 4> kFields{"memory_id", "min_activation", "user_id", "session_id"};
    std::string id;
    // The threshold used when the body does not name one.
    float min_activation = 0.1f;
    std::optional<std::string> user, session;
    auto refused = read_record(ctx.input.json, "struct UnfoldRequest", kFields, 0b1, [&](size_t i, const json::Value& v) {
        switch (i) {
            case 0: return json::assign(json::read_string(v), id);
            case 1: return json::assign(json::read_f32(v), min_activation);
            case 2: return json::assign(json::read_opt_string(v), user);
            default: return json::assign(json::read_opt_string(v), session);
        }
    });
    if (refused) co_return std::move(*refused);
    auto scope = caller_scope(ctx.token_mode, user, session);
    if (!scope) co_return std::move(scope.error());
    auto awaited = run_locked<UnfoldResult>(
        ctx.state, "v1/unfold", Side::Write,
        [id, min_activation, scope = *scope, token_mode = ctx.token_mode](MemoryStore& s) {
            return unfold_task(s, id, min_activation, scope, token_mode);
        });
    auto done = co_await std::move(awaited);
    if (!done) co_return error(Status::internal_server_error, "unfold_error", "拆解任务异常终止");
    if (!*done) {
        if (done->error() == "not_found")
            co_return error(Status::not_found, "unfold_failed",
                            fmt::format("无法拆解记忆: {} (可能不是合成类型或无洛书向量)", id));
        co_return error(Status::internal_server_error, "unfold_error", "拆解失败，请稍后重试");
    }
    const UnfoldResult& r = **done;
    json::Value subs = json::Value::array();
    // An equal share for each piece: four pieces give 0.25 each. The test for an empty list avoids
    // a division by zero.
    const float weight = r.pieces.empty() ? 0.0f : 1.0f / static_cast<float>(r.pieces.size());
    for (const auto& p : r.pieces) {
        json::Value o = json::Value::object();
        o.append("id", p.id);
        o.append("content", p.content);
        o.append("bagua_category", p.category);
        o.append("weight", weight);
        subs.push_back(std::move(o));
    }
    json::Value body = json::Value::object();
    body.append("success", true);
    body.append("source_memory_id", id);
    body.append("sub_vectors_count", static_cast<uint64_t>(r.pieces.size()));
    body.append("fidelity", r.fidelity);
    body.append("sub_memories", std::move(subs));
    co_return ok(body);
}

// ---------------------------------------------------------------------------
// Forget.

Outcome<bool> forget_task(MemoryStore& store, const std::string& id, const std::optional<CallerScope>& scope,
                          bool token_mode) {
    // Expired memories are allowed as targets, unlike in the other tasks, which leave this
    // argument out. An owner can thus still delete a memory whose time has run out.
    auto found = memory_store::get_memory_to_change(store, id, scope, token_mode, memory_store::ExpiredTarget::Allowed);
    if (!found) {
        log_line(fmt::format("[v1/forget] 可见性校验失败: {}", found.error().display()));
        return std::unexpected(std::string("forget_failed"));
    }
    if (!*found) return std::unexpected(std::string("not_found"));
    // The scope is passed on to the deletion as well, along with a reason and the name of the
    // route.
    auto deleted = memory_store::forget_memory(store, id, "用户通过 /v1/memories/forget 删除记忆", "v1/forget", scope);
    if (!deleted) {
        log_line(fmt::format("[v1/forget] 删除记忆失败: {}", deleted.error().display()));
        return std::unexpected(std::string("forget_failed"));
    }
    // A second way to not_found: the check passed, but the deletion reports that it removed
    // nothing. The value returned is only ever true, since everything else is an error code.
    if (!*deleted) return std::unexpected(std::string("not_found"));
    return true;
}

// Answers a memory that is not found as a success, so a client may repeat the request. A first
// call returns deleted true; a second returns deleted false with already_deleted true.
asio::awaitable<Response> handle_forget(http::ApiContext& ctx) {
    static constexpr std::array<std::string_view, 3> kFields{"memory_id", "user_id", "session_id"};
    std::string id;
    std::optional<std::string> user, session;
    auto refused = read_record(ctx.input.json, "struct ForgetRequest", kFields, 0b1, [&](size_t i, const json::Value& v) {
        switch (i) {
            case 0: return json::assign(json::read_string(v), id);
            case 1: return json::assign(json::read_opt_string(v), user);
            default: return json::assign(json::read_opt_string(v), session);
        }
    });
    if (refused) co_return std::move(*refused);
    auto scope = caller_scope(ctx.token_mode, user, session);
    if (!scope) co_return std::move(scope.error());
    auto awaited = run_locked<bool>(ctx.state, "v1/forget", Side::Write,
                                    [id, scope = *scope, token_mode = ctx.token_mode](MemoryStore& s) {
                                        return forget_task(s, id, scope, token_mode);
                                    });
    auto done = co_await std::move(awaited);
    if (!done) co_return error(Status::internal_server_error, "forget_failed", "删除任务异常终止");
    json::Value body = json::Value::object();
    if (!*done) {
        // Only not_found may pass this point. Any other code, a missing store included, means the
        // deletion is not known to have happened and must not be reported as a success.
        if (done->error() != "not_found")
            co_return error(Status::internal_server_error, "forget_failed", "删除失败，请稍后重试");
        body.set("already_deleted", true);
        body.set("deleted", false);
    } else {
        body.set("deleted", true);
    }
    body.set("memory_id", id);
    body.set("success", true);
    co_return ok(body);
}

// ---------------------------------------------------------------------------
// Lifecycle.

struct LifecycleResult {
    // Stays false for a query, which marks nothing.
    bool changed = false;
    // Empty when the memory has no lifecycle entry; the handler then reports the state as Active
    // and superseded_by as null.
    std::optional<lifecycle::LifecycleEntry> entry;
    lifecycle::ReaderHits hits;  // those the caller may see
};

// Checks access, applies one operation, saves the table and reads the entry back. The caller must
// hold the write side, as handle_lifecycle does through run_locked.
Outcome<LifecycleResult> lifecycle_task(MemoryStore& store, const std::string& id, const std::string& op,
                                        const std::optional<std::string>& superseded_by,
                                        const std::optional<CallerScope>& scope, bool token_mode) {
    // A query reads what the caller sees; every other op changes the memory.
    auto visible = op == "query" ? memory_store::get_memory_to_view(store, id, scope, token_mode)
                                 : memory_store::get_memory_to_change(store, id, scope, token_mode);
    if (!visible) {
        log_line(fmt::format("[v1/lifecycle] 可见性校验失败: {}", visible.error().display()));
        return std::unexpected(std::string("lifecycle_failed"));
    }
    if (!*visible) return std::unexpected(std::string("not_found"));
    const uint64_t now = datetime::now_unix_millis_u64();
    LifecycleResult out;
    if (op == "mark_superseded") {
        // An empty id counts as missing. The refusal comes before any mark is set, so the table is
        // left as it was.
        if (!superseded_by || superseded_by->empty()) return std::unexpected(std::string("missing_superseded_by"));
        out.changed = memory_store::mark_superseded(store, id, *superseded_by, now);
    } else if (op == "mark_suppressed") {
        out.changed = memory_store::mark_suppressed(store, id, now);
        // Follows the mark, so that memories derived from this one stop carrying its content. A
        // failure here is logged only: the suppression stands and changed keeps its value.
        if (auto w = memory_store::withdraw_derived(store, {id}, "来源记忆已被其所有者抑制，撤回引用其内容的派生记忆",
                                                    scope);
            !w)
            log_line(fmt::format("[v1/lifecycle] 撤回派生记忆失败（下个合成周期重试）: {}", w.error().display()));
    } else if (op == "clear") {
        out.changed = memory_store::remove_lifecycle_entry(store, id);
    } else if (op != "query") {
        // Returns before the save below, so an unknown op neither changes nor writes the table.
        return std::unexpected(std::string("unsupported_op"));
    }
    // The answer stands either way; the unsaved mark stays and the next save
    // retries, but a failure must not go unnoticed.
    if (auto saved = memory_store::save_lifecycle_table(store, true); !saved)
        log_line(fmt::format("[v1/lifecycle] 生命周期表落盘失败（下次保存重试）: {}", saved.error().display()));
    // Read after the operation, so the answer shows the new state, and for a query the current
    // one.
    out.entry = memory_store::lifecycle_entry(store, id);
    // Only the hits the scope may see are copied out; the entry's own totals must not be sent in
    // their place. Without an entry the hits keep their defaults.
    if (out.entry) out.hits = memory_store::lifecycle_hits_seen_by(*out.entry, scope);
    return out;
}

// Takes the op as free text and leaves judging it to the task, whose codes are mapped to answers
// below.
asio::awaitable<Response> handle_lifecycle(http::ApiContext& ctx) {
    static constexpr std::array<std::string_view, 5> kFields{"op", "memory_id", "superseded_by", "user_id",
                                                             "session_id"};
    std::string op, id;
    std::optional<std::string> superseded_by, user, session;
    auto refused = read_record(ctx.input.json, "struct LifecycleRequest", kFields, 0b11, [&](size_t i, const json::Value& v) {
        switch (i) {
            case 0: return json::assign(json::read_string(v), op);
            case 1: return json::assign(json::read_string(v), id);
            case 2: return json::assign(json::read_opt_string(v), superseded_by);
            case 3: return json::assign(json::read_opt_string(v), user);
            default: return json::assign(json::read_opt_string(v), session);
        }
    });
    if (refused) co_return std::move(*refused);
    auto scope = caller_scope(ctx.token_mode, user, session);
    if (!scope) co_return std::move(scope.error());
    // The write side is taken for a query too, because the task goes through the save of the table
    // whatever the op is.
    auto awaited = run_locked<LifecycleResult>(
        ctx.state, "v1/lifecycle", Side::Write,
        [id, op, superseded_by, scope = *scope, token_mode = ctx.token_mode](MemoryStore& s) {
            return lifecycle_task(s, id, op, superseded_by, scope, token_mode);
        });
    auto done = co_await std::move(awaited);
    if (!done) co_return error(Status::internal_server_error, "lifecycle_failed", "寿命操作异常终止");
    if (!*done) {
        const std::string& code = done->error();
        if (code == "not_found")
            co_return error(Status::not_found, "memory_not_found", fmt::format("未找到记忆: {}", id));
        // A missing store is a failure of the server, so it has to be picked out before the 400
        // below.
        if (code == kNoStore)
            co_return error(Status::internal_server_error, "lifecycle_failed", "寿命操作异常终止");
        // The code itself is sent as the error name, so a client can tell missing_superseded_by
        // from unsupported_op. Renaming a code in the task changes the API.
        co_return error(Status::bad_request, code, fmt::format("寿命操作被拒绝: {}", code));
    }
    const LifecycleResult& r = **done;
    json::Value body = json::Value::object();
    body.set("changed", r.changed);
    body.set("hit_count", r.hits.hit_count);
    body.set("last_hit_at_ms", r.hits.last_hit_at_ms);
    body.set("memory_id", id);
    body.set("op", op);
    body.set("state", lifecycle::name_of(r.entry ? r.entry->state : lifecycle::LifecycleState::Active));
    body.set("success", true);
    body.set("superseded_by", r.entry ? text_or_null(r.entry->superseded_by) : json::Value());
    co_return ok(body);
}

}  // namespace


// The handlers sit in the unnamed namespace, so these entries are the only way to reach them from
// outside. The strings are keys, independent of the function names beside them: a handler can be
// renamed freely, its key cannot.
void register_memory_routes(http::HandlerRegistry& registry) {
    registry.add("v1_api::handle_memories_remember", handle_remember);
    registry.add("v1_api::handle_memories_correct", handle_correct);
    registry.add("v1_api::handle_memories_unfold", handle_unfold);
    registry.add("v1_api::handle_memories_forget", handle_forget);
    registry.add("v1_api::handle_memories_lifecycle", handle_lifecycle);
}

}  // namespace qvz::memory_api
