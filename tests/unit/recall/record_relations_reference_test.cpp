// The record layer's derivation against a plain reference written straight
// from the rules (ids, ordered maps, a scan of the whole list, every row
// built): on generated stores with shared events, entities (some too common
// to link), artifact tokens, synthesis lineage, edit histories and ids that
// repeat, the derivation gives the same rows for every memory, and rows
// built one by one, out of order, equal the whole list.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/datetime.hpp"
#include "base/text.hpp"
#include "memory_fixtures.hpp"
#include "recall/record_relations.hpp"
#include "store/memory_store.hpp"
#include "test_support.hpp"

using namespace qvz;
using memory_types::EntityKind;
using memory_types::Memory;
namespace ms = qvz::memory_store;

namespace {

// An unset project becomes "_global_", while a project set to an empty string stays "". The two
// are separate projects for the hour buckets and for the token shares, and generated() produces
// both.
std::string project_of(const Memory& m) { return m.project ? *m.project : std::string("_global_"); }

// Going through 128-bit nanoseconds keeps the multiplication from overflowing, and an instant
// whose nanoseconds don't fit in 64 bits has no value at all. The last division truncates towards
// zero: secs -1 with nanos 500'000'000 is -500'000'000 ns and gives 0.
std::optional<int64_t> secs_of(const datetime::DateTime& t) {
    const __int128 ns = static_cast<__int128>(t.secs) * 1'000'000'000 + t.nanos;
    if (ns > INT64_MAX || ns < INT64_MIN) return std::nullopt;
    return static_cast<int64_t>(ns / 1'000'000'000);
}

// Rounds down where C++ division rounds towards zero, so times before the epoch land in the right
// hour: -1 / 3600 is 0 with remainder -1, the signs differ, and the result is -1. b must not be 0.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::string cut(std::string_view s, size_t n) { return std::string(text::take_chars(s, n)); }

// The rules, spelt out with no regard for speed.
std::vector<ms::RelationRow> reference(const ms::MemoryList& list, const std::string& anchor_id) {
    // When ids repeat, the first memory in list order supplies the anchor's event, entities,
    // sources, history and content.
    const Memory* anchor = nullptr;
    for (const auto& m : list)
        if (m->id == anchor_id) {
            anchor = m.get();
            break;
        }
    // The order of the pushes is part of the expected result: event, entities, sources, syntheses,
    // automatic peers, history, artifacts. The sections also feed sets to one another, so they
    // can't be reordered freely.
    std::vector<ms::RelationRow> rows;
    if (!anchor) return rows;
    auto first_with = [&](const std::string& id) -> const Memory* {
        for (const auto& m : list)
            if (m->id == id) return m.get();
        return nullptr;
    };
    const auto common = ms::build_entity_frequency(list);

    std::set<std::string> same_event;
    // The check for a set event_id is needed because two empty optionals compare equal; without
    // it, all memories lacking an event would be related to an anchor that lacks one too.
    if (anchor->event_id)
        for (const auto& m : list)
            if (m->event_id == anchor->event_id && m->id != anchor->id) {
                same_event.insert(m->id);
                rows.push_back({m->id, "same_event", fmt::format("同一次经历（event_id={}）", *anchor->event_id),
                                cut(m->content, 120)});
            }

    // One set serves all entities of the anchor, so a memory sharing two of them gets a single
    // row, naming the one the anchor lists first. The artifact section reads this set again.
    std::set<std::string> entity;
    for (const auto& e : anchor->entities) {
        if (common.contains({e.name, e.kind})) continue;
        for (const auto& m : list) {
            if (m->id == anchor->id) continue;
            const bool names = std::any_of(m->entities.begin(), m->entities.end(),
                                           [&](const auto& x) { return x.name == e.name && x.kind == e.kind; });
            // The short circuit matters: the id is inserted only once the entity has matched,
            // otherwise a memory checked against an earlier entity would count as already listed.
            if (!names || !entity.insert(m->id).second) continue;
            rows.push_back({m->id, "shared_entity",
                            fmt::format("共享实体「{}」（{}）", e.name, memory_types::name_of(e.kind)),
                            cut(m->content, 120)});
        }
    }

    // Positions are collected and sorted so that rows follow list order, not the order of
    // source_ids. An id without a memory adds nothing, and an id listed twice adds two rows:
    // positions 9, 2, 9 become rows for 2, 9, 9.
    std::vector<size_t> sources;
    for (const auto& sid : anchor->source_ids)
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i]->id == sid) {
                sources.push_back(i);
                break;
            }
    std::sort(sources.begin(), sources.end());
    for (size_t i : sources)
        rows.push_back({list[i]->id, "derived_from", fmt::format("由来源「{}」衍生", list[i]->id),
                        cut(list[i]->content, 120)});

