/*
 * Tests the ML text encoder without a real model. A fake model derives embeddings from a hash of
 * the text and can be told to fail, throw or return too few, so a test can compute the expected
 * vector again and compare. The tests go up in layers: projection, embedding and parallel batches,
 * archetypes and self-test, model ids, and at last the hybrid encoder, which changes between ML
 * and statistical encoding and releases and reloads an idle model. Clock and loader of that
 * encoder come from the fixture, so its time moves only when a test moves it.
 */
#include "engine/luoshu_encoder_ml.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "model/model_hub.hpp"
#include "test_support.hpp"

namespace qvz::luoshu_encoder_ml {
namespace {

using sentence_model::Pooling;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// A model whose embeddings are a hash of the text, with switches that make
// its calls fail, throw or return too few embeddings.
class FakeModel final : public SentenceModel {
public:
    // A hidden size of 0 is allowed and is used to provoke the zero-dimension error of
    // build_archetypes.
    explicit FakeModel(size_t hidden = 4) : SentenceModel(Config{hidden, Pooling::Mean, ""}) {}

    ModelResult<Embedding> embed(std::string_view text, size_t max_tokens,
                                 sentence_model::SingleTextUse) const override {
        last_max_tokens.store(max_tokens);
        if (auto err = fault()) return std::unexpected(*err);
        return embedding_of(text);
    }

    ModelResult<std::vector<Embedding>> embed_batch(
        std::span<const std::string> texts) const override {
        {
            // Worker threads call this at the same time on one model. The order of the sizes
            // follows the threads, so a test with several workers must sort them before comparing.
            std::lock_guard lock(mutex);
            batch_sizes.push_back(texts.size());
        }
        if (auto err = fault()) return std::unexpected(*err);
        std::vector<Embedding> out;
        for (const std::string& t : texts) out.push_back(embedding_of(t));
        // Drops one embedding per call, so the total shortfall grows with the number of chunks,
        // and a chunk of one comes back empty.
        if (short_batch.load() && !out.empty()) out.pop_back();
        return out;
    }

    // Depends on nothing but the text, which lets tests predict batch results; with constant set
    // even the text is ignored. Each byte is mixed into a 64-bit hash by xor and multiplication,
    // and component i takes one byte of the hash, scaled to the range 0 to 1.
    Embedding embedding_of(std::string_view text) const {
        if (constant.load()) return Embedding(hidden_size(), 0.5f);
        uint64_t h = 1469598103934665603ull;
        for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
        Embedding e(hidden_size());
        // i % 8 keeps the shift at 56 bits or less; a shift by 64 would be undefined. Components
        // from the ninth on repeat the first eight.
        for (size_t i = 0; i < e.size(); ++i) e[i] = float((h >> (8 * (i % 8))) & 0xff) / 255.0f;
        return e;
    }

