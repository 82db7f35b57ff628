#pragma once
// Re-classification of the whole store: every memory's Lo Shu vector,
// trigram class and depth re-derived with the current encoder, either as a
// resumable background job (one batch per hold of the write side, taken by
// non-waiting attempts every 200 ms) or synchronously under one hold.
//
// The job's state is one process-wide record behind a mutex plus a cancel
// flag; `reclassify_progress.json` in the data folder carries it across
// restarts. The job walks the store in (`created_at`, `id`) order and
// resumes after the key of the last memory it handled, so memories added or
// removed meanwhile are neither skipped nor done twice.
//
// Threading: the record's mutex is held only to copy or update fields,
// never together with the store lock.
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/datetime.hpp"
#include "base/json.hpp"
#include "http/server_state.hpp"

namespace qvz::reclassify_job {

enum class ReclassifyStatus : uint8_t { Idle, Running, Completed, Cancelled, Failed };
std::string_view as_str(ReclassifyStatus s);

using Distribution = std::array<uint64_t, 8>;

// Where the job stands in its order: the last memory it handled.
struct ResumeKey {
    datetime::DateTime created_at;
    std::string id;
    bool operator==(const ResumeKey&) const = default;
};

struct ReclassifyJobState {
    std::string task_id;
    ReclassifyStatus status = ReclassifyStatus::Idle;
    uint64_t total = 0;
    uint64_t processed = 0;
    uint64_t changed = 0;
    Distribution before{};
    Distribution after{};
    uint64_t started_ms = 0;
    uint64_t finished_ms = 0;
    std::optional<std::string> error;
    std::optional<ResumeKey> resume_after;
};

struct PersistedReclassifyProgress {
    std::string task_id;
    std::string status;
    uint64_t total = 0;
    uint64_t processed = 0;
    uint64_t changed = 0;
    Distribution before{};
    Distribution after{};
    uint64_t started_ms = 0;
    uint64_t updated_ms = 0;
    std::optional<ResumeKey> resume_after;  // the one member beyond the nine
};

ReclassifyJobState snapshot();
bool is_resumable(const ReclassifyJobState& s);
void request_cancel();
bool cancel_requested();

inline constexpr std::string_view kProgressFile = "reclassify_progress.json";

std::string progress_to_json(const ReclassifyJobState& s, uint64_t updated_ms);
std::optional<PersistedReclassifyProgress> progress_from_json(std::string_view text);
// The nine members as the progress route shows them.
json::Value persisted_json(const PersistedReclassifyProgress& p);
void save_progress(const std::filesystem::path& data_dir, const ReclassifyJobState& s);
std::optional<PersistedReclassifyProgress> load_progress(const std::optional<std::filesystem::path>& data_dir);

// Under the record's lock: refuses (returning the running job's id) when a
// job runs; otherwise makes the record a new running job.
struct StartArgs {
    std::string task_id;
    uint64_t total = 0;
    uint64_t processed = 0;
    Distribution distribution{};
    std::optional<ResumeKey> resume_after;
};
std::optional<std::string> begin_job(const StartArgs& args);
// Under the lock: raises the cancel flag when `task_id` still runs.
bool cancel_if_running(const std::string& task_id);

// Called with the length of each batch's hold of the write side (null: no
// call); set before a job starts. The benchmarks' measuring point.
using BatchHoldObserver = std::function<void(std::chrono::steady_clock::duration)>;
void set_batch_hold_observer(BatchHoldObserver observer);

// The background job; returns when it reached a final status.
void run_reclassify(std::optional<std::filesystem::path> data_dir, std::shared_ptr<server_state::StoreCell> store,
                    uint64_t batch_size, uint64_t limit);

struct ReclassifyReport {
    Distribution before{};
    Distribution after{};
    uint64_t scanned = 0;
    uint64_t processed = 0;
    uint64_t skipped = 0;
    uint64_t changed = 0;
    float entropy_before = 0.0f;
    float entropy_after = 0.0f;
};
// The first `limit` memories (0: all) in the store's own order under one
// hold of the write side; nullopt when the store cannot be read or written.
std::optional<ReclassifyReport> reclassify_all(server_state::StoreCell& store, uint64_t limit);
// The store's size and trigram distribution under the read side.
std::optional<std::pair<uint64_t, Distribution>> reclassify_count(server_state::StoreCell& store);

}  // namespace qvz::reclassify_job
