/*
 * Checks a BERT sentence model from its files on disk up to the encoder that uses it: token ids,
 * pooled vectors, batches, fallback rules and the messages shown when loading fails. Tests on the
 * shared fixture place model files under models/ in a temporary working directory and set
 * environment variables before loading, because the loader takes its model id, pooling and prefix
 * from them. Others build networks directly from config and weights and compare padded, split or
 * concurrent passes with a plain one. The last tests hand crafted and random bytes to the readers,
 * which have to return errors instead of crashing.
 */
#include "model/bert_sentence_model.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bert_model_writer.hpp"
#include "engine/luoshu_encoder_ml.hpp"
#include "model/model_hub.hpp"
#include "model/pytorch_pickle.hpp"
#include "model/safetensors.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "test_support.hpp"

namespace qvz::bert_sentence_model {
namespace {

namespace fs = std::filesystem;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

const fs::path kFixture = fs::path(qvz::test::fixtures_dir()) / "tiny-bert";
constexpr const char* kModelId = "kestrix-test/tiny-bert";
// The folder name is the model id with "/" replaced by "--". The loader looks for local models
// under this form.
constexpr const char* kDirName = "kestrix-test--tiny-bert";
constexpr auto kSearch = sentence_model::SingleTextUse::Search;

// One text with its expected token ids and the expected vector for each pooling, so a single list
// of cases checks both the Mean and the CLS model.
struct RefCase {
    std::string text;
    std::vector<uint32_t> ids;
    std::vector<float> mean, cls;
};

// Numbers are stored as JSON doubles and narrowed to float, the type the model returns. EXPECT is
// used because a gtest ASSERT returns void and cannot stand in a function that returns a value.
std::vector<RefCase> reference_cases() {
    auto doc = json::parse(test::read_file(kFixture / "reference.json"));
    EXPECT_TRUE(doc.has_value());
    std::vector<RefCase> out;
    for (const json::Value& c : doc->find("cases")->get_array()) {
        RefCase r;
        r.text = c.find("text")->get_string();
        for (const json::Value& v : c.find("ids")->get_array()) r.ids.push_back(uint32_t(*v.as_u64()));
        for (const json::Value& v : c.find("mean")->get_array()) r.mean.push_back(float(*v.as_f64()));
        for (const json::Value& v : c.find("cls")->get_array()) r.cls.push_back(float(*v.as_f64()));
        out.push_back(std::move(r));
    }
    return out;
}

// Returning an AssertionResult instead of a bool makes a failing EXPECT_TRUE print both strings.
testing::AssertionResult HasSubstr(const std::string& text, const std::string& part) {
    if (text.find(part) != std::string::npos) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "\"" << part << "\" not in \"" << text << "\"";
}

// Gives the largest difference at any one position, so one bad component cannot be averaged away.
// Vectors of different length record a failure and are then compared over their common part, which
// keeps the loop in bounds.
float max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
    EXPECT_EQ(a.size(), b.size());
    float d = 0.0f;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) d = std::max(d, std::fabs(a[i] - b[i]));
    return d;
}

// A working directory with models/<dir>, HOME pointing inside it, the hub
// probe kept off the network, and the model id and overrides cleared.
class ModelFolderTest : public testing::Test {
protected:
    // The loader finds models/ relative to the working directory, so each test moves into its own
    // temporary one. The old path is saved first for TearDown.
    void SetUp() override {
        old_cwd_ = fs::current_path();
        fs::current_path(tmp_.path());
        model_hub::set_probe([](std::chrono::milliseconds) { return false; });
    }
    // Runs before the members are destroyed, so the process has left tmp_ by the time that goes
    // away. Clearing the probe also drops lambdas that refer to a test's local variables.
    void TearDown() override {
        fs::current_path(old_cwd_);
        model_hub::set_probe({});
    }

    // Copies the fixture into ./models/<dir>, with one weights format.
    fs::path install(const std::string& dir, const std::string& weights = "model.safetensors") {
        // copy_file throws when the target exists, so a test that installs into the same folder
        // again has to remove it first.
        const fs::path d = tmp_.path() / "models" / dir;
        fs::create_directories(d);
        for (const char* f : {"config.json", "tokenizer.json"}) fs::copy_file(kFixture / f, d / f);
        fs::copy_file(kFixture / weights, d / weights);
        return d;
    }

    // Must stay ahead of home_, whose initializer reads tmp_.path(). Members are built in
    // declaration order and destroyed in reverse, so the environment is restored before the
    // directory goes.
    test::TempDir tmp_;
    fs::path old_cwd_;
    test::ScopedEnv home_{"HOME", tmp_.path().c_str()};
    test::ScopedEnv profile_{"USERPROFILE", nullptr};
    test::ScopedEnv id_{"QVZ_LUOSHU_MODEL_ID", kModelId};
    test::ScopedEnv pooling_{"QVZ_MODEL_POOLING", nullptr};
    test::ScopedEnv prefix_{"QVZ_MODEL_PREFIX_STYLE", nullptr};
    test::ScopedEnv archetypes_{"QVZ_BAGUA_ARCHETYPE_TEXTS", nullptr};
    test::ScopedEnv max_tokens_{"QVZ_ENCODE_MAX_TOKENS", nullptr};
};

