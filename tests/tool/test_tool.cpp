// A helper program the tests start as separate processes, so that the
// cross-process locks and files are exercised by real processes.
//
//   qvz_test_tool append <data_dir> <id_prefix> <count>
//       saves <count> memories one write at a time
//   qvz_test_tool hold-lock <data_dir> <millis>
//       takes the memory files' write lock, prints "held", holds it, releases
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/datetime.hpp"
#include "store/persistence/json.hpp"

using namespace qvz;

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    const std::string cmd = argv[1];
    if (cmd == "append" && argc == 5) {
        persistence_json::JsonPersistence p(argv[2]);
        const std::string prefix = argv[3];
        const int count = std::atoi(argv[4]);
        for (int i = 0; i < count; ++i) {
            memory_types::Memory m;
            m.id = prefix + "-" + std::to_string(i);
            m.content = "memory " + m.id;
            m.importance = 5;
            m.created_at = m.updated_at = m.last_accessed = datetime::now_utc();
            if (auto r = persistence_json::save_memories(p, {m}); !r) {
                std::fprintf(stderr, "save failed: %s\n", r.error().display().c_str());
                return 1;
            }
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
    return 64;
}
