#include "store/persistence/json.hpp"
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
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <map>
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

// ---------------------------------------------------------------------------
// Errors

StoreError StoreError::io(std::error_code ec) { return StoreError(Kind::Io, io_error_text(ec)); }
StoreError StoreError::io_text(std::string text) { return StoreError(Kind::Io, std::move(text)); }
StoreError StoreError::json(std::string text) { return StoreError(Kind::Json, std::move(text)); }
StoreError StoreError::not_found(std::string id) { return StoreError(Kind::NotFound, std::move(id)); }
StoreError StoreError::message(std::string text) { return StoreError(Kind::Message, std::move(text)); }

std::string StoreError::display() const {
    switch (kind_) {
        case Kind::Io: return fmt::format("IO 错误: {}", detail_);
        case Kind::Json: return fmt::format("序列化错误: {}", detail_);
        case Kind::NotFound: return fmt::format("记忆不存在: {}", detail_);
        case Kind::Message: return detail_;
    }
    return detail_;
}

std::string io_error_text(std::error_code ec) { return platform::os_error_text(ec); }

namespace {

bool exists_no_follow(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0;
}

std::optional<uint64_t> file_size_of(const fs::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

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

std::optional<struct stat> stat_of(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
}

// ---------------------------------------------------------------------------
// Record codec

using namespace record_fields;

constexpr std::string_view kDateExpected = "an RFC 3339 formatted date and time string";

void write_datetime(json::Writer& w, const datetime::DateTime& t) {
    w.string(datetime::format_rfc3339(t, datetime::Suffix::Z));
}

void write_memory(json::Writer& w, const Memory& m) {
    auto opt_str = [&](std::string_view k, const auto& v) {
        if (v) {
            w.key(k);
            w.string(*v);
        }
    };
    auto str_list = [&](std::string_view k, const std::vector<std::string>& v) {
        if (v.empty()) return;
        w.key(k);
        w.begin_array();
        for (const auto& s : v) w.string(s);
        w.end_array();
    };
    w.begin_object();
    w.key("id");
    w.string(m.id);
    w.key("content");
    w.string(m.content);
    w.key("memory_type");
    w.string(memory_types::name_of(m.memory_type));
    opt_str("project", m.project);
    str_list("tags", m.tags);
    w.key("importance");
    w.u64(m.importance);
    if (m.ttl_days) {
        w.key("ttl_days");
        w.u64(*m.ttl_days);
    }
    w.key("created_at");
    write_datetime(w, m.created_at);
    w.key("updated_at");
    write_datetime(w, m.updated_at);
    w.key("last_accessed");
    write_datetime(w, m.last_accessed);
    opt_str("source", m.source);
    str_list("source_ids", m.source_ids);
    if (m.confidence) {
        w.key("confidence");
        w.f32(*m.confidence);
    }
    if (m.information_gain) {
        w.key("information_gain");
        w.f32(*m.information_gain);
    }
    w.key("resolution");
    w.string(m.resolution);
    if (m.luoshu_vector) {
        w.key("luoshu_vector");
        w.begin_array();
        for (float c : *m.luoshu_vector) w.f32(c);
        w.end_array();
    }
    if (m.bagua_index) {
        w.key("bagua_index");
        w.u64(*m.bagua_index);
    }
    opt_str("bagua_category", m.bagua_category);
    opt_str("velquin_preview_gua", m.velquin_preview_gua);
    opt_str("velquin_preview_bagua", m.velquin_preview_bagua);
    opt_str("velquin_preview_version", m.velquin_preview_version);
    w.key("privacy_level");
    w.string(memory_types::name_of(m.privacy_level));
    opt_str("session_id", m.session_id);
    opt_str("user_id", m.user_id);
    opt_str("event_id", m.event_id);
    if (!m.entities.empty()) {
        w.key("entities");
        w.begin_array();
        for (const EventEntity& e : m.entities) {
            w.begin_object();
            w.key("name");
            w.string(e.name);
            w.key("kind");
            w.string(memory_types::name_of(e.kind));
            w.end_object();
        }
        w.end_array();
    }
    w.key("topological_depth");
    w.f32(m.topological_depth);
    w.key("version");
    w.u64(m.version);
    if (!m.version_history.empty()) {
        w.key("version_history");
        w.begin_array();
        for (const MemoryVersion& v : m.version_history) {
            w.begin_object();
            w.key("version");
            w.u64(v.version);
            w.key("content");
            w.string(v.content);
            w.key("updated_at");
            write_datetime(w, v.updated_at);
            w.key("reason");
            if (v.reason)
                w.string(*v.reason);
            else
                w.null();
            w.end_object();
        }
        w.end_array();
    }
    w.end_object();
}

json::Result<datetime::DateTime> read_datetime(const json::Value& v) {
    const std::string* s = v.if_string();
    if (!s) return std::unexpected(json::invalid_type(v, kDateExpected));
    auto t = datetime::parse_rfc3339(*s);
    if (!t) return std::unexpected(json::custom(t.error(), v.pos()));
    return *t;
}

json::Result<memory_types::LuoshuVector> read_vector(const json::Value& v) {
    const json::Array* a = v.if_array();
    if (!a) return std::unexpected(json::invalid_type(v, "an array of length 9"));
    if (a->size() != 9) return std::unexpected(json::invalid_length(a->size(), "an array of length 9", v.pos()));
    memory_types::LuoshuVector out{};
    for (size_t i = 0; i < 9; ++i) {
        auto f = json::read_f32((*a)[i]);
        if (!f) return std::unexpected(f.error());
        out[i] = *f;
    }
    return out;
}

}  // namespace

void memory_to_json_compact(std::string& out, const Memory& m) {
    json::Writer w(out, json::Layout::Compact);
    write_memory(w, m);
}

void memory_to_json_pretty(std::string& out, const Memory& m, int indent_level) {
    json::Writer w(out, json::Layout::Pretty, indent_level);
    write_memory(w, m);
}

json::Result<EventEntity> event_entity_from_json(const json::Value& v) {
    static constexpr std::array<std::string_view, 2> kFields = {"name", "kind"};
    EventEntity e;
    auto err = json::read_fields(v, "struct EventEntity", kFields, 0b01, [&](size_t i, const json::Value& val) {
        if (i == 0) return json::assign(json::read_string(val), e.name);
        return json::assign(json::read_enum<memory_types::EntityKind>(val, memory_types::kEntityKindNames), e.kind);
    });
    if (err) return std::unexpected(std::move(*err));
    return e;
}

json::Result<MemoryVersion> memory_version_from_json(const json::Value& v) {
    static constexpr std::array<std::string_view, 4> kFields = {"version", "content", "updated_at", "reason"};
    MemoryVersion out;
    auto err = json::read_fields(v, "struct MemoryVersion", kFields, 0b0111,
                                 [&](size_t i, const json::Value& val) -> std::optional<json::Error> {
                                     switch (i) {
                                         case 0: return json::assign(json::read_u32(val), out.version);
                                         case 1: return json::assign(json::read_string(val), out.content);
                                         case 2: return json::assign(read_datetime(val), out.updated_at);
                                         default: return json::assign(json::read_opt_string(val), out.reason);
                                     }
                                 });
    if (err) return std::unexpected(std::move(*err));
    return out;
}

json::Result<Memory> memory_from_json(const json::Value& v) {
    using json::assign;
    using json::read_opt;
    using json::read_opt_string;
    using json::read_string;
    Memory m;
    auto err = json::read_fields(
        v, "struct Memory", kMemoryFields, kRequired, [&](size_t idx, const json::Value& val) -> std::optional<json::Error> {
            switch (static_cast<Field>(idx)) {
                case F_id: return assign(read_string(val), m.id);
                case F_content: return assign(read_string(val), m.content);
                case F_memory_type:
                    return assign(json::read_enum<memory_types::MemoryType>(val, memory_types::kMemoryTypeNames),
                                  m.memory_type);
                case F_project: return assign(read_opt_string(val), m.project);
                case F_tags: return assign(json::read_string_list(val), m.tags);
                case F_importance: return assign(json::read_u8(val), m.importance);
                case F_ttl_days: return assign(read_opt<uint32_t>(val, json::read_u32), m.ttl_days);
                case F_created_at: return assign(read_datetime(val), m.created_at);
                case F_updated_at: return assign(read_datetime(val), m.updated_at);
                case F_last_accessed: return assign(read_datetime(val), m.last_accessed);
                case F_source: return assign(read_opt_string(val), m.source);
                case F_source_ids: return assign(json::read_string_list(val), m.source_ids);
                case F_confidence: return assign(read_opt<float>(val, json::read_f32), m.confidence);
                case F_information_gain: return assign(read_opt<float>(val, json::read_f32), m.information_gain);
                case F_resolution: return assign(read_string(val), m.resolution);
                case F_luoshu_vector:
                    return assign(read_opt<memory_types::LuoshuVector>(val, read_vector), m.luoshu_vector);
                case F_bagua_index: return assign(read_opt<uint8_t>(val, json::read_u8), m.bagua_index);
                case F_bagua_category: return assign(read_opt_string(val), m.bagua_category);
                case F_velquin_preview_gua: return assign(read_opt_string(val), m.velquin_preview_gua);
                case F_velquin_preview_bagua: return assign(read_opt_string(val), m.velquin_preview_bagua);
                case F_velquin_preview_version: return assign(read_opt_string(val), m.velquin_preview_version);
                case F_privacy_level:
                    return assign(json::read_enum<memory_types::PrivacyLevel>(val, memory_types::kPrivacyLevelNames),
                                  m.privacy_level);
                case F_session_id: return assign(read_opt_string(val), m.session_id);
                case F_user_id: return assign(read_opt_string(val), m.user_id);
                case F_event_id: return assign(read_opt_string(val), m.event_id);
                case F_entities: return assign(json::read_list<EventEntity>(val, event_entity_from_json), m.entities);
                case F_topological_depth: return assign(json::read_f32(val), m.topological_depth);
                case F_version: return assign(json::read_u32(val), m.version);
                case F_version_history:
                    return assign(json::read_list<MemoryVersion>(val, memory_version_from_json), m.version_history);
            }
            return std::nullopt;
        });
    if (err) return std::unexpected(std::move(*err));
    return m;
}

namespace {
// Records may repeat unknown keys; only repeated known keys are refused, by
// the record readers themselves.
const json::ParseOptions kRecordParse{.max_depth = 128, .reject_duplicate_keys = false};
}  // namespace

json::Result<Memory> memory_from_json_text(std::string_view text) {
    auto v = json::parse(text, kRecordParse);
    if (!v) return std::unexpected(v.error());
    return memory_from_json(*v);
}

std::string tombstone_json(const JournalTombstone& t) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("id");
    w.string(t.id);
    w.key("deleted");
    w.boolean(t.deleted);
    w.end_object();
    return out;
}

