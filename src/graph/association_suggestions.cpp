#include "graph/association_suggestions.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "base/datetime.hpp"
#include "base/prefetch.hpp"
#include "base/sync.hpp"
#include "base/text.hpp"
#include "recall/recall_associations.hpp"
#include "recall/record_relations.hpp"

namespace qvz::association_suggestions {

namespace {

constexpr size_t kMaxSuggestions = 4;
constexpr size_t kTextChars = 40;

bool ends_sentence(char32_t c) { return c == U'\n' || c == U'。' || c == U'！' || c == U'；' || c == U'？'; }

// A cluster's representative: the member with the most characters, the
// last of equal ones in candidate order (newest first, so the oldest).
const memory_types::Memory* representative(const std::vector<const memory_types::Memory*>& members) {
    const memory_types::Memory* rep = nullptr;
    size_t best = 0;
    for (const auto* m : members) {
        const size_t n = text::char_count(m->content);
        if (!rep || n >= best) {
            rep = m;
            best = n;
        }
    }
    return rep;
}

// Members newest first, as the listing orders candidates: the stable order
// of a subset is the subset of the stable order.
void newest_first(std::vector<const memory_types::Memory*>& members) {
    std::stable_sort(members.begin(), members.end(),
                     [](const memory_types::Memory* a, const memory_types::Memory* b) {
                         return a->created_at > b->created_at;
                     });
}

// The suggestions from association tables built over the current list:
// clusters and names come grouped already, so a request reads the records
// of the groups it counts (none, for a caller without a scope, unless a
// memory has a time to live), not every record of the store.
std::vector<AssociationSuggestion> suggest_from_tables(const memory_store::AutoAssocTables& t,
                                                       const std::optional<memory_store::CallerScope>& scope) {
    std::vector<AssociationSuggestion> out;
    const memory_store::ChunkedMemoryList& list = t.members();
    const auto now = datetime::now_utc();
    std::vector<uint8_t> known(list.size(), 0);  // 0 not yet asked, 1 candidate, 2 not
    auto candidate = [&](uint32_t p) {
        if (known[p] == 0) {
            bool ok = t.plain_type[p] != 0;
            if (ok && (scope || !t.never_expires[p])) {
                const memory_types::Memory& m = *list[p];
                ok = !memory_types::is_expired_at(m, now) && memory_store::memory_scope_matches(m, scope);
            }
            known[p] = ok ? 1 : 2;
        }
        return known[p] == 1;
    };
    auto candidates_in = [&](const memory_store::AutoAssocTables::PositionGroup& g) {
        uint64_t n = 0;
        for (uint32_t p : g.positions) n += candidate(p) ? 1 : 0;
        return n;
    };

    struct Counted {
        const memory_store::AutoAssocTables::PositionGroup* group;
        uint64_t count;
    };
    // Most first, equal counts in key byte order; keys are distinct, so only
    // the few that can be taken need ordering.
    auto top = [](std::vector<Counted>& v, size_t k) {
        k = std::min(k, v.size());
        std::partial_sort(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end(),
                          [](const Counted& a, const Counted& b) {
                              return a.count != b.count ? a.count > b.count : a.group->key < b.group->key;
                          });
        v.resize(k);
    };

    std::vector<Counted> clusters;
    for (const auto& g : t.shared_events)
        if (const uint64_t n = candidates_in(g); n >= 2) clusters.push_back({&g, n});
    top(clusters, kMaxSuggestions);
    for (const Counted& c : clusters) {
        std::vector<const memory_types::Memory*> members;
        for (uint32_t p : c.group->positions)
            if (candidate(p)) members.push_back(list[p].get());
        newest_first(members);
        out.push_back({suggestion_text(representative(members)->content), "event_cluster", c.count});
    }
    if (out.size() >= kMaxSuggestions) return out;

    std::set<std::string, std::less<>> taken;
    for (const auto& s : out) taken.insert(s.text);
    std::vector<Counted> names;
    for (const auto& g : t.shared_names)
        if (const uint64_t n = candidates_in(g); n >= 2 && !taken.contains(g.key)) names.push_back({&g, n});
    top(names, kMaxSuggestions - out.size());
    for (const Counted& c : names) out.push_back({std::string(c.group->key), "entity", c.count});
    return out;
}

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
    // The association tables of this very list, when some reader built
    // them since the last change; else one pass over the records.
    if (auto tables = memory_store::held_association_tables(store, **snap)) return suggest_from_tables(*tables, scope);
    const auto now = datetime::now_utc();
    const memory_store::MemoryList& list = **snap;
    std::vector<const memory_types::Memory*> candidates;
    // Clusters as runs of one array (candidate indexes, in candidate order),
    // not a list allocated per event; filed in the same pass, which reads
    // each record once.
    memory_store::KeyedPositions::Builder filing;
    constexpr size_t kAhead = 8;
    for (size_t i = 0; i < list.size(); ++i) {
        if (i + kAhead < list.size()) {
            const memory_types::Memory& next = *list[i + kAhead];
            prefetch::lines(next.memory_type, next.created_at, next.ttl_days, next.event_id);
        }
        const memory_types::Memory& m = *list[i];
        if (m.memory_type == memory_types::MemoryType::CodeContext ||
            m.memory_type == memory_types::MemoryType::Synthesis)
            continue;
        if (memory_types::is_expired_at(m, now) || !memory_store::memory_scope_matches(m, scope)) continue;
        if (m.event_id) filing.add(*m.event_id, candidates.size());
        candidates.push_back(&m);
    }
    if (candidates.empty()) return out;
    const memory_store::KeyedPositions clusters = filing.finish();
    std::vector<uint32_t> order;
    for (uint32_t c = 0; c < clusters.size(); ++c)
        if (clusters.at(c).size() >= 2) order.push_back(c);
    // Largest first, equal sizes in event_id byte order; only the clusters
    // that can be taken are ordered and have their members read.
    const size_t taken_clusters = std::min(kMaxSuggestions, order.size());
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(taken_clusters), order.end(),
                      [&](uint32_t a, uint32_t b) {
                          const size_t na = clusters.at(a).size(), nb = clusters.at(b).size();
                          return na != nb ? na > nb : clusters.key(a) < clusters.key(b);
                      });
    for (size_t k = 0; k < taken_clusters; ++k) {
        std::vector<const memory_types::Memory*> members;
        for (uint32_t at : clusters.at(order[k])) members.push_back(candidates[at]);
        // Members newest first, as the whole list would be: the stable order
        // of a subset is the subset of the stable order.
        newest_first(members);
        out.push_back({suggestion_text(representative(members)->content), "event_cluster", members.size()});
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
                                         const std::optional<memory_store::CallerScope>& scope, bool token_mode) {
    auto m = memory_store::get_memory_to_view(store, id, scope, token_mode);
    if (!m) return {ConfirmOutcome::Failed, m.error().display()};
    if (!*m) return {ConfirmOutcome::NotFound, {}};
    {
        auto g = sync::rwlock_write_or_recover(store.memory_state.lock);
        memory_state_machine::record_activation(store.memory_state.value, id, 1.0f);
    }
    {
        auto g = sync::rwlock_write_or_recover(store.memory_state.lock);
        memory_store::push_trail_step(store.memory_state.value, std::nullopt, id, 1.0f,
                                      scope ? scope->user_id : std::nullopt);
    }
    (void)memory_store::save_memory_state(store);
    return {ConfirmOutcome::Confirmed, {}};
}

}  // namespace qvz::association_suggestions

