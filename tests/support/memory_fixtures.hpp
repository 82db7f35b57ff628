#pragma once
// Memories and stores for tests: a record with fixed times, and a store
// opened on a folder without its banner on the test output.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <bit>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/datetime.hpp"
#include "store/memory_store.hpp"
#include "store/memory_types.hpp"
#include "store/persistence/json.hpp"
#include "recall/recall.hpp"
#include "base/sync.hpp"
#include "test_support.hpp"

namespace qvz::test {

inline memory_types::Memory make_memory(std::string id, std::string content = "text",
                                        std::optional<std::string> project = std::nullopt) {
    memory_types::Memory m;
    m.id = std::move(id);
    m.content = std::move(content);
    m.importance = 5;
    m.project = std::move(project);
    m.created_at = m.updated_at = m.last_accessed = *datetime::parse_rfc3339("2024-01-01T00:00:00Z");
    return m;
}

// A recall's ranked ids with their score bits and hit labels on one line:
// two rankings compare as strings, bit for bit.
inline std::string ranked(const memory_store::RecallOutcome& r) {
    if (!r) return "error " + r.error().display();
    std::string line = fmt::format("total={}", r->total);
    for (size_t i = 0; i < r->memories.size(); ++i)
        line += fmt::format(" {}:{:08x}", r->memories[i].id, std::bit_cast<uint32_t>(r->scores[i]));
    for (const auto& [id, label] : r->hit_paths) line += fmt::format(" {}={}", id, label);
    return line;
}

inline std::shared_ptr<memory_store::MemoryStore> open_store_quietly(const std::filesystem::path& dir) {
    auto p = persistence_json::open(dir);
    EXPECT_TRUE(p.has_value());
    if (!p) return nullptr;
    testing::internal::CaptureStderr();
    auto store = memory_store::open(std::move(*p));
    testing::internal::GetCapturedStderr();
    return store;
}

// A store in a fresh folder, for tests that fill it and read it back.
class StoreTest : public testing::Test {
protected:
    void SetUp() override {
        store_ = open_store_quietly(tmp_.path());
        ASSERT_TRUE(store_);
    }
    void add(const memory_types::Memory& m) { ASSERT_TRUE(memory_store::save_memory(*store_, m)); }
    static memory_store::RecallFilter limit(uint64_t n) {
        memory_store::RecallFilter f;
        f.limit = n;
        return f;
    }
    // Read side effects waiting to be written back.
    size_t queued() {
        auto g = sync::mutex_lock_or_recover(store_->pending_side_effects.lock);
        return store_->pending_side_effects.value.size();
    }

    TempDir tmp_;
    std::shared_ptr<memory_store::MemoryStore> store_;
};

}  // namespace qvz::test
