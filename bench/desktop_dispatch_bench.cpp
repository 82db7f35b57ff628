// Round trips of a cheap page command through the desktop's dispatcher with
// eight calls in flight: each call is read, run as its own task and answered
// through the reply callback, as the page's calls are. In-process (no
// webview, no driver): the figure is the dispatcher's own cost.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "agents/agent_detector.hpp"
#include "app_store.hpp"
#include "commands/dispatcher.hpp"

namespace {

using namespace qvz;

class NullShell final : public shell::Shell {
public:
    std::expected<void, std::string> emit(std::string_view, const json::Value&) override { return {}; }
    void set_tray_tooltip(const std::string&) override {}
    bool has_main_window() override { return false; }
    std::expected<bool, std::string> window_is_visible() override { return false; }
    std::expected<void, std::string> window_show() override { return {}; }
    std::expected<void, std::string> window_hide() override { return {}; }
    std::expected<void, std::string> window_focus() override { return {}; }
    std::expected<void, std::string> window_eval(const std::string&) override { return {}; }
    std::expected<void, std::string> window_set_size(int, int) override { return {}; }
    std::expected<void, std::string> window_set_resizable(bool) override { return {}; }
    std::expected<void, std::string> window_set_title(const std::string&) override { return {}; }
    std::optional<std::string> pick_folder() override { return std::nullopt; }
    void request_exit(int) override {}
};

void BM_DispatchEightInFlight(benchmark::State& state) {
    // Static because the library may enter this function several times; app is built from store
    // and shell, so it comes after them.
    static app_store::AppStore store("/nonexistent/qvz-sidecar");
    static NullShell shell;
    static app_store::App app{store, shell};
    store.agent_detector->lock()->registry =
        std::make_shared<agent_detector::AdapterRegistry>(agent_detector::adapter_registry(std::nullopt));
    const std::string command = state.range(0) == 0 ? "get_project_dir" : "get_llm_config";

    std::mutex mu;
    std::condition_variable cv;
    int in_flight = 0;
    int64_t answered = 0;
    for (auto _ : state) {
        {
            // The inner block releases mu before dispatch, since a reply arriving on this same
            // thread would otherwise lock a mutex it already holds.
            std::unique_lock l(mu);
            cv.wait(l, [&] { return in_flight < 8; });
            ++in_flight;
        }
        desktop_commands::dispatch(app, command, desktop_commands::Payload::of(json::Value::object()),
                                   [&](desktop_commands::CommandResult r) {
                                       benchmark::DoNotOptimize(r);
                                       // Notifying with mu held keeps the final wait from
                                       // returning, and cv from being destroyed, before notify_all
                                       // is done.
                                       std::lock_guard l(mu);
                                       --in_flight;
                                       ++answered;
                                       cv.notify_all();
                                   });
    }
    // The callbacks hold references to these locals, so the function must not return while one is
    // outstanding.
    std::unique_lock l(mu);
    cv.wait(l, [&] { return in_flight == 0; });
    state.SetItemsProcessed(answered);
    state.SetLabel(command);
}
BENCHMARK(BM_DispatchEightInFlight)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
