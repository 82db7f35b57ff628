#pragma once
// Runs the real qvz-desktop in headless mode for end-to-end tests: a copy of
// the program in a private folder beside a server program (the real one or
// the fake script), a private HOME, and a private network namespace, so the
// fixed ports 3099-3198 the desktop uses cannot meet anyone else's servers.
// Every process started from the private folder is killed at the end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "test_support.hpp"

extern char** environ;

namespace qvz::test {

inline std::filesystem::path fake_sidecar_script() {
    return std::filesystem::path(qvz::test::fixtures_dir()) / "desktop" / "fake_sidecar.py";
}

// Stops what a desktop test started: every process run from its `bin`
// folder or with its `home` as HOME, and waits until they are gone.
inline void stop_started(const std::filesystem::path& bin, const std::filesystem::path& home) {
    auto pids = pids_mentioning(bin.string());
    for (int pid : pids_with_env("HOME=" + home.string()))
        if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
    kill_and_wait_gone(pids);
}

// A string member of an event payload or answer line; empty when absent.
inline std::string text_of(const json::Value& v, std::string_view key) {
    const auto* f = v.find(key);
    return f && f->is_string() ? f->get_string() : std::string();
}

class HeadlessDesktop {
public:
    enum class Sidecar { Real, Fake, None };
    struct Options {
        Sidecar sidecar = Sidecar::Fake;
        bool startup_tasks = false;
        std::string pre_shell;  // run inside the namespace before the desktop
        std::vector<std::pair<std::string, std::string>> env;
        std::string exec_prefix;  // a wrapper the desktop runs under (strace ...)
        std::filesystem::path home;  // a HOME kept between launches (default: a private one)
    };

    explicit HeadlessDesktop(Options o) {
        bin_ = dir_.path() / "bin";
        home_ = o.home.empty() ? dir_.path() / "home" : o.home;
        std::filesystem::create_directories(bin_);
        std::filesystem::create_directories(home_);
        std::filesystem::copy_file(qvz::test::desktop_bin(), bin_ / "qvz-desktop");
        if (o.sidecar == Sidecar::Real) std::filesystem::copy_file(qvz::test::server_bin(), bin_ / "qvz-sidecar");
        if (o.sidecar == Sidecar::Fake) std::filesystem::copy_file(fake_sidecar_script(), bin_ / "qvz-sidecar");
        record_ = dir_.path() / "record.jsonl";

        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string kv(*e);
            bool drop = false;
            for (const char* n : {"HOME=", "APPDATA=", "XDG_CONFIG_HOME=", "USERPROFILE=", "XDG_DATA_HOME=",
                                  "http_proxy=", "HTTP_PROXY=", "all_proxy=", "QVZ_"})
                if (kv.rfind(n, 0) == 0) drop = true;
            // A variable the test sets replaces the inherited one.
            for (const auto& [k, v] : o.env)
                if (kv.rfind(k + "=", 0) == 0) drop = true;
            if (!drop) env.push_back(kv);
        }
        env.push_back("HOME=" + home_.string());
        env.push_back("FAKE_SIDECAR_RECORD=" + record_.string());
        for (const auto& [k, v] : o.env) env.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);

        const std::string script = "ip link set lo up || exit 97\n" + o.pre_shell + "\nexec " + o.exec_prefix + " \"$1\" --headless " +
                                   (o.startup_tasks ? "--startup-tasks" : "");
        std::vector<std::string> args{"unshare", "-n", "sh", "-c", script, "sh", (bin_ / "qvz-desktop").string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        int in_pipe[2], out_pipe[2];
        EXPECT_EQ(::pipe2(in_pipe, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
        const std::string err_path = (dir_.path() / "stderr.txt").string();
        posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addchdir_np(&fa, dir_.path().c_str());
        const int rc = ::posix_spawnp(&pid_, "unshare", &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        EXPECT_EQ(rc, 0);
        ::close(in_pipe[0]);
        ::close(out_pipe[1]);
        in_ = in_pipe[1];
        out_ = out_pipe[0];
    }

    ~HeadlessDesktop() {
        close_input();
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        kill_started();
        if (out_ >= 0) ::close(out_);
    }

    // Kills every process started from the private folder or with the
    // private HOME (the servers the desktop leaves running on purpose).
    void kill_started() { stop_started(bin_, home_); }

    void send(const std::string& line) {
        std::string l = line + "\n";
        ASSERT_EQ(::write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    void close_input() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }

    // The next output line, parsed; nullopt at the end or after `timeout`.
    std::optional<json::Value> next(std::chrono::milliseconds timeout = kPatience) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                raw_.push_back(line);
                auto v = json::parse(line);
                EXPECT_TRUE(v.has_value()) << "not JSON: " << line;
                if (!v) continue;
                seen_.push_back(*v);
                return *v;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char b[4096];
            ssize_t n = ::read(out_, b, sizeof b);
            if (n <= 0) return std::nullopt;
            buf_.append(b, static_cast<size_t>(n));
        }
    }

    // Reads until an event `name` arrives; nullopt after `timeout`.
    std::optional<json::Value> wait_event(std::string_view name, std::chrono::milliseconds timeout = kPatience) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (const auto& v : seen_)
            if (const auto* e = v.find("event"); e && e->get_string() == name) return *v.find("payload");
        while (std::chrono::steady_clock::now() < deadline) {
            auto v = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
            if (!v) return std::nullopt;
            if (const auto* e = v->find("event"); e && e->get_string() == name) return *v->find("payload");
        }
        return std::nullopt;
    }

    // Closes the input, reads the rest and returns the exit status (-1 on
    // time-out).
    int finish(std::chrono::milliseconds timeout = kPatience) {
        close_input();
        while (next(timeout)) {
        }
        int st = 0;
        if (!eventually([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, timeout)) return -1;
        exited_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }

    std::vector<json::Value> events(std::string_view name) const {
        std::vector<json::Value> out;
        for (const auto& v : seen_)
            if (const auto* e = v.find("event"); e && e->get_string() == name) out.push_back(*v.find("payload"));
        return out;
    }

    std::vector<json::Value> records() const {
        std::vector<json::Value> out;
        std::ifstream in(record_);
        std::string line;
        while (std::getline(in, line))
            if (auto v = json::parse(line)) out.push_back(*v);
        return out;
    }

    const std::vector<std::string>& raw_lines() const { return raw_; }
    const std::filesystem::path& home() const { return home_; }
    const std::filesystem::path& bin() const { return bin_; }
    std::filesystem::path logs() const { return home_ / ".config" / "KestrixRecall" / "logs"; }
    std::string stderr_text() const { return read_file(dir_.path() / "stderr.txt"); }
    std::string desktop_log() const {
        std::string all;
        if (!std::filesystem::exists(logs())) return all;
        for (const auto& e : std::filesystem::directory_iterator(logs()))
            if (e.path().filename().string().starts_with("qvz-desktop.log.")) all += read_file(e.path());
        return all;
    }

private:
    TempDir dir_;
    std::filesystem::path bin_, home_, record_;
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    bool exited_ = false;
    std::string buf_;
    std::vector<std::string> raw_;
    std::vector<json::Value> seen_;
};

}  // namespace qvz::test
