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

namespace qvz::memory_store {

namespace {

using memory_types::EntityKind;

// Seconds since the epoch, when the instant fits a signed 64-bit nanosecond
// count (the range the peer buckets are defined over), up to its very ends.
std::optional<int64_t> created_secs(const datetime::DateTime& t) {
    const __int128 ns = static_cast<__int128>(t.secs) * 1'000'000'000 + t.nanos;
    if (ns > INT64_MAX || ns < INT64_MIN) return std::nullopt;
    return static_cast<int64_t>(ns / 1'000'000'000);
}

int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool timing_on() { return env::get("QVZ_TIMING").value_or("") == "1"; }

}  // namespace

std::string preview_chars(std::string_view text, size_t n) {
    // A text of at most n bytes has at most n characters: all of it is kept,
    // without walking its characters (derivations make thousands of these).
    if (text.size() <= n) return std::string(text);
    return std::string(text::take_chars(text, n));
}

std::vector<std::string> extract_artifact_tokens(std::string_view text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        auto in_run = [&](char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; };
        if (!in_run(text[i])) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < text.size() && in_run(text[j])) ++j;
        std::string run(text.substr(i, j - i));
        i = j;
        for (char& c : run)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (run.size() < 4) continue;
        const size_t dot = run.find('.');
        if (dot == std::string::npos || dot + 1 >= run.size()) continue;
        const std::string_view ext = std::string_view(run).substr(dot + 1);
        if (ext.size() > 8 || !is_ascii_alpha(ext.front())) continue;
        if (!std::all_of(ext.begin(), ext.end(), is_ascii_alnum)) continue;
        const std::string_view stem = std::string_view(run).substr(0, dot);
        if (!std::any_of(stem.begin(), stem.end(), is_ascii_alpha)) continue;
        if (std::find(out.begin(), out.end(), run) != out.end()) continue;
        out.push_back(std::move(run));
    }
    return out;
}

