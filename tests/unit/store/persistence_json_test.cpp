// The memory files of a data directory: snapshot, journal replay, the write
// protocol, the cross-process write lock and the archive.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "store/persistence/json.hpp"
#include "store/persistence/archive.hpp"
#include "memory_fixtures.hpp"
#include "test_support.hpp"

extern char** environ;

namespace persistence_json_test {

using namespace qvz;
using memory_types::Memory;
using persistence_json::JsonPersistence;
namespace fs = std::filesystem;

namespace {

using test::spawn;
using test::wait_exit;


Memory mem(const std::string& id, const std::string& content = "text") { return test::make_memory(id, content); }

std::string line(const Memory& m) {
    std::string out;
    persistence_json::memory_to_json_compact(out, m);
    return out + "\n";
}

std::vector<std::string> ids_of(const std::vector<Memory>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.id);
    return out;
}

std::vector<std::string> load_ids(const fs::path& dir) {
    JsonPersistence p(dir);
    auto list = persistence_json::load_memories_from_disk(p);
    EXPECT_TRUE(list) << list.error().display();
    return list ? ids_of(*list) : std::vector<std::string>{};
}

// One memory saved alone and its journal line flushed.
persistence_json::SavedUnflushed save_flushed(JsonPersistence& p, const Memory& m) {
    auto saved = persistence_json::save_memory_unflushed(p, m);
    EXPECT_TRUE(saved) << saved.error().display();
    if (!saved) return {};
    if (saved->ticket) {
        EXPECT_TRUE(persistence_json::flush_journal(p, *saved->ticket));
    }
    return *saved;
}

}  // namespace

TEST(MemoryFiles, LoadFromSnapshotAndJournal) {
    struct Case {
        const char* name;
        std::optional<std::string> snapshot;
        std::optional<std::string> journal;
        std::vector<std::string> expected;
    };
    const std::string tomb_a = R"({"id":"a","deleted":true})"
                               "\n";
    const Case cases[] = {
        {"neither file", std::nullopt, std::nullopt, {}},
        {"blank snapshot", std::string(" \n\n "), std::nullopt, {}},
        {"only a journal", std::nullopt, line(mem("a")) + line(mem("b")), {"a", "b"}},
        {"write, delete, write again", std::nullopt, line(mem("a", "v1")) + tomb_a + line(mem("a", "v2")), {"a"}},
        {"tombstone for an unknown id", std::string("[]"), tomb_a, {}},
        {"tombstone with false", std::nullopt, line(mem("a")) + R"({"id":"a","deleted":false})" "\n", {"a"}},
        {"tombstone as a pair", std::nullopt, line(mem("a")) + R"(["a",true])" "\n", {}},
        {"replace keeps the snapshot position", persistence_json::memories_to_json_array({mem("a"), mem("b")}),
         line(mem("c")) + line(mem("a", "new")), {"a", "b", "c"}},
        {"carriage returns and blank lines", std::nullopt, "\r\n" + line(mem("a")).insert(0, "  "), {"a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        if (c.snapshot) test::write_file(dir / "memories.json", *c.snapshot);
        if (c.journal) test::write_file(dir / "memories.journal.jsonl", *c.journal);
        EXPECT_EQ(load_ids(dir.path()), c.expected);
    }
}

TEST(MemoryFiles, LastLineWinsForAReplayedId) {
    test::TempDir dir;
    test::write_file(dir / "memories.journal.jsonl",
                     line(mem("a", "v1")) + R"({"id":"a","deleted":true})" "\n" + line(mem("a", "v2")));
    JsonPersistence p(dir.path());
    auto list = persistence_json::load_memories_from_disk(p);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].content, "v2");
}

TEST(MemoryFiles, LongJournalReplaysInLineOrder) {
    // Lines are read in batches on several threads: a record, its deletion
    // and its return land in different batches, and a bad line far down is
    // still reported by its own number.
    test::TempDir dir;
    std::string journal;
    constexpr size_t kIds = 10'000;
    for (size_t i = 0; i < kIds; ++i) journal += line(mem("m" + std::to_string(i), "v1"));
    for (size_t i = 0; i < kIds; i += 2) journal += R"({"id":"m)" + std::to_string(i) + R"(","deleted":true})" "\n";
    journal += "{not json\n";  // line 15001
    journal += line(mem("m0", "v3")) + line(mem("m1", "v2"));
    test::write_file(dir / "memories.json", "[]");
    test::write_file(dir / "memories.journal.jsonl", journal);

    JsonPersistence p(dir.path());
    auto list = persistence_json::load_memories_from_disk(p);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), kIds / 2 + 1);
    EXPECT_EQ((*list)[0].id, "m0");
    EXPECT_EQ((*list)[0].content, "v3");
    EXPECT_EQ((*list)[1].id, "m1");
    EXPECT_EQ((*list)[1].content, "v2");
    EXPECT_EQ(list->back().id, "m9999");
    auto strict = persistence_json::load_memories_strict(dir.path());
    ASSERT_FALSE(strict);
    EXPECT_NE(strict.error().find("第 15001 行"), std::string::npos) << strict.error();
}

TEST(MemoryFiles, CorruptSnapshotFailsWithoutTouchingFiles) {
    test::TempDir dir;
    test::write_file(dir / "memories.json", "{}");
    test::write_file(dir / "memories.journal.jsonl", line(mem("a")));
    JsonPersistence p(dir.path());
    auto list = persistence_json::load_memories_from_disk(p);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().kind(), persistence_json::StoreError::Kind::Json);
    EXPECT_EQ(list.error().display().rfind("序列化错误: invalid type: map, expected a sequence", 0), 0u);
    EXPECT_TRUE(fs::exists(dir / "memories.journal.jsonl"));
}

// A snapshot of several megabytes is checked for UTF-8 in pieces on
// several threads: a bad byte anywhere, also in the last piece, still fails
// the load as a whole.
TEST(MemoryFiles, InvalidUtf8AnywhereInALargeSnapshotFailsTheLoad) {
    std::vector<Memory> list;
    for (int i = 0; i < 12000; ++i) list.push_back(mem("m" + std::to_string(i), std::string(200, 'x') + " 中文"));
    const std::string text = persistence_json::memories_to_json_array(list);
    ASSERT_GT(text.size(), size_t{3} << 20);
    for (const size_t at : {text.find('x', text.size() / 7), text.find('x', text.size() / 2), text.rfind('x')}) {
        test::TempDir dir;
        std::string bad = text;
        bad[at] = '\xff';
        test::write_file(dir / "memories.json", bad);
        JsonPersistence p(dir.path());
        auto loaded = persistence_json::load_memories_from_disk(p);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().display(), "IO 错误: stream did not contain valid UTF-8");
    }
    test::TempDir dir;
    test::write_file(dir / "memories.json", text);
    EXPECT_EQ(load_ids(dir.path()).size(), list.size());
}

