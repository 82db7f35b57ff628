// End-to-end tests of the operations routes against the real server binary
// with a private home and backups folder: backups and their pruning, the
// listing, restores (round trip, refusals that must leave the data folder
// byte-identical, a commit failure rolled back), migration of old stores,
// the data-operations log, token mode and the benchmark suite.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "memory_fixtures.hpp"
#include "ops/backup.hpp"
#include "server_process.hpp"
#include "store/persistence/json.hpp"
#include "test_support.hpp"

using namespace qvz;
namespace fs = std::filesystem;
using test::http_request;

namespace {

json::Value body_of(const test::HttpResponse& r) {
    auto v = json::parse(r.body);
    EXPECT_TRUE(v.has_value()) << r.body;
    return v ? *v : json::Value();
}

std::string str(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    return m && m->is_string() ? m->get_string() : std::string();
}
uint64_t num(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    return m ? m->as_u64().value_or(UINT64_MAX) : UINT64_MAX;
}

std::string memories_text(std::vector<std::string> ids) {
    std::vector<memory_types::Memory> list;
    for (auto& id : ids) list.push_back(test::make_memory(id, "内容 " + id));
    return persistence_json::memories_to_pretty_json(list);
}

// Every regular file below `dir` (relative name to bytes), for byte-exact
// comparisons of a data folder before and after a refused operation. The
// instance lock changes with the server, not with the operation.
std::map<std::string, std::string> tree(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string rel = fs::relative(e.path(), dir).string();
        if (rel == ".qvz.lock") continue;
        out[rel] = e.is_regular_file() ? test::read_file(e.path()) : std::string("<dir>");
    }
    return out;
}

class OpsServer {
public:
    explicit OpsServer(std::vector<std::string> extra_env = {}, std::vector<std::string> ids = {"m1", "m2"}) {
        src_ = home_.path() / "src";
        fs::create_directories(src_);
        data_ = test::project_data_of(home_.path(), src_);
        fs::create_directories(data_);
        test::write_file(data_ / "memories.json", memories_text(ids));
        backups_ = home_.path() / "my-backups";
        std::vector<std::string> env = test::private_server_env(home_.path());
        env.push_back("QVZ_BACKUPS_DIR=  " + backups_.string() + " ");
        env.push_back("TMPDIR=" + (home_.path() / "tmp").string());
        fs::create_directories(home_.path() / "tmp");
        for (auto& e : extra_env) env.push_back(e);
        auto run = test::start_http_server(
            // Without the regulator's first pass no audit file appears, so
            // the data folder holds exactly what each test writes.
            {.args = {"--src-dir", src_.string(), "--disable-dao-regulator"},
             .env = env,
             .cwd = home_.path(),
             .log = home_.path() / "server.log"});
        if (run) server_.emplace(std::move(*run));
        if (!server_) ADD_FAILURE() << "server did not start";
    }
    test::HttpResponse post(std::string_view target, std::string body = {}, bool json_type = true) {
        return http_request(server_->port, "POST", target, {}, body,
                            json_type ? std::optional<std::string>("application/json") : std::nullopt);
    }
    test::HttpResponse get(std::string_view target) { return http_request(server_->port, "GET", target); }
    json::Value backup(std::string body = {}) {
        auto r = post("/v1/backup", std::move(body), false);
        EXPECT_EQ(r.status, 200) << r.body;
        return body_of(r);
    }
    test::HttpResponse restore(const std::string& path) {
        json::Value b = json::Value::object();
        b.set("path", path);
        return post("/v1/backup/restore", json::to_string(b));
    }
    bool ok() const { return server_.has_value(); }
    const fs::path& home() const { return home_.path(); }
    const fs::path& data() const { return data_; }
    const fs::path& backups() const { return backups_; }
    std::string log() const { return server_ ? server_->output() : ""; }
    uint16_t port() const { return server_->port; }
    pid_t pid() const { return server_->pid; }

private:
    test::TempDir home_;
    fs::path src_, data_, backups_;
    std::optional<test::ServerProcess> server_;
};

// A snapshot folder made by hand inside the backups folder.
fs::path make_snapshot(const fs::path& backups, const std::string& name, const std::map<std::string, std::string>& files) {
    const fs::path dir = backups / name;
    fs::create_directories(dir);
    for (const auto& [n, bytes] : files) test::write_file(dir / n, bytes);
    return dir;
}

