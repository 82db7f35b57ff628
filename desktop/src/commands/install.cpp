// Plugs the commands and the wizard record into the desktop's ports, once,
// before start-up runs.
#include <algorithm>

#include "commands/dispatcher.hpp"
#include "commands/log.hpp"
#include "ports.hpp"

namespace qvz::desktop_commands {
namespace {

// Runs the `start_sidecar` body directly, without `read_args`, so the keys and value types put
// here must match that command's argument list. Absent options are left out and read as nullopt.
std::expected<uint16_t, std::string> start_body(app_store::App& app, std::optional<std::string> src_dir,
                                                std::optional<uint16_t> port, std::optional<uint32_t> multi_window) {
    Args args;
    if (src_dir) args.put("srcDir", *src_dir);
    if (port) args.put("port", static_cast<unsigned>(*port));
    if (multi_window) args.put("multiWindow", *multi_window);
    Ctx ctx(app);
    auto r = find_command("start_sidecar")->body(ctx, args);
    if (!r) return std::unexpected(r.error());
    // Relies on the body answering with its port as a plain number.
    return static_cast<uint16_t>(*r->as_u64());
}

// Only the side effect matters: initialising this constant fills in the ports.
const bool kInstalled = [] {
    auto& p = desktop_ports::ports();
    p.dispatch = [](app_store::App& app, std::string_view name, const json::Value& args, desktop_ports::Reply reply) {
        std::string n(name);
        // Shared because two paths may need the reply: the command's own answer, or the not-found
        // text when `dispatch` returns false and has run nothing.
        auto answer = std::make_shared<desktop_ports::Reply>(std::move(reply));
        if (!dispatch(app, n, Payload::of(args), [answer](CommandResult r) { (*answer)(std::move(r)); }))
            (*answer)(std::unexpected(not_found_text(n)));
    };
    p.start_sidecar_body = &start_body;
    p.load_wizard_state = []() -> std::expected<std::shared_ptr<config_wizard::WizardConfigState>, std::string> {
        auto st = config_wizard::load_wizard_state();
        if (!st) return std::unexpected(st.error());
        return std::make_shared<config_wizard::WizardConfigState>(std::move(*st));
    };
    p.wizard_facts = [](const config_wizard::WizardConfigState* st) {
        desktop_ports::WizardFacts f;
        // Without a wizard state the default facts are returned.
        if (!st) return f;
        f.file_existed = st->file_existed;
        f.setup_complete = st->config.setup_complete;
        f.project_dir_set = st->config.project_dir.has_value();
        f.llm_configured = st->config.llm_configured;
        f.configured_agents = st->config.configured_agents;
        f.rules_agents = st->config.rules_agents;
        f.rules_version = st->config.rules_version;
        return f;
    };
    p.record_rules_written = [](config_wizard::WizardConfigState& st,
                                std::vector<std::string> agents) -> std::expected<void, std::string> {
        st.config.rules_version = 1;
        // Replaces the recorded agents instead of adding to them.
        st.config.rules_agents = std::move(agents);
        return config_wizard::save_wizard_state(st);
    };
    // Each key may burst to 20 calls, then gains one every 10 ms.
    p.make_rate_limiter = [] { return std::make_shared<RateLimiter>(20, 100.0); };
    p.prune_rate_limiter = [](RateLimiter& rl) {
        // Counted first because the result is the pair before and after: five buckets with two
        // idle give {5, 3}.
        const size_t before = rl.bucket_count();
        rl.prune_idle_at(RateLimiter::Clock::now());
        return std::pair<size_t, size_t>{before, rl.bucket_count()};
    };
    return true;
}();

}  // namespace
}  // namespace qvz::desktop_commands
