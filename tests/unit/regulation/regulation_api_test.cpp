// The pieces of the health, trust and audit replies: query parsing of the
// audit trail (on a trail filled through the audit interface), size forms,
// the network-request list, the memory file probe and the timer setting.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "net/http_client.hpp"
#include "memory_fixtures.hpp"
#include "regulation/regulation_api.hpp"
#include "test_support.hpp"

using namespace qvz;
namespace ra = qvz::regulation_api;
namespace fs = std::filesystem;

namespace {

// A trail with a few events that applies the query rules the audit trail
// documents, and keeps the last query it was asked.
class SmallTrail : public memory_store::AuditOps {
public:
    std::vector<memory_store::AuditEventRecord> events;  // newest first
    // Mutable because query() is const but has to record its argument.
    mutable std::optional<memory_store::AuditQuery> last;

    std::vector<memory_store::AuditEventRecord> query(const memory_store::AuditQuery& q) const override {
        last = q;
        std::vector<memory_store::AuditEventRecord> out;
        const uint64_t limit = q.limit.value_or(100);
        for (const auto& e : events) {
            // Checked before appending, so a limit of 0 returns nothing.
            if (out.size() >= limit) break;
            // Both time bounds are inclusive: 200 to 300 keeps the events at exactly 200 and 300.
            if (q.from_ms && e.timestamp_ms < *q.from_ms) continue;
            if (q.to_ms && e.timestamp_ms > *q.to_ms) continue;
            if (q.event_types &&
                std::find(q.event_types->begin(), q.event_types->end(), e.event_type) == q.event_types->end())
                continue;
            // An event matches when the id is among those it affected; one that affected no memory
            // never matches.
            if (q.memory_id && std::find(e.affected_memory_ids.begin(), e.affected_memory_ids.end(), *q.memory_id) ==
                                   e.affected_memory_ids.end())
                continue;
            out.push_back(e);
        }
        return out;
    }
    std::map<std::string, uint64_t> count_by_event_type() const override {
        std::map<std::string, uint64_t> m;
        for (const auto& e : events) ++m[e.event_type];
        return m;
    }
    uint64_t total_events() const override { return events.size(); }
};

memory_store::AuditEventRecord event(std::string id, uint64_t ts, std::string type, std::vector<std::string> ids = {}) {
    memory_store::AuditEventRecord e;
    e.id = std::move(id);
    e.timestamp_ms = ts;
    e.event_type = std::move(type);
    e.affected_memory_ids = std::move(ids);
    // Built from e.id because the parameter was moved from above. The previous hash is not set,
    // which the test of omitted fields relies on.
    e.event_hash = "h-" + e.id;
    return e;
}

}  // namespace

