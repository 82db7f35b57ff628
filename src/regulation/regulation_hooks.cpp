#include "regulation/regulation_hooks.hpp"

#include <algorithm>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"

namespace qvz::regulation_hooks {

namespace {

bool is_kind(const std::string& value, std::string_view a, std::string_view b) {
    const std::string l = text::ascii_lower(value);
    return l == a || l == b;
}

template <class F>
auto with_records(MemoryStore& store, F&& f) {
    auto g = sync::rwlock_read_or_recover(store.feedback.lock);
    auto lg = sync::mutex_lock_or_recover(store.feedback.value.recent.mutex);
    return f(store.feedback.value.recent.value);
}

template <class T>
T read_locked(const regulation_state::FeedbackState::Locked<T>& cell) {
    auto lg = sync::mutex_lock_or_recover(cell.mutex);
    return cell.value;
}

}  // namespace

Hooks& hooks() {
    static Hooks h;
    return h;
}

std::vector<health_report::SynthesisEvent> journal_entries(MemoryStore& store) {
    if (hooks().journal_entries) return hooks().journal_entries(store);
    std::vector<health_report::SynthesisEvent> out;
    auto g = sync::rwlock_read_or_recover(store.synthesis_journal.lock);
    for (const auto& e : store.synthesis_journal.value.events) {
        health_report::SynthesisEvent s;
        s.synthesis_id = e.synthesis_id;
        s.source_ids = e.source_ids;
        s.member_count = e.source_ids.size();
        s.timestamp_ms = e.timestamp_ms;
        out.push_back(std::move(s));
    }
    return out;
}

JournalCounts journal_counts(MemoryStore& store) {
    if (hooks().journal_counts) return hooks().journal_counts(store);
    auto g = sync::rwlock_read_or_recover(store.synthesis_journal.lock);
    return JournalCounts{store.synthesis_journal.value.events.size(), 0};
}

std::vector<std::string> low_quality_ids(MemoryStore& store) {
    std::vector<std::string> out;
    for (const auto& e : journal_entries(store))
        if (e.low_quality) out.push_back(e.synthesis_id);
    return out;
}

void journal_remove_entry(MemoryStore& store, const std::string& id) {
    if (hooks().journal_remove_entry) return hooks().journal_remove_entry(store, id);
    auto g = sync::rwlock_write_or_recover(store.synthesis_journal.lock);
    std::erase_if(store.synthesis_journal.value.events, [&id](const auto& e) { return e.synthesis_id == id; });
}

bool journal_set_low_quality(MemoryStore& store, const std::string& id, bool low_quality) {
    if (hooks().journal_set_low_quality) return hooks().journal_set_low_quality(store, id, low_quality);
    return false;  // the store's own journal keeps no flags
}

health_report::FeedbackStats feedback_stats(MemoryStore& store) {
    if (hooks().feedback_stats) return hooks().feedback_stats(store);
    auto g = sync::rwlock_read_or_recover(store.feedback.lock);
    const auto& f = store.feedback.value;
    health_report::FeedbackStats s;
    s.total_feedback = read_locked(f.total_feedback);
    s.positive_count = read_locked(f.positive_count);
    s.negative_count = read_locked(f.negative_count);
    s.synthesis_feedback_count = read_locked(f.synthesis_feedback_count);
    s.quarantine_overrides = read_locked(f.quarantine_overrides);
    s.positive_ratio =
        s.total_feedback ? static_cast<float>(s.positive_count) / static_cast<float>(s.total_feedback) : 0.0f;
    s.implicit_feedback_enabled = read_locked(f.implicit_enabled);
    s.consent_granted = read_locked(f.consent);
    return s;
}

std::vector<QuarantineOverride> quarantine_overrides(MemoryStore& store) {
    if (hooks().quarantine_overrides) return hooks().quarantine_overrides(store);
    return with_records(store, [](const auto& records) {
        std::vector<QuarantineOverride> out;
        for (const auto& r : records)
            if (!r.processed && r.memory_id && is_kind(r.target_type, "quarantineoverride", "quarantine_override"))
                out.push_back({*r.memory_id, r.id});
        return out;
    });
}

void mark_overrides_processed(MemoryStore& store, const std::vector<std::string>& done) {
    if (hooks().mark_overrides_processed) return hooks().mark_overrides_processed(store, done);
    with_records(store, [&done](auto& records) {
        for (auto& r : records)
            if (!r.processed && is_kind(r.target_type, "quarantineoverride", "quarantine_override") &&
                std::find(done.begin(), done.end(), r.id) != done.end())
                r.processed = true;
        return 0;
    });
    std::optional<std::filesystem::path> path;
    {
        auto g = sync::rwlock_read_or_recover(store.feedback.lock);
        path = read_locked(store.feedback.value.log_path);
    }
    if (path) rewrite_feedback_file(*path, done);
}

uint64_t count_negative(MemoryStore& store, const std::string& memory_id) {
    if (hooks().count_negative) return hooks().count_negative(store, memory_id);
    return with_records(store, [&memory_id](const auto& records) {
        uint64_t n = 0;
        for (const auto& r : records)
            if (r.memory_id == memory_id && is_kind(r.feedback_type, "negative", "negative")) ++n;
        return n;
    });
}

uint64_t count_positive_synthesis(MemoryStore& store, const std::string& memory_id) {
    if (hooks().count_positive_synthesis) return hooks().count_positive_synthesis(store, memory_id);
    return with_records(store, [&memory_id](const auto& records) {
        uint64_t n = 0;
        for (const auto& r : records)
            if (r.memory_id == memory_id && is_kind(r.feedback_type, "positive", "positive") &&
                is_kind(r.target_type, "synthesisquality", "synthesis_quality"))
                ++n;
        return n;
    });
}

std::vector<std::string> pending_user_actions(MemoryStore& store, uint64_t now_ms) {
    if (hooks().pending_user_actions) return hooks().pending_user_actions(store, now_ms);
    return {};
}

persistence_json::StoreResult<void> replace_archive(persistence_json::JsonPersistence& p,
                                                    const std::vector<Memory>& kept) {
    if (hooks().replace_archive) return hooks().replace_archive(p, kept);
    if (auto r = persistence_json::ensure_data_dir(p); !r) return std::unexpected(r.error());
    // One hold of the guard and one atomic write: a reader (or a crash)
    // never sees the area emptied before it is refilled.
    auto guard = persistence_json::acquire_write_guard(p.data_dir);
    if (!guard) return std::unexpected(guard.error());
    return persistence_json::archive_to_pretty_json(p.archive_path, kept);
}

void rewrite_feedback_file(const std::filesystem::path& path, const std::vector<std::string>& done) {
    auto text = platform::read_file(path);
    if (!text) return;
    std::string out;
    bool changed = false;
    size_t pos = 0;
    const std::string& s = *text;
    while (pos < s.size()) {
        size_t nl = s.find('\n', pos);
        std::string_view line(s.data() + pos, (nl == std::string::npos ? s.size() : nl) - pos);
        pos = nl == std::string::npos ? s.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::string_view trimmed = text::trim(line);
        if (trimmed.empty()) continue;
        auto v = json::parse(trimmed);
        if (v && v->is_object()) {
            const json::Value* id = v->find("id");
            const json::Value* processed = v->find("processed");
            const bool is_done = id && id->is_string() &&
                                 std::find(done.begin(), done.end(), id->get_string()) != done.end();
            const bool unprocessed = !processed || (processed->is_bool() && !processed->get_bool());
            if (is_done && unprocessed) {
                v->set("processed", true);
                out += json::to_string(*v);
                out += '\n';
                changed = true;
                continue;
            }
        }
        out += line;
        out += '\n';
    }
    if (changed) (void)atomic_file::write_atomic(path, out);
}

}  // namespace qvz::regulation_hooks
