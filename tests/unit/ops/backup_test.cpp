// The backup building blocks: the backups folder lookup, size texts, the
// manifest's form and strict reading, and the memory count of a snapshot.
#include "ops/backup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "base/atomic_file.hpp"
#include "test_support.hpp"

using namespace qvz;
using qvz::test::ScopedEnv;
using qvz::test::TempDir;
namespace fs = std::filesystem;

TEST(Backup, BackupsDirFromTheEnvironment) {
    // With USERPROFILE unset, HOME alone decides the fallback path, whatever machine the test runs
    // on.
    ScopedEnv home("HOME", "/home/tester");
    ScopedEnv up("USERPROFILE", nullptr);
    struct Case {
        const char* value;
        fs::path want;
        bool warns;
    };
    // Outer spaces are trimmed while the inner one in "my backups" stays. A blank value counts as
    // unset and falls back silently; a relative path falls back too, but with a warning, since the
    // setting was meant to do something.
    const Case cases[] = {
        {"  /srv/my backups  ", "/srv/my backups", false},
        {"", "/home/tester/.kestrix-recall/backups", false},
        {"   ", "/home/tester/.kestrix-recall/backups", false},
        {"backups", "/home/tester/.kestrix-recall/backups", true},
        {"./x", "/home/tester/.kestrix-recall/backups", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ScopedEnv v("QVZ_BACKUPS_DIR", c.value);
        testing::internal::CaptureStderr();
        EXPECT_EQ(backup::backups_dir(), c.want);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.contains("[备份][告警] QVZ_BACKUPS_DIR 必须是绝对路径，已忽略: "), c.warns) << err;
    }
}

TEST(Backup, BackupsDirWithoutAHomeLiesUnderTheTemporaryFolderAndWarnsEveryTime) {
    TempDir tmp;
    // On POSIX systems the temporary folder is taken from TMPDIR, which keeps the fallback path
    // inside this test's own folder and makes it predictable.
    ScopedEnv t("TMPDIR", tmp.path().c_str());
    ScopedEnv home("HOME", nullptr);
    ScopedEnv up("USERPROFILE", nullptr);
    ScopedEnv v("QVZ_BACKUPS_DIR", nullptr);
    // The second pass shows that the warning is not remembered after the first call.
    for (int call = 0; call < 2; ++call) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(backup::backups_dir(), tmp.path() / "kestrix-recall-home" / ".kestrix-recall" / "backups");
        EXPECT_TRUE(testing::internal::GetCapturedStderr().starts_with("[备份][告警] 无法确定用户主目录，回退到 "));
    }
}

TEST(Backup, SizeHuman) {
    // A unit changes only once its limit is exceeded: 1024 stays in bytes and 1048576 is still
    // 1024.0 KB. Exact ties go to the even digit, so 1280 / 1024 = 1.25 gives 1.2 while 1792 /
    // 1024 = 1.75 gives 1.8. Megabytes are the largest unit here, hence 5120.0 MB for 5 GiB.
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0 B"},          {1024, "1024 B"},       {1025, "1.0 KB"},     {1280, "1.2 KB"},
        {1536, "1.5 KB"},    {1792, "1.8 KB"},       {2300, "2.2 KB"},     {1048576, "1024.0 KB"},
        {1048577, "1.0 MB"}, {5ull << 30, "5120.0 MB"},
    };
    for (auto [size, want] : cases) EXPECT_EQ(backup::size_human(size), want) << size;
}

TEST(Backup, ManifestFormAndStrictReading) {
    // The format version is left at its default, which the expected text shows as 2. The unset
    // source_data_dir is left out of the JSON altogether and must still be unset after the round
    // trip, whereas an empty absent list is written.
    backup::SnapshotManifest m;
    m.created_at_ms = 42;
    m.mode = backup::BackupMode::Core;
    m.files = {"memories.json"};
    EXPECT_EQ(backup::manifest_to_json(m),
              "{\n  \"format_version\": 2,\n  \"created_at_ms\": 42,\n  \"mode\": \"core\",\n  \"files\": [\n"
              "    \"memories.json\"\n  ],\n  \"absent\": []\n}");
    auto back = backup::parse_manifest(backup::manifest_to_json(m));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->files, m.files);
    EXPECT_FALSE(back->source_data_dir);

    struct Case {
        const char* text;
        const char* error_start;  // nullptr: accepted
    };
    // Unknown keys are accepted, and so is a missing absent list, as the first case has both.
    // Everything else is strict: a fractional timestamp, an unlisted mode, a missing or repeated
    // field, text after the value, and the fields given as an array are each refused.
    const Case cases[] = {
        {R"({"format_version":2,"created_at_ms":1,"mode":"full","files":["memories.json"],"extra":1})", nullptr},
        {R"({"format_version":2,"created_at_ms":1.5,"mode":"full","files":[]})", "invalid type"},
        {R"({"format_version":2,"created_at_ms":1,"mode":"fast","files":[]})", "unknown variant `fast`"},
        {R"({"format_version":2,"created_at_ms":1,"mode":"full"})", "missing field `files`"},
        {R"({"format_version":2,"format_version":2,"created_at_ms":1,"mode":"full","files":[]})", "duplicate"},
        {R"({"format_version":2,"created_at_ms":1,"mode":"full","files":[]} x)", "trailing"},
        {R"([2,1,"full",[]])", "invalid type: sequence"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = backup::parse_manifest(c.text);
        if (!c.error_start) {
            EXPECT_TRUE(r) << (r ? "" : r.error());
            continue;
        }
        // Must be fatal, because reading error() from a result that holds a value is undefined.
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().contains(c.error_start)) << r.error();
    }
}

