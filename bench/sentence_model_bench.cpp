// Sentence-model runtime on the CPU: a MiniLM-sized random BERT (6 layers,
// hidden 384, 12 heads, intermediate 1536) embedding 64 short sentences and
// 8 texts of 512 tokens, on one thread (one padded forward pass) and on all
// hardware threads (the chunked parallel encoder).
//
// When PyTorch is importable, the same weights file and the token ids our
// tokenizer produced are handed to bench/torch_encoder_reference.py, which
// runs the very same padded batches (one batch, or the chunks and
// sub-batches of the parallel encoder) with the same thread count and
// prints its timings and the largest difference to our embeddings; a table
// of both times and their ratio closes the run. Without PyTorch (as in CI)
// only our side runs. The script is found through QVZ_BENCH_TORCH_SCRIPT
// (set by bench/run_model_bench.sh) or beside this source file.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/bert_model_writer.hpp"
#include "model/bert_sentence_model.hpp"
#include "engine/luoshu_encoder_ml.hpp"
#include "model/safetensors.hpp"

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

// ---------------------------------------------------------------------------
// The PyTorch side.

// Keeps the mean real time of every benchmark for the closing table.
class CapturingReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ms;
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
                ms[r.run_name.function_name] = r.GetAdjustedRealTime();
            }
        }
    }
};

struct Case {
    std::string name;  // the benchmark's name
    const std::vector<std::string>* texts;
    bool all_threads;
};

// The batches a case runs, as token-id lists: one padded batch on one
// thread; on all threads the parallel encoder's chunks of ceil(n / workers)
// texts, each in sub-batches of at most 32.
std::vector<std::vector<std::vector<uint32_t>>> batch_plan(const Case& c) {
    std::vector<std::vector<uint32_t>> ids;
    for (const std::string& t : *c.texts) {
        auto enc = fixture().model->prepare(t, qvz::sentence_model::kMaxTokens);
        if (!enc) std::abort();
        ids.push_back(enc->ids);
    }
    const size_t n = ids.size();
    std::vector<std::vector<std::vector<uint32_t>>> batches;
    if (!c.all_threads) {
        batches.push_back(ids);
        return batches;
    }
    const size_t workers = qvz::luoshu_encoder_ml::encode_worker_count(n);
    const size_t chunk = workers < 2 ? n : (n + workers - 1) / workers;
    for (size_t start = 0; start < n; start += chunk) {
        const size_t end = std::min(n, start + chunk);
        for (size_t sub = start; sub < end; sub += 32) {
            batches.emplace_back(ids.begin() + static_cast<std::ptrdiff_t>(sub),
                                 ids.begin() + static_cast<std::ptrdiff_t>(std::min(end, sub + 32)));
        }
    }
    return batches;
}

std::vector<float> our_embeddings(const Case& c) {
    std::vector<float> flat;
    if (c.all_threads) {
        auto out = qvz::luoshu_encoder_ml::dual_encode_parallel(*fixture().model, *c.texts);
        if (!out) std::abort();
        for (const auto& p : *out) flat.insert(flat.end(), p.second.begin(), p.second.end());
    } else {
        auto out = fixture().model->embed_batch(*c.texts);
        if (!out) std::abort();
        for (const auto& e : *out) flat.insert(flat.end(), e.begin(), e.end());
    }
    return flat;
}

fs::path torch_script() {
    if (const char* p = std::getenv("QVZ_BENCH_TORCH_SCRIPT"); p != nullptr && *p != '\0') return p;
    return fs::path(__FILE__).parent_path() / "torch_encoder_reference.py";
}

