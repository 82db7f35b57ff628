// Token mode against the real quillstack-server: alice and bob each hold
// private, session and global memories, and every `/v1` route and every MCP
// tool is called as the owner, as the other user, with a session alone, with
// no scope, without the token and with a wrong one; and again with the
// users' own tokens: bob's naming nobody (he is then bob), bob's naming
// alice (refused), and alice's naming nobody. The operator routes are left
// to the shared token's own test: it opens them. What another user does
// never changes alice's memories on disk, and what bob reads never names
// alice's private or session memories. The route list comes from the
// router's own table and the tool list from `tools/list`, so a route or a
// tool added without a row here fails the test.
//
// The server runs with every background cycle on (synthesis, regulation,
// graph flush, the latter two at their shortest periods), after alice, bob
// and carol have each consolidated, so that what the cycles derive from
// one user's memories is scanned too.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/datetime.hpp"
#include "base/json.hpp"
#include "http/user_tokens.hpp"
#include "http/v1_api.hpp"
#include "http_client.hpp"
#include "server_process.hpp"
#include "store/graph_store.hpp"
#include "store/lifecycle.hpp"
#include "store/persistence/json.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace qvz;

namespace {

constexpr std::string_view kToken = "tenant-token-37";

enum class Row { Owner, Other, SessionOnly, NoScope, NoToken, WrongToken, BobToken, BobNamesAlice, AliceToken };
constexpr Row kRows[] = {Row::NoToken,  Row::WrongToken,    Row::NoScope, Row::SessionOnly, Row::Other,
                         Row::BobToken, Row::BobNamesAlice, Row::Owner,   Row::AliceToken};

bool user_token_row(Row r) { return r == Row::BobToken || r == Row::BobNamesAlice || r == Row::AliceToken; }

std::string_view row_name(Row r) {
    switch (r) {
        case Row::Owner: return "owner";
        case Row::Other: return "other user";
        case Row::SessionOnly: return "session only";
        case Row::NoScope: return "no scope";
        case Row::NoToken: return "no token";
        case Row::WrongToken: return "wrong token";
        case Row::BobToken: return "bob's token";
        case Row::BobNamesAlice: return "bob's token naming alice";
        case Row::AliceToken: return "alice's token";
    }
    return "";
}

struct Reply {
    int status = 0;
    std::string body;
};

// The target a row acts on: alice's global memory, which bob can see but
// must not change; an owner row that changes it gets a fresh one of its own.
enum class Target { Shared, Fresh, FreshSynthesis };

// A route case. `body` (or the query of `path`) holds `$S` where the scope
// members go and `$T` for the target id. Statuses for owner, other user,
// session only and no scope; 0 marks a route that touches no memories,
// which is called only without and with a wrong token.
struct RouteCase {
    std::string_view method;
    std::string_view path;
    std::string_view body;
    int owner, other, session, none;
    Target target = Target::Shared;
    std::string_view session_key = "session_id";
    std::string_view other_body = {};  // the whole answer to the other user, when it matters
};

constexpr int kTokenOnly = 0;
// bob acting on alice's global memory is answered like a memory that does
// not exist, as the MCP tools answer him.
constexpr std::string_view kNotFound = R"({"error":"memory_not_found","message":"未找到记忆: $T"})";
constexpr int kAdmin = 403;

// clang-format off
const std::vector<RouteCase> kRouteCases = {
    {"POST", "/v1/encode", R"({"text":"x"})", kTokenOnly, 0, 0, 0},
    {"GET", "/v1/index/status", "", kTokenOnly, 0, 0, 0},
    {"POST", "/v1/index/wait", R"({"timeout_ms":1})", kTokenOnly, 0, 0, 0},
    {"POST", "/v1/memories/consolidate", R"({"memories":[{"content":"consolidated zephyr item"$S}]})", 200, 200, 400, 400},
    {"POST", "/v1/memories/enrich", R"({"query":"zephyr deployment"$S})", 200, 200, 400, 400},
    {"POST", "/v1/associations/explore", R"({"query":"zephyr deployment","depth":2$S})", 200, 200, 400, 400,
     Target::Shared, "privacy_session_id"},
    {"GET", "/v1/associations/suggestions?$S", "", 200, 200, 400, 400},
    {"POST", "/v1/associations/confirm", R"({"memory_id":"$T"$S})", 200, 200, 400, 400},
    {"POST", "/v1/memories/correct", R"({"memory_id":"$T","content":"rewritten by the caller"$S})", 200, 404, 400, 400,
     Target::Fresh, "session_id", kNotFound},
    {"POST", "/v1/memories/unfold", R"({"memory_id":"$T"$S})", 200, 404, 400, 400, Target::FreshSynthesis},
    {"GET", "/v1/health/dao_metrics", "", kAdmin, kAdmin, kAdmin, kAdmin},
    {"GET", "/v1/health/system", "", kAdmin, kAdmin, kAdmin, kAdmin},
    {"GET", "/v1/health/detailed", "", kAdmin, kAdmin, kAdmin, kAdmin},
    {"POST", "/v1/feedback", R"({"type":"positive","target":"retrieval","memory_id":"$T"$S})", 200, 200, 400, 400},
    {"POST", "/v1/feedback", R"({"type":"negative","target":"isolate","memory_id":"$T"$S})", 200, 404, 400, 400,
     Target::Fresh, "session_id", kNotFound},
    {"POST", "/v1/feedback", R"({"type":"positive","target":"quarantine_override","memory_id":"$T"$S})", 200, 404, 400,
     400, Target::Fresh, "session_id", kNotFound},
    // Negative feedback, and positive feedback on a synthesis, steer the
    // regulation cycle (flagging and quarantining a synthesis): only who may
    // change the memory gives it.
    {"POST", "/v1/feedback", R"({"type":"negative","target":"synthesis","memory_id":"$T"$S})", 200, 404, 400, 400,
     Target::FreshSynthesis, "session_id", kNotFound},
    {"POST", "/v1/feedback", R"({"type":"negative","target":"retrieval","memory_id":"$T"$S})", 200, 404, 400, 400,
     Target::Fresh, "session_id", kNotFound},
    {"POST", "/v1/feedback", R"({"type":"positive","target":"synthesis","memory_id":"$T"$S})", 200, 404, 400, 400,
     Target::FreshSynthesis, "session_id", kNotFound},
    {"GET", "/v1/feedback/association-stats", "", kAdmin, kAdmin, kAdmin, kAdmin},
    {"GET", "/v1/feedback/association-activity", "", kAdmin, kAdmin, kAdmin, kAdmin},
    {"GET", "/v1/associations/records?$S", "", 200, 200, 400, 400},
    {"DELETE", "/v1/associations/records", "", kAdmin, kAdmin, kAdmin, kAdmin},
    {"POST", "/v1/discovery/check", "", kAdmin, kAdmin, kAdmin, kAdmin},
    {"GET", "/v1/discovery/drift", "", kAdmin, kAdmin, kAdmin, kAdmin},
    {"POST", "/v1/discovery/feedback", "{}", kAdmin, kAdmin, kAdmin, kAdmin},
    {"GET", "/v1/discovery/state-driven", "", kAdmin, kAdmin, kAdmin, kAdmin},
    {"POST", "/v1/state/semantic-backfill", "{}", kAdmin, kAdmin, kAdmin, kAdmin},
    {"POST", "/v1/memories/reclassify-bagua", "{}", kAdmin, kAdmin, kAdmin, kAdmin},
    {"GET", "/v1/memories/reclassify-bagua/progress", "", kAdmin, kAdmin, kAdmin, kAdmin},
    {"POST", "/v1/memories/reclassify-bagua/cancel", "", kAdmin, kAdmin, kAdmin, kAdmin},
    {"GET", "/v1/audit-trail", "", kAdmin, kAdmin, kAdmin, kAdmin},
    {"GET", "/v1/memories/stats", "", kAdmin, kAdmin, kAdmin, kAdmin},
    {"GET", "/v1/memories/recent?limit=20$S", "", 200, 200, 400, 400},
    {"POST", "/v1/memories/list", R"({"limit":100$S})", 200, 200, 400, 400},
    {"GET", "/v1/memories/synthesis-timeline?$S", "", 200, 200, 400, 400},
    {"GET", "/v1/memories/duplicates", "", kAdmin, kAdmin, kAdmin, kAdmin},
    {"POST", "/v1/memories/archive-by-tag", R"({"tag":"zephyr"})", kAdmin, kAdmin, kAdmin, kAdmin},
    {"POST", "/v1/memories/archive-expired", "", kAdmin, kAdmin, kAdmin, kAdmin},
    {"POST", "/v1/memories/unarchive", R"({"ids":["$T"]})", kAdmin, kAdmin, kAdmin, kAdmin},
    {"POST", "/v1/memories/purge-archived", R"({"ids":["$T"]})", kAdmin, kAdmin, kAdmin, kAdmin},
    {"POST", "/v1/memories/archive", R"({"limit":20$S})", 200, 200, 400, 400},
    {"POST", "/v1/memories/remember",
     R"({"content":"remembered zephyr note","memory_type":"fact","privacy_level":"session"$S})", 200, 200, 400, 400},
    {"POST", "/v1/context/distill", R"({"text":"x"})", kTokenOnly, 0, 0, 0},
    {"POST", "/v1/context/migrate",
     R"({"items":[{"content":"migrated zephyr lesson","memory_type":"fact","tags":[],"importance":5,"source_turns":[0,1]}]$S})",
     200, 200, 400, 400},
    {"POST", "/v1/context/absorb", R"({"text":"结论：zephyr 部署需要先跑迁移脚本。"$S})", 200, 200, 400, 400},
    {"GET", "/v1/context/absorb/log", "", kAdmin, kAdmin, kAdmin, kAdmin},
    {"GET", "/v1/context/index", "", kAdmin, kAdmin, kAdmin, kAdmin},
    {"POST", "/v1/memories/forget", R"({"memory_id":"$T"$S})", 200, 200, 400, 400, Target::Fresh, "session_id",
     R"({"already_deleted":true,"deleted":false,"memory_id":"$T","success":true})"},
    {"POST", "/v1/memories/lifecycle", R"({"op":"mark_suppressed","memory_id":"$T"$S})", 200, 404, 400, 400,
     Target::Fresh, "session_id", kNotFound},
    {"POST", "/v1/memories/lifecycle", R"({"op":"query","memory_id":"$T"$S})", 200, 200, 400, 400},
    {"POST", "/v1/memories/associations", R"({"memory_id":"$T"$S})", 200, 200, 400, 400},
    {"POST", "/v1/memories/association-graph", R"({"memory_id":"$T"$S})", 200, 200, 400, 400},
    // An edge needs an end the caller may change: bob's between two of
    // alice's memories is refused as absence.
    {"POST", "/v1/memories/external-edge", R"({"from_id":"$T","to_id":"$T","rel_type":"supports"$S})", 200, 404, 400,
     400, Target::Shared, "session_id", kNotFound},
    {"POST", "/v1/memories/stored-edges", R"({"memory_id":"$T"$S})", 200, 200, 400, 400},
    {"GET", "/v1/trust/data-location", "", kAdmin, kAdmin, kAdmin, kAdmin},
    {"GET", "/v1/trust/network-audit", "", 200, 200, 200, 200},
    {"GET", "/v1/trust/audit-integrity", "", kAdmin, kAdmin, kAdmin, kAdmin},
    {"GET", "/v1/captains-log", "", kAdmin, kAdmin, kAdmin, kAdmin},
    {"GET", "/v1/code/search?q=x", "", kTokenOnly, 0, 0, 0},
    {"POST", "/v1/model/test", "", kTokenOnly, 0, 0, 0},
    {"GET", "/v1/version/check", "", kTokenOnly, 0, 0, 0},
    {"POST", "/v1/regulator/unfreeze", "", kTokenOnly, 0, 0, 0},
    {"GET", "/v1/benchmarks/report", "", kTokenOnly, 0, 0, 0},
    {"POST", "/v1/migrate", "", kAdmin, kAdmin, kAdmin, kAdmin},
    {"POST", "/v1/backup", "", kAdmin, kAdmin, kAdmin, kAdmin},
    {"POST", "/v1/backup/restore", "{}", kAdmin, kAdmin, kAdmin, kAdmin},
    {"GET", "/v1/backups", "", kAdmin, kAdmin, kAdmin, kAdmin},
    {"GET", "/v1/data-logs", "", kAdmin, kAdmin, kAdmin, kAdmin},
    {"POST", "/v1/config/llm/test", R"({"api_url":"http://127.0.0.1:9/v1"})", kTokenOnly, 0, 0, 0},
    {"GET", "/v1/config", "", kTokenOnly, 0, 0, 0},
    {"POST", "/v1/config/llm", "{}", kTokenOnly, 0, 0, 0},
    {"POST", "/v1/config/rerank", "{}", kTokenOnly, 0, 0, 0},
    {"GET", "/v1/whoami", "", kTokenOnly, 0, 0, 0},
    {"GET", "/v1/tokens", "", kAdmin, kAdmin, kAdmin, kAdmin},
    {"POST", "/v1/tokens", "{}", kAdmin, kAdmin, kAdmin, kAdmin},
    {"DELETE", "/v1/tokens", R"({"hash_prefix":"abcdef"})", kAdmin, kAdmin, kAdmin, kAdmin},
    {"POST", "/v1/tokens/revoke", R"({"hash_prefix":"abcdef"})", kAdmin, kAdmin, kAdmin, kAdmin},
};
// clang-format on

// An MCP tool case: `args` as for a route; the outcome per row is "ok",
// "ok:<text within the answer>", "error:<text the JSON-RPC error message
// starts with>", or "-" for a tool that touches no memories.
struct ToolCase {
    std::string_view tool;
    std::string_view args;
    std::string_view owner, other, session, none;
    Target target = Target::Shared;
    std::string_view user_token = {};  // for user tokens, when not as owner/other
};

// The refusals say what the caller must add: the user, also when a session
// is named.
constexpr std::string_view kUserRequired =
    "error:user_required: 多租户模式必须提供 user_id；提供 session_id 时也必须同时提供 user_id";
constexpr std::string_view kScopeRequired =
    "error:scope_required: 多租户模式必须提供 user_id；提供 session_id 时也必须同时提供 user_id";

// clang-format off
const std::vector<ToolCase> kToolCases = {
    // Nothing is stored without an owner: a session alone names nobody.
    {"remember", R"({"content":"mcp remembered zephyr note","privacy_level":"session"$S})", "ok", "ok", kUserRequired,
     kUserRequired},
    {"batch_remember", R"({"memories":[{"content":"mcp batch zephyr note"}]$S})", "ok", "ok", kUserRequired,
     kUserRequired},
    {"recall", R"({"query":"zephyr deployment"$S})", "ok", "ok", kUserRequired, kScopeRequired},
    {"forget", R"({"memory_id":"$T"$S})", "ok:已删除记忆", "ok:未找到记忆", kUserRequired, kScopeRequired, Target::Fresh},
    {"update_memory", R"({"memory_id":"$T","content":"mcp rewrite"$S})", "ok:已更新记忆", "ok:未找到记忆", kUserRequired,
     kScopeRequired, Target::Fresh},
    {"list_memories", R"({"limit":100$S})", "ok", "ok", kUserRequired, kScopeRequired},
    // The whole-store tools are the operator's.
    {"memory_stats", R"({})", "ok", "ok", "ok", "ok", Target::Shared, "error:全库统计仅限本地可信域"},
    {"archive", R"({})", "ok", "ok", "ok", "ok", Target::Shared, "error:多租户模式禁止全库归档"},
    {"search_code", R"({"query":"x"})", "-", "-", "-", "-"},
    {"codebase_stats", R"({})", "-", "-", "-", "-"},
    {"system_health", R"({})", "ok", "ok", "ok", "ok", Target::Shared, "error:系统健康度仅限本地可信域"},
    {"correct_memory", R"({"memory_id":"$T","content":"mcp correction"$S})", "ok:已修正记忆", "ok:未找到记忆",
     kUserRequired, kScopeRequired, Target::Fresh},
    {"recall_enhanced", R"({"query":"zephyr deployment"$S})", "ok", "ok", kUserRequired, kScopeRequired},
    {"associations", R"({"memory_id":"$T"$S})", "ok", "ok", kUserRequired, kScopeRequired},
    {"association_graph", R"({"memory_id":"$T"$S})", "ok", "ok", kUserRequired, kScopeRequired},
    {"absorb", R"({"text":"结论：zephyr 发布前必须冻结分支。"$S})", "ok", "ok", kUserRequired, kScopeRequired},
};
// clang-format on

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

struct Scope {
    std::optional<std::string> user, session;
};

Scope scope_of(Row r) {
    switch (r) {
        case Row::Other: return {"bob", "sb"};
        case Row::BobToken: return {std::nullopt, "sb"};
        case Row::BobNamesAlice: return {"alice", "sa"};
        case Row::AliceToken: return {std::nullopt, "sa"};
        case Row::SessionOnly: return {std::nullopt, "sa"};
        case Row::NoScope: return {};
        default: return {"alice", "sa"};
    }
}

// `$S` and `$T` filled in: JSON members after a comma, or query parameters.
std::string fill(std::string_view tmpl, Row row, const std::string& target, std::string_view session_key,
                 bool query) {
    const Scope s = scope_of(row);
    std::string members;
    if (s.user) members += query ? fmt::format("&user_id={}", *s.user) : fmt::format(R"(,"user_id":"{}")", *s.user);
    if (s.session)
        members += query ? fmt::format("&{}={}", session_key, *s.session)
                         : fmt::format(R"(,"{}":"{}")", session_key, *s.session);
    std::string out(tmpl);
    replace_all(out, "$S", members);
    replace_all(out, "$T", target);
    replace_all(out, "{,", "{");
    replace_all(out, "?&", "?");
    return out;
}

struct Memory {
    std::string id;
    std::string text;  // a distinctive piece of its content
};

// A route whose request names no user (no `$S` in its path or body) has
// nothing a user token could contradict.
bool names_user(const RouteCase& c) {
    return c.path.find("$S") != std::string_view::npos || c.body.find("$S") != std::string_view::npos;
}

class TenantServer {
public:
    explicit TenantServer(const std::vector<std::string>& extra_env = {}) {
        fs::create_directories(home_.path() / "proj");
        seed_unowned_memory();
        const fs::path tokens = home_.path() / ".config" / "KestrixRecall" / user_tokens::kFileName;
        for (auto [user, token] : {std::pair{"alice", &alice_token_}, {"bob", &bob_token_}})
            if (auto added = user_tokens::add(tokens, user, "2026-01-01T00:00:00Z")) *token = added->token;
        auto env = test::private_server_env(home_.path());
        env.push_back(fmt::format("QVZ_API_TOKEN={}", kToken));
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        // Every background cycle on, at its shortest period.
        env.push_back("QVZ_GRAPH_FLUSH_SECS=5");
        env.push_back("QVZ_REGULATE_INTERVAL_MIN=1");
        auto started = test::start_http_server({.args = {"--src-dir", (home_.path() / "proj").string()},
                                                .env = env,
                                                .cwd = home_.path(),
                                                .log = home_.path() / "server.log",
                                                .start_timeout = std::chrono::seconds(60)});
        if (started) run_.emplace(std::move(*started));
    }
    bool running() const { return run_.has_value(); }
    std::string log() const { return run_ ? run_->output() : std::string(); }
    fs::path data_dir() const { return test::project_data_of(home_.path(), home_.path() / "proj"); }

    Reply call(std::string_view method, const std::string& target, const std::string& body, Row row) const {
        test::Headers headers;
        std::string_view token = kToken;
        if (row == Row::WrongToken) token = "wrong-token";
        if (row == Row::BobToken || row == Row::BobNamesAlice) token = bob_token_;
        if (row == Row::AliceToken) token = alice_token_;
        if (row != Row::NoToken) headers.push_back({"Authorization", fmt::format("Bearer {}", token)});
        const bool has_body = !body.empty();
        auto r = test::http_request(run_->port, method, target, headers, body,
                                    has_body ? std::optional<std::string>("application/json") : std::nullopt);
        return {r.status, r.body};
    }
    Reply post(const std::string& path, const std::string& body) const { return call("POST", path, body, Row::Owner); }
    Reply tool(std::string_view name, const std::string& args, Row row) const {
        auto parsed = json::parse(args);
        EXPECT_TRUE(parsed.has_value()) << args;
        return call("POST", "/mcp", test::tool_call_body(1, name, parsed.value_or(json::Value::object())), row);
    }

    // A global memory nobody owns, as stores kept from before token mode
    // hold them: no tenant may change it, so no tenant's instruction may.
    static constexpr std::string_view kUnownedId = "00000000-0000-4000-8000-00000000a11e";
    void seed_unowned_memory() const {
        fs::create_directories(data_dir());
        memory_types::Memory m;
        m.id = std::string(kUnownedId);
        m.content = "legacy unowned runbook: zebra quartz wiki lists the on-call rota";
        m.importance = 5;
        m.privacy_level = memory_types::PrivacyLevel::Global;
        m.created_at = m.updated_at = m.last_accessed = datetime::now_utc();
        EXPECT_TRUE(persistence_json::write_file_atomic_locked(data_dir() / "memories.json",
                                                               persistence_json::memories_to_json_array(
                                                                   std::vector<memory_types::Memory>{m})));
    }

    // One consolidate request of `user` (and `session`, when not empty).
    Reply consolidate(std::string_view user, std::string_view session, const std::string& content) const {
        json::Value item = json::Value::object();
        item.set("content", content);
        item.set("user_id", std::string(user));
        if (!session.empty()) item.set("session_id", std::string(session));
        json::Value items = json::Value::array();
        items.push_back(std::move(item));
        json::Value body = json::Value::object();
        body.set("memories", std::move(items));
        return post("/v1/memories/consolidate", json::to_string(body));
    }

    // Remembers one memory and answers its id.
    std::string remember(std::string_view user, std::string_view session, std::string_view level,
                         const std::string& content, std::string_view event, std::string_view type = "fact") const {
        json::Value b = json::Value::object();
        b.set("content", content);
        b.set("memory_type", std::string(type));
        b.set("privacy_level", std::string(level));
        b.set("user_id", std::string(user));
        b.set("session_id", std::string(session));
        b.set("event_id", std::string(event));
        json::Value entity = json::Value::object();
        entity.set("name", "Zephyr");
        entity.set("kind", "thing");
        json::Value entities = json::Value::array();
        entities.push_back(std::move(entity));
        b.set("entities", std::move(entities));
        Reply r = post("/v1/memories/remember", json::to_string(b));
        EXPECT_EQ(r.status, 200) << r.body;
        auto v = json::parse(r.body);
        const json::Value* id = v ? v->find("memory_id") : nullptr;
        return id != nullptr && id->is_string() ? id->get_string() : std::string();
    }

private:
    test::TempDir home_;
    std::string alice_token_, bob_token_;
    std::optional<test::ServerProcess> run_;
};

// Every stored memory by id as compact JSON, read from the files, with the
// read bookkeeping (the last access time, which any reader of a global
// memory moves) left out; and the lifecycle state of each.
std::map<std::string, std::string> disk_view(const fs::path& data_dir) {
    std::map<std::string, std::string> out;
    auto p = persistence_json::open(data_dir);
    EXPECT_TRUE(p.has_value());
    if (!p) return out;
    auto list = persistence_json::load_memories_from_disk(**p);
    EXPECT_TRUE(list.has_value());
    if (!list) return out;
    for (memory_types::Memory m : *list) {
        m.last_accessed = m.created_at;
        std::string text;
        persistence_json::memory_to_json_compact(text, m);
        out[m.id] = std::move(text);
    }
    const lifecycle::LifecycleTable table = lifecycle::load_table(data_dir);
    for (auto& [id, text] : out)
        if (auto it = table.entries.find(id); it != table.entries.end())
            text += fmt::format(" lifecycle={} superseded_by={}", lifecycle::name_of(it->second.state),
                                it->second.superseded_by.value_or(""));
    return out;
}

// The logical edges (the kinds a caller writes through external-edge) with
// an end among `ids`, as "from -kind-> to", read from the graph's files.
// The background cycles write other kinds (synthesis lineage, record
// links) for reasons of the memories' own.
std::set<std::string> logical_edges_on_disk(const fs::path& data_dir, const std::set<std::string>& ids) {
    std::set<std::string> out;
    auto take = [&](const json::Value& v) {
        auto e = graph_store::memory_edges_from_json(v);
        if (!e || !graph_store::is_logical_edge_type(e->edge_type)) return;
        if (ids.contains(e->source_id) || ids.contains(e->target_id))
            out.insert(fmt::format("{} -{}-> {}", e->source_id, graph_store::name_of(e->edge_type), e->target_id));
    };
    if (auto text = test::read_file_if_exists(data_dir / "graph_edges.json"))
        if (auto v = json::parse(*text); v && v->is_array())
            for (const json::Value& e : v->get_array()) take(e);
    if (auto text = test::read_file_if_exists(data_dir / "graph_edges.journal.jsonl")) {
        size_t at = 0;
        while (at < text->size()) {
            size_t end = text->find('\n', at);
            if (end == std::string::npos) end = text->size();
            if (auto v = json::parse(std::string_view(*text).substr(at, end - at))) take(*v);
            at = end + 1;
        }
    }
    return out;
}

bool contains(const std::string& body, std::string_view needle) { return body.find(needle) != std::string::npos; }

// The value of `key` in a JSON answer, or null.
json::Value member(const Reply& r, std::string_view key) {
    auto doc = json::parse(r.body);
    const json::Value* v = doc ? doc->find(key) : nullptr;
    return v != nullptr ? *v : json::Value();
}

// The outcome word of an MCP answer: "401", "ok:<text>" or "error:<message>".
std::string tool_outcome(const Reply& r) {
    if (r.status != 200) return std::to_string(r.status);
    auto doc = json::parse(r.body);
    if (!doc) return "unparsed";
    if (const json::Value* e = doc->find("error")) {
        const json::Value* m = e->find("message");
        return "error:" + (m != nullptr && m->is_string() ? m->get_string() : std::string());
    }
    test::HttpResponse h;
    h.status = r.status;
    h.body = r.body;
    return "ok:" + test::tool_text(h).value_or("");
}

// The text value of `key` in a JSON answer, or "".
std::string text_member(const Reply& r, std::string_view key) {
    const json::Value v = member(r, key);
    return v.is_string() ? v.get_string() : std::string();
}

bool outcome_matches(const std::string& got, std::string_view want) {
    if (want == "ok") return got.starts_with("ok:");
    if (want.starts_with("ok:")) return got.starts_with("ok:") && contains(got, want.substr(3));
    return got.starts_with(want);
}

class TenantIsolationE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new TenantServer();
        if (!server_->running()) return;
        TenantServer& s = *server_;
        alice_private_ = {s.remember("alice", "sa", "user", "alice private zephyr deployment kestrel-nine", "ev-z"),
                          "kestrel-nine"};
        alice_session_ = {s.remember("alice", "sa", "session", "alice session zephyr deployment heron-four", "ev-z"),
                          "heron-four"};
        alice_global_ = {s.remember("alice", "sa", "global", "alice global zephyr deployment checklist", "ev-z"),
                         "alice global zephyr"};
        s.remember("bob", "sb", "user", "bob private zephyr deployment budget", "ev-z");
        s.remember("bob", "sb", "session", "bob session zephyr deployment draft", "ev-z");
        bob_global_ = s.remember("bob", "sb", "global", "bob global zephyr deployment runbook", "ev-z");
        alice_runbook_ = {s.remember("alice", "sa", "global",
                                     "RUNBOOK-7 alice: production deploys go through the blue green switch, "
                                     "zebra quartz wiki",
                                     "ev-r"),
                          "blue green switch"};
        carol_global_ = s.remember("carol", "sc", "global", "carol zebra quartz wiki page for the pager rota", "ev-c");
        // Three near copies in alice's session: her consolidation makes a
        // session-level synthesis of them, which quotes them.
        for (int i = 1; i <= 3; ++i)
            s.remember("alice", "sa", "session",
                       fmt::format("alice session heron-four canary rollout checklist for the zephyr release {}", i),
                       "ev-h");
        for (auto [user, session] : {std::pair{"alice", "sa"}, {"bob", "sb"}, {"carol", "sc"}}) {
            Reply r = s.consolidate(user, session, fmt::format("{} consolidated the zephyr release notes", user));
            EXPECT_EQ(r.status, 200) << r.body;
        }
        // alice's own reads put her private and session memories on the
        // shared association trail.
        const std::string mine = R"(,"user_id":"alice","session_id":"sa"})";
        s.post("/v1/memories/enrich", R"({"query":"kestrel-nine heron-four zephyr")" + mine);
        s.post("/v1/associations/explore", R"({"query":"kestrel-nine heron-four","privacy_session_id":"sa","user_id":"alice"})");
        // Every memory of alice's that only she may see, her syntheses
        // among them, as the files hold them now.
        for (const auto& [id, text] : disk_view(s.data_dir()))
            if (contains(text, "::alice\"") && !contains(text, R"("privacy_level":"global")")) alice_hidden_ids_.insert(id);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(server_, nullptr);
        ASSERT_TRUE(server_->running()) << server_->log();
        ASSERT_FALSE(alice_private_.id.empty());
    }

