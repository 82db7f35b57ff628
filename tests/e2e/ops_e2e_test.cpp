// End-to-end tests of the operations routes against the real server binary
// with a private home and backups folder: backups and their pruning, the
// listing, restores (round trip, refusals that must leave the data folder
// byte-identical, a commit failure rolled back), migration of old stores,
// the data-operations log, token mode and the benchmark suite.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <atomic>
#include <map>
#include <set>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/crypto.hpp"
#include "audit/audit_trail.hpp"
#include "audit/locked_jsonl.hpp"
#include "audit/user_feedback.hpp"
#include "base/datetime.hpp"
#include "base/json.hpp"
#include "memory_fixtures.hpp"
#include "realistic_notes.hpp"
#include "ops/backup.hpp"
#include "server_process.hpp"
#include "store/lifecycle.hpp"
#include "store/persistence/json.hpp"
#include "test_support.hpp"

namespace ops_e2e_test {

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
// instance lock changes with the server, not with the operation, and so do
// the empty lock files of the journals, which a background tick that reads
// one may leave at any time.
std::map<std::string, std::string> tree(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string rel = fs::relative(e.path(), dir).string();
        // Locks, not data: the write guard outlives a write by a moment.
        if (rel == ".qvz.lock" || rel.ends_with(".jsonl.lock") || rel == ".memories.write.guard") continue;
        out[rel] = e.is_regular_file() ? test::read_file(e.path()) : std::string("<dir>");
    }
    return out;
}

