// The data-operations log: line parsing, the last ten lines newest first,
// and an unwritable home that never fails the caller.
#include "ops/data_log.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "test_support.hpp"

using namespace qvz;
using qvz::test::ScopedEnv;
using qvz::test::TempDir;

TEST(DataLog, ParseLine) {
    struct Case {
        std::string line;
        std::optional<data_log::DataLogEntry> want;
    };
    // Only the first two separators split the line; later ones stay in the details, so "a | b | c"
    // survives whole. Empty fields are valid as long as both separators are there, while a line
    // with fewer gives no entry.
    const Case cases[] = {
        {"2026-01-01T00:00:00Z | backup | 备份 3 条", data_log::DataLogEntry{"2026-01-01T00:00:00Z", "backup", "备份 3 条"}},
        {"t | migrate | a | b | c", data_log::DataLogEntry{"t", "migrate", "a | b | c"}},
        {" |  | ", data_log::DataLogEntry{"", "", ""}},
        {"t | only one", std::nullopt},
        {"", std::nullopt},
        {"a hand-written note", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(data_log::parse_line(c.line), c.want) << c.line;
}

TEST(DataLog, AppendAndReadTheLastTenNewestFirst) {
    TempDir home;
    ScopedEnv h("HOME", home.path().c_str());
    ScopedEnv up("USERPROFILE", nullptr);
    EXPECT_TRUE(data_log::read_entries().empty()) << "no file yet";
    // Twelve lines, n0 to n11, against a limit of ten: n0 and n1 must drop out. The separator
    // inside the details checks that written text reads back unchanged.
    for (int i = 0; i < 12; ++i) data_log::append(data_log::DataOperation::Backup, "n" + std::to_string(i) + " | x");
    auto entries = data_log::read_entries();
    ASSERT_EQ(entries.size(), 10u);
    EXPECT_EQ(entries.front().details, "n11 | x");
    EXPECT_EQ(entries.back().details, "n2 | x");
    EXPECT_EQ(entries.front().operation, "backup");
    // Twenty characters is the length of a form such as 2026-01-01T00:00:00Z, which leaves no room
    // for fractions of a second.
    EXPECT_EQ(entries.front().timestamp.size(), 20u);
    EXPECT_TRUE(entries.front().timestamp.ends_with('Z'));

    // A malformed line among the last ten counts towards the ten; CRLF ends
    // leave no "\r" behind.
    std::string text = test::read_file(data_log::log_path());
    // The file now has 14 lines, and its last ten are n4 to n11, the note and the migrate line.
    // The note takes up a place but yields no entry, which leaves nine.
    text += "a note\r\n2026-02-02T00:00:00Z | migrate | done\r\n";
    test::write_file(data_log::log_path(), text);
    entries = data_log::read_entries();
    ASSERT_EQ(entries.size(), 9u);
    EXPECT_EQ(entries.front().details, "done");
    EXPECT_EQ(entries[1].details, "n11 | x");
}

TEST(DataLog, UnwritableHomeLeavesNoLineAndDoesNotThrow) {
    TempDir home;
    const auto ro = home.path() / "ro";
    std::filesystem::create_directories(ro);
    ::chmod(ro.c_str(), 0500);
    ScopedEnv h("HOME", ro.c_str());
    ScopedEnv up("USERPROFILE", nullptr);
    testing::internal::CaptureStderr();
    // The call returns nothing to check, so the captured error output is the only sign that the
    // write failed.
    data_log::append(data_log::DataOperation::Migrate, "x");
    const std::string err = testing::internal::GetCapturedStderr();
    ::chmod(ro.c_str(), 0700);
    // Root ignores the permission bits and could create the folder after all, so the expectations
    // hold only for other users.
    if (::geteuid() != 0) {
        EXPECT_TRUE(err.starts_with("[data_log] 创建日志目录失败: ")) << err;
        EXPECT_TRUE(data_log::read_entries().empty());
    }
}
