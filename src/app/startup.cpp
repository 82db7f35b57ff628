#include "app/startup.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "absorb/context_api.hpp"
#include "http/auth.hpp"
#include "http/dashboard_routes.hpp"
#include "http/user_tokens.hpp"
#include "config/app_config.hpp"
#include "discovery/discovery_api.hpp"
#include "base/step_timing.hpp"
#include "base/atomic_file.hpp"
#include "base/blocking.hpp"
#include "app/benchmark_command.hpp"
#include "app/console_prompt.hpp"
#include "base/crypto.hpp"
#include "store/data_dir.hpp"
#include "base/datetime.hpp"
#include "base/env.hpp"
#include "app/export_import.hpp"
#include "net/llm_rerank.hpp"
#include "model/model_downloader.hpp"
#include "model/model_hub.hpp"
#include "net/llm_translator.hpp"
#include "store/graph_store.hpp"
#include "graph/graph_files.hpp"
#include "graph/graph_routes.hpp"
#include "http/connection.hpp"
#include "enrich/enrich_api.hpp"
#include "http/registry.hpp"
#include "http/router.hpp"
#include "app/ide_install.hpp"
#include "app/memory_trim.hpp"
#include "base/request_activity.hpp"
#include "base/json.hpp"
#include "audit/audit_api.hpp"
#include "code_index/code_search_api.hpp"
#include "config/embedder_api.hpp"
#include "regulation/regulation_api.hpp"
#include "synthesis/consolidate_api.hpp"
#include "memory_api/memory_api.hpp"
#include "config/llm_config_api.hpp"
#include "store/memory_store.hpp"
#include "app/model_command.hpp"
#include "app/token_command.hpp"
#include "store/persistence/json.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "store/process_guard.hpp"
#include "store/remember_candidates.hpp"
#include "store/project_id.hpp"
#include "base/run_flags.hpp"
#include "recall/fast_recall_index.hpp"
#include "recall/recall.hpp"
#include "recall/recall_entry.hpp"
#include "recall/semantic_index.hpp"
#include "http/server.hpp"
#include "http/server_state.hpp"
#include "base/text.hpp"
#include "app/tray.hpp"
#include "base/version.hpp"
#include "ops/backup.hpp"
#include "ops/ops_api.hpp"

extern char** environ;

namespace qvz::startup {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

std::atomic<int> g_exit_code{1};

// Default mirror of the model hub for the sentence-model downloads.
constexpr const char* kDefaultHfEndpoint = "https://hf-mirror.com";
// How long a start waits for a cut-off restore it cannot finish yet (its
// write guard busy) before it refuses to serve the store.
constexpr auto kRestoreRecoveryWait = std::chrono::seconds(60);

std::string rule(std::string_view ch, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += ch;
    return r;
}

void err_line(std::string_view text) {
    std::string s(text);
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
}


}  // namespace

std::vector<graph_store::MemoryEdge> load_graph_edges(const std::string& data_dir,
                                                      const std::function<void(std::string_view)>& line) {
    return graph_store::load_graph_edges(data_dir, line);
}

namespace {

// --- Encoder ------------------------------------------------------------------

// --- Signals ------------------------------------------------------------------

int g_signal_pipe[2] = {-1, -1};

// The command line of this run, for a restart in the same process.
std::vector<std::string>& launch_args() {
    static std::vector<std::string> args;
    return args;
}

extern "C" void on_shutdown_signal(int) {
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &c, 1);
}

// SIGINT, SIGTERM and SIGHUP all end the run through the same shutdown.
bool install_signal_pipe() {
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return false;
    struct sigaction sa {};
    sa.sa_handler = on_shutdown_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        if (::sigaction(sig, &sa, nullptr) != 0) return false;
    return true;
}

void wait_for_signal() {
    char c;
    for (;;) {
        ssize_t n = ::read(g_signal_pipe[0], &c, 1);
        if (n == 1) return;
        if (n < 0 && errno == EINTR) continue;
        // A closed pipe cannot happen while the run lives; wait forever.
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

// --- Semantic index --------------------------------------------------------------

// How long the shutdown lets the index worker finish the embeddings already
// queued (an updated text must not keep its old vector).
constexpr std::chrono::seconds kSemanticShutdownWait{10};

// Builds the process index from its files with the memories' texts, connects
// the store to it and, when the encoder can embed, starts its worker (which
// back-fills the memories without a vector first). Without a model the index
// is built disabled: its vectors stay readable, nothing is embedded.
void open_semantic_index(const State& st, const fs::path& data_dir) {
    std::shared_ptr<memory_store::MemoryStore> store = st->store->store;
    std::vector<semantic_index::IdText> texts;
    size_t memory_count = 0;
    std::shared_ptr<luoshu_encoder_ml::LuoshuEncoderMl> encoder;
    bool can_embed = false;
    {
        sync::ReadGuard r = sync::read(st->store->lock);
        encoder = store->encoder;
        can_embed = encoder && (encoder->model_loaded() || encoder->reload_pending());
        // The texts feed only the back-fill of an index that can embed;
        // otherwise copying a whole store's texts would be wasted.
        if (auto snap = memory_store::load_cached(store->cache, *store->persistence)) {
            memory_count = (*snap)->size();
            if (can_embed)
                for (const auto& mp : **snap) texts.emplace_back(mp->id, mp->content);
        }
    }
    semantic_index::Embedder embedder = semantic_index::encoder_embedder(encoder);
    semantic_index::IndexPtr index = semantic_index::set_process_index(
        can_embed ? semantic_index::load_semantic_index(data_dir, texts, std::move(embedder), true)
                  : semantic_index::load_disabled_semantic_index(data_dir, memory_count, std::move(embedder)));
    semantic_index::connect_store(index);
    if (!index->memory_source) {
        // For the back-fill after a change of model dimension; the worker
        // lists the memories like any other reader of the store.
        std::weak_ptr<server_state::StoreCell> cell = st->store;
        index->memory_source = [cell] {
            std::vector<semantic_index::IdText> out;
            auto c = cell.lock();
            if (!c) return out;
            sync::ReadGuard r = sync::read(c->lock);
            if (auto snap = memory_store::load_cached(c->store->cache, *c->store->persistence))
                for (const auto& mp : **snap) out.emplace_back(mp->id, mp->content);
            return out;
        };
    }
    semantic_index::start_semantic_worker(index);
    if (index->enabled && !index->worker.joinable()) {
        err_line("创建语义索引工作线程失败\n");
        std::fflush(stdout);
        std::_Exit(1);
    }
}

// --- Shutdown -----------------------------------------------------------------

// A second caller (a signal while the end of input is handled) waits for
// the first to finish instead of ending the process under its flush.
std::once_flag g_shutdown_once;

}  // namespace

void startup_line(bool to_stderr, std::string_view text) {
    std::FILE* f = to_stderr ? stderr : stdout;
    std::string s(text);
    s.push_back('\n');
    std::fwrite(s.data(), 1, s.size(), f);
    std::fflush(f);
}

int exit_code_cell() { return g_exit_code.load(); }
void store_exit_code(int code) { g_exit_code.exchange(code); }

Services& services() {
    static Services s;
    return s;
}

std::string resolve_src_dir(const std::string& given) {
    if (!given.empty()) return given;
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec || !fs::exists(cwd, ec)) return ".";
    fs::path canon = fs::canonical(cwd, ec);
    if (ec) return ".";
    return canon.string();
}

