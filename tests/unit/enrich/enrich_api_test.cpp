// The enrich and explore handlers around their store work: the time limit
// with its cancel flag, the cap on searches in flight (timed-out ones
// included), the scope refusal before any work, and the request checks.
#include "enrich/enrich_api.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <future>
#include <thread>

#include "net/llm_translator.hpp"
#include "memory_fixtures.hpp"
#include "state_fixtures.hpp"
#include "stub_http_server.hpp"
#include "test_support.hpp"

namespace enrich_api_test {

using namespace qvz;
namespace asio = boost::asio;
using enrich_api::EnrichServices;
using test::ScopedEnv;

namespace {

// Dereferences the parse result unchecked, so the text passed in must be valid JSON.
json::Value body_of(std::string_view text) { return *json::parse(text); }

// A body that does not parse is recorded as a test failure and becomes a default Value, which lets
// the test carry on to its other checks.
json::Value json_of(const http::Response& r) {
    auto v = json::parse(r.body());
    EXPECT_TRUE(v) << r.body();
    return v ? *v : json::Value{};
}

// Gives an empty string when there is no textual error field, so a successful answer never matches
// an expected error code.
std::string error_of(const http::Response& r) {
    json::Value v = json_of(r);
    const json::Value* e = v.find("error");
    return e && e->is_string() ? e->get_string() : std::string();
}

// Runs one handler on an I/O thread of its own and hands back its answer as
// soon as it is sent, while tasks it left behind may still run.
class HandlerRun {
public:
    // make() is called on the constructing thread, but the coroutine it returns runs on the new
    // one. The outcome, response or exception, travels through a promise, so answer() can return
    // while io_ still has work.
    template <class Make>
    explicit HandlerRun(Make make) {
        // Shared with the completion handler, so the promise lives until the handler has used it,
        // after this constructor has returned.
        auto done = std::make_shared<std::promise<http::Response>>();
        answer_ = done->get_future();
        asio::co_spawn(io_, make(), [done](std::exception_ptr e, http::Response r) {
            if (e)
                done->set_exception(e);
            else
                done->set_value(std::move(r));
        });
        // Started after co_spawn, because run() returns at once on a context without work.
        thread_ = std::thread([this] { io_.run(); });
    }
    // Joins before io_ is destroyed, and so blocks until late tasks are done. A test that holds a
    // recall back must release it before this object goes out of scope, or the test hangs. The
    // check covers a thread already joined by finish().
    ~HandlerRun() {
        if (thread_.joinable()) thread_.join();
    }
    // The future can be read once, so call this a single time per run.
    http::Response answer() { return answer_.get(); }
    // Waits until nothing is left on the runtime (late tasks included).
    void finish() { thread_.join(); }

private:
    asio::io_context io_;
    std::future<http::Response> answer_;
    std::thread thread_;
};

// Base for the handler tests. Tests that need a controlled outcome replace services_->recall or
// services_->explore before sending a request.
class EnrichHandlers : public test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        state_ = test::state_over(store_);
        services_ = std::make_shared<EnrichServices>();
        // With a single slot, one running search fills the cap, and a slot that is not given back
        // shows up in the next request.
        services_->slots = std::make_shared<search_task::SearchSlots>(1);
        services_->encoder = luoshu_encoder_ml::LuoshuEncoderMl::statistical_only();
    }
    // The answer is fetched first, then run is destroyed and joins its thread. When this returns,
    // the handler's late tasks are finished too, so slots and counters can be checked at once.
    http::Response enrich(std::string_view body, bool token_mode = false) {
        HandlerRun run([&] { return enrich_api::handle_memories_enrich(state_, services_, token_mode, body_of(body)); });
        return run.answer();
    }
    http::Response explore(std::string_view body, bool token_mode = false) {
        HandlerRun run(
            [&] { return enrich_api::handle_associations_explore(state_, services_, token_mode, body_of(body)); });
        return run.answer();
    }
    std::shared_ptr<server_state::ServerState> state_;
    std::shared_ptr<EnrichServices> services_;
};

}  // namespace