class OpsServer {
public:
    // `args` replace the default flags: without the regulator's first pass
    // no audit file appears, so the data folder holds exactly what each
    // test writes.
    explicit OpsServer(std::vector<std::string> extra_env = {}, std::vector<std::string> ids = {"m1", "m2"},
                       std::vector<std::string> args = {"--disable-dao-regulator"})
        : args_(std::move(args)) {
        src_ = home_.path() / "src";
        fs::create_directories(src_);
        data_ = test::project_data_of(home_.path(), src_);
        fs::create_directories(data_);
        test::write_file(data_ / "memories.json", memories_text(ids));
        backups_ = home_.path() / "my-backups";
        fs::create_directories(home_.path() / "tmp");
        start(std::move(extra_env));
    }
    // Starts the server on this home (again), with a log of its own.
    bool start(std::vector<std::string> extra_env = {}, std::vector<std::string> extra_args = {}) {
        server_.reset();
        auto run = launch(std::move(extra_env), std::move(extra_args));
        if (run) server_.emplace(std::move(*run));
        if (!server_) ADD_FAILURE() << "server did not start";
        return server_.has_value();
    }
    // One more server on this home and store (another window).
    std::optional<test::ServerProcess> launch(std::vector<std::string> extra_env = {},
                                              std::vector<std::string> extra_args = {}) {
        std::vector<std::string> env = test::private_server_env(home_.path());
        env.push_back("QVZ_BACKUPS_DIR=  " + backups_.string() + " ");
        env.push_back("TMPDIR=" + (home_.path() / "tmp").string());
        for (auto& e : extra_env) env.push_back(e);
        std::vector<std::string> args = {"--src-dir", src_.string()};
        for (auto& a : args_) args.push_back(a);
        for (auto& a : extra_args) args.push_back(a);
        return test::start_http_server(
            {.args = args,
             .env = env,
             .cwd = home_.path(),
             .log = home_.path() / fmt::format("server-{}.log", ++starts_)});
    }
    // The exit status once the server ended by itself (a seam).
    int wait_exit() { return server_->wait_exit(std::chrono::seconds(60)); }
    int stop() { return server_->stop(); }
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
    // A restore refused because the store was busy changed nothing; right
    // after a start the server's own start-up work can hold the store for a
    // while on a loaded machine, so the refusal is retried.
    test::HttpResponse restore(const std::string& path) {
        json::Value b = json::Value::object();
        b.set("path", path);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (;;) {
            auto r = post("/v1/backup/restore", json::to_string(b));
            if (r.status != 409 || std::chrono::steady_clock::now() > deadline) return r;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // Another server on this home (its own log), every cycle on.
    std::optional<test::ServerProcess> start_peer(std::vector<std::string> args) {
        std::vector<std::string> env = test::private_server_env(home_.path());
        env.push_back("TMPDIR=" + (home_.path() / "tmp").string());
        return test::start_http_server(
            {.args = std::move(args), .env = env, .cwd = home_.path(),
             .log = home_.path() / fmt::format("peer-{}.log", ++peers_)});
    }
    const fs::path& src() const { return src_; }
    bool ok() const { return server_.has_value(); }
    const fs::path& home() const { return home_.path(); }
    const fs::path& data() const { return data_; }
    const fs::path& backups() const { return backups_; }
    std::string log() const { return server_ ? server_->output() : ""; }
    uint16_t port() const { return server_->port; }
    pid_t pid() const { return server_->pid; }

private:
    test::TempDir home_;
    std::vector<std::string> args_;
    fs::path src_, data_, backups_;
    int starts_ = 0;
    int peers_ = 0;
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


// What a restore decides about a data folder: the store files it may
// replace or remove, and any working entry of a restore left behind.
std::map<std::string, std::string> restore_view(const fs::path& data) {
    std::map<std::string, std::string> out;
    for (const char* n : {"memories.json", "memories.journal.jsonl", "chunks.json", "graph_edges.json",
                          "memories.journal.jsonl.invalidated"})
        if (auto text = test::read_file_if_exists(data / n)) out[n] = *text;
    for (auto& e : fs::directory_iterator(data))
        if (e.path().filename().string().starts_with(".restore")) out[e.path().filename().string()] = "<work>";
    return out;
}

std::vector<std::string> ids(const std::string& prefix, int n) {
    std::vector<std::string> out;
    for (int i = 1; i <= n; ++i) out.push_back(prefix + std::to_string(i));
    return out;
}

uint64_t stats_total(OpsServer& s) {
    auto r = s.get("/v1/memories/stats");
    EXPECT_EQ(r.status, 200) << r.body;
    return num(body_of(r), "total_memories");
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
                             "    \"graph_edges.journal.jsonl\"\n  ],\n  \"checksums\": [\n    {\n      \"name\": \"memories.json\",\n";
    EXPECT_TRUE(text.starts_with(want)) << text;
    EXPECT_TRUE(text.ends_with("  ],\n  \"source_data_dir\": \"" + s.data().string() + "\"\n}")) << text;
    auto parsed_manifest = backup::parse_manifest(text);
    ASSERT_TRUE(parsed_manifest) << parsed_manifest.error();
    EXPECT_EQ(backup::manifest_to_json(*parsed_manifest), text);
    // Each copy's size and hash, in file order.
    ASSERT_EQ(parsed_manifest->checksums.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const backup::FileCheck& c = parsed_manifest->checksums[i];
        EXPECT_EQ(c.name, parsed_manifest->files[i]);
        const std::string bytes = test::read_file(snap / c.name);
        EXPECT_EQ(c.size, bytes.size());
        EXPECT_EQ(c.sha256, crypto::sha256_hex(bytes));
    }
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
    // notes.snapshot holds no manifest: it counts as a backup but cannot
    // be restored, so it is not offered.
    EXPECT_EQ(num(list, "total"), 5u);
    ASSERT_EQ(entries.size(), 5u);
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

TEST(OpsE2E, RestoreRoundTrip) {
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

    for (auto& e : fs::directory_iterator(s.data()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".restore")) << e.path();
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
    // A snapshot whose manifest records the size and hash of every file: the
    // files are as the backup wrote them, yet one is of no use to the store.
    auto checked_snap = [&](const std::string& name, const std::string& file, const std::string& content) {
        backup::SnapshotManifest m;
        m.created_at_ms = 1;
        m.files = {"memories.json", file};
        for (const auto& [n, text] : {std::pair{std::string("memories.json"), mem}, std::pair{file, content}})
            m.checksums.push_back({n, text.size(), crypto::sha256_hex(text)});
        return snap(name, {{"memories.json", mem}, {file, content}, {"manifest.json", backup::manifest_to_json(m)}});
    };
    const fs::path linked = s.backups() / "linked.snapshot";
    fs::create_directories(linked);
    test::write_file(linked / "memories.json", mem);
    fs::create_symlink(s.home() / "server.log", linked / "chunks.json");
    test::write_file(linked / "manifest.json", manifest("full", {"memories.json", "chunks.json"}, {}));
    fs::create_directory_symlink(outside, s.backups() / "escape.snapshot");

    const std::vector<Case> cases = {
        // Every refusal is the caller's to fix, answered 400: the path names
        // no snapshot of the backups folder, or the snapshot it names is not
        // one the store can take.
        {"empty path", "", "快照路径无法解析: "},
        {"no such path", (s.backups() / "none.snapshot").string(), "快照路径无法解析: "},
        {"outside", outside.string(), "拒绝恢复：快照目录 "},
        {"link pointing outside", (s.backups() / "escape.snapshot").string(), "拒绝恢复：快照目录 "},
        {"dot-dot back out", (s.backups() / ".." / "src").string(), "拒绝恢复：快照目录 "},
        {"a file", snap("f.snapshot", {{"x", "y"}}) + "/x", "快照目录不存在: "},
        {"the backups folder itself", s.backups().string(), "快照缺少有效的 memories.json: "},
        // Files the store cannot use, although their checksums match.
        {"feedback line of another shape", checked_snap("fb.snapshot", "feedback.jsonl", "[1,2]\n"),
         "快照文件校验失败: feedback.jsonl: 第 1 行不是有效记录: "},
        {"graph journal line of another shape", checked_snap("gj.snapshot", "graph_edges.journal.jsonl", "{\"q\":1}\n"),
         "快照文件校验失败: graph_edges.journal.jsonl: 第 1 行不是有效记录: "},
        {"chunks of another shape", checked_snap("ch.snapshot", "chunks.json", "{\"chunks\":[]}"),
         "快照文件校验失败: chunks.json: "},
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
        {"linked entry", linked.string(), "快照文件不是普通文件: chunks.json"},
    };
    const auto before = tree(s.data());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = s.restore(c.path);
        ASSERT_EQ(r.status, 400) << r.body;
        json::Value v = body_of(r);
        EXPECT_TRUE(str(v, "error").starts_with(c.error_prefix)) << str(v, "error");
        EXPECT_EQ(v.find("success")->get_bool(), false);
        EXPECT_EQ(tree(s.data()), before);
    }
    // Not a JSON body: the frame refuses before the handler runs.
    auto r = s.post("/v1/backup/restore", "path=x", false);
    EXPECT_EQ(r.status, 415);
    r = s.post("/v1/backup/restore", "[1,2]");
    EXPECT_EQ(r.status, 400);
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

namespace {

// Waits (generously) until the server answers /health from `data_dir`.
bool wait_serving(OpsServer& s, const fs::path& data_dir) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        auto r = s.get("/health");
        if (r.status == 200) {
            auto v = json::parse(r.body);
            if (v && str(*v, "data_dir") == data_dir.string()) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// A record as older stores wrote it: content and times, more when given.
std::string old_record(const std::string& id, const std::string& extra = "") {
    return "{\"id\":\"" + id + "\",\"content\":\"记忆 " + id + "\",\"created_at\":\"2024-01-01T00:00:00Z\"" + extra + "}";
}

}  // namespace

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
    const fs::path a = store("aaa", "[" + old_record("dup", ",\"updated_at\":\"2024-01-02T00:00:00Z\",\"v\":\"a\"") + "," +
                                        old_record("gone") + "]",
                             "{\"id\":\"gone\",\"deleted\":true}\n" + old_record("j1") + "\n");
    const fs::path b = store("bbb", "[" + old_record("dup", ",\"updated_at\":\"2024-03-01T00:00:00Z\",\"v\":\"b\"") + "]");
    // A folder left by a server that is gone, and one whose lock names a
    // live server: only the first may go.
    fs::create_directories(projects / "dead" / "data");
    test::write_file(projects / "dead" / "data" / ".qvz.lock", "999999");
    fs::create_directories(projects / "live" / "data");
    test::write_file(projects / "live" / "data" / ".qvz.lock", std::to_string(s.pid()));
    const fs::path global = s.home() / ".kestrix-recall" / "global" / "data";
    fs::create_directories(global);
    test::write_file(global / "memories.json", "[" + old_record("g") + "]");
    test::write_file(global / "memories.journal.jsonl",
                     "{\"id\":\"dup\",\"content\":\"x\",\"updated_at\":\"2020-01-01T00:00:00Z\",\"v\":\"old\"}\n");

    auto r = s.post("/v1/migrate");
    ASSERT_EQ(r.status, 200) << r.body;
    json::Value v = body_of(r);
    EXPECT_EQ(v.find("success")->get_bool(), true) << r.body;
    EXPECT_EQ(num(v, "sources_scanned"), 4u) << "aaa, bbb, the server's own project store and global";
    EXPECT_EQ(num(v, "files_backed_up"), 3u);
    EXPECT_EQ(v.find("server_switches_to_global")->get_bool(), true);
    auto merged = json::parse(test::read_file(global / "memories.json"));
    ASSERT_TRUE(merged && merged->is_array());
    std::map<std::string, std::string> by_id;
    for (const auto& m : merged->get_array()) by_id[str(m, "id")] = str(m, "v");
    EXPECT_EQ(by_id.at("dup"), "b") << "the most recently updated copy wins over the global journal's";
    EXPECT_FALSE(by_id.contains("gone"));
    EXPECT_TRUE(by_id.contains("j1"));
    EXPECT_TRUE(by_id.contains("g"));
    EXPECT_TRUE(by_id.contains("m1"));
    EXPECT_FALSE(fs::exists(global / "memories.journal.jsonl")) << "folded into the merged file";
    EXPECT_TRUE(fs::exists(a / "memories.json.bak"));
    EXPECT_TRUE(fs::exists(a / "memories.journal.jsonl.bak"));
    EXPECT_FALSE(fs::exists(a / "memories.journal.jsonl"));
    EXPECT_TRUE(fs::exists(b / "memories.json.bak"));
    EXPECT_FALSE(fs::exists(projects / "dead"));
    EXPECT_TRUE(fs::exists(projects / "live" / "data" / ".qvz.lock"));

    // The server's own project store went into the global store: it starts
    // again (same process) on the global store and serves those memories.
    ASSERT_TRUE(wait_serving(s, global)) << s.log();
    EXPECT_EQ(stats_total(s), by_id.size());
    EXPECT_TRUE(s.log().contains("以全局记忆库重新启动服务")) << s.log();

    // A new store beside an earlier .bak stops the next run before writing.
    test::write_file(a / "memories.json", "[]");
    const std::string global_before = test::read_file(global / "memories.json");
    v = body_of(s.post("/v1/migrate"));
    EXPECT_EQ(v.find("success")->get_bool(), false);
    EXPECT_EQ(str(v, "error"), "迁移源备份目标已存在: " + (a / "memories.json.bak").string());
    EXPECT_EQ(v.find("server_switches_to_global")->get_bool(), false);
    EXPECT_EQ(test::read_file(global / "memories.json"), global_before);

    // The failed second run wrote no line.
    r = s.get("/v1/data-logs");
    ASSERT_EQ(r.status, 200);
    json::Value logs = body_of(r);
    ASSERT_EQ(num(logs, "total"), 1u);
    const json::Value& e = logs.find("entries")->get_array()[0];
    EXPECT_EQ(str(e, "operation"), "migrate");
    EXPECT_TRUE(str(e, "details").starts_with("扫描 4 处源，合并 ")) << str(e, "details");
}

// Values an older store holds that the store cannot load: skipped, named
// in the answer and the log, never written; everything else migrates, with
// older records completed by the store's defaults.
TEST(OpsE2E, MigrationKeepsTheGlobalStoreLoadable) {
    OpsServer s;
    ASSERT_TRUE(s.ok());
    const fs::path global = s.home() / ".kestrix-recall" / "global" / "data";
    const fs::path old_project = s.home() / ".kestrix-recall" / "projects" / "old" / "data";
    fs::create_directories(old_project);
    test::write_file(old_project / "memories.json",
                     R"([{"id":"o1","content":"old style memory one","created_at":"2023-01-01T00:00:00Z"},)"
                     R"({"note":"no id value"},42,{"id":"","content":"empty id"},)"
                     R"({"id":"o2","created_at":"2023-01-01T00:00:00Z"},)"
                     R"({"id":"o3","content":"bad type","memory_type":"dream","created_at":"2023-01-01T00:00:00Z"}])");
    fs::create_directories(global);
    test::write_file(global / "memories.json", memories_text({"g1", "g2"}));

    auto r = s.post("/v1/migrate");
    ASSERT_EQ(r.status, 200) << r.body;
    json::Value v = body_of(r);
    ASSERT_EQ(v.find("success")->get_bool(), true) << r.body;
    const json::Array& skipped = v.find("skipped")->get_array();
    struct Want {
        uint64_t position;
        std::string reason_prefix;
    };
    const std::vector<Want> want = {{2, "缺少 id"}, {3, "不是 JSON 对象"}, {4, "id 为空"},
                                    {5, "missing field `content`"}, {6, "unknown variant `dream`"}};
    ASSERT_EQ(skipped.size(), want.size()) << r.body;
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(str(skipped[i], "source_type"), "项目指纹(old)");
        EXPECT_EQ(num(skipped[i], "position"), want[i].position);
        EXPECT_TRUE(str(skipped[i], "reason").starts_with(want[i].reason_prefix)) << str(skipped[i], "reason");
    }
    auto logs = body_of(s.get("/v1/data-logs"));
    const std::string details = str(logs.find("entries")->get_array()[0], "details");
    EXPECT_TRUE(details.contains("跳过 5 个无法加载的值")) << details;
    EXPECT_TRUE(details.contains("项目指纹(old) 第 3 个值（不是 JSON 对象）")) << details;

    // The merged file loads as the store reads it, with the old record
    // completed: the server (now on the global store) answers.
    ASSERT_TRUE(wait_serving(s, global)) << s.log();
    auto loaded = persistence_json::load_memories_strict(global);
    ASSERT_TRUE(loaded) << loaded.error();
    std::map<std::string, memory_types::Memory> by_id;
    for (auto& m : *loaded) by_id[m.id] = m;
    EXPECT_EQ(by_id.size(), 5u) << "o1, the server's own m1 and m2, and g1, g2";
    ASSERT_TRUE(by_id.contains("o1"));
    EXPECT_EQ(by_id.at("o1").memory_type, memory_types::MemoryType::Fact);
    EXPECT_EQ(by_id.at("o1").importance, 5);
    for (const char* id : {"g1", "g2", "m1", "m2"}) EXPECT_TRUE(by_id.contains(id)) << id;

    auto answers = [&] {
        EXPECT_EQ(stats_total(s), 5u);
        EXPECT_EQ(s.post("/v1/memories/list", "{}").status, 200);
    };
    answers();
    auto rem = s.post("/v1/memories/remember", R"({"content":"a new memory after the migration","memory_type":"fact"})");
    EXPECT_EQ(rem.status, 200) << rem.body;
    // And across a restart on the global store.
    ASSERT_TRUE(s.start({}, {"--global"}));
    ASSERT_TRUE(wait_serving(s, global));
    EXPECT_EQ(stats_total(s), 6u);
    EXPECT_EQ(s.post("/v1/memories/list", "{}").status, 200);
}

namespace {

test::HttpResponse post_to(uint16_t port, std::string_view target, const std::string& body) {
    return http_request(port, "POST", target, {}, body, std::string("application/json"));
}

// Remembers `content` tagged `tag` through the server on `port`; its id.
std::string remember_at(uint16_t port, const std::string& content, const std::string& tag) {
    json::Value b = json::Value::object();
    b.set("content", content);
    b.set("memory_type", "fact");
    json::Value tags = json::Value::array();
    tags.push_back(tag);
    b.set("tags", std::move(tags));
    auto r = post_to(port, "/v1/memories/remember", json::to_string(b));
    EXPECT_EQ(r.status, 200) << r.body;
    return str(body_of(r), "memory_id");
}

std::set<std::string> ids_of(const json::Value& answer, std::string_view key) {
    std::set<std::string> out;
    if (const json::Value* list = answer.find(key); list && list->is_array())
        for (const json::Value& m : list->get_array()) out.insert(str(m, "id"));
    return out;
}

std::set<std::string> archived_at(uint16_t port) {
    return ids_of(body_of(post_to(port, "/v1/memories/archive", "{}")), "archive");
}

// The lines of a JSONL file read by `parse`, which must accept each.
template <class Parse>
auto jsonl_records(const fs::path& file, Parse parse) {
    std::vector<std::decay_t<decltype(*parse(std::string_view()))>> out;
    const std::string text = test::read_file_if_exists(file).value_or("");
    for (std::string_view line : locked_jsonl::split_lines(text).lines) {
        auto r = parse(line);
        EXPECT_TRUE(r) << line;
        if (r) out.push_back(std::move(*r));
    }
    return out;
}

// Every file of `dir` whose name ends in ".bak" (a migration's trace).
std::vector<std::string> bak_files(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->path().filename().string().ends_with(".bak")) out.push_back(it->path().string());
    return out;
}

}  // namespace

// A project store migrates with everything it keeps beside its memories:
// the archive (listed and restorable afterwards), the lifecycle table,
// feedback, graph edges and the audit trail, which joins the global
// store's chain; the global store keeps its own records of each kind.
TEST(OpsE2E, MigrationMovesTheArchiveAndRecordsOfTheProject) {
    OpsServer s;
    ASSERT_TRUE(s.ok());
    const fs::path global = s.home() / ".kestrix-recall" / "global" / "data";

    // The global store's own records, made by a global server that has
    // ended before the migration.
    std::string g_live;
    {
        auto g = s.start_peer({"--global", "--src-dir", s.src().string()});
        ASSERT_TRUE(g);
        const std::string g_old = remember_at(g->port, "Kafka consumers rebalance slowly when the session timeout is short", "gold");
        g_live = remember_at(g->port, "使用 pnpm 的工作区协议来链接本地包", "glive");
        ASSERT_EQ(post_to(g->port, "/v1/memories/archive-by-tag", R"({"tag":"gold"})").status, 200);
        ASSERT_EQ(post_to(g->port, "/v1/feedback", R"({"type":"positive","memory_id":")" + g_live + "\"}").status, 200);
        ASSERT_EQ(post_to(g->port, "/v1/memories/lifecycle",
                          R"({"op":"mark_suppressed","memory_id":")" + g_live + "\"}").status, 200);
        ASSERT_EQ(archived_at(g->port), std::set<std::string>{g_old});
        ASSERT_EQ(g->stop(), 0) << g->output();
    }
    const auto global_audit = jsonl_records(global / "audit.jsonl", audit_trail::deserialize_audit_event);
    ASSERT_FALSE(global_audit.empty());

