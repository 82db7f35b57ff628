/*
 * Appends a line for each data operation to a text log in the home data directory and reads the
 * newest ones back. `append` and `parse_line` share the " | " separator, so the two must change
 * together. File errors go to stderr and are not returned: a caller of `read_entries` sees an
 * unreadable log as an empty one.
 */
#include "ops/data_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <system_error>

#include "base/datetime.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"
#include "store/data_dir.hpp"

namespace qvz::data_log {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxEntries = 10;

void err_line(const std::string& s) {
    std::string line = s + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

// Every value other than `Migrate` is logged as "backup", so a new operation needs its own case
// here.
std::string_view operation_name(DataOperation op) { return op == DataOperation::Migrate ? "migrate" : "backup"; }

fs::path log_path() { return data_dir::home_data_dir() / "data_operations.log"; }

void append(DataOperation op, std::string_view details) {
    const fs::path path = log_path();
    std::error_code ec;
    const fs::path parent = path.parent_path();
    if (!parent.empty() && !fs::exists(parent, ec)) {
        fs::create_directories(parent, ec);
        if (ec) {
            err_line(fmt::format("[data_log] 创建日志目录失败: {}", platform::os_error_text(ec)));
            return;
        }
    }
    const std::string line = fmt::format("{} | {} | {}\n",
                                         datetime::format_utc(datetime::now_utc(), "%Y-%m-%dT%H:%M:%SZ"),
                                         operation_name(op), details);
    // `O_APPEND` puts each write at the current end of the file, and mode 0600 applies only when
    // this call creates it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        err_line(fmt::format("[data_log] 打开日志文件失败: {}", platform::os_error_text(platform::last_os_error())));
        return;
    }
    // One write call, so that lines of concurrent operations never mix.
    if (std::error_code w = platform::write_all(fd, line))
        err_line(fmt::format("[data_log] 写入日志失败: {}", platform::os_error_text(w)));
    ::close(fd);
}

// Only the first two separators split, so details may contain more: "T | backup | a | b" gives
// details "a | b". Fewer than two give `nullopt`.
std::optional<DataLogEntry> parse_line(std::string_view line) {
    constexpr std::string_view kSep = " | ";
    const size_t a = line.find(kSep);
    if (a == std::string_view::npos) return std::nullopt;
    const size_t b = line.find(kSep, a + kSep.size());
    if (b == std::string_view::npos) return std::nullopt;
    return DataLogEntry{std::string(line.substr(0, a)), std::string(line.substr(a + kSep.size(), b - a - kSep.size())),
                        std::string(line.substr(b + kSep.size()))};
}

std::vector<DataLogEntry> read_entries() {
    const fs::path path = log_path();
    std::error_code ec;
    if (!fs::exists(path, ec)) return {};
    auto text = platform::read_file(path, platform::FileKind::Regular);
    if (!text) {
        err_line(fmt::format("[data_log] 读取日志文件失败: {}", platform::os_error_text(text.error())));
        return {};
    }
    // One invalid sequence anywhere rejects the whole log, not just its line.
    if (!text::is_valid_utf8(*text)) {
        err_line("[data_log] 读取日志文件失败: stream did not contain valid UTF-8");
        return {};
    }
    const std::vector<std::string_view> lines = text::split_log_lines(*text);
    // With 12 lines `first` is 2, so the loop reads indexes 11 down to 2, newest first. Lines that
    // fail to parse still count towards the limit.
    const size_t first = lines.size() > kMaxEntries ? lines.size() - kMaxEntries : 0;
    std::vector<DataLogEntry> out;
    // `i` stays one above the index, so the unsigned counter never drops below zero.
    for (size_t i = lines.size(); i > first; --i)
        if (auto e = parse_line(lines[i - 1])) out.push_back(std::move(*e));
    return out;
}

}  // namespace qvz::data_log
