/*
 * Writes one store into a single JSON document and merges such a document back into a store.
 * Export resolves the data directory, loads memories, chunks and archive, and replaces the target
 * file in one step. Import runs in stages whose order matters: parse the file and compare its
 * version, look for a live server on the store, convert each memory and archive record, compute
 * what is new against the stored data, and only then save. The three saves run in the order
 * memories, chunks, archive, and the first failure ends the import with a message.
 */
#include "app/export_import.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "base/atomic_file.hpp"
#include "store/data_dir.hpp"
#include "base/datetime.hpp"
#include "store/persistence/json.hpp"
#include "platform/paths.hpp"
#include "store/process_guard.hpp"
#include "store/project_id.hpp"
#include "base/text.hpp"

namespace qvz::export_import {

namespace fs = std::filesystem;

namespace {

// Gives the whole file as text or a reason for the user. The UTF-8 test runs on the complete text,
// because a multi-byte character may be split between two buffer reads.
std::expected<std::string, std::string> read_text(const fs::path& p) {
    std::FILE* f = std::fopen(p.c_str(), "rb");
    if (f == nullptr) return std::unexpected(persistence_json::io_error_text(std::error_code(errno, std::generic_category())));
    std::string text;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    // `fread` returns 0 both at the end of the file and on an error, so only `ferror` tells them
    // apart, and it must be asked before the stream is closed.
    bool bad = std::ferror(f) != 0;
    std::fclose(f);
    if (bad) return std::unexpected(std::string("读取出错"));
    if (!text::is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return text;
}

// The `error_code` overload keeps a failing status query from throwing; such a path then counts as
// not there.
bool file_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// A value that is not an array counts as 0 records. In the import this means that such a section
// is skipped, because each merge runs only for a count above 0.
size_t array_len(const json::Value& v) { return v.is_array() ? v.size() : 0; }

// A data file for the export: missing is an empty array.
std::expected<json::Value, std::string> read_data_file(const fs::path& dir, std::string_view name) {
    fs::path p = dir / name;
    if (!file_exists(p)) return json::Value::array();
    auto text = read_text(p);
    if (!text) return std::unexpected(fmt::format("读取 {} 失败: {}", name, text.error()));
    auto v = json::parse(*text);
    if (!v) return std::unexpected(fmt::format("解析 {} 失败（文件可能损坏）: {}", name, v.error().to_string()));
    return sorted_keys(*v);
}

// A missing journal sets `ec` and an empty one has size 0, so both mean that the snapshot alone is
// current.
bool journal_has_content(const fs::path& dir) {
    std::error_code ec;
    auto size = fs::file_size(dir / "memories.journal.jsonl", ec);
    return !ec && size > 0;
}

// The memories as a server would load them: the snapshot with the journal's
// records and tombstones applied.
std::expected<json::Value, std::string> current_memories(const fs::path& dir) {
    // Without journal records the snapshot is passed on as plain JSON and never becomes typed
    // `Memory` records. With them it must be loaded through the persistence layer, which applies
    // the journal.
    if (!journal_has_content(dir)) return read_data_file(dir, "memories.json");
    persistence_json::JsonPersistence p(dir);
    auto list = persistence_json::load_memories_from_disk(p);
    if (!list) return std::unexpected(fmt::format("读取 memories.json 失败: {}", list.error().display()));
    json::Value arr = json::Value::array();
    for (const auto& m : *list) {
        std::string text;
        // The record is written as text and parsed again to get a `json::Value` from the store's
        // own serialiser, so exported memories have the same fields as that serialiser writes.
        persistence_json::memory_to_json_compact(text, m);
        auto v = json::parse(text);
        if (!v) return std::unexpected(fmt::format("序列化导出数据失败: {}", v.error().to_string()));
        arr.push_back(sorted_keys(*v));
    }
    return arr;
}

// Holds just the parts the import uses. The remaining fields of the document are checked for their
// type in `parse_export` and then dropped.
struct ExportData {
    std::string version;
    json::Value memories;
    json::Value chunks;
    json::Value archive;
};

// The position of a name here is its index in `on_field`, its bit in the mask given to
// `read_fields` and its place in the array form, so all of them must change together. Bits 2 and 3
// of the mask are clear: these are `fingerprint` and `canonical_path`, which a global export
// leaves out.
constexpr std::array<std::string_view, 8> kFields{"version", "exported_at", "fingerprint", "canonical_path",
                                                  "source",  "memories",    "chunks",      "archive"};

std::expected<ExportData, std::string> parse_export(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return std::unexpected(parsed.error().to_string());
    ExportData d;
    std::string ignored;
    std::optional<std::string> ignored_opt;
    auto on_field = [&](size_t i, const json::Value& v) -> std::optional<json::Error> {
        switch (i) {
            case 0: return json::assign(json::read_string(v), d.version);
            case 1: return json::assign(json::read_string(v), ignored);
            case 2:
            case 3: return json::assign(json::read_opt_string(v), ignored_opt);
            case 4: return json::assign(json::read_string(v), ignored);
            case 5: d.memories = v; return std::nullopt;
            case 6: d.chunks = v; return std::nullopt;
            default: d.archive = v; return std::nullopt;
        }
    };
    // The document may also be a plain array of the eight values in the order of `kFields`; any
    // other length is refused before an element is read.
    if (const json::Array* arr = parsed->if_array()) {
        if (arr->size() != 8)
            return std::unexpected(
                json::invalid_length(arr->size(), "struct ExportData with 8 elements", parsed->pos()).to_string());
        for (size_t i = 0; i < 8; ++i)
            if (auto e = on_field(i, (*arr)[i])) return std::unexpected(e->to_string());
        return d;
    }
    if (auto e = json::read_fields(*parsed, "struct ExportData", kFields, 0b11110011, on_field))
        return std::unexpected(e->to_string());
    return d;
}

// The pid of a live server holding the store, if any.
std::optional<uint32_t> live_holder(const fs::path& dir) {
    // A lock file that is missing or cannot be read means no holder. Otherwise the text is a
    // comma-separated list, and the first pid that belongs to a live server process is returned.
    // For "x,0,4711" the first two pieces are skipped and only 4711 is looked up.
    auto text = read_text(dir / ".qvz.lock");
    if (!text) return std::nullopt;
    size_t start = 0;
    // `start` moves to one past each comma, and past the end after the last piece, which stops the
    // loop. For "12,34" it takes the values 0, 3 and 6, and 6 is above the size 5.
    while (start <= text->size()) {
        size_t end = text->find(',', start);
        if (end == std::string::npos) end = text->size();
        std::string piece(text::trim(std::string_view(*text).substr(start, end - start)));
        start = end + 1;
        if (piece.empty()) continue;
        uint32_t pid = 0;
        // Ten digits are enough for the largest 32-bit value, 4294967295, and keep `stoull` from
        // overflowing. A ten-digit number above it, such as 9999999999, passes here and is dropped
        // by the range test below.
        bool ok = piece.size() <= 10;
        for (char c : piece) ok = ok && c >= '0' && c <= '9';
        if (!ok) continue;
        uint64_t n = std::stoull(piece);
        if (n == 0 || n > UINT32_MAX) continue;
        pid = static_cast<uint32_t>(n);
        if (process_guard::is_server_process_alive(pid)) return pid;
    }
    return std::nullopt;
}

// Converts each element or fails at the first bad one. `i` is raised before the conversion, so the
// message counts from 1: a bad first element is reported as number 1.
std::expected<std::vector<persistence_json::Memory>, std::string> typed_records(const json::Value& v,
                                                                                std::string_view what) {
    std::vector<persistence_json::Memory> out;
    if (!v.is_array()) return out;
    size_t i = 0;
    for (const json::Value& el : v.get_array()) {
        ++i;
        auto m = persistence_json::memory_from_json(el);
        if (!m) return std::unexpected(fmt::format("导入文件中第 {} 条{}无效: {}", i, what, m.error().to_string()));
        out.push_back(std::move(*m));
    }
    return out;
}

}  // namespace

// Rebuilds the value recursively. Nothing is sorted here: members are handed over in their source
// order, so the ascending key order rests on `set`. Arrays keep the order of their elements.
json::Value sorted_keys(const json::Value& v) {
    if (const json::Object* o = v.if_object()) {
        json::Value r = json::Value::object();
        for (const auto& m : *o) r.set(m.key, sorted_keys(m.value));
        return r;
    }
    if (const json::Array* a = v.if_array()) {
        json::Value r = json::Value::array();
        for (const auto& el : *a) r.push_back(sorted_keys(el));
        return r;
    }
    return v;
}

fs::path target_data_dir(bool global, const std::string& src_dir) {
    if (global) return data_dir::global_data_dir().data_dir;
    return project_id::project_data_dir(src_dir.empty() ? std::string(".") : src_dir).data_dir;
}

json::Value merge_json_arrays_by_id(const json::Value& existing, const json::Value& imported) {
    json::Value out = json::Value::array();
    std::set<std::string> ids;
    if (const json::Array* a = existing.if_array()) {
        for (const auto& el : *a) {
            if (const json::Value* id = el.find("id"); id != nullptr && id->is_string()) ids.insert(id->get_string());
            out.push_back(el);
        }
    }
    if (const json::Array* a = imported.if_array()) {
        for (const auto& el : *a) {
            const json::Value* id = el.find("id");
            // Only an id found among the existing records causes a skip. With stored ids a and b,
            // an import of b, c and a record without an id gives a, b, c and the record without an
            // id.
            if (id != nullptr && id->is_string() && ids.contains(id->get_string())) continue;
            out.push_back(el);
        }
    }
    return out;
}

std::expected<json::Value, std::string> read_import_file(const fs::path& path) {
    if (!file_exists(path)) return json::Value::array();
    auto text = read_text(path);
    if (!text) return std::unexpected(fmt::format("读取 {} 失败: {}", path.string(), text.error()));
    auto v = json::parse(*text);
    // A damaged file must not pass as an empty array, because the merged result is later written
    // over that same file.
    if (!v)
        return std::unexpected(
            fmt::format("解析 {} 失败（文件可能损坏，已中止导入以避免覆盖）: {}", path.string(), v.error().to_string()));
    return sorted_keys(*v);
}

std::expected<void, std::string> run_export(const std::string& path, bool global, const std::string& src_dir) {
    // Prints the reason on standard error and also returns it, so the caller receives a text the
    // user has already seen.
    auto fail = [](std::string text) {
        std::fputs(fmt::format("导出失败: {}\n", text).c_str(), stderr);
        return std::unexpected(std::move(text));
    };
    const fs::path dir = target_data_dir(global, src_dir);
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        return fail(fmt::format("数据目录不存在: {}。请先启动 QVZ 服务以生成记忆数据。", dir.string()));
    auto memories = current_memories(dir);
    if (!memories) return fail(memories.error());
    auto chunks = read_data_file(dir, "chunks.json");
    if (!chunks) return fail(chunks.error());
    auto archive = read_data_file(dir, "archive.json");
    if (!archive) return fail(archive.error());
    // The counts are taken now because the values are moved into `doc` below.
    const size_t memory_count = array_len(*memories);
    const size_t chunk_count = array_len(*chunks);

    json::Value doc = json::Value::object();
    // The members are added in the order of `kFields`; `parse_export` accepts only the version
    // text written here.
    doc.append("version", "2.0");
    doc.append("exported_at", datetime::format_rfc3339(datetime::now_utc()));
    if (!global) {
        auto fp = project_id::project_fingerprint(src_dir.empty() ? std::string(".") : src_dir);
        doc.append("fingerprint", fp.fingerprint);
        doc.append("canonical_path", fp.canonical_path);
    }
    doc.append("source", global ? "global" : "project");
    doc.append("memories", std::move(*memories));
    doc.append("chunks", std::move(*chunks));
    doc.append("archive", std::move(*archive));
    std::string text = json::to_string(doc, json::Layout::Pretty);

    // Replaced as a whole: an interrupted export leaves the previous file
    // (or none), never a truncated one that an import would then refuse.
    if (auto w = atomic_file::write_atomic(fs::path(path), text); !w)
        return fail(fmt::format("写入导出文件失败: {}", persistence_json::io_error_text(w.error())));
    std::printf("导出成功!\n  文件: %s\n  记忆: %zu 条\n  代码片段: %zu 个\n  文件大小: %zu bytes\n", path.c_str(),
                memory_count, chunk_count, text.size());
    return {};
}

std::expected<void, std::string> run_import(const std::string& path, bool global, const std::string& src_dir) {
    auto fail = [](std::string text) {
        std::fputs(fmt::format("导入失败: {}\n", text).c_str(), stderr);
        return std::unexpected(std::move(text));
    };
    const fs::path dir = target_data_dir(global, src_dir);
    if (!file_exists(path)) return fail(fmt::format("导入文件不存在: {}", path));
    auto text = read_text(path);
    if (!text) return fail(fmt::format("读取导入文件失败: {}", text.error()));
    auto data = parse_export(*text);
    if (!data)
        return fail(fmt::format("解析导入文件失败: {}\n提示: 请确认文件是有效的 QVZ 导出 JSON", data.error()));
    if (data->version != "2.0") return fail(fmt::format("导出文件版本不匹配: 期望 {}，实际 {}", "2.0", data->version));
    // Counts of what the file holds, before any merge. They decide which parts of the store are
    // read and merged, and they are the numbers in the final message.
    const size_t n_memories = array_len(data->memories);
    const size_t n_chunks = array_len(data->chunks);
    const size_t n_archive = array_len(data->archive);

    // A running server keeps its own view of these files and would write
    // it back over the imported records.
    if (auto pid = live_holder(dir))
        return fail(fmt::format("数据目录正被运行中的 QVZ 使用（PID: {}），请先关闭该服务后再导入: {}", *pid, dir.string()));

    // Every record is checked before the first byte is written.
    auto memories = typed_records(data->memories, "记忆");
    if (!memories) return fail(memories.error());
    auto archived = typed_records(data->archive, "归档记忆");
    if (!archived) return fail(archived.error());

    std::error_code ec;
    // An import may create a store that does not exist yet, whereas an export refuses a missing
    // directory.
    if (!fs::is_directory(dir, ec) && !platform::create_private_dirs(dir, ec))
        return fail(fmt::format("创建数据目录失败: {}", persistence_json::io_error_text(ec)));

    persistence_json::JsonPersistence p(dir);
    std::vector<persistence_json::Memory> new_memories;
    if (n_memories > 0) {
        auto existing = persistence_json::refresh_cache_from_disk(p);
        if (!existing)
            return fail(fmt::format("解析 {} 失败（文件可能损坏，已中止导入以避免覆盖）: {}", p.memories_path.string(),
                                    existing.error().display()));
        std::set<std::string> ids;
        for (const auto& m : *existing) ids.insert(m->id);
        // `insert` reports false for a stored id and also for one already taken from this file, so
        // the first record with an id wins. With a stored, the import a, b, b adds one b.
        for (auto& m : *memories)
            if (ids.insert(m.id).second) new_memories.push_back(std::move(m));
    }
    // Stays empty when the file brings no chunks, and the stored chunk file is then left
    // untouched.
    std::optional<json::Value> merged_chunks;
    if (n_chunks > 0) {
        auto existing = read_import_file(p.chunks_path);
        if (!existing) return fail(existing.error());
        merged_chunks = merge_json_arrays_by_id(*existing, sorted_keys(data->chunks));
    }
    std::vector<persistence_json::Memory> new_archive;
    if (n_archive > 0) {
        if (file_exists(p.archive_path)) {
            // Parse the raw file first so that a damaged archive stops the
            // import before anything is written.
            if (auto raw = read_import_file(p.archive_path); !raw) return fail(raw.error());
        }
        auto existing = persistence_json::load_archive(p);
        if (!existing)
            return fail(fmt::format("解析 {} 失败（文件可能损坏，已中止导入以避免覆盖）: {}", p.archive_path.string(),
                                    existing.error().display()));
        std::set<std::string> ids;
        for (const auto& m : *existing) ids.insert(m.id);
        for (auto& m : *archived)
            if (ids.insert(m.id).second) new_archive.push_back(std::move(m));
    }

    // All merges have succeeded at this point. Memories and archive pass on only their new
    // records, while the chunk file is replaced by the complete merged array.
    if (!new_memories.empty())
        if (auto w = persistence_json::save_memories(p, new_memories); !w)
            return fail(fmt::format("写入 {} 失败: {}", p.memories_path.string(), w.error().display()));
    if (merged_chunks)
        if (auto w = persistence_json::write_file_atomic_locked(
                p.chunks_path, json::to_string(*merged_chunks, json::Layout::Pretty));
            !w)
            return fail(fmt::format("写入 {} 失败: {}", p.chunks_path.string(), w.error().display()));
    if (!new_archive.empty())
        if (auto w = persistence_json::append_to_archive(p, new_archive); !w)
            return fail(fmt::format("写入 {} 失败: {}", p.archive_path.string(), w.error().display()));

    std::printf("导入成功!\n  记忆: %zu 条\n  代码片段: %zu 个\n  归档: %zu 条\n", n_memories, n_chunks, n_archive);
    return {};
}

}  // namespace qvz::export_import
