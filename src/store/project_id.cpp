/*
 * Turns a source directory into a short hash that names its folder, and keeps a small JSON record
 * in that folder. The location built from the hash carries it in its mode, and the record
 * functions find the file from that location alone. A refresh loads, edits and saves in that
 * order, so a load error ends it before anything is written.
 */
#include "store/project_id.hpp"

#include <fmt/format.h>

#include <expected>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/crypto.hpp"
#include "base/datetime.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "base/text.hpp"

namespace qvz::project_id {

namespace fs = std::filesystem;
using data_dir::DataDirConfig;
using data_dir::DataModeKind;
using data_dir::ProjectMeta;

namespace {

constexpr std::string_view kNotProjectMode = "非 Project 模式不支持 meta.json";

Error io_error(std::error_code ec) { return Error::make(std::string(kErrIo), platform::os_error_text(ec)); }

std::string now_text() { return datetime::format_rfc3339(datetime::now_utc(), datetime::Suffix::PlusZero); }

}  // namespace

// Because of the fallback to the given text, a relative or symlinked path hashed while its
// directory is missing may get another fingerprint once the directory exists.
ProjectFingerprint project_fingerprint(std::string_view source_dir) {
    std::error_code ec;
    fs::path canonical = fs::canonical(fs::path(source_dir), ec);
    std::string display = ec ? text::to_utf8_lossy(source_dir) : text::to_utf8_lossy(canonical.native());
    // Hashes the display text, not the raw path bytes, so the stored canonical path alone
    // reproduces the fingerprint.
    std::string digest = crypto::sha256_hex(display);
    return ProjectFingerprint{digest.substr(0, 16), std::move(display)};
}

DataDirConfig project_data_dir(std::string_view source_dir) {
    ProjectFingerprint fp = project_fingerprint(source_dir);
    fs::path base = data_dir::home_data_dir();
    fs::path data = base / "projects" / fp.fingerprint / "data";
    // `data` already holds the fingerprint as text, so it can be moved out only here.
    return DataDirConfig{std::move(base), std::move(data), data_dir::DataMode::project(std::move(fp.fingerprint))};
}

std::string auto_project_name(std::string_view path) {
    while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
    // Trailing separators are gone by now: "/" has become empty and "C:\" has become "C:", while
    // "/srv/app/" goes on to give "app".
    if (path.empty() || path.back() == ':') return "project";
    size_t cut = path.find_last_of("/\\");
    std::string_view last = cut == std::string_view::npos ? path : path.substr(cut + 1);
    return last.empty() ? std::string("project") : std::string(last);
}

std::optional<fs::path> project_meta_path(const DataDirConfig& cfg) {
    if (cfg.mode.kind != DataModeKind::Project) return std::nullopt;
    return cfg.base_dir / "projects" / cfg.mode.fingerprint / "meta.json";
}

Result<std::optional<ProjectMeta>> load_project_meta(const DataDirConfig& cfg) {
    auto path = project_meta_path(cfg);
    if (!path) return std::optional<ProjectMeta>{};
    std::error_code ec;
    // A missing file leaves `ec` clear, so a set `ec` means the check itself failed. Reporting
    // that keeps `ensure_project_meta` from taking an unreachable record for a new project.
    if (!fs::exists(*path, ec)) {
        if (ec) return std::unexpected(io_error(ec));
        return std::optional<ProjectMeta>{};
    }
    auto read = platform::read_file(*path);
    if (!read) return std::unexpected(io_error(read.error()));
    const std::string& bytes = *read;
    if (!text::is_valid_utf8(bytes))
        return std::unexpected(Error::make(std::string(kErrInvalidData), "stream did not contain valid UTF-8"));
    auto meta = data_dir::project_meta_from_json(bytes);
    if (!meta) return std::unexpected(Error::make(std::string(kErrInvalidData), meta.error().to_string()));
    return std::optional<ProjectMeta>(std::move(*meta));
}

Result<void> save_project_meta(const DataDirConfig& cfg, const ProjectMeta& meta) {
    auto path = project_meta_path(cfg);
    if (!path) return std::unexpected(Error::make(std::string(kErrInvalidInput), std::string(kNotProjectMode)));
    std::error_code ec;
    if (!platform::create_private_dirs(path->parent_path(), ec)) return std::unexpected(io_error(ec));
    if (auto written = atomic_file::write_atomic(*path, data_dir::project_meta_to_json(meta)); !written)
        return std::unexpected(io_error(written.error()));
    return {};
}

// Outside Project mode the load yields no record and the save then fails with `kErrInvalidInput`,
// so the caller gets that error.
Result<ProjectMeta> ensure_project_meta(const DataDirConfig& cfg, std::string_view source_dir) {
    auto loaded = load_project_meta(cfg);
    if (!loaded) return std::unexpected(loaded.error());

    ProjectFingerprint fp = project_fingerprint(source_dir);
    std::string now = now_text();
    ProjectMeta meta;
    if (*loaded) {
        meta = std::move(**loaded);
        // The name must be derived before the next line moves the path away.
        meta.auto_name = auto_project_name(fp.canonical_path);
        meta.canonical_path = std::move(fp.canonical_path);
        meta.last_seen_at = std::move(now);
    } else {
        meta.fingerprint = std::move(fp.fingerprint);
        meta.auto_name = auto_project_name(fp.canonical_path);
        meta.canonical_path = std::move(fp.canonical_path);
        meta.custom_name.reset();
        // Copied here and moved below, so both times of a new record are equal.
        meta.first_seen_at = now;
        meta.last_seen_at = std::move(now);
        meta.schema_version = 1;
    }
    if (auto saved = save_project_meta(cfg, meta); !saved) return std::unexpected(saved.error());
    return meta;
}

}  // namespace qvz::project_id
