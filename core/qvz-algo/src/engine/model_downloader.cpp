/*
 * Answers from the file system alone where model folders belong and whether a complete copy of a
 * model is at hand. The search turns the model id into a folder name and applies has_model_files
 * to one place after another, ending at the first hit. It works from its own list of places and
 * does not call models_dir. File system errors count as "not there".
 */
#include "engine/model_downloader.hpp"

#include <string>
#include <system_error>

#include "engine/luoshu_encoder_ml.hpp"
#include "env.hpp"
#include "platform/paths.hpp"
#include "text.hpp"

namespace qvz::model_downloader {

namespace fs = std::filesystem;

fs::path models_dir() {
    if (const auto value = env::get("QVZ_MODELS_DIR"); value && !text::trim(*value).empty()) {
        return fs::path(*value);
    }
    if (const auto home = platform::home_dir_from_env()) return *home / ".kestrix-recall" / "models";
    return fs::path("models");
}

bool has_model_files(const fs::path& dir) {
    std::error_code ec;
    auto present = [&](const char* name) {
        // The overload with an error code does not throw; an unreadable entry counts as absent.
        std::error_code e;
        return fs::exists(dir / name, e);
    };
    if (!fs::is_directory(dir, ec)) return false;
    return present("config.json") && (present("model.safetensors") || present("pytorch_model.bin"));
}

bool find_cached_model(std::string_view model_id) {
    // Comes first because the id becomes part of every path below.
    if (!luoshu_encoder_ml::is_valid_model_id(model_id)) return false;
    const std::string dir_name = luoshu_encoder_ml::model_dir_name(model_id);
    std::error_code ec;
    // Without a working directory only this place is skipped, and the search goes on.
    if (const fs::path cwd = fs::current_path(ec); !ec) {
        if (has_model_files(cwd / "models" / dir_name)) return true;
    }
    if (const auto exe = platform::current_exe(); exe && exe->has_parent_path()) {
        if (has_model_files(exe->parent_path() / "models" / dir_name)) return true;
    }
    if (const auto home = platform::home_dir_from_env()) {
        if (has_model_files(*home / ".kestrix-recall" / "models" / dir_name)) return true;
    }
    const fs::path snapshots =
        platform::hub_cache_dir() / ("models--" + dir_name) / "snapshots";
    if (!fs::exists(snapshots, ec)) return false;
    fs::directory_iterator it(snapshots, ec);
    if (ec) return false;
    // Stepping with increment(ec) reports a failure through ec, where ++ would throw.
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return false;
        if (has_model_files(it->path())) return true;
    }
    return false;
}

}  // namespace qvz::model_downloader