    // The project's records of each kind, through its server.
    const std::string p1 = remember_at(s.port(), "The integration runner flakes when Docker pulls time out", "old");
    const std::string p2 = remember_at(s.port(), "预发布集群已于三月下线，改用临时环境", "old");
    ASSERT_EQ(s.post("/v1/memories/archive-by-tag", R"({"tag":"old"})").status, 200);
    ASSERT_EQ(archived_at(s.port()), (std::set<std::string>{p1, p2}));
    ASSERT_EQ(s.post("/v1/feedback", R"({"type":"negative","memory_id":"m1"})").status, 200);
    ASSERT_EQ(s.post("/v1/memories/lifecycle", R"({"op":"mark_suppressed","memory_id":"m2"})").status, 200);
    ASSERT_EQ(s.post("/v1/memories/external-edge", R"({"from_id":"m1","to_id":"m2","rel_type":"cause"})").status, 200);
    // The archive's events reach the file through the writer thread.
    ASSERT_TRUE(test::eventually([&] {
        return !jsonl_records(s.data() / "audit.jsonl", audit_trail::deserialize_audit_event).empty();
    }));

    auto r = s.post("/v1/migrate");
    ASSERT_EQ(r.status, 200) << r.body;
    json::Value v = body_of(r);
    ASSERT_TRUE(v.find("success")->get_bool()) << r.body;
    ASSERT_TRUE(v.find("server_switches_to_global")->get_bool());
    ASSERT_TRUE(wait_serving(s, global)) << s.log();

