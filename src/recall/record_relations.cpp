#include "recall/record_relations.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "base/datetime.hpp"
#include "base/env.hpp"
#include "base/text.hpp"

namespace qvz::memory_store {

namespace {

using memory_types::EntityKind;

std::string project_key(const Memory& m) { return m.project ? *m.project : std::string("_global_"); }

// Seconds since the epoch, when the instant fits a signed 64-bit nanosecond
// count (the range the peer buckets are defined over), up to its very ends.
std::optional<int64_t> created_secs(const datetime::DateTime& t) {
    const __int128 ns = static_cast<__int128>(t.secs) * 1'000'000'000 + t.nanos;
    if (ns > INT64_MAX || ns < INT64_MIN) return std::nullopt;
    return static_cast<int64_t>(ns / 1'000'000'000);
}

// Where a memory's artifact tokens are kept between builds: its content hash
// beside its id, so an edited text misses and is tokenised again.
std::string token_cache_key(const Memory& m) { return fmt::format("{:016x}:{}", text::fnv1a64(m.content), m.id); }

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
    std::map<std::string, uint64_t> project_size;
    std::map<std::pair<std::string, EntityKey>, uint64_t> counts;
    for (const auto& mp : memories) {
        const Memory& m = *mp;
        const std::string project = project_key(m);
        ++project_size[project];
        std::set<EntityKey> seen;
        for (const auto& e : m.entities) {
            EntityKey key{e.name, e.kind};
            if (seen.insert(key).second) ++counts[{project, std::move(key)}];
        }
    }
    std::map<EntityKey, std::pair<uint64_t, uint64_t>> common;
    for (const auto& [pk, c] : counts) {
        const uint64_t n = project_size[pk.first];
        if (c < 5 || n == 0) continue;
        if (static_cast<float>(c) / static_cast<float>(n) < 0.2f) continue;
        auto [it, inserted] = common.try_emplace(pk.second, c, n);
        if (!inserted && it->second.first < c) it->second = {c, n};
    }
    return common;
}

namespace {

std::shared_ptr<AutoAssocTables> build_tables(MemoryStore& store, const MemoryList& memories, uint64_t stamp) {
    auto t = std::make_shared<AutoAssocTables>();
    t->change_stamp = stamp;
    t->members = memories;
    t->lookup = memory_lookup(t->members);
    t->common_entities = build_entity_frequency(memories);
    for (size_t i = 0; i < memories.size(); ++i) {
        const Memory& m = *memories[i];
        for (const auto& e : m.entities) {
            EntityKey key{e.name, e.kind};
            if (t->common_entities.contains(key)) continue;
            t->entity_members[std::move(key)].push_back(i);
        }
        for (const auto& s : m.source_ids) t->source_members[s].push_back(i);
        if (m.event_id) t->event_members[*m.event_id].push_back(i);
    }

    // Same project, same hour: peers only when the bucket's members are
    // spread out enough that they are separate pieces of work.
    std::map<std::pair<std::string, int64_t>, std::vector<std::pair<size_t, int64_t>>> buckets;
    for (size_t i = 0; i < memories.size(); ++i) {
        const Memory& m = *memories[i];
        auto s = created_secs(m.created_at);
        if (!s) continue;
        buckets[{project_key(m), floor_div(*s, 3600)}].emplace_back(i, *s);
    }
    for (const auto& [key, members] : buckets) {
        const size_t n = members.size();
        if (n < 2) continue;
        int64_t lo = members.front().second, hi = lo;
        for (const auto& [pos, s] : members) {
            lo = std::min(lo, s);
            hi = std::max(hi, s);
        }
        if ((hi - lo) / static_cast<int64_t>(n) <= 59) continue;
        const std::string group = fmt::format("auto:{}-{}", key.first, key.second);
        for (const auto& [a, sa] : members) {
            auto& peers = t->auto_peers[memories[a]->id];
            for (const auto& [b, sb] : members) {
                if (memories[b]->id == memories[a]->id) continue;
                peers.push_back(AutoPeer{memories[b]->id, sb, group});
            }
        }
    }

    const auto started = std::chrono::steady_clock::now();
    // Tokenising is the costly step: lists of unchanged texts come from the
    // previous build. Held to the end of the timing line, so a concurrent
    // build waits and then reuses this one's lists.
    auto cache_guard = sync::mutex_lock_or_recover(store.artifact_cache.lock);
    auto& previous = store.artifact_cache.value;
    std::map<std::string, std::vector<std::string>> fresh;
    size_t reused = 0;
    std::map<std::string, uint64_t> project_size;
    std::map<std::pair<std::string, std::string>, std::set<std::string_view>> holders;
    for (const auto& mp : memories) {
        const Memory& m = *mp;
        const std::string project = project_key(m);
        ++project_size[project];
        std::string key = token_cache_key(m);
        const std::vector<std::string>* tokens = nullptr;
        if (auto node = previous.extract(key); !node.empty()) {
            ++reused;
            tokens = &fresh.insert(std::move(node)).position->second;
        } else {
            auto [it, inserted] = fresh.try_emplace(std::move(key));
            if (inserted) it->second = extract_artifact_tokens(m.content);
            tokens = &it->second;
        }
        for (const std::string& tok : *tokens) {
            auto& ids = t->token_members[tok];
            if (ids.empty() || ids.back() != m.id) ids.push_back(m.id);
            holders[{project, tok}].insert(m.id);
        }
    }
    // Holds exactly this list's memories: entries of deleted ones go.
    previous = std::move(fresh);
    for (const auto& [pt, ids] : holders) {
        const uint64_t d = ids.size(), n = project_size[pt.first];
        auto ratio = [](uint64_t c, uint64_t total) {
            return total == 0 ? 0.0f : static_cast<float>(c) / static_cast<float>(total);
        };
        auto [it, inserted] = t->token_stats.try_emplace(pt.second, d, n);
        if (!inserted && ratio(it->second.first, it->second.second) < ratio(d, n)) it->second = {d, n};
    }
    if (timing_on()) {
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        fmt::print(stderr, "[QVZ·计时] artifact_tables 库={} 复用={} 重算={} 耗时={:.3f}s\n", memories.size(), reused,
                   memories.size() - reused, secs);
    }
    return t;
}

}  // namespace

std::shared_ptr<const AutoAssocTables> build_auto_association_tables(MemoryStore& store,
                                                                     const MemoryList& memories) {
    const uint64_t stamp = store.cache.generation.load();
    {
        auto g = sync::mutex_lock_or_recover(store.auto_assoc_tables.lock);
        const auto& held = store.auto_assoc_tables.value;
        // The generation alone does not prove the list is the one the tables
        // were built from (a caller may pass its own list): positions must
        // index the very same records.
        if (held && held->change_stamp == stamp && held->members.size() == memories.size() &&
            std::equal(memories.begin(), memories.end(), held->members.begin(),
                       [](const auto& a, const auto& b) { return a.get() == b.get(); }))
            return held;
    }
    auto built = build_tables(store, memories, stamp);
    std::shared_ptr<const AutoAssocTables> shared = built;
    {
        auto g = sync::mutex_lock_or_recover(store.auto_assoc_tables.lock);
        store.auto_assoc_tables.value = shared;
    }
    return shared;
}

MemoryLookup memory_lookup(const MemoryList& memories) {
    MemoryLookup out;
    out.reserve(memories.size());
    for (const auto& mp : memories) out.try_emplace(mp->id, mp.get());
    return out;
}

std::vector<RelationRow> derive_record_relations(const MemoryList& memories, const MemoryLookup& lookup,
                                                 std::string_view anchor_id, const AutoAssocTables& tables) {
    const auto started = std::chrono::steady_clock::now();
    std::vector<RelationRow> rows;
    auto found = lookup.find(anchor_id);
    if (found == lookup.end()) return rows;
    const Memory& anchor = *found->second;
    auto at = [&](size_t pos) -> const Memory* { return pos < memories.size() ? memories[pos].get() : nullptr; };
    auto preview = [](const Memory& m) { return preview_chars(m.content, 120); };

    std::set<std::string_view> same_event_ids;
    if (anchor.event_id) {
        if (auto it = tables.event_members.find(*anchor.event_id); it != tables.event_members.end()) {
            // One explanation for the whole group, copied into its rows.
            const std::string why = fmt::format("同一次经历（event_id={}）", *anchor.event_id);
            for (size_t pos : it->second) {
                const Memory* m = at(pos);
                if (!m || m->id == anchor.id) continue;
                same_event_ids.insert(m->id);
                rows.push_back({m->id, "same_event", why, preview(*m)});
            }
        }
    }

    std::set<std::string_view> entity_ids;
    for (const auto& e : anchor.entities) {
        EntityKey key{e.name, e.kind};
        if (tables.common_entities.contains(key)) continue;
        auto it = tables.entity_members.find(key);
        if (it == tables.entity_members.end()) continue;
        const std::string why = fmt::format("{}「{}」（{}）", "共享实体", e.name, memory_types::name_of(e.kind));
        for (size_t pos : it->second) {
            const Memory* m = at(pos);
            if (!m || m->id == anchor.id) continue;
            if (!entity_ids.insert(m->id).second) continue;
            rows.push_back({m->id, "shared_entity", why, preview(*m)});
        }
    }

    std::vector<size_t> source_positions;
    for (const auto& sid : anchor.source_ids) {
        for (size_t i = 0; i < memories.size(); ++i) {
            if (memories[i]->id == sid) {
                source_positions.push_back(i);
                break;
            }
        }
    }
    std::sort(source_positions.begin(), source_positions.end());
    for (size_t pos : source_positions) {
        const Memory& m = *memories[pos];
        rows.push_back({m.id, "derived_from", fmt::format("由来源「{}」衍生", m.id), preview(m)});
    }

    if (auto it = tables.source_members.find(anchor.id); it != tables.source_members.end()) {
        std::set<std::string> related;
        for (const auto& r : rows) related.insert(r.memory_id);
        for (size_t pos : it->second) {
            const Memory* m = at(pos);
            if (!m || m->id == anchor.id || related.contains(m->id)) continue;
            related.insert(m->id);
            rows.push_back({m->id, "crystallized_into",
                            fmt::format("被结晶为合成记忆（该记忆由 {} 条来源融合而成）", m->source_ids.size()),
                            preview(*m)});
        }
    }

    size_t peer_count = 0;
    if (auto it = tables.auto_peers.find(anchor.id); it != tables.auto_peers.end()) {
        peer_count = it->second.size();
        const int64_t t0 = created_secs(anchor.created_at).value_or(0);
        for (const AutoPeer& p : it->second) {
            if (same_event_ids.contains(p.peer_id)) continue;
            auto pm = lookup.find(p.peer_id);
            if (pm == lookup.end()) continue;
            const int64_t d = t0 > p.peer_created_secs ? t0 - p.peer_created_secs : p.peer_created_secs - t0;
            const std::string distance = d <= 59 ? fmt::format("相隔 {} 秒", d) : fmt::format("相隔约 {} 分钟", d / 60);
            rows.push_back({p.peer_id, "same_event_auto",
                            fmt::format("{}（{}，{}）", "同期工作记录", p.group_key, distance),
                            preview(*pm->second)});
        }
    }

    if (!anchor.version_history.empty()) {
        std::vector<std::string> parts;
        for (const auto& v : anchor.version_history)
            parts.push_back(fmt::format("第 {} 版（{}）", v.version, datetime::format_utc(v.updated_at, "%Y-%m-%d %H:%M")));
        std::sort(parts.begin(), parts.end());
        std::string joined;
        for (size_t i = 0; i < parts.size(); ++i) {
            if (i) joined += "、";
            joined += parts[i];
        }
        rows.push_back({anchor.id, "evolved_from",
                        fmt::format("这条记忆被更新过 {} 次：{}", anchor.version_history.size(), joined),
                        preview_chars(anchor.version_history.back().content, 120)});
    }

    uint64_t artifact_members = 0;
    for (const std::string& tok : extract_artifact_tokens(anchor.content)) {
        uint64_t c = 0, n = 0;
        if (auto s = tables.token_stats.find(tok); s != tables.token_stats.end()) std::tie(c, n) = s->second;
        if (c >= 5 && n > 0 && static_cast<float>(c) / static_cast<float>(n) >= 0.35f) continue;
        auto mt = tables.token_members.find(tok);
        if (mt == tables.token_members.end() || mt->second.size() < 2) continue;
        artifact_members += mt->second.size();
        const std::string why =
            fmt::format("{}（系统识别「{}」，库内 {} 条出现过 / 该项目共 {} 条）", "共享具体产物", tok, c, n);
        for (const std::string& id : mt->second) {
            if (id == anchor.id || entity_ids.contains(id)) continue;
            auto pm = lookup.find(id);
            if (pm == lookup.end()) continue;
            rows.push_back({id, "shared_artifact", why, preview(*pm->second)});
        }
    }

    if (timing_on()) {
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (secs > 0.02)
            fmt::print(stderr, "[QVZ·计时] associations_in peers={} artifact_members={} out={} 耗时={:.3f}s\n",
                       peer_count, artifact_members, rows.size(), secs);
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
