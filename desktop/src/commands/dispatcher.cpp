/*
 * Turns a command name and a JSON payload into a call of the command's body and hands the result
 * to a reply. A static table pairs each name with its argument definitions and body, and the
 * reader checks the payload against those definitions first, which is why the typed getters of
 * `Args` convert without checking again. Commands marked synchronous run on the calling thread;
 * the others become tasks of one process-wide runner, whose detached threads grow in number with
 * demand and end when idle. `run_now` follows the same path without a task.
 */
#include "commands/dispatcher.hpp"

#include <fmt/format.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "commands/bodies.hpp"

namespace qvz::desktop_commands {
namespace {

using K = ArgKind;

// The table keeps these lists as spans, so they need static storage. A kind settles both whether
// the key may be missing and which check its value gets, and the body must read the key with the
// getter of that kind.
constexpr std::array<ArgDef, 4> kStartForProject = {
    {{"projectKey", K::Text}, {"srcDir", K::OptText}, {"port", K::OptPort}, {"multiWindow", K::OptCount}}};
constexpr std::array<ArgDef, 1> kProjectKey = {{{"projectKey", K::Text}}};
constexpr std::array<ArgDef, 1> kLlmApi = {{{"llmApi", K::Text}}};
constexpr std::array<ArgDef, 4> kTestLlm = {
    {{"provider", K::Text}, {"apiKey", K::Text}, {"baseUrl", K::Text}, {"model", K::OptText}}};
constexpr std::array<ArgDef, 3> kStart = {{{"srcDir", K::OptText}, {"port", K::OptPort}, {"multiWindow", K::OptCount}}};
constexpr std::array<ArgDef, 1> kAgentId = {{{"agentId", K::Text}}};
constexpr std::array<ArgDef, 3> kConfigure = {{{"agentIds", K::TextList}, {"port", K::Port}, {"user", K::OptText}}};
constexpr std::array<ArgDef, 1> kAgentIds = {{{"agentIds", K::TextList}}};
constexpr std::array<ArgDef, 1> kIdeIds = {{{"ideIds", K::TextList}}};
constexpr std::array<ArgDef, 1> kProjectDir = {{{"projectDir", K::Text}}};
constexpr std::array<ArgDef, 2> kSwitch = {{{"projectDir", K::Text}, {"multiWindow", K::OptCount}}};
constexpr std::array<ArgDef, 2> kOverride = {{{"agentId", K::Text}, {"overrideInstalled", K::OptFlag}}};
constexpr std::array<ArgDef, 1> kOverrides = {{{"overrides", K::OverrideMap}}};

namespace b = bodies;

// The count belongs to the type: one entry too many does not compile, while a count set too high
// leaves unnamed entries with a null body at the end.
const std::array<CommandEntry, 39> kTable = {{
    {"get_sidecar_status", {}, b::get_sidecar_status},
    {"start_sidecar_for_project", kStartForProject, b::start_sidecar_for_project},
    {"cancel_start_sidecar", {}, b::cancel_start_sidecar},
    {"stop_sidecar", {}, b::stop_sidecar},
    {"stop_sidecar_for_project", kProjectKey, b::stop_sidecar_for_project},
    {"list_sidecar_projects", {}, b::list_sidecar_projects},
    {"get_llm_config", {}, b::get_llm_config},
    {"save_llm_config", kLlmApi, b::save_llm_config},
    {"clear_llm_config", {}, b::clear_llm_config},
    {"test_llm_connection", kTestLlm, b::test_llm_connection},
    {"detect_agents", {}, b::detect_agents},
    {"start_sidecar", kStart, b::start_sidecar},
    {"detect_installed_agents", {}, b::detect_installed_agents},
    {"get_agent_config_guide", kAgentId, b::get_agent_config_guide},
    {"discover_all_agents", {}, b::discover_all_agents},
    {"configure_agents", kConfigure, b::configure_agents},
    {"save_configured_agents", kAgentIds, b::save_configured_agents},
    {"scan_ide_projects", kIdeIds, b::scan_ide_projects},
    {"get_project_dir", {}, b::get_project_dir},
    {"set_project_dir", kProjectDir, b::set_project_dir},
    {"pick_project_dir", {}, b::pick_project_dir},
    {"get_wizard_state", {}, b::get_wizard_state},
    {"open_dashboard_window", {}, b::open_dashboard_window},
    {"navigate_main_to_dashboard", {}, b::navigate_main_to_dashboard},
    {"open_settings", {}, b::open_settings},
    {"update_tray_tooltip", {}, b::update_tray_tooltip},
    {"switch_project", kSwitch, b::switch_project},
    {"reset_wizard", {}, b::reset_wizard},
    {"mark_complete", {}, b::mark_complete},
    {"verify_setup", {}, b::verify_setup},
    {"open_data_dir", {}, b::open_data_dir},
    {"get_rules_status", {}, b::get_rules_status},
    {"set_agent_manual_override", kOverride, b::set_agent_manual_override},
    {"bulk_apply_agent_overrides", kOverrides, b::bulk_apply_agent_overrides},
    {"get_scan_cache_metadata", {}, b::get_scan_cache_metadata},
    {"force_invalidate_scan_cache", {}, b::force_invalidate_scan_cache},
    {"get_proxy_configuration", {}, b::get_proxy_configuration, true},
    // Both look at the server (a health request): never on the caller's
    // thread, which is the window's.
    {"get_api_token", {}, b::get_api_token},
    {"get_verified_server", {}, b::get_verified_server},
}};

// Lists and maps are not optional: a caller with nothing to pass must send an empty list or map,
// not leave the key out.
bool optional_kind(ArgKind k) {
    return k == K::OptText || k == K::OptPort || k == K::OptCount || k == K::OptFlag;
}

// The reader's own message for a value of the wrong type or range.
std::optional<std::string> check_value(ArgKind kind, const json::Value& v) {
    auto msg = [](const json::Error& e) { return e.message; };
    switch (kind) {
        case K::Text:
        case K::OptText:
            if (auto r = json::read_string(v); !r) return msg(r.error());
            return std::nullopt;
        // The range check here is what keeps the cast in `opt_port` lossless: 70000 is refused
        // instead of becoming 4464.
        case K::Port:
        case K::OptPort:
            if (auto r = json::read_u16(v); !r) return msg(r.error());
            return std::nullopt;
        case K::OptCount:
            if (auto r = json::read_u32(v); !r) return msg(r.error());
            return std::nullopt;
        case K::TextList:
            if (auto r = json::read_string_list(v); !r) return msg(r.error());
            return std::nullopt;
        case K::OptFlag:
            if (auto r = json::read_bool(v); !r) return msg(r.error());
            return std::nullopt;
        // A null member passes and later reads as none, so {"a": true, "b": null} is accepted; the
        // first member that is neither null nor a boolean refuses the whole map.
        case K::OverrideMap: {
            const json::Object* obj = v.if_object();
            if (!obj) return msg(json::invalid_type(v, "a map"));
            for (const json::Member& m : *obj)
                if (!m.value.is_null())
                    if (auto r = json::read_bool(m.value); !r) return msg(r.error());
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace

// --- Args --------------------------------------------------------------------------

const json::Value* Args::get(std::string_view key) const {
    // A stored null counts as absent, so the optional getters answer nullopt for both.
    auto it = values_.find(key);
    if (it == values_.end() || it->second.is_null()) return nullptr;
    return &it->second;
}
// The empty string covers an absent key. For a required key `read_args` has already ended the call
// in that case, so a body sees an empty string only if one was sent.
std::string Args::text(std::string_view key) const {
    const json::Value* v = get(key);
    return v ? v->get_string() : std::string{};
}
std::optional<std::string> Args::opt_text(std::string_view key) const {
    const json::Value* v = get(key);
    if (!v) return std::nullopt;
    return v->get_string();
}
uint16_t Args::port(std::string_view key) const { return opt_port(key).value_or(0); }
std::optional<uint16_t> Args::opt_port(std::string_view key) const {
    const json::Value* v = get(key);
    if (!v) return std::nullopt;
    // Dereferenced without a test: the value must have passed `check_value`, or have been put in
    // as an unsigned number that fits, as `start_body` does.
    return static_cast<uint16_t>(*v->as_u64());
}
std::optional<uint32_t> Args::opt_count(std::string_view key) const {
    const json::Value* v = get(key);
    if (!v) return std::nullopt;
    return static_cast<uint32_t>(*v->as_u64());
}
std::vector<std::string> Args::text_list(std::string_view key) const {
    std::vector<std::string> out;
    if (const json::Value* v = get(key))
        for (const json::Value& el : v->get_array()) out.push_back(el.get_string());
    return out;
}
std::optional<bool> Args::opt_flag(std::string_view key) const {
    const json::Value* v = get(key);
    if (!v) return std::nullopt;
    return v->get_bool();
}
std::vector<std::pair<std::string, std::optional<bool>>> Args::override_map(std::string_view key) const {
    std::vector<std::pair<std::string, std::optional<bool>>> out;
    if (const json::Value* v = get(key))
        for (const json::Member& m : v->get_object())
            out.emplace_back(m.key, m.value.is_null() ? std::nullopt : std::optional<bool>(m.value.get_bool()));
    return out;
}

// --- table ---------------------------------------------------------------------------

std::span<const CommandEntry> command_table() { return kTable; }

// The pointer refers to the static table and stays valid for the whole run, so a queued task can
// keep it.
const CommandEntry* find_command(std::string_view name) {
    for (const CommandEntry& c : kTable)
        if (c.name.size() == name.size() && c.name == name) return &c;
    return nullptr;
}

std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

// Arguments are checked in table order and the first failure ends the reading, so one call reports
// one error. Payload keys that the entry does not define are ignored.
std::expected<Args, std::string> read_args(const CommandEntry& entry, const Payload& payload) {
    Args args;
    for (const ArgDef& a : entry.args) {
        // Tested inside the loop because the message names a key; a command without arguments
        // therefore accepts a bytes payload.
        if (payload.bytes)
            return std::unexpected(fmt::format(
                "command {} expected a value for key {} but the IPC call used a bytes payload", entry.name, a.key));
        const json::Value* v = payload.args.find(a.key);
        // For an optional key, null and missing are the same and nothing is stored. For a required
        // one they differ: a missing `projectKey` gives the "missing required key" text, while a
        // null one goes on to `check_value` and is reported as a value of the wrong type.
        if (!v || v->is_null()) {
            if (optional_kind(a.kind)) continue;
            if (!v) return std::unexpected(fmt::format("command {} missing required key {}", entry.name, a.key));
        }
        if (auto err = check_value(a.kind, *v))
            return std::unexpected(fmt::format("invalid args `{}` for command `{}`: {}", a.key, entry.name, *err));
        args.put(a.key, *v);
    }
    return args;
}

// --- task runner -------------------------------------------------------------------------

struct TaskRunner::Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    // Threads inside the wait below. Like the queue and the stop flag, it is read and changed only
    // under `mu`.
    size_t idle = 0;
    bool stopping = false;

    // Each thread holds its own reference to the shared state, so the mutex and queue outlive the
    // `TaskRunner` while a detached thread still uses them.
    static void work(std::shared_ptr<Shared> s) {
        std::unique_lock lock(s->mu);
        for (;;) {
            while (s->queue.empty() && !s->stopping) {
                ++s->idle;
                // The wait gives up the lock, and the predicate is tested again on timeout, so a
                // task posted at the last moment is still taken.
                bool woke = s->cv.wait_for(lock, std::chrono::seconds(30), [&] { return !s->queue.empty() || s->stopping; });
                --s->idle;
                // The thread left the idle count under the same lock, so `post` cannot rely on a
                // thread that is about to end.
                if (!woke) return;
            }
            // An empty queue here means stopping. Tasks still queued at that point are run first,
            // since the stop flag alone does not end the loop.
            if (s->queue.empty()) return;
            auto task = std::move(s->queue.front());
            s->queue.pop_front();
            // The task runs unlocked; otherwise a long command would block `post` and all other
            // workers.
            lock.unlock();
            task();
            lock.lock();
        }
    }
};

TaskRunner::TaskRunner() : shared_(std::make_shared<Shared>()) {}

// Wakes the idle threads so that they end, but does not wait for tasks still running.
TaskRunner::~TaskRunner() {
    std::lock_guard lock(shared_->mu);
    shared_->stopping = true;
    shared_->cv.notify_all();
}

void TaskRunner::post(std::function<void()> task) {
    bool spawn = false;
    {
        std::lock_guard lock(shared_->mu);
        shared_->queue.push_back(std::move(task));
        // Compares with the whole queue, not just the new task, because a notified thread counts
        // as idle until it wakes. With one idle thread and one task already waiting for it, a
        // second post sees 1 < 2 and starts a thread; testing for any idle thread would leave that
        // task waiting behind the first.
        spawn = shared_->idle < shared_->queue.size();
    }
    if (spawn)
        std::thread(Shared::work, shared_).detach();
    else
        shared_->cv.notify_one();
}

// --- dispatcher ----------------------------------------------------------------------------

namespace {

TaskRunner& runner() {
    // Never destroyed: command tasks may still run while the process exits.
    static TaskRunner* r = new TaskRunner();
    return *r;
}

// Argument errors return before a `Ctx` exists, so a bad call never reaches the hooks or the body.
CommandResult run_entry(app_store::App& app, const CommandEntry& entry, const Payload& payload) {
    auto args = read_args(entry, payload);
    if (!args) return std::unexpected(args.error());
    try {
        // Built inside the try so that an exception from setting up the context also becomes an
        // error reply. On a detached thread an escaping exception would end the process.
        Ctx ctx(app);
        return entry.body(ctx, *args);
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("内部错误：{}", e.what()));
    }
}

}  // namespace

CommandResult run_now(app_store::App& app, std::string_view name, const Payload& payload) {
    const CommandEntry* entry = find_command(name);
    if (!entry) return std::unexpected(not_found_text(name));
    return run_entry(app, *entry, payload);
}

bool dispatch(app_store::App& app, std::string_view name, Payload payload, Reply reply) {
    const CommandEntry* entry = find_command(name);
    if (!entry) return false;
    // Runs and replies on the caller's thread, so only a body that cannot block should carry this
    // mark.
    if (entry->synchronous) {
        reply(run_entry(app, *entry, payload));
        return true;
    }
    // `app` outlives every command: the program never releases its state.
    runner().post([&app, entry, payload = std::move(payload), reply = std::move(reply)] {
        // The task uses `entry` and its own payload, not `name`, whose characters may be gone once
        // `dispatch` has returned.
        reply(run_entry(app, *entry, payload));
    });
    return true;
}

}  // namespace qvz::desktop_commands
