/*
 * Checks the scan of program folders and shortcut files from which agents are detected, and the
 * cache kept around that scan. Some tests call build_scan_cache directly with chosen folders and a
 * given stamp, to see what one scan collects. Others call get_scan_cache on a test home, and one
 * of them replaces the clock to step past the time to live. Caches come back as shared pointers,
 * so comparing two of them tells a reused cache from a rebuilt one. Shortcut name parsing and the
 * default folder lists are tested apart, without the fixture.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "agent_fixture.hpp"
#include "agents/scan_cache.hpp"

namespace {

using namespace qvz;
namespace fs = std::filesystem;

// Brings the helpers used below: add_program fills root()/programs, add_shortcut fills the
// applications folder under home(), and logged searches the captured log.
class ScanCacheTest : public qvz::test::AgentTest {};

TEST_F(ScanCacheTest, WhatARebuildFinds) {
    add_program("tool/TRAE");                           // lower-cased
    add_program("a/b/deep");                            // depth 3: seen
    add_program("a/b/c/too-deep");                      // depth 4: not
    add_program("x/node_modules/hidden");               // skip list below a root
    add_program("x/Program Files/hidden2");
    add_program("bin/in-bin");                          // "bin" below a root is skipped too
    add_program("plain.txt", 0644);                     // no execute bit
    // One name in two folders gives a single entry: "dup" appears once in exe_names. Shortcut
    // texts are treated differently and are kept once per file.
    add_program("copy1/dup");
    add_program("copy2/dup");
    fs::create_directories(root() / "programs" / "dir.exe");  // a folder is no program
    // A root named like a skipped folder is still walked.
    test::write_file(root() / "bin" / "rooted", "x");
    ::chmod((root() / "bin" / "rooted").c_str(), 0755);
    test::write_file(root() / "path-bin" / "Gemini", "x");
    ::chmod((root() / "path-bin" / "Gemini").c_str(), 0700);
    test::write_file(root() / "path-bin" / "sub" / "nested", "x");

    // The extension is matched without regard to case and subfolders are walked, so "one" and
    // "two" are collected while the .url file is not.
    add_shortcut("App.DESKTOP", "one");
    add_shortcut("sub/Two.desktop", "two");
    add_shortcut("link.url", "no");
    test::write_file(root() / "shared-apps" / "App.desktop", "one");  // same bytes, another folder

    scan_cache::ScanSources s;
    // The folder "missing" is never created: a root that does not exist is passed over and the
    // others still give their names.
    s.program_roots = {root() / "programs", root() / "bin", root() / "missing"};
    s.shortcut_folders = {home() / ".local/share/applications", root() / "shared-apps"};
    // The same folder stands twice, as it can in a real PATH, yet "gemini" is expected once.
    s.path_dirs = {root() / "path-bin", root() / "path-bin"};
    scan_cache::ScanCache c = scan_cache::build_scan_cache(s, 42);
    // The comparison is ordered, so the scan has to return its names sorted as well as lower-cased
    // and without duplicates.
    EXPECT_EQ(c.exe_names, (std::vector<std::string>{"deep", "dup", "rooted", "trae"}));
    EXPECT_EQ(c.path_exe_names, (std::vector<std::string>{"gemini"}));
    // The order of the shortcut texts is left open by this test, so a copy is sorted before
    // comparing.
    std::vector<std::string> sorted = c.shortcut_contents;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"one", "one", "two"}));
    EXPECT_EQ(c.timestamp_ms, 42u);

    scan_cache::ScanCache empty = scan_cache::build_scan_cache({}, 7);
    EXPECT_TRUE(empty.exe_names.empty() && empty.shortcut_contents.empty() && empty.path_exe_names.empty());
    EXPECT_EQ(empty.timestamp_ms, 7u);
}

TEST_F(ScanCacheTest, SkipList) {
    for (const char* n : {"node_modules", "Program Files", "PROGRAM FILES (X86)", ".git", "BIN", "$Recycle.Bin",
                          "System Volume Information", "__pycache__", ".vscode"})
        EXPECT_TRUE(scan_cache::is_skipped_name(n)) << n;
    // "bins" shows that the whole name has to match, not its beginning. A lone 0xFF byte is not
    // valid UTF-8 and must simply fail to match.
    for (const char* n : {"src", "bins", "", "\xff"}) EXPECT_FALSE(scan_cache::is_skipped_name(n)) << n;
}

TEST_F(ScanCacheTest, LifetimeAndMetadata) {
    std::atomic<uint64_t> now{1'000'000};
    // The lambda reads now by reference, so each later assignment to it moves the cache's clock at
    // once.
    scan_cache::set_clock_for_tests([&] { return now.load(); });
    // Before the first scan the metadata shows stamp 0 and is not valid. The time to live is
    // 86,400,000 ms, which is 24 hours.
    EXPECT_EQ(json::to_string(scan_cache::to_json(scan_cache::scan_cache_metadata())),
              R"({"timestamp_ms":0,"ttl_ms":86400000,"valid":false})");

    add_shortcut("a.desktop", "first");
    auto first = scan_cache::get_scan_cache();
    EXPECT_EQ(first->timestamp_ms, 1'000'000u);
    EXPECT_TRUE(logged(agent_log::Level::Info,
                       "[Agent检测] 全局扫描缓存已重建: 0 个可执行文件, 1 个 .desktop 文件 (timestamp_ms=1000000)"));
    EXPECT_TRUE(scan_cache::scan_cache_metadata().valid);

    // Added before the fresh check, so the new file is on disk while the old cache is still the
    // one handed out.
    add_shortcut("b.desktop", "second");
    now = 1'000'000 + scan_cache::kTtlMs;  // exactly the time to live: fresh
    EXPECT_EQ(scan_cache::get_scan_cache(), first);
    EXPECT_TRUE(scan_cache::scan_cache_metadata().valid);

    now = 1'000'000 + scan_cache::kTtlMs + 1;
    EXPECT_FALSE(scan_cache::scan_cache_metadata().valid);
    // The age is now 86,400,001 ms, one past the limit. The log line below gives it in whole
    // seconds, hence 86400s.
    auto second = scan_cache::get_scan_cache();
    EXPECT_NE(second, first);
    EXPECT_EQ(second->shortcut_contents.size(), 2u);
    EXPECT_TRUE(logged(agent_log::Level::Info, "[Agent检测] 扫描缓存已过期（age=86400s / TTL=24h），准备重新扫描"));
    // The old handle stays usable.
    EXPECT_EQ(first->shortcut_contents.size(), 1u);

    // A clock set back makes the cache fresh (age 0).
    now = 5;
    // The second cache is stamped 87,400,001 and the clock reads 5. A plain unsigned subtraction
    // would wrap to a huge age and force a rescan, so the age has to stop at 0.
    EXPECT_EQ(scan_cache::get_scan_cache(), second);
    EXPECT_TRUE(scan_cache::scan_cache_metadata().valid);

    // Invalidation while a handle is held: the handle lives on, the next
    // call rebuilds.
    EXPECT_EQ(scan_cache::invalidate_scan_cache(), second->timestamp_ms);
    // Invalidating returns the stamp of the cache it dropped, and 0 when there is none left to
    // drop.
    EXPECT_EQ(scan_cache::invalidate_scan_cache(), 0u);
    EXPECT_EQ(second->shortcut_contents.size(), 2u);
    EXPECT_FALSE(scan_cache::scan_cache_metadata().valid);
    // A clock before 1970 stamps 0, which is never valid.
    now = 0;
    auto third = scan_cache::get_scan_cache();
    EXPECT_NE(third, second);
    EXPECT_EQ(third->timestamp_ms, 0u);
    EXPECT_FALSE(scan_cache::scan_cache_metadata().valid);
}

// Concurrent callers wait for one rebuild instead of scanning in parallel.
TEST_F(ScanCacheTest, ConcurrentCallersShareOneRebuild) {
    add_shortcut("a.desktop", "x");
    std::vector<std::shared_ptr<const scan_cache::ScanCache>> got(8);
    std::vector<std::thread> threads;
    // Each thread writes only its own element and all are joined before the reads, so the vector
    // needs no lock.
    for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = scan_cache::get_scan_cache(); });
    for (auto& t : threads) t.join();
    for (const auto& g : got) EXPECT_EQ(g, got[0]);
    // Equal pointers alone would not rule out a scan whose result was thrown away, so the rebuild
    // messages are counted too.
    size_t rebuilds = 0;
    for (const auto& l : log())
        if (l.message.starts_with("[Agent检测] 全局扫描缓存已重建")) ++rebuilds;
    EXPECT_EQ(rebuilds, 1u);
}

// A huge or special file among the shortcuts is read up to the cap only,
// and a FIFO never blocks the scan.
TEST_F(ScanCacheTest, ShortcutReadsAreBounded) {
    std::string big(scan_cache::kMaxShortcutBytes + 100, 'a');
    add_shortcut("big.desktop", big);
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here. The scan
    // has to get past it and add no entry, which leaves only the big file's text.
    ASSERT_EQ(::mkfifo((home() / ".local/share/applications/pipe.desktop").c_str(), 0600), 0);
    auto c = scan_cache::get_scan_cache();
    ASSERT_EQ(c->shortcut_contents.size(), 1u);
    EXPECT_EQ(c->shortcut_contents[0].size(), scan_cache::kMaxShortcutBytes);
}

// The names a shortcut goes by; a `flatpak run` line names its application
// past options written with and without "=".
TEST(ShortcutNames, ProgramAndFlatpakApplication) {
    struct Case {
        std::string_view exec;
        std::string_view program, app;
    };
    // Application ids come back lower-cased. Options such as --branch or --env swallow the next
    // word as their value, while -p and an unknown flag do not. An option that ends the line, or a
    // subcommand other than run, gives no application.
    const Case cases[] = {
        {"/usr/share/code/code --new-window %F", "code", ""},
        {"env A=1 B=2 /opt/Cursor/cursor %U", "cursor", ""},
        {"flatpak run com.visualstudio.code", "flatpak", "com.visualstudio.code"},
        {"/usr/bin/flatpak run --branch=stable --arch=x86_64 --command=code com.visualstudio.code @@ %F @@", "flatpak",
         "com.visualstudio.code"},
        {"flatpak run --branch stable com.visualstudio.code", "flatpak", "com.visualstudio.code"},
        {"flatpak run --branch stable --arch x86_64 --command code --file-forwarding dev.zed.Zed @@u %U @@", "flatpak",
         "dev.zed.zed"},
        {"flatpak --installation extra run -p --env A=1 --filesystem home dev.zed.Zed", "flatpak", "dev.zed.zed"},
        {"flatpak --user run --unknown-flag dev.zed.Zed", "flatpak", "dev.zed.zed"},
        {"flatpak run --branch", "flatpak", ""},
        {"flatpak info dev.zed.Zed", "flatpak", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exec);
        const scan_cache::ShortcutNames n =
            scan_cache::parse_shortcut_names("[Desktop Entry]\nName=X\nExec=" + std::string(c.exec) + "\n");
        EXPECT_EQ(n.program, c.program);
        EXPECT_EQ(n.flatpak_app, c.app);
    }
}

TEST(ScanCacheSources, DefaultsOnLinux) {
    qvz::test::ScopedEnv up("USERPROFILE", std::nullopt);
    qvz::test::ScopedEnv home("HOME", "/h");
    qvz::test::ScopedEnv data("XDG_DATA_HOME", std::nullopt);
    // With both XDG variables unset the expected folders show the fallbacks: /h/.local/share,
    // /usr/local/share and /usr/share.
    qvz::test::ScopedEnv dirs("XDG_DATA_DIRS", std::nullopt);
    // The doubled and the trailing colon make empty entries, which a shell would take as the
    // current folder. They are dropped here, leaving /a and /b.
    qvz::test::ScopedEnv path("PATH", "/a::/b:");
    auto s = scan_cache::default_sources();
    EXPECT_EQ(s.program_roots, (std::vector<fs::path>{"/usr/bin", "/usr/local/bin", "/opt", "/h/.local/bin", "/snap/bin",
                                                      "/var/lib/flatpak/exports/bin",
                                                      "/h/.local/share/flatpak/exports/bin"}));
    EXPECT_EQ(s.shortcut_folders,
              (std::vector<fs::path>{"/h/Desktop", "/h/.local/share/applications", "/usr/local/share/applications",
                                     "/usr/share/applications", "/var/lib/snapd/desktop/applications",
                                     "/h/.local/share/flatpak/exports/share/applications",
                                     "/var/lib/flatpak/exports/share/applications"}));
    EXPECT_EQ(s.path_dirs, (std::vector<fs::path>{"/a", "/b"}));
}

}  // namespace
