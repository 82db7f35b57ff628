// The request-memory writer: which items read as forget instructions, what
// they suppress (and for whom), that an instruction naming nothing is kept
// as a memory, and that a late writer writes nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.hpp"
#include "store/memory_write.hpp"
#include "memory_fixtures.hpp"
#include "test_support.hpp"

namespace request_memory_write_test {

using namespace qvz;
namespace mw = qvz::memory_write;
namespace ms = qvz::memory_store;
using memory_types::Memory;
namespace fs = std::filesystem;

namespace {

// Leaves every field not set here at its default. In a forget instruction a missing project means
// all projects, so the defaults matter for what gets suppressed.
mw::RequestMemory item(std::string content, std::optional<std::string> user = std::nullopt,
                       std::optional<std::string> project = std::nullopt) {
    mw::RequestMemory r;
    r.content = std::move(content);
    r.user_id = std::move(user);
    r.project = std::move(project);
    return r;
}

// Lists expired memories too, and suppressed ones stay in the result, so sizes count whatever was
// stored. A failed listing records a test failure and gives an empty list instead of dereferencing
// an error.
std::vector<Memory> all(ms::MemoryStore& store) {
    ms::ListQuery q;
    q.limit = 1'000'000;
    q.include_expired = true;
    q.ascending = true;
    auto page = ms::list_all_memories(store, q);
    EXPECT_TRUE(page.has_value());
    return page ? page->memories : std::vector<Memory>{};
}

// Gives each test its own folder, store and lock. The folder is declared before the store, so it
// is created first and outlives this handle to the store.
struct Fixture {
    test::TempDir tmp;
    std::shared_ptr<ms::MemoryStore> store = test::open_store_quietly(tmp.path());
    sync::RwLock lock;