    // The archive: both archives listed, a moved memory restorable.
    const std::set<std::string> archived = archived_at(s.port());
    EXPECT_EQ(archived.size(), 3u) << r.body;
    EXPECT_TRUE(archived.contains(p1) && archived.contains(p2));
    auto un = s.post("/v1/memories/unarchive", R"({"memory_id":")" + p1 + "\"}");
    EXPECT_EQ(un.status, 200) << un.body;
    EXPECT_FALSE(archived_at(s.port()).contains(p1));

    // Lifecycle: both suppressions.
    auto table = lifecycle::table_from_json_text(test::read_file(global / "lifecycle.json"));
    ASSERT_TRUE(table);
    for (const std::string& id : {std::string("m2"), g_live}) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(table->entries.contains(id));
        EXPECT_EQ(table->entries.at(id).state, lifecycle::LifecycleState::Suppressed);
    }

    // Feedback: both records, numbered apart.
    const auto feedback = jsonl_records(global / "feedback.jsonl", user_feedback::parse_feedback_record);
    ASSERT_EQ(feedback.size(), 2u);
    EXPECT_EQ(feedback[0].memory_id, g_live);
    EXPECT_EQ(feedback[1].memory_id, "m1");
    EXPECT_NE(feedback[0].id, feedback[1].id);

    // Graph: the project's edge is walked on the global store.
    auto walk = body_of(s.post("/v1/memories/stored-edges", R"({"memory_id":"m1"})"));
    EXPECT_EQ(num(walk, "count"), 1u) << json::to_string(walk);

    // Audit: the global chain first, the project's events after it, one
    // valid chain as the server checks it.
    const auto chain = jsonl_records(global / "audit.jsonl", audit_trail::deserialize_audit_event);
    ASSERT_GT(chain.size(), global_audit.size());
    for (size_t i = 0; i < global_audit.size(); ++i) EXPECT_EQ(chain[i], global_audit[i]);
    auto integrity = body_of(s.get("/v1/trust/audit-integrity"));
    EXPECT_TRUE(integrity.find("hash_chain_valid")->get_bool()) << json::to_string(integrity);
    EXPECT_TRUE(integrity.find("tamper_proof")->get_bool()) << json::to_string(integrity);

    // The project folder keeps the moved files as .bak only.
    for (const char* name : {"archive.json", "lifecycle.json", "feedback.jsonl", "audit.jsonl"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(fs::exists(s.data() / name));
        EXPECT_TRUE(fs::exists(s.data() / (std::string(name) + ".bak")));
    }
    EXPECT_FALSE(fs::exists(s.data() / "memories.json"));
}

// A global server that migrates takes up what moved into its own files at
// once: the archive it lists, the memories it counts, the audit trail it
// goes on writing.
TEST(OpsE2E, MigrationOnTheGlobalServerTakesUpTheMovedRecords) {
    OpsServer s;
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.start({}, {"--global"}));
    const fs::path global = s.home() / ".kestrix-recall" / "global" / "data";
    ASSERT_TRUE(wait_serving(s, global));
    const fs::path old_project = s.home() / ".kestrix-recall" / "projects" / "old" / "data";
    fs::create_directories(old_project);
    test::write_file(old_project / "memories.json", memories_text({"o1"}));
    test::write_file(old_project / "archive.json", memories_text({"a1"}));

    auto r = s.post("/v1/migrate");
    ASSERT_EQ(r.status, 200) << r.body;
    json::Value v = body_of(r);
    ASSERT_TRUE(v.find("success")->get_bool()) << r.body;
    EXPECT_FALSE(v.find("server_switches_to_global")->get_bool());
    EXPECT_EQ(archived_at(s.port()), std::set<std::string>{"a1"});
    EXPECT_EQ(s.post("/v1/memories/unarchive", R"({"memory_id":"a1"})").status, 200);
    EXPECT_EQ(stats_total(s), 4u) << "m1 and m2 of the project store, o1, and a1 restored";
    remember_at(s.port(), "a note after the migration on the global server", "after");
    EXPECT_EQ(stats_total(s), 5u);
    EXPECT_EQ(s.stop(), 0) << s.log();
}

// A migration the server cannot follow through is refused before it
// changes anything, and the server keeps serving its project: while a
// global server runs (the switch to the global store would find it
// locked) or while a second window serves the project (it would keep
// writing into the moved files).
// Two migrations sent together: one runs, the other is told at once that a
// migration is under way, and nothing is migrated twice.
TEST(OpsE2E, ASecondMigrationWhileOneRunsIsAConflict) {
    OpsServer s({"QVZ_TEST_MIGRATE_DELAY_MS=3000"});
    ASSERT_TRUE(s.ok());
    auto first = std::async(std::launch::async, [&] { return s.post("/v1/migrate"); });
    auto second = std::async(std::launch::async, [&] { return s.post("/v1/migrate"); });
    std::multiset<int> statuses;
    std::string conflict_body;
    for (auto* f : {&first, &second}) {
        auto r = f->get();
        statuses.insert(r.status);
        if (r.status == 409) conflict_body = r.body;
    }
    EXPECT_EQ(statuses, (std::multiset<int>{200, 409}));
    EXPECT_EQ(conflict_body, R"({"error":"已有迁移正在进行，请等待其完成后再试","success":false})");
    // The migration that ran moved this server's store: it comes back on
    // the global store, where a new migration is taken again.
    ASSERT_TRUE(wait_serving(s, s.home() / ".kestrix-recall" / "global" / "data")) << s.log();
    EXPECT_EQ(s.post("/v1/migrate").status, 200);
}