json::Result<JournalTombstone> tombstone_from_json(const json::Value& v) {
    JournalTombstone t;
    if (const json::Array* a = v.if_array()) {
        if (a->size() != 2)
            return std::unexpected(json::invalid_length(a->size(), "struct JournalTombstone with 2 elements", v.pos()));
        if (auto err = json::assign(json::read_string((*a)[0]), t.id)) return std::unexpected(std::move(*err));
        if (auto err = json::assign(json::read_bool((*a)[1]), t.deleted)) return std::unexpected(std::move(*err));
        return t;
    }
    static constexpr std::array<std::string_view, 2> kFields = {"id", "deleted"};
    auto err = json::read_fields(v, "struct JournalTombstone", kFields, 0b11, [&](size_t i, const json::Value& val) {
        if (i == 0) return json::assign(json::read_string(val), t.id);
        return json::assign(json::read_bool(val), t.deleted);
    });
    if (err) return std::unexpected(std::move(*err));
    return t;
}

namespace {

// A parsed record as a list of `List` holds it.
inline Memory&& as_element(Memory& m, std::vector<Memory>*) { return std::move(m); }
inline MemoryPtr as_element(Memory& m, MemoryList*) { return std::make_shared<const Memory>(std::move(m)); }

// Records of a snapshot read in parallel, one record at a time: the DOM of
// a whole large file costs several times the file in memory, and most of
// the load's time. The writer's usual records are read straight into their
// `Memory`; any other goes through its own DOM. Nullopt when any record does
// not read; the whole text is then read as one value, which yields the same
// records or the error with its position in the file.
//
// Shared records are made batch by batch: a batch's records are allocated
// back to back once its DOMs are gone (recall walks every record, and
// records spread over more memory make that walk slower), and no list of
// plain records the size of the store is ever held beside the shared ones.
template <class List>
std::optional<List> memories_by_record(std::string_view text) {
    step_timing::StepTimer steps("load");
    auto records = json::split_object_array(text);
    if (!records) return std::nullopt;
    steps.step("split");
    json::ParseOptions element = kRecordParse;
    element.max_depth = kRecordParse.max_depth - 1;  // the array itself is one level
    List out(records->size());
    std::atomic<bool> failed{false};
    constexpr size_t kMinRecordsPerThread = 2048;
    constexpr size_t kBatch = 256;
    parallel::for_ranges(records->size(), kMinRecordsPerThread, 8, [&](size_t begin, size_t end) {
        std::vector<Memory> batch;
        batch.reserve(std::min(kBatch, end - begin));
        for (size_t at = begin; at < end && !failed.load(std::memory_order_relaxed); at += batch.size()) {
            batch.clear();
            const size_t stop = std::min(end, at + kBatch);
            for (size_t i = at; i < stop; ++i) {
                if (std::optional<Memory> plain = read_plain_record((*records)[i])) {
                    batch.push_back(std::move(*plain));
                    continue;
                }
                auto v = json::parse((*records)[i], element);
                auto m = v ? memory_from_json(*v) : json::Result<Memory>(std::unexpected(v.error()));
                if (!m) {
                    failed.store(true, std::memory_order_relaxed);
                    return;
                }
                batch.push_back(std::move(*m));
            }
            for (size_t i = 0; i < batch.size(); ++i) out[at + i] = as_element(batch[i], &out);
        }
    });
    if (failed.load()) return std::nullopt;
    steps.step("records");
    return out;
}

}  // namespace

json::Result<std::vector<Memory>> memories_from_json_array_text(std::string_view text) {
    std::vector<Memory> out;
    if (qvz::text::is_blank(text)) return out;
    if (auto fast = memories_by_record<std::vector<Memory>>(text)) return std::move(*fast);
    auto v = json::parse(text, kRecordParse);
    if (!v) return std::unexpected(v.error());
    return json::read_list<Memory>(*v, memory_from_json);
}

json::Result<MemoryList> shared_memories_from_json_array_text(std::string_view text) {
    if (qvz::text::is_blank(text)) return MemoryList{};
    if (auto fast = memories_by_record<MemoryList>(text)) return std::move(*fast);
    auto plain = memories_from_json_array_text(text);
    if (!plain) return std::unexpected(plain.error());
    return share_records(std::move(*plain));
}

namespace {

const Memory& record_of(const Memory& m) { return m; }
const Memory& record_of(const MemoryPtr& m) { return *m; }

template <class List>
std::string compact_array(const List& list) {
    std::string out;
    out.reserve(list.size() * 512 + 2);
    out += '[';
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += ',';
        memory_to_json_compact(out, record_of(list[i]));
    }
    out += ']';
    return out;
}

template <class List>
std::string pretty_array(const List& list) {
    if (list.empty()) return "[]";
    std::string out;
    out.reserve(list.size() * 768 + 4);
    out += "[\n";
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += ",\n";
        out += "  ";
        memory_to_json_pretty(out, record_of(list[i]), 1);
    }
    out += "\n]";
    return out;
}

}  // namespace

std::string memories_to_json_array(const std::vector<Memory>& list) { return compact_array(list); }
std::string memories_to_pretty_json(const std::vector<Memory>& list) { return pretty_array(list); }
std::string memories_to_json_array(const MemoryList& list) { return compact_array(list); }
std::string memories_to_pretty_json(const MemoryList& list) { return pretty_array(list); }

MemoryList share_records(std::vector<Memory>&& list) {
    MemoryList out(list.size());
    // The records of a range are allocated back to back by one thread:
    // recall walks every record, and records spread over more memory make
    // that walk slower.
    constexpr size_t kMinRecordsPerThread = 8192;
    parallel::for_ranges(list.size(), kMinRecordsPerThread, 8, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) out[i] = std::make_shared<const Memory>(std::move(list[i]));
    });
    list.clear();
    return out;
}

// ---------------------------------------------------------------------------
// Files of a data directory

JsonPersistence::JsonPersistence(fs::path dir)
    : data_dir(std::move(dir)),
      memories_path(data_dir / "memories.json"),
      journal_path(data_dir / "memories.journal.jsonl"),
      chunks_path(data_dir / "chunks.json"),
      archive_path(data_dir / "archive.json") {}

// Every append is flushed before its writer answers; what is left here
// belongs to writers that gave up waiting, and is flushed all the same.
JsonPersistence::~JsonPersistence() {
    wait_for_compaction(*this);
    (void)flush_unflushed_journals(*this);
}

void wait_for_compaction(JsonPersistence& p) {
    std::lock_guard l(p.compaction_mu);
    if (p.compaction_thread.joinable()) p.compaction_thread.join();
}

JournalFile::~JournalFile() {
    if (fd >= 0) ::close(fd);
}

void note_cache_reshaped(JsonPersistence& p) { p.cache_shape.fetch_add(1); }

std::optional<std::vector<Memory>> JsonPersistence::cached() const {
    std::shared_lock lock(cache_mu);
    if (!cache) return std::nullopt;
    std::vector<Memory> out;
    out.reserve(cache->size());
    for (const MemoryPtr& m : *cache) out.push_back(*m);
    return out;
}

std::optional<MemoryList> JsonPersistence::cached_records() const {
    std::shared_lock lock(cache_mu);
    return cache;
}

std::optional<uint64_t> JsonPersistence::recorded_signature() const {
    std::shared_lock lock(signature_mu);
    return cache_signature;
}

