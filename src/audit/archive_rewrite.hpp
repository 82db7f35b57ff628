#pragma once
// Taking memories out of `archive.json` for the regulation cycle (quarantine
// expiry and quarantine overrides). `clear_archive` empties the archive;
// `replace_archive` is the one-step form the cycle should use: it reads the
// archive, splits it and writes the memories that stay, all under one hold
// of the archive's cross-process guard, so no archived memory is lost between
// two writes or to another process writing in between.
#include <functional>
#include <vector>

#include "store/persistence/json.hpp"

namespace qvz::persistence_json {

// Leaves exactly "[]" in archive.json (creating the data folder when it is
// missing). The guard is released whatever the write did.
StoreResult<void> clear_archive(const JsonPersistence& p);

// The memories `leaves` picked, in archive order; the archive then holds the
// others, in their order. Nothing is written when none leaves. On an error
// the archive is unchanged.
StoreResult<std::vector<Memory>> replace_archive(const JsonPersistence& p,
                                                 const std::function<bool(const Memory&)>& leaves);

}  // namespace qvz::persistence_json
