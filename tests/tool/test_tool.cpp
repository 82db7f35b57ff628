// A helper program the tests start as separate processes, so that the
// cross-process locks and files are exercised by real processes.
//
//   qvz_test_tool append <data_dir> <id_prefix> <count>
//       saves <count> memories one write at a time
//   qvz_test_tool archive <data_dir> <id_prefix> <count>
//       saves <count> memories, then archives them one at a time
//   qvz_test_tool hold-lock <data_dir> <millis>
//       takes the memory files' write lock, prints "held", holds it, releases
//   qvz_test_tool hold-lock-until <data_dir> <file>
//       as hold-lock, but holds the lock until <file> exists
//   qvz_test_tool take-lock <data_dir> <name> <start_file>
//       once <start_file> exists, takes the memory files' write lock,
//       appends <name> and a line break to <data_dir>/order while it holds
//       it, releases; it leaves a free lock to earlier waiters for as long
//       as its own wait lasts
//   qvz_test_tool cycle-lock <data_dir> <millis> <hold_millis>
//       takes the memory files' write lock, holds it for <hold_millis> and
//       takes it again at once after letting go, until <data_dir>/stop exists or <millis>
//       pass; prints "cycling" after the first take
//   qvz_test_tool churn <data_dir> <id_prefix> <millis> store|files
//       for <millis>: saves new memories, updates, corrects and
//       batch-updates its own, and reads, either through a store of its own
//       (with keyword recalls) or through the memory files alone (faster, so
//       the journal reaches its cap sooner); prints "ack <id>" for every
//       save that succeeded. Exits 1 at the first failed operation.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/datetime.hpp"
#include "recall/fast_recall.hpp"
#include "store/memory_store.hpp"
#include "store/persistence/json.hpp"
#include "store/persistence/archive.hpp"

using namespace qvz;

