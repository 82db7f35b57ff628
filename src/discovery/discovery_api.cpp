#include "discovery/discovery_api.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "base/blocking.hpp"
#include "base/sync.hpp"
#include "base/text.hpp"
#include "http/server_state.hpp"

namespace qvz::discovery_api {

namespace {

using http::ApiContext;
using http::Response;
using http::Status;
using json::Value;

constexpr std::array<std::string_view, 4> kKindNames{"shown", "clicked", "ignored", "not_interested"};

Response report(const discovery::DiscoveryReport& r) { return http::json_response(Status::ok, discovery::report_json(r)); }

Value float_json(float f) { return std::isfinite(f) ? Value(static_cast<double>(f)) : Value(); }

boost::asio::awaitable<Response> handle_discovery_check(ApiContext& ctx) {
    if (!discovery::active_discovery_enabled()) co_return report(discovery::DiscoveryReport::skipped("gate_off"));
    auto pool = ctx.state->blocking_pool;
    // The companion call blocks for up to its time-out: never on an I/O thread.
    auto fetched = co_await blocking::run(*pool, "", [] { return discovery::fetch_drift_state(); });
    if (!fetched || !*fetched) co_return report(discovery::DiscoveryReport::skipped("daemon_unreachable"));
    const size_t pending = (*fetched)->pending_events.size();
    auto state = ctx.state;
    auto run = [state, drift = std::move(**fetched)]() mutable { return discovery::run_discovery(state, std::move(drift)); };
    auto done = co_await blocking::run(*pool, "v1/discovery/check", std::move(run));
    if (!done) co_return report(discovery::DiscoveryReport::skipped("store_busy"));
    if (pending > 0) (void)co_await blocking::run(*pool, "", [] { discovery::consume_drift_events(); });
    co_return report(*done);
}

boost::asio::awaitable<Response> handle_discovery_drift(ApiContext& ctx) {
    auto fetched = co_await blocking::run(*ctx.state->blocking_pool, "", [] { return discovery::fetch_drift_state(); });
    Value v = Value::object();
    if (!fetched || !*fetched) {
        v.set("ok", false);
        v.set("error", "daemon_unreachable");
        v.set("message", "Velquin推演进程不可达（主动发现为增强能力，不影响检索）");
        co_return http::json_response(Status::ok, v);
    }
    const discovery::DriftStateResponse& d = **fetched;
    v.set("ok", true);
    v.set("last_drift", float_json(d.last_drift));
    v.set("drift_total", float_json(d.drift_total));
    v.set("threshold", float_json(d.threshold));
    v.set("explore_beats", d.explore_beats);
    v.set("active_gua", d.active_gua ? Value(*d.active_gua) : Value());
    v.set("active_palace", d.active_palace ? Value(*d.active_palace) : Value());
    v.set("pending_events", d.pending_events.size());
    co_return http::json_response(Status::ok, v);
}

std::string string_member(const Value& body, std::string_view key) {
    const Value* v = body.find(key);
    return v && v->is_string() ? v->get_string() : std::string();
}

boost::asio::awaitable<Response> handle_discovery_feedback(ApiContext& ctx) {
    const Value& body = ctx.input.json;
    const std::string kind_text = text::ascii_lower(text::trim(string_member(body, "kind")));
    size_t kind = kKindNames.size();
    for (size_t i = 0; i < kKindNames.size(); ++i)
        if (kKindNames[i] == kind_text) kind = i;
    if (kind == kKindNames.size())
        co_return http::api_error(Status::bad_request, "invalid_kind",
                                  "kind 必须是 shown | clicked | ignored | not_interested");
    std::filesystem::path data_dir;
    {
        auto read = sync::read(ctx.state->store->lock);
        if (ctx.state->store->store) data_dir = ctx.state->store->store->persistence->data_dir;
    }
    auto task = [data_dir, memory_id = string_member(body, "memory_id"), gua = string_member(body, "gua"), kind] {
        return discovery_feedback_task(data_dir, memory_id, gua, static_cast<FeedbackKind>(kind));
    };
    auto done = co_await blocking::run(*ctx.state->blocking_pool, "", std::move(task));
    if (!done)
        co_return http::api_error(Status::internal_server_error, "feedback_task_failed",
                                  fmt::format("反馈登记失败: {}", done.error().message));
    const uint32_t decay = discovery::ignore_decay();
    Value suppressed = Value::array();
    for (const auto& [gua, f] : done->by_gua)
        if (f.ignored_streak >= decay) suppressed.push_back(gua);
    Value v = Value::object();
    v.set("success", true);
    v.set("kind", kKindNames[kind]);
    v.set("shown_today", done->shown_today);
    v.set("daily_cap", discovery::daily_cap());
    v.set("suppressed_guas", std::move(suppressed));
    co_return http::json_response(Status::ok, v);
}

uint32_t bump(uint32_t v) { return v == std::numeric_limits<uint32_t>::max() ? v : v + 1; }

}  // namespace

discovery::DiscoveryLedger discovery_feedback_task(const std::filesystem::path& data_dir, const std::string& memory_id,
                                                   const std::string& gua, FeedbackKind kind) {
    auto held = discovery::ledger_lock(data_dir);
    discovery::DiscoveryLedger ledger = discovery::load_ledger(data_dir);
    ledger.roll_to_today();
    if (kind != FeedbackKind::Shown) {
        std::string charged = gua;
        if (auto it = ledger.pending_gua.find(memory_id); it != ledger.pending_gua.end()) {
            charged = it->second;
            ledger.pending_gua.erase(it);
        }
        discovery::GuaFeedback& f = ledger.by_gua[charged];
        switch (kind) {
            case FeedbackKind::Clicked:
                f.clicked_total = bump(f.clicked_total);
                f.ignored_streak = 0;
                break;
            case FeedbackKind::Ignored:
                f.ignored_streak = bump(f.ignored_streak);
                break;
            case FeedbackKind::NotInterested:
                f.not_interested_total = bump(f.not_interested_total);
                f.ignored_streak = bump(f.ignored_streak);
                break;
            case FeedbackKind::Shown:
                break;
        }
    }
    discovery::save_ledger(data_dir, ledger);
    return ledger;
}

void register_discovery_routes(http::HandlerRegistry& registry) {
    registry.add("v1_api::handle_discovery_check", handle_discovery_check);
    registry.add("v1_api::handle_discovery_drift", handle_discovery_drift);
    registry.add("v1_api::handle_discovery_feedback", handle_discovery_feedback);
}

}  // namespace qvz::discovery_api
