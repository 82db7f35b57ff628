// Users' own tokens: the tokens file, the server's registry of it, and how
// a user token's caller is bound to its user.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "http/auth.hpp"
#include "http/user_tokens.hpp"
#include "test_support.hpp"

namespace user_tokens_test {

using namespace qvz;
namespace fs = std::filesystem;

namespace {

// A missing file reads as empty text, so an equality check against this result tells something
// just where the expected text is not empty, as in the tests below.
std::string file_text(const fs::path& p) { return test::read_file_if_exists(p).value_or(""); }

// A registry whose clock the test moves.
struct DrivenRegistry {
    // The two clock fields stand before the registry so that they are initialised when its
    // constructor runs and may already ask for the time.
    std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
    // This is appended as the last digit of the seconds, so 5 gives "2026-01-01T00:00:05Z". Keep
    // it within 0 to 9, since 10 would make a three-digit seconds field.
    int wall = 0;
    user_tokens::Registry registry;
    // Both lambdas read the fields through `this`. A test moves time by assigning to `now` or
    // `wall`, and the object must stay at its address while the registry is in use.
    explicit DrivenRegistry(const fs::path& path)
        : registry(path, {[this] { return now; }, [this] { return "2026-01-01T00:00:0" + std::to_string(wall) + "Z"; }}) {}
};

}  // namespace

TEST(UserTokens, FileKeepsOnlyHashesAndRevokesByUserOrHashPrefix) {
    test::TempDir dir;
    // The test does not create "cfg", so the first add has to make the parent directory itself.
    const fs::path path = dir.path() / "cfg" / "tokens.json";
    auto alice = user_tokens::add(path, " alice ", "2026-01-01T00:00:00Z");
    ASSERT_TRUE(alice.has_value()) << alice.error();
    auto alice2 = user_tokens::add(path, "alice", "2026-01-01T00:00:01Z");
    auto bob = user_tokens::add(path, "bob", "2026-01-01T00:00:02Z");
    ASSERT_TRUE(alice2 && bob);

    // Recognisable, URL-safe, 192 bits; never the same twice.
    EXPECT_TRUE(alice->token.starts_with(user_tokens::kTokenPrefix));
    // The 32 characters after the prefix carry 6 bits each, which gives the 192 bits: 32 * 6 =
    // 192.
    EXPECT_EQ(alice->token.size(), user_tokens::kTokenPrefix.size() + 32);
    // Besides letters and digits the set allows just the hyphen and the underscore, 64 characters
    // in all, so a token needs no escaping in a header or a URL.
    EXPECT_EQ(alice->token.find_first_not_of("qvzu_ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-"),
              std::string::npos);
    EXPECT_NE(alice->token, alice2->token);

    // Owner-only, and no token in clear.
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file-type bits that st_mode also holds. Comparing for equality means a
    // single group or other bit fails the test.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = file_text(path);
    for (const auto* a : {&*alice, &*alice2, &*bob}) {
        EXPECT_EQ(text.find(a->token), std::string::npos);
        // The hash is taken over the whole token, prefix included, and must stand in the file in
        // just the form hash_of returns.
        EXPECT_NE(text.find(user_tokens::hash_of(a->token)), std::string::npos);
    }
    auto listed = user_tokens::read_file(path);
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ((*listed)[0].user_id, "alice");  // trimmed
    EXPECT_FALSE((*listed)[0].last_used_at.has_value());

    // Refusals change nothing.
    const std::string before = file_text(path);
    // This is taken from the entry that add returned, so the prefix used further down does not
    // depend on the order of entries in the file.
    const std::string bob_hash = bob->entry.token_sha256;
    // The empty string is a prefix of every hash and would match all three tokens if it were taken
    // as one. "zzzzzzzz" has the length of the prefix that works below but holds no hex digit.
    for (std::string_view bad : {"", "carol", "abc", "zzzzzzzz"}) {
        EXPECT_FALSE(user_tokens::revoke(path, bad).has_value()) << bad;
    }
    // The first two leave no name after trimming, the third has a control character inside the
    // name, and the byte 0xff cannot occur in valid UTF-8.
    for (std::string_view bad : {"", "  ", "a\nb", "\xff"}) {
        EXPECT_FALSE(user_tokens::add(path, bad, "2026-01-01T00:00:03Z").has_value());
    }
    // The comparison is byte for byte, so it would also catch a refused call that rewrote the same
    // entries in another layout.
    EXPECT_EQ(file_text(path), before);

    // By hash prefix (any case): that token alone; by user: all of theirs.
    std::string upper = bob_hash.substr(0, 8);
    // std::toupper is undefined for negative values other than EOF, hence the detour through
    // unsigned char where char is signed.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto by_prefix = user_tokens::revoke(path, upper);
    ASSERT_TRUE(by_prefix.has_value()) << by_prefix.error();
    ASSERT_EQ(by_prefix->size(), 1u);
    EXPECT_EQ((*by_prefix)[0].user_id, "bob");
    // Both tokens go, including the one added as " alice ", because the name was stored trimmed
    // and is matched in that form.
    auto by_user = user_tokens::revoke(path, "alice");
    ASSERT_TRUE(by_user.has_value());
    EXPECT_EQ(by_user->size(), 2u);
    EXPECT_TRUE(user_tokens::read_file(path)->empty());
}

TEST(UserTokens, AFileThatIsNoTokensFileIsRefusedAndKept) {
    test::TempDir dir;
    const fs::path path = dir.path() / "tokens.json";
    // In turn: an entry without its hash and creation time, text that is not JSON, an array where
    // an object is expected, and an entry whose hash is not a SHA-256 value.
    for (std::string_view bad : {R"({"tokens":[{"user_id":"a"}]})", "not json", R"([])",
                                 R"({"tokens":[{"user_id":"a","token_sha256":"xyz","created_at":"t"}]})"}) {
        test::write_file(path, std::string(bad));
        EXPECT_FALSE(user_tokens::read_file(path).has_value()) << bad;
        // add has to keep the entries already in the file, so it must stop when it cannot read
        // them. Writing a new list here would wipe out whatever the file held.
        EXPECT_FALSE(user_tokens::add(path, "alice", "t").has_value()) << bad;
        EXPECT_EQ(file_text(path), bad);
        // The server then knows no user token rather than an old list.
        user_tokens::Registry registry(path);
        EXPECT_FALSE(registry.any());
    }
}

// A process killed at any step of writing the file leaves the file as it was
// before (the rename is the last step): never torn, never empty.
TEST(UserTokens, KillDuringAddLeavesTheOldFile) {
    test::TempDir dir;
    const fs::path path = dir.path() / "tokens.json";
    ASSERT_TRUE(user_tokens::add(path, "alice", "2026-01-01T00:00:00Z").has_value());
    const std::string old_text = file_text(path);
    using atomic_file::WriteStep;
    // The parent leaves the file alone between rounds, so each child starts from the same
    // one-entry file and the old text stays the yardstick for all five steps.
    for (WriteStep step : {WriteStep::Create, WriteStep::Write, WriteStep::Flush, WriteStep::Close, WriteStep::Rename}) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The hook is set after the fork and so lives in the child alone. The parent's own add
            // at the end of the test runs without it.
            atomic_file::set_fault_hook_for_tests([step](WriteStep at, const fs::path&) {
                // SIGKILL cannot be caught, so no destructor or clean-up code runs after it. For
                // other steps the empty error code lets the write go on to the next one.
                if (at == step) ::raise(SIGKILL);
                return std::error_code{};
            });
            (void)user_tokens::add(path, "bob", "2026-01-01T00:00:01Z");
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A child whose hook never saw the step would finish the add and leave through _exit(0),
        // so this also proves that each listed step is really reached.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << static_cast<int>(step);
        EXPECT_EQ(file_text(path), old_text) << static_cast<int>(step);
        // The killed writer's lock went with it.
        auto listed = user_tokens::read_file(path);
        ASSERT_TRUE(listed.has_value());
        EXPECT_EQ(listed->size(), 1u);
    }
    // What the five killed writers left behind must not block a later writer: alice's entry plus
    // this one makes two.
    ASSERT_TRUE(user_tokens::add(path, "bob", "2026-01-01T00:00:02Z").has_value());
    EXPECT_EQ(user_tokens::read_file(path)->size(), 2u);
}

