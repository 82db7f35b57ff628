/*
 * Asks a yes/no question on the terminal and gives up after five seconds. The asker and a detached
 * reader thread share one mailbox: the reader stores the line and signals, while the asker waits
 * for that signal and takes a time-out as no.
 */
#include "app/console_prompt.hpp"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "base/text.hpp"

namespace qvz::console_prompt {

namespace {

struct Mailbox {
    std::mutex m;
    std::condition_variable cv;
    std::optional<std::string> line;
    bool closed = false;
};

}  // namespace

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

bool is_yes(std::string_view answer) {
    std::string a = text::to_lower(text::trim(answer));
    return a == "y" || a == "yes";
}

std::string read_line_blocking() {
    std::string line;
    for (;;) {
        int c = std::getc(stdin);
        if (c == EOF || c == '\n') break;
        line.push_back(static_cast<char>(c));
    }
    return line;
}

bool ask_yes_no(std::string_view question) {
    if (!stdout_is_terminal()) return false;
    std::fwrite(question.data(), 1, question.size(), stdout);
    std::fputs(" (y/N，5秒后自动跳过): ", stdout);
    std::fflush(stdout);

    // Shared ownership keeps the mailbox alive for a reader that gets its line after this function
    // has already returned.
    auto box = std::make_shared<Mailbox>();
    // A separate thread so that the wait can end while the console read
    // goes on; it is never joined and may outlive this call.
    std::thread([box] {
        std::string line = read_line_blocking();
        std::lock_guard lk(box->m);
        box->line = std::move(line);
        box->closed = true;
        box->cv.notify_all();
    }).detach();

    std::unique_lock lk(box->m);
    // Testing `closed` under the lock ignores spurious wake-ups and also catches an answer stored
    // before the wait began.
    bool got = box->cv.wait_for(lk, std::chrono::seconds(5), [&] { return box->closed; });
    if (!got || !box->line) {
        std::fputs("\n", stdout);
        std::fflush(stdout);
        return false;
    }
    return is_yes(*box->line);
}

}  // namespace qvz::console_prompt
