#include <gtest/gtest.h>
#include <malloc.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>
#include <optional>
#include <string>
#include <string_view>
#include <future>
#include <thread>

#include "app/startup.hpp"
#include "platform/allocator.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "test_support.hpp"

namespace platform_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qvz::platform::Liveness;

using qvz::test::ScopedEnv;
using qvz::test::TempDir;

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST(PlatformPaths, ConfigDirOrder) {
    ScopedEnv home("HOME", "/home/tester");
    {
        ScopedEnv appdata("APPDATA", "/roaming");
        ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg");
        EXPECT_EQ(qvz::platform::config_dir(), fs::path("/roaming/KestrixRecall"));
    }
    ScopedEnv appdata("APPDATA", std::nullopt);
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg");
        EXPECT_EQ(qvz::platform::config_dir(), fs::path("/xdg/KestrixRecall"));
    }
    for (std::optional<std::string> xdg_value : {std::optional<std::string>{}, std::optional<std::string>{""},
                                                  std::optional<std::string>{"relative/cfg"}}) {
        ScopedEnv xdg("XDG_CONFIG_HOME", xdg_value);
        EXPECT_EQ(qvz::platform::config_dir(), fs::path("/home/tester/.config/KestrixRecall"));
    }
}

TEST(PlatformPaths, DataAndHubCache) {
    ScopedEnv home("HOME", "/home/tester");
    {
        ScopedEnv xdg("XDG_DATA_HOME", "/data");
        ScopedEnv hf("HF_HOME", "/models/hf");
        EXPECT_EQ(qvz::platform::local_data_dir(), fs::path("/data"));
        EXPECT_EQ(qvz::platform::hub_cache_dir(), fs::path("/models/hf/hub"));
    }
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    ScopedEnv hf("HF_HOME", std::nullopt);
    EXPECT_EQ(qvz::platform::local_data_dir(), fs::path("/home/tester/.local/share"));
    EXPECT_EQ(qvz::platform::hub_cache_dir(), fs::path("/home/tester/.cache/huggingface/hub"));
}

TEST(PlatformPaths, HomeFromEnvironment) {
    struct Case {
        std::optional<std::string> userprofile, home;
        std::optional<fs::path> want;
    };
    const Case cases[] = {
        {"/u", "/h", fs::path("/u")},
        {std::nullopt, "/h", fs::path("/h")},
        {std::string("\xff"), "/h", fs::path("/h")},
        {"", "/h", fs::path("/h")},
        {"", "", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        ScopedEnv up("USERPROFILE", c.userprofile);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(qvz::platform::home_dir_from_env(), c.want);
    }
}

// The placeholders of the agents' tables: "%APPDATA%/" is APPDATA, else the
// XDG configuration home, else ~/.config; "%LOCALAPPDATA%/" the XDG data
// home; "%USERPROFILE%/" and plain paths the home folder.
TEST(PlatformPaths, PlaceholderPaths) {
    using qvz::platform::resolve_placeholder_path;
    ScopedEnv up("USERPROFILE", std::nullopt);
    ScopedEnv home("HOME", "/h");
    ScopedEnv data("XDG_DATA_HOME", std::nullopt);
    {
        ScopedEnv appdata("APPDATA", "/roaming");
        ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg");
        EXPECT_EQ(resolve_placeholder_path("%APPDATA%/Windsurf/User/globalStorage/mcp.json"),
                  fs::path("/roaming/Windsurf/User/globalStorage/mcp.json"));
    }
    ScopedEnv appdata("APPDATA", std::nullopt);
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg");
        EXPECT_EQ(resolve_placeholder_path("%APPDATA%/Claude/c.json"), fs::path("/xdg/Claude/c.json"));
    }
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(resolve_placeholder_path("%APPDATA%/Claude/c.json"), fs::path("/h/.config/Claude/c.json"));
    EXPECT_EQ(resolve_placeholder_path("%LOCALAPPDATA%/x/y"), fs::path("/h/.local/share/x/y"));
    EXPECT_EQ(resolve_placeholder_path("%USERPROFILE%/.qoder/settings.json"), fs::path("/h/.qoder/settings.json"));
    EXPECT_EQ(resolve_placeholder_path(".gemini/settings.json"), fs::path("/h/.gemini/settings.json"));
    // Case matters: an unknown spelling is a path below the home folder.
    EXPECT_EQ(resolve_placeholder_path("%appdata%/a"), fs::path("/h/%appdata%/a"));
    {
        ScopedEnv local("XDG_DATA_HOME", "/data");
        EXPECT_EQ(resolve_placeholder_path("%LOCALAPPDATA%/x"), fs::path("/data/x"));
    }
    ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(resolve_placeholder_path("%APPDATA%/a"), std::nullopt);
    EXPECT_EQ(resolve_placeholder_path("%USERPROFILE%/a"), std::nullopt);
    EXPECT_EQ(resolve_placeholder_path(".kimi/settings.json"), std::nullopt);
}