void compare_with_torch(const std::map<std::string, double>& ours) {
    const fs::path script = torch_script();
    std::error_code ec;
    if (!fs::exists(script, ec)) {
        fmt::print("\nPyTorch comparison skipped: {} not found\n", script.string());
        return;
    }
    Fixture& f = fixture();
    const std::vector<Case> all_cases = {{"BM_Short64_OneThread", &f.short_texts, false},
                                         {"BM_Short64_AllThreads", &f.short_texts, true},
                                         {"BM_Long8x512_OneThread", &f.long_texts, false},
                                         {"BM_Long8x512_AllThreads", &f.long_texts, true}};
    std::vector<Case> measured;
    for (const Case& c : all_cases) {
        if (ours.contains(c.name)) measured.push_back(c);
    }
    if (measured.empty()) return;
    const size_t all = std::max<size_t>(1, std::thread::hardware_concurrency());
    std::map<std::string, std::string> shapes;
    std::string plan = "{\"cases\":[";
    for (size_t i = 0; i < measured.size(); ++i) {
        const Case& c = measured[i];
        const auto batches = batch_plan(c);
        size_t tokens = 0, padded = 0;
        for (const auto& batch : batches) {
            size_t longest = 0;
            for (const auto& seq : batch) {
                tokens += seq.size();
                longest = std::max(longest, seq.size());
            }
            padded += batch.size() * longest;
        }
        shapes[c.name] = fmt::format("{} texts, {} tokens, {} batches, {} padded", c.texts->size(),
                                     tokens, batches.size(), padded);
        const size_t threads =
            c.all_threads ? std::min(all, qvz::luoshu_encoder_ml::encode_worker_count(c.texts->size()))
                          : 1;
        plan += fmt::format("{}{{\"name\":\"{}\",\"threads\":{},\"batches\":[", i ? "," : "", c.name,
                            threads);
        for (size_t b = 0; b < batches.size(); ++b) {
            plan += b ? ",[" : "[";
            for (size_t s = 0; s < batches[b].size(); ++s) {
                plan += fmt::format("{}[{}]", s ? "," : "", fmt::join(batches[b][s], ","));
            }
            plan += "]";
        }
        plan += "]}";
        const std::vector<float> emb = our_embeddings(c);
        std::ofstream out(f.dir / ("ours-" + c.name + ".f32"), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(emb.data()),
                  static_cast<std::streamsize>(emb.size() * sizeof(float)));
    }
    plan += "]}";
    qvz::test::write_text_file(f.dir / "plan.json", plan);

    const std::string cmd =
        fmt::format("/usr/bin/python3 '{}' '{}'", script.string(), f.dir.string());
    std::FILE* pipe = ::popen(cmd.c_str(), "r");
    if (pipe == nullptr) {
        fmt::print("\nPyTorch comparison skipped: cannot run python3\n");
        return;
    }
    struct TorchRun {
        double ms = 0;
        std::string diff, threads;
    };
    std::map<std::string, TorchRun> torch;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        char name[128], diff[64], threads[64] = "";
        double ms = 0;
        int runs = 0;
        if (std::sscanf(line, "TORCH %127s %lf %d %63s %63s", name, &ms, &runs, diff, threads) >= 4) {
            torch[name] = {ms, diff, threads};
        }
    }
    const int rc = ::pclose(pipe);
    if (torch.empty()) {
        fmt::print("\nPyTorch comparison skipped (python3 exit status {})\n",
                   WIFEXITED(rc) ? WEXITSTATUS(rc) : -1);
        return;
    }
    fmt::print("\n{:<26} {:>10} {:>10} {:>8} {:>12}  {}\n", "case (same batches)", "ours ms",
               "torch ms", "ratio", "max |diff|", "torch threads");
    for (const Case& c : measured) {
        const auto o = ours.find(c.name);
        const auto t = torch.find(c.name);
        if (o == ours.end() || t == torch.end()) continue;
        fmt::print("{:<26} {:>10.1f} {:>10.1f} {:>8.2f} {:>12}  {}\n", c.name.substr(3), o->second,
                   t->second.ms, o->second / t->second.ms, t->second.diff, t->second.threads);
        fmt::print("    {}\n", shapes[c.name]);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    CapturingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    compare_with_torch(reporter.ms);
    benchmark::Shutdown();
    return 0;
}