StoreResult<std::unique_ptr<JsonPersistence>> open(const fs::path& data_dir) {
    std::error_code ec;
    if (!fs::exists(data_dir, ec) && !platform::create_private_dirs(data_dir, ec))
        return std::unexpected(
            StoreError::message(fmt::format("无法创建数据目录 '{}': {}", data_dir.string(), io_error_text(ec))));
    return std::make_unique<JsonPersistence>(data_dir);
}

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

namespace {

// The marker says the journal beside it is obsolete: drop both, the journal
// first, so a crash in between leaves the marker still guarding it.
void discard_obsolete_journal(const JsonPersistence& p) {
    std::error_code ec;
    fs::remove(p.journal_path, ec);
    fs::remove(journal_invalidated_path(p.journal_path), ec);
}

bool marker_exists(const JsonPersistence& p) { return exists_no_follow(journal_invalidated_path(p.journal_path)); }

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

namespace {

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

}  // namespace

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

namespace {

std::string tombstone_lines(const std::vector<std::string>& ids) {
    std::string buffer;
    for (const std::string& id : ids) {
        buffer += tombstone_json(JournalTombstone{id, true});
        buffer += '\n';
    }
    return buffer;
}

}  // namespace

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

// ---------------------------------------------------------------------------
// Cross-process write lock

namespace {

constexpr auto kGuardWait = std::chrono::seconds(5);
std::atomic<std::chrono::milliseconds::rep> g_wait_limit_ms{std::chrono::milliseconds(kGuardWait).count()};
constexpr auto kGuardPause = std::chrono::milliseconds(10);

// Lock files this process holds right now. A lock file that names our own
// pid while we hold no such lock is a leftover of a release whose deletion
// failed; without this, every later write would wait and time out. Threads
// of this process make, let go of and clear away lock files only under
// `g_held_mu`, so that a file another thread of ours has just made, or is
// just deleting, never looks like such a leftover.
std::mutex g_held_mu;
std::set<fs::path> g_held;

bool held_by_this_process(const fs::path& lock) {
    std::lock_guard l(g_held_mu);
    return g_held.contains(lock);
}

// Threads of this process take a lock file in turn, in the order they
// came, and only the thread whose turn it is looks at the file. Left to the
// file alone, a thread that lets go and takes the lock again at once wins
// against its siblings, which look only every kGuardPause; on a busy
// machine one of them could lose round after round until its wait timed
// out, and a server would refuse a write while only its own threads wrote.
// The wait's limit therefore counts only the time spent while the file was
// held by another process: each turn's wait for the file adds to `waited`,
// and a thread's share is what was added since it came.
struct GuardTurns {
    using Clock = std::chrono::steady_clock;
    std::mutex mu;
    std::condition_variable cv;
    uint64_t next = 0;
    uint64_t serving = 0;
    // The thread whose turn it is: one that asks again while it holds the
    // lock must not queue behind itself.
    std::thread::id holder;
    Clock::duration waited{};
    std::optional<Clock::time_point> waiting_since;

    Clock::duration waited_at(Clock::time_point now) const {
        return waited + (waiting_since ? now - *waiting_since : Clock::duration{});
    }
    void pass_on() {
        ++serving;
        holder = {};
        cv.notify_all();
    }
};

// One entry per lock path, for the life of the process (folders are few).
GuardTurns& turns_of(const fs::path& lock) {
    static std::mutex registry_mu;
    static std::map<fs::path, std::unique_ptr<GuardTurns>> registry;
    std::lock_guard l(registry_mu);
    auto& slot = registry[lock];
    if (!slot) slot = std::make_unique<GuardTurns>();
    return *slot;
}

// The holder of a lock file as /proc shows it, for the time-out's message.
std::string describe_holder(uint32_t pid) {
    constexpr size_t kMaxChars = 160;
    std::optional<std::string> what = platform::process_cmdline(pid);
    if (!what || qvz::text::is_blank(*what)) what = platform::process_comm(pid);
    if (!what || qvz::text::is_blank(*what)) return fmt::format("PID {}，/proc 中已无此进程的信息", pid);
    std::string shown = qvz::text::to_utf8_lossy(qvz::text::trim(*what));
    if (qvz::text::char_count(shown) > kMaxChars) shown = std::string(qvz::text::take_chars(shown, kMaxChars)) + "…";
    return fmt::format("PID {}：{}", pid, shown);
}

enum class Owner { Alive, Gone, Undetermined };

// `seen` receives the text read, for `remove_unless_changed`, and `holder`
// the id in it.
Owner owner_of(const fs::path& lock, std::string& seen, uint32_t& holder) {
    auto text = platform::read_file(lock);
    if (!text) return Owner::Undetermined;
    seen = *text;
    std::string_view t = qvz::text::trim(*text);
    auto pid = env::parse_u64(std::string(t));
    if (!pid || *pid > UINT32_MAX) return Owner::Undetermined;
    const auto id = static_cast<uint32_t>(*pid);
    holder = id;
    if (id == platform::current_pid()) return held_by_this_process(lock) ? Owner::Alive : Owner::Gone;
    return process_guard::is_server_process_alive(id) ? Owner::Alive : Owner::Gone;
}

// The lock file has no queue: a writer that lets go and takes it again at
// once would win every time against one that only looks every kGuardPause,
// and among several waiters the lock goes to whichever looks first after a
// release, so one of them may lose every round until its wait times out
// although no single hold was long. So a process that finds the lock taken
// leaves a marker beside it while it waits, named with the time of its first
// attempt, and leaves a free lock to the markers of other processes that
// came before it: the waiters take the lock in the order they came, also
// when one of them was slow to put its marker down. Each acquisition gives
// way for at most a second in all, so that a marker whose waiter stalls
// cannot hold writers up for long.
std::atomic<std::chrono::milliseconds::rep> g_yield_limit_ms{1000};
constexpr std::string_view kMarkerInfix = ".wait.";

std::string marker_prefix(const fs::path& lock) { return lock.filename().string() + std::string(kMarkerInfix); }

// Wall-clock nanoseconds: the one clock every process on the machine shares.
// A clock step only changes the order of the waiters, never whether the
// lock is taken.
uint64_t wait_ticket() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return ns.count() > 0 ? static_cast<uint64_t>(ns.count()) : 0;
}

class WaitMarker {
public:
    WaitMarker(const fs::path& lock, uint64_t ticket) {
        static std::atomic<uint64_t> seq{0};
        fs::path p = lock;
        p.replace_filename(
            fmt::format("{}{}.{}.{}", marker_prefix(lock), platform::current_pid(), ticket, seq.fetch_add(1)));
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // Without a marker the wait is only less fair, never wrong.
        if (fd < 0) return;
        ::close(fd);
        path_ = std::move(p);
    }
    ~WaitMarker() {
        if (path_.empty()) return;
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    WaitMarker(const WaitMarker&) = delete;
    WaitMarker& operator=(const WaitMarker&) = delete;

private:
    fs::path path_;
};

// Whether a process other than this one waits for `lock` and came before
// `before` (a marker without a readable ticket counts as earlier). Markers
// of ended processes, and markers older than any wait can last, are removed.
bool another_process_waits(const fs::path& lock, uint64_t before) {
    const std::string prefix = marker_prefix(lock);
    const auto stale_before = fs::file_time_type::clock::now() - 2 * kGuardWait;
    const uint32_t self = platform::current_pid();
    std::error_code ec;
    bool waits = false;
    for (fs::directory_iterator it(lock.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix)) continue;
        std::string_view rest = std::string_view(name).substr(prefix.size());
        const size_t pid_end = rest.find('.');
        auto pid = env::parse_u64(std::string(rest.substr(0, pid_end)));
        if (pid && *pid == self) continue;
        std::error_code time_ec;
        const auto written = fs::last_write_time(it->path(), time_ec);
        const bool gone = !pid || *pid > UINT32_MAX ||
                          platform::process_liveness(static_cast<uint32_t>(*pid)) == platform::Liveness::Dead ||
                          (!time_ec && written < stale_before);
        if (gone) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
            continue;
        }
        if (pid_end != std::string_view::npos) {
            std::string_view t = rest.substr(pid_end + 1);
            auto ticket = env::parse_u64(std::string(t.substr(0, t.find('.'))));
            if (ticket && *ticket >= before) continue;
        }
        waits = true;
    }
    return waits;
}

// Leaves a free lock to another process's waiter that came before `before`
// until it has taken it, until `until`, or until `budget` is spent; what it
// spent is taken from `budget`.
void yield_to_waiters(const fs::path& lock, uint64_t before, std::chrono::steady_clock::time_point until,
                      std::chrono::steady_clock::duration& budget) {
    const auto start = std::chrono::steady_clock::now();
    until = std::min(until, start + budget);
    while (std::chrono::steady_clock::now() < until) {
        std::error_code ec;
        if (fs::exists(lock, ec) || ec) break;
        if (!another_process_waits(lock, before)) break;
        std::this_thread::sleep_for(kGuardPause);
    }
    budget -= std::min(budget, std::chrono::steady_clock::now() - start);
}

}  // namespace