fs::path backups_dir() { return backup::backups_dir(); }

std::expected<void, std::string> open_in_browser(const std::string& url) {
    pid_t pid = 0;
    std::string prog = "xdg-open";
    char* argv[] = {prog.data(), const_cast<char*>(url.c_str()), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The opener's own chatter must not reach the server's output.
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The server ignores SIGPIPE; the browser it starts must not inherit that.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    int rc = ::posix_spawnp(&pid, prog.c_str(), &fa, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return std::unexpected(fmt::format("无法打开浏览器: {}", std::strerror(rc)));
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) != 0)
        return std::unexpected(fmt::format("无法打开浏览器: xdg-open 退出码 {}", WEXITSTATUS(status)));
    return {};
}

namespace {

std::chrono::steady_clock::time_point process_started() {
    static const auto at = std::chrono::steady_clock::now();
    return at;
}

// Under QVZ_TIMING=1, when each step of the start-up ended, in ms since
// the process began: what a large store's start-up waits for.
void startup_step(std::string_view name) {
    if (!env::on_only_for_1("QVZ_TIMING")) return;
    const auto up = std::chrono::steady_clock::now() - process_started();
    err_line(fmt::format("[QVZ_TIMING] start-up {} at {:.1f} ms (process CPU {:.1f} ms)\n", name,
                         std::chrono::duration<double, std::milli>(up).count(),
                         step_timing::StepTimer::process_cpu_ms()));
}

// --- The shutdown sequence, shared by both transports and the signals. ---------

// How long the shutdown waits for the request or task that holds the store
// lock. A recall gives up within moments once all recalls are stopped;
// whatever still holds the lock after this is stuck, and Ctrl+C must still
// end the process.
constexpr std::chrono::seconds kShutdownLockWait{5};

// How long the store's guard file outlives a write, for the next one to take
// it up again: writes of a busy client come closer together than this, and
// another process that wants the guard waits at most this long once we are
// idle (its marker ends the lease at our next write).
constexpr std::chrono::milliseconds kWriteGuardLease{5};

void run_shutdown(const State& st, bool to_stderr, process_guard::InstanceGuard& guard) {
    auto line = [to_stderr](std::string_view t) { startup_line(to_stderr, t); };
    // The guard file is made and deleted per write from here on: none is
    // left behind naming a process that has ended.
    persistence_json::set_write_guard_lease(std::chrono::microseconds(0));
    // First, so that a long recall holding the store lock lets go of it.
    memory_store::stop_all_recalls();
    // Request work still running (an answered time-out's leftovers, a
    // stdio call cut short by a signal) stops at its next check: nothing
    // it abandons was acknowledged, and the write-back below then finds
    // the store lock free.
    blocking::stop_all_tasks();
    if (services().stop_consolidation) services().stop_consolidation();
    const bool has_store = st && st->store && st->store->store;
    // A migration that moved this store into the global one wrote it back
    // first and keeps its lock until the process ends: writing back again
    // would put a new store into the folder it moved aside, and waiting for
    // the lock would only keep the instance lock from being released.
    if (run_flags::restart_on_global_store_requested()) {
        if (semantic_index::IndexPtr index = semantic_index::process_index())
            semantic_index::shutdown_semantic_index(*index, kSemanticShutdownWait);
        process_guard::release_instance_lock(guard);
        return;
    }
    bool store_quiet = true;
    if (has_store) {
        memory_store::MemoryStore& store = *st->store->store;
        sync::WriteGuard w = sync::try_write_for(st->store->lock, kShutdownLockWait);
        if (!w) {
            // Writing back under a holder that may still change the store
            // would race it. Every file write is atomic and every journal
            // line whole, so what is on disk stays readable; only the read
            // side effects still queued are lost.
            store_quiet = false;
            err_line(fmt::format("[进程守护] 等待进行中的请求超过 {} 秒，跳过退出前写回\n", kShutdownLockWait.count()));
        } else {
            // Lifecycle hits are saved at most once a minute while serving;
            // the last ones would be lost without the forced save in here.
            const memory_store::ShutdownFlush flushed = memory_store::flush_for_shutdown(store);
            if (flushed.side_effect_batches != 0 || flushed.audit_events != 0)
                line(fmt::format("  读路径副作用已写回（批次={}，审计={}）", flushed.side_effect_batches,
                                 flushed.audit_events));
            if (!flushed.lifecycle_saved)
                err_line(fmt::format("[寿命] 退出前保存 lifecycle.json 失败: {}\n",
                                     flushed.lifecycle_saved.error().display()));
            if (services().graph_flush_at_shutdown) services().graph_flush_at_shutdown(store, line);
        }
    }
    // Outside the store lock: the index worker never takes it, and vectors
    // embedded since the last idle write would otherwise be embedded again
    // at the next start.
    if (semantic_index::IndexPtr index = semantic_index::process_index())
        semantic_index::shutdown_semantic_index(*index, kSemanticShutdownWait);
    // The process ends right after this sequence, but request threads may
    // still be waiting for the store: none of them may write once the
    // instance lock is gone and another server may own the folder. The
    // store lock is taken for good (never released) before the release.
    // Without it the lock stays ours: the entry of a dead process is stale
    // to the next start.
    if (has_store) {
        static std::optional<sync::WriteGuard> final_hold;
        if (store_quiet) final_hold.emplace(sync::try_write_for(st->store->lock, kShutdownLockWait));
        if (!final_hold || !*final_hold) return;
    }
    process_guard::release_instance_lock(guard);
}

void shutdown_sequence(const State& st, bool to_stderr, process_guard::InstanceGuard& guard) {
    std::call_once(g_shutdown_once, [&] { run_shutdown(st, to_stderr, guard); });
}

// --- Background tasks ----------------------------------------------------------

void spawn_read_effects_flush(State st) {
    std::thread([st] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            for (int attempt = 0; attempt < 5; ++attempt) {
                sync::WriteGuard w = sync::try_write(st->store->lock);
                if (w) {
                    memory_store::flush_read_side_effects(*st->store->store);
                    memory_store::drain_pending_audit_events(*st->store->store);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    }).detach();
}

// A wait on the store lock far beyond any real hold is written to standard
// error with who holds and who waits, so that a stuck server shows why.
void spawn_stuck_wait_watch(State st) {
    std::thread([st] {
        sync::StuckWaitWatch watch(st->store->lock, server::kStuckLockWait, std::chrono::seconds(30));
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            if (auto line = watch.check()) {
                const std::string text = fmt::format("{} {}\n", datetime::local_time_string(), *line);
                std::fwrite(text.data(), 1, text.size(), stderr);
                std::fflush(stderr);
            }
        }
    }).detach();
}

// Freed memory goes back to the system at quiet moments (memory_trim.hpp
// says why and when). One trimmer for the rest of the process, as the
// other background loops here run; a run that starts again in the same
// process (on the global store) hands it its own store.
void spawn_memory_trim(State st) {
    static std::mutex current_m;
    static State current;
    {
        std::lock_guard g(current_m);
        current = std::move(st);
    }
    static memory_trim::Trimmer* trimmer = [] {
        memory_trim::Hooks hooks;
        auto current_state = [] {
            std::lock_guard g(current_m);
            return current;
        };
        hooks.trim = [current_state] {
            const State now = current_state();
            // What only spares the next recall work goes before the trim, so
            // that its pages go back with the rest.
            if (now && now->store && now->store->store)
                memory_store::release_fast_recall_working_space(*now->store->store);
            memory_trim::trim_all_arenas();
        };
        // The shared side is refused while a writer holds or waits; taken
        // for an instant only, it holds no writer back.
        hooks.store_writer_busy = [current_state] {
            const State now = current_state();
            if (!now->store->lock.try_lock_shared()) return true;
            now->store->lock.unlock_shared();
            return false;
        };
        return new memory_trim::Trimmer(request_activity::process(), memory_trim::Policy{}, std::move(hooks));
    }();
    (void)trimmer;
}

// The candidate index covers the whole store and is otherwise built by the
// first remember, under the store's write side, while every other call
// waits: built here instead, at start, under the read side (readers go on;
// a remember meanwhile waits for this build rather than starting its own).
// Until it ends the store counts as loading.
void spawn_candidate_index_build(State st) {
    st->store_loading->store(true);
    std::thread([st] {
        // The recall structures are built beside the candidate index, from
        // the same loaded list: each build leaves processors idle in its
        // steps that one thread runs, which the other fills. They take no
        // lock of the store (writers need not wait for them, and a change
        // meanwhile only leaves the next recall to bring them up to date).
        // Both end before the trim, which hands back their transients.
        std::jthread recall_build;
        auto build_recall_structures = [st] {
            memory_store::prepare_recall_structures(*st->store->store);
            startup_step("recall structures built");
        };
        {
            memory_store::MemoryStore& store = *st->store->store;
            sync::ReadGuard r = sync::read(st->store->lock);
            // For tests of what callers see meanwhile: the build waits while
            // this file exists.
            if (const auto hold = env::get("QVZ_TEST_STORE_LOAD_HOLD_FILE"); hold && !hold->empty())
                for (std::error_code ec; fs::exists(*hold, ec);)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            startup_step("index build begins");
            if (auto snap = memory_store::load_cached(store.cache, *store.persistence)) {
                startup_step("store loaded");
                try {
                    recall_build = std::jthread(build_recall_structures);
                } catch (const std::system_error&) {
                }
                memory_store::rebuild_candidate_index_if_invalid(store.cache, **snap);
            }
            startup_step("candidate index built");
        }
        if (recall_build.joinable())
            recall_build.join();
        else
            build_recall_structures();
        // The padding that sped up the load's many allocations would from
        // now on keep every arena's freed top resident (back to the
        // allocator's default).
        ::mallopt(M_TOP_PAD, 128 * 1024);
        // The read's parse and the build's transient keys lie freed in the
        // threads' arenas: handed back before the store counts as loaded, so
        // that what a loaded server holds is what it keeps. One trim after
        // the build, not one beside it as well: the build reuses the parse's
        // freed blocks, where pages handed back meanwhile were faulted in and
        // zeroed again, and every release stalled the build's threads for
        // the processors' address-translation flush (at a million memories
        // 2 to 3 processor-seconds more, and the same resident size after).
        ::malloc_trim(0);
        startup_step("loaded");
        st->store_loading->store(false);
    }).detach();
}

uint64_t graph_flush_secs() {
    auto v = env::get("QVZ_GRAPH_FLUSH_SECS");
    if (!v) return 30;
    auto n = env::parse_u64(*v);
    if (!n || *n <= 4) return 30;
    return *n;
}

void spawn_graph_flush(State st) {
    if (!services().graph_flush_pass) return;
    const uint64_t secs = graph_flush_secs();
    std::thread([st, secs] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(secs));
            services().graph_flush_pass(st);
        }
    }).detach();
}

