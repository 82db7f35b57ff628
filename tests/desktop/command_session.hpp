#pragma once
// The real qvz-desktop in its headless mode, for end-to-end tests of the
// commands: a private HOME and configuration folder, JSON lines in and out.
// `call` sends one command and waits for its answer; `send` and `answer`
// split the two for commands that must overlap.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "test_support.hpp"

namespace qvz::test::command_e2e {

class CommandSession {
public:
    // `extra_env`: "NAME=value" entries added to the minimal environment.
    // `prepare` runs before the program starts, with the HOME folder.
    // `private_network`: the program runs in a network namespace of its own,
    // for tests that need the stable port, which servers of other tests
    // running at the same time may hold.
    // `system_folders`: machine folders (absolute) that the program alone
    // sees with the content of the same path below `system_root()`, through
    // a mount namespace of its own; the rest of the machine stays as it is.
    explicit CommandSession(std::vector<std::string> extra_env = {},
                             const std::function<void(const std::filesystem::path& home)>& prepare = {},
                             bool private_network = false, std::vector<std::filesystem::path> system_folders = {}) {
        home_ = dir_.path() / "home";
        std::filesystem::create_directories(home_);
        if (prepare) prepare(home_);
        bin_ = dir_.path() / "bin";
        std::filesystem::create_directories(bin_);
        // Folders are shown by xdg-open: record its arguments instead.
        const auto opener = bin_ / "xdg-open";
        {
            std::ofstream f(opener);
            f << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" << (dir_.path() / "opened.txt").string() << "\"\n";
        }
        std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
        std::vector<std::string> env = {
            "HOME=" + home_.string(),
            "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
            "PATH=" + bin_.string() + ":/usr/bin:/bin",
            "no_proxy=*",
        };
        for (auto& e : extra_env) env.push_back(std::move(e));
        for (auto& mark : run_mark_env()) env.push_back(std::move(mark));
        int in[2], out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addchdir_np(&fa, dir_.path().c_str());
        std::vector<std::string> argv_s = {qvz::test::desktop_bin(), "--headless"};
        if (private_network || !system_folders.empty()) {
            argv_s = {"/usr/bin/unshare"};
            std::string script;
            if (private_network) {
                argv_s.push_back("-n");
                script += "/usr/sbin/ip link set lo up || exit 97\n";
            }
            if (!system_folders.empty()) {
                argv_s.insert(argv_s.end(), {"-m", "--propagation", "private"});
                script += system_mounts(system_folders);
            }
            argv_s.insert(argv_s.end(), {"/bin/sh", "-c", script + "exec \"$1\" --headless", "sh", qvz::test::desktop_bin()});
        }
        std::vector<char*> argv, envp;
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&pid_, argv_s[0].c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
        reader_ = std::thread([this] { read_loop(); });
    }
    ~CommandSession() {
        close_input();
        int status = 0;
        if (!eventually([&] { return ::waitpid(pid_, &status, WNOHANG) != 0; })) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        reader_.join();
        ::close(from_);
        // The servers the commands started, left running on purpose.
        kill_and_wait_gone(pids_with_env("HOME=" + home_.string()));
    }
    CommandSession(const CommandSession&) = delete;
    CommandSession& operator=(const CommandSession&) = delete;

    const std::filesystem::path& home() const { return home_; }
    std::filesystem::path system_root() const { return dir_.path() / "system"; }
    std::filesystem::path config_dir() const { return home_ / ".config" / "KestrixRecall"; }
    std::filesystem::path wizard_file() const { return config_dir() / "wizard.json"; }
    std::filesystem::path folder() const { return dir_.path(); }
    // What the recording xdg-open was given (it runs detached: waits for
    // `lines` lines).
    std::string opened(size_t lines = 1) const {
        std::string text;
        eventually([&] {
            std::ifstream f(dir_.path() / "opened.txt");
            text.assign(std::istreambuf_iterator<char>(f), {});
            return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines;
        });
        return text;
    }