TEST(OpsE2E, MigrationIsRefusedWhileAnotherServerUsesTheStores) {
    struct Case {
        std::string name;
        std::vector<std::string> peer_args;
        std::string error_start;
    };
    const std::vector<Case> cases = {
        {"global server", {"--global"}, "全局记忆库正由其他 QVZ 进程使用（PID: "},
        {"second window", {"--multi-window", "2"}, "项目记忆库正由其他 QVZ 窗口使用（PID: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every background cycle on: the regulator's first pass too.
        OpsServer s({}, {"m1", "m2"}, std::vector<std::string>{});
        ASSERT_TRUE(s.ok());
        std::vector<std::string> args = c.peer_args;
        args.insert(args.end(), {"--src-dir", s.src().string()});
        auto peer = s.start_peer(args);
        ASSERT_TRUE(peer);
        const fs::path home_data = s.home() / ".kestrix-recall";
        const std::string memories = test::read_file(s.data() / "memories.json");

        auto r = s.post("/v1/migrate");
        ASSERT_EQ(r.status, 200) << r.body;
        json::Value v = body_of(r);
        EXPECT_FALSE(v.find("success")->get_bool()) << r.body;
        EXPECT_FALSE(v.find("server_switches_to_global")->get_bool());
        EXPECT_TRUE(str(v, "error").starts_with(c.error_start + std::to_string(peer->pid) + "）")) << str(v, "error");

        // Nothing moved or merged, nothing logged.
        EXPECT_EQ(bak_files(home_data), std::vector<std::string>{});
        EXPECT_EQ(test::read_file(s.data() / "memories.json"), memories);
        EXPECT_EQ(num(body_of(s.get("/v1/data-logs")), "total"), 0u);

        // Both servers go on serving their stores.
        const std::string fresh = remember_at(s.port(), "a note written after the refused migration", "after");
        auto health = body_of(s.get("/health"));
        EXPECT_EQ(str(health, "data_dir"), s.data().string());
        EXPECT_TRUE(test::eventually([&] { return test::read_file(s.data() / "memories.json").contains(fresh) ||
                                                  test::read_file_if_exists(s.data() / "memories.journal.jsonl")
                                                      .value_or("")
                                                      .contains(fresh); }));
        EXPECT_EQ(test::http_request(peer->port, "GET", "/health").status, 200);
        EXPECT_EQ(peer->stop(), 0) << peer->output();
        EXPECT_EQ(s.stop(), 0) << s.log();
    }
}

// A record of an older store without any time is migrated with the time
// of the run; one with only its last access takes that time for all three.
TEST(OpsE2E, MigrationKeepsRecordsWithoutCreationTime) {
    OpsServer s;
    ASSERT_TRUE(s.ok());
    const fs::path global = s.home() / ".kestrix-recall" / "global" / "data";
    const fs::path old_project = s.home() / ".kestrix-recall" / "projects" / "old" / "data";
    fs::create_directories(old_project);
    test::write_file(old_project / "memories.json",
                     R"([{"id":"t0","content":"a record that never had a time"},)"
                     R"({"id":"t1","content":"a record with its last access only","last_accessed":"2023-05-06T07:08:09Z"},)"
                     R"({"id":"t2","content":"a record whose creation time is null","created_at":null,"updated_at":"2023-02-03T04:05:06Z"}])");
    const auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);

    auto r = s.post("/v1/migrate");
    ASSERT_EQ(r.status, 200) << r.body;
    json::Value v = body_of(r);
    ASSERT_TRUE(v.find("success")->get_bool()) << r.body;
    EXPECT_EQ(v.find("skipped")->get_array().size(), 0u) << r.body;
    ASSERT_TRUE(wait_serving(s, global)) << s.log();
    auto loaded = persistence_json::load_memories_strict(global);
    ASSERT_TRUE(loaded) << loaded.error();
    std::map<std::string, memory_types::Memory> by_id;
    for (auto& m : *loaded) by_id[m.id] = m;
    ASSERT_TRUE(by_id.contains("t0") && by_id.contains("t1") && by_id.contains("t2"));
    const auto t0 = by_id.at("t0").created_at;
    EXPECT_GE(datetime::to_unix_millis(t0), std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count());
    EXPECT_EQ(by_id.at("t0").updated_at, t0);
    EXPECT_EQ(datetime::format_rfc3339(by_id.at("t1").created_at), "2023-05-06T07:08:09Z");
    EXPECT_EQ(datetime::format_rfc3339(by_id.at("t1").updated_at), "2023-05-06T07:08:09Z");
    EXPECT_EQ(datetime::format_rfc3339(by_id.at("t2").created_at), "2023-02-03T04:05:06Z");
    EXPECT_EQ(stats_total(s), 5u) << "m1, m2 and the three old records";
}

