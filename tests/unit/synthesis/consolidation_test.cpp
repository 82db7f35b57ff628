// The consolidation cycle driven directly, with the tiny sentence model and
// stub chat services on loopback.
#include "synthesis/consolidation.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "model/bert_sentence_model.hpp"
#include "model/model_hub.hpp"
#include "memory_fixtures.hpp"
#include "state_fixtures.hpp"
#include "stub_http_server.hpp"
#include "synthesis/memory_summarizer.hpp"

namespace consolidation_test {

namespace fs = std::filesystem;
namespace cons = qvz::consolidation;
using qvz::llm_translator::LlmOllama;
using qvz::llm_translator::LlmOpenAi;
using qvz::memory_types::Memory;
using qvz::memory_types::MemoryType;
using qvz::test::ScopedEnv;
using qvz::test::StubHttpServer;

namespace {

// The model's folder on disk is named after this id with the slash written as two hyphens, so the
// path built in SetUp must change along with it.
constexpr const char* kModelId = "kestrix-test/tiny-bert";

// Labels each body as JSON, even the plain-text ones, so that a failure comes from the status or
// the body and not from the content type.
StubHttpServer::Reply reply(std::string body, int status = 200, std::string reason = "OK") {
    StubHttpServer::Reply r;
    r.status = status;
    r.reason = std::move(reason);
    r.body = std::move(body);
    r.headers = {"Content-Type: application/json"};
    return r;
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Runs whole cycles over a store of three similar memories, with the tiny sentence model as
// encoder. The environment is set by member initialisers, before SetUp loads the model. SetUp also
// changes the working directory and the hub probe, which belong to the whole process, so these
// tests can't share a process with others running at the same time.
class CycleTest : public qvz::test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        const fs::path fixture = fs::path(qvz::test::fixtures_dir()) / "tiny-bert";
        const fs::path models = models_.path() / "models" / "kestrix-test--tiny-bert";
        fs::create_directories(models);
        for (const char* f : {"config.json", "tokenizer.json", "model.safetensors"}) fs::copy_file(fixture / f, models / f);
        old_cwd_ = fs::current_path();
        // The working directory is changed for the whole process; the old one is saved first so
        // that TearDown can go back to it.
        fs::current_path(models_.path());
        // The stub answers false at once and opens no connection, which keeps the outcome
        // independent of the machine's network.
        qvz::model_hub::set_probe([](std::chrono::milliseconds) { return false; });
        testing::internal::CaptureStderr();
        auto model = qvz::bert_sentence_model::load_network(kModelId);
        testing::internal::GetCapturedStderr();
        // A fatal failure here makes gtest skip the test body but still run TearDown, so the
        // directory and the probe are put back. It also guards the dereference that follows.
        ASSERT_TRUE(model) << model.error();
        store_->encoder = qvz::luoshu_encoder_ml::LuoshuEncoderMl::with_model(std::move(*model));
        for (const char* text : {"the build server compiles rust crates nightly",
                                 "our build server runs the rust test suite nightly",
                                 "nightly the build server packages rust binaries"}) {
            // The id uses the size before the push, so the memories are called m0, m1 and m2.
            Memory m = qvz::test::make_memory("m" + std::to_string(ids_.size()), text);
            ids_.push_back(m.id);
            add(m);
        }
        pipeline_.state = qvz::test::state_over(store_);
    }
    void TearDown() override {
        // Runs before the members are destroyed, so the process has left the temporary folder by
        // the time that folder is removed.
        fs::current_path(old_cwd_);
        // An empty function takes the stub out again, so that it doesn't reach into later tests.
        qvz::model_hub::set_probe({});
    }

    // Runs one cycle with nothing to pull and hands back what it logged. Many checks read that
    // log, because the result alone doesn't tell which synthesis path was taken.
    std::expected<cons::CycleReport, std::string> cycle(std::string* err = nullptr) {
        // Without the mark the cycle would find nothing new and skip synthesis altogether.
        store_->synthesis_pending.store(true);
        cons::MemorySurfaceSource none;
        testing::internal::CaptureStderr();
        auto r = cons::run_cycle(pipeline_, none);
        std::string text = testing::internal::GetCapturedStderr();
        if (err) *err = std::move(text);
        return r;
    }

