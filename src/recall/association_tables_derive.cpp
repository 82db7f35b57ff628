// The association tables of a list worked out from the held tables of the
// list before a write and the records that came and went, instead of a
// build over the whole store.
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
std::optional<ListChange> list_change(const ChunkedMemoryList& old, const MemoryLookup& lookup,
                                      const MemoryList& memories, size_t limit) {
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
// Hands the preview lists of the records the change left alone (the same
// record objects) on to the tables derived, sharing their chunks and
// numbering. The lists of records that went stay in the chunks while the
// line lasts: once they would outweigh the lists still used, the derived
// tables start lists of their own and the old ones go with their tables.
void carry_preview_terms(const AutoAssocTables& from, AutoAssocTables& to, const ListChange& change) {
    using Lists = AutoAssocTables::PreviewLists;
    const std::shared_ptr<Lists> lists = from.previews;
    auto g = sync::mutex_lock_or_recover(lists->lock);
    if (from.preview_terms.empty()) return;
    std::vector<AutoAssocTables::PreviewTerms> slots(change.new_to_old.size());
    size_t live = 0;
    for (size_t q = 0; q < slots.size(); ++q) {
        const uint32_t p = change.new_to_old[q];
        if (p == ListChange::kNone || p >= from.preview_terms.size()) continue;
        slots[q] = from.preview_terms[p];
        if (slots[q].data) live += slots[q].data[0] + 1;
    }
    // Below a few chunks' worth, starting afresh would save nothing.
    constexpr size_t kSlackWords = size_t{1} << 18;
    if (lists->kept_words > 2 * live + kSlackWords || lists->numbers.size() > 2 * live + kSlackWords) return;
    to.previews = lists;
    to.preview_terms = std::move(slots);
}

}  // namespace

std::shared_ptr<AutoAssocTables> derive_association_tables(const AutoAssocTables& from, const MemoryList& memories) {
    using Upkeep = AutoAssocTables::Upkeep;
    if (!from.unique_ids || !from.member_list || !from.group_keys) return nullptr;
    const ChunkedMemoryList& old = from.members();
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
    t->member_list = std::make_shared<const ChunkedMemoryList>(old.following(memories));
    const MemoryList& list = memories;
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
        std::vector<BucketKey> touched, lost;
        for (size_t j = 0; j < removed; ++j)
            if (auto secs = created_secs(gone[j]->created_at)) {
                const BucketKey key{gone_project[j], floor_div(*secs, 3600)};
                auto& members = u.buckets[key].members;
                auto it = std::find(members.begin(), members.end(), gone[j]);
                if (it == members.end()) return nullptr;  // not the list the upkeep follows
                members.erase(it);
                touched.push_back(key);
                lost.push_back(key);
            }
        for (size_t j = 0; j < inserted; ++j)
            if (auto secs = created_secs(came[j]->created_at)) {
                const BucketKey key{came_project[j], floor_div(*secs, 3600)};
                Upkeep::Bucket& bucket = u.buckets[key];
                bucket.members.push_back(came[j]);
                touched.push_back(key);
                bucket.first_secs = std::min(bucket.first_secs, *secs);
                bucket.last_secs = std::max(bucket.last_secs, *secs);
            }
        // A bucket too dense for peers before and after, that only gained
        // members, gives none of them peers: nothing to make again (its
        // members are put back in list order when it is made again).
        auto still_dense = [&](const BucketKey& key) {
            if (std::find(lost.begin(), lost.end(), key) != lost.end()) return false;
            const Upkeep::Bucket& b = u.buckets.find(key)->second;
            if (!b.span_known || b.spread || b.members.size() < 2) return false;
            return (b.last_secs - b.first_secs) / static_cast<int64_t>(b.members.size()) <= 59;
        };
        touched.erase(std::remove_if(touched.begin(), touched.end(), still_dense), touched.end());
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
            int64_t first = members[0].secs, last = first;
            for (const Member& x : members) {
                first = std::min(first, x.secs);
                last = std::max(last, x.secs);
            }
            if (members.size() >= 2) spread = (last - first) / static_cast<int64_t>(members.size()) > 59;
            bucket.span_known = true;
            bucket.spread = spread;
            bucket.first_secs = first;
            bucket.last_secs = last;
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
    carry_preview_terms(from, *t, *change);
    if (timing_on()) {
        // Only the records that came were tokenised for the new tables.
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        fmt::print(stderr, "[QVZ·计时] artifact_tables 库={} 复用={} 重算={} 耗时={:.3f}s 派生\n", m, m - inserted,
                   inserted, secs);
    }
    return t;
}

}  // namespace qvz::memory_store