// A snapshot large enough to be read from the disk in pieces on several
// threads, with odd records (escapes, surrogate pairs spelled as escapes,
// CJK, empty optional fields) and a journal that edits and deletes: the
// load gives, record for record, what each record's text reads as on its
// own, in the file's order, with the journal applied. A bad record in the
// middle fails the load with the error of the whole text read as one value,
// and leaves the files as they were.
TEST(MemoryFiles, LargeSnapshotWithOddRecordsLoadsAsEachRecordReads) {
    const std::vector<std::string> odd = {
        R"(tab\tquote\"back\\slash\/ \u4e2d\u6587 \ud83d\ude00 \u00e9)",
        "缓存服务 重启 QVZ-1042 after the deploy 😀",
        "",
    };
    std::string text = "[";
    std::vector<Memory> want;
    for (size_t i = 0; i < 70'000; ++i) {
        Memory m = mem(fmt::format("m{}", i), fmt::format("note {} {}", i, std::string(400 + i % 97, 'x')));
        if (i % 3 == 0) m.project = "";
        if (i % 5 == 0) m.session_id = "s-中文";
        std::string record;
        persistence_json::memory_to_json_compact(record, m);
        if (i % 1000 == 7) {
            // The content given in the file's own spelling.
            const std::string plain = "\"content\":" + json::to_string(json::Value(m.content));
            const size_t at = record.find(plain);
            ASSERT_NE(at, std::string::npos);
            record.replace(at, plain.size(), "\"content\":\"" + odd[i % odd.size()] + "\"");
        }
        if (i) text += i % 2 ? ",\n  " : ",";
        text += record;
        auto own = persistence_json::memory_from_json_text(record);
        ASSERT_TRUE(own) << record;
        want.push_back(std::move(*own));
    }
    text += "]";
    ASSERT_GT(text.size(), size_t{40} << 20);
    std::string journal;
    for (size_t i : {5u, 40'000u, 69'999u}) {
        Memory edited = want[i];
        edited.content = "edited " + edited.content;
        journal += line(edited);
        want[i] = edited;
    }
    journal += line(mem("added", "新的 note"));
    want.push_back(mem("added", "新的 note"));
    journal += persistence_json::tombstone_json({"m8", true}) + "\n";
    journal += persistence_json::tombstone_json({"m1007", true}) + "\n";
    std::erase_if(want, [](const Memory& m) { return m.id == "m8" || m.id == "m1007"; });

    test::TempDir dir;
    test::write_file(dir / "memories.json", text);
    test::write_file(dir / "memories.journal.jsonl", journal);
    JsonPersistence p(dir.path());
    auto loaded = persistence_json::load_shared_memories_from_disk(p);
    ASSERT_TRUE(loaded) << loaded.error().display();
    ASSERT_EQ(loaded->size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) ASSERT_TRUE(*(*loaded)[i] == want[i]) << i << " " << want[i].id;

    // A record missing its closing quote half-way through the file.
    std::string bad = text;
    const size_t cut = bad.find("\"m35000\"");
    ASSERT_NE(cut, std::string::npos);
    bad.erase(cut + 7, 1);
    const auto whole = json::parse(bad);
    ASSERT_FALSE(whole);
    test::write_file(dir / "memories.json", bad);
    auto failed = persistence_json::load_shared_memories_from_disk(p);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "序列化错误: " + whole.error().to_string());
    EXPECT_TRUE(test::read_file(dir / "memories.json") == bad);
    EXPECT_TRUE(test::read_file(dir / "memories.journal.jsonl") == journal);
}

TEST(MemoryFiles, TornLastLineIsSkippedWithWarning) {
    test::TempDir dir;
    const std::string torn = line(mem("b")).substr(0, 30);
    test::write_file(dir / "memories.journal.jsonl", line(mem("a")) + torn);
    JsonPersistence p(dir.path());
    // Under the write lock no append is under way: the torn line is what a
    // crash left.
    testing::internal::CaptureStderr();
    auto list = persistence_json::load_memories_from_disk(p, persistence_json::JournalReader::HoldsWriteGuard);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(list);
    EXPECT_EQ(ids_of(*list), std::vector<std::string>{"a"});
    EXPECT_EQ(err, "[json] 追加日志有 1 行不可解析（崩溃残留），已跳过；有效重放 1 条\n");
}

TEST(MemoryFiles, ReaderWithoutTheLockStopsAtTheLastLineBreak) {
    test::TempDir dir;
    JsonPersistence p(dir.path());
    // What another process's append may look like half-way: cut inside the
    // record, after the whole record but before its line break, and a
    // broken line that is complete (a crash leftover an append has ended),
    // which is damage whoever reads it.
    struct Case {
        std::string journal;
        std::vector<std::string> ids;
        std::string err;
    };
    const std::string b = line(mem("b"));
    const Case cases[] = {
        {line(mem("a")) + b.substr(0, 30), {"a"}, ""},
        {line(mem("a")) + b.substr(0, b.size() - 1), {"a"}, ""},
        {b.substr(0, 30), {}, ""},
        {b.substr(0, 30) + "\n" + line(mem("a")) + b.substr(0, 9),
         {"a"},
         "[json] 追加日志有 1 行不可解析（崩溃残留），已跳过；有效重放 1 条\n"},
    };
    for (const Case& c : cases) {
        test::write_file(dir / "memories.journal.jsonl", c.journal);
        testing::internal::CaptureStderr();
        auto list = persistence_json::load_memories_from_disk(p);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(list);
        EXPECT_EQ(ids_of(*list), c.ids) << c.journal;
        EXPECT_EQ(err, c.err) << c.journal;
    }
}

TEST(MemoryFiles, AppendAfterTornLineStartsANewLine) {
    test::TempDir dir;
    test::write_file(dir / "memories.json", "[]");
    // A crash cut the last append inside a multi-byte character.
    std::string torn = line(mem("b", "中文内容"));
    torn = torn.substr(0, torn.find("中") + 1);
    test::write_file(dir / "memories.journal.jsonl", line(mem("a")) + torn);
    JsonPersistence p(dir.path());
    testing::internal::CaptureStderr();
    ASSERT_TRUE(persistence_json::save_memories(p, {mem("c")}));
    auto ids = load_ids(dir.path());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "c"}));
    EXPECT_NE(err.find("有 1 行不可解析"), std::string::npos);
}

TEST(MemoryFiles, InvalidationMarkerDropsTheJournal) {
    test::TempDir dir;
    test::write_file(dir / "memories.json", persistence_json::memories_to_json_array({mem("a")}));
    test::write_file(dir / "memories.journal.jsonl", line(mem("zombie")));
    test::write_file(dir / "memories.journal.jsonl.invalidated", "1");
    EXPECT_EQ(load_ids(dir.path()), std::vector<std::string>{"a"});
    EXPECT_FALSE(fs::exists(dir / "memories.journal.jsonl"));
    EXPECT_FALSE(fs::exists(dir / "memories.journal.jsonl.invalidated"));
}

TEST(MemoryFiles, WritesBesideAMarkerAreNotLost) {
    test::TempDir dir;
    JsonPersistence p(dir.path());
    ASSERT_TRUE(persistence_json::save_memories(p, {mem("a")}));
    // A marker whose journal could not be deleted earlier.
    test::write_file(dir / "memories.journal.jsonl", line(mem("zombie")));
    test::write_file(dir / "memories.journal.jsonl.invalidated", "1");
    ASSERT_TRUE(persistence_json::save_memories(p, {mem("b")}));
    EXPECT_EQ(load_ids(dir.path()), (std::vector<std::string>{"a", "b"}));
}

// A snapshot replaces both files with the cached list, so the write that
// takes one reads the files afresh under the lock first, even when the disk
// signature claims the cache is current.
TEST(MemoryFiles, CompactionReadsTheFilesAfresh) {
    test::TempDir dir;
    test::ScopedEnv cap("QVZ_JOURNAL_MAX_BYTES", "1048576");
    JsonPersistence p(dir.path());
    ASSERT_TRUE(persistence_json::save_memories(p, {mem("a")}));
    ASSERT_TRUE(persistence_json::save_memories(p, {mem("big", std::string(1100000, 'x'))}));
    ASSERT_TRUE(persistence_json::journal_needs_compaction(p));
    // A cache that lacks a record of the files while its signature matches.
    {
        std::unique_lock l(p.cache_mu);
        p.cache->pop_back();
    }
    ASSERT_TRUE(persistence_json::save_memories(p, {mem("c")}));
    EXPECT_FALSE(fs::exists(dir / "memories.journal.jsonl"));
    EXPECT_EQ(load_ids(dir.path()), (std::vector<std::string>{"a", "big", "c"}));
}

TEST(MemoryFiles, JournalCapSetting) {
    const std::pair<const char*, uint64_t> cases[] = {
        {"2000000", 2000000}, {"+2000000", 2000000}, {"500000", 67108864},
        {"abc", 67108864},    {" 2000000", 67108864}, {nullptr, 67108864},
    };
    for (auto [value, expected] : cases) {
        test::ScopedEnv env("QVZ_JOURNAL_MAX_BYTES", value);
        EXPECT_EQ(persistence_json::journal_max_bytes(), expected) << (value ? value : "unset");
    }
}