JsonWriteGuard::~JsonWriteGuard() {
    if (path_.empty()) return;
    {
        std::lock_guard l(g_held_mu);
        g_held.erase(path_);
        std::error_code ec;
        fs::remove(path_, ec);
    }
    GuardTurns& turns = turns_of(path_);
    std::lock_guard l(turns.mu);
    turns.pass_on();
}

namespace {

// Removes a lock file found stale, unless a thread of this process holds it
// or the file no longer says what was read from it: between that read and
// now its holder may have let go and another writer taken the lock anew.
void remove_unless_changed(const fs::path& lock, const std::string& seen) {
    std::lock_guard l(g_held_mu);
    if (g_held.contains(lock)) return;
    auto text = platform::read_file(lock);
    if (text ? *text != seen : text.error() == std::errc::no_such_file_or_directory) return;
    std::error_code ignored;
    fs::remove(lock, ignored);
}

// Waits for the lock file until `deadline`, leaving it to other processes'
// waiters that came before `ticket`.
StoreResult<JsonWriteGuard> take_guard_file(const fs::path& lock, uint64_t ticket,
                                            std::chrono::steady_clock::time_point deadline) {
    std::optional<WaitMarker> waiting;
    std::chrono::steady_clock::duration yield_budget = std::chrono::milliseconds(g_yield_limit_ms.load());
    for (;;) {
        yield_to_waiters(lock, ticket, deadline, yield_budget);
        {
            std::lock_guard l(g_held_mu);
            int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            // The lock may have been let go between the look for earlier
            // waiters and this take: look again, and give it back to them.
            if (fd >= 0 && yield_budget.count() > 0 && std::chrono::steady_clock::now() < deadline &&
                another_process_waits(lock, ticket)) {
                ::close(fd);
                std::error_code ignored;
                fs::remove(lock, ignored);
                continue;
            }
            if (fd >= 0) {
                std::string pid = fmt::format("{}\n", platform::current_pid());
                std::error_code ec = platform::write_all(fd, pid);
                ::close(fd);
                if (ec) {
                    std::error_code ignored;
                    fs::remove(lock, ignored);
                    return std::unexpected(StoreError::io(ec));
                }
                g_held.insert(lock);
                return JsonWriteGuard(lock);
            }
            if (errno != EEXIST) return std::unexpected(StoreError::io(platform::last_os_error()));
        }

        std::string seen;
        uint32_t holder = 0;
        const Owner owner = owner_of(lock, seen, holder);
        if (owner == Owner::Gone) {
            remove_unless_changed(lock, seen);
            continue;
        }
        if (std::chrono::steady_clock::now() < deadline) {
            if (!waiting) waiting.emplace(lock, ticket);
            std::this_thread::sleep_for(kGuardPause);
            continue;
        }
        if (owner == Owner::Alive)
            return std::unexpected(
                StoreError::message(fmt::format("等待跨进程 JSON 写入锁超时（持有者 {}）", describe_holder(holder))));
        remove_unless_changed(lock, seen);
    }
}

StoreResult<JsonWriteGuard> acquire_guard_file(const fs::path& path) {
    using Clock = std::chrono::steady_clock;
    // One spelling per folder, so that its threads share one queue.
    std::error_code ec;
    const fs::path lock = fs::absolute(path, ec).lexically_normal();
    if (ec) return std::unexpected(StoreError::io(ec));
    const auto limit = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(g_wait_limit_ms.load()));
    const uint64_t order = wait_ticket();
    GuardTurns& turns = turns_of(lock);
    std::unique_lock l(turns.mu);
    if (turns.holder == std::this_thread::get_id()) {
        // Asked again by the thread that took it: the lock is not
        // re-entrant, so this waits out the limit and fails, unless the
        // guard was handed to another thread that lets go meanwhile.
        const bool let_go = turns.cv.wait_until(l, Clock::now() + limit,
                                                [&] { return turns.holder != std::this_thread::get_id(); });
        if (!let_go)
            return std::unexpected(StoreError::message(fmt::format(
                "等待跨进程 JSON 写入锁超时（持有者 PID {}：本进程的同一线程，写入锁不可重入）", platform::current_pid())));
    }
    const uint64_t ticket = turns.next++;
    const Clock::duration before = turns.waited_at(Clock::now());
    // Ends: each turn ends with a release of the lock, which holders keep
    // for one write, or with a wait for the file that has a deadline.
    turns.cv.wait(l, [&] { return turns.serving == ticket; });
    turns.holder = std::this_thread::get_id();
    const Clock::time_point start = Clock::now();
    const Clock::duration spent = turns.waited_at(start) - before;
    turns.waiting_since = start;
    l.unlock();

    auto taken = take_guard_file(lock, order, start + (limit > spent ? limit - spent : Clock::duration{}));

    l.lock();
    turns.waited += Clock::now() - start;
    turns.waiting_since.reset();
    if (!taken) turns.pass_on();
    return taken;
}

}  // namespace

bool restore_pending(const fs::path& data_dir) {
    struct stat st{};
    return ::lstat((data_dir / kRestorePending).c_str(), &st) == 0;
}

namespace {

std::mutex g_recovery_mu;
RestoreRecovery g_recovery;

}  // namespace

void install_restore_recovery(RestoreRecovery recovery) {
    std::lock_guard l(g_recovery_mu);
    g_recovery = std::move(recovery);
}

StoreResult<JsonWriteGuard> acquire_write_guard_as_is(const fs::path& data_dir) {
    return acquire_guard_file(data_dir / ".memories.write.guard");
}

StoreResult<JsonWriteGuard> acquire_write_guard(const fs::path& data_dir) {
    auto guard = acquire_write_guard_as_is(data_dir);
    if (!guard || !restore_pending(data_dir)) return guard;
    // The restorer holds the guard for as long as its marker lies there:
    // holding it now means that restore died mid-swap (in another window,
    // or before this process started). Its files are finished or put back
    // before anything is written on top of them.
    RestoreRecovery recovery;
    {
        std::lock_guard l(g_recovery_mu);
        recovery = g_recovery;
    }
    std::optional<std::string> outcome;
    if (recovery) outcome = recovery(data_dir);
    if (outcome) {
        std::string line = *outcome + "\n";
        std::fputs(line.c_str(), stderr);
    }
    if (!restore_pending(data_dir)) return guard;
    return std::unexpected(StoreError::message(
        fmt::format("数据目录中有未完成的备份恢复（{} 仍在），为免写入半恢复的记忆库，已暂停写入；请重启 QVZ 完成恢复后再试",
                    (data_dir / kRestorePending).string())));
}

void release_write_guard(JsonWriteGuard guard) { (void)guard; }

void set_write_lock_give_way_limit(std::chrono::milliseconds limit) { g_yield_limit_ms.store(limit.count()); }

void set_write_lock_wait_limit(std::chrono::milliseconds limit) { g_wait_limit_ms.store(limit.count()); }

StoreResult<ArchiveGuard> acquire_archive_guard(const fs::path& data_dir) {
    // Threads of this process queue on the folder's mutex; the file then
    // only ever waits for other processes.
    static sync::FolderLocks folders;
    std::unique_lock<std::mutex> in_process = folders.lock(data_dir);
    auto file = acquire_guard_file(data_dir / ".archive.write.guard");
    if (!file) return std::unexpected(file.error());
    return ArchiveGuard{std::move(in_process), std::move(*file)};
}

// ---------------------------------------------------------------------------
// Cache and write protocol

namespace {

uint64_t term_of(const struct stat& st, int rotate) {
    uint64_t term = static_cast<uint64_t>(st.st_size);
    if (st.st_mtim.tv_sec >= 0) {
        uint64_t ns = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(st.st_mtim.tv_nsec);
        term ^= std::rotl(ns, rotate);
    }
    return term;
}

std::optional<uint64_t> file_term(const fs::path& p, int rotate) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return term_of(st, rotate);
}

// The disk signature from metadata already read.
std::optional<uint64_t> signature_of(const std::optional<struct stat>& memories, const std::optional<struct stat>& journal) {
    if (!memories && !journal) return std::nullopt;
    return (memories ? term_of(*memories, 16) : 0) ^ (journal ? term_of(*journal, 32) : 0);
}

// The signature a reader current with files of signature `sig` recorded:
// the same, unless a compaction off the write lock replaced the files it
// recorded with these.
std::optional<uint64_t> as_recorded(const JsonPersistence& p, std::optional<uint64_t> sig) {
    if (!sig) return sig;
    std::shared_lock lock(p.signature_mu);
    if (p.compacted_signatures && *sig == p.compacted_signatures->second) return p.compacted_signatures->first;
    return sig;
}

void record_signature(JsonPersistence& p, std::optional<uint64_t> sig) {
    std::unique_lock lock(p.signature_mu);
    p.cache_signature = sig;
}

const char* kCacheMissing = "内存缓存未初始化（refresh_cache_from_disk 未生效）";

struct UpsertTiming {
    double write_secs = 0;
    bool compacted = false;
};