void spawn_model_idle_unload(std::shared_ptr<luoshu_encoder_ml::LuoshuEncoderMl> encoder) {
    std::thread([encoder] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(60));
            uint64_t threshold = 600;
            if (auto v = env::get("QVZ_MODEL_IDLE_UNLOAD_SECS"))
                if (auto n = env::parse_u64(text::trim(*v))) threshold = *n;
            if (threshold == 0) continue;
            encoder->unload_if_idle(threshold);
        }
    }).detach();
}

void index_log_line(std::string_view t) { err_line(fmt::format("[索引] {}\n", t)); }

void spawn_background_index(State st) {
    std::thread([st] {
        index_log_line("[后台] 开始索引项目代码...");
        if (!services().index_project) {
            index_log_line("索引失败: 代码索引模块未接入（部分文件可能无法检索）");
        } else {
            std::expected<IndexStats, std::string> r;
            try {
                r = services().index_project(st);
            } catch (const std::exception& e) {
                // The pass died, not the server: the slot keeps its engine.
                index_log_line(fmt::format("索引任务执行失败: {}（spawn_blocking 异常）", e.what()));
                st->index_ready->store(true);
                index_log_line("[后台] 索引阶段结束");
                return;
            }
            if (!r) {
                index_log_line(fmt::format("索引失败: {}（部分文件可能无法检索）", r.error()));
            } else {
                index_log_line(fmt::format("索引完成: {} 个文件 → {} 个代码片段", r->file_count, r->total_chunks));
                index_log_line("索引已生效，搜索服务已就绪");
            }
        }
        st->index_ready->store(true);
        index_log_line("[后台] 索引阶段结束");
    }).detach();
}

