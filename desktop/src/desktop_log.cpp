/*
 * Formats log records on the calling thread and writes them out on one background thread. A call
 * to log builds the finished line, puts it in a bounded queue under a mutex and returns; the
 * thread takes the whole queue as a batch and writes it with the mutex released. Lines go either
 * to a file chosen by each record's UTC day or, when the folder can't be created, to standard
 * output or standard error. All of this runs through one process-wide writer, which accepts
 * records only after init has started it.
 */
#include "desktop_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fmt/format.h>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/paths.hpp"

namespace qvz::desktop_log {
namespace {

// The time is kept next to the finished line because the writer thread needs it to choose the
// day's file.
struct Record {
    std::chrono::system_clock::time_point when;
    std::string line;  // formatted, without the line feed
};

// The mutex guards the queue, the flags and the drop counter. The open file and its name are used
// without it: only the writer thread touches them while it runs, and stop does so after joining
// that thread.
class Writer {
public:
    ~Writer() { stop(); }

    // The old thread must be joined first, since assigning to a std::thread that is still joinable
    // ends the process. The new thread waits for the mutex until the setup here is complete.
    void start(std::filesystem::path folder, int fallback_fd) {
        stop();
        std::lock_guard lock(mu_);
        folder_ = std::move(folder);
        fallback_fd_ = fallback_fd;
        done_ = false;
        started_ = true;
        thread_ = std::thread([this] { run(); });
    }

    // Records that arrive before the start are discarded without being counted; only those that
    // meet a full queue raise the counter.
    void push(Record r) {
        std::lock_guard lock(mu_);
        if (!started_) return;
        if (queue_.size() >= kQueueCapacity) {
            ++dropped_;
            return;
        }
        queue_.push_back(std::move(r));
        cv_.notify_one();
    }

    // An empty queue is not enough to wait for, because a batch already taken out may still be in
    // the middle of being written; writing_ covers that time. Returns at once if the writer was
    // not started.
    void flush() {
        std::unique_lock lock(mu_);
        if (!started_) return;
        idle_cv_.wait(lock, [this] { return queue_.empty() && !writing_; });
    }

    size_t dropped() {
        std::lock_guard lock(mu_);
        return dropped_;
    }

private:
    void stop() {
        {
            std::lock_guard lock(mu_);
            if (!started_) return;
            done_ = true;
            cv_.notify_all();
        }
        // Joined without holding the mutex, because the thread needs it to finish its last batch
        // and leave.
        if (thread_.joinable()) thread_.join();
        std::lock_guard lock(mu_);
        started_ = false;
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        current_name_.clear();
    }

    void run() {
        std::unique_lock lock(mu_);
        for (;;) {
            cv_.wait(lock, [this] { return done_ || !queue_.empty(); });
            // Ends only once the queue is empty, so records queued before a stop are still
            // written.
            if (queue_.empty() && done_) return;
            std::deque<Record> batch;
            // Swapping takes the whole queue in one cheap step, so callers that log are not held
            // up by the file writes below.
            batch.swap(queue_);
            writing_ = true;
            lock.unlock();
            for (auto& r : batch) write_one(r);
            lock.lock();
            writing_ = false;
            idle_cv_.notify_all();
        }
    }