TEST(WriteProtocol, FirstWriteSnapshotsThenJournalUntilTheCap) {
    test::ScopedEnv cap("QVZ_JOURNAL_MAX_BYTES", "1048576");
    test::TempDir dir;
    JsonPersistence p(dir.path());
    ASSERT_TRUE(persistence_json::save_memories(p, {mem("a")}));
    EXPECT_TRUE(fs::exists(dir / "memories.json"));
    EXPECT_FALSE(fs::exists(dir / "memories.journal.jsonl"));

    ASSERT_TRUE(persistence_json::save_memories(p, {mem("b")}));
    EXPECT_EQ(test::read_file(dir / "memories.journal.jsonl"), line(mem("b")));
    EXPECT_EQ(persistence_json::disk_signature(p), p.recorded_signature());

    // Grow the journal past the cap: the next write compacts it away.
    const std::string big(1100000, 'x');
    ASSERT_TRUE(persistence_json::save_memories(p, {mem("c", big)}));
    ASSERT_TRUE(persistence_json::save_memories(p, {mem("d")}));
    EXPECT_FALSE(fs::exists(dir / "memories.journal.jsonl"));
    EXPECT_EQ(load_ids(dir.path()), (std::vector<std::string>{"a", "b", "c", "d"}));

}

TEST(WriteProtocol, JournalWithoutSnapshotIsCompactedByTheNextWrite) {
    test::TempDir dir;
    test::write_file(dir / "memories.journal.jsonl", line(mem("a")) + line(mem("b")));
    JsonPersistence p(dir.path());
    ASSERT_TRUE(persistence_json::save_memories(p, {mem("c")}));
    EXPECT_FALSE(fs::exists(dir / "memories.journal.jsonl"));
    EXPECT_EQ(load_ids(dir.path()), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(WriteProtocol, ReloadsChangesOfAnotherWriter) {
    test::TempDir dir;
    JsonPersistence first(dir.path());
    JsonPersistence second(dir.path());
    ASSERT_TRUE(persistence_json::save_memories(first, {mem("a")}));
    ASSERT_TRUE(persistence_json::save_memories(second, {mem("b")}));
    ASSERT_TRUE(persistence_json::save_memories(first, {mem("c")}));
    EXPECT_EQ(ids_of(*first.cached()), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(load_ids(dir.path()), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(WriteProtocol, FailedAppendDropsTheCache) {
    test::TempDir dir;
    JsonPersistence p(dir.path());
    ASSERT_TRUE(persistence_json::save_memories(p, {mem("a")}));
    fs::create_directory(dir / "memories.journal.jsonl");  // appends now fail
    auto r = persistence_json::save_memories(p, {mem("b")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), persistence_json::StoreError::Kind::Io);
    EXPECT_FALSE(p.cached());
    EXPECT_FALSE(p.recorded_signature());
    EXPECT_FALSE(fs::exists(dir / ".memories.write.guard"));
    fs::remove(dir / "memories.journal.jsonl");
    persistence_json::PlainStoreOps store(p);
    auto list = store.load_cached();
    ASSERT_TRUE(list);
    EXPECT_EQ(ids_of(*list), std::vector<std::string>{"a"});
}

TEST(WriteProtocol, BatchUpdateWithRepeatedIdAndTiming) {
    test::TempDir dir;
    JsonPersistence p(dir.path());
    ASSERT_TRUE(persistence_json::save_memories(p, {mem("a")}));
    {
        test::ScopedEnv timing("QVZ_TIMING", "1");
        testing::internal::CaptureStderr();
        ASSERT_TRUE(persistence_json::update_memories(p, {mem("n", "first"), mem("n", "second")}));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind("[QVZ·计时] write 落盘 n=2 refresh=", 0), 0u) << err;
        EXPECT_NE(err.find("compact=false"), std::string::npos);
    }
    EXPECT_EQ(test::read_file(dir / "memories.journal.jsonl"), line(mem("n", "first")) + line(mem("n", "second")));
    auto cached = *p.cached();
    ASSERT_EQ(cached.size(), 2u);
    EXPECT_EQ(cached[1].content, "second");

    test::ScopedEnv timing("QVZ_TIMING", "1 ");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(persistence_json::update_memories(p, {}));
    ASSERT_TRUE(persistence_json::update_memories(p, {mem("x")}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(WriteProtocol, NonFiniteFloatsNeverReachAFile) {
    test::TempDir dir;
    JsonPersistence p(dir.path());
    Memory m = mem("a");
    m.topological_depth = std::numeric_limits<float>::quiet_NaN();
    m.confidence = std::numeric_limits<float>::infinity();
    m.luoshu_vector = memory_types::LuoshuVector{};
    (*m.luoshu_vector)[4] = std::numeric_limits<float>::quiet_NaN();
    ASSERT_TRUE(persistence_json::save_memories(p, {m}));
    ASSERT_TRUE(persistence_json::save_memories(p, {mem("b")}));
    EXPECT_EQ(load_ids(dir.path()), (std::vector<std::string>{"a", "b"}));
}

TEST(WriteProtocol, RemovalWritesTombstonesAndCompactsPretty) {
    test::TempDir dir;
    JsonPersistence p(dir.path());
    ASSERT_TRUE(persistence_json::save_memories(p, {mem("a"), mem("b"), mem("c")}));
    ASSERT_TRUE(persistence_json::save_memories(p, {mem("d")}));
    auto removed = persistence_json::remove_memories(p, {"b", "zz"}, "warn {}");
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, 1u);
    EXPECT_EQ(test::read_file(dir / "memories.journal.jsonl"),
              line(mem("d")) + "{\"id\":\"b\",\"deleted\":true}\n{\"id\":\"zz\",\"deleted\":true}\n");
    EXPECT_EQ(load_ids(dir.path()), (std::vector<std::string>{"a", "c", "d"}));

    // Nothing to remove: no file changes at all.
    const auto sig = persistence_json::disk_signature(p);
    auto none = persistence_json::remove_memories(p, {"nope"}, "warn {}");
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u);
    EXPECT_EQ(persistence_json::disk_signature(p), sig);

    // Over the cap the removal leaves a pretty snapshot and no journal.
    test::ScopedEnv cap("QVZ_JOURNAL_MAX_BYTES", "1048576");
    ASSERT_TRUE(persistence_json::save_memories(p, {mem("big", std::string(1100000, 'x'))}));
    ASSERT_TRUE(persistence_json::remove_memories(p, {"c", "big"}, "warn {}"));
    EXPECT_EQ(test::read_file(dir / "memories.json").rfind("[\n  {\n    \"id\": \"a\",", 0), 0u);
    EXPECT_FALSE(fs::exists(dir / "memories.journal.jsonl"));
    EXPECT_EQ(load_ids(dir.path()), (std::vector<std::string>{"a", "d"}));
}

// The save of one memory keeps the journal open and reads the files'
// metadata once: it must still follow every change it did not make itself.
TEST(WriteProtocol, SingleSaveFollowsFilesChangedBehindIt) {
    test::TempDir dir;
    JsonPersistence p(dir.path());
    auto save = [&](const Memory& m) {
        const auto saved = save_flushed(p, m);
        EXPECT_EQ(saved.signature, persistence_json::disk_signature(p));
        EXPECT_FALSE(fs::exists(dir / ".memories.write.guard"));
    };
    save(mem("a"));  // no snapshot yet: written as one
    save(mem("b"));
    save(mem("a", "a again"));  // replaced in its position
    EXPECT_EQ(test::read_file(dir / "memories.journal.jsonl"), line(mem("b")) + line(mem("a", "a again")));
    EXPECT_EQ(ids_of(*p.cached()), (std::vector<std::string>{"a", "b"}));

    // Another process compacts: new snapshot, journal gone, then a new
    // journal. The next line must go to the new journal, after a reload.
    {
        JsonPersistence other(dir.path());
        ASSERT_TRUE(persistence_json::write_file_atomic_locked(
            dir / "memories.json", persistence_json::memories_to_json_array({mem("a", "a again"), mem("b"), mem("x")})));
        fs::remove(dir / "memories.journal.jsonl");
        ASSERT_TRUE(persistence_json::save_memories(other, {mem("y")}));
    }
    save(mem("c"));
    EXPECT_EQ(load_ids(dir.path()), (std::vector<std::string>{"a", "b", "x", "y", "c"}));

    // A removal reorders the cache; a saved id still replaces its own entry.
    ASSERT_TRUE(persistence_json::remove_memories(p, {"a"}, "warn {}"));
    save(mem("c", "c again"));
    save(mem("a", "back"));
    EXPECT_EQ(ids_of(*p.cached()), (std::vector<std::string>{"b", "x", "y", "c", "a"}));
    // (A replay puts a removed and re-added id back in its snapshot place.)
    EXPECT_EQ(load_ids(dir.path()), (std::vector<std::string>{"a", "b", "x", "y", "c"}));

    // A journal whose last line another writer left torn gets a new line.
    {
        std::FILE* f = std::fopen((dir / "memories.journal.jsonl").c_str(), "a");
        std::fputs(line(mem("torn")).substr(0, 20).c_str(), f);
        std::fclose(f);
    }
    testing::internal::CaptureStderr();
    save(mem("d"));
    (void)testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    EXPECT_EQ(load_ids(dir.path()), (std::vector<std::string>{"a", "b", "x", "y", "c", "d"}));
    (void)testing::internal::GetCapturedStderr();

    // The data folder removed while running is created again.
    fs::remove_all(dir.path());
    save(mem("e"));
    EXPECT_EQ(load_ids(dir.path()), std::vector<std::string>{"e"});
}

// The id table after a removal answers as one built afresh for the list
// left: every kept id at its new position, the removed ones nowhere. Small
// tables, so that probe runs cross the removed slots and wrap around.
TEST(IdPositions, FollowsRemovalsAsARebuild) {
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        const size_t n = 1 + rng() % 40;
        persistence_json::MemoryList list;
        for (size_t i = 0; i < n; ++i)
            list.push_back(std::make_shared<const Memory>(mem(fmt::format("r{}-{}", round, i))));
        persistence_json::IdPositions table;
        table.rebuild(list);
        std::vector<size_t> removed;
        for (size_t i = 0; i < n; ++i)
            if (rng() % 4 == 0 || (round % 5 == 0 && i >= n / 2)) removed.push_back(i);
        persistence_json::MemoryList after;
        for (size_t i = 0, r = 0; i < n; ++i) {
            if (r < removed.size() && removed[r] == i) {
                ++r;
                continue;
            }
            after.push_back(list[i]);
        }
        table.remove(after, removed);
        for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(table.find(after, after[i]->id), i) << round;
        for (size_t i : removed) EXPECT_FALSE(table.find(after, list[i]->id)) << round;
        EXPECT_EQ(table.empty(), after.empty()) << round;
        // New records still go in and are found.
        after.push_back(std::make_shared<const Memory>(mem(fmt::format("r{}-new", round))));
        table.add(after, after.size() - 1);
        EXPECT_EQ(table.find(after, after.back()->id), after.size() - 1) << round;
    }
}

// A loaded store's single saves find their ids through the table built when
// the list was installed: none of them walks the whole list under the lock.
TEST(WriteProtocol, SavesAfterALoadUseTheTableBuiltAtInstall) {
    test::TempDir dir;
    std::vector<Memory> stored;
    for (int i = 0; i < 3000; ++i) stored.push_back(mem("m" + std::to_string(i)));
    {
        JsonPersistence writer(dir.path());
        ASSERT_TRUE(persistence_json::save_memories(writer, stored));
    }
    JsonPersistence p(dir.path());
    ASSERT_TRUE(persistence_json::refresh_cache_from_disk(p));
    save_flushed(p, mem("m1500", "changed"));
    save_flushed(p, mem("new"));
    save_flushed(p, mem("m0", "changed"));
    save_flushed(p, mem("new", "changed"));
    // A forget moves the later records down; the table follows it.
    ASSERT_TRUE(persistence_json::remove_memories(p, {"m10"}, "{}"));
    ASSERT_TRUE(persistence_json::remove_memories(p, {"m2999", "m11"}, "{}"));
    save_flushed(p, mem("m12", "changed"));
    save_flushed(p, mem("m2998", "changed"));
    save_flushed(p, mem("new2"));
    EXPECT_EQ(p.id_tables_built_by_save.load(), 0u);

    auto cached = p.cached();
    ASSERT_TRUE(cached);
    ASSERT_EQ(cached->size(), 2999u);
    EXPECT_EQ((*cached)[0].content, "changed");
    EXPECT_EQ((*cached)[10].id, "m12");
    EXPECT_EQ((*cached)[10].content, "changed");
    EXPECT_EQ((*cached)[1498].id, "m1500");
    EXPECT_EQ((*cached)[1498].content, "changed");
    EXPECT_EQ((*cached)[2996].id, "m2998");
    EXPECT_EQ((*cached)[2996].content, "changed");
    EXPECT_EQ((*cached)[2997].id, "new");
    EXPECT_EQ((*cached)[2997].content, "changed");
    EXPECT_EQ((*cached)[2998].id, "new2");
    EXPECT_EQ(persistence_json::load_memories_strict(dir.path()).value(), *cached);
}

// A writer reloads what another process wrote with the snapshot's records
// kept from its last such reload while the snapshot file is unchanged: its
// list must equal a fresh read of the files after every kind of change,
// also when the other process compacted the journal into a new snapshot.
// A rewrite of whole records by a process whose list is older than the
// files (another window forgot one and corrected another since) starts from
// the files: the forgotten record stays gone, the correction stays, and a
// save meant to replace a record the files no longer hold as read writes
// nothing.
TEST(WriteProtocol, RewritesStartFromTheFilesNotFromAnOlderCopy) {
    test::TempDir dir;
    JsonPersistence stale(dir.path());
    JsonPersistence other(dir.path());
    ASSERT_TRUE(persistence_json::save_memories(stale, {mem("gone"), mem("fixed"), mem("kept")}));
    const std::vector<Memory> read_before = *stale.cached();
    ASSERT_TRUE(persistence_json::remove_memories(other, {"gone"}, "{}"));
    ASSERT_TRUE(persistence_json::change_memory(other, "fixed", [](Memory& m) { m.content = "corrected"; }));

    persistence_json::WriteSignatures write;
    auto rewritten = persistence_json::rewrite_memories(stale, {"gone", "fixed", "kept", "never"},
                                                        [](Memory& m) {
                                                            m.importance = 9;
                                                            return m.id != "kept";
                                                        },
                                                        &write);
    ASSERT_TRUE(rewritten) << rewritten.error().display();
    EXPECT_EQ(ids_of(*rewritten), std::vector<std::string>{"fixed"});
    EXPECT_NE(write.before, write.after);
    auto files = persistence_json::load_memories_strict(dir.path());
    ASSERT_TRUE(files) << files.error();
    ASSERT_EQ(ids_of(*files), (std::vector<std::string>{"fixed", "kept"}));
    EXPECT_EQ((*files)[0].content, "corrected");
    EXPECT_EQ((*files)[0].importance, 9);
    EXPECT_EQ((*files)[1].importance, 5);

    // A merge into a record as this process read it: refused for one the
    // files lost or changed since, written for one they hold unchanged.
    for (const Memory& old : read_before) {
        SCOPED_TRACE(old.id);
        Memory merged = old;
        merged.content += " merged";
        auto saved = persistence_json::save_memory_unflushed(stale, merged, &old);
        ASSERT_TRUE(saved) << saved.error().display();
        EXPECT_EQ(saved->superseded, old.id != "kept");
        if (saved->ticket) {
            ASSERT_TRUE(persistence_json::flush_journal(stale, *saved->ticket));
        }
    }
    files = persistence_json::load_memories_strict(dir.path());
    ASSERT_TRUE(files) << files.error();
    ASSERT_EQ(ids_of(*files), (std::vector<std::string>{"fixed", "kept"}));
    EXPECT_EQ((*files)[0].content, "corrected");
    EXPECT_EQ((*files)[1].content, "text merged");
}

TEST(WriteProtocol, ReloadAfterAnotherWriterEqualsTheFiles) {
    test::TempDir dir;
    test::ScopedEnv cap("QVZ_JOURNAL_MAX_BYTES", "1048576");
    JsonPersistence a(dir.path());
    JsonPersistence b(dir.path());
    auto a_equals_files = [&](const char* step) {
        SCOPED_TRACE(step);
        auto files = persistence_json::load_memories_strict(dir.path());
        ASSERT_TRUE(files) << files.error();
        auto cached = a.cached();
        ASSERT_TRUE(cached);
        EXPECT_EQ(ids_of(*cached), ids_of(*files));
        EXPECT_EQ(*cached, *files);
    };
    auto ok = [](const persistence_json::StoreResult<void>& r) { ASSERT_TRUE(r) << r.error().display(); };
    auto removed = [](const persistence_json::StoreResult<size_t>& r) { ASSERT_TRUE(r) << r.error().display(); };

    ok(persistence_json::save_memories(a, {mem("m1"), mem("m2"), mem("m3")}));
    ok(persistence_json::save_memories(b, {mem("m4")}));
    ok(persistence_json::save_memories(a, {mem("m5")}));
    a_equals_files("added by the other");
    EXPECT_EQ(a.snapshot_parses_reused.load(), 0u);

    ok(persistence_json::save_memories(b, {mem("m1", "rewritten")}));
    removed(persistence_json::remove_memories(b, {"m2"}, "{}"));
    ok(persistence_json::save_memories(a, {mem("m6")}));
    a_equals_files("rewritten and removed by the other");
    EXPECT_EQ(a.snapshot_parses_reused.load(), 1u);

    // Saved again after its removal: the files put it back in its old place.
    ok(persistence_json::save_memories(b, {mem("m2", "back")}));
    ok(persistence_json::save_memories(a, {mem("m7")}));
    a_equals_files("saved again by the other");
    EXPECT_EQ(a.snapshot_parses_reused.load(), 2u);

    // The other's journal passes its cap and its next save compacts it into
    // a new snapshot file, which must be read anew.
    std::vector<Memory> large;
    for (int i = 0; i < 70; ++i) large.push_back(mem("big" + std::to_string(i), std::string(16000, 'x')));
    ok(persistence_json::save_memories(b, large));
    ok(persistence_json::save_memories(b, {mem("m8")}));
    persistence_json::wait_for_compaction(b);
    ok(persistence_json::save_memories(a, {mem("m9")}));
    a_equals_files("compacted by the other");
    EXPECT_EQ(a.snapshot_parses_reused.load(), 2u);

    ok(persistence_json::save_memories(b, {mem("m3", "rewritten")}));
    ok(persistence_json::save_memories(a, {mem("m10")}));
    a_equals_files("written after the compaction");
    EXPECT_EQ(a.snapshot_parses_reused.load(), 3u);

    // A reload of its own drops nothing the files hold.
    JsonPersistence fresh(dir.path());
    ASSERT_TRUE(persistence_json::refresh_cache_from_disk(fresh));
    EXPECT_EQ(fresh.cached(), a.cached());
}

TEST(WriteGuard, TakesReleasesAndReadsForeignIds) {
    test::TempDir dir;
    {
        auto g = persistence_json::acquire_write_guard(dir.path());
        ASSERT_TRUE(g);
        EXPECT_EQ(test::read_file(dir / ".memories.write.guard"), std::to_string(getpid()) + "\n");
    }
    EXPECT_FALSE(fs::exists(dir / ".memories.write.guard"));

    // A dead owner's lock (with a CRLF ending) is taken over at once.
    pid_t child = spawn({"/bin/true"});
    wait_exit(child);
    test::write_file(dir / ".memories.write.guard", std::to_string(child) + "\r\n");
    auto g = persistence_json::acquire_write_guard(dir.path());
    ASSERT_TRUE(g);
    EXPECT_EQ(test::read_file(dir / ".memories.write.guard"), std::to_string(getpid()) + "\n");
}

TEST(WriteGuard, LeftoverOfOwnProcessIsRemoved) {
    test::TempDir dir;
    test::write_file(dir / ".memories.write.guard", std::to_string(getpid()) + "\n");
    auto g = persistence_json::acquire_write_guard(dir.path());
    EXPECT_TRUE(g);
}

namespace {

// The test tool started with `args`, and what it first wrote to its
// standard output (pid -1 when it could not be started).
struct ToolRun {
    pid_t pid = -1;
    std::string first_output;
};

ToolRun start_tool(const std::vector<std::string>& args) {
    ToolRun run;
    int out[2];
    if (pipe(out) != 0) return run;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> argv_s{qvz::test::test_tool_bin()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&run.pid, argv_s[0].c_str(), &fa, nullptr, argv.data(), environ) != 0) run.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    char buf[64];
    if (run.pid > 0)
        if (const ssize_t n = read(out[0], buf, sizeof buf); n > 0) run.first_output.assign(buf, static_cast<size_t>(n));
    close(out[0]);
    return run;
}

// Another process that holds the write lock until it is told to let go;
// told and reaped when the test ends, whatever its outcome.
class HolderProcess {
public:
    explicit HolderProcess(const fs::path& dir) : release_(dir / "release") {
        run_ = start_tool({"hold-lock-until", dir.string(), release_.string()});
    }
    ~HolderProcess() {
        if (run_.pid > 0) (void)let_go();
    }
    HolderProcess(const HolderProcess&) = delete;
    HolderProcess& operator=(const HolderProcess&) = delete;

    pid_t pid() const { return run_.pid; }
    const std::string& first_output() const { return run_.first_output; }
    // Tells it to let go and returns its exit status.
    int let_go() {
        test::write_file(release_, "");
        return wait_exit(std::exchange(run_.pid, -1));
    }

private:
    fs::path release_;
    ToolRun run_;
};

}  // namespace

// The holder lets go only once the wait has ended: on a loaded machine a
// holder that let go after a fixed time could do so before the wait's limit.
TEST(WriteGuard, LiveHolderInAnotherProcessTimesOut) {
    test::TempDir dir;
    HolderProcess holder(dir.path());
    ASSERT_GT(holder.pid(), 0);
    ASSERT_EQ(holder.first_output(), "held\n");

    auto g = persistence_json::acquire_write_guard(dir.path());
    ASSERT_FALSE(g);
    // The error names the holder, as /proc shows it, so that a user can
    // tell which window or tool keeps the store.
    const std::string error = g.error().display();
    EXPECT_TRUE(error.starts_with("等待跨进程 JSON 写入锁超时")) << error;
    EXPECT_NE(error.find("PID " + std::to_string(holder.pid())), std::string::npos) << error;
    EXPECT_NE(error.find("quillstack-test-tool hold-lock-until"), std::string::npos) << error;
    EXPECT_EQ(holder.let_go(), 0);
    EXPECT_FALSE(fs::exists(dir / ".memories.write.guard"));
}

TEST(WriteGuard, EmptyLockFileIsRemovedAfterTheWait) {
    test::TempDir dir;
    test::write_file(dir / ".memories.write.guard", "");
    auto g = persistence_json::acquire_write_guard(dir.path());
    EXPECT_TRUE(g);
}

// A writer that lets go of the lock and takes it again at once must not keep
// a waiting process out until its wait times out. The second writer never
// pauses and keeps its file between writes, a lease that would outlast the
// wait: the waiter's marker ends it.
TEST(WriteGuard, WaiterGetsTheLockFromAWriterThatTakesItAgainAtOnce) {
    const std::vector<std::vector<std::string>> writers{{"120000", "200"}, {"120000", "0", "600000"}};
    for (const std::vector<std::string>& writer_args : writers) {
        SCOPED_TRACE(fmt::format("cycle-lock {}", fmt::join(writer_args, " ")));
        test::TempDir dir;
        std::vector<std::string> args{"cycle-lock", dir.path().string()};
        args.insert(args.end(), writer_args.begin(), writer_args.end());
        const ToolRun writer = start_tool(args);
        ASSERT_GT(writer.pid, 0);
        // Stops the writer whatever the outcome.
        struct Stop {
            const test::TempDir& dir;
            pid_t pid;
            ~Stop() {
                test::write_file(dir / "stop", "");
                if (pid > 0) wait_exit(pid);
            }
        } stop{dir, writer.pid};
        ASSERT_EQ(writer.first_output, "cycling\n");

        {
            auto g = persistence_json::acquire_write_guard(dir.path());
            EXPECT_TRUE(g) << g.error().display();
        }
        test::write_file(dir / "stop", "");
        EXPECT_EQ(wait_exit(std::exchange(stop.pid, -1)), 0);
        EXPECT_FALSE(fs::exists(dir / ".memories.write.guard")) << "a lease ends with its process";
        for (const auto& e : fs::directory_iterator(dir.path()))
            EXPECT_EQ(e.path().filename().string().find(".wait."), std::string::npos) << e.path();
    }
}

// Waiters take a released lock in the order they began to wait. Left to
// whichever looks first after each release, a waiter can lose round after
// round to later ones until its wait runs out.
TEST(WriteGuard, WaitersTakeTheLockInTheOrderTheyCame) {
    test::TempDir dir;
    const fs::path release = dir / "release";
    const std::vector<std::string> names{"a", "b", "c", "d", "e"};
    const ToolRun holder = start_tool({"hold-lock-until", dir.path().string(), release.string()});
    ASSERT_GT(holder.pid, 0);
    // Lets everyone go and reaps them whatever the outcome.
    struct Reap {
        const test::TempDir& dir;
        const std::vector<std::string>& names;
        std::vector<pid_t> pids;
        ~Reap() {
            test::write_file(dir / "release", "");
            for (const std::string& name : names) test::write_file(dir / ("go-" + name), "");
            for (pid_t pid : pids) wait_exit(pid);
        }
    } reap{dir, names, {holder.pid}};
    ASSERT_EQ(holder.first_output, "held\n");

    auto waits = [&](pid_t pid) {
        const std::string prefix = ".memories.write.guard.wait." + std::to_string(pid) + ".";
        for (const auto& e : fs::directory_iterator(dir.path()))
            if (e.path().filename().string().starts_with(prefix)) return true;
        return false;
    };
    // Each waiter's process is started first and told to go later: the
    // waits must all begin within one wait's limit, process starts may not.
    const std::string tool = qvz::test::test_tool_bin();
    std::vector<pid_t> waiters;
    for (const std::string& name : names) {
        const pid_t pid = spawn({tool, "take-lock", dir.path().string(), name, (dir / ("go-" + name)).string()});
        ASSERT_GT(pid, 0);
        reap.pids.push_back(pid);
        waiters.push_back(pid);
    }
    for (size_t i = 0; i < names.size(); ++i) {
        test::write_file(dir / ("go-" + names[i]), "");
        // The next one goes once this one is seen waiting.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!waits(waiters[i]) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(waits(waiters[i])) << names[i];
    }

    test::write_file(release, "");
    for (pid_t pid : std::exchange(reap.pids, {})) EXPECT_EQ(wait_exit(pid), 0);
    EXPECT_EQ(test::read_file(dir / "order"), "a\nb\nc\nd\ne\n");
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename().string().find(".wait."), std::string::npos) << e.path();
}

TEST(WriteGuard, TwoProcessesAppendInParallel) {
    test::TempDir dir;
    const std::string tool = qvz::test::test_tool_bin();
    pid_t a = spawn({tool, "append", dir.path().string(), "a", "200"});
    pid_t b = spawn({tool, "append", dir.path().string(), "b", "200"});
    EXPECT_EQ(wait_exit(a), 0);
    EXPECT_EQ(wait_exit(b), 0);
    auto ids = load_ids(dir.path());
    EXPECT_EQ(ids.size(), 400u);
    std::set<std::string> unique(ids.begin(), ids.end());
    EXPECT_EQ(unique.size(), 400u);
    EXPECT_FALSE(fs::exists(dir / ".memories.write.guard"));
}

// Four processes save, update, batch-update, read and recall one folder at
// once while the small journal cap makes them compact it again and again.
// Readers meet lines that another process is still appending; none of that
// may look like a crash leftover, and no acknowledged save may be lost.
TEST(WriteGuard, FourProcessesWritingReadingAndCompacting) {
    test::TempDir dir;
    test::TempDir logs;
    test::ScopedEnv cap("QVZ_JOURNAL_MAX_BYTES", "1048576");
    const std::string tool = qvz::test::test_tool_bin();
    std::vector<pid_t> pids;
    for (int i = 0; i < 4; ++i) {
        const std::string name = "w" + std::to_string(i);
        // Two go through a store as a server does, two through the files
        // alone, which write faster and so drive the compactions.
        const std::string mode = i < 2 ? "store" : "files";
        pids.push_back(test::spawn_logged({tool, "churn", dir.path().string(), name, "3000", mode},
                                          logs / (name + ".out"), logs / (name + ".err")));
    }
    for (pid_t pid : pids) EXPECT_EQ(wait_exit(pid), 0);

    std::set<std::string> acknowledged;
    for (int i = 0; i < 4; ++i) {
        const std::string name = "w" + std::to_string(i);
        std::istringstream out(test::read_file(logs / (name + ".out")));
        for (std::string word, id; out >> word >> id;) acknowledged.insert(id);
        const std::string err = test::read_file(logs / (name + ".err"));
        EXPECT_EQ(err.find("不可解析"), std::string::npos) << name << ":\n" << err;
        EXPECT_EQ(err.find("failed"), std::string::npos) << name << ":\n" << err;
    }
    EXPECT_GT(acknowledged.size(), 40u);
    // At least one compaction ran (the first save's snapshot is one record),
    // and the journal was cut back after it.
    EXPECT_GT(fs::file_size(dir / "memories.json"), 1048576u);
    // A compaction as the last write leaves no journal at all: that is empty.
    std::error_code no_journal;
    const auto journal_size = fs::file_size(dir / "memories.journal.jsonl", no_journal);
    EXPECT_LT(no_journal ? 0u : journal_size, 2u * 1048576);

    JsonPersistence p(dir.path());
    testing::internal::CaptureStderr();
    auto list = persistence_json::load_memories_from_disk(p);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(list) << list.error().display();
    const std::vector<std::string> ids = ids_of(*list);
    const std::set<std::string> stored(ids.begin(), ids.end());
    EXPECT_EQ(stored.size(), ids.size());
    for (const std::string& id : acknowledged) EXPECT_TRUE(stored.contains(id)) << id;
}

TEST(WriteGuard, ThreadsOfOneProcessSerialise) {
    test::TempDir dir;
    JsonPersistence p(dir.path());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i)
                ASSERT_TRUE(persistence_json::save_memories(p, {mem("t" + std::to_string(t) + "-" + std::to_string(i))}));
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(load_ids(dir.path()).size(), 100u);
}

// A lock file naming this process counts as a leftover only while no thread
// of it holds the lock; a thread that had just made the file, or was just
// letting it go, must not look like one to another thread.
TEST(WriteGuard, ThreadsOfOneProcessNeverHoldItTogether) {
    test::TempDir dir;
    std::atomic<int> holders{0};
    std::atomic<int> most{0};
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 150; ++i) {
                auto guard = persistence_json::acquire_write_guard(dir.path());
                ASSERT_TRUE(guard) << guard.error().display();
                const int now = holders.fetch_add(1) + 1;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::yield();
                holders.fetch_sub(1);
                taken.fetch_add(1);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(taken.load(), 8 * 150);
    EXPECT_EQ(most.load(), 1);
    EXPECT_FALSE(fs::exists(dir / ".memories.write.guard"));
}

// Eight threads of one process and another process write at once. The
// threads queue for the lock inside their process, so none of them can time
// out behind its siblings, however busy the machine.
TEST(WriteGuard, ThreadsOfOneProcessWriteBesideAnotherProcess) {
    test::TempDir dir;
    const pid_t other = spawn({qvz::test::test_tool_bin(), "append", dir.path().string(), "other", "300"});
    ASSERT_GT(other, 0);
    struct Reap {
        pid_t pid;
        ~Reap() {
            if (pid > 0) wait_exit(pid);
        }
    } reap{other};
    JsonPersistence p(dir.path());
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 60; ++i) {
                auto saved = persistence_json::save_memories(p, {mem("t" + std::to_string(t) + "-" + std::to_string(i))});
                if (!saved) {
                    ADD_FAILURE() << saved.error().display();
                    failed.fetch_add(1);
                }
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wait_exit(std::exchange(reap.pid, -1)), 0);
    EXPECT_EQ(failed.load(), 0);
    const auto ids = load_ids(dir.path());
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 8u * 60 + 300);
    EXPECT_FALSE(fs::exists(dir / ".memories.write.guard"));
}