    // Starts from the ids in the rows so far, so a synthesis already related by event, entity or
    // source gets no second row here.
    std::set<std::string> related;
    for (const auto& r : rows) related.insert(r.memory_id);
    for (const auto& m : list) {
        const size_t listed = static_cast<size_t>(std::count(m->source_ids.begin(), m->source_ids.end(), anchor->id));
        for (size_t k = 0; k < listed; ++k) {
            if (m->id == anchor->id || !related.insert(m->id).second) continue;
            rows.push_back({m->id, "crystallized_into",
                            fmt::format("被结晶为合成记忆（该记忆由 {} 条来源融合而成）", m->source_ids.size()),
                            cut(m->content, 120)});
        }
    }

    // Automatic peers of every memory carrying the anchor's id, bucket by
    // bucket in (project, hour) order.
    std::map<std::pair<std::string, int64_t>, std::vector<const Memory*>> buckets;
    // The key uses whole hours, not distance: seconds 3599 and 3601 fall into hours 0 and 1 and
    // are never peers. A memory without a usable time joins no bucket.
    for (const auto& m : list)
        if (auto s = secs_of(m->created_at)) buckets[{project_of(*m), floor_div(*s, 3600)}].push_back(m.get());
    // The distance is measured from the first memory with the anchor's id, even if the bucket
    // holds a later memory with that id and another time.
    const int64_t t0 = secs_of(anchor->created_at).value_or(0);
    for (const auto& [key, members] : buckets) {
        if (members.size() < 2) continue;
        int64_t lo = INT64_MAX, hi = INT64_MIN;
        for (const Memory* m : members) {
            lo = std::min(lo, *secs_of(m->created_at));
            hi = std::max(hi, *secs_of(m->created_at));
        }
        // A dense burst gives no peers. The span is divided by the number of members, rounding
        // down: three members over 179 s give 59 and are skipped, over 180 s they give 60 and are
        // kept.
        if ((hi - lo) / static_cast<int64_t>(members.size()) <= 59) continue;
        for (const Memory* a : members) {
            // No break after a match: if two memories in the bucket carry the anchor's id, the
            // other members are listed once for each of them.
            if (a->id != anchor->id) continue;
            for (const Memory* b : members) {
                if (b->id == anchor->id || same_event.contains(b->id)) continue;
                const int64_t sb = *secs_of(b->created_at);
                const int64_t d = t0 > sb ? t0 - sb : sb - t0;
                // Minutes are rounded down, so 59 s is shown in seconds and 119 s as 1 minute.
                const std::string dist = d <= 59 ? fmt::format("相隔 {} 秒", d) : fmt::format("相隔约 {} 分钟", d / 60);
                rows.push_back({b->id, "same_event_auto",
                                fmt::format("同期工作记录（auto:{}-{}，{}）", key.first, key.second, dist),
                                cut(first_with(b->id)->content, 120)});
            }
        }
    }