// --- HTTP phase -------------------------------------------------------------------

struct Bound {
    asio::ip::tcp::acceptor acceptor;
    uint16_t port;
};

std::expected<Bound, std::string> bind_listener(asio::io_context& ioc, const std::string& host, uint16_t start,
                                                uint16_t max_attempts) {
    uint16_t tried = 0;
    for (uint32_t i = 0; i < max_attempts; ++i) {
        uint32_t port = start + i;
        if (port > 65535) break;
        ++tried;
        boost::system::error_code ec;
        asio::ip::tcp::resolver resolver(ioc);
        auto results = resolver.resolve(host, std::to_string(port), asio::ip::resolver_base::numeric_service, ec);
        std::string reason;
        if (ec) {
            reason = "could not resolve to any addresses";
        } else if (results.empty()) {
            reason = "could not resolve to any addresses";
        } else {
            for (const auto& entry : results) {
                asio::ip::tcp::acceptor acc(ioc);
                boost::system::error_code e2;
                acc.open(entry.endpoint().protocol(), e2);
                if (!e2) acc.set_option(asio::socket_base::reuse_address(true), e2);
                if (!e2) acc.bind(entry.endpoint(), e2);
                if (!e2) acc.listen(asio::socket_base::max_listen_connections, e2);
                if (!e2) return Bound{std::move(acc), static_cast<uint16_t>(port)};
                reason = e2.message();
            }
        }
        bool more = i + 1 < max_attempts && port + 1 <= 65535;
        if (more)
            err_line(fmt::format("[进程守护] 端口 {} 不可用 ({}), 尝试下一个...\n", port, reason));
        else
            err_line(fmt::format("[进程守护] 端口 {} 不可用 ({})\n", port, reason));
    }
    std::string text;
    if (tried == max_attempts) {
        text = process_guard::guard_error_display(process_guard::NoAvailablePort{start, max_attempts});
    } else {
        // The range was cut short by the end of the port space: name the
        // ports really tried.
        text = fmt::format("端口 {}~{} 全部被占用，共计尝试 {} 次。请关闭占用端口的程序后重试。", start,
                           static_cast<uint32_t>(start) + (tried == 0 ? 0 : tried - 1), tried);
    }
    return std::unexpected(text + "\n提示: 请关闭占用端口的程序后重试，或使用 --port 指定其他起始端口");
}

bool is_loopback_literal(std::string_view host) {
    std::string_view h = text::trim(host);
    if (h.starts_with("[")) h.remove_prefix(1);
    if (h.ends_with("]")) h.remove_suffix(1);
    return h == "127.0.0.1" || h == "::1" || h == "localhost";
}

bool token_set() {
    auto t = env::get("QVZ_API_TOKEN");
    return t && !text::is_blank(*t);
}

