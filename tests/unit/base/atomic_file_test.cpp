/*
 * Runs the atomic writer, the sweep of stale temporary files and the folder size count on real
 * folders, and judges them by what is left on disk. A fault hook is called at the steps of a write
 * with the path of the temporary file: tests use it to look at that file before the rename, to
 * collect its name, or to return an error that makes the step fail. A test that sets the hook also
 * holds a HookReset, so the hook is gone when the next test starts. Sweep tests backdate entries
 * with set_age instead of waiting, then compare the SweepStats with what remains.
 */
#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace qvz::atomic_file;

namespace {

using qvz::test::read_file;
using qvz::test::set_age;
using qvz::test::TempDir;
using qvz::test::write_file;

// Lists one level only, folders included. Comparing the whole set shows both that the wanted file
// is there and that no temporary file stayed behind.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// Checks the lower-case text form of a version 4 UUID: 36 characters, the version digit at index
// 14 and the variant digit at index 19. In kUuid these are the '4' of "469f" and the 'a' of
// "a165".
bool is_uuid_v4_lower(std::string_view u) {
    if (u.size() != 36) return false;
    for (size_t i = 0; i < 36; ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        // One comparison catches both faults: a hyphen in a wrong place and another character
        // where a hyphen belongs.
        if (hyphen != (u[i] == '-')) return false;
        if (!hyphen && !((u[i] >= '0' && u[i] <= '9') || (u[i] >= 'a' && u[i] <= 'f'))) return false;
    }
    return u[14] == '4' && std::string_view("89ab").find(u[19]) != std::string_view::npos;
}

// Clears the fault hook on every way out of a scope, a failed ASSERT included. The hooks capture
// locals by reference, so one left set would be called with dangling references by a later write.
class HookReset {
public:
    HookReset() = default;
    ~HookReset() { set_fault_hook_for_tests(nullptr); }
    HookReset(const HookReset&) = delete;
    HookReset& operator=(const HookReset&) = delete;
};

// A fixed, well-formed UUID for hand-made temporary names. The sweep test also derives near misses
// from it: upper case, and 35 characters by dropping the first.
const std::string kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Makes `file` undeletable for the guard's lifetime: a read-only folder for
// ordinary users, the immutable flag for root.
class Undeletable {
public:
    // The parameters are moved from in the initializer list, so the body has to use the members.
    // If neither way works the object is still built, with active_ false, and the test can skip
    // itself.
    Undeletable(fs::path file, fs::path folder) : file_(std::move(file)), folder_(std::move(folder)) {
        if (::geteuid() != 0) {
            // Deleting an entry needs write permission on its folder, not on the file. Read and
            // execute stay, so the sweep can still list the folder and examine what is in it.
            fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
            active_ = true;
            return;
        }
        int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        int flags = 0;
        // The flags are read first and one bit is added, so that the other attributes of the file
        // are kept.
        if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            // Both fields become true only if the flag was really set; a file system that refuses
            // it leaves the guard inactive.
            immutable_ = active_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
    }
    // Has to run before the temporary folder is cleaned up, or that clean-up would meet the same
    // undeletable file. The test therefore declares the guard after its TempDir, as locals are
    // destroyed in reverse order.
    ~Undeletable() {
        // The immutable case also sets active_, so it has to be tested first; the other branch is
        // then left for the changed folder permissions.
        if (immutable_) {
            int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
            int flags = 0;
            if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
                flags &= ~FS_IMMUTABLE_FL;
                (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
            }
            if (fd >= 0) ::close(fd);
        } else if (active_) {
            fs::permissions(folder_, fs::perms::owner_all);
        }
    }
    // A copy would lift the protection when it is destroyed, while the original still reports
    // active().
    Undeletable(const Undeletable&) = delete;
    Undeletable& operator=(const Undeletable&) = delete;
    bool active() const { return active_; }

private:
    fs::path file_;
    fs::path folder_;
    // True once either way of protecting the file has worked.
    bool active_ = false;
    // True only for the root way, and tells the destructor which change to undo.
    bool immutable_ = false;
};

}  // namespace

