/*
 * Takes an absorb request from input check to stored memories and a log line. The entry point
 * resolves the caller's scope, has the candidates extracted, hands them to the write pipeline in
 * one job, and turns the returned counts into the result and the log record. Within the pipeline a
 * candidate passes from a prepared state to a commit and then a flush, and may be settled at any
 * of these stages; its index travels with it, so outcomes come out in candidate order. Exceptions
 * from extraction and from the pipeline become TaskFailed errors here.
 */
#include "absorb/absorb_service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include "base/blocking.hpp"
#include "base/datetime.hpp"
#include "base/sync.hpp"
#include "base/text.hpp"
#include "engine/luoshu_encoder_ml.hpp"
#include "http/auth.hpp"
#include "platform/random.hpp"
#include "store/data_dir.hpp"
#include "store/memory_write.hpp"

namespace qvz::absorb_service {

namespace {

using memory_store::Memory;
using memory_types::PrivacyLevel;

constexpr float kAbsorbSimilarity = 0.85f;

void err_line(const std::string& line) { std::fputs(line.c_str(), stderr); }

// A blank id counts as absent, so a session id of spaces produces no session tag and no event id.
std::optional<std::string> kept_if_not_blank(const std::optional<std::string>& s) {
    if (!s || text::is_blank(*s)) return std::nullopt;
    return s;
}

// Keeps tags unique in first-seen order; extraction has usually set "auto-summary" already, and it
// must not appear twice.
void add_tag(std::vector<std::string>& tags, std::string tag) {
    if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(std::move(tag));
}

// Builds the full record for one candidate. The host, source and session are also written as tags,
// and all memories of one session share the event id "session:<id>".
Memory build_memory(const context_distill::DistilledItem& c, const AbsorbPipelineJob& job) {
    Memory m;
    m.id = platform::uuid_v4();
    m.content = c.content;
    auto type = memory_types::parse_memory_type(c.memory_type);
    // A type name that does not parse is stored as a fact instead of failing the candidate.
    m.memory_type = type ? *type : memory_types::MemoryType::Fact;
    // The cap applies first, then the range 1 to 10: importance 6 under a cap of 4 is stored as 4,
    // and importance 0 becomes 1.
    m.importance = std::clamp<uint8_t>(std::min(c.importance, job.importance_cap), 1, 10);
    m.project = job.project;
    m.tags = c.tags;
    add_tag(m.tags, "auto-summary");
    add_tag(m.tags, fmt::format("host:{}", job.host));
    add_tag(m.tags, fmt::format("source:{}", job.source));
    if (job.session_id) add_tag(m.tags, fmt::format("session:{}", *job.session_id));
    m.privacy_level = job.privacy_level;
    m.session_id = job.session_id;
    m.user_id = data_dir::tenant_user_key(
        auth::api_token_enabled(), job.user_id ? std::optional<std::string_view>(*job.user_id) : std::nullopt);
    if (job.session_id) m.event_id = fmt::format("session:{}", *job.session_id);
    m.created_at = m.updated_at = m.last_accessed = datetime::now_utc();
    return m;
}

// A candidate between preparation and commit. The index is its position in the job's candidates
// and so its outcome slot; needs_vector is false when preparation already settled it, and such an
// item must not take a vector from the batch.
struct Prepared {
    memory_store::RememberPhase1 state;
    std::string encode_text;
    size_t index = 0;
    bool needs_vector = false;
};

}  // namespace

// Prepares, encodes, commits and flushes in separate passes. A failed item is counted and given an
// outcome, while a missing store or a stop request ends the call with an exception. In a dry run
// nothing that could be written is counted as written or skipped; it shows only as "would_write"
// in the items.
AbsorbPipelineOutput run_absorb_pipeline(AbsorbPipelineJob job) {
    AbsorbPipelineOutput out;
    // Repeats merged during extraction count as skipped from the start but have no entry among the
    // items.
    out.skipped = job.repeats;
    std::vector<std::optional<AbsorbItemOutcome>> slots(job.candidates.size());
    // Tested before the store, so a call that yields no candidates succeeds even without one.
    if (job.candidates.empty()) return out;
    if (!job.store || !job.store->store) throw std::runtime_error("记忆库未初始化");
    memory_store::MemoryStore& store = *job.store->store;

    std::vector<Prepared> prepared;
    for (size_t i = 0; i < job.candidates.size(); ++i) {
        // Nothing is committed in this loop, so leaving it here loses no write; the commit loop
        // tests for a stop itself because it has flushes to finish.
        blocking::stop_point();
        const context_distill::DistilledItem& c = job.candidates[i];
        Memory memory = build_memory(c, job);
        memory_store::StoreResult<memory_store::RememberPhase1> phase1;
        {
            // The lock is taken anew for each candidate, so writers can get in between two
            // preparations.
            auto read = sync::read(job.store->lock);
            phase1 = memory_store::prepare_remember(store, std::move(memory), kAbsorbSimilarity, job.scope);
        }
        if (!phase1) {
            err_line(fmt::format("[v1/context/absorb] 准备失败: {}\n", phase1.error().display()));
            ++out.failed;
            // The outcome is settled here with the first 120 characters, and no prepared entry is
            // made, so the later passes never see this candidate.
            slots[i] = AbsorbItemOutcome{std::string(text::take_chars(c.content, 120)), "failed"};
            continue;
        }
        const bool needs_vector = !(*phase1)->final;
        prepared.push_back(Prepared{std::move(*phase1), c.content, i, needs_vector});
    }

    std::vector<std::string> texts;
    for (const Prepared& p : prepared)
        if (p.needs_vector) texts.push_back(p.encode_text);
    std::vector<memory_types::LuoshuVector> vectors;
    bool batch_usable = false;
    if (!texts.empty()) {
        std::shared_ptr<luoshu_encoder_ml::LuoshuEncoderMl> encoder;
        {
            auto read = sync::read(job.store->lock);
            // The shared pointer is copied under the lock and keeps the encoder alive while the
            // batch runs with the lock released.
            encoder = store.encoder;
        }
        if (encoder) vectors = encoder->encode_batch(texts);
        // Vectors are matched to texts by position alone. With two vectors for three texts nothing
        // tells which is missing, so the whole batch is set aside and each item is encoded on its
        // own. A store without an encoder ends up on the same path.
        batch_usable = vectors.size() == texts.size();
        if (!batch_usable)
            err_line(fmt::format("[v1/context/absorb] 批量编码返回 {} 条，期望 {} 条；回退逐条编码\n", vectors.size(),
                                 texts.size()));
    }

    // Each commit holds the write side on its own; the flushes wait until
    // every commit is in, so one flush to disk covers the call and an item
    // is reported written only once it is durable.
    struct Committed {
        size_t index;
        std::string content;
        memory_store::UnflushedRemember unflushed;
    };
    std::vector<Committed> committed;
    size_t next_vector = 0;
    bool stopped = false;
    for (Prepared& p : prepared) {
        // Given up: what is committed is still flushed below, nothing more
        // is committed.
        if (blocking::stop_requested()) {
            stopped = true;
            break;
        }
        std::string reason;
        // The cursor moves only for items that put a text into the batch, in the order the texts
        // were collected. If A and C need vectors and B does not, A takes vector 0 and C takes
        // vector 1.
        auto plan = p.needs_vector && batch_usable
                        ? memory_store::remember_with_encoding(std::move(p.state), vectors[next_vector++])
                        : memory_store::encode_and_remember(std::move(p.state));
        if (plan && (*plan)->final) {
            ++out.skipped;
            reason = "no_op";
        } else if (plan && (*plan)->duplicate) {
            ++out.skipped;
            reason = "duplicate";
        } else if (job.dry_run && plan) {
            // A plan that holds an error does not stop here even in a dry run; it goes to the
            // commit call below, which receives it unchecked.
            reason = "would_write";
        } else {
            memory_store::StoreResult<memory_store::UnflushedRemember> unflushed;
            {
                auto write = sync::write(job.store->lock);
                unflushed = memory_store::remember_unflushed(store, std::move(plan));
            }
            if (unflushed) {
                // The outcome stays open until the flush, and the text has been moved out, so the
                // loop must skip the slot assignment at its end.
                committed.push_back(Committed{p.index, std::move(p.encode_text), std::move(*unflushed)});
                continue;
            }
            err_line(fmt::format("[v1/context/absorb] 提交失败: {}\n", unflushed.error().display()));
            ++out.failed;
            reason = "failed";
        }
        slots[p.index] = AbsorbItemOutcome{std::move(p.encode_text), std::move(reason)};
    }
    // The only place where written is raised. An item that was committed but fails here is
    // reported as failed.
    for (Committed& c : committed) {
        auto stored = memory_store::finish_remember(store, std::move(c.unflushed));
        if (stored) {
            ++out.written;
        } else {
            err_line(fmt::format("[v1/context/absorb] 提交失败: {}\n", stored.error().display()));
            ++out.failed;
        }
        slots[c.index] = AbsorbItemOutcome{std::move(c.content), stored ? "written" : "failed"};
    }
    // Thrown after the flush loop so that commits already made are finished first; the counts are
    // lost to the caller, who gets an error.
    if (stopped) throw blocking::GivenUp();
    // Walking the slots restores candidate order, since early failures, skips and flushed writes
    // were settled at different times.
    for (auto& slot : slots)
        if (slot) out.items.push_back(std::move(*slot));
    return out;
}

// Calls refused or failed before the pipeline returns leave no log line; the log is written only
// once there is a result.
AbsorbOutcome absorb(const std::shared_ptr<server_state::StoreCell>& store, AbsorbRequest request, bool multi_tenant) {
    const auto started = std::chrono::steady_clock::now();
    const std::string text = request.text.value_or("");
    if (text::is_blank(text) && request.items.empty())
        return std::unexpected(AbsorbError{AbsorbErrorKind::InvalidInput, std::string(kNothingToAbsorb)});

    // The views point into the request's strings, which must stay in place until the scope is
    // resolved.
    auto view = [](const std::optional<std::string>& s) {
        return s ? std::optional<std::string_view>(*s) : std::nullopt;
    };
    const auth::ScopeResolution resolved =
        auth::resolve_write_scope(multi_tenant, view(request.user_id), view(request.session_id));
    if (const auto* refusal = std::get_if<auth::ScopeRefusal>(&resolved))
        return std::unexpected(AbsorbError{AbsorbErrorKind::Scope, std::string(auth::refusal_code(*refusal))});
    std::optional<memory_store::CallerScope> scope;
    PrivacyLevel level = PrivacyLevel::User;
    if (const auto* s = std::get_if<auth::CallerScope>(&resolved)) {
        scope = memory_store::CallerScope{s->user_key, s->session_id};
        // Only the session level is taken over from the resolved scope; any other level is stored
        // as the user level.
        if (s->privacy_level == PrivacyLevel::Session) level = PrivacyLevel::Session;
    }

    const std::optional<std::string> session_id = kept_if_not_blank(request.session_id);
    const std::optional<std::string> user_id = kept_if_not_blank(request.user_id);
    const std::string host = request.host.value_or("generic");
    // An absent cap gives 4, 0 gives 1 and 9 gives 6. The item limit below works alike: absent
    // gives 10, 0 gives 1 and 200 gives 50.
    const uint8_t cap = std::clamp<uint8_t>(request.importance_cap.value_or(4), 1, 6);
    const uint64_t max_items = std::clamp<uint64_t>(request.max_items.value_or(10), 1, 50);
    const bool items_given = !request.items.empty();

    context_absorb::ExtractionOutput extracted;
    try {
        extracted = context_absorb::extract_candidates(text, request.items, max_items, items_given);
    } catch (...) {
        return std::unexpected(AbsorbError{AbsorbErrorKind::TaskFailed,
                                           fmt::format("解析任务异常终止: {}", blocking::what_of(std::current_exception()))});
    }

    // Last chance to give up before the write stage starts.
    if (blocking::stop_requested())
        return std::unexpected(AbsorbError{AbsorbErrorKind::TaskFailed, fmt::format("解析任务异常终止: {}", blocking::kGivenUp)});

    AbsorbResult result;
    // Read before the candidates are moved into the job. Repeats are already merged, so five
    // similar-looking items with two repeats give 3 here and at least 2 skipped.
    result.candidates = extracted.candidates.size();
    result.source = request.source ? *request.source
                                   : (items_given || extracted.declared ? "model_declared" : "auto_distill");
    result.host = host;
    result.dry_run = request.dry_run;
    result.dropped = std::move(extracted.dropped);

    AbsorbPipelineJob job;
    job.candidates = std::move(extracted.candidates);
    job.host = host;
    job.source = result.source;
    job.session_id = session_id;
    job.project = request.project;
    job.user_id = user_id;
    job.scope = std::move(scope);
    job.store = store;
    job.repeats = extracted.repeats;
    job.dry_run = request.dry_run;
    job.privacy_level = level;
    job.importance_cap = cap;
    AbsorbPipelineOutput written;
    try {
        written = run_absorb_pipeline(std::move(job));
    } catch (...) {
        return std::unexpected(AbsorbError{AbsorbErrorKind::TaskFailed,
                                           fmt::format("写入任务异常终止: {}", blocking::what_of(std::current_exception()))});
    }
    result.written = written.written;
    result.skipped = written.skipped;
    result.failed = written.failed;
    result.ok = written.failed == 0;
    result.items = std::move(written.items);

    std::filesystem::path data_dir;
    if (store) {
        // The path is copied under the read lock, so the log can be written after the lock is
        // released.
        auto read = sync::read(store->lock);
        if (store->store && store->store->persistence) data_dir = store->store->persistence->data_dir;
    }
    std::error_code ec;
    // The error code overload keeps a missing or unreadable folder from throwing; the log line is
    // then simply left out.
    if (!data_dir.empty() && std::filesystem::is_directory(data_dir, ec)) {
        context_absorb::AbsorbLogRecord record;
        record.ts_ms = datetime::now_unix_millis_u64();
        record.host = result.host;
        record.source = result.source;
        record.dry_run = result.dry_run;
        // With several tenants the session and project stay unset, and the log line carries null
        // for both.
        if (!multi_tenant) {
            record.session_id = session_id;
            record.project = request.project;
        }
        record.candidates = result.candidates;
        record.written = result.written;
        record.skipped = result.skipped;
        record.failed = result.failed;
        record.dropped = result.dropped.size();
        record.elapsed_ms = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
        try {
            context_absorb::append_absorb_log(data_dir, std::move(record));
        } catch (...) {
            // The log never changes what the caller is told.
        }
    }
    return result;
}

}  // namespace qvz::absorb_service