// The wait's limit counts only holds by other processes: a thread waiting
// behind a sibling's long hold gets the lock however long that takes, while
// threads waiting behind another process all fail once that hold has
// lasted the limit, and their errors name that process.
TEST(WriteGuard, WaitLimitCountsOnlyHoldsOfOtherProcesses) {
    test::TempDir dir;
    persistence_json::set_write_lock_wait_limit(std::chrono::milliseconds(100));
    struct Restore {
        ~Restore() { persistence_json::set_write_lock_wait_limit(std::chrono::seconds(5)); }
    } restore;

    std::vector<std::thread> threads;
    std::atomic<int> got{0};
    {
        auto held = persistence_json::acquire_write_guard(dir.path());
        ASSERT_TRUE(held) << held.error().display();
        for (int t = 0; t < 3; ++t)
            threads.emplace_back([&] {
                auto g = persistence_json::acquire_write_guard(dir.path());
                EXPECT_TRUE(g) << g.error().display();
                if (g) got.fetch_add(1);
            });
        // Ten times the limit: without the queue the siblings time out.
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    for (auto& t : std::exchange(threads, {})) t.join();
    EXPECT_EQ(got.load(), 3);

    HolderProcess holder(dir.path());
    ASSERT_GT(holder.pid(), 0);
    ASSERT_EQ(holder.first_output(), "held\n");
    std::mutex mu;
    std::vector<std::string> errors;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            auto g = persistence_json::acquire_write_guard(dir.path());
            std::lock_guard l(mu);
            errors.push_back(g ? std::string("taken") : g.error().display());
        });
    for (auto& t : threads) t.join();
    ASSERT_EQ(errors.size(), 3u);
    for (const std::string& e : errors) {
        EXPECT_TRUE(e.starts_with("等待跨进程 JSON 写入锁超时")) << e;
        EXPECT_NE(e.find("PID " + std::to_string(holder.pid())), std::string::npos) << e;
    }
    EXPECT_EQ(holder.let_go(), 0);
    EXPECT_TRUE(persistence_json::acquire_write_guard(dir.path()));
}