TEST(AtomicFileWrite, ReplacesTargetThroughTempFileOfTheDocumentedShape) {
    TempDir dir;
    HookReset reset;
    const fs::path target = dir.path() / "memories.json";
    write_file(target, "old");

    std::vector<fs::path> seen_tmp;
    set_fault_hook_for_tests([&](WriteStep step, const fs::path& tmp) {
        // At the flush step the data is written but the rename is still to come, so both the old
        // and the new content can be read here.
        if (step == WriteStep::Flush) {
            seen_tmp.push_back(tmp);
            // The temporary file holds the full new content before the rename.
            EXPECT_EQ(read_file(tmp), "new content");
            EXPECT_EQ(read_file(target), "old");
            struct stat st {};
            EXPECT_EQ(::stat(tmp.c_str(), &st), 0);
            // The mode is checked while the file is still temporary: it has to be private from the
            // start, not just after the rename.
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
        // An empty error code lets the write go on.
        return std::error_code{};
    });
    ASSERT_TRUE(write_atomic(target, "new content"));

    ASSERT_EQ(seen_tmp.size(), 1u);
    // The temporary file sits beside its target, which keeps the rename within one folder.
    EXPECT_EQ(seen_tmp[0].parent_path(), dir.path());
    const std::string name = seen_tmp[0].filename().string();
    // 14 characters for "memories.json.", 36 for the UUID and 4 for ".tmp" make 54. The same 14 is
    // the offset used to cut out the UUID below.
    ASSERT_EQ(name.size(), std::string("memories.json.").size() + 36 + 4);
    EXPECT_TRUE(name.starts_with("memories.json."));
    EXPECT_TRUE(name.ends_with(".tmp"));
    EXPECT_TRUE(is_uuid_v4_lower(name.substr(14, 36))) << name;

    EXPECT_EQ(read_file(target), "new content");
    // The rename used up the temporary name, so the target is the only entry left.
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"memories.json"});
}

TEST(AtomicFileWrite, EachWriteUsesAFreshTempName) {
    TempDir dir;
    HookReset reset;
    std::set<std::string> names;
    set_fault_hook_for_tests([&](WriteStep step, const fs::path& tmp) {
        // The set merges equal names, so five entries after five writes mean that no name was used
        // twice.
        if (step == WriteStep::Create) names.insert(tmp.filename().string());
        return std::error_code{};
    });
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(write_atomic(dir.path() / "a", std::to_string(i)));
    EXPECT_EQ(names.size(), 5u);
    EXPECT_EQ(read_file(dir.path() / "a"), "4");
}

// With an empty file name there is nothing to put before the UUID, so the writer falls back to a
// fixed word. The hook catches the name at creation, because the write fails later and removes the
// file.
TEST(AtomicFileWrite, TargetWithoutFinalComponentUsesAtomicAsTempBase) {
    TempDir dir;
    HookReset reset;
    std::string name;
    set_fault_hook_for_tests([&](WriteStep step, const fs::path& tmp) {
        if (step == WriteStep::Create) name = tmp.filename().string();
        return std::error_code{};
    });
    // "dir/" has no final component; the rename over the folder then fails.
    auto r = write_atomic(dir.path() / "", "x");
    EXPECT_FALSE(r);
    EXPECT_TRUE(name.starts_with("atomic.")) << name;
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(AtomicFileWrite, EmptyContentAndNonAsciiName) {
    TempDir dir;
    const fs::path target = dir.path() / "记忆.json";
    // Empty content is a valid write: it has to leave a file of 0 bytes, not skip the creation.
    ASSERT_TRUE(write_atomic(target, ""));
    EXPECT_TRUE(fs::exists(target));
    EXPECT_EQ(fs::file_size(target), 0u);
}

// Makes one step fail per round and expects the same result each time: the hook's error comes back
// unchanged, the old content stays and the temporary file is gone.
TEST(AtomicFileWrite, EveryFailurePointRemovesTempAndKeepsTarget) {
    const WriteStep steps[] = {WriteStep::Create, WriteStep::Write, WriteStep::Flush, WriteStep::Close,
                               WriteStep::Rename};
    for (WriteStep failing : steps) {
        SCOPED_TRACE(static_cast<int>(failing));
        TempDir dir;
        // Declared inside the loop so that each round drops its hook before the next one installs
        // another.
        HookReset reset;
        const fs::path target = dir.path() / "state.json";
        write_file(target, "previous");
        bool tmp_existed = false;
        set_fault_hook_for_tests([&](WriteStep step, const fs::path& tmp) {
            if (step != failing) return std::error_code{};
            // Recorded before the error is returned. It shows that there was a file to clean up at
            // each step, even Create, so the check for leftovers is not passed by default.
            tmp_existed = fs::exists(tmp);
            return std::make_error_code(std::errc::no_space_on_device);
        });
        auto r = write_atomic(target, "replacement");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), std::make_error_code(std::errc::no_space_on_device));
        EXPECT_TRUE(tmp_existed);
        EXPECT_EQ(read_file(target), "previous");
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"state.json"});
    }
}