    // Atomic, as worker threads read the switches and update the counters in const calls, which is
    // also why the counters are mutable.
    std::atomic<bool> fail{false};
    std::atomic<bool> throws{false};
    std::atomic<bool> throws_unknown{false};
    std::atomic<bool> short_batch{false};
    std::atomic<bool> constant{false};
    std::atomic<int> fail_every{0};  // every n-th call fails when non-zero
    mutable std::atomic<int> calls{0};
    mutable std::atomic<size_t> last_max_tokens{0};
    mutable std::mutex mutex;
    mutable std::vector<size_t> batch_sizes;

private:
    // Decides whether this call fails, in fixed order: a standard exception, then a thrown int,
    // then an error value, so a test must clear the earlier switch before the later one shows. The
    // call is counted first, and fetch_add gives concurrent calls different numbers; with
    // fail_every at 7, calls 7, 14 and so on fail.
    std::optional<std::string> fault() const {
        const int n = calls.fetch_add(1) + 1;
        if (throws.load()) throw std::runtime_error("fake runtime threw");
        if (throws_unknown.load()) throw 42;
        if (fail.load()) return std::string("fake failure");
        const int every = fail_every.load();
        if (every > 0 && n % every == 0) return std::string("fake failure");
        return std::nullopt;
    }
};

// Centre 0; direction j is the unit axis j % hidden, negated for j >= hidden.
std::shared_ptr<FakeModel> make_model(size_t hidden = 4) {
    auto m = std::make_shared<FakeModel>(hidden);
    std::vector<std::vector<float>> dirs;
    // With four dimensions, j = 1 is plus axis 1 and j = 5 minus axis 1, so each axis has two
    // opposite directions. Setting them here avoids build_archetypes and keeps results independent
    // of the category texts.
    for (size_t j = 0; j < 8; ++j) {
        std::vector<float> d(hidden, 0.0f);
        d[j % hidden] = j < hidden ? 1.0f : -1.0f;
        dirs.push_back(d);
    }
    m->set_archetypes(std::vector<float>(hidden, 0.0f), dirs);
    return m;
}

testing::AssertionResult contains(const std::string& text, const std::string& part) {
    if (text.find(part) != std::string::npos) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "\"" << text << "\" does not contain \"" << part << "\"";
}

float length(const LuoshuVector& v) {
    double s = 0;
    for (float x : v) s += double(x) * x;
    return float(std::sqrt(s));
}

// Keeps the settings these tests depend on out of the developer's shell.
class LuoshuMlTest : public testing::Test {
protected:
    test::ScopedEnv temp_{"QVZ_LUOSHU_CONTRAST_TEMP", nullptr};
    test::ScopedEnv prior_{"QVZ_LUOSHU_PRIOR_WEIGHT", nullptr};
    test::ScopedEnv workers_{"QVZ_ENCODE_WORKERS", nullptr};
    test::ScopedEnv tokens_{"QVZ_ENCODE_MAX_TOKENS", nullptr};
    test::ScopedEnv archetypes_{"QVZ_BAGUA_ARCHETYPE_TEXTS", nullptr};
};

// ---------------------------------------------------------------------------
// Projection.

using LuoshuMlProjectTest = LuoshuMlTest;

TEST_F(LuoshuMlProjectTest, CentreEmbeddingGivesUniformVector) {
    auto m = make_model();
    const LuoshuVector v = project_to_luoshu(*m, std::vector<float>(4, 0.0f));
    // At the centre no direction is favoured. Nine equal components with length 1 are 1 / sqrt(9),
    // one third each.
    for (float x : v) EXPECT_NEAR(x, 1.0f / 3.0f, 1e-6f);
}

TEST_F(LuoshuMlProjectTest, StrongestDirectionWinsItsCell) {
    auto m = make_model();
    const LuoshuVector v = project_to_luoshu(*m, std::vector<float>{3.0f, 0, 0, 0});
    // Direction 0 belongs to 乾, whose cell is 8.
    for (size_t k = 0; k < 8; ++k) EXPECT_LT(v[k], v[8]) << k;
    EXPECT_NEAR(length(v), 1.0f, 1e-6f);
}

TEST_F(LuoshuMlProjectTest, FullPriorWeightGivesTheSquare) {
    test::ScopedEnv w("QVZ_LUOSHU_PRIOR_WEIGHT", "1");
    auto m = make_model();
    const LuoshuVector v = project_to_luoshu(*m, std::vector<float>{0.3f, -2.0f, 5.0f, 1.0f});
    // Weight 1 leaves nothing of the embedding. The values are 4 9 2, 3 5 7, 8 1 6 divided by the
    // square root of 285, the sum of the squares of 1 to 9; the first is 4 / 16.882 = 0.23694.
    const LuoshuVector want = {0.23694f, 0.53311f, 0.11847f, 0.17771f, 0.29617f,
                               0.41464f, 0.47388f, 0.05923f, 0.35541f};
    for (size_t i = 0; i < 9; ++i) EXPECT_NEAR(v[i], want[i], 1e-5f) << i;
}

TEST_F(LuoshuMlProjectTest, InvalidSettingsFallBackToDefaults) {
    auto m = make_model();
    const std::vector<float> e = {1.0f, 0.2f, -0.4f, 0.1f};
    // Reference with both settings unset. A refused value must give exactly this vector, not
    // merely a close one, hence EXPECT_EQ.
    const LuoshuVector base = project_to_luoshu(*m, e);
    for (const char* t : {"0", "-1", "inf", "-inf", "NaN", "abc", " 0.4", ""}) {
        test::ScopedEnv env("QVZ_LUOSHU_CONTRAST_TEMP", t);
        EXPECT_EQ(project_to_luoshu(*m, e), base) << "temp " << t;
    }
    for (const char* w : {"1.5", "-0.1", "x", "nan"}) {
        test::ScopedEnv env("QVZ_LUOSHU_PRIOR_WEIGHT", w);
        EXPECT_EQ(project_to_luoshu(*m, e), base) << "weight " << w;
    }
    {
        test::ScopedEnv env("QVZ_LUOSHU_CONTRAST_TEMP", "0.4");
        EXPECT_EQ(project_to_luoshu(*m, e), base);
    }
}

TEST_F(LuoshuMlProjectTest, TemperatureFloorAndFlattening) {
    auto m = make_model();
    const std::vector<float> e = {0.01f, 0.002f, -0.004f, 0.001f};
    LuoshuVector floor_value, tiny, flat;
    {
        test::ScopedEnv env("QVZ_LUOSHU_CONTRAST_TEMP", "0.0001");
        floor_value = project_to_luoshu(*m, e);
    }
    {
        test::ScopedEnv env("QVZ_LUOSHU_CONTRAST_TEMP", "0.00001");
        tiny = project_to_luoshu(*m, e);
    }
    // Below 0.0001 a smaller setting has no further effect: 0.00001 gives the identical vector.
    EXPECT_EQ(tiny, floor_value);
    const std::vector<float> strong = {1.0f, 0.2f, -0.4f, 0.1f};
    const LuoshuVector sharp = project_to_luoshu(*m, strong);
    {
        test::ScopedEnv env("QVZ_LUOSHU_CONTRAST_TEMP", "2");
        flat = project_to_luoshu(*m, strong);
    }
    EXPECT_LT(*std::max_element(flat.begin(), flat.end()),
              *std::max_element(sharp.begin(), sharp.end()));
}

TEST_F(LuoshuMlProjectTest, MismatchedSizesDoNotReadOutOfBounds) {
    auto m = std::make_shared<FakeModel>(4);
    // The sizes disagree with the hidden size of 4: the centre has two values, and there are three
    // directions of one, four and no values where make_model sets eight of full length. With
    // empty, overlong and NaN embeddings the result must still be finite and of length 1.
    m->set_archetypes({0.1f, 0.2f}, {{1.0f}, {0.0f, 1.0f, 5.0f, 5.0f}, {}});
    for (const std::vector<float>& e :
         {std::vector<float>{}, std::vector<float>{1, 2, 3, 4, 5, 6}, std::vector<float>{NAN, 1}}) {
        const LuoshuVector v = project_to_luoshu(*m, e);
        for (float x : v) EXPECT_TRUE(std::isfinite(x));
        EXPECT_NEAR(length(v), 1.0f, 1e-6f);
    }
}

// ---------------------------------------------------------------------------
// Embedding helpers and the parallel batch encoders.

using LuoshuMlEmbedTest = LuoshuMlTest;

TEST_F(LuoshuMlEmbedTest, TokenLimitSetting) {
    auto m = make_model();
    struct Case {
        const char* value;
        size_t limit;
    };
    // Unset, 0, text and values above 512 end at 512; blanks around a number are accepted.
    const Case cases[] = {{nullptr, 512}, {"0", 512}, {"1000", 512}, {"x", 512},
                          {"64", 64},     {" 64 ", 64}, {"1", 1},    {"512", 512}};
    for (const Case& c : cases) {
        test::ScopedEnv env("QVZ_ENCODE_MAX_TOKENS", c.value);
        ASSERT_TRUE(embed_text(*m, "text"));
        EXPECT_EQ(m->last_max_tokens.load(), c.limit) << (c.value ? c.value : "unset");
    }
    // The encoding path always keeps 512 tokens.
    test::ScopedEnv env("QVZ_ENCODE_MAX_TOKENS", "64");
    ASSERT_TRUE(encode_text_ml(*m, "text"));
    EXPECT_EQ(m->last_max_tokens.load(), 512u);
}

TEST_F(LuoshuMlEmbedTest, WorkerCount) {
    // hardware_concurrency may return 0 when the number is unknown, hence the lower limit of 1.
    const size_t hw = std::max(1u, std::thread::hardware_concurrency());
    struct Case {
        const char* value;
        size_t items;
        size_t workers;
    };
    // The count is held between 1 and the number of items: 8 workers for 5 items give 5, for 0
    // items 1. Zero and text fall back to the hardware number, under the same cap.
    const Case cases[] = {
        {"8", 0, 1},   {"8", 1, 1},   {"8", 5, 5},     {" 3 ", 10, 3},
        {"0", 1000, std::min<size_t>(hw, 1000)},       {"abc", 1000, std::min<size_t>(hw, 1000)},
        {nullptr, 2, std::min<size_t>(hw, 2)},
    };
    for (const Case& c : cases) {
        test::ScopedEnv env("QVZ_ENCODE_WORKERS", c.value);
        EXPECT_EQ(encode_worker_count(c.items), c.workers) << (c.value ? c.value : "unset");
    }
}

TEST_F(LuoshuMlEmbedTest, ParallelChunksKeepInputOrder) {
    test::ScopedEnv env("QVZ_ENCODE_WORKERS", "4");
    auto m = make_model();
    std::vector<std::string> texts;
    for (int i = 0; i < 10; ++i) texts.push_back("text " + std::to_string(i));

    auto vectors = ml_encode_parallel(*m, texts);
    ASSERT_TRUE(vectors) << vectors.error();
    ASSERT_EQ(vectors->size(), 10u);
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ((*vectors)[i], *encode_text_ml(*m, texts[i])) << i;
    // Copied before dual_encode_parallel adds its own batches. Ten texts on four workers make
    // chunks of 3, 3, 3 and 1; the single encodings above do not go through embed_batch, so four
    // sizes remain. Sorting removes the influence of thread timing.
    std::vector<size_t> sizes = m->batch_sizes;
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<size_t>{1, 3, 3, 3}));