namespace {

memory_types::Memory make_memory(std::string id, size_t padding) {
    memory_types::Memory m;
    m.id = std::move(id);
    // Large records make the journal reach its cap (and be compacted) often.
    m.content = "memory " + m.id;
    if (padding > 0) m.content += " " + std::string(padding, 'x');
    m.importance = 5;
    m.created_at = m.updated_at = m.last_accessed = datetime::now_utc();
    return m;
}

int fail(const char* what, const persistence_json::StoreError& e) {
    std::fprintf(stderr, "%s failed: %s\n", what, e.display().c_str());
    return 1;
}

int churn(const std::string& dir, const std::string& prefix, int millis, bool through_store) {
    auto p = persistence_json::open(dir);
    if (!p) return fail("open", p.error());
    auto store = memory_store::open(std::move(*p));
    persistence_json::JsonPersistence& files = *store->persistence;
    persistence_json::PlainStoreOps plain(files);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
    std::vector<std::string> mine;
    // A floor on the saves as well as the time: on a busy machine the time
    // alone may pass before the journal has reached its cap even once.
    constexpr int kMinSaves = 80;
    for (int i = 0; i < kMinSaves || std::chrono::steady_clock::now() < deadline; ++i) {
        std::string id = prefix + "-" + std::to_string(i);
        memory_types::Memory m = make_memory(id, 16000);
        auto saved = through_store ? memory_store::save_memory(*store, m) : persistence_json::save_memories(files, {m});
        if (!saved) return fail("save", saved.error());
        std::printf("ack %s\n", id.c_str());
        std::fflush(stdout);
        mine.push_back(std::move(id));
        const std::string& target = mine[static_cast<size_t>(i) / 3];

        if (through_store) {
            // The read paths of a server: a snapshot refresh and a recall.
            if (auto snap = memory_store::load_cached(store->cache, files); !snap) return fail("read", snap.error());
            memory_store::RecallFilter filter;
            filter.limit = 5;
            filter.read_only = true;
            if (auto hits = memory_store::recall_fast_path(*store, "memory " + target, filter); !hits)
                return fail("recall", hits.error());
        } else if (auto list = persistence_json::refresh_cache_from_disk(files); !list) {
            return fail("read", list.error());
        }

        if (i % 3 == 2) {
            auto before = through_store
                              ? memory_store::update_memory(*store, target, "memory " + target + " updated", std::nullopt)
                              : memory_types::correct_memory(plain, target, "memory " + target + " corrected", std::nullopt);
            if (!before) return fail("update", before.error());
        }
        if (i % 7 == 6) {
            std::vector<memory_types::Memory> batch;
            for (size_t k = 0; k < 3; ++k) batch.push_back(make_memory(mine[(static_cast<size_t>(i) + k) % mine.size()], 2000));
            if (auto r = persistence_json::update_memories(*store->persistence, batch); !r)
                return fail("batch update", r.error());
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    const std::string cmd = argv[1];
    if (cmd == "append" && argc == 5) {
        persistence_json::JsonPersistence p(argv[2]);
        const std::string prefix = argv[3];
        const int count = std::atoi(argv[4]);
        for (int i = 0; i < count; ++i) {
            if (auto r = persistence_json::save_memories(p, {make_memory(prefix + "-" + std::to_string(i), 0)}); !r)
                return fail("save", r.error());
        }
        return 0;
    }
    if (cmd == "archive" && argc == 5) {
        persistence_json::JsonPersistence p(argv[2]);
        persistence_json::PlainStoreOps store(p);
        const std::string prefix = argv[3];
        const int count = std::atoi(argv[4]);
        std::vector<memory_types::Memory> list;
        for (int i = 0; i < count; ++i) list.push_back(make_memory(prefix + "-" + std::to_string(i), 0));
        if (auto r = persistence_json::save_memories(p, list); !r) return fail("save", r.error());
        for (const memory_types::Memory& m : list) {
            auto moved = persistence_json::archive_memories(store, {m}, "archive");
            if (!moved) return fail("archive", moved.error());
            if (*moved != 1) return fail("archive", persistence_json::StoreError::message("not moved: " + m.id));
        }
        return 0;
    }
    if (cmd == "hold-lock" && argc == 4) {
        auto guard = persistence_json::acquire_write_guard(argv[2]);
        if (!guard) {
            std::fprintf(stderr, "%s\n", guard.error().display().c_str());
            return 1;
        }
        std::printf("held\n");
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[3])));
        return 0;
    }
    if (cmd == "hold-lock-until" && argc == 4) {
        auto guard = persistence_json::acquire_write_guard(argv[2]);
        if (!guard) return fail("lock", guard.error());
        std::printf("held\n");
        std::fflush(stdout);
        while (!std::filesystem::exists(argv[3])) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return 0;
    }
    if (cmd == "take-lock" && argc == 5) {
        const std::filesystem::path dir = argv[2];
        // Started ahead, so that its wait begins without a process start's delay.
        while (!std::filesystem::exists(argv[4])) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // The order must not depend on how soon an earlier waiter gets the processor.
        persistence_json::set_write_lock_give_way_limit(std::chrono::minutes(1));
        auto guard = persistence_json::acquire_write_guard(dir);
        if (!guard) return fail("lock", guard.error());
        std::FILE* order = std::fopen((dir / "order").c_str(), "a");
        if (order == nullptr) return 1;
        std::fprintf(order, "%s\n", argv[3]);
        return std::fclose(order) == 0 ? 0 : 1;
    }
    if (cmd == "cycle-lock" && (argc == 5 || argc == 6)) {
        const auto hold = std::chrono::milliseconds(std::atoi(argv[4]));
        // With a sixth argument the guard file is leased for that long.
        if (argc == 6) persistence_json::set_write_guard_lease(std::chrono::milliseconds(std::atoi(argv[5])));
        const std::filesystem::path dir = argv[2];
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atoi(argv[3]));
        for (bool first = true; std::chrono::steady_clock::now() < until && !std::filesystem::exists(dir / "stop");
             first = false) {
            auto guard = persistence_json::acquire_write_guard(dir);
            if (!guard) return fail("lock", guard.error());
            if (first) {
                std::printf("cycling\n");
                std::fflush(stdout);
            }
            std::this_thread::sleep_for(hold);
        }
        return 0;
    }
    if (cmd == "churn" && argc == 6) return churn(argv[2], argv[3], std::atoi(argv[4]), std::string(argv[5]) == "store");
    return 64;
}