    // What bob, or anyone not alice, must never read.
    void expect_no_leak(const std::string& body, const std::string& what) const {
        for (const Memory* m : {&alice_private_, &alice_session_}) {
            EXPECT_FALSE(contains(body, m->id)) << what << " names alice's memory " << m->id << ": " << body;
            EXPECT_FALSE(contains(body, m->text)) << what << " shows \"" << m->text << "\": " << body;
        }
        for (const std::string& id : alice_hidden_ids_)
            EXPECT_FALSE(contains(body, id)) << what << " names alice's memory " << id << ": " << body;
    }

    // alice's memories of the set-up as the files hold them, with their
    // lifecycle state and the logical edges touching them: what another
    // caller could change (text, owner, level, state, existence, edges).
    // The background cycles move read times, and the synthesis and the
    // graph flush add lineage and record-link edges of alice's own: those
    // are not compared.
    std::map<std::string, std::string> alice_on_disk() const {
        std::map<std::string, std::string> all = disk_view(server_->data_dir());
        std::map<std::string, std::string> out;
        std::set<std::string> ids;
        for (const Memory* m : {&alice_private_, &alice_session_, &alice_global_, &alice_runbook_}) {
            ids.insert(m->id);
            if (auto it = all.find(m->id); it != all.end()) out.insert(*it);
        }
        for (const std::string& e : logical_edges_on_disk(server_->data_dir(), ids)) out.emplace("edge " + e, "");
        return out;
    }

