// User messages, the stable-port rule, the rate limiter, proxy detection and
// the command table's argument reader.
#include <gtest/gtest.h>

#include "commands/dispatcher.hpp"
#include "commands/guards.hpp"
#include "commands/proxy.hpp"
#include "commands/user_error.hpp"

namespace qvz::desktop_commands {
namespace {

// Each row feeds one raw error text to user_error_message and compares the whole returned
// sentence. The streamed c.in names the row that failed.
TEST(UserErrorMessage, FirstMatchingRowDecides) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Rows with mixed capitals, such as "Cancelled the START" and "CONNECTION REFUSED", show that
    // these phrases match whatever their case. Some rows could fit several sentences, so changing
    // the order of checks in user_error_message can change results here. For example "health check
    // timeout" and "operation timed out" get different advice. A text that matches no row comes
    // back whole inside the "操作失败：…" sentence.
    const Case cases[] = {
        {"用户取消启动", "启动已取消。"},
        {"Cancelled the START", "启动已取消。"},
        {"端口 3099 已有 sidecar 运行（src_dir: x）", "端口已被其他 QVZ 服务占用，请先停止现有服务再启动。"},
        {"No such file or directory (os error 2)", "QVZ 服务程序未找到，请重新安装或联系技术支持。"},
        {"qvz-sidecar Not Found", "QVZ 服务程序未找到，请重新安装或联系技术支持。"},
        // A helper program that is missing is named, not taken for the server.
        {"打开数据目录失败: 找不到程序 xdg-open（未安装或不在 PATH 中）",
         "打开数据目录失败: 找不到程序 xdg-open（未安装或不在 PATH 中）。请安装该程序后重试。"},
        {"启动 QVZ 服务失败：服务程序 /opt/qvz/qvz-sidecar: No such file or directory (os error 2)",
         "QVZ 服务程序未找到（/opt/qvz/qvz-sidecar），请重新安装或联系技术支持。"},
        {"Permission denied (os error 13)", "没有权限启动 QVZ 服务，请以管理员身份运行或检查杀毒软件拦截。"},
        {"Text file busy (os error 26)", "QVZ 服务文件被占用，请关闭其他 QVZ 实例后重试。"},
        {"SIDECAR not running", "QVZ 服务未启动，请点击「启动服务」按钮。"},
        {"CONNECTION REFUSED", "无法连接到 QVZ 服务，请检查端口是否被占用，或重启应用。"},
        {"health check timeout", "QVZ 服务启动超时，请检查端口是否被占用，或关闭防火墙后重试。"},
        {"operation timed out", "QVZ 服务启动超时，请检查系统资源是否充足，或重启应用后重试。"},
        {"json parse failure", "配置文件格式错误，请尝试重置配置或重启应用。"},
        {"No space left on device (os error 28)", "磁盘空间不足，无法保存配置。请清理磁盘后重试。"},
        {"写入临时配置文件失败: config broken", "无法保存配置，请检查磁盘空间和权限，或重启应用。"},
        {"项目路径不存在", "项目路径不存在，请选择有效的项目目录。"},
        {"路径不是有效的目录", "选择的路径不是有效的目录，请选择项目文件夹。"},
        {"请求过于频繁", "操作过于频繁，请稍后重试。"},
        // Linux numbers: EIO (5) and EPIPE (32) are not access or busy errors,
        // and 21 (EISDIR) is not "no such file" though it starts with 2.
        {"Input/output error (os error 5)",
         "操作失败：Input/output error (os error 5)。如果问题持续，请重启应用或联系技术支持。"},
        {"Broken pipe (os error 32)", "操作失败：Broken pipe (os error 32)。如果问题持续，请重启应用或联系技术支持。"},
        {"Is a directory (os error 21)",
         "操作失败：Is a directory (os error 21)。如果问题持续，请重启应用或联系技术支持。"},
        {"已有 sidecar 启动或项目切换正在进行，请稍后重试",
         "操作失败：已有 sidecar 启动或项目切换正在进行，请稍后重试。如果问题持续，请重启应用或联系技术支持。"},
    };
    for (const Case& c : cases) EXPECT_EQ(user_error_message(c.in), c.out) << c.in;
}

TEST(UserErrorMessage, ExactRowIgnoresOtherCase) {
    // Row 2 is exact: capital SIDECAR does not match it, but the later rows
    // that look for "sidecar" in the lower-cased text do.
    EXPECT_EQ(user_error_message("已有 SIDECAR 运行 not running"), "QVZ 服务未启动，请点击「启动服务」按钮。");
}

// The result is empty when the port is acceptable and holds the refusal text otherwise. 3111 is
// refused while its neighbour 3112 passes, so the rule is one exact value and not a range.
TEST(CheckStablePort, RefusesOnlyTheDevelopmentPort) {
    EXPECT_EQ(check_stable_port(3111), std::string(kStablePortRefusal));
    EXPECT_FALSE(check_stable_port(3099));
    EXPECT_FALSE(check_stable_port(3112));
    // No port given means the choice is left to the program, which the refusal text itself
    // recommends, so it must pass.
    EXPECT_FALSE(check_stable_port(std::nullopt));
}

// Times are passed in by hand from one t0, so real time spent in the loop can't refill the bucket
// and the counts are exact.
TEST(RateLimiter, BurstOfTwentyThenOneEveryTenMilliseconds) {
    RateLimiter rl;
    const auto t0 = RateLimiter::Clock::now();
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(rl.check_at("cmd:save_llm_config", t0)) << i;
    // The 21st call at the same instant finds the bucket empty; true means refused.
    EXPECT_TRUE(rl.check_at("cmd:save_llm_config", t0));
    EXPECT_FALSE(rl.check_at("cmd:configure_agents", t0)) << "keys have their own buckets";
    // Ten milliseconds earn back one call. This line spends it, so the next check at the same
    // instant is refused again.
    EXPECT_FALSE(rl.check_at("cmd:save_llm_config", t0 + std::chrono::milliseconds(10)));
    EXPECT_TRUE(rl.check_at("cmd:save_llm_config", t0 + std::chrono::milliseconds(10)));
}

// Idle time counts from a key's last check, and reaching exactly 300 seconds is enough to be
// removed.
TEST(RateLimiter, PrunesKeysIdleForFiveMinutes) {
    RateLimiter rl;
    const auto t0 = RateLimiter::Clock::now();
    for (int i = 0; i < 20; ++i) rl.check_at("old", t0);
    // This key is one second younger. At t0+299 s "old" has been idle for 299 s and nothing goes;
    // at t0+300 s "old" reaches 300 and is removed, while "recent" stands at 299 and stays.
    rl.check_at("recent", t0 + std::chrono::seconds(1));
    EXPECT_EQ(rl.prune_idle_at(t0 + std::chrono::seconds(299)), 0u);
    EXPECT_EQ(rl.prune_idle_at(t0 + std::chrono::seconds(300)), 1u);
    EXPECT_EQ(rl.bucket_count(), 1u);
    // A pruned key starts again with a full bucket.
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(rl.check_at("old", t0 + std::chrono::seconds(300)));
}

TEST(Proxy, NormalisesServerTexts) {
    EXPECT_EQ(proxy::normalize_proxy_server("127.0.0.1:8080"), "http://127.0.0.1:8080");
    // In a list with a server per scheme, the "http=" label is cut off and a:1 is used; b:2 is
    // dropped.
    EXPECT_EQ(proxy::normalize_proxy_server("http=a:1;https=b:2"), "http://a:1");
    // The socks label is cut off like the others, and the result still carries the http scheme.
    EXPECT_EQ(proxy::normalize_proxy_server("socks=s:1080"), "http://s:1080");
    EXPECT_EQ(proxy::normalize_proxy_server("https://p:3128"), "https://p:3128");
    // The empty part before the semicolon decides, so x:1 after it is not tried and the result is
    // empty.
    EXPECT_EQ(proxy::normalize_proxy_server(";x:1"), "");
}

// The desktop's explicit proxy comes first, then its automatic script, then the environment
// variables.
TEST(Proxy, SourcesInOrder) {
    auto env = [](std::map<std::string, std::string> vars) {
        // The returned lookup keeps its own copy of the map, because vars ends when env returns
        // and a reference would dangle.
        return [vars](const char* name) -> std::optional<std::string> {
            auto it = vars.find(name);
            if (it == vars.end()) return std::nullopt;
            return it->second;
        };
    };
    // Both a server and a script are set, so the result shows which of the two wins.
    proxy::SystemProxySettings manual{1u, "p:1", "http://pac/x.pac"};
    auto r = proxy::resolve(manual, env({}));
    EXPECT_EQ(r.proxy_url, "http://p:1");
    EXPECT_EQ(r.proxy_type, "GNOME 显式代理");
    // An explicit proxy that normalises to nothing falls through to the script.
    proxy::SystemProxySettings empty_server{1u, ";", "http://pac/x.pac"};
    EXPECT_EQ(proxy::resolve(empty_server, env({})).proxy_type, "GNOME 自动配置(PAC)");
    // With the enable value 0 the server "p:1" must be ignored even though it is filled in.
    // HTTPS_PROXY holds just spaces and is passed over, so http_proxy supplies the address.
    proxy::SystemProxySettings off{0u, "p:1", std::nullopt};
    r = proxy::resolve(off, env({{"HTTPS_PROXY", "   "}, {"http_proxy", "10.0.0.1:3128"}}));
    EXPECT_EQ(r.proxy_url, "http://10.0.0.1:3128");
    EXPECT_EQ(r.proxy_type, "环境变量");
    // A first non-blank value that normalises to nothing ends the search.
    r = proxy::resolve({}, env({{"HTTPS_PROXY", "https="}, {"http_proxy", "x:1"}}));
    EXPECT_EQ(r.proxy_url, "");
    EXPECT_EQ(r.proxy_type, "");
    // With no source at all both fields are empty strings, not null or left out.
    EXPECT_EQ(json::to_string(proxy::resolve({}, env({})).to_json()), R"({"proxy_url":"","proxy_type":""})");
}

TEST(Proxy, ReadsGsettingsListing) {
    // The script address stands before the mode line, so the parser can't decide on it until it
    // has seen the mode.
    const char* listing =
        "org.gnome.system.proxy autoconfig-url 'http://wpad/p.pac'\n"
        "org.gnome.system.proxy mode 'manual'\n"
        "org.gnome.system.proxy.http host 'proxy.lan'\n"
        "org.gnome.system.proxy.http port 3128\n"
        "org.gnome.system.proxy.https host ''\n";
    auto s = proxy::parse_gsettings_listing(listing);
    EXPECT_EQ(s.proxy_enable, 1u);
    // Host and port come from separate lines and are joined. The empty https host adds nothing.
    EXPECT_EQ(s.proxy_server, "proxy.lan:3128");
    EXPECT_FALSE(s.auto_config_url) << "the script counts only in auto mode";
    auto a = proxy::parse_gsettings_listing("org.gnome.system.proxy mode 'auto'\n"
                                            "org.gnome.system.proxy autoconfig-url 'http://wpad/p.pac'\n");
    // Automatic mode gives 0, not an unset value, since there is no explicit server; the script
    // address carries the setting.
    EXPECT_EQ(a.proxy_enable, 0u);
    EXPECT_EQ(a.auto_config_url, "http://wpad/p.pac");
    // An empty listing leaves proxy_enable unset, which differs from the 0 of a mode that was
    // read.
    EXPECT_FALSE(proxy::parse_gsettings_listing("").proxy_enable);
}

// Lookup is by exact text: another capital or a trailing space gives nullptr. Adding or removing a
// command means changing the count here.
TEST(CommandTable, ThirtyNineNamesMatchedExactly) {
    EXPECT_EQ(command_table().size(), 39u);
    EXPECT_NE(find_command("get_wizard_state"), nullptr);
    EXPECT_EQ(find_command("Get_wizard_state"), nullptr);
    EXPECT_EQ(find_command("get_wizard_state "), nullptr);
    EXPECT_EQ(not_found_text("x"), "Command x not found");
    int sync = 0;
    // The flag adds as 0 or 1, so the sum counts the synchronous commands. Together with the last
    // check it proves that get_proxy_configuration is the single one.
    for (const auto& c : command_table()) sync += c.synchronous;
    EXPECT_EQ(sync, 1);
    EXPECT_TRUE(find_command("get_proxy_configuration")->synchronous);
}

TEST(CommandTable, ArgumentErrors) {
    struct Case {
        const char* command;
        const char* args;
        const char* error;  // nullptr: accepted
    };
    // Optional arguments may be missing or null, while a required one that is missing gets the
    // "missing required key" text. A value that is present but unfit gets the "invalid args" text
    // instead: 70000 is above the u16 limit of 65535, and -1 is below the u32 range. In a map each
    // value is checked by itself, so null passes and 1 does not.
    const Case cases[] = {
        {"start_sidecar", "{}", nullptr},
        {"start_sidecar", R"({"srcDir":null,"port":null,"multiWindow":null})", nullptr},
        {"start_sidecar", R"({"port":70000})",
         "invalid args `port` for command `start_sidecar`: invalid value: integer `70000`, expected u16"},
        {"start_sidecar", R"({"multiWindow":-1})",
         "invalid args `multiWindow` for command `start_sidecar`: invalid value: integer `-1`, expected u32"},
        {"start_sidecar_for_project", "{}", "command start_sidecar_for_project missing required key projectKey"},
        {"start_sidecar_for_project", R"({"projectKey":5})",
         "invalid args `projectKey` for command `start_sidecar_for_project`: invalid type: integer `5`, expected a string"},
        {"configure_agents", R"({"agentIds":["a"]})", "command configure_agents missing required key port"},
        {"configure_agents", R"({"agentIds":"a","port":1})",
         "invalid args `agentIds` for command `configure_agents`: invalid type: string \"a\", expected a sequence"},
        {"set_agent_manual_override", R"({"agentId":"x","overrideInstalled":null})", nullptr},
        {"set_agent_manual_override", R"({"agentId":"x"})", nullptr},
        {"bulk_apply_agent_overrides", R"({"overrides":{"a":true,"b":null}})", nullptr},
        {"bulk_apply_agent_overrides", R"({"overrides":{"a":1}})",
         "invalid args `overrides` for command `bulk_apply_agent_overrides`: invalid type: integer `1`, expected a boolean"},
    };
    for (const Case& c : cases) {
        // A typing mistake in a row's JSON stops the test here, so it can't be mistaken for an
        // argument error.
        auto args = json::parse(c.args);
        ASSERT_TRUE(args) << c.args;
        auto r = read_args(*find_command(c.command), Payload::of(*args));
        if (!c.error)
            EXPECT_TRUE(r) << c.command << " " << c.args << ": " << (r ? "" : r.error());
        else
            EXPECT_EQ(r ? std::string("accepted") : r.error(), c.error) << c.command << " " << c.args;
    }
    // A bytes payload has no keys to look up, so a command with an argument is refused with that
    // key's name. The last check shows that the payload kind doesn't matter to a command that
    // takes none.
    auto bytes = read_args(*find_command("save_llm_config"), Payload::raw_bytes());
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), "command save_llm_config expected a value for key llmApi but the IPC call used a bytes payload");
    EXPECT_TRUE(read_args(*find_command("get_wizard_state"), Payload::raw_bytes())) << "no argument is read";
}

}  // namespace
}  // namespace qvz::desktop_commands
