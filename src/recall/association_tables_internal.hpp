#pragma once
// What the association tables' files share and nothing else includes: the
// upkeep a build hands on to the derivations after it, the projects'
// numbering it keys by, and the time helpers of the peer buckets. Private
// to src/recall/ (association_tables*.cpp, record_relations.cpp).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/datetime.hpp"
#include "base/env.hpp"
#include "recall/record_relations.hpp"

namespace qvz::memory_store {

namespace association_detail {

using memory_types::EntityKind;

// Seconds since the epoch, when the instant fits a signed 64-bit nanosecond
// count (the range the peer buckets are defined over), up to its very ends.
inline std::optional<int64_t> created_secs(const datetime::DateTime& t) {
    const __int128 ns = static_cast<__int128>(t.secs) * 1'000'000'000 + t.nanos;
    if (ns > INT64_MAX || ns < INT64_MIN) return std::nullopt;
    return static_cast<int64_t>(ns / 1'000'000'000);
}

inline int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

inline bool timing_on() { return env::get("QVZ_TIMING").value_or("") == "1"; }

// Small dense numbers for the projects of one build, so that per-memory
// keys are integers rather than copied names.
struct ProjectIds {
    StringMap<uint32_t> index;
    std::vector<std::string> names;
    uint32_t of(const Memory& m) {
        const std::string_view name = m.project ? std::string_view(*m.project) : std::string_view("_global_");
        if (auto it = index.find(name); it != index.end()) return it->second;
        const auto id = static_cast<uint32_t>(names.size());
        names.emplace_back(name);
        index.emplace(names.back(), id);
        return id;
    }
};

}  // namespace association_detail

struct AutoAssocTables::Upkeep {
    struct BucketKey {
        uint32_t project;
        int64_t hour;
        bool operator==(const BucketKey&) const = default;
    };
    struct BucketKeyHash {
        size_t operator()(const BucketKey& k) const noexcept {
            uint64_t h = static_cast<uint64_t>(k.hour) * 0x9E3779B97F4A7C15ull ^
                         (static_cast<uint64_t>(k.project) + 1) * 0xC2B2AE3D27D4EB4Full;
            return static_cast<size_t>(h ^ (h >> 29));
        }
    };
    struct EntityKeyHash {
        size_t operator()(const EntityKey& k) const noexcept {
            return std::hash<std::string_view>{}(k.first) ^ static_cast<size_t>(k.second);
        }
    };
    // Projects by number (a project no memory is in any more keeps its
    // number, with size 0).
    association_detail::ProjectIds projects;
    std::vector<uint64_t> project_size;
    uint32_t project_of(const Memory& m) {
        const uint32_t id = projects.of(m);
        if (id == project_size.size()) project_size.push_back(0);
        return id;
    }
    // Entities by number, and by project the memories naming each.
    std::unordered_map<EntityKey, uint32_t, EntityKeyHash> entity_index;
    std::vector<EntityKey> entity_keys;
    std::vector<std::unordered_map<uint32_t, uint64_t>> entity_counts;
    uint32_t entity_of(const EntityKey& key) {
        auto [it, inserted] = entity_index.try_emplace(key, static_cast<uint32_t>(entity_keys.size()));
        if (inserted) entity_keys.push_back(key);
        return it->second;
    }
    // Every same-project, same-hour bucket: its members (records of the
    // list) and, once it has made peers, its group key.
    struct Bucket {
        std::vector<const Memory*> members;
        const std::string* group_key = nullptr;
        // Once the bucket was made again: its members' earliest and latest
        // creation and whether they lay far enough apart to be peers. A
        // bucket that stays too dense is then grown without being made
        // again (a burst of writes fills one bucket with thousands).
        bool span_known = false;
        bool spread = false;
        int64_t first_secs = 0, last_secs = 0;
    };
    std::unordered_map<BucketKey, Bucket, BucketKeyHash> buckets;
    // By token: (project, memories holding it).
    StringMap<std::vector<std::pair<uint32_t, uint64_t>>> token_holders;
};

}  // namespace qvz::memory_store
