/*
 * Builds synthetic notes and search queries by filling sentence patterns with random entries from
 * constant word tables. The text functions advance the caller's generator, so their output depends
 * on its seed and on the draws made before. The corpus function runs its own generator with a
 * fixed seed, makes each text first and then adds project, dates, vector, event and person from
 * further draws. Queries use the same tables as the notes, so their phrases can be found in the
 * stored texts.
 */
#pragma once
// The corpus the store benchmarks share: generated developer notes (English,
// Chinese and mixed, with projects, dates a few minutes apart over about a
// year, event ids and people), each with the statistical encoder's vector,
// and the queries asked of them. The same seed gives the same corpus in
// every benchmark, so their figures are about the same data.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/datetime.hpp"
#include "engine/luoshu_encoder_ml.hpp"
#include "store/memory_types.hpp"

namespace qvz::bench {

// Entries are chosen by index modulo the table size, so adding, removing or reordering entries in
// these tables changes the generated texts, and figures from before and after are no longer about
// the same data.
inline const std::vector<std::string> kComponents = {
    "auth service", "billing api", "payment gateway", "search indexer", "user profile page", "checkout flow",
    "notification worker", "cache layer", "session store", "image resizer", "report exporter", "admin dashboard",
    "rate limiter", "feature flags", "audit log", "webhook dispatcher", "csv importer", "graphql schema",
    "mobile client", "cli tool", "build pipeline", "docker image", "k8s deployment", "postgres replica",
    "redis cluster", "kafka consumer", "s3 uploader", "email templates", "i18n bundle", "sso login"};
inline const std::vector<std::string> kActions = {
    "fixed a race in", "refactored", "added retries to", "profiled", "migrated", "documented", "rolled back",
    "upgraded dependencies of", "wrote tests for", "split", "deprecated", "moved config of", "tuned timeouts in",
    "removed dead code from", "added metrics to"};
inline const std::vector<std::string> kProblems = {
    "timeout after 30s", "deadlock under load", "null pointer on empty input", "memory leak in long runs",
    "404 on trailing slash", "500 when token expired", "borrow checker error E0502", "ModuleNotFoundError for yaml",
    "flaky test on CI", "slow query without index", "wrong timezone in reports", "utf-8 decoding failure",
    "stale cache after deploy", "cargo build fails on musl", "connection pool exhausted"};
inline const std::vector<std::string> kFiles = {"main.rs",     "config.toml", "app.py",     "server.ts",  "Dockerfile",
                                         "schema.sql",  "values.yaml", "index.html", "handler.go", "Makefile",
                                         "settings.py", "lib.rs",      "routes.ts",  "Cargo.toml", "README.md"};
inline const std::vector<std::string> kChinese = {
    "部署服务时接口超时", "数据库迁移导致锁表", "缓存失效后命中率下降", "用户偏好深色主题", "日志轮转配置错误",
    "依赖冲突需要锁定版本", "组件渲染报错", "异常处理缺少重试", "配置文件路径变更", "接口返回 500 错误"};
inline const std::vector<std::string> kPeople = {"Alice", "Bob", "Chen", "Dana", "Eve", "Farid", "Grace", "Hiro"};

// Takes one draw from the generator per call. The table must not be empty, since its size is the
// divisor.
template <class R>
inline const std::string& pick(const std::vector<std::string>& v, R& rng) {
    return v[rng() % v.size()];
}

// Chooses one of five sentence patterns at random. The index only feeds the ticket and review
// numbers, so two notes differ mainly by their draws.
inline std::string note(std::mt19937_64& rng, size_t i) {
    switch (rng() % 5) {
        case 0:
            // Ticket numbers stay within 1000 to 9999 and repeat after 9000 notes: index 0 and
            // index 9000 both give 1000.
            return fmt::format("{} {} because of {}; see {} (ticket {})", pick(kActions, rng), pick(kComponents, rng),
                               pick(kProblems, rng), pick(kFiles, rng), 1000 + i % 9000);
        case 1:
            return fmt::format("{}：{}，{} 负责跟进 {}", pick(kComponents, rng), pick(kChinese, rng),
                               pick(kPeople, rng), pick(kFiles, rng));
        case 2:
            return fmt::format("Decision: {} keeps using {} for {}; {} agreed in review #{}", pick(kComponents, rng),
                               pick(kFiles, rng), pick(kComponents, rng), pick(kPeople, rng), i % 500);
        case 3:
            return fmt::format("User prefers {} when working on {}; avoid {}", pick(kActions, rng),
                               pick(kComponents, rng), pick(kProblems, rng));
        default:
            return fmt::format("{} in {} — root cause {}，已修复并补充测试", pick(kProblems, rng),
                               pick(kComponents, rng), pick(kChinese, rng));
    }
}

// Four query shapes: component with problem, a bare Chinese phrase, an English question about a
// problem, and file with component. Actions and people are never asked for.
inline std::string query(std::mt19937_64& rng) {
    switch (rng() % 4) {
        case 0:
            return fmt::format("{} {}", pick(kComponents, rng), pick(kProblems, rng));
        case 1:
            return pick(kChinese, rng);
        case 2:
            return fmt::format("how did we fix {}", pick(kProblems, rng));
        default:
            return fmt::format("{} {}", pick(kFiles, rng), pick(kComponents, rng));
    }
}

// `n` notes with ids "mem-000000" and up, newest first.
inline std::vector<memory_types::Memory> developer_notes(size_t n) {
    auto encoder = luoshu_encoder_ml::LuoshuEncoderMl::statistical_only();
    std::mt19937_64 rng(11);
    std::vector<memory_types::Memory> list;
    list.reserve(n);
    // Read once so that all notes count back from the same instant. The 300 s step exceeds the
    // random part of at most 199 s, so note 1 lies 300 to 499 s back and note 2 600 to 799 s,
    // which keeps the order strict. 100,000 notes reach back about 347 days, 10,000 about 35.
    const auto base = datetime::now_utc();
    for (size_t i = 0; i < n; ++i) {
        memory_types::Memory m;
        // Padded to six digits, so 42 becomes "mem-000042"; from index 1,000,000 the ids grow
        // longer and text order no longer follows the index.
        m.id = fmt::format("mem-{:06}", i);
        m.content = note(rng, i);
        m.project = fmt::format("proj-{}", rng() % 8);
        m.importance = static_cast<uint8_t>(rng() % 10);
        // Spread over about a year, a few minutes apart.
        m.created_at = m.updated_at = m.last_accessed =
            *datetime::add_seconds(base, -static_cast<int64_t>(i) * 300 - static_cast<int64_t>(rng() % 200));
        // Needs the content set above, as the vector is computed from it.
        m.luoshu_vector = encoder->encode(m.content);
        // A random value from 0 to 7, not derived from the vector or the text.
        m.bagua_index = static_cast<uint8_t>(rng() % 8);
        // Four neighbouring notes can share an event: indexes 8 to 11 all map to "evt-2". Each
        // gets it with a chance of one in four, so an event may have from none to four notes.
        if (rng() % 4 == 0) m.event_id = fmt::format("evt-{}", i / 4);
        // About a third of the notes get a person. The name is a separate draw, so it need not be
        // one that the text mentions.
        if (rng() % 3 == 0) m.entities.push_back({pick(kPeople, rng), memory_types::EntityKind::Person});
        list.push_back(std::move(m));
    }
    return list;
}

}  // namespace qvz::bench
