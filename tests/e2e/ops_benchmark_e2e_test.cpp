// The benchmark suite and the update check through the real binary: the
// one-shot JSON report, the report endpoint with its single run and cache,
// the suite's temporary folders, and the version check's outbound request.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "server_process.hpp"
#include "stub_http_server.hpp"
#include "test_support.hpp"

using namespace qvz;
namespace fs = std::filesystem;

namespace {

// Looks only at direct entries of `tmp`, not below them. The iterator throws when the folder is
// missing, so both tests create it before the binary starts.
size_t suite_folders(const fs::path& tmp) {
    size_t n = 0;
    for (auto& e : fs::directory_iterator(tmp))
        if (e.path().filename().string().starts_with("qvz-bench-")) ++n;
    return n;
}

// The search resumes one byte after the last hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Runs the binary with exactly `env`, standard output and error in files.
pid_t spawn_with_output(const std::vector<std::string>& args, const std::vector<std::string>& env,
                        const fs::path& out, const fs::path& err) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The actions run in the child in the order they were added, so the test's own descriptors
    // stay as they are. Reading standard input gives end of file at once instead of waiting on the
    // terminal.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // Standard output gets a file of its own because the caller parses the whole file as one JSON
    // document; a log line mixed in would break that.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const pid_t pid = test::spawn_with(qvz::test::server_bin(), args, env, &fa);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

}  // namespace

TEST(OpsBenchmarkE2E, JsonReportListsTheElevenCasesInOrderAndLeavesNoFolder) {
    test::TempDir home;
    const fs::path tmp = home.path() / "tmp";
    fs::create_directories(tmp);
    std::vector<std::string> env = test::private_server_env(home.path());
    // A temporary folder private to this test, so the count at the end sees nothing left by other
    // runs on the machine.
    env.push_back("TMPDIR=" + tmp.string());
    const fs::path out = home.path() / "out.json";
    const fs::path err = home.path() / "err.log";
    pid_t pid = spawn_with_output({"--benchmark-json"}, env, out, err);
    ASSERT_GT(pid, 0);
    // The report is read only after the process has ended, when its output is complete.
    const int code = test::wait_exit(pid);
    // A fresh build passes every case: the suite judges the store, not its
    // own seed.
    EXPECT_EQ(code, 0) << test::read_file(out);
    auto doc = json::parse(test::read_file(out));
    ASSERT_TRUE(doc) << test::read_file(out);
    const std::vector<std::string> want = {
        "benchmark_retrieval_latency_scalability", "benchmark_retrieval_recall_precision",
        "benchmark_session_recall_accuracy",       "benchmark_memory_decay_effectiveness",
        "benchmark_synthesis_trigger_and_quality", "benchmark_yin_yang_balance_stability",
        "benchmark_anti_pollution_capability",     "benchmark_data_localization",
        "benchmark_audit_tamper_proof",            "benchmark_privacy_level_isolation",
        "benchmark_complexity_red_line_self_check"};
    std::vector<std::string> names;
    for (const auto& r : doc->find("results")->get_array()) names.push_back(r.find("name")->get_string());
    // Comparing whole vectors catches a missing, extra, repeated or reordered case in one check.
    EXPECT_EQ(names, want);
    // A count that is not an unsigned number becomes 99, so the next check then expects exit code
    // 1 and an unreadable summary cannot pass as zero failures.
    const uint64_t failed = doc->find("summary")->find("failed")->as_u64().value_or(99);
    EXPECT_EQ(code, failed == 0 ? 0 : 1);
    EXPECT_EQ(doc->find("radar_chart")->size(), 11u);
    EXPECT_EQ(suite_folders(tmp), 0u);
}

TEST(OpsBenchmarkE2E, ReportEndpointRunsOneSuiteAndServesItsCache) {
    test::TempDir home;
    const fs::path tmp = home.path() / "tmp";
    fs::create_directories(tmp);
    // Answers the same release to any request. It is declared before the server and therefore
    // destroyed after it, so the update address stays served for the server's whole life.
    test::StubHttpServer releases([](const test::StubHttpServer::Seen&) {
        test::StubHttpServer::Reply r;
        r.body = R"({"tag_name":"v0.12.0","html_url":"https://example.test/v0.12.0"})";
        return r;
    });
    std::vector<std::string> env = test::private_server_env(home.path());
    env.push_back("TMPDIR=" + tmp.string());
    env.push_back("QVZ_UPDATE_CHECK_URL=" + releases.base() + "/releases/latest");
    fs::create_directories(home.path() / "src");
    auto server = test::start_http_server({.args = {"--src-dir", (home.path() / "src").string()},
                                           .env = env,
                                           .cwd = home.path(),
                                           .log = home.path() / "server.log"});
    ASSERT_TRUE(server);

    auto check = test::http_request(server->port, "GET", "/v1/version/check");
    ASSERT_EQ(check.status, 200);
    auto v = json::parse(check.body);
    ASSERT_TRUE(v);
    // The tag's leading "v" is dropped: "v0.12.0" is reported as "0.12.0".
    EXPECT_EQ(v->find("latest_version")->get_string(), "0.12.0");
    EXPECT_TRUE(v->find("update_available")->get_bool());
    // One check makes exactly one outbound request, and start-up has made none. This must stop the
    // test on failure, since the next line indexes the first request.
    ASSERT_EQ(releases.requests().size(), 1u);
    EXPECT_EQ(releases.requests()[0].headers.at("user-agent"), "kestrix-recall-version-check");

    // Two requests while no report exists: one suite run serves both.
    std::string first, second;
    // The thread writes only `first` and this one only `second`; the join comes before either is
    // read, so no lock is needed.
    std::thread other([&] { first = test::http_request(server->port, "GET", "/v1/benchmarks/report").body; });
    second = test::http_request(server->port, "GET", "/v1/benchmarks/report").body;
    other.join();
    auto a = json::parse(first), b = json::parse(second);
    ASSERT_TRUE(a && b) << first << second;
    ASSERT_TRUE(a->find("generated_at")) << first;
    // Equal timestamps show that both callers received the same report; the banner count at the
    // end confirms that no second suite ran.
    EXPECT_EQ(a->find("generated_at")->get_string(), b->find("generated_at")->get_string());
    // Sent after the report exists, so this one exercises the cache rather than the shared run.
    auto third = json::parse(test::http_request(server->port, "GET", "/v1/benchmarks/report").body);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->find("generated_at")->get_string(), a->find("generated_at")->get_string());
    const auto& layers = a->find("layers")->get_array();
    ASSERT_EQ(layers.size(), 3u);
    // Checks the total over the three layers and leaves open how the eleven cases are divided
    // among them.
    EXPECT_EQ(layers[0].find("tests")->size() + layers[1].find("tests")->size() + layers[2].find("tests")->size(), 11u);
    // The server is still running here, so the folders must go when the suite finishes, not when
    // the process exits.
    EXPECT_EQ(suite_folders(tmp), 0u);
    // Every case store prints the privacy banner once: the server's own
    // store and exactly one suite of eleven.
    EXPECT_EQ(count_of(server->output(), "道枢映射"), 12u);
}