TEST(UserTokens, RegistryFollowsTheFileAndWritesUsesLazily) {
    test::TempDir dir;
    const fs::path path = dir.path() / "tokens.json";
    auto alice = user_tokens::add(path, "alice", "2026-01-01T00:00:00Z");
    ASSERT_TRUE(alice.has_value());
    DrivenRegistry d(path);
    EXPECT_EQ(d.registry.user_for(alice->token), "alice");
    // One character more gives a different hash, so a lookup must match the whole token and not
    // just its beginning.
    EXPECT_EQ(d.registry.user_for(alice->token + "x"), std::nullopt);
    EXPECT_EQ(d.registry.user_for(alice->entry.token_sha256), std::nullopt);  // the hash is no token

    // A use is noted in memory and shown, not written on each request.
    d.wall = 5;
    ASSERT_TRUE(d.registry.user_for(alice->token));
    EXPECT_EQ(d.registry.entries()[0].last_used_at, "2026-01-01T00:00:05Z");
    // The steady clock has not moved since the registry was built, so no flush is due yet and the
    // file still shows no use.
    EXPECT_FALSE(user_tokens::read_file(path)->at(0).last_used_at.has_value());
    d.now += user_tokens::Registry::kUseFlush;
    ASSERT_TRUE(d.registry.user_for(alice->token));
    // The lookup itself carried out the flush that had come due. The wall clock still stands at 5,
    // hence the same time as in memory.
    EXPECT_EQ(user_tokens::read_file(path)->at(0).last_used_at, "2026-01-01T00:00:05Z");

    // A token added or revoked elsewhere counts from the next check on.
    auto bob = user_tokens::add(path, "bob", "2026-01-01T00:00:06Z");
    ASSERT_TRUE(bob.has_value());
    d.now += user_tokens::Registry::kRecheck;
    EXPECT_EQ(d.registry.user_for(bob->token), "bob");
    // This goes straight to the file, past the registry, as a separate process would do it.
    ASSERT_TRUE(user_tokens::revoke(path, "alice").has_value());
    // The clock stands where it was at the last check, so the list in memory still answers. A
    // revoked token can therefore pass until kRecheck has gone by.
    EXPECT_EQ(d.registry.user_for(alice->token), "alice");  // not yet looked again
    d.now += user_tokens::Registry::kRecheck;
    EXPECT_EQ(d.registry.user_for(alice->token), std::nullopt);
    // The flush of an old use does not bring a revoked token back.
    d.now += user_tokens::Registry::kUseFlush;
    d.registry.flush_uses();
    auto left = user_tokens::read_file(path);
    ASSERT_EQ(left->size(), 1u);
    EXPECT_EQ(left->at(0).user_id, "bob");
}