    // Copies the syntheses out of the snapshot, so the result stays valid after the snapshot is
    // gone.
    std::vector<Memory> syntheses() {
        std::vector<Memory> out;
        auto snap = qvz::memory_store::load_cached(store_->cache, *store_->persistence);
        for (const auto& m : **snap)
            if (m->memory_type == MemoryType::Synthesis) out.push_back(*m);
        return out;
    }

    qvz::test::TempDir models_;
    fs::path old_cwd_;
    ScopedEnv id_{"QVZ_LUOSHU_MODEL_ID", kModelId};
    // Must come after models_, whose path it uses.
    ScopedEnv home_{"HOME", models_.path().c_str()};
    // Well below the default of 0.75, so that the three short texts can group in the local step.
    ScopedEnv sim_{"QVZ_LOCAL_CLUSTER_SIM", "0.4"};
    // Unset, because a token turns on the multi-tenant mode, in which no text goes to a chat
    // service. The test for that mode sets its own token over this one.
    ScopedEnv token_{"QVZ_API_TOKEN", nullptr};
    std::vector<std::string> ids_;
    cons::ConsolidationPipeline pipeline_;
};

TEST_F(CycleTest, OpenAiStepSendsOneRequestPerClusterAndNeverRepeatsIt) {
    StubHttpServer server([](const StubHttpServer::Seen&) {
        return reply(R"({"choices":[{"message":{"content":"  The build server handles rust nightly.  "}}]})");
    });
    // The surplus slashes are deliberate: they must be dropped before the route is added, giving
    // /v1/chat/completions and not a doubled slash.
    pipeline_.llm = LlmOpenAi{"sk-test", "gpt-x", server.base() + "/v1//"};
    std::string err;
    auto r = cycle(&err);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->synthesized, 1u) << err;
    auto seen = server.requests();
    // One request for three memories: the members of a cluster travel together in a single prompt.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/v1/chat/completions");
    EXPECT_EQ(seen[0].headers["authorization"], "Bearer sk-test");
    auto body = qvz::json::parse(seen[0].body);
    ASSERT_TRUE(body);
    const std::string prompt = body->find("messages")->get_array()[0].find("content")->get_string();
    // Compares the raw text as well as the parsed value, which pins the order of the fields and
    // the exact form of the numbers.
    EXPECT_TRUE(seen[0].body.starts_with(R"({"model":"gpt-x","messages":[{"role":"user","content":)"));
    EXPECT_TRUE(seen[0].body.ends_with(R"(,"temperature":0.1,"max_tokens":512})"));
    // The prompt is the instruction, a blank line, the number of memories and then the memories,
    // counted from 1.
    EXPECT_TRUE(prompt.starts_with(std::string(qvz::memory_summarizer::kInstruction) + "\n\n以下是需要合成的 3 条记忆：\n\n记忆 #1: "));
    EXPECT_TRUE(contains(err, "[QVZ·结晶] LLM 合成完成，生成 1 条合成记忆"));

    auto made = syntheses();
    ASSERT_EQ(made.size(), 1u);
    // The reply carried two spaces at either end; they are trimmed before the text is stored.
    EXPECT_EQ(made[0].content, "The build server handles rust nightly.");
    EXPECT_EQ(made[0].source, "llm_synthesis");
    EXPECT_EQ(made[0].resolution, "synthesized");
    EXPECT_EQ(made[0].importance, 7);
    EXPECT_FLOAT_EQ(*made[0].confidence, 0.85f);
    // Storing the synthesis does not ask for another round.
    EXPECT_FALSE(store_->synthesis_pending.load());

    // The same members are not sent again; the local step runs instead.
    auto again = cycle(&err);
    ASSERT_TRUE(again);
    // The server counts requests over its whole life, so 1 means that the second cycle sent
    // nothing, although cycle() had raised the mark again.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(contains(err, "[QVZ·结晶·LLM] 无簇通过信息增量阈值，本次不生成合成记忆")) << err;
}