TEST(PlatformPaths, ToolScanFolders) {
    ScopedEnv up("USERPROFILE", std::nullopt);
    const fs::path kSnap = "/var/lib/snapd/desktop/applications";
    const fs::path kFlatpak = "/var/lib/flatpak/exports/share/applications";
    struct Case {
        const char* label;
        std::optional<std::string> home, data_home, data_dirs;
        std::vector<fs::path> folders;
    };
    const std::vector<Case> cases = {
        {"defaults", "/h", std::nullopt, std::nullopt,
         {"/h/Desktop", "/h/.local/share/applications", "/usr/local/share/applications", "/usr/share/applications",
          kSnap, "/h/.local/share/flatpak/exports/share/applications", kFlatpak}},
        {"the user's data folder moved", "/h", "/d", std::nullopt,
         {"/h/Desktop", "/d/applications", "/usr/local/share/applications", "/usr/share/applications", kSnap,
          "/d/flatpak/exports/share/applications", kFlatpak}},
        // Relative entries are ignored; the Flatpak exports a session put in
        // XDG_DATA_DIRS and a repeated folder are read once, in first place.
        {"shared folders named", "/h", std::nullopt,
         "/opt/share:rel/share::/var/lib/flatpak/exports/share/:/opt/share/",
         {"/h/Desktop", "/h/.local/share/applications", "/opt/share/applications", kFlatpak, kSnap,
          "/h/.local/share/flatpak/exports/share/applications"}},
        {"only relative shared folders", "/h", std::nullopt, "share:x",
         {"/h/Desktop", "/h/.local/share/applications", "/usr/local/share/applications", "/usr/share/applications",
          kSnap, "/h/.local/share/flatpak/exports/share/applications", kFlatpak}},
        {"no home folder", std::nullopt, std::nullopt, std::nullopt,
         {"/usr/local/share/applications", "/usr/share/applications", kSnap, kFlatpak}},
        {"no home folder, a data folder", std::nullopt, "/d", std::nullopt,
         {"/d/applications", "/usr/local/share/applications", "/usr/share/applications", kSnap,
          "/d/flatpak/exports/share/applications", kFlatpak}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScopedEnv home("HOME", c.home);
        ScopedEnv data("XDG_DATA_HOME", c.data_home);
        ScopedEnv dirs("XDG_DATA_DIRS", c.data_dirs);
        EXPECT_EQ(qvz::platform::tool_scan_folders(), c.folders);
    }
}

// A folder variable that is set but empty is the same as an unset one: it
// never turns into a folder relative to the working directory.
TEST(PlatformPaths, EmptyVariablesCountAsUnset) {
    const std::vector<const char*> all = {"APPDATA", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "HF_HOME",
                                          "USERPROFILE", "QVZ_BACKUPS_DIR"};
    struct Case {
        const char* var;
        std::function<std::optional<fs::path>()> folder;
        std::optional<fs::path> want;
    };
    auto some = [](fs::path (*f)()) { return [f] { return std::optional<fs::path>(f()); }; };
    const Case cases[] = {
        {"APPDATA", some(qvz::platform::config_dir), fs::path("/home/tester/.config/KestrixRecall")},
        {"XDG_CONFIG_HOME", some(qvz::platform::config_dir), fs::path("/home/tester/.config/KestrixRecall")},
        {"XDG_DATA_HOME", some(qvz::platform::local_data_dir), fs::path("/home/tester/.local/share")},
        {"HF_HOME", some(qvz::platform::hub_cache_dir), fs::path("/home/tester/.cache/huggingface/hub")},
        {"USERPROFILE", qvz::platform::home_dir_from_env, fs::path("/home/tester")},
        {"QVZ_BACKUPS_DIR", some(qvz::startup::backups_dir), fs::path("/home/tester/.kestrix-recall/backups")},
    };
    ScopedEnv home("HOME", "/home/tester");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.var);
        std::vector<std::unique_ptr<ScopedEnv>> unset;
        for (const char* v : all) unset.push_back(std::make_unique<ScopedEnv>(v, nullptr));
        ScopedEnv empty(c.var, "");
        EXPECT_EQ(c.folder(), c.want);
    }

    // An empty HOME falls back to the password database, as an unset one does.
    std::vector<std::unique_ptr<ScopedEnv>> unset;
    for (const char* v : all) unset.push_back(std::make_unique<ScopedEnv>(v, nullptr));
    std::optional<fs::path> profile, config;
    {
        ScopedEnv no_home("HOME", nullptr);
        profile = qvz::platform::profile_dir();
        config = qvz::platform::config_dir();
    }
    ScopedEnv empty_home("HOME", "");
    EXPECT_EQ(qvz::platform::profile_dir(), profile);
    EXPECT_EQ(qvz::platform::config_dir(), config);
    EXPECT_EQ(qvz::platform::home_dir_from_env(), std::nullopt);
}

