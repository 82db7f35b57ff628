// The sentence-model runtime on a MiniLM-shaped random BERT (6 layers,
// hidden 384, 12 heads, intermediate 1536), in the six cases compared with
// ONNX Runtime by bench/onnx/compare.py: 64 short texts (~12 tokens) in one
// batch, 8 texts of 512 tokens, and one text of 32 tokens, each on 1 and on
// 8 threads.
//
// Without arguments: a Google Benchmark of the six cases on a model it
// writes itself. As the comparison's driver:
//   model_runtime_bench --write-model DIR
//   model_runtime_bench --model DIR --case NAME --threads N [--seconds S]
//                       [--ids FILE] [--out FILE]
// times one case in this process after a warm-up and prints
// "KERNELS <product kernel> <OpenBLAS core>" and then
// "OURS <case> <threads> <median ms> <runs>"; --ids writes the token ids our
// tokenizer gave (JSON lists, for the other runtime) and --out the pooled
// embeddings (raw f32, row by row).
//
// On 1 thread a batch is one `embed_batch` pass and the single text one
// `embed`; on N threads batches go through the chunked parallel encoder
// (one pass per worker) and the single text is one `embed` that may split
// its products across the compute pool. QVZ_ENCODE_WORKERS is set to N.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "../tests/support/bert_model_writer.hpp"
#include "model/bert_sentence_model.hpp"
#include "model/packed_matmul.hpp"
#include "engine/luoshu_encoder_ml.hpp"
#include "model/safetensors.hpp"

// OpenBLAS's own name of the kernels it picked (weak: a build without it).
extern "C" __attribute__((weak)) char* openblas_get_corename();