TEST(OpsE2E, TokenModeRefusesOperatorRoutesToUsersAndTouchesNothing) {
    OpsServer s({"QVZ_API_TOKEN=secret-token-123"});
    ASSERT_TRUE(s.ok());
    const std::string user_token = test::add_user_token(s.home(), "tenant");
    ASSERT_TRUE(test::user_token_known(s.port(), user_token));
    const test::Headers auth{{"Authorization", "Bearer " + user_token}};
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

// A restore killed after each step of its swap (kill -9 through the seam)
// comes back after a restart as exactly the old store or exactly the
// snapshot, never a mix; the files moved aside survive an hour-old sweep
// until the recovery has run.
TEST(OpsE2E, RestoreCutOffAtEveryStepComesBackAsExactlyOneSide) {
    const std::string new_memories = memories_text(ids("n", 21));
    const std::string new_manifest =
        manifest("core", {"memories.json", "memories.journal.jsonl", "chunks.json"}, {});
    bool finished = false;
    int killed = 0;
    for (int step = 1; step <= 40 && !finished; ++step) {
        SCOPED_TRACE(step);
        OpsServer s({"QVZ_TEST_RESTORE_ABORT_AFTER=" + std::to_string(step)}, ids("o", 24));
        ASSERT_TRUE(s.ok());
        test::write_file(s.data() / "memories.journal.jsonl", "");
        test::write_file(s.data() / "chunks.json", "[\"old\"]");
        test::write_file(s.data() / "graph_edges.json", "[]");
        const auto old_view = restore_view(s.data());
        const fs::path snap = make_snapshot(s.backups(), "n.snapshot",
                                            {{"memories.json", new_memories},
                                             {"memories.journal.jsonl", ""},
                                             {"chunks.json", "[\"new\"]"},
                                             {"manifest.json", new_manifest}});
        const std::map<std::string, std::string> new_view = {
            {"memories.json", new_memories}, {"memories.journal.jsonl", ""}, {"chunks.json", "[\"new\"]"}};

        auto r = s.restore(snap.string());
        if (r.status == 200) {
            finished = true;
            EXPECT_EQ(restore_view(s.data()), new_view);
            break;
        }
        ASSERT_EQ(r.status, 0) << "killed mid-restore: " << r.body;
        ASSERT_EQ(s.wait_exit(), 128 + SIGKILL);
        ++killed;

        // An hour later the sweep of stale temporary entries runs first:
        // it must leave every working entry of the restore alone.
        const auto cut_off = restore_view(s.data());
        for (auto& e : fs::recursive_directory_iterator(s.data())) test::set_age(e.path(), std::chrono::hours(2));
        atomic_file::sweep_stale_tmp_files(s.data());
        EXPECT_EQ(restore_view(s.data()), cut_off);

        ASSERT_TRUE(s.start());
        const auto after = restore_view(s.data());
        const bool is_old = after == old_view;
        EXPECT_TRUE(is_old || after == new_view) << "a mix after step " << step;
        EXPECT_EQ(stats_total(s), is_old ? 24u : 21u);
        const size_t recovery_lines = s.log().find("[备份恢复] 上次恢复被中断") != std::string::npos;
        EXPECT_EQ(recovery_lines, cut_off.contains(".restore.pending") ? 1u : 0u) << s.log();
    }
    EXPECT_TRUE(finished) << "the restore never ran to its end";
    EXPECT_GE(killed, 8) << "every rename of the swap is a step";
}

namespace {

// A remember through `port`: the stored id when acknowledged, else nothing.
std::optional<std::string> remember_on(uint16_t port, const std::string& content) {
    json::Value b = json::Value::object();
    b.set("content", content);
    b.set("memory_type", "fact");
    auto r = http_request(port, "POST", "/v1/memories/remember", {}, json::to_string(b),
                          std::optional<std::string>("application/json"));
    if (r.status != 200) return std::nullopt;
    auto v = json::parse(r.body);
    const json::Value* id = v ? v->find("memory_id") : nullptr;
    if (!id || !id->is_string()) return std::nullopt;
    return id->get_string();
}

std::set<std::string> strict_ids(const fs::path& data) {
    auto loaded = persistence_json::load_memories_strict(data);
    EXPECT_TRUE(loaded.has_value()) << loaded.error();
    std::set<std::string> out;
    if (loaded)
        for (const auto& m : *loaded) out.insert(m.id);
    return out;
}

}  // namespace

// Two windows on one store, all background cycles on: window A's restore is
// killed after each step of its swap while window B goes on writing. B's
// writes right after the cut and after A's restart are kept whenever they
// were acknowledged, and the store under them is exactly the old one or
// exactly the snapshot.
TEST(OpsE2E, RestoreCutOffInOneWindowKeepsEveryWriteOfTheOther) {
    const std::vector<std::string> windows = {"--multi-window", "2"};
    const std::string new_memories = memories_text(ids("n", 21));
    // The journal is left out of the snapshot, so the swap moves it aside
    // (a removal step) and the restored store starts without one.
    const std::string new_manifest = manifest("core", {"memories.json", "chunks.json"}, {"memories.journal.jsonl"});
    std::set<std::string> old_ids, new_ids;
    for (auto& id : ids("o", 24)) old_ids.insert(id);
    for (auto& id : ids("n", 21)) new_ids.insert(id);
    bool finished = false;
    int killed = 0;
    uint64_t note_no = 0;
    for (int step = 1; step <= 40 && !finished; ++step) {
        SCOPED_TRACE(step);
        OpsServer a({"QVZ_TEST_RESTORE_ABORT_AFTER=" + std::to_string(step)}, ids("o", 24), windows);
        ASSERT_TRUE(a.ok());
        auto b = a.launch({}, windows);
        ASSERT_TRUE(b) << "second window did not start";
        test::write_file(a.data() / "chunks.json", "[\"old\"]");
        const fs::path snap = make_snapshot(a.backups(), "n.snapshot",
                                            {{"memories.json", new_memories},
                                             {"chunks.json", "[\"new\"]"},
                                             {"manifest.json", new_manifest}});
        std::set<std::string> acknowledged;
        size_t refused = 0;
        auto write_on = [&](uint16_t port, int n) {
            for (int i = 0; i < n; ++i) {
                auto id = remember_on(port, realistic_notes::note(65, ++note_no));
                if (id)
                    acknowledged.insert(*id);
                else
                    ++refused;
            }
        };
        // A write of B before the restore is the old store's: the restore
        // may replace it like any other.
        write_on(b->port, 1);
        acknowledged.clear();

        auto r = a.restore(snap.string());
        if (r.status == 200) {
            finished = true;
        } else {
            ASSERT_EQ(r.status, 0) << "killed mid-restore: " << r.body;
            ASSERT_EQ(a.wait_exit(), 128 + SIGKILL);
            ++killed;
        }
        write_on(b->port, 10);  // after the cut, A down
        if (!finished) {
            ASSERT_TRUE(a.start({}, windows));
        }
        write_on(b->port, 5);  // after A's recovery
        write_on(a.port(), 5);
        EXPECT_EQ(refused, 0u) << "with the guard free, a cut-off restore is finished or undone, not waited for";

        EXPECT_EQ(a.stop(), 0);
        EXPECT_EQ(b->stop(), 0);
        EXPECT_FALSE(fs::exists(a.data() / ".restore.pending"));
        const std::set<std::string> on_disk = strict_ids(a.data());
        for (const std::string& id : acknowledged) EXPECT_TRUE(on_disk.contains(id)) << "acknowledged and lost: " << id;
        // The store under the writes (a synthesis cycle may add memories of
        // its own beside them).
        std::set<std::string> base;
        for (const std::string& id : on_disk)
            if (old_ids.contains(id) || new_ids.contains(id)) base.insert(id);
        EXPECT_TRUE(base == old_ids || base == new_ids) << "a mix after step " << step << ": " << base.size();
        const std::string chunks = test::read_file(a.data() / "chunks.json");
        EXPECT_EQ(chunks, base == new_ids ? "[\"new\"]" : "[\"old\"]");
    }
    EXPECT_TRUE(finished) << "the restore never ran to its end";
    EXPECT_GE(killed, 5) << "every rename of the swap is a step";
}

// A restore cut off while another window holds the write guard: the next
// start waits until it can finish or undo the swap, and serves nothing of
// the half-swapped store meanwhile.
TEST(OpsE2E, AStartThatCannotRecoverARestoreYetWaitsInsteadOfServingAMix) {
    OpsServer a({"QVZ_TEST_RESTORE_ABORT_AFTER=3"}, ids("o", 24));
    ASSERT_TRUE(a.ok());
    test::write_file(a.data() / "memories.journal.jsonl", "");
    const fs::path snap = make_snapshot(
        a.backups(), "n.snapshot",
        {{"memories.json", memories_text(ids("n", 21))},
         {"memories.journal.jsonl", ""},
         {"manifest.json", manifest("full", {"memories.json", "memories.journal.jsonl"}, {})}});
    ASSERT_EQ(a.restore(snap.string()).status, 0);
    ASSERT_EQ(a.wait_exit(), 128 + SIGKILL);
    ASSERT_TRUE(fs::exists(a.data() / ".restore.pending"));

    // Another server process holds the guard: a process whose name marks it
    // as one of ours, alive for as long as the test needs.
    const pid_t holder = test::spawn_with("/bin/bash", {"-c", "exec -a quillstack-guard-holder sleep 60"}, {}, nullptr);
    ASSERT_GT(holder, 0);
    struct Reap {
        pid_t pid;
        ~Reap() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{holder};
    const fs::path guard_file = a.data() / ".memories.write.guard";
    test::write_file(guard_file, fmt::format("{}\n", holder));

    std::atomic<bool> released{false};
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::seconds(7));
        released = true;
        fs::remove(guard_file);
    });
    const bool started = a.start();
    release.join();
    ASSERT_TRUE(started);
    EXPECT_TRUE(released.load()) << "served before the cut-off restore was settled";
    EXPECT_FALSE(fs::exists(a.data() / ".restore.pending"));
    const uint64_t total = stats_total(a);
    EXPECT_TRUE(total == 24u || total == 21u) << total;
    EXPECT_NE(a.log().find("[备份恢复] 上次恢复被中断"), std::string::npos) << a.log();
}

