// The journal `memories.journal.jsonl` beside the snapshot: its appends on
// a kept descriptor and their flushes, tombstones, its invalidation marker,
// and reading the files: the snapshot with the journal replayed over it.
#include "store/persistence/json.hpp"
#include "store/persistence/json_internal.hpp"
#include "store/persistence/archive.hpp"
#include "store/persistence/record_text.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/env.hpp"
#include "base/journal.hpp"
#include "base/parallel.hpp"
#include "base/step_timing.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "store/process_guard.hpp"
#include "base/text.hpp"

namespace qvz::persistence_json {

namespace fs = std::filesystem;
using memory_types::EventEntity;
using memory_types::MemoryVersion;

using namespace internal;

namespace internal {

// Flushes every journal file written since the last flush, once each: a
// compaction in between may have replaced the journal, and the appends
// before it must still reach the disk in the old file.
std::error_code flush_unflushed_journals(const JsonPersistence& p) {
    std::vector<std::shared_ptr<JournalFile>> files;
    {
        std::lock_guard l(p.journal_unflushed_mu);
        files.swap(p.journal_unflushed);
    }
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    std::error_code first;
    for (const auto& f : files)
        if (::fsync(f->fd) != 0 && !first) first = platform::last_os_error();
    return first;
}

// Appends `buffer` to the journal on the descriptor kept open between
// appends, with one write; the flush is the caller's. `seen` is the
// journal's metadata as the caller just read it (absent: the file is
// missing), so that the identity check costs no call of its own. When the
// journal's last byte is not a line break (an append was cut short by a
// crash), a line break goes first so that only the torn line is lost.
// Returns the file written and its metadata after the write.
std::expected<std::pair<std::shared_ptr<JournalFile>, struct stat>, std::error_code> write_kept_journal(
    const JsonPersistence& p, std::string buffer, std::optional<struct stat> seen) {
    std::lock_guard l(p.journal_file_mu);
    std::shared_ptr<JournalFile>& file = p.journal_file;
    struct stat st{};
    if (seen) st = *seen;
    const bool same = file && seen && file->dev == static_cast<uint64_t>(st.st_dev) &&
                      file->ino == static_cast<uint64_t>(st.st_ino);
    if (!same) {
        file.reset();
        int fd = ::open(p.journal_path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return std::unexpected(platform::last_os_error());
        auto opened = std::make_shared<JournalFile>();
        opened->fd = fd;
        if (::fstat(fd, &st) != 0) return std::unexpected(platform::last_os_error());
        opened->dev = static_cast<uint64_t>(st.st_dev);
        opened->ino = static_cast<uint64_t>(st.st_ino);
        file = std::move(opened);
    }
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size > 0 && size != file->end) {
        char last = '\n';
        if (::pread(file->fd, &last, 1, static_cast<off_t>(size - 1)) == 1 && last != '\n')
            buffer.insert(buffer.begin(), '\n');
    }
    if (auto ec = platform::write_all(file->fd, buffer)) {
        // Part of the line may be there: the next append checks the last
        // byte on a fresh descriptor.
        file.reset();
        return std::unexpected(ec);
    }
    struct stat after{};
    if (::fstat(file->fd, &after) != 0) {
        // The caller fails the write and drops its cache; the next reader
        // takes the file's word for whether the line is there.
        file->end = UINT64_MAX;
        return std::unexpected(platform::last_os_error());
    }
    file->end = static_cast<uint64_t>(after.st_size);
    return std::pair{file, after};
}

}  // namespace internal

fs::path journal_invalidated_path(const fs::path& journal_path) {
    fs::path p = journal_path;
    if (p.extension() == ".jsonl") {
        p.replace_extension(".jsonl.invalidated");
    } else {
        p += ".invalidated";
    }
    return p;
}

uint64_t journal_max_bytes() {
    constexpr uint64_t kDefault = 64ull * 1024 * 1024;
    constexpr uint64_t kMinimum = 1024ull * 1024;
    auto text = env::get("QVZ_JOURNAL_MAX_BYTES");
    if (!text) return kDefault;
    auto n = env::parse_u64(*text);
    if (!n || *n < kMinimum) return kDefault;
    return *n;
}


namespace internal {

// The marker says the journal beside it is obsolete: drop both, the journal
// first, so a crash in between leaves the marker still guarding it.
void discard_obsolete_journal(const JsonPersistence& p) {
    std::error_code ec;
    fs::remove(p.journal_path, ec);
    fs::remove(journal_invalidated_path(p.journal_path), ec);
}

}  // namespace internal


namespace internal {

bool marker_exists(const JsonPersistence& p) { return exists_no_follow(journal_invalidated_path(p.journal_path)); }

}  // namespace internal

namespace {

struct ReplayCounts {
    size_t applied = 0;
    size_t unparsable = 0;
    size_t first_bad_line = 0;  // 1-based; 0 when every line read
};

// What one journal line says, read on its own.
struct JournalLine {
    enum class Kind : uint8_t { Blank, Bad, Record, Deleted, Ignored } kind = Kind::Blank;
    Memory record;
    std::string deleted_id;
};

JournalLine read_journal_line(std::string_view line) {
    using Kind = JournalLine::Kind;
    JournalLine out;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line cut inside a multi-byte character by a crash is one bad line,
    // not a reason to drop the whole journal.
    if (!qvz::text::is_valid_utf8(line)) {
        out.kind = Kind::Bad;
        return out;
    }
    line = qvz::text::trim(line);
    if (line.empty()) return out;
    if (std::optional<Memory> plain = read_plain_record(line)) {
        out.kind = Kind::Record;
        out.record = std::move(*plain);
        return out;
    }
    auto v = json::parse(line, kRecordParse);
    if (!v) {
        out.kind = Kind::Bad;
        return out;
    }
    if (auto m = memory_from_json(*v)) {
        out.kind = Kind::Record;
        out.record = std::move(*m);
        return out;
    }
    if (auto t = tombstone_from_json(*v)) {
        out.kind = t->deleted ? Kind::Deleted : Kind::Ignored;
        if (t->deleted) out.deleted_id = std::move(t->id);
        return out;
    }
    out.kind = Kind::Bad;
    return out;
}

template <class List>
ReplayCounts replay_journal(std::string_view text, List& list) {
    using Kind = JournalLine::Kind;
    ReplayCounts counts;
    std::unordered_map<std::string, size_t> index;
    index.reserve(list.size() * 2);
    for (size_t i = 0; i < list.size(); ++i) index.emplace(record_of(list[i]).id, i);
    std::unordered_set<std::string> deleted;

    // Lines are read a batch at a time on several threads (a journal near
    // its compaction size holds a hundred thousand records) and applied in
    // their order on this one; the batch bounds the records held at once.
    constexpr size_t kBatch = 8192;
    std::vector<std::string_view> lines;
    // Sized by the lines a batch holds: a short journal, the usual case of
    // every reload, builds no more records than it has lines.
    std::vector<JournalLine> read;
    size_t start = 0;
    size_t line_no = 0;
    while (start <= text.size()) {
        lines.clear();
        while (start <= text.size() && lines.size() < kBatch) {
            const size_t nl = text.find('\n', start);
            lines.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
            start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        }
        if (read.size() < lines.size()) read.resize(lines.size());
        parallel::for_ranges(lines.size(), 512, 8, [&](size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i) read[i] = read_journal_line(lines[i]);
        });
        for (size_t i = 0; i < lines.size(); ++i) {
            ++line_no;
            JournalLine& line = read[i];
            switch (line.kind) {
                case Kind::Blank:
                case Kind::Ignored:
                    break;
                case Kind::Bad:
                    ++counts.unparsable;
                    if (counts.first_bad_line == 0) counts.first_bad_line = line_no;
                    break;
                case Kind::Deleted:
                    deleted.insert(std::move(line.deleted_id));
                    ++counts.applied;
                    break;
                case Kind::Record: {
                    Memory& m = line.record;
                    deleted.erase(m.id);
                    auto it = index.find(m.id);
                    if (it != index.end()) {
                        list[it->second] = as_element(m, &list);
                    } else {
                        index.emplace(m.id, list.size());
                        list.push_back(as_element(m, &list));
                    }
                    ++counts.applied;
                    break;
                }
            }
            line = JournalLine{};
        }
    }
    if (!deleted.empty())
        std::erase_if(list, [&](const auto& m) { return deleted.contains(record_of(m).id); });
    return counts;
}

// The part of the journal a reader replays. Bytes after the last line break
// are, for a reader without the write lock, most likely another process's
// append still being written: they are left for the next read (the disk
// signature has moved by then), never counted as damage.
std::string_view replayable_journal(std::string_view text, JournalReader reader) {
    if (reader == JournalReader::HoldsWriteGuard) return text;
    const size_t last_break = text.rfind('\n');
    return last_break == std::string_view::npos ? std::string_view{} : text.substr(0, last_break + 1);
}

}  // namespace

