// The association tables built over a whole memory list, and the store's
// held tables: which are current, one build at a time, and tables prepared
// for a change before it is made.
#include "recall/record_relations.hpp"


#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/datetime.hpp"
#include "base/env.hpp"
#include "base/prefetch.hpp"
#include "base/text.hpp"

#include "recall/association_tables_internal.hpp"

namespace qvz::memory_store {

namespace {

using association_detail::created_secs;
using association_detail::EntityKind;
using association_detail::floor_div;
using association_detail::ProjectIds;
using association_detail::timing_on;


// How many memories of each project name each entity: entities as small
// numbers over views of the records, so that the one pass allocates per
// distinct entity, not per memory.
class EntityCounter {
public:
    struct Ref {
        std::string_view name;
        EntityKind kind;
        bool operator==(const Ref&) const = default;
    };

    // Counts the entities of `m` (a repeat inside one memory counts once)
    // and returns each entity's number, repeats included, in order.
    const std::vector<uint32_t>& count(uint32_t project, const Memory& m) {
        named_.clear();
        for (const auto& e : m.entities) {
            const uint32_t id = intern(Ref{e.name, e.kind});
            if (std::find(named_.begin(), named_.end(), id) == named_.end())
                ++counts_[(static_cast<uint64_t>(project) << 32) | id];
            named_.push_back(id);
        }
        return named_;
    }
    const Ref& ref(uint32_t id) const { return refs_[id]; }
    size_t size() const { return refs_.size(); }
    // Each (project, entity, memories naming it).
    template <class F>
    void each_count(F&& visit) const {
        for (const auto& [key, c] : counts_) visit(static_cast<uint32_t>(key >> 32), static_cast<uint32_t>(key), c);
    }

