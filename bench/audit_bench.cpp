// The audit trail's costs: recording in memory on one core, sustained
// recording through the writer thread to disk, and loading plus verifying
// a 100k-event log at start-up. All in-process.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>

#include "audit/audit_trail.hpp"
#include "base/atomic_file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qvz::audit_trail;

// The random number in the folder name keeps two runs on one machine from sharing a log.
struct TempFolder {
    fs::path path;
    TempFolder() {
        std::random_device rd;
        path = fs::temp_directory_path() / ("qvz-audit-bench-" + std::to_string(rd()));
        fs::create_directories(path);
    }
    ~TempFolder() {
        // The error code overload is used so that a failed removal does not throw out of the
        // destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Start-up and shutdown lines of the trail go to a null stream.
struct QuietStderr {
    // Initialised before the constructor body runs, so it duplicates the real stderr while
    // descriptor 2 still refers to it.
    int saved = ::dup(2);
    QuietStderr() {
        // Text buffered before the switch still belongs to the real stderr.
        std::fflush(stderr);
        FILE* null = std::fopen("/dev/null", "w");
        ::dup2(::fileno(null), 2);
        // Closes only the extra descriptor; descriptor 2 is a duplicate and keeps /dev/null open.
        std::fclose(null);
    }
    ~QuietStderr() {
        // Flushed while descriptor 2 still points at /dev/null, or buffered trail lines would
        // appear on the restored stream.
        std::fflush(stderr);
        ::dup2(saved, 2);
        ::close(saved);
    }
};

void BM_RecordInMemory(benchmark::State& state) {
    // One trail serves all iterations and is given no file, so no log path is involved.
    AuditTrail trail;
    std::vector<std::string> ids{"7f1c0e1a-2b3c-4d5e-8f90-a1b2c3d4e5f6"};
    for (auto _ : state)
        trail.record(AuditEventType::RetrievalExecuted, "检索命中 1 条记忆", "recall", ids, {{"query", "部署步骤"}});
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordInMemory);

void BM_RecordThroughWriter(benchmark::State& state) {
    TempFolder dir;
    // Declared between folder and trail: destruction runs in reverse, so the trail ends while
    // stderr is still silent, and the folder goes last.
    QuietStderr quiet;
    AuditTrail trail;
    (void)trail.enable_persistence(dir.path / "audit.jsonl");
    std::vector<std::string> ids{"7f1c0e1a-2b3c-4d5e-8f90-a1b2c3d4e5f6"};
    for (auto _ : state)
        trail.record(AuditEventType::MemoryArchived, "归档 1 条过期记忆到冷存储", "归档记忆不再参与检索/列表/统计",
                     ids, {});
    // Sustained means on disk: the time includes draining the queue.
    trail.shutdown_writer(std::chrono::seconds(60));
    state.SetItemsProcessed(state.iterations());
}
// The fixed count hands the trail the same 200,000 events in each run, and the rate is taken from
// wall time rather than the calling thread's CPU time.
BENCHMARK(BM_RecordThroughWriter)->Iterations(200000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadAndVerify100k(benchmark::State& state) {
    TempFolder dir;
    std::string text;
    std::string prev;
    // Writes a valid hash chain by hand with the trail's own helpers. The first event has an empty
    // previous hash, and each later one carries the hash of the event before it.
    for (uint64_t i = 1; i <= 100000; ++i) {
        AuditEvent e;
        e.id = format_event_id(i);
        e.timestamp_ms = 1700000000000 + i;
        e.event_type = AuditEventType::RetrievalExecuted;
        e.description = "检索命中 3 条记忆";
        e.reason = "recall";
        e.affected_memory_ids = {"7f1c0e1a-2b3c-4d5e-8f90-a1b2c3d4e5f6", "0a1b2c3d-0000-4000-8000-000000000001"};
        e.metadata = {{"query", "部署步骤"}, {"path", "fast"}};
        e.previous_hash = prev;
        e.hash_format = std::string(kHashFormat);
        // Computed after the other fields are filled in, because the hash covers the event's
        // canonical text; it must be stored before the event is serialized.
        e.event_hash = hash_canonical(canonical_text(e, prev));
        prev = e.event_hash;
        text += serialize_audit_event(e);
        text += '\n';
    }
    (void)qvz::atomic_file::write_atomic(dir.path / "audit.jsonl", text);
    (void)qvz::atomic_file::write_atomic(dir.path / "audit.jsonl.seal", prev);
    // The log is built once, outside the timing. Each iteration needs a new trail so that the file
    // is loaded again; the shutdown at the end of the body is timed too.
    for (auto _ : state) {
        QuietStderr quiet;
        AuditTrail trail;
        auto r = trail.enable_persistence(dir.path / "audit.jsonl");
        // Keeps a figure from being reported for a log that failed to load, has a broken chain or
        // does not match its seal.
        if (!r || r->broken || !trail.seal_verified()) state.SkipWithError("log did not verify");
        benchmark::DoNotOptimize(trail.verify_chain());
        trail.shutdown_writer(std::chrono::seconds(5));
    }
}
BENCHMARK(BM_LoadAndVerify100k)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