TEST(PlatformPaths, ProfileDirFallsBackToPasswordDatabase) {
    {
        ScopedEnv home("HOME", "/somewhere");
        EXPECT_EQ(qvz::platform::profile_dir(), fs::path("/somewhere"));
    }
    ScopedEnv home("HOME", std::nullopt);
    const passwd* pw = ::getpwuid(::getuid());
    if (pw == nullptr || pw->pw_dir == nullptr || pw->pw_dir[0] == '\0') {
        EXPECT_FALSE(qvz::platform::profile_dir().has_value());
    } else {
        EXPECT_EQ(qvz::platform::profile_dir(), fs::path(pw->pw_dir));
    }
}

TEST(PlatformPaths, CreatePrivateDirs) {
    TempDir tmp;
    const fs::path existing = tmp.path() / "existing";
    fs::create_directory(existing);
    ::chmod(existing.c_str(), 0755);

    // A generous umask must not leave the new folders open, and a strict one
    // must not lock their owner out.
    for (mode_t mask : {mode_t{022}, mode_t{0777}}) {
        const mode_t old = ::umask(mask);
        const fs::path leaf = existing / ("m" + std::to_string(mask)) / "b" / "c";
        std::error_code ec;
        const bool ok = qvz::platform::create_private_dirs(leaf, ec);
        ::umask(old);
        ASSERT_TRUE(ok) << ec.message();
        EXPECT_EQ(mode_of(leaf), 0700u);
        EXPECT_EQ(mode_of(leaf.parent_path()), 0700u);
        EXPECT_EQ(mode_of(existing), 0755u);
        // Again: nothing to do, still success.
        EXPECT_TRUE(qvz::platform::create_private_dirs(leaf, ec));
    }

    std::ofstream(tmp.path() / "file") << "x";
    std::error_code ec;
    EXPECT_FALSE(qvz::platform::create_private_dirs(tmp.path() / "file" / "sub", ec));
    EXPECT_EQ(ec, std::make_error_code(std::errc::not_a_directory));
    EXPECT_FALSE(qvz::platform::create_private_dirs("", ec));
    EXPECT_TRUE(ec);
}

TEST(PlatformProcess, LivenessOfOwnAndImpossiblePids) {
    EXPECT_EQ(qvz::platform::process_liveness(qvz::platform::current_pid()), Liveness::Alive);
    EXPECT_EQ(qvz::platform::process_liveness(0), Liveness::Dead);
    EXPECT_EQ(qvz::platform::process_liveness(0x80000000u), Liveness::Dead);
    EXPECT_EQ(qvz::platform::process_liveness(0xFFFFFFFFu), Liveness::Dead);
    EXPECT_FALSE(qvz::platform::process_comm(0).has_value());
}