    // Entities named by at least 5 memories of a project and by at least a
    // fifth of them, with the count and size of the project of the largest
    // count (of equal counts, the project first in name order).
    std::map<EntityKey, std::pair<uint64_t, uint64_t>> common(const std::vector<std::string>& project_names,
                                                              const std::vector<uint64_t>& project_size) const {
        struct Qualified {
            uint32_t project;
            uint32_t entity;
            uint64_t count;
        };
        std::vector<Qualified> qualified;
        for (const auto& [key, c] : counts_) {
            const auto project = static_cast<uint32_t>(key >> 32);
            const uint64_t n = project_size[project];
            if (c < 5 || n == 0) continue;
            if (static_cast<float>(c) / static_cast<float>(n) < 0.2f) continue;
            qualified.push_back({project, static_cast<uint32_t>(key), c});
        }
        std::sort(qualified.begin(), qualified.end(), [&](const Qualified& a, const Qualified& b) {
            const std::string_view pa = project_names[a.project], pb = project_names[b.project];
            if (pa != pb) return pa < pb;
            const Ref &ra = refs_[a.entity], &rb = refs_[b.entity];
            if (ra.name != rb.name) return ra.name < rb.name;
            return ra.kind < rb.kind;
        });
        std::map<EntityKey, std::pair<uint64_t, uint64_t>> out;
        for (const Qualified& q : qualified) {
            const uint64_t n = project_size[q.project];
            const Ref& r = refs_[q.entity];
            auto [it, inserted] = out.try_emplace(EntityKey{std::string(r.name), r.kind}, q.count, n);
            if (!inserted && it->second.first < q.count) it->second = {q.count, n};
        }
        return out;
    }

private:
    struct RefHash {
        size_t operator()(const Ref& r) const noexcept {
            return std::hash<std::string_view>{}(r.name) ^ static_cast<size_t>(r.kind);
        }
    };
    uint32_t intern(const Ref& r) {
        auto [it, inserted] = ids_.try_emplace(r, static_cast<uint32_t>(refs_.size()));
        if (inserted) refs_.push_back(r);
        return it->second;
    }
    std::unordered_map<Ref, uint32_t, RefHash> ids_;
    std::vector<Ref> refs_;
    std::unordered_map<uint64_t, uint64_t> counts_;  // (project << 32 | entity) -> memories
    std::vector<uint32_t> named_;
};


// The one-build-at-a-time lock of the tables of every store: recalls that
// run side by side after a write would each build the same tables, and a
// derivation adds to the group keys its tables share with older ones.
std::mutex& tables_build_mutex() {
    static std::mutex mu;
    return mu;
}

}  // namespace

std::map<EntityKey, std::pair<uint64_t, uint64_t>> build_entity_frequency(const MemoryList& memories) {
    ProjectIds projects;
    std::vector<uint64_t> project_size;
    EntityCounter entities;
    for (const auto& mp : memories) {
        const uint32_t project = projects.of(*mp);
        if (project == project_size.size()) project_size.push_back(0);
        ++project_size[project];
        entities.count(project, *mp);
    }
    return entities.common(projects.names, project_size);
}

namespace {

// One token's holders by project, for its widest-spread statistics.
struct TokenHolders {
    std::vector<std::pair<uint32_t, uint64_t>> per_project;  // (project, memories)
};

// A memory with a creation time the peer buckets can place.
struct Timed {
    int64_t hour;
    int64_t secs;
    uint32_t project;
    uint32_t pos;
};

// The same-project, same-hour buckets of `timed`: the members of each
// bucket in list order, buckets one after the other as runs of `order`
// (indexes into `timed`), `starts` holding each run's first index and the
// end. Buckets come in order of first appearance, or, with `sorted`, in
// (project rank, hour) order. Grouped through a hash of the keys: no sort
// of the whole store.
void bucket_timed(const std::vector<Timed>& timed, const std::vector<uint32_t>& rank, bool sorted,
                  std::vector<uint32_t>& order, std::vector<uint32_t>& starts) {
    struct Key {
        uint32_t project;
        int64_t hour;
    };
    std::vector<Key> keys;
    std::vector<uint32_t> bucket_of(timed.size());
    size_t cap = 16;
    while (cap < timed.size() * 2) cap <<= 1;
    std::vector<uint32_t> slots(cap, 0);  // bucket + 1
    const size_t mask = cap - 1;
    for (size_t j = 0; j < timed.size(); ++j) {
        const Timed& e = timed[j];
        uint64_t h = static_cast<uint64_t>(e.hour) * 0x9E3779B97F4A7C15ull ^ (static_cast<uint64_t>(e.project) + 1) * 0xC2B2AE3D27D4EB4Full;
        h ^= h >> 29;
        size_t s = static_cast<size_t>(h) & mask;
        for (;; s = (s + 1) & mask) {
            if (slots[s] == 0) {
                keys.push_back({e.project, e.hour});
                slots[s] = static_cast<uint32_t>(keys.size());
                break;
            }
            const Key& k = keys[slots[s] - 1];
            if (k.project == e.project && k.hour == e.hour) break;
        }
        bucket_of[j] = slots[s] - 1;
    }
    // Bucket -> its place in the output order.
    std::vector<uint32_t> place(keys.size());
    for (uint32_t b = 0; b < place.size(); ++b) place[b] = b;
    if (sorted) {
        std::vector<uint32_t> by_key(keys.size());
        for (uint32_t b = 0; b < by_key.size(); ++b) by_key[b] = b;
        std::sort(by_key.begin(), by_key.end(), [&](uint32_t a, uint32_t b) {
            if (rank[keys[a].project] != rank[keys[b].project]) return rank[keys[a].project] < rank[keys[b].project];
            return keys[a].hour < keys[b].hour;
        });
        for (uint32_t k = 0; k < by_key.size(); ++k) place[by_key[k]] = k;
    }
    starts.assign(keys.size() + 1, 0);
    for (uint32_t b : bucket_of) ++starts[place[b] + 1];
    for (size_t k = 1; k < starts.size(); ++k) starts[k] += starts[k - 1];
    order.resize(timed.size());
    std::vector<uint32_t> next(starts.begin(), starts.end() - 1);
    // `timed` runs in list order, so each bucket's members do too.
    for (size_t j = 0; j < timed.size(); ++j) order[next[place[bucket_of[j]]]++] = static_cast<uint32_t>(j);
}

std::shared_ptr<AutoAssocTables> build_tables(MemoryStore& store, const MemoryList& given, uint64_t stamp) {
    auto t = std::make_shared<AutoAssocTables>();
    t->change_stamp = stamp;
    t->group_keys = std::make_shared<std::deque<std::string>>();
    if (Snapshot current = current_snapshot(store.cache); current.get() == &given) t->source = current;
    t->member_list = std::make_shared<const ChunkedMemoryList>(given);
    const MemoryList& memories = given;
    const size_t count = memories.size();
    t->lookup = MemoryLookup(memories);
    t->unique_ids = t->lookup.size() == count;
    t->never_expires.resize(count);
    t->plain_type.resize(count);

    // One pass over the records: everything later reads these arrays, not
    // the records (which lie all over the heap in a large store).
    ProjectIds projects;
    std::vector<uint32_t> project_of(count);
    std::vector<uint64_t> project_size;
    EntityCounter entities;
    std::vector<std::pair<uint32_t, uint32_t>> entity_named;  // (entity, position), list order, repeats kept
    KeyedPositions::Builder events, sources;
    std::vector<Timed> timed;
    timed.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const Memory& m = *memories[i];
        t->never_expires[i] = !m.ttl_days || *m.ttl_days == 0;
        t->plain_type[i] = m.memory_type != memory_types::MemoryType::CodeContext &&
                           m.memory_type != memory_types::MemoryType::Synthesis;
        const uint32_t project = project_of[i] = projects.of(m);
        if (project == project_size.size()) project_size.push_back(0);
        ++project_size[project];
        for (uint32_t e : entities.count(project, m)) entity_named.emplace_back(e, static_cast<uint32_t>(i));
        for (const auto& s : m.source_ids) sources.add(s, i);
        if (m.event_id) events.add(*m.event_id, i);
        if (auto s = created_secs(m.created_at))
            timed.push_back({floor_div(*s, 3600), *s, project, static_cast<uint32_t>(i)});
    }

