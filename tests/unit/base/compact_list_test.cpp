/*
 * Puts CompactList through the same edits as a std::vector and compares the two after each stage,
 * by size, content, iterators and equality. A second test covers copies, moves and the equality of
 * empty lists.
 */
#include "base/compact_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using qvz::CompactList;
using Strings = std::vector<std::string>;

// The code that used the standard vector must see the same lists after the
// same steps, an emptied list included.
TEST(CompactList, FollowsTheStandardVectorThroughEdits) {
    CompactList<std::string> list;
    Strings expected;
    // Also called on the untouched list and after each way of emptying it, since an empty list has
    // to give valid iterators and an empty vector.
    auto same = [&] {
        EXPECT_EQ(list.size(), expected.size());
        EXPECT_EQ(list.empty(), expected.empty());
        EXPECT_EQ(list.vector(), expected);
        EXPECT_EQ(Strings(list.begin(), list.end()), expected);
        EXPECT_TRUE(list == expected);
    };
    same();
    for (const char* s : {"a", "b", "c"}) {
        list.push_back(s);
        expected.push_back(s);
    }
    same();
    EXPECT_EQ(list.front(), "a");
    EXPECT_EQ(list.back(), "c");
    EXPECT_EQ(list[1], "b");
    list.erase(list.begin());
    expected.erase(expected.begin());
    same();
    list.erase(list.begin());
    // Erases the last element, so the list becomes empty by erase() and is then filled again by
    // assignment.
    list.erase(list.begin());
    expected.clear();
    same();
    list = {"x", "y"};
    expected = {"x", "y"};
    same();
    // edit() gives access to the underlying vector for changes the list does not offer itself.
    list.edit().push_back("z");
    expected.push_back("z");
    same();
    list.clear();
    expected.clear();
    same();
    list = Strings{"w"};
    expected = {"w"};
    same();
    // The point of the type: a list takes the room of one pointer inside its owner.
    EXPECT_EQ(sizeof(CompactList<std::string>), sizeof(void*));
}

TEST(CompactList, CopiesAreDeepAndEmptyEqualsEmpty) {
    CompactList<std::string> a = {"first"};
    CompactList<std::string> b = a;
    // Changing the copy must not show in the original, which shared storage would break.
    b[0] += "!";
    EXPECT_EQ(a[0], "first");
    EXPECT_EQ(b[0], "first!");
    EXPECT_FALSE(a == b);
    a = b;
    EXPECT_TRUE(a == b);
    CompactList<std::string> moved = std::move(a);
    EXPECT_EQ(moved.vector(), Strings{"first!"});
    // An emptied list and one never filled are the same value.
    CompactList<std::string> emptied = {"x"};
    emptied.erase(emptied.begin());
    EXPECT_TRUE(emptied == CompactList<std::string>());
    EXPECT_TRUE(CompactList<std::string>(Strings{}) == CompactList<std::string>());
}

}  // namespace