    auto pairs = dual_encode_parallel(*m, texts);
    ASSERT_TRUE(pairs);
    ASSERT_EQ(pairs->size(), 10u);
    for (size_t i = 0; i < 10; ++i) {
        EXPECT_EQ((*pairs)[i].first, (*vectors)[i]);
        EXPECT_EQ((*pairs)[i].second, m->embedding_of(texts[i]));
    }
}

TEST_F(LuoshuMlEmbedTest, DualChunkUsesSubBatchesOf32) {
    auto m = make_model();
    std::vector<std::string> texts(70, "x");
    auto pairs = dual_encode_chunk(*m, texts);
    ASSERT_TRUE(pairs);
    EXPECT_EQ(pairs->size(), 70u);
    EXPECT_EQ(m->batch_sizes, (std::vector<size_t>{32, 32, 6}));
}

TEST_F(LuoshuMlEmbedTest, ThrowsBecomeErrors) {
    auto m = make_model();
    std::vector<std::string> texts(6, "x");
    // A runtime exception keeps its text, on worker threads and inline alike.
    m->throws = true;
    for (const char* workers : {"3", "1"}) {
        test::ScopedEnv env("QVZ_ENCODE_WORKERS", workers);
        auto r = ml_encode_parallel(*m, texts);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "fake runtime threw") << workers;
    }
    // Anything else thrown is isolated as a failed worker.
    m->throws = false;
    // Throws an int, which no handler for std::exception catches, so there is no text to keep and
    // a fixed message takes its place.
    m->throws_unknown = true;
    {
        test::ScopedEnv env("QVZ_ENCODE_WORKERS", "3");
        auto r = dual_encode_parallel(*m, texts);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "并行编码线程 panic，已隔离为错误");
        EXPECT_FALSE(embed_text(*m, "x"));
    }
    // Must be cleared first, or the fake would keep throwing before it looks at fail.
    m->throws_unknown = false;
    m->fail = true;
    test::ScopedEnv env("QVZ_ENCODE_WORKERS", "3");
    auto r = dual_encode_parallel(*m, texts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "fake failure");
}

// ---------------------------------------------------------------------------
// Archetypes and the self-test.

using LuoshuMlLoadTest = LuoshuMlTest;