namespace {

bool same_file(const JsonPersistence::SnapshotMemo& memo, const struct stat& st) {
    return memo.device == static_cast<uint64_t>(st.st_dev) && memo.inode == static_cast<uint64_t>(st.st_ino) &&
           memo.size == static_cast<uint64_t>(st.st_size) &&
           memo.mtime_ns == static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// With `memoise`, the snapshot's records come from the memo while the file
// is the one they were read from, and are memoised when parsed. The file's
// identity is taken before it is read: a file replaced in between leaves a
// memo under an identity no later file has, which is only never used.
template <class List>
StoreResult<List> load_from_disk(const JsonPersistence& p, JournalReader reader,
                                 json::Result<List> (*parse)(std::string_view), bool memoise = false) {
    List list;
    step_timing::StepTimer steps("load");
    std::optional<struct stat> identity;
    bool reused = false;
    if constexpr (std::is_same_v<List, MemoryList>) {
        if (memoise) {
            identity = stat_of(p.memories_path);
            std::lock_guard g(p.snapshot_memo_mu);
            if (identity && p.snapshot_memo && same_file(*p.snapshot_memo, *identity)) {
                list = p.snapshot_memo->records;
                reused = true;
                p.snapshot_parses_reused.fetch_add(1);
            } else {
                p.snapshot_memo.reset();
            }
        }
    }
    if (reused) {
        steps.step("memo");
    } else if (auto text = platform::read_file(p.memories_path)) {
        steps.step("read");
        if (!qvz::text::is_valid_utf8(*text, 0))
            return std::unexpected(StoreError::io_text("stream did not contain valid UTF-8"));
        steps.step("utf8");
        auto parsed = parse(*text);
        steps.step("parse");
        if (!parsed) return std::unexpected(StoreError::json(parsed.error().to_string()));
        list = std::move(*parsed);
        if constexpr (std::is_same_v<List, MemoryList>) {
            if (identity) {
                const struct stat& st = *identity;
                std::lock_guard g(p.snapshot_memo_mu);
                p.snapshot_memo = JsonPersistence::SnapshotMemo{
                    static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                    static_cast<uint64_t>(st.st_size),
                    static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, list};
            }
        }
    } else if (text.error() != std::errc::no_such_file_or_directory) {
        return std::unexpected(StoreError::io(text.error()));
    }

    if (marker_exists(p)) {
        discard_obsolete_journal(p);
        return list;
    }

    auto journal = platform::read_file(p.journal_path);
    if (!journal) {
        if (journal.error() == std::errc::no_such_file_or_directory) return list;
        // An unreadable journal must not fail the load: the snapshot's
        // memories still come back, and the problem is reported.
        std::fprintf(stderr, "[json] 追加日志读取失败，已跳过：%s\n", io_error_text(journal.error()).c_str());
        return list;
    }
    ReplayCounts counts = replay_journal(replayable_journal(*journal, reader), list);
    steps.step("journal");
    if (counts.unparsable > 0) {
        std::string line = fmt::format("[json] 追加日志有 {} 行不可解析（崩溃残留），已跳过；有效重放 {} 条\n",
                                       counts.unparsable, counts.applied);
        std::fputs(line.c_str(), stderr);
    }
    return list;
}

}  // namespace

std::expected<std::vector<Memory>, std::string> load_memories_strict(const fs::path& dir) {
    using Out = std::expected<std::vector<Memory>, std::string>;
    auto refused = [](std::string why) { return Out(std::unexpected(std::move(why))); };
    auto text = platform::read_file(dir / "memories.json", platform::FileKind::Regular);
    if (!text) return refused(fmt::format("memories.json: {}", io_error_text(text.error())));
    if (qvz::text::is_blank(*text)) return refused("memories.json: 文件为空");
    if (!qvz::text::is_valid_utf8(*text, 0)) return refused("memories.json: stream did not contain valid UTF-8");
    auto parsed = memories_from_json_array_text(*text);
    if (!parsed) return refused(fmt::format("memories.json: {}", parsed.error().to_string()));
    std::vector<Memory> list = std::move(*parsed);
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].id.empty()) return refused(fmt::format("memories.json: 第 {} 条记忆的 id 为空", i + 1));

    auto journal = platform::read_file(dir / "memories.journal.jsonl", platform::FileKind::Regular);
    if (!journal) {
        if (journal.error() == std::errc::no_such_file_or_directory) return list;
        return refused(fmt::format("memories.journal.jsonl: {}", io_error_text(journal.error())));
    }
    const ReplayCounts counts = replay_journal(std::string_view(*journal), list);
    if (counts.unparsable > 0)
        return refused(fmt::format("memories.journal.jsonl: 第 {} 行无法读取（共 {} 行不可解析）", counts.first_bad_line,
                                   counts.unparsable));
    for (const Memory& m : list)
        if (m.id.empty()) return refused("memories.journal.jsonl: 记忆的 id 为空");
    return list;
}