TEST(EnrichTimeLimit, ReadsTheSettingAndCapsIt) {
    // Anything but a positive whole number falls back to 15, including zero and 1.5. Surrounding
    // blanks and a plus sign are accepted, and 600 is cut to 119.
    const std::vector<std::pair<std::optional<std::string>, int>> cases = {
        {std::nullopt, 15}, {"", 15}, {"0", 15}, {"abc", 15}, {"-5", 15}, {"1.5", 15},
        {" 30 ", 30},       {"+30", 30}, {"600", 119}};
    for (const auto& [value, secs] : cases) {
        ScopedEnv env("QVZ_ENRICH_TIMEOUT_SECS", value);
        EXPECT_EQ(enrich_api::enrich_time_limit().count(), secs) << value.value_or("<unset>");
    }
}

// The recall is held back by a promise while the one-second limit passes. The test reads the 503,
// shows that the slot is still taken, then releases the recall and checks what it saw.
TEST_F(EnrichHandlers, ATimedOutRecallIsCancelledKeepsItsSlotAndItsLateResultIsDropped) {
    ScopedEnv limit("QVZ_ENRICH_TIMEOUT_SECS", "1");
    std::promise<void> release;
    // A shared_future can be copied into the lambda, which a plain future cannot.
    std::shared_future<void> released = release.get_future().share();
    auto seen_cancel = std::make_shared<std::atomic<bool>>(false);
    services_->recall = [released, seen_cancel](enrich_recall::EnrichRecallInput in) -> enrich_recall::EnrichOutcome {
        released.wait();
        // Read only after the release, by which time the limit has passed and the flag should be
        // set.
        seen_cancel->store(in.cancel->load());
        return enrich_recall::EnrichRecallResult{};
    };
    HandlerRun run([&] { return enrich_api::handle_memories_enrich(state_, services_, false, body_of(R"({"query":"x"})")); });
    // Capturing may start after the run has begun, because the expected line is not logged until
    // the limit of one second is over.
    testing::internal::CaptureStderr();
    http::Response r = run.answer();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.result(), http::Status::service_unavailable);
    EXPECT_EQ(r.body(), R"({"error":"search_timeout","message":"搜索超时，请稍后重试"})");
    EXPECT_NE(log.find("[v1/enrich] 搜索超时（1s），已置取消标志令后台任务提前退出"), std::string::npos);
    // The recall still runs and still holds the only slot.
    EXPECT_EQ(services_->slots->in_use(), 1u);
    // Both handlers draw on the same slots. These calls return only because they are refused: an
    // accepted enrich would wait on the same unreleased recall.
    EXPECT_EQ(error_of(enrich(R"({"query":"y"})")), "search_busy");
    EXPECT_EQ(error_of(explore(R"({"query":"y"})")), "search_busy");
    release.set_value();
    // Waits for the released recall to end; without this the two checks below would race with it.
    run.finish();
    EXPECT_TRUE(seen_cancel->load());
    EXPECT_EQ(services_->slots->in_use(), 0u);
}

TEST_F(EnrichHandlers, RecallFailuresMapToTheirAnswers) {
    // A failure returned as a value and one thrown as an exception both end as
    // search_internal_error, but with different messages. Only the thrown one is expected to log
    // its text.
    services_->recall = [](enrich_recall::EnrichRecallInput) -> enrich_recall::EnrichOutcome {
        return std::unexpected(std::string("search_internal_error"));
    };
    http::Response failed = enrich(R"({"query":"x"})");
    EXPECT_EQ(failed.result(), http::Status::internal_server_error);
    EXPECT_EQ(failed.body(), R"({"error":"search_internal_error","message":"搜索内部错误，请稍后重试"})");

    services_->recall = [](enrich_recall::EnrichRecallInput) -> enrich_recall::EnrichOutcome {
        throw std::runtime_error("boom");
    };
    testing::internal::CaptureStderr();
    http::Response crashed = enrich(R"({"query":"x"})");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[v1/enrich] spawn_blocking 内部 panic: boom\n");
    EXPECT_EQ(crashed.body(), R"({"error":"search_internal_error","message":"搜索内部错误，服务已保持运行"})");
    // With one slot, a leak in the first failure would already have turned the second answer into
    // search_busy.
    EXPECT_EQ(services_->slots->in_use(), 0u);
}