// Persists an upsert whose changes are already in `cache` (cache lock held).
// With `ticket`, a journal append is left unflushed and its ticket stored
// there (a snapshot is durable as written and leaves it empty).
StoreResult<void> persist_upsert(JsonPersistence& p, const MemoryList& cache, const std::vector<Memory>& changed,
                                 UpsertTiming* timing, std::optional<uint64_t>* ticket = nullptr) {
    auto t0 = std::chrono::steady_clock::now();
    StoreResult<void> r;
    bool compacted = false;
    if (journal_needs_compaction(p)) {
        compacted = true;
        r = write_file_atomic_locked(p.memories_path, memories_to_json_array(cache));
        if (r) invalidate_journal(p);
    } else if (ticket) {
        auto appended = append_journal_lines_unflushed(p, changed);
        if (appended) *ticket = *appended;
        else r = std::unexpected(appended.error());
    } else {
        r = append_journal_lines(p, changed);
    }
    if (timing) {
        timing->write_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        timing->compacted = compacted;
    }
    return r;
}

// After a failed persist the cache no longer matches the files: drop it so
// the next reader or writer reloads what is really on disk.
void drop_cache(JsonPersistence& p, std::unique_lock<std::shared_mutex>& cache_lock) {
    p.cache.reset();
    cache_lock.unlock();
    record_signature(p, std::nullopt);
}

// After a persisted change: lets readers in and records the files' new
// signature as the one the cache holds, which it returns.
std::optional<uint64_t> release_and_sign(JsonPersistence& p, std::unique_lock<std::shared_mutex>& cache_lock) {
    cache_lock.unlock();
    const std::optional<uint64_t> after = disk_signature(p);
    record_signature(p, after);
    return after;
}

// With `ticket`, a journal append is left unflushed (see `persist_upsert`).
StoreResult<void> upsert(JsonPersistence& p, const std::vector<Memory>& given, bool timed,
                         std::optional<uint64_t>* ticket = nullptr, WriteSignatures* signatures = nullptr) {
    if (given.empty()) return {};
    auto t0 = std::chrono::steady_clock::now();
    auto guard = begin_write(p);
    if (!guard) return std::unexpected(guard.error());
    auto t1 = std::chrono::steady_clock::now();
    const std::optional<uint64_t> before = p.recorded_signature();

    std::unique_lock cache_lock(p.cache_mu);
    if (!p.cache) return std::unexpected(StoreError::message(kCacheMissing));
    MemoryList& cache = *p.cache;

    std::vector<Memory> changed = given;
    for (Memory& m : changed) memory_types::sanitize_floats(m);

    // One pass over the cache finds the batch's ids (the first entry of an
    // id wins); a single memory is cheaper to find by a scan. The map holds
    // the batch only: a map of the whole store per batch would cost more
    // than the write.
    std::unordered_map<std::string_view, size_t> index;
    const bool use_index = changed.size() > 4;
    if (use_index) {
        index.reserve(changed.size() * 2);
        for (const Memory& m : changed) index.emplace(m.id, SIZE_MAX);
        for (size_t i = 0; i < cache.size(); ++i)
            if (auto it = index.find(std::string_view(cache[i]->id)); it != index.end() && it->second == SIZE_MAX)
                it->second = i;
    }
    auto t2 = std::chrono::steady_clock::now();
    for (const Memory& m : changed) {
        size_t pos = SIZE_MAX;
        if (use_index) {
            pos = index.find(std::string_view(m.id))->second;
        } else {
            for (size_t i = 0; i < cache.size(); ++i)
                if (cache[i]->id == m.id) {
                    pos = i;
                    break;
                }
        }
        if (pos != SIZE_MAX) {
            cache[pos] = std::make_shared<const Memory>(m);
        } else {
            if (use_index) index.find(std::string_view(m.id))->second = cache.size();
            cache.push_back(std::make_shared<const Memory>(m));
        }
    }
    note_cache_reshaped(p);

    UpsertTiming timing;
    if (auto r = persist_upsert(p, cache, changed, &timing, ticket); !r) {
        drop_cache(p, cache_lock);
        return std::unexpected(r.error());
    }
    const std::optional<uint64_t> after = release_and_sign(p, cache_lock);
    if (signatures) *signatures = {before, after};

    if (timed && env::on_only_for_1("QVZ_TIMING")) {
        auto secs = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
        std::string line = fmt::format("[QVZ·计时] write 落盘 n={} refresh={:.3f}s idmap={:.3f}s write={:.3f}s compact={}\n",
                                       given.size(), secs(t0, t1), secs(t1, t2), timing.write_secs, timing.compacted);
        std::fputs(line.c_str(), stderr);
    }
    return {};
}

}  // namespace

std::optional<uint64_t> disk_signature(const JsonPersistence& p) {
    auto a = file_term(p.memories_path, 16);
    auto b = file_term(p.journal_path, 32);
    if (!a && !b) return std::nullopt;
    return as_recorded(p, a.value_or(0) ^ b.value_or(0));
}

StoreResult<void> ensure_data_dir(const fs::path& data_dir) {
    std::error_code ec;
    if (fs::is_directory(data_dir, ec)) return {};
    if (!platform::create_private_dirs(data_dir, ec))
        return std::unexpected(
            StoreError::message(fmt::format("无法重建数据目录 '{}': {}", data_dir.string(), io_error_text(ec))));
    return {};
}

StoreResult<void> ensure_data_dir(const JsonPersistence& p) { return ensure_data_dir(p.data_dir); }

namespace {

// The signature is taken before the read: a write that lands during the read
// then leaves the recorded signature behind the files, and the next check
// reloads.
StoreResult<void> reload_cache(JsonPersistence& p, std::optional<uint64_t> current, JournalReader reader,
                               bool memoise = false) {
    auto list = load_from_disk<MemoryList>(p, reader, shared_memories_from_json_array_text, memoise);
    if (!list) return std::unexpected(list.error());
    install_cache(p, std::move(*list), current);
    return {};
}

StoreResult<void> reload_if_changed(JsonPersistence& p, JournalReader reader, bool memoise) {
    bool present;
    {
        std::shared_lock l(p.cache_mu);
        present = p.cache.has_value();
    }
    std::optional<uint64_t> recorded = p.recorded_signature();
    std::optional<uint64_t> current = disk_signature(p);
    if (present && recorded && current && *current == *recorded) return {};
    return reload_cache(p, current, reader, memoise);
}

}  // namespace

StoreResult<void> load_memories_if_changed(JsonPersistence& p, JournalReader reader) {
    return reload_if_changed(p, reader, false);
}

StoreResult<JsonWriteGuard> begin_write(JsonPersistence& p) {
    if (auto r = ensure_data_dir(p); !r) return std::unexpected(r.error());
    auto guard = acquire_write_guard(p.data_dir);
    if (!guard) return std::unexpected(guard.error());
    const auto reader = JournalReader::HoldsWriteGuard;
    // Changes by other processes are read with the snapshot's records
    // reused while its file is unchanged; before a compaction the whole
    // store is read from the files as they are.
    const bool compacting = journal_needs_compaction(p);
    if (compacting) {
        // The snapshot is about to be replaced: its memo would only hold
        // records nothing needs any more.
        std::lock_guard g(p.snapshot_memo_mu);
        p.snapshot_memo.reset();
    }
    auto loaded = compacting ? reload_cache(p, disk_signature(p), reader) : reload_if_changed(p, reader, true);
    if (!loaded) return std::unexpected(loaded.error());
    if (marker_exists(p) && exists_no_follow(p.memories_path)) discard_obsolete_journal(p);
    return std::move(*guard);
}

void install_cache(JsonPersistence& p, MemoryList records, std::optional<uint64_t> signature) {
    // Built before the lock, so that neither the install nor the first save
    // after it walks the whole list while writers wait.
    records.reserve(with_headroom(records.size()));
    IdPositions ids;
    ids.rebuild_keeping_first(records);
    MemoryList old;
    {
        std::unique_lock l(p.cache_mu);
        if (p.cache) old = std::move(*p.cache);
        p.cache = std::move(records);
        note_cache_reshaped(p);
        p.cache_ids = std::move(ids);
        p.cache_ids_shape = p.cache_shape.load();
        p.cache_ids_len = p.cache->size();
        p.cache_ids_data = p.cache->data();
    }
    record_signature(p, signature);
    // The replaced records are freed here, outside the lock.
}

StoreResult<MemoryList> refresh_cache_from_disk(JsonPersistence& p) {
    std::optional<uint64_t> current = disk_signature(p);
    auto list = load_shared_memories_from_disk(p);
    if (!list) return std::unexpected(list.error());
    MemoryList records = std::move(*list);
    install_cache(p, records, current);
    return records;
}