TEST_F(ModelFolderTest, TokenizerMatchesReferenceIds) {
    auto tok = tokenizer::Tokenizer::from_file(kFixture / "tokenizer.json");
    ASSERT_TRUE(tok) << tok.error().message;
    for (const RefCase& c : reference_cases()) {
        auto enc = tok->encode(c.text);
        ASSERT_TRUE(enc) << c.text;
        EXPECT_EQ(enc->ids, c.ids) << c.text;
        // A single text is not padded, so each of its positions counts and the mask is all ones.
        EXPECT_EQ(enc->attention_mask, std::vector<uint32_t>(c.ids.size(), 1u));
    }
}

TEST_F(ModelFolderTest, LoadsBothWeightFormatsAndMatchesReference) {
    for (const char* weights : {"model.safetensors", "pytorch_model.bin"}) {
        SCOPED_TRACE(weights);
        const fs::path dir = install(kDirName, weights);
        CaptureStderr();
        // load_model() runs the whole start-up path, including the archetypes and the check after
        // loading, and each step leaves its line on stderr.
        auto model = luoshu_encoder_ml::load_model();
        const std::string err = GetCapturedStderr();
        ASSERT_TRUE(model) << model.error();
        EXPECT_TRUE(HasSubstr(err, ("[QVZ·洛书ML] 使用本地模型: " + dir.string())));
        EXPECT_TRUE(HasSubstr(err, ("[QVZ·洛书ML] 模型加载完成: 本地 (hidden_size=128, 池化=Mean, 前缀=无)")));
        EXPECT_TRUE(HasSubstr(err, ("[QVZ·结构投影] 已构建 8 个卦义原型方向（dim=128），原型来源: BAGUA_CATEGORIES")));
        EXPECT_TRUE(HasSubstr(err, ("[QVZ·洛书ML] 加载后验证通过（温度无关判据）：两路探测最大分量差 ")));
        EXPECT_EQ((*model)->hidden_size(), 128u);

        for (const RefCase& c : reference_cases()) {
            auto e = (*model)->embed(c.text, 512, kSearch);
            ASSERT_TRUE(e) << e.error();
            // The stored reference values get a tolerance of 1e-4. Tests that compare two results
            // of this code with each other use the tighter 1e-5.
            EXPECT_LT(max_abs_diff(*e, c.mean), 1e-4f) << c.text;
        }
        // Pooling is chosen at load time, so the variable is set before a second load. The model
        // already loaded keeps Mean.
        test::ScopedEnv cls("QVZ_MODEL_POOLING", "CLS");
        CaptureStderr();
        auto cls_model = load_network(kModelId);
        GetCapturedStderr();
        ASSERT_TRUE(cls_model) << cls_model.error();
        for (const RefCase& c : reference_cases()) {
            auto e = (*cls_model)->embed(c.text, 512, kSearch);
            ASSERT_TRUE(e);
            EXPECT_LT(max_abs_diff(*e, c.cls), 1e-4f) << c.text;
        }
        // Without this the next round's install() would throw on the files left here, and two
        // weight formats would lie side by side.
        fs::remove_all(dir);
    }
}

