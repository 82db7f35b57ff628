/*
 * Serves the dashboard's embedding-model requests and the encoder probe. The embedder handlers
 * test the operator flag first; those with a body then parse it through read_request, check the
 * model id and hand the slow part to the blocking pool or, for a download, to a detached thread.
 * One atomic flag links that thread to later requests and keeps a second job out. The probe races
 * an encoding task against a timer, and the two share reference-counted state because the task may
 * outlive the reply.
 */
#include "config/embedder_api.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <expected>
#include <optional>
#include <span>
#include <system_error>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/blocking.hpp"
#include "engine/mirror_trapezoid.hpp"
#include "model/model_downloader.hpp"
#include "http/extract.hpp"
#include "platform/paths.hpp"
#include "http/server_state.hpp"
#include "base/text.hpp"

namespace qvz::embedder_api {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using model_downloader::ModelMirror;
using server_state::ServerState;

namespace {

constexpr std::string_view kAdminOnly = "嵌入模型配置仅限本地可信域";
constexpr std::string_view kProbeText = "这是一个模型连通性测试。";
// The timeout log line and reply in model_test spell out 15s as fixed text, so changing this value
// means changing them as well.
constexpr std::chrono::seconds kModelTestWatchdog{15};

// Set by the exchange in download_embedder; cleared by the job thread as it ends, or by the
// handler when no thread could be started. A path that left it true would make later download
// requests answer 409 until the process restarts.
std::atomic<bool> EMBEDDER_DOWNLOAD_RUNNING{false};

// One fwrite per message: stdio locks the stream for the call, so messages from the download
// thread and the handlers do not mix.
void err_write(const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
}

http::Response reply(http::Status status, const json::Value& body) { return http::json_response(status, body); }

// Error body of the embedder routes. model_test builds its own, with `error` and `ok` in place of
// `success`.
http::Response failure(http::Status status, std::string_view message) {
    json::Value v = json::Value::object();
    v.set("message", message);
    v.set("success", false);
    return reply(status, v);
}

// The match is exact and case-sensitive: "baai/bge-small-zh" is refused.
bool is_offered(std::string_view id) {
    for (std::string_view m : AVAILABLE_MODELS)
        if (m == id) return true;
    return false;
}

// The separator goes before every entry but the first, giving ["BAAI/bge-small-zh",
// "BAAI/bge-small-zh-v1.5", ...].
std::string offered_list() {
    std::string out = "[";
    for (size_t i = 0; i < AVAILABLE_MODELS.size(); ++i)
        out += fmt::format("{}\"{}\"", i ? ", " : "", AVAILABLE_MODELS[i]);
    return out + "]";
}

// `mirror` is empty when the body leaves it out, gives null, or belongs to a route without that
// field; mirror_text supplies the default.
struct ModelRequest {
    std::string model_id;  // trimmed
    std::optional<std::string> mirror;
};

// Reads `model_id` (required) and, when `with_mirror`, `mirror` (text or
// null); other keys are ignored. An array is the record's positional form:
// one value per field, in order, none missing (422) and none left over
// (400, as the JSON reader reports trailing values). The error is the
// finished refusal.
std::expected<ModelRequest, http::Response> read_request(const json::Value& body, std::string_view record,
                                                         bool with_mirror) {
    static constexpr std::array<std::string_view, 2> kFields{"model_id", "mirror"};
    // With one field, a `mirror` key in an object is just another ignored key, while a second
    // array element is an error.
    const size_t n_fields = with_mirror ? 2 : 1;
    ModelRequest out;
    // Shared by both body forms, so array element 1 and a `mirror` key get the same type check. An
    // empty result means success.
    auto read_field = [&](size_t i, const json::Value& v) -> std::optional<json::Error> {
        if (i == 0) return json::assign(json::read_string(v), out.model_id);
        return json::assign(json::read_opt_string(v), out.mirror);
    };
    std::optional<json::Error> err;
    if (const json::Array* arr = body.if_array()) {
        // Runs over the fields, not the elements, and stops at the first error. With two fields
        // and the body ["x"], index 0 is read and index 1 lies past the end, which gives the
        // invalid-length error for length 1.
        for (size_t i = 0; i < n_fields && !err; ++i) {
            if (i >= arr->size())
                err = json::invalid_length(arr->size(), fmt::format("{} with {} element{}", record, n_fields,
                                                                    n_fields == 1 ? "" : "s"),
                                           body.end_pos());
            else
                err = read_field(i, (*arr)[i]);
        }
        // An error in an expected field wins over surplus elements. With one field and ["x",
        // null], size 2 exceeds 1 and the refusal points at the null.
        if (!err && arr->size() > n_fields) {
            const json::Position at = (*arr)[n_fields].pos();
            return std::unexpected(http::text_response(
                http::Status::bad_request,
                fmt::format("Failed to parse the request body as JSON: trailing characters at line {} column {}",
                            at.line, at.column)));
        }
    } else {
        // Bit 0 of the mask marks model_id as required; `mirror` has no bit and may be missing.
        err = json::read_fields(body, record, std::span(kFields.data(), n_fields), 0b1, read_field);
    }
    if (err) return std::unexpected(http::json_rejection(*err));
    // An id of blanks alone passes the parser and only becomes empty here, so each handler tests
    // for an empty id itself.
    out.model_id = std::string(text::trim(out.model_id));
    return out;
}

// Lower-cased so that "ModelScope" and "modelscope" choose the same source. Only an absent mirror
// gets the default; an empty text stays empty.
std::string mirror_text(const ModelRequest& r) { return text::to_lower(r.mirror.value_or("hf-mirror")); }

// ---------------------------------------------------------------------------
// Handlers.

asio::awaitable<http::Response> embedder_status(std::shared_ptr<ServerState> state, bool admin_refused) {
    if (admin_refused) co_return http::api_error(http::Status::forbidden, "admin_only", kAdminOnly);
    std::string name;
    auto build = [] { return status_body(); };
    auto body = co_await blocking::run(*state->blocking_pool, name, std::move(build));
    // An error here means the pool task itself failed; missing model files are reported inside the
    // body as a status.
    if (!body) co_return failure(http::Status::internal_server_error, body.error().message);
    co_return reply(http::Status::ok, *body);
}

asio::awaitable<http::Response> download_embedder(json::Value body, bool admin_refused) {
    if (admin_refused) co_return http::api_error(http::Status::forbidden, "admin_only", kAdminOnly);
    auto req = read_request(body, "struct EmbedderDownloadRequest", true);
    if (!req) co_return std::move(req.error());
    if (req->model_id.empty()) co_return failure(http::Status::bad_request, "缺少 model_id 字段");
    if (!is_offered(req->model_id))
        co_return failure(http::Status::bad_request,
                          fmt::format("不支持的 model_id: {}，可选: {}", req->model_id, offered_list()));
    const ModelMirror mirror = model_downloader::mirror_from_text(mirror_text(*req));

    // The exchange tests and sets in one step: of two simultaneous requests, one turns false into
    // true and the other gets 409. A separate load and store could let both through. It follows
    // all validation, so a refused request never takes the flag.
    bool idle = false;
    if (!EMBEDDER_DOWNLOAD_RUNNING.compare_exchange_strong(idle, true))
        co_return failure(http::Status::conflict, "已有下载任务在运行中，请稍后通过状态接口查看进度");
    try {
        // The id and the mirror are copied into the thread, which outlives this coroutine's frame.
        // The reply below therefore means that the job has started, not that it succeeded.
        std::thread([id = req->model_id, mirror] {
            // Cleared however the job ends, so a failed job never blocks the
            // next request.
            struct Clear {
                ~Clear() { EMBEDDER_DOWNLOAD_RUNNING.store(false); }
            } clear;
            // A std::exception leaving the function of a thread would end the whole process
            // through std::terminate, so it is logged here.
            try {
                model_downloader::ensure_model_files(id, mirror);
            } catch (const std::exception& e) {
                err_write(fmt::format("[QVZ·嵌入] 下载任务异常: {}\n", e.what()));
            }
        }).detach();
    } catch (const std::system_error& e) {
        // No thread exists, so its Clear never runs and the flag has to be released here.
        EMBEDDER_DOWNLOAD_RUNNING.store(false);
        co_return failure(http::Status::internal_server_error, fmt::format("下载任务启动失败: {}", e.what()));
    }
    json::Value v = json::Value::object();
    v.set("message", "下载任务已启动，请通过状态接口查看进度");
    v.set("model_id", req->model_id);
    v.set("success", true);
    co_return reply(http::Status::ok, v);
}

// Outcome of the config write: empty on success, else the reply text.
std::string write_config(const fs::path& home, const std::string& content) {
    // Runs on a pool thread; failures travel back as text for apply_embedder to put into its
    // reply. The folder comes first because the file is written inside it.
    const fs::path dir = home / ".qvz";
    std::error_code ec;
    if (!platform::create_private_dirs(dir, ec)) return fmt::format("创建配置目录失败: {}", ec.message());
    // Replaced atomically: a crash mid-write must not leave a torn file
    // that the model lookup would then read.
    if (auto w = atomic_file::write_atomic(dir / "config.toml", content); !w)
        return fmt::format("写入配置文件失败: {}", w.error().message());
    return {};
}

asio::awaitable<http::Response> apply_embedder(std::shared_ptr<ServerState> state, json::Value body,
                                               bool admin_refused) {
    if (admin_refused) co_return http::api_error(http::Status::forbidden, "admin_only", kAdminOnly);
    auto req = read_request(body, "struct EmbedderApplyRequest", false);
    if (!req) co_return std::move(req.error());
    if (req->model_id.empty()) co_return failure(http::Status::bad_request, "缺少 model_id 字段");
    if (!is_offered(req->model_id))
        co_return failure(http::Status::bad_request, fmt::format("不支持的 model_id: {}", req->model_id));
    // Looked up before the pool task is queued, so a missing home folder is reported without any
    // write being tried.
    const auto home = platform::home_dir_from_env();
    if (!home)
        co_return failure(http::Status::internal_server_error, "无法获取用户主目录（USERPROFILE / HOME 均未设置）");

    std::string content = config_toml_content(req->model_id);
    std::string name;
    // Named, not a temporary inside the co_await expression: g++ 12
    // destroys such temporaries twice.
    auto write = [h = *home, content] { return write_config(h, content); };
    auto written = co_await blocking::run(*state->blocking_pool, name, std::move(write));
    // Two layers of failure: this one means the pool task did not complete, the next that it ran
    // and returned the reason the write failed.
    if (!written)
        co_return failure(http::Status::internal_server_error,
                          fmt::format("异步写入任务失败: {}", written.error().message));
    if (!written->empty()) co_return failure(http::Status::internal_server_error, *written);
    json::Value v = json::Value::object();
    v.set("message", fmt::format("模型已设为默认，重启后生效。也可设置环境变量 {}={} 覆盖", "QVZ_LUOSHU_MODEL_ID",
                                 req->model_id));
    v.set("model_id", req->model_id);
    v.set("success", true);
    co_return reply(http::Status::ok, v);
}

asio::awaitable<http::Response> test_embedder(std::shared_ptr<ServerState> state, json::Value body,
                                              bool admin_refused) {
    if (admin_refused) co_return http::api_error(http::Status::forbidden, "admin_only", kAdminOnly);
    auto req = read_request(body, "struct EmbedderTestRequest", true);
    if (!req) co_return std::move(req.error());
    if (req->model_id.empty()) co_return failure(http::Status::bad_request, "缺少 model_id 字段");
    // Not limited to the offered models, but the id becomes part of a URL.
    if (!luoshu_encoder_ml::is_valid_model_id(req->model_id))
        co_return failure(http::Status::bad_request, fmt::format("无效的 model_id: {}", req->model_id));
    const std::string mirror = mirror_text(*req);
    // Any text other than "modelscope", an empty one included, selects HfMirror; the reply's
    // `mirror` carries the requested text in lower case.
    const ModelMirror source = mirror == "modelscope" ? ModelMirror::ModelScope : ModelMirror::HfMirror;
    const std::string url = model_downloader::mirror_file_url(req->model_id, "config.json", source);

    std::string name;
    auto probe = [url] {
        return model_downloader::check_source(url, std::chrono::seconds(4), std::chrono::seconds(8));
    };
    auto outcome = co_await blocking::run(*state->blocking_pool, name, std::move(probe));
    json::Value v = json::Value::object();
    v.set("mirror", mirror);
    v.set("model_id", req->model_id);
    // `outcome` tells whether the pool task completed, `*outcome` whether the source answered, and
    // `**outcome` is the latency. An unreachable source is still a 200 reply, with `success`
    // false.
    if (outcome && *outcome) {
        v.set("latency_ms", **outcome);
        v.set("success", true);
    } else {
        const std::string why = outcome ? outcome->error() : outcome.error().message;
        v.set("message", fmt::format("连通性测试失败: {}", why));
        v.set("success", false);
    }
    co_return reply(http::Status::ok, v);
}

}  // namespace

bool download_running() { return EMBEDDER_DOWNLOAD_RUNNING.load(); }

// Cached files give "ready"; a model folder without them gives "not_downloaded"; no folder, or an
// id that fails the check, leaves "unknown".
json::Value status_body() {
    const fs::path dir = model_downloader::models_dir();
    const std::string id = luoshu_encoder_ml::resolve_model_id();
    std::string status = "unknown";
    if (model_downloader::find_cached_model(id)) {
        status = "ready";
    } else if (luoshu_encoder_ml::is_valid_model_id(id)) {
        // An id that could leave the models folder is never made a path.
        std::error_code ec;
        // The error_code overload reports trouble without throwing: a folder that cannot be
        // examined counts as absent.
        if (fs::exists(dir / luoshu_encoder_ml::model_dir_name(id), ec)) status = "not_downloaded";
    }
    json::Value models = json::Value::array();
    for (std::string_view m : AVAILABLE_MODELS) models.push_back(m);
    json::Value v = json::Value::object();
    v.set("available_models", std::move(models));
    v.set("model_id", id);
    // JSON text must be UTF-8, while a path may hold bytes that are not.
    v.set("models_dir", text::to_utf8_lossy(dir.string()));
    v.set("status", status);
    return v;
}

// Quotes, backslashes and line breaks are escaped so that an id cannot close the string early or
// begin a new line: a"b becomes model_id = "a\"b".
std::string config_toml_content(std::string_view model_id) {
    std::string quoted;
    for (char c : model_id) {
        switch (c) {
            case '\\': quoted += "\\\\"; break;
            case '"': quoted += "\\\""; break;
            case '\n': quoted += "\\n"; break;
            case '\r': quoted += "\\r"; break;
            default: quoted += c;
        }
    }
    return fmt::format("# QVZ 嵌入模型配置（由仪表盘生成）\nmodel_id = \"{}\"\n", quoted);
}

asio::awaitable<http::Response> model_test(std::shared_ptr<luoshu_encoder_ml::LuoshuEncoderMl> encoder,
                                           std::shared_ptr<blocking::Pool> pool, std::chrono::milliseconds watchdog) {
    using Outcome = Result<std::optional<luoshu_encoder::LuoshuVector>>;
    // Taken before the task is queued, so `elapsed_ms` includes the wait for a free pool thread.
    const auto started = std::chrono::steady_clock::now();
    // The task reads this flag once, before encoding. Setting it spares a task that is still
    // queued; an encoding already under way runs to its end.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto ex = co_await asio::this_coro::executor;
    // Shared with the completion handler below, which still cancels the timer when the task ends
    // after a timeout and this frame is gone.
    auto timer = std::make_shared<asio::steady_timer>(ex, watchdog);
    auto outcome = std::make_shared<std::optional<Outcome>>();

    // The encoding is awaited by a child coroutine, so that the watchdog can
    // answer without waiting for it; a late result lands in `outcome` and is
    // dropped with it.
    auto task = [encoder, cancel]() -> std::optional<luoshu_encoder::LuoshuVector> {
        if (cancel->load()) return std::nullopt;
        return encoder->encode(kProbeText);
    };
    asio::co_spawn(
        ex,
        [pool, task]() -> asio::awaitable<Outcome> {
            std::string name;
            co_return co_await blocking::run(*pool, name, task);
        },
        [timer, outcome](std::exception_ptr e, Outcome r) {
            *outcome = e ? Outcome(std::unexpected(Error{"panic", "unknown exception"})) : std::move(r);
            // Cancelling completes the pending async_wait with an error, which wakes the loop
            // below to look at `outcome` again.
            timer->cancel();
        });
    while (!*outcome) {
        boost::system::error_code ec;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) break;  // the watchdog ran out
    }
    // Decided by `outcome`, not by how the loop ended: a result that arrived just as the timer
    // expired is still used.
    if (!*outcome) {
        cancel->store(true);
        err_write(
            "[v1/model/test] 超时（15s），编码任务已通知取消。如果编码器当前被长时间占用，请检查模型状态或增大超时时间\n");
        json::Value v = json::Value::object();
        v.set("error", "model_test_timeout");
        v.set("message", "模型测试超时（15s），请确认模型已下载并应用");
        v.set("ok", false);
        co_return reply(http::Status::gateway_timeout, v);
    }
    const Outcome& r = **outcome;
    // An error in `r` is a failed task; a value that holds no vector is a task that found the
    // cancel flag set.
    if (!r || !*r) {
        const std::string why = r ? std::string("任务已取消") : r.error().message;
        err_write(fmt::format("[v1/model/test] spawn_blocking panic: {}\n", why));
        json::Value v = json::Value::object();
        v.set("error", "model_test_crashed");
        v.set("message", fmt::format("模型测试执行失败: {}", why));
        v.set("ok", false);
        co_return reply(http::Status::internal_server_error, v);
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    const luoshu_encoder::LuoshuVector& vec = **r;
    json::Value v = json::Value::object();
    v.set("bagua_category", mirror_trapezoid::mirror_project(vec).category);
    // Index 4 is the middle one of the nine cells.
    const float centre = vec[4];
    // Written as the 32-bit float it is (shortest form), null when not finite.
    v.set("center_value", std::isfinite(centre) ? json::Value(centre) : json::Value());
    v.set("elapsed_ms", static_cast<uint64_t>(elapsed.count()));
    v.set("message", "模型响应正常");
    v.set("ok", true);
    v.set("vector_dim", uint64_t{9});
    co_return reply(http::Status::ok, v);
}

void register_embedder_routes(http::HandlerRegistry& registry,
                              std::shared_ptr<luoshu_encoder_ml::LuoshuEncoderMl> probe_encoder) {
    // The lambdas pass the state pointer and the JSON by value, so each coroutine owns what it
    // needs and does not depend on `ctx` after it suspends.
    registry.add("server::embedder_status_handler",
                 [](http::ApiContext& ctx) { return embedder_status(ctx.state, ctx.admin_refused()); });
    registry.add("server::download_embedder_handler",
                 [](http::ApiContext& ctx) { return download_embedder(ctx.input.json, ctx.admin_refused()); });
    registry.add("server::apply_embedder_handler",
                 [](http::ApiContext& ctx) { return apply_embedder(ctx.state, ctx.input.json, ctx.admin_refused()); });
    registry.add("server::test_embedder_handler",
                 [](http::ApiContext& ctx) { return test_embedder(ctx.state, ctx.input.json, ctx.admin_refused()); });
    // The probe runs the statistical path on a handle of its own, so it
    // answers alike whether or not a sentence model is installed.
    auto encoder = probe_encoder ? std::move(probe_encoder) : luoshu_encoder_ml::LuoshuEncoderMl::statistical_only();
    // All probe requests share the one captured handle, and each call gives the coroutine its own
    // reference to it.
    registry.add("v1_api::model_test_handler", [encoder](http::ApiContext& ctx) {
        return model_test(encoder, ctx.state->blocking_pool, kModelTestWatchdog);
    });
}

}  // namespace qvz::embedder_api