TEST_F(LuoshuMlLoadTest, ArchetypesAreUnitDirectionsAroundTheirMean) {
    auto m = std::make_shared<FakeModel>(4);
    CaptureStderr();
    ASSERT_TRUE(build_archetypes(*m));
    EXPECT_EQ(GetCapturedStderr(),
              "[QVZ·结构投影] 已构建 8 个卦义原型方向（dim=4），原型来源: BAGUA_CATEGORIES\n");
    ASSERT_EQ(m->archetype_directions().size(), 8u);
    std::vector<float> mean(4, 0.0f);
    for (auto cat : luoshu_encoder::BAGUA_CATEGORIES) {
        const Embedding e = m->embedding_of(cat);
        // Adds an eighth of each embedding, which gives the mean as long as there are eight
        // categories. The centre must match this recomputed mean.
        for (size_t k = 0; k < 4; ++k) mean[k] += e[k] / 8.0f;
    }
    for (size_t k = 0; k < 4; ++k) EXPECT_NEAR(m->archetype_centre()[k], mean[k], 1e-6f);
    for (const auto& d : m->archetype_directions()) {
        float s = 0;
        for (float x : d) s += x * x;
        EXPECT_NEAR(s, 1.0f, 1e-5f);
    }
}

TEST_F(LuoshuMlLoadTest, ArchetypeTextsFromEnvironmentOnlyWhenExactlyEight) {
    struct Case {
        const char* value;
        const char* source;
    };
    // Only a JSON array of eight strings is taken. Seven or nine entries, a number among them or
    // cut-off JSON fall back to the built-in texts; the build still succeeds, and the log names
    // the source used.
    const Case cases[] = {
        {R"(["a","b","c","d","e","f","g","h"])", "环境变量覆盖"},
        {R"(["a","b","c","d","e","f","g"])", "BAGUA_CATEGORIES"},
        {R"(["a","b","c","d","e","f","g","h","i"])", "BAGUA_CATEGORIES"},
        {R"(["a","b","c","d","e","f","g",8])", "BAGUA_CATEGORIES"},
        {R"(["a","b")", "BAGUA_CATEGORIES"},
    };
    for (const Case& c : cases) {
        test::ScopedEnv env("QVZ_BAGUA_ARCHETYPE_TEXTS", c.value);
        auto m = std::make_shared<FakeModel>(4);
        CaptureStderr();
        ASSERT_TRUE(build_archetypes(*m));
        EXPECT_TRUE(contains(GetCapturedStderr(), std::string("原型来源: ") + c.source)) << c.value;
    }
}

TEST_F(LuoshuMlLoadTest, ArchetypeFailures) {
    auto empty = std::make_shared<FakeModel>(0);
    auto r = build_archetypes(*empty);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "结构投影构建失败：原型嵌入维度为 0");

    auto failing = std::make_shared<FakeModel>(4);
    failing->fail = true;
    r = build_archetypes(*failing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "fake failure");
    // A failed build leaves the centre empty, so no half-built centre remains.
    EXPECT_TRUE(failing->archetype_centre().empty());
}

TEST_F(LuoshuMlLoadTest, SelfTest) {
    auto m = make_model();
    CaptureStderr();
    EXPECT_TRUE(verify_model(*m, "a--b"));
    EXPECT_TRUE(contains(GetCapturedStderr(),
                "[QVZ·洛书ML] 加载后验证通过（温度无关判据）：两路探测最大分量差 0."));

    // Equal embeddings for all inputs make the two probe vectors the same; a difference of 0 must
    // fail the check.
    m->constant = true;
    auto r = verify_model(*m, "a--b");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "模型加载后验证失败：不同输入编码不可区分（最大分量差 0.00e0）。"
              "模型可能已损坏或与分词器不匹配");

    m->constant = false;
    m->fail = true;
    r = verify_model(*m, "a--b");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "模型加载后验证失败：测试编码出错: fake failure。模型可能已损坏，请尝试重新下载模型文件到 "
              "models/a--b 目录");
}

// ---------------------------------------------------------------------------
// Model ids.

TEST(LuoshuMlModelId, ValidityCheck) {
    // One slash with a name on each side, each beginning with an ASCII letter or digit; dots,
    // underscores and hyphens may follow. The refused list covers path-like ids such as ../b and
    // C:/x, which matter because the id is turned into a directory name.
    for (const char* ok : {"BAAI/bge-small-zh-v1.5", "sentence-transformers/all-MiniLM-L6-v2",
                           "intfloat/multilingual-e5-small", "a/b", "9/x_y.z-1"}) {
        EXPECT_TRUE(is_valid_model_id(ok)) << ok;
    }
    for (const char* bad : {"", "a", "/b", "a/", "a/b/c", "../b", "a/..", "a/.hidden", "-a/b",
                            "a/_b", "a /b", "a/b\n", "a\\b/c", "ä/b", "a/b c", "a//b", "..",
                            "C:/x"}) {
        EXPECT_FALSE(is_valid_model_id(bad)) << bad;
    }
}

TEST(LuoshuMlModelId, DirName) {
    // Each slash becomes two hyphens. The function does not check the id: a/b/c is converted here
    // although is_valid_model_id refuses it.
    EXPECT_EQ(model_dir_name("BAAI/bge-small-zh-v1.5"), "BAAI--bge-small-zh-v1.5");
    EXPECT_EQ(model_dir_name("plain"), "plain");
    EXPECT_EQ(model_dir_name("a/b/c"), "a--b--c");
}

class LuoshuMlResolveTest : public testing::Test {
protected:
    void write_config(const std::string& content) {
        std::filesystem::create_directories(home_.path() / ".qvz");
        test::write_file(home_.path() / ".qvz" / "config.toml", content);
    }