TEST_F(ModelFolderTest, PaddedBatchEqualsSingleEmbeddings) {
    install(kDirName);
    CaptureStderr();
    auto model = load_network(kModelId);
    GetCapturedStderr();
    ASSERT_TRUE(model) << model.error();
    std::vector<std::string> texts;
    for (const RefCase& c : reference_cases()) texts.push_back(c.text);
    // The lower-case names are accepted as well as "CLS" above. Both poolings are tried because
    // padding could leak into a mean over all tokens without touching the first token that CLS
    // takes.
    for (const char* pooling : {"mean", "cls"}) {
        test::ScopedEnv p("QVZ_MODEL_POOLING", pooling);
        CaptureStderr();
        auto m = load_network(kModelId);
        GetCapturedStderr();
        ASSERT_TRUE(m);
        auto batch = (*m)->embed_batch(texts);
        ASSERT_TRUE(batch) << batch.error();
        ASSERT_EQ(batch->size(), texts.size());
        for (size_t i = 0; i < texts.size(); ++i) {
            // The texts differ in length, so the batch pads the shorter ones. Alone, the same text
            // has no padding, and equal vectors show that the padding had no influence.
            auto one = (*m)->embed(texts[i], 512, kSearch);
            ASSERT_TRUE(one);
            EXPECT_LT(max_abs_diff((*batch)[i], *one), 1e-5f) << pooling << " " << texts[i];
        }
    }
    // The token limit keeps the first tokens: "hello world" cut to [CLS] hello.
    auto cut = (*model)->prepare("hello world", 2);
    ASSERT_TRUE(cut);
    // The limit counts special tokens too: [CLS] is 2 and hello is 5, and the closing [SEP], 3, is
    // cut off along with world.
    EXPECT_EQ(cut->ids, (std::vector<uint32_t>{2, 5}));
    // An empty batch is a success with no vectors, not an error.
    auto empty = (*model)->embed_batch({});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(BertForwardTest, TrailingPaddingIsSkippedWithoutChangingRealTokens) {
    auto config = bert::parse_config(test::read_file(kFixture / "config.json"));
    auto weights = safetensors::load_file(kFixture / "model.safetensors");
    ASSERT_TRUE(config && weights);
    // The weights move into a shared const set that the network is built over, so weights must not
    // be read after this.
    auto net = bert::BertModel::build(
        *config, std::make_shared<const tensor_set::TensorSet>(std::move(*weights)));
    ASSERT_TRUE(net) << net.error().message;
    const size_t h = config->hidden_size;
    // Three rows padded to 6: short, full, and one with a masked position
    // inside (as a tokenizer's own padding can leave) that stays computed.
    const std::vector<std::vector<uint32_t>> seqs = {{2, 5, 3}, {2, 9, 10, 11, 19, 3}, {2, 6, 0, 7}};
    const std::vector<std::vector<float>> masks = {{1, 1, 1}, {1, 1, 1, 1, 1, 1}, {1, 1, 0, 1}};
    // Ids and mask are flat arrays in row order: token t of row b is at b * 6 + t. Positions no
    // sequence fills keep id 0 and mask 0, which makes them trailing padding.
    std::vector<uint32_t> ids(18, 0);
    std::vector<float> mask(18, 0.0f);
    for (size_t b = 0; b < 3; ++b) {
        std::copy(seqs[b].begin(), seqs[b].end(), ids.begin() + ptrdiff_t(b * 6));
        std::copy(masks[b].begin(), masks[b].end(), mask.begin() + ptrdiff_t(b * 6));
    }
    auto batch = net->forward(ids, mask, 3, 6);
    ASSERT_TRUE(batch) << batch.error().message;
    ASSERT_EQ(batch->values.size(), 18 * h);
    for (size_t b = 0; b < 3; ++b) {
        auto one = net->forward(seqs[b], masks[b], 1, seqs[b].size());
        ASSERT_TRUE(one);
        for (size_t t = 0; t < 6; ++t) {
            const float* row = batch->values.data() + (b * 6 + t) * h;
            for (size_t k = 0; k < h; ++k) {
                // Row 2 has four tokens, so positions 0 to 3 must equal its lone pass, including
                // the masked position 2, and positions 4 and 5 must be zero.
                const float want = t < seqs[b].size() ? one->values[t * h + k] : 0.0f;
                ASSERT_NEAR(row[k], want, 1e-5f) << "sequence " << b << " token " << t;
            }
        }
    }
    // An id outside the vocabulary is refused, padding included.
    ids[17] = uint32_t(config->vocab_size);
    EXPECT_FALSE(net->forward(ids, mask, 3, 6));
}

// Every product kernel the CPU runs, a pass split across the compute pool,
// and passes running at once on reused scratch of other sizes give the
// states of a lone one-thread pass through BLAS. The widths (200 and 1000)
// end inside a kernel's panel.
TEST(BertForwardTest, SplitAndConcurrentPassesMatchTheOneThreadPass) {
    test::TempDir dir;
    test::write_random_bert(dir.path(), {.hidden = 200, .layers = 2, .heads = 4,
                                         .intermediate = 1000, .max_positions = 64, .seed = 7});
    auto config = bert::parse_config(test::read_text_file(dir.path() / "config.json"));
    auto weights = safetensors::load_file(dir.path() / "model.safetensors");
    ASSERT_TRUE(config && weights);
    // All networks below are built over this one set, so their results can differ by the kernel
    // and the split but not by the weights.
    const auto shared = std::make_shared<const tensor_set::TensorSet>(std::move(*weights));
    // Kernel::None selects the BLAS path, which gives the expected values. The network after it
    // takes the default kernel.
    auto blas = bert::BertModel::build(*config, shared, packed_matmul::Kernel::None);
    auto net = bert::BertModel::build(*config, shared);
    ASSERT_TRUE(blas && net) << (blas ? net.error().message : blas.error().message);

    // One text of 48 tokens, and a batch of 40 with padding and a masked
    // position inside.
    struct Input {
        std::vector<uint32_t> ids;
        std::vector<float> mask;
        size_t batch, len;
    };
    // The fixed seed gives the same inputs on every run.
    std::mt19937 rng(11);
    auto make = [&](size_t batch, size_t len) {
        Input in{std::vector<uint32_t>(batch * len, 0), std::vector<float>(batch * len, 0.0f), batch, len};
        for (size_t b = 0; b < batch; ++b) {
            // Row lengths vary but stay above half. With len 24, row 0 keeps 24 tokens, row 1
            // keeps 24 - 7 = 17 and row 2 keeps 24 - 14 % 12 = 22; the shortest possible is 13, so
            // position 3 is a real token in each row.
            const size_t real = len - (b * 7) % (len / 2);
            for (size_t t = 0; t < real; ++t) {
                in.ids[b * len + t] = 5 + uint32_t(rng() % (config->vocab_size - 5));
                // Rows 1, 4, 7 and so on get a masked position inside the text. It has a real id
                // and real tokens after it, so it cannot be handled as trailing padding.
                in.mask[b * len + t] = (t == 3 && b % 3 == 1) ? 0.0f : 1.0f;
            }
        }
        return in;
    };
    const std::vector<Input> inputs = {make(1, 48), make(40, 24)};
    std::vector<std::vector<float>> expected;
    {
        // The expected values are computed with one worker. The block ends the setting before the
        // loops below choose their own.
        test::ScopedEnv one("QVZ_ENCODE_WORKERS", "1");
        for (const Input& in : inputs) {
            auto r = blas->forward(in.ids, in.mask, in.batch, in.len);
            ASSERT_TRUE(r) << r.error().message;
            expected.push_back(r->values);
        }
    }
    for (const auto kernel :
         {packed_matmul::Kernel::None, packed_matmul::Kernel::Avx2, packed_matmul::Kernel::Avx512}) {
        // A CPU without AVX2 or AVX-512 skips that kernel, since running it there would stop the
        // process on an illegal instruction.
        if (!packed_matmul::supported(kernel)) continue;
        auto by_kernel = bert::BertModel::build(*config, shared, kernel);
        ASSERT_TRUE(by_kernel);
        for (const char* workers : {"1", "8"}) {
            test::ScopedEnv env("QVZ_ENCODE_WORKERS", workers);
            for (size_t i = 0; i < inputs.size(); ++i) {
                auto r = by_kernel->forward(inputs[i].ids, inputs[i].mask, inputs[i].batch,
                                            inputs[i].len);
                ASSERT_TRUE(r);
                // Float sums taken in another order round differently, so the results are held to
                // 1e-5 rather than to equality.
                EXPECT_LT(max_abs_diff(r->values, expected[i]), 1e-5f)
                    << "kernel " << int(kernel) << ", " << workers << " workers, input " << i;
            }
        }
    }
    // Set once before the threads start, because changing the environment while other threads read
    // it is a data race.
    test::ScopedEnv eight("QVZ_ENCODE_WORKERS", "8");
    // Each thread writes its own element and the vector is not resized, so no lock is needed.
    std::vector<float> worst(4, 0.0f);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < worst.size(); ++t) {
        // t is captured by value because the loop changes it while threads run. The other captures
        // are references, which stay valid since the threads are joined before the function ends.
        threads.emplace_back([&, t] {
            for (size_t round = 0; round < 6; ++round) {
                // Threads 0 and 2 start with the single text and threads 1 and 3 with the batch,
                // then they swap each round. Scratch memory left by one size is thus reused for
                // the other while passes overlap.
                const size_t i = (t + round) % inputs.size();
                auto r = net->forward(inputs[i].ids, inputs[i].mask, inputs[i].batch, inputs[i].len);
                // A failed pass counts as a difference of 1.0, far over the limit, so it fails the
                // check after the join.
                worst[t] = std::max(worst[t], r ? max_abs_diff(r->values, expected[i]) : 1.0f);
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (float w : worst) EXPECT_LT(w, 1e-5f);
}

TEST_F(ModelFolderTest, CorruptedFilesGiveTheirErrorsAndKeepTheStatisticalEncoder) {
    // Each case installs a working model, damages one thing and names the text the error must
    // start with and a part it must contain. An empty expected_tail is found in any string, so it
    // adds no check.
    struct Case {
        const char* name;
        std::string weights;
        std::function<void(const fs::path&)> damage;
        std::string expected_start;
        std::string expected_tail;
    };
    const std::vector<Case> cases = {
        {"truncated safetensors", "model.safetensors",
         [](const fs::path& d) { fs::resize_file(d / "model.safetensors", 5000); },
         "safetensors 加载失败: ", "\n路径: "},
        {"garbage pickle", "pytorch_model.bin",
         [](const fs::path& d) { test::write_file(d / "pytorch_model.bin", "not a zip at all"); },
         "pickle 加载 pytorch_model.bin 失败: ",
         "\n提示: 文件可能已损坏，请尝试转换为 safetensors 格式后再试"},
        {"missing tokenizer", "model.safetensors",
         [](const fs::path& d) { fs::remove(d / "tokenizer.json"); }, "加载本地分词器失败: ", ""},
        {"broken config", "model.safetensors",
         [](const fs::path& d) { test::write_file(d / "config.json", "{\"hidden_size\": 128"); },
         "解析 config.json 失败: ", ""},
        {"weights of another shape", "model.safetensors",
         [](const fs::path& d) {
             // The config is valid JSON but says hidden size 256 while the weights were written
             // for 128. Parsing passes, and the mismatch shows when the network is built.
             test::write_file(d / "config.json",
                              R"({"vocab_size":54,"hidden_size":256,"num_hidden_layers":2,)"
                              R"("num_attention_heads":4,"intermediate_size":128,)"
                              R"("max_position_embeddings":64})");
         },
         "构建 BERT 模型失败: ", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = install(kDirName, c.weights);
        c.damage(dir);
        CaptureStderr();
        auto model = luoshu_encoder_ml::load_model();
        GetCapturedStderr();
        ASSERT_FALSE(model);
        // rfind with position 0 can match only at the start, so a result of 0 means that the
        // message begins with the expected text.
        EXPECT_EQ(model.error().rfind(c.expected_start, 0), 0u) << model.error();
        EXPECT_TRUE(HasSubstr(model.error(), (c.expected_tail)));
        fs::remove_all(dir);
    }
    // What the start-up does with a failed load: the statistical encoder serves.
    auto encoder = luoshu_encoder_ml::LuoshuEncoderMl::with_model(nullptr);
    EXPECT_EQ(encoder->status_snapshot().mode, "statistical");
    // Without a model the encoder still answers, with its usual nine cells.
    EXPECT_EQ(encoder->encode("hello").size(), 9u);
}

TEST_F(ModelFolderTest, HiddenSizeOutsideRangeIsRefusedAfterBuilding) {
    // One size lies below the accepted range and one above it. Both divide by the 4 heads and the
    // files agree with each other, so the refusal comes from the range check and not from a shape
    // error. Zero layers keep the files small.
    for (size_t hidden : {64u, 4096u}) {
        const fs::path dir = tmp_.path() / "models" / kDirName;
        test::write_random_bert(dir, {.hidden = hidden, .layers = 0, .heads = 4,
                                      .intermediate = 16, .max_positions = 8});
        CaptureStderr();
        auto model = luoshu_encoder_ml::load_model();
        GetCapturedStderr();
        ASSERT_FALSE(model);
        EXPECT_EQ(model.error(),
                  fmt::format("模型 config.json 中 hidden_size={} 异常，疑似文件损坏或版本不匹配。"
                              "请检查 models/{} 目录下的模型文件是否完整",
                              hidden, kDirName));
        fs::remove_all(dir);
    }
}

// A text longer than the position table fails in the forward pass. The
// reason reaches the encoder's status, so each path names the step as users
// are told it: "BERT 前向" when encoding and in batches, "forward" for search.
TEST_F(ModelFolderTest, ForwardFailuresNameTheirPath) {
    test::write_random_bert(tmp_.path() / "models" / kDirName, {.max_positions = 8});
    CaptureStderr();
    auto model = load_network(kModelId);
    GetCapturedStderr();
    ASSERT_TRUE(model) << model.error();
    auto& m = **model;
    // Zeros are enough here: the calls with the long text fail in the forward pass, before there
    // is an embedding to compare with the archetypes.
    m.set_archetypes(std::vector<float>(128, 0.0f),
                     std::vector<std::vector<float>>(8, std::vector<float>(128, 0.0f)));
    // Ten words give at least ten tokens before [CLS] and [SEP] are added, more than the 8
    // positions.
    const std::string long_text = "the memory agent code search recall store data model test";
    // The first text fits the position table, so this also shows that one text that is too long
    // fails the whole batch.
    const std::vector<std::string> batch = {"the", long_text};

    const std::pair<std::string, std::string> cases[] = {
        {"BERT 前向: ", luoshu_encoder_ml::encode_text_ml(m, long_text).error()},
        {"forward: ", luoshu_encoder_ml::embed_text(m, long_text).error()},
        {"BERT 前向: ", luoshu_encoder_ml::embed_batch(m, batch).error()},
    };
    for (const auto& [start, error] : cases) {
        EXPECT_EQ(error.rfind(start, 0), 0u) << error;
        EXPECT_TRUE(HasSubstr(error, "超过位置表长度 8"));
    }

    // The hybrid encoder degrades with that reason and serves statistically.
    auto shared = std::shared_ptr<const sentence_model::SentenceModel>(std::move(*model));
    auto encoder = luoshu_encoder_ml::LuoshuEncoderMl::with_model(shared);
    CaptureStderr();
    // The caller gets no error: the result equals that of a separate statistical encoder, and the
    // reason is left on stderr and in the status.
    EXPECT_EQ(encoder->encode(long_text), luoshu_encoder::LuoshuEncoder().encode_text(long_text));
    EXPECT_TRUE(HasSubstr(GetCapturedStderr(), "[QVZ·洛书] ML 编码失败 (BERT 前向: "));
    const auto status = encoder->status_snapshot();
    EXPECT_EQ(status.mode, "statistical");
    ASSERT_TRUE(status.degrade_reason);
    EXPECT_EQ(status.degrade_reason->rfind("BERT 前向: ", 0), 0u) << *status.degrade_reason;
}

TEST_F(ModelFolderTest, PoolingAndPrefixRules) {
    struct Case {
        const char* id;
        const char* pooling_env;
        const char* prefix_env;
        Pooling pooling;
        const char* prefix;
    };
    // A null entry leaves the variable unset, and the id decides: "bge" gives CLS, "e5" in either
    // case gives the passage prefix, anything else Mean without a prefix. A known override wins
    // over the id. The unknown values "max" and "bge" are ignored, so the last two rows keep what
    // the e5 id gives, except that "NONE" removes the prefix.
    const Case cases[] = {
        {"intfloat/multilingual-e5-small", nullptr, nullptr, Pooling::Mean, "passage: "},
        {"BAAI/bge-small-zh-v1.5", nullptr, nullptr, Pooling::CLS, ""},
        {"sentence-transformers/all-MiniLM-L6-v2", nullptr, nullptr, Pooling::Mean, ""},
        {"intfloat/E5-base", nullptr, nullptr, Pooling::Mean, "passage: "},
        {"org/e5", nullptr, nullptr, Pooling::Mean, "passage: "},
        {"BAAI/bge-small-zh-v1.5", "mean", "E5", Pooling::Mean, "passage: "},
        {"sentence-transformers/all-MiniLM-L6-v2", "CLS", nullptr, Pooling::CLS, ""},
        {"intfloat/multilingual-e5-small", "max", "NONE", Pooling::Mean, ""},
        {"intfloat/multilingual-e5-small", nullptr, "bge", Pooling::Mean, "passage: "},
    };
    for (const Case& c : cases) {
        test::ScopedEnv p("QVZ_MODEL_POOLING", c.pooling_env);
        test::ScopedEnv s("QVZ_MODEL_PREFIX_STYLE", c.prefix_env);
        const PoolingChoice got = choose_pooling(c.id);
        EXPECT_EQ(got.pooling, c.pooling) << c.id;
        EXPECT_EQ(got.text_prefix, c.prefix) << c.id;
    }
    // The load line shows the trimmed prefix, and the prefix reaches the tokenizer.
    test::ScopedEnv id("QVZ_LUOSHU_MODEL_ID", "intfloat/multilingual-e5-small");
    // The fixture's files go under another model's folder name. The rules look at the id alone, so
    // the same weights now load with the e5 prefix.
    install("intfloat--multilingual-e5-small");
    CaptureStderr();
    auto model = luoshu_encoder_ml::load_model();
    const std::string err = GetCapturedStderr();
    ASSERT_TRUE(model) << model.error();
    EXPECT_TRUE(HasSubstr(err, ("模型加载完成: 本地 (hidden_size=128, 池化=Mean, 前缀=passage:)")));
    auto enc = static_cast<const BertSentenceModel&>(**model).prepare("hello", 512);
    ASSERT_TRUE(enc);
    // Without a prefix the ids would be 2, 5, 3. The prefix adds 41 and 22 between [CLS] and
    // hello, and its trailing space adds no token.
    EXPECT_EQ(enc->ids, (std::vector<uint32_t>{2, 41, 22, 5, 3}));  // [CLS] passage : hello [SEP]
}

TEST_F(ModelFolderTest, ArchetypeTextsFallBackUnlessExactlyEightStrings) {
    install(kDirName);
    CaptureStderr();
    auto model = load_network(kModelId);
    GetCapturedStderr();
    ASSERT_TRUE(model);
    // Seven strings, nine strings, broken JSON and an eighth entry that is a number all fall back
    // to the built-in texts. Eight strings are taken from the variable.
    const std::pair<const char*, const char*> cases[] = {
        {R"(["a","b","c","d","e","f","g"])", "BAGUA_CATEGORIES"},
        {R"(["a","b","c","d","e","f","g","h","i"])", "BAGUA_CATEGORIES"},
        {R"(["a","b",)", "BAGUA_CATEGORIES"},
        {R"(["a","b","c","d","e","f","g",8])", "BAGUA_CATEGORIES"},
        {R"(["hello","world","the","data","memory","test","code","agent"])", "环境变量覆盖"},
    };
    for (auto [value, source] : cases) {
        // The variable is read when the archetypes are built, not when the model is loaded, so one
        // loaded model serves all the cases.
        test::ScopedEnv env("QVZ_BAGUA_ARCHETYPE_TEXTS", value);
        CaptureStderr();
        ASSERT_TRUE(luoshu_encoder_ml::build_archetypes(**model));
        EXPECT_TRUE(HasSubstr(GetCapturedStderr(),
                              fmt::format("（dim=128），原型来源: {}", source)))
            << value;
    }
}

TEST_F(ModelFolderTest, LocalFolderOrderAndUnreachableHub) {
    // The working directory's copy wins over the home copy.
    const fs::path home_copy = tmp_.path() / ".kestrix-recall" / "models" / kDirName;
    // HOME points at tmp_, so this is the home copy. It is tested alone first, to show that it is
    // found when the working directory has none.
    test::write_random_bert(home_copy, {});
    EXPECT_EQ(find_local_model(kDirName), home_copy);
    const fs::path cwd_copy = install(kDirName);
    EXPECT_EQ(find_local_model(kDirName), cwd_copy);
    // Both copies have to go, or load_model() would find one and not reach the hub probe.
    fs::remove_all(cwd_copy);
    fs::remove_all(home_copy);

    // No local copy: the probe decides, twice, before any client is built.
    int probes = 0;
    model_hub::set_probe([&](std::chrono::milliseconds t) {
        // The quick check allows 3000 ms and the second, tolerant one 6000 ms, which matches the
        // "3s+6s" in the message.
        EXPECT_EQ(t.count(), probes == 0 ? 3000 : 6000);
        ++probes;
        return false;
    });
    CaptureStderr();
    auto model = luoshu_encoder_ml::load_model();
    EXPECT_TRUE(HasSubstr(GetCapturedStderr(), ("[QVZ·洛书ML] 3s 快速检测超时，尝试 6s 宽容检测...")));
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error(), "HuggingFace 不可达（3s+6s 双层检测均超时），自动降级为统计编码器");
    EXPECT_EQ(probes, 2);

    // Reachable, but this build has no download client.
    model_hub::set_probe([](std::chrono::milliseconds) { return true; });
    CaptureStderr();
    model = luoshu_encoder_ml::load_model();
    GetCapturedStderr();
    ASSERT_FALSE(model);
    // With the probe passing, the failure moves on to the connection step and carries another
    // message than the unreachable hub.
    EXPECT_EQ(model.error().rfind("连接 HF Hub 失败: ", 0), 0u) << model.error();
}

TEST_F(ModelFolderTest, ParallelEncodingMatchesOneByOne) {
    install(kDirName);
    CaptureStderr();
    auto model = luoshu_encoder_ml::load_model();
    GetCapturedStderr();
    ASSERT_TRUE(model) << model.error();
    std::vector<std::string> texts;
    for (int i = 0; i < 10; ++i) {
        // Each round adds one more "!" to each text, from none to nine. The texts differ in
        // content and length, so a result stored at the wrong index would show.
        for (const RefCase& c : reference_cases()) texts.push_back(c.text + std::string(size_t(i), '!'));
    }
    test::ScopedEnv workers("QVZ_ENCODE_WORKERS", "4");
    auto dual = luoshu_encoder_ml::dual_encode_parallel(**model, texts);
    ASSERT_TRUE(dual) << dual.error();
    auto cells = luoshu_encoder_ml::ml_encode_parallel(**model, texts);
    ASSERT_TRUE(cells) << cells.error();
    ASSERT_EQ(dual->size(), texts.size());
    ASSERT_EQ(cells->size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        auto one = (*model)->embed(texts[i], 512, kSearch);
        ASSERT_TRUE(one);
        // The second part of each pair is the embedding, and it must equal the one made for that
        // text alone.
        EXPECT_LT(max_abs_diff((*dual)[i].second, *one), 1e-5f) << texts[i];
        const auto single = luoshu_encoder_ml::encode_text_ml(**model, texts[i]);
        ASSERT_TRUE(single);
        // The nine cells are compared with those of the single-text path, so splitting the work
        // among four workers must not change a cell.
        for (size_t k = 0; k < 9; ++k) EXPECT_NEAR((*cells)[i][k], (*single)[k], 1e-5f);
    }
}

// --- PyTorch pickles ----------------------------------------------------------

void write_torch_zip(const fs::path& path, const std::string& pickle,
                     const std::vector<std::pair<std::string, std::string>>& storages = {}) {
    int err = 0;
    // ZIP_TRUNCATE drops what an earlier call wrote to the same path, so each archive holds just
    // the entries added here.
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    auto add = [&](const std::string& name, const std::string& bytes) {
        // libzip reads the buffer at zip_close, after bytes may be gone, so it gets a copy. The
        // last argument, 1, makes libzip release it with free(), which is why it comes from
        // malloc. The extra byte avoids malloc(0) for an empty entry.
        void* copy = malloc(bytes.size() + 1);
        memcpy(copy, bytes.data(), bytes.size());
        zip_source_t* src = zip_source_buffer(z, copy, bytes.size(), 1);
        ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE), 0);
    };
    add("archive/data.pkl", pickle);
    for (const auto& [key, bytes] : storages) add("archive/data/" + key, bytes);
    // The archive is written to disk here, so a write error shows up at this call.
    ASSERT_EQ(zip_close(z), 0);
}

TEST_F(ModelFolderTest, PickleRefusesForeignGlobalsAndEmptyDicts) {
    const fs::path file = tmp_.path() / "pytorch_model.bin";
    using namespace std::string_literals;
    // Pickle bytes: GLOBAL, the argument tuple ("ls",), REDUCE, STOP.
    for (const char* global : {"os\nsystem\n", "builtins\neval\n", "subprocess\nPopen\n",
                               "torch\nload\n", "collections\ndefaultdict\n"}) {
        // The literals are split on purpose: a hex escape takes in every hex digit after it, so
        // "\x02" followed directly by "c" would become one escape. The s suffix keeps the zero
        // bytes of the length, which a plain C string would end at.
        write_torch_zip(file, "\x80\x02"s + "c" + global + "X\x02\0\0\0"s + "ls\x85R.");
        auto set = pytorch_pickle::load_file(file);
        ASSERT_FALSE(set) << global;
        EXPECT_EQ(set.error().code, "pickle");
        // torch.load and collections.defaultdict are refused although other names from those
        // modules are accepted further down, so the check covers the full name and not just the
        // module.
        EXPECT_TRUE(HasSubstr(set.error().message, "拒绝不允许的全局对象")) << global;
    }
    // Through the loader: the user-facing texts.
    const fs::path dir = install(kDirName, "pytorch_model.bin");
    write_torch_zip(dir / "pytorch_model.bin", "\x80\x02"s + "cos\nsystem\nX\x02\0\0\0"s + "ls\x85R.");
    CaptureStderr();
    auto model = luoshu_encoder_ml::load_model();
    GetCapturedStderr();
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error(),
              "pickle 加载 pytorch_model.bin 失败: 拒绝不允许的全局对象 os.system\n"
              "提示: 文件可能已损坏，请尝试转换为 safetensors 格式后再试");

    // A valid pickle of an empty dict: protocol 2, "}" for the dict, a memo entry and STOP. It
    // reads without error but has no tensor, so the message differs from the one for a refused
    // global.
    write_torch_zip(dir / "pytorch_model.bin", "\x80\x02}q\0."s);
    CaptureStderr();
    model = luoshu_encoder_ml::load_model();
    GetCapturedStderr();
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error(), "pytorch_model.bin 中未找到任何 tensor\n提示: 文件可能已损坏，请尝试重新下载");

    // OrderedDict {"w": 4x4 f32 tensor over storage "0" of 8 floats}: past
    // its storage, so the tensor is named in the error; with 16 floats it loads.
    const std::string pkl = "\x80\x02"s + "ccollections\nOrderedDict\n)R(X\x01\0\0\0"s + "w" +
                            "ctorch._utils\n_rebuild_tensor_v2\n((X\x07\0\0\0"s + "storage" +
                            "ctorch\nFloatStorage\nX\x01\0\0\0"s + "0" + "X\x03\0\0\0"s + "cpu" +
                            "K\x08tQK\0K\x04K\x04\x86K\x04K\x01\x86\x89NtRu."s;
    // The tensor has shape 4x4 and strides 4 and 1, so its last element is at 3 * 4 + 3 * 1 = 15
    // and it needs 16 floats. These 32 bytes hold 8.
    write_torch_zip(file, pkl, {{"0", std::string(32, '\0')}});
    auto set = pytorch_pickle::load_file(file);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().code, "tensor");
    EXPECT_EQ(set.error().tensor_name, "w");
    // A stride-0 view claiming a trillion elements of a 16-float storage.
    std::string expanded = pkl;
    const std::string shape = "K\x04K\x04\x86K\x04K\x01\x86"s;
    // The new shape is 0x100000 by 0x100000, about 1.1 trillion elements, with both strides 0.
    // Each element then lies at offset 0, inside the storage, so checking the last offset would
    // not catch it; the element count has to be checked as well.
    expanded.replace(expanded.find(shape), shape.size(),
                     "J\0\0\x10\0J\0\0\x10\0\x86K\0K\0\x86"s);
    write_torch_zip(file, expanded, {{"0", std::string(64, '\0')}});
    set = pytorch_pickle::load_file(file);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().code, "tensor");
    // The unchanged pickle loads with 64 bytes, which are 16 floats, so the two failures above
    // come from the sizes and not from the pickle itself.
    write_torch_zip(file, pkl, {{"0", std::string(64, '\0')}});
    set = pytorch_pickle::load_file(file);
    ASSERT_TRUE(set) << set.error().message;
    ASSERT_NE(set->find("w"), nullptr);
    EXPECT_EQ(set->find("w")->shape, (std::vector<size_t>{4, 4}));
}

