/*
 * Works out locations under the home data folder, derives the user key of token mode and turns
 * project records into JSON and back. The listing ties most of this together: it walks the
 * projects folder, keeps the folders named like a fingerprint, reads and names each record, then
 * counts the snapshot beside it. A record or snapshot that cannot be read weakens its entry but
 * does not drop it. Reader and writer take their key names from one table indexed by MetaField.
 * Nothing is cached, so each call sees the environment and the disk as they are then.
 */
#include "store/data_dir.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "base/env.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "base/text.hpp"

namespace qvz::data_dir {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProjectsDir = "projects";
constexpr std::string_view kMetaFile = "meta.json";
constexpr size_t kFingerprintChars = 16;

// Both letter cases pass, and the name is not folded, so two folders that differ in case alone
// would be two projects.
bool is_fingerprint_name(std::string_view name) {
    if (name.size() != kFingerprintChars) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

std::string short_fingerprint(std::string_view fp) {
    return std::string(text::take_chars(fp, 8)) + "...";
}

// Counts the memories of a project's snapshot. The journal is not read:
// memories not yet compacted into the snapshot are not counted.
uint64_t snapshot_count(const fs::path& memories_json) {
    // A result of 0 can mean an empty array, a file that could not be read, or content that is not
    // a JSON array; callers cannot tell these apart.
    auto bytes = platform::read_file(memories_json);
    if (!bytes || !text::is_valid_utf8(*bytes)) return 0;
    // Any JSON value counts as readable here; repeated keys are no reason to
    // hide a project's size.
    json::ParseOptions opts;
    opts.reject_duplicate_keys = false;
    auto v = json::parse(*bytes, opts);
    if (!v || !v->is_array()) return 0;
    return v->size();
}

// The order must match kMetaKeys below: the value is the index the record reader hands back and
// also the bit position in the mask of required keys. New fields go before kFieldCount, which
// sizes the table.
enum MetaField : size_t { kFingerprint, kCanonicalPath, kAutoName, kCustomName, kFirstSeen, kLastSeen, kSchema, kFieldCount };
constexpr std::array<std::string_view, kFieldCount> kMetaKeys = {
    "fingerprint", "canonical_path", "auto_name", "custom_name", "first_seen_at", "last_seen_at", "schema_version",
};

}  // namespace

fs::path home_data_dir() {
    fs::path profile = platform::profile_dir().value_or(fs::path("."));
    return profile / ".kestrix-recall";
}

DataDirConfig global_data_dir() {
    fs::path base = home_data_dir();
    // Built before the return moves base away.
    fs::path data = base / "global" / "data";
    return DataDirConfig{std::move(base), std::move(data), DataMode::global()};
}

DataDirConfig custom_data_dir(const fs::path& dir) {
    return DataDirConfig{home_data_dir(), dir, DataMode::custom()};
}

std::optional<std::string> tenant_user_key(bool auth_mode, std::optional<std::string_view> user_id) {
    std::optional<std::string> hash;
    if (auth_mode) {
        if (auto token = env::get("QVZ_API_TOKEN")) {
            // Trimming keeps a stray line break around the variable's value from changing the key.
            // The view points into token, which outlives its use here.
            std::string_view trimmed = text::trim(*token);
            if (!trimmed.empty()) {
                unsigned char md[EVP_MAX_MD_SIZE];
                unsigned int md_len = 0;
                // The digest, the cut at 16 bytes and the trimming together define the key:
                // changing one of them gives the same user a different key.
                if (EVP_Digest(trimmed.data(), trimmed.size(), md, &md_len, EVP_sha256(), nullptr) == 1 &&
                    md_len >= 16) {
                    // Only the first half of the digest: the key must never
                    // let anyone recover the token.
                    hash = text::hex_lower(std::string_view(reinterpret_cast<const char*>(md), 16));
                }
            }
        }
    }
    // Checked after the hash, so a token alone never makes a key: without a user there is none.
    if (!user_id) return std::nullopt;
    std::string_view user = text::trim(*user_id);
    if (user.empty()) return std::nullopt;
    if (hash) return *hash + "::" + std::string(user);
    return std::string(user);
}

json::Result<ProjectMeta> project_meta_from_json(std::string_view text) {
    // Repeated keys are judged by the record reader below, so that a known
    // key gives "duplicate field" and an unknown one is ignored.
    json::ParseOptions opts;
    opts.reject_duplicate_keys = false;
    auto root = json::parse(text, opts);
    if (!root) return std::unexpected(root.error());
    ProjectMeta meta;
    // Seven fields give the mask 127; clearing bit 3, custom_name, leaves 119, so the other six
    // keys must be present.
    constexpr uint64_t kRequired = ((1ull << kFieldCount) - 1) & ~(1ull << kCustomName);
    auto err = json::read_fields(
        *root, "ProjectMeta", kMetaKeys, kRequired, [&](size_t i, const json::Value& val) -> std::optional<json::Error> {
            switch (i) {
                case kFingerprint: return json::assign(json::read_string(val), meta.fingerprint);
                case kCanonicalPath: return json::assign(json::read_string(val), meta.canonical_path);
                case kAutoName: return json::assign(json::read_string(val), meta.auto_name);
                case kCustomName: return json::assign(json::read_opt_string(val), meta.custom_name);
                case kFirstSeen: return json::assign(json::read_string(val), meta.first_seen_at);
                case kLastSeen: return json::assign(json::read_string(val), meta.last_seen_at);
                // kSchema ends up here. A field added to MetaField needs a case of its own above,
                // or its value would be read as the schema version.
                default: return json::assign(json::read_u32(val), meta.schema_version);
            }
        });
    if (err) return std::unexpected(std::move(*err));
    return meta;
}

std::string project_meta_to_json(const ProjectMeta& meta) {
    std::string out;
    json::Writer w(out, json::Layout::Pretty);
    w.begin_object();
    w.key(kMetaKeys[kFingerprint]);
    w.string(meta.fingerprint);
    w.key(kMetaKeys[kCanonicalPath]);
    w.string(meta.canonical_path);
    w.key(kMetaKeys[kAutoName]);
    w.string(meta.auto_name);
    // Left out instead of written as null; the reader takes both as absent, so the record survives
    // a round trip.
    if (meta.custom_name) {
        w.key(kMetaKeys[kCustomName]);
        w.string(*meta.custom_name);
    }
    w.key(kMetaKeys[kFirstSeen]);
    w.string(meta.first_seen_at);
    w.key(kMetaKeys[kLastSeen]);
    w.string(meta.last_seen_at);
    w.key(kMetaKeys[kSchema]);
    w.u64(meta.schema_version);
    w.end_object();
    return out;
}

std::string project_display_name(const ProjectMeta& meta) {
    // A custom name of blanks alone counts as unset, and the stored name itself is left untrimmed.
    // The automatic name is tested for being empty only and is returned as it stands.
    if (meta.custom_name) {
        std::string_view custom = text::trim(*meta.custom_name);
        if (!custom.empty()) return std::string(custom);
    }
    if (!meta.auto_name.empty()) return meta.auto_name;
    return short_fingerprint(meta.fingerprint);
}

std::vector<ProjectListEntry> list_projects() {
    std::vector<ProjectListEntry> out;
    const fs::path root = home_data_dir() / kProjectsDir;
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    // Covers a projects folder that does not exist yet: no projects, not an error.
    if (ec) return out;
    // Incremented with an error code: the range-for form would throw when an
    // entry vanishes or the listing fails half-way.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // Stops the walk but keeps the entries gathered so far.
        if (ec) break;
        const fs::directory_entry& entry = *it;
        std::error_code type_ec;
        // Uses an error code of its own, so an entry whose type cannot be read is skipped without
        // ending the walk.
        if (!entry.is_directory(type_ec) || type_ec) continue;
        const std::string name = entry.path().filename().string();
        if (!is_fingerprint_name(name)) continue;

        ProjectListEntry e;
        // Taken from the folder, not from the record, so the entry has a fingerprint even when
        // meta.json is missing or refused.
        e.fingerprint = name;
        std::optional<ProjectMeta> meta;
        // A missing file, bytes that are not UTF-8 and a refused record all leave meta empty; the
        // project is then listed under its shortened folder name with has_meta false.
        if (auto bytes = platform::read_file(entry.path() / kMetaFile); bytes && text::is_valid_utf8(*bytes)) {
            if (auto parsed = project_meta_from_json(*bytes)) meta = std::move(*parsed);
        }
        if (meta) {
            // Must come before the moves below, which empty the names it reads.
            e.display_name = project_display_name(*meta);
            e.auto_name = std::move(meta->auto_name);
            e.custom_name = std::move(meta->custom_name);
            e.canonical_path = std::move(meta->canonical_path);
            e.first_seen_at = std::move(meta->first_seen_at);
            e.last_seen_at = std::move(meta->last_seen_at);
            e.has_meta = true;
        } else {
            e.display_name = short_fingerprint(name);
        }
        e.memory_count = snapshot_count(entry.path() / "data" / "memories.json");
        out.push_back(std::move(e));
    }
    // Projects with equal counts stay in the order the directory gave them, which the standard
    // library leaves unspecified.
    std::stable_sort(out.begin(), out.end(),
                     [](const ProjectListEntry& a, const ProjectListEntry& b) { return a.memory_count > b.memory_count; });
    return out;
}

// Takes the entries by value so that their strings can be moved into the map; a caller that still
// needs its list passes a copy.
std::map<std::string, std::string> project_names_by_fingerprint(std::vector<ProjectListEntry> entries) {
    std::map<std::string, std::string> names;
    for (ProjectListEntry& e : entries) names.insert_or_assign(std::move(e.fingerprint), std::move(e.display_name));
    return names;
}

}  // namespace qvz::data_dir