TEST(PlatformProcess, ZombieAndReapedChildrenAreDead) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    const auto pid = static_cast<uint32_t>(child);

    // Not yet reaped: a zombie, which kill(pid, 0) still reaches.
    qvz::test::eventually([&] { return qvz::platform::process_liveness(pid) == Liveness::Dead; });
    EXPECT_EQ(::kill(child, 0), 0);
    EXPECT_EQ(qvz::platform::process_liveness(pid), Liveness::Dead);

    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(qvz::platform::process_liveness(pid), Liveness::Dead);
}

TEST(PlatformProcess, NamesOfOwnProcess) {
    const auto exe = qvz::platform::current_exe();
    ASSERT_TRUE(exe.has_value());
    const std::string file = exe->filename().string();
    const uint32_t self = qvz::platform::current_pid();

    EXPECT_EQ(qvz::platform::process_comm(self), file.substr(0, 15));
    EXPECT_EQ(qvz::platform::process_exe_name(self), file);
    EXPECT_EQ(qvz::platform::own_image_name(), "qvz_unit_tests");

    const auto cmdline = qvz::platform::process_cmdline(self);
    ASSERT_TRUE(cmdline.has_value());
    EXPECT_NE(cmdline->find("qvz_unit_tests"), std::string::npos);
    EXPECT_EQ(cmdline->find('\0'), std::string::npos);
    EXPECT_NE(cmdline->back(), ' ');
}

}  // namespace

TEST(PlatformFiles, ReadWholeFiles) {
    using qvz::platform::FileKind;
    using qvz::platform::read_file;
    TempDir tmp;
    std::string big(200000, 'x');
    big[123456] = '\0';
    qvz::test::write_file(tmp / "big", big);
    EXPECT_EQ(read_file(tmp / "big"), big);
    EXPECT_EQ(read_file(tmp / "big", FileKind::Regular), big);
    qvz::test::write_file(tmp / "empty", "");
    EXPECT_EQ(read_file(tmp / "empty"), "");
    // Large enough to be read in pieces on several threads, of a length no
    // piece count divides, with bytes that show a piece put in the wrong
    // place; and prefixes of it that end inside a piece or past the end.
    std::string huge((size_t{40} << 20) + 7, '\0');
    for (size_t i = 0; i < huge.size(); ++i) huge[i] = static_cast<char>(i % 251);
    qvz::test::write_file(tmp / "huge", huge);
    EXPECT_TRUE(read_file(tmp / "huge") == huge);
    EXPECT_TRUE(read_file(tmp / "huge", FileKind::Regular) == huge);
    for (const size_t max : {(size_t{33} << 20) + 3, huge.size(), huge.size() + 1}) {
        auto prefix = qvz::platform::read_file_prefix(tmp / "huge", FileKind::Regular, max);
        ASSERT_TRUE(prefix);
        EXPECT_TRUE(*prefix == std::string_view(huge).substr(0, max)) << max;
    }
    // Larger than several rounds of growth from a reported size of 0.
    auto maps = read_file("/proc/self/smaps");
    ASSERT_TRUE(maps);
    EXPECT_GT(maps->size(), size_t{1} << 16);
    // /proc files report size 0 and still have content.
    auto comm = read_file("/proc/self/comm");
    ASSERT_TRUE(comm);
    EXPECT_FALSE(comm->empty());

    auto missing = read_file(tmp / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(read_file(tmp.path()).error(), std::errc::is_a_directory);

    // Only regular files with FileKind::Regular; a FIFO nobody writes to must
    // not block the read.
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(read_file(tmp / "fifo", FileKind::Regular).error(), std::errc::invalid_argument);
    EXPECT_EQ(read_file(tmp.path(), FileKind::Regular).error(), std::errc::invalid_argument);
}

TEST(PlatformFiles, OsErrorText) {
    const std::error_code enoent(ENOENT, std::system_category());
    EXPECT_EQ(qvz::platform::os_error_text(enoent), "No such file or directory (os error 2)");
    EXPECT_EQ(qvz::platform::os_error_text(std::make_error_code(std::errc::permission_denied)),
              "Permission denied (os error 13)");
    EXPECT_EQ(qvz::platform::os_error_text(std::make_error_code(std::future_errc::no_state)),
              std::make_error_code(std::future_errc::no_state).message());
}

}  // namespace platform_test