// The writer does not create parent folders; the error of the failed creation reaches the caller
// as it is.
TEST(AtomicFileWrite, MissingParentFailsWithCreationErrorAndLeavesNothing) {
    TempDir dir;
    auto r = write_atomic(dir.path() / "missing" / "memories.json", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);
    EXPECT_TRUE(names_in(dir.path()).empty());
}

// Same promise as with the injected faults, but here the operating system refuses the rename and
// no hook is involved.
TEST(AtomicFileWrite, RealRenameFailureRemovesTempAndKeepsTarget) {
    TempDir dir;
    // A non-empty folder cannot be replaced by a file.
    const fs::path target = dir.path() / "occupied";
    fs::create_directory(target);
    write_file(target / "inside", "keep");
    auto r = write_atomic(target, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"occupied"});
    EXPECT_EQ(read_file(target / "inside"), "keep");
}

TEST(AtomicFileWrite, CrashLeftoverKeepsTargetIntactAndIsSweptOnceStale) {
    TempDir dir;
    const fs::path target = dir.path() / "memories.json";
    ASSERT_TRUE(write_atomic(target, "[1]"));
    // What a crash between write and rename leaves behind.
    const fs::path leftover = dir.path() / ("memories.json." + kUuid + ".tmp");
    write_file(leftover, "[1, 2");
    EXPECT_EQ(read_file(target), "[1]");

    // The leftover was written a moment ago and could belong to a write still running, so its age
    // protects it.
    EXPECT_EQ(sweep_stale_tmp_files(dir.path()), SweepStats{});
    EXPECT_TRUE(fs::exists(leftover));

    set_age(leftover, std::chrono::minutes(61));
    // The fields are files removed, folders removed, bytes freed and failures. The cut-off text
    // "[1, 2" is 5 bytes long, hence {1, 0, 5, 0}.
    EXPECT_EQ(sweep_stale_tmp_files(dir.path()), (SweepStats{1, 0, 5, 0}));
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"memories.json"});
    EXPECT_EQ(read_file(target), "[1]");
}

// While the exclusive guard is held, a write from another thread has to wait, and it has to finish
// once the guard is dropped.
TEST(AtomicFileWrite, ExclusiveGuardHoldsWritesUntilDropped) {
    TempDir dir;
    const fs::path target = dir.path() / "f";
    auto guard = lock_writes_exclusive();
    std::atomic<bool> done{false};
    std::thread writer([&] {
        EXPECT_TRUE(write_atomic(target, "after"));
        done = true;
    });
    // Gives the writer time to reach the lock. On a slow machine it may not have got there yet,
    // which lets the checks pass rather than fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done.load());
    EXPECT_FALSE(fs::exists(target));
    // Must come before the join: the writer waits for this guard, so joining first would never
    // return.
    guard.reset();
    writer.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(read_file(target), "after");
}