    t->event_members = events.finish();
    t->source_members = sources.finish();
    t->common_entities = entities.common(projects.names, project_size);
    {
        std::vector<uint32_t> named_count(entities.size(), 0);
        for (const auto& [e, pos] : entity_named) ++named_count[e];
        std::vector<std::vector<size_t>> lists(entities.size());
        std::vector<uint8_t> linked(entities.size(), 0);
        for (uint32_t e = 0; e < entities.size(); ++e) {
            const auto& r = entities.ref(e);
            linked[e] = !t->common_entities.contains(EntityKey{std::string(r.name), r.kind});
            if (linked[e]) lists[e].reserve(named_count[e]);
        }
        for (const auto& [e, pos] : entity_named)
            if (linked[e]) lists[e].push_back(pos);
        for (uint32_t e = 0; e < entities.size(); ++e)
            if (linked[e])
                t->entity_members.emplace(EntityKey{std::string(entities.ref(e).name), entities.ref(e).kind},
                                          std::move(lists[e]));

        // Names whatever the kind; a name some common entity bears is left out.
        std::unordered_map<std::string_view, uint32_t> name_ids;
        std::vector<uint32_t> name_of(entities.size());
        std::vector<std::string_view> names;
        std::vector<uint8_t> hub;
        for (uint32_t e = 0; e < entities.size(); ++e) {
            auto [it, inserted] = name_ids.try_emplace(entities.ref(e).name, static_cast<uint32_t>(names.size()));
            if (inserted) {
                names.push_back(entities.ref(e).name);
                hub.push_back(0);
            }
            name_of[e] = it->second;
            if (!linked[e]) hub[it->second] = 1;
        }
        std::vector<std::vector<uint32_t>> named_by(names.size());
        for (const auto& [e, pos] : entity_named) {
            auto& list = named_by[name_of[e]];
            if (!hub[name_of[e]] && (list.empty() || list.back() != pos)) list.push_back(pos);
        }
        std::vector<std::pair<uint32_t, uint32_t>> runs;  // (name, start)
        for (uint32_t k = 0; k < names.size(); ++k) {
            if (named_by[k].size() < 2) continue;
            runs.emplace_back(k, static_cast<uint32_t>(t->name_positions.size()));
            t->name_positions.insert(t->name_positions.end(), named_by[k].begin(), named_by[k].end());
        }
        // Spans only once the array no longer moves.
        for (const auto& [k, start] : runs)
            t->shared_names.push_back({names[k], std::span<const uint32_t>(t->name_positions).subspan(
                                                     start, named_by[k].size())});
    }
    for (size_t k = 0; k < t->event_members.size(); ++k)
        if (t->event_members.at(k).size() >= 2)
            t->shared_events.push_back({t->event_members.key(k), t->event_members.at(k)});