TEST_F(CycleTest, FailingOllamaFallsBackToLocalSynthesisWithoutShowingTheReply) {
    // The body is 20 bytes long. The log may give that length and the status, but never the text,
    // since an upstream reply can repeat what was in the memories.
    StubHttpServer server([](const StubHttpServer::Seen&) { return reply("secret upstream text", 500, "Internal Server Error"); });
    // The address has no scheme, yet the request must arrive, so plain http is assumed for it.
    pipeline_.llm = LlmOllama{"127.0.0.1:" + std::to_string(server.port()), "llama"};
    std::string err;
    auto r = cycle(&err);
    ASSERT_TRUE(r) << r.error();
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/api/chat");
    // With streaming off Ollama answers with one JSON document instead of a line per fragment.
    EXPECT_TRUE(seen[0].body.ends_with(R"(,"stream":false})")) << seen[0].body;
    EXPECT_TRUE(contains(err, "[QVZ·合成] Ollama API 返回错误状态: 500 Internal Server Error (响应: 响应体已脱敏（20 字节）)")) << err;
    EXPECT_FALSE(contains(err, "secret upstream text"));
    EXPECT_TRUE(contains(err, "[QVZ·结晶] LLM 合成未产出，降级到洛书合成: LLM 合成总结失败: Ollama 合成 API 返回错误: 500 Internal Server Error"));
    // The match stops before the last number, so this checks that the cycle ran to its end and
    // leaves open how many syntheses the local step made.
    EXPECT_TRUE(contains(err, "[QVZ·结晶] 周期完成: 拉取=0, 写入=0, 合成="));
}

TEST_F(CycleTest, TokenModeSendsNothingAndSkippedCyclesKeepTheMark) {
    StubHttpServer server([](const StubHttpServer::Seen&) { return reply(R"({"choices":[]})"); });
    pipeline_.llm = LlmOpenAi{"k", "m", server.base()};
    ScopedEnv token("QVZ_API_TOKEN", "tenant-token");
    std::string err;
    auto r = cycle(&err);
    ASSERT_TRUE(r);
    // A chat service is configured and reachable, so an empty list means that the token alone kept
    // the memories from being sent.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(contains(err, "[QVZ·结晶·LLM] 多租户域禁用 LLM 合成（避免跨租户内容出网），改用本地洛书合成"));

    // Nothing new since: no synthesis work, one skip line.
    cons::MemorySurfaceSource none;
    // Calls run_cycle directly, because cycle() would raise the mark again and the skip could not
    // happen.
    testing::internal::CaptureStderr();
    auto skipped = cons::run_cycle(pipeline_, none);
    err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(skipped);
    EXPECT_TRUE(contains(err, "[QVZ·结晶] 无新增记忆，跳过本轮合成（按需触发）"));
    EXPECT_FALSE(store_->synthesis_pending.load());
}

TEST_F(CycleTest, SurfaceMemoriesAreStoredWithTheirTypeImportanceAndScope) {
    // The entries are filled by position, so the order of the fields matters. The first carries
    // "s1" and "u1" and ends up in Session scope; the second has neither and becomes Global.
    cons::MemorySurfaceSource source({
        {"a decision made", "Decision", {}, "feed", std::nullopt, "s1", "u1", std::nullopt, 0},
        {"a note of something", "note", {}, "feed", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 200},
    });
    // With synthesis off the cycle only pulls and writes, so nothing but the two entries is added
    // to the store.
    pipeline_.config.synthesis_enabled = false;
    testing::internal::CaptureStderr();
    auto r = cons::run_cycle(pipeline_, source);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->pulled, 2u);
    EXPECT_EQ(r->written, 2u);
    auto snap = qvz::memory_store::load_cached(store_->cache, *store_->persistence);
    // The loop checks only what it meets; without this count a missing memory would pass
    // unnoticed.
    int found = 0;
    for (const auto& m : **snap) {
        if (m->content == "a decision made") {
            ++found;
            EXPECT_EQ(m->memory_type, MemoryType::Decision);
            // The importance is held to 1 through 10: the 0 given here becomes 1, and the 200 of
            // the other entry becomes 10.
            EXPECT_EQ(m->importance, 1);
            EXPECT_EQ(m->privacy_level, qvz::memory_types::PrivacyLevel::Session);
            // The name given by the source is kept behind a prefix that marks the memory as
            // brought in by consolidation.
            EXPECT_EQ(m->source, "consolidation:feed");
        } else if (m->content == "a note of something") {
            ++found;
            EXPECT_EQ(m->memory_type, MemoryType::Fact);
            EXPECT_EQ(m->importance, 10);
            EXPECT_EQ(m->privacy_level, qvz::memory_types::PrivacyLevel::Global);
        }
    }
    EXPECT_EQ(found, 2);
}

