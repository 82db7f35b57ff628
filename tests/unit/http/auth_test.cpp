// Token mode and caller scope.
#include <gtest/gtest.h>

#include "http/auth.hpp"
#include "test_support.hpp"

using namespace qvz;
using auth::CallerScope;
using auth::ScopeRefusal;
using memory_types::PrivacyLevel;

// The variable is read again on each call, so one process can pass through all these settings.
// With no usable token, a request without an authorization header is accepted.
TEST(Auth, TokenModeNeedsANonBlankToken) {
    {
        test::ScopedEnv e("QVZ_API_TOKEN", nullptr);
        EXPECT_FALSE(auth::api_token_enabled());
        EXPECT_TRUE(auth::authorization_accepted(std::nullopt));
    }
    {
        test::ScopedEnv e("QVZ_API_TOKEN", " \t ");
        EXPECT_FALSE(auth::api_token_enabled());
        EXPECT_TRUE(auth::authorization_accepted(std::nullopt));
    }
    {
        // These bytes are not valid UTF-8, and such a value counts as no token at all.
        test::ScopedEnv e("QVZ_API_TOKEN", "\xff\xfe");
        EXPECT_FALSE(auth::api_token_enabled());
    }
    // The blanks around the configured token are trimmed, so the bare "tok" matches, while extra
    // text after it in the header does not.
    test::ScopedEnv e("QVZ_API_TOKEN", " tok ");
    EXPECT_TRUE(auth::api_token_enabled());
    EXPECT_TRUE(auth::authorization_accepted("Bearer tok"));
    EXPECT_FALSE(auth::authorization_accepted("Bearer  tok x"));
}

TEST(Auth, ConstantTimeCompareNeedsEqualBytes) {
    using namespace std::string_literals;
    const std::string secret(100, 's');
    struct Case {
        std::string a, b;
        bool equal;
    };
    // The s suffix keeps the bytes after an embedded NUL. As a plain literal "a\0" would shrink to
    // "a" and the pair would be equal.
    const Case cases[] = {
        {"", "", true},
        {"abc", "abc", true},
        {secret, secret, true},
        {"\xff\x00z"s, "\xff\x00z"s, true},
        {"abc", "abd", false},
        {"xbc", "abc", false},
        // Lengths differ: a prefix, an extension, an empty side, a NUL tail.
        {"abc", "ab", false},
        {"ab", "abc", false},
        {"", "a", false},
        {secret, secret + "s", false},
        {secret.substr(0, 99), secret, false},
        {"a", "a\0"s, false},
        // Past any one block of the digest's input, the last byte alone.
        {secret, secret.substr(0, 99) + "t", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(auth::constant_time_equal(c.a, c.b), c.equal) << c.a.size() << " / " << c.b.size();
        EXPECT_EQ(auth::constant_time_equal(c.b, c.a), c.equal) << "either order";
    }
}

TEST(Auth, WriteScopeResolution) {
    test::ScopedEnv e("QVZ_API_TOKEN", "tok");
    using R = auth::ScopeResolution;
    // The held alternative is checked first because std::get throws on any other one, which would
    // end the test instead of failing one expectation.
    auto is_refusal = [](const R& r, ScopeRefusal want) {
        return std::holds_alternative<ScopeRefusal>(r) && std::get<ScopeRefusal>(r) == want;
    };
    // Token mode.
    EXPECT_TRUE(is_refusal(auth::resolve_write_scope(true, std::nullopt, "s1"), ScopeRefusal::UserRequired));
    // Blank ids count as absent, so nothing is left to scope by. The case above has a session but
    // no user and gets the other refusal.
    EXPECT_TRUE(is_refusal(auth::resolve_write_scope(true, " ", " "), ScopeRefusal::ScopeRequired));
    R user_only = auth::resolve_write_scope(true, " alice ", std::nullopt);
    ASSERT_TRUE(std::holds_alternative<CallerScope>(user_only));
    const auto& s = std::get<CallerScope>(user_only);
    EXPECT_EQ(s.privacy_level, PrivacyLevel::User);
    EXPECT_FALSE(s.session_id);
    ASSERT_TRUE(s.user_key);
    EXPECT_TRUE(s.user_key->ends_with("::alice"));
    // In token mode the key is a 32-character prefix, "::" and the trimmed name: 32 + 2 + 5 = 39
    // for "alice".
    EXPECT_EQ(s.user_key->size(), 32u + 2u + 5u);
    // With both ids given the narrower level, Session, wins, and the session id is trimmed too.
    R both = auth::resolve_write_scope(true, "alice", " s1 ");
    EXPECT_EQ(std::get<CallerScope>(both).privacy_level, PrivacyLevel::Session);
    EXPECT_EQ(std::get<CallerScope>(both).session_id, "s1");
    // Outside token mode.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(auth::resolve_write_scope(false, std::nullopt, std::nullopt)));
    R session_only = auth::resolve_write_scope(false, std::nullopt, "s1");
    ASSERT_TRUE(std::holds_alternative<CallerScope>(session_only));
    EXPECT_EQ(std::get<CallerScope>(session_only).privacy_level, PrivacyLevel::Session);
    EXPECT_FALSE(std::get<CallerScope>(session_only).user_key);
    // Here the user key is just the trimmed name, with no prefix.
    EXPECT_EQ(std::get<CallerScope>(auth::resolve_write_scope(false, " bob ", std::nullopt)).user_key, "bob");
}

TEST(Auth, ScopeFromToolArgumentsCountsOnlyStrings) {
    auto args = json::parse(R"({"user_id":42,"session_id":"s"})").value();
    {
        test::ScopedEnv e("QVZ_API_TOKEN", "tok");
        // The number is no user: the session alone is refused for want of one.
        auto r = auth::caller_scope_from_args(args);
        ASSERT_TRUE(std::holds_alternative<ScopeRefusal>(r));
        EXPECT_EQ(std::get<ScopeRefusal>(r), ScopeRefusal::UserRequired);
        // With the number ignored and no session beside it, no id remains, so the refusal asks for
        // a scope and not for a user.
        auto nobody = auth::caller_scope_from_args(json::parse(R"({"user_id":42})").value());
        ASSERT_TRUE(std::holds_alternative<ScopeRefusal>(nobody));
        EXPECT_EQ(std::get<ScopeRefusal>(nobody), ScopeRefusal::ScopeRequired);
    }
    // The same arguments pass once token mode is off: the session alone makes a scope, and the
    // number still gives no user key.
    test::ScopedEnv e("QVZ_API_TOKEN", nullptr);
    auto r = auth::caller_scope_from_args(args);
    ASSERT_TRUE(std::holds_alternative<CallerScope>(r));
    EXPECT_EQ(std::get<CallerScope>(r).session_id, "s");
    EXPECT_FALSE(std::get<CallerScope>(r).user_key);
}
