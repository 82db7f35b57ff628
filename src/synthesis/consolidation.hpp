#pragma once
// The background consolidation cycle ("结晶"): one loop, started at start-up
// unless synthesis is disabled, that runs a cycle at once and then every
// five minutes. A cycle pulls surface memories from its source and stores
// them, then, only when memories were added since the last synthesis (the
// store's pending mark), runs one synthesis stage: the LLM synthesis when an
// LLM was configured at start-up (never in token mode), and the local Lo Shu
// synthesis when there is no LLM, the LLM step fails or makes nothing.
// Each cycle has a deadline of 120 s; the mark is set back unless the last
// synthesis step that ran completed.
//
// Threading: the loop runs on a thread of its own and cycles never overlap.
// The store is reached only through the server's store lock: the read side
// for the short steps on the mark and the snapshots, the write side for the
// writes; the long work (embedding, LLM requests, clustering) holds no store
// lock and runs on helper threads that the cycle waits for within its
// deadline.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/datetime.hpp"
#include "net/llm_translator.hpp"
#include "http/server_state.hpp"
#include "synthesis/consolidation_writeback.hpp"

namespace qvz::consolidation {

using consolidation_writeback::CancelFlag;
using memory_types::Memory;

struct ConsolidationConfig {
    uint64_t interval_secs = 300;
    uint64_t batch_size = 100;
    uint64_t min_cluster_size = 3;
    float similarity_baseline = 0.4f;
    uint8_t verbosity = 1;
    bool run_on_start = false;
    bool synthesis_enabled = true;
};

struct SurfaceMemory {
    std::string content;
    std::string memory_type;
    std::vector<std::string> tags;
    std::string source;
    std::optional<std::string> project;
    std::optional<std::string> session_id;
    std::optional<std::string> user_id;
    std::optional<datetime::DateTime> timestamp;
    uint8_t importance = 5;
};

class SurfaceSource {
public:
    virtual ~SurfaceSource() = default;
    virtual std::expected<std::vector<SurfaceMemory>, std::string> pull(const datetime::DateTime& since,
                                                                         uint64_t limit) = 0;
    virtual std::string name() const = 0;
};

// An in-memory list offered in order: records without a timestamp, or with
// one strictly after `since`.
class MemorySurfaceSource final : public SurfaceSource {
public:
    explicit MemorySurfaceSource(std::vector<SurfaceMemory> records = {}) : records_(std::move(records)) {}
    std::expected<std::vector<SurfaceMemory>, std::string> pull(const datetime::DateTime& since,
                                                                 uint64_t limit) override;
    std::string name() const override { return "api"; }

private:
    std::vector<SurfaceMemory> records_;
};

struct CycleReport {
    uint64_t pulled = 0;
    uint64_t written = 0;
    uint64_t synthesized = 0;
    uint64_t failed = 0;
    uint64_t elapsed_ms = 0;
};

struct ConsolidationPipeline {
    ConsolidationConfig config;
    std::optional<llm_translator::LlmApiSetting> llm;  // the start-up setting, OpenAI or Ollama
    std::shared_ptr<server_state::ServerState> state;
    uint64_t total_pulled = 0;
    uint64_t total_written = 0;
    uint64_t total_synthesized = 0;
    datetime::DateTime watermark = datetime::now_utc();
    // The whole cycle's limit; tests shorten it.
    std::chrono::milliseconds cycle_deadline{std::chrono::seconds(120)};
};

// Raised (to true) by the shutdown; the loop stops after the cycle it runs.
struct ShutdownSignal {
    void raise();
    bool raised() const;
    // Waits until raised or `until`; true when raised.
    bool wait_until(std::chrono::steady_clock::time_point until);

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool raised_ = false;
};

// One cycle; the report, or the error text of a failed cycle.
std::expected<CycleReport, std::string> run_cycle(ConsolidationPipeline& pipeline, SurfaceSource& source);
// The loop; returns once `shutdown` is raised.
void run_consolidation_loop(ConsolidationPipeline& pipeline, std::shared_ptr<SurfaceSource> source,
                            std::shared_ptr<ShutdownSignal> shutdown);

// The LLM step: the number of synthesised memories stored, or an error text.
std::expected<uint64_t, std::string> synthesize_cycle(ConsolidationPipeline& pipeline);
// The local step (blocking): snapshot, composition with recursive synthesis
// as its fallback, write-back; the number stored, or an error text.
std::expected<uint64_t, std::string> compute_synthesis_blocking(const std::shared_ptr<server_state::StoreCell>& store,
                                                                const CancelFlag& cancel, uint64_t min_cluster_size,
                                                                float similarity_threshold);

// QVZ_SYNTH_MAX_CANDIDATES (3..1000, default 300) and QVZ_LOCAL_CLUSTER_SIM
// (above 0, at most 1, default 0.75), read at each run.
uint64_t synth_max_candidates();
float local_cluster_sim();

// Cosine over the common length divided by the norms of the whole lists,
// limited to [-1, 1]; 0 when either list is empty or a norm is 0.
float cosine_similarity(const std::vector<float>& a, const std::vector<float>& b);

// Starts the loop on a thread of its own with the start-up LLM setting; the
// start-up hook. Returns true.
bool start_consolidation(std::shared_ptr<server_state::ServerState> state);
// Raises the running loop's shutdown signal and waits up to `wait` for its
// stop lines; nothing when no loop was started.
void stop_consolidation(std::chrono::milliseconds wait = std::chrono::seconds(1));

}  // namespace qvz::consolidation
