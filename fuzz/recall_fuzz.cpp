// The fast recall path (term table, matcher, scores) over a small fixed
// store: any query, with any lexical text as the second part of the input.
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "base/datetime.hpp"
#include "fuzz_input.hpp"
#include "recall/fast_recall.hpp"
#include "store/memory_store.hpp"
#include "store/persistence/json.hpp"

namespace {

namespace ms = qvz::memory_store;

// The static is initialised once, so the first input pays for the setup and every later one
// queries the same store. The process id in the folder name keeps parallel fuzzing processes
// apart, and a folder left by an earlier process with the same id is removed before opening. A
// failed setup aborts at once, since no input caused it.
ms::MemoryStore& fixed_store() {
    static std::shared_ptr<ms::MemoryStore> store = [] {
        const auto dir = std::filesystem::temp_directory_path() / ("qvz-fuzz-recall-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        auto p = qvz::persistence_json::open(dir);
        if (!p) std::abort();
        auto s = ms::open(std::move(*p));
        const char* texts[] = {"用户偏好使用 pnpm 管理依赖", "The borrow checker rejects the mutable alias",
                               "决定：数据库选择 PostgreSQL", "配置文件在 ~/.config/qvz 下",
                               "bug 修复：空查询不再崩溃",   "中文记忆 plain words w12 w34",
                               "I prefer tabs; don't like spaces", "错误 error 修复 fix 架构 规则"};
        int i = 0;
        for (const char* t : texts) {
            qvz::memory_types::Memory m;
            m.id = "m" + std::to_string(i++);
            m.content = t;
            // The counter has already moved on when it is used here: the first memory is m0 with
            // importance 2 and tag1, the eighth is m7 with importance 9 and tag2.
            m.importance = static_cast<uint8_t>(1 + i);
            m.tags = {"tag" + std::to_string(i % 3), "中文"};
            m.created_at = m.updated_at = m.last_accessed = qvz::datetime::now_utc();
            if (!ms::save_memory(*s, m)) std::abort();
        }
        return s;
    }();
    return *store;
}

}  // namespace

extern "C" int QVZ_FUZZ_ENTRY(recall)(const uint8_t* data, size_t size) {
    const auto parts = qvz::fuzz::parts(qvz::fuzz::as_text(data, size));
    ms::RecallFilter filter;
    filter.limit = 5;
    filter.read_only = true;
    filter.no_state_bias = true;
    // The second part is optional, but the first is read below without a check, so the splitter
    // has to yield at least one part even for empty input.
    if (parts.size() > 1) filter.lexical_text = std::string(parts[1]);
    (void)ms::recall_fast_path(fixed_store(), parts[0], filter);
    return 0;
}