// Acquisitions after one that found nobody waiting do not look for waiters
// again until a marker is put down; one put down then is seen by the very
// next acquisition: an ended process's marker is cleared away, and a live
// process that came earlier is given way to.
TEST(WriteGuard, MarkerPutDownAfterQuietAcquisitionsIsSeenByTheNext) {
    test::TempDir dir;
    persistence_json::set_write_lock_give_way_limit(std::chrono::milliseconds(300));
    struct Restore {
        ~Restore() { persistence_json::set_write_lock_give_way_limit(std::chrono::seconds(1)); }
    } restore;
    auto take = [&] {
        const auto start = std::chrono::steady_clock::now();
        auto g = persistence_json::acquire_write_guard(dir.path());
        EXPECT_TRUE(g) << g.error().display();
        return std::chrono::steady_clock::now() - start;
    };
    auto marker_of = [&](pid_t pid) {
        // Ticket 1: earlier than any acquisition's.
        return dir / (".memories.write.guard.wait." + std::to_string(pid) + ".1.0");
    };
    take();
    take();

    const pid_t ended = spawn({"/bin/true"});
    wait_exit(ended);
    test::write_file(marker_of(ended), "");
    take();
    EXPECT_FALSE(fs::exists(marker_of(ended))) << "the new marker was looked at";

    take();
    test::write_file(marker_of(getppid()), "");
    EXPECT_GE(take(), std::chrono::milliseconds(250)) << "the earlier live waiter was given way to";
    fs::remove(marker_of(getppid()));
    take();
    EXPECT_FALSE(fs::exists(dir / ".memories.write.guard"));
}