TEST(MemorySummarizer, RepliesAndFailuresOfTheOpenAiService) {
    const std::vector<std::string> two = {"A", "B"};
    EXPECT_TRUE(qvz::memory_summarizer::build_prompt(two).ends_with("以下是需要合成的 2 条记忆：\n\n记忆 #1: A\n记忆 #2: B"));
    // One memory needs no merging and comes back unchanged. No stub is running for this call, so
    // the text can't have come from a service.
    EXPECT_EQ(qvz::memory_summarizer::summarize_memories({"only"}, LlmOpenAi{"k", "m", "http://127.0.0.1:9"}), "only");
    // The empty list is reported even though the chat settings are blank too, so the list is
    // judged first.
    EXPECT_EQ(qvz::memory_summarizer::summarize_memories({}, LlmOpenAi{}).error(), "记忆列表为空，无法合成");
    EXPECT_EQ(qvz::memory_summarizer::summarize_memories(two, qvz::llm_translator::LlmNone{}).error(),
              "LLM 未配置，无法调用合成 API");
    struct Case {
        int status;
        std::string reason, body, error, log;
    };
    // Each row is one way to fail, with the start of its error and a part of its log. The empty
    // log of the first row is contained in any text, so nothing is checked there. The byte counts
    // are the lengths of the bodies: "slow down please" is 16 and "not json at all" is 15.
    const Case cases[] = {
        {200, "OK", R"({"choices":[{"message":{"content":"  \n "}}]})", "合成 API 返回空内容", ""},
        {200, "OK", R"({"choices":[]})", "合成 API 返回空 choices", "[QVZ·合成] OpenAI 返回空 choices 数组"},
        {429, "Too Many Requests", "slow down please", "合成 API 返回错误: 429 Too Many Requests",
         "[QVZ·合成] OpenAI API 返回错误状态: 429 Too Many Requests (响应: 响应体已脱敏（16 字节）)"},
        {200, "OK", "not json at all", "解析合成响应失败: ", "响应体已脱敏（15 字节）"},
    };
    for (const Case& c : cases) {
        StubHttpServer server([&](const StubHttpServer::Seen&) { return reply(c.body, c.status, c.reason); });
        testing::internal::CaptureStderr();
        auto r = qvz::memory_summarizer::summarize_memories(two, LlmOpenAi{"k", "m", server.base()});
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(r) << c.body;
        // Compares only the beginning, because a parse failure goes on with details of the
        // parser's own.
        EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
        EXPECT_TRUE(contains(err, c.log)) << err;
        // For a reply with status 200 the condition is false at once, so it is the row with 429
        // that must keep its body out of the log.
        EXPECT_FALSE(c.status != 200 && contains(err, c.body)) << err;
    }
}

}  // namespace

namespace {

class LocalStepTest : public qvz::test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        for (const char* own : {"alpha bravo charlie", "delta echo foxtrot", "golf hotel india"})
            add(qvz::test::make_memory(std::string("m-") + own, std::string("deploy pipeline uses docker compose ") + own));
        state_ = qvz::test::state_over(store_);
    }
    // Counts in the store's current snapshot and not from a reported number, so it shows what was
    // really written.
    size_t synthesis_count() {
        auto snap = qvz::memory_store::load_cached(store_->cache, *store_->persistence);
        return static_cast<size_t>(std::count_if((*snap)->begin(), (*snap)->end(), [](const auto& m) {
            return m->memory_type == MemoryType::Synthesis;
        }));
    }
    std::shared_ptr<qvz::server_state::ServerState> state_;
};

}  // namespace

