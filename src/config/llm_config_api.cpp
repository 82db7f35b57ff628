/*
 * Answers the requests that show or change the LLM setting, switch re-ranking and test an LLM
 * endpoint. A new setting is parsed, its target address is checked, the shared pointer is swapped
 * under the state's lock, the configured flags follow, and only then is the text saved. Memory
 * thus changes before the disk, and a failed save leaves the change in force and is reported as
 * `persisted` false beside `success` true. Saves use the blocking pool; waits on the network use
 * the outbound pool.
 */
#include "config/llm_config_api.hpp"

#include <array>
#include <cstdio>

#include <fmt/format.h>

#include "config/app_config.hpp"
#include "base/blocking.hpp"
#include "net/llm_rerank.hpp"
#include "http/extract.hpp"
#include "config/llm_connection_test.hpp"
#include "http/server_state.hpp"
#include "base/text.hpp"
#include "base/url_safety.hpp"

namespace qvz::llm_config_api {

using llm_translator::LlmApiSetting;
using server_state::ServerState;

namespace {

constexpr std::string_view kConfigAdminOnly = "LLM 配置仅限本地可信域";
constexpr std::string_view kRerankAdminOnly = "LLM 重排开关仅限本地可信域";
constexpr std::string_view kTestAdminOnly = "LLM 连接测试仅限本地可信域";

// The newline is added before the single fwrite, so a line from another thread cannot land between
// the text and its end.
void log_line(const std::string& line) {
    const std::string l = line + "\n";
    std::fwrite(l.data(), 1, l.size(), stderr);
    std::fflush(stderr);
}

http::Response answer(http::Status status, const json::Value& body) { return http::json_response(status, body); }

http::Response refusal(std::string_view message) {
    json::Value v = json::Value::object();
    v.set("message", message);
    v.set("success", false);
    return answer(http::Status::bad_request, v);
}

// Runs `fn` under one side of the LLM-setting lock. The lock is only ever
// held for a pointer copy or swap, so it is tried at once; only when it is
// busy does the wait move to the blocking pool.
template <class F>
boost::asio::awaitable<void> with_llm_lock(ServerState& state, bool exclusive, F fn) {
    sync::RwLock& lock = state.llm_config->lock;
    // `fn` runs on the calling thread here and on a pool thread below, so it must not depend on
    // either. It must also not throw, since the unlock is a plain statement after it.
    if (exclusive ? lock.try_lock() : lock.try_lock_shared()) {
        fn();
        exclusive ? lock.unlock() : lock.unlock_shared();
        co_return;
    }
    // Named, not temporaries inside the co_await expression: g++ 12
    // destroys such temporaries twice.
    auto task = [&lock, exclusive, &fn] {
        // Locked and unlocked inside one task, because a lock must be released by the thread that
        // took it. The references stay valid because the coroutine is suspended, with its frame
        // intact, until the task has ended.
        exclusive ? lock.lock() : lock.lock_shared();
        fn();
        exclusive ? lock.unlock() : lock.unlock_shared();
    };
    std::string name = "llm_config";
    co_await blocking::run(*state.blocking_pool, name, std::move(task));
}

// Keeps two flags in step: the state's own and, when a store is present, the one inside the store.
// Call it after the setting has been swapped.
void set_store_flag(ServerState& state, bool on) {
    state.llm_configured->store(on);
    // An atomic of the store: no need to hold the store lock to flip it.
    if (state.store && state.store->store) state.store->store->llm_enabled.store(on);
}

std::string endpoint_of(const LlmApiSetting& s) {
    if (const auto* o = std::get_if<llm_translator::LlmOpenAi>(&s)) return o->base_url;
    // std::get throws for a setting that holds neither provider, so pass only one that has a
    // provider.
    const auto& l = std::get<llm_translator::LlmOllama>(s);
    return llm_translator::has_http_scheme(l.host) ? l.host : "http://" + l.host;
}

}  // namespace

// Accepts null for "nothing set": the reply then has `llm_configured` false, type "none" and null
// for model and base URL. The API key is left out of the view on purpose of display only; keep it
// out when adding fields.
json::Value config_view(const LlmApiSetting* setting) {
    json::Value v = json::Value::object();
    const bool configured = setting && llm_translator::has_provider(*setting);
    v.set("llm_configured", configured);
    v.set("llm_type", setting ? llm_translator::provider_word(*setting) : std::string_view("none"));
    json::Value model, base;
    if (setting) {
        if (const auto* o = std::get_if<llm_translator::LlmOpenAi>(setting)) {
            model = o->model;
            base = o->base_url;
        } else if (const auto* l = std::get_if<llm_translator::LlmOllama>(setting)) {
            model = l->model;
            base = l->host;
        }
    }
    v.set("llm_model", std::move(model));
    v.set("llm_base_url", std::move(base));
    // The value in force, which QVZ_RERANK can hold on whatever the stored switch says.
    v.set("rerank_enabled", llm_rerank::rerank_enabled());
    return v;
}

boost::asio::awaitable<http::Response> get_llm_config(std::shared_ptr<ServerState> state, bool admin_refused) {
    if (admin_refused) co_return http::api_error(http::Status::forbidden, "admin_only", kConfigAdminOnly);
    // Only the pointer is copied under the lock. The setting is const and gets replaced, not
    // edited, so the view can be built from it after the lock is released.
    std::shared_ptr<const LlmApiSetting> copy;
    auto take = [&] { copy = state->llm_config->setting; };
    co_await with_llm_lock(*state, false, take);
    co_return answer(http::Status::ok, config_view(copy.get()));
}

boost::asio::awaitable<http::Response> set_llm_config(std::shared_ptr<ServerState> state, json::Value body,
                                                      bool admin_refused) {
    if (admin_refused) co_return http::api_error(http::Status::forbidden, "admin_only", kConfigAdminOnly);
    const json::Value* field = body.find("llm_api");
    if (!field || !field->is_string()) co_return refusal("缺少 llm_api 字段");
    // Blanks alone count as empty and therefore clear the setting instead of being refused.
    const std::string text(text::trim(field->get_string()));
    blocking::Pool& pool = *state->blocking_pool;

    if (text.empty()) {
        auto drop = [&] { state->llm_config->setting.reset(); };
        co_await with_llm_lock(*state, true, drop);
        set_store_flag(*state, false);
        auto task = [] { return app_config::persist_llm_setting(""); };
        std::string name;
        auto saved = co_await blocking::run(pool, name, std::move(task));
        // The outer result tells whether the pool task completed, the inner one whether the save
        // succeeded; both must hold.
        bool persisted = saved && *saved;
        if (!saved)
            log_line(fmt::format("[配置] 异步保存任务失败: {}", saved.error().message));
        else if (!*saved)
            log_line(fmt::format("[配置] 清除 LLM API 配置失败: {}", saved->error()));
        json::Value v = json::Value::object();
        v.set("llm_configured", false);
        v.set("message", "LLM API 配置已清除");
        v.set("persisted", persisted);
        v.set("success", true);
        if (!persisted) v.set("warning", "配置已在本次运行生效，但保存失败，重启后可能恢复旧配置");
        co_return answer(http::Status::ok, v);
    }

    auto parsed = llm_translator::parse_llm_spec(text);
    if (!parsed)
        co_return refusal(fmt::format(
            "配置格式错误: {}. 支持格式: openai:sk-xxx:gpt-4o-mini 或 ollama:localhost:llama3", parsed.error().message));
    const std::string endpoint = endpoint_of(*parsed);
    // Runs on the I/O thread before anything is queued, so an address refused here takes no
    // outbound thread.
    if (auto ok = url_safety::validate_url_host(endpoint); !ok)
        co_return refusal(fmt::format("目标地址校验失败: {}", ok.error().message()));
    // Turns the result into text, where empty means accepted; the endpoint is copied because the
    // task runs on another thread.
    auto check = [endpoint] {
        auto r = url_safety::check_url_safety(endpoint);
        return r ? std::string() : r.error().message();
    };
    std::string no_name;
    // The check resolves the host name: an outbound wait.
    auto vetted = co_await blocking::run(server_state::outbound_pool(*state), no_name, std::move(check));
    // A check that could not be completed refuses the setting just like a failed one, and nothing
    // has been changed up to this point.
    if (!vetted) co_return refusal(fmt::format("目标地址校验失败: {}", vetted.error().message));
    if (!vetted->empty()) co_return refusal(fmt::format("目标地址校验失败: {}", *vetted));

    // Type and model are copied out now because `*parsed` is moved from just below, and the reply
    // still needs them.
    const std::string type(llm_translator::provider_word(*parsed));
    const std::string model = std::holds_alternative<llm_translator::LlmOpenAi>(*parsed)
                                  ? std::get<llm_translator::LlmOpenAi>(*parsed).model
                                  : std::get<llm_translator::LlmOllama>(*parsed).model;
    auto fresh = std::make_shared<const LlmApiSetting>(std::move(*parsed));
    // Swaps the pointer only. A request that already copied the old one goes on with the old
    // setting until it lets go of it.
    auto install = [&] { state->llm_config->setting = fresh; };
    co_await with_llm_lock(*state, true, install);
    set_store_flag(*state, true);

    // Saves the trimmed text, not the parsed form; persist_llm_setting expects text that is
    // already trimmed and validated.
    auto persist = [text] { return app_config::persist_llm_setting(text); };
    auto saved = co_await blocking::run(pool, no_name, std::move(persist));
    bool persisted = saved && *saved;
    if (!saved)
        log_line(fmt::format("[配置] 异步保存任务失败: {}", saved.error().message));
    else if (!*saved)
        log_line(fmt::format("[配置] 保存 LLM API 配置失败: {}", saved->error()));

    json::Value v = json::Value::object();
    v.set("llm_configured", true);
    v.set("llm_model", model);
    v.set("llm_type", type);
    v.set("message", fmt::format("LLM API 配置成功 ({})", type));
    v.set("persisted", persisted);
    v.set("success", true);
    if (!persisted) v.set("warning", "配置已在本次运行生效，但保存失败，重启后可能恢复旧配置");
    co_return answer(http::Status::ok, v);
}

boost::asio::awaitable<http::Response> set_rerank(std::shared_ptr<ServerState> state, json::Value body,
                                                  bool admin_refused) {
    if (admin_refused) co_return http::api_error(http::Status::forbidden, "admin_only", kRerankAdminOnly);
    const json::Value* field = body.find("enabled");
    // Only a JSON boolean is accepted: 1 or "true" is refused and leaves the switch as it was.
    if (!field || !field->is_bool()) co_return refusal("缺少布尔字段 enabled");
    const bool enabled = field->get_bool();
    // Takes effect at once, before the file is written, and is not rolled back when the write
    // fails.
    llm_rerank::RERANK_SWITCH.store(enabled);

    auto store = [enabled] { return app_config::store_rerank_enabled(enabled); };
    std::string name;
    auto stored = co_await blocking::run(*state->blocking_pool, name, std::move(store));
    // Folds both layers of failure, the pool task's and the write's, into one text; empty means
    // stored.
    std::string failure;
    if (!stored)
        failure = stored.error().message;
    else if (!*stored)
        failure = stored->error();
    // QVZ_RERANK can keep re-ranking on whatever the switch says: answer
    // what is actually in force.
    const bool effective = llm_rerank::rerank_enabled();
    json::Value v = json::Value::object();
    v.set("enabled", effective);
    // The order of the cases matters: a failed write is reported first, whatever was requested.
    // With `enabled` false and re-ranking forced by QVZ_RERANK, the third case applies and the
    // reply's `enabled` is true.
    if (!failure.empty()) {
        log_line(fmt::format("[配置] 重排开关已生效，但写入 wizard.json 失败: {}", failure));
        v.set("message", "重排开关已生效（持久化失败，重启后可能恢复默认）");
    } else if (enabled) {
        v.set("message", "已开启 LLM 重排");
    } else if (effective) {
        v.set("message", "已关闭重排开关，但环境变量 QVZ_RERANK 仍强制开启 LLM 重排");
    } else {
        v.set("message", "已关闭 LLM 重排");
    }
    v.set("persisted", failure.empty());
    v.set("success", true);
    co_return answer(http::Status::ok, v);
}

boost::asio::awaitable<http::Response> llm_test(std::shared_ptr<ServerState> state, json::Value body,
                                                bool admin_refused) {
    if (admin_refused) co_return http::api_error(http::Status::forbidden, "admin_only", kTestAdminOnly);
    static constexpr std::array<std::string_view, 3> kFields{"endpoint", "api_key", "provider"};
    std::optional<std::string> endpoint, api_key;
    // The mask 0b011 requires endpoint and api_key, bits 0 and 1; provider, bit 2, may be missing.
    auto err = json::read_fields(body, "struct LlmTestRequest", kFields, 0b011,
                                 [&](size_t index, const json::Value& v) -> std::optional<json::Error> {
                                     // A null provider is accepted. Any other value must still be
                                     // text, but it is not stored and does not affect the test.
                                     if (index == 2 && v.is_null()) return std::nullopt;
                                     auto s = json::read_string(v);
                                     if (!s) return s.error();
                                     if (index == 0) endpoint = std::move(*s);
                                     if (index == 1) api_key = std::move(*s);
                                     return std::nullopt;
                                 });
    if (err) co_return http::json_rejection(*err);

    // Both optionals are filled by now, since a body without a required field was rejected above.
    auto probe = [e = *endpoint, k = *api_key] { return llm_connection_test::run_llm_test(e, k); };
    std::string name;
    auto outcome = co_await blocking::run(server_state::outbound_pool(*state), name, std::move(probe));
    llm_connection_test::LlmTestOutcome o;
    if (outcome) {
        o = *outcome;
    } else {
        // The pool task itself failed, so there is no outcome to show; the other fields keep their
        // default values.
        o.message = "网络请求失败";
    }
    json::Value v = json::Value::object();
    v.set("latency_ms", o.latency_ms);
    v.set("message", o.message);
    v.set("ok", o.ok);
    v.set("status", o.status);
    // Only an outcome marked 400 changes the HTTP status. Other failed tests are answered with
    // 200, and the caller has to read `ok`.
    co_return answer(o.http_status == 400 ? http::Status::bad_request : http::Status::ok, v);
}

void register_llm_config_routes(http::HandlerRegistry& registry) {
    // State and JSON are handed over by value, so the coroutines own them across their
    // suspensions.
    registry.add("get_llm_config_handler",
                 [](http::ApiContext& ctx) { return get_llm_config(ctx.state, ctx.admin_refused()); });
    registry.add("set_llm_config_handler",
                 [](http::ApiContext& ctx) { return set_llm_config(ctx.state, ctx.input.json, ctx.admin_refused()); });
    registry.add("server::set_rerank_handler",
                 [](http::ApiContext& ctx) { return set_rerank(ctx.state, ctx.input.json, ctx.admin_refused()); });
    registry.add("v1_api::llm_test_handler",
                 [](http::ApiContext& ctx) { return llm_test(ctx.state, ctx.input.json, ctx.admin_refused()); });
}

}  // namespace qvz::llm_config_api