// Eight threads write 20 times each, every thread to its own file. Writes within a thread follow
// each other, so each file has to end with "19" whatever the mix between threads.
TEST(AtomicFileWrite, ConcurrentWritersOfDifferentFilesAllLand) {
    TempDir dir;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i)
                EXPECT_TRUE(write_atomic(dir.path() / ("f" + std::to_string(t)), std::to_string(i)));
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(names_in(dir.path()).size(), 8u);
    for (int t = 0; t < 8; ++t) EXPECT_EQ(read_file(dir.path() / ("f" + std::to_string(t))), "19");
}

TEST(AtomicFileSweep, RemovesOnlyOurStaleTempShapes) {
    using std::chrono::minutes;
    using std::chrono::seconds;
    TempDir dir;
    const fs::path d = dir.path();
    // The age is how far the modification time lies in the past; a negative one puts it in the
    // future.
    struct Case {
        std::string name;
        seconds age;
        bool swept;
    };
    // An age of 3600 seconds is swept and one of 59 minutes is not, which puts the limit at an
    // hour or just below. The remaining rows are old enough but differ from the accepted shape in
    // one point each.
    const std::vector<Case> files = {
        {"memories.json." + kUuid + ".tmp", minutes(61), true},
        {"atomic." + kUuid + ".tmp", seconds(3600), true},
        {"lifecycle.json." + kUuid + ".tmp", minutes(59), false},
        {"archive.json." + kUuid + ".tmp", -minutes(120), false},  // future mtime
        {".restore-123.tmp", minutes(90), false},  // a cut-off restore's: its recovery decides
        {"x.tmp", minutes(600), false},                             // not one of ours
        {"x.TMP", minutes(600), false},
        {"x.tmp.bak", minutes(600), false},
        {"memories.json.0F8FAD5B-D9CB-469F-A165-70867728950E.tmp", minutes(600), false},
        {"memories.json." + kUuid.substr(1) + ".tmp", minutes(600), false},
        {"." + kUuid + ".tmp", minutes(600), false},  // no name before the uuid
        {".restore-.tmp", minutes(600), false},
        {"memories.json", minutes(600), false},
    };
    uint64_t expected_bytes = 0;
    for (const Case& c : files) {
        write_file(d / c.name, "12345");
        set_age(d / c.name, c.age);
        // Every file holds 5 bytes and two are swept, so this gives 10; the snapshot folder adds
        // 120, for 130 in all.
        if (c.swept) expected_bytes += 5;
    }

    // A stale temporary snapshot folder with nested content goes as a whole.
    const std::string stale_dir = ".7." + kUuid + ".tmp";
    fs::create_directories(d / stale_dir / "data");
    write_file(d / stale_dir / "data" / "memories.json", std::string(100, 'x'));
    write_file(d / stale_dir / "meta.json", std::string(20, 'y'));
    // Set after the folder is filled, because adding entries renews its modification time.
    set_age(d / stale_dir, minutes(70));
    expected_bytes += 120;
    // The folders of a restore hold the only copy of a store's files until
    // the restore's recovery has run: never swept, however old.
    fs::create_directories(d / ".restore-4-rollback.tmp");
    write_file(d / ".restore-4-rollback.tmp" / "memories.json", "[]");
    set_age(d / ".restore-4-rollback.tmp", minutes(600));
    // Other folders are not looked into, even when they hold our shapes.
    fs::create_directories(d / "sub");
    write_file(d / "sub" / ("memories.json." + kUuid + ".tmp"), "z");
    set_age(d / "sub" / ("memories.json." + kUuid + ".tmp"), minutes(600));

    const SweepStats stats = sweep_stale_tmp_files(d);
    // The two files inside the snapshot folder are not counted here: they show up as one folder
    // removed and in the bytes freed.
    EXPECT_EQ(stats.files_removed, 2u);
    EXPECT_EQ(stats.dirs_removed, 1u);
    EXPECT_EQ(stats.bytes_freed, expected_bytes);
    EXPECT_EQ(stats.failed, 0u);

    for (const Case& c : files) EXPECT_EQ(fs::exists(d / c.name), !c.swept) << c.name;
    EXPECT_FALSE(fs::exists(d / stale_dir));
    EXPECT_TRUE(fs::exists(d / ".restore-4-rollback.tmp" / "memories.json"));
    EXPECT_TRUE(fs::exists(d / "sub" / ("memories.json." + kUuid + ".tmp")));
}