TEST(UserTokens, IdentifyNamesOperatorUserOrNobody) {
    test::TempDir dir;
    const fs::path path = dir.path() / "tokens.json";
    auto alice = user_tokens::add(path, "alice", "2026-01-01T00:00:00Z");
    ASSERT_TRUE(alice.has_value());
    auto registry = std::make_shared<user_tokens::Registry>(path);
    {
        // User tokens alone turn token mode on; there is no operator then.
        test::ScopedEnv e("QVZ_API_TOKEN", nullptr);
        // The registry is installed for the whole process and outlives this block, so the second
        // block still knows alice's token. The null install further down takes it out again.
        auth::install_user_tokens(registry);
        EXPECT_TRUE(auth::api_token_enabled());
        auto who = auth::identify("Bearer " + alice->token);
        ASSERT_TRUE(who.has_value());
        EXPECT_EQ(who->role, http::CallerRole::User);
        EXPECT_EQ(who->user_id, "alice");
        // A bearer token that matches nothing gets another message than a request without usable
        // credentials, which the next two checks cover.
        EXPECT_EQ(auth::identify("Bearer nope").error(), auth::kUnknownTokenMessage);
        EXPECT_EQ(auth::identify(std::nullopt).error(), auth::kUnauthorizedMessage);
        // The token is valid, but under another scheme than Bearer it counts as no credentials at
        // all.
        EXPECT_EQ(auth::identify("Basic " + alice->token).error(), auth::kUnauthorizedMessage);
    }
    {
        test::ScopedEnv e("QVZ_API_TOKEN", "op-token");
        auto who = auth::identify("Bearer op-token");
        ASSERT_TRUE(who.has_value());
        EXPECT_EQ(who->role, http::CallerRole::Operator);
        // Setting an operator token does not displace the users' tokens; both kinds are recognised
        // side by side.
        EXPECT_EQ(auth::identify("Bearer " + alice->token)->role, http::CallerRole::User);
    }
    // With the registry gone and the variable unset below, neither source of tokens is left. Token
    // mode is then off, and even a made-up bearer token yields the Local role.
    auth::install_user_tokens(nullptr);
    test::ScopedEnv e("QVZ_API_TOKEN", nullptr);
    EXPECT_FALSE(auth::api_token_enabled());
    EXPECT_EQ(auth::identify("Bearer anything")->role, http::CallerRole::Local);
}