namespace {

// Small dense numbers for the projects of one build, so that per-memory
// keys are integers rather than copied names.
struct ProjectIds {
    StringMap<uint32_t> index;
    std::vector<std::string> names;
    uint32_t of(const Memory& m) {
        const std::string_view name = m.project ? std::string_view(*m.project) : std::string_view("_global_");
        if (auto it = index.find(name); it != index.end()) return it->second;
        const auto id = static_cast<uint32_t>(names.size());
        names.emplace_back(name);
        index.emplace(names.back(), id);
        return id;
    }
};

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

void AutoAssocTables::make_preview_slots() const {
    if (preview_terms.empty()) preview_terms.resize(members().size());
}

AutoAssocTables::PreviewTerms AutoAssocTables::keep_preview_terms(std::span<const uint64_t> hashes) const {
    // 32 KiB chunks: large enough that their headers and tails are noise,
    // small enough that a store whose requests touch few memories holds
    // little; a longer list takes a chunk of its own size.
    constexpr size_t kChunk = 8192;
    const size_t need = hashes.size() + 1;
    if (preview_chunk_size - preview_chunk_used < need) {
        preview_chunk_size = std::max(kChunk, need);
        preview_term_chunks.push_back(std::make_unique_for_overwrite<uint32_t[]>(preview_chunk_size));
        preview_chunk_used = 0;
    }
    uint32_t* at = preview_term_chunks.back().get() + preview_chunk_used;
    at[0] = static_cast<uint32_t>(hashes.size());
    for (size_t k = 0; k < hashes.size(); ++k) at[k + 1] = preview_term_numbers.number(hashes[k]);
    preview_chunk_used += need;
    return {at};
}

namespace {
size_t number_slot(uint64_t h, size_t mask) {
    return static_cast<size_t>((h ^ (h >> 31)) * 0x9E3779B97F4A7C15ull >> 11) & mask;
}
}  // namespace

void TermNumbers::grow() {
    const size_t cap = hashes_.empty() ? 1024 : hashes_.size() * 2;
    std::vector<uint64_t> hashes(cap, 0);
    std::vector<uint32_t> numbers(cap, 0);
    for (size_t i = 0; i < hashes_.size(); ++i) {
        if (numbers_[i] == 0) continue;
        size_t s = number_slot(hashes_[i], cap - 1);
        while (numbers[s] != 0) s = (s + 1) & (cap - 1);
        hashes[s] = hashes_[i];
        numbers[s] = numbers_[i];
    }
    hashes_ = std::move(hashes);
    numbers_ = std::move(numbers);
}

uint32_t TermNumbers::number(uint64_t hash) {
    // At most half full, so probes stay short.
    if ((count_ + 1) * 2 > hashes_.size()) grow();
    const size_t mask = hashes_.size() - 1;
    size_t s = number_slot(hash, mask);
    for (; numbers_[s] != 0; s = (s + 1) & mask)
        if (hashes_[s] == hash) return numbers_[s] - 1;
    hashes_[s] = hash;
    numbers_[s] = static_cast<uint32_t>(++count_);
    return numbers_[s] - 1;
}

uint32_t TermNumbers::find(uint64_t hash) const {
    if (hashes_.empty()) return kNone;
    const size_t mask = hashes_.size() - 1;
    for (size_t s = number_slot(hash, mask); numbers_[s] != 0; s = (s + 1) & mask)
        if (hashes_[s] == hash) return numbers_[s] - 1;
    return kNone;
}

struct AutoAssocTables::Upkeep {
    struct BucketKey {
        uint32_t project;
        int64_t hour;
        bool operator==(const BucketKey&) const = default;
    };
    struct BucketKeyHash {
        size_t operator()(const BucketKey& k) const noexcept {
            uint64_t h = static_cast<uint64_t>(k.hour) * 0x9E3779B97F4A7C15ull ^
                         (static_cast<uint64_t>(k.project) + 1) * 0xC2B2AE3D27D4EB4Full;
            return static_cast<size_t>(h ^ (h >> 29));
        }
    };
    struct EntityKeyHash {
        size_t operator()(const EntityKey& k) const noexcept {
            return std::hash<std::string_view>{}(k.first) ^ static_cast<size_t>(k.second);
        }
    };
    // Projects by number (a project no memory is in any more keeps its
    // number, with size 0).
    ProjectIds projects;
    std::vector<uint64_t> project_size;
    uint32_t project_of(const Memory& m) {
        const uint32_t id = projects.of(m);
        if (id == project_size.size()) project_size.push_back(0);
        return id;
    }
    // Entities by number, and by project the memories naming each.
    std::unordered_map<EntityKey, uint32_t, EntityKeyHash> entity_index;
    std::vector<EntityKey> entity_keys;
    std::vector<std::unordered_map<uint32_t, uint64_t>> entity_counts;
    uint32_t entity_of(const EntityKey& key) {
        auto [it, inserted] = entity_index.try_emplace(key, static_cast<uint32_t>(entity_keys.size()));
        if (inserted) entity_keys.push_back(key);
        return it->second;
    }
    // Every same-project, same-hour bucket: its members (records of the
    // list) and, once it has made peers, its group key.
    struct Bucket {
        std::vector<const Memory*> members;
        const std::string* group_key = nullptr;
    };
    std::unordered_map<BucketKey, Bucket, BucketKeyHash> buckets;
    // By token: (project, memories holding it).
    StringMap<std::vector<std::pair<uint32_t, uint64_t>>> token_holders;
};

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
    t->member_list = std::make_shared<const MemoryList>(given);
    const MemoryList& memories = *t->member_list;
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
    static const MemoryList kNoRecords;
    const MemoryList& previous_records = previous.empty() ? kNoRecords : *cache.records;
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

namespace {

bool entity_qualifies(uint64_t c, uint64_t n) {
    return c >= 5 && n != 0 && static_cast<float>(c) / static_cast<float>(n) >= 0.2f;
}

float holder_ratio(uint64_t c, uint64_t total) {
    return total == 0 ? 0.0f : static_cast<float>(c) / static_cast<float>(total);
}

// Drops the positions of the records that went and moves the others to
// their new places, keeping the order.
template <class T>
void move_positions(std::vector<T>& v, const ListChange& change) {
    size_t w = 0;
    for (const T p : v)
        if (const uint32_t q = change.old_to_new[p]; q != ListChange::kNone) v[w++] = static_cast<T>(q);
    v.resize(w);
}

// The one change `memories` makes to `old` (whose ids are `lookup`, none
// repeated): walked in step, a record found further on in the old list
// means those before it went, a record not found there came (and the old
// one with its id at that place went: replaced in place). None past
// `limit` records.
std::optional<ListChange> list_change(const MemoryList& old, const MemoryLookup& lookup, const MemoryList& memories,
                                      size_t limit) {
    const size_t n = old.size(), m = memories.size();
    ListChange c;
    c.old_to_new.assign(n, ListChange::kNone);
    c.new_to_old.assign(m, ListChange::kNone);
    size_t i = 0, j = 0;
    while (i < n || j < m) {
        if (i < n && j < m && old[i].get() == memories[j].get()) {
            c.old_to_new[i] = static_cast<uint32_t>(j);
            c.new_to_old[j] = static_cast<uint32_t>(i);
            ++i;
            ++j;
            continue;
        }
        if (j == m) {
            c.gone.push_back(static_cast<uint32_t>(i++));
        } else if (i == n) {
            c.came.push_back(static_cast<uint32_t>(j++));
        } else if (const auto* e = lookup.find(memories[j]->id);
                   e != lookup.end() && e->pos > i && old[e->pos].get() == memories[j].get()) {
            while (i < e->pos && c.gone.size() + c.came.size() <= limit) c.gone.push_back(static_cast<uint32_t>(i++));
        } else {
            const bool replaced = old[i]->id == memories[j]->id;
            c.came.push_back(static_cast<uint32_t>(j++));
            if (replaced) c.gone.push_back(static_cast<uint32_t>(i++));
        }
        if (c.gone.size() + c.came.size() > limit) return std::nullopt;
    }
    return c;
}

// The one-build-at-a-time lock of the tables of every store: recalls that
// run side by side after a write would each build the same tables, and a
// derivation adds to the group keys its tables share with older ones.
std::mutex& tables_build_mutex() {
    static std::mutex mu;
    return mu;
}

}  // namespace

std::shared_ptr<AutoAssocTables> derive_association_tables(const AutoAssocTables& from, const MemoryList& memories) {
    using Upkeep = AutoAssocTables::Upkeep;
    if (!from.unique_ids || !from.member_list || !from.group_keys) return nullptr;
    const MemoryList& old = from.members();
    const size_t n = old.size(), m = memories.size();
    // What the writes since did: remembers append or replace in place,
    // forgets and archives remove. Past a small share of the store, a build
    // costs about what working out the change does.
    constexpr size_t kMaxTouched = 64;
    const std::optional<ListChange> change =
        list_change(old, from.lookup, memories, std::min(kMaxTouched, std::max<size_t>(2, n / 8)));
    if (!change) return nullptr;
    const size_t removed = change->gone.size(), inserted = change->came.size();
    std::shared_ptr<Upkeep> up;
    {
        auto g = sync::mutex_lock_or_recover(from.upkeep_lock);
        up = std::move(from.upkeep);
        from.upkeep.reset();
    }
    if (!up) return nullptr;
    Upkeep& u = *up;
    const auto started = std::chrono::steady_clock::now();
    // Some old position moves or goes (else only records at the end came).
    const bool shifted = removed > 0 || (inserted > 0 && change->came.front() < n);

    auto t = std::make_shared<AutoAssocTables>();
    t->member_list = std::make_shared<const MemoryList>(memories);
    const MemoryList& list = *t->member_list;
    std::vector<const Memory*> gone, came;
    for (const uint32_t p : change->gone) gone.push_back(old[p].get());
    for (const uint32_t q : change->came) came.push_back(list[q].get());
    {
        auto lookup = from.lookup.spliced(list, *change);
        if (!lookup) return nullptr;
        t->lookup = std::move(*lookup);
    }
    t->unique_ids = true;

    // Project sizes and entity counts.
    const std::vector<uint64_t> size_before = u.project_size;
    std::vector<uint32_t> gone_project(removed), came_project(inserted), touched_projects;
    for (size_t j = 0; j < removed; ++j) --u.project_size[gone_project[j] = u.project_of(*gone[j])];
    for (size_t j = 0; j < inserted; ++j) ++u.project_size[came_project[j] = u.project_of(*came[j])];
    touched_projects.insert(touched_projects.end(), gone_project.begin(), gone_project.end());
    touched_projects.insert(touched_projects.end(), came_project.begin(), came_project.end());
    std::sort(touched_projects.begin(), touched_projects.end());
    touched_projects.erase(std::unique(touched_projects.begin(), touched_projects.end()), touched_projects.end());
    u.entity_counts.resize(u.projects.names.size());
    std::map<std::pair<uint32_t, uint32_t>, int64_t> entity_delta;  // (project, entity)
    std::vector<uint32_t> recheck;
    auto count_entities = [&](const Memory& mem, uint32_t project, int64_t d) {
        std::vector<uint32_t> seen;
        for (const auto& e : mem.entities) {
            const uint32_t id = u.entity_of(EntityKey{e.name, e.kind});
            if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
            seen.push_back(id);
            entity_delta[{project, id}] += d;
            auto& counts = u.entity_counts[project];
            const auto c = static_cast<int64_t>(counts[id]) + d;
            if (c == 0)
                counts.erase(id);
            else
                counts[id] = static_cast<uint64_t>(c);
            recheck.push_back(id);
        }
    };
    for (size_t j = 0; j < removed; ++j) count_entities(*gone[j], gone_project[j], -1);
    for (size_t j = 0; j < inserted; ++j) count_entities(*came[j], came_project[j], 1);
    // A project's size moves the fifth its entities are measured against:
    // those common in it before or after are looked at again.
    for (const uint32_t p : touched_projects) {
        const uint64_t n0 = p < size_before.size() ? size_before[p] : 0, n1 = u.project_size[p];
        if (n0 == n1) continue;
        for (const auto& [e, c] : u.entity_counts[p]) {
            auto d = entity_delta.find({p, e});
            const auto c0 = static_cast<uint64_t>(static_cast<int64_t>(c) - (d == entity_delta.end() ? 0 : d->second));
            if (entity_qualifies(c0, n0) || entity_qualifies(c, n1)) recheck.push_back(e);
        }
    }
    std::sort(recheck.begin(), recheck.end());
    recheck.erase(std::unique(recheck.begin(), recheck.end()), recheck.end());
    t->common_entities = from.common_entities;
    for (const uint32_t e : recheck) {
        std::optional<std::pair<uint64_t, uint64_t>> best;
        std::string_view best_project;
        for (uint32_t p = 0; p < u.entity_counts.size(); ++p) {
            auto it = u.entity_counts[p].find(e);
            if (it == u.entity_counts[p].end() || !entity_qualifies(it->second, u.project_size[p])) continue;
            // The largest count; of equal counts, the project first by name.
            if (!best || best->first < it->second || (best->first == it->second && u.projects.names[p] < best_project)) {
                best = std::pair<uint64_t, uint64_t>{it->second, u.project_size[p]};
                best_project = u.projects.names[p];
            }
        }
        const EntityKey& key = u.entity_keys[e];
        auto held = t->common_entities.find(key);
        // An entity that starts or stops linking its memories changes lists
        // all over the store: built whole instead.
        if ((held != t->common_entities.end()) != best.has_value()) return nullptr;
        if (best) held->second = *best;
    }

    // By position: expiry and type.
    auto spliced_bytes = [&](const std::vector<uint8_t>& v, auto&& of) {
        std::vector<uint8_t> out(m);
        for (size_t q = 0; q < m; ++q) {
            const uint32_t p = change->new_to_old[q];
            out[q] = p == ListChange::kNone ? (of(*list[q]) ? 1 : 0) : v[p];
        }
        return out;
    };
    t->never_expires = spliced_bytes(from.never_expires, [](const Memory& r) { return !r.ttl_days || *r.ttl_days == 0; });
    t->plain_type = spliced_bytes(from.plain_type, [](const Memory& r) {
        return r.memory_type != memory_types::MemoryType::CodeContext &&
               r.memory_type != memory_types::MemoryType::Synthesis;
    });

    // Entity members: every naming, repeats included, in list order.
    t->entity_members = from.entity_members;
    if (shifted)
        for (auto it = t->entity_members.begin(); it != t->entity_members.end();) {
            move_positions(it->second, *change);
            it = it->second.empty() ? t->entity_members.erase(it) : std::next(it);
        }
    for (size_t j = 0; j < inserted; ++j)
        for (const auto& e : came[j]->entities) {
            EntityKey key{e.name, e.kind};
            if (t->common_entities.contains(key)) continue;
            auto& v = t->entity_members[key];
            const size_t q = change->came[j];
            v.insert(std::upper_bound(v.begin(), v.end(), q), q);
        }

    // Shared names: those of the records that came or went found again, the
    // others' positions moved.
    {
        std::set<std::string_view> touched_names;
        for (const auto* side : {&gone, &came})
            for (const Memory* r : *side)
                for (const auto& e : r->entities) touched_names.insert(e.name);
        struct Run {
            std::string_view key;
            size_t start, size;
        };
        std::vector<Run> runs;
        for (const auto& g : from.shared_names) {
            if (touched_names.contains(g.key)) continue;
            const size_t start = t->name_positions.size();
            for (const uint32_t p : g.positions) t->name_positions.push_back(change->old_to_new[p]);
            runs.push_back({g.key, start, g.positions.size()});
        }
        for (const std::string_view name : touched_names) {
            bool hub = false;
            for (const auto kind : {EntityKind::Person, EntityKind::Place, EntityKind::Time, EntityKind::Thing,
                                    EntityKind::Other})
                hub = hub || t->common_entities.contains(EntityKey{std::string(name), kind});
            if (hub) continue;
            std::vector<uint32_t> named;
            for (auto it = t->entity_members.lower_bound(EntityKey{std::string(name), EntityKind::Person});
                 it != t->entity_members.end() && it->first.first == name; ++it)
                for (const size_t p : it->second) named.push_back(static_cast<uint32_t>(p));
            std::sort(named.begin(), named.end());
            named.erase(std::unique(named.begin(), named.end()), named.end());
            if (named.size() < 2) continue;
            // The key views a record of the list, as a build's does.
            std::string_view key;
            for (const auto& e : list[named.front()]->entities)
                if (e.name == name) {
                    key = e.name;
                    break;
                }
            runs.push_back({key, t->name_positions.size(), named.size()});
            t->name_positions.insert(t->name_positions.end(), named.begin(), named.end());
        }
        for (const Run& r : runs)
            t->shared_names.push_back({r.key, std::span<const uint32_t>(t->name_positions).subspan(r.start, r.size)});
    }

    // Events and sources.
    {
        KeyedPositions::Splice events{&*change, {}, {}, nullptr};
        KeyedPositions::Splice sources = events;
        events.view_at = [](const MemoryList& l, size_t pos, std::string_view) -> std::string_view {
            return *l[pos]->event_id;
        };
        sources.view_at = [](const MemoryList& l, size_t pos, std::string_view key) -> std::string_view {
            for (const auto& s : l[pos]->source_ids)
                if (s == key) return s;
            return key;
        };
        for (const Memory* r : gone) {
            if (r->event_id) events.gone_texts.push_back(r->event_id->data());
            for (const auto& s : r->source_ids) sources.gone_texts.push_back(s.data());
        }
        for (size_t j = 0; j < inserted; ++j) {
            if (came[j]->event_id) events.filings.emplace_back(*came[j]->event_id, change->came[j]);
            for (const auto& s : came[j]->source_ids) sources.filings.emplace_back(s, change->came[j]);
        }
        t->event_members = from.event_members.spliced(list, events);
        t->source_members = from.source_members.spliced(list, sources);
        for (size_t k = 0; k < t->event_members.size(); ++k)
            if (t->event_members.at(k).size() >= 2)
                t->shared_events.push_back({t->event_members.key(k), t->event_members.at(k)});
    }

    // Automatic peers: the buckets the records came to or left are made
    // again, every other memory's peers moved.
    t->group_keys = from.group_keys;
    {
        using BucketKey = Upkeep::BucketKey;
        std::vector<BucketKey> touched;
        for (size_t j = 0; j < removed; ++j)
            if (auto secs = created_secs(gone[j]->created_at)) {
                const BucketKey key{gone_project[j], floor_div(*secs, 3600)};
                auto& members = u.buckets[key].members;
                auto it = std::find(members.begin(), members.end(), gone[j]);
                if (it == members.end()) return nullptr;  // not the list the upkeep follows
                members.erase(it);
                touched.push_back(key);
            }
        for (size_t j = 0; j < inserted; ++j)
            if (auto secs = created_secs(came[j]->created_at)) {
                const BucketKey key{came_project[j], floor_div(*secs, 3600)};
                u.buckets[key].members.push_back(came[j]);
                touched.push_back(key);
            }
        // Fresh peer lists by position, ascending.
        std::vector<std::pair<uint32_t, std::vector<AutoPeer>>> fresh;
        for (size_t k = 0; k < touched.size(); ++k) {
            if (std::find(touched.begin(), touched.begin() + static_cast<std::ptrdiff_t>(k), touched[k]) !=
                touched.begin() + static_cast<std::ptrdiff_t>(k))
                continue;
            auto it = u.buckets.find(touched[k]);
            Upkeep::Bucket& bucket = it->second;
            if (bucket.members.empty()) {
                u.buckets.erase(it);
                continue;
            }
            struct Member {
                size_t pos;
                int64_t secs;
            };
            std::vector<Member> members;
            for (const Memory* r : bucket.members) {
                const auto* e = t->lookup.find(r->id);
                if (e == t->lookup.end() || e->second != r) return nullptr;
                members.push_back({e->pos, *created_secs(r->created_at)});
            }
            std::sort(members.begin(), members.end(), [](const Member& x, const Member& y) { return x.pos < y.pos; });
            for (size_t i = 0; i < members.size(); ++i) bucket.members[i] = list[members[i].pos].get();
            bool spread = false;
            if (members.size() >= 2) {
                int64_t first = members[0].secs, last = first;
                for (const Member& x : members) {
                    first = std::min(first, x.secs);
                    last = std::max(last, x.secs);
                }
                spread = (last - first) / static_cast<int64_t>(members.size()) > 59;
            }
            if (spread && !bucket.group_key)
                bucket.group_key = &t->group_keys->emplace_back(
                    fmt::format("auto:{}-{}", u.projects.names[touched[k].project], touched[k].hour));
            for (const Member& a : members) {
                std::vector<AutoPeer> peers;
                if (spread)
                    for (const Member& c : members)
                        if (c.pos != a.pos) peers.push_back(AutoPeer{list[c.pos]->id, c.secs, *bucket.group_key, c.pos});
                fresh.emplace_back(static_cast<uint32_t>(a.pos), std::move(peers));
            }
        }
        std::sort(fresh.begin(), fresh.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
        t->peer_start.assign(m + 1, 0);
        size_t f = 0;
        for (size_t p = 0; p < m; ++p) {
            size_t count = 0;
            if (f < fresh.size() && fresh[f].first == p)
                count = fresh[f++].second.size();
            else if (const uint32_t q = change->new_to_old[p]; q != ListChange::kNone)
                count = from.peer_start[q + 1] - from.peer_start[q];
            t->peer_start[p + 1] = static_cast<uint32_t>(t->peer_start[p] + count);
        }
        t->peer_list.reserve(t->peer_start.back());
        f = 0;
        for (size_t p = 0; p < m; ++p) {
            if (f < fresh.size() && fresh[f].first == p) {
                t->peer_list.insert(t->peer_list.end(), fresh[f].second.begin(), fresh[f].second.end());
                ++f;
            } else if (const uint32_t q = change->new_to_old[p]; q != ListChange::kNone) {
                for (uint32_t k = from.peer_start[q]; k < from.peer_start[q + 1]; ++k) {
                    AutoPeer peer = from.peer_list[k];
                    peer.peer_pos = change->old_to_new[peer.peer_pos];
                    t->peer_list.push_back(peer);
                }
            }
        }
    }

    // Artifact tokens: holders moved, those of the records that came or
    // went counted again, and the statistics of every token of a project
    // whose size moved worked out again.
    {
        std::vector<std::string> touched_tokens;
        auto count_tokens = [&](const Memory& mem, uint32_t project, int64_t d, size_t pos) {
            for (std::string& tok : extract_artifact_tokens(mem.content)) {
                auto& per = u.token_holders[tok];
                auto p = std::find_if(per.begin(), per.end(), [&](const auto& e) { return e.first == project; });
                if (p == per.end()) p = per.insert(per.end(), {project, 0});
                p->second = static_cast<uint64_t>(static_cast<int64_t>(p->second) + d);
                if (p->second == 0) per.erase(p);
                if (d > 0) {
                    auto& v = t->token_members[tok];
                    v.insert(std::upper_bound(v.begin(), v.end(), static_cast<uint32_t>(pos)), static_cast<uint32_t>(pos));
                }
                touched_tokens.push_back(std::move(tok));
            }
        };
        t->token_members = from.token_members;
        if (shifted)
            for (auto it = t->token_members.begin(); it != t->token_members.end();) {
                move_positions(it->second, *change);
                it = it->second.empty() ? t->token_members.erase(it) : std::next(it);
            }
        for (size_t j = 0; j < removed; ++j) count_tokens(*gone[j], gone_project[j], -1, 0);
        for (size_t j = 0; j < inserted; ++j) count_tokens(*came[j], came_project[j], 1, change->came[j]);
        std::vector<uint32_t> rank(u.projects.names.size());
        {
            std::vector<uint32_t> by_name(rank.size());
            for (uint32_t k = 0; k < by_name.size(); ++k) by_name[k] = k;
            std::sort(by_name.begin(), by_name.end(),
                      [&](uint32_t x, uint32_t y) { return u.projects.names[x] < u.projects.names[y]; });
            for (uint32_t k = 0; k < by_name.size(); ++k) rank[by_name[k]] = k;
        }
        t->token_stats = from.token_stats;
        auto restate = [&](const std::string& tok, std::vector<std::pair<uint32_t, uint64_t>>& per) {
            // Projects in name order, the first of equal ratios kept.
            std::sort(per.begin(), per.end(), [&](const auto& x, const auto& y) { return rank[x.first] < rank[y.first]; });
            std::pair<uint64_t, uint64_t> best{per.front().second, u.project_size[per.front().first]};
            for (const auto& [project, d] : per)
                if (holder_ratio(best.first, best.second) < holder_ratio(d, u.project_size[project]))
                    best = {d, u.project_size[project]};
            auto [it, fresh] = t->token_stats.try_emplace(tok, best);
            if (!fresh) it->second = best;
        };
        for (const std::string& tok : touched_tokens) {
            auto it = u.token_holders.find(tok);
            if (it == u.token_holders.end()) continue;
            if (it->second.empty()) {
                u.token_holders.erase(it);
                t->token_stats.erase(tok);
                continue;
            }
            restate(tok, it->second);
        }
        std::vector<uint8_t> resized(u.projects.names.size(), 0);
        bool any_resized = false;
        for (const uint32_t p : touched_projects)
            if ((p < size_before.size() ? size_before[p] : 0) != u.project_size[p]) resized[p] = any_resized = true;
        if (any_resized)
            for (auto& [tok, per] : u.token_holders)
                if (std::any_of(per.begin(), per.end(), [&](const auto& e) { return resized[e.first] != 0; }))
                    restate(tok, per);
    }
    t->upkeep = std::move(up);
    if (timing_on()) {
        // Only the records that came were tokenised for the new tables.
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        fmt::print(stderr, "[QVZ·计时] artifact_tables 库={} 复用={} 重算={} 耗时={:.3f}s 派生\n", m, m - inserted,
                   inserted, secs);
    }
    return t;
}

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
    if (held->members().size() == memories.size() &&
        std::equal(memories.begin(), memories.end(), held->members().begin(),
                   [](const auto& a, const auto& b) { return a.get() == b.get(); }))
        return held;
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
    const bool same = prepared && current && prepared->members().size() == current->size() &&
                      std::equal(current->begin(), current->end(), prepared->members().begin(),
                                 [](const auto& a, const auto& b) { return a.get() == b.get(); });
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

MemoryLookup::MemoryLookup(const MemoryList& memories) {
    size_t cap = 16;
    while (cap < memories.size() * 2) cap <<= 1;
    slots_.assign(cap, 0);
    mask_ = cap - 1;
    entries_.reserve(memories.size());
    std::vector<uint32_t> entry_of_pos;
    for (size_t i = 0; i < memories.size(); ++i) {
        const std::string_view id = memories[i]->id;
        const size_t h = std::hash<std::string_view>{}(id);
        const uint64_t tag = static_cast<uint64_t>(h >> 32) << 32;
        size_t s = h & mask_;
        std::optional<uint32_t> present;
        for (; slots_[s] != 0; s = (s + 1) & mask_) {
            if ((slots_[s] & ~uint64_t{0xffffffff}) != tag) continue;
            const uint32_t e = static_cast<uint32_t>(slots_[s]) - 1;
            if (entries_[e].first() == id) {
                present = e;
                break;
            }
        }
        if (present) {
            // The first repeat: every earlier position had an entry of its own.
            if (entry_of_pos.empty()) {
                entry_of_pos.resize(i);
                for (uint32_t k = 0; k < i; ++k) entry_of_pos[k] = k;
            }
            entry_of_pos.push_back(*present);
            continue;
        }
        if (!entry_of_pos.empty()) entry_of_pos.push_back(static_cast<uint32_t>(entries_.size()));
        entries_.push_back(Entry{memories[i].get(), i});
        slots_[s] = tag | static_cast<uint64_t>(entries_.size());
    }
    entry_of_pos_ = std::move(entry_of_pos);
}

const MemoryLookup::Entry* MemoryLookup::find(std::string_view id) const {
    if (slots_.empty()) return end();
    const size_t h = std::hash<std::string_view>{}(id);
    const uint64_t tag = static_cast<uint64_t>(h >> 32) << 32;
    for (size_t s = h & mask_; slots_[s] != 0; s = (s + 1) & mask_) {
        if ((slots_[s] & ~uint64_t{0xffffffff}) != tag) continue;
        const Entry& e = entries_[static_cast<uint32_t>(slots_[s]) - 1];
        if (e.first() == id) return &e;
    }
    return end();
}

namespace {

// Linear probing's deletion without tombstones: the slot at `hole` is
// emptied and the entries after it that it kept from their home slots move
// back, so that every probe still reaches what it looks for.
template <class Home>
void erase_slot(std::vector<uint64_t>& slots, size_t hole, Home&& home) {
    const size_t mask = slots.size() - 1;
    for (size_t j = (hole + 1) & mask; slots[j] != 0; j = (j + 1) & mask) {
        const size_t h = home(slots[j]) & mask;
        const bool reachable = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
        if (reachable) continue;
        slots[hole] = slots[j];
        hole = j;
    }
    slots[hole] = 0;
}

}  // namespace

std::optional<MemoryLookup> MemoryLookup::spliced(const MemoryList& memories, const ListChange& change) const {
    if (!entry_of_pos_.empty()) return std::nullopt;
    const size_t n = entries_.size();
    const size_t m = memories.size();
    if (change.old_to_new.size() != n || change.new_to_old.size() != m) return std::nullopt;
    if (slots_.empty() || m * 2 > slots_.size()) {
        // Past the load a build gives: sized afresh, as a build would be.
        MemoryLookup whole(memories);
        if (!whole.entry_of_pos_.empty()) return std::nullopt;
        return whole;
    }
    MemoryLookup out;
    out.mask_ = mask_;
    out.slots_ = slots_;
    auto home = [&](uint64_t slot) {
        return std::hash<std::string_view>{}(entries_[static_cast<uint32_t>(slot) - 1].first());
    };
    for (const uint32_t e : change.gone) {
        size_t s = std::hash<std::string_view>{}(entries_[e].first()) & mask_;
        while (out.slots_[s] == 0 || static_cast<uint32_t>(out.slots_[s]) - 1 != e) s = (s + 1) & mask_;
        erase_slot(out.slots_, s, home);
    }
    for (uint64_t& v : out.slots_)
        if (v != 0)
            v = (v & ~uint64_t{0xffffffff}) |
                (static_cast<uint64_t>(change.old_to_new[static_cast<uint32_t>(v) - 1]) + 1);
    out.entries_.resize(m);
    for (size_t q = 0; q < m; ++q) out.entries_[q] = Entry{memories[q].get(), q};
    for (const uint32_t q : change.came) {
        const std::string_view id = memories[q]->id;
        const size_t h = std::hash<std::string_view>{}(id);
        const uint64_t tag = static_cast<uint64_t>(h >> 32) << 32;
        size_t s = h & mask_;
        for (; out.slots_[s] != 0; s = (s + 1) & mask_) {
            if ((out.slots_[s] & ~uint64_t{0xffffffff}) != tag) continue;
            if (out.entries_[static_cast<uint32_t>(out.slots_[s]) - 1].first() == id) return std::nullopt;
        }
        out.slots_[s] = tag | static_cast<uint64_t>(q + 1);
    }
    return out;
}

MemoryLookup memory_lookup(const MemoryList& memories) { return MemoryLookup(memories); }

namespace {
uint64_t key_tag(size_t h) { return static_cast<uint64_t>(h >> 32) << 32; }
}  // namespace

void KeyedPositions::Builder::grow() {
    const size_t cap = slots_.empty() ? 1024 : slots_.size() * 2;
    slots_.assign(cap, 0);
    for (size_t k = 0; k < keys_.size(); ++k) {
        const size_t h = std::hash<std::string_view>{}(keys_[k]);
        size_t s = h & (cap - 1);
        while (slots_[s] != 0) s = (s + 1) & (cap - 1);
        slots_[s] = key_tag(h) | (k + 1);
    }
    grow_at_ = cap / 2;
}

void KeyedPositions::Builder::add(std::string_view key, size_t pos) {
    if (keys_.size() + 1 > grow_at_) grow();
    const size_t h = std::hash<std::string_view>{}(key);
    const uint64_t tag = key_tag(h);
    const size_t mask = slots_.size() - 1;
    size_t s = h & mask;
    for (; slots_[s] != 0; s = (s + 1) & mask) {
        if ((slots_[s] & ~uint64_t{0xffffffff}) != tag) continue;
        const auto k = static_cast<uint32_t>(slots_[s]) - 1;
        if (keys_[k] == key) {
            filed_.emplace_back(k, static_cast<uint32_t>(pos));
            return;
        }
    }
    keys_.push_back(key);
    slots_[s] = tag | keys_.size();
    filed_.emplace_back(static_cast<uint32_t>(keys_.size() - 1), static_cast<uint32_t>(pos));
}

KeyedPositions KeyedPositions::Builder::finish() {
    KeyedPositions out;
    out.start_.assign(keys_.size() + 1, 0);
    for (const auto& [k, pos] : filed_) ++out.start_[k + 1];
    for (size_t k = 1; k < out.start_.size(); ++k) out.start_[k] += out.start_[k - 1];
    out.positions_.resize(filed_.size());
    std::vector<uint32_t> next(out.start_.begin(), out.start_.end() - 1);
    for (const auto& [k, pos] : filed_) out.positions_[next[k]++] = pos;
    out.keys_ = std::move(keys_);
    out.slots_ = std::move(slots_);
    *this = Builder();
    return out;
}

std::optional<uint32_t> KeyedPositions::key_index(std::string_view key) const {
    if (slots_.empty()) return std::nullopt;
    const size_t h = std::hash<std::string_view>{}(key);
    const uint64_t tag = key_tag(h);
    const size_t mask = slots_.size() - 1;
    for (size_t s = h & mask; slots_[s] != 0; s = (s + 1) & mask) {
        if ((slots_[s] & ~uint64_t{0xffffffff}) != tag) continue;
        const auto k = static_cast<uint32_t>(slots_[s]) - 1;
        if (keys_[k] == key) return k;
    }
    return std::nullopt;
}

std::span<const uint32_t> KeyedPositions::find(std::string_view key) const {
    const auto k = key_index(key);
    return k ? at(*k) : std::span<const uint32_t>{};
}

KeyedPositions KeyedPositions::spliced(const MemoryList& memories, const Splice& splice) const {
    const ListChange& change = *splice.change;
    const size_t old_keys = keys_.size();
    // The inserted records' filings by key: keys met before by number, new
    // ones numbered after them.
    std::vector<std::string_view> added;
    std::vector<std::pair<uint32_t, uint32_t>> filed;  // (key, position)
    for (const auto& [key, pos] : splice.filings) {
        std::optional<uint32_t> k = key_index(key);
        if (!k) {
            auto it = std::find(added.begin(), added.end(), key);
            k = static_cast<uint32_t>(old_keys + static_cast<size_t>(it - added.begin()));
            if (it == added.end()) added.push_back(key);
        }
        filed.emplace_back(*k, pos);
    }
    std::stable_sort(filed.begin(), filed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });

    KeyedPositions out;
    out.keys_.reserve(old_keys + added.size());
    out.positions_.reserve(positions_.size() + filed.size());
    out.start_.reserve(old_keys + added.size() + 1);
    out.start_.push_back(0);
    std::vector<uint32_t> new_index(old_keys + added.size(), UINT32_MAX);
    size_t next_filed = 0;
    auto take = [&](uint32_t k, std::span<const uint32_t> run, std::string_view key) {
        const size_t from = out.positions_.size();
        // The run moved, merged with what the records that came file under
        // the key: both in list order.
        for (const uint32_t p : run) {
            const uint32_t q = change.old_to_new[p];
            if (q == ListChange::kNone) continue;
            for (; next_filed < filed.size() && filed[next_filed].first == k && filed[next_filed].second < q; ++next_filed)
                out.positions_.push_back(filed[next_filed].second);
            out.positions_.push_back(q);
        }
        for (; next_filed < filed.size() && filed[next_filed].first == k; ++next_filed)
            out.positions_.push_back(filed[next_filed].second);
        if (out.positions_.size() == from) return;
        if (std::find(splice.gone_texts.begin(), splice.gone_texts.end(), key.data()) != splice.gone_texts.end())
            key = splice.view_at(memories, out.positions_[from], key);
        new_index[k] = static_cast<uint32_t>(out.keys_.size());
        out.keys_.push_back(key);
        out.start_.push_back(static_cast<uint32_t>(out.positions_.size()));
    };
    for (uint32_t k = 0; k < old_keys; ++k) take(k, at(k), keys_[k]);
    for (size_t j = 0; j < added.size(); ++j) take(static_cast<uint32_t>(old_keys + j), {}, added[j]);

    const size_t count = out.keys_.size();
    auto insert_key = [&](uint32_t k) {
        const size_t h = std::hash<std::string_view>{}(out.keys_[k]);
        const size_t mask = out.slots_.size() - 1;
        size_t s = h & mask;
        while (out.slots_[s] != 0) s = (s + 1) & mask;
        out.slots_[s] = key_tag(h) | (k + 1);
    };
    if (slots_.empty() || (count + 1) * 2 > slots_.size()) {
        size_t cap = slots_.empty() ? 1024 : slots_.size();
        while ((count + 1) * 2 > cap) cap *= 2;
        out.slots_.assign(cap, 0);
        for (uint32_t k = 0; k < count; ++k) insert_key(k);
        return out;
    }
    out.slots_ = slots_;
    const size_t mask = slots_.size() - 1;
    auto home = [&](uint64_t slot) { return std::hash<std::string_view>{}(keys_[static_cast<uint32_t>(slot) - 1]); };
    for (uint32_t k = 0; k < old_keys; ++k) {
        if (new_index[k] != UINT32_MAX) continue;
        size_t s = std::hash<std::string_view>{}(keys_[k]) & mask;
        while (out.slots_[s] == 0 || static_cast<uint32_t>(out.slots_[s]) - 1 != k) s = (s + 1) & mask;
        erase_slot(out.slots_, s, home);
    }
    for (uint64_t& v : out.slots_)
        if (v != 0) v = (v & ~uint64_t{0xffffffff}) | (static_cast<uint64_t>(new_index[static_cast<uint32_t>(v) - 1]) + 1);
    for (size_t j = 0; j < added.size(); ++j)
        if (const uint32_t k = new_index[old_keys + j]; k != UINT32_MAX) insert_key(k);
    return out;
}

std::span<const AutoPeer> AutoAssocTables::peers_of(std::string_view id) const {
    const auto* e = lookup.find(id);
    if (e == lookup.end() || peer_start.empty()) return {};
    const size_t k = lookup.index_of(e);
    return std::span<const AutoPeer>(peer_list.data() + peer_start[k], peer_start[k + 1] - peer_start[k]);
}

// --- Relations of one memory --------------------------------------------

namespace {

constexpr std::string_view kKindNames[] = {"same_event",      "shared_entity", "derived_from",   "crystallized_into",
                                           "same_event_auto", "evolved_from",  "shared_artifact"};

// A set of positions standing for ids (first positions, so equal ids are
// one entry). Open addressing over one array: an anchor of a large store
// may relate thousands of memories, and a node per member would cost an
// allocation each.
class PositionSet {
public:
    // A bit per position of `universe`, for a set that will hold a large
    // share of them: a test then reads one word that stays in the cache
    // rather than probing a table of eight bytes a slot.
    void use_bits(size_t universe) {
        if (size_ == 0 && slots_.empty()) bits_.assign((universe + 63) / 64, 0);
    }
    bool contains(size_t p) const {
        if (!bits_.empty()) return p / 64 < bits_.size() && (bits_[p / 64] >> (p % 64) & 1);
        if (slots_.empty()) return false;
        for (size_t s = slot_of(p);; s = (s + 1) & (slots_.size() - 1)) {
            if (slots_[s] == kEmpty) return false;
            if (slots_[s] == p) return true;
        }
    }
    bool insert(size_t p) {
        if (!bits_.empty()) {
            if (p / 64 >= bits_.size()) bits_.resize(p / 64 + 1, 0);
            const uint64_t bit = uint64_t{1} << (p % 64);
            if (bits_[p / 64] & bit) return false;
            bits_[p / 64] |= bit;
            ++size_;
            return true;
        }
        if ((size_ + 1) * 2 > slots_.size()) grow((size_ + 1) * 2);
        for (size_t s = slot_of(p);; s = (s + 1) & (slots_.size() - 1)) {
            if (slots_[s] == p) return false;
            if (slots_[s] == kEmpty) {
                slots_[s] = p;
                ++size_;
                return true;
            }
        }
    }
    void reserve(size_t n) {
        if (!bits_.empty()) return;
        if (n * 2 > slots_.size()) grow(n * 2);
    }

private:
    static constexpr size_t kEmpty = SIZE_MAX;
    size_t slot_of(size_t p) const { return (p * 0x9E3779B97F4A7C15ull >> 20) & (slots_.size() - 1); }
    void grow(size_t at_least) {
        size_t cap = 16;
        while (cap < at_least) cap <<= 1;
        if (cap <= slots_.size()) return;
        std::vector<size_t> old = std::move(slots_);
        slots_.assign(cap, kEmpty);
        size_ = 0;
        for (size_t p : old)
            if (p != kEmpty) insert(p);
    }
    std::vector<size_t> slots_;
    size_t size_ = 0;
    std::vector<uint64_t> bits_;
};

}  // namespace

RecordRelations relate_record_timed(const MemoryList& memories, const MemoryLookup& lookup, std::string_view anchor_id,
                                    const AutoAssocTables& tables, bool timing_line) {
    using Kind = RecordRelations::Kind;
    const auto started = std::chrono::steady_clock::now();
    RecordRelations out;
    out.memories_ = &memories;
    out.tables_ = &tables;
    auto found = lookup.find(anchor_id);
    if (found == lookup.end()) return out;
    const Memory& anchor = *found->second;
    out.anchor_ = &anchor;
    auto& refs = out.refs_;
    // The position standing for the id of the memory at `pos`.
    auto id_pos = [&](size_t pos) -> size_t {
        if (tables.unique_ids) return pos;
        auto it = tables.lookup.find(memories[pos]->id);
        return it == tables.lookup.end() ? pos : it->pos;
    };
    auto id_pos_of = [&](std::string_view id) -> std::optional<size_t> {
        auto it = tables.lookup.find(id);
        if (it == tables.lookup.end()) return std::nullopt;
        return it->pos;
    };
    const std::optional<size_t> anchor_pos = id_pos_of(anchor.id);
    auto is_anchor = [&](size_t p) { return anchor_pos && id_pos(p) == *anchor_pos; };

    // A hub's rows run to tens of thousands: room for the event's and the
    // entities' rows at once rather than a copy per doubling.
    size_t entity_rows = 0;
    {
        size_t expected = 0;
        if (anchor.event_id) expected += tables.event_members.find(*anchor.event_id).size();
        for (const auto& e : anchor.entities)
            if (auto it = tables.entity_members.find(EntityKey{e.name, e.kind}); it != tables.entity_members.end())
                entity_rows += it->second.size();
        refs.reserve(expected + entity_rows + 16);
    }
    PositionSet same_event_ids;
    if (anchor.event_id) {
        if (const auto members = tables.event_members.find(*anchor.event_id); !members.empty()) {
            out.event_why_ = fmt::format("同一次经历（event_id={}）", *anchor.event_id);
            for (size_t pos : members) {
                if (pos >= memories.size() || is_anchor(pos)) continue;
                same_event_ids.insert(id_pos(pos));
                refs.push_back({Kind::SameEvent, 0, pos});
            }
        }
    }

    PositionSet entity_ids;
    // Past a sixteenth of the store the table would take more room than a
    // bit per memory.
    if (entity_rows * 16 >= memories.size()) entity_ids.use_bits(memories.size());
    for (const auto& e : anchor.entities) {
        EntityKey key{e.name, e.kind};
        if (tables.common_entities.contains(key)) continue;
        auto it = tables.entity_members.find(key);
        if (it == tables.entity_members.end()) continue;
        const auto group = static_cast<uint32_t>(out.group_whys_.size());
        out.group_whys_.push_back(fmt::format("{}「{}」（{}）", "共享实体", e.name, memory_types::name_of(e.kind)));
        entity_ids.reserve(it->second.size());
        for (size_t pos : it->second) {
            if (pos >= memories.size() || is_anchor(pos)) continue;
            if (!entity_ids.insert(id_pos(pos))) continue;
            refs.push_back({Kind::SharedEntity, group, pos});
        }
    }

    std::vector<size_t> source_positions;
    for (const auto& sid : anchor.source_ids)
        if (auto p = id_pos_of(sid)) source_positions.push_back(*p);
    std::sort(source_positions.begin(), source_positions.end());
    for (size_t pos : source_positions) refs.push_back({Kind::DerivedFrom, 0, pos});

    if (const auto members = tables.source_members.find(anchor.id); !members.empty()) {
        PositionSet related;
        related.reserve(refs.size() + members.size());
        for (const auto& r : refs) related.insert(id_pos(r.pos));
        for (size_t pos : members) {
            if (pos >= memories.size() || is_anchor(pos)) continue;
            if (!related.insert(id_pos(pos))) continue;
            refs.push_back({Kind::CrystallizedInto, 0, pos});
        }
    }

    const std::span<const AutoPeer> peers = tables.peers_of(anchor.id);
    const size_t peer_count = peers.size();
    if (!peers.empty()) {
        out.anchor_secs_ = created_secs(anchor.created_at).value_or(0);
        for (const AutoPeer& p : peers) {
            const size_t pos = id_pos(p.peer_pos);
            if (same_event_ids.contains(pos)) continue;
            refs.push_back({Kind::SameEventAuto, static_cast<uint32_t>(out.peers_.size()), pos});
            out.peers_.push_back(&p);
        }
    }

    if (!anchor.version_history.empty()) refs.push_back({Kind::EvolvedFrom, 0, anchor_pos.value_or(0)});

    uint64_t artifact_members = 0;
    for (const std::string& tok : extract_artifact_tokens(anchor.content)) {
        uint64_t c = 0, n = 0;
        if (auto s = tables.token_stats.find(tok); s != tables.token_stats.end()) std::tie(c, n) = s->second;
        if (c >= 5 && n > 0 && static_cast<float>(c) / static_cast<float>(n) >= 0.35f) continue;
        auto mt = tables.token_members.find(tok);
        if (mt == tables.token_members.end() || mt->second.size() < 2) continue;
        artifact_members += mt->second.size();
        const auto group = static_cast<uint32_t>(out.group_whys_.size());
        out.group_whys_.push_back(
            fmt::format("{}（系统识别「{}」，库内 {} 条出现过 / 该项目共 {} 条）", "共享具体产物", tok, c, n));
        for (size_t raw : mt->second) {
            if (raw >= memories.size()) continue;
            const size_t pos = id_pos(raw);
            if (is_anchor(pos) || entity_ids.contains(pos)) continue;
            refs.push_back({Kind::SharedArtifact, group, pos});
        }
    }

    out.peer_count_ = peer_count;
    out.artifact_members_ = artifact_members;
    if (timing_line && timing_on()) {
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (secs > 0.02)
            fmt::print(stderr, "[QVZ·计时] associations_in peers={} artifact_members={} out={} 耗时={:.3f}s\n",
                       peer_count, artifact_members, refs.size(), secs);
    }
    return out;
}

RecordRelations relate_record(const MemoryList& memories, const MemoryLookup& lookup, std::string_view anchor_id,
                              const AutoAssocTables& tables) {
    return relate_record_timed(memories, lookup, anchor_id, tables, true);
}

std::string_view RecordRelations::relation(size_t i) const { return kKindNames[static_cast<size_t>(refs_[i].kind)]; }

std::optional<size_t> RecordRelations::preview_position(size_t i) const {
    if (refs_[i].kind == Kind::EvolvedFrom) return std::nullopt;
    return refs_[i].pos;
}

std::string RecordRelations::why(size_t i) const {
    const Ref& r = refs_[i];
    switch (r.kind) {
        case Kind::SameEvent:
            return event_why_;
        case Kind::SharedEntity:
        case Kind::SharedArtifact:
            return group_whys_[r.group];
        case Kind::DerivedFrom:
            return fmt::format("由来源「{}」衍生", related(i).id);
        case Kind::CrystallizedInto:
            return fmt::format("被结晶为合成记忆（该记忆由 {} 条来源融合而成）", related(i).source_ids.size());
        case Kind::SameEventAuto: {
            const AutoPeer& p = *peers_[r.group];
            const int64_t t0 = anchor_secs_;
            const int64_t d = t0 > p.peer_created_secs ? t0 - p.peer_created_secs : p.peer_created_secs - t0;
            const std::string distance = d <= 59 ? fmt::format("相隔 {} 秒", d) : fmt::format("相隔约 {} 分钟", d / 60);
            return fmt::format("{}（{}，{}）", "同期工作记录", p.group_key, distance);
        }
        case Kind::EvolvedFrom: {
            std::vector<std::string> parts;
            for (const auto& v : anchor_->version_history)
                parts.push_back(
                    fmt::format("第 {} 版（{}）", v.version, datetime::format_utc(v.updated_at, "%Y-%m-%d %H:%M")));
            std::sort(parts.begin(), parts.end());
            std::string joined;
            for (size_t k = 0; k < parts.size(); ++k) {
                if (k) joined += "、";
                joined += parts[k];
            }
            return fmt::format("这条记忆被更新过 {} 次：{}", anchor_->version_history.size(), joined);
        }
    }
    return {};
}

std::string RecordRelations::preview(size_t i) const {
    if (refs_[i].kind == Kind::EvolvedFrom) return preview_chars(anchor_->version_history.back().content, 120);
    return preview_chars(related(i).content, 120);
}

RelationRow RecordRelations::row(size_t i) const {
    return RelationRow{memory_id(i), std::string(relation(i)), why(i), preview(i)};
}

void RecordRelations::prefetch_ahead(size_t i) const {
    constexpr size_t kStep = 4;
    const size_t n = refs_.size();
    // Evolved_from rows read the anchor, which is at hand.
    auto slot = [&](size_t k) -> const MemoryPtr* {
        return k < n && refs_[k].kind != Kind::EvolvedFrom ? &(*memories_)[refs_[k].pos] : nullptr;
    };
    if (const MemoryPtr* s = slot(i + 3 * kStep)) prefetch::lines(*s);
    if (const MemoryPtr* s = slot(i + 2 * kStep)) prefetch::lines((*s)->id, (*s)->content);
    if (const MemoryPtr* s = slot(i + kStep)) {
        prefetch::bytes((*s)->id.data());
        prefetch::bytes((*s)->content.data());
        if ((*s)->content.size() > 64) prefetch::bytes((*s)->content.data() + 64);
    }
}

std::vector<RelationRow> RecordRelations::rows() const {
    std::vector<RelationRow> out;
    out.reserve(refs_.size());
    for (size_t i = 0; i < refs_.size(); ++i) {
        prefetch_ahead(i);
        out.push_back(row(i));
    }
    return out;
}

std::vector<RelationRow> derive_record_relations(const MemoryList& memories, const MemoryLookup& lookup,
                                                 std::string_view anchor_id, const AutoAssocTables& tables) {
    const auto started = std::chrono::steady_clock::now();
    const RecordRelations rel = relate_record_timed(memories, lookup, anchor_id, tables, false);
    std::vector<RelationRow> rows = rel.rows();
    if (timing_on()) {
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (secs > 0.02)
            fmt::print(stderr, "[QVZ·计时] associations_in peers={} artifact_members={} out={} 耗时={:.3f}s\n",
                       rel.peer_count(), rel.artifact_members(), rows.size(), secs);
    }
    return rows;
}

std::string_view relation_kind_label(std::string_view kind) {
    static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
        {"same_event", "同一次经历"},       {"same_event_auto", "同期工作记录"}, {"shared_entity", "共享实体"},
        {"shared_artifact", "共享具体产物"}, {"derived_from", "结晶来源"},       {"crystallized_into", "被结晶为"},
        {"evolved_from", "被更新过"},       {"indirect", "间接关联"},           {"cause", "因果"},
        {"temporal", "时序"},               {"constraint", "相错（约束）"},     {"facilitate", "变爻（促成）"},
        {"coordinate", "相综/互卦（协同）"},
    };
    for (const auto& [k, label] : kLabels)
        if (k == kind) return label;
    return "相关联";
}

bool is_logical_relation_kind(std::string_view kind) {
    return kind == "cause" || kind == "temporal" || kind == "constraint" || kind == "facilitate" ||
           kind == "coordinate";
}

bool match_unless_expired(const std::optional<CallerScope>& scope, const Memory& m) {
    return !memory_types::is_expired(m) && memory_scope_matches(m, scope);
}

}  // namespace qvz::memory_store