TEST(Backup, SnapshotMemoryCountReplaysTheJournal) {
    TempDir dir;
    // Ids are counted, not entries: the repeated a counts once and the object without an id adds
    // nothing, so the base holds a and b.
    test::write_file(dir / "memories.json", R"([{"id":"a"},{"id":"a"},{"id":"b"},{"no":"id"}])");
    // Lines apply in order on top of the base. The first removes b despite its CRLF ending, the
    // second adds c, the broken one is skipped without stopping the replay, and d counts although
    // it has neither a deleted field nor a final newline.
    test::write_file(dir / "memories.journal.jsonl",
                     "{\"id\":\"b\",\"deleted\":true}\r\n{\"id\":\"c\",\"deleted\":false}\n{broken\n{\"id\":\"d\"}");
    EXPECT_EQ(backup::count_snapshot_memories(dir.path()), 3u);  // a, c, d
    // These checks go by name alone, as none of the four exists on disk. The memories_ prefix
    // needs the .json ending to count.
    EXPECT_TRUE(backup::counts_as_backup("memories_old.json"));
    EXPECT_TRUE(backup::counts_as_backup("notes.snapshot"));
    EXPECT_FALSE(backup::counts_as_backup(".3.tmp"));
    EXPECT_FALSE(backup::counts_as_backup("memories_x.txt"));
}

// A backup interrupted by a crash leaves its temporary folder; its name
// carries a random part so that servers sharing the folder never collide,
// and the start-up sweep still knows it once it is an hour old.
TEST(Backup, StartUpSweepRemovesStaleTemporarySnapshots) {
    TempDir dir;
    const fs::path stale = dir / ".7.0b1c2d3e-4f50-4a61-8b72-93a4b5c6d7e8.tmp";
    const fs::path fresh = dir / ".8.1b1c2d3e-4f50-4a61-8b72-93a4b5c6d7e8.tmp";
    fs::create_directories(stale);
    fs::create_directories(fresh);
    test::write_file(stale / "memories.json", "[]");
    // The age is set last, because creating a file inside the folder would refresh the folder's
    // modification time and make it look new again.
    test::set_age(stale, std::chrono::hours(2));
    atomic_file::sweep_stale_tmp_files(dir.path());
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(fresh));
}

