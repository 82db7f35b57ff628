/*
 * Holds OptionalText to the answers std::optional<std::string> gives. The first test builds both
 * from the same values and compares them over every pair, while the second takes two objects
 * through a chain of copies, moves and resets in which each step starts from the state the
 * previous one left.
 */
#include "base/optional_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using qvz::OptionalText;
using Std = std::optional<std::string>;

// The code that used the standard optional must see the same answers: every
// pair of absent, empty and set values compares, orders and converts alike.
TEST(OptionalText, BehavesLikeTheStandardOptional) {
    // Absent and empty must stay distinct. Forty characters exceed the inline buffer of the common
    // std::string implementations, so that value is heap-allocated.
    const std::vector<Std> values = {std::nullopt, std::string(), std::string("a"), std::string("b"),
                                     std::string(40, 'x')};
    for (const Std& a : values) {
        const OptionalText ta(a);
        EXPECT_EQ(ta.has_value(), a.has_value());
        EXPECT_EQ(static_cast<bool>(ta), static_cast<bool>(a));
        EXPECT_EQ(Std(ta), a);
        EXPECT_EQ(ta.value_or("fallback"), a.value_or("fallback"));
        EXPECT_EQ(ta == std::nullopt, a == std::nullopt);
        EXPECT_TRUE(ta == a);
        if (a) {
            EXPECT_TRUE(ta == *a);
        }
        for (const Std& b : values) {
            const OptionalText tb(b);
            EXPECT_EQ(ta == tb, a == b);
            EXPECT_EQ(ta == b, a == b);
            EXPECT_EQ(ta < tb, a < b);
            EXPECT_EQ(ta > tb, a > b);
            if (b) {
                EXPECT_EQ(ta == *b, a == *b);
            }
        }
    }
    EXPECT_THROW((void)OptionalText().value(), std::bad_optional_access);
    // One pointer is the whole size budget, which leaves no room for a separate flag beside it.
    EXPECT_EQ(sizeof(OptionalText), sizeof(void*));
}

TEST(OptionalText, CopiesAreDeepAndAssignmentsReplace) {
    OptionalText a = std::string("first");
    OptionalText b = a;
    *b += "!";
    EXPECT_EQ(*a, "first");
    EXPECT_EQ(*b, "first!");
    a = b;
    EXPECT_EQ(*a, "first!");
    a = std::nullopt;
    EXPECT_FALSE(a);
    b = a;
    EXPECT_FALSE(b);
    b = Std("x");
    EXPECT_EQ(b->size(), 1u);
    a = std::move(b);
    EXPECT_EQ(*a, "x");
    // Empty braces must select the assignment that clears, not one that stores an empty string.
    a = {};
    EXPECT_FALSE(a);
    a.emplace(3, 'z');
    EXPECT_EQ(*a, "zzz");
    const Std taken = std::move(a);
    EXPECT_EQ(taken, Std("zzz"));
}

}  // namespace