std::string manifest(std::string_view mode, std::vector<std::string> files, std::vector<std::string> absent,
                     uint32_t version = 2) {
    backup::SnapshotManifest m;
    m.format_version = version;
    m.created_at_ms = 1;
    m.mode = mode == "core" ? backup::BackupMode::Core : backup::BackupMode::Full;
    m.files = std::move(files);
    m.absent = std::move(absent);
    return backup::manifest_to_json(m);
}

}  // namespace

TEST(OpsE2E, BackupModesBodyRulesAndManifest) {
    OpsServer s;
    ASSERT_TRUE(s.ok());
    test::write_file(s.data() / "memories.journal.jsonl",
                     "{\"id\":\"m3\",\"content\":\"x\"}\n{\"id\":\"m1\",\"deleted\":true}\nnot json\n");
    test::write_file(s.data() / "chunks.json", "[]");

    json::Value full = s.backup();
    EXPECT_EQ(full.find("success")->get_bool(), true) << json::to_string(full);
    EXPECT_EQ(str(full, "mode"), "full");
    // m1 deleted by the journal, m3 added, the broken line skipped.
    EXPECT_EQ(num(full, "memory_count"), 2u);
    EXPECT_EQ(str(full, "source_data_dir"), s.data().string());
    const fs::path snap = str(full, "backup_path");
    ASSERT_TRUE(fs::is_directory(snap));
    EXPECT_TRUE(snap.filename().string().starts_with("memories_")) << snap;
    EXPECT_EQ(snap.parent_path(), s.backups()) << "the trimmed QVZ_BACKUPS_DIR is used";
    EXPECT_EQ(num(full, "backup_size"), atomic_file::dir_size_recursive(snap));

    // The manifest's exact bytes: declared order, two-space indent, our
    // source key last.
    std::string text = test::read_file(snap / "manifest.json");
    auto created = text.substr(text.find("\"created_at_ms\": ") + 17);
    created = created.substr(0, created.find(','));
    const std::string want = "{\n  \"format_version\": 2,\n  \"created_at_ms\": " + created +
                             ",\n  \"mode\": \"full\",\n  \"files\": [\n    \"memories.json\",\n"
                             "    \"memories.journal.jsonl\",\n    \"chunks.json\"\n  ],\n  \"absent\": [\n"
                             "    \"archive.json\",\n    \"audit.jsonl\",\n    \"audit.jsonl.seal\",\n"
                             "    \"audit.jsonl.anchors.jsonl\",\n    \"feedback.jsonl\",\n    \"memory_state.json\",\n"
                             "    \"lifecycle.json\",\n    \"assoc_frequency.json\",\n    \"semantic_vectors.bin\",\n"
                             "    \"semantic_vectors.journal.bin\",\n    \"graph_edges.json\",\n"
                             "    \"graph_edges.journal.jsonl\"\n  ],\n  \"source_data_dir\": \"" +
                             s.data().string() + "\"\n}";
    EXPECT_EQ(text, want);
    EXPECT_EQ(test::read_file(snap / "memories.json"), test::read_file(s.data() / "memories.json"));

    struct Case {
        std::string body;
        int status;
        std::string mode_or_error;
    };
    const Case cases[] = {
        {"{\"mode\":\"  CORE \"}", 200, "core"},
        {"{\"mode\":1}", 200, "full"},
        {"[\"core\"]", 200, "full"},
        {"not json", 400, "invalid_body"},
        {"{\"mode\":\"fast\"}", 400, "invalid_mode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = s.post("/v1/backup", c.body, false);
        ASSERT_EQ(r.status, c.status) << r.body;
        json::Value v = body_of(r);
        EXPECT_EQ(str(v, c.status == 200 ? "mode" : "error"), c.mode_or_error);
        if (c.status == 200 && c.mode_or_error == "core") {
            const fs::path p = str(v, "backup_path");
            auto m = backup::parse_manifest(test::read_file(p / "manifest.json"));
            ASSERT_TRUE(m);
            EXPECT_EQ(m->files.size() + m->absent.size(), 11u);
        }
    }
    EXPECT_FALSE(s.log().contains("[备份][告警]")) << "an absolute value with spaces is accepted";
}

TEST(OpsE2E, PruningKeepsFourPerSourceAndNeverTouchesForeignEntries) {
    OpsServer s;
    ASSERT_TRUE(s.ok());
    fs::create_directories(s.backups());
    // A user's own entries and another project's last snapshot.
    make_snapshot(s.backups(), "notes.snapshot", {{"readme.txt", "mine"}});
    test::write_file(s.backups() / "memories_old.json", "[]");
    test::write_file(s.backups() / "memories_x.txt", "x");
    backup::SnapshotManifest other;
    other.files = {"memories.json"};
    other.source_data_dir = "/somewhere/else/data";
    make_snapshot(s.backups(), "memories_other.snapshot",
                  {{"memories.json", "[]"}, {"manifest.json", backup::manifest_to_json(other)}});

    uint64_t removed = 0;
    json::Value last;
    for (int i = 0; i < 6; ++i) {
        last = s.backup();
        removed += num(last, "old_backups_removed");
    }
    EXPECT_EQ(removed, 2u);
    EXPECT_EQ(num(last, "old_backups_removed"), 1u);
    // Four of ours plus notes.snapshot, memories_old.json and the other
    // project's snapshot.
    EXPECT_EQ(num(last, "total_backups"), 7u);
    EXPECT_TRUE(fs::exists(s.backups() / "notes.snapshot" / "readme.txt"));
    EXPECT_TRUE(fs::exists(s.backups() / "memories_old.json"));
    EXPECT_TRUE(fs::exists(s.backups() / "memories_other.snapshot" / "manifest.json"));
    EXPECT_TRUE(fs::exists(str(last, "backup_path")));

    // The listing: snapshots only, newest first, with their sizes.
    auto r = s.get("/v1/backups");
    ASSERT_EQ(r.status, 200);
    json::Value list = body_of(r);
    const json::Value& entries = *list.find("backups");
    EXPECT_EQ(num(list, "total"), 6u);
    ASSERT_EQ(entries.size(), 6u);
    // Newest first by whole seconds; snapshots of one second keep the
    // listing's order.
    uint64_t previous = UINT64_MAX;
    bool has_last = false;
    for (const json::Value& e : entries.get_array()) {
        EXPECT_LE(num(e, "modified_timestamp"), previous);
        previous = num(e, "modified_timestamp");
        has_last = has_last || str(e, "path") == str(last, "backup_path");
        EXPECT_TRUE(str(e, "filename").ends_with(".snapshot"));
        EXPECT_EQ(num(e, "size"), atomic_file::dir_size_recursive(str(e, "path")));
        EXPECT_EQ(str(e, "size_human"), backup::size_human(num(e, "size")));
    }
    EXPECT_TRUE(has_last);
}

TEST(OpsE2E, RestoreRoundTripAndSnapshotWithoutManifest) {
    OpsServer s;
    ASSERT_TRUE(s.ok());
    test::write_file(s.data() / "graph_edges.json", "[]");
    test::write_file(s.data() / "memories.journal.jsonl.invalidated", "");
    const std::string original = test::read_file(s.data() / "memories.json");
    json::Value made = s.backup();
    const std::string snap = str(made, "backup_path");

    // A core snapshot of three memories replaces the store and removes the
    // files a core snapshot does not carry.
    const std::string three = memories_text({"a", "b", "c"});
    const fs::path other = make_snapshot(
        s.backups(), "three.snapshot",
        {{"memories.json", three},
         {"manifest.json", manifest("core", {"memories.json"}, {"memories.journal.jsonl"})}});
    auto r = s.restore(other.string());
    ASSERT_EQ(r.status, 200) << r.body;
    json::Value v = body_of(r);
    EXPECT_EQ(num(v, "restored_memories"), 3u);
    EXPECT_EQ(v.find("needs_restart")->get_bool(), true);
    EXPECT_EQ(str(v, "message"), "恢复完成。语义索引与联想图仍为内存态，请重启 QVZ 以完全生效。");
    EXPECT_EQ(test::read_file(s.data() / "memories.json"), three);
    EXPECT_FALSE(fs::exists(s.data() / "graph_edges.json"));
    EXPECT_FALSE(fs::exists(s.data() / "memories.journal.jsonl.invalidated"));

    // Back to the first backup, relative to nothing: the path as listed.
    r = s.restore(snap);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(num(body_of(r), "restored_memories"), 2u);
    EXPECT_EQ(test::read_file(s.data() / "memories.json"), original);
    EXPECT_TRUE(fs::exists(s.data() / "graph_edges.json"));
    EXPECT_TRUE(s.log().contains("[备份恢复] 已恢复 2 条记忆"));

    // No manifest: the eight legacy names, missing ones as empty files,
    // everything else untouched.
    test::write_file(s.data() / "lifecycle.json", "{\"keep\":1}");
    const fs::path legacy = make_snapshot(s.backups(), "legacy.snapshot", {{"memories.json", memories_text({"z"})}});
    r = s.restore(legacy.string());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(num(body_of(r), "restored_memories"), 1u);
    for (const char* n : {"memories.journal.jsonl", "chunks.json", "archive.json", "audit.jsonl", "audit.jsonl.seal",
                          "audit.jsonl.anchors.jsonl", "feedback.jsonl"})
        EXPECT_EQ(test::read_file_if_exists(s.data() / n), std::optional<std::string>("")) << n;
    EXPECT_EQ(test::read_file(s.data() / "lifecycle.json"), "{\"keep\":1}");
    for (auto& e : fs::directory_iterator(s.data()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".restore-")) << e.path();
}

TEST(OpsE2E, EveryRefusedRestoreLeavesTheDataFolderByteIdentical) {
    OpsServer s;
    ASSERT_TRUE(s.ok());
    test::write_file(s.data() / "chunks.json", "[1]");
    fs::create_directories(s.backups());
    const std::string mem = memories_text({"n"});
    const fs::path outside = s.home() / "outside";
    fs::create_directories(outside);
    test::write_file(outside / "memories.json", mem);
    struct Case {
        std::string name;
        std::string path;
        std::string error_prefix;
    };
    auto snap = [&](const std::string& name, std::map<std::string, std::string> files) {
        return make_snapshot(s.backups(), name, files).string();
    };
    const fs::path linked = s.backups() / "linked.snapshot";
    fs::create_directories(linked);
    test::write_file(linked / "memories.json", mem);
    fs::create_symlink(s.home() / "server.log", linked / "chunks.json");
    test::write_file(linked / "manifest.json", manifest("full", {"memories.json", "chunks.json"}, {}));
    fs::create_directory_symlink(outside, s.backups() / "escape.snapshot");

    const std::vector<Case> cases = {
        {"empty path", "", "快照路径无法解析: "},
        {"outside", outside.string(), "拒绝恢复：快照目录 "},
        {"link pointing outside", (s.backups() / "escape.snapshot").string(), "拒绝恢复：快照目录 "},
        {"dot-dot back out", (s.backups() / ".." / "src").string(), "拒绝恢复：快照目录 "},
        {"the backups folder itself", s.backups().string(), "快照缺少有效的 memories.json: "},
        {"a file", snap("f.snapshot", {{"x", "y"}}) + "/x", "快照目录不存在: "},
        {"version 3", snap("v3.snapshot", {{"memories.json", mem}, {"manifest.json", manifest("full", {"memories.json"}, {}, 3)}}),
         "不支持快照清单版本 3（当前 2）"},
        {"damaged manifest", snap("dm.snapshot", {{"memories.json", mem}, {"manifest.json", "{\"format_version\":2}"}}),
         "快照清单损坏: missing field `created_at_ms`"},
        {"unknown name", snap("un.snapshot", {{"memories.json", mem}, {"manifest.json", manifest("full", {"Memories.json"}, {})}}),
         "快照清单含未知文件: Memories.json"},
        {"illegal name", snap("il.snapshot", {{"memories.json", mem}, {"manifest.json", manifest("full", {"memories.json", "../memories.json"}, {})}}),
         "快照清单含非法文件名: ../memories.json"},
        {"device name", snap("dv.snapshot", {{"memories.json", mem}, {"manifest.json", manifest("full", {"memories.json", "lpt1"}, {})}}),
         "快照清单含非法文件名: lpt1"},
        {"duplicate", snap("du.snapshot", {{"memories.json", mem}, {"manifest.json", manifest("full", {"memories.json"}, {"memories.json"})}}),
         "快照清单含重复文件: memories.json"},
        {"no memories.json listed", snap("nm.snapshot", {{"memories.json", mem}, {"manifest.json", manifest("full", {"chunks.json"}, {})}}),
         "快照清单缺少 memories.json，拒绝恢复"},
        {"listed file missing", snap("lm.snapshot", {{"memories.json", mem}, {"manifest.json", manifest("full", {"memories.json", "archive.json"}, {})}}),
         "快照清单列出的文件缺失: archive.json"},
        {"torn memories.json", snap("tm.snapshot", {{"memories.json", "[{\"id\":\"a\",\"cont"}}), "快照记忆文件无法读取: "},
        {"foreign memories.json", snap("fm.snapshot", {{"memories.json", "{\"hello\":\"world\"}"}}), "快照记忆文件无法读取: "},
        {"linked entry", linked.string(), "快照文件不是普通文件: chunks.json"},
    };
    const auto before = tree(s.data());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = s.restore(c.path);
        ASSERT_EQ(r.status, 500) << r.body;
        json::Value v = body_of(r);
        EXPECT_TRUE(str(v, "error").starts_with(c.error_prefix)) << str(v, "error");
        EXPECT_EQ(v.find("success")->get_bool(), false);
        EXPECT_EQ(tree(s.data()), before);
    }
    // Not a JSON body: the frame refuses before the handler runs.
    auto r = s.post("/v1/backup/restore", "path=x", false);
    EXPECT_EQ(r.status, 415);
    r = s.post("/v1/backup/restore", "[1,2]");
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(str(body_of(r), "error").starts_with("快照路径无法解析: "));
    EXPECT_EQ(tree(s.data()), before);
}