    // Projects ranked by name: buckets run in (project, hour) order.
    std::vector<uint32_t> rank(projects.names.size());
    {
        std::vector<uint32_t> by_name(projects.names.size());
        for (uint32_t k = 0; k < by_name.size(); ++k) by_name[k] = k;
        std::sort(by_name.begin(), by_name.end(),
                  [&](uint32_t a, uint32_t b) { return projects.names[a] < projects.names[b]; });
        for (uint32_t k = 0; k < by_name.size(); ++k) rank[by_name[k]] = k;
    }

    // Same project, same hour: peers only when the bucket's members are
    // spread out enough that they are separate pieces of work. A memory is
    // in one bucket only, so the order of the buckets matters only where
    // an id repeats (its peers then come from several buckets, in bucket
    // order).
    std::vector<uint32_t> order, starts;
    bucket_timed(timed, rank, !t->unique_ids, order, starts);
    // Buckets spread out enough to make peers.
    std::vector<uint8_t> spread(starts.empty() ? 0 : starts.size() - 1, 0);
    for (size_t b = 0; b + 1 < starts.size(); ++b) {
        const size_t lo = starts[b], hi = starts[b + 1];
        const size_t n = hi - lo;
        if (n < 2) continue;
        int64_t first = timed[order[lo]].secs, last = first;
        for (size_t k = lo; k < hi; ++k) {
            first = std::min(first, timed[order[k]].secs);
            last = std::max(last, timed[order[k]].secs);
        }
        if ((last - first) / static_cast<int64_t>(n) > 59) spread[b] = 1;
    }
    // Each member's peers, the other ids of its bucket, grouped by id and in
    // bucket order inside each id. Counted first and then written straight
    // to their places: the pairs of a large store are megabytes, and going
    // through a list of them in bucket order wrote and read them twice.
    auto each_pair = [&](auto&& visit) {
        for (size_t b = 0; b + 1 < starts.size(); ++b) {
            if (!spread[b]) continue;
            const size_t lo = starts[b], hi = starts[b + 1];
            for (size_t a = lo; a < hi; ++a) {
                const auto entry = static_cast<uint32_t>(t->lookup.entry_at(timed[order[a]].pos));
                for (size_t c = lo; c < hi; ++c) {
                    const size_t peer_entry = t->lookup.entry_at(timed[order[c]].pos);
                    if (peer_entry == entry) continue;  // the same id
                    visit(b, entry, timed[order[c]], peer_entry);
                }
            }
        }
    };
    t->peer_start.assign(t->lookup.size() + 1, 0);
    each_pair([&](size_t, uint32_t entry, const Timed&, size_t) { ++t->peer_start[entry + 1]; });
    for (size_t k = 1; k < t->peer_start.size(); ++k) t->peer_start[k] += t->peer_start[k - 1];
    t->peer_list.resize(t->peer_start.back());
    {
        // Each spread bucket's group key, in bucket order.
        std::vector<const std::string*> group_of(spread.size(), nullptr);
        for (size_t b = 0; b < spread.size(); ++b) {
            if (!spread[b]) continue;
            const Timed& head = timed[order[starts[b]]];
            group_of[b] =
                &t->group_keys->emplace_back(fmt::format("auto:{}-{}", projects.names[head.project], head.hour));
        }
        std::vector<uint32_t> next(t->peer_start.begin(), t->peer_start.end() - 1);
        each_pair([&](size_t b, uint32_t entry, const Timed& peer, size_t peer_entry) {
            t->peer_list[next[entry]++] = AutoPeer{t->lookup.entry(peer_entry).first(), peer.secs, *group_of[b], peer.pos};
        });
        if (t->unique_ids) {
            t->upkeep = std::make_shared<AutoAssocTables::Upkeep>();
            auto& buckets = t->upkeep->buckets;
            buckets.reserve(spread.size());
            for (size_t b = 0; b < spread.size(); ++b) {
                const Timed& head = timed[order[starts[b]]];
                auto& bucket = buckets[AutoAssocTables::Upkeep::BucketKey{head.project, head.hour}];
                bucket.group_key = group_of[b];
                bucket.members.reserve(starts[b + 1] - starts[b]);
                for (size_t k = starts[b]; k < starts[b + 1]; ++k) bucket.members.push_back(memories[timed[order[k]].pos].get());
            }
        }
    }