// --- Bad input never crashes ----------------------------------------------------

TEST(ModelInputFuzzTest, RandomBytesNeverCrashTheReaders) {
    std::mt19937 rng(7);
    // Overwrites up to flips random bytes, then in one case of four cuts the string to a random
    // length from 0 to its full size. The empty check keeps the modulo from dividing by zero.
    auto mutate = [&](std::string s, int flips) {
        for (int i = 0; i < flips && !s.empty(); ++i) {
            s[rng() % s.size()] = static_cast<char>(rng());
        }
        if (rng() % 4 == 0) s.resize(rng() % (s.size() + 1));
        return s;
    };
    const std::string tok_json = test::read_file(kFixture / "tokenizer.json");
    auto tok = tokenizer::Tokenizer::from_json(tok_json);
    ASSERT_TRUE(tok);
    for (int i = 0; i < 300; ++i) {
        // Up to 63 random bytes are mostly not valid UTF-8. They go in raw first and then
        // converted, so the tokenizer meets both broken and well-formed text.
        std::string raw(rng() % 64, '\0');
        for (char& c : raw) c = static_cast<char>(rng());
        (void)tok->encode(raw);
        (void)tok->encode(qvz::text::to_utf8_lossy(raw));
        (void)tokenizer::Tokenizer::from_json(mutate(tok_json, 3));
    }
    const std::string weights = test::read_file(kFixture / "model.safetensors");
    // A mutated head may come back shorter, which also moves the tensor data behind it away from
    // the offsets the header gives.
    const std::string head = weights.substr(0, 16384);
    for (int i = 0; i < 300; ++i) {
        // Damage only the header region, where the lengths and offsets live.
        std::string bytes = mutate(head, 2) + weights.substr(head.size());
        if (rng() % 3 == 0) bytes.resize(rng() % bytes.size());
        (void)safetensors::load_bytes(bytes);
    }
    test::TempDir tmp;
    // Takes the pickle out of the fixture's archive so that it can be damaged by itself. Damage to
    // the zip file would mostly be stopped by the zip reader and not reach the pickle reader.
    const std::string pkl = [&] {
        zip_t* z = zip_open((kFixture / "pytorch_model.bin").c_str(), ZIP_RDONLY, nullptr);
        zip_stat_t st;
        zip_stat(z, "pytorch_model/data.pkl", 0, &st);
        std::string out(st.size, '\0');
        zip_file_t* f = zip_fopen(z, "pytorch_model/data.pkl", 0);
        zip_fread(f, out.data(), st.size);
        zip_fclose(f);
        // The archive was opened for reading, so it is closed without writing anything back.
        zip_discard(z);
        return out;
    }();
    ASSERT_FALSE(pkl.empty());
    for (int i = 0; i < 200; ++i) {
        // The damaged pickle is packed into a well-formed archive without storages, so a pickle
        // that still parses also tests tensors whose data is absent.
        write_torch_zip(tmp / "m.bin", mutate(pkl, 2));
        (void)pytorch_pickle::load_file(tmp / "m.bin");
    }
}

}  // namespace
}  // namespace qvz::bert_sentence_model