TEST(OpsE2E, FailedCommitIsRolledBack) {
    OpsServer s({"QVZ_TEST_RESTORE_FAIL_AT=chunks.json"});
    ASSERT_TRUE(s.ok());
    test::write_file(s.data() / "memories.journal.jsonl", "");
    test::write_file(s.data() / "chunks.json", "[\"old\"]");
    const auto before = tree(s.data());
    const fs::path snap = make_snapshot(
        s.backups(), "x.snapshot",
        {{"memories.json", memories_text({"q"})},
         {"memories.journal.jsonl", ""},
         {"chunks.json", "[\"new\"]"},
         {"manifest.json", manifest("full", {"memories.json", "memories.journal.jsonl", "chunks.json"}, {})}});
    auto r = s.restore(snap.string());
    ASSERT_EQ(r.status, 500) << r.body;
    const std::string error = str(body_of(r), "error");
    EXPECT_TRUE(error.starts_with("提交 chunks.json 失败: ")) << error;
    EXPECT_TRUE(error.ends_with("；已尝试回滚恢复文件")) << error;
    EXPECT_EQ(tree(s.data()), before);
}

TEST(OpsE2E, MigrationMergesProjectStoresWithJournals) {
    OpsServer s;
    ASSERT_TRUE(s.ok());
    const fs::path projects = s.home() / ".kestrix-recall" / "projects";
    auto store = [&](const std::string& fp, const std::string& memories, const std::string& journal = {}) {
        const fs::path d = projects / fp / "data";
        fs::create_directories(d);
        test::write_file(d / "memories.json", memories);
        if (!journal.empty()) test::write_file(d / "memories.journal.jsonl", journal);
        return d;
    };
    const fs::path a = store("aaa", "[{\"id\":\"dup\",\"created_at\":\"2024-01-01\",\"updated_at\":\"2024-01-02\",\"v\":\"a\"},"
                                    "{\"id\":\"gone\",\"created_at\":\"2024-01-01\"}]",
                             "{\"id\":\"gone\",\"deleted\":true}\n{\"id\":\"j1\",\"content\":\"from journal\",\"created_at\":\"2023\"}\n");
    const fs::path b = store("bbb", "[{\"id\":\"dup\",\"created_at\":\"2024-01-01\",\"updated_at\":\"2024-03-01\",\"v\":\"b\"},"
                                    "{\"content\":\"no id\"}]");
    // A folder left by a server that is gone, and one whose lock names a
    // live server: only the first may go.
    fs::create_directories(projects / "dead" / "data");
    test::write_file(projects / "dead" / "data" / ".qvz.lock", "999999");
    fs::create_directories(projects / "live" / "data");
    test::write_file(projects / "live" / "data" / ".qvz.lock", std::to_string(s.pid()));
    const fs::path global = s.home() / ".kestrix-recall" / "global" / "data";
    fs::create_directories(global);
    test::write_file(global / "memories.json", "[{\"id\":\"g\",\"created_at\":\"2022\"}]");
    test::write_file(global / "memories.journal.jsonl", "{\"id\":\"dup\",\"updated_at\":\"2020\",\"v\":\"old\"}\n");

    auto r = s.post("/v1/migrate");
    ASSERT_EQ(r.status, 200) << r.body;
    json::Value v = body_of(r);
    EXPECT_EQ(v.find("success")->get_bool(), true) << r.body;
    EXPECT_EQ(num(v, "sources_scanned"), 4u) << "aaa, bbb, the server's own project store and global";
    EXPECT_EQ(num(v, "files_backed_up"), 3u);
    auto merged = json::parse(test::read_file(global / "memories.json"));
    ASSERT_TRUE(merged && merged->is_array());
    std::map<std::string, std::string> by_id;
    size_t no_id = 0;
    for (const auto& m : merged->get_array()) {
        const std::string id = str(m, "id");
        if (id.empty()) ++no_id;
        by_id[id] = str(m, "v");
    }
    EXPECT_EQ(by_id.at("dup"), "b") << "the most recently updated copy wins over the global journal's";
    EXPECT_FALSE(by_id.contains("gone"));
    EXPECT_TRUE(by_id.contains("j1"));
    EXPECT_TRUE(by_id.contains("g"));
    EXPECT_TRUE(by_id.contains("m1"));
    EXPECT_EQ(no_id, 1u);
    EXPECT_FALSE(fs::exists(global / "memories.journal.jsonl")) << "folded into the merged file";
    EXPECT_TRUE(fs::exists(a / "memories.json.bak"));
    EXPECT_TRUE(fs::exists(a / "memories.journal.jsonl.bak"));
    EXPECT_FALSE(fs::exists(a / "memories.journal.jsonl"));
    EXPECT_TRUE(fs::exists(b / "memories.json.bak"));
    EXPECT_FALSE(fs::exists(projects / "dead"));
    EXPECT_TRUE(fs::exists(projects / "live" / "data" / ".qvz.lock"));

    // A new store beside an earlier .bak stops the next run before writing.
    test::write_file(a / "memories.json", "[]");
    const std::string global_before = test::read_file(global / "memories.json");
    v = body_of(s.post("/v1/migrate"));
    EXPECT_EQ(v.find("success")->get_bool(), false);
    EXPECT_EQ(str(v, "error"), "迁移源备份目标已存在: " + (a / "memories.json.bak").string());
    EXPECT_EQ(test::read_file(global / "memories.json"), global_before);

    // The failed second run wrote no line.
    r = s.get("/v1/data-logs");
    ASSERT_EQ(r.status, 200);
    json::Value logs = body_of(r);
    ASSERT_EQ(num(logs, "total"), 1u);
    const json::Value& e = logs.find("entries")->get_array()[0];
    EXPECT_EQ(str(e, "operation"), "migrate");
    EXPECT_TRUE(str(e, "details").starts_with("扫描 4 处源，合并 ")) << str(e, "details");
    // The server's own store file was merged and moved aside: a backup of it
    // now fails, and a failed operation writes no line.
    json::Value failed = s.backup();
    EXPECT_TRUE(str(failed, "error").starts_with("记忆文件不存在: ")) << json::to_string(failed);
    EXPECT_EQ(num(body_of(s.get("/v1/data-logs")), "total"), 1u);
}