    void write_one(Record& r) {
        r.line.push_back('\n');
        int fd = fallback_fd_;
        // A fallback descriptor of 0 or more replaces the files altogether. It never goes into
        // fd_, so standard output and standard error are not closed by stop.
        if (fallback_fd_ < 0) {
            // The file follows the record's own UTC day, so lines on both
            // sides of midnight land in two files.
            std::string name = file_name_for(r.when);
            if (name != current_name_) {
                if (fd_ >= 0) ::close(fd_);
                // Append mode continues the day's existing file after a restart. The close-on-exec
                // flag keeps the descriptor out of programs the desktop starts, and 0600 limits a
                // new file to its owner.
                fd_ = ::open((folder_ / name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
                current_name_ = name;
            }
            fd = fd_;
        }
        if (fd < 0) return;
        const char* p = r.line.data();
        size_t left = r.line.size();
        while (left > 0) {
            // A write may take only part of the line: if 60 of 100 bytes go out, the next round
            // sends the other 40. An interrupted call is repeated; any other error gives up the
            // rest of this record.
            ssize_t n = ::write(fd, p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            p += n;
            left -= static_cast<size_t>(n);
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::condition_variable idle_cv_;
    std::deque<Record> queue_;
    std::thread thread_;
    std::filesystem::path folder_;
    std::string current_name_;
    int fd_ = -1;
    int fallback_fd_ = -1;
    bool done_ = false;
    bool started_ = false;
    bool writing_ = false;
    size_t dropped_ = 0;
};

Writer& writer() {
    // Never destroyed: records logged from detached tasks during exit must
    // not find a destroyed writer.
    static Writer* w = new Writer();
    return *w;
}

std::string_view level_text(Level l) {
    switch (l) {
        case Level::Trace:
            return "TRACE";
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return " INFO";
        case Level::Warn:
            return " WARN";
        case Level::Error:
            return "ERROR";
    }
    return "ERROR";
}

}  // namespace

std::string file_name_for(std::chrono::system_clock::time_point when) {
    // The system clock counts in UTC, so the day changes at UTC midnight whatever the local time
    // zone.
    const auto day = std::chrono::floor<std::chrono::days>(when);
    const std::chrono::year_month_day ymd{day};
    return fmt::format("qvz-desktop.log.{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

namespace {

// A record is one line whatever its texts hold: texts from the page (a
// project key, a folder) could otherwise start a line of their own.
void append_escaped(std::string& out, std::string_view text) {
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // The test needs the unsigned value: where char is signed, the bytes of Chinese
                // text in UTF-8 would be negative and count as control characters. An escape byte
                // comes out as \x1b.
                if (u < 0x20 || u == 0x7f)
                    out += fmt::format("\\x{:02x}", u);
                else
                    out += c;
        }
    }
}

}  // namespace

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, const std::vector<Field>& fields) {
    // Rounding down to microseconds first makes the fraction fit its six digits: 1.5 ms prints as
    // 001500.
    const auto us = std::chrono::floor<std::chrono::microseconds>(when);
    const auto day = std::chrono::floor<std::chrono::days>(us);
    const std::chrono::year_month_day ymd{day};
    const std::chrono::hh_mm_ss tod{us - day};
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} {}: ", static_cast<int>(ymd.year()),
                                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                  tod.hours().count(), tod.minutes().count(), tod.seconds().count(),
                                  tod.subseconds().count(), level_text(level), target);
    // Only the message and the field values are escaped. The target and the field names go in as
    // they are, so callers must pass them without line breaks.
    append_escaped(out, message);
    for (const auto& [name, value] : fields) {
        out += ' ';
        out += name;
        out += '=';
        append_escaped(out, value);
    }
    return out;
}

InitResult init(const std::filesystem::path& folder, Fallback fallback) {
    std::error_code ec;
    if (!platform::create_private_dirs(folder, ec)) {
        std::string msg = fmt::format("[QVZ] 无法创建日志目录 {}: {}\n", folder.string(), ec.message());
        (void)!::write(2, msg.data(), msg.size());
        writer().start(folder, fallback == Fallback::Stdout ? 1 : 2);
        return {folder, false};
    }
    writer().start(folder, -1);
    return {folder, true};
}

void log(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
    // Relies on the enum running from Trace up to Error. Checking first spares skipped records the
    // cost of formatting.
    if (level < Level::Info) return;
    // One reading of the clock serves both the printed time and the choice of file, so a line near
    // midnight can't land in another day's file.
    const auto now = std::chrono::system_clock::now();
    writer().push(Record{now, format_line(now, level, target, message, fields)});
}

void flush() { writer().flush(); }

size_t dropped_lines() { return writer().dropped(); }

}  // namespace qvz::desktop_log
