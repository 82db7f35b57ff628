// Sentence-model runtime on the CPU: a MiniLM-sized random BERT (6 layers,
// hidden 384, 12 heads, intermediate 1536) embedding 64 short sentences and
// 8 texts of 512 tokens, on one thread (one padded forward pass) and on all
// hardware threads (the chunked parallel encoder).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../tests/support/bert_model_writer.hpp"
#include "engine/bert_sentence_model.hpp"
#include "engine/luoshu_encoder_ml.hpp"
#include "engine/safetensors.hpp"

namespace {

namespace fs = std::filesystem;
using qvz::bert_sentence_model::BertSentenceModel;

struct Fixture {
    fs::path dir;
    std::unique_ptr<BertSentenceModel> model;
    std::vector<std::string> short_texts;
    std::vector<std::string> long_texts;

    Fixture() {
        dir = fs::temp_directory_path() / ("qvz-bench-minilm-" + std::to_string(std::random_device{}()));
        qvz::test::write_random_bert(dir, {.hidden = 384, .layers = 6, .heads = 12,
                                           .intermediate = 1536, .max_positions = 512, .seed = 3});
        auto tok = qvz::tokenizer::Tokenizer::from_file(dir / "tokenizer.json");
        auto config = qvz::bert::parse_config(qvz::test::read_text_file(dir / "config.json"));
        auto weights = qvz::safetensors::load_file(dir / "model.safetensors");
        if (!tok || !config || !weights) std::abort();
        auto network = qvz::bert::BertModel::build(
            *config, std::make_shared<const qvz::tensor_set::TensorSet>(std::move(*weights)));
        if (!network) std::abort();
        model = std::make_unique<BertSentenceModel>(
            qvz::sentence_model::SentenceModel::Config{384, qvz::sentence_model::Pooling::Mean, ""},
            std::move(*network), std::move(*tok));
        if (!qvz::luoshu_encoder_ml::build_archetypes(*model)) std::abort();

        std::mt19937 rng(5);
        const auto vocab = qvz::test::random_bert_vocab();
        const char* words[] = {"the", "memory", "agent", "code", "search", "recall", "store",
                               "data", "model", "test"};
        for (int i = 0; i < 64; ++i) {
            std::string s;
            for (int w = 0; w < 8 + i % 8; ++w) s += std::string(words[rng() % 10]) + " ";
            short_texts.push_back(s);
        }
        for (int i = 0; i < 8; ++i) {
            std::string s;
            // 510 single-letter tokens plus [CLS] and [SEP].
            for (int w = 0; w < 510; ++w) s += std::string(1, char('a' + rng() % 26)) + " ";
            long_texts.push_back(s);
        }
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void run_one_thread(benchmark::State& state, const std::vector<std::string>& texts) {
    for (auto _ : state) {
        auto out = fixture().model->embed_batch(texts);
        if (!out) state.SkipWithError("embed_batch failed");
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(texts.size()));
}

void run_all_threads(benchmark::State& state, const std::vector<std::string>& texts) {
    for (auto _ : state) {
        auto out = qvz::luoshu_encoder_ml::dual_encode_parallel(*fixture().model, texts);
        if (!out) state.SkipWithError("dual_encode_parallel failed");
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(texts.size()));
}

void BM_Short64_OneThread(benchmark::State& s) { run_one_thread(s, fixture().short_texts); }
void BM_Short64_AllThreads(benchmark::State& s) { run_all_threads(s, fixture().short_texts); }
void BM_Long8x512_OneThread(benchmark::State& s) { run_one_thread(s, fixture().long_texts); }
void BM_Long8x512_AllThreads(benchmark::State& s) { run_all_threads(s, fixture().long_texts); }

BENCHMARK(BM_Short64_OneThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Short64_AllThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Long8x512_OneThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Long8x512_AllThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
