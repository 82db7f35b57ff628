#pragma once
// The optional exploration log of `--exploration-log <path>`: one JSON line
// per experiment event (start-up configuration, remember, recall,
// regulation), for offline analysis; nothing reads it back. The file and
// its missing parent folders are created on the first entry; a failed
// write prints "[探索日志] 写入失败: …" and loses only that entry.
//
// Threading: `append_entry` may be called from several threads; one mutex
// keeps the lazy open single and every line whole.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/sync.hpp"
#include "store/memory_store.hpp"

namespace qvz::exploration_log {

// Every field optional; written in this order, absent ones left out.
struct Metrics {
    std::optional<uint64_t> latency_ms;
    std::optional<uint64_t> result_count;
    std::optional<float> confidence;
    std::optional<float> information_gain;
    std::optional<float> avg_deviation;
    std::optional<std::vector<float>> center_offset;
    std::optional<float> synthesis_ratio;
    std::optional<float> decay_factor_avg;
};

class ExplorationLogger final : public memory_store::ExplorationLog {
public:
    ExplorationLogger(std::filesystem::path path, std::string experiment_id);
    ~ExplorationLogger() override;
    ExplorationLogger(const ExplorationLogger&) = delete;
    ExplorationLogger& operator=(const ExplorationLogger&) = delete;

    void append_entry(std::string_view event_type, json::Value payload, std::optional<Metrics> metrics);

    void log_remember(std::string_view memory_type, uint8_t importance, const std::vector<std::string>& tags,
                      uint64_t latency_ms) override;
    void log_recall(std::string_view query, uint64_t top_k, uint64_t latency_ms, uint64_t result_count) override;
    void log_regulate(const json::Value& payload, uint64_t latency_ms, float avg_deviation,
                      float synthesis_ratio) override;

    // One line: timestamp, event_type, experiment_id, session_id when set,
    // payload, metrics when given (without the line feed).
    std::string entry_line(std::string_view event_type, json::Value payload, const std::optional<Metrics>& metrics,
                           uint64_t now_ms) const;

private:
    std::filesystem::path path_;
    std::string experiment_id_;
    std::optional<std::string> session_id_;
    sync::Mutex file_mutex_;
    int fd_ = -1;
};

// The start-up hook: an enabled logger at `path` with the two start
// entries, installed in the store (whose write side the caller holds).
bool open_exploration_log(memory_store::MemoryStore& store, const std::string& path, const std::string& experiment_id,
                          const json::Value& config_payload, const json::Value& started_payload);

}  // namespace qvz::exploration_log