    std::expected<mw::WriteOutcome, std::string> write(std::vector<mw::RequestMemory> items,
                                                       mw::WriteOptions options = {}) {
        return mw::write_request_memories(*store, lock, std::move(items), options);
    }
    // Finds a memory by its exact content. The empty string means that no such memory is stored,
    // and tests compare with "" to prove that an instruction was not kept.
    std::string stored_id(const std::string& content) {
        for (const Memory& m : all(*store))
            if (m.content == content) return m.id;
        return {};
    }
    // A memory without a lifecycle entry counts as Active, so an Active result means "not
    // suppressed" and doesn't prove that an entry exists.
    lifecycle::LifecycleState state(const std::string& id) {
        auto e = ms::lifecycle_entry(*store, id);
        return e ? e->state : lifecycle::LifecycleState::Active;
    }
};

}  // namespace

TEST(RequestMemoryWriter, RecognisesForgetInstructions) {
    struct Case {
        std::string content;
        std::optional<std::string> target;  // nullopt: stored as a memory
    };
    // Polite openings, enclosing quotes and a closing full stop are dropped, and the phrase
    // matches in any case, while the target keeps its own: "Please forget The Old API Key." gives
    // "The Old API Key".
    const Case cases[] = {
        {"请帮我删除记忆 旧的部署脚本", "旧的部署脚本"},
        {"麻烦你 帮我忘记「测试服务器地址」。", "测试服务器地址"},
        {"Please forget The Old API Key.", "The Old API Key"},
        {"DELETE MEMORY staging host", "staging host"},
        {"don't remember my alias", "my alias"},
        {"我昨天忘记了密码", std::nullopt},            // the phrase is not at the start
        {"忘记了密码怎么办", std::nullopt},            // target starts with 了
        {"忘记过去的设定", std::nullopt},              // target starts with 过
        {"忘记那个写错了的配置", "那个写错了的配置"},  // 了 kept: the text names what is meant
        {"忘记写错了的配置", std::nullopt},            // 了 without such a word: a statement
        {"forget x", std::nullopt},                    // one-character target
        {"forget", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        auto intent = mw::parse_forget_intent(item(c.content));
        ASSERT_EQ(intent.has_value(), c.target.has_value()) << c.content;
        if (intent) {
            EXPECT_EQ(intent->target, *c.target) << c.content;
        }
    }
    // Exactly 60 characters may be an instruction, 61 may not.
    const std::string sixty = "forget " + std::string(53, 'a');
    // Guards the arithmetic of the boundary: "forget " is 7 characters, and 53 more make 60.
    ASSERT_EQ(text::char_count(sixty), 60u);
    EXPECT_TRUE(mw::parse_forget_intent(item(sixty)));
    EXPECT_FALSE(mw::parse_forget_intent(item(sixty + "a")));
    // Chinese characters count as one each.
    const std::string cjk = "忘记" + [] { std::string s; for (int i = 0; i < 59; ++i) s += "旧"; return s; }();
    // The two characters of the phrase and 59 more make 61, one over the limit.
    EXPECT_FALSE(mw::parse_forget_intent(item(cjk)));
}

TEST(RequestMemoryWriter, InstructionSuppressesVisibleMatchesAndIsNotStored) {
    Fixture f;
    // The four memories all contain the words "staging host" in some case and differ in user and
    // project, so only the scope decides which of them an instruction reaches.
    auto first = f.write({item("Staging host is 10.0.0.5", "alice", "web"),
                          item("staging HOST moved to k8s", "alice"),
                          item("staging host of bob", "bob"),
                          item("staging host in other project", "alice", "api")});
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->stored, 4u);
    const std::string a = f.stored_id("Staging host is 10.0.0.5");
    const std::string b = f.stored_id("staging HOST moved to k8s");
    const std::string bob = f.stored_id("staging host of bob");
    const std::string api = f.stored_id("staging host in other project");

    auto second = f.write({item("please forget Staging Host.", "alice", "web"), item("a new fact", "alice")});
    ASSERT_TRUE(second) << second.error();
    // Only "a new fact" counts as stored; the instruction was carried out and so is not kept.
    EXPECT_EQ(second->stored, 1u);
    EXPECT_EQ(second->suppressed, 2u);  // same project, and no project
    EXPECT_EQ(f.state(a), lifecycle::LifecycleState::Suppressed);
    EXPECT_EQ(f.state(b), lifecycle::LifecycleState::Suppressed);
    EXPECT_EQ(f.state(bob), lifecycle::LifecycleState::Active);
    EXPECT_EQ(f.state(api), lifecycle::LifecycleState::Active);
    EXPECT_EQ(f.stored_id("please forget Staging Host."), "");
    // The suppression is written to a file in the store's folder, beside the memories, and not
    // only held in the process.
    EXPECT_TRUE(fs::exists(f.tmp.path() / "lifecycle.json"));

    // Without a project the instruction reaches every project; memories
    // suppressed already are not counted again; an instruction-only request
    // stores nothing.
    auto again = f.write({item("forget staging host", "alice")});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->stored, 0u);
    EXPECT_EQ(again->suppressed, 1u);
    EXPECT_EQ(f.state(api), lifecycle::LifecycleState::Suppressed);
    EXPECT_EQ(f.state(bob), lifecycle::LifecycleState::Active);
    // Four memories from the first request and one from the second. Three of them are suppressed
    // by now and still listed, since suppressing changes a state and removes nothing.
    EXPECT_EQ(all(*f.store).size(), 5u);
}

TEST(RequestMemoryWriter, InstructionNamingNothingIsStoredAsWritten) {
    Fixture f;
    // An unrelated memory, so that the store isn't empty and the instruction has something it
    // could wrongly match.
    ASSERT_TRUE(f.write({item("登录页使用 OAuth")}));
    auto r = f.write({item("忘记密码时走重置流程")});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->stored, 1u);
    // The text opens with a forget phrase, but no stored memory contains what follows it. Dropping
    // it would lose a plain statement about password resets, so it is stored like other items.
    EXPECT_EQ(r->suppressed, 0u);
    EXPECT_NE(f.stored_id("忘记密码时走重置流程"), "");
}