StoreResult<std::vector<Memory>> load_memories_from_disk(const JsonPersistence& p, JournalReader reader) {
    return load_from_disk<std::vector<Memory>>(p, reader, memories_from_json_array_text);
}

StoreResult<MemoryList> load_shared_memories_from_disk(const JsonPersistence& p, JournalReader reader) {
    return load_from_disk<MemoryList>(p, reader, shared_memories_from_json_array_text);
}


namespace internal {

// Whole lines appended to the kept journal, not yet flushed: the ticket for
// `flush_journal`.
StoreResult<uint64_t> append_journal_text_unflushed(const JsonPersistence& p, std::string buffer) {
    auto written = write_kept_journal(p, std::move(buffer), stat_of(p.journal_path));
    if (!written) return std::unexpected(StoreError::io(written.error()));
    {
        std::lock_guard l(p.journal_unflushed_mu);
        p.journal_unflushed.push_back(std::move(written->first));
    }
    return p.journal_flush.note_change();
}

}  // namespace internal


StoreResult<uint64_t> append_journal_lines_unflushed(const JsonPersistence& p, const std::vector<Memory>& list) {
    std::string buffer;
    buffer.reserve(list.size() * 512);
    for (const Memory& m : list) {
        memory_to_json_compact(buffer, m);
        buffer += '\n';
    }
    return append_journal_text_unflushed(p, std::move(buffer));
}