std::expected<void, std::string> serve_http_phase(const State& st, const cli::RunOptions& o,
                                                  process_guard::InstanceGuard& guard) {
    auto line = [&](std::string_view t) { startup_line(false, t); };
    line("\n🚀 HTTP 服务启动中...");
    line(fmt::format("   从端口 {} 开始尝试绑定...", o.port));
    const bool port_auto = env::on_only_for_1("QVZ_PORT_AUTO");
    const uint16_t attempts = port_auto ? 100 : 1;
    line(fmt::format("   绑定端口 {}（顺延={}）...", o.port, port_auto ? "true" : "false"));

    asio::io_context ioc;
    auto bound = bind_listener(ioc, o.host, o.port, attempts);
    if (!bound) return std::unexpected(bound.error());
    const uint16_t port = bound->port;
    startup_step("listening");
    if (port != o.port) err_line(fmt::format("[进程守护] 端口 {} 已被占用，自适应切换到端口 {}\n", o.port, port));
    const std::string dashboard_url = fmt::format("http://localhost:{}/dashboard", port);
    line(fmt::format("   仪表盘地址: {}", dashboard_url));

    if (!o.daemon && o.dashboard) {
        std::thread([dashboard_url] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            if (auto r = open_in_browser(dashboard_url); !r) {
                err_line(fmt::format("[仪表盘] 打开浏览器失败: {}\n", r.error()));
                err_line(fmt::format("[仪表盘] 请手动访问: {}\n", dashboard_url));
            }
        }).detach();
    }
    if (o.tray) {
        if (o.daemon)
            err_line("[托盘] daemon 模式下托盘由桌面端管理，sidecar 跳过托盘创建\n");
        else
            tray::spawn_tray_thread(dashboard_url);
    }

    http::HandlerRegistry registry;
    llm_config_api::register_llm_config_routes(registry);
    // One statistical-only handle for the model probe and the encode route.
    auto probe_encoder = luoshu_encoder_ml::LuoshuEncoderMl::statistical_only();
    embedder_api::register_embedder_routes(registry, probe_encoder);
    enrich_api::register_enrich_routes(registry, probe_encoder);
    context_api::register_context_routes(registry);
    discovery_api::register_discovery_routes(registry);
    audit_api::register_audit_routes(registry);
    graph_routes::register_graph_routes(registry);
    regulation_api::register_regulation_routes(registry);
    code_search_api::register_code_index_routes(registry);
    consolidate_api::register_synthesis_routes(registry);
    memory_api::register_memory_api_routes(registry);
    ops_api::register_ops_routes(registry);
    dashboard_routes::register_dashboard_routes(registry);
    if (services().fill_registry) services().fill_registry(registry);
    std::shared_ptr<const http::Router> router = server::build_router(st, registry);

    const std::string listen = fmt::format("{}:{}", o.host, port);
    auto out = [](std::string_view t) { startup_line(false, t); };
    out("Kestrix Recall (Q-VZ) 代码搜索 + 记忆服务");
    out(fmt::format("   端点: http://{}", listen));
    out(fmt::format("   仪表盘: http://{}/dashboard  ← 可视化记忆管理面板", listen));
    out(fmt::format("   船长日志: GET  http://{}/v1/captains-log", listen));
    out(fmt::format("   MCP 协议: POST http://{}/mcp", listen));
    out(fmt::format("   状态检查: GET  http://{}/health", listen));

    if (!is_loopback_literal(o.host) && !token_set()) {
        std::string msg = fmt::format(
            "服务绑定到非回环地址 '{}'，但未设置 QVZ_API_TOKEN。\n当前状态下，能访问该地址的任意主机均可读写全部记忆数据。\n"
            "若仅本机使用，请改绑 127.0.0.1；\n若确需对外提供服务，请设置 QVZ_API_TOKEN=<强随机串> 后再启动。",
            o.host);
        std::string frame = rule("=", 64);
        err_line(fmt::format("{}\n[安全阻断] 拒绝启动：{}\n\n{}\n", frame, msg, frame));
        return std::unexpected(fmt::format("服务启动失败: [安全阻断] {}", msg));
    }

    // Saved only now: a start refused by the security check must not leave
    // its host behind as the next start's default.
    if (!o.daemon) {
        app_config::QvzConfig cfg = app_config::load_app_config();
        cfg.default_port = port;
        cfg.default_host = o.host;
        cfg.max_multi_window = static_cast<uint8_t>(o.multi_window);
        if (o.llm_api && !o.llm_api->empty()) cfg.llm_api = o.llm_api;
        if (auto saved = app_config::save_app_config(cfg); !saved) {
            err_line(fmt::format("[配置] 保存全局配置失败: {}\n", saved.error()));
        } else {
            auto p = app_config::app_config_path();
            err_line(fmt::format("[配置] 已保存到 {}\n", p ? p->string() : std::string("config.json")));
        }
    }

    if (services().start_regulation) services().start_regulation(st);

    // One accepting thread and one single-threaded context per processor
    // for the connections (see `HttpServer::serve_sessions_on`).
    http::HttpServer server(ioc, router);
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::unique_ptr<asio::io_context>> lanes;
    std::vector<asio::io_context*> lane_refs;
    for (unsigned i = 0; i < workers; ++i) {
        lanes.push_back(std::make_unique<asio::io_context>(1));
        lane_refs.push_back(lanes.back().get());
    }
    server.serve_sessions_on(lane_refs);
    server.adopt(std::move(bound->acceptor));
    server.start();
    auto work = asio::make_work_guard(ioc);
    std::thread([&ioc] { ioc.run(); }).detach();
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> lane_work;
    for (asio::io_context* lane : lane_refs) {
        lane_work.push_back(asio::make_work_guard(*lane));
        std::thread([lane] { lane->run(); }).detach();
    }

    wait_for_signal();
    err_line("\n[进程守护] 收到 Ctrl+C 信号，正在关闭...\n");
    line("\n收到关闭信号，正在优雅退出...");
    server.stop();
    shutdown_sequence(st, false, guard);
    // Connections in progress are not awaited; the process ends here so that
    // the detached workers never outlive the objects they use.
    std::fflush(stdout);
    std::fflush(stderr);
    if (run_flags::restart_on_global_store_requested()) restart_on_global_store(launch_args());
    std::_Exit(0);
}

// --- One-shot commands -------------------------------------------------------------

void warn_llm_key(const std::vector<std::string>& argv) {
    std::span<const std::string> args(argv);
    if (!args.empty()) args = args.subspan(1);
    if (auto w = cli::llm_api_key_warning(args)) err_line(*w);
}

}  // namespace