// A request's list over a whole store is megabytes: it must come from the
// heap, not from a mapping of its own that is faulted in and unmapped again
// on every request.
TEST(PlatformAllocator, LargeBlocksComeFromTheHeap) {
    qvz::platform::tune_allocator_for_server();
    const size_t mapped = mallinfo2().hblks;
    std::vector<char> block(24 << 20);
    EXPECT_EQ(mallinfo2().hblks, mapped);
    block.assign(block.size(), 1);
    EXPECT_EQ(block.back(), 1);
}

namespace {

// The heaps the allocator has made so far, from its own report.
size_t heap_count() {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = ::open_memstream(&text, &size);
    ::malloc_info(0, out);
    std::fclose(out);
    size_t count = 0;
    for (std::string_view rest(text, size); (rest.find("<heap nr=")) != std::string_view::npos;) {
        rest.remove_prefix(rest.find("<heap nr=") + 1);
        ++count;
    }
    std::free(text);
    return count;
}

}  // namespace

// Every thread that allocates would otherwise get a heap of its own, which
// keeps what the thread freed resident while it idles. Checked in a fresh
// process: the allocator fixes its heap limit once it has made a few heaps,
// so the heaps other tests' threads made would decide it.
TEST(PlatformAllocator, ThreadsShareAFewHeaps) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator stands in for glibc's heaps";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            qvz::platform::tune_allocator_for_server();
            constexpr int kThreads = 16;
            std::atomic<int> holding{0};
            std::atomic<bool> release{false};
            std::vector<std::thread> threads;
            for (int i = 0; i < kThreads; ++i)
                threads.emplace_back([&] {
                    auto block = std::make_unique<char[]>(4096);
                    block[0] = 1;
                    ++holding;
                    while (!release) std::this_thread::yield();
                });
            while (holding < kThreads) std::this_thread::yield();
            const size_t heaps = heap_count();
            release = true;
            for (auto& t : threads) t.join();
            std::fprintf(stderr, "heaps: %zu\n", heaps);
            std::exit(heaps <= static_cast<size_t>(qvz::platform::kServerHeaps) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "heaps: ");
}

// A request gives back the pages of its large lists as it frees them. Only
// whole pages inside the block may go: the bytes around them belong to the
// allocator or to other blocks, and a page shared with them must stay.
TEST(PlatformAllocator, ReleasesOnlyTheWholePagesInsideABlock) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    constexpr size_t kPages = 8;
    struct Case {
        size_t offset, bytes;
    };
    const Case cases[] = {
        {0, kPages * page},              // a whole aligned region
        {page, 2 * page},                // aligned at both ends
        {16, 3 * page},                  // starts inside a page: its first page stays
        {page, 2 * page + 100},          // ends inside a page: that page stays
        {page + 100, page},              // one page long but over two: nothing goes
        {page - 8, 16},                  // across a boundary: nothing goes
        {3 * page, 0},                   // empty
        {5 * page + 1, 3 * page - 2},    // both ends inside, one whole page between
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << ", bytes " << c.bytes);
        void* mapped = ::mmap(nullptr, kPages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(mapped, MAP_FAILED);
        auto* region = static_cast<unsigned char*>(mapped);
        std::memset(region, 0xAB, kPages * page);
        qvz::platform::release_pages_before_free(region + c.offset, c.bytes);
        const size_t first = (c.offset + page - 1) / page;
        const size_t end = (c.offset + c.bytes) / page;
        std::vector<unsigned char> resident(kPages);
        ASSERT_EQ(::mincore(region, kPages * page, resident.data()), 0);
        for (size_t p = 0; p < kPages; ++p) {
            const bool released = p >= first && p < end;
            EXPECT_EQ((resident[p] & 1) == 0, released) << "page " << p;
            for (size_t i = p * page; i < (p + 1) * page; ++i)
                if (region[i] != (released ? 0 : 0xAB)) {
                    ADD_FAILURE() << "byte " << i << " is " << int(region[i]);
                    break;
                }
        }
        ::munmap(mapped, kPages * page);
    }
    // A heap block given back and freed leaves the heap as usable as before.
    std::vector<uint64_t> list(1 << 20, 7);
    qvz::platform::release_pages_before_free(list.data(), list.capacity() * sizeof(uint64_t));
    list = std::vector<uint64_t>();
    std::vector<uint64_t> again(1 << 20, 9);
    EXPECT_EQ(again.front() + again.back(), 18u);
}
