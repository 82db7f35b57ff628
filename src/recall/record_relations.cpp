#include "recall/record_relations.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/datetime.hpp"
#include "base/env.hpp"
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

std::map<EntityKey, std::pair<uint64_t, uint64_t>> build_entity_frequency(const MemoryList& memories) {
    // Projects as small numbers and entities as views of the records: one
    // pass that allocates per distinct entity, not per memory.
    StringMap<uint32_t> project_index;
    std::vector<std::string_view> project_names;
    std::vector<uint64_t> project_size;
    struct Counted {
        uint32_t project;
        std::string_view name;
        memory_types::EntityKind kind;
        bool operator==(const Counted&) const = default;
    };
    struct CountedHash {
        size_t operator()(const Counted& c) const noexcept {
            return std::hash<std::string_view>{}(c.name) ^ (static_cast<size_t>(c.project) << 8) ^
                   static_cast<size_t>(c.kind);
        }
    };
    std::unordered_map<Counted, uint64_t, CountedHash> counts;
    for (const auto& mp : memories) {
        const Memory& m = *mp;
        const std::string_view name = m.project ? std::string_view(*m.project) : std::string_view("_global_");
        auto [it, inserted] = project_index.try_emplace(std::string(name), static_cast<uint32_t>(project_names.size()));
        if (inserted) {
            project_names.push_back(it->first);
            project_size.push_back(0);
        }
        const uint32_t project = it->second;
        ++project_size[project];
        for (size_t k = 0; k < m.entities.size(); ++k) {
            const auto& e = m.entities[k];
            // A repeat inside one memory counts once.
            bool repeat = false;
            for (size_t j = 0; j < k && !repeat; ++j)
                repeat = m.entities[j].name == e.name && m.entities[j].kind == e.kind;
            if (!repeat) ++counts[Counted{project, e.name, e.kind}];
        }
    }
    // Met in (project, name, kind) order, so that of equal counts the
    // project first in name order stays.
    std::vector<std::pair<Counted, uint64_t>> qualified;
    for (const auto& [key, c] : counts) {
        const uint64_t n = project_size[key.project];
        if (c < 5 || n == 0) continue;
        if (static_cast<float>(c) / static_cast<float>(n) < 0.2f) continue;
        qualified.emplace_back(key, c);
    }
    std::sort(qualified.begin(), qualified.end(), [&](const auto& a, const auto& b) {
        const std::string_view pa = project_names[a.first.project], pb = project_names[b.first.project];
        if (pa != pb) return pa < pb;
        if (a.first.name != b.first.name) return a.first.name < b.first.name;
        return a.first.kind < b.first.kind;
    });
    std::map<EntityKey, std::pair<uint64_t, uint64_t>> common;
    for (const auto& [key, c] : qualified) {
        const uint64_t n = project_size[key.project];
        auto [it, inserted] = common.try_emplace(EntityKey{std::string(key.name), key.kind}, c, n);
        if (!inserted && it->second.first < c) it->second = {c, n};
    }
    return common;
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

// One token's holders by project, for its widest-spread statistics.
struct TokenHolders {
    std::vector<std::pair<uint32_t, uint64_t>> per_project;  // (project, memories)
};

std::shared_ptr<AutoAssocTables> build_tables(MemoryStore& store, const MemoryList& memories, uint64_t stamp) {
    auto t = std::make_shared<AutoAssocTables>();
    t->change_stamp = stamp;
    t->members = memories;
    t->lookup = MemoryLookup(t->members);
    t->unique_ids = t->lookup.size() == memories.size();
    t->preview_terms.resize(memories.size());
    t->common_entities = build_entity_frequency(memories);
    t->never_expires.resize(memories.size());
    for (size_t i = 0; i < memories.size(); ++i) {
        const Memory& m = *memories[i];
        t->never_expires[i] = !m.ttl_days || *m.ttl_days == 0;
        for (const auto& e : m.entities) {
            EntityKey key{e.name, e.kind};
            if (t->common_entities.contains(key)) continue;
            t->entity_members[std::move(key)].push_back(i);
        }
        for (const auto& s : m.source_ids) t->source_members[s].push_back(i);
        if (m.event_id) t->event_members[*m.event_id].push_back(i);
    }

    ProjectIds projects;
    std::vector<uint32_t> project_of(memories.size());
    for (size_t i = 0; i < memories.size(); ++i) project_of[i] = projects.of(*memories[i]);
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
    // spread out enough that they are separate pieces of work. Buckets are
    // runs of one sorted array (members in list order inside each).
    struct Timed {
        uint32_t rank;
        int64_t hour;
        size_t pos;
        int64_t secs;
    };
    std::vector<Timed> timed;
    timed.reserve(memories.size());
    for (size_t i = 0; i < memories.size(); ++i)
        if (auto s = created_secs(memories[i]->created_at))
            timed.push_back({rank[project_of[i]], floor_div(*s, 3600), i, *s});
    std::sort(timed.begin(), timed.end(), [](const Timed& a, const Timed& b) {
        if (a.rank != b.rank) return a.rank < b.rank;
        if (a.hour != b.hour) return a.hour < b.hour;
        return a.pos < b.pos;
    });
    // (lookup entry of the member's id, peer), in bucket order.
    std::vector<std::pair<uint32_t, AutoPeer>> found;
    for (size_t lo = 0; lo < timed.size();) {
        size_t hi = lo + 1;
        while (hi < timed.size() && timed[hi].rank == timed[lo].rank && timed[hi].hour == timed[lo].hour) ++hi;
        const size_t n = hi - lo;
        if (n >= 2) {
            int64_t first = timed[lo].secs, last = first;
            for (size_t k = lo; k < hi; ++k) {
                first = std::min(first, timed[k].secs);
                last = std::max(last, timed[k].secs);
            }
            if ((last - first) / static_cast<int64_t>(n) > 59) {
                const size_t project = project_of[timed[lo].pos];
                const std::string& group =
                    t->group_keys.emplace_back(fmt::format("auto:{}-{}", projects.names[project], timed[lo].hour));
                for (size_t a = lo; a < hi; ++a) {
                    const Memory& ma = *memories[timed[a].pos];
                    const auto entry = static_cast<uint32_t>(t->lookup.index_of(t->lookup.find(ma.id)));
                    for (size_t b = lo; b < hi; ++b) {
                        const Memory& mb = *memories[timed[b].pos];
                        if (mb.id == ma.id) continue;
                        found.emplace_back(entry, AutoPeer{mb.id, timed[b].secs, group, timed[b].pos});
                    }
                }
            }
        }
        lo = hi;
    }
    // Grouped by id, keeping the bucket order inside each id.
    t->peer_start.assign(t->lookup.size() + 1, 0);
    for (const auto& f : found) ++t->peer_start[f.first + 1];
    for (size_t k = 1; k < t->peer_start.size(); ++k) t->peer_start[k] += t->peer_start[k - 1];
    t->peer_list.resize(found.size());
    {
        std::vector<uint32_t> next(t->peer_start.begin(), t->peer_start.end() - 1);
        for (auto& f : found) t->peer_list[next[f.first]++] = f.second;
    }

    const auto started = std::chrono::steady_clock::now();
    // Tokenising is the costly step: lists of unchanged texts come from the
    // previous build, found at the same position or else by id. Held to the
    // end of the timing line, so a concurrent build waits and then reuses
    // this one's lists.
    auto cache_guard = sync::mutex_lock_or_recover(store.artifact_cache.lock);
    std::vector<ArtifactTokenEntry>& previous = store.artifact_cache.value.entries;
    std::vector<ArtifactTokenEntry> fresh(memories.size());
    std::vector<bool> consumed(previous.size(), false);
    std::optional<std::unordered_multimap<std::string_view, size_t>> previous_by_id;
    size_t reused = 0;
    std::vector<uint64_t> project_size(projects.names.size(), 0);
    StringMap<TokenHolders> holders;
    // Distinct ids per (project, token) when an id repeats in the list.
    std::map<std::pair<uint32_t, std::string>, std::set<std::string_view>> repeated_holders;
    for (size_t i = 0; i < memories.size(); ++i) {
        const Memory& m = *memories[i];
        const uint32_t project = project_of[i];
        ++project_size[project];
        ArtifactTokenEntry& entry = fresh[i];
        entry.id = m.id;
        entry.content_hash = text::fnv1a64(m.content);
        auto matches = [&](size_t j) {
            return !consumed[j] && previous[j].id == m.id && previous[j].content_hash == entry.content_hash &&
                   previous[j].tokens;
        };
        std::optional<size_t> hit;
        if (i < previous.size() && matches(i)) {
            hit = i;
        } else if (!previous.empty()) {
            if (!previous_by_id) {
                previous_by_id.emplace();
                previous_by_id->reserve(previous.size());
                for (size_t j = 0; j < previous.size(); ++j) previous_by_id->emplace(previous[j].id, j);
            }
            auto [from, to] = previous_by_id->equal_range(m.id);
            for (; from != to && !hit; ++from)
                if (matches(from->second)) hit = from->second;
        }
        if (hit) {
            consumed[*hit] = true;
            entry.tokens = previous[*hit].tokens;
            ++reused;
        } else {
            entry.tokens = std::make_shared<const std::vector<std::string>>(extract_artifact_tokens(m.content));
        }
        for (const std::string& tok : *entry.tokens) {
            auto& positions = t->token_members[tok];
            if (positions.empty() || memories[positions.back()]->id != m.id) positions.push_back(i);
            if (t->unique_ids) {
                auto& per = holders[tok].per_project;
                auto p = std::find_if(per.begin(), per.end(), [&](const auto& e) { return e.first == project; });
                if (p == per.end())
                    per.emplace_back(project, 1);
                else
                    ++p->second;
            } else {
                repeated_holders[{project, tok}].insert(m.id);
            }
        }
    }
    // Holds exactly this list's memories: lists of deleted ones go.
    previous_by_id.reset();
    previous = std::move(fresh);
    for (const auto& [pt, ids] : repeated_holders) {
        auto& per = holders[pt.second].per_project;
        per.emplace_back(pt.first, ids.size());
    }
    auto ratio = [](uint64_t c, uint64_t total) {
        return total == 0 ? 0.0f : static_cast<float>(c) / static_cast<float>(total);
    };
    t->token_stats.reserve(holders.size());
    for (auto& [tok, h] : holders) {
        // Projects in name order, the first of equal ratios kept.
        std::sort(h.per_project.begin(), h.per_project.end(),
                  [&](const auto& a, const auto& b) { return rank[a.first] < rank[b.first]; });
        std::pair<uint64_t, uint64_t> best{h.per_project.front().second, project_size[h.per_project.front().first]};
        for (const auto& [project, d] : h.per_project) {
            const uint64_t n = project_size[project];
            if (ratio(best.first, best.second) < ratio(d, n)) best = {d, n};
        }
        t->token_stats.try_emplace(tok, best);
    }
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
    if (held && held->change_stamp == stamp && held->members.size() == memories.size() &&
        std::equal(memories.begin(), memories.end(), held->members.begin(),
                   [](const auto& a, const auto& b) { return a.get() == b.get(); }))
        return held;
    return nullptr;
}

std::shared_ptr<const AutoAssocTables> build_auto_association_tables(MemoryStore& store,
                                                                     const MemoryList& memories) {
    const uint64_t stamp = store.cache.generation.load();
    if (auto held = held_association_tables(store, memories); held && held->change_stamp == stamp) return held;
    auto built = build_tables(store, memories, stamp);
    std::shared_ptr<const AutoAssocTables> shared = built;
    {
        auto g = sync::mutex_lock_or_recover(store.auto_assoc_tables.lock);
        store.auto_assoc_tables.value = shared;
    }
    return shared;
}

MemoryLookup::MemoryLookup(const MemoryList& memories) {
    size_t cap = 16;
    while (cap < memories.size() * 2) cap <<= 1;
    slots_.assign(cap, 0);
    mask_ = cap - 1;
    entries_.reserve(memories.size());
    for (size_t i = 0; i < memories.size(); ++i) {
        const std::string_view id = memories[i]->id;
        size_t s = std::hash<std::string_view>{}(id) & mask_;
        bool present = false;
        while (slots_[s] != 0) {
            if (entries_[slots_[s] - 1].first == id) {
                present = true;
                break;
            }
            s = (s + 1) & mask_;
        }
        if (present) continue;
        entries_.push_back(Entry{id, memories[i].get(), i});
        slots_[s] = static_cast<uint32_t>(entries_.size());
    }
}

const MemoryLookup::Entry* MemoryLookup::find(std::string_view id) const {
    if (slots_.empty()) return end();
    for (size_t s = std::hash<std::string_view>{}(id) & mask_; slots_[s] != 0; s = (s + 1) & mask_)
        if (entries_[slots_[s] - 1].first == id) return &entries_[slots_[s] - 1];
    return end();
}

MemoryLookup memory_lookup(const MemoryList& memories) { return MemoryLookup(memories); }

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
// one entry).
class PositionSet {
public:
    bool contains(size_t p) const { return set_.contains(p); }
    bool insert(size_t p) { return set_.insert(p).second; }
    void reserve(size_t n) { set_.reserve(n); }

private:
    std::unordered_set<size_t> set_;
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

    PositionSet same_event_ids;
    if (anchor.event_id) {
        if (auto it = tables.event_members.find(*anchor.event_id); it != tables.event_members.end()) {
            out.event_why_ = fmt::format("同一次经历（event_id={}）", *anchor.event_id);
            for (size_t pos : it->second) {
                if (pos >= memories.size() || is_anchor(pos)) continue;
                same_event_ids.insert(id_pos(pos));
                refs.push_back({Kind::SameEvent, 0, pos});
            }
        }
    }

    PositionSet entity_ids;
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

    if (auto it = tables.source_members.find(anchor.id); it != tables.source_members.end()) {
        PositionSet related;
        related.reserve(refs.size() + it->second.size());
        for (const auto& r : refs) related.insert(id_pos(r.pos));
        for (size_t pos : it->second) {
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

const Memory& RecordRelations::related(size_t i) const {
    if (refs_[i].kind == Kind::EvolvedFrom) return *anchor_;
    return *(*memories_)[refs_[i].pos];
}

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

std::vector<RelationRow> RecordRelations::rows() const {
    std::vector<RelationRow> out;
    out.reserve(refs_.size());
    for (size_t i = 0; i < refs_.size(); ++i) out.push_back(row(i));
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
