#include "graph/association_suggestions.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "base/sync.hpp"
#include "base/text.hpp"
#include "recall/recall_associations.hpp"
#include "recall/record_relations.hpp"

namespace qvz::association_suggestions {

namespace {

constexpr size_t kMaxSuggestions = 4;
constexpr size_t kTextChars = 40;

bool ends_sentence(char32_t c) { return c == U'\n' || c == U'。' || c == U'！' || c == U'；' || c == U'？'; }

}  // namespace

std::string suggestion_text(std::string_view content) {
    const std::string_view whole = text::trim(content);
    std::string_view first = whole;
    size_t pos = 0;
    for (char32_t c : text::decode_utf8(whole)) {
        if (ends_sentence(c)) {
            first = text::trim(whole.substr(0, pos));
            break;
        }
        std::string enc;
        text::append_utf8(enc, c);
        pos += enc.size();
    }
    if (first.empty()) first = whole;
    return std::string(text::take_chars(first, kTextChars));
}

std::vector<AssociationSuggestion> build_association_suggestions(
    memory_store::MemoryStore& store, const std::optional<memory_store::CallerScope>& scope) {
    std::vector<AssociationSuggestion> out;
    auto snap = memory_store::load_cached(store.cache, *store.persistence);
    if (!snap) return out;
    std::vector<const memory_types::Memory*> candidates;
    for (const auto& m : **snap) {
        if (m->memory_type == memory_types::MemoryType::CodeContext ||
            m->memory_type == memory_types::MemoryType::Synthesis)
            continue;
        if (memory_store::match_unless_expired(scope, *m)) candidates.push_back(m.get());
    }
    if (candidates.empty()) return out;

    // Members of a cluster newest first, as the whole list would be: the
    // stable order of a subset is the subset of the stable order, so only
    // the clusters are sorted, never the whole store.
    std::unordered_map<std::string_view, std::vector<const memory_types::Memory*>> clusters;
    for (const auto* m : candidates)
        if (m->event_id) clusters[*m->event_id].push_back(m);
    using Cluster = std::pair<const std::string_view, std::vector<const memory_types::Memory*>>;
    std::vector<Cluster*> order;
    for (auto& c : clusters)
        if (c.second.size() >= 2) order.push_back(&c);
    for (Cluster* c : order)
        std::stable_sort(c->second.begin(), c->second.end(),
                         [](const memory_types::Memory* a, const memory_types::Memory* b) {
                             return a->created_at > b->created_at;
                         });
    // Largest first, equal sizes in event_id byte order.
    std::sort(order.begin(), order.end(), [](const Cluster* a, const Cluster* b) {
        return a->second.size() != b->second.size() ? a->second.size() > b->second.size() : a->first < b->first;
    });
    for (const auto* c : order) {
        if (out.size() >= kMaxSuggestions) break;
        const memory_types::Memory* rep = nullptr;
        size_t best = 0;
        for (const auto* m : c->second) {
            const size_t n = text::char_count(m->content);
            if (!rep || n >= best) {
                rep = m;
                best = n;
            }
        }
        out.push_back({suggestion_text(rep->content), "event_cluster", c->second.size()});
    }
    if (out.size() >= kMaxSuggestions) return out;

    std::set<std::string, std::less<>> hubs;
    if (auto entities = memory_store::generic_entities(store))
        for (const auto& e : *entities) hubs.insert(e.name);
    // Names view the records, which the snapshot keeps alive.
    std::unordered_map<std::string_view, uint64_t> tally;
    for (const auto* m : candidates) {
        for (size_t k = 0; k < m->entities.size(); ++k) {
            const std::string& name = m->entities[k].name;
            bool repeat = false;  // a name counts once per memory
            for (size_t j = 0; j < k && !repeat; ++j) repeat = m->entities[j].name == name;
            if (!repeat && !hubs.contains(name)) ++tally[name];
        }
    }
    std::set<std::string> taken;
    for (const auto& s : out) taken.insert(s.text);
    std::vector<std::pair<std::string_view, uint64_t>> kept;
    for (const auto& [name, n] : tally)
        if (n >= 2 && !taken.contains(std::string(name))) kept.emplace_back(name, n);
    // Most named first, equal counts in name order.
    std::sort(kept.begin(), kept.end(),
              [](const auto& a, const auto& b) { return a.second != b.second ? a.second > b.second : a.first < b.first; });
    for (const auto& [name, n] : kept) {
        if (out.size() >= kMaxSuggestions) break;
        out.push_back({std::string(name), "entity", n});
    }
    return out;
}

ConfirmResult confirm_association_anchor(memory_store::MemoryStore& store, const std::string& id,
                                         const std::optional<memory_store::CallerScope>& scope) {
    auto m = memory_store::get_memory(store, id, scope);
    if (!m) return {ConfirmOutcome::Failed, m.error().display()};
    if (!*m) return {ConfirmOutcome::NotFound, {}};
    {
        auto g = sync::rwlock_write_or_recover(store.memory_state.lock);
        memory_state_machine::record_activation(store.memory_state.value, id, 1.0f);
    }
    {
        auto g = sync::rwlock_write_or_recover(store.memory_state.lock);
        memory_store::push_trail_step(store.memory_state.value, std::nullopt, id, 1.0f);
    }
    (void)memory_store::save_memory_state(store);
    return {ConfirmOutcome::Confirmed, {}};
}

}  // namespace qvz::association_suggestions