namespace {

struct LeasesOff {
    ~LeasesOff() { persistence_json::set_write_guard_lease(std::chrono::microseconds(0)); }
};

ino_t inode_of(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
}

}  // namespace

// With leases on, writes close together keep one guard file; it is made
// anew when someone else removed or replaced it, and ends when idle past
// the limit and when leases are turned off.
TEST(WriteGuard, LeaseKeepsOneFileAcrossWritesAndEndsWhenItMust) {
    test::TempDir dir;
    const fs::path file = dir / ".memories.write.guard";
    const std::string mine = std::to_string(getpid()) + "\n";
    LeasesOff off;
    persistence_json::set_write_guard_lease(std::chrono::minutes(1));
    auto take = [&] {
        auto g = persistence_json::acquire_write_guard(dir.path());
        EXPECT_TRUE(g) << g.error().display();
        EXPECT_EQ(test::read_file(file), mine);
        return inode_of(file);
    };
    const ino_t first = take();
    ASSERT_NE(first, ino_t{0});
    EXPECT_EQ(inode_of(file), first) << "kept after the write";
    EXPECT_EQ(take(), first) << "taken up again, not made anew";
    // Another guard's file changed beside it: the watch cannot vouch for
    // ours, whose status then shows it is still the one made.
    test::write_file(dir / ".archive.write.guard", "1\n");
    fs::remove(dir / ".archive.write.guard");
    EXPECT_EQ(take(), first) << "taken up again after its status was looked at";

    fs::remove(file);
    EXPECT_NE(take(), ino_t{0}) << "made anew after it was removed";

    // Replaced by the file of a holder that has ended: not taken for ours.
    const pid_t ended = spawn({"/bin/true"});
    wait_exit(ended);
    test::write_file(dir / "replacement", std::to_string(ended) + "\n");
    fs::rename(dir / "replacement", file);
    take();

    // Replaced while it was held: the lease after that hold must not take
    // the replacement for ours either.
    {
        auto held = persistence_json::acquire_write_guard(dir.path());
        ASSERT_TRUE(held) << held.error().display();
        test::write_file(dir / "replacement", std::to_string(ended) + "\n");
        fs::rename(dir / "replacement", file);
    }
    take();

    persistence_json::set_write_guard_lease(std::chrono::microseconds(0));
    EXPECT_FALSE(fs::exists(file)) << "turning leases off ends the idle one";

    persistence_json::set_write_guard_lease(std::chrono::milliseconds(20));
    take();
    EXPECT_TRUE(test::eventually([&] { return !fs::exists(file); })) << "an idle lease ends by itself";
}

