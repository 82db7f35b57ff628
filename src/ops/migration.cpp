/*
 * Gathers the memories of the project stores and the global store into one list, writes it as the
 * global store's file, then sets the project files aside. The order of phases matters: find the
 * sources, refuse if another process serves a store, read everything under write guards, settle
 * duplicates in a table keyed by id, look for backup names already taken, write the global file,
 * and only then move each project's records and files. Whatever stops the run before the global
 * write leaves the project files unmoved. One report collects counts, skipped values and errors
 * along the way and can be turned into JSON.
 */
#include "ops/migration.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "base/atomic_file.hpp"
#include "base/datetime.hpp"
#include "base/text.hpp"
#include "ops/data_log.hpp"
#include "ops/migration_records.hpp"
#include "platform/files.hpp"
#include "store/data_dir.hpp"
#include "store/persistence/json.hpp"
#include "store/process_guard.hpp"

namespace qvz::migration {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kJournal = "memories.journal.jsonl";
// Only the presence of this marker counts, not its content: while it exists, read_source leaves
// the journal beside it unread.
constexpr std::string_view kInvalidated = "memories.journal.jsonl.invalidated";

std::string path_text(const fs::path& p) { return text::to_utf8_lossy(p.native()); }
std::string os_text(std::error_code ec) { return platform::os_error_text(ec); }

// Uses lstat so that a symbolic link counts as existing even when its target is gone.
bool exists_no_follow(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// One store to merge. is_global marks the store that is both a source and the target: it is read
// like the others but never moved aside.
struct Source {
    fs::path dir;
    std::string source_type;
    bool is_global = false;
};

// The copy of a memory that currently wins for its id, with the time text it won by, so that the
// next copy can be compared without looking into the value again.
struct Held {
    std::string source_type;
    json::Value value;
    std::string stamp;
};

// An absent member and one that is not text both give an empty string, so callers test for
// emptiness only.
std::string text_member(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    return m && m->is_string() ? m->get_string() : std::string();
}

// The time by which two copies of one id are compared, as plain text. The creation time stands in
// when the record has no textual "updated_at".
std::string comparison_stamp(const json::Value& v) {
    if (const json::Value* u = v.find("updated_at"); u && u->is_string()) return u->get_string();
    return text_member(v, "created_at");
}

// A record that carries "deleted" but also has "content" is an ordinary record, not a tombstone;
// read_source then stores it like any other.
bool is_tombstone(const json::Value& v) {
    const json::Value* d = v.find("deleted");
    return d && d->is_bool() && !v.find("content");
}

// The values of a store as its loader sees them: the snapshot, then the
// journal's records and tombstones applied in order (unless the journal was
// declared obsolete). Lines that do not parse are skipped, as the loader
// does.
std::expected<json::Array, std::string> read_source(const fs::path& dir) {
    json::Array list;
    const fs::path file = dir / "memories.json";
    // A missing snapshot is an empty list, not an error; the journal may still supply records.
    if (exists_no_follow(file)) {
        auto text = platform::read_file(file);
        if (!text) return std::unexpected(fmt::format("读取 {} 失败: {}", path_text(file), os_text(text.error())));
        auto parsed = json::parse(*text);
        if (!parsed) return std::unexpected(fmt::format("解析 {} 失败: {}", path_text(file), parsed.error().to_string()));
        // Only a top-level array is spread into entries. Anything else becomes a list of one, so a
        // file holding a single object {"id":"a"} yields one entry, and loadable_value later
        // decides whether it can be used.
        if (text::trim_start(*text).starts_with("[") && parsed->is_array())
            list = std::move(parsed->get_array());
        else
            list.push_back(std::move(*parsed));
    }
    if (exists_no_follow(dir / kInvalidated)) return list;
    auto journal = platform::read_file(dir / kJournal);
    if (!journal) return list;
    std::unordered_map<std::string, size_t> index;
    // try_emplace keeps the first position of an id that the snapshot holds twice. The later copy
    // stays in the list and is settled by the table in migrate_legacy_data.
    for (size_t i = 0; i < list.size(); ++i)
        if (const json::Value* id = list[i].find("id"); id && id->is_string()) index.try_emplace(id->get_string(), i);
    // Deletions are only marked here: erasing an entry at once would shift the ones behind it and
    // make the positions in index wrong. It must grow together with list.
    std::vector<bool> dropped(list.size(), false);
    std::string_view rest = *journal;
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        std::string_view line = text::trim(rest.substr(0, nl));
        // A last line without a line break is still processed: the line is then all of rest, and
        // rest becomes empty, which ends the loop.
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (line.empty()) continue;
        auto v = json::parse(line);
        if (!v || !v->is_object()) continue;
        const std::string id = text_member(*v, "id");
        if (id.empty()) continue;
        auto it = index.find(id);
        if (is_tombstone(*v)) {
            // A tombstone for an unknown id has nothing to drop, and "deleted": false changes
            // nothing; neither is stored as a record.
            if (v->find("deleted")->get_bool() && it != index.end()) dropped[it->second] = true;
            continue;
        }
        if (it != index.end()) {
            // A newer record takes the old one's place in the list and undoes an earlier
            // tombstone. With "a" in the snapshot, then a tombstone for "a", then a new record for
            // "a", the result holds the new record at the old position.
            list[it->second] = std::move(*v);
            dropped[it->second] = false;
        } else {
            index.emplace(id, list.size());
            list.push_back(std::move(*v));
            dropped.push_back(false);
        }
    }
    json::Array out;
    out.reserve(list.size());
    // The survivors keep their relative order, and the positions reported for skipped values count
    // in this compacted list.
    for (size_t i = 0; i < list.size(); ++i)
        if (!dropped[i]) out.push_back(std::move(list[i]));
    return out;
}

// A project folder may go only when its data folder holds nothing but an
// instance lock that names no running server: anything else may be a live
// store or a user's file.
bool is_abandoned_project(const fs::path& project) {
    std::error_code ec;
    for (fs::directory_iterator it(project, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename() != "data") return false;
    // An iteration error ends the loop just as the last entry does, so it is checked afterwards: a
    // folder that could not be listed in full is kept. The same holds for the data folder below,
    // and a project without a data folder is kept because listing it fails.
    if (ec) return false;
    const fs::path data = project / "data";
    bool has_lock = false;
    for (fs::directory_iterator it(data, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename() != ".qvz.lock") return false;
        has_lock = true;
    }
    // An empty data folder does not qualify; the lock must be there.
    if (ec || !has_lock) return false;
    auto text = platform::read_file(data / ".qvz.lock", platform::FileKind::Regular);
    if (!text) return false;
    std::string_view rest = text::trim(*text);
    // The lock is read as process ids separated by commas, with blanks and empty pieces allowed:
    // "120, 345" checks 120 and then 345. Any other character means the content is not understood,
    // and the folder is kept. A lock that names no id at all counts as naming no running server.
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::string_view piece = text::trim(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        if (piece.empty()) continue;
        uint32_t pid = 0;
        for (char c : piece) {
            if (c < '0' || c > '9') return false;
            pid = pid * 10 + static_cast<uint32_t>(c - '0');
        }
        if (process_guard::is_server_process_alive(pid)) return false;
    }
    return true;
}

// Limits the length of the log line only; the report still lists every skipped value.
constexpr size_t kSkippedInLog = 10;

std::string pid_list(const std::vector<uint32_t>& pids) {
    std::string out;
    for (uint32_t pid : pids) out += (out.empty() ? "" : ", ") + std::to_string(pid);
    return out;
}

// A store the run changes that another server still serves: that server
// would keep writing into files the run has moved aside, or write its own
// view of the global store's records over the merged ones.
std::optional<std::string> store_in_use(const fs::path& global_dir, const std::vector<Source>& sources) {
    // The global store is checked even when it has no memories file and so is not among the
    // sources, because the run writes into it in any case.
    if (auto pids = process_guard::other_live_holders(global_dir); !pids.empty())
        return fmt::format("全局记忆库正由其他 QVZ 进程使用（PID: {}），迁移未执行：请先关闭该进程后重试", pid_list(pids));
    for (const Source& src : sources) {
        // Already checked above.
        if (src.is_global) continue;
        if (auto pids = process_guard::other_live_holders(src.dir); !pids.empty())
            return fmt::format("项目记忆库正由其他 QVZ 窗口使用（PID: {}）: {}，迁移未执行：请先关闭这些窗口后重试",
                               pid_list(pids), path_text(src.dir));
    }
    return std::nullopt;
}

// Created on first use, and shared by all callers in this process. It does not hold back other
// processes; the store check and the write guards are there for those.
std::mutex& run_lock() {
    static std::mutex m;
    return m;
}

}  // namespace

std::expected<json::Value, std::string> loadable_value(json::Value v) {
    // The checks on the id come first because the merge table is keyed by it: a value that gets
    // past them has a text id that is not empty.
    json::Object* o = v.if_object();
    if (!o) return std::unexpected("不是 JSON 对象");
    const json::Value* id = v.find("id");
    if (!id) return std::unexpected("缺少 id");
    if (!id->is_string()) return std::unexpected("id 不是文本");
    if (id->get_string().empty()) return std::unexpected("id 为空");
    // Fills only absent members. One that is present with a null or a wrong type is left as it is,
    // for the record reader below to judge.
    auto fill = [&v](std::string_view key, json::Value value) {
        if (!v.find(key)) v.set(key, std::move(value));
    };
    fill("memory_type", "fact");
    fill("importance", 5);
    // A missing time takes the nearest one the record has (creation, last
    // change, last access, in that order); a record with none was made
    // before the run, which is the latest time it can honestly carry.
    static constexpr std::string_view kTimes[] = {"created_at", "updated_at", "last_accessed"};
    std::optional<json::Value> known;
    for (std::string_view key : kTimes)
        if (const json::Value* t = v.find(key); t && t->is_string()) {
            // A copy, not a pointer into v, because the loop below changes v.
            known = *t;
            break;
        }
    if (!known) known = json::Value(datetime::format_rfc3339(datetime::now_utc()));
    // Here null counts as missing too, unlike in fill. A record with only "updated_at" set to
    // 2024-03-01T00:00:00Z gets that same time as its creation and last access. A time of another
    // type, such as a number, is left for the reader.
    for (std::string_view key : kTimes)
        if (const json::Value* t = v.find(key); !t || t->is_null()) v.set(key, *known);
    // Only the reader's verdict is used and the record it builds is dropped: the generic value
    // goes on, so the merge writes the record's own members and not a converted copy.
    if (auto m = persistence_json::memory_from_json(v); !m) return std::unexpected(m.error().to_string());
    return v;
}

void sort_object_keys(json::Value& v) {
    // Array elements keep their order, since it carries meaning; only object members are sorted,
    // at every depth. The stable sort keeps members with equal keys in the order they had.
    if (json::Array* a = v.if_array()) {
        for (json::Value& e : *a) sort_object_keys(e);
    } else if (json::Object* o = v.if_object()) {
        for (json::Member& m : *o) sort_object_keys(m.value);
        std::stable_sort(o->begin(), o->end(), [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
    }
}

MigrationReport migrate_legacy_data() {
    std::lock_guard one_run(run_lock());
    MigrationReport report;
    const fs::path home = data_dir::home_data_dir();
    const fs::path global_dir = home / "global" / "data";

    std::vector<Source> sources;
    std::error_code ec;
    // A missing projects folder ends the loop at once and leaves no project sources; it is not an
    // error.
    for (fs::directory_iterator it(home / "projects", ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path data = it->path() / "data";
        if (!exists_no_follow(data / "memories.json")) continue;
        sources.push_back({data, fmt::format("项目指纹({})", path_text(it->path().filename())), false});
    }
    // The global store is added last, after the projects. As the first copy held wins a tie, a
    // project's copy stays when the global one has the same stamp.
    if (exists_no_follow(global_dir / "memories.json")) sources.push_back({global_dir, "全局目录(global)", true});
    report.sources_scanned = sources.size();
    if (auto busy = store_in_use(global_dir, sources)) {
        report.error = std::move(*busy);
        return report;
    }

    // Every source stays under its write guard from its read to its move,
    // so no server writes a line the merged file would miss.
    std::vector<persistence_json::JsonWriteGuard> guards;
    // Returns the reason when the guard cannot be had. A guard that was taken goes into guards and
    // is held until that vector is cleared, or until the function returns early.
    auto take_guard = [&](const fs::path& dir) -> std::optional<std::string> {
        auto g = persistence_json::acquire_write_guard(dir);
        if (!g) return g.error().display();
        guards.push_back(std::move(*g));
        return std::nullopt;
    };

    std::unordered_map<std::string, Held> table;
    std::vector<std::string> order;  // insertion order, for a stable merge
    // What each project store keeps beside its memories, read before
    // anything is written so that a file that cannot move stops the run.
    std::vector<std::optional<migration_records::SourceRecords>> records(sources.size());
    for (size_t si = 0; si < sources.size(); ++si) {
        const Source& src = sources[si];
        MigrationSourceReport entry;
        entry.data_dir = path_text(src.dir);
        entry.source_type = src.source_type;
        // A placeholder; both branches below replace it.
        std::expected<json::Array, std::string> list = std::unexpected(std::string());
        if (auto busy = take_guard(src.dir))
            list = std::unexpected(fmt::format("读取 {} 失败: {}", path_text(src.dir / "memories.json"), *busy));
        else
            list = read_source(src.dir);
        // The global store's own records are not read here: they are already where merge_into puts
        // the others.
        if (list && !src.is_global) {
            auto kept = migration_records::read_records(src.dir);
            if (kept)
                records[si] = std::move(*kept);
            else
                list = std::unexpected(kept.error());
        }
        // One source that cannot be read ends the whole run, before anything is written; the
        // reason stands in that source's status.
        if (!list) {
            entry.status = fmt::format("读取失败: {}", list.error());
            report.sources.push_back(std::move(entry));
            return report;
        }
        for (size_t pos = 0; pos < list->size(); ++pos) {
            // A value the store cannot load would make the whole global
            // store unreadable: it stays behind in the source's .bak.
            auto value = loadable_value(std::move((*list)[pos]));
            if (!value) {
                report.skipped.push_back({src.source_type, entry.data_dir, pos + 1, value.error()});
                continue;
            }
            json::Value& v = *value;
            // The id and the stamp must be taken before v is moved into the table.
            const std::string id = text_member(v, "id");
            std::string stamp = comparison_stamp(v);
            auto it = table.find(id);
            if (it == table.end()) {
                order.push_back(id);
                table.emplace(id, Held{src.source_type, std::move(v), std::move(stamp)});
                ++entry.added;
                continue;
            }
            ++entry.duplicates;
            // Only a strictly newer stamp replaces the held copy. Against a held
            // "2024-05-01T08:00:00Z", a copy from "2024-05-02T08:00:00Z" wins and an equal one
            // loses. It counts as a duplicate either way, and the id keeps its place in order.
            if (stamp > it->second.stamp) it->second = Held{src.source_type, std::move(v), std::move(stamp)};
        }
        // Counts what was read, including skipped values, so it equals added, duplicates and
        // skipped together: of 5 values with 1 duplicate and 1 skipped, added is 3.
        entry.memory_count = list->size();
        if (src.is_global) report.global_before = list->size();
        report.duplicates_skipped += entry.duplicates;
        entry.status = "已读取";
        report.sources.push_back(std::move(entry));
    }

    std::vector<json::Value> merged;
    merged.reserve(order.size());
    for (const std::string& key : order) merged.push_back(std::move(table.at(key).value));
    // Oldest first by creation time, compared as text; equal times keep the order in which the ids
    // were first met.
    std::stable_sort(merged.begin(), merged.end(), [](const json::Value& a, const json::Value& b) {
        return text_member(a, "created_at") < text_member(b, "created_at");
    });
    report.global_after = merged.size();
    // The merged list can be shorter than the global one was, for example 3 after 5 when two of
    // its values were skipped. The counts are unsigned, so a plain subtraction would wrap to a
    // huge number.
    report.memories_added = report.global_after > report.global_before ? report.global_after - report.global_before : 0;

    // A rename replaces an existing target without asking, which would lose an earlier backup. All
    // projects are checked before the first write, so a refusal does not leave some of them moved
    // and others not.
    for (const Source& src : sources) {
        if (src.is_global) continue;
        const fs::path bak = src.dir / "memories.json.bak";
        if (exists_no_follow(src.dir / "memories.json") && exists_no_follow(bak)) {
            report.error = fmt::format("迁移源备份目标已存在: {}", path_text(bak));
            return report;
        }
        if (auto other = migration_records::backup_collision(src.dir)) {
            report.error = fmt::format("迁移源备份目标已存在: {}", path_text(*other));
            return report;
        }
    }

    fs::create_directories(global_dir, ec);
    if (ec) {
        report.error = fmt::format("创建 global 目录失败: {}", os_text(ec));
        return report;
    }
    const bool global_was_source = std::any_of(sources.begin(), sources.end(), [](const Source& s) { return s.is_global; });
    // When the global store was a source, its guard is already among guards.
    if (!global_was_source)
        if (auto busy = take_guard(global_dir)) {
            report.error = fmt::format("写入 global memories.json 失败: {}", *busy);
            return report;
        }
    json::Value list = json::Value(json::Array(std::move(merged)));
    sort_object_keys(list);
    const std::string bytes = json::to_string(list, json::Layout::Pretty);
    // The file must load as the store reads it, or nothing is written.
    if (auto back = persistence_json::memories_from_json_array_text(bytes); !back) {
        report.error = fmt::format("合并结果无法被记忆库读取，未写入: {}", back.error().to_string());
        return report;
    }
    // Values of the global store itself that it cannot load would be gone
    // with the file they are in: that file is kept beside it first.
    const bool global_skipped = std::any_of(report.skipped.begin(), report.skipped.end(), [&](const SkippedValue& k) {
        return k.data_dir == path_text(global_dir);
    });
    if (global_skipped) {
        // The time in the name keeps this copy apart from those of earlier runs, and copy_file
        // fails rather than overwrite an existing file. It is a copy, not a rename, so the global
        // store keeps its file until the new one replaces it.
        const fs::path kept = global_dir / fmt::format("memories.json.{}.bak", datetime::now_unix_millis_u64());
        if (fs::copy_file(global_dir / "memories.json", kept, ec); ec) {
            report.error = fmt::format("备份迁移源失败: {}", os_text(ec));
            return report;
        }
    }
    // From here on the stores change. A later failure leaves the merged file in place, and project
    // sources not yet moved are simply merged again by the next run, where the table keeps one
    // copy per id.
    if (auto w = atomic_file::write_atomic(global_dir / "memories.json", bytes); !w) {
        report.error = fmt::format("写入 global memories.json 失败: {}", os_text(w.error()));
        return report;
    }
    // The global journal is folded into the file just written: replaying
    // it again would put older copies over the merged ones.
    fs::remove(global_dir / kJournal, ec);
    // The marker goes after the journal it declares obsolete, so that journal is never there
    // without it. Left behind, the marker would make read_source ignore lines journaled later.
    fs::remove(global_dir / kInvalidated, ec);

    for (size_t si = 0; si < sources.size(); ++si) {
        const Source& src = sources[si];
        if (src.is_global || !exists_no_follow(src.dir / "memories.json")) continue;
        const std::string dir_text = path_text(src.dir);
        // The archive and the other records go first: should that fail, the
        // source still holds its memories and a later run takes them again.
        if (records[si]) {
            auto moved = migration_records::merge_into(*records[si], global_dir);
            if (!moved) {
                report.error = fmt::format("迁移源记录合并失败: {}", moved.error());
                for (auto& e : report.sources)
                    if (e.data_dir == dir_text) e.status = fmt::format("备份失败: {}", moved.error());
                return report;
            }
            report.records.archived += moved->archived;
            report.records.lifecycle += moved->lifecycle;
            report.records.feedback += moved->feedback;
            report.records.edges += moved->edges;
            report.records.audit_events += moved->audit_events;
        }
        // Without its memories.json the folder is no longer picked up as a source by a later run.
        fs::rename(src.dir / "memories.json", src.dir / "memories.json.bak", ec);
        std::optional<std::string> failed;
        if (ec) failed = os_text(ec);
        // The merged records' files go too: left behind, a later store in
        // this folder would serve them a second time.
        if (!failed)
            if (auto aside = migration_records::move_aside(src.dir); !aside) failed = aside.error();
        if (failed) {
            const std::string why = *failed;
            report.error = fmt::format("备份迁移源失败: {}", why);
            for (auto& e : report.sources)
                if (e.data_dir == dir_text) e.status = fmt::format("备份失败: {}", why);
            return report;
        }
        // The journal belongs to the moved file: left behind, a later store
        // in this folder would replay it.
        std::error_code jec;
        if (exists_no_follow(src.dir / kJournal))
            fs::rename(src.dir / kJournal, src.dir / "memories.journal.jsonl.bak", jec);
        ++report.files_backed_up;
        for (auto& e : report.sources)
            if (e.data_dir == dir_text) {
                e.backed_up = true;
                e.status = "已备份(.bak)";
            }
    }
    guards.clear();

    // A project that was just migrated still holds its .bak files, so is_abandoned_project keeps
    // it. The deletion has its own error code: a folder that cannot be removed neither ends the
    // loop nor fails the run.
    for (fs::directory_iterator it(home / "projects", ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_abandoned_project(it->path())) continue;
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
    }

    // Set only here; each earlier return leaves it false. The log line below is therefore written
    // for completed runs only.
    report.success = true;
    std::string details = fmt::format("扫描 {} 处源，合并 {} 条记忆至 global（新增 {}，备份 {} 文件）",
                                      report.sources_scanned, report.global_after, report.memories_added,
                                      report.files_backed_up);
    if (!report.skipped.empty()) {
        details += fmt::format("；跳过 {} 个无法加载的值（保留在源的 .bak 中）:", report.skipped.size());
        // With 12 skipped values, the first ten are named and an ellipsis stands for the other
        // two.
        for (size_t i = 0; i < report.skipped.size() && i < kSkippedInLog; ++i) {
            const SkippedValue& k = report.skipped[i];
            // One line per entry: a reason never carries a line break.
            std::string reason = k.reason;
            std::replace(reason.begin(), reason.end(), '\n', ' ');
            details += fmt::format(" {} 第 {} 个值（{}）", k.source_type, k.position, reason);
        }
        if (report.skipped.size() > kSkippedInLog) details += " …";
    }
    data_log::append(data_log::DataOperation::Migrate, details);
    return report;
}

json::Value report_json(const MigrationReport& r) {
    json::Value sources = json::Value::array();
    for (const auto& s : r.sources) {
        json::Value e = json::Value::object();
        e.set("data_dir", s.data_dir);
        e.set("source_type", s.source_type);
        e.set("memory_count", s.memory_count);
        e.set("added", s.added);
        e.set("duplicates", s.duplicates);
        e.set("backed_up", s.backed_up);
        e.set("status", s.status);
        sources.push_back(std::move(e));
    }
    json::Value v = json::Value::object();
    v.set("sources_scanned", r.sources_scanned);
    v.set("sources", std::move(sources));
    v.set("global_before", r.global_before);
    v.set("global_after", r.global_after);
    v.set("memories_added", r.memories_added);
    v.set("duplicates_skipped", r.duplicates_skipped);
    v.set("files_backed_up", r.files_backed_up);
    v.set("success", r.success);
    // Without an error the member is null rather than left out, so the reply has the same members
    // either way.
    v.set("error", r.error ? json::Value(*r.error) : json::Value());
    json::Value skipped = json::Value::array();
    for (const auto& k : r.skipped) {
        json::Value e = json::Value::object();
        e.set("source_type", k.source_type);
        e.set("data_dir", k.data_dir);
        e.set("position", k.position);
        e.set("reason", k.reason);
        skipped.push_back(std::move(e));
    }
    v.set("skipped", std::move(skipped));
    json::Value moved = json::Value::object();
    moved.set("archived", r.records.archived);
    moved.set("audit_events", r.records.audit_events);
    moved.set("edges", r.records.edges);
    moved.set("feedback", r.records.feedback);
    moved.set("lifecycle", r.records.lifecycle);
    v.set("records_moved", std::move(moved));
    return v;
}

}  // namespace qvz::migration