TEST(RequestMemoryWriter, TokenModeInstructionWithoutUserSuppressesNothing) {
    // The token is in place before the first write, so that both the stored memory and the later
    // instructions are handled under the same tenant key.
    test::ScopedEnv token("QVZ_API_TOKEN", "secret-token");
    Fixture f;
    mw::WriteOptions opts;
    opts.auth_mode = true;
    ASSERT_TRUE(f.write({item("deploy key rotates monthly", "alice")}, opts));
    const std::string id = f.stored_id("deploy key rotates monthly");
    // Stored under the tenant key, so the raw user id alone matches nothing
    // unless it is turned into the same key.
    auto anonymous = f.write({item("forget deploy key")}, opts);
    ASSERT_TRUE(anonymous);
    // A missing user must not widen the reach the way a missing project does, or an anonymous
    // request could suppress what belongs to others.
    EXPECT_EQ(anonymous->suppressed, 0u);
    EXPECT_EQ(f.state(id), lifecycle::LifecycleState::Active);
    // The same words with the owner's id now match, because the id goes through the same
    // conversion as it did when the memory was stored.
    auto owner = f.write({item("forget deploy key", "alice")}, opts);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->suppressed, 1u);
    EXPECT_EQ(f.state(id), lifecycle::LifecycleState::Suppressed);
}

TEST(RequestMemoryWriter, OverBudgetWritesNothing) {
    Fixture f;
    ASSERT_TRUE(f.write({item("keep me around")}));
    const std::string id = f.stored_id("keep me around");
    mw::WriteOptions opts;
    // A zero budget is used up from the start, so the outcome doesn't depend on how fast the
    // machine is.
    opts.budget = std::chrono::seconds(0);
    auto r = f.write({item("a valid memory"), item("forget keep me")}, opts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "encode_budget_exceeded");
    // Still only the memory from before: the batch is all or nothing, so neither the valid item is
    // stored nor the instruction beside it applied.
    EXPECT_EQ(all(*f.store).size(), 1u);
    EXPECT_EQ(f.state(id), lifecycle::LifecycleState::Active);
}

// Odd values are settled, not refused. Importance is held to 1 through 10, so 0 becomes 1 and 200
// becomes 10; an unknown type becomes Fact and an unknown privacy level becomes User.
TEST(RequestMemoryWriter, BuildsMemoriesWithSettledFields) {
    Fixture f;
    mw::RequestMemory r = item("typed memory");
    r.memory_type = "Decision";
    r.importance = 0;
    r.privacy_level = "GLOBAL";
    // Zero is a real time, the Unix epoch, and must not be taken for "no timestamp given";
    // created_at is checked against it below.
    r.source_timestamp_ms = 0;
    r.tags = {"t"};
    mw::RequestMemory u = item("unknown type");
    u.memory_type = "note";
    u.importance = 200;
    u.privacy_level = "team";
    auto out = f.write({r, u});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stored, 2u);
    auto list = all(*f.store);
    ASSERT_EQ(list.size(), 2u);
    for (const Memory& m : list) {
        // The vector is already there when the memory is stored; no later pass is needed to add
        // it.
        EXPECT_TRUE(m.luoshu_vector);
        if (m.content == "typed memory") {
            EXPECT_EQ(m.memory_type, memory_types::MemoryType::Decision);
            EXPECT_EQ(m.importance, 1);
            EXPECT_EQ(m.privacy_level, memory_types::PrivacyLevel::Global);
            EXPECT_EQ(datetime::to_unix_millis(m.created_at), 0);
        } else {
            EXPECT_EQ(m.memory_type, memory_types::MemoryType::Fact);
            EXPECT_EQ(m.importance, 10);
            EXPECT_EQ(m.privacy_level, memory_types::PrivacyLevel::User);
        }
    }
    // A stored batch raises the mark that a consolidation cycle looks at to decide whether there
    // is anything new to synthesise.
    EXPECT_TRUE(f.store->synthesis_pending.load());
    // The batch survives a reopening of the folder.
    auto reopened = test::open_store_quietly(f.tmp.path());
    // A second store reads the folder afresh, so this proves that the batch reached the disk and
    // not just the first store's cache.
    EXPECT_EQ(all(*reopened).size(), 2u);
}

}  // namespace request_memory_write_test
