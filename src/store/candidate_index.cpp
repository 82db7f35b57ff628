#include "store/candidate_index.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "base/env.hpp"
#include "base/parallel.hpp"
#include "store/memory_store_cache.hpp"
#include "base/text.hpp"

namespace qvz::memory_store {

namespace {

bool is_ascii_alnum(char32_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_alphabetic(char32_t c) {
    if (c < 0x80) return is_ascii_letter(c);
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0;
}

using text::is_alphanumeric;

bool is_cjk_unified(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

std::string utf8_of(std::u32string_view chars) {
    std::string out;
    out.reserve(chars.size() * 3);
    for (char32_t c : chars) text::append_utf8(out, c);
    return out;
}

std::string pair_text(char32_t a, char32_t b) {
    std::string out;
    text::append_utf8(out, a);
    text::append_utf8(out, b);
    return out;
}

float cjk_ratio_of(std::u32string_view chars) {
    size_t n = 0;
    size_t c = 0;
    for (char32_t ch : chars) {
        if (!text::is_whitespace(ch)) ++n;
        if (is_cjk_ideograph(ch)) ++c;
    }
    if (n == 0) return 0.0f;
    return static_cast<float>(c) / static_cast<float>(n);
}

void sort_unique(KeySet& keys) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

// Walks the terms of a lower-cased text given as characters and tells
// `sink` about them. Mostly-CJK texts: whitespace is dropped, runs of
// ASCII letters, digits, '_' and '-' are words, other letters form runs
// whose neighbouring pairs are terms (a run of one is its own term), and a
// text of one character is that character. Other texts: whitespace
// separated words trimmed of non-alphanumeric characters at both ends.
template <class Sink>
void walk_terms(std::u32string_view chars, Sink& sink) {
    if (cjk_ratio_of(chars) >= 0.3f) {
        size_t kept = 0;
        char32_t only = 0;
        for (char32_t c : chars) {
            if (text::is_whitespace(c)) continue;
            only = c;
            if (++kept > 1) break;
        }
        if (kept == 0) return;
        if (kept == 1) {
            sink.single(only);
            return;
        }
        for (char32_t c : chars) {
            if (text::is_whitespace(c)) continue;
            if (is_ascii_alnum(c) || c == '_' || c == '-') {
                sink.end_run();
                sink.word_char(c);
            } else if (c >= 0xAA && is_alphabetic(c)) {
                sink.end_word();
                sink.run_char(c);
            } else {
                sink.end_word();
                sink.end_run();
            }
        }
        sink.end_word();
        sink.end_run();
        return;
    }
    size_t i = 0;
    while (i < chars.size()) {
        while (i < chars.size() && text::is_whitespace(chars[i])) ++i;
        size_t j = i;
        while (j < chars.size() && !text::is_whitespace(chars[j])) ++j;
        size_t b = i;
        size_t e = j;
        while (b < e && !is_alphanumeric(chars[b])) ++b;
        while (e > b && !is_alphanumeric(chars[e - 1])) --e;
        if (e > b) sink.plain_word(chars.substr(b, e - b));
        i = j;
    }
}

// Terms of a lower-cased text given as characters.
std::vector<std::string> terms_of_lowered(std::u32string_view chars) {
    struct Collect {
        std::vector<std::string> terms;
        std::string word;
        std::u32string run;
        void single(char32_t c) { terms.push_back(utf8_of(std::u32string_view(&c, 1))); }
        void word_char(char32_t c) { word.push_back(static_cast<char>(c)); }
        void end_word() {
            if (!word.empty()) terms.push_back(std::exchange(word, {}));
        }
        void run_char(char32_t c) { run.push_back(c); }
        void end_run() {
            if (run.size() == 1) {
                terms.push_back(utf8_of(run));
            } else if (run.size() >= 2) {
                for (size_t i = 0; i + 1 < run.size(); ++i) terms.push_back(pair_text(run[i], run[i + 1]));
            }
            run.clear();
        }
        void plain_word(std::u32string_view w) { terms.push_back(utf8_of(w)); }
    } sink;
    walk_terms(chars, sink);
    return std::move(sink.terms);
}

// The number of terms `terms_of_lowered` gives, without making them.
size_t count_terms_of_lowered(std::u32string_view chars) {
    struct Count {
        size_t count = 0;
        size_t word = 0;
        size_t run = 0;
        void single(char32_t) { ++count; }
        void word_char(char32_t) { ++word; }
        void end_word() {
            if (word != 0) ++count;
            word = 0;
        }
        void run_char(char32_t) { ++run; }
        void end_run() {
            if (run >= 1) count += run == 1 ? 1 : run - 1;
            run = 0;
        }
        void plain_word(std::u32string_view) { ++count; }
    } sink;
    walk_terms(chars, sink);
    return sink.count;
}

KeySet bigrams_of(std::u32string_view chars) {
    KeySet keys;
    if (chars.size() < 2) return keys;
    keys.reserve(chars.size() - 1);
    for (size_t i = 0; i + 1 < chars.size(); ++i) keys.push_back(pair_text(chars[i], chars[i + 1]));
    sort_unique(keys);
    return keys;
}

}  // namespace

bool is_cjk_ideograph(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF);
}

bool contains_cjk_unified(std::string_view s) {
    // U+4E00..U+9FFF are the three-byte forms with lead bytes E4..E9.
    for (size_t i = 0; i + 2 < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b >= 0xE4 && b <= 0xE9) {
            const auto b1 = static_cast<unsigned char>(s[i + 1]);
            const auto b2 = static_cast<unsigned char>(s[i + 2]);
            if ((b1 & 0xC0) == 0x80 && (b2 & 0xC0) == 0x80) {
                const char32_t c = (char32_t(b & 0x0F) << 12) | (char32_t(b1 & 0x3F) << 6) | char32_t(b2 & 0x3F);
                if (is_cjk_unified(c)) return true;
            }
        }
    }
    return false;
}

float cjk_ratio(std::string_view s) { return cjk_ratio_of(text::decode_utf8(s)); }

std::vector<std::string> tokenize_terms(std::string_view s) {
    const std::u32string chars = text::decode_utf8(text::to_lower(s));
    return terms_of_lowered(chars);
}

size_t count_terms(std::string_view s) {
    const std::u32string chars = text::decode_utf8(text::to_lower(s));
    return count_terms_of_lowered(chars);
}

KeySet term_set(std::vector<std::string> terms) {
    sort_unique(terms);
    return terms;
}

KeySet derive_index_keys(std::string_view s) {
    const std::u32string chars = text::decode_utf8(text::to_lower(s));
    if (env::is_present("QVZ_DOMAIN_CANDIDATE_INDEX_OFF")) {
        if (std::none_of(chars.begin(), chars.end(), is_cjk_ideograph)) return {};
        return bigrams_of(chars);
    }
    KeySet keys = term_set(terms_of_lowered(chars));
    KeySet segments;
    for (const std::string& key : keys) {
        bool shaped = true;
        bool digit = false;
        bool letter = false;
        for (char c : key) {
            const auto u = static_cast<unsigned char>(c);
            if (is_ascii_digit(u))
                digit = true;
            else if (is_ascii_letter(u))
                letter = true;
            else if (c != '-' && c != '_') {
                shaped = false;
                break;
            }
        }
        if (!shaped || !digit || !letter) continue;
        size_t start = 0;
        for (size_t i = 1; i <= key.size(); ++i) {
            if (i == key.size() ||
                is_ascii_digit(static_cast<unsigned char>(key[i])) !=
                    is_ascii_digit(static_cast<unsigned char>(key[start]))) {
                segments.push_back(key.substr(start, i - start));
                start = i;
            }
        }
    }
    keys.insert(keys.end(), std::make_move_iterator(segments.begin()), std::make_move_iterator(segments.end()));
    if (cjk_ratio_of(chars) < 0.3f) {
        for (size_t i = 0; i + 1 < chars.size(); ++i)
            if (is_cjk_ideograph(chars[i]) && is_cjk_ideograph(chars[i + 1]))
                keys.push_back(pair_text(chars[i], chars[i + 1]));
    }
    sort_unique(keys);
    return keys;
}

KeySet char_bigram_set(std::string_view s) { return bigrams_of(text::decode_utf8(text::to_lower(s))); }

// --- CandidateIndex ----------------------------------------------------------

uint32_t CandidateIndex::intern(std::string_view id) {
    if (auto it = slot_of_.find(id); it != slot_of_.end()) return it->second;
    uint32_t slot;
    if (!free_.empty()) {
        slot = free_.back();
        free_.pop_back();
        ids_[slot] = std::string(id);
        refs_[slot] = 0;
    } else {
        slot = static_cast<uint32_t>(ids_.size());
        ids_.emplace_back(id);
        refs_.push_back(0);
    }
    slot_of_.emplace(std::string(id), slot);
    if (slot >= hint_capacity_) {
        const size_t capacity = std::max<size_t>(64, hint_capacity_ * 2);
        auto grown = std::make_unique<std::atomic<uint32_t>[]>(capacity);
        for (size_t i = 0; i < capacity; ++i)
            grown[i].store(i < hint_capacity_ ? hints_[i].load(std::memory_order_relaxed) : kNoHint,
                           std::memory_order_relaxed);
        hints_ = std::move(grown);
        hint_capacity_ = capacity;
    }
    hints_[slot].store(kNoHint, std::memory_order_relaxed);
    return slot;
}

void CandidateIndex::set_hint(uint32_t slot, size_t position) const {
    if (slot < hint_capacity_ && position < kNoHint)
        hints_[slot].store(static_cast<uint32_t>(position), std::memory_order_relaxed);
}

void CandidateIndex::resolve_positions(std::span<const std::string* const> keys, const MemoryList& memories,
                                       std::vector<size_t>& positions, std::vector<Miss>& misses) const {
    std::vector<bool> seen(ids_.size(), false);
    for (const std::string* key : keys) {
        auto it = postings_.find(std::string_view(*key));
        if (it == postings_.end()) continue;
        for (uint32_t slot : it->second) {
            if (seen[slot]) continue;
            seen[slot] = true;
            const uint32_t hint = hints_[slot].load(std::memory_order_relaxed);
            if (hint < memories.size() && memories[hint]->id == ids_[slot])
                positions.push_back(hint);
            else
                misses.emplace_back(slot, ids_[slot]);
        }
    }
}

void CandidateIndex::learn_positions(std::span<const Miss> misses, std::span<const size_t> positions) const {
    for (size_t i = 0; i < misses.size() && i < positions.size(); ++i) {
        const uint32_t slot = misses[i].first;
        if (slot < ids_.size() && ids_[slot] == misses[i].second) set_hint(slot, positions[i]);
    }
}

void CandidateIndex::release(uint32_t slot, size_t n) {
    refs_[slot] -= static_cast<uint32_t>(std::min<size_t>(n, refs_[slot]));
    if (refs_[slot] != 0) return;
    slot_of_.erase(ids_[slot]);
    ids_[slot].clear();
    free_.push_back(slot);
}

void CandidateIndex::append_sorted(std::vector<uint32_t>& list, uint32_t slot) {
    // Kept sorted by slot so that a removal is a binary search and one block
    // move rather than a scan of lists that may span most of the store. New
    // ids get the highest slots, so this is nearly always an append.
    if (list.empty() || list.back() <= slot)
        list.push_back(slot);
    else
        list.insert(std::upper_bound(list.begin(), list.end(), slot), slot);
}

void CandidateIndex::add(std::string_view id, std::span<const std::string> keys) {
    if (keys.empty()) return;
    const uint32_t slot = intern(id);
    for (const std::string& key : keys) {
        auto it = postings_.find(std::string_view(key));
        if (it == postings_.end()) it = postings_.emplace(key, std::vector<uint32_t>{}).first;
        append_sorted(it->second, slot);
        ++refs_[slot];
    }
}

void CandidateIndex::remove(std::string_view id, std::span<const std::string> keys) {
    auto found = slot_of_.find(id);
    if (found == slot_of_.end()) return;
    const uint32_t slot = found->second;
    size_t removed = 0;
    for (const std::string& key : keys) {
        auto it = postings_.find(std::string_view(key));
        if (it == postings_.end()) continue;
        auto& list = it->second;
        const auto [first, last] = std::equal_range(list.begin(), list.end(), slot);
        removed += static_cast<size_t>(last - first);
        list.erase(first, last);
        if (list.empty()) postings_.erase(it);
    }
    if (removed > 0) release(slot, removed);
}

void CandidateIndex::replace(std::string_view old_id, std::span<const std::string> old_keys,
                             std::string_view new_id, std::span<const std::string> new_keys) {
    auto found = slot_of_.find(old_id);
    if (old_id != new_id || found == slot_of_.end()) {
        remove(old_id, old_keys);
        add(new_id, new_keys);
        return;
    }
    const uint32_t slot = found->second;
    // Both key lists are sorted and free of repeats (`KeySet`).
    size_t removed = 0;
    size_t added = 0;
    size_t i = 0;
    size_t j = 0;
    while (i < old_keys.size() || j < new_keys.size()) {
        const bool take_old = j == new_keys.size() || (i < old_keys.size() && old_keys[i] < new_keys[j]);
        const bool take_new = i == old_keys.size() || (j < new_keys.size() && new_keys[j] < old_keys[i]);
        if (take_old) {
            // Only in the old text: every posting goes.
            if (auto it = postings_.find(std::string_view(old_keys[i])); it != postings_.end()) {
                auto& list = it->second;
                const auto [first, last] = std::equal_range(list.begin(), list.end(), slot);
                removed += static_cast<size_t>(last - first);
                list.erase(first, last);
                if (list.empty()) postings_.erase(it);
            }
            ++i;
        } else if (take_new) {
            auto it = postings_.find(std::string_view(new_keys[j]));
            if (it == postings_.end()) it = postings_.emplace(new_keys[j], std::vector<uint32_t>{}).first;
            auto& list = it->second;
            list.insert(std::upper_bound(list.begin(), list.end(), slot), slot);
            ++added;
            ++j;
        } else {
            // In both: exactly one posting remains, as after remove + add.
            auto it = postings_.find(std::string_view(new_keys[j]));
            if (it == postings_.end()) it = postings_.emplace(new_keys[j], std::vector<uint32_t>{}).first;
            auto& list = it->second;
            auto [first, last] = std::equal_range(list.begin(), list.end(), slot);
            if (first == last) {
                list.insert(first, slot);
                ++added;
            } else if (last - first > 1) {
                removed += static_cast<size_t>(last - first - 1);
                list.erase(first + 1, last);
            }
            ++i;
            ++j;
        }
    }
    refs_[slot] += static_cast<uint32_t>(added);
    if (removed > 0) release(slot, removed);
}

void CandidateIndex::clear() {
    hints_.reset();
    hint_capacity_ = 0;
    postings_.clear();
    slot_of_.clear();
    ids_.clear();
    refs_.clear();
    free_.clear();
}

size_t CandidateIndex::posting_count(std::string_view key) const {
    auto it = postings_.find(key);
    return it == postings_.end() ? 0 : it->second.size();
}

void CandidateIndex::for_each_id(std::string_view key, const std::function<void(std::string_view)>& f) const {
    auto it = postings_.find(key);
    if (it == postings_.end()) return;
    for (uint32_t slot : it->second) f(ids_[slot]);
}

std::vector<std::string> CandidateIndex::ids_of(std::string_view key) const {
    std::vector<std::string> out;
    for_each_id(key, [&](std::string_view id) { out.emplace_back(id); });
    return out;
}

// --- Upkeep by the store's writers -----------------------------------------

void candidate_index_add(MemoryStoreCache& cache, const Memory& m) {
    if (cache.candidate_index_invalid.load(std::memory_order_relaxed)) return;
    // Derived before the lock so that writers hold it only for the edit.
    const KeySet keys = derive_index_keys(m.content);
    auto guard = sync::rwlock_write_or_recover(cache.candidate_index_lock);
    cache.candidate_index.add(m.id, keys);
}

void candidate_index_remove(MemoryStoreCache& cache, const Memory& m) {
    if (cache.candidate_index_invalid.load(std::memory_order_relaxed)) return;
    const KeySet keys = derive_index_keys(m.content);
    {
        auto guard = sync::rwlock_write_or_recover(cache.candidate_index_lock);
        cache.candidate_index.remove(m.id, keys);
    }
}

void candidate_index_replace(MemoryStoreCache& cache, const Memory& old_memory, const Memory& new_memory) {
    if (cache.candidate_index_invalid.load(std::memory_order_relaxed)) return;
    const KeySet old_keys = derive_index_keys(old_memory.content);
    const KeySet new_keys = derive_index_keys(new_memory.content);
    auto guard = sync::rwlock_write_or_recover(cache.candidate_index_lock);
    cache.candidate_index.replace(old_memory.id, old_keys, new_memory.id, new_keys);
}

void candidate_index_add_all(CandidateIndex& index, std::span<const std::shared_ptr<const Memory>> shared,
                             std::span<const Memory> plain) {
    // Deriving the keys is most of the work and each text's are its own:
    // a block of texts at a time is derived on several threads (the block
    // bounds the keys held at once).
    constexpr size_t kBlock = 16384;
    // The snapshot's records go into an empty index, and filling the posting
    // lists is otherwise one thread's work over tens of millions of keys: the
    // ids are interned in order here, and each key's list is filled by the
    // one thread that owns the key's share of the hash range, in the same
    // order as one thread would fill it. Shares are joined at the end
    // without copying a list.
    using Postings = decltype(index.postings_);
    const bool sharded = index.postings_.empty() && index.ids_.empty();
    constexpr size_t kShards = 8;
    std::vector<Postings> shards(sharded ? kShards : 0);
    std::vector<uint32_t> slots;
    std::vector<KeySet> keys;
    // Per range of the derivation, per share: (text in the block, key) in
    // text order. The ranges are consecutive, so a share's pairs taken range
    // by range come in text order.
    using Pairs = std::vector<std::pair<uint32_t, const std::string*>>;
    std::vector<std::array<Pairs, kShards>> shared_out;
    auto derive_block = [&](size_t count, auto&& text_at) {
        keys.assign(count, {});
        shared_out.clear();
        std::mutex ranges_lock;
        std::vector<std::pair<size_t, std::array<Pairs, kShards>>> ranges;
        parallel::for_ranges(count, 1024, 8, [&](size_t begin, size_t end) {
            std::array<Pairs, kShards> out;
            for (size_t i = begin; i < end; ++i) {
                if (const std::string* t = text_at(i)) keys[i] = derive_index_keys(*t);
                if (!sharded) continue;
                for (const std::string& key : keys[i])
                    out[std::hash<std::string_view>{}(key) % kShards].emplace_back(static_cast<uint32_t>(i), &key);
            }
            if (!sharded) return;
            std::lock_guard guard(ranges_lock);
            ranges.emplace_back(begin, std::move(out));
        });
        std::sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& r : ranges) shared_out.push_back(std::move(r.second));
    };
    // The list's order is the snapshot's, so each position is known here.
    for (size_t start = 0; start < shared.size(); start += kBlock) {
        const size_t count = std::min(kBlock, shared.size() - start);
        derive_block(count, [&](size_t i) { return shared[start + i] ? &shared[start + i]->content : nullptr; });
        if (!sharded) {
            for (size_t i = 0; i < count; ++i) {
                const auto& m = shared[start + i];
                if (!m) continue;
                index.add(m->id, keys[i]);
                if (auto it = index.slot_of_.find(std::string_view(m->id)); it != index.slot_of_.end())
                    index.set_hint(it->second, start + i);
            }
            continue;
        }
        slots.assign(count, CandidateIndex::kNoHint);
        for (size_t i = 0; i < count; ++i) {
            const auto& m = shared[start + i];
            if (!m || keys[i].empty()) continue;
            slots[i] = index.intern(m->id);
            index.refs_[slots[i]] += static_cast<uint32_t>(keys[i].size());
            index.set_hint(slots[i], start + i);
        }
        parallel::for_ranges(kShards, 1, kShards, [&](size_t first, size_t last) {
            for (size_t shard = first; shard < last; ++shard) {
                Postings& own = shards[shard];
                for (const auto& range : shared_out)
                    for (const auto& [i, key] : range[shard]) {
                        const uint32_t slot = slots[i];
                        if (slot == CandidateIndex::kNoHint) continue;
                        auto it = own.find(std::string_view(*key));
                        if (it == own.end()) it = own.emplace(*key, std::vector<uint32_t>{}).first;
                        CandidateIndex::append_sorted(it->second, slot);
                    }
            }
        });
    }
    if (sharded) {
        // Grown by doubling, the lists would keep up to twice their postings
        // for as long as the index lives.
        parallel::for_ranges(kShards, 1, kShards, [&](size_t first, size_t last) {
            for (size_t shard = first; shard < last; ++shard)
                for (auto& entry : shards[shard]) entry.second.shrink_to_fit();
        });
        size_t total = 0;
        for (const Postings& own : shards) total += own.size();
        index.postings_.reserve(total);
        for (Postings& own : shards) index.postings_.merge(own);
    }
    for (size_t start = 0; start < plain.size(); start += kBlock) {
        const size_t count = std::min(kBlock, plain.size() - start);
        derive_block(count, [&](size_t i) { return &plain[start + i].content; });
        for (size_t i = 0; i < count; ++i) index.add(plain[start + i].id, keys[i]);
    }
}

}  // namespace qvz::memory_store