std::expected<void, std::string> run_main(const std::vector<std::string>& argv) {
    Services& svc = services();
    std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());

    // Read before the walk on purpose: `--dev` must not redirect which
    // config.json is read.
    const app_config::QvzConfig loaded_cfg = app_config::load_app_config();
    cli::AppConfigView cfg{loaded_cfg.default_port, loaded_cfg.default_host, loaded_cfg.llm_api};

    auto walked = cli::walk_args(args);
    if (!walked) return std::unexpected(walked.error());
    cli::RunOptions o = std::move(walked->options);
    switch (walked->stop) {
        case cli::Stop::Version:
            std::fputs(kVersion, stdout);
            std::fputs("\n", stdout);
            return {};
        case cli::Stop::Help:
            std::fputs(cli::help_text().c_str(), stdout);
            return {};
        case cli::Stop::Model:
            return model_command::run_model_command(walked->model_args);
        case cli::Stop::Token:
            return token_command::run_token_command(walked->model_args);
        case cli::Stop::End:
            break;
    }
    if (cli::refuse_no_arguments(args.size(), o)) {
        err_line(cli::no_argument_refusal());
        return {};
    }

    std::optional<std::string> wizard;
    if (auto w = app_config::wizard_config_path()) wizard = w->string();
    if (auto ok = cli::apply_config_sources(o, cfg, wizard, crypto::decrypt_api_key); !ok) return ok;
    warn_llm_key(argv);

    // One-shot commands: the first present one runs.
    if (o.list_ides) {
        ide_install::list_ides();
        return {};
    }
    if (o.install_ide) return ide_install::install_ides(*o.install_ide, o.dev_mode);
    if (o.benchmark) {
        int code = svc.run_benchmark ? svc.run_benchmark(o.benchmark_json) : benchmark_command::run_unavailable();
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(code);
    }
    if (o.export_path) return export_import::run_export(*o.export_path, o.global, o.src_dir);
    if (o.import_path) return export_import::run_import(*o.import_path, o.global, o.src_dir);

    // From here on the server starts.
    if (o.disable_memory) run_flags::set_memory_disabled(true);
    // Users' own tokens are an HTTP matter: the stdio transport carries no
    // token and keeps its behaviour.
    if (!o.stdio) auth::install_user_tokens(std::make_shared<user_tokens::Registry>(user_tokens::default_path()));
    const bool to_err = o.stdio;
    auto line = [to_err](std::string_view t) { startup_line(to_err, t); };
    {
        std::string banner = cli::banner_lines();
        banner.pop_back();
        line(banner);
    }
    if (o.proxy) {
        ::setenv("HTTP_PROXY", o.proxy->c_str(), 1);
        ::setenv("HTTPS_PROXY", o.proxy->c_str(), 1);
        line(fmt::format("   代理: {} (已应用到 HTTP/HTTPS 请求)", cli::redacted_proxy(*o.proxy)));
    }

    const std::string src_dir = resolve_src_dir(o.src_dir);

    data_dir::DataDirConfig loc;
    if (o.db_path) {
        loc = data_dir::custom_data_dir(*o.db_path);
    } else if (o.data_dir) {
        loc = data_dir::custom_data_dir(*o.data_dir);
    } else if (o.global) {
        loc = data_dir::global_data_dir();
    } else {
        auto fp = project_id::project_fingerprint(src_dir);
        loc = project_id::project_data_dir(src_dir);
        line(fmt::format("   项目指纹: {}", fp.fingerprint));
        line(fmt::format("   规范化路径: {}", fp.canonical_path));
    }
    const std::string data_dir_text = loc.data_dir.string();
    line(fmt::format("   记忆数据目录: {}", data_dir_text));
    {
        std::error_code ec;
        if (!fs::is_directory(loc.data_dir, ec) && !platform::create_private_dirs(loc.data_dir, ec)) {
            process_guard::ProcessGuardError e = process_guard::DataDirNotAvailable{
                loc.data_dir, fmt::format("无法创建数据目录: {}", persistence_json::io_error_text(ec))};
            store_exit_code(process_guard::exit_code(e));
            return std::unexpected(process_guard::guard_error_display(e));
        }
    }

    auto acquired = process_guard::acquire_instance_lock(loc.data_dir, o.multi_window);
    if (!acquired) {
        store_exit_code(process_guard::exit_code(acquired.error()));
        return std::unexpected(process_guard::guard_error_display(acquired.error()));
    }
    process_guard::InstanceGuard guard = std::move(*acquired);
    line(fmt::format("   进程锁: 已获取 (PID: {}, 窗口上限: {})", platform::current_pid(), o.multi_window));
    // From here on every error releases the lock through the guard's
    // destructor before the run returns.

    // A restore cut off mid-swap is finished or undone before anything
    // reads the store files. While its marker stays (another window holds
    // the write guard, a restore of it still running) the store is not
    // served: reading or writing a mix of two stores is worse than waiting,
    // and after a while than not starting.
    backup::install_restore_recovery();
    persistence_json::set_write_guard_lease(kWriteGuardLease);
    {
        const auto deadline = std::chrono::steady_clock::now() + kRestoreRecoveryWait;
        for (;;) {
            if (auto recovered = backup::recover_interrupted_restore(loc.data_dir)) line(*recovered);
            if (!persistence_json::restore_pending(loc.data_dir)) break;
            if (std::chrono::steady_clock::now() >= deadline) {
                process_guard::ProcessGuardError e = process_guard::DataDirNotAvailable{
                    loc.data_dir,
                    fmt::format("上次备份恢复未完成（{} 仍在），无法完成或回滚，拒绝在半恢复的记忆库上启动",
                                (loc.data_dir / persistence_json::kRestorePending).string())};
                store_exit_code(process_guard::exit_code(e));
                return std::unexpected(process_guard::guard_error_display(e));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    {
        atomic_file::SweepStats s = atomic_file::sweep_stale_tmp_files(loc.data_dir);
        s += atomic_file::sweep_stale_tmp_files(backups_dir());
        // A compaction's staged snapshot is as large as the store: one left
        // by a crash does not wait the hour of the general sweep.
        const persistence_json::OrphanSweep orphans = persistence_json::remove_orphaned_compaction_temps(loc.data_dir);
        s.files_removed += orphans.files;
        s.bytes_freed += orphans.bytes;
        if (s.files_removed + s.dirs_removed + s.failed > 0)
            line(fmt::format("   临时文件清理: 删除 {} 文件 / {} 目录，释放 {} MB（失败 {}）", s.files_removed,
                             s.dirs_removed, text::fixed(static_cast<double>(s.bytes_freed) / 1048576.0, 1),
                             s.failed));
    }

    {
        std::error_code ec;
        if (!fs::exists(src_dir, ec))
            return std::unexpected(
                fmt::format("错误: 源码目录不存在: {}\n提示: 请使用 --src-dir 指定正确的项目路径", src_dir));
        if (!fs::is_directory(src_dir, ec)) return std::unexpected(fmt::format("错误: 指定路径不是目录: {}", src_dir));
    }

    if (auto ok = persistence_json::ensure_data_dir(loc.data_dir); !ok)
        return std::unexpected(fmt::format(
            "致命错误: 无法创建数据目录或初始化持久化后端\n  路径: {}\n  原因: {}\n  建议: 检查磁盘空间和目录写入权限",
            data_dir_text, ok.error().display()));
    auto persistence = std::make_unique<persistence_json::JsonPersistence>(loc.data_dir);

    // The edges are read only when a graph subsystem will hold them.
    std::vector<graph_store::MemoryEdge> graph;
    if (svc.install_graph) graph = load_graph_edges(data_dir_text, line);

    // Encoder: the sentence model when asked for (smart) or already on the
    // machine, else the statistical encoder without a word.
    std::shared_ptr<luoshu_encoder_ml::LuoshuEncoderMl> encoder;
    bool ml_active = false;
    if (o.mode == "smart" || model_downloader::find_cached_model(luoshu_encoder_ml::resolve_model_id())) {
        auto model = luoshu_encoder_ml::load_model();
        if (model) {
            encoder = luoshu_encoder_ml::LuoshuEncoderMl::with_model(*model);
            ml_active = true;
            line("  ✓ ML 语义编码器加载成功（Smart Match 已启用）");
        } else {
            line(fmt::format("  ⚠ ML 编码器加载失败，降级统计模式：{}", model.error()));
        }
    }
    if (!encoder) encoder = luoshu_encoder_ml::LuoshuEncoderMl::statistical_only();

    server_state::ServerStateInit init;
    init.src_dir = src_dir;
    init.data_dir = data_dir_text;
    init.store = memory_store::open(std::move(persistence));
    init.dev_mode = o.dev_mode;
    init.store->encoder = encoder;
    State st = server_state::make_server_state(std::move(init));
    memory_store::MemoryStore& store = *st->store->store;
    if (svc.install_graph) {
        sync::WriteGuard w = sync::write(st->store->lock);
        svc.install_graph(store, data_dir_text, std::move(graph));
    }

    startup_step("store opened");
    open_semantic_index(st, loc.data_dir);
    startup_step("semantic index opened");
    spawn_read_effects_flush(st);
    spawn_stuck_wait_watch(st);
    spawn_memory_trim(st);
    spawn_graph_flush(st);
    if (ml_active) spawn_model_idle_unload(encoder);

    {
        sync::WriteGuard w = sync::write(st->store->lock);
        if (o.exploration_log) {
            json::Value config = json::Value::object();
            config.set("disable_synthesis", o.disable_synthesis);
            config.set("disable_dao_regulator", o.disable_dao_regulator);
            config.set("disable_memory", o.disable_memory);
            config.set("src_dir", src_dir);
            config.set("data_dir", data_dir_text);
            config.set("port", static_cast<unsigned>(o.port));
            config.set("stdio_mode", o.stdio);
            config.set("timestamp", datetime::format_rfc3339(datetime::now_utc()));
            json::Value started = json::Value::object();
            started.set("startup_time_ms", 0);
            started.set("cmd", cli::exploration_command_line(argv));
            const std::string experiment = fmt::format("exp_{}", datetime::now_unix_millis_u64());
            if (svc.open_exploration_log &&
                svc.open_exploration_log(store, *o.exploration_log, experiment, config, started))
                line(fmt::format("   探索日志: 已启用 → {}", *o.exploration_log));
            else
                line(fmt::format("   ⚠ 探索日志: 记录模块未接入，未启用 → {}", *o.exploration_log));
        }
        if (o.disable_synthesis) {
            store.synthesis_min_cluster = UINT64_MAX;
            {
                auto rg = sync::rwlock_write_or_recover(store.regulator.lock);
                store.regulator.value.synthesis_enabled = false;
            }
            line("   ⚠ 合成引擎: 已禁用（基线 B：no_evolution）");
        }
        if (o.disable_dao_regulator) {
            auto rg = sync::rwlock_write_or_recover(store.regulator.lock);
            store.regulator.value.auto_regulate = false;
            line("   ⚠ 道同构度调节器: 已禁用（基线 B：no_evolution）");
        }
        if (o.disable_memory) line("   ⚠ 记忆系统: 已禁用（基线 A：zero_memory）");
        if (svc.open_audit_and_feedback) svc.open_audit_and_feedback(store, data_dir_text, line);
    }

    // The interactive key question: only for a person at a console.
    if (!o.stdio && !o.daemon && !o.llm_api) {
        if (console_prompt::ask_yes_no("  是否现在配置 LLM API Key？")) {
            std::fputs("  > ", stdout);
            std::fflush(stdout);
            std::string entered(text::trim(console_prompt::read_line_blocking()));
            if (entered.empty()) {
                line("  → 输入为空，保持 Tier 1 Fast Match");
            } else {
                o.llm_api = std::move(entered);
                line("  ✓ LLM API Key 已配置，查询翻译将在搜索时自动启用");
            }
        } else {
            line("  → 跳过 LLM API 配置（可稍后在仪表盘「设置」页面配置）");
        }
    }

    std::shared_ptr<const llm_translator::LlmApiSetting> llm;
    if (o.llm_api) {
        auto parsed = llm_translator::parse_llm_spec(*o.llm_api);
        if (!parsed)
            err_line(fmt::format("[配置] LLM API 配置解析失败，已降级为未配置模式（不影响服务启动）: {}\n",
                                 parsed.error().to_string()));
        else if (llm_translator::has_provider(*parsed))
            llm = std::make_shared<const llm_translator::LlmApiSetting>(std::move(*parsed));
    }
    const bool llm_configured = llm != nullptr;
    if (llm_configured) line("  搜索增强: Tier 2 LLM API 已启用 ✓");
    {
        sync::WriteGuard w = sync::write(st->store->lock);
        store.llm_enabled.store(llm_configured);
        if (llm_configured) {
            line(fmt::format("  编码器模式: {}（向量由本地模型产生）", ml_active ? "本地 ML" : "基础"));
            line("  LLM 已配置 → 仅用于查询翻译 / 结果重排，不影响向量编码");
        } else if (ml_active) {
            line("  编码器模式: ML 语义模式（本地模型已加载）");
        } else {
            line("  编码器模式: 基础模式（建议配置 LLM 或下载 ML 模型增强语义理解）");
        }
    }
    if (llm) {
        if (const auto* oa = std::get_if<llm_translator::LlmOpenAi>(llm.get()))
            line(fmt::format("   LLM 增强: OpenAI ({}) → 查询翻译已启用", oa->model));
        else if (const auto* ol = std::get_if<llm_translator::LlmOllama>(llm.get()))
            line(fmt::format("   LLM 增强: Ollama ({}@{}) → 查询翻译已启用", ol->model, ol->host));
    }
    line("\n" + rule("═", 43));
    line("  第1位: Tier 1 — Fast Match（已就绪）");
    if (llm_configured) line("  第2位: Tier 2 — LLM API 增强（已启用）");
    line(rule("═", 43));
    line("   搜索引擎: 关键词匹配 · 零网络 · 零下载");
    line(fmt::format("\n正在索引项目代码: {}...", src_dir));

    {
        const bool rerank = app_config::init_rerank_switch_from_wizard();
        llm_rerank::RERANK_SWITCH.store(rerank);
        if (rerank) line("  LLM 重排: 已启用（方案 B）");
    }

    {
        sync::WriteGuard w = sync::write(st->llm_config->lock);
        st->llm_config->setting = llm;
    }
    st->llm_configured->store(llm_configured);

    {
        auto meta = project_id::ensure_project_meta(project_id::project_data_dir(src_dir), src_dir);
        if (!meta) err_line(fmt::format("[warn] 启动时写入项目元信息失败: {}\n", meta.error().message));
    }
    // After the start-up's own writes above, which would otherwise wait
    // for the whole build.
    spawn_candidate_index_build(st);
    spawn_background_index(st);

    if (llm_configured) err_line("[QVZ·结晶] 本地语义聚类 + LLM 摘要合成已启用（embedding 零费用）\n");
    if (o.disable_synthesis) {
        line("   ⚠ 结晶流水线: 未启动（--disable-synthesis，后台线程不创建）");
    } else if (svc.start_consolidation && svc.start_consolidation(st)) {
        line(llm_configured ? "[QVZ·结晶] 后台结晶流水线已启动（间隔 5 分钟，LLM embedding 合成模式）"
                            : "[QVZ·结晶] 后台结晶流水线已启动（间隔 5 分钟，本地统计合成模式，建议配置 LLM）");
    }

    if (!install_signal_pipe()) err_line("[进程守护] 信号监听失败（可能为无控制台/后台环境）: 无法安装信号处理\n");

    if (o.stdio) {
        // A signal ends a stdio session through the same shutdown as the end
        // of input does.
        std::thread([st, &guard] {
            wait_for_signal();
            shutdown_sequence(st, true, guard);
            std::fflush(stdout);
            std::fflush(stderr);
            std::_Exit(0);
        }).detach();
        auto dispatcher = svc.make_dispatcher ? svc.make_dispatcher(st)
                                              : std::make_unique<stdio_transport::McpDispatcher>();
        stdio_transport::serve_stdio(stdin, stdout, *dispatcher, [](std::string_view t) { startup_line(true, t); });
        shutdown_sequence(st, true, guard);
        return {};
    }
    return serve_http_phase(st, o, guard);
}

int main_entry(int argc, char** argv) {
    (void)process_started();
    if (!env::get("HF_ENDPOINT")) ::setenv("HF_ENDPOINT", kDefaultHfEndpoint, 1);
    // A reader that went away (a closed pipe on standard output or error)
    // must not end the process by signal: writes fail instead, and the
    // shutdown still runs.
    std::signal(SIGPIPE, SIG_IGN);
    // Before any encoder loads: a configured model that is not cached yet is
    // fetched from the hub mirror.
    model_hub::install_download_client();
    std::vector<std::string> args(argv, argv + argc);
    launch_args() = args;
    auto r = run_main(args);
    int code = 0;
    if (!r) {
        // An empty text means the command already printed its own lines.
        if (!r.error().empty()) err_line(r.error() + "\n");
        code = exit_code_cell();
    }
    std::fflush(stdout);
    std::fflush(stderr);
    return code;
}

void restart_on_global_store(const std::vector<std::string>& args) {
    // The same command line on the global store: a chosen data folder gives
    // way to --global; the source folder stays for the code index.
    std::vector<std::string> next;
    bool has_global = false;
    for (size_t i = 0; i < args.size(); ++i) {
        if ((args[i] == "--data-dir" || args[i] == "--db-path") && i > 0) {
            ++i;
            continue;
        }
        has_global = has_global || args[i] == "--global";
        next.push_back(args[i]);
    }
    if (!has_global) next.emplace_back("--global");
    std::vector<char*> argv;
    for (std::string& a : next) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The shutdown ended the process's work without closing every
    // descriptor (the listening socket among them): none may pass on.
    std::error_code ec;
    std::vector<int> open_fds;
    for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
        const std::string name = e.path().filename().string();
        if (auto fd = env::parse_u64(name); fd && *fd > 2) open_fds.push_back(static_cast<int>(*fd));
    }
    for (int fd : open_fds) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    err_line("[迁移] 以全局记忆库重新启动服务\n");
    ::execv("/proc/self/exe", argv.data());
    err_line(fmt::format("[迁移] ⚠ 重新启动失败: {}\n", platform::os_error_text(platform::last_os_error())));
}

}  // namespace qvz::startup