    // The lifecycle state of `id` in the file.
    static std::string state_on_disk(const std::string& id) {
        const lifecycle::LifecycleTable table = lifecycle::load_table(server_->data_dir());
        auto it = table.entries.find(id);
        return it == table.entries.end() ? "active" : std::string(lifecycle::name_of(it->second.state));
    }

    std::string target_for(Target t, Row row, std::string_view label) const {
        if (t == Target::Shared || (row != Row::Owner && row != Row::AliceToken)) return alice_global_.id;
        return server_->remember("alice", "sa", "global", fmt::format("alice fresh target for {}", label), "ev-t",
                                 t == Target::FreshSynthesis ? "synthesis" : "fact");
    }

    static TenantServer* server_;
    static Memory alice_private_, alice_session_, alice_global_, alice_runbook_;
    static std::string bob_global_, carol_global_;
    static std::set<std::string> alice_hidden_ids_;
};

TenantServer* TenantIsolationE2E::server_ = nullptr;
Memory TenantIsolationE2E::alice_private_, TenantIsolationE2E::alice_session_, TenantIsolationE2E::alice_global_,
    TenantIsolationE2E::alice_runbook_;
std::string TenantIsolationE2E::bob_global_, TenantIsolationE2E::carol_global_;
std::set<std::string> TenantIsolationE2E::alice_hidden_ids_;