    const auto started = std::chrono::steady_clock::now();
    // Tokenising is the costly step: lists of unchanged texts come from the
    // previous build, found at the same position or else by id. Held to the
    // end of the timing line, so a concurrent build waits and then reuses
    // this one's lists.
    auto cache_guard = sync::mutex_lock_or_recover(store.artifact_cache.lock);
    ArtifactTokenCache& cache = store.artifact_cache.value;
    std::vector<ArtifactTokenEntry>& previous = cache.entries;
    // An entry without its record is not used.
    if (!cache.records || cache.records->size() != previous.size()) previous.clear();
    static const ChunkedMemoryList kNoRecords;
    const ChunkedMemoryList& previous_records = previous.empty() ? kNoRecords : *cache.records;
    std::vector<ArtifactTokenEntry> fresh(count);
    std::vector<uint32_t> fresh_ids;
    fresh_ids.reserve(cache.token_ids.size() + count / 4);
    // Token numbers of this build: the texts in use, numbered as met.
    std::vector<std::string> names;
    StringMap<uint32_t> name_index;
    std::vector<uint32_t> renumbered(cache.tokens.size(), UINT32_MAX);  // previous number -> this build's
    auto number_of = [&](std::string_view tok) -> uint32_t {
        if (auto it = name_index.find(tok); it != name_index.end()) return it->second;
        const auto id = static_cast<uint32_t>(names.size());
        names.emplace_back(tok);
        name_index.emplace(names.back(), id);
        return id;
    };
    std::vector<bool> consumed(previous.size(), false);
    std::optional<std::unordered_multimap<std::string_view, size_t>> previous_by_id;
    size_t reused = 0;
    std::vector<std::vector<uint32_t>> holders_of;   // by token: positions, an id once after itself
    std::vector<TokenHolders> holders;               // by token
    // Distinct ids per (project, token) when an id repeats in the list.
    std::map<std::pair<uint32_t, uint32_t>, std::set<std::string_view>> repeated_holders;
    for (size_t i = 0; i < count; ++i) {
        const MemoryPtr& record = memories[i];
        const uint32_t project = project_of[i];
        ArtifactTokenEntry& entry = fresh[i];
        std::optional<size_t> hit;
        // The very record the entry was made from (records never change):
        // same id, same content, so same hash, without reading the text.
        if (i < previous.size() && previous_records[i] == record && !consumed[i]) {
            hit = i;
        } else {
            const Memory& m = *record;
            entry.content_hash = text::fnv1a64(m.content);
            auto matches = [&](size_t j) {
                return !consumed[j] && previous_records[j] && previous_records[j]->id == m.id &&
                       previous[j].content_hash == entry.content_hash;
            };
            if (i < previous.size() && matches(i)) {
                hit = i;
            } else if (!previous.empty()) {
                if (!previous_by_id) {
                    previous_by_id.emplace();
                    previous_by_id->reserve(previous.size());
                    for (size_t j = 0; j < previous.size(); ++j)
                        if (previous_records[j]) previous_by_id->emplace(previous_records[j]->id, j);
                }
                auto [from, to] = previous_by_id->equal_range(m.id);
                for (; from != to && !hit; ++from)
                    if (matches(from->second)) hit = from->second;
            }
        }
        entry.first = static_cast<uint32_t>(fresh_ids.size());
        if (hit) {
            consumed[*hit] = true;
            ArtifactTokenEntry& old = previous[*hit];
            // Each previous entry serves one memory at most.
            entry.content_hash = old.content_hash;
            for (uint32_t k = old.first; k < old.first + old.count; ++k) {
                uint32_t& to = renumbered[cache.token_ids[k]];
                if (to == UINT32_MAX) to = number_of(cache.tokens[cache.token_ids[k]]);
                fresh_ids.push_back(to);
            }
            ++reused;
        } else {
            for (const std::string& tok : extract_artifact_tokens(record->content)) fresh_ids.push_back(number_of(tok));
        }
        entry.count = static_cast<uint32_t>(fresh_ids.size()) - entry.first;
        if (holders_of.size() < names.size()) {
            holders_of.resize(names.size());
            holders.resize(names.size());
        }
        for (uint32_t k = entry.first; k < entry.first + entry.count; ++k) {
            const uint32_t tok = fresh_ids[k];
            auto& positions = holders_of[tok];
            if (positions.empty() || t->lookup.entry_at(positions.back()) != t->lookup.entry_at(i))
                positions.push_back(static_cast<uint32_t>(i));
            if (t->unique_ids) {
                auto& per = holders[tok].per_project;
                auto p = std::find_if(per.begin(), per.end(), [&](const auto& e) { return e.first == project; });
                if (p == per.end())
                    per.emplace_back(project, 1);
                else
                    ++p->second;
            } else {
                repeated_holders[{project, tok}].insert(t->lookup.entry(t->lookup.entry_at(i)).first());
            }
        }
    }
    // Holds exactly this list's memories: lists of deleted ones go.
    previous_by_id.reset();
    previous = std::move(fresh);
    cache.records = t->member_list;
    cache.token_ids = std::move(fresh_ids);
    for (const auto& [pt, ids] : repeated_holders) holders[pt.second].per_project.emplace_back(pt.first, ids.size());
    t->token_members.reserve(names.size());
    for (uint32_t k = 0; k < names.size(); ++k) t->token_members.try_emplace(names[k], std::move(holders_of[k]));
    auto ratio = [](uint64_t c, uint64_t total) {
        return total == 0 ? 0.0f : static_cast<float>(c) / static_cast<float>(total);
    };
    t->token_stats.reserve(names.size());
    for (uint32_t k = 0; k < names.size(); ++k) {
        auto& per = holders[k].per_project;
        // Projects in name order, the first of equal ratios kept.
        std::sort(per.begin(), per.end(), [&](const auto& a, const auto& b) { return rank[a.first] < rank[b.first]; });
        std::pair<uint64_t, uint64_t> best{per.front().second, project_size[per.front().first]};
        for (const auto& [project, d] : per) {
            const uint64_t n = project_size[project];
            if (ratio(best.first, best.second) < ratio(d, n)) best = {d, n};
        }
        t->token_stats.try_emplace(names[k], best);
    }
    if (t->upkeep) {
        AutoAssocTables::Upkeep& u = *t->upkeep;
        u.token_holders.reserve(names.size());
        for (uint32_t k = 0; k < names.size(); ++k) u.token_holders.try_emplace(names[k], std::move(holders[k].per_project));
        u.projects.names = projects.names;
        u.projects.index = std::move(projects.index);
        u.project_size = std::move(project_size);
        u.entity_keys.reserve(entities.size());
        for (uint32_t e = 0; e < entities.size(); ++e) u.entity_of(EntityKey{std::string(entities.ref(e).name), entities.ref(e).kind});
        u.entity_counts.resize(u.projects.names.size());
        entities.each_count([&](uint32_t project, uint32_t entity, uint64_t c) { u.entity_counts[project][entity] = c; });
    }
    cache.tokens = std::move(names);
    if (timing_on()) {
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        fmt::print(stderr, "[QVZ·计时] artifact_tables 库={} 复用={} 重算={} 耗时={:.3f}s\n", memories.size(), reused,
                   memories.size() - reused, secs);
    }
    return t;
}

}  // namespace

