// The desktop's log line format, daily file names and the fallback when the
// folder cannot be made.
#include "desktop_log.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace qvz::test {
namespace {

namespace dlog = desktop_log;
using namespace std::chrono;

// Builds a UTC time point from calendar parts, so the expected texts do not depend on the
// machine's time zone.
sys_time<microseconds> at(int y, unsigned mo, unsigned d, int h, int mi, int s, int us) {
    return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

TEST(DesktopLog, LineFormat) {
    const auto t = at(2026, 12, 14, 7, 5, 9, 42);
    // The level is right-aligned to five characters, hence two spaces before INFO and WARN but one
    // before ERROR and DEBUG. The 42 microseconds are padded to six digits, and fields follow the
    // message as key=value.
    EXPECT_EQ(dlog::format_line(t, dlog::Level::Info, "qvz_desktop", "QVZ Desktop 启动完成", {}),
              "2026-12-14T07:05:09.000042Z  INFO qvz_desktop: QVZ Desktop 启动完成");
    EXPECT_EQ(dlog::format_line(t, dlog::Level::Warn, "qvz_desktop_lib::tray", "m", {{"port", "3099"}, {"k", "v"}}),
              "2026-12-14T07:05:09.000042Z  WARN qvz_desktop_lib::tray: m port=3099 k=v");
    EXPECT_EQ(dlog::format_line(t, dlog::Level::Error, "t", "x", {}), "2026-12-14T07:05:09.000042Z ERROR t: x");
    EXPECT_EQ(dlog::format_line(t, dlog::Level::Debug, "t", "x", {}), "2026-12-14T07:05:09.000042Z DEBUG t: x");
}

TEST(DesktopLog, TextsFromThePageStayOnTheirLine) {
    const auto t = at(2026, 12, 14, 7, 5, 9, 42);
    // A raw line break would let a text start a second, forged record. Control characters, 0x7f
    // included, are therefore written as visible escapes in the message and in field values, while
    // the Chinese text passes unchanged.
    EXPECT_EQ(dlog::format_line(t, dlog::Level::Info, "t", "项目=/a\n2026-12-14T00:00:00.000000Z ERROR x: forged\r\t\x01\x7f", {{"k", "v\nw"}}),
              "2026-12-14T07:05:09.000042Z  INFO t: 项目=/a\\n2026-12-14T00:00:00.000000Z ERROR x: forged\\r\\t\\x01\\x7f k=v\\nw");
}

TEST(DesktopLog, OneFilePerUtcDay) {
    // The last microsecond of the year and the first moment of the next fall into different files.
    EXPECT_EQ(dlog::file_name_for(at(2026, 12, 31, 23, 59, 59, 999999)), "qvz-desktop.log.2026-12-31");
    EXPECT_EQ(dlog::file_name_for(at(2027, 1, 1, 0, 0, 0, 0)), "qvz-desktop.log.2027-01-01");
}

TEST(DesktopLog, WritesInfoAndAboveAndFallsBackWhenTheFolderIsBlocked) {
    TempDir dir;
    auto r = dlog::init(dir / "logs", dlog::Fallback::Stderr);
    EXPECT_TRUE(r.file_logging);
    dlog::debug("t", "hidden");
    dlog::info("t", "shown");
    // The file is read back right away, so the lines must have been written out first.
    dlog::flush();
    const std::string name = dlog::file_name_for(system_clock::now());
    const std::string text = read_file(dir / "logs" / name);
    EXPECT_EQ(text.find("hidden"), std::string::npos);
    EXPECT_NE(text.find(" INFO t: shown\n"), std::string::npos);

    // A regular file in the parent's place stops the folder from being made even for root, whom
    // permission bits would not stop.
    write_file(dir / "blocked", "a file where the folder should be");
    auto blocked = dlog::init(dir / "blocked" / "logs", dlog::Fallback::Stderr);
    EXPECT_FALSE(blocked.file_logging);
    dlog::info("t", "to stderr");
    dlog::flush();
    EXPECT_FALSE(std::filesystem::exists(dir / "blocked" / "logs"));
}

}  // namespace
}  // namespace qvz::test