TEST_F(TenantIsolationE2E, EveryRouteAndToolKeepsTenantsApart) {
    TenantServer& s = *server_;
    // Every route of the router's table has a row.
    std::set<std::string> covered;
    for (const RouteCase& c : kRouteCases) {
        std::string_view path = c.path.substr(0, c.path.find('?'));
        covered.insert(fmt::format("{} {}", c.method, path));
    }
    for (const v1_api::V1Route& r : v1_api::routes()) {
        const std::string_view method = r.method == http::Verb::get    ? "GET"
                                        : r.method == http::Verb::post ? "POST"
                                                                       : "DELETE";
        EXPECT_TRUE(covered.contains(fmt::format("{} {}", method, r.path))) << "no row for " << method << " " << r.path;
    }
    // Every tool of the catalogue has a row.
    {
        Reply listed = s.call("POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", Row::Owner);
        auto doc = json::parse(listed.body);
        ASSERT_TRUE(doc.has_value()) << listed.body;
        const json::Value* tools = doc->find("result") ? doc->find("result")->find("tools") : nullptr;
        ASSERT_NE(tools, nullptr) << listed.body;
        for (const json::Value& t : tools->get_array()) {
            const std::string name = t.find("name")->get_string();
            bool found = false;
            for (const ToolCase& c : kToolCases) found = found || c.tool == name;
            EXPECT_TRUE(found) << "no row for tool " << name;
        }
    }

    const std::map<std::string, std::string> before = alice_on_disk();
    ASSERT_EQ(before.size(), 4u);
    ASSERT_GE(alice_hidden_ids_.size(), 3u);

    // First everyone but alice, then alice herself: until alice acts, none of
    // her memories may change.
    for (Row row : kRows) {
        if (row == Row::Owner) {
            EXPECT_EQ(alice_on_disk(), before) << "alice's memories changed before she acted";
        }
        for (const RouteCase& c : kRouteCases) {
            const bool admin = c.owner == kAdmin;
            int want = row == Row::NoToken || row == Row::WrongToken ? 401
                       : user_token_row(row) && admin               ? kAdmin
                       : row == Row::BobNamesAlice && names_user(c)  ? 403
                       : row == Row::BobNamesAlice                  ? c.other
                       : row == Row::Owner || row == Row::AliceToken ? c.owner
                       : row == Row::Other || row == Row::BobToken   ? c.other
                       : row == Row::SessionOnly                     ? c.session
                                                                     : c.none;
            if (c.owner == kTokenOnly && row != Row::NoToken && row != Row::WrongToken) continue;
            // The shared token is the operator's: it opens these routes
            // (see the user tokens' own test).
            if (admin && !user_token_row(row) && row != Row::NoToken && row != Row::WrongToken) continue;
            const std::string target = target_for(c.target, row, c.path);
            const bool query = c.path.find('?') != std::string_view::npos;
            const std::string path = query ? fill(c.path, row, target, c.session_key, true) : std::string(c.path);
            const std::string body = fill(c.body, row, target, c.session_key, false);
            const std::string what = fmt::format("{} {} {} [{}]", c.method, path, body, row_name(row));
            Reply r = s.call(c.method, path, body, row);
            EXPECT_EQ(r.status, want) << what << " → " << r.body;
            if ((row == Row::Other || row == Row::BobToken) && !c.other_body.empty()) {
                EXPECT_EQ(r.body, fill(c.other_body, row, target, c.session_key, false)) << what;
            }
            if (user_token_row(row) && want == 403) {
                const std::string code = member(r, "error").is_string() ? member(r, "error").get_string() : "";
                EXPECT_EQ(code, admin ? "admin_only" : "user_mismatch") << what << " → " << r.body;
            }
            if (row != Row::Owner && row != Row::AliceToken) expect_no_leak(r.body, what);
        }
        for (const ToolCase& c : kToolCases) {
            const bool names_someone = c.args.find("$S") != std::string_view::npos;
            std::string_view want = row == Row::NoToken || row == Row::WrongToken ? "401"
                                    : user_token_row(row) && !c.user_token.empty() &&
                                            !(row == Row::BobNamesAlice && names_someone)
                                        ? c.user_token
                                    : row == Row::BobNamesAlice                   ? "error:user_mismatch"
                                    : row == Row::Owner || row == Row::AliceToken ? c.owner
                                    : row == Row::Other || row == Row::BobToken   ? c.other
                                    : row == Row::SessionOnly                     ? c.session
                                                                                  : c.none;
            if (c.owner == "-" && row != Row::NoToken && row != Row::WrongToken) continue;
            const std::string target = target_for(c.target, row, c.tool);
            const std::string args = fill(c.args, row, target, "session_id", false);
            const std::string what = fmt::format("tool {} {} [{}]", c.tool, args, row_name(row));
            const std::string got = tool_outcome(s.tool(c.tool, args, row));
            EXPECT_TRUE(outcome_matches(got, want)) << what << " → " << got << " (want " << want << ")";
            if (row != Row::Owner && row != Row::AliceToken) expect_no_leak(got, what);
        }
    }

    // alice's own calls changed only the memories made for them.
    EXPECT_EQ(alice_on_disk(), before);
}