    // Must stay above home_env_: members are built in declaration order, and home_env_ reads the
    // path. Destruction runs in reverse, so the directory outlives the variable that points to it.
    test::TempDir home_;
    test::ScopedEnv id_{"QVZ_LUOSHU_MODEL_ID", nullptr};
    // Unset because USERPROFILE would win over HOME and lead the lookup away from the temporary
    // directory.
    test::ScopedEnv profile_{"USERPROFILE", nullptr};
    test::ScopedEnv home_env_{"HOME", home_.path().c_str()};
    // The locale picks the default model when neither the environment nor a config file names one.
    test::ScopedEnv lang_{"LANG", nullptr};
    test::ScopedEnv lc_all_{"LC_ALL", nullptr};
};

TEST_F(LuoshuMlResolveTest, EnvironmentVariableFirst) {
    // The file is present, so the first check shows that the variable wins and the second that a
    // blank variable counts as unset. Blanks and the tab around the id are trimmed.
    write_config("model_id = \"from/file\"\n");
    {
        test::ScopedEnv env("QVZ_LUOSHU_MODEL_ID", "  intfloat/multilingual-e5-small \t");
        EXPECT_EQ(resolve_model_id(), "intfloat/multilingual-e5-small");
    }
    test::ScopedEnv blank("QVZ_LUOSHU_MODEL_ID", "   ");
    EXPECT_EQ(resolve_model_id(), "from/file");
}

TEST_F(LuoshuMlResolveTest, ConfigFileLines) {
    struct Case {
        const char* content;
        const char* id;
    };
    // An empty model_id is passed over and the next one used, section headers are ignored, and the
    // key must match exactly. Surplus double quotes are stripped, while single quotes stay part of
    // the id. An invalid UTF-8 byte in the file leads to the default, as if no id were given.
    const Case cases[] = {
        {"# QVZ 嵌入模型配置（由仪表盘生成）\n  model_id=\"BAAI/bge-base-zh\"\r\n", "BAAI/bge-base-zh"},
        {"model_id = \"\"\nmodel_id = \"a/b\"\n", "a/b"},
        {"model_id = 'x/y'\n", "'x/y'"},
        {"model_id\t=\"\"\"q/r\"\"\n", "q/r"},
        {"[section]\nother = 1\nmodel_id = \"s/t\"", "s/t"},
        {"# model_id = \"a/b\"\n", "sentence-transformers/all-MiniLM-L6-v2"},
        {"model_id_extra = \"a/b\"\nmodel_id\nmodel_id \"a/b\"\nmodel_ids=\"c/d\"\n",
         "sentence-transformers/all-MiniLM-L6-v2"},
        {"model_id = \xff\"a/b\"\n", "sentence-transformers/all-MiniLM-L6-v2"},
    };
    for (const Case& c : cases) {
        write_config(c.content);
        EXPECT_EQ(resolve_model_id(), c.id) << c.content;
    }
}

TEST_F(LuoshuMlResolveTest, UserProfileWinsOverHome) {
    write_config("model_id = \"home/model\"\n");
    EXPECT_EQ(resolve_model_id(), "home/model");
    test::TempDir profile;
    std::filesystem::create_directories(profile.path() / ".qvz");
    test::write_file(profile.path() / ".qvz" / "config.toml", "model_id = \"profile/model\"\n");
    test::ScopedEnv env("USERPROFILE", profile.path().c_str());
    EXPECT_EQ(resolve_model_id(), "profile/model");
}

TEST_F(LuoshuMlResolveTest, Locale) {
    struct Case {
        const char* lang;
        const char* lc_all;
        const char* id;
    };
    // zh at the start of either variable is enough, in upper or lower case, so LC_ALL decides even
    // with an English LANG. No config file is written, as its id would be used before the locale.
    const Case cases[] = {
        {"zh_CN.UTF-8", nullptr, "BAAI/bge-small-zh-v1.5"},
        {"ZH", nullptr, "BAAI/bge-small-zh-v1.5"},
        {"en_US", "zh_TW.UTF-8", "BAAI/bge-small-zh-v1.5"},
        {"en_US.UTF-8", "C", "sentence-transformers/all-MiniLM-L6-v2"},
        {nullptr, nullptr, "sentence-transformers/all-MiniLM-L6-v2"},
    };
    for (const Case& c : cases) {
        test::ScopedEnv lang("LANG", c.lang);
        test::ScopedEnv lc_all("LC_ALL", c.lc_all);
        EXPECT_EQ(resolve_model_id(), c.id) << (c.lang ? c.lang : "-");
    }
}

