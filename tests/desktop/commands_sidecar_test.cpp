// The commands that talk to servers, end to end: a stub of the memory server
// on 127.0.0.1 (a server found already running), and the real qvz-sidecar
// started by the desktop.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "command_session.hpp"
#include "server_process.hpp"
#include "stub_http_server.hpp"

namespace qvz::test::command_e2e::sidecar {
namespace {

namespace fs = std::filesystem;
using Reply = StubHttpServer::Reply;

// This reads to the end of the stream and does not ask for the size first, which matters for the
// /proc files below because they report a size of 0. A file that is missing gives an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A stand-in for a running memory server: answers /health as ours and
// records what the desktop pushes.
class FakeSidecar {
public:
    // The handler reads strings that a test may change while the stub is answering, so it takes
    // the lock for them and builds the reply before letting go. An unknown path gets 404.
    FakeSidecar()
        : stub_([this](const StubHttpServer::Seen& s) {
              if (s.target == "/health") {
                  std::lock_guard l(mu_);
                  // The uptime of 5 and the folder come back in the status text. An empty src_dir
                  // shows there as "project: unknown".
                  return Reply{200, "OK",
                               R"({"service":"kestrix-recall","status":"running","uptime_seconds":5,"src_dir":")" +
                                   src_dir_ + "\"}"};
              }
              if (s.target == "/v1/trust/data-location") {
                  std::lock_guard l(mu_);
                  return Reply{200, "OK", data_location_};
              }
              if (s.target == "/api/config/llm") return Reply{200, "OK", R"({"success":true,"message":"ok"})"};
              return Reply{404, "Not Found", ""};
          }) {}
    uint16_t port() const { return stub_.port(); }
    // The bodies are picked by path and kept in the order they arrived, so a test can compare the
    // whole sequence of pushes. Health checks are left out.
    std::vector<std::string> pushes() const {
        std::vector<std::string> out;
        for (const auto& r : stub_.requests())
            if (r.target == "/api/config/llm") out.push_back(r.body);
        return out;
    }
    void set_src_dir(std::string dir) {
        std::lock_guard l(mu_);
        src_dir_ = std::move(dir);
    }
    void set_data_location(std::string body) {
        std::lock_guard l(mu_);
        data_location_ = std::move(body);
    }

private:
    std::mutex mu_;
    std::string data_location_ = "{}";
    std::string src_dir_;
    // The stub is the last member: it is built after the lock and the strings its handler uses,
    // and destroyed before them. Moved higher up, a request could reach members that don't exist
    // yet or are already gone.
    StubHttpServer stub_;
};


TEST(DesktopSidecarCommands, RunningServerIsReusedAndGetsTheLlmSetting) {
    FakeSidecar fake;
    CommandSession d;
    const std::string port = std::to_string(fake.port());
    EXPECT_EQ(d.text("get_sidecar_status"), "[]");
    EXPECT_EQ(d.text("save_llm_config", R"({"llmApi":"openai||sk-before||m0||https://a.example/v1"})"),
              R"({"configured":true,"llm_type":"openai","model":"m0","api_key_status":"configured"})");
    EXPECT_TRUE(fake.pushes().empty()) << "no server known yet: nothing pushed";

    // The port already has a server that answers as ours, so no new one is started and the same
    // port comes back.
    EXPECT_EQ(d.text("start_sidecar", R"({"port":)" + port + "}"), port);
    // The pid is null because this process was not started by the desktop. The rest of the text is
    // taken from the stub's health reply.
    EXPECT_EQ(d.text("get_sidecar_status"),
              R"x([{"running":true,"state":"Running (external, project: unknown, uptime: 5s)","port":)x" + port +
                  R"(,"pid":null}])");
    EXPECT_EQ(d.text("list_sidecar_projects"), "[]") << "a reused server is not in the process table";

    // The key is sent with spaces and a tab around it. The push below contains plain "sk-live", so
    // it was trimmed on the way.
    EXPECT_EQ(d.text("save_llm_config", R"({"llmApi":"openai||  sk-live\t ||gpt-x||https://api.example.com/v1"})"),
              R"({"configured":true,"llm_type":"openai","model":"gpt-x","api_key_status":"configured"})");
    EXPECT_EQ(d.text("clear_llm_config"),
              R"({"configured":false,"llm_type":"none","model":null,"api_key_status":"not_configured"})");
    // The full list is compared: one push for the save and one with an empty llm_api for the
    // clear. The earlier "sk-before" must not appear, since saving it happened before a server was
    // known and it is not sent later.
    EXPECT_EQ(fake.pushes(), (std::vector<std::string>{
                                 R"({"llm_api":"openai||sk-live||gpt-x||https://api.example.com/v1"})",
                                 R"({"llm_api":""})"}));
    // The raw text is searched, so the key would be found under whatever name it was stored.
    const std::string wizard = slurp(d.wizard_file());
    EXPECT_EQ(wizard.find("sk-live"), std::string::npos) << "the key is stored encrypted";
    EXPECT_EQ(*json::parse(wizard)->find("llm_type"), json::Value("none"));

    // verify_setup counts only servers the desktop started.
    auto report = d.call("verify_setup");
    EXPECT_EQ(*report.find("ok")->find("sidecar_message"), json::Value("后台服务未启动，请点击「启动服务」按钮"));
}

TEST(DesktopSidecarCommands, DataFolderIsTrustedOnlyWhenAbsoluteAndExisting) {
    FakeSidecar fake;
    CommandSession d;
    // The start makes the stub the known server, which open_data_dir then asks for its folder.
    // Without it the three cases below would all fall back.
    ASSERT_EQ(d.text("start_sidecar", R"({"port":)" + std::to_string(fake.port()) + "}"), std::to_string(fake.port()));
    const fs::path root = d.home() / ".kestrix-recall";
    // A relative path is turned down, and so is an absolute one that doesn't exist. Both calls
    // open the desktop's own folder instead.
    fake.set_data_location(R"({"data_directory":"relative/data"})");
    EXPECT_EQ(d.text("open_data_dir"), "\"" + root.string() + "\"");
    fake.set_data_location(R"({"data_directory":")" + (d.folder() / "nowhere").string() + "\"}");
    EXPECT_EQ(d.text("open_data_dir"), "\"" + root.string() + "\"");
    EXPECT_FALSE(fs::exists(d.folder() / "nowhere")) << "nothing but our own folder is created";
    const fs::path data = d.folder() / "data dir";
    fs::create_directories(data);
    // This folder is absolute and exists, so it is used. Its name contains a space to check the
    // address built from it.
    fake.set_data_location(R"({"data_directory":")" + data.string() + "\"}");
    EXPECT_EQ(d.text("open_data_dir"), "\"" + data.string() + "\"");
    // The opener runs detached, so its three calls may land in any order.
    std::vector<std::string> lines;
    // The argument is the number of calls to wait for: two fallbacks and one real folder.
    std::istringstream in(d.opened(3));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    std::sort(lines.begin(), lines.end());
    // The fallback folder is listed twice, once for each refused path. The space in "data dir"
    // must be written as %20 in the address.
    std::vector<std::string> expected = {"file://" + root.string(), "file://" + root.string(),
                                         "file://" + (d.folder() / "data%20dir").string()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
}

TEST(DesktopSidecarCommands, ProjectStartReusesOnlyTheSameProjectsServer) {
    FakeSidecar fake;
    CommandSession d;
    const fs::path proj = d.folder() / "proj";
    const fs::path elsewhere = d.folder() / "elsewhere";
    fs::create_directories(proj);
    fs::create_directories(elsewhere);
    // The server reports ".../Proj/" while the request below says ".../proj". They differ in a
    // capital and the final slash and must still count as the same project.
    fake.set_src_dir((d.folder() / "Proj").string() + "/");
    const std::string port = std::to_string(fake.port());
    EXPECT_EQ(d.text("start_sidecar_for_project",
                     R"({"projectKey":"p","srcDir":")" + proj.string() + R"(","port":)" + port + "}"),
              port)
        << "paths compared without case and trailing slash";
    EXPECT_EQ(d.text("list_sidecar_projects"), "[]");
    // Another project's start never reuses that server: it is refused. The
    // refusal check before a start waits only 200 ms for a server on the
    // port; on a starved machine it can miss the fake, and then the start
    // goes on with a server of the project's own on the next free port.
    const std::string other = d.text("start_sidecar_for_project", R"({"projectKey":"q","srcDir":")" + elsewhere.string() + R"(","port":)" + port + "}");
    if (other.starts_with("err: ")) {
        // The message names the port and says that the program there is not this project's server.
        EXPECT_EQ(other, "err: 端口 " + port + " 已被其他程序占用（非当前项目的 QVZ 服务），请释放该端口后重试。");
    } else {
        // If the check missed the stub, the start may go on, but it must use a different port and
        // appear in the process table under its own key.
        EXPECT_NE(other, port);
        EXPECT_NE(d.text("list_sidecar_projects").find("\"q\""), std::string::npos);
    }
}

TEST(DesktopSidecarCommands, ForgottenServerIsClearedByStatus) {
    CommandSession d;
    uint16_t port;
    {
        // The stub lives just inside this block. When the block ends its port goes silent, while
        // the desktop still remembers the server.
        FakeSidecar fake;
        port = fake.port();
        ASSERT_EQ(d.text("start_sidecar", R"({"port":)" + std::to_string(port) + "}"), std::to_string(port));
    }
    // Asking for the status finds that the server no longer answers and forgets it. The next line
    // proves it, as the stored port is null again.
    EXPECT_EQ(d.text("get_sidecar_status"), "[]");
    EXPECT_EQ(*d.call("get_wizard_state").find("ok")->find("sidecar_port"), json::Value());
}

TEST(DesktopSidecarCommands, RateLimitOfSaveButNotOfClear) {
    CommandSession d;
    // Each burst is sent at once; the bucket refills one call every 10 ms
    // meanwhile, so a starved machine can stretch a burst until nothing is
    // refused: bursts go on until one is.
    int limited = 0;
    for (int burst = 0; burst < 20 && limited == 0; ++burst) {
        std::vector<int> ids;
        // All 40 calls go out before an answer is read. The bucket holds 20 and regains one every
        // 10 ms, so all of them pass just when the burst stretches over about 200 ms.
        for (int i = 0; i < 40; ++i)
            ids.push_back(d.send("save_llm_config", R"({"llmApi":"ollama||m||http://127.0.0.1:1"})"));
        int ok = 0;
        for (int id : ids) {
            const std::string t = CommandSession::answer_text(d.answer(id));
            if (t == "err: 操作过于频繁，请稍后重试。")
                ++limited;
            else if (t.starts_with("{\"configured\":true"))
                ++ok;
        }
        // Each call must end as a normal success or as a refusal. A lost answer or another error
        // makes the sum fall short of 40.
        EXPECT_EQ(ok + limited, 40);
        // The first burst meets a full bucket, so at least 20 must pass. Later bursts may start
        // with a bucket that is partly used, so the same minimum can't be asked of them.
        if (burst == 0) {
            EXPECT_GE(ok, 20);
        }
    }
    EXPECT_GE(limited, 1);
    // The clear comes after the refused saves and still gets its normal answer.
    EXPECT_EQ(d.text("clear_llm_config"),
              R"({"configured":false,"llm_type":"none","model":null,"api_key_status":"not_configured"})");
}

TEST(DesktopSidecarCommands, ConnectionTestCommand) {
    // The stub gives the same model list for every request, so the test doesn't depend on the path
    // that the command asks for.
    StubHttpServer ollama([](const StubHttpServer::Seen&) { return Reply{200, "OK", R"({"models":[{"name":"a"}]})"}; });
    CommandSession d;
    EXPECT_EQ(d.text("test_llm_connection",
                     R"({"provider":"ollama","apiKey":"","baseUrl":")" + ollama.base() + R"(","model":null})"),
              R"({"success":true,"message":"Ollama 连接成功！已安装 1 个模型","models":["a"]})");
    // The model is left out here and the error is about the provider, which shows that model is
    // optional and that the arguments had already been accepted.
    EXPECT_EQ(d.text("test_llm_connection", R"({"provider":"x","apiKey":"","baseUrl":""})"), "err: 不支持的 LLM 提供商");
}

TEST(DesktopSidecarCommands, SecondStartIsBusyAndCancelStopsTheFirst) {
    CommandSession d;
    const fs::path project = d.folder() / "proj";
    fs::create_directories(project);
    // send returns an id without waiting for the answer, so the following commands can run while
    // this start is still going on. Its answer is fetched by that id further down.
    const int first = d.send("start_sidecar", R"({"srcDir":")" + project.string() + R"(","port":)" +
                                                  std::to_string(pick_free_port()) + "}");
    // The first start is under way once it reports progress.
    EXPECT_TRUE(d.wait_other([](const json::Value& l) {
        const json::Value* e = l.find("event");
        return e && *e == json::Value("sidecar-start-progress");
    }));
    // A start and a project switch exclude each other, so both are refused with the same text. The
    // refusal comes at once and does not wait for the first start.
    EXPECT_EQ(d.text("start_sidecar", "{}"),
              "err: 操作失败：已有 sidecar 启动或项目切换正在进行，请稍后重试。如果问题持续，请重启应用或联系技术支持。");
    EXPECT_EQ(d.text("switch_project", R"({"projectDir":")" + project.string() + "\"}"),
              "err: 操作失败：已有 sidecar 启动或项目切换正在进行，请稍后重试。如果问题持续，请重启应用或联系技术支持。");
    EXPECT_EQ(d.text("get_proxy_configuration"), R"({"proxy_url":"","proxy_type":""})") << "answers during a start";
    // The cancel has an answer of its own, and the cancelled start still has to give its answer
    // too. The empty project list then shows that no server was left behind.
    EXPECT_EQ(d.text("cancel_start_sidecar"), "null");
    EXPECT_EQ(CommandSession::answer_text(d.answer(first)), "err: 启动已取消。");
    EXPECT_EQ(d.text("list_sidecar_projects"), "[]");
}

// The real server: the switch starts it for the project on port 3099 (or the
// next free one), with the LLM setting in its environment, and stop ends it.
TEST(DesktopSidecarCommands, SwitchProjectStartsTheRealServer) {
    CommandSession d({}, {}, true);
    const fs::path project = d.folder() / "project";
    fs::create_directories(project);
    // The setting is saved before the switch because the server gets it through its environment,
    // which is fixed when the process starts.
    ASSERT_EQ(d.text("save_llm_config", R"({"llmApi":"ollama||llama3||http://127.0.0.1:11434"})"),
              R"({"configured":true,"llm_type":"ollama","model":"llama3","api_key_status":"not_configured"})");
    auto answer = d.call("switch_project", R"({"projectDir":")" + project.string() + "\"}");
    const json::Value* ok = answer.find("ok");
    // The real port may be in use on the test machine, which is no fault of the program, so that
    // one error skips the test. Every other error fails it.
    if (!ok) {
        const std::string err = CommandSession::answer_text(answer);
        if (err.find("已被其他程序占用") != std::string::npos) GTEST_SKIP() << "port 3099 is taken: " << err;
        FAIL() << err;
    }
    // The port is read from the answer, as it may be another than 3099, and it is used to build
    // the expected text below.
    const uint64_t port = *ok->find("port")->as_u64();
    EXPECT_EQ(json::to_string(*ok), R"({"success":true,"message":"已切换到项目 )" + project.string() +
                                        "，sidecar 已重启 (port=" + std::to_string(port) + ")\",\"port\":" +
                                        std::to_string(port) + R"(,"project_dir":")" + project.string() + "\"}");
    auto listed = d.call("list_sidecar_projects");
    // The size is asserted first, because the next line takes element 0.
    ASSERT_EQ(listed.find("ok")->size(), 1u);
    const json::Value& entry = listed.find("ok")->get_array()[0];
    EXPECT_EQ(*entry.find("project_dir"), json::Value(project.string()));
    EXPECT_EQ(*entry.find("state"), json::Value("Running"));
    const uint64_t pid = *entry.find("pid")->as_u64();
    // This file shows the environment the process was started with. The saved text has the order
    // type, model, address, while the server's variable must have type, address, model.
    const std::string environ_text = slurp("/proc/" + std::to_string(pid) + "/environ");
    EXPECT_NE(environ_text.find("QVZ_LLM_API=ollama||http://127.0.0.1:11434||llama3"), std::string::npos);
    const std::string cmdline = slurp("/proc/" + std::to_string(pid) + "/cmdline");
    // Arguments in this file are separated by zero bytes. Searching for the flag and the folder
    // with a zero byte after each proves that they are two arguments and that the path was not cut
    // or joined to something else.
    EXPECT_NE(cmdline.find(std::string("--src-dir") + '\0' + project.string() + '\0'), std::string::npos)
        << "the folder is one argument of its own";
    auto state = d.call("get_wizard_state");
    EXPECT_EQ(*state.find("ok")->find("sidecar_running"), json::Value(true));
    EXPECT_EQ(*state.find("ok")->find("sidecar_port"), json::Value(port));
    EXPECT_EQ(*state.find("ok")->find("project_dir"), json::Value(project.string()));
    // Progress events come apart from the answers. The one with the stage "ready" must be among
    // them, so the payload is looked at after the event's name has matched.
    EXPECT_TRUE(d.wait_other(
        [](const json::Value& l) {
            const json::Value* e = l.find("event");
            return e && *e == json::Value("sidecar-start-progress") &&
                   *l.find("payload")->find("stage") == json::Value("ready");
        }));

    EXPECT_EQ(d.text("stop_sidecar"), "null");
    EXPECT_EQ(d.text("list_sidecar_projects"), "[]");
    // Reaped: the process entry goes away (a moment after the stop answers;
    // the pid may meanwhile belong to another process).
    const bool gone = eventually([&] {
        const std::string proc = "/proc/" + std::to_string(pid);
        const std::string stat = slurp(proc + "/stat");
        // The state letter follows the process name, which stands in brackets and may contain
        // brackets itself, so the last ") " is the one to look for. Z means ended but not yet
        // collected by its parent.
        const size_t paren = stat.rfind(") ");
        const bool zombie = paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
        // Success means that the entry is gone, or that the pid now belongs to a process without
        // our folder in its command line. The zombie check is needed because a zombie's command
        // line reads as empty and would otherwise pass for another process.
        return !fs::exists(proc) || (!zombie && slurp(proc + "/cmdline").find(project.string()) == std::string::npos);
    });
    EXPECT_TRUE(gone) << "the server was stopped and reaped";
    // Stopping also forgets the port, so the page is not sent to a server that has ended.
    EXPECT_EQ(*d.call("get_wizard_state").find("ok")->find("sidecar_port"), json::Value());
}

}  // namespace
}  // namespace qvz::test::command_e2e::sidecar
