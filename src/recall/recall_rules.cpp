#include "recall/recall_rules.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include <unicode/uchar.h>

#include "store/candidate_index.hpp"
#include "base/datetime.hpp"
#include "base/env.hpp"
#include "base/text.hpp"

namespace qvz::memory_store {

namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// CJK terms and short terms match as plain substrings. Asked for every
// memory and term of a recall, so it walks the bytes without allocating.
bool plain_match_rule(std::string_view term) {
    size_t chars = 0;
    bool cjk = false;
    for (size_t i = 0; i < term.size();) {
        const auto b = static_cast<unsigned char>(term[i]);
        size_t len = 1;
        char32_t c = b;
        if (b >= 0xF0 && i + 3 < term.size()) {
            len = 4;
            c = (b & 0x07u) << 18 | (static_cast<unsigned char>(term[i + 1]) & 0x3Fu) << 12 |
                (static_cast<unsigned char>(term[i + 2]) & 0x3Fu) << 6 | (static_cast<unsigned char>(term[i + 3]) & 0x3Fu);
        } else if (b >= 0xE0 && i + 2 < term.size()) {
            len = 3;
            c = (b & 0x0Fu) << 12 | (static_cast<unsigned char>(term[i + 1]) & 0x3Fu) << 6 |
                (static_cast<unsigned char>(term[i + 2]) & 0x3Fu);
        } else if (b >= 0xC0 && i + 1 < term.size()) {
            len = 2;
            c = (b & 0x1Fu) << 6 | (static_cast<unsigned char>(term[i + 1]) & 0x3Fu);
        }
        ++chars;
        cjk = cjk || (len > 1 && is_cjk_ideograph(c));
        i += len;
    }
    return chars < 3 || cjk;
}

// A match starting at `pos` is word-bounded when neither neighbour byte is an
// ASCII letter (a neighbour byte of a multi-byte character never is).
bool word_bounded(std::string_view text, size_t pos, size_t len) {
    if (pos > 0 && is_ascii_letter(text[pos - 1])) return false;
    if (pos + len < text.size() && is_ascii_letter(text[pos + len])) return false;
    return true;
}

std::atomic<uint64_t> g_last_recall_activity_ms{0};

}  // namespace

uint64_t count_term_occurrences(std::string_view text, std::string_view term) {
    if (term.empty() || term.size() > text.size()) return 0;
    uint64_t n = 0;
    if (plain_match_rule(term)) {
        for (size_t pos = text.find(term); pos != std::string_view::npos; pos = text.find(term, pos + term.size()))
            ++n;
        return n;
    }
    // The term starts with a lead byte, so resuming one byte later is
    // resuming one character later.
    for (size_t pos = text.find(term); pos != std::string_view::npos; pos = text.find(term, pos + 1))
        if (word_bounded(text, pos, term.size())) ++n;
    return n;
}

bool term_occurs(std::string_view text, std::string_view term) {
    if (term.empty() || term.size() > text.size()) return false;
    if (plain_match_rule(term)) return text.find(term) != std::string_view::npos;
    for (size_t pos = text.find(term); pos != std::string_view::npos; pos = text.find(term, pos + 1))
        if (word_bounded(text, pos, term.size())) return true;
    return false;
}

bool has_uppercase(std::string_view text) {
    for (char32_t c : text::decode_utf8(text)) {
        if (c >= U'A' && c <= U'Z') return true;
        if (c >= 0xC0 && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE)) return true;
    }
    return false;
}

std::vector<std::string> first_active_ids(const ActiveList& active, size_t n) {
    std::vector<std::string> ids;
    const size_t k = std::min(n, active.size());
    ids.reserve(k);
    for (size_t i = 0; i < k; ++i) ids.push_back(active[i].memory_id);
    return ids;
}

std::unordered_map<std::string, float> activation_table(const ActiveList& active) {
    std::unordered_map<std::string, float> table;
    for (const auto& a : active) table.insert_or_assign(a.memory_id, a.activation);
    return table;
}

void LazyScoreOrder::extend(size_t p) {
    // Equal scores fall back to the position, which is what a stable sort
    // keeps; with that the order is total and a partial sort is exact.
    auto before = [](const Entry& a, const Entry& b) {
        const bool an = std::isnan(a.first), bn = std::isnan(b.first);
        if (an || bn) return an && bn ? a.second < b.second : bn;
        if (a.first != b.first) return a.first > b.first;
        return a.second < b.second;
    };
    const size_t target = std::min(v_.size(), std::max({p + 1, 2 * done_, size_t{64}}));
    std::partial_sort(v_.begin() + static_cast<std::ptrdiff_t>(done_), v_.begin() + static_cast<std::ptrdiff_t>(target),
                      v_.end(), before);
    done_ = target;
}

bool expired_now(const Memory& m) {
    if (!m.ttl_days || *m.ttl_days == 0) return false;
    return memory_types::is_expired(m);
}

bool lifecycle_allows(const MemoryStore& store, const std::string& id) {
    auto guard = sync::rwlock_read_or_recover(store.lifecycle.lock);
    const auto& entries = store.lifecycle.value.entries;
    auto it = entries.find(id);
    return it == entries.end() || it->second.state == lifecycle::LifecycleState::Active;
}

float lifecycle_decay_factor(const MemoryStore& store, const std::string& id, uint64_t now_ms) {
    lifecycle::LifecycleEntry entry;
    {
        auto guard = sync::rwlock_read_or_recover(store.lifecycle.lock);
        const auto& entries = store.lifecycle.value.entries;
        auto it = entries.find(id);
        if (it == entries.end()) return 1.0f;
        entry = it->second;
    }
    float f = 1.0f;
    if (entry.last_hit_at_ms != 0 && entry.last_hit_at_ms < now_ms) {
        const double exponent = -static_cast<double>(now_ms - entry.last_hit_at_ms) / 86'400'000.0 / 30.0;
        f = std::pow(2.0f, static_cast<float>(exponent));
    }
    if (entry.state == lifecycle::LifecycleState::Suppressed) f *= 0.5f;
    return std::clamp(f, 0.2f, 1.0f);
}

void note_recall_activity(MemoryStore& store) {
    store.dao_counters.recalls_total.fetch_add(1);
    g_last_recall_activity_ms.store(datetime::now_unix_millis_u64());
}

uint64_t last_recall_activity_ms() { return g_last_recall_activity_ms.load(); }

bool state_bias_enabled() { return env::on_only_for_1("QVZ_STATE_BIAS"); }
bool lifecycle_decay_enabled() { return env::on_only_for_1("QVZ_LIFECYCLE_DECAY"); }
bool lifecycle_hits_enabled() { return env::on_only_for_1("QVZ_LIFECYCLE_HITS"); }

bool deep_semantic_gate_enabled() {
    auto v = env::get("QVZ_DEEP_SEMANTIC_GATE");
    if (!v) return true;
    return *v != "0" && *v != "false" && *v != "off";
}

}  // namespace qvz::memory_store
