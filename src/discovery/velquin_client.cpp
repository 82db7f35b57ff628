/*
 * Talks JSON over HTTP to two companion services and turns their replies into typed values or into
 * ready-made text sections appended to an answer. Most replies come through a shared POST helper
 * and one through a GET; a failed request, an unwelcome status or an unusable body ends as an
 * empty result, not as an error. The association cycle runs its requests on detached threads that
 * hand replies back through a shared, locked record, while the caller waits for a fixed budget and
 * then prints what has arrived. Pushing memories is fire and forget. Base addresses and switches
 * are read from the environment on each call.
 */
#include "discovery/velquin_client.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <chrono>
#include <span>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/env.hpp"
#include "base/text.hpp"
#include "net/http_client.hpp"

namespace qvz::velquin_client {

namespace {

using json::Value;
using Clock = std::chrono::steady_clock;

// Counts accepted names only, so names that fail the trigram test do not use up the four places.
constexpr size_t kMaxPalaces = 4;
constexpr size_t kMaxReplyText = 200;
constexpr size_t kMaxPushed = 10;
constexpr auto kCallTimeout = std::chrono::seconds(2);
constexpr auto kCycleTimeout = std::chrono::seconds(4);
constexpr auto kBuildEdgesTimeout = std::chrono::seconds(6);
// Equal to the edge request's own time-out, while the cycle request's four seconds end inside it,
// so near the limit it is mainly the edge request that is still running. The two budget notes
// print this figure as a literal 6 and have to be changed together with it.
constexpr auto kCycleBudget = std::chrono::seconds(6);
// Compared for exact equality with the `version` of both association replies; a reply with another
// version is dropped whole.
constexpr std::string_view kAssocVersion = "velquin-assoc-v1";
constexpr std::string_view kSymbolicTitle = "联想 · 符号层（Velquin）";
constexpr std::string_view kCandidatesName = "符号层候选（结构方向）";
constexpr std::string_view kEdgesName = "符号层落边（§5.4）";

constexpr std::string_view kTrigramNames[] = {"乾·天", "兑·泽", "离·火", "震·雷", "巽·风", "坎·水", "艮·山", "坤·地"};

// The hint's palace test: the trimmed name's first character occurs in a
// trigram name, so a trigram's nature sign ("水") is taken as well as its
// sign; the recall engine then steers only by the names it can place.
bool is_trigram_name(std::string_view palace) {
    const std::string_view name = text::trim(palace);
    // An empty search text is found in every string, so without this exit a blank name would pass
    // as a trigram.
    if (name.empty()) return false;
    // One whole character, not one byte: the signs take several bytes in UTF-8, and a single lead
    // byte would match unrelated signs.
    const std::string_view first = text::take_chars(name, 1);
    for (std::string_view t : kTrigramNames)
        if (t.find(first) != std::string_view::npos) return true;
    return false;
}

std::string without_trailing_slashes(std::string base) {
    while (base.ends_with('/')) base.pop_back();
    return base;
}

std::string base_from(const char* variable, std::string_view fallback) {
    return without_trailing_slashes(env::get(variable).value_or(std::string(fallback)));
}

// A reply whose status is 2xx and whose body is JSON; nullopt otherwise.
std::optional<Value> post_json(const std::string& url, const Value& body, std::chrono::milliseconds timeout) {
    http_client::Request req;
    req.method = "POST";
    req.url = url;
    req.headers = {"Content-Type: application/json"};
    req.body = json::to_string(body);
    req.timeout = timeout;
    auto r = http_client::send_checked(std::move(req));
    // A transport failure and a status outside 200 to 299 end alike, so callers cannot tell an
    // unreachable service from one that refused.
    if (!r || r->status < 200 || r->status > 299) return std::nullopt;
    auto parsed = json::parse(r->body);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// A text of a companion reply as the answer shows it: no control
// characters, at most 200 characters.
std::string shown(std::string_view s) {
    std::string out;
    // Works on code points because 0x80 to 0x9F are control characters only as code points; as
    // bytes they are ordinary parts of longer UTF-8 characters.
    for (char32_t c : text::decode_utf8(s)) {
        // Line feeds fall under this test too, so a service text cannot begin a line of its own in
        // the answer.
        if (c < 0x20 || (c >= 0x7F && c < 0xA0)) continue;
        text::append_utf8(out, c);
    }
    // Cut after the filtering, so dropped control characters do not count towards the 200.
    return std::string(text::take_chars(out, kMaxReplyText));
}

// The fallback stands in for a missing member or one that is not a string; a string that is
// present but empty stays empty. The fallback itself is not filtered or cut.
std::string string_or(const Value& obj, std::string_view key, std::string_view fallback) {
    const Value* v = obj.find(key);
    const std::string* s = v ? v->if_string() : nullptr;
    return s ? shown(*s) : std::string(fallback);
}

// Unlike `string_or`, keeps absence visible, which lets the sections leave out a whole line when
// the member is missing.
std::optional<std::string> string_member(const Value& obj, std::string_view key) {
    const Value* v = obj.find(key);
    const std::string* s = v ? v->if_string() : nullptr;
    if (!s) return std::nullopt;
    return shown(*s);
}

std::optional<uint64_t> non_negative_integer(const Value* v) {
    // Takes a null pointer so that the result of `find` can be passed in unchecked.
    if (v == nullptr || !v->is_integer()) return std::nullopt;
    auto u = v->as_u64();
    if (!u) return std::nullopt;
    return *u;
}

uint64_t integer_or_zero(const Value* obj, std::string_view key) {
    // A missing object, a missing member and an unusable number all count as 0, so a printed 0
    // does not prove that the service sent one.
    if (obj == nullptr) return 0;
    return non_negative_integer(obj->find(key)).value_or(0);
}

// The members of one record, by name (object form) or by position (array
// form, missing trailing values taking the defaults); a member named twice
// or an array longer than the record fails.
template <class OnField>
bool read_record(const Value& v, std::span<const std::string_view> fields, OnField&& on_field) {
    // In the array form the position is the field index, so the order of `fields` is part of the
    // wire format. The callback reports failure by returning an error, while this function reports
    // success with true, hence the inverted results here and below.
    if (const json::Array* arr = v.if_array()) {
        if (arr->size() > fields.size()) return false;
        for (size_t i = 0; i < arr->size(); ++i)
            if (on_field(i, (*arr)[i])) return false;
        return true;
    }
    return !json::read_fields(v, "struct", fields, 0, std::forward<OnField>(on_field));
}

std::optional<json::Error> read_float(const Value& v, float& target) { return json::assign(json::read_f32(v), target); }

std::optional<json::Error> read_floats(const Value& v, std::vector<float>& target) {
    return json::assign(json::read_list<float>(v, json::read_f32), target);
}

std::optional<StateSnapshot> state_snapshot_of(const Value& v) {
    // The order has to match the case numbers of the switch below as well as the array form:
    // `gua_distribution` stands at index 3 and is read by case 3. Inserting a name in the middle
    // shifts every later case.
    static constexpr std::array<std::string_view, 10> kFields{
        "timestamp", "dominant_gua",   "dominant_bagua", "gua_distribution", "gua_mass",
        "drift_magnitude", "explore_beats", "state_age_days", "warmup",      "state_anchor_text"};
    StateSnapshot s;
    // One field that cannot be read rejects the whole snapshot; no half-filled state is handed
    // out.
    const bool ok = read_record(v, kFields, [&](size_t i, const Value& f) -> std::optional<json::Error> {
        switch (i) {
            case 0: return json::assign(json::read_i64(f), s.timestamp);
            case 1: return json::assign(json::read_opt_string(f), s.dominant_gua);
            case 2: return json::assign(json::read_opt_string(f), s.dominant_bagua);
            case 3: return read_floats(f, s.gua_distribution);
            case 4: return read_float(f, s.gua_mass);
            case 5: return read_float(f, s.drift_magnitude);
            case 6: return json::assign(json::read_i64(f), s.explore_beats);
            case 7: return read_float(f, s.state_age_days);
            case 8: return json::assign(json::read_bool(f), s.warmup);
            // Index 9, the anchor text. A name appended to the list without a case of its own
            // would also land here and overwrite the anchor.
            default: return json::assign(json::read_opt_string(f), s.state_anchor_text);
        }
    });
    if (!ok) return std::nullopt;
    return s;
}

// The two replies of one cycle; each written at most once.
struct Slots {
    // Guards the other members; workers and the waiting caller touch them only while holding it.
    std::mutex mu;
    std::condition_variable done_cv;
    // Still empty once `running` is 0 means that the request was not sent, failed, or brought a
    // reply that did not pass the check.
    std::optional<Value> cycle, edges;
    // Requests started and not yet finished, failed ones included once they end; the caller waits
    // for it to reach 0.
    int running = 0;
};

}  // namespace

// Serves the navigation hint, the state snapshot and the pushed memories; the association requests
// go to the other address.
std::string service_base_url() { return base_from("VELQUIN_SERVICE_URL", "http://127.0.0.1:3222"); }
std::string velquin_assoc_base_url() { return base_from("VELQUIN_ASSOC_URL", "http://127.0.0.1:3223"); }

// Palaces are essential and probes optional: without one accepted palace there is no hint, while
// unusable probes only leave `probes` unset.
std::optional<NavigationHint> parse_navigation_hint(const Value& v) {
    const Value* palaces = v.find("palaces");
    const json::Array* list = palaces ? palaces->if_array() : nullptr;
    if (list == nullptr) return std::nullopt;
    NavigationHint hint;
    for (const Value& p : *list) {
        if (hint.palaces.size() == kMaxPalaces) break;
        // The test trims the name, but the text is stored as it came, surrounding blanks included.
        if (const std::string* s = p.if_string(); s != nullptr && is_trigram_name(*s))
            hint.palaces.push_back(*s);
    }
    if (hint.palaces.empty()) return std::nullopt;
    if (const Value* probes = v.find("probes")) {
        const json::Array* rows = probes->if_array();
        // Fewer rows than kept palaces discards the probes altogether; surplus rows are ignored.
        if (rows != nullptr && rows->size() >= hint.palaces.size()) {
            std::vector<std::vector<std::string>> taken;
            for (size_t i = 0; i < hint.palaces.size(); ++i) {
                const json::Array* row = (*rows)[i].if_array();
                if (row == nullptr) break;
                std::vector<std::string> phrases;
                // Entries that are not strings are skipped, yet the row is still added, possibly
                // empty, so that rows and palaces stay aligned by index.
                for (const Value& e : *row)
                    if (const std::string* s = e.if_string()) phrases.push_back(*s);
                taken.push_back(std::move(phrases));
            }
            // All or nothing: a row that is not an array ended the loop early, leaving `taken`
            // short. With 3 palaces and a bad second row it holds 1 entry, and no probes are set.
            if (taken.size() == hint.palaces.size()) hint.probes = std::move(taken);
        }
    }
    if (const Value* version = v.find("version"); version && version->is_string()) hint.version = version->get_string();
    return hint;
}

std::optional<NavigationHint> fetch_navigation_hint(std::string_view query, std::string_view session_id) {
    Value body = Value::object();
    body.set("query", query);
    body.set("session_id", session_id);
    auto reply = post_json(service_base_url() + "/deduce", body, kCallTimeout);
    // Blocks for the request, which has a two-second time-out. No reply and a reply without usable
    // palaces look the same to the caller.
    if (!reply) return std::nullopt;
    return parse_navigation_hint(*reply);
}

std::string relation_label(std::string_view code) {
    if (code == "CAUSE") return "因果";
    if (code == "TEMPORAL") return "时序";
    if (code == "CONSTRAINT") return "相错（约束）";
    if (code == "FACILITATE") return "变爻（促成）";
    if (code == "COORDINATE") return "相综/互卦（协同）";
    // An unknown code is shown as it came, so a new relation type still appears in the answer,
    // only untranslated.
    return std::string(code);
}

uint64_t symbolic_stat_count(const Value& reply, std::string_view key) { return integer_or_zero(reply.find("stats"), key); }

void symbolic_candidates_section(std::string& out, const Value& reply) {
    const Value* assoc = reply.find("associations");
    const json::Array* list = assoc ? assoc->if_array() : nullptr;
    // No heading is written for a missing or empty list, so `out` stays untouched.
    if (list == nullptr || list->empty()) return;
    const std::string target = string_or(reply, "target", "");
    const std::string target_gua = string_or(reply, "target_gua", "（未知）");
    out += "\n═══ 联想 · 符号层候选（Velquin §4.4 状态机循环）═══\n以下不是记忆，而是**候选方向**：由结构算子（错/综/互/变爻）从当前卦\n"
           " 衍出，并标注**朝目标还差几跳**。\n";
    out += fmt::format("目标: 「{}」 → 目标卦: {}\n\n", text::take_chars(target, 40), target_gua);
    size_t n = 0;
    for (const Value& c : *list) {
        ++n;
        const std::string gua = string_or(c, "gua_name", "?");
        const std::string code = string_or(c, "rel_type", "?");
        const std::string how = string_or(c, "how", "");
        const std::string source = string_or(c, "l3_source", "");
        std::string layer;
        // Three cases: absent or null says that the distance could not be computed, a non-negative
        // integer such as 2 gives "第 2 层", and any other value is shown as its JSON text, so 1.5
        // gives "第 1.5 层".
        const Value* hops = c.find("target_hops");
        if (hops == nullptr || hops->is_null())
            layer = "层次: 算不出（超 3 跳或 L3 不可用）";
        else if (auto h = non_negative_integer(hops))
            layer = fmt::format("第 {} 层", *h);
        else
            layer = fmt::format("第 {} 层", shown(json::to_string(*hops)));
        out += fmt::format("（符号候选 #{} · {} · {} · 依据 {} · {}）\n", n, layer, gua, relation_label(code), how);
        if (auto w = string_member(c, "wuxing_relation")) out += fmt::format("附注: 五行生克 {}（辅助特征，不参与排序）\n", *w);
        if (!source.empty()) out += fmt::format("结构算子来源: {}\n", source);
        out += '\n';
    }
    // Names the fields that hold defaults instead of measured values; entries that are not strings
    // are left out of the list.
    if (const Value* degraded = reply.find("degraded"); degraded && degraded->is_array() && degraded->size() > 0) {
        std::string joined;
        for (const Value& d : degraded->get_array()) {
            const std::string* s = d.if_string();
            if (s == nullptr) continue;
            if (!joined.empty()) joined += ", ";
            joined += shown(*s);
        }
        out += fmt::format("⚠ 降态项: {}（这些字段当前是默认值，非实测）\n", joined);
    }
    out += "💡 符号层候选当前**不落图**（「文本→卦」通路未通过判据，见设计文档 §11）；\n它给的是方向与层次，不是可直接引用的记忆。\n";
}

void symbolic_edges_section(std::string& out, const Value& reply) {
    out += "\n═══ 联想 · 符号层落边（§5.4 写入端）═══\n";
    // A block takes precedence: once the reply names one, its edges and counts are not looked at,
    // and the reason is printed instead.
    if (auto blocked = string_member(reply, "blocked")) {
        out += "状态: **未产出边**（主动门控，非故障）\n";
        out += fmt::format("原因码: `{}`\n", *blocked);
        if (auto detail = string_member(reply, "blocked_detail")) out += fmt::format("依据: {}\n", *detail);
        if (auto unblock = string_member(reply, "unblock_env"))
            out += fmt::format(
                "解封条件: 实验结果达到判据后自动放行；仅做形态观察可用 `{}`（**仅供实验，产出的边不可作证据**）。\n",
                *unblock);
        out += "💡 这不影响上面的检索与记录层联想——它们不依赖「文本→卦」通路。\n";
        return;
    }
    const Value* edges = reply.find("edges");
    const json::Array* list = edges ? edges->if_array() : nullptr;
    if (list != nullptr && !list->empty()) {
        // States the full number while the loop below prints at most ten rows: 14 edges give "14"
        // here and rows 1 to 10.
        out += fmt::format("状态: 产出 {} 条结构边\n", list->size());
        for (size_t i = 0; i < list->size() && i < 10; ++i) {
            const Value& e = (*list)[i];
            out += fmt::format("（结构边 #{} · {} → {} · {} · 算子 {} · 候选卦 {}）\n", i + 1,
                               text::take_chars(string_or(e, "from_id", "?"), 8),
                               text::take_chars(string_or(e, "to_id", "?"), 8),
                               relation_label(string_or(e, "rel_type", "?")), string_or(e, "how", ""),
                               string_or(e, "gua_name", "?"));
        }
        if (const Value* wb = reply.find("write_back"))
            out += fmt::format("落图: 新增 {} / 跳过 {} / 共 {}\n", integer_or_zero(wb, "written"),
                               integer_or_zero(wb, "skipped"), integer_or_zero(wb, "total"));
        if (auto warning = string_member(reply, "unstable_warning")) out += fmt::format("⚠ {}\n", *warning);
        // Shown beside produced edges as well, so the reader learns that some candidates were left
        // out on purpose.
        if (uint64_t fixed = symbolic_stat_count(reply, "fixed_point_skipped"); fixed > 0)
            out += fmt::format("（另有 {} 个候选因「结构算子返回自身卦」被跳过：那等价于同卦建边，无区分度 ⇒ 宁缺勿错）\n", fixed);
        return;
    }
    const uint64_t seeds = symbolic_stat_count(reply, "seeds_used");
    const uint64_t fixed = symbolic_stat_count(reply, "fixed_point_skipped");
    // No edges: the reasons are tested from the most basic one on. An edge needs two ends, so too
    // few seeds explains the result whatever the other counts say. A missing `seeds_used` reads as
    // 0 and lands here too; 3 seeds with 2 skipped candidates give the fixed-point text.
    if (seeds < 2)
        out += fmt::format("状态: 本次未产出边（**种子不足 2 条**，实际 {} 条；边需要两端，单条无从建边）\n", seeds);
    else if (fixed > 0)
        out += fmt::format(
            "状态: 本次未产出边（候选卦均为结构算子的**不动点**⇒ 等价于同卦建边，已跳过 {} 个；这是主动取舍，非故障）\n",
            fixed);
    else
        out += "状态: 本次未产出边（候选卦下没有其他召回记忆，即无结构相关者）\n";
}

void symbolic_budget_skipped_note(std::string& out) {
    out += fmt::format(
        "\n═══ {} ═══\n状态: 本次跳过（超过 {}s 预算，已降态）\n💡 这不影响上面的检索与记录层联想——它们不依赖「文本→卦」通路。\n",
        kSymbolicTitle, 6);
}

void symbolic_budget_partial_note(std::string& out, bool candidates_unfinished, bool edges_unfinished) {
    std::vector<std::string_view> names;
    if (candidates_unfinished) names.push_back(kCandidatesName);
    if (edges_unfinished) names.push_back(kEdgesName);
    // With nothing unfinished the note would have an empty list, so it is left out.
    if (names.empty()) return;
    out += fmt::format(
        "\n═══ {} ═══\n状态: 部分完成（超过 {}s 预算）\n未跑完: {}\n💡 "
        "上面已展示的部分是**真实结果**，不是降级数据；未列出的分区本次超时未返回。\n",
        kSymbolicTitle, 6, fmt::join(names, "、"));
}

// Lets a caller find out beforehand whether the cycle would do anything; it has to stay the same
// condition as the early return of `symbolic_layer_association_cycle`.
bool association_cycle_switched_on() {
    return env::on_only_for_1("QVZ_VELQUIN_CYCLE") || env::on_only_for_1("QVZ_VELQUIN_BUILD_EDGES");
}

void symbolic_layer_association_cycle(std::string_view query, const Seeds& seeds, std::string& out) {
    const bool cycle_on = env::on_only_for_1("QVZ_VELQUIN_CYCLE");
    const bool edges_on = env::on_only_for_1("QVZ_VELQUIN_BUILD_EDGES");
    // With both switches off, no thread is started and `out` is unchanged.
    if (!cycle_on && !edges_on) return;
    // Has an effect only through the edge request, which passes it on to the service; alone it
    // starts nothing.
    const bool write_back = env::on_only_for_1("QVZ_VELQUIN_WRITE_BACK");
    const std::string base = velquin_assoc_base_url();
    // Shared ownership keeps the mutex and the reply places alive for a worker that stores its
    // result after this function has returned.
    auto slots = std::make_shared<Slots>();

    // Each request runs on a thread of its own that owns what it needs, so
    // that a request still running when the budget ends is simply left to
    // finish on its own (its time-out ends it) and its reply dropped.
    auto start = [&slots](std::string url, Value body, std::chrono::milliseconds timeout, bool is_cycle) {
        {
            // Counted before the thread exists. If the worker counted itself, the wait below could
            // see 0 before it had begun and give up on its reply.
            std::lock_guard l(slots->mu);
            ++slots->running;
        }
        std::thread([slots, url = std::move(url), body = std::move(body), timeout, is_cycle] {
            // Runs without the lock, so two requests proceed side by side and the waiting caller
            // is not held up by the network.
            std::optional<Value> reply = post_json(url, body, timeout);
            if (reply) {
                const Value* list = reply->find(is_cycle ? "associations" : "edges");
                const Value* version = reply->find("version");
                // The shape is checked before the reply is stored, so the section writers receive
                // an object with the expected list and version.
                const bool valid = reply->is_object() && list && list->is_array() && version &&
                                   version->is_string() && version->get_string() == kAssocVersion;
                if (!valid) reply.reset();
            }
            std::lock_guard l(slots->mu);
            if (reply) (is_cycle ? slots->cycle : slots->edges) = std::move(reply);
            // Reached after a failed request too; without the decrement the caller would sit out
            // the whole budget for a request that had already ended.
            --slots->running;
            slots->done_cv.notify_all();
        }).detach();
    };
    if (cycle_on) {
        Value body = Value::object();
        body.set("text", query);
        body.set("target", query);
        start(base + "/cycle", std::move(body), kCycleTimeout, true);
    }
    // Without seeds there is nothing to connect, so no request is sent and the answer has no edge
    // section.
    const bool edges_sent = edges_on && !seeds.empty();
    if (edges_sent) {
        Value list = Value::array();
        for (const auto& [id, content] : seeds) {
            Value seed = Value::object();
            seed.set("memory_id", id);
            seed.set("text", content);
            list.push_back(std::move(seed));
        }
        Value body = Value::object();
        body.set("seeds", std::move(list));
        body.set("write_back", write_back);
        start(base + "/build_edges", std::move(body), kBuildEdgesTimeout, false);
    }

    std::optional<Value> cycle, edges;
    bool over_budget = false;
    {
        std::unique_lock l(slots->mu);
        // The condition is tested before any waiting, so with no request started this returns at
        // once. It gives false only if a request is still running at the deadline; failed requests
        // that ended in time do not count as over budget.
        over_budget = !slots->done_cv.wait_until(l, Clock::now() + kCycleBudget, [&] { return slots->running == 0; });
        // Taken under the lock even when the budget ran out: one reply may be complete while the
        // other is pending. A reply stored later is read by nobody.
        cycle = std::move(slots->cycle);
        edges = std::move(slots->edges);
        slots->cycle.reset();
        slots->edges.reset();
    }
    // Candidates come before edges whichever reply arrived first, which keeps the order of the
    // answer stable.
    if (cycle) symbolic_candidates_section(out, *cycle);
    if (edges) symbolic_edges_section(out, *edges);
    // Requests that failed within the budget leave no note; their section is simply absent.
    if (!over_budget) return;
    // With neither reply the whole layer is reported as skipped; with one of them, only the part
    // that did not finish is named.
    if (!cycle && !edges)
        symbolic_budget_skipped_note(out);
    else
        symbolic_budget_partial_note(out, cycle_on && !cycle, edges_on && !edges);
}

// The body wraps the snapshot in a record of one field, so both {"snapshot": {...}} and the array
// form [{...}] are read. A null snapshot is valid but gives nullopt, just as a malformed body
// does.
std::optional<StateSnapshot> snapshot_from_json(std::string_view body) {
    auto parsed = json::parse(body);
    if (!parsed) return std::nullopt;
    static constexpr std::array<std::string_view, 1> kFields{"snapshot"};
    std::optional<StateSnapshot> snapshot;
    bool bad_snapshot = false;
    const bool ok = read_record(*parsed, kFields, [&](size_t, const Value& f) -> std::optional<json::Error> {
        // Null means that the service has no snapshot, so it is passed over instead of being
        // reported as an error.
        if (f.is_null()) return std::nullopt;
        snapshot = state_snapshot_of(f);
        if (!snapshot) bad_snapshot = true;
        return bad_snapshot ? std::optional<json::Error>(json::custom("invalid StateSnapshot", f.pos())) : std::nullopt;
    });
    if (!ok || bad_snapshot) return std::nullopt;
    return snapshot;
}

std::optional<StateSnapshot> fetch_state_snapshot() {
    http_client::Request req;
    req.method = "GET";
    req.url = service_base_url() + "/state/snapshot";
    req.timeout = kCallTimeout;
    auto r = http_client::send_checked(std::move(req));
    // The same status rule as for the POST requests, repeated because this GET does not go through
    // `post_json`.
    if (!r || r->status < 200 || r->status > 299) return std::nullopt;
    return snapshot_from_json(r->body);
}

void push_memories_to_service(std::vector<std::string> memories, std::string session_id) {
    if (memories.empty()) return;
    // Keeps the first ten in the caller's order and drops the rest, so the caller should put the
    // most important ones first.
    if (memories.size() > kMaxPushed) memories.resize(kMaxPushed);
    Value list = Value::array();
    // The list was taken by value, so its strings can be moved into the body and the caller's own
    // copy is unaffected.
    for (std::string& m : memories) list.push_back(std::move(m));
    Value body = Value::object();
    body.set("memories", std::move(list));
    body.set("session_id", std::move(session_id));
    // The address is computed on the calling thread, and the worker owns both it and the body, so
    // nothing of the caller's is used after the return. The caller is not told whether the push
    // succeeded.
    std::thread([url = service_base_url() + "/reflect", body = std::move(body)] {
        // `applied` is the service's business; nothing here depends on it.
        (void)post_json(url, body, kCallTimeout);
    }).detach();
}

}  // namespace qvz::velquin_client
