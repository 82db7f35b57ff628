// Recall time against the size of the query and of the memories: a store of
// 200 ordinary notes plus one large memory of S bytes, recalled with a query
// of S bytes, for S = 10 KB, 80 KB, 160 KB, 500 KB and 2 MB. Time that grows
// with S (not S squared) is the aim: a 2 MB query holds the store lock for as
// long as the recall runs.
//
// Two kinds of text:
// - notes: developer notes in English and Chinese, with ticket numbers, so
//   the number of distinct terms grows with the size;
// - repeat: one long run of a single letter in the memory and a query of
//   runs of it, the worst case of overlapping matches.
//
// Each case runs one fused recall (fast, deep, semantic, fused, written back,
// folded) per iteration, in-process. QVZ_BENCH_MAX_KB=<n> leaves out the
// sizes above n KB (an old build may take minutes on the large ones).
// QVZ_BENCH_DIR chooses the folder of the stores (default: the temp folder).
//
// QVZ_BENCH_DUMP=<file> also writes, before the timed runs, the ranked ids,
// exact score bits and hit paths of the fast, deep and fused modes to
// <file>.<kind>.<size>: diffing the files of two builds shows whether a
// speed change altered any result.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/datetime.hpp"
#include "engine/luoshu_encoder_ml.hpp"
#include "recall/recall.hpp"
#include "recall/recall_entry.hpp"
#include "store/memory_store.hpp"
#include "store/memory_store_cache.hpp"
#include "store/persistence/json.hpp"

using namespace qvz;
namespace ms = qvz::memory_store;
namespace fs = std::filesystem;

namespace {

constexpr size_t kSmallNotes = 200;

const std::vector<std::string> kWords = {
    "auth",    "service", "billing", "api",     "payment", "gateway", "search",  "indexer", "cache",  "layer",
    "session", "store",   "retry",   "timeout", "deadlock", "load",   "deploy",  "docker",  "schema", "migration",
    "token",   "expired", "flaky",   "test",    "query",   "index",   "webhook", "kafka",   "redis",  "postgres",
    "fixed",   "race",    "in",      "the",     "after",   "because", "of",      "see",     "ticket", "review"};
const std::vector<std::string> kChinese = {"部署服务时接口超时", "数据库迁移导致锁表", "缓存失效后命中率下降",
                                           "用户偏好深色主题", "依赖冲突需要锁定版本", "接口返回错误"};

enum class Kind { Notes, Repeat };

// About `bytes` bytes of text, cut at a word boundary.
std::string text_of(Kind kind, size_t bytes, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string out;
    out.reserve(bytes + 64);
    if (kind == Kind::Repeat) {
        // The memory is one run; the query is runs of growing length.
        if (seed == 1) return std::string(bytes, 'a');
        for (size_t len = 3; out.size() < bytes; len = len * 2 > 4096 ? 3 : len * 2) {
            out.append(std::min(len, bytes - out.size()), 'a');
            out.push_back(' ');
        }
        return out;
    }
    while (out.size() < bytes) {
        switch (rng() % 6) {
            case 0:
                out += kChinese[rng() % kChinese.size()];
                out += "，";
                break;
            case 1:
                out += fmt::format("ticket-{} ", rng() % 200'000);
                break;
            default:
                out += kWords[rng() % kWords.size()];
                out += ' ';
        }
    }
    return out;
}

fs::path bench_root() {
    if (const char* d = std::getenv("QVZ_BENCH_DIR")) return d;
    return fs::temp_directory_path();
}

std::shared_ptr<ms::MemoryStore> make_store(Kind kind, size_t bytes) {
    const fs::path dir = bench_root() / fmt::format("qvz-bench-recall-size-{}-{}", static_cast<int>(kind), bytes);
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    auto encoder = luoshu_encoder_ml::LuoshuEncoderMl::statistical_only();
    std::vector<memory_types::Memory> list;
    const auto now = datetime::now_utc();
    auto add = [&](std::string id, std::string content) {
        memory_types::Memory m;
        m.id = std::move(id);
        m.content = std::move(content);
        m.importance = 5;
        m.created_at = m.updated_at = m.last_accessed = now;
        m.luoshu_vector = encoder->encode(m.content);
        list.push_back(std::move(m));
    };
    for (size_t i = 0; i < kSmallNotes; ++i) add(fmt::format("note-{:04}", i), text_of(Kind::Notes, 120, 100 + i));
    add("large", text_of(kind, bytes, 1));
    (void)persistence_json::write_file_atomic_locked(dir / "memories.json",
                                                     persistence_json::memories_to_json_array(list));
    auto p = persistence_json::open(dir);
    auto store = ms::open(std::move(*p));
    (void)ms::load_cached(store->cache, *store->persistence);
    return store;
}

ms::RecallRequest request_for(const std::string& q, ms::RecallMode mode) {
    ms::RecallRequest req;
    req.raw_query = q;
    req.mode = mode;
    req.top_k = 10;
    return req;
}

void dump_results(ms::MemoryStore& store, const ms::RecallBackends& backends, const std::string& q, Kind kind,
                  size_t bytes) {
    const char* path = std::getenv("QVZ_BENCH_DUMP");
    if (!path) return;
    std::FILE* f = std::fopen(fmt::format("{}.{}.{}", path, static_cast<int>(kind), bytes).c_str(), "w");
    if (!f) return;
    for (ms::RecallMode mode : {ms::RecallMode::Fast, ms::RecallMode::Deep, ms::RecallMode::Fused}) {
        auto r = ms::run_recall_request(store, backends, request_for(q, mode));
        std::string line = fmt::format("{}|", static_cast<int>(mode));
        if (r) {
            line += fmt::format("total={}", r->total);
            for (size_t i = 0; i < r->memories.size(); ++i)
                line += fmt::format(" {}:{:08x}", r->memories[i].id, std::bit_cast<uint32_t>(r->scores[i]));
            for (const auto& [id, label] : r->hit_paths) line += fmt::format(" {}={}", id, label);
        } else {
            line += "error";
        }
        line += '\n';
        std::fputs(line.c_str(), f);
    }
    std::fclose(f);
}

void BM_RecallBySize(benchmark::State& state) {
    const auto kind = static_cast<Kind>(state.range(0));
    const auto bytes = static_cast<size_t>(state.range(1)) * 1024;
    if (const char* cap = std::getenv("QVZ_BENCH_MAX_KB"); cap && bytes > std::strtoull(cap, nullptr, 10) * 1024) {
        state.SkipWithError("size above QVZ_BENCH_MAX_KB");
        for (auto _ : state) {
        }
        return;
    }
    auto store = make_store(kind, bytes);
    const auto backends = ms::make_recall_backends();
    const std::string q = text_of(kind, bytes, 2);
    dump_results(*store, backends, q, kind, bytes);
    for (auto _ : state) {
        auto r = ms::run_recall_request(*store, backends, request_for(q, ms::RecallMode::Fused));
        if (!r) state.SkipWithError("recall failed");
        benchmark::DoNotOptimize(r);
    }
    state.counters["KB"] = static_cast<double>(bytes / 1024);
}

}  // namespace

BENCHMARK(BM_RecallBySize)
    ->ArgsProduct({{static_cast<int>(Kind::Notes), static_cast<int>(Kind::Repeat)}, {10, 80, 160, 500, 2048}})
    ->ArgNames({"kind", "kb"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