TEST_F(LuoshuMlResolveTest, LoadModelRefusesUnsafeIdsAndUnreachableHub) {
    {
        test::ScopedEnv env("QVZ_LUOSHU_MODEL_ID", "../../etc/passwd");
        auto r = load_model();
        ASSERT_FALSE(r);
        EXPECT_TRUE(contains(r.error(), "模型 ID 不合法: ../../etc/passwd"));
    }
    // No local copy and the hub unreachable (the probe is kept off the network).
    test::ScopedEnv env("QVZ_LUOSHU_MODEL_ID", "kestrix-test/absent-model");
    // Replaces the network check with one that reports the hub unreachable at once, so the test
    // does not sit through the time-outs named in the message.
    model_hub::set_probe([](std::chrono::milliseconds) { return false; });
    auto r = load_model();
    // Restored before the assertions: ASSERT_FALSE leaves the test on failure, and the fake probe
    // would stay for later tests.
    model_hub::set_probe({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "HuggingFace 不可达（3s+6s 双层检测均超时），自动降级为统计编码器");
}

// ---------------------------------------------------------------------------
// The hybrid encoder.

class LuoshuMlEncoderTest : public LuoshuMlTest {
protected:
    // Gives the encoder the fixture's clock and loader. The functions hold this, so the encoder
    // must not be used after the fixture is gone. The loader counts failed attempts as well and
    // makes a new model on success, kept in reloaded_ so a test can tell it from the first.
    LuoshuEncoderMl::Hooks hooks() {
        LuoshuEncoderMl::Hooks h;
        h.now_ms = [this] { return clock_.load(); };
        h.load_model = [this]() -> ModelResult<ModelPtr> {
            ++loads_;
            if (reload_fails_) return std::unexpected(std::string("no model here"));
            reloaded_ = make_model();
            return ModelPtr(reloaded_);
        };
        return h;
    }

    std::shared_ptr<LuoshuEncoderMl> ml_encoder() {
        model_ = make_model();
        return LuoshuEncoderMl::with_model(model_, hooks());
    }

    std::shared_ptr<FakeModel> model_;
    std::shared_ptr<FakeModel> reloaded_;
    // Starts above 0, because a last-used stamp of 0 is what a released model leaves behind and
    // never leads to a release.
    std::atomic<uint64_t> clock_{1'000'000};
    std::atomic<int> loads_{0};
    bool reload_fails_ = false;
    const luoshu_encoder::LuoshuEncoder statistical_;
};

TEST_F(LuoshuMlEncoderTest, StatisticalOnlyForGood) {
    auto enc = LuoshuEncoderMl::statistical_only(hooks());
    EncoderStatus s = enc->status_snapshot();
    EXPECT_EQ(s.mode, "statistical");
    EXPECT_EQ(s.fidelity, 0.25f);
    EXPECT_EQ(s.degrade_reason, "ML 编码器未启用或加载失败");
    EXPECT_EQ(s.note, "统计模式：基于词频和字符熵的轻量编码，语义区分能力有限");
    EXPECT_FALSE(s.embedding_dim);
    EXPECT_FALSE(s.model_label);
    EXPECT_FALSE(enc->is_ml_mode());

    EXPECT_EQ(enc->encode("hello"), statistical_.encode_text("hello"));
    const std::vector<std::string> texts = {"a", "b c"};
    const auto batch = enc->encode_batch(texts);
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[1], statistical_.encode_text("b c"));
    EXPECT_TRUE(enc->encode_batch({}).empty());
    EXPECT_FALSE(enc->encode_both_batch(texts));

    // None of these has an effect: there is no ML mode to leave, so the first reason stays, and
    // there is no model to release.
    enc->switch_to_statistical("x");
    clock_ += 10'000'000;
    enc->unload_if_idle(1);
    s = enc->status_snapshot();
    // One single text and two in the batch; the empty batch and the refused dual call add nothing.
    // The last stamp is from before the clock moved.
    EXPECT_EQ(s.encode_count, 3u);
    EXPECT_EQ(s.last_encode_ms, 1'000'000u);
    EXPECT_EQ(s.degrade_reason, "ML 编码器未启用或加载失败");
    EXPECT_FALSE(enc->model_loaded());
    EXPECT_FALSE(enc->reload_pending());
    EXPECT_EQ(enc->ensure_model_loaded(), nullptr);
    EXPECT_EQ(loads_, 0);
}

TEST_F(LuoshuMlEncoderTest, ModelServesInMlMode) {
    auto enc = ml_encoder();
    EncoderStatus s = enc->status_snapshot();
    EXPECT_EQ(s.mode, "ml");
    EXPECT_EQ(s.fidelity, 1.0f);
    EXPECT_EQ(s.embedding_dim, 4u);
    EXPECT_EQ(s.model_label, "ML 语义模型 (hidden_size=4)");
    EXPECT_EQ(s.note, "ML 语义模式：基于 ML 语义模型 (hidden_size=4) 的深度学习编码，提供高精度语义理解");
    EXPECT_FALSE(s.degrade_reason);
    EXPECT_EQ(enc->last_used_ms(), 1'000'000u);

    clock_ = 2'000'000;
    EXPECT_EQ(enc->encode("hello"), *encode_text_ml(*model_, "hello"));
    EXPECT_EQ(enc->last_used_ms(), 2'000'000u);
    s = enc->status_snapshot();
    EXPECT_EQ(s.encode_count, 1u);
    EXPECT_EQ(s.last_encode_ms, 2'000'000u);
}

TEST_F(LuoshuMlEncoderTest, FailureSwitchesOnceAndServesStatistically) {
    auto enc = ml_encoder();
    model_->fail = true;
    CaptureStderr();
    EXPECT_EQ(enc->encode("hello"), statistical_.encode_text("hello"));
    EXPECT_EQ(enc->encode("again"), statistical_.encode_text("again"));
    const std::string err = GetCapturedStderr();
    // Both calls log the failure, but the switch line appears once, as the second call already
    // finds the statistical mode.
    EXPECT_EQ(err,
              "[QVZ·洛书] ML 编码失败 (fake failure), 回退到统计编码器\n"
              "[QVZ·编码器] 模式切换: ML → 统计（原因: fake failure）需要连续 5 次 ML 成功后方可恢复\n"
              "[QVZ·洛书] ML 编码失败 (fake failure), 回退到统计编码器\n");
    const EncoderStatus s = enc->status_snapshot();
    EXPECT_EQ(s.mode, "statistical");
    EXPECT_EQ(s.fidelity, 0.25f);
    EXPECT_EQ(s.degrade_reason, "fake failure");
    EXPECT_EQ(s.note, "降级统计模式：ML 编码器不可用（fake failure），当前使用词频编码，语义保真度降低");
    EXPECT_EQ(s.encode_count, 2u);
    // The model stays loaded and is still probed.
    EXPECT_TRUE(enc->model_loaded());
}

