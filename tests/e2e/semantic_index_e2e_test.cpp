// The real quillstack-server with the tiny sentence model in ./models: the
// semantic index is loaded at start, fed by remembers, written at shutdown,
// reloaded without embedding again, and rebuilt when its snapshot is
// refused. The model folder lies in the server's working directory, where
// the model is found before any hub probe could run.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http_client.hpp"
#include "base/json.hpp"
#include "store/project_id.hpp"
#include "recall/semantic_index.hpp"
#include "server_process.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using qvz::test::read_file;
using qvz::test::TempDir;
namespace si = qvz::semantic_index;

namespace {

constexpr const char* kModelId = "kestrix-test/tiny-bert";
constexpr uint32_t kHidden = 128;  // hidden_size of the fixture

using Server = qvz::test::ServerProcess;

class SemanticIndexServer : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(src_);
        const fs::path fixture = fs::path(qvz::test::fixtures_dir()) / "tiny-bert";
        const fs::path models = home_.path() / "models" / "kestrix-test--tiny-bert";
        fs::create_directories(models);
        for (const char* f : {"config.json", "tokenizer.json", "model.safetensors"})
            fs::copy_file(fixture / f, models / f);
        data_ = home_.path() / ".kestrix-recall" / "projects" /
                qvz::project_id::project_fingerprint(src_.string()).fingerprint / "data";
    }

    std::optional<Server> start(int run_no) {
        auto env = qvz::test::private_server_env(home_.path());
        env.push_back("HF_ENDPOINT=http://127.0.0.1:9");
        env.push_back(std::string("QVZ_LUOSHU_MODEL_ID=") + kModelId);
        return qvz::test::start_http_server({.args = {"--src-dir", src_.string(), "--daemon"},
                                             .env = env,
                                             .cwd = home_.path(),
                                             .log = home_.path() / fmt::format("server-{}.log", run_no)});
    }

    // The text of a tools/call answer, empty when there is none.
    static std::string call_tool(const Server& s, const std::string& name, qvz::json::Value args) {
        qvz::json::Value params = qvz::json::Value::object();
        params.set("name", name);
        params.set("arguments", std::move(args));
        qvz::json::Value req = qvz::json::Value::object();
        req.set("jsonrpc", "2.0");
        req.set("id", 1);
        req.set("method", "tools/call");
        req.set("params", std::move(params));
        auto r = qvz::test::http_request(s.port, "POST", "/mcp", {}, qvz::json::to_string(req),
                                         std::string("application/json"));
        auto doc = qvz::json::parse(r.body);
        if (r.status != 200 || !doc) return {};
        const qvz::json::Value* result = doc->find("result");
        const qvz::json::Value* content = result ? result->find("content") : nullptr;
        if (!content || content->get_array().empty()) return {};
        const qvz::json::Value* text = content->get_array()[0].find("text");
        return text ? text->get_string() : std::string();
    }

    static std::string remember(const Server& s, const std::string& content) {
        qvz::json::Value args = qvz::json::Value::object();
        args.set("content", content);
        args.set("memory_type", "fact");
        const std::string text = call_tool(s, "remember", std::move(args));
        const std::string_view prefix = "已记住 (ID: ";
        if (!text.starts_with(prefix) || text.size() < prefix.size() + 36) return {};
        return text.substr(prefix.size(), 36);
    }

    fs::path snapshot() const { return data_ / si::kSnapshotFile; }

    TempDir home_;
    fs::path src_ = home_.path() / "proj";
    fs::path data_;
};

uint32_t u32_at(const std::string& b, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
    return v;
}

std::set<std::string> ids_of(const si::IndexState& s) { return {s.ids.begin(), s.ids.end()}; }

