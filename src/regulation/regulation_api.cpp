/*
 * Answers the health, audit, trust and unfreeze requests as JSON and runs the periodic regulation
 * tick from a thread of its own. A handler that needs the store mostly goes through with_store,
 * which runs its work on the blocking pool under the store's read or write side; the data-location
 * handler makes two pool runs instead, one for the store and one for the disk. The reply bodies
 * take the store's inner locks themselves, so their callers hold only the outer one.
 * install_backups_dir has to run before a backup time can be reported, and start_regulation needs
 * a state whose store is already set.
 */
#include "regulation/regulation_api.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "base/blocking.hpp"
#include "base/datetime.hpp"
#include "base/env.hpp"
#include "base/sync.hpp"
#include "base/text.hpp"
#include "engine/dao_regulator.hpp"
#include "engine/health_report.hpp"
#include "net/http_client.hpp"
#include "http/message.hpp"
#include "http/server_state.hpp"
#include "platform/files.hpp"
#include "regulation/health_builder.hpp"
#include "regulation/regulation_cycle.hpp"
#include "regulation/regulation_hooks.hpp"

namespace qvz::regulation_api {

namespace fs = std::filesystem;
using health_report::num;
using memory_store::MemoryStore;
using server_state::ServerState;

namespace {

constexpr std::string_view kVersion = "0.11.1";
// One year, 525600 minutes. The bound also keeps the sleep arithmetic in range: a year is about
// 3.2e16 nanoseconds, far below the limit of a signed 64-bit count.
constexpr uint64_t kMaxMinutes = 365ull * 24 * 60;

// Held in a function-local static, so it exists at first use whatever the order of start-up. No
// lock guards it: set it before requests that read it are served.
std::function<fs::path()>& backups_resolver() {
    static std::function<fs::path()> f;
    return f;
}

void err(const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
}

// A path is a string of bytes and need not be valid UTF-8; the lossy conversion makes it fit for a
// JSON string, at the price of replaced characters.
std::string path_text(const fs::path& p) { return text::to_utf8_lossy(p.native()); }

// Takes the heartbeat's own lock, so a caller must not hold that lock for writing. The four values
// are copied under one hold and therefore belong to the same run.
json::Value heartbeat_json(MemoryStore& store) {
    auto g = sync::rwlock_read_or_recover(store.regulator_heartbeat.lock);
    const auto& hb = store.regulator_heartbeat.value;
    json::Value v = json::Value::object();
    v.set("last_run_ms", hb.last_run_ms);
    v.set("last_action", hb.last_action);
    v.set("run_count", hb.run_count);
    v.set("last_reason", hb.last_reason ? json::Value(*hb.last_reason) : json::Value());
    return v;
}

json::Value strings(const std::vector<std::string>& list) {
    json::Value a = json::Value::array();
    for (const std::string& s : list) a.push_back(s);
    return a;
}

using StoreWork = std::function<http::Response(MemoryStore&)>;

// Runs `work` on the blocking pool under the store's read or write side;
// a task that ends abnormally is answered 500 with `failed_code`.
boost::asio::awaitable<http::Response> with_store(std::shared_ptr<ServerState> st, std::string name, bool write,
                                                  std::string failed_code, StoreWork work) {
    // Checked before anything is queued, so the task below can follow these pointers without
    // testing them again.
    if (!st || !st->store || !st->store->store)
        co_return http::api_error(http::Status::internal_server_error, failed_code, "记忆库未初始化");
    // Named, not temporaries inside the co_await expression: g++ 12
    // destroys such temporaries twice.
    auto task = [st, write, work = std::move(work)]() {
        // The guard is alive until work has returned, so the whole response is built under the
        // lock. Work must therefore not ask for the store's outer lock itself, and slow work on
        // the write side holds up every other user of the store.
        if (write) {
            sync::WriteGuard g = sync::write(st->store->lock);
            return work(*st->store->store);
        }
        sync::ReadGuard g = sync::read(st->store->lock);
        return work(*st->store->store);
    };
    // The task holds its own reference to the server state, which therefore lives at least as long
    // as the task does.
    auto r = co_await blocking::run(*st->blocking_pool, name, std::move(task));
    if (!r)
        co_return http::api_error(http::Status::internal_server_error, failed_code,
                                  fmt::format("{}任务异常终止: {}", name, r.error().message));
    co_return std::move(*r);
}

http::Response ok(const json::Value& v) { return http::json_response(http::Status::ok, v); }

// The ratios and health figures pass through num, while counters and texts are stored as they are;
// a new floating-point field belongs with the former.
json::Value catastrophic_json(const dao_regulator::CatastrophicEvent& e) {
    json::Value v = json::Value::object();
    v.set("timestamp_ms", e.timestamp_ms);
    v.set("health_before", num(e.health_before));
    v.set("health_after", num(e.health_after));
    v.set("drop_magnitude", num(e.drop_magnitude));
    v.set("last_action_before_crash", e.last_action_before_crash);
    v.set("last_action_reason", e.last_action_reason);
    v.set("coupling_before", num(e.coupling_before));
    v.set("consecutive_same_direction_before", e.consecutive_same_direction_before);
    v.set("drift_detected_before", e.drift_detected_before);
    v.set("severity", e.severity);
    v.set("diagnosis", e.diagnosis);
    return v;
}

json::Value coupling_trend_json(const dao_regulator::CouplingTrend& t) {
    json::Value v = json::Value::object();
    v.set("total_coupling_events", t.total_coupling_events);
    v.set("cascade_count", t.cascade_count);
    v.set("cascade_ratio", num(t.cascade_ratio));
    v.set("all_avg_strength", num(t.all_avg_strength));
    v.set("recent_avg_strength", num(t.recent_avg_strength));
    v.set("is_worsening", t.is_worsening);
    v.set("deviation_anomaly_count", t.deviation_anomaly_count);
    v.set("bagua_anomaly_count", t.bagua_anomaly_count);
    v.set("dao_anomaly_count", t.dao_anomaly_count);
    v.set("synthesis_anomaly_count", t.synthesis_anomaly_count);
    v.set("recent_hour_density", t.recent_hour_density);
    return v;
}

json::Value gc_candidate_json(const regulation_state::GcCandidate& c) {
    json::Value v = json::Value::object();
    v.set("memory_id", c.memory_id);
    v.set("garbage_score", num(c.garbage_score));
    v.set("quality_score", num(c.quality_score));
    // A value that is not finite has no JSON number and becomes null, so readers of the candidate
    // list have to expect null here.
    v.set("days_since_access", std::isfinite(c.days_since_access) ? json::Value(c.days_since_access) : json::Value());
    v.set("reference_count", c.reference_count);
    v.set("is_synthesis", c.is_synthesis);
    v.set("is_low_quality", c.is_low_quality);
    v.set("negative_feedback_count", c.negative_feedback_count);
    v.set("marked_at_ms", c.marked_at_ms);
    v.set("status", c.status);
    return v;
}

json::Value audit_event_json(const memory_store::AuditEventRecord& e) {
    json::Value v = json::Value::object();
    v.set("affected_memory_ids", strings(e.affected_memory_ids));
    v.set("description", e.description);
    // An absent hash leaves its key out instead of writing an empty string; the same goes for the
    // hash format and the previous hash below. Readers should test for the key.
    if (!e.event_hash.empty()) v.set("event_hash", e.event_hash);
    v.set("event_type", e.event_type);
    if (!e.hash_format.empty()) v.set("hash_format", e.hash_format);
    v.set("id", e.id);
    json::Value meta = json::Value::object();
    for (const auto& [k, val] : e.metadata) meta.set(k, val);
    v.set("metadata", std::move(meta));
    if (!e.previous_hash.empty()) v.set("previous_hash", e.previous_hash);
    v.set("reason", e.reason);
    v.set("timestamp_ms", e.timestamp_ms);
    return v;
}

// Orders the counts for the printed report. The map supplies its entries in name order and the
// sort is stable, so equal counts stay in name order: a=1, b=3, c=3 becomes b, c, a.
std::vector<std::pair<std::string, uint64_t>> by_count_desc(const std::map<std::string, uint64_t>& m) {
    std::vector<std::pair<std::string, uint64_t>> out(m.begin(), m.end());
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return out;
}

std::string_view summary_of(const std::optional<health_report::HealthReport>& h) {
    if (!h) return "系统正在初始化中";
    // Without a default label the compiler can point out a mode that was added but not handled;
    // the return after the switch covers a value outside the enumeration.
    switch (h->system_mode) {
        case health_report::SystemMode::Healthy: return "系统运行健康";
        case health_report::SystemMode::Degraded: return "编码器已降级，语义能力降低";
        case health_report::SystemMode::Misaligned: return "记忆几何结构偏离，建议重编码";
        case health_report::SystemMode::Oscillating: return "系统参数正在自我调整中";
        case health_report::SystemMode::Drifting: return "检测到参数持续漂移，建议检查";
        case health_report::SystemMode::Frozen: return "调节器已冻结，需要手动干预";
        case health_report::SystemMode::Overloaded: return "记忆库接近容量上限";
    }
    return "系统运行健康";
}

// Some reply keys differ from the field names, such as with_event_count for with_event, so
// renaming a field must not change the key that clients read.
json::Value stats_json(const memory_store::MemoryStats& s) {
    json::Value v = json::Value::object();
    v.set("total_memories", s.total_memories);
    json::Value bt = json::Value::object();
    for (const auto& [k, n] : s.by_type) bt.set(k, n);
    v.set("by_type", std::move(bt));
    json::Value bp = json::Value::object();
    for (const auto& [k, n] : s.by_project) bp.set(k, n);
    v.set("by_project", std::move(bp));
    v.set("expired_count", s.expired_count);
    v.set("recent_added", s.recent_added);
    v.set("storage_size_bytes", s.storage_size_bytes);
    v.set("with_event_count", s.with_event);
    v.set("with_entity_count", s.with_entity);
    v.set("event_cluster_count", s.event_clusters);
    v.set("experience_count", s.experience);
    return v;
}

// --- handlers -------------------------------------------------------------

boost::asio::awaitable<http::Response> handle_dao_metrics(std::shared_ptr<ServerState> st) {
    // Not a coroutine itself: it hands back the awaitable of with_store, whose parameters are
    // taken by value and so outlive this call. The false asks for the read side.
    return with_store(st, "道同构度采集", false, "metrics_failed", [](MemoryStore& store) {
        auto m = memory_store::compute_dao_metrics(store);
        if (!m)
            return http::api_error(http::Status::internal_server_error, "metrics_failed",
                                   fmt::format("道同构度采集失败: {}", m.error().display()));
        return ok(dao_metrics_body(store, *m));
    });
}

boost::asio::awaitable<http::Response> handle_system(std::shared_ptr<ServerState> st) {
    // Read here because the work receives only the store. The null test is needed, as with_store
    // looks at the state only later.
    const bool dev = st && st->dev_mode;
    return with_store(st, "系统健康报告", false, "health_report_failed", [dev](MemoryStore& store) {
        // Every request to this route counts as a build for the hint escalation, although only the
        // store's read side is held.
        auto report = health_builder::build_health_report(store);
        if (!report)
            return http::api_error(http::Status::internal_server_error, "health_report_failed",
                                   fmt::format("系统健康报告生成失败: {}", report.error().display()));
        json::Value v = health_report::report_json(*report);
        v.set("lock_busy", false);
        v.set("degraded", report->system_mode == health_report::SystemMode::Degraded);
        v.set("version", kVersion);
        v.set("dev_mode", dev);
        // The report is one value of ordered maps: the sites in key order.
        json::Value stats = json::Value::object();
        // Kept in a named value because the loop walks a reference into it; iterating over the
        // members of a temporary would leave that reference dangling.
        const json::Value sites = memory_store::lock_stats_json();
        for (const auto& m : sites.get_object()) stats.set(m.key, m.value);
        v.set("lock_stats", std::move(stats));
        // Copied out in a short hold, so the regulator's lock is free again before the other parts
        // of the reply take theirs.
        bool synthesis = true;
        {
            auto g = sync::rwlock_read_or_recover(store.regulator.lock);
            synthesis = store.regulator.value.synthesis_enabled;
        }
        json::Value c = json::Value::object();
        c.set("status", synthesis ? "active" : "disabled");
        c.set("supported", true);
        v.set("consolidation", std::move(c));
        v.set("data_directory", path_text(store.persistence->data_dir));
        v.set("regulator_heartbeat", heartbeat_json(store));
        return ok(v);
    });
}

boost::asio::awaitable<http::Response> handle_detailed(std::shared_ptr<ServerState> st) {
    return with_store(st, "详细健康报告", false, "detailed_health_failed", [](MemoryStore& store) {
        auto report = health_builder::build_health_report(store);
        if (!report)
            return http::api_error(http::Status::internal_server_error, "detailed_health_failed",
                                   fmt::format("详细健康报告生成失败: {}", report.error().display()));
        // One instant serves both the coupling trend and the pending actions, so the two parts
        // judge age against the same clock reading.
        const uint64_t now = datetime::now_unix_millis_u64();
        json::Value v = json::Value::object();
        v.set("health", health_report::report_json(*report));
        json::Value events = json::Value::array();
        {
            auto g = sync::rwlock_read_or_recover(store.regulator.lock);
            v.set("coupling_trend", coupling_trend_json(dao_regulator::coupling_trend(store.regulator.value, now)));
        }
        {
            auto g = sync::rwlock_read_or_recover(store.regulator.lock);
            // The events are turned into JSON under the lock, because the loop refers directly to
            // the regulator's own list.
            for (const auto& e : store.regulator.value.catastrophic_events) events.push_back(catastrophic_json(e));
        }
        v.set("catastrophic_events", std::move(events));
        json::Value cands = json::Value::array();
        {
            auto g = sync::rwlock_read_or_recover(store.gc.lock);
            // The collector has a lock of its own; the candidates are copied into the reply before
            // it is released.
            for (const auto& c : store.gc.value.candidates) cands.push_back(gc_candidate_json(c));
        }
        v.set("gc_candidates", std::move(cands));
        v.set("pending_user_actions", strings(regulation_hooks::pending_user_actions(store, now)));
        return ok(v);
    });
}

boost::asio::awaitable<http::Response> handle_captains_log(std::shared_ptr<ServerState> st, bool admin_refused) {
    // Refused before the store is touched or a task is queued, so a refused caller costs no pool
    // thread and learns nothing about the store's state.
    if (admin_refused) co_return http::api_error(http::Status::forbidden, "admin_only", "船长日志仅限本地可信域");
    std::string name = "船长日志", code = "captains_log_failed";
    StoreWork work = [](MemoryStore& store) { return ok(captains_log_body(store)); };
    co_return co_await with_store(st, name, false, code, work);
}

boost::asio::awaitable<http::Response> handle_audit_trail(std::shared_ptr<ServerState> st, bool admin_refused,
                                                          std::map<std::string, std::string> query) {
    if (admin_refused) co_return http::api_error(http::Status::forbidden, "admin_only", "审计追踪仅限本地可信域");
    std::string name = "审计追踪", code = "audit_trail_failed";
    // The query moves into the work, so the map stays alive until the pool thread has parsed it.
    StoreWork work = [query = std::move(query)](MemoryStore& store) { return ok(audit_trail_body(store, query)); };
    co_return co_await with_store(st, name, false, code, work);
}

boost::asio::awaitable<http::Response> handle_data_location(std::shared_ptr<ServerState> st) {
    if (!st || !st->store || !st->store->store)
        co_return http::api_error(http::Status::internal_server_error, "data_location_failed", "记忆库未初始化");
    // Filled by the first pool run and used by the second; the handler itself does no disk work in
    // between.
    fs::path dir;
    std::optional<uint64_t> total;
    std::string name = "数据位置";
    // The total comes from the loaded store, so that a large memory file is
    // never parsed for an answer that the store already knows.
    auto read_store = [st]() {
        // The store's lock covers only the count and the path. The file is probed in a later task
        // without it, so a slow disk does not keep writers waiting.
        sync::ReadGuard g = sync::read(st->store->lock);
        // A failed count is passed on as absent, not as zero, and the probe then counts the
        // records in the file itself.
        auto count = memory_store::count_memories(*st->store->store);
        return std::pair{st->store->store->persistence->data_dir,
                         count ? std::optional<uint64_t>(*count) : std::nullopt};
    };
    auto dir_r = co_await blocking::run(*st->blocking_pool, name, std::move(read_store));
    if (dir_r) std::tie(dir, total) = *dir_r;
    const fs::path file = dir / "memories.json";
    std::optional<fs::path> backups;
    // Resolved anew for each request, so a resolver whose answer changes is followed. Without a
    // resolver the probe skips the backups and the time is null.
    if (backups_resolver()) backups = backups_resolver()();
    auto probe = [file, backups, total]() { return probe_memory_file(file, backups, total); };
    auto probed = co_await blocking::run(*st->blocking_pool, name, std::move(probe));
    // When the probe ends abnormally the reply is still sent, with the default values of an empty
    // result.
    const ProbeResult p = probed ? *probed : ProbeResult{};
    json::Value v = json::Value::object();
    v.set("data_directory", path_text(dir));
    v.set("file_exists", p.file_exists);
    v.set("file_size_bytes", p.size);
    v.set("file_size_human", file_size_human(p.size));
    v.set("is_local", true);
    v.set("last_backup_time", p.last_backup_secs ? json::Value(*p.last_backup_secs) : json::Value());
    v.set("memory_count", p.count);
    v.set("memory_file", path_text(file));
    v.set("network_required", false);
    v.set("storage_backend", "JSON 文件（本地存储）");
    co_return ok(v);
}

boost::asio::awaitable<http::Response> handle_network_audit() {
    // Requests named in the environment variable come first, those recorded by the HTTP client
    // follow. The total below is the length of this joined list, so duplicates count separately.
    std::vector<std::string> requests = split_network_requests(env::get("QVZ_NETWORK_REQUESTS"));
    for (std::string& r : http_client::recorded_requests()) requests.push_back(std::move(r));
    json::Value v = json::Value::object();
    v.set("network_policy", "本地优先 — 无网络也能正常工作");
    v.set("network_used_for", strings({"首次下载 ML 模型（可选，使用 --mode fast 跳过）", "LLM 查询翻译（可选，需配置 --llm-api）",
                                       "检查更新（仅在用户主动触发时）"}));
    v.set("no_analytics", true);
    v.set("no_telemetry", true);
    v.set("total_network_requests", static_cast<uint64_t>(requests.size()));
    v.set("requests", strings(requests));
    v.set("verification_note", "以下网络请求记录由系统运行时自动追踪，未经任何修改");
    co_return ok(v);
}

boost::asio::awaitable<http::Response> handle_audit_integrity(std::shared_ptr<ServerState> st) {
    return with_store(st, "审计完整性", false, "audit_integrity_failed",
                      [](MemoryStore& store) { return ok(audit_integrity_body(store)); });
}

boost::asio::awaitable<http::Response> handle_unfreeze(std::shared_ptr<ServerState> st, bool admin_refused) {
    if (admin_refused) co_return http::api_error(http::Status::forbidden, "admin_only", "调节器解冻仅限本地可信域");
    std::string name = "调节器解冻", code = "unfreeze_failed";
    StoreWork work = [](MemoryStore& store) {
        // Reports the state before and after the call. Unfreezing a regulator that was not frozen
        // is answered as a success with a different message, so the request can be repeated.
        const auto out = regulation_cycle::unfreeze(store);
        json::Value v = json::Value::object();
        v.set("ok", true);
        v.set("was_frozen", out.was_frozen);
        v.set("is_frozen", out.is_frozen);
        v.set("message", out.was_frozen ? "调节器已成功解冻，自动调节已恢复" : "调节器未处于冻结状态，无需解冻");
        return ok(v);
    };
    // The true asks for the store's write side, unlike the other handlers here, because this work
    // changes the regulator.
    co_return co_await with_store(st, name, true, code, work);
}

}  // namespace

// --- reply bodies ------------------------------------------------------------

json::Value dao_metrics_body(MemoryStore& store, const memory_store::DaoMetrics& m) {
    // Settled before the regulator's lock is taken; the same answer then picks the usable health
    // sample and the formula, so both refer to one encoder mode.
    const bool ml = health_builder::encoder_status(store).mode == "ml";
    float score = 0.0f;
    std::string_view source = "computed";
    {
        auto g = sync::rwlock_read_or_recover(store.regulator.lock);
        const auto& r = store.regulator.value;
        const uint64_t now = datetime::now_unix_millis_u64();
        // Doubling saturates instead of wrapping: an interval above half the 64-bit range would
        // otherwise come out as a small number and make every sample look stale.
        const uint64_t twice = r.regulation_interval_ms > UINT64_MAX / 2 ? UINT64_MAX : r.regulation_interval_ms * 2;
        // A sample may be two intervals old, but at least a minute: an interval of 20000 ms gives
        // 60000, one of 1800000 ms gives 3600000.
        const uint64_t max_age = std::max<uint64_t>(twice, 60000);
        bool fresh = false;
        if (!r.health_history.empty()) {
            const auto& h = r.health_history.back();
            // A sample stamped later than now, as after a clock change, gets age 0; the plain
            // unsigned difference would be enormous.
            const uint64_t age = now > h.timestamp_ms ? now - h.timestamp_ms : 0;
            // A recent sample made under the other encoder mode is rejected too, since its score
            // came from different conditions.
            fresh = h.ml_encoder == ml && age <= max_age;
            if (fresh) score = h.health;
        }
        // A fresh sample repeats the regulator's own figure. Otherwise the score is computed from
        // the metrics passed in and the current coupling score, still under the same lock, and the
        // source field tells clients which of the two they got.
        if (fresh)
            source = "regulator";
        else
            score = dao_regulator::health_score(m.dao_isomorphism_score, m.bagua_entropy, m.synthesis_ratio,
                                                m.avg_luoshu_deviation, r.coupling_score, ml);
    }
    // Clamped before scaling, so the figure stays between 0 and 100 and the status thresholds
    // below can be read as percentages.
    const float health = std::clamp(score, 0.0f, 1.0f) * 100.0f;
    json::Value d = json::Value::object();
    d.set("yin_yang_balance", num(m.dao_isomorphism_score * 100.0f));
    // The complement of the balance above: a score of 0.8 gives 80 and 20. The measured average
    // deviation is a separate figure, avg_luoshu_deviation.
    d.set("luoshu_deviation", num((1.0f - m.dao_isomorphism_score) * 100.0f));
    // An entropy of 3 counts as 100 percent, so 1.5 gives 50. The unscaled value is kept in the
    // raw part.
    d.set("bagua_balance", num(m.bagua_entropy / 3.0f * 100.0f));
    d.set("synthesis_ratio", num(m.synthesis_ratio * 100.0f));
    d.set("health_score", num(health));
    d.set("health_score_source", source);
    d.set("encoder_mode", ml ? "ml" : "statistical");
    d.set("structural_score_applicable", !ml);
    d.set("avg_luoshu_deviation", num(m.avg_luoshu_deviation));
    d.set("dao_isomorphism_score", num(m.dao_isomorphism_score));
    d.set("active_memories", m.active_memories);
    d.set("crystallized_memories", m.crystallized_memories);
    // The bounds belong to the upper class: 29.9 is critical, 30 is a warning, 49.9 is still a
    // warning and 50 is healthy.
    d.set("status", health < 30.0f ? "critical" : health < 50.0f ? "warning" : "healthy");
    d.set("regulator_heartbeat", heartbeat_json(store));
    json::Value raw = json::Value::object();
    raw.set("bagua_entropy", num(m.bagua_entropy));
    raw.set("archived_memories", m.archived_memories);
    raw.set("encodings_total", m.encodings_total);
    raw.set("compositions_total", m.compositions_total);
    raw.set("recalls_total", m.recalls_total);
    raw.set("corrections_total", m.corrections_total);
    json::Value v = json::Value::object();
    v.set("ok", true);
    v.set("data", std::move(d));
    v.set("raw", std::move(raw));
    return v;
}

json::Value audit_trail_body(MemoryStore& store, const std::map<std::string, std::string>& query) {
    memory_store::AuditQuery q;
    // A missing parameter and one that is not a number both leave the field unset, so a mistyped
    // bound widens the result instead of failing the request.
    auto number = [&query](const char* key) -> std::optional<uint64_t> {
        auto it = query.find(key);
        return it == query.end() ? std::nullopt : parse_query_u64(it->second);
    };
    q.from_ms = number("from_ms");
    q.to_ms = number("to_ms");
    q.limit = number("limit");
    // Caps a given limit, so 5000 becomes 1000 and 20 stays 20. An absent limit stays absent and
    // is left to the query.
    if (q.limit) q.limit = std::min<uint64_t>(*q.limit, 1000);
    if (auto it = query.find("memory_id"); it != query.end()) q.memory_id = it->second;
    if (auto it = query.find("event_types"); it != query.end()) q.event_types = parse_event_types_param(it->second);
    // One hold spans the query, the counts and the total, so that all three describe the same
    // state of the trail.
    auto g = sync::rwlock_read_or_recover(store.audit.lock);
    std::vector<memory_store::AuditEventRecord> events;
    std::map<std::string, uint64_t> counts;
    uint64_t total_all = 0;
    // Without an installed trail the reply keeps its shape, with empty lists and zeros.
    if (store.audit.value) {
        events = store.audit.value->query(q);
        counts = store.audit.value->count_by_event_type();
        total_all = store.audit.value->total_events();
    }
    json::Value list = json::Value::array();
    for (const auto& e : events) list.push_back(audit_event_json(e));
    json::Value stats = json::Value::object();
    for (const auto& [k, n] : counts) stats.set(k, n);
    json::Value v = json::Value::object();
    v.set("events", std::move(list));
    // Counts the events in this reply, while total_all counts the trail: 20 matches out of 5000
    // events give 20 and 5000.
    v.set("total", static_cast<uint64_t>(events.size()));
    v.set("total_all", total_all);
    v.set("type_statistics", std::move(stats));
    return v;
}

json::Value audit_integrity_body(MemoryStore& store) {
    // Held to the end of the function, because trail is a reference into the store and is asked
    // again while the reply is being built.
    auto g = sync::rwlock_read_or_recover(store.audit.lock);
    // Answers in place of a trail that is not installed, so the code below needs no null tests. It
    // is declared before the reference that may bind to it and so outlives it.
    memory_store::AuditOps fallback;
    const memory_store::AuditOps& trail = store.audit.value ? *store.audit.value : fallback;
    // Both verifications run afresh for each request and under the audit lock, so their cost falls
    // on whoever waits to write to the trail.
    const auto chain = trail.verify_chain();
    const bool anchors_ok = trail.verify_anchor_chain();
    const auto last = trail.last_anchor_at();
    json::Value v = json::Value::object();
    v.set("anchor_chain_status", anchors_ok ? "完整 — 锚点链未被篡改" : "警告 — 检测到锚点链异常");
    v.set("anchor_chain_valid", anchors_ok);
    v.set("anchor_count", trail.anchor_count());
    v.set("hash_chain_details", chain.message);
    // The hash has public keys: it shows edits of the lines that remain and
    // (with the seal's record) lines missing at the head, not a log rewritten
    // or cut at its end with a recomputed seal. The texts claim no more.
    v.set("hash_chain_status", chain.valid ? "完整 — 未发现断链、改动或缺行" : "警告 — 检测到哈希链断裂");
    v.set("hash_chain_valid", chain.valid);
    v.set("last_anchor_at", last ? json::Value(*last) : json::Value());
    // True only when both checks pass; a broken anchor chain alone turns it false even if the hash
    // chain is valid.
    v.set("tamper_proof", chain.valid && anchors_ok);
    v.set("total_events", trail.total_events());
    v.set("verification_note",
          "每次启动时及每次查询时验证哈希链：可发现保留事件的改动、断链，以及与封印记录不符的截头、缺行或清空；"
          "哈希不带密钥，整体重写或截去末尾并重算封印的日志无法由此发现");
    return v;
}

json::Value captains_log_body(MemoryStore& store) {
    // Each source is collected on its own and may fail on its own. A failed one becomes a
    // placeholder line in the text and null in the raw part, and the log is still delivered.
    // Building the health part also counts towards the hint escalation.
    std::optional<health_report::HealthReport> health;
    if (auto h = health_builder::build_health_report(store)) health = std::move(*h);
    std::optional<memory_store::DaoMetrics> dao;
    if (auto d = memory_store::compute_dao_metrics(store)) dao = *d;
    std::optional<memory_store::MemoryStats> stats;
    if (auto s = memory_store::get_stats(store)) stats = std::move(*s);
    std::map<std::string, uint64_t> types;
    {
        // The counts are copied in a short hold, so the long formatting below runs without the
        // audit lock.
        auto g = sync::rwlock_read_or_recover(store.audit.lock);
        if (store.audit.value) types = store.audit.value->count_by_event_type();
    }

    const std::string banner = text::repeat("═", 43);
    auto header = [](std::string_view title) { return fmt::format("━━━ {} ━━━\n", title); };
    std::string t;
    t += banner + "\n  Kestrix Recall 船长日志\n" + banner + "\n\n";
    t += "项目范围: 当前服务绑定的项目\n";
    t += fmt::format("生成时间: {}\n\n", datetime::format_utc(datetime::now_utc(), "%Y-%m-%d %H:%M:%S"));
    t += header("记忆统计");
    // A placeholder stands only for a failed read: a store that was read and is empty prints its
    // zero counts.
    if (stats) {
        t += fmt::format("  记忆总数: {} 条\n", stats->total_memories);
        t += fmt::format("  已过期: {} 条\n", stats->expired_count);
        t += "  类型分布:\n";
        for (const auto& [name, n] : by_count_desc(stats->by_type)) t += fmt::format("    - {}: {} 条\n", name, n);
    } else {
        t += "  （暂无记忆数据）\n";
    }
    t += "\n" + header("道同构度");
    if (dao) {
        // The score is a fraction and is printed as a percentage with one decimal, so 0.8254
        // appears as 82.5%. The entropy below is not a fraction of 1 and is printed unscaled.
        t += fmt::format("  道同构度: {:.1f}%\n", dao->dao_isomorphism_score * 100.0f);
        t += fmt::format("  八卦分布熵: {:.3f}\n", dao->bagua_entropy);
        t += fmt::format("  合成比率: {:.1f}%\n", dao->synthesis_ratio * 100.0f);
        t += fmt::format("  活跃记忆: {} 条\n", dao->active_memories);
        t += fmt::format("  结晶记忆: {} 条\n", dao->crystallized_memories);
    } else {
        t += "  （暂无道同构度数据）\n";
    }
    t += "\n" + header("系统健康");
    if (health) {
        t += fmt::format("  运行模式: {}\n", health_report::mode_name(health->system_mode));
        t += fmt::format("  状态描述: {}\n", health->system_mode_description);
        if (!health->action_hints.empty()) {
            t += "  行动建议:\n";
            for (const auto& h : health->action_hints)
                t += fmt::format("    [{}] {} — {}\n", h.severity, h.message, h.suggested_action);
        }
        // Uses the metrics inside the health report, not those printed in the section above; the
        // two were taken one after the other, so the warning can differ slightly from the printed
        // figure.
        if (health->dao_metrics.dao_isomorphism_score < 0.5f) t += "  [警告] 道同构度偏低，建议检查编码器状态\n";
    } else {
        t += "  （暂无健康数据）\n";
    }
    uint64_t total = 0;
    // Summed from the copied counts instead of asking the trail again, so the total always matches
    // the distribution printed under it.
    for (const auto& [k, n] : types) total += n;
    t += "\n" + header("审计追踪");
    t += fmt::format("  审计事件总数: {} 条\n", total);
    t += "  事件类型分布:\n";
    for (const auto& [name, n] : by_count_desc(types)) t += fmt::format("    - {}: {} 条\n", name, n);
    t += "\n" + header("状态摘要");
    t += fmt::format("  {}\n", summary_of(health));
    t += "\n" + banner + "\n\n" + banner + "\n";

    // The same values as in the text but in structured form, so that clients need not parse the
    // report.
    json::Value raw = json::Value::object();
    raw.set("dao_snapshot", dao ? health_report::dao_metrics_json(*dao) : json::Value());
    raw.set("health", health ? health_report::report_json(*health) : json::Value());
    raw.set("stats", stats ? stats_json(*stats) : json::Value());
    json::Value v = json::Value::object();
    v.set("project_scope", "current_service_project");
    v.set("raw", std::move(raw));
    v.set("report", std::move(t));
    return v;
}

// --- pieces ------------------------------------------------------------------

std::string file_size_human(uint64_t s) {
    // The bounds are inclusive, so 1024 is still \"1024 B\" and 1048576 is \"1024.0 KB\". Above
    // them the value is divided: 1536 gives \"1.5 KB\" and 1572864 gives \"1.5 MB\".
    if (s <= 1024) return fmt::format("{} B", s);
    if (s <= 1048576) return fmt::format("{:.1f} KB", static_cast<double>(s) / 1024.0);
    return fmt::format("{:.1f} MB", static_cast<double>(s) / 1048576.0);
}

std::vector<std::string> split_network_requests(std::optional<std::string> value) {
    std::vector<std::string> out;
    // An empty value yields an empty list, not one empty entry. Invalid UTF-8 is dropped as a
    // whole, since the pieces end up in JSON strings.
    if (!value || value->empty() || !text::is_valid_utf8(*value)) return out;
    size_t start = 0;
    for (;;) {
        const size_t bar = value->find('|', start);
        // Empty pieces are kept: \"a||b\" gives a, an empty entry and b, and \"a|\" gives a and an
        // empty entry. The last piece runs to the end of the value.
        out.push_back(value->substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    return out;
}

// Turns a comma-separated parameter into known event names. Unknown and empty pieces are dropped
// without a message, so \" memory_purged , foo\" gives only memory_purged, and a list of unknown
// names gives an empty result.
std::vector<std::string> parse_event_types_param(std::string_view text_value) {
    // A new event type has to be added here before it can be used as a filter.
    static constexpr std::string_view kNames[] = {
        "synthesis_created",   "memory_deleted",       "memory_isolated",          "memory_archived",
        "memory_unarchived",   "memory_purged",        "decay_rate_changed",       "synthesis_threshold_changed",
        "retrieval_weights_adjusted", "reencoding_suggested", "gc_cleanup",        "regulation_applied",
        "feedback_processed",  "comprehensive_rebalance", "catastrophic_event",    "chronic_degradation",
        "regulator_frozen",    "regulator_unfrozen",   "retrieval_executed",       "association_confirmed"};
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t comma = text_value.find(',', start);
        const std::string_view piece =
            text::trim(text_value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        // An alias that is translated before the table is searched. Duplicates are not removed, so
        // giving both the alias and synthesis_created lists that name twice.
        if (piece == "consolidation_completed") {
            out.emplace_back("synthesis_created");
        } else {
            for (std::string_view n : kNames)
                if (piece == n) {
                    out.emplace_back(n);
                    break;
                }
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

std::optional<uint64_t> parse_query_u64(std::string_view s) {
    // One leading plus is accepted, so \"+5\" is 5, while \"+\" and \"++5\" are rejected. Minus
    // signs, blanks and fractions fail in the digit loop.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        // Tested before the multiplication, because unsigned overflow would wrap unnoticed. With v
        // at 1844674407370955161 a next digit 5 still passes and gives the largest 64-bit value,
        // while a 6 is rejected.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

namespace {

// What tells one version of the memory file from another without reading
// it: every rewrite (a new file renamed onto the path) changes its
// modification time, to the nanosecond, or its size.
struct FileVersion {
    // Part of the comparison, so a remembered count for one path is not returned for another file
    // of equal size and time.
    fs::path path;
    uintmax_t size = 0;
    fs::file_time_type modified;
    bool operator==(const FileVersion&) const = default;
};

// If either the size or the time cannot be read there is no version at all, and the caller then
// neither uses nor updates its remembered count.
std::optional<FileVersion> version_of(const fs::path& file) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(file, ec);
    if (ec) return std::nullopt;
    const fs::file_time_type modified = fs::last_write_time(file, ec);
    if (ec) return std::nullopt;
    return FileVersion{file, size, modified};
}

// Accepts a top-level array or an object whose \"memories\" member is an array. A file that cannot
// be read or parsed, or has another shape, counts as 0.
uint64_t count_records(const fs::path& file) {
    auto text = platform::read_file(file);
    if (!text) return 0;
    auto v = json::parse(*text);
    if (!v) return 0;
    if (v->is_array()) return v->get_array().size();
    if (const json::Value* m = v->find("memories"); m && m->is_array()) return m->get_array().size();
    return 0;
}

}  // namespace

// The count of the last version read is kept: the file is large and read
// on each poll of the trust page, but rewritten far less often.
uint64_t stored_record_count(const fs::path& file) {
    // One remembered count for the whole process, guarded by the mutex; counting a second path
    // replaces it.
    static std::mutex mutex;
    static std::optional<std::pair<FileVersion, uint64_t>> last;
    const std::optional<FileVersion> before = version_of(file);
    if (before) {
        // Held only for the comparison, not while the file is read. Two callers that both miss may
        // each count the file, which costs time but gives neither a wrong answer.
        std::lock_guard lock(mutex);
        if (last && last->first == *before) return last->second;
    }
    const uint64_t count = count_records(file);
    // Kept only when the file did not change while it was read.
    if (before && version_of(file) == before) {
        std::lock_guard lock(mutex);
        last.emplace(*before, count);
    }
    return count;
}

ProbeResult probe_memory_file(const fs::path& file, const std::optional<fs::path>& backups,
                              std::optional<uint64_t> known_count) {
    ProbeResult p;
    std::error_code ec;
    // An error while testing counts as absent, and then neither the size nor the count is looked
    // up.
    p.file_exists = fs::exists(file, ec) && !ec;
    if (p.file_exists) {
        std::error_code sec;
        const uintmax_t size = fs::file_size(file, sec);
        // A failed size query is reported on stderr and leaves the size at its default; the file
        // still counts as existing and its records are still counted.
        if (sec)
            err(fmt::format("[v1/trust] 读取文件大小失败: {}\n", sec.message()));
        else
            p.size = size;
        // The store's count wins when there is one. The file is opened and parsed only as a
        // fallback.
        p.count = known_count ? *known_count : stored_record_count(file);
    }
    if (backups) {
        std::error_code bec;
        if (fs::exists(*backups, bec)) {
            std::optional<fs::file_time_type> newest;
            // Walks only the folder's direct entries. The error-code forms avoid exceptions, and a
            // failed step ends the loop with the newest time found so far.
            for (fs::directory_iterator it(*backups, bec), end; !bec && it != end; it.increment(bec)) {
                std::error_code tec;
                const auto t = it->last_write_time(tec);
                // An entry whose time cannot be read, perhaps because it has just been removed, is
                // passed over and the others still count.
                if (tec) continue;
                if (!newest || t > *newest) newest = t;
            }
            if (newest) {
                // The file clock may count from another epoch than the system clock, so the time
                // is converted before its seconds are taken as Unix time.
                const auto sys = std::chrono::file_clock::to_sys(*newest);
                const auto secs = std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
                // A time before 1970 is negative and would turn into a huge number as unsigned, so
                // it is left unset.
                if (secs >= 0) p.last_backup_secs = static_cast<uint64_t>(secs);
            }
        }
    }
    return p;
}

// An unset, unreadable or overflowing value gives 30 minutes. \"0\" gives 1, \"45\" gives 45, and
// anything above a year gives 525600.
uint64_t regulate_interval_minutes(std::optional<std::string> value) {
    if (!value || !text::is_valid_utf8(*value)) return 30;
    auto n = parse_query_u64(*value);
    if (!n) return 30;
    // A period of zero would let the tick loop run without ever sleeping.
    if (*n == 0) return 1;
    return std::min(*n, kMaxMinutes);
}

std::string regulation_tick_blocking(ServerState& state) {
    MemoryStore& store = *state.store->store;
    // The walk over every memory reads a snapshot without the store's lock,
    // so that writers do not wait for it: the tick's first run comes right
    // after start-up, and at a million memories the walk takes most of a
    // second. The decision and its effects run under the write side, as
    // before; a write between the two moves the figures by a memory or two.
    using Clock = std::chrono::steady_clock;
    const auto began = Clock::now();
    // Stays empty when no regulation is due or the snapshot cannot be loaded; the cycle is still
    // called then, with a null scan.
    std::optional<regulation_cycle::StoreScan> scan;
    if (regulation_cycle::regulation_due(store)) {
        memory_store::Snapshot snap;
        {
            // The read side is held only to fetch the snapshot; the handle moved out of the block
            // keeps the memories alive for the walk.
            sync::ReadGuard g = sync::read(state.store->lock);
            auto loaded = memory_store::load_cached(store.cache, *store.persistence);
            if (loaded) snap = std::move(*loaded);
        }
        if (snap) scan = regulation_cycle::scan_memories(*snap, datetime::now_utc());
    }
    const auto scanned = Clock::now();
    sync::WriteGuard g = sync::write(state.store->lock);
    const auto locked = Clock::now();
    // The cycle returns an optional result, and only its presence matters here: it decides between
    // the two answers of the tick.
    const bool ran = regulation_cycle::run_self_regulation(store, scan ? &*scan : nullptr).has_value();
    // Released before the timing line is formatted and written, so output to stderr does not
    // lengthen the hold.
    g.unlock();
    if (env::on_only_for_1("QVZ_TIMING")) {
        auto ms = [](Clock::time_point a, Clock::time_point b) {
            return std::chrono::duration<double, std::milli>(b - a).count();
        };
        // The first figure covers the due check, the wait for the read side and the walk, the
        // second the wait for the write side, the third the time it was held.
        err(fmt::format("[QVZ·计时] regulation 遍历={:.2f}ms 等锁={:.2f}ms 持锁={:.2f}ms\n", ms(began, scanned),
                        ms(scanned, locked), ms(locked, Clock::now())));
    }
    return ran ? "regulated" : "no_action";
}

void install_backups_dir(std::function<fs::path()> resolver) { backups_resolver() = std::move(resolver); }

void start_regulation(std::shared_ptr<ServerState> state) {
    if (!state || !state->store || !state->store->store) return;
    const uint64_t minutes = regulate_interval_minutes(env::get("QVZ_REGULATE_INTERVAL_MIN"));
    err(fmt::format("[QVZ·心跳] 调节器心跳已上线，周期 {} 分钟（QVZ_REGULATE_INTERVAL_MIN 可调）\n", minutes));
    // The thread is detached and its loop has no exit; its own shared reference keeps the server
    // state alive for as long as it runs.
    std::thread([state, minutes] {
        const auto period = std::chrono::minutes(minutes);
        // Starting from now makes the first tick run at once instead of after a full period.
        auto next = std::chrono::steady_clock::now();
        for (;;) {
            // Waits for a fixed point on the steady clock, so neither the length of a tick nor a
            // change of the wall clock shifts the rhythm.
            std::this_thread::sleep_until(next);
            auto fut = blocking::submit(*state->blocking_pool, "regulation_tick",
                                        [state] { return regulation_tick_blocking(*state); });
            // Waiting for the result keeps this loop to one tick at a time, even when a tick takes
            // longer than the period.
            auto r = fut.get();
            // A tick that ends abnormally is logged under this word, and the loop goes on with the
            // next one.
            const std::string result = r ? *r : std::string("panic");
            if (result != "no_action") err(fmt::format("[QVZ·心跳] 调节器本轮结果: {}\n", result));
            // Ticks missed while a pass ran fire at once, one after another.
            next += period;
        }
    }).detach();
}

// Each entry takes what its handler needs out of the context at once: the shared state, the admin
// verdict and, for the audit trail, a copy of the query. The handlers take these by value, so they
// need no reference to the context after they suspend.
void register_regulation_routes(http::HandlerRegistry& registry) {
    registry.add("v1_api::handle_health_dao_metrics", [](http::ApiContext& ctx) { return handle_dao_metrics(ctx.state); });
    registry.add("v1_api::handle_health_system", [](http::ApiContext& ctx) { return handle_system(ctx.state); });
    registry.add("v1_api::handle_health_detailed", [](http::ApiContext& ctx) { return handle_detailed(ctx.state); });
    registry.add("v1_api::handle_captains_log",
                 [](http::ApiContext& ctx) { return handle_captains_log(ctx.state, ctx.admin_refused()); });
    registry.add("v1_api::handle_audit_trail", [](http::ApiContext& ctx) {
        return handle_audit_trail(ctx.state, ctx.admin_refused(), ctx.input.query);
    });
    registry.add("v1_api::handle_trust_data_location",
                 [](http::ApiContext& ctx) { return handle_data_location(ctx.state); });
    registry.add("v1_api::handle_trust_network_audit", [](http::ApiContext&) { return handle_network_audit(); });
    registry.add("v1_api::handle_trust_audit_integrity",
                 [](http::ApiContext& ctx) { return handle_audit_integrity(ctx.state); });
    registry.add("v1_api::handle_regulator_unfreeze",
                 [](http::ApiContext& ctx) { return handle_unfreeze(ctx.state, ctx.admin_refused()); });
}

}  // namespace qvz::regulation_api