    if (!anchor->version_history.empty()) {
        std::vector<std::string> parts;
        for (const auto& v : anchor->version_history)
            parts.push_back(fmt::format("第 {} 版（{}）", v.version, datetime::format_utc(v.updated_at, "%Y-%m-%d %H:%M")));
        // This sorts text, not numbers: version 10 comes before version 2, because the strings
        // first differ at "1" and "2".
        std::sort(parts.begin(), parts.end());
        std::string joined;
        for (const auto& p : parts) joined += (joined.empty() ? "" : "、") + p;
        rows.push_back({anchor->id, "evolved_from",
                        fmt::format("这条记忆被更新过 {} 次：{}", anchor->version_history.size(), joined),
                        cut(anchor->version_history.back().content, 120)});
    }

    // Token statistics: per project the distinct holders, the project with
    // the highest share (first in name order on a tie).
    std::map<std::string, uint64_t> project_size;
    std::map<std::pair<std::string, std::string>, std::set<std::string>> holders;
    // Ids per token across all projects, in list order. Comparing with the last id drops a token
    // repeated within one memory, but an id that returns later in the list is entered again and
    // gets its own row.
    std::map<std::string, std::vector<std::string>> members;
    for (const auto& m : list) {
        ++project_size[project_of(*m)];
        for (const auto& t : ms::extract_artifact_tokens(m->content)) {
            holders[{project_of(*m), t}].insert(m->id);
            auto& ids = members[t];
            if (ids.empty() || ids.back() != m->id) ids.push_back(m->id);
        }
    }
    auto ratio = [](uint64_t c, uint64_t n) { return n == 0 ? 0.0f : static_cast<float>(c) / static_cast<float>(n); };
    std::map<std::string, std::pair<uint64_t, uint64_t>> stats;
    // The map runs in project order for a given token, and the strict comparison keeps the earlier
    // project: 2 of 4 followed by 3 of 6 leaves 2 of 4.
    for (const auto& [pt, ids] : holders) {
        const std::pair<uint64_t, uint64_t> here{ids.size(), project_size[pt.first]};
        auto [it, inserted] = stats.try_emplace(pt.second, here);
        if (!inserted && ratio(it->second.first, it->second.second) < ratio(here.first, here.second)) it->second = here;
    }
    for (const auto& t : ms::extract_artifact_tokens(anchor->content)) {
        const auto [c, n] = stats.contains(t) ? stats[t] : std::pair<uint64_t, uint64_t>{0, 0};
        // A token is too common only when both limits are met: 7 holders of 20 is 0.35 and is
        // dropped, while 4 of 4 is still linked because fewer than five ids hold it.
        if (c >= 5 && n > 0 && ratio(c, n) >= 0.35f) continue;
        if (!members.contains(t) || members[t].size() < 2) continue;
        for (const auto& id : members[t]) {
            // Memories linked by an entity are left out, but those linked by event or source are
            // not, and a memory sharing two tokens gets a row for each.
            if (id == anchor->id || entity.contains(id)) continue;
            rows.push_back({id, "shared_artifact",
                            fmt::format("共享具体产物（系统识别「{}」，库内 {} 条出现过 / 该项目共 {} 条）", t, c, n),
                            cut(first_with(id)->content, 120)});
        }
    }
    return rows;
}