TEST_F(EnrichHandlers, RefusalsComeBeforeAnyWork) {
    std::atomic<int> calls{0};
    // Capturing the counter by reference works because enrich() joins its thread before returning.
    services_->recall = [&](enrich_recall::EnrichRecallInput) -> enrich_recall::EnrichOutcome {
        ++calls;
        return enrich_recall::EnrichRecallResult{};
    };
    EXPECT_EQ(error_of(enrich(R"({"query":"x"})", true)), "scope_required");
    // A session id does not count as a scope in token mode; a user id is needed.
    EXPECT_EQ(error_of(enrich(R"({"query":"x","session_id":"s"})", true)), "scope_required");
    // These are refused even without token mode: a missing query, a top_k that is null, negative
    // or fractional, and null tags.
    for (const char* bad : {R"({"top_k":3})", R"({"query":"x","top_k":null})", R"({"query":"x","top_k":-1})",
                            R"({"query":"x","top_k":1.5})", R"({"query":"x","tags":null})"})
        EXPECT_EQ(enrich(bad).result(), http::Status::unprocessable_entity) << bad;
    EXPECT_EQ(calls.load(), 0);
    // Blank user ids count as absent; a user id alone is enough.
    EXPECT_EQ(error_of(enrich(R"({"query":"x","user_id":"  "})", true)), "scope_required");
    // A null session_id is accepted, unlike the null top_k and tags above.
    EXPECT_EQ(enrich(R"({"query":"x","user_id":"u","session_id":null})", true).result(), http::Status::ok);
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(EnrichHandlers, ExploreChecksItsStartAndClampsDepthAndWidth) {
    // Only a query or a memory_id can start an exploration. A project or session alone does not,
    // and blank or null values count as missing.
    for (const char* body : {R"({"project":"p"})", R"({"session_id":"s"})", R"({"query":"  "})",
                             R"({"query":null,"memory_id":""})"}) {
        http::Response r = explore(body);
        EXPECT_EQ(r.result(), http::Status::bad_request) << body;
        EXPECT_EQ(r.body(), R"({"error":"missing_start","message":"必须提供 query 或 memory_id 作为联想起点"})");
    }
    struct Case {
        const char* body;
        uint64_t depth, width;
    };
    // The defaults, depth 4 and width 3, are also the upper limits: 9 and 10 come down to 4 and 3,
    // while 0 is raised to 1.
    for (const Case& c : {Case{R"({"query":"x"})", 4, 3}, Case{R"({"query":"x","depth":0,"width":0})", 1, 1},
                          Case{R"({"memory_id":"m","query":null,"depth":9,"width":10})", 4, 3}}) {
        json::Value v = json_of(explore(c.body));
        EXPECT_EQ(v.find("depth")->as_u64(), c.depth) << c.body;
        EXPECT_EQ(v.find("width")->as_u64(), c.width) << c.body;
        // An exploration that finds no start reports it as a null root with weak_match set, not as
        // an error body.
        EXPECT_TRUE(v.find("root")->is_null());
        EXPECT_TRUE(v.find("weak_match")->get_bool());
    }
    // Clamping has a limit of its own: the explore hook takes depth as uint8_t, and 300, which
    // does not fit, is refused where 9 was clamped.
    EXPECT_EQ(explore(R"({"query":"x","depth":300})").result(), http::Status::unprocessable_entity);
    EXPECT_EQ(error_of(explore(R"({"query":"x","session_id":"s"})", true)), "scope_required");
    EXPECT_EQ(error_of(explore(R"({"query":"x","privacy_session_id":"s"})", true)), "scope_required");
    EXPECT_EQ(explore(R"({"query":"x","user_id":"u"})", true).result(), http::Status::ok);
}

TEST_F(EnrichHandlers, AnExplorationPastItsLimitAnswersTheTimeOutBody) {
    // Shortens the wait to 50 ms. The log line expected below still says 15s, so its text does not
    // follow this override.
    services_->explore_limit = std::chrono::milliseconds(50);
    // Loops until the cancel flag is raised, so the run can end only if the handler sets it. The
    // result is then returned as interrupted.
    services_->explore = [](memory_store::MemoryStore&, const auto&, const auto&, uint8_t, uint8_t,
                            const std::shared_ptr<std::atomic<bool>>& cancel, const auto&, const auto&, bool) {
        while (!cancel->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        association_explore::AssociationExploreResponse r;
        r.interrupted = true;
        return r;
    };
    testing::internal::CaptureStderr();
    http::Response r = explore(R"({"query":"x"})");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[v1/associations/explore] 探索超时（15s），已置取消标志\n");
    EXPECT_EQ(r.result(), http::Status::service_unavailable);
    // encoder_mode reads statistical because the fixture installs an encoder without a model.
    EXPECT_EQ(r.body(), R"({"encoder_mode":"statistical","error":"explore_timeout","message":"联想探索超时（本机负载较高或服务刚启动）。请直接重试一次，通常即可成功；若仍超时，可减少联想层数。","retryable":true})");
}

// The push is switched on by the environment variable. It takes the first 10 of 25 node texts,
// while the answer to the caller keeps all 25.
TEST_F(EnrichHandlers, ReflectPushesTheFirstTenNodeTexts) {
    ScopedEnv reflect("QVZ_VELQUIN_REFLECT", "1");
    // Waiting on the future makes the test independent of which thread pushes and when.
    auto pushed = std::make_shared<std::promise<std::pair<std::vector<std::string>, std::string>>>();
    services_->companion.push_memories = [pushed](const std::vector<std::string>& texts, const std::string& session) {
        pushed->set_value({texts, session});
    };
    services_->explore = [](memory_store::MemoryStore&, const auto&, const auto&, uint8_t, uint8_t, const auto&,
                            const auto&, const auto&, bool) {
        association_explore::AssociationExploreResponse r;
        for (int i = 0; i < 25; ++i) r.nodes.push_back({.id = std::to_string(i), .content = "n" + std::to_string(i)});
        return r;
    };
    json::Value v = json_of(explore(R"({"query":"x","session_id":" s1 "})"));
    EXPECT_EQ(v.find("nodes")->get_array().size(), 25u);
    auto [texts, session] = pushed->get_future().get();
    ASSERT_EQ(texts.size(), 10u);
    EXPECT_EQ(texts.front(), "n0");
    EXPECT_EQ(texts.back(), "n9");
    // The session id is handed on with its blanks, not trimmed.
    EXPECT_EQ(session, " s1 ");
}

namespace {

// Recall result in the order a, b, c with falling scores, used as the starting point for the
// re-rank.
enrich_recall::EnrichRecallResult three_hits() {
    enrich_recall::EnrichRecallResult r;
    const char* ids[] = {"a", "b", "c"};
    const float scores[] = {0.9f, 0.5f, 0.1f};
    for (int i = 0; i < 3; ++i) {
        enrich_response::EnrichedMemory m;
        m.id = ids[i];
        m.content = std::string("text ") + ids[i];
        m.score = scores[i];
        r.memories.push_back(m);
        enrich_response::EnrichExplanationItem it;
        it.id = ids[i];
        it.rank = static_cast<uint64_t>(i + 1);
        it.score = scores[i];
        r.items.push_back(it);
    }
    // An item whose memory is not in the answer is dropped.
    enrich_response::EnrichExplanationItem stray;
    stray.id = "gone";
    r.items.push_back(stray);
    // Differs from the three memories on purpose, so a total taken from the list length would be
    // noticed.
    r.total_candidates = 7;
    return r;
}

// write_string adds the quotes and escapes, so the model's reply is a JSON string inside the chat
// completion, even when it looks like an array.
std::string chat_answer(std::string_view content) {
    std::string c;
    json::write_string(c, content);
    return R"({"choices":[{"message":{"content":)" + c + "}}]}";
}

}  // namespace

class EnrichWithLlm : public EnrichHandlers {
protected:
    void SetUp() override {
        EnrichHandlers::SetUp();
        // One stub serves both LLM calls and tells them apart by a phrase in the request body. The
        // reply [2,0,1] holds positions in the recall list, that is c, a, b.
        llm_ = std::make_unique<test::StubHttpServer>([](const test::StubHttpServer::Seen& seen) {
            test::StubHttpServer::Reply r;
            // The translation prompt asks for keywords; anything else is the re-rank.
            r.body = chat_answer(seen.body.find("记忆检索助手") != std::string::npos ? "deploy, gateway" : "[2,0,1]");
            return r;
        });
        // Set after the stub exists, since its base address goes into the setting.
        state_->llm_config->setting = std::make_shared<const llm_translator::LlmApiSetting>(
            llm_translator::LlmOpenAi{"sk-test", "m", llm_->base()});
    }
    // Declared before usage_, whose initialiser builds a path inside this directory; members are
    // initialised in declaration order.
    test::TempDir dir_;
    ScopedEnv usage_{"QVZ_LLM_USAGE_LOG", (dir_ / "usage.jsonl").c_str()};
    ScopedEnv rerank_{"QVZ_RERANK", "1"};
    // The null pointer stands for an unset variable, and the tests below show translation running
    // in that state.
    ScopedEnv translate_{"QVZ_LLM_TRANSLATE", nullptr};
    std::unique_ptr<test::StubHttpServer> llm_;
};

TEST_F(EnrichWithLlm, ARefusedCallerCostsNoLlmCall) {
    EXPECT_EQ(error_of(enrich(R"({"query":"x"})", true)), "scope_required");
    // The scope check has to come before the translation call, not just before the recall, or a
    // refused request would still reach the LLM.
    EXPECT_TRUE(llm_->requests().empty());
}

TEST_F(EnrichWithLlm, TranslatesThenReranksScoresByPositionAndRenumbersItems) {
    auto search_text = std::make_shared<std::string>();
    services_->recall = [search_text](enrich_recall::EnrichRecallInput in) -> enrich_recall::EnrichOutcome {
        *search_text = in.search_text;
        return three_hits();
    };
    json::Value v = json_of(enrich(R"({"query":"how to ship"})"));
    // The translated keywords go into the search text, while the explanation below still shows the
    // caller's own query.
    EXPECT_NE(search_text->find("deploy"), std::string::npos) << *search_text;
    EXPECT_EQ(v.find("explanation")->find("query")->get_string(), "how to ship");
    EXPECT_EQ(v.find("total")->as_u64(), 7u);
    // The LLM's order c, a, b; the scores stay 0.9, 0.5, 0.1 down the list.
    const json::Array& mems = v.find("memories")->get_array();
    ASSERT_EQ(mems.size(), 3u);
    const std::vector<std::pair<std::string, double>> want{{"c", 0.9}, {"a", 0.5}, {"b", 0.1}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(mems[i].find("id")->get_string(), want[i].first);
        EXPECT_NEAR(*mems[i].find("score")->as_f64(), want[i].second, 1e-6);
        // Normalised by the top score: 0.5 / 0.9 is about 0.556 and 0.1 / 0.9 about 0.111.
        EXPECT_NEAR(*mems[i].find("score_norm")->as_f64(), want[i].second / 0.9, 1e-6);
    }
    // Items follow the memories, ranked 1, 2, 3, each keeping its recall score.
    const json::Array& items = v.find("explanation")->find("items")->get_array();
    // Four items went in; the one with the id "gone" has no memory in the answer and is left out.
    ASSERT_EQ(items.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(items[i].find("id")->get_string(), want[i].first);
        EXPECT_EQ(items[i].find("rank")->as_u64(), i + 1);
    }
    // c now leads and shows 0.9 as a memory, but its explanation item keeps the 0.1 it had at
    // recall.
    EXPECT_NEAR(*items[0].find("score")->as_f64(), 0.1, 1e-6);
    // One call for the translation and one for the re-rank.
    EXPECT_EQ(llm_->requests().size(), 2u);
}

}  // namespace enrich_api_test