// A crash during a compaction leaves its full-size staged snapshot: the next
// start removes it (and the atomic writer's temporary of it) at once, and
// leaves every other name alone.
TEST(OpsE2E, AStartRemovesTheTemporariesOfACutOffCompactionAtOnce) {
    OpsServer s;
    ASSERT_TRUE(s.ok());
    ASSERT_EQ(s.stop(), 0);
    const std::string uuid = "0b7e4c2a-9d1f-4e8b-a6c3-5f2d8e1a7b90";
    const std::string other = "5c1d9e7f-2a4b-4c6d-8e0f-1a3b5c7d9e2f";
    const std::vector<std::string> orphans = {"memories.json." + uuid + ".tmp",
                                              "memories.json." + uuid + ".tmp." + other + ".tmp"};
    const std::vector<std::string> kept = {"memories.json.backup.tmp", "notes." + uuid + ".tmp",
                                           "memories.json." + uuid + ".tmp.bak", "archive.json." + uuid + ".tmp"};
    for (const auto& n : orphans) test::write_file(s.data() / n, std::string(1 << 20, '['));
    for (const auto& n : kept) test::write_file(s.data() / n, "x");
    ASSERT_TRUE(s.start());
    for (const auto& n : orphans) EXPECT_FALSE(fs::exists(s.data() / n)) << n;
    for (const auto& n : kept) EXPECT_TRUE(fs::exists(s.data() / n)) << n;
    EXPECT_EQ(stats_total(s), 2u);
}

// Damaged snapshots: each is refused with 400 naming the file, and the data
// folder stays byte-identical.
TEST(OpsE2E, DamagedSnapshotsAreRefusedBeforeAnythingIsSwapped) {
    OpsServer s;
    ASSERT_TRUE(s.ok());
    test::write_file(s.data() / "memories.journal.jsonl", "{\"id\":\"m1\",\"deleted\":true}\n");
    const std::string mem = memories_text({"a", "b"});
    const std::string one_line = [] {
        std::string line = json::to_string(*json::parse(memories_text({"j"})));
        return line.substr(1, line.size() - 2) + "\n";
    }();
    auto with_journal = [&](const std::string& journal) {
        return std::map<std::string, std::string>{
            {"memories.json", mem},
            {"memories.journal.jsonl", journal},
            {"manifest.json", manifest("full", {"memories.json", "memories.journal.jsonl"}, {})}};
    };
    auto only_memories = [&](const std::string& memories) {
        return std::map<std::string, std::string>{{"memories.json", memories},
                                                  {"manifest.json", manifest("full", {"memories.json"}, {})}};
    };
    std::string without_type = mem;
    without_type.erase(without_type.find("\"memory_type\""), std::string("\"memory_type\": \"fact\",").size());
    std::string without_id = mem;
    without_id.erase(without_id.find("\"id\""), std::string("\"id\": \"a\",").size());
    const std::string cut_in_char = one_line.substr(0, one_line.find("内容") + 1);  // inside 内

    // A real backup carries sizes and hashes: a copy that grew or shrank
    // since is refused by them.
    const fs::path real = str(s.backup(), "backup_path");
    auto copy_of_real = [&](const std::string& name, const std::function<void(const fs::path&)>& damage) {
        const fs::path dir = s.backups() / name;
        fs::copy(real, dir, fs::copy_options::recursive);
        damage(dir);
        return dir;
    };
    const fs::path grown = copy_of_real("grown.snapshot", [](const fs::path& d) {
        test::write_file(d / "memories.json", test::read_file(d / "memories.json") + " ");
    });
    const fs::path shrunk = copy_of_real("shrunk.snapshot", [](const fs::path& d) {
        const std::string t = test::read_file(d / "memories.journal.jsonl");
        test::write_file(d / "memories.journal.jsonl", t.substr(0, t.size() - 1));
    });
    const fs::path flipped = copy_of_real("flipped.snapshot", [](const fs::path& d) {
        std::string t = test::read_file(d / "memories.json");
        t[t.find("内容")] = ' ';  // same size, other bytes
        test::write_file(d / "memories.json", t);
    });
    // The listing offers only snapshots whose files are still the copies
    // their manifest describes.
    {
        auto listed = s.get("/v1/backups");
        ASSERT_EQ(listed.status, 200) << listed.body;
        std::set<std::string> names;
        const json::Value list = body_of(listed);
        for (const json::Value& e : list.find("backups")->get_array()) names.insert(str(e, "filename"));
        EXPECT_TRUE(names.contains(real.filename().string())) << listed.body;
        for (const char* damaged : {"grown.snapshot", "shrunk.snapshot", "flipped.snapshot"})
            EXPECT_FALSE(names.contains(damaged)) << damaged;
    }
    auto with_file = [&](const std::string& name, const std::string& bytes) {
        return std::map<std::string, std::string>{
            {"memories.json", mem}, {name, bytes}, {"manifest.json", manifest("full", {"memories.json", name}, {})}};
    };
    auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    const std::string garbage(70000, '\xff');
    const fs::path manifest_less = make_snapshot(s.backups(), "legacy.snapshot", {{"memories.json", mem}});
    const fs::path being_pruned = make_snapshot(s.backups(), ".9.pruned.tmp", only_memories(mem));

    struct Case {
        std::string name;
        fs::path dir;
        std::string error_prefix;
    };
    const std::vector<Case> cases = {
        {"empty memories.json", make_snapshot(s.backups(), "e.snapshot", only_memories("")),
         "快照文件校验失败: memories.json: 文件为空"},
        {"journal cut mid-line", make_snapshot(s.backups(), "j.snapshot", with_journal(one_line + one_line.substr(0, 40))),
         "快照文件校验失败: memories.journal.jsonl: 第 2 行无法读取"},
        {"cut inside a multi-byte character", make_snapshot(s.backups(), "c.snapshot", with_journal(cut_in_char)),
         "快照文件校验失败: memories.journal.jsonl: 第 1 行无法读取"},
        {"record without memory_type", make_snapshot(s.backups(), "t.snapshot", only_memories(without_type)),
         "快照文件校验失败: memories.json: missing field `memory_type`"},
        {"record without id", make_snapshot(s.backups(), "i.snapshot", only_memories(without_id)),
         "快照文件校验失败: memories.json: missing field `id`"},
        {"foreign JSON", make_snapshot(s.backups(), "f.snapshot", only_memories("{\"hello\":\"world\"}")),
         "快照文件校验失败: memories.json: "},
        {"file larger than the manifest says", grown, "快照文件校验失败: memories.json: 大小 "},
        {"file smaller than the manifest says", shrunk, "快照文件校验失败: memories.journal.jsonl: 大小 "},
        {"no manifest", manifest_less, "快照缺少清单 manifest.json，可能不完整，拒绝恢复: "},
        {"a snapshot being pruned", being_pruned, "快照尚未完成或正在删除，拒绝恢复: "},
        {"same size, other bytes", flipped, "快照文件校验失败: memories.json: SHA-256 与清单记录不符"},
        {"audit lines that are JSON but no events",
         make_snapshot(s.backups(), "a.snapshot", with_file("audit.jsonl", "{\"id\":\"audit_1\"}\n")),
         "快照文件校验失败: audit.jsonl: 第 1 行不是有效记录"},
        {"a garbage seal", make_snapshot(s.backups(), "s.snapshot", with_file("audit.jsonl.seal", "not a seal\n")),
         "快照文件校验失败: audit.jsonl.seal: 封印不是审计链哈希"},
        {"vectors with the right magic and a garbage body",
         make_snapshot(s.backups(), "v.snapshot", with_file("semantic_vectors.bin", "QVZSEM01" + garbage)),
         "快照文件校验失败: semantic_vectors.bin: "},
        {"a vector journal with the right header and a garbage body",
         make_snapshot(s.backups(), "vj.snapshot",
                       with_file("semantic_vectors.journal.bin", "QVZSEMJ1" + u32(1) + u32(4) + garbage)),
         "快照文件校验失败: semantic_vectors.journal.bin: "},
        {"a damaged state file",
         make_snapshot(s.backups(), "l.snapshot",
                       {{"memories.json", mem},
                        {"lifecycle.json", "{\"version\":1,\"entries\":"},
                        {"manifest.json", manifest("full", {"memories.json", "lifecycle.json"}, {})}}),
         "快照文件校验失败: lifecycle.json: "},
    };
    const auto before = tree(s.data());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = s.restore(c.dir.string());
        ASSERT_EQ(r.status, 400) << r.body;
        json::Value v = body_of(r);
        EXPECT_TRUE(str(v, "error").starts_with(c.error_prefix)) << str(v, "error");
        EXPECT_EQ(v.find("success")->get_bool(), false);
        EXPECT_EQ(tree(s.data()), before);
    }
    // The untouched real backup still restores.
    auto r = s.restore(real.string());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(num(body_of(r), "restored_memories"), 1u);
}