TEST(RegulationApiAuditTrail, FiltersReachTheTrail) {
    test::TempDir dir;
    auto store = test::open_store_quietly(dir.path());
    auto trail = std::make_unique<SmallTrail>();
    // Taken before the move below. The store then owns the trail, and this pointer stays valid for
    // as long as the store keeps it.
    SmallTrail* t = trail.get();
    t->events = {event("e3", 300, "gc_cleanup", {"m1"}), event("e2", 200, "synthesis_created"),
                 event("e1", 100, "trust_anchor_created")};
    store->audit.value = std::move(trail);

    // Runs one query and checks the two totals on the way: total_all stays at 3 whatever the
    // filter, while total equals the number of events returned.
    auto ids = [&](std::map<std::string, std::string> q) {
        json::Value v = ra::audit_trail_body(*store, q);
        std::vector<std::string> out;
        for (const auto& e : v.find("events")->get_array()) out.push_back(e.find("id")->get_string());
        EXPECT_EQ(v.find("total_all")->as_u64(), 3u);
        EXPECT_EQ(v.find("total")->as_u64(), out.size());
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(ids({}), (V{"e3", "e2", "e1"}));
    // An absent limit is passed on as absent, leaving the default to the trail.
    EXPECT_FALSE(t->last->limit);
    EXPECT_EQ(ids({{"limit", "5000"}}).size(), 3u);
    // Too large a limit is lowered to 1000, not rejected.
    EXPECT_EQ(t->last->limit, 1000u);
    // Unreadable limits count as absent rather than as 0. The last one is a number but does not
    // fit in 64 bits, and it is not lowered to 1000 as 5000 was.
    for (const char* bad : {"abc", "-1", " 5", "99999999999999999999"}) {
        ids({{"limit", bad}});
        EXPECT_FALSE(t->last->limit) << bad;
    }
    // A leading plus sign is accepted, and an explicit 0 is honoured.
    EXPECT_EQ(ids({{"limit", "+0"}}), V{});
    EXPECT_EQ(ids({{"from_ms", "200"}, {"to_ms", "300"}}), (V{"e3", "e2"}));
    // A reversed range matches nothing and is not an error.
    EXPECT_EQ(ids({{"from_ms", "301"}, {"to_ms", "300"}}), V{});
    // A listed type without events does not disturb the one that has some.
    EXPECT_EQ(ids({{"event_types", "gc_cleanup, regulation_applied"}}), V{"e3"});
    EXPECT_EQ(ids({{"event_types", "GC_CLEANUP"}}), V{});
    EXPECT_EQ(ids({{"event_types", ""}}), V{});
    // Names in the request are not always those in the trail: this one selects the event stored as
    // synthesis_created.
    EXPECT_EQ(ids({{"event_types", "consolidation_completed"}}), V{"e2"});
    // The reverse also holds. The trail does contain such an event, but its stored name is not
    // accepted as a filter.
    EXPECT_EQ(ids({{"event_types", "trust_anchor_created"}}), V{});
    EXPECT_EQ(ids({{"memory_id", "m1"}}), V{"e3"});

    // Empty hashes are left out; type counts cover every event.
    json::Value v = ra::audit_trail_body(*store, {{"limit", "1"}});
    const json::Value& e = v.find("events")->get_array().at(0);
    EXPECT_EQ(e.find("event_hash")->get_string(), "h-e3");
    EXPECT_EQ(e.find("previous_hash"), nullptr);
    EXPECT_EQ(json::to_string(*v.find("type_statistics")),
              R"({"gc_cleanup":1,"synthesis_created":1,"trust_anchor_created":1})");
}

TEST(RegulationApiTrust, SizeFormsAndRequestList) {
    // The steps are exclusive: 1024 is still shown in bytes, and 1025 / 1024 rounds to 1.0 KB. MB
    // is the largest unit, so 5 * 1024 MB shows as 5120.0 MB.
    const std::pair<uint64_t, const char*> sizes[] = {{0, "0 B"},           {1024, "1024 B"},       {1025, "1.0 KB"},
                                                      {1048576, "1024.0 KB"}, {1048577, "1.0 MB"},
                                                      {5ull << 30, "5120.0 MB"}};
    for (auto [n, text] : sizes) EXPECT_EQ(ra::file_size_human(n), text) << n;

    using V = std::vector<std::string>;
    EXPECT_EQ(ra::split_network_requests(std::nullopt), V{});
    EXPECT_EQ(ra::split_network_requests(""), V{});
    // Empty pieces are kept, in the middle and at the end, and spaces are not trimmed, so the list
    // mirrors the input exactly.
    EXPECT_EQ(ra::split_network_requests("a||b"), (V{"a", "", "b"}));
    EXPECT_EQ(ra::split_network_requests("a|"), (V{"a", ""}));
    EXPECT_EQ(ra::split_network_requests(" a "), V{" a "});

    // The outbound client's record never carries credentials or a query.
    EXPECT_EQ(http_client::redacted_request_line("POST", "https://u:pw@api.example.com/v1/chat?key=abc#f"),
              "POST https://api.example.com/v1/chat");
    // A plain address passes unchanged, port included.
    EXPECT_EQ(http_client::redacted_request_line("GET", "http://127.0.0.1:9/x"), "GET http://127.0.0.1:9/x");
}

TEST(RegulationApiTrust, MemoryFileProbe) {
    test::TempDir dir;
    const fs::path file = dir / "memories.json";
    // Probes afresh on each call, so every check sees the files as they are at that moment.
    auto probe = [&] { return ra::probe_memory_file(file, dir / "backups"); };
    EXPECT_FALSE(probe().file_exists);
    EXPECT_FALSE(probe().last_backup_secs);
    // Entries are counted in a top-level array or in an array under "memories". Other shapes, and
    // text that is not JSON, count as 0 while the file is still reported as existing.
    const std::pair<const char*, uint64_t> shapes[] = {
        {"[1,2,3,4,5]", 5},      {R"({"memories":[1,2,3]})", 3}, {R"({"memories":{}})", 0},
        {R"({"other":[1]})", 0}, {"not json", 0},
    };
    for (auto [text, count] : shapes) {
        test::write_file(file, text);
        const auto p = probe();
        EXPECT_TRUE(p.file_exists);
        EXPECT_EQ(p.count, count) << text;
        EXPECT_EQ(p.size, std::string(text).size());
    }
    fs::create_directories(dir / "backups");
    // An existing but empty backup directory gives no time, the same as a missing one.
    EXPECT_FALSE(probe().last_backup_secs);
    // The name does not look like a backup, yet its time is reported: the probe does not select by
    // file name.
    test::write_file(dir / "backups" / "stray.txt", "x");
    const auto p = probe();
    ASSERT_TRUE(p.last_backup_secs);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // The 5 seconds allow for the delay between writing the file and reading the clock.
    EXPECT_NEAR(static_cast<double>(*p.last_backup_secs), static_cast<double>(now), 5.0);
}

TEST(RegulationApiTimer, IntervalSetting) {
    // Values that cannot be read fall back to 30, including negative ones, a leading space and a
    // number too big for 64 bits. Readable ones are held in range: 0 becomes 1, and the upper end
    // is 365 * 24 * 60 = 525600.
    const std::pair<std::optional<std::string>, uint64_t> cases[] = {
        {std::nullopt, 30}, {"abc", 30}, {"", 30},          {"-5", 30},
        {"0", 1},           {"+7", 7},   {" 7", 30},        {"99999999999999999999", 30},
        {"1000000000", 525600},  // above a year counts as a year
    };
    for (const auto& [value, minutes] : cases)
        EXPECT_EQ(ra::regulate_interval_minutes(value), minutes) << value.value_or("(unset)");
}

TEST(RegulationApiDaoMetrics, EmptyStoreFigures) {
    test::TempDir dir;
    auto store = test::open_store_quietly(dir.path());
    // Computed once and reused for all replies below, so differences between them come from the
    // regulator history alone.
    auto m = memory_store::compute_dao_metrics(*store);
    ASSERT_TRUE(m);
    json::Value v = ra::dao_metrics_body(*store, *m);
    const json::Value& d = *v.find("data");
    EXPECT_EQ(d.find("health_score_source")->get_string(), "computed");
    EXPECT_NEAR(*d.find("health_score")->as_f64(), 80.0, 1e-4);
    EXPECT_EQ(d.find("status")->get_string(), "healthy");
    EXPECT_EQ(json::to_string(*d.find("regulator_heartbeat")),
              R"({"last_action":"never","last_reason":null,"last_run_ms":0,"run_count":0})");
    // A fresh regulator entry recorded in another encoder mode is ignored.
    store->regulator.value.health_history.push_back(
        {.timestamp_ms = datetime::now_unix_millis_u64(), .health = 0.4f, .ml_encoder = true});
    EXPECT_EQ(ra::dao_metrics_body(*store, *m).find("data")->find("health_score_source")->get_string(), "computed");
    // Changing just the mode of the same entry makes it count, so neither its age nor its value
    // was the reason for ignoring it.
    store->regulator.value.health_history.back().ml_encoder = false;
    const json::Value fresh = ra::dao_metrics_body(*store, *m);
    EXPECT_EQ(fresh.find("data")->find("health_score_source")->get_string(), "regulator");
    // The status follows whichever score was chosen: the computed one gave "healthy", the
    // regulator's 0.4 gives "warning".
    EXPECT_EQ(fresh.find("data")->find("status")->get_string(), "warning");
}
