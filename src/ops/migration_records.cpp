/*
 * Reads what a project store keeps beside its memories (archive, lifecycle table, feedback, graph
 * edges and audit trail) into one SourceRecords value and later adds it to a target store. Reading
 * and merging are separate so that the caller can read all sources before it writes anything.
 * Archive, lifecycle and edges are merged by key, with the target's entry winning; feedback and
 * audit events are appended under new ids, and the audit events are linked anew onto the target's
 * hash chain. Two further helpers find backup names already taken and rename the source's files
 * once their content has been merged.
 */
#include "ops/migration_records.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <unordered_set>

#include "audit/locked_jsonl.hpp"
#include "base/atomic_file.hpp"
#include "base/text.hpp"
#include "graph/graph_files.hpp"
#include "platform/files.hpp"
#include "store/persistence/archive.hpp"
#include "store/persistence/json.hpp"

namespace qvz::migration_records {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kArchive = "archive.json";
constexpr std::string_view kFeedback = "feedback.jsonl";
// Edges are read from the snapshot and the journal; a merge only appends to the journal and leaves
// the snapshot as it is.
constexpr std::string_view kGraphSnapshot = "graph_edges.json";
constexpr std::string_view kGraphJournal = "graph_edges.journal.jsonl";
constexpr std::string_view kAudit = "audit.jsonl";
// Holds the hash of the log's last event and, where known, its first id and event count. It must
// be rewritten whenever merge_audit extends the log.
constexpr std::string_view kSeal = "audit.jsonl.seal";

std::string path_text(const fs::path& p) { return text::to_utf8_lossy(p.native()); }

// Does not follow links, so a link with a missing target still counts as a name already taken.
bool exists_no_follow(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

std::string read_failed(const fs::path& file, std::string_view why) {
    return fmt::format("读取 {} 失败: {}", path_text(file), why);
}

// The text of `file`; empty when it does not exist.
std::expected<std::string, std::string> read_optional(const fs::path& file) {
    auto text = platform::read_file(file);
    if (text) return std::move(*text);
    // Only a missing file means "no records". Any other failure, such as a denied read, is
    // reported; otherwise the store would be migrated as though it had none.
    if (text.error() == std::errc::no_such_file_or_directory) return std::string();
    return std::unexpected(read_failed(file, platform::os_error_text(text.error())));
}

// Snapshot, then the journal's lines (lines that do not parse skipped, as
// the store's loader does), each edge once.
std::expected<std::vector<graph_store::MemoryEdge>, std::string> read_edges(const fs::path& dir) {
    std::vector<graph_store::MemoryEdge> edges;
    std::unordered_set<graph_store::EdgeKey, graph_store::EdgeKeyHash> keys;
    // The first edge with a given key wins. The snapshot is added before the journal, so a journal
    // line that repeats a snapshot edge is dropped.
    auto add = [&](graph_store::MemoryEdge e) {
        if (keys.insert(graph_store::key_of(e)).second) edges.push_back(std::move(e));
    };
    const fs::path snapshot = dir / kGraphSnapshot;
    auto text = read_optional(snapshot);
    if (!text) return std::unexpected(text.error());
    if (!text::is_blank(*text)) {
        auto parsed = json::parse(*text);
        if (!parsed) return std::unexpected(read_failed(snapshot, parsed.error().to_string()));
        if (!parsed->is_array()) return std::unexpected(read_failed(snapshot, json::invalid_type(*parsed, "a sequence").to_string()));
        // Unlike a journal line, one bad element here fails the whole read, and with it the
        // migration of this source.
        for (const json::Value& el : parsed->get_array()) {
            auto edge = graph_store::memory_edges_from_json(el);
            if (!edge) return std::unexpected(read_failed(snapshot, edge.error().to_string()));
            add(std::move(*edge));
        }
    }
    auto journal = read_optional(dir / kGraphJournal);
    if (!journal) return std::unexpected(journal.error());
    for (std::string_view line : locked_jsonl::split_lines(*journal).lines) {
        auto v = json::parse(text::trim(line));
        if (!v) continue;
        if (auto edge = graph_store::memory_edges_from_json(*v)) add(std::move(*edge));
    }
    return edges;
}

// The log's events in file order; unreadable lines are skipped, as the
// trail's own loading does.
std::expected<std::vector<audit_trail::AuditEvent>, std::string> read_audit(const fs::path& file) {
    auto text = read_optional(file);
    if (!text) return std::unexpected(text.error());
    std::vector<audit_trail::AuditEvent> events;
    for (std::string_view line : locked_jsonl::split_lines(*text).lines)
        if (auto e = audit_trail::deserialize_audit_event(line)) events.push_back(std::move(*e));
    return events;
}

// A chain whose links or hashes do not hold: re-linking it onto another
// chain would make edited events verify there.
std::optional<std::string> chain_problem(const std::vector<audit_trail::AuditEvent>& events) {
    for (size_t i = 0; i < events.size(); ++i) {
        const audit_trail::AuditEvent& e = events[i];
        // The first event has no predecessor to compare with. If B is taken out of the chain A, B,
        // C, then C still names B's hash while A now stands before it, and C is reported. A line
        // in mid-log that read_audit skipped shows up in the same way.
        if (i > 0 && e.previous_hash != events[i - 1].event_hash)
            return fmt::format("事件 {} 的前序哈希与上一事件不符", e.id);
        // If B is edited in place, its own content hash no longer fits and B is reported. For
        // legacy events only the link is checked.
        if (!e.is_legacy() && audit_trail::event_content_hash(e) != e.event_hash)
            return fmt::format("事件 {} 的内容哈希不符", e.id);
    }
    return std::nullopt;
}

std::expected<void, std::string> write_whole(const fs::path& file, std::string_view bytes) {
    if (auto w = atomic_file::write_atomic(file, bytes); !w)
        return std::unexpected(fmt::format("写入 {} 失败: {}", path_text(file), platform::os_error_text(w.error())));
    return {};
}

std::expected<uint64_t, std::string> merge_archive(const SourceRecords& src, const fs::path& target_dir) {
    // With nothing to move, the target is neither locked nor touched. The other merges begin in
    // the same way.
    if (src.archive.empty()) return 0;
    // Held until the function returns, so that the archive cannot change under this guard between
    // being loaded and being written back.
    auto guard = persistence_json::acquire_archive_guard(target_dir);
    if (!guard) return std::unexpected(fmt::format("写入 {} 失败: {}", path_text(target_dir / kArchive), guard.error().display()));
    persistence_json::JsonPersistence target(target_dir);
    auto held = persistence_json::load_archive(target);
    if (!held) return std::unexpected(read_failed(target.archive_path, held.error().display()));
    std::set<std::string> ids;
    for (const auto& m : *held) ids.insert(m.id);
    uint64_t added = 0;
    for (const auto& m : src.archive) {
        // Skips ids the target already holds as well as repeats within the source. A target with a
        // and b and a source with b and c gain only c, and the result is 1.
        if (!ids.insert(m.id).second) continue;
        held->push_back(m);
        ++added;
    }
    // Nothing new means no rewrite of the file.
    if (added == 0) return 0;
    if (auto w = persistence_json::archive_to_pretty_json(target.archive_path, *held); !w)
        return std::unexpected(fmt::format("写入 {} 失败: {}", path_text(target.archive_path), w.error().display()));
    return added;
}

std::expected<uint64_t, std::string> merge_lifecycle(const SourceRecords& src, const fs::path& target_dir) {
    if (src.lifecycle.entries.empty()) return 0;
    const fs::path file = target_dir / lifecycle::kFileName;
    auto text = read_optional(file);
    if (!text) return std::unexpected(text.error());
    lifecycle::LifecycleTable table;
    if (!text::is_blank(*text)) {
        // A table the store would drop is not replaced by one built
        // without it.
        auto parsed = lifecycle::table_from_json_text(*text);
        if (!parsed) return std::unexpected(read_failed(file, parsed.error().to_string()));
        table = std::move(*parsed);
    }
    uint64_t added = 0;
    for (const auto& [id, entry] : src.lifecycle.entries)
        if (table.entries.emplace(id, entry).second) ++added;
    if (added == 0) return 0;
    if (auto w = write_whole(file, lifecycle::table_to_json(table)); !w) return std::unexpected(w.error());
    return added;
}

std::expected<uint64_t, std::string> merge_feedback(const SourceRecords& src, const fs::path& target_dir) {
    if (src.feedback.empty()) return 0;
    const fs::path file = target_dir / kFeedback;
    // Taken before the file is read: the new ids depend on the largest one in it, and a record
    // appended in between could take the same number.
    auto lock = locked_jsonl::FileLock::acquire(file);
    if (!lock) return std::unexpected(fmt::format("写入 {} 失败: {}", path_text(file), platform::os_error_text(lock.error())));
    auto text = read_optional(file);
    if (!text) return std::unexpected(text.error());
    // The target's servers number their records from the largest id in the
    // file: the moved ones follow it, so no id is taken twice.
    uint64_t next = 0;
    // Lines that do not parse, and ids without a number, do not raise the maximum. With 7 as the
    // largest number, three moved records get 8, 9 and 10; in an empty file they start at 1.
    for (std::string_view line : locked_jsonl::split_lines(*text).lines)
        if (auto r = user_feedback::parse_feedback_record(line))
            next = std::max(next, user_feedback::feedback_id_number(r->id).value_or(0));
    std::string lines;
    // Each record is copied, so the source's records keep their old ids. All lines are collected
    // first and go out in one append.
    for (user_feedback::FeedbackRecord r : src.feedback) {
        r.id = user_feedback::format_feedback_id(++next);
        lines += user_feedback::serialize_feedback_record(r);
        lines += '\n';
    }
    if (auto a = locked_jsonl::append(file, lines); !a)
        return std::unexpected(fmt::format("写入 {} 失败: {}", path_text(file), platform::os_error_text(a.error())));
    return src.feedback.size();
}

std::expected<uint64_t, std::string> merge_edges(const SourceRecords& src, const fs::path& target_dir) {
    if (src.edges.empty()) return 0;
    auto held = read_edges(target_dir);
    if (!held) return std::unexpected(held.error());
    // Starts with the target's keys and takes in each added one, so an edge the target already has
    // is not appended again, nor is a repeat within the source.
    std::unordered_set<graph_store::EdgeKey, graph_store::EdgeKeyHash> keys;
    for (const auto& e : *held) keys.insert(graph_store::key_of(e));
    std::vector<graph_store::MemoryEdge> added;
    for (const auto& e : src.edges)
        if (keys.insert(graph_store::key_of(e)).second) added.push_back(e);
    if (added.empty()) return 0;
    if (auto a = graph_store::append_edges_to_journal((target_dir / kGraphJournal).string(), added); !a)
        return std::unexpected(fmt::format("写入 {} 失败: {}", path_text(target_dir / kGraphJournal), a.error().display()));
    return added.size();
}

std::expected<uint64_t, std::string> merge_audit(const SourceRecords& src, const fs::path& target_dir) {
    if (src.audit.empty()) return 0;
    const fs::path file = target_dir / kAudit;
    // Held to the end of the function, over the read, the append and the seal: the first moved
    // event links to the last one in the file, so nothing may be appended in between.
    auto lock = locked_jsonl::FileLock::acquire(file);
    if (!lock) return std::unexpected(fmt::format("写入 {} 失败: {}", path_text(file), platform::os_error_text(lock.error())));
    auto held = read_audit(file);
    if (!held) return std::unexpected(held.error());
    uint64_t seq = 0;
    for (const auto& e : *held) seq = std::max(seq, audit_trail::event_id_number(e.id).value_or(0));
    // The hash the first moved event must name as its predecessor; empty when the target has no
    // events yet.
    std::string prev = held->empty() ? std::string() : held->back().event_hash;
    std::vector<audit_trail::AuditEvent> moved = src.audit;
    std::string lines;
    for (audit_trail::AuditEvent& e : moved) {
        // The fields must be final before the hash is taken, and prev must advance after it. If
        // the target ends with number 4 and hash H4, the first moved event becomes number 5 with
        // H4 as its predecessor, and the second becomes number 6 with the new hash of 5. The old
        // ids and hashes cannot stay, because they belong to the source's chain.
        e.id = audit_trail::format_event_id(++seq);
        e.hash_format = std::string(audit_trail::kHashFormat);
        e.previous_hash = prev;
        e.event_hash = audit_trail::hash_canonical(audit_trail::canonical_text(e, prev));
        prev = e.event_hash;
        lines += audit_trail::serialize_audit_event(e);
        lines += '\n';
    }
    if (auto a = locked_jsonl::append(file, lines); !a)
        return std::unexpected(fmt::format("写入 {} 失败: {}", path_text(file), platform::os_error_text(a.error())));
    // The seal follows the new head, and its count the lines added, so
    // that the next start finds the log whole.
    const fs::path seal = target_dir / kSeal;
    auto seal_text = read_optional(seal);
    std::optional<audit_trail::LogExtent> extent;
    if (seal_text && !seal_text->empty()) extent = audit_trail::parse_seal(*seal_text).extent;
    // An extent from the old seal keeps its first id, and its count is carried on, not recounted
    // from the file.
    if (extent) {
        extent->event_count += moved.size();
    } else {
        const std::string first = held->empty() ? moved.front().id : held->front().id;
        // Without a usable extent it is built from the log itself: 4 held and 2 moved events give
        // a count of 6, starting at the first held id, or at the first moved one when the log was
        // empty.
        extent = audit_trail::LogExtent{first, held->size() + moved.size()};
    }
    // After the loop prev is the hash of the last appended event. The seal is written after the
    // append, so it does not name an event that failed to reach the log.
    if (auto w = write_whole(seal, audit_trail::seal_text(prev, extent)); !w) return std::unexpected(w.error());
    return moved.size();
}

}  // namespace

// Only reads; the first part that fails ends it, and the caller then stops the run before any
// store has changed.
std::expected<SourceRecords, std::string> read_records(const fs::path& dir) {
    SourceRecords out;
    out.dir = dir;
    persistence_json::JsonPersistence files(dir);
    auto archive = persistence_json::load_archive(files);
    if (!archive) return std::unexpected(read_failed(files.archive_path, archive.error().display()));
    out.archive = std::move(*archive);

    const fs::path lifecycle_file = dir / lifecycle::kFileName;
    auto lifecycle_text = read_optional(lifecycle_file);
    if (!lifecycle_text) return std::unexpected(lifecycle_text.error());
    // A blank table file counts as an empty table.
    if (!text::is_blank(*lifecycle_text)) {
        auto table = lifecycle::table_from_json_text(*lifecycle_text);
        if (!table) return std::unexpected(read_failed(lifecycle_file, table.error().to_string()));
        out.lifecycle = std::move(*table);
    }

    auto feedback = read_optional(dir / kFeedback);
    if (!feedback) return std::unexpected(feedback.error());
    for (std::string_view line : locked_jsonl::split_lines(*feedback).lines)
        if (auto r = user_feedback::parse_feedback_record(line)) out.feedback.push_back(std::move(*r));

    auto edges = read_edges(dir);
    if (!edges) return std::unexpected(edges.error());
    out.edges = std::move(*edges);

    auto audit = read_audit(dir / kAudit);
    if (!audit) return std::unexpected(audit.error());
    // Checked here and not in merge_audit, because merging computes new hashes and would hide a
    // break in the source's chain.
    if (auto problem = chain_problem(*audit))
        return std::unexpected(fmt::format("审计链校验失败: {}: {}", path_text(dir / kAudit), *problem));
    out.audit = std::move(*audit);
    return out;
}

std::optional<fs::path> backup_collision(const fs::path& dir) {
    for (std::string_view name : kMovedFiles) {
        const fs::path file = dir / name;
        fs::path bak = file;
        // Appends to the whole file name and does not replace the extension: archive.json becomes
        // archive.json.bak. move_aside must build the same name, or this check would look at the
        // wrong file.
        bak += ".bak";
        if (exists_no_follow(file) && exists_no_follow(bak)) return bak;
    }
    return std::nullopt;
}

std::expected<MergeCounts, std::string> merge_into(const SourceRecords& src, const fs::path& target_dir) {
    MergeCounts counts;
    // Passes a failure on as text and stores the count only on success.
    auto step = [](std::expected<uint64_t, std::string> r, uint64_t& into) -> std::optional<std::string> {
        if (!r) return r.error();
        into = *r;
        return std::nullopt;
    };
    // The three merges by key go first, as repeating them adds nothing. Feedback and audit events
    // get new ids and are appended on each call, so a failure in the earlier steps returns before
    // those appends happen.
    if (auto e = step(merge_archive(src, target_dir), counts.archived)) return std::unexpected(*e);
    if (auto e = step(merge_lifecycle(src, target_dir), counts.lifecycle)) return std::unexpected(*e);
    if (auto e = step(merge_edges(src, target_dir), counts.edges)) return std::unexpected(*e);
    if (auto e = step(merge_feedback(src, target_dir), counts.feedback)) return std::unexpected(*e);
    if (auto e = step(merge_audit(src, target_dir), counts.audit_events)) return std::unexpected(*e);
    return counts;
}

// Expects backup_collision to have found nothing, since a rename would replace an existing .bak.
// Files that do not exist are passed over. The first failure ends the loop, and files renamed
// before it stay aside.
std::expected<void, std::string> move_aside(const fs::path& dir) {
    for (std::string_view name : kMovedFiles) {
        const fs::path file = dir / name;
        if (!exists_no_follow(file)) continue;
        fs::path bak = file;
        bak += ".bak";
        std::error_code ec;
        fs::rename(file, bak, ec);
        if (ec) return std::unexpected(platform::os_error_text(ec));
    }
    return {};
}

}  // namespace qvz::migration_records
