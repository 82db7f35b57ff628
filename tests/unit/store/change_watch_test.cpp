/*
 * Checks per-folder change counts by making real file changes and reading the counts around them.
 * The first test runs a table of changes on one temporary folder and reads the count of four kinds
 * of file before and after each, so a change must move its own kinds and leave the others alone.
 * The second follows a single path as its folder is missing, created, renamed away and created
 * again. A count comes back as an optional, and an empty one means that nothing can be said about
 * the folder.
 */
#include "store/change_watch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace change_watch_test {

using namespace qvz;
namespace fs = std::filesystem;

namespace {

// Append mode creates the file when it is missing and keeps its bytes when it is there, so the
// same call serves as both journal creation and journal growth. The stream is flushed and closed
// as the function returns, so the write has reached the file system before the caller reads a
// count.
void append(const fs::path& p, const std::string& bytes) {
    std::ofstream f(p, std::ios::app | std::ios::binary);
    f << bytes;
}

}  // namespace

// Each count moves with every change of its kind, as soon as the changing
// call has returned, and stays put for the folder's other files and for
// other folders.
TEST(ChangeWatch, CountsEachKindOfChangeOnly) {
    using W = change_watch::Watched;
    test::TempDir dir;
    test::TempDir elsewhere;
    const fs::path d = dir.path();
    // Both folders must give a count up front. The loop below reads its starting values with
    // value_or(0), which would let an unwatched folder pass as one whose count is zero.
    ASSERT_TRUE(change_watch::sequence(d)) << "the test folder's file system is watched";
    ASSERT_TRUE(change_watch::sequence(elsewhere.path()));

    const fs::path marker = d / ".memories.write.guard.wait.1.2.3";
    struct Case {
        const char* what;
        // The kinds whose count must grow. A kind left out must keep its exact value, so an empty
        // list says that none of the four may move.
        std::vector<W> moved;
        std::function<void()> change;
    };
    // The cases run from top to bottom on the same folder and build on each other: the journal
    // append and removal need the file created before them, and the in-place lock rewrite extends
    // the file the rename put there. Moving a case can turn it into a different kind of change.
    const std::vector<Case> cases{
        {"snapshot created", {W::StoreFiles}, [&] { test::write_file(d / "memories.json", "[]"); }},
        {"snapshot replaced by rename", {W::StoreFiles},
         [&] {
             test::write_file(d / "memories.json.tmp", "[ ]");
             fs::rename(d / "memories.json.tmp", d / "memories.json");
         }},
        {"journal created", {W::StoreFiles}, [&] { append(d / "memories.journal.jsonl", "{}\n"); }},
        {"journal appended", {W::StoreFiles}, [&] { append(d / "memories.journal.jsonl", "{}\n"); }},
        {"journal removed", {W::StoreFiles}, [&] { fs::remove(d / "memories.journal.jsonl"); }},
        {"journal marked invalid", {W::StoreFiles},
         [&] { test::write_file(d / "memories.journal.jsonl.invalidated", ""); }},
        {"restore mark put in place", {W::StoreFiles}, [&] { test::write_file(d / ".qvz.restored", "1 2\n"); }},
        // A marker's name holds the guard's, but it is not a guard file.
        {"wait marker put down", {W::WaitMarkers}, [&] { test::write_file(marker, ""); }},
        {"wait marker removed", {}, [&] { fs::remove(marker); }},
        {"archive wait marker moved in", {W::WaitMarkers},
         [&] {
             // Written under a neutral name first, so the marker's own name appears in the folder
             // only through the rename.
             test::write_file(d / "tmp-marker", "");
             fs::rename(d / "tmp-marker", d / ".archive.write.guard.wait.1.2.3");
         }},
        {"pending restore marked", {W::RestorePending}, [&] { test::write_file(d / ".restore.pending", "x"); }},
        {"pending restore cleared", {W::RestorePending}, [&] { fs::remove(d / ".restore.pending"); }},
        {"lock file taken and let go", {W::GuardFiles},
         [&] {
             // The lock file is created and removed within one change, so the folder ends as it
             // began. Comparing its contents before and after would show nothing; the count still
             // has to grow.
             test::write_file(d / ".memories.write.guard", "1\n");
             fs::remove(d / ".memories.write.guard");
         }},
        {"archive lock file replaced by rename", {W::GuardFiles},
         [&] {
             test::write_file(d / "tmp-guard", "2\n");
             fs::rename(d / "tmp-guard", d / ".archive.write.guard");
         }},
        {"lock file rewritten in place", {W::GuardFiles},
         [&] { append(d / ".archive.write.guard", "3\n"); }},
        {"state file written", {}, [&] { test::write_file(d / "memory_state.json", "{}"); }},
        {"graph file written", {}, [&] { test::write_file(d / "memory_graph.json", "[]"); }},
        {"a snapshot in another folder", {}, [&] { test::write_file(elsewhere.path() / "memories.json", "[]"); }},
    };
    for (const Case& c : cases) {
        const std::vector<W> kinds{W::StoreFiles, W::WaitMarkers, W::RestorePending, W::GuardFiles};
        std::vector<uint64_t> before;
        for (W k : kinds) before.push_back(change_watch::sequence(d, k).value_or(0));
        c.change();
        for (size_t i = 0; i < kinds.size(); ++i) {
            const auto after = change_watch::sequence(d, kinds[i]);
            ASSERT_TRUE(after) << c.what;
            const bool expected = std::find(c.moved.begin(), c.moved.end(), kinds[i]) != c.moved.end();
            // Growth is checked without a fixed step, because one case may do several file
            // operations, such as a write followed by a rename.
            if (expected)
                EXPECT_GT(*after, before[i]) << c.what << " (kind " << i << ")";
            else
                EXPECT_EQ(*after, before[i]) << c.what << " (kind " << i << ")";
        }
    }
}

// A folder that is not there cannot vouch for anything; once it is gone the
// watch says so, and a folder made again at the path is watched afresh
// with a count beyond every one given before.
TEST(ChangeWatch, MissingOrReplacedFolderIsNeverTakenAsUnchanged) {
    test::TempDir root;
    const fs::path d = root.path() / "data";
    EXPECT_FALSE(change_watch::sequence(d));
    fs::create_directories(d);
    const auto watched = change_watch::sequence(d);
    ASSERT_TRUE(watched);

    // The directory lives on under another name, but the path no longer leads to it. The watch
    // answers for the path, so it must return nothing instead of the last count.
    fs::rename(d, root.path() / "moved");
    EXPECT_FALSE(change_watch::sequence(d));
    fs::create_directories(d);
    const auto again = change_watch::sequence(d);
    ASSERT_TRUE(again);
    // If the new folder's count could equal the old one, a caller that had kept the old number
    // would take the replaced folder for an unchanged one.
    EXPECT_GT(*again, *watched);
    test::write_file(d / "memories.json", "[]");
    EXPECT_GT(*change_watch::sequence(d), *again) << "the new folder's changes are counted";
}

}  // namespace change_watch_test