TEST(UserTokens, BindingNamesTheCallerAndRefusesAnyOther) {
    struct Case {
        std::string_view body;
        bool ok;
        std::string_view bound;  // the body after binding, when ok
    };
    // The user is compared trimmed but written back as sent, so " alice " passes and stays
    // unchanged. Null and blank count as naming nobody and are filled in. "Alice" fails because
    // case matters, and 7 because it is not a string.
    const Case cases[] = {
        {R"({"query":"q"})", true, R"({"query":"q","user_id":"alice"})"},
        {R"({"user_id":" alice "})", true, R"({"user_id":" alice "})"},
        {R"({"user_id":null})", true, R"({"user_id":"alice"})"},
        {R"({"user_id":"  "})", true, R"({"user_id":"alice"})"},
        {R"({"user_id":"bob"})", false, ""},
        {R"({"user_id":"Alice"})", false, ""},
        {R"({"user_id":7})", false, ""},
        // Batch items: filled in where they name nobody, refused where
        // they name another, at any depth.
        {R"({"memories":[{"content":"a"},{"content":"b","user_id":"alice"}]})", true,
         R"({"memories":[{"content":"a","user_id":"alice"},{"content":"b","user_id":"alice"}],"user_id":"alice"})"},
        {R"({"memories":[{"content":"a"},{"content":"b","user_id":"bob"}]})", false, ""},
        {R"({"items":[{"meta":{"user_id":"bob"}}]})", false, ""},
        {R"([{"user_id":"bob"}])", false, ""},
        {R"([1,2])", true, R"([1,2])"},
    };
    for (const Case& c : cases) {
        // bind_user changes the value in place, so each row needs a freshly parsed body.
        auto v = json::parse(c.body);
        ASSERT_TRUE(v.has_value()) << c.body;
        EXPECT_EQ(auth::bind_user(*v, "alice"), c.ok) << c.body;
        // A refused body is not compared, so the test promises nothing about its state after a
        // refusal.
        if (c.ok) {
            EXPECT_EQ(json::to_string(*v), c.bound) << c.body;
        }
    }
    // The query form follows the same rule: an absent or empty user_id is filled in, and another
    // user's name is refused.
    http::QueryMap q;
    EXPECT_TRUE(auth::bind_user(q, "alice"));
    EXPECT_EQ(q["user_id"], "alice");
    q["user_id"] = "bob";
    EXPECT_FALSE(auth::bind_user(q, "alice"));
    q["user_id"] = "";
    EXPECT_TRUE(auth::bind_user(q, "alice"));
    EXPECT_EQ(q["user_id"], "alice");
}

}  // namespace user_tokens_test