// The replaced files wait in the rollback folder until the reload has
// worked; a failed reload puts them back and reports the failure.
TEST(Backup, RestoreKeepsTheOldFilesUntilTheReloadSucceeds) {
    TempDir root;
    const fs::path backups = root / "backups";
    const fs::path data = root / "data";
    ScopedEnv v("QVZ_BACKUPS_DIR", backups.c_str());
    fs::create_directories(backups / "s.snapshot");
    fs::create_directories(data);
    backup::SnapshotManifest m;
    m.files = {"memories.json", "feedback.jsonl"};
    test::write_file(backups / "s.snapshot" / "manifest.json", backup::manifest_to_json(m));
    test::write_file(backups / "s.snapshot" / "memories.json", "[]");
    test::write_file(backups / "s.snapshot" / "feedback.jsonl", "");
    // The live file differs from the snapshot's by a single newline, so a byte comparison tells
    // which of the two is in place afterwards.
    test::write_file(data / "memories.json", "[]\n");
    test::write_file(data / "feedback.jsonl", "old");

    int calls = 0;
    bool saw_rollback = false;
    bool saw_marker = false;
    // The first reload is handed what the check read; the one after the
    // rollback must read the old files.
    auto failing = [&](std::vector<memory_types::Memory>* restored) -> std::expected<uint64_t, std::string> {
        // The counter is read before the increment on the next line, so it is still 0 during the
        // first reload.
        EXPECT_EQ(restored != nullptr, calls == 0);
        if (++calls == 1) {
            // The data folder has to be inspected from inside the callback: by the time
            // restore_backup returns, the rollback folder and the marker are gone.
            for (auto& e : fs::directory_iterator(data)) {
                const std::string name = e.path().filename().string();
                saw_rollback = saw_rollback || (name.starts_with(".restore-") && name.ends_with("-rollback"));
                saw_marker = saw_marker || name == ".restore.pending";
            }
            return std::unexpected(std::string("磁盘读取失败"));
        }
        // A working second reload does not turn the restore into a success; the caller still gets
        // the first failure.
        return 7;  // the reload of the old files after the rollback
    };
    auto out = backup::restore_backup((backups / "s.snapshot").string(), data, failing);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, "恢复后重新加载记忆失败: 磁盘读取失败；已尝试回滚恢复文件");
    EXPECT_FALSE(out.error().bad_snapshot) << "a failed reload is the machine's, not the snapshot's";
    EXPECT_TRUE(saw_rollback);
    EXPECT_TRUE(saw_marker) << "the swap is covered by its marker until the reload is done";
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(test::read_file(data / "memories.json"), "[]\n");
    EXPECT_EQ(test::read_file(data / "feedback.jsonl"), "old");
    std::vector<std::string> left;
    // Directory order is unspecified, hence the sort. The exact list also proves that neither the
    // marker nor the rollback folder is left behind.
    for (auto& e : fs::directory_iterator(data)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"feedback.jsonl", "memories.json"}));

    // The same snapshot is used again, so the failed attempt must have left it intact and the data
    // folder ready for another restore.
    auto ok = backup::restore_backup((backups / "s.snapshot").string(), data, [](auto*) { return std::expected<uint64_t, std::string>(0); });
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(test::read_file(data / "memories.json"), "[]");
    EXPECT_EQ(test::read_file(data / "feedback.jsonl"), "");
    EXPECT_FALSE(fs::exists(data / ".restore.pending"));
}

TEST(Backup, ListingSizesAndWhatCountsAsAListedSnapshot) {
    TempDir root;
    const fs::path dir = root / "backups";
    ScopedEnv v("QVZ_BACKUPS_DIR", dir.c_str());
    EXPECT_TRUE(backup::list_backups().empty()) << "no folder yet";
    fs::create_directories(dir / "a.snapshot");
    test::write_file(dir / "a.snapshot" / "memories.json", std::string(1000, 'x'));
    test::write_file(dir / "a.snapshot" / "chunks.json", std::string(1000, 'y'));
    backup::SnapshotManifest m;
    m.files = {"memories.json", "chunks.json"};
    std::string manifest = backup::manifest_to_json(m);
    // Padding fixes the manifest at 300 bytes, so the folder adds up to 1000 + 1000 + 300 = 2300,
    // or 2.2 KB. The text itself has to stay shorter than that, or resize would cut into the JSON.
    manifest.resize(300, ' ');  // white space after the value is allowed
    test::write_file(dir / "a.snapshot" / "manifest.json", manifest);
    // A folder that lost a listed file, or its manifest, is not offered.
    fs::create_directories(dir / "lost.snapshot");
    test::write_file(dir / "lost.snapshot" / "memories.json", "[]");
    // This manifest also lists chunks.json, which was never written here, and that alone keeps the
    // folder out of the listing.
    test::write_file(dir / "lost.snapshot" / "manifest.json", manifest);
    fs::create_directories(dir / "bare.snapshot");
    test::write_file(dir / "bare.snapshot" / "memories.json", "[]");
    fs::create_directories(root / "big");
    test::write_file(root / "big" / "blob", std::string(5000, 'b'));
    // Links are measured, not followed: the 5000 bytes of the blob must show up neither under
    // x.snapshot nor in the total of a.snapshot, where the inner link adds nothing at all.
    fs::create_directory_symlink(root / "big", dir / "x.snapshot");
    fs::create_directory_symlink(root / "big", dir / "a.snapshot" / "inner");
    // A plain file with the .snapshot ending is listed at its own size, without needing a
    // manifest. The memories_ file below is absent from the expected listing.
    test::write_file(dir / "extra.snapshot", std::string(10, 'e'));
    test::write_file(dir / "memories_20250101_000000_0_0.json", "[]");

    std::map<std::string, std::pair<uint64_t, std::string>> got;
    // Keying by file name makes the comparison independent of the order in which the entries are
    // returned.
    for (const auto& e : backup::list_backups()) got[e.filename] = {e.size, e.size_human};
    // On POSIX systems the size of a symbolic link is the length of the target path it stores, so
    // the expected value depends on where the temporary folder lies.
    const uint64_t link_size = (root / "big").string().size();
    const std::map<std::string, std::pair<uint64_t, std::string>> want = {
        {"a.snapshot", {2300, "2.2 KB"}},
        {"extra.snapshot", {10, "10 B"}},
        {"x.snapshot", {link_size, backup::size_human(link_size)}},
    };
    EXPECT_EQ(got, want);
}