namespace {

namespace fs = std::filesystem;
using qvz::bert_sentence_model::BertSentenceModel;
using qvz::sentence_model::Embedding;

constexpr const char* kCases[] = {"short64", "long8x512", "single32"};

void write_model(const fs::path& dir) {
    qvz::test::write_random_bert(dir, {.hidden = 384, .layers = 6, .heads = 12,
                                       .intermediate = 1536, .max_positions = 512, .seed = 3});
}

std::unique_ptr<BertSentenceModel> load(const fs::path& dir) {
    auto tok = qvz::tokenizer::Tokenizer::from_file(dir / "tokenizer.json");
    auto config = qvz::bert::parse_config(qvz::test::read_text_file(dir / "config.json"));
    auto weights = qvz::safetensors::load_file(dir / "model.safetensors");
    if (!tok || !config || !weights) return nullptr;
    auto network = qvz::bert::BertModel::build(
        *config, std::make_shared<const qvz::tensor_set::TensorSet>(std::move(*weights)));
    if (!network) return nullptr;
    auto model = std::make_unique<BertSentenceModel>(
        qvz::sentence_model::SentenceModel::Config{config->hidden_size,
                                                   qvz::sentence_model::Pooling::Mean, ""},
        std::move(*network), std::move(*tok));
    if (!qvz::luoshu_encoder_ml::build_archetypes(*model)) return nullptr;
    return model;
}

std::vector<std::string> case_texts(std::string_view name) {
    std::mt19937 rng(5);
    const char* words[] = {"the", "memory", "agent", "code", "search",
                           "recall", "store", "data", "model", "test"};
    auto sentence = [&](int n) {
        std::string s;
        for (int w = 0; w < n; ++w) s += std::string(words[rng() % 10]) + " ";
        return s;
    };
    std::vector<std::string> out;
    if (name == "short64") {
        for (int i = 0; i < 64; ++i) out.push_back(sentence(7 + i % 8));  // 9..16 tokens
    } else if (name == "long8x512") {
        for (int i = 0; i < 8; ++i) {
            std::string s;
            // 510 single-letter tokens plus [CLS] and [SEP].
            for (int w = 0; w < 510; ++w) s += std::string(1, char('a' + rng() % 26)) + " ";
            out.push_back(s);
        }
    } else if (name == "single32") {
        out.push_back(sentence(30));
    }
    return out;
}

// One run of a case; false on a failed encoding.
bool run_case(const BertSentenceModel& model, std::string_view name,
              const std::vector<std::string>& texts, size_t threads,
              std::vector<Embedding>* out) {
    std::vector<Embedding> result;
    if (name == "single32") {
        auto e = model.embed(texts[0], qvz::sentence_model::kMaxTokens,
                             qvz::sentence_model::SingleTextUse::Encoding);
        if (!e) return false;
        result.push_back(std::move(*e));
    } else if (threads == 1) {
        auto e = model.embed_batch(texts);
        if (!e) return false;
        result = std::move(*e);
    } else {
        auto e = qvz::luoshu_encoder_ml::dual_encode_parallel(model, texts);
        if (!e) return false;
        for (auto& d : *e) result.push_back(std::move(d.second));
    }
    if (out) *out = std::move(result);
    benchmark::DoNotOptimize(result);
    return true;
}

int drive(int argc, char** argv) {
    fs::path model_dir, ids_file, out_file;
    std::string name;
    size_t threads = 1;
    double seconds = 2.0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view key = argv[i];
        const char* value = argv[i + 1];
        if (key == "--write-model") {
            write_model(value);
            return 0;
        }
        if (key == "--model") model_dir = value;
        if (key == "--case") name = value;
        if (key == "--threads") threads = std::max(1, std::atoi(value));
        if (key == "--seconds") seconds = std::atof(value);
        if (key == "--ids") ids_file = value;
        if (key == "--out") out_file = value;
    }
    setenv("QVZ_ENCODE_WORKERS", std::to_string(threads).c_str(), 1);
    auto model = load(model_dir);
    const std::vector<std::string> texts = case_texts(name);
    if (!model || texts.empty()) {
        fmt::print(stderr, "cannot load {} or unknown case {}\n", model_dir.string(), name);
        return 2;
    }
    if (!ids_file.empty()) {
        std::string json = "[";
        for (const std::string& t : texts) {
            auto enc = model->prepare(t, qvz::sentence_model::kMaxTokens);
            if (!enc) return 2;
            json += fmt::format("{}[{}]", json.size() > 1 ? "," : "", fmt::join(enc->ids, ","));
        }
        qvz::test::write_text_file(ids_file, json + "]");
    }
    std::vector<Embedding> first;
    if (!run_case(*model, name, texts, threads, &first)) return 2;
    if (!out_file.empty()) {
        std::ofstream f(out_file, std::ios::binary | std::ios::trunc);
        for (const Embedding& e : first) {
            f.write(reinterpret_cast<const char*>(e.data()),
                    static_cast<std::streamsize>(e.size() * sizeof(float)));
        }
    }
    for (int i = 0; i < 2; ++i) run_case(*model, name, texts, threads, nullptr);
    std::vector<double> ms;
    const auto start = std::chrono::steady_clock::now();
    while (ms.size() < 5 ||
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!run_case(*model, name, texts, threads, nullptr)) return 2;
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                         .count());
    }
    std::sort(ms.begin(), ms.end());
    constexpr const char* kKernels[] = {"blas", "avx2", "avx512"};
    fmt::print("KERNELS {} {}\n", kKernels[int(qvz::packed_matmul::best_kernel())],
               openblas_get_corename != nullptr ? openblas_get_corename() : "none");
    fmt::print("OURS {} {} {:.3f} {}\n", name, threads, ms[ms.size() / 2], ms.size());
    return 0;
}

struct SelfModel {
    fs::path dir = fs::temp_directory_path() /
                   ("qvz-bench-runtime-" + std::to_string(std::random_device{}()));
    std::unique_ptr<BertSentenceModel> model;
    SelfModel() {
        write_model(dir);
        model = load(dir);
        if (!model) std::abort();
    }
    ~SelfModel() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

void BM_Case(benchmark::State& state, const char* name) {
    static SelfModel self;
    const auto threads = static_cast<size_t>(state.range(0));
    setenv("QVZ_ENCODE_WORKERS", std::to_string(threads).c_str(), 1);
    const std::vector<std::string> texts = case_texts(name);
    for (auto _ : state) {
        if (!run_case(*self.model, name, texts, threads, nullptr)) state.SkipWithError("failed");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]).starts_with("--") &&
        !std::string_view(argv[1]).starts_with("--benchmark")) {
        return drive(argc, argv);
    }
    for (const char* name : kCases) {
        benchmark::RegisterBenchmark(fmt::format("BM_{}", name).c_str(), BM_Case, name)
            ->Arg(1)
            ->Arg(8)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