ms::MemoryList generated(size_t n, bool repeat_ids, uint64_t seed) {
    std::mt19937_64 rng(seed);
    const std::vector<std::string> files = {"main.rs", "app.py", "Config.TOML", "index.html", "lib.rs"};
    const std::vector<std::string> people = {"Alice", "Bob", "Chen", "Dana"};
    const auto base = *datetime::parse_rfc3339("2024-03-01T10:00:00Z");
    std::vector<Memory> made;
    for (size_t i = 0; i < n; ++i) {
        std::string content = fmt::format("note {} 修改{} and {}", i, files[rng() % files.size()],
                                          rng() % 3 == 0 ? files[rng() % files.size()] : std::string("nothing"));
        if (rng() % 4 == 0) content = std::string(150, 'x') + "长文本" + content;  // previews cut at 120
        // With repeats on, every seventh memory takes another number: i 6 becomes m2 and i 13
        // becomes m4, ids that earlier memories already hold.
        const std::string id = repeat_ids && i % 7 == 6 ? fmt::format("m{}", i / 3) : fmt::format("m{}", i);
        Memory m = test::make_memory(id, content);
        switch (rng() % 4) {
            case 0: break;
            case 1: m.project = ""; break;
            default: m.project = fmt::format("p{}", rng() % 2);
        }
        // Two hours of spread over four project values make about eight buckets of 15 members, or
        // some 240 s per member, well above the 59 s limit, so automatic peers do occur.
        m.created_at = *datetime::add_seconds(base, static_cast<int64_t>(rng() % 7200));
        if (rng() % 3 == 0) m.event_id = fmt::format("e{}", rng() % 6);
        for (size_t k = rng() % 3; k > 0; --k)
            m.entities.push_back({people[rng() % people.size()], rng() % 5 == 0 ? EntityKind::Place : EntityKind::Person});
        // Sources are drawn from numbers below i and may repeat within one memory, which exercises
        // the duplicate handling on both sides of the lineage.
        if (i > 3 && rng() % 6 == 0)
            for (size_t k = 1 + rng() % 3; k > 0; --k) m.source_ids.push_back(fmt::format("m{}", rng() % i));
        // The loop bound is drawn afresh at each check, so the history has at least one version
        // and at most eleven; ten or more bring out the text order of the version list.
        if (rng() % 8 == 0)
            for (uint32_t v = 1; v <= 1 + rng() % 11; ++v)
                m.version_history.push_back(
                    {v, fmt::format("old {}", v), *datetime::add_seconds(base, static_cast<int64_t>(v) * 90), std::nullopt});
        made.push_back(std::move(m));
    }
    ms::MemoryList out;
    for (auto& m : made) out.push_back(std::make_shared<const Memory>(std::move(m)));
    return out;
}

}  // namespace

TEST(RecordRelationsReference, EveryAnchorMatchesTheRules) {
    test::TempDir dir;
    auto store = test::open_store_quietly(dir.path());
    for (const bool repeat_ids : {false, true}) {
        for (uint64_t seed : {1u, 2u, 3u}) {
            const auto list = generated(120, repeat_ids, seed);
            // One store serves all six lists, so the generation moves on before the tables for the
            // next list are built.
            store->cache.generation.fetch_add(1);
            const auto tables = ms::build_auto_association_tables(*store, list);
            std::set<std::string> ids;
            for (const auto& m : list) ids.insert(m->id);
            size_t rows_seen = 0;
            for (const std::string& id : ids) {
                const auto want = reference(list, id);
                const auto got = ms::derive_record_relations(list, tables->lookup, id, *tables);
                // Compares whole rows in order, texts and previews included. Stopping at the first
                // mismatch keeps one wrong rule from filling the log with hundreds of anchors.
                ASSERT_EQ(got, want) << "anchor " << id << " repeat_ids " << repeat_ids << " seed " << seed;
                rows_seen += got.size();
                // Rows built one at a time, last first, are the same rows.
                const auto lazy = ms::relate_record(list, tables->lookup, id, *tables);
                // Must stop the test on a mismatch, since the loop below indexes want by positions
                // of lazy.
                ASSERT_EQ(lazy.size(), want.size());
                for (size_t i = lazy.size(); i-- > 0;) {
                    EXPECT_EQ(lazy.row(i), want[i]);
                    EXPECT_EQ(lazy.memory_id(i), want[i].memory_id);
                    EXPECT_EQ(lazy.relation(i), want[i].relation);
                }
            }
            EXPECT_GT(rows_seen, list.size());  // the fixture does relate memories
        }
    }
}