    int send(const std::string& cmd, const std::string& args_json = "{}") {
        int id = next_id_++;
        std::string line = "{\"id\":" + std::to_string(id) + ",\"cmd\":" + quote(cmd) + ",\"args\":" + args_json + "}\n";
        EXPECT_EQ(::write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        return id;
    }
    void send_raw(const std::string& line) {
        std::string l = line + "\n";
        EXPECT_EQ(::write(to_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    // The answer line of `id`: {"id":N,"ok":...} or {"id":N,"err":"..."}.
    json::Value answer(int id, std::chrono::seconds limit = kPatience) {
        std::unique_lock l(mu_);
        cv_.wait_for(l, limit, [&] { return answers_.count(id) != 0 || eof_; });
        auto it = answers_.find(id);
        if (it == answers_.end()) {
            ADD_FAILURE() << "no answer for request " << id;
            return json::Value();
        }
        return it->second;
    }
    json::Value call(const std::string& cmd, const std::string& args_json = "{}",
                     std::chrono::seconds limit = kPatience) {
        return answer(send(cmd, args_json), limit);
    }
    // The compact text of an answer's value ("ok") or its error ("err: ...").
    std::string text(const std::string& cmd, const std::string& args_json = "{}",
                     std::chrono::seconds limit = kPatience) {
        return answer_text(call(cmd, args_json, limit));
    }
    static std::string answer_text(const json::Value& a) {
        if (const json::Value* ok = a.find("ok")) return json::to_string(*ok);
        if (const json::Value* err = a.find("err"); err && err->is_string()) return "err: " + err->get_string();
        return "no answer";
    }
    // Events are sent by their own thread and may follow the answer of the
    // command that caused them: waits up to `limit` for one `match` accepts.
    bool wait_other(const std::function<bool(const json::Value&)>& match, std::chrono::milliseconds limit = kPatience) {
        std::unique_lock l(mu_);
        const auto seen = [&] { return std::any_of(others_.begin(), others_.end(), match); };
        cv_.wait_for(l, limit, [&] { return seen() || eof_; });
        return seen();
    }
    // The ids of the answers so far, in the order they arrived.
    std::vector<int> answer_order() {
        std::lock_guard l(mu_);
        return order_;
    }
    void close_input() {
        if (to_ >= 0) ::close(to_);
        to_ = -1;
    }

    // Mount commands showing each machine folder from `system_root()`: a
    // fresh tmpfs over its nearest existing folder (so that nothing is
    // created on the machine), the folder made there and the copy bound in.
    std::string system_mounts(const std::vector<std::filesystem::path>& folders) const {
        auto q = [](const std::filesystem::path& p) { return "'" + p.string() + "'"; };
        std::string script;
        std::vector<std::filesystem::path> covered;
        for (const std::filesystem::path& target : folders) {
            std::filesystem::path base = target;
            std::error_code ec;
            while (!std::filesystem::is_directory(base, ec) && base.has_relative_path()) base = base.parent_path();
            const bool under_covered = std::any_of(covered.begin(), covered.end(), [&](const std::filesystem::path& c) {
                const auto rel = base.lexically_relative(c);
                return !rel.empty() && *rel.begin() != "..";
            });
            if (!under_covered) {
                script += "mount -t tmpfs tmpfs " + q(base) + " || exit 96\n";
                covered.push_back(base);
            }
            const std::filesystem::path source = system_root() / target.relative_path();
            std::filesystem::create_directories(source);
            script += "mkdir -p " + q(target) + " && mount --bind " + q(source) + " " + q(target) + " || exit 96\n";
        }
        return script;
    }

private:
    static std::string quote(const std::string& s) {
        std::string out;
        json::write_string(out, s);
        return out;
    }
    void read_loop() {
        std::string buf;
        char chunk[4096];
        for (;;) {
            ssize_t n = ::read(from_, chunk, sizeof chunk);
            if (n <= 0) break;
            buf.append(chunk, static_cast<size_t>(n));
            size_t nl;
            while ((nl = buf.find('\n')) != std::string::npos) {
                std::string line = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                auto v = json::parse(line);
                std::lock_guard l(mu_);
                if (!v) {
                    others_.push_back(json::Value(line));
                } else if (const json::Value* id = v->find("id"); id && id->is_integer()) {
                    answers_[static_cast<int>(*id->as_i64())] = *v;
                    order_.push_back(static_cast<int>(*id->as_i64()));
                } else {
                    others_.push_back(*v);
                }
                cv_.notify_all();
            }
        }
        std::lock_guard l(mu_);
        eof_ = true;
        cv_.notify_all();
    }

    TempDir dir_;
    std::filesystem::path home_, bin_;
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    int next_id_ = 1;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<int, json::Value> answers_;
    std::vector<int> order_;
    std::vector<json::Value> others_;
    bool eof_ = false;
};

}  // namespace qvz::test::command_e2e
