#include "audit/archive_rewrite.hpp"

namespace qvz::persistence_json {

StoreResult<void> clear_archive(const JsonPersistence& p) {
    if (auto r = ensure_data_dir(p); !r) return std::unexpected(r.error());
    auto guard = acquire_write_guard(p.data_dir);
    if (!guard) return std::unexpected(guard.error());
    auto written = archive_to_pretty_json(p.archive_path, {});
    release_write_guard(std::move(*guard));
    return written;
}

StoreResult<std::vector<Memory>> replace_archive(const JsonPersistence& p,
                                                 const std::function<bool(const Memory&)>& leaves) {
    if (auto r = ensure_data_dir(p); !r) return std::unexpected(r.error());
    auto guard = acquire_write_guard(p.data_dir);
    if (!guard) return std::unexpected(guard.error());
    auto archive = load_archive(p);
    if (!archive) return std::unexpected(archive.error());
    std::vector<Memory> left, stay;
    for (Memory& m : *archive) (leaves(m) ? left : stay).push_back(std::move(m));
    if (left.empty()) return left;
    if (auto w = archive_to_pretty_json(p.archive_path, stay); !w) return std::unexpected(w.error());
    release_write_guard(std::move(*guard));
    return left;
}

}  // namespace qvz::persistence_json