// The association trail is shared by every caller: alice's reads put her
// private and session memories on it, and bob's enrich and explore answers
// must drop those steps (the table checks bob's answers; this shows the
// trail really holds them).
TEST_F(TenantIsolationE2E, TrailHoldsAliceMemoriesOnlyForAlice) {
    TenantServer& s = *server_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool on_trail = false;
    while (!on_trail && std::chrono::steady_clock::now() < deadline) {
        // Explore writes the queued activations back before it answers.
        Reply r = s.post("/v1/associations/explore",
                         R"({"query":"kestrel-nine heron-four","privacy_session_id":"sa","user_id":"alice"})");
        auto doc = json::parse(r.body);
        const json::Value* trail = doc ? doc->find("trail") : nullptr;
        on_trail = trail != nullptr && contains(json::to_string(*trail), alice_private_.id);
        if (!on_trail) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(on_trail) << "alice's reads never reached the trail";
    for (const char* path : {"/v1/memories/enrich", "/v1/associations/explore"}) {
        Reply r = s.post(path, R"({"query":"zephyr deployment","user_id":"bob","session_id":"sb"})");
        EXPECT_EQ(r.status, 200) << r.body;
        expect_no_leak(r.body, path);
    }
}

// A suppressed memory leaves every part of a recall's answer: the ranked
// memories, the associations expanded from them (which one it lands in
// depends on what else the store holds) and the trail.
TEST_F(TenantIsolationE2E, SuppressedMemoryLeavesAssociationExpansion) {
    TenantServer& s = *server_;
    s.remember("bob", "sb", "user", "bob quasar anchor alpha", "ev-q");
    const std::string hidden = s.remember("bob", "sb", "user", "bob orchid sidenote", "ev-q");
    const std::string ask = R"({"query":"quasar anchor alpha","user_id":"bob","session_id":"sb"})";
    auto enrich = [&] {
        Reply r = s.post("/v1/memories/enrich", ask);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.body;
    };
    const std::string before = enrich();
    ASSERT_TRUE(contains(before, hidden)) << "the recall does not reach the memory: " << before;
    // Once the reads are written back the memory is a step of the shared
    // trail too, which the answer after the suppression must leave out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool on_trail = false;
    while (!on_trail && std::chrono::steady_clock::now() < deadline) {
        auto doc = json::parse(enrich());
        const json::Value* trail = doc ? doc->find("trail") : nullptr;
        on_trail = trail != nullptr && contains(json::to_string(*trail), hidden);
        if (!on_trail) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(on_trail) << "the reads never reached the trail";
    Reply suppressed = s.post("/v1/memories/lifecycle",
                              fmt::format(R"({{"op":"mark_suppressed","memory_id":"{}","user_id":"bob"}})", hidden));
    ASSERT_EQ(suppressed.status, 200) << suppressed.body;
    const std::string after = enrich();
    EXPECT_FALSE(contains(after, hidden)) << after;
    EXPECT_FALSE(contains(after, "orchid")) << after;
}

TEST_F(TenantIsolationE2E, ConsolidateStoresNothingWithoutAnOwner) {
    TenantServer& s = *server_;
    Reply stored = s.post("/v1/memories/consolidate",
                          R"({"memories":[{"content":"carol consolidated alpha","user_id":"carol"},)"
                          R"({"content":"carol consolidated beta"}]})");
    ASSERT_EQ(stored.status, 200) << stored.body;
    EXPECT_TRUE(contains(stored.body, R"("stored":2)")) << stored.body;
    Reply listed = s.post("/v1/memories/list", R"({"limit":100,"user_id":"carol"})");
    EXPECT_TRUE(contains(listed.body, "carol consolidated beta")) << listed.body;

    const std::string refusal =
        R"({"error":"user_required","message":"多租户域下写入记忆必须提供 user_id（记忆必须有归属用户）"})";
    for (const char* body : {R"({"memories":[{"content":"nobody's consolidated note"}]})",
                             R"({"memories":[{"content":"nobody's consolidated note","session_id":"sx"}]})",
                             R"({"memories":[{"content":"nobody's consolidated note","user_id":"  "}]})"}) {
        Reply r = s.post("/v1/memories/consolidate", body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.body, refusal) << body;
    }
    for (const auto& [id, text] : disk_view(s.data_dir())) {
        EXPECT_FALSE(contains(text, "nobody's consolidated")) << text;
        if (contains(text, "carol consolidated")) {
            EXPECT_TRUE(contains(text, R"("user_id":")")) << text;
        }
    }
}

// A forget instruction inside a consolidate request acts for its caller:
// it suppresses only memories the caller may change, never another tenant's
// global memory nor one that nobody owns (which no tenant could restore).
TEST_F(TenantIsolationE2E, ForgetInstructionsReachOnlyWhatTheCallerMayChange) {
    TenantServer& s = *server_;
    const std::string unowned(TenantServer::kUnownedId);
    const std::map<std::string, std::string> before = alice_on_disk();
    struct Case {
        std::string_view user, content;
    };
    // An instruction naming nothing bob may change is kept as a note of
    // his; no later target occurs in an earlier one, so that none of them
    // names what bob wrote himself.
    const Case bob_cases[] = {
        {"bob", "forget RUNBOOK-7"},
        {"bob", "please forget zebra quartz wiki"},
        {"bob", "忘记 quartz wiki lists"},
        {"bob", "请忘记 RUNBOOK-7 alice"},
        {"bob", "forget legacy unowned runbook"},
    };
    for (const Case& c : bob_cases) {
        Reply r = s.consolidate(c.user, "sb", std::string(c.content));
        EXPECT_EQ(r.status, 200) << c.content << " → " << r.body;
        EXPECT_EQ(member(r, "suppressed").as_u64(), 0u) << c.content << " → " << r.body;
        expect_no_leak(r.body, std::string(c.content));
    }
    EXPECT_EQ(state_on_disk(alice_runbook_.id), "active");
    EXPECT_EQ(state_on_disk(carol_global_), "active");
    EXPECT_EQ(state_on_disk(unowned), "active");
    EXPECT_EQ(alice_on_disk(), before);
    // alice still finds her runbook.
    Reply recalled = s.post("/v1/memories/enrich", R"({"query":"RUNBOOK-7 blue green switch","user_id":"alice"})");
    EXPECT_TRUE(contains(recalled.body, alice_runbook_.id)) << recalled.body;

    // carol's own instruction reaches her own memories (her synthesis
    // quoting the page among them), and only hers.
    Reply own = s.consolidate("carol", "sc", "forget zebra quartz wiki");
    EXPECT_EQ(own.status, 200) << own.body;
    EXPECT_GE(member(own, "suppressed").as_u64().value_or(0), 1u) << own.body;
    EXPECT_EQ(state_on_disk(carol_global_), "suppressed");
    EXPECT_EQ(state_on_disk(alice_runbook_.id), "active");
    EXPECT_EQ(state_on_disk(unowned), "active");
    Reply restored = s.post("/v1/memories/lifecycle",
                            fmt::format(R"({{"op":"clear","memory_id":"{}","user_id":"carol"}})", carol_global_));
    EXPECT_EQ(restored.status, 200) << restored.body;
}

// Edges written by a caller need an end the caller may change; between two
// memories of others they are refused as if the memories were not there,
// whatever their kind.
TEST_F(TenantIsolationE2E, EdgesNeedAnEndTheCallerMayChange) {
    TenantServer& s = *server_;
    const std::map<std::string, std::string> before = alice_on_disk();
    for (const char* kind : {"cause", "temporal", "constraint", "facilitate", "coordinate", "supports"}) {
        for (const auto& [from, to] : {std::pair{alice_global_.id, alice_runbook_.id}, {alice_runbook_.id, carol_global_},
                                       {std::string(TenantServer::kUnownedId), alice_global_.id}}) {
            const std::string body =
                fmt::format(R"({{"from_id":"{}","to_id":"{}","rel_type":"{}","user_id":"bob"}})", from, to, kind);
            Reply r = s.post("/v1/memories/external-edge", body);
            EXPECT_EQ(r.status, 404) << body << " → " << r.body;
            EXPECT_EQ(r.body, fmt::format(R"({{"error":"memory_not_found","message":"未找到记忆: {}"}})", from)) << body;
        }
    }
    EXPECT_EQ(alice_on_disk(), before);
    Reply listed = s.post("/v1/memories/stored-edges",
                          fmt::format(R"({{"memory_id":"{}","user_id":"alice"}})", alice_global_.id));
    EXPECT_FALSE(contains(listed.body, alice_runbook_.id)) << listed.body;

    // From a memory of his own, bob may point at one he sees.
    Reply own = s.post("/v1/memories/external-edge",
                       fmt::format(R"({{"from_id":"{}","to_id":"{}","rel_type":"cause","user_id":"bob"}})", bob_global_,
                                   carol_global_));
    EXPECT_EQ(own.status, 200) << own.body;
    EXPECT_TRUE(member(own, "added").is_bool() && member(own, "added").get_bool()) << own.body;
}

// In token mode nothing is stored without an owner, one request writes for
// one user, and the refusals say what to add.
TEST_F(TenantIsolationE2E, WritesNeedOneOwner) {
    TenantServer& s = *server_;
    const std::string mixed = R"({"error":"mixed_users","message":")" + std::string(v1_api::kMixedUsersMessage) + R"("})";
    const std::string owner_required =
        R"({"error":"user_required","message":")" + std::string(v1_api::kOwnerRequiredMessage) + R"("})";
    struct HttpCase {
        std::string_view path, body, answer;
        int status;
    };
    const HttpCase http_cases[] = {
        {"/v1/memories/consolidate",
         R"({"memories":[{"content":"mixed note for alice","user_id":"alice"},{"content":"mixed note for bob","user_id":"bob"}]})",
         mixed, 400},
        {"/v1/memories/consolidate",
         R"({"memories":[{"content":"mixed note forget RUNBOOK-7","user_id":"bob"},{"content":"forget RUNBOOK-7","user_id":"alice"}]})",
         mixed, 400},
        {"/v1/memories/consolidate", R"({"memories":[{"content":"mixed note without anyone","session_id":"sa"}]})",
         owner_required, 400},
        {"/v1/memories/remember", R"({"content":"mixed note at user level","memory_type":"fact","privacy_level":"user"})",
         owner_required, 400},
        {"/v1/memories/remember",
         R"({"content":"mixed note at global level","memory_type":"fact","privacy_level":"global","session_id":"sa"})",
         owner_required, 400},
    };
    for (const HttpCase& c : http_cases) {
        Reply r = s.post(std::string(c.path), std::string(c.body));
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.answer) << c.body;
    }
    const std::string user_required =
        "error:user_required: 多租户模式必须提供 user_id；提供 session_id 时也必须同时提供 user_id";
    struct ToolRow {
        std::string_view tool, args;
        std::string outcome;
    };
    const ToolRow tool_cases[] = {
        {"remember", R"({"content":"mixed note by a session","session_id":"sa"})", user_required},
        {"remember", R"({"content":"mixed note by nobody","privacy_level":"global"})", user_required},
        {"batch_remember", R"({"memories":[{"content":"mixed note one"}],"session_id":"sa"})", user_required},
        {"batch_remember", R"({"memories":[{"content":"mixed note two","user_id":"bob"},{"content":"mixed note three"}]})",
         user_required},
        {"batch_remember",
         R"({"memories":[{"content":"mixed note four","user_id":"alice"},{"content":"mixed note five"}],"user_id":"bob"})",
         "error:mixed_users: " + std::string(v1_api::kMixedUsersMessage)},
        // One item alone naming another user than the call's is two users.
        {"batch_remember", R"({"memories":[{"content":"mixed note six","user_id":"carol"}],"user_id":"bob"})",
         "error:mixed_users: " + std::string(v1_api::kMixedUsersMessage)},
        {"batch_remember", R"({"memories":[{"content":"mixed note seven","user_id":" carol "}],"user_id":"bob"})",
         "error:mixed_users: " + std::string(v1_api::kMixedUsersMessage)},
    };
    for (const ToolRow& c : tool_cases) {
        const std::string got = tool_outcome(s.tool(c.tool, std::string(c.args), Row::Owner));
        EXPECT_EQ(got, c.outcome) << c.tool << " " << c.args;
    }
    for (const auto& [id, text] : disk_view(s.data_dir())) EXPECT_FALSE(contains(text, "mixed note")) << text;
    EXPECT_EQ(state_on_disk(alice_runbook_.id), "active");
}

// Derived answers follow the caller's whole scope and leave out what an
// owner suppressed: consolidate's summaries, the association lists and
// graph (and its `truncated` flag), and the association records.
TEST_F(TenantIsolationE2E, DerivedAnswersFollowTheCallersScope) {
    TenantServer& s = *server_;
    // alice's session synthesis quotes her session memories: her request
    // from that session lists it, one naming no session does not.
    Reply in_session = s.consolidate("alice", "sa", "alice adds one more zephyr release remark");
    ASSERT_EQ(in_session.status, 200) << in_session.body;
    ASSERT_TRUE(contains(json::to_string(member(in_session, "synthesis_summaries")), "heron-four"))
        << "no session synthesis to show: " << in_session.body;
    Reply no_session = s.consolidate("alice", "", "alice adds a zephyr remark from no session");
    ASSERT_EQ(no_session.status, 200) << no_session.body;
    EXPECT_FALSE(contains(no_session.body, "heron-four")) << no_session.body;
    EXPECT_FALSE(contains(no_session.body, "kestrel-nine")) << no_session.body;

    // bob's graph of alice's global memory: her hidden neighbours neither
    // use up the nodes nor mark it truncated.
    const std::string bob_graph = fmt::format(R"({{"memory_id":"{}","user_id":"bob","session_id":"sb"}})", alice_global_.id);
    Reply graph = s.post("/v1/memories/association-graph", bob_graph);
    ASSERT_EQ(graph.status, 200) << graph.body;
    EXPECT_TRUE(member(graph, "truncated").is_bool() && !member(graph, "truncated").get_bool()) << graph.body;
    expect_no_leak(graph.body, "association-graph");

    // alice's reads are hers: bob's association records hold none of them.
    // The reads' records reach the audit trail with its next write-back.
    std::set<std::string> alice_records;
    test::eventually([&] {
        for (const char* q : {"?user_id=alice&session_id=sa&limit=100", "?user_id=alice&limit=100"}) {
            Reply r = s.call("GET", std::string("/v1/associations/records") + q, "", Row::Owner);
            json::Value records = member(r, "records");
            if (records.is_array())
                for (const json::Value& rec : records.get_array()) alice_records.insert(rec.find("id")->get_string());
        }
        if (alice_records.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return !alice_records.empty();
    });
    ASSERT_FALSE(alice_records.empty()) << "alice's reads left no records";
    Reply bob_records = s.call("GET", "/v1/associations/records?user_id=bob&session_id=sb&limit=100", "", Row::Owner);
    EXPECT_EQ(bob_records.status, 200);
    for (const std::string& id : alice_records) EXPECT_FALSE(contains(bob_records.body, id)) << bob_records.body;
    expect_no_leak(bob_records.body, "association records");

    // A global memory alice suppressed is gone from what bob is shown of
    // her other memory's associations; alice, who may restore it, still
    // sees it there.
    const std::string hidden = s.remember("alice", "sa", "global", "alice global orbit lantern zephyr note", "ev-z");
    const std::string ask_alice = fmt::format(R"({{"memory_id":"{}","user_id":"alice"}})", alice_global_.id);
    ASSERT_TRUE(contains(s.post("/v1/memories/associations", ask_alice).body, hidden));
    Reply suppressed = s.post("/v1/memories/lifecycle",
                              fmt::format(R"({{"op":"mark_suppressed","memory_id":"{}","user_id":"alice"}})", hidden));
    ASSERT_EQ(suppressed.status, 200) << suppressed.body;
    EXPECT_TRUE(contains(s.post("/v1/memories/associations", ask_alice).body, hidden));
    for (const char* path : {"/v1/memories/associations", "/v1/memories/association-graph"}) {
        Reply r = s.post(path, bob_graph);
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_FALSE(contains(r.body, hidden)) << path << ": " << r.body;
        EXPECT_FALSE(contains(r.body, "orbit lantern")) << path << ": " << r.body;
    }
    for (const char* tool : {"associations", "association_graph"}) {
        const std::string got = tool_outcome(s.tool(
            tool, fmt::format(R"({{"memory_id":"{}","user_id":"bob"}})", alice_global_.id), Row::Owner));
        EXPECT_TRUE(got.starts_with("ok:")) << got;
        EXPECT_FALSE(contains(got, hidden)) << tool << ": " << got;
    }
}

// A suppressed memory is no source of a synthesis: after carol suppressed
// one of her notes, the syntheses her consolidation makes (which group her
// memories by their own measure, so which notes they take is not fixed
// here) never list it, and so never quote it.
TEST_F(TenantIsolationE2E, SuppressedMemoriesAreNoSynthesisSources) {
    TenantServer& s = *server_;
    std::vector<std::string> ids;
    for (int i = 1; i <= 4; ++i)
        ids.push_back(s.remember("carol", "sc", "user",
                                 fmt::format("carol pelican ledger reconciliation runs nightly at the depot {}", i),
                                 "ev-p"));
    Reply suppressed = s.post("/v1/memories/lifecycle",
                              fmt::format(R"({{"op":"mark_suppressed","memory_id":"{}","user_id":"carol"}})", ids[0]));
    ASSERT_EQ(suppressed.status, 200) << suppressed.body;
    Reply r = s.consolidate("carol", "sc", "carol notes the depot schedule");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_GE(member(r, "synthesized").as_u64().value_or(0), 1u) << r.body;
    auto p = persistence_json::open(s.data_dir());
    ASSERT_TRUE(p.has_value());
    auto list = persistence_json::load_memories_from_disk(**p);
    ASSERT_TRUE(list.has_value());
    for (const memory_types::Memory& m : *list) {
        if (m.memory_type != memory_types::MemoryType::Synthesis) continue;
        const std::vector<std::string> sources(m.source_ids.begin(), m.source_ids.end());
        EXPECT_EQ(std::find(sources.begin(), sources.end(), ids[0]), sources.end()) << m.content;
    }
    EXPECT_FALSE(contains(r.body, "depot 1")) << r.body;
}

// A global memory its owner suppressed is hers alone: to bob every route
// answers for it exactly as for an id that does not exist, and no list,
// walk or impact assessment of his names it; alice still sees and acts on
// it.
TEST_F(TenantIsolationE2E, SuppressedGlobalMemoryIsTheOwnersAlone) {
    TenantServer& s = *server_;
    const std::string hidden =
        s.remember("alice", "sa", "global", "alice global vermilion sextant calibration zephyr note", "ev-v");
    const std::string bobs = s.remember("bob", "sb", "global", "bob global vermilion sextant logbook", "ev-v");
    // bob links his memory to hers while he may still see it: the edge then
    // stands for the impact assessment of his own memory.
    Reply linked = s.post("/v1/memories/external-edge",
                          fmt::format(R"({{"from_id":"{}","to_id":"{}","rel_type":"cause","user_id":"bob"}})", bobs, hidden));
    ASSERT_EQ(linked.status, 200) << linked.body;
    Reply suppressed = s.post("/v1/memories/lifecycle",
                              fmt::format(R"({{"op":"mark_suppressed","memory_id":"{}","user_id":"alice"}})", hidden));
    ASSERT_EQ(suppressed.status, 200) << suppressed.body;

    // Routes naming the id: the answer for the suppressed id and for an
    // unknown one are the same, ids swapped.
    const std::string unknown = "00000000-0000-4000-8000-0000000b0b00";
    struct ByIdCase {
        std::string_view method, path, body;
    };
    const ByIdCase by_id[] = {
        {"POST", "/v1/memories/lifecycle", R"({"op":"query","memory_id":"$T","user_id":"bob"})"},
        {"POST", "/v1/memories/stored-edges", R"({"memory_id":"$T","hops":2,"user_id":"bob"})"},
        {"POST", "/v1/associations/confirm", R"({"memory_id":"$T","user_id":"bob"})"},
        {"POST", "/v1/memories/external-edge", R"({"from_id":"$B","to_id":"$T","rel_type":"supports","user_id":"bob"})"},
        {"POST", "/v1/memories/external-edge", R"({"from_id":"$T","to_id":"$B","rel_type":"cause","user_id":"bob"})"},
        {"POST", "/v1/feedback", R"({"type":"positive","target":"retrieval","memory_id":"$T","user_id":"bob"})"},
        {"POST", "/v1/feedback", R"({"target":"isolate","memory_ids":["$T"],"user_id":"bob"})"},
        {"POST", "/v1/memories/associations", R"({"memory_id":"$T","user_id":"bob"})"},
        {"POST", "/v1/memories/association-graph", R"({"memory_id":"$T","user_id":"bob"})"},
    };
    auto ask = [&](const ByIdCase& c, const std::string& id) {
        std::string body(c.body);
        replace_all(body, "$T", id);
        replace_all(body, "$B", bobs);
        Reply r = s.call(c.method, std::string(c.path), body, Row::Owner);
        replace_all(r.body, id, "<id>");
        return r;
    };
    for (const ByIdCase& c : by_id) {
        const Reply got = ask(c, hidden);
        const Reply want = ask(c, unknown);
        EXPECT_EQ(got.status, want.status) << c.path << " " << c.body;
        EXPECT_EQ(got.body, want.body) << c.path << " " << c.body;
        EXPECT_FALSE(contains(got.body, "vermilion sextant calibration")) << got.body;
    }
    // Explore from the id finds no root, as from an unknown id.
    Reply explored = s.post("/v1/associations/explore", fmt::format(R"({{"memory_id":"{}","user_id":"bob"}})", hidden));
    EXPECT_EQ(explored.status, 200) << explored.body;
    EXPECT_TRUE(member(explored, "root").is_null()) << explored.body;
    EXPECT_FALSE(contains(explored.body, hidden)) << explored.body;

    // Lists: neither the id nor the text.
    const std::vector<Reply> lists = {
        s.post("/v1/memories/list", R"({"limit":10000,"user_id":"bob"})"),
        s.call("GET", "/v1/memories/recent?limit=20&user_id=bob", "", Row::Owner),
        s.tool("list_memories", R"({"limit":100,"user_id":"bob"})", Row::Owner),
        s.post("/v1/associations/explore", R"({"query":"vermilion sextant","user_id":"bob"})"),
        s.post("/v1/feedback", fmt::format(R"({{"target":"isolate","memory_ids":["{}"],"user_id":"bob"}})", bobs)),
    };
    for (const Reply& r : lists) {
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_FALSE(contains(r.body, hidden)) << r.body;
        EXPECT_FALSE(contains(r.body, "vermilion sextant calibration")) << r.body;
    }
    // The isolate assessment of bob's memory is answered, with his own
    // memory in it: only alice's is left out.
    EXPECT_TRUE(contains(lists.back().body, "assessment_id")) << lists.back().body;

    // alice sees and acts on it on the same routes.
    EXPECT_TRUE(contains(s.post("/v1/memories/list", R"({"limit":10000,"user_id":"alice"})").body, hidden));
    Reply queried = s.post("/v1/memories/lifecycle",
                           fmt::format(R"({{"op":"query","memory_id":"{}","user_id":"alice"}})", hidden));
    EXPECT_EQ(queried.status, 200) << queried.body;
    EXPECT_EQ(text_member(queried, "state"), "suppressed") << queried.body;
    Reply explored_by_owner =
        s.post("/v1/associations/explore", fmt::format(R"({{"memory_id":"{}","user_id":"alice"}})", hidden));
    EXPECT_EQ(text_member(explored_by_owner, "root"), hidden) << explored_by_owner.body;
    Reply cleared =
        s.post("/v1/memories/lifecycle", fmt::format(R"({{"op":"clear","memory_id":"{}","user_id":"alice"}})", hidden));
    EXPECT_EQ(cleared.status, 200) << cleared.body;
    // Restored, bob sees it again.
    EXPECT_TRUE(contains(s.post("/v1/memories/list", R"({"limit":10000,"user_id":"bob"})").body, hidden));
}

// What the background cycles derive has one owner. alice, bob and carol
// each hold four global memories on one event, alike enough to be fused;
// the synthesis cycle (every two seconds here) composes each owner's apart.
// Then alice forgets one of her quoted sources and suppresses another, and
// carol has one of hers isolated: from then on no one else ever reads those
// texts (list, enrich, MCP recall), the files hold no product of them and
// no product without an owner, and bob may forget his own product while
// carol may not.
class TenantDerivedE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new TenantServer({"QVZ_TEST_CONSOLIDATION_INTERVAL_SECS=2"});
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(server_, nullptr);
        ASSERT_TRUE(server_->running()) << server_->log();
    }

    static std::vector<memory_types::Memory> on_disk() {
        auto p = persistence_json::open(server_->data_dir());
        EXPECT_TRUE(p.has_value());
        if (!p) return {};
        auto list = persistence_json::load_memories_from_disk(**p);
        EXPECT_TRUE(list.has_value());
        return list ? *list : std::vector<memory_types::Memory>{};
    }

    static TenantServer* server_;
};

TenantServer* TenantDerivedE2E::server_ = nullptr;

TEST_F(TenantDerivedE2E, DerivedMemoriesHaveOneOwnerAndFollowTheirSources) {
    TenantServer& s = *server_;
    // Each text opens with its own mark, so that a product quoting it shows
    // the mark in its first characters; the texts differ enough not to be
    // merged as duplicates when remembered.
    std::map<std::string, std::vector<std::string>> ids;  // by user
    std::map<std::string, std::string> mark_of;            // id → mark
    // Six shared words and three of its own besides the mark: the texts
    // stand within the synthesis cycle's similarity yet below remember's
    // duplicate threshold.
    const std::array<std::string_view, 4> tails = {"staging signoff ledger", "database backup snapshot",
                                                   "pager handoff rota", "traffic shift gateway"};
    for (std::string_view user : {"alice", "bob", "carol"})
        for (int i = 1; i <= 4; ++i) {
            const std::string mark = fmt::format("{}mark{}", user, i);
            const std::string id = s.remember(
                user, "s" + std::string(user), "global",
                fmt::format("{} nimbus canary rollout checklist harbor window {}", mark, tails[i - 1]),
                "ev-nimbus");
            ASSERT_FALSE(id.empty());
            ASSERT_FALSE(mark_of.contains(id)) << "merged as a duplicate: " << mark;
            ids[std::string(user)].push_back(id);
            mark_of[id] = mark;
        }
    std::map<std::string, std::string> user_of_id;
    for (const auto& [user, list] : ids)
        for (const std::string& id : list) user_of_id[id] = user;

    // The products quoting each owner's memories, once the cycle made them.
    auto products_of = [&](const std::string& user) {
        std::vector<memory_types::Memory> out;
        for (const memory_types::Memory& m : on_disk())
            if (std::any_of(m.source_ids.begin(), m.source_ids.end(),
                            [&](const std::string& id) { return user_of_id.contains(id) && user_of_id[id] == user; }))
                out.push_back(m);
        return out;
    };
    ASSERT_TRUE(test::eventually(
        [&] {
            if (products_of("alice").empty() || products_of("bob").empty() || products_of("carol").empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                return false;
            }
            return true;
        }))
        << "the cycle made no product of each owner's memories: " << s.log();

    // Every product has exactly its sources' one owner.
    auto expect_one_owner = [&](std::string_view when) {
        std::map<std::string, memory_types::Memory> by_id;
        for (const memory_types::Memory& m : on_disk()) by_id[m.id] = m;
        for (const auto& [id, m] : by_id) {
            if (m.source_ids.empty()) continue;
            EXPECT_TRUE(m.user_id.has_value()) << when << ": a product without an owner: " << m.content;
            for (const std::string& src : m.source_ids) {
                auto it = by_id.find(src);
                EXPECT_NE(it, by_id.end()) << when << ": " << m.content << " quotes a memory no longer stored";
                if (it != by_id.end()) {
                    EXPECT_EQ(it->second.user_id, m.user_id) << when << ": " << m.content;
                }
            }
        }
    };
    expect_one_owner("after the first cycle");

    // Two of alice's sources her product quotes, and one of carol's.
    auto quoted = [&](const std::string& user) {
        std::vector<std::string> out;
        for (const memory_types::Memory& p : products_of(user))
            for (const std::string& id : ids[user])
                if (contains(p.content, mark_of[id]) && std::find(out.begin(), out.end(), id) == out.end())
                    out.push_back(id);
        return out;
    };
    const std::vector<std::string> alice_quoted = quoted("alice");
    ASSERT_GE(alice_quoted.size(), 2u) << "alice's product quotes too few of her texts";
    const std::vector<std::string> carol_quoted = quoted("carol");
    ASSERT_GE(carol_quoted.size(), 1u);
    const std::string forgotten = alice_quoted[0], suppressed = alice_quoted[1], isolated = carol_quoted[0];
    const std::vector<std::string> gone_marks = {mark_of[forgotten], mark_of[suppressed], mark_of[isolated]};

    Reply forget = s.post("/v1/memories/forget", fmt::format(R"({{"memory_id":"{}","user_id":"alice"}})", forgotten));
    ASSERT_EQ(forget.status, 200) << forget.body;
    ASSERT_TRUE(contains(forget.body, R"("deleted":true)")) << forget.body;
    Reply suppress = s.post("/v1/memories/lifecycle",
                            fmt::format(R"({{"op":"mark_suppressed","memory_id":"{}","user_id":"alice"}})", suppressed));
    ASSERT_EQ(suppress.status, 200) << suppress.body;
    // carol's isolation: assessed, then confirmed; it acts at the next
    // regulation tick (a minute here), before the regulator's own 5 minutes.
    Reply assessed =
        s.post("/v1/feedback", fmt::format(R"({{"target":"isolate","memory_ids":["{}"],"user_id":"carol"}})", isolated));
    ASSERT_EQ(assessed.status, 200) << assessed.body;
    const size_t at = assessed.body.find(R"("assessment_id":")");
    ASSERT_NE(at, std::string::npos) << assessed.body;
    const size_t from = at + std::string_view(R"("assessment_id":")").size();
    const std::string assessment = assessed.body.substr(from, assessed.body.find('"', from) - from);
    Reply confirmed = s.post(
        "/v1/feedback", fmt::format(R"({{"target":"confirm_action","assessment_id":"{}","user_id":"carol"}})", assessment));
    ASSERT_EQ(confirmed.status, 200) << confirmed.body;

    // What the others read: alice's two texts never, from now on; carol's
    // once the tick has isolated it.
    auto others_read = [&](const std::vector<std::string>& marks) {
        std::vector<std::string> seen;
        for (std::string_view user : {"bob", "carol", "alice"}) {
            const std::string who = fmt::format(R"("user_id":"{}")", user);
            const std::vector<Reply> answers = {
                s.post("/v1/memories/list", R"({"limit":10000,)" + who + "}"),
                s.post("/v1/memories/enrich", R"({"query":"nimbus canary rollout checklist harbor",)" + who + "}"),
                s.tool("recall", R"({"query":"nimbus canary rollout checklist harbor",)" + who + "}", Row::Owner),
            };
            for (const Reply& r : answers)
                for (const std::string& mark : marks) {
                    // alice still sees the memory she suppressed herself,
                    // never a product quoting it.
                    if (user == "alice" && mark == mark_of[suppressed]) continue;
                    if (contains(r.body, mark)) seen.push_back(fmt::format("{} reads {}: {}", user, mark, r.body));
                }
        }
        return seen;
    };
    auto files_quote = [&](const std::vector<std::string>& marks) {
        std::vector<std::string> seen;
        for (const memory_types::Memory& m : on_disk())
            for (const std::string& mark : marks)
                if (contains(m.content, mark) && m.id != suppressed) seen.push_back(m.content);
        return seen;
    };
    const std::vector<std::string> alice_marks = {mark_of[forgotten], mark_of[suppressed]};
    EXPECT_EQ(others_read(alice_marks), std::vector<std::string>{});
    EXPECT_EQ(files_quote(alice_marks), std::vector<std::string>{});

    // Through several cycles (which derive again from what is left) and
    // until the tick has isolated carol's memory.
    bool isolated_done = false;
    const auto until = std::chrono::steady_clock::now() + test::kPatience;
    while (std::chrono::steady_clock::now() < until) {
        EXPECT_EQ(others_read(alice_marks), std::vector<std::string>{});
        const auto disk = on_disk();
        isolated_done = std::none_of(disk.begin(), disk.end(), [&](const auto& m) { return m.id == isolated; });
        if (isolated_done) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ASSERT_TRUE(isolated_done) << "the confirmed isolation waited past the next regulation tick: " << s.log();
    // A few cycles more: none brings any of the three texts back.
    const size_t cycles = [&] {
        size_t n = 0;
        for (size_t at = 0; (at = s.log().find("[QVZ·结晶] 周期完成", at)) != std::string::npos; ++at) ++n;
        return n;
    }();
    test::eventually(
        [&] {
            size_t n = 0;
            const std::string log = s.log();
            for (size_t at = 0; (at = log.find("[QVZ·结晶] 周期完成", at)) != std::string::npos; ++at) ++n;
            if (n < cycles + 3) std::this_thread::sleep_for(std::chrono::milliseconds(250));
            return n >= cycles + 3;
        });
    EXPECT_EQ(others_read(gone_marks), std::vector<std::string>{});
    EXPECT_EQ(files_quote(gone_marks), std::vector<std::string>{});
    expect_one_owner("after the withdrawals");

    // bob's product is his own to forget, not carol's.
    const std::vector<memory_types::Memory> bob_products = products_of("bob");
    ASSERT_FALSE(bob_products.empty());
    const std::string product = bob_products.front().id;
    Reply by_carol = s.post("/v1/memories/forget", fmt::format(R"({{"memory_id":"{}","user_id":"carol"}})", product));
    EXPECT_EQ(by_carol.body, fmt::format(R"({{"already_deleted":true,"deleted":false,"memory_id":"{}","success":true}})",
                                         product));
    Reply by_bob = s.post("/v1/memories/forget", fmt::format(R"({{"memory_id":"{}","user_id":"bob"}})", product));
    EXPECT_TRUE(contains(by_bob.body, R"("deleted":true)")) << by_bob.body;
    const auto disk = on_disk();
    EXPECT_TRUE(std::none_of(disk.begin(), disk.end(), [&](const auto& m) { return m.id == product; }));
}

// The pieces unfolded from a synthesis are derived from it: they are its
// owner's, only its owner makes them, and when the owner forgets or
// suppresses the synthesis they go with it, for every reader and from the
// files.
TEST_F(TenantDerivedE2E, UnfoldedPiecesGoWithTheirSource) {
    TenantServer& s = *server_;
    struct Case {
        std::string word;  // marks the synthesis and its pieces' text
        std::string path;  // how alice takes the synthesis back
        std::string body;
    };
    const Case cases[] = {
        {"quokka", "/v1/memories/forget", R"({{"memory_id":"{}","user_id":"alice"}})"},
        {"wombat", "/v1/memories/lifecycle", R"({{"op":"mark_suppressed","memory_id":"{}","user_id":"alice"}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        const std::string source = s.remember("alice", "salice", "global",
                                              fmt::format("合成：{} 发布先灰度，再全量，最后复盘", c.word),
                                              "ev-" + c.word, "synthesis");
        ASSERT_FALSE(source.empty());
        auto unfold = [&](std::string_view user) {
            return s.post("/v1/memories/unfold", fmt::format(R"({{"memory_id":"{}","user_id":"{}"}})", source, user));
        };
        EXPECT_EQ(unfold("bob").status, 404) << "bob may not add pieces to alice's memory";
        Reply unfolded = unfold("alice");
        ASSERT_EQ(unfolded.status, 200) << unfolded.body;
        std::vector<std::string> pieces;
        const json::Value subs = member(unfolded, "sub_memories");
        for (const json::Value& sub : subs.get_array()) pieces.push_back(sub.find("id")->get_string());
        ASSERT_FALSE(pieces.empty()) << unfolded.body;
        const std::string piece_text = "「拆解·合成：" + c.word;

        auto stored = [&] {
            std::map<std::string, memory_types::Memory> by_id;
            for (const memory_types::Memory& m : on_disk()) by_id[m.id] = m;
            return by_id;
        };
        {
            auto by_id = stored();
            ASSERT_TRUE(by_id.contains(source));
            for (const std::string& id : pieces) {
                ASSERT_TRUE(by_id.contains(id)) << id;
                EXPECT_EQ(by_id[id].user_id, by_id[source].user_id) << "a piece has its source's owner";
                EXPECT_EQ(by_id[id].source_ids, std::vector<std::string>{source});
            }
        }
        // Global like their source: bob reads them until alice takes it back.
        Reply before = s.post("/v1/memories/list", R"({"limit":10000,"user_id":"bob"})");
        ASSERT_TRUE(contains(before.body, pieces.front())) << before.body;

        Reply taken = s.post(c.path, fmt::format(fmt::runtime(c.body), source));
        ASSERT_EQ(taken.status, 200) << taken.body;

        auto by_id = stored();
        for (const std::string& id : pieces) EXPECT_FALSE(by_id.contains(id)) << "a piece outlived its source: " << id;
        for (const auto& [id, m] : by_id) EXPECT_FALSE(contains(m.content, piece_text)) << m.content;
        for (std::string_view user : {"alice", "bob"}) {
            const std::string who = fmt::format(R"("user_id":"{}")", user);
            const std::string query = fmt::format(R"("query":"{} 发布 灰度 全量 复盘",)", c.word);
            const std::vector<Reply> answers = {
                s.post("/v1/memories/list", R"({"limit":10000,)" + who + "}"),
                s.post("/v1/memories/enrich", "{" + query + who + "}"),
                s.tool("recall", "{" + query + who + "}", Row::Owner),
            };
            for (const Reply& r : answers) {
                EXPECT_FALSE(contains(r.body, piece_text)) << user << ": " << r.body;
                for (const std::string& id : pieces) EXPECT_FALSE(contains(r.body, id)) << user << ": " << r.body;
            }
        }
    }
}

// Every tenant reads a global memory, and each sees only its own reads of
// it: bob's recalls of alice's global memory leave nothing on her
// association trail (explore), in the trail of her association records or
// in her lifecycle hit counts, while his own answers show them; alice's
// own reads count for her.
TEST(TenantReadsE2E, EachCallerSeesOnlyItsOwnReadsOfASharedMemory) {
    TenantServer s({"QVZ_LIFECYCLE_HITS=1"});
    ASSERT_TRUE(s.running()) << s.log();
    const std::string shared = s.remember("alice", "sa", "global", "obsidian lantern ferry timetable", "ev-o");
    ASSERT_FALSE(shared.empty());

    const auto lifecycle = [&](Row row) {
        Reply r = s.call("POST", "/v1/memories/lifecycle", fmt::format(R"({{"op":"query","memory_id":"{}"}})", shared),
                         row);
        EXPECT_EQ(r.status, 200) << r.body;
        constexpr uint64_t kMissing = std::numeric_limits<uint64_t>::max();
        return std::pair{member(r, "hit_count").as_u64().value_or(kMissing),
                         member(r, "last_hit_at_ms").as_u64().value_or(kMissing)};
    };
    // The ids the steps of a trail name.
    const auto trail_ids = [](const json::Value& trail) {
        std::set<std::string> out;
        if (trail.is_array())
            for (const json::Value& step : trail.get_array())
                for (const char* key : {"from_id", "to_id"})
                    if (const json::Value* id = step.find(key); id != nullptr && id->is_string())
                        out.insert(id->get_string());
        return out;
    };
    // The trail as explore answers it, from an id that is nobody's: the
    // walk then reads nothing itself.
    const auto trail_of = [&](Row row) {
        Reply r = s.call("POST", "/v1/associations/explore",
                         R"({"memory_id":"00000000-0000-4000-8000-0000000000ff"})", row);
        EXPECT_EQ(r.status, 200) << r.body;
        return trail_ids(member(r, "trail"));
    };
    // The ids on the trails of the caller's association records, once it
    // has any (they are written behind the answers).
    const auto record_trails = [&](Row row) {
        std::set<std::string> out;
        EXPECT_TRUE(test::eventually([&] {
            Reply r = s.call("GET", "/v1/associations/records?limit=100", "", row);
            const json::Value records = member(r, "records");
            out.clear();
            if (records.is_array())
                for (const json::Value& rec : records.get_array())
                    if (const json::Value* t = rec.find("trail")) out.merge(trail_ids(*t));
            return r.status == 200 && records.is_array() && !records.get_array().empty();
        }));
        return out;
    };
    // An enrich's record holds the trail as it stood before the enrich's
    // own reads.
    const auto enrich = [&](Row row, std::string_view query) {
        Reply r = s.call("POST", "/v1/memories/enrich", fmt::format(R"({{"query":"{}"}})", query), row);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.body;
    };

    // bob reads alice's global memory, then again, so that his second
    // association record's trail holds the step of his first read.
    EXPECT_TRUE(contains(enrich(Row::BobToken, "obsidian lantern ferry timetable"), shared));
    ASSERT_TRUE(test::eventually([&] { return lifecycle(Row::BobToken).first > 0; })) << s.log();
    EXPECT_GT(lifecycle(Row::BobToken).second, 0u);
    enrich(Row::BobToken, "obsidian lantern ferry");
    EXPECT_TRUE(test::eventually([&] { return record_trails(Row::BobToken).contains(shared); }));
    EXPECT_TRUE(trail_of(Row::BobToken).contains(shared));

    // None of it is alice's: not on her trail, not in her counts (nor the
    // operator's naming her), not in the trail of her first record.
    EXPECT_FALSE(trail_of(Row::AliceToken).contains(shared));
    EXPECT_EQ(lifecycle(Row::AliceToken), (std::pair<uint64_t, uint64_t>{0, 0}));
    Reply as_alice = s.post("/v1/memories/lifecycle",
                            fmt::format(R"({{"op":"query","memory_id":"{}","user_id":"alice"}})", shared));
    EXPECT_EQ(member(as_alice, "hit_count").as_u64(), uint64_t{0}) << as_alice.body;
    enrich(Row::AliceToken, "ferry timetable");
    EXPECT_FALSE(record_trails(Row::AliceToken).contains(shared));

    // Her own reads of it are hers to see.
    EXPECT_TRUE(contains(enrich(Row::AliceToken, "obsidian lantern ferry timetable"), shared));
    EXPECT_TRUE(test::eventually([&] { return lifecycle(Row::AliceToken).first > 0; }));
    EXPECT_TRUE(test::eventually([&] { return trail_of(Row::AliceToken).contains(shared); }));
}

}  // namespace