std::shared_ptr<const AutoAssocTables> held_association_tables(MemoryStore& store, const MemoryList& memories) {
    const uint64_t stamp = store.cache.generation.load();
    auto g = sync::mutex_lock_or_recover(store.auto_assoc_tables.lock);
    const auto& held = store.auto_assoc_tables.value;
    // The generation alone does not prove the list is the one the tables
    // were built from (a caller may pass its own list): positions must
    // index the very same records.
    if (!held || held->change_stamp != stamp) return nullptr;
    // Built from this very list object, still alive: the cache changes a
    // list in place only when no reader holds it and then raises the
    // generation (under the store's write lock, which keeps readers out
    // meanwhile), so at an unchanged generation it holds the same records,
    // and the whole list need not be compared.
    if (auto source = held->source.lock(); source && source.get() == &memories) return held;
    if (held->members().same_records(memories)) return held;
    return nullptr;
}

std::shared_ptr<const AutoAssocTables> build_auto_association_tables(MemoryStore& store,
                                                                     const MemoryList& memories) {
    const uint64_t stamp = store.cache.generation.load();
    if (auto held = held_association_tables(store, memories); held && held->change_stamp == stamp) return held;
    // One build at a time: recalls that run side by side after a write
    // would each build the same tables; the later ones take the first's.
    // (A server process has one store; stores of one test process merely
    // take turns.)
    std::lock_guard serial(tables_build_mutex());
    if (auto held = held_association_tables(store, memories); held && held->change_stamp == stamp) return held;
    std::shared_ptr<const AutoAssocTables> prior;
    {
        auto g = sync::mutex_lock_or_recover(store.auto_assoc_tables.lock);
        prior = store.auto_assoc_tables.value;
    }
    // After a write the held tables are those of the list before it: the
    // new ones are worked out from them and the records it changed.
    std::shared_ptr<AutoAssocTables> built = prior ? derive_association_tables(*prior, memories) : nullptr;
    if (built) {
        built->change_stamp = stamp;
        if (Snapshot current = current_snapshot(store.cache); current.get() == &memories) built->source = current;
    } else {
        built = build_tables(store, memories, stamp);
    }
    std::shared_ptr<const AutoAssocTables> shared = built;
    {
        auto g = sync::mutex_lock_or_recover(store.auto_assoc_tables.lock);
        store.auto_assoc_tables.value = shared;
    }
    return shared;
}

