/*
 * Asks the configured LLM to sort a query's candidate texts by relevance and turns the answer into
 * a list of positions. rerank_candidates runs the steps: it numbers the first texts, up to the
 * window size, in a prompt, sends it and parses the reply. A failed step is logged and gives
 * nullopt, and the old order stands. It does not consult rerank_enabled, so that is a separate
 * question for the caller, and reorder_scores is a separate step for the scores that go with the
 * new order.
 */
#include "net/llm_rerank.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include <fmt/format.h>

#include "net/http_client.hpp"
#include "base/env.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace qvz::llm_rerank {

using engine_error::EngineErrorKind;
using engine_error::engine_fail;

// Turns reranking on without a look at QVZ_RERANK; while false, the variable decides. The flag is
// read by itself, so relaxed ordering is enough.
std::atomic<bool> RERANK_SWITCH{false};

namespace {

void log_line(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// A value that does not parse counts as unset, so the callers use their defaults.
std::optional<uint64_t> trimmed_u64(const char* name) {
    auto v = env::get(name);
    if (!v) return std::nullopt;
    return env::parse_u64(text::trim(*v));
}

struct ChatReply {
    std::string content;
    std::optional<llm_translator::Usage> usage;
};

std::expected<ChatReply, std::string> parse_chat_response(std::string_view body) {
    auto r = llm_translator::parse_openai_reply(body);
    if (!r) return std::unexpected(r.error());
    ChatReply out;
    if (!r->contents.empty()) out.content = r->contents.front();
    out.usage = r->usage;
    return out;
}

std::string strip_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return std::string(s);
}

std::optional<int64_t> parse_i64_text(std::string_view s) {
    s = text::trim(s);
    if (s.starts_with('+')) {
        // from_chars takes a minus but no plus, so the plus is removed by hand. The second sign
        // check is needed because "+-5" would otherwise read as -5.
        s.remove_prefix(1);
        if (s.starts_with('-') || s.starts_with('+')) return std::nullopt;
    }
    if (s.empty()) return std::nullopt;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<int64_t> json_i64(const json::Value& v) {
    if (!v.is_integer()) return std::nullopt;
    return v.as_i64();
}

std::optional<json::Value> parse_cut(std::string_view t, char open, char close) {
    // Cutting from the first opening to the last closing mark drops words or a code fence around
    // the JSON: "Order: [2,0,1] done" leaves "[2,0,1]".
    size_t a = t.find(open), b = t.rfind(close);
    if (a == std::string_view::npos || b == std::string_view::npos || b < a) return std::nullopt;
    auto v = json::parse(t.substr(a, b - a + 1));
    if (!v) return std::nullopt;
    return std::move(*v);
}

}  // namespace

bool rerank_enabled() {
    if (RERANK_SWITCH.load(std::memory_order_relaxed)) return true;
    auto v = env::get("QVZ_RERANK");
    if (!v) return false;
    const std::string lower = text::ascii_lower(*v);
    return *v == "1" || lower == "true" || lower == "on";
}

size_t rerank_window_size() {
    auto n = trimmed_u64("QVZ_RERANK_CANDIDATES");
    // A window below 2 leaves nothing to reorder, so 0 and 1 give the default as well.
    return (n && *n >= 2) ? static_cast<size_t>(*n) : 20;
}

uint32_t rerank_max_tokens(size_t window) {
    auto n = trimmed_u64("QVZ_RERANK_MAX_TOKENS");
    if (n && *n > 0 && *n <= UINT32_MAX) return static_cast<uint32_t>(*n);
    // A window of 20 gives 8 * 20 + 64 = 224, and the cap of 512 is reached at 56. A value from
    // the environment is not held to that cap.
    const uint64_t computed = 8 * static_cast<uint64_t>(window) + 64;
    return static_cast<uint32_t>(std::min<uint64_t>(computed, 512));
}

uint64_t rerank_timeout_secs() {
    auto n = trimmed_u64("QVZ_RERANK_TIMEOUT_SECS");
    return (n && *n > 0) ? *n : 8;
}

std::string build_rerank_prompt(std::string_view query, std::span<const std::string> texts) {
    std::string lines;
    for (size_t i = 0; i < texts.size(); ++i) {
        // Line breaks become spaces so that each candidate stays on one line behind its number.
        // That number is the position in texts, which parse_rerank_reply relies on.
        std::string flat = texts[i];
        std::replace(flat.begin(), flat.end(), '\n', ' ');
        std::replace(flat.begin(), flat.end(), '\r', ' ');
        lines += fmt::format("[{}] {}\n", i, text::take_chars(flat, 200));
    }
    return fmt::format(
        "你是检索重排器。请根据查询判断每条候选的相关性，从高到低排序。\n"
        "只输出一个 JSON 数组，包含全部候选编号（编号从 0 开始），不要解释、不要代码块。\n"
        "查询：{}\n"
        "候选：\n"
        "{}输出：",
        query, lines);
}

// Timeouts and other call failures share the kind RemoteCall, so timed_out, which may be null, is
// how the caller tells them apart. max_tokens goes into the OpenAI body alone.
EngineResult<std::string> send_rerank_request(const LlmApiSetting& setting, std::string_view prompt,
                                              uint32_t max_tokens, std::chrono::milliseconds timeout,
                                              bool* timed_out) {
    if (timed_out) *timed_out = false;
    http_client::Request req;
    req.timeout = timeout;
    req.headers.push_back("Content-Type: application/json");
    const auto* openai = std::get_if<llm_translator::LlmOpenAi>(&setting);
    const auto* ollama = std::get_if<llm_translator::LlmOllama>(&setting);
    if (openai) {
        req.url = strip_trailing_slashes(openai->base_url) + "/chat/completions";
        req.headers.push_back("Authorization: Bearer " + openai->api_key);
        req.user_agent = "kestrix-recall-rerank/1.0";
        req.body = llm_translator::chat_body_openai(openai->model, prompt, 0.0f, max_tokens);
    } else if (ollama) {
        req.url = llm_translator::normalize_ollama_host(ollama->host) + "/api/chat";
        req.body = llm_translator::chat_body_ollama(ollama->model, prompt);
    } else {
        return engine_fail(EngineErrorKind::Config, "未配置 LLM");
    }
    auto res = http_client::send_checked(std::move(req));
    if (!res && res.error().kind == http_client::FailureKind::Timeout) {
        if (timed_out) *timed_out = true;
        return engine_fail(EngineErrorKind::RemoteCall, fmt::format("重排请求失败: {}", res.error().message));
    }
    // Failures before the head end here. A later one has a status, which is judged first: a bad
    // status is reported as the service's error, while a broken body after a 2xx becomes a Parse
    // error below.
    if (!res && !res.error().after_head)
        return engine_fail(EngineErrorKind::RemoteCall, fmt::format("重排请求失败: {}", res.error().message));
    const long status = res ? res->status : res.error().status;
    if (status < 200 || status > 299) {
        if (ollama)
            return engine_fail(EngineErrorKind::RemoteCall,
                               fmt::format("重排 API 返回错误: {}", http_client::status_text(status)));
        const std::string body = res ? res->body : std::string();
        return engine_fail(EngineErrorKind::RemoteCall,
                           fmt::format("重排 API 返回错误: {} (响应: {})", http_client::status_text(status),
                                       text::take_chars(body, 200)));
    }
    if (!res) return engine_fail(EngineErrorKind::Parse, fmt::format("解析重排响应失败: {}", res.error().message));
    std::string content;
    if (openai) {
        auto reply = parse_chat_response(res->body);
        if (!reply) return engine_fail(EngineErrorKind::Parse, fmt::format("解析重排响应失败: {}", reply.error()));
        if (reply->usage) llm_translator::log_llm_usage("rerank", *reply->usage);
        content = std::move(reply->content);
    } else {
        // This reply reads a missing content as empty.
        auto reply = llm_translator::parse_ollama_content(res->body, "struct OllamaMessage", false);
        if (!reply) return engine_fail(EngineErrorKind::Parse, fmt::format("解析重排响应失败: {}", reply.error()));
        content = std::move(*reply);
    }
    if (text::is_blank(content)) return engine_fail(EngineErrorKind::RemoteCall, "重排 API 返回空内容");
    return content;
}

// Returns a permutation of 0 to n - 1, or nullopt if the answer holds no usable number. The
// ranking may be an array, an object holding one, or either of them inside other text.
std::optional<std::vector<size_t>> parse_rerank_reply(std::string_view answer, size_t n) {
    const std::string_view t = text::trim(answer);
    std::optional<json::Value> value;
    // A bare number or string is valid JSON but no ranking, so it goes on to the cuts. With the
    // array cut first, prose around {"order":[1,0]} yields [1,0] directly.
    if (auto whole = json::parse(t); whole && (whole->is_array() || whole->is_object()))
        value = std::move(*whole);
    if (!value) value = parse_cut(t, '[', ']');
    if (!value) value = parse_cut(t, '{', '}');
    if (!value) return std::nullopt;

    const json::Array* entries = value->if_array();
    if (!entries && value->is_object()) {
        for (const char* key : {"order", "ranking", "indices", "result"}) {
            // The first key present decides; if it holds no array, the reply is refused without
            // trying the later keys.
            if (const json::Value* v = value->find(key)) {
                entries = v->if_array();
                if (!entries) return std::nullopt;
                break;
            }
        }
    }
    if (!entries) return std::nullopt;

    std::vector<int64_t> raw;
    for (const auto& e : *entries) {
        std::optional<int64_t> num;
        if (e.is_integer()) {
            num = json_i64(e);
        } else if (const std::string* s = e.if_string()) {
            num = parse_i64_text(*s);
        } else if (e.is_object()) {
            for (const char* key : {"index", "i", "id", "rank"}) {
                // A key whose value is not an integer is passed over, so {"index":"x","id":2}
                // gives 2.
                if (const json::Value* v = e.find(key); v && (num = json_i64(*v))) break;
            }
        }
        if (num) raw.push_back(*num);
    }
    if (raw.empty()) return std::nullopt;

    const auto nn = static_cast<int64_t>(n);
    // A reply may count from 1 despite the prompt. This is assumed if all numbers lie in 1 to n
    // and n itself occurs: with n = 3, [3,1,2] becomes [2,0,1], while [1,2] is read as zero-based
    // and ends as [1,2,0].
    const bool one_based = std::all_of(raw.begin(), raw.end(), [&](int64_t v) { return v >= 1 && v <= nn; }) &&
                           std::find(raw.begin(), raw.end(), nn) != raw.end();
    std::vector<size_t> order;
    std::vector<bool> kept(n, false);
    for (int64_t v : raw) {
        const int64_t p = one_based ? v - 1 : v;
        // The range test has to come before kept is indexed. A repeated number keeps its first
        // place.
        if (p < 0 || p >= nn || kept[static_cast<size_t>(p)]) continue;
        kept[static_cast<size_t>(p)] = true;
        order.push_back(static_cast<size_t>(p));
    }
    if (order.empty()) return std::nullopt;
    // Candidates the reply left out follow in their old order, which completes the permutation.
    for (size_t p = 0; p < n; ++p)
        if (!kept[p]) order.push_back(p);
    return order;
}

std::optional<std::vector<size_t>> rerank_candidates(const LlmApiSetting& setting, std::string_view query,
                                                     const std::vector<std::string>& texts) {
    const size_t count = texts.size();
    if (count < 2 || !llm_translator::has_provider(setting)) return std::nullopt;
    // Both the window and count are at least 2 here, so n is too, and it does not exceed count, as
    // first(n) requires.
    const size_t n = std::min(rerank_window_size(), count);
    const std::string prompt = build_rerank_prompt(query, std::span(texts).first(n));
    const uint32_t tokens = rerank_max_tokens(n);
    const uint64_t secs = rerank_timeout_secs();
    // A limit too large to add to the clock means no limit.
    const auto limit = secs > 1'000'000'000ull ? std::chrono::milliseconds(0)
                                                : std::chrono::milliseconds(static_cast<int64_t>(secs * 1000));
    bool timed_out = false;
    auto answer = send_rerank_request(setting, prompt, tokens, limit, &timed_out);
    if (timed_out) {
        log_line(fmt::format("[QVZ·重排] LLM 调用超时（{}s），保持原序\n", rerank_timeout_secs()));
        return std::nullopt;
    }
    if (!answer) {
        log_line(fmt::format("[QVZ·重排] LLM 调用失败，保持原序: {}\n", answer.error().message));
        return std::nullopt;
    }
    auto order = parse_rerank_reply(*answer, n);
    if (!order) {
        log_line(fmt::format("[QVZ·重排] 响应解析失败，保持原序（响应前 200 字符: {}）\n", text::take_chars(*answer, 200)));
        return std::nullopt;
    }
    // Texts beyond the window were not shown to the LLM and keep their places: with 25 texts and a
    // window of 20, positions 20 to 24 are appended.
    for (size_t p = n; p < count; ++p) order->push_back(p);
    return order;
}

// Returns the scores in falling order to match the new ranking, so a score may land on another
// text than its own. Scores [0.9,0.5,0.7] with order [1,2,0] are picked as [0.5,0.7,0.9] and
// returned as [0.9,0.7,0.5].
std::vector<float> reorder_scores(std::span<const float> scores, std::span<const size_t> order) {
    std::vector<float> out;
    out.reserve(order.size());
    for (size_t p : order) out.push_back(p < scores.size() ? scores[p] : 0.0f);
    // Stable insertion sort: "a > b" is false whenever a NaN is involved, so
    // a NaN never moves ahead (std::stable_sort needs a strict weak order,
    // which NaN breaks).
    for (size_t i = 1; i < out.size(); ++i) {
        const float cur = out[i];
        size_t j = i;
        // A NaN also stops later numbers from passing it: [0.2,NaN,0.9] stays unchanged.
        while (j > 0 && cur > out[j - 1]) {
            out[j] = out[j - 1];
            --j;
        }
        out[j] = cur;
    }
    return out;
}

}  // namespace qvz::llm_rerank
