#include "store/persistence/id_positions.hpp"

#include <algorithm>
#include <functional>
#include <string_view>

namespace qvz::persistence_json {

namespace {
size_t id_hash(std::string_view id) { return std::hash<std::string_view>{}(id); }
}  // namespace

void IdPositions::size_for(size_t records) {
    size_t capacity = 16;
    while (capacity < records * 2) capacity *= 2;
    slots_.assign(capacity, 0);
    count_ = 0;
}

void IdPositions::place(const MemoryList& list, uint32_t pos) {
    const std::string_view id = list[pos]->id;
    const size_t mask = slots_.size() - 1;
    for (size_t at = id_hash(id) & mask;; at = (at + 1) & mask) {
        if (slots_[at] == 0) {
            slots_[at] = pos + 1;
            ++count_;
            return;
        }
        const size_t held = slots_[at] - 1;
        if (held < list.size() && list[held]->id == id) {
            slots_[at] = pos + 1;
            return;
        }
    }
}

void IdPositions::rebuild(const MemoryList& list) {
    size_for(list.size());
    for (size_t i = 0; i < list.size(); ++i) place(list, static_cast<uint32_t>(i));
}

void IdPositions::rebuild_keeping_first(const MemoryList& list) {
    size_for(list.size());
    for (size_t i = list.size(); i-- > 0;) place(list, static_cast<uint32_t>(i));
}

void IdPositions::add(const MemoryList& list, size_t pos) {
    if ((count_ + 1) * 2 > slots_.size()) {
        // Grown by placing the held positions again; their ids are in the
        // list, which only gained `pos` since.
        std::vector<uint32_t> held;
        held.reserve(count_);
        for (uint32_t v : slots_)
            if (v != 0) held.push_back(v - 1);
        std::sort(held.begin(), held.end());
        size_t capacity = std::max<size_t>(16, slots_.size() * 2);
        while (capacity < (count_ + 1) * 2) capacity *= 2;
        slots_.assign(capacity, 0);
        count_ = 0;
        for (uint32_t p : held) place(list, p);
    }
    place(list, static_cast<uint32_t>(pos));
}

void IdPositions::remove(const MemoryList& after, std::span<const size_t> removed) {
    if (slots_.empty() || removed.empty()) return;
    // Held by a removed record until its slot is emptied below; no position
    // of a list reaches it, so neither a look-up nor `place` takes it for one.
    constexpr uint32_t kGone = UINT32_MAX;
    std::vector<size_t> gone;
    for (size_t s = 0; s < slots_.size(); ++s) {
        if (slots_[s] == 0) continue;
        const uint32_t pos = slots_[s] - 1;
        // A forget takes one record or a few: counted in a line, they cost
        // less than a search per slot.
        size_t below = 0;
        if (removed.size() <= 8)
            while (below < removed.size() && removed[below] < pos) ++below;
        else
            below = static_cast<size_t>(std::lower_bound(removed.begin(), removed.end(), size_t{pos}) - removed.begin());
        if (below < removed.size() && removed[below] == pos) {
            slots_[s] = kGone;
            gone.push_back(s);
            continue;
        }
        slots_[s] = pos - static_cast<uint32_t>(below) + 1;
    }
    // An emptied slot may sit inside the probe run of a later entry: the
    // rest of its run is placed again, as a removal from open addressing
    // must.
    const size_t mask = slots_.size() - 1;
    for (const size_t s : gone) {
        if (slots_[s] != kGone) continue;  // emptied with an earlier run
        slots_[s] = 0;
        --count_;
        for (size_t at = (s + 1) & mask; slots_[at] != 0; at = (at + 1) & mask) {
            const uint32_t held = slots_[at];
            slots_[at] = 0;
            --count_;
            if (held != kGone && held - 1 < after.size()) place(after, held - 1);
        }
    }
}

std::optional<size_t> IdPositions::find(const MemoryList& list, std::string_view id) const {
    if (slots_.empty()) return std::nullopt;
    const size_t mask = slots_.size() - 1;
    for (size_t at = id_hash(id) & mask; slots_[at] != 0; at = (at + 1) & mask) {
        const size_t held = slots_[at] - 1;
        if (held < list.size() && list[held]->id == id) return held;
    }
    return std::nullopt;
}

void IdPositions::clear() {
    slots_.clear();
    slots_.shrink_to_fit();
    count_ = 0;
}

}  // namespace qvz::persistence_json
