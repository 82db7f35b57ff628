/*
 * Rewrites the archive file whole, either to an empty list or to the memories that a predicate
 * lets stay. Both functions make sure the data folder exists before they take the guard, and hold
 * the guard until they return.
 */
#include "audit/archive_rewrite.hpp"
#include "store/persistence/archive.hpp"

namespace qvz::persistence_json {

StoreResult<void> clear_archive(const JsonPersistence& p) {
    if (auto r = ensure_data_dir(p); !r) return std::unexpected(r.error());
    auto guard = acquire_archive_guard(p.data_dir);
    if (!guard) return std::unexpected(guard.error());
    return archive_to_pretty_json(p.archive_path, {});
}

StoreResult<std::vector<Memory>> replace_archive(const JsonPersistence& p,
                                                 const std::function<bool(const Memory&)>& leaves) {
    if (auto r = ensure_data_dir(p); !r) return std::unexpected(r.error());
    auto guard = acquire_archive_guard(p.data_dir);
    if (!guard) return std::unexpected(guard.error());
    auto archive = load_archive(p);
    if (!archive) return std::unexpected(archive.error());
    std::vector<Memory> left, stay;
    // The predicate picks the vector before `m` is moved, so it sees the whole memory.
    for (Memory& m : *archive) (leaves(m) ? left : stay).push_back(std::move(m));
    if (left.empty()) return left;
    if (auto w = archive_to_pretty_json(p.archive_path, stay); !w) return std::unexpected(w.error());
    return left;
}

}  // namespace qvz::persistence_json
