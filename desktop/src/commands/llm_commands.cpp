// The LLM setting commands: read, save and clear the setting in the wizard
// record and push a change to the running server; the connection test.
#include <fmt/format.h>

#include "commands/bodies.hpp"
#include "commands/llm_test.hpp"
#include "commands/user_error.hpp"
#include "net/http_client.hpp"

namespace qvz::desktop_commands::bodies {
namespace {

// Hands the setting to the server on the current port. Whatever happens
// (refusal, error, time-out) is dropped: the server keeps its old setting
// until the next push or restart.
void push_llm_setting(Ctx& state, json::Value value) {
    std::optional<uint16_t> port = state.current_port();
    if (!port) return;
    json::Value body = json::Value::object();
    body.set("llm_api", std::move(value));
    http_client::Request req;
    req.method = "POST";
    req.url = fmt::format("http://127.0.0.1:{}/api/config/llm", *port);
    req.headers = {"Content-Type: application/json"};
    req.body = json::to_string(body);
    req.timeout = std::chrono::seconds(3);
    req.no_proxy = true;
    (void)http_client::perform(req);
}

}  // namespace

CommandResult get_llm_config(Ctx& state, const Args&) {
    auto w = state.wizard();
    return config_wizard::llm_config_status(w.config());
}

CommandResult save_llm_config(Ctx& state, const Args& args) {
    if (state.rate_limited("cmd:save_llm_config")) return std::unexpected(user_error_message(kRateLimitedText));
    json::Value status;
    std::optional<std::string> env_value;
    {
        auto w = state.wizard();
        if (auto done = config_wizard::set_llm_setting(w.state, args.text("llmApi")); !done)
            return std::unexpected(user_error_message(done.error()));
        status = config_wizard::llm_config_status(w.config());
        env_value = config_wizard::llm_api_env_value(w.config());
    }
    push_llm_setting(state, env_value ? json::Value(*env_value) : json::Value());
    return status;
}

CommandResult clear_llm_config(Ctx& state, const Args&) {
    {
        auto w = state.wizard();
        if (auto done = config_wizard::set_llm_setting(w.state, ""); !done)
            return std::unexpected(user_error_message(done.error()));
    }
    push_llm_setting(state, json::Value(""));
    return config_wizard::cleared_llm_config_status();
}

CommandResult test_llm_connection(Ctx& state, const Args& args) {
    llm_test::LlmTestArgs t{args.text("provider"), args.text("apiKey"), args.text("baseUrl"), args.opt_text("model")};
    return llm_test::run(t, [&] { return state.rate_limited("cmd:test_llm_connection"); });
}

}  // namespace qvz::desktop_commands::bodies
