#include "store/change_watch.hpp"

#include <gtest/gtest.h>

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

void append(const fs::path& p, const std::string& bytes) {
    std::ofstream f(p, std::ios::app | std::ios::binary);
    f << bytes;
}

}  // namespace

// The count moves with every kind of change of a followed file, as soon as
// the changing call has returned, and stays put for the folder's other
// files and for other folders.
TEST(ChangeWatch, CountsChangesOfTheFollowedFilesOnly) {
    test::TempDir dir;
    test::TempDir elsewhere;
    const fs::path d = dir.path();
    const auto first = change_watch::sequence(d);
    ASSERT_TRUE(first) << "the test folder's file system is watched";
    ASSERT_TRUE(change_watch::sequence(elsewhere.path()));

    struct Case {
        const char* what;
        bool followed;
        std::function<void()> change;
    };
    const std::vector<Case> cases{
        {"snapshot created", true, [&] { test::write_file(d / "memories.json", "[]"); }},
        {"snapshot replaced by rename", true,
         [&] {
             test::write_file(d / "memories.json.tmp", "[ ]");
             fs::rename(d / "memories.json.tmp", d / "memories.json");
         }},
        {"journal created", true, [&] { append(d / "memories.journal.jsonl", "{}\n"); }},
        {"journal appended", true, [&] { append(d / "memories.journal.jsonl", "{}\n"); }},
        {"journal removed", true, [&] { fs::remove(d / "memories.journal.jsonl"); }},
        {"restore mark put in place", true, [&] { test::write_file(d / ".qvz.restored", "1 2\n"); }},
        {"state file written", false, [&] { test::write_file(d / "memory_state.json", "{}"); }},
        {"graph file written", false, [&] { test::write_file(d / "memory_graph.json", "[]"); }},
        {"a snapshot in another folder", false, [&] { test::write_file(elsewhere.path() / "memories.json", "[]"); }},
    };
    for (const Case& c : cases) {
        const auto before = change_watch::sequence(d);
        c.change();
        const auto after = change_watch::sequence(d);
        ASSERT_TRUE(before && after) << c.what;
        if (c.followed)
            EXPECT_GT(*after, *before) << c.what;
        else
            EXPECT_EQ(*after, *before) << c.what;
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

    fs::rename(d, root.path() / "moved");
    EXPECT_FALSE(change_watch::sequence(d));
    fs::create_directories(d);
    const auto again = change_watch::sequence(d);
    ASSERT_TRUE(again);
    EXPECT_GT(*again, *watched);
    test::write_file(d / "memories.json", "[]");
    EXPECT_GT(*change_watch::sequence(d), *again) << "the new folder's changes are counted";
}

}  // namespace change_watch_test
