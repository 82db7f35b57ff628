#include "ops/ops_api.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "base/blocking.hpp"
#include "base/env.hpp"
#include "base/run_flags.hpp"
#include "base/sync.hpp"
#include "graph/graph_files.hpp"
#include "graph/graph_service.hpp"
#include "http/registry.hpp"
#include "http/server_state.hpp"
#include "ops/backup.hpp"
#include "ops/benchmark.hpp"
#include "ops/data_log.hpp"
#include "ops/migration.hpp"
#include "ops/version_check.hpp"
#include "store/memory_store.hpp"
#include "store/memory_store_cache.hpp"

namespace qvz::ops_api {

namespace asio = boost::asio;
using server_state::ServerState;
using Clock = std::chrono::steady_clock;

namespace {

void err_line(const std::string& s) {
    std::string line = s + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

http::Response reply(const json::Value& v, http::Status status = http::Status::ok) {
    return http::json_response(status, v);
}

http::Response failure(http::Status status, std::string_view error) {
    json::Value v = json::Value::object();
    v.set("error", error);
    v.set("success", false);
    return reply(v, status);
}

// --- Backup ----------------------------------------------------------------

asio::awaitable<http::Response> handle_backup(std::shared_ptr<ServerState> state, std::string body) {
    backup::BackupMode mode = backup::BackupMode::Full;
    if (!body.empty()) {
        auto parsed = json::parse(body);
        if (!parsed) {
            json::Value v = json::Value::object();
            v.set("error", "invalid_body");
            v.set("message", fmt::format("请求体不是合法 JSON: {}", parsed.error().to_string()));
            v.set("success", false);
            co_return reply(v, http::Status::bad_request);
        }
        if (const json::Value* m = parsed->find("mode"); m && m->is_string()) {
            auto chosen = backup::parse_mode(m->get_string());
            if (!chosen) {
                json::Value v = json::Value::object();
                v.set("error", "invalid_mode");
                v.set("message", "mode 只能是 full 或 core");
                v.set("success", false);
                co_return reply(v, http::Status::bad_request);
            }
            mode = *chosen;
        }
    }
    // The data folder of a store never changes, so its path is read without
    // the store lock.
    const std::filesystem::path data_dir =
        state->store->store ? state->store->store->persistence->data_dir : std::filesystem::path(state->data_dir);
    auto run = [data_dir, mode] { return backup::report_json(backup::create_backup(data_dir, mode)); };
    auto out = co_await blocking::run(*state->blocking_pool, "", std::move(run));
    if (!out) co_return failure(http::Status::internal_server_error, fmt::format("备份任务执行失败: {}", out.error().message));
    co_return reply(*out);
}

asio::awaitable<http::Response> handle_list_backups(std::shared_ptr<ServerState> state) {
    auto run = [] {
        json::Value list = json::Value::array();
        for (const auto& e : backup::list_backups()) list.push_back(backup::entry_json(e));
        return list;
    };
    auto out = co_await blocking::run(*state->blocking_pool, "", std::move(run));
    if (!out) co_return failure(http::Status::internal_server_error, fmt::format("列出备份失败: {}", out.error().message));
    json::Value v = json::Value::object();
    v.set("total", out->size());
    v.set("backups", std::move(*out));
    v.set("success", true);
    co_return reply(v);
}

// How long a restore waits for the requests that hold the store.
std::atomic<int64_t> g_restore_lock_wait_ms{10'000};

}  // namespace

void set_restore_lock_wait(std::chrono::milliseconds wait) { g_restore_lock_wait_ms.store(wait.count()); }

namespace {

asio::awaitable<http::Response> handle_restore(std::shared_ptr<ServerState> state, json::Value body) {
    std::string path;
    if (const json::Value* p = body.find("path"); p && p->is_string()) path = p->get_string();
    // A path that names no snapshot of the backups folder is the caller's
    // mistake: refused before the store is touched.
    // Named: g++ 12 mishandles non-trivial temporaries inside co_await.
    auto resolve = [path] { return backup::resolve_snapshot_path(path); };
    auto where = co_await blocking::run(*state->blocking_pool, "", std::move(resolve));
    if (!where) co_return failure(http::Status::internal_server_error, where.error().message);
    if (!*where) co_return failure(http::Status::bad_request, where->error());
    std::shared_ptr<memory_store::MemoryStore> store = state->store->store;
    if (!store) co_return failure(http::Status::internal_server_error, "记忆库未打开");

    // The task takes the store's write side itself: held while it waited
    // for a thread of the pool, it would keep out the store tasks that take
    // every thread, and the restore would never get one. Once taken it is
    // kept to the end whatever the client does, so no request touches the
    // store while its files are swapped.
    auto cell = state->store;
    auto run = [cell, store, path]() -> std::optional<std::expected<uint64_t, backup::RestoreFailure>> {
        sync::WriteGuard held = sync::try_write_for(cell->lock, std::chrono::milliseconds(g_restore_lock_wait_ms.load()),
                                                      sync::site_of(sync::LockOp::StoreWrite));
        if (!held) return std::nullopt;
        auto reload = [&store](std::vector<memory_types::Memory>* restored) {
            return backup::reload_store(*store, restored);
        };
        // A save of the working memory already under way would write the
        // old state over the restored file once the swap lets it through;
        // later ones copy the state the reload installs.
        std::lock_guard no_state_save(store->memory_state_save_mu);
        // A graph write taken before the store lock was ours (a flush, a
        // synthesis's edges) must land in the old files, not the restored.
        graph_store::wait_for_file_writes(*store);
        auto out = backup::restore_backup(path, store->persistence->data_dir, reload);
        // The semantic index still describes the old files until the
        // restart; it must not be written back over the restored ones.
        if (out) run_flags::set_store_files_replaced();
        return out;
    };
    auto out = co_await blocking::run(*state->blocking_pool, "", std::move(run));
    if (!out) co_return failure(http::Status::internal_server_error, out.error().message);
    if (!*out) co_return failure(http::Status::conflict, "记忆库正在被其他请求占用，请稍后重试");
    // A snapshot the store cannot take is the caller's to fix, like a path
    // outside the backups folder.
    if (!**out)
        co_return failure((*out)->error().bad_snapshot ? http::Status::bad_request : http::Status::internal_server_error,
                          (*out)->error().message);
    err_line(fmt::format("[备份恢复] 已恢复 {} 条记忆；语义索引/联想图仍为内存态，需重启 QVZ 后完全生效", ***out));
    json::Value v = json::Value::object();
    v.set("message", kRestoredMessage);
    v.set("needs_restart", true);
    v.set("restored_memories", ***out);
    v.set("success", true);
    co_return reply(v);
}

// --- Migration and log ------------------------------------------------------

// How long a migration waits for the requests that hold the store.
constexpr std::chrono::seconds kMigrateLockWait{10};
constexpr std::string_view kMigrateStoreBusy = "记忆库正在被其他请求占用，请稍后重试";

// What the store holds only in memory (queued hits and audit events, the
// lifecycle table, graph edges not yet flushed) goes to its files before a
// migration reads them, and the audit writer stops so that no line of it
// lands after the moved ones. The caller holds the store's write side.
void write_back_before_migration(memory_store::MemoryStore& store) {
    graph_store::wait_for_file_writes(store);
    memory_store::flush_read_side_effects(store);
    memory_store::drain_pending_audit_events(store);
    {
        auto g = sync::rwlock_read_or_recover(store.audit.lock);
        if (store.audit.value) store.audit.value->close_writer();
    }
    if (auto saved = memory_store::save_lifecycle_table(store, true); !saved)
        err_line(fmt::format("[迁移] 迁移前保存 lifecycle.json 失败: {}", saved.error().display()));
    graph_service::graph_flush_at_shutdown(store, [](std::string_view) {});
}

// Kept until the process ends: no request may write into the store files
// the migration moved aside.
void hold_until_exit(sync::WriteGuard held) {
    static std::optional<sync::WriteGuard> kept;
    kept.emplace(std::move(held));
}

// One migration at a time per process; a migration that moved this
// server's own store keeps it taken until the restart it asked for.
std::atomic<bool> g_migration_taken{false};

struct MigrationPermit {
    bool keep = false;
    ~MigrationPermit() {
        if (!keep) g_migration_taken.store(false);
    }
};

asio::awaitable<http::Response> handle_migrate(std::shared_ptr<ServerState> state) {
    bool expected = false;
    if (!g_migration_taken.compare_exchange_strong(expected, true))
        co_return failure(http::Status::conflict, run_flags::restart_on_global_store_requested()
                                                      ? "迁移已完成，服务正在切换到全局记忆库并重启，请稍后重试"
                                                      : "已有迁移正在进行，请等待其完成后再试");
    auto permit = std::make_shared<MigrationPermit>();
    const std::string own_dir = state->data_dir;
    auto run = [state, own_dir, permit] {
        // Test seam for the real binary: holds the migration open so that a
        // second request meets it.
        if (auto delay = env::get("QVZ_TEST_MIGRATE_DELAY_MS"))
            std::this_thread::sleep_for(std::chrono::milliseconds(env::parse_u64(*delay).value_or(0)));
        std::shared_ptr<memory_store::MemoryStore> store = state->store->store;
        sync::WriteGuard held;
        if (store) {
            held = sync::try_write_for(state->store->lock, kMigrateLockWait);
            if (!held) {
                migration::MigrationReport busy;
                busy.error = std::string(kMigrateStoreBusy);
                json::Value v = migration::report_json(busy);
                v.set("server_switches_to_global", false);
                return v;
            }
            write_back_before_migration(*store);
        }
        migration::MigrationReport report = migration::migrate_legacy_data();
        // The store this server serves was moved aside into the global
        // store: serving on would show an empty store and write a new one
        // beside the .bak, so the server starts again on the global store.
        const bool moved_own = std::any_of(report.sources.begin(), report.sources.end(), [&](const auto& s) {
            return s.backed_up && std::filesystem::path(s.data_dir) == std::filesystem::path(own_dir);
        });
        json::Value v = migration::report_json(report);
        v.set("server_switches_to_global", moved_own);
        if (moved_own) {
            err_line("[迁移] 本服务的项目记忆库已并入全局记忆库，服务将重启并改用全局记忆库");
            // Nothing of this process describes the moved files any more:
            // the semantic index must not write its vectors beside them.
            run_flags::set_store_files_replaced();
            run_flags::request_restart_on_global_store();
            permit->keep = true;
            if (store) hold_until_exit(std::move(held));
        } else if (store) {
            // The files may have changed under the store (the global store
            // took the project stores' records), and the audit writer was
            // stopped: the store takes up its files again, as after a
            // restore.
            if (auto reloaded = backup::reload_store(*store, nullptr); !reloaded)
                err_line(fmt::format("[迁移] 迁移后重新加载记忆库失败: {}", reloaded.error()));
        }
        return v;
    };
    auto out = co_await blocking::run(*state->blocking_pool, "", std::move(run));
    if (!out) co_return failure(http::Status::internal_server_error, fmt::format("迁移任务执行失败: {}", out.error().message));
    // The shutdown ends the process without waiting for open connections:
    // it starts once this answer has had time to go out.
    if (run_flags::restart_on_global_store_requested())
        std::thread([] {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            ::kill(::getpid(), SIGTERM);
        }).detach();
    co_return reply(*out);
}

asio::awaitable<http::Response> handle_data_logs(std::shared_ptr<ServerState> state) {
    auto run = [] { return data_log::read_entries(); };
    auto out = co_await blocking::run(*state->blocking_pool, "", std::move(run));
    if (!out) co_return failure(http::Status::internal_server_error, fmt::format("读取操作日志失败: {}", out.error().message));
    json::Value entries = json::Value::array();
    for (const auto& e : *out) {
        json::Value o = json::Value::object();
        o.set("details", e.details);
        o.set("operation", e.operation);
        o.set("timestamp", e.timestamp);
        entries.push_back(std::move(o));
    }
    json::Value v = json::Value::object();
    v.set("entries", std::move(entries));
    v.set("success", true);
    v.set("total", out->size());
    co_return reply(v);
}

asio::awaitable<http::Response> handle_version_check(std::shared_ptr<ServerState> state) {
    auto out = co_await blocking::run(server_state::outbound_pool(*state), "", [] { return version_check::check_version(); });
    // The check reports its own failures; a failed task still answers in
    // the same shape.
    if (!out) co_return reply(version_check::reply_with_error(fmt::format("无法连接到 GitHub API: {}", out.error().message)));
    co_return reply(*out);
}

// --- Benchmark report -------------------------------------------------------

constexpr auto BENCHMARK_CACHE_TTL = std::chrono::seconds(3600);
constexpr auto BENCHMARK_TIMEOUT = std::chrono::seconds(90);

struct SuiteOutcome {
    enum class Kind { Ok, SuiteError, TaskError } kind = Kind::Ok;
    json::Value report;
    std::string message;
};

struct ReportCache {
    std::mutex mu;
    std::optional<std::pair<Clock::time_point, json::Value>> entry;
    // The run in flight: every request that finds one waits for it instead
    // of starting another suite.
    std::optional<std::shared_future<SuiteOutcome>> running;
};

ReportCache& report_cache() {
    static ReportCache c;
    return c;
}

std::shared_future<SuiteOutcome> start_or_join(blocking::Pool& pool) {
    ReportCache& c = report_cache();
    std::lock_guard l(c.mu);
    if (c.running) return *c.running;
    auto promise = std::make_shared<std::promise<SuiteOutcome>>();
    std::shared_future<SuiteOutcome> fut = promise->get_future().share();
    c.running = fut;
    auto task = [promise] {
        SuiteOutcome out;
        try {
            auto report = benchmark::run_suite();
            if (report) {
                out.report = benchmark::report_to_json(*report);
            } else {
                out.kind = SuiteOutcome::Kind::SuiteError;
                out.message = report.error();
            }
        } catch (const std::exception& e) {
            out.kind = SuiteOutcome::Kind::TaskError;
            out.message = e.what();
        }
        ReportCache& cache = report_cache();
        {
            std::lock_guard lock(cache.mu);
            if (out.kind == SuiteOutcome::Kind::Ok) cache.entry.emplace(Clock::now(), out.report);
            cache.running.reset();
        }
        promise->set_value(std::move(out));
    };
    auto dropped = blocking::submit(pool, "", std::move(task));
    (void)dropped;
    return fut;
}

asio::awaitable<http::Response> handle_benchmarks_report(std::shared_ptr<ServerState> state) {
    {
        ReportCache& c = report_cache();
        std::lock_guard l(c.mu);
        if (c.entry) {
            if (Clock::now() - c.entry->first < BENCHMARK_CACHE_TTL) co_return reply(c.entry->second);
            err_line(fmt::format("[基准报告] 缓存已过期（超过 {} 秒），重新运行基准测试", BENCHMARK_CACHE_TTL.count()));
        }
    }
    std::shared_future<SuiteOutcome> fut = start_or_join(*state->blocking_pool);
    const auto deadline = Clock::now() + BENCHMARK_TIMEOUT;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (Clock::now() >= deadline)
            co_return http::api_error(http::Status::service_unavailable, "benchmark_timeout",
                                      "基准测试运行超时（90秒），请稍后重试。首次运行需加载模型，可能需要较长时间。",
                                      "刷新页面重试，后续请求将使用缓存结果");
        timer.expires_after(std::chrono::milliseconds(50));
        co_await timer.async_wait(asio::use_awaitable);
    }
    const SuiteOutcome& out = fut.get();
    switch (out.kind) {
        case SuiteOutcome::Kind::Ok: co_return reply(out.report);
        case SuiteOutcome::Kind::SuiteError:
            co_return http::api_error(http::Status::internal_server_error, "benchmark_failed",
                                      fmt::format("基准测试运行失败: {}", out.message));
        case SuiteOutcome::Kind::TaskError: break;
    }
    co_return http::api_error(http::Status::internal_server_error, "benchmark_failed",
                              fmt::format("基准测试任务异常终止: {}", out.message));
}

}  // namespace

void register_ops_routes(http::HandlerRegistry& registry) {
    registry.add("v1_api::handle_backup",
                 [](http::ApiContext& ctx) { return handle_backup(ctx.state, ctx.input.raw_body); });
    registry.add("v1_api::handle_list_backups", [](http::ApiContext& ctx) { return handle_list_backups(ctx.state); });
    registry.add("v1_api::handle_backup_restore",
                 [](http::ApiContext& ctx) { return handle_restore(ctx.state, ctx.input.json); });
    registry.add("v1_api::handle_migrate", [](http::ApiContext& ctx) { return handle_migrate(ctx.state); });
    registry.add("v1_api::handle_data_logs", [](http::ApiContext& ctx) { return handle_data_logs(ctx.state); });
    registry.add("v1_api::handle_version_check",
                 [](http::ApiContext& ctx) { return handle_version_check(ctx.state); });
    registry.add("v1_api::handle_benchmarks_report",
                 [](http::ApiContext& ctx) { return handle_benchmarks_report(ctx.state); });
}

}  // namespace qvz::ops_api
