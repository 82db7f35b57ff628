/*
 * Exercises clearing and replacing a JSON archive on disk through a handle from open. Both tests
 * work in a temporary folder of their own, append memories, rewrite the archive and read the
 * result back, as raw text or through load_archive. They also check that the write guard beside
 * the archive is gone once a rewrite has returned.
 */
#include "audit/archive_rewrite.hpp"

#include <gtest/gtest.h>

#include "memory_fixtures.hpp"
#include "test_support.hpp"

namespace qvz::persistence_json {
namespace {

using test::TempDir;

TEST(ArchiveRewrite, ClearLeavesEmptyArrayAndFreesGuard) {
    TempDir tmp;
    const auto data = tmp / "a" / "b" / "data";
    auto p = persistence_json::open(data);
    ASSERT_TRUE(p);
    std::filesystem::remove_all(tmp / "a");  // missing folder and parents: created again
    ASSERT_TRUE(clear_archive(**p));
    EXPECT_EQ(test::read_file(data / "archive.json"), "[]");
    EXPECT_FALSE(std::filesystem::exists(data / ".archive.write.guard"));

    // Gives the second clear something to remove, so the final [] cannot be a leftover of the
    // first one.
    ASSERT_TRUE(append_to_archive(**p, {test::make_memory("m1"), test::make_memory("m2")}));
    // A guard left by a process that no longer runs does not block.
    test::write_file(data / ".archive.write.guard", "999999999\n");
    ASSERT_TRUE(clear_archive(**p));
    EXPECT_EQ(test::read_file(data / "archive.json"), "[]");
    EXPECT_FALSE(std::filesystem::exists(data / ".archive.write.guard"));
}

TEST(ArchiveRewrite, ReplaceKeepsTheRestInOrderInOneWrite) {
    TempDir tmp;
    auto p = persistence_json::open(tmp.path());
    ASSERT_TRUE(p);
    ASSERT_TRUE(append_to_archive(**p, {test::make_memory("m1"), test::make_memory("m2"), test::make_memory("m3"),
                                        test::make_memory("m4")}));
    // The predicate picks what leaves: of m1 to m4 it matches m2 and m4, which are returned, while
    // m1 and m3 stay in the file.
    auto left = replace_archive(**p, [](const memory_types::Memory& m) { return m.id == "m2" || m.id == "m4"; });
    ASSERT_TRUE(left);
    ASSERT_EQ(left->size(), 2u);
    EXPECT_EQ((*left)[0].id, "m2");
    auto rest = load_archive(**p);
    ASSERT_TRUE(rest);
    ASSERT_EQ(rest->size(), 2u);
    EXPECT_EQ((*rest)[0].id, "m1");
    EXPECT_EQ((*rest)[1].id, "m3");
    EXPECT_FALSE(std::filesystem::exists(tmp / ".archive.write.guard"));

    // Nothing leaves: nothing is written. An unreadable archive is an error
    // and stays as it was.
    const std::string before = test::read_file(tmp / "archive.json");
    // No match is a success, unlike the unparsable file below, which gives no value.
    ASSERT_TRUE(replace_archive(**p, [](const memory_types::Memory&) { return false; }));
    EXPECT_EQ(test::read_file(tmp / "archive.json"), before);
    test::write_file(tmp / "archive.json", "{broken");
    EXPECT_FALSE(replace_archive(**p, [](const memory_types::Memory&) { return true; }));
    EXPECT_EQ(test::read_file(tmp / "archive.json"), "{broken");
}

}  // namespace
}  // namespace qvz::persistence_json
