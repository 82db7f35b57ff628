// The association tables of a changed list worked out from those of the list
// before it equal a build of the whole changed list, field by field, after
// every change of a long random run: records appended one or several at a
// time, removed at the front, middle and end, replaced in place (same id or
// another), several such changes at once (the writes of several clients
// between two reads), ids that repeat, memories without a time, projects whose
// entities cross the common threshold and tokens whose ratios cross theirs,
// same-hour buckets becoming spread out and ceasing to be. A derivation that
// declines (too large, an id repeated, an entity starting or stopping to be
// common) leaves the build to the caller, as the store does.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/datetime.hpp"
#include "memory_fixtures.hpp"
#include "recall/recall_associations.hpp"
#include "recall/record_relations.hpp"
#include "store/memory_store.hpp"
#include "test_support.hpp"

using namespace qvz;
using memory_types::EntityKind;
using memory_types::Memory;
namespace ms = qvz::memory_store;

namespace {

using Runs = std::map<std::string, std::vector<uint32_t>>;

Runs runs_of(const ms::KeyedPositions& k) {
    Runs out;
    for (size_t i = 0; i < k.size(); ++i) {
        const auto at = k.at(i);
        EXPECT_TRUE(out.emplace(std::string(k.key(i)), std::vector<uint32_t>(at.begin(), at.end())).second)
            << "key twice: " << k.key(i);
        const auto found = k.find(k.key(i));
        EXPECT_TRUE(std::equal(found.begin(), found.end(), at.begin(), at.end())) << "not found: " << k.key(i);
    }
    return out;
}

Runs runs_of(const std::vector<ms::AutoAssocTables::PositionGroup>& groups) {
    Runs out;
    for (const auto& g : groups)
        EXPECT_TRUE(out.emplace(std::string(g.key), std::vector<uint32_t>(g.positions.begin(), g.positions.end())).second)
            << "group twice: " << g.key;
    return out;
}

// Whether `v` views a text of a record of `list` (not a copy, and not a
// record the list no longer holds).
bool views_a_record(std::string_view v, const ms::MemoryList& list) {
    for (const auto& r : list) {
        if (v.data() == r->id.data()) return true;
        if (r->event_id && v.data() == r->event_id->data()) return true;
        for (const auto& s : r->source_ids)
            if (v.data() == s.data()) return true;
        for (const auto& e : r->entities)
            if (v.data() == e.name.data()) return true;
    }
    return false;
}

void expect_same_tables(const ms::AutoAssocTables& got, const ms::AutoAssocTables& want, const ms::MemoryList& list) {
    ASSERT_EQ(got.members().size(), list.size());
    for (size_t i = 0; i < list.size(); ++i) ASSERT_EQ(got.members()[i].get(), list[i].get()) << i;
    EXPECT_EQ(got.unique_ids, want.unique_ids);
    ASSERT_EQ(got.lookup.size(), want.lookup.size());
    for (size_t k = 0; k < want.lookup.size(); ++k) {
        EXPECT_EQ(got.lookup.entry(k).second, want.lookup.entry(k).second) << k;
        EXPECT_EQ(got.lookup.entry(k).pos, want.lookup.entry(k).pos) << k;
        EXPECT_EQ(got.lookup.entry_at(k), want.lookup.entry_at(k)) << k;
    }
    for (const auto& r : list) {
        const auto* g = got.lookup.find(r->id);
        const auto* w = want.lookup.find(r->id);
        ASSERT_NE(g, got.lookup.end()) << r->id;
        EXPECT_EQ(g->pos, w->pos) << r->id;
    }
    EXPECT_FALSE(got.lookup.contains("no such id"));
    EXPECT_EQ(got.never_expires, want.never_expires);
    EXPECT_EQ(got.plain_type, want.plain_type);
    EXPECT_EQ(got.common_entities, want.common_entities);
    EXPECT_EQ(got.entity_members, want.entity_members);
    EXPECT_EQ(runs_of(got.event_members), runs_of(want.event_members));
    EXPECT_EQ(runs_of(got.source_members), runs_of(want.source_members));
    EXPECT_EQ(runs_of(got.shared_events), runs_of(want.shared_events));
    EXPECT_EQ(runs_of(got.shared_names), runs_of(want.shared_names));
    for (size_t k = 0; k < got.event_members.size(); ++k) EXPECT_TRUE(views_a_record(got.event_members.key(k), list));
    for (size_t k = 0; k < got.source_members.size(); ++k) EXPECT_TRUE(views_a_record(got.source_members.key(k), list));
    for (const auto& g : got.shared_names) EXPECT_TRUE(views_a_record(g.key, list)) << g.key;
    EXPECT_EQ(got.peer_start, want.peer_start);
    ASSERT_EQ(got.peer_list.size(), want.peer_list.size());
    std::set<const char*> group_texts;
    for (const auto& s : *got.group_keys) group_texts.insert(s.data());
    for (size_t k = 0; k < want.peer_list.size(); ++k) {
        const ms::AutoPeer &g = got.peer_list[k], &w = want.peer_list[k];
        EXPECT_EQ(g.peer_id, w.peer_id) << k;
        EXPECT_EQ(g.peer_id.data(), list[g.peer_pos]->id.data()) << k;
        EXPECT_EQ(g.peer_created_secs, w.peer_created_secs) << k;
        EXPECT_EQ(g.group_key, w.group_key) << k;
        EXPECT_TRUE(group_texts.contains(g.group_key.data())) << k;
        EXPECT_EQ(g.peer_pos, w.peer_pos) << k;
    }
    EXPECT_EQ(got.token_members, want.token_members);
    EXPECT_EQ(got.token_stats, want.token_stats);
}

// A small world in which thresholds are crossed often: two projects and the
// global one, few people and files, times within a few hours, some within
// one minute (buckets too dense to link) and some beyond what a bucket can
// place.
class World {
public:
    explicit World(uint64_t seed) : rng_(seed) {}

