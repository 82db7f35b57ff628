/*
 * Appends experiment events to a file, one JSON object per line. The log_* methods shape their
 * arguments into a payload and metrics and pass them to append_entry, which opens the file when
 * needed, builds the line and writes it. The file mutex is held once for the open and again for
 * the write, but not while the line is formatted. Failures go to stderr and are not returned to
 * the caller.
 */
#include "regulation/exploration_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <system_error>

#include "base/datetime.hpp"
#include "platform/files.hpp"

namespace qvz::exploration_log {

namespace {

// JSON has no NaN or infinity. Null keeps the key in place, so a measured but non-finite value can
// be told from one that was not given.
json::Value f32_or_null(float f) { return std::isfinite(f) ? json::Value(static_cast<double>(f)) : json::Value(); }

json::Value metrics_json(const Metrics& m) {
    json::Value v = json::Value::object();
    if (m.latency_ms) v.append("latency_ms", *m.latency_ms);
    if (m.result_count) v.append("result_count", *m.result_count);
    if (m.confidence) v.append("confidence", f32_or_null(*m.confidence));
    if (m.information_gain) v.append("information_gain", f32_or_null(*m.information_gain));
    if (m.avg_deviation) v.append("avg_deviation", f32_or_null(*m.avg_deviation));
    if (m.center_offset) {
        json::Value a = json::Value::array();
        for (float f : *m.center_offset) a.push_back(f32_or_null(f));
        v.append("center_offset", std::move(a));
    }
    if (m.synthesis_ratio) v.append("synthesis_ratio", f32_or_null(*m.synthesis_ratio));
    if (m.decay_factor_avg) v.append("decay_factor_avg", f32_or_null(*m.decay_factor_avg));
    return v;
}

void report_failure(std::string_view what) {
    // Formatted first and written with one call, so that messages from several threads are less
    // likely to mix.
    std::string line = fmt::format("[探索日志] 写入失败: {}\n", what);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

ExplorationLogger::ExplorationLogger(std::filesystem::path path, std::string experiment_id)
    : path_(std::move(path)), experiment_id_(std::move(experiment_id)) {}

ExplorationLogger::~ExplorationLogger() {
    // The descriptor is still -1 when no entry ever opened the file.
    if (fd_ >= 0) ::close(fd_);
}

std::string ExplorationLogger::entry_line(std::string_view event_type, json::Value payload,
                                          const std::optional<Metrics>& metrics, uint64_t now_ms) const {
    json::Value v = json::Value::object();
    // Milliseconds become seconds with a fraction: 1500 is written as 1.5.
    v.append("timestamp", static_cast<double>(now_ms) / 1000.0);
    v.append("event_type", event_type);
    v.append("experiment_id", experiment_id_);
    if (session_id_) v.append("session_id", *session_id_);
    v.append("payload", std::move(payload));
    if (metrics) v.append("metrics", metrics_json(*metrics));
    return json::to_string(v);
}

void ExplorationLogger::append_entry(std::string_view event_type, json::Value payload, std::optional<Metrics> metrics) {
    {
        // This first hold covers only the check and the open. Once set, the descriptor stays the
        // same until destruction, so the second hold below can rely on it.
        auto g = sync::mutex_lock_or_recover(file_mutex_);
        if (fd_ < 0) {
            std::error_code ec;
            if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path(), ec);
            // A folder that already exists is no error here; only a real failure to create it ends
            // the entry.
            if (ec) {
                report_failure(ec.message());
                return;
            }
            // Append mode puts every write at the file's current end, mode 0600 lets only the
            // owner read a newly created log, and close-on-exec keeps the descriptor out of
            // programs started later.
            const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0) {
                report_failure(platform::os_error_text(platform::last_os_error()));
                return;
            }
            // Set only on success: after a failed open it stays -1, and the next entry tries
            // again.
            fd_ = fd;
        }
    }
    std::string line = entry_line(event_type, std::move(payload), metrics, datetime::now_unix_millis_u64());
    // Added before the write, so that the text and its line feed go out under one hold of the
    // mutex.
    line.push_back('\n');
    auto g = sync::mutex_lock_or_recover(file_mutex_);
    if (std::error_code ec = platform::write_all(fd_, line)) report_failure(platform::os_error_text(ec));
}

void ExplorationLogger::log_remember(std::string_view memory_type, uint8_t importance,
                                     const std::vector<std::string>& tags, uint64_t latency_ms) {
    json::Value payload = json::Value::object();
    payload.set("memory_type", memory_type);
    // Widened so that the value is stored as a number and not taken for a character.
    payload.set("importance", static_cast<unsigned>(importance));
    json::Value t = json::Value::array();
    for (const std::string& s : tags) t.push_back(s);
    payload.set("tags", std::move(t));
    append_entry("remember", std::move(payload), Metrics{.latency_ms = latency_ms});
}

void ExplorationLogger::log_recall(std::string_view query, uint64_t top_k, uint64_t latency_ms, uint64_t result_count) {
    json::Value payload = json::Value::object();
    payload.set("query", query);
    payload.set("top_k", top_k);
    append_entry("recall", std::move(payload), Metrics{.latency_ms = latency_ms, .result_count = result_count});
}

void ExplorationLogger::log_regulate(const json::Value& payload, uint64_t latency_ms, float avg_deviation,
                                     float synthesis_ratio) {
    Metrics m;
    m.latency_ms = latency_ms;
    m.avg_deviation = avg_deviation;
    m.synthesis_ratio = synthesis_ratio;
    // The payload is copied here, since append_entry consumes its argument and the caller keeps
    // its own.
    append_entry("regulate", payload, std::move(m));
}

bool open_exploration_log(memory_store::MemoryStore& store, const std::string& path, const std::string& experiment_id,
                          const json::Value& config_payload, const json::Value& started_payload) {
    auto logger = std::make_unique<ExplorationLogger>(path, experiment_id);
    // Both start entries are written before the logger is installed, so no remember or recall
    // entry of this logger can precede them, and the file work stays outside the slot's lock.
    logger->append_entry("experiment_config", config_payload, std::nullopt);
    logger->append_entry("sidecar_started", started_payload, std::nullopt);
    auto g = sync::rwlock_write_or_recover(store.exploration_log.lock);
    // Installed even when a start entry could not be written, since later entries try the open
    // again.
    store.exploration_log.value = std::move(logger);
    return true;
}

}  // namespace qvz::exploration_log