TEST(Archive, AppendsRemovesAndKeepsTheNewerCopy) {
    test::TempDir dir;
    JsonPersistence p(dir.path());
    ASSERT_TRUE(persistence_json::save_memories(p, {mem("a"), mem("b"), mem("c")}));

    struct Recorder : persistence_json::StoreOps {
        explicit Recorder(JsonPersistence& p) : p(p) {}
        JsonPersistence& persistence() override { return p; }
        std::optional<std::string> remove_graph_edges_of(const std::string& id) override {
            edges.push_back(id);
            return id == "b" ? std::optional<std::string>("boom") : std::nullopt;
        }
        void remove_lifecycle_entry(const std::string& id) override { lifecycle.push_back(id); }
        void invalidate_derived_caches() override { ++invalidations; }
        void record_audit_event(std::string type, std::string desc, std::string reason,
                                std::vector<std::string> ids) override {
            audits.push_back(type + "|" + desc + "|" + reason);
            audit_ids = ids;
        }
        JsonPersistence& p;
        std::vector<std::string> edges, lifecycle, audits, audit_ids;
        int invalidations = 0;
    } store(p);

    testing::internal::CaptureStderr();
    auto n = persistence_json::archive_memories(store, {mem("b"), mem("zz")}, "desc");
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(n);
    // "zz" is not live (another archive took it first, say): archived, but
    // not moved by this call.
    EXPECT_EQ(*n, 1u);
    EXPECT_EQ(err, "[archive] 清理记忆 b 的图边失败（归档已成功）: boom\n");
    EXPECT_EQ(load_ids(dir.path()), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(store.lifecycle, (std::vector<std::string>{"b"}));
    EXPECT_EQ(store.invalidations, 1);
    ASSERT_EQ(store.audits.size(), 1u);
    EXPECT_EQ(store.audits[0], "memory_archived|desc|归档记忆不再参与检索/列表/统计，但可从归档恢复");
    EXPECT_EQ(store.audit_ids, (std::vector<std::string>{"b"}));

    // Archiving an id again keeps one copy: the newer one.
    ASSERT_TRUE(persistence_json::archive_memories(store, {mem("b", "newer")}, "again"));
    auto archive = persistence_json::load_archive(p);
    ASSERT_TRUE(archive);
    EXPECT_EQ(ids_of(*archive), (std::vector<std::string>{"b", "zz"}));
    EXPECT_EQ((*archive)[0].content, "newer");
    EXPECT_EQ(test::read_file(dir / "archive.json").rfind("[\n  {\n", 0), 0u);
}

// The archive is written before the store lock is taken: a memory changed
// in between stays live with its change, and its stale copy leaves the
// archive again.
TEST(Archive, MemoryChangedMeanwhileStaysLive) {
    test::TempDir dir;
    JsonPersistence p(dir.path());
    persistence_json::PlainStoreOps store(p);
    ASSERT_TRUE(persistence_json::save_memories(p, {mem("a", "old"), mem("b", "old")}));
    auto read = persistence_json::load_memories_from_disk(p);
    ASSERT_TRUE(read);
    ASSERT_TRUE(persistence_json::save_memories(p, {mem("a", "corrected")}));
    auto n = persistence_json::archive_memories(store, *read, "d");
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 1u);
    auto live = persistence_json::load_memories_from_disk(p);
    ASSERT_TRUE(live);
    ASSERT_EQ(ids_of(*live), std::vector<std::string>{"a"});
    EXPECT_EQ((*live)[0].content, "corrected");
    EXPECT_EQ(ids_of(*persistence_json::load_archive(p)), std::vector<std::string>{"b"});
}

