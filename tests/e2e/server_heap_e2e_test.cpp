// The real server asks glibc for huge-page heaps through its own
// environment: it restarts itself in place with the setting added, and
// leaves a setting it was given alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "server_process.hpp"
#include "test_support.hpp"

namespace {

// `name`'s value in the environment of process `pid`.
std::optional<std::string> environment_value(pid_t pid, const std::string& name) {
    const std::string text = qvz::test::read_file("/proc/" + std::to_string(pid) + "/environ");
    const std::string prefix = name + "=";
    for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find('\0', at), text.size());
        const std::string_view entry(text.data() + at, end - at);
        if (entry.starts_with(prefix)) return std::string(entry.substr(prefix.size()));
        at = end + 1;
    }
    return std::nullopt;
}

}  // namespace

TEST(ServerHeap, RestartsInPlaceWithHugePageHeapsUnlessTheSettingIsGiven) {
    struct Case {
        const char* name;
        std::optional<std::string> given;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"nothing given", std::nullopt, "glibc.malloc.hugetlb=1"},
        // glibc cuts the variable's text in place after the first setting
        // it reads, so only that one shows in /proc.
        {"other settings given", "glibc.malloc.perturb=0", "glibc.malloc.hugetlb=1"},
        {"own choice kept", "glibc.malloc.hugetlb=0", "glibc.malloc.hugetlb=0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvz::test::TempDir home;
        std::filesystem::create_directories(home.path() / "proj");
        auto env = qvz::test::private_server_env(home.path());
        if (c.given) env.push_back("GLIBC_TUNABLES=" + *c.given);
        // The helper checks that the process it spawned holds the port, so
        // a server that answers was restarted in place, not forked off.
        auto server = qvz::test::start_http_server({.args = {"--src-dir", (home.path() / "proj").string(),
                                                             "--disable-synthesis"},
                                                    .env = env,
                                                    .cwd = home.path(),
                                                    .log = home.path() / "server.log"});
        ASSERT_TRUE(server);
        EXPECT_EQ(environment_value(server->pid, "GLIBC_TUNABLES"), c.want);
    }
}