TEST_F(LuoshuMlEncoderTest, CoolingCountsSuccessesAndResetsOnFailure) {
    auto enc = ml_encoder();
    model_->fail = true;
    CaptureStderr();
    enc->encode("x");
    GetCapturedStderr();
    model_->fail = false;

    CaptureStderr();
    for (int i = 0; i < 4; ++i) {
        // While cooling, a successful probe already answers with the ML vector.
        EXPECT_EQ(enc->encode("probe"), *encode_text_ml(*model_, "probe"));
    }
    model_->fail = true;
    // Four successes are one short of the five needed, and this failure throws them away; the next
    // run starts at 1/5.
    enc->encode("x");
    std::string err = GetCapturedStderr();
    EXPECT_TRUE(contains(err, "[QVZ·编码器] ML 探测成功 4/5（冷却中...）\n"));
    EXPECT_TRUE(contains(err, "[QVZ·编码器] ML 探测失败，重置冷却计数（之前: 4 次成功）\n"));
    EXPECT_EQ(enc->status_snapshot().mode, "statistical");

    model_->fail = false;
    CaptureStderr();
    for (int i = 0; i < 5; ++i) enc->encode("probe");
    err = GetCapturedStderr();
    EXPECT_TRUE(contains(err, "[QVZ·编码器] ML 探测成功 1/5（冷却中...）\n"));
    EXPECT_TRUE(contains(err, "[QVZ·编码器] ML 探测成功 5/5（冷却中...）\n"
                               "[QVZ·编码器] 模式切换: 统计 → ML（冷却期结束，连续 5 次成功）\n"));
    const EncoderStatus s = enc->status_snapshot();
    EXPECT_EQ(s.mode, "ml");
    EXPECT_EQ(s.fidelity, 1.0f);
    EXPECT_FALSE(s.degrade_reason);
    EXPECT_EQ(s.note, "ML 语义模式：已恢复，提供高精度语义理解");

    // Back in the ML mode a success prints nothing.
    CaptureStderr();
    enc->encode("quiet");
    EXPECT_EQ(GetCapturedStderr(), "");
}