TEST(AtomicFileSweep, StaleLinkIsRemovedItselfAndNeverFollowed) {
    TempDir dir;
    const fs::path d = dir.path();
    fs::create_directories(d / "precious");
    write_file(d / "precious" / "data", std::string(1000, 'p'));
    const fs::path link = d / ("link." + kUuid + ".tmp");
    fs::create_directory_symlink(d / "precious", link);
    set_age(link, std::chrono::minutes(120));

    const SweepStats stats = sweep_stale_tmp_files(d);
    // The link counts as one file with no bytes; 1000 here would mean that the size was taken from
    // its target.
    EXPECT_EQ(stats, (SweepStats{1, 0, 0, 0}));
    // symlink_status looks at the link itself, so a link that merely lost its target would still
    // be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_EQ(read_file(d / "precious" / "data"), std::string(1000, 'p'));
}

// A folder that does not exist is simply nothing to sweep, not a failure.
TEST(AtomicFileSweep, MissingDirectoryGivesZeros) {
    TempDir dir;
    EXPECT_EQ(sweep_stale_tmp_files(dir.path() / "nope"), SweepStats{});
}

TEST(AtomicFileSweep, UndeletableEntryCountsAsFailed) {
    TempDir dir;
    const fs::path locked = dir.path() / "locked";
    // A folder of its own, so that the permission change does not touch the root of the TempDir.
    fs::create_directory(locked);
    const fs::path stale = locked / ("a." + kUuid + ".tmp");
    write_file(stale, "x");
    set_age(stale, std::chrono::minutes(120));
    // Root ignores folder permissions, but not the immutable flag.
    Undeletable guard(stale, locked);
    if (!guard.active()) GTEST_SKIP() << "cannot make a file undeletable here";
    // A failed removal adds to the failures alone, neither to the files removed nor to the bytes
    // freed.
    EXPECT_EQ(sweep_stale_tmp_files(locked), (SweepStats{0, 0, 0, 1}));
    EXPECT_TRUE(fs::exists(stale));
}

TEST(AtomicFileSweep, StatsAdd) {
    SweepStats a{1, 2, 3, 4};
    // Each field has its own digits, so a sum that mixes up two fields cannot give the expected
    // value.
    a += SweepStats{10, 20, 30, 40};
    EXPECT_EQ(a, (SweepStats{11, 22, 33, 44}));
}

// The sizes 10, 200 and 3000 use separate decimal places, so the total 3210 shows which file was
// missed or counted twice. Following either link would add 50000.
TEST(AtomicFileDirSize, CountsFilesBelowAndSkipsLinks) {
    TempDir dir;
    const fs::path d = dir.path();
    fs::create_directories(d / "tree" / "a" / "b");
    write_file(d / "tree" / "top", std::string(10, 'x'));
    write_file(d / "tree" / "a" / "mid", std::string(200, 'x'));
    write_file(d / "tree" / "a" / "b" / "deep", std::string(3000, 'x'));
    fs::create_directories(d / "big");
    write_file(d / "big" / "blob", std::string(50000, 'x'));
    fs::create_directory_symlink(d / "big", d / "tree" / "a" / "link_dir");
    fs::create_symlink(d / "big" / "blob", d / "tree" / "link_file");

    EXPECT_EQ(dir_size_recursive(d / "tree"), 3210u);
    EXPECT_EQ(dir_size_recursive(d / "missing"), 0u);
}
