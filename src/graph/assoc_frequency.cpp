/*
 * Counts which memory texts come back as seed hits and writes the table out as JSON. The update
 * runs under the write lock, then the store is checked against a restore, and a copy taken under
 * the read lock is what gets serialized, so the table lock is not held during file work.
 */
#include "graph/assoc_frequency.hpp"

#include <filesystem>
#include <limits>
#include <set>

#include "base/json.hpp"
#include "base/sync.hpp"
#include "store/assoc_frequency_key.hpp"
#include "store/persistence/json.hpp"

namespace qvz::assoc_frequency {

std::string serialize(const memory_store::AssocFrequency& table) {
    json::Value counts = json::Value::object();
    for (const auto& [k, v] : table.hit_counts) counts.append(k, json::Value(static_cast<uint64_t>(v)));
    json::Value out = json::Value::object();
    out.append("hit_counts", std::move(counts));
    out.append("total_queries", json::Value(table.total_queries));
    out.append("version", json::Value(static_cast<uint64_t>(table.version)));
    return json::to_string(out, json::Layout::Pretty);
}

void record_seed_hits(memory_store::MemoryStore& store, const std::vector<std::string>& contents) {
    // A seed recall without hits does not count as a query either.
    if (contents.empty()) return;
    {
        auto g = sync::rwlock_write_or_recover(store.assoc_frequency.lock);
        auto& t = store.assoc_frequency.value;
        std::set<std::string> handled;
        for (const std::string& c : contents) {
            std::string key = memory_store::assoc_frequency_key(c);
            // Texts are told apart by key: A, A, B raises A and B by one each and total_queries by
            // one.
            if (!handled.insert(key).second) continue;
            uint32_t& n = t.hit_counts[key];
            // Stops at the maximum, as one more step would wrap the count to 0.
            if (n < std::numeric_limits<uint32_t>::max()) ++n;
        }
        if (t.total_queries < std::numeric_limits<uint64_t>::max()) ++t.total_queries;
    }
    // Counts of a store another window replaced by a restore are not
    // written over the restored file.
    if (memory_store::catch_up_with_restore(store)) return;
    memory_store::AssocFrequency copy;
    {
        auto g = sync::rwlock_read_or_recover(store.assoc_frequency.lock);
        copy = store.assoc_frequency.value;
    }
    if (!store.persistence) return;
    const std::filesystem::path dir = store.persistence->data_dir;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return;
    (void)persistence_json::write_file_atomic_locked(dir / "assoc_frequency.json", serialize(copy));
}

}  // namespace qvz::assoc_frequency