TEST(OpsE2E, TokenModeRefusesOperatorRoutesAndTouchesNothing) {
    OpsServer s({"QVZ_API_TOKEN=secret-token-123"});
    ASSERT_TRUE(s.ok());
    const test::Headers auth{{"Authorization", "Bearer secret-token-123"}};
    struct Case {
        std::string method, target, message;
    };
    const Case cases[] = {
        {"POST", "/v1/backup", "备份/恢复/运维接口仅限本地可信域"},
        {"GET", "/v1/backups", "备份/恢复/运维接口仅限本地可信域"},
        {"GET", "/v1/data-logs", "备份/恢复/运维接口仅限本地可信域"},
        {"POST", "/v1/migrate", "数据迁移仅限本地可信域"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = http_request(s.port(), c.method, c.target, auth, "");
        ASSERT_EQ(r.status, 403) << r.body;
        json::Value v = body_of(r);
        EXPECT_EQ(str(v, "error"), "admin_only");
        EXPECT_EQ(str(v, "message"), c.message);
    }
    auto r = http_request(s.port(), "POST", "/v1/backup/restore", auth, "{\"path\":\"/\"}", "application/json");
    EXPECT_EQ(r.status, 403);
    EXPECT_FALSE(fs::exists(s.backups()));
    EXPECT_FALSE(fs::exists(s.home() / ".kestrix-recall" / "data_operations.log"));
}