    ms::MemoryPtr make(std::string id) {
        static const std::vector<std::string> files = {"main.rs", "app.py", "Config.TOML", "index.html", "lib.rs",
                                                       "util.go"};
        static const std::vector<std::string> people = {"Alice", "Bob", "Chen", "Dana", "Eve"};
        std::string content = fmt::format("note {} 修改{} and {}", id, pick(files),
                                          rng_() % 3 == 0 ? pick(files) : std::string("nothing"));
        Memory m = test::make_memory(std::move(id), std::move(content));
        switch (rng_() % 5) {
            case 0: break;
            case 1: m.project = ""; break;
            case 2: m.project = "p0"; break;
            default: m.project = fmt::format("p{}", 1 + rng_() % 2);
        }
        const auto base = *datetime::parse_rfc3339("2024-03-01T10:00:00Z");
        const int64_t hour = static_cast<int64_t>(rng_() % 3) * 3600;
        const int64_t within = rng_() % 3 == 0 ? static_cast<int64_t>(rng_() % 50) : static_cast<int64_t>(rng_() % 3600);
        m.created_at = *datetime::add_seconds(base, hour + within);
        if (rng_() % 17 == 0) m.created_at = datetime::DateTime{40'000'000'000, 0};  // beyond the buckets
        if (rng_() % 3 == 0) m.event_id = fmt::format("e{}", rng_() % 5);
        for (size_t k = rng_() % 4; k > 0; --k)
            m.entities.push_back({pick(people), rng_() % 4 == 0 ? EntityKind::Place : EntityKind::Person});
        if (rng_() % 5 == 0)
            for (size_t k = 1 + rng_() % 2; k > 0; --k) m.source_ids.push_back(fmt::format("m{}", rng_() % (next_ + 1)));
        if (rng_() % 6 == 0) m.ttl_days = static_cast<uint32_t>(rng_() % 3);
        if (rng_() % 7 == 0) m.memory_type = memory_types::MemoryType::Synthesis;
        return std::make_shared<const Memory>(std::move(m));
    }
    ms::MemoryPtr fresh() { return make(fmt::format("m{}", next_++)); }

    template <class T>
    const T& pick(const std::vector<T>& v) {
        return v[rng_() % v.size()];
    }
    size_t below(size_t n) { return n == 0 ? 0 : rng_() % n; }

private:
    std::mt19937_64 rng_;
    size_t next_ = 0;
};

// One change as a write makes it, named for the failure message.
std::string change(World& w, ms::MemoryList& list) {
    const size_t n = list.size();
    const auto at = [&](size_t k) { return list.begin() + static_cast<std::ptrdiff_t>(k); };
    switch (w.below(n < 30 ? 3 : 13)) {
        case 0:
        case 1:
            list.push_back(w.fresh());
            return "append one";
        case 2:
            for (size_t k = 2 + w.below(3); k > 0; --k) list.push_back(w.fresh());
            return "append several";
        case 3:
            list.erase(list.begin());
            return "remove first";
        case 4:
            list.pop_back();
            return "remove last";
        case 5:
        case 6:
            list.erase(at(w.below(n)));
            return "remove one";
        case 7: {
            const size_t k = w.below(n);
            list[k] = w.make(list[k]->id);
            return "replace in place";
        }
        case 8: {
            const size_t k = w.below(n - 2);
            list.erase(at(k), at(k + 2));
            list.insert(at(k), w.fresh());
            return "two replaced by a new one";
        }
        case 9:
            // Writes of several clients between two reads.
            list.erase(at(w.below(n / 2)));
            list.push_back(w.fresh());
            return "remove one, append one";
        case 10: {
            const size_t k = n / 2 + w.below(n / 2);
            list[k] = w.make(list[k]->id);
            list.erase(at(w.below(n / 3)));
            list.erase(list.begin());
            for (size_t c = 1 + w.below(2); c > 0; --c) list.push_back(w.fresh());
            return "replace, remove two, append";
        }
        case 11:
            if (w.below(4) == 0) {
                list.push_back(w.make(list[w.below(n)]->id));
                return "repeated id";
            }
            return "no change";
        default: {
            // Undo repeats, so that the run goes on deriving.
            std::set<std::string> seen;
            for (size_t k = 0; k < list.size(); ++k)
                if (!seen.insert(list[k]->id).second) {
                    list.erase(at(k));
                    return "repeat removed";
                }
            list.push_back(w.fresh());
            return "append one";
        }
    }
}

// Keeps the preview lists of some members, as recalls' expansions do.
void fill_previews(const ms::AutoAssocTables& t, World& w) {
    auto g = sync::mutex_lock_or_recover(t.previews->lock);
    t.make_preview_slots();
    for (size_t p = 0; p < t.members().size(); ++p)
        if (!t.preview_terms[p].data && w.below(2) == 0)
            t.preview_terms[p] =
                t.keep_preview_terms(ms::content_term_hashes(ms::preview_chars(t.members()[p]->content, 120)));
}

// Every list the tables hold is their numbering of their own member's
// preview terms; returns how many they hold.
size_t expect_previews_of_members(const ms::AutoAssocTables& t) {
    auto g = sync::mutex_lock_or_recover(t.previews->lock);
    size_t held = 0;
    for (size_t p = 0; p < t.preview_terms.size(); ++p) {
        if (!t.preview_terms[p].data) continue;
        ++held;
        const auto hashes = ms::content_term_hashes(ms::preview_chars(t.members()[p]->content, 120));
        std::vector<uint32_t> want;
        for (const uint64_t h : hashes) want.push_back(t.previews->numbers.find(h));
        const auto got = t.preview_terms[p].terms();
        EXPECT_EQ(std::vector<uint32_t>(got.begin(), got.end()), want) << "position " << p;
    }
    return held;
}

}  // namespace

TEST(AssociationTablesDerivation, EveryChangeEqualsAWholeBuild) {
    test::TempDir dir;
    auto store = test::open_store_quietly(dir.path());
    size_t derived = 0, steps = 0, previews_carried = 0;
    std::map<std::string, size_t> derived_by_change;
    for (const uint64_t seed : {1u, 2u, 3u, 4u}) {
        World w(seed);
        ms::MemoryList list;
        for (int i = 0; i < 40; ++i) list.push_back(w.fresh());
        std::shared_ptr<const ms::AutoAssocTables> tables = ms::build_association_tables(*store, list);
        for (int step = 0; step < 700; ++step, ++steps) {
            ms::MemoryList next = list;
            const std::string what = change(w, next);
            // Keep the store between about 30 and 90 memories.
            if (next.size() > 90) next.erase(next.begin(), next.begin() + 3);
            if (step % 3 == 0) fill_previews(*tables, w);
            auto got = ms::derive_association_tables(*tables, next);
            const auto want = ms::build_association_tables(*store, next);
            SCOPED_TRACE(fmt::format("seed {} step {} change {}", seed, step, what));
            if (got) {
                ++derived;
                ++derived_by_change[what];
                expect_same_tables(*got, *want, next);
                // The preview lists of the records left alone come along.
                previews_carried += expect_previews_of_members(*got);
                // A derivation hands on what it needs to the tables it makes.
                EXPECT_EQ(ms::derive_association_tables(*tables, next), nullptr);
                if (step % 25 == 0) {
                    for (const auto& r : next) {
                        ASSERT_EQ(ms::derive_record_relations(next, got->lookup, r->id, *got),
                                  ms::derive_record_relations(next, want->lookup, r->id, *want))
                            << r->id;
                    }
                }
                tables = std::move(got);
            } else {
                tables = want;
            }
            // Records that went are freed once no tables hold them.
            list = std::move(next);
            if (HasFatalFailure() || testing::Test::HasFailure()) return;
        }
    }
    for (const char* what : {"append one", "append several", "remove first", "remove last", "remove one",
                             "replace in place", "two replaced by a new one", "no change", "remove one, append one",
                             "replace, remove two, append"})
        EXPECT_GT(derived_by_change[what], 0u) << what;
    EXPECT_EQ(derived_by_change["repeated id"], 0u);
    EXPECT_GT(derived * 2, steps);
    EXPECT_GT(previews_carried, steps);
}

// A burst of writes fills one same-hour bucket with many memories too close
// together to be peers; the bucket is grown as they come, and a late member
// that spreads it out, or a removal from it, still makes it again.
TEST(AssociationTablesDerivation, BurstIntoOneBucketEqualsAWholeBuild) {
    test::TempDir dir;
    auto store = test::open_store_quietly(dir.path());
    const auto base = *datetime::parse_rfc3339("2024-03-01T10:00:00Z");
    auto at_second = [&](size_t n, int64_t secs) {
        Memory m = test::make_memory(fmt::format("b{}", n), fmt::format("burst note {}", n));
        m.project = "p0";
        m.created_at = *datetime::add_seconds(base, secs);
        return std::make_shared<const Memory>(std::move(m));
    };
    ms::MemoryList list;
    for (size_t i = 0; i < 3; ++i) list.push_back(at_second(i, static_cast<int64_t>(i) * 1200));  // spread: peers
    // Earlier hours, so that a write of a few memories is a small change.
    for (size_t i = 3; i < 40; ++i) list.push_back(at_second(i, -3600 * static_cast<int64_t>(1 + i % 5)));
    std::shared_ptr<const ms::AutoAssocTables> tables = ms::build_association_tables(*store, list);
    size_t n = list.size();
    for (int step = 0; step < 120; ++step) {
        ms::MemoryList next = list;
        std::string what = "burst";
        if (step == 60) {
            next.erase(next.begin() + 45);  // one of the burst
            what = "removal";
        } else if (step == 119) {
            // Far enough from the rest for the bucket to count as spread
            // only when it is small; it is not, so it stays dense.
            next.push_back(at_second(n++, 3599));
            what = "late";
        } else {
            for (int k = 0; k < 1 + step % 3; ++k) next.push_back(at_second(n++, 1 + step % 30));
        }
        SCOPED_TRACE(fmt::format("step {} {}", step, what));
        auto got = ms::derive_association_tables(*tables, next);
        ASSERT_NE(got, nullptr);
        const auto want = ms::build_association_tables(*store, next);
        expect_same_tables(*got, *want, next);
        if (HasFatalFailure()) return;
        tables = std::move(got);
        list = std::move(next);
    }
    // A small bucket of close memories becomes spread out by one late member.
    ms::MemoryList grown = list;
    grown.push_back(at_second(900, 7200));
    grown.push_back(at_second(901, 7205));
    tables = ms::build_association_tables(*store, grown);
    grown.push_back(at_second(902, 7210));  // still dense, grown in place
    auto got = ms::derive_association_tables(*tables, grown);
    ASSERT_NE(got, nullptr);
    expect_same_tables(*got, *ms::build_association_tables(*store, grown), grown);
    grown.push_back(at_second(903, 10000));  // now spread: every member gains peers
    auto spread = ms::derive_association_tables(*got, grown);
    ASSERT_NE(spread, nullptr);
    expect_same_tables(*spread, *ms::build_association_tables(*store, grown), grown);
    EXPECT_FALSE(spread->peers_of("b900").empty());
}
