/*
 * Limits concurrent searches with one atomic count: taking a slot raises it, and releasing lowers
 * it once, since the slot then forgets its owner.
 */
#include "enrich/search_task.hpp"

#include <algorithm>
#include <thread>

namespace qvz::search_task {

SearchSlot& SearchSlot::operator=(SearchSlot&& o) noexcept {
    if (this != &o) {
        release();
        owner_ = std::move(o.owner_);
    }
    return *this;
}

void SearchSlot::release() {
    if (owner_) owner_->used_.fetch_sub(1);
    owner_.reset();
}

std::optional<SearchSlot> SearchSlots::try_acquire() {
    size_t n = used_.load();
    do {
        // A failed exchange reloads n, so the limit is tested again before each attempt.
        if (n >= capacity_) return std::nullopt;
    } while (!used_.compare_exchange_weak(n, n + 1));
    return SearchSlot(shared_from_this());
}

size_t default_search_capacity() {
    const size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
    return std::max<size_t>(16, 2 * cores);
}

}  // namespace qvz::search_task