// Threads of one process and two processes archiving at once: every
// archived memory is in the archive, none is live, none is lost.
TEST(Archive, ConcurrentArchivesAllLand) {
    test::TempDir dir;
    JsonPersistence p(dir.path());
    persistence_json::PlainStoreOps store(p);
    sync::RwLock lock;
    std::vector<Memory> all;
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 10; ++i) all.push_back(mem("t" + std::to_string(t) + "-" + std::to_string(i)));
    ASSERT_TRUE(persistence_json::save_memories(p, all));
    auto saved = persistence_json::load_memories_from_disk(p);
    ASSERT_TRUE(saved);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                const Memory& m = (*saved)[static_cast<size_t>(t * 10 + i)];
                auto n = persistence_json::archive_memories(store, {m}, "d", &lock);
                ASSERT_TRUE(n) << n.error().display();
                EXPECT_EQ(*n, 1u);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_TRUE(load_ids(dir.path()).empty());
    EXPECT_EQ(persistence_json::load_archive(p)->size(), 40u);

    const std::string tool = qvz::test::test_tool_bin();
    pid_t a = spawn({tool, "archive", dir.path().string(), "a", "30"});
    pid_t b = spawn({tool, "archive", dir.path().string(), "b", "30"});
    EXPECT_EQ(wait_exit(a), 0);
    EXPECT_EQ(wait_exit(b), 0);
    EXPECT_TRUE(load_ids(dir.path()).empty());
    auto archive = persistence_json::load_archive(p);
    ASSERT_TRUE(archive);
    const auto ids = ids_of(*archive);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 100u);
    EXPECT_FALSE(fs::exists(dir / ".archive.write.guard"));
}

TEST(Archive, BlankAndCorruptFiles) {
    test::TempDir dir;
    JsonPersistence p(dir.path());
    persistence_json::PlainStoreOps store(p);
    ASSERT_TRUE(persistence_json::save_memories(p, {mem("a")}));
    test::write_file(dir / "archive.json", "  \n");
    ASSERT_TRUE(persistence_json::archive_memories(store, {mem("a")}, "d"));
    EXPECT_EQ(ids_of(*persistence_json::load_archive(p)), std::vector<std::string>{"a"});

    ASSERT_TRUE(persistence_json::save_memories(p, {mem("b")}));
    test::write_file(dir / "archive.json", "{not json");
    auto r = persistence_json::archive_memories(store, {mem("b")}, "d");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), persistence_json::StoreError::Kind::Json);
    EXPECT_EQ(load_ids(dir.path()), std::vector<std::string>{"b"});
}

TEST(Archive, ExpiredMemories) {
    test::TempDir dir;
    JsonPersistence p(dir.path());
    persistence_json::PlainStoreOps store(p);
    std::vector<Memory> list;
    for (int i = 0; i < 10; ++i) {
        Memory m = mem("m" + std::to_string(i));
        m.created_at = *datetime::parse_rfc3339("2020-01-01T00:00:00Z");
        if (i < 3) m.ttl_days = 1;
        if (i == 3) m.ttl_days = 0;
        list.push_back(m);
    }
    ASSERT_TRUE(persistence_json::save_memories(p, list));
    auto n = persistence_json::archive_expired_memories(store);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 3u);
    EXPECT_EQ(load_ids(dir.path()).size(), 7u);
    EXPECT_EQ(persistence_json::load_archive(p)->size(), 3u);

    const auto sig = persistence_json::disk_signature(p);
    auto none = persistence_json::archive_expired_memories(store);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u);
    EXPECT_EQ(persistence_json::disk_signature(p), sig);
}

// A single save that leaves the journal over its cap holds the write lock
// only for its own line: the snapshot is made off the lock, the journal
// keeps only the lines appended meanwhile, and the cache stays current
// with the files it replaced (no reader reloads the store).
TEST(WriteProtocol, SingleSavesCompactTheJournalOffTheWriteLock) {
    test::ScopedEnv cap("QVZ_JOURNAL_MAX_BYTES", "1048576");
    test::TempDir dir;
    JsonPersistence p(dir.path());
    auto save = [&](const Memory& m) { save_flushed(p, m); };
    // The first save writes the snapshot there is none of yet.
    save(mem("first"));
    const uint64_t whole_store_at_start = p.whole_store_under_lock.load();
    std::vector<std::string> ids = {"first"};
    // About 3.6 MB of lines: the journal passes its cap again and again,
    // while saves go on beside the compactions.
    for (int i = 0; i < 1200; ++i) {
        ids.push_back("m" + std::to_string(i));
        save(mem(ids.back(), std::string(3000, static_cast<char>('a' + i % 26))));
        // Some saves replace a memory saved before.
        if (i % 10 == 9) save(mem("m" + std::to_string(i / 2), "changed " + std::to_string(i)));
    }
    persistence_json::wait_for_compaction(p);

    EXPECT_EQ(p.whole_store_under_lock.load(), whole_store_at_start);
    EXPECT_GE(p.compactions_off_lock.load(), 2u);
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
    EXPECT_EQ(persistence_json::disk_signature(p), p.recorded_signature());
    // The files hold exactly the cached list, in its order.
    auto loaded = persistence_json::load_memories_strict(dir.path());
    ASSERT_TRUE(loaded) << loaded.error();
    auto cached = p.cached();
    ASSERT_TRUE(cached);
    EXPECT_EQ(*loaded, *cached);
    EXPECT_EQ(load_ids(dir.path()), ids);
}

}  // namespace persistence_json_test