namespace {

// Position of `id` in the cached list through the id map, rebuilt when the
// list changed shape behind it. Cache lock held (write side).
std::optional<size_t> cached_position(JsonPersistence& p, MemoryList& list, const std::string& id) {
    const uint64_t shape = p.cache_shape.load();
    const bool fresh = p.cache_ids_shape == shape && p.cache_ids_len == list.size() && p.cache_ids_data == list.data();
    if (fresh) return p.cache_ids.find(list, id);
    p.id_tables_built_by_save.fetch_add(1);
    p.cache_ids.rebuild_keeping_first(list);
    p.cache_ids_shape = shape;
    p.cache_ids_len = list.size();
    p.cache_ids_data = list.data();
    return p.cache_ids.find(list, id);
}

// Cross-process lock of the save; a data folder removed while the server
// ran is created again, as the protocol's first step would, but its
// existence is not checked before every write.
StoreResult<JsonWriteGuard> acquire_save_guard(const JsonPersistence& p) {
    auto guard = acquire_write_guard(p.data_dir);
    if (guard || guard.error().kind() != StoreError::Kind::Io || std::filesystem::is_directory(p.data_dir)) return guard;
    if (auto r = ensure_data_dir(p); !r) return std::unexpected(r.error());
    return acquire_write_guard(p.data_dir);
}

bool same_file_state(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

void sync_folder(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

// Bytes [from, to) of a file.
std::optional<std::string> read_range(const fs::path& path, uint64_t from, uint64_t to) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out(to - from, '\0');
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(from + done));
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    if (done != out.size()) return std::nullopt;
    return out;
}

// The journal over its cap made a snapshot without holding the write lock
// for it: the list is taken under the lock, written beside the files
// without it, and under the lock again, when neither file changed but by
// appends, the snapshot replaces `memories.json` and the journal keeps only
// the lines appended meanwhile. A crash after the first replacement leaves
// the whole journal beside a snapshot that already holds its older lines;
// replaying those (whole records and removals by id) changes nothing.
// Gives up, changing nothing, whenever another writer got in the way; the
// next save over the cap starts it again.
namespace {

bool is_uuid_text(std::string_view s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = s[i];
        if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// "memories.json.<uuid>.tmp" (a compaction's staged snapshot, or the
// atomic writer's temporary of a snapshot written under the guard) and
// "memories.json.<uuid>.tmp.<uuid>.tmp" (the atomic writer's temporary of
// the staged one).
bool is_compaction_temp_name(std::string_view name) {
    constexpr std::string_view kPrefix = "memories.json.";
    if (!name.starts_with(kPrefix)) return false;
    name.remove_prefix(kPrefix.size());
    auto take = [](std::string_view& rest) {
        if (rest.size() < 40 || !is_uuid_text(rest.substr(0, 36)) || rest.substr(36, 4) != ".tmp") return false;
        rest.remove_prefix(40);
        return true;
    };
    if (!take(name)) return false;
    if (name.empty()) return true;
    if (!name.starts_with('.')) return false;
    name.remove_prefix(1);
    return take(name) && name.empty();
}

// A lock on the data folder itself: compactions off the write lock hold its
// shared side while their staged snapshot exists, so that whoever gets the
// exclusive side knows no compaction of any process is under way.
class FolderFlock {
public:
    FolderFlock(const fs::path& dir, int op) {
        fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ >= 0 && ::flock(fd_, op) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~FolderFlock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FolderFlock(const FolderFlock&) = delete;
    FolderFlock& operator=(const FolderFlock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace

}  // namespace

OrphanSweep remove_orphaned_compaction_temps(const fs::path& data_dir) {
    OrphanSweep out;
    // The guard keeps out snapshots written under it; the folder lock,
    // compactions written beside it.
    auto guard = acquire_write_guard(data_dir);
    if (!guard) return out;
    FolderFlock no_compaction(data_dir, LOCK_EX | LOCK_NB);
    if (!no_compaction.held()) return out;
    std::error_code ec;
    for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_compaction_temp_name(it->path().filename().native())) continue;
        struct stat st{};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlink(it->path().c_str()) != 0) continue;
        ++out.files;
        out.bytes += static_cast<uint64_t>(st.st_size);
    }
    return out;
}

namespace {

void compact_off_lock(JsonPersistence& p) {
    FolderFlock compacting(p.data_dir, LOCK_SH);
    // Named like the atomic writer's temporary files, so that the start-up
    // sweep removes one a crash left behind.
    const fs::path staged = p.data_dir / fmt::format("memories.json.{}.tmp", platform::uuid_v4());
    std::error_code ignored;
    MemoryList list;
    struct stat memories_then{};
    struct stat journal_then{};
    {
        auto guard = acquire_save_guard(p);
        if (!guard) return;
        const std::optional<struct stat> m = stat_of(p.memories_path);
        const std::optional<struct stat> j = stat_of(p.journal_path);
        if (!m || !j || marker_exists(p) || static_cast<uint64_t>(j->st_size) < journal_max_bytes()) return;
        const std::optional<uint64_t> recorded = p.recorded_signature();
        if (!recorded || as_recorded(p, signature_of(m, j)) != recorded) return;
        std::shared_lock l(p.cache_mu);
        if (!p.cache) return;
        list = *p.cache;
        memories_then = *m;
        journal_then = *j;
    }
    {
        std::string bytes = memories_to_json_array(list);
        list = {};
        if (auto r = atomic_file::write_atomic(staged, bytes); !r) {
            fs::remove(staged, ignored);
            return;
        }
    }
    auto guard = acquire_save_guard(p);
    const std::optional<struct stat> m = stat_of(p.memories_path);
    const std::optional<struct stat> j = stat_of(p.journal_path);
    const bool unchanged = guard && m && j && same_file_state(*m, memories_then) && j->st_dev == journal_then.st_dev &&
                           j->st_ino == journal_then.st_ino && j->st_size >= journal_then.st_size && !marker_exists(p);
    std::optional<std::string> tail;
    if (unchanged)
        tail = read_range(p.journal_path, static_cast<uint64_t>(journal_then.st_size), static_cast<uint64_t>(j->st_size));
    // Under the guard, as every writer of the memory files: a backup holds
    // it to see the two files at one point in time.
    if (!tail || (!tail->empty() && tail->back() != '\n') || ::rename(staged.c_str(), p.memories_path.c_str()) != 0) {
        fs::remove(staged, ignored);
        return;
    }
    sync_folder(p.data_dir);
    if (tail->empty())
        invalidate_journal(p);
    else
        (void)atomic_file::write_atomic(p.journal_path, *tail);
    const std::optional<uint64_t> after = signature_of(stat_of(p.memories_path), stat_of(p.journal_path));
    const std::optional<uint64_t> before = as_recorded(p, signature_of(m, j));
    {
        std::unique_lock l(p.signature_mu);
        if (after && before) p.compacted_signatures = std::pair{*before, *after};
    }
    p.compactions_off_lock.fetch_add(1);
}

void start_compaction(JsonPersistence& p) {
    std::lock_guard l(p.compaction_mu);
    if (p.compaction_running.load()) return;
    if (p.compaction_thread.joinable()) p.compaction_thread.join();
    p.compaction_running.store(true);
    try {
        p.compaction_thread = std::thread([&p] {
            compact_off_lock(p);
            p.compaction_running.store(false);
        });
    } catch (const std::system_error&) {
        // No thread: the next save over the cap tries again.
        p.compaction_running.store(false);
    }
}

}  // namespace

StoreResult<SavedUnflushed> save_memory_unflushed(JsonPersistence& p, const Memory& given, const Memory* replaces) {
    auto guard = acquire_save_guard(p);
    if (!guard) return std::unexpected(guard.error());

    std::optional<struct stat> memories = stat_of(p.memories_path);
    std::optional<struct stat> journal = stat_of(p.journal_path);
    // As `journal_needs_compaction`, on the metadata read above, except
    // for a journal over its cap: that one is compacted off the lock.
    auto compaction_due = [&] { return (!memories && !exists_no_follow(p.memories_path)) || marker_exists(p); };
    bool compact = compaction_due();
    {
        bool present;
        {
            std::shared_lock l(p.cache_mu);
            present = p.cache.has_value();
        }
        const std::optional<uint64_t> recorded = p.recorded_signature();
        const std::optional<uint64_t> current = as_recorded(p, signature_of(memories, journal));
        // A write that may become a snapshot starts from a fresh read, so
        // that it never writes out a list the signature only seemed to vouch for.
        if (compact || !present || !recorded || !current || *current != *recorded) {
            p.whole_store_under_lock.fetch_add(1);
            auto list = load_shared_memories_from_disk(p, JournalReader::HoldsWriteGuard);
            if (!list) return std::unexpected(list.error());
            install_cache(p, std::move(*list), current);
            // The load may have dropped an obsolete journal.
            memories = stat_of(p.memories_path);
            journal = stat_of(p.journal_path);
            compact = compaction_due();
        }
    }

    std::unique_lock cache_lock(p.cache_mu);
    if (!p.cache) return std::unexpected(StoreError::message(kCacheMissing));
    MemoryList& list = *p.cache;
    Memory sanitized = given;
    memory_types::sanitize_floats(sanitized);
    auto record = std::make_shared<const Memory>(std::move(sanitized));
    const Memory& m = *record;
    SavedUnflushed out;
    out.signature_before = p.recorded_signature();
    const std::optional<size_t> at = cached_position(p, list, m.id);
    // The version a rewrite builds on: its text and the marks a change of
    // it moves (access times and counters of reads may differ harmlessly).
    auto same_version = [](const Memory& a, const Memory& b) {
        return a.content == b.content && a.version == b.version && a.updated_at == b.updated_at;
    };
    if (replaces && (!at || !same_version(*list[*at], *replaces))) {
        out.superseded = true;
        out.signature = out.signature_before;
        return out;
    }
    out.record = record;
    if (at) {
        list[*at] = std::move(record);
    } else {
        // The map is current here (checked or rebuilt just now): keep it so.
        list.push_back(std::move(record));
        p.cache_ids.add(list, list.size() - 1);
        p.cache_ids_len = list.size();
        p.cache_ids_data = list.data();
    }

    bool journal_full = false;
    if (compact) {
        p.whole_store_under_lock.fetch_add(1);
        auto written = write_file_atomic_locked(p.memories_path, memories_to_json_array(list));
        if (written) invalidate_journal(p);
        if (!written) {
            drop_cache(p, cache_lock);
            return std::unexpected(written.error());
        }
        cache_lock.unlock();
        out.signature = disk_signature(p);
    } else {
        std::string line;
        line.reserve(1024);
        memory_to_json_compact(line, m);
        line += '\n';
        auto written = write_kept_journal(p, std::move(line), journal);
        if (!written) {
            drop_cache(p, cache_lock);
            return std::unexpected(StoreError::io(written.error()));
        }
        {
            std::lock_guard l(p.journal_unflushed_mu);
            p.journal_unflushed.push_back(std::move(written->first));
        }
        out.ticket = p.journal_flush.note_change();
        cache_lock.unlock();
        // Nobody else writes the memory files while the guard is held: the
        // snapshot's metadata read above still holds.
        out.signature = signature_of(memories, written->second);
        journal_full = static_cast<uint64_t>(written->second.st_size) >= journal_max_bytes();
    }
    record_signature(p, out.signature);
    // Started under the guard, it takes the guard once this save lets go.
    if (journal_full) start_compaction(p);
    return out;
}

StoreResult<void> save_memories(JsonPersistence& p, const std::vector<Memory>& list, WriteSignatures* signatures) {
    return upsert(p, list, false, nullptr, signatures);
}

StoreResult<void> update_memories(JsonPersistence& p, const std::vector<Memory>& list, WriteSignatures* signatures) {
    return upsert(p, list, true, nullptr, signatures);
}

StoreResult<std::optional<uint64_t>> update_memories_unflushed(JsonPersistence& p, const std::vector<Memory>& list,
                                                               WriteSignatures* signatures) {
    std::optional<uint64_t> ticket;
    if (auto r = upsert(p, list, true, &ticket, signatures); !r) return std::unexpected(r.error());
    return ticket;
}

StoreResult<std::vector<Memory>> rewrite_memories(JsonPersistence& p, const std::vector<std::string>& ids,
                                                  const std::function<bool(Memory&)>& change,
                                                  WriteSignatures* signatures) {
    std::vector<Memory> changed;
    if (ids.empty()) return changed;
    auto guard = begin_write(p);
    if (!guard) return std::unexpected(guard.error());
    const std::optional<uint64_t> before = p.recorded_signature();
    std::unique_lock cache_lock(p.cache_mu);
    if (!p.cache) return std::unexpected(StoreError::message(kCacheMissing));
    MemoryList& cache = *p.cache;
    const std::unordered_set<std::string_view> wanted(ids.begin(), ids.end());
    std::unordered_map<std::string, MemoryPtr> done;
    for (MemoryPtr& m : cache) {
        if (!wanted.contains(m->id)) continue;
        // A list holding the id twice gets the same new state in every
        // place, as a replay of its line would give.
        if (auto it = done.find(m->id); it != done.end()) {
            if (it->second) m = it->second;
            continue;
        }
        Memory copy = *m;
        if (!change(copy)) {
            done.emplace(m->id, nullptr);
            continue;
        }
        memory_types::sanitize_floats(copy);
        auto record = std::make_shared<const Memory>(std::move(copy));
        changed.push_back(*record);
        m = record;
        done.emplace(m->id, m);
    }
    if (changed.empty()) {
        if (signatures) *signatures = {before, before};
        return changed;
    }
    if (auto r = persist_upsert(p, cache, changed, nullptr); !r) {
        drop_cache(p, cache_lock);
        return std::unexpected(r.error());
    }
    const std::optional<uint64_t> after = release_and_sign(p, cache_lock);
    if (signatures) *signatures = {before, after};
    return changed;
}

namespace {

StoreResult<std::optional<ChangedMemory>> change_memory_in(JsonPersistence& p, std::string_view id,
                                                           const std::function<void(Memory&)>& change, bool flush) {
    auto guard = begin_write(p);
    if (!guard) return std::unexpected(guard.error());
    std::unique_lock cache_lock(p.cache_mu);
    if (!p.cache) return std::unexpected(StoreError::message(kCacheMissing));
    MemoryList& cache = *p.cache;

    std::optional<ChangedMemory> out;
    MemoryPtr after;
    for (MemoryPtr& m : cache) {
        if (m->id != id) continue;
        // A list holding the id twice (a hand-edited snapshot) gets the same
        // new state in every place, as a replay of its line would give.
        if (!out) {
            out = ChangedMemory{*m, *m};
            change(out->after);
            memory_types::sanitize_floats(out->after);
            after = std::make_shared<const Memory>(out->after);
        }
        m = after;
    }
    if (!out) return out;

    out->signature_before = disk_signature(p);
    if (auto r = persist_upsert(p, cache, {out->after}, nullptr, flush ? nullptr : &out->journal_ticket); !r) {
        drop_cache(p, cache_lock);
        return std::unexpected(r.error());
    }
    out->signature_after = release_and_sign(p, cache_lock);
    return out;
}

}  // namespace

StoreResult<std::optional<ChangedMemory>> change_memory(JsonPersistence& p, std::string_view id,
                                                        const std::function<void(Memory&)>& change) {
    return change_memory_in(p, id, change, true);
}

StoreResult<std::optional<ChangedMemory>> change_memory_unflushed(JsonPersistence& p, std::string_view id,
                                                                  const std::function<void(Memory&)>& change) {
    return change_memory_in(p, id, change, false);
}

namespace {

// Removes what `leaves` picks; once anything went, the tombstones of
// `tombstones` (when given) or of the removed ids are appended.
// With `ticket`, the tombstones go to the kept journal unflushed and their
// ticket is stored there (empty when a snapshot followed, which holds the
// removal durably).
StoreResult<std::vector<std::string>> remove_cached(JsonPersistence& p, const std::function<bool(const Memory&)>& leaves,
                                                    const std::vector<std::string>* tombstones,
                                                    std::string_view compaction_warning,
                                                    std::optional<uint64_t>* ticket = nullptr,
                                                    WriteSignatures* signatures = nullptr) {
    auto guard = begin_write(p);
    if (!guard) return std::unexpected(guard.error());
    const std::optional<uint64_t> before = p.recorded_signature();
    if (signatures) *signatures = {before, before};

    std::unique_lock cache_lock(p.cache_mu);
    if (!p.cache) return std::unexpected(StoreError::message(kCacheMissing));
    MemoryList& cache = *p.cache;
    std::vector<std::string> ids;
    std::erase_if(cache, [&](const MemoryPtr& m) {
        if (!leaves(*m)) return false;
        ids.push_back(m->id);
        return true;
    });
    note_cache_reshaped(p);
    if (ids.empty()) return ids;

    const std::vector<std::string>& dead = tombstones ? *tombstones : ids;
    if (ticket) {
        auto appended = append_journal_text_unflushed(p, tombstone_lines(dead));
        if (!appended) {
            drop_cache(p, cache_lock);
            return std::unexpected(appended.error());
        }
        *ticket = *appended;
    } else if (auto r = append_tombstones(p, dead); !r) {
        drop_cache(p, cache_lock);
        return std::unexpected(r.error());
    }
    if (journal_needs_compaction(p)) {
        if (auto w = write_file_atomic_locked(p.memories_path, memories_to_pretty_json(cache)); w) {
            invalidate_journal(p);
            if (ticket) ticket->reset();
        } else {
            std::string line = fmt::vformat(compaction_warning, fmt::make_format_args(w.error().display()));
            line += '\n';
            std::fputs(line.c_str(), stderr);
        }
    }
    const std::optional<uint64_t> after = release_and_sign(p, cache_lock);
    if (signatures) *signatures = {before, after};
    return ids;
}

}  // namespace

StoreResult<size_t> remove_memories(JsonPersistence& p, const std::vector<std::string>& ids,
                                    std::string_view compaction_warning, std::optional<uint64_t>* ticket,
                                    WriteSignatures* signatures) {
    const std::unordered_set<std::string_view> wanted(ids.begin(), ids.end());
    auto removed = remove_cached(
        p, [&](const Memory& m) { return wanted.contains(m.id); }, &ids, compaction_warning, ticket, signatures);
    if (!removed) return std::unexpected(removed.error());
    return removed->size();
}

StoreResult<std::vector<std::string>> remove_memories_where(JsonPersistence& p,
                                                            const std::function<bool(const Memory&)>& leaves,
                                                            std::string_view compaction_warning) {
    return remove_cached(p, leaves, nullptr, compaction_warning);
}

// ---------------------------------------------------------------------------
// Archive

StoreResult<std::vector<Memory>> load_archive(const JsonPersistence& p) {
    auto text = platform::read_file(p.archive_path);
    if (!text) {
        if (text.error() == std::errc::no_such_file_or_directory) return std::vector<Memory>{};
        return std::unexpected(StoreError::io(text.error()));
    }
    if (!qvz::text::is_valid_utf8(*text)) return std::unexpected(StoreError::io_text("stream did not contain valid UTF-8"));
    auto list = memories_from_json_array_text(*text);
    if (!list) return std::unexpected(StoreError::json(list.error().to_string()));
    return std::move(*list);
}

StoreResult<void> archive_to_pretty_json(const fs::path& target, const std::vector<Memory>& list) {
    return write_file_atomic_locked(target, memories_to_pretty_json(list));
}

namespace {

// Test seams of the real binary's archive path, read once:
// QVZ_TEST_ARCHIVE_ABORT_AT=archived|removed kills the process (SIGKILL)
// after that step; QVZ_TEST_ARCHIVE_HOLD=<file> makes every archive
// rewrite, once it holds the archive's guard, create <file> and wait until
// it is gone again.
void archive_test_abort(std::string_view step) {
    static const std::optional<std::string> at = env::get("QVZ_TEST_ARCHIVE_ABORT_AT");
    if (at && *at == step) ::raise(SIGKILL);
}

void archive_test_hold() {
    static const std::optional<std::string> hold = env::get("QVZ_TEST_ARCHIVE_HOLD");
    if (!hold || hold->empty()) return;
    const fs::path file(*hold);
    if (!atomic_file::write_atomic(file, "held")) return;
    std::error_code ec;
    while (fs::exists(file, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// The archive under its guard, changed by `change` and written back when
// it says so.
StoreResult<void> rewrite_archive(const JsonPersistence& p, const std::function<bool(std::vector<Memory>&)>& change) {
    if (auto r = ensure_data_dir(p); !r) return std::unexpected(r.error());
    auto guard = acquire_archive_guard(p.data_dir);
    if (!guard) return std::unexpected(guard.error());
    archive_test_hold();
    auto archive = load_archive(p);
    if (!archive) return std::unexpected(archive.error());
    if (!change(*archive)) return {};
    return archive_to_pretty_json(p.archive_path, *archive);
}

}  // namespace

StoreResult<void> append_to_archive(const JsonPersistence& p, const std::vector<Memory>& list) {
    return rewrite_archive(p, [&](std::vector<Memory>& archive) {
        std::unordered_map<std::string, size_t> index;
        for (size_t i = 0; i < archive.size(); ++i) index.emplace(archive[i].id, i);
        for (const Memory& m : list) {
            Memory copy = m;
            memory_types::sanitize_floats(copy);
            // An id archived again replaces its older copy: the newer state is
            // what a restore should bring back.
            auto it = index.find(copy.id);
            if (it != index.end()) {
                archive[it->second] = std::move(copy);
            } else {
                index.emplace(copy.id, archive.size());
                archive.push_back(std::move(copy));
            }
        }
        return true;
    });
}

StoreResult<bool> remove_from_archive(const JsonPersistence& p, const std::string& id) {
    bool removed = false;
    auto r = rewrite_archive(p, [&](std::vector<Memory>& archive) {
        removed = std::erase_if(archive, [&](const Memory& m) { return m.id == id; }) > 0;
        return removed;
    });
    if (!r) return std::unexpected(r.error());
    return removed;
}

std::vector<Memory> without_live(std::vector<Memory> archive, const MemoryList& live) {
    std::unordered_set<std::string_view> ids;
    ids.reserve(live.size());
    for (const MemoryPtr& m : live)
        if (m) ids.insert(m->id);
    std::erase_if(archive, [&](const Memory& m) { return ids.contains(m.id); });
    return archive;
}

// ---------------------------------------------------------------------------
// Store-wide operations

StoreResult<std::vector<Memory>> StoreOps::load_cached() {
    JsonPersistence& p = persistence();
    if (auto r = load_memories_if_changed(p); !r) return std::unexpected(r.error());
    auto list = p.cached();
    if (!list) return std::unexpected(StoreError::message(kCacheMissing));
    return std::move(*list);
}

StoreResult<MemoryList> StoreOps::load_shared() {
    JsonPersistence& p = persistence();
    if (auto r = load_memories_if_changed(p); !r) return std::unexpected(r.error());
    auto list = p.cached_records();
    if (!list) return std::unexpected(StoreError::message(kCacheMissing));
    return std::move(*list);
}

StoreResult<void> StoreOps::save_memory(const Memory& m) { return save_memories(persistence(), {m}); }

StoreResult<std::optional<ChangedMemory>> StoreOps::change_memory(std::string_view id,
                                                                 const std::function<void(Memory&)>& change) {
    if (!defer_journal_flush) return persistence_json::change_memory(persistence(), id, change);
    auto changed = change_memory_unflushed(persistence(), id, change);
    if (changed && *changed && (*changed)->journal_ticket)
        deferred_ticket = std::max(deferred_ticket.value_or(0), *(*changed)->journal_ticket);
    return changed;
}

StoreResult<size_t> archive_memories(StoreOps& store, const std::vector<Memory>& list, std::string description,
                                     sync::RwLock* lock) {
    if (list.empty()) return size_t{0};
    JsonPersistence& p = store.persistence();
    // 1. The copies go into the archive first, outside the store lock: a
    //    crash from here on leaves them live and archived, and live wins.
    if (auto r = append_to_archive(p, list); !r) return std::unexpected(r.error());
    archive_test_abort("archived");

    // 2. Under the write side, only the removal from the live list and its
    //    tombstones. A memory changed meanwhile stays live (its archived copy
    //    is stale); one removed meanwhile (by another archive) stays archived.
    std::unordered_map<std::string_view, const Memory*> by_id;
    by_id.reserve(list.size());
    for (const Memory& m : list) by_id.emplace(m.id, &m);
    std::vector<std::string> ids;
    std::vector<Memory> changed;
    {
        sync::WriteGuard guard;
        if (lock != nullptr) guard = sync::write(*lock);
        auto removed = remove_memories_where(
            p,
            [&](const Memory& live) {
                auto it = by_id.find(live.id);
                if (it == by_id.end()) return false;
                if (live == *it->second) return true;
                changed.push_back(*it->second);
                return false;
            },
            "[json] ⚠ 批量删除已生效（墓碑已落盘），但日志压实失败：{}（下次写入会重试）");
        if (!removed) return std::unexpected(removed.error());
        ids = std::move(*removed);
        for (const std::string& id : ids) store.remove_lifecycle_entry(id);
        store.invalidate_derived_caches();
    }
    archive_test_abort("removed");

    // 3. The stale copies leave the archive again, unless another archive
    //    put a newer copy of the same id there meanwhile.
    if (!changed.empty()) {
        auto r = rewrite_archive(p, [&](std::vector<Memory>& archive) {
            std::unordered_map<std::string_view, Memory> stale;
            for (const Memory& m : changed) {
                Memory copy = m;
                memory_types::sanitize_floats(copy);
                stale.emplace(m.id, std::move(copy));
            }
            return std::erase_if(archive, [&](const Memory& m) {
                       auto it = stale.find(m.id);
                       return it != stale.end() && it->second == m;
                   }) > 0;
        });
        if (!r) return std::unexpected(r.error());
    }

    // The graph has a lock of its own; the read side keeps the store in
    // place meanwhile.
    sync::ReadGuard guard;
    if (lock != nullptr && !ids.empty()) guard = sync::read(*lock);
    for (const std::string& id : ids) {
        if (auto err = store.remove_graph_edges_of(id)) {
            std::string line = fmt::format("[archive] 清理记忆 {} 的图边失败（归档已成功）: {}\n", id, *err);
            std::fputs(line.c_str(), stderr);
        }
    }
    if (!ids.empty())
        store.record_audit_event("memory_archived", std::move(description),
                                 "归档记忆不再参与检索/列表/统计，但可从归档恢复", ids);
    return ids.size();
}

StoreResult<size_t> archive_memories(StoreOps& store, const std::vector<Memory>& list, std::string description) {
    return archive_memories(store, list, std::move(description), nullptr);
}

StoreResult<size_t> archive_expired_memories(StoreOps& store) { return archive_expired_memories(store, nullptr); }

StoreResult<size_t> archive_expired_memories(StoreOps& store, sync::RwLock* lock) {
    // The scan holds the read side only; the shared records are scanned and
    // only the expired ones copied.
    std::vector<Memory> expired;
    {
        sync::ReadGuard guard;
        if (lock != nullptr) guard = sync::read(*lock);
        auto records = store.load_shared();
        if (!records) return std::unexpected(records.error());
        const datetime::DateTime now = datetime::now_utc();
        for (const MemoryPtr& m : *records)
            if (m && memory_types::is_expired_at(*m, now)) expired.push_back(*m);
    }
    if (expired.empty()) return size_t{0};
    const std::string description = fmt::format("归档 {} 条过期记忆到冷存储", expired.size());
    return archive_memories(store, expired, description, lock);
}

}  // namespace qvz::persistence_json