TEST_F(LuoshuMlEncoderTest, BatchPaths) {
    test::ScopedEnv workers("QVZ_ENCODE_WORKERS", "2");
    auto enc = ml_encoder();
    const std::vector<std::string> texts = {"one", "two", "three"};

    const auto ml = enc->encode_batch(texts);
    ASSERT_EQ(ml.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(ml[i], *encode_text_ml(*model_, texts[i]));
    EXPECT_EQ(enc->status_snapshot().encode_count, 3u);

    // A wrong count is answered statistically without leaving the ML mode
    // (each of the two chunks comes back one short).
    model_->short_batch = true;
    CaptureStderr();
    const auto short_result = enc->encode_batch(texts);
    // Three texts on two workers make chunks of 2 and 1; each loses one, leaving 1 + 0 = 1 vector.
    // A wrong count does not tell which text a vector belongs to, so the whole batch is encoded
    // statistically.
    EXPECT_EQ(GetCapturedStderr(), "[QVZ·洛书] 批量编码返回 1 条，期望 3 条；整批回退统计编码器\n");
    ASSERT_EQ(short_result.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(short_result[i], statistical_.encode_text(texts[i]));
    EXPECT_EQ(enc->status_snapshot().mode, "ml");
    model_->short_batch = false;

    // A failure switches; a batch counts as one recovery probe.
    model_->throws_unknown = true;
    CaptureStderr();
    enc->encode_batch(texts);
    std::string err = GetCapturedStderr();
    EXPECT_TRUE(contains(err, "[QVZ·洛书] ML 批量编码失败 (并行编码线程 panic，已隔离为错误), "
                               "整批回退到统计编码器\n"));
    EXPECT_EQ(enc->status_snapshot().mode, "statistical");
    model_->throws_unknown = false;

    CaptureStderr();
    enc->encode_batch(texts);
    enc->encode_batch(texts);
    model_->fail = true;
    enc->encode_batch(texts);
    err = GetCapturedStderr();
    EXPECT_TRUE(contains(err, "[QVZ·编码器] ML 批量探测成功 2/5（冷却中...）\n"));
    EXPECT_TRUE(contains(err, "[QVZ·编码器] ML 批量探测失败，重置冷却计数（之前: 2 次成功）\n"));
    // Six batches of three texts, counted whether the model or the statistical encoder answered.
    EXPECT_EQ(enc->status_snapshot().encode_count, 18u);
}

TEST_F(LuoshuMlEncoderTest, DualOutput) {
    test::ScopedEnv workers("QVZ_ENCODE_WORKERS", "1");
    auto enc = ml_encoder();
    const std::vector<std::string> texts = {"one", "two"};
    auto pairs = enc->encode_both_batch(texts);
    ASSERT_TRUE(pairs);
    ASSERT_EQ(pairs->size(), 2u);
    EXPECT_EQ((*pairs)[1].second, model_->embedding_of("two"));
    EXPECT_EQ(enc->status_snapshot().encode_count, 2u);

    model_->short_batch = true;
    CaptureStderr();
    // Unlike encode_batch, this call does not fall back by itself: it returns no value, and the
    // caller has to use another path.
    EXPECT_FALSE(enc->encode_both_batch(texts));
    EXPECT_EQ(GetCapturedStderr(), "[QVZ·编码] 双产出批量返回 1 条，期望 2 条；回退既有路径\n");
    model_->short_batch = false;

    model_->fail = true;
    CaptureStderr();
    EXPECT_FALSE(enc->encode_both_batch(texts));
    EXPECT_EQ(GetCapturedStderr(), "[QVZ·编码] 双产出批量编码失败: fake failure；回退既有路径\n");
    // Neither failure changes the mode or counts.
    EXPECT_EQ(enc->status_snapshot().mode, "ml");
    EXPECT_EQ(enc->status_snapshot().encode_count, 2u);
}

TEST_F(LuoshuMlEncoderTest, IdleReleaseAndReload) {
    auto enc = ml_encoder();
    // A threshold of 0 turns the release off; otherwise an idle time of 0 would already reach it.
    enc->unload_if_idle(0);
    // One millisecond short of 600 s after the stamp at creation. The next step makes it exactly
    // 600,000 ms, and reaching the threshold is enough.
    clock_ += 599'999;
    enc->unload_if_idle(600);
    EXPECT_TRUE(enc->model_loaded());

    clock_ += 1;
    CaptureStderr();
    enc->unload_if_idle(600);
    EXPECT_EQ(GetCapturedStderr(),
              "[QVZ·编码器] 语义模型已空闲 600s（阈值 600s），释放模型内存；下次检索自动重载\n");
    EXPECT_FALSE(enc->model_loaded());
    EXPECT_TRUE(enc->reload_pending());
    EXPECT_EQ(enc->last_used_ms(), 0u);
    // Nothing to release twice, and a zero stamp never releases.
    CaptureStderr();
    enc->unload_if_idle(1);
    EXPECT_EQ(GetCapturedStderr(), "");
    // The mode is not changed by a release.
    EXPECT_EQ(enc->status_snapshot().mode, "ml");

    // A failing reload serves statistically; the next call tries again.
    reload_fails_ = true;
    CaptureStderr();
    EXPECT_EQ(enc->encode("text"), statistical_.encode_text("text"));
    EXPECT_EQ(GetCapturedStderr(), "[QVZ·编码器] 语义模型重新加载失败，本次回退统计编码: no model here\n");
    EXPECT_EQ(loads_, 1);
    EXPECT_TRUE(enc->reload_pending());

    reload_fails_ = false;
    clock_ = 5'000'000;
    CaptureStderr();
    const LuoshuVector reloaded_vector = enc->encode("text");
    ASSERT_TRUE(reloaded_);
    EXPECT_EQ(reloaded_vector, *encode_text_ml(*reloaded_, "text"));
    EXPECT_TRUE(contains(GetCapturedStderr(),
                "[QVZ·编码器] 语义模型已重新加载（空闲卸载后首次使用，耗时 0.0"));
    EXPECT_EQ(loads_, 2);
    EXPECT_TRUE(enc->model_loaded());
    EXPECT_FALSE(enc->reload_pending());
    EXPECT_EQ(enc->last_used_ms(), 5'000'000u);
}

TEST_F(LuoshuMlEncoderTest, ReleaseKeepsModelAliveForItsHolders) {
    auto enc = ml_encoder();
    // Observes the model without keeping it alive. With model_ reset and the encoder's reference
    // released, held is the last owner, so expiry after held.reset() shows that the encoder kept
    // no copy.
    std::weak_ptr<FakeModel> weak = model_;
    ModelPtr held = enc->ensure_model_loaded();
    model_.reset();
    clock_ += 1'000'000;
    CaptureStderr();
    enc->unload_if_idle(1);
    GetCapturedStderr();
    EXPECT_FALSE(weak.expired());
    held.reset();
    EXPECT_TRUE(weak.expired());
}

TEST_F(LuoshuMlEncoderTest, ClockGoingBackwardsNeverReleases) {
    auto enc = ml_encoder();
    // The clock is now below the last-used stamp of 1,000,000; a plain unsigned subtraction would
    // wrap to a huge idle time and release the model.
    clock_ = 10;
    enc->unload_if_idle(1);
    EXPECT_TRUE(enc->model_loaded());
    clock_ = std::numeric_limits<uint64_t>::max();
    // A threshold of this many seconds does not fit into 64 bits as milliseconds; the comparison
    // has to cope with that and keep the model.
    enc->unload_if_idle(std::numeric_limits<uint64_t>::max());
    EXPECT_TRUE(enc->model_loaded());
}

TEST_F(LuoshuMlEncoderTest, ConcurrentUseStaysConsistent) {
    auto enc = ml_encoder();
    // Failures make the mode change while threads encode. The clock steps of 2000 ms exceed the 1
    // s threshold, so releases and reloads can fall between encodings too; a reloaded model has no
    // failures set.
    model_->fail_every = 7;
    CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                const LuoshuVector v = enc->encode("t" + std::to_string(t) + "-" + std::to_string(i));
                EXPECT_NEAR(length(v), 1.0f, 1e-5f);
                if (i % 25 == 0) enc->unload_if_idle(1);
                if (i % 10 == 0) clock_ += 2000;
            }
        });
    }
    for (auto& th : threads) th.join();
    GetCapturedStderr();
    // 8 threads times 100 calls: no call may be lost or counted twice, even across mode changes.
    EXPECT_EQ(enc->status_snapshot().encode_count, 800u);
}

}  // namespace
}  // namespace qvz::luoshu_encoder_ml
