#pragma once
// The generated store and queries the scale and explore benchmarks share,
// so that their figures compare: realistic notes written straight to
// memories.json, and queries worded like the notes.
#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/datetime.hpp"
#include "engine/luoshu_encoder_ml.hpp"
#include "realistic_notes.hpp"
#include "store/memory_store.hpp"
#include "store/memory_store_cache.hpp"
#include "store/memory_types.hpp"
#include "store/persistence/json.hpp"

namespace scale_store {

inline double ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// The value at fraction `p` of the sorted samples (nearest rank).
inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// Memory `i` of a generated store of `n`.
inline qvz::memory_types::Memory stored_note(qvz::luoshu_encoder_ml::LuoshuEncoderMl& encoder, size_t i, size_t n) {
    qvz::memory_types::Memory m;
    m.id = fmt::format("mem-{:07}", i);
    m.content = qvz::realistic_notes::note(1, i);
    m.project = fmt::format("proj-{}", i % 8);
    m.importance = static_cast<uint8_t>(i * 7 % 10);
    // Oldest first, a few seconds apart, the newest a minute ago.
    m.created_at = m.updated_at = m.last_accessed =
        *qvz::datetime::add_seconds(qvz::datetime::now_utc(), -60 - static_cast<int64_t>((n - i) * 5));
    m.luoshu_vector = encoder.encode(m.content);
    m.bagua_index = static_cast<uint8_t>(i % 8);
    return m;
}

// memories.json of `n` notes, written in slices so that a million never
// sit in memory at once.
inline void write_store(const std::filesystem::path& data, size_t n) {
    auto encoder = qvz::luoshu_encoder_ml::LuoshuEncoderMl::statistical_only();
    const std::filesystem::path tmp = data / "memories.json.part";
    std::ofstream out(tmp, std::ios::binary);
    out << '[';
    constexpr size_t kSlice = 20'000;
    for (size_t start = 0; start < n; start += kSlice) {
        std::vector<qvz::memory_types::Memory> slice;
        for (size_t i = start; i < std::min(n, start + kSlice); ++i) slice.push_back(stored_note(*encoder, i, n));
        std::string text = qvz::persistence_json::memories_to_json_array(slice);
        // Drop the slice's own brackets.
        text = text.substr(1, text.size() - 2);
        if (start > 0 && !text.empty()) out << ',';
        out << text;
    }
    out << ']';
    out.close();
    std::filesystem::rename(tmp, data / "memories.json");
}

// 200 queries worded like the notes: a component with an error, a
// person, a Chinese phrase, a file.
inline std::vector<std::string> queries() {
    std::vector<std::string> q;
    std::mt19937_64 rng(5);
    for (size_t i = 0; i < 200; ++i) {
        switch (i % 4) {
            case 0: q.push_back(fmt::format("{} {}", qvz::realistic_notes::pick(qvz::realistic_notes::kComponents, rng),
                                            qvz::realistic_notes::pick(qvz::realistic_notes::kErrors, rng))); break;
            case 1: q.push_back(std::string(qvz::realistic_notes::pick(qvz::realistic_notes::kErrorsZh, rng))); break;
            case 2: q.push_back(fmt::format("what did {} fix in {}", qvz::realistic_notes::pick(qvz::realistic_notes::kPeople, rng),
                                            qvz::realistic_notes::pick(qvz::realistic_notes::kComponents, rng))); break;
            default: q.push_back(fmt::format("{} {}", qvz::realistic_notes::pick(qvz::realistic_notes::kFiles, rng),
                                             qvz::realistic_notes::pick(qvz::realistic_notes::kComponentsZh, rng)));
        }
    }
    return q;
}

// The non-empty pieces of a list given on the command line or in the
// environment, separated by `sep`.
inline std::vector<std::string> split_list(std::string_view s, char sep = ',') {
    std::vector<std::string> out;
    while (!s.empty()) {
        const size_t at = s.find(sep);
        std::string_view piece = s.substr(0, at);
        if (!piece.empty()) out.emplace_back(piece);
        if (at == std::string_view::npos) break;
        s.remove_prefix(at + 1);
    }
    return out;
}

// The size of the store's data files under `data`, what memory is
// compared against.
inline uint64_t data_bytes(const std::filesystem::path& data) {
    uint64_t total = 0;
    for (const char* name : {"memories.json", "memories.journal.jsonl", "chunks.json", "archive.json"}) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(data / name, ec);
        if (!ec) total += size;
    }
    return total;
}

// Heap the process holds live, after handing back what it can.
inline double live_heap_bytes() {
    ::malloc_trim(0);
    const auto mi = ::mallinfo2();
    return static_cast<double>(mi.uordblks + mi.hblkhd);
}

// Loads an opened store the way start-up does, calling `step` with each
// stage's name ("read", "derive", "index") when it ends and `loaded` with
// the count read; false when the file does not load.
template <class Store, class Loaded, class Step>
bool load_in_stages(Store& store, Loaded&& loaded, Step&& step) {
    namespace ms = qvz::memory_store;
    namespace pj = qvz::persistence_json;
    auto records = pj::refresh_cache_from_disk(*store.persistence);
    if (!records) return false;
    loaded(records->size());
    step("read");
    ms::install_reloaded_cache(store.cache, std::move(*records), pj::disk_signature(*store.persistence));
    step("derive");
    auto snap = ms::current_snapshot(store.cache);
    ms::rebuild_candidate_index_if_invalid(store.cache, *snap);
    step("index");
    return true;
}

}  // namespace scale_store