std::shared_ptr<AutoAssocTables> build_association_tables(MemoryStore& store, const MemoryList& memories) {
    std::lock_guard serial(tables_build_mutex());
    return build_tables(store, memories, store.cache.generation.load());
}

std::shared_ptr<AutoAssocTables> prepare_association_tables(MemoryStore& store, MemoryList upcoming) {
    std::shared_ptr<const AutoAssocTables> prior;
    {
        auto g = sync::mutex_lock_or_recover(store.auto_assoc_tables.lock);
        if (!store.auto_assoc_tables.value) return nullptr;
        prior = store.auto_assoc_tables.value;
    }
    std::lock_guard serial(tables_build_mutex());
    // The stamp is set when installed: the generation the change leaves is
    // not known before it is made.
    if (auto derived = derive_association_tables(*prior, upcoming)) return derived;
    return build_tables(store, upcoming, 0);
}

bool install_prepared_tables(MemoryStore& store, std::shared_ptr<AutoAssocTables> prepared) {
    Snapshot current = current_snapshot(store.cache);
    const bool same = prepared && current && prepared->members().same_records(*current);
    auto g = sync::mutex_lock_or_recover(store.auto_assoc_tables.lock);
    if (!same) {
        store.auto_assoc_tables.value.reset();
        return false;
    }
    prepared->change_stamp = store.cache.generation.load();
    prepared->source = current;
    store.auto_assoc_tables.value = std::move(prepared);
    return true;
}

}  // namespace qvz::memory_store