StoreResult<void> flush_journal(const JsonPersistence& p, uint64_t ticket) {
    if (auto ec = p.journal_flush.wait_flushed(ticket, [&p] { return flush_unflushed_journals(p); }))
        return std::unexpected(StoreError::io(ec));
    return {};
}

StoreResult<void> append_journal_lines(const JsonPersistence& p, const std::vector<Memory>& list) {
    if (list.empty()) return {};
    auto ticket = append_journal_lines_unflushed(p, list);
    if (!ticket) return std::unexpected(ticket.error());
    return flush_journal(p, *ticket);
}


namespace internal {

std::string tombstone_lines(const std::vector<std::string>& ids) {
    std::string buffer;
    for (const std::string& id : ids) {
        buffer += tombstone_json(JournalTombstone{id, true});
        buffer += '\n';
    }
    return buffer;
}

}  // namespace internal


StoreResult<void> append_tombstones(const JsonPersistence& p, const std::vector<std::string>& ids) {
    if (ids.empty()) return {};
    if (auto r = journal::append_lines(p.journal_path, tombstone_lines(ids)); !r)
        return std::unexpected(StoreError::io(r.error()));
    return {};
}

bool journal_needs_compaction(const JsonPersistence& p) {
    if (!exists_no_follow(p.memories_path)) return true;
    // Lines appended beside a marker would be dropped with the obsolete
    // journal at the next load: take the snapshot path instead.
    if (marker_exists(p)) return true;
    return file_size_of(p.journal_path).value_or(0) >= journal_max_bytes();
}

void invalidate_journal(const JsonPersistence& p) {
    const fs::path marker = journal_invalidated_path(p.journal_path);
    std::error_code ec;
    fs::remove(p.journal_path, ec);
    if (!ec || !exists_no_follow(p.journal_path)) {
        std::error_code ignored;
        fs::remove(marker, ignored);
        return;
    }
    if (auto w = write_file_atomic_locked(marker, "1"); !w) {
        std::string line = fmt::format(
            "[QVZ·持久化] ⚠ 日志清空失败且作废标记写入失败：{}（残留日志可能使已删记忆复活，下次启动务必核查）\n",
            w.error().display());
        std::fputs(line.c_str(), stderr);
    }
}

StoreResult<void> write_file_atomic_locked(const fs::path& target, std::string_view bytes) {
    static std::mutex store_files_mu;
    std::lock_guard lock(store_files_mu);
    if (auto r = atomic_file::write_atomic(target, bytes); !r) return std::unexpected(StoreError::io(r.error()));
    return {};
}


namespace internal {

StoreResult<MemoryList> load_shared_memoised(const JsonPersistence& p, JournalReader reader, bool memoise) {
    return load_from_disk<MemoryList>(p, reader, shared_memories_from_json_array_text, memoise);
}

}  // namespace internal

}  // namespace qvz::persistence_json