// After a restore the graph, feedback and working state come from the
// restored files: an external edge and a feedback write add to them and
// bring nothing of the replaced store back.
TEST(OpsE2E, AfterARestoreWritersBuildOnTheRestoredFiles) {
    OpsServer s({}, {"o1", "o2"});
    ASSERT_TRUE(s.ok());
    ASSERT_EQ(s.post("/v1/memories/external-edge", R"({"from_id":"o1","to_id":"o2","rel_type":"cause"})").status, 200);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(s.post("/v1/feedback", R"({"type":"positive","memory_id":"o1"})").status, 200);

    const std::string restored_feedback =
        R"({"id":"feedback_000001","feedback_type":"Positive","target_type":"RetrievalResult","memory_id":"n1","query":null,"note":null,"timestamp_ms":1,"processed":false})"
        "\n";
    const fs::path snap = make_snapshot(
        s.backups(), "n.snapshot",
        {{"memories.json", memories_text({"n1", "n2"})},
         {"graph_edges.json", "[]"},
         {"graph_edges.journal.jsonl", ""},
         {"feedback.jsonl", restored_feedback},
         {"manifest.json",
          manifest("full", {"memories.json", "feedback.jsonl", "graph_edges.json", "graph_edges.journal.jsonl"}, {})}});
    auto r = s.restore(snap.string());
    ASSERT_EQ(r.status, 200) << r.body;

    r = s.post("/v1/memories/external-edge", R"({"from_id":"n1","to_id":"n2","rel_type":"cause"})");
    ASSERT_EQ(r.status, 200) << r.body;
    r = s.post("/v1/feedback", R"({"type":"positive","memory_id":"n1"})");
    ASSERT_EQ(r.status, 200) << r.body;
    json::Value fb = body_of(r);
    EXPECT_EQ(str(fb, "feedback_id"), "feedback_000002") << r.body;
    EXPECT_EQ(num(*fb.find("stats"), "total_feedback"), 2u) << r.body;

    const std::string graph = test::read_file_if_exists(s.data() / "graph_edges.json").value_or("") +
                              test::read_file_if_exists(s.data() / "graph_edges.journal.jsonl").value_or("");
    EXPECT_FALSE(graph.contains("\"o1\"")) << graph;
    EXPECT_TRUE(graph.contains("\"n1\"")) << graph;
    const std::string feedback = test::read_file(s.data() / "feedback.jsonl");
    EXPECT_TRUE(feedback.starts_with(restored_feedback)) << feedback;
    EXPECT_FALSE(feedback.contains("\"o1\"")) << feedback;
    EXPECT_TRUE(feedback.contains("feedback_000002")) << feedback;

    // A clean stop writes the state it holds: still nothing of before.
    EXPECT_EQ(s.stop(), 0);
    const std::string state = test::read_file_if_exists(s.data() / "memory_state.json").value_or("");
    EXPECT_FALSE(state.contains("\"o1\"")) << state;
    EXPECT_FALSE(test::read_file_if_exists(s.data() / "graph_edges.json").value_or("").contains("\"o1\""));
}

// Pruning killed between its steps never leaves a listed or restorable
// partial snapshot.
TEST(OpsE2E, PruningCutOffLeavesNoPartialSnapshotBehind) {
    for (int step = 1; step <= 3; ++step) {
        SCOPED_TRACE(step);
        OpsServer s({"QVZ_TEST_PRUNE_ABORT_AFTER=" + std::to_string(step)});
        ASSERT_TRUE(s.ok());
        fs::create_directories(s.backups());
        // Five older snapshots of this store: the next backup prunes two.
        for (int i = 0; i < 5; ++i) {
            backup::SnapshotManifest m;
            m.files = {"memories.json"};
            m.source_data_dir = s.data().string();
            const fs::path d = make_snapshot(s.backups(), fmt::format("memories_old{}.snapshot", i),
                                             {{"memories.json", memories_text({"x"})}, {"manifest.json", backup::manifest_to_json(m)}});
            test::set_age(d, std::chrono::hours(10 - i));
        }
        // An old-style half-deleted snapshot: its manifest went first.
        make_snapshot(s.backups(), "memories_half.snapshot", {{"memories.json", memories_text({"h"})}});
        auto r = s.post("/v1/backup", {}, false);
        EXPECT_EQ(r.status, 0) << r.body;
        ASSERT_EQ(s.wait_exit(), 128 + SIGKILL);
        ASSERT_TRUE(s.start());
        r = s.get("/v1/backups");
        ASSERT_EQ(r.status, 200);
        const json::Value listed = body_of(r);
        for (const json::Value& e : listed.find("backups")->get_array()) {
            SCOPED_TRACE(str(e, "filename"));
            EXPECT_NE(str(e, "filename"), "memories_half.snapshot");
            const fs::path dir = str(e, "path");
            ASSERT_TRUE(fs::exists(dir / "manifest.json"));
            ASSERT_TRUE(fs::exists(dir / "memories.json"));
        }
        EXPECT_EQ(s.restore((s.backups() / "memories_half.snapshot").string()).status, 400);
        for (auto& e : fs::directory_iterator(s.backups())) {
            const std::string name = e.path().filename().string();
            if (!name.ends_with(".tmp")) continue;
            EXPECT_EQ(s.restore(e.path().string()).status, 400) << name;
        }
    }
}

}  // namespace ops_e2e_test