TEST_F(LocalStepTest, ARaisedFlagIsNeverWrittenAndAFinishedRunIs) {
    auto flag = qvz::consolidation_writeback::new_cancel_flag();
    // Raised before the work starts, so the cancellation doesn't depend on timing.
    flag->store(true);
    auto cancelled = cons::compute_synthesis_blocking(state_->store, flag, 3, 0.4f);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), "合成计算被协作式取消，待处理状态保留以便重试");
    // A cancelled run must leave the store as it was, with no partial synthesis that a retry would
    // then duplicate.
    EXPECT_EQ(synthesis_count(), 0u);

    // Takes a new flag, since the first one stays raised and would cancel this run as well. The
    // same arguments now give one synthesis, so the empty result before was due to the flag alone.
    auto done = cons::compute_synthesis_blocking(state_->store, qvz::consolidation_writeback::new_cancel_flag(), 3, 0.4f);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, 1u);
    EXPECT_EQ(synthesis_count(), 1u);
}

TEST_F(LocalStepTest, ACycleOverItsDeadlineKeepsThePendingMark) {
    cons::ConsolidationPipeline p;
    p.state = state_;
    // A deadline of zero has passed as soon as the cycle begins, which makes the timeout certain.
    p.cycle_deadline = std::chrono::milliseconds(0);
    store_->synthesis_pending.store(true);
    cons::MemorySurfaceSource none;
    testing::internal::CaptureStderr();
    auto r = cons::run_cycle(p, none);
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "结晶周期超时，待处理状态保留以便重试");
    // The mark has to outlive the failure; if it were cleared, the next cycle would see nothing
    // new and skip these memories.
    EXPECT_TRUE(store_->synthesis_pending.load());
    // One sum covers the three totals: a cycle that failed must not add to them.
    EXPECT_EQ(p.total_pulled + p.total_written + p.total_synthesized, 0u);
}

TEST(ConsolidationSettings, OutOfRangeOrUnreadableValuesGiveTheDefaults) {
    // Blanks around the number are ignored, 1 is still accepted and 0 is not. A value out of range
    // gives the default and is not moved to the nearest limit: "1.5" becomes 0.75, not 1.
    const std::pair<const char*, float> sims[] = {{nullptr, 0.75f}, {" 0.2 ", 0.2f}, {"1", 1.0f},
                                                  {"1.5", 0.75f}, {"0", 0.75f},  {"word", 0.75f}};
    for (const auto& [text, want] : sims) {
        ScopedEnv e("QVZ_LOCAL_CLUSTER_SIM", text);
        EXPECT_FLOAT_EQ(cons::local_cluster_sim(), want) << (text ? text : "unset");
    }
    // The same rule for the number of candidates: 3 is accepted, but 2 and 5000 fall back to 300
    // and are not clamped.
    const std::pair<const char*, uint64_t> caps[] = {{nullptr, 300}, {" 3 ", 3}, {"1000", 1000}, {"2", 300}, {"5000", 300}};
    for (const auto& [text, want] : caps) {
        ScopedEnv e("QVZ_SYNTH_MAX_CANDIDATES", text);
        EXPECT_EQ(cons::synth_max_candidates(), want) << (text ? text : "unset");
    }
    // The cosine of the LLM clustering: common length over whole norms.
    EXPECT_FLOAT_EQ(cons::cosine_similarity({1, 0}, {1, 0, 1}), 1.0f / std::sqrt(2.0f));
    // An empty vector or one of zeros has a norm of 0; the result is then defined as 0, which
    // avoids a division giving NaN that would upset every comparison with a threshold.
    EXPECT_EQ(cons::cosine_similarity({}, {1}), 0.0f);
    EXPECT_EQ(cons::cosine_similarity({0, 0}, {1, 1}), 0.0f);
}

}  // namespace consolidation_test