TEST_F(SemanticIndexServer, RemembersReachTheSnapshotAndARestartReloadsThemWithoutEmbedding) {
    std::set<std::string> ids;
    {
        auto s = start(0);
        ASSERT_TRUE(s) << "the server did not come up";
        for (const char* content :
             {"the database connection pool is slow", "kestrix recall search is fast", "hello world agent code tester"}) {
            const std::string id = remember(*s, content);
            ASSERT_FALSE(id.empty()) << s->output();
            ids.insert(id);
        }
        ASSERT_EQ(s->stop(), 0) << s->output();
        const std::string out = s->output();
        EXPECT_NE(out.find("ML 语义编码器加载成功"), std::string::npos) << out;
        EXPECT_NE(out.find("[QVZ·语义索引] 启动：已索引 0 条，待回填 0 条（维度 0）"), std::string::npos) << out;
    }

    // The header of the snapshot and one entry per memory.
    const std::string bytes = read_file(snapshot());
    ASSERT_GE(bytes.size(), 20u);
    EXPECT_EQ(bytes.substr(0, 8), "QVZSEM01");
    EXPECT_EQ(u32_at(bytes, 8), 1u);
    EXPECT_EQ(u32_at(bytes, 12), kHidden);
    EXPECT_EQ(u32_at(bytes, 16), 3u);
    EXPECT_EQ(bytes.size(), 20u + 3 * (2 + 36 + 4 * kHidden));
    auto decoded = si::decode_snapshot(bytes);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(ids_of(*decoded), ids);

    // A restart finds all three and embeds nothing; with nothing new the
    // shutdown leaves the files alone.
    const auto written_at = fs::last_write_time(snapshot());
    {
        auto s = start(1);
        ASSERT_TRUE(s);
        ASSERT_EQ(s->stop(), 0) << s->output();
        const std::string out = s->output();
        EXPECT_NE(out.find(fmt::format("[QVZ·语义索引] 启动：已索引 3 条，待回填 0 条（维度 {}）", kHidden)),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("回填进度"), std::string::npos) << out;
        EXPECT_EQ(out.find("回填完成"), std::string::npos) << out;
    }
    EXPECT_EQ(read_file(snapshot()), bytes);
    EXPECT_EQ(fs::last_write_time(snapshot()), written_at);
    EXPECT_FALSE(fs::exists(data_ / si::kJournalFile));

    // A header that promises four entries over three is refused whole: the
    // memories are back-filled and a sound snapshot replaces the bad one.
    std::string bad = bytes;
    bad[16] = 4;
    qvz::test::write_file(snapshot(), bad);
    const std::string forgotten = *ids.begin();
    {
        auto s = start(2);
        ASSERT_TRUE(s);
        const std::string out_at_start = s->output();
        EXPECT_NE(out_at_start.find("[QVZ·语义索引] 启动：已索引 0 条，待回填 3 条（维度 0）"), std::string::npos)
            << out_at_start;
        qvz::test::eventually([&] { return s->output().find("[QVZ·语义索引] 回填完成：3 条") != std::string::npos; });
        // Forgetting a memory takes its vector out of the index too.
        qvz::json::Value args = qvz::json::Value::object();
        args.set("memory_id", forgotten);
        EXPECT_FALSE(call_tool(*s, "forget", std::move(args)).empty());
        ASSERT_EQ(s->stop(), 0) << s->output();
    }
    auto rebuilt = si::decode_snapshot(read_file(snapshot()));
    ASSERT_TRUE(rebuilt) << rebuilt.error().message;
    ids.erase(forgotten);
    EXPECT_EQ(ids_of(*rebuilt), ids);
    EXPECT_EQ(rebuilt->dim, kHidden);

    // A batch remember puts the embeddings of its joint encoding into the
    // index and onto the disk before it answers.
    auto s = start(3);
    ASSERT_TRUE(s);
    qvz::json::Value list = qvz::json::Value::array();
    for (const char* content : {"memory base connection", "slow agent code search"}) {
        qvz::json::Value m = qvz::json::Value::object();
        m.set("content", content);
        list.push_back(std::move(m));
    }
    qvz::json::Value args = qvz::json::Value::object();
    args.set("memories", std::move(list));
    const std::string answer = call_tool(*s, "batch_remember", std::move(args));
    std::set<std::string> batch_ids;
    for (size_t pos = 0; (pos = answer.find("\n  - ", pos)) != std::string::npos; pos += 5)
        batch_ids.insert(answer.substr(pos + 5, 36));
    ASSERT_EQ(batch_ids.size(), 2u) << answer << s->output();
    auto on_disk = si::load_semantic_index(data_, {}, {}, false);
    for (const std::string& id : batch_ids) EXPECT_TRUE(on_disk->stored_vector_of(id)) << id;
    EXPECT_EQ(s->stop(), 0) << s->output();
}

}  // namespace
