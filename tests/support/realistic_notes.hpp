#pragma once
// Developer notes shaped like the ones agents save: 100 to 400 characters,
// English, Chinese or both, drawn from a shared vocabulary of components,
// error texts, people, files and tickets, so that most notes share common
// words with thousands of others while a few words (a ticket, a person, a
// file) narrow them down. Near-identical synthetic texts hide what a store
// pays for shared vocabulary; these do not.
//
// Deterministic: the same seed and index give the same note. Shared by the
// store, recall and server benchmarks and by the tests that compare the
// store's decisions on generated stores.
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace qvz::realistic_notes {

inline const std::vector<std::string_view> kComponents = {
    "auth service",      "billing api",        "payment gateway",   "search indexer",    "user profile page",
    "checkout flow",     "notification worker", "cache layer",      "session store",     "image resizer",
    "report exporter",   "admin dashboard",    "rate limiter",      "feature flags",     "audit log",
    "webhook dispatcher", "csv importer",      "graphql schema",    "mobile client",     "cli tool",
    "build pipeline",    "docker image",       "k8s deployment",    "postgres replica",  "redis cluster",
    "kafka consumer",    "s3 uploader",        "email templates",   "i18n bundle",       "sso login",
    "query planner",     "job scheduler",      "metrics exporter",  "config loader",     "websocket gateway",
    "pdf renderer",      "thumbnail cache",    "search ranking",    "order service",     "inventory sync",
    "tenant router",     "oauth callback",     "backup job",        "log shipper",       "cdn purge",
    "schema migrator",   "retry queue",        "dead letter queue", "api gateway",       "grpc client"};
inline const std::vector<std::string_view> kComponentsZh = {
    "认证服务", "计费接口", "支付网关", "搜索索引", "用户资料页", "结算流程", "通知队列", "缓存层",
    "会话存储", "图片压缩", "报表导出", "管理后台", "限流器",   "功能开关", "审计日志", "定时任务",
    "配置中心", "消息总线", "订单服务", "库存同步", "网关",     "数据库主库", "只读副本", "日志采集"};
inline const std::vector<std::string_view> kErrors = {
    "timeout after 30s",
    "deadlock under load",
    "null pointer on empty input",
    "memory leak in long runs",
    "404 on trailing slash",
    "500 when token expired",
    "borrow checker error E0502",
    "ModuleNotFoundError: No module named 'yaml'",
    "flaky test on CI",
    "slow query without index",
    "wrong timezone in reports",
    "utf-8 decoding failure",
    "stale cache after deploy",
    "connection pool exhausted",
    "ECONNRESET from upstream",
    "OOMKilled at 512Mi",
    "segfault in release build only",
    "TypeError: cannot read properties of undefined",
    "race between writer and compaction",
    "certificate expired on staging",
    "duplicate key value violates unique constraint",
    "too many open files",
    "panic: index out of range",
    "429 Too Many Requests",
    "context deadline exceeded",
    "checksum mismatch after upload",
    "off-by-one in pagination",
    "missing migration on prod",
    "lock wait timeout exceeded",
    "CORS preflight rejected"};
inline const std::vector<std::string_view> kErrorsZh = {
    "接口超时",   "数据库锁表", "缓存命中率下降", "内存泄漏",   "日志轮转配置错误", "依赖版本冲突",
    "组件渲染报错", "缺少重试",   "配置文件路径变更", "返回 500 错误", "连接池耗尽",     "证书过期",
    "时区错误",   "编码失败",   "死锁",         "磁盘写满"};
inline const std::vector<std::string_view> kActions = {
    "fixed a race in", "refactored",        "added retries to",       "profiled",        "migrated",
    "documented",      "rolled back",       "upgraded dependencies of", "wrote tests for", "split",
    "deprecated",      "moved config of",   "tuned timeouts in",      "removed dead code from",
    "added metrics to", "reviewed",         "benchmarked",            "hardened",        "paged on",
    "debugged"};
inline const std::vector<std::string_view> kActionsZh = {"修复了", "重构了", "迁移了", "回滚了", "排查了",
                                                         "优化了", "补充了测试", "升级了"};
inline const std::vector<std::string_view> kFiles = {
    "main.rs",     "config.toml", "app.py",        "server.ts",   "Dockerfile",  "schema.sql",  "values.yaml",
    "index.html",  "handler.go",  "Makefile",      "settings.py", "lib.rs",      "routes.ts",   "Cargo.toml",
    "README.md",   "deploy.sh",   "nginx.conf",    "worker.py",   "client.ts",   "pool.go",     "retry.rs",
    "auth.py",     "cache.go",    "billing.ts",    "jobs.yaml"};
inline const std::vector<std::string_view> kPeople = {
    "Alice", "Bob",   "Chen",  "Dana",  "Eve",   "Farid", "Grace", "Hiro",  "Ivan",  "Jun",   "Kai",   "Lena",
    "Mateo", "Nora",  "Omar",  "Priya", "Quinn", "Ravi",  "Sara",  "Tomas", "Uma",   "Wei",   "Xiao",  "Yuki"};
inline const std::vector<std::string_view> kFillers = {
    "as discussed in standup", "see the runbook", "needs a follow-up", "blocked on review",
    "works locally but not in CI", "only on arm64", "since the last release", "after the config change",
    "behind the feature flag", "for the enterprise tenant", "in the nightly job", "under peak traffic"};
inline const std::vector<std::string_view> kFillersZh = {"需要跟进", "已在周会讨论", "只在生产环境出现",
                                                         "上线前必须处理", "临时方案", "等待评审"};

template <class V>
std::string_view pick(const V& v, std::mt19937_64& rng) {
    return v[rng() % v.size()];
}

// A ticket id: most notes cite one of a few hundred busy tickets, some a
// rarely seen one.
inline std::string ticket(std::mt19937_64& rng) {
    const uint64_t n = rng() % 4 == 0 ? 1000 + rng() % 9000 : 1000 + rng() % 300;
    return fmt::format("QVZ-{}", n);
}

// One clause; `zh` picks Chinese wording.
inline std::string clause(std::mt19937_64& rng, bool zh) {
    if (zh) {
        switch (rng() % 5) {
            case 0: return fmt::format("{}{}，原因是{}", pick(kActionsZh, rng), pick(kComponentsZh, rng), pick(kErrorsZh, rng));
            case 1: return fmt::format("{} 负责跟进 {} 的{}（{}）", pick(kPeople, rng), pick(kComponentsZh, rng),
                                       pick(kErrorsZh, rng), ticket(rng));
            case 2: return fmt::format("{}出现{}，{}", pick(kComponentsZh, rng), pick(kErrorsZh, rng), pick(kFillersZh, rng));
            case 3: return fmt::format("改动在 {}，{}", pick(kFiles, rng), pick(kFillersZh, rng));
            default: return fmt::format("{} 的 {} 报错：{}", pick(kComponents, rng), pick(kFiles, rng), pick(kErrors, rng));
        }
    }
    switch (rng() % 7) {
        case 0: return fmt::format("{} {} because of {}", pick(kActions, rng), pick(kComponents, rng), pick(kErrors, rng));
        case 1: return fmt::format("{} owns the {} fix ({})", pick(kPeople, rng), pick(kComponents, rng), ticket(rng));
        case 2: return fmt::format("the change lives in {} {}", pick(kFiles, rng), pick(kFillers, rng));
        case 3: return fmt::format("Decision: {} keeps using {} for {}; {} agreed", pick(kComponents, rng),
                                   pick(kFiles, rng), pick(kComponents, rng), pick(kPeople, rng));
        case 4: return fmt::format("{} shows {} {}", pick(kComponents, rng), pick(kErrors, rng), pick(kFillers, rng));
        case 5: return fmt::format("User prefers {} when working on {}", pick(kActions, rng), pick(kComponents, rng));
        default: return fmt::format("{} reported {} in {}", pick(kPeople, rng), pick(kErrors, rng), ticket(rng));
    }
}

// Note `index` of the stream `seed`: clauses joined until the note holds at
// least 100 characters, never more than 400.
inline std::string note(uint64_t seed, uint64_t index) {
    std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ull + index);
    // Two in five notes are written in Chinese, one in five mixes both.
    const uint64_t lang = rng() % 5;
    std::string out;
    size_t chars = 0;
    auto count = [](std::string_view s) {
        size_t n = 0;
        for (unsigned char c : s) n += (c & 0xC0) != 0x80;
        return n;
    };
    while (chars < 100) {
        const bool zh = lang < 2 || (lang == 2 && rng() % 2 == 0);
        std::string c = clause(rng, zh);
        const std::string_view sep = out.empty() ? "" : (zh ? "；" : "; ");
        const size_t add = count(sep) + count(c);
        if (chars + add > 400) break;
        out += sep;
        out += c;
        chars += add;
    }
    return out;
}

// Text of a note sent again with a small change, as agents do: a word
// appended or the last clause dropped. Keeps most of the note's words.
inline std::string variant(const std::string& original, uint64_t index) {
    std::mt19937_64 rng(index * 31 + 7);
    if (rng() % 2 == 0) return original + (rng() % 2 ? " (again)" : "，再次确认");
    const size_t cut = original.rfind("; ");
    return cut != std::string::npos && cut > 60 ? original.substr(0, cut) : original + " confirmed";
}

}  // namespace qvz::realistic_notes
