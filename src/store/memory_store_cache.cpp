#include "store/memory_store_cache.hpp"

#include "store/change_watch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <bit>
#include <system_error>
#include <thread>
#include <chrono>
#include <cstdio>

#include "base/env.hpp"
#include "base/parallel.hpp"
#include "base/step_timing.hpp"
#include "base/text.hpp"

namespace qvz::memory_store {

namespace {

using detail::make_exclusive;

void record_signature(MemoryStoreCache& cache, std::optional<uint64_t> signature) {
    auto guard = sync::mutex_lock_or_recover(cache.signature_lock);
    cache.snapshot_signature = signature;
}

template <class T>
void sort_unique(std::vector<T>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

// |A ∩ B| / |A ∪ B| of two sorted, repeat-free ranges.
template <class A, class B>
float sorted_jaccard(const A* a, size_t na, const B* b, size_t nb) {
    uint64_t common = 0;
    size_t i = 0;
    size_t j = 0;
    // Branch-free merge: the comparisons' outcomes are unpredictable, and
    // this loop runs once per candidate on the remember path.
    while (i < na && j < nb) {
        const uint64_t x = TokenSet::widen_pair(a[i]);
        const uint64_t y = TokenSet::widen_pair(b[j]);
        common += static_cast<uint64_t>(x == y);
        i += static_cast<size_t>(!(y < x));
        j += static_cast<size_t>(!(x < y));
    }
    const uint64_t uni = static_cast<uint64_t>(na) + static_cast<uint64_t>(nb) - common;
    if (uni == 0) return 0.0f;
    return static_cast<float>(common) / static_cast<float>(uni);
}

// The quotient exactly as `sorted_jaccard` forms it, for c common of n + m.
float jaccard_of(uint64_t common, uint64_t total) {
    const uint64_t uni = total - common;
    if (uni == 0) return 0.0f;
    return static_cast<float>(common) / static_cast<float>(uni);
}

// Whether the quotient reaches `t`. c / (n + m - c) grows with c, so once
// even every remaining element matching cannot reach `t`, the answer is no;
// the bound is evaluated with the same float formula as the final value.
// The merge starts on the inline heads (exact prefixes of the ranges) and
// moves to the ranges only when the heads did not decide.
template <class A, class B>
bool sorted_jaccard_at_least(const A* pa, size_t na, const uint64_t* a_head, size_t a_head_len, const B* pb,
                             size_t nb, const uint64_t* b_head, size_t b_head_len, float t) {
    const uint64_t total = static_cast<uint64_t>(na) + static_cast<uint64_t>(nb);
    if (!(jaccard_of(std::min(na, nb), total) >= t)) return false;
    uint64_t common = 0;
    size_t i = 0;
    size_t j = 0;
    size_t step = 0;
    auto reachable = [&] { return jaccard_of(common + std::min(na - i, nb - j), total) >= t; };
    while (i < a_head_len && j < b_head_len) {
        const uint64_t x = a_head[i];
        const uint64_t y = b_head[j];
        common += static_cast<uint64_t>(x == y);
        i += static_cast<size_t>(!(y < x));
        j += static_cast<size_t>(!(x < y));
        if ((++step & 3) == 0 && !reachable()) return false;
    }
    if (!reachable()) return false;
    while (i < na && j < nb) {
        const uint64_t x = TokenSet::widen_pair(pa[i]);
        const uint64_t y = TokenSet::widen_pair(pb[j]);
        common += static_cast<uint64_t>(x == y);
        i += static_cast<size_t>(!(y < x));
        j += static_cast<size_t>(!(x < y));
        if ((++step & 7) == 0 && !reachable()) return false;
    }
    return jaccard_of(common, total) >= t;
}

// A kept form holds 16-bit fingerprints of its elements instead of the
// elements (a word hash or a character pair takes 8 or 4 bytes): the top
// bits of a word's hash, which keep the hashes' order, and a mix of a
// pair's value, sorted. Equal elements have equal fingerprints, so a merge
// of two sorted fingerprint lists that matches each entry once counts at
// least the common elements, and the quotient, which grows with the common
// count, is never below the true one: the form can rule a text out, and a
// text it cannot is compared by its lowered text.
uint16_t word_fingerprint(uint64_t hash) { return static_cast<uint16_t>(hash >> 48); }
uint16_t pair_fingerprint(uint64_t pair) { return static_cast<uint16_t>((pair * 0x9E3779B97F4A7C15ull) >> 48); }

// False only when the quotient of `na` and `nb` elements whose sorted
// fingerprints are `fa(i)` and `b` is surely below `t`.
template <class FingerprintA>
bool fingerprints_may_reach(FingerprintA&& fa, size_t na, const uint16_t* b, size_t nb, float t) {
    const uint64_t total = static_cast<uint64_t>(na) + static_cast<uint64_t>(nb);
    if (!(jaccard_of(std::min(na, nb), total) >= t)) return false;
    uint64_t common = 0;
    size_t i = 0;
    size_t j = 0;
    size_t step = 0;
    while (i < na && j < nb) {
        const uint16_t x = fa(i);
        const uint16_t y = b[j];
        common += static_cast<uint64_t>(x == y);
        i += static_cast<size_t>(!(y < x));
        j += static_cast<size_t>(!(x < y));
        if ((++step & 7) == 0 && !(jaccard_of(common + std::min(na - i, nb - j), total) >= t)) return false;
    }
    return jaccard_of(common, total) >= t;
}

// The sorted pair fingerprints of `set`. A remember compares one new set
// with many forms, so each thread keeps those of the set it last met,
// recognised by the bytes of its pairs (a comparison of a few hundred
// bytes per form, where making them costs a sort).
std::span<const uint16_t> pair_fingerprints_of(const TokenSet& set) {
    thread_local std::vector<std::byte> seen;
    thread_local std::vector<uint16_t> prints;
    const size_t n = set.bigram_count();
    const void* raw = set.pair_bytes() == 2   ? static_cast<const void*>(set.bigrams16())
                      : set.pair_bytes() == 4 ? static_cast<const void*>(set.bigrams32())
                                              : static_cast<const void*>(set.bigrams64());
    const size_t bytes = n * set.pair_bytes();
    // The width leads, so that the same bytes read at another width differ.
    if (seen.size() == bytes + 1 && seen[0] == static_cast<std::byte>(set.pair_bytes()) &&
        (bytes == 0 || std::memcmp(seen.data() + 1, raw, bytes) == 0))
        return prints;
    seen.resize(bytes + 1);
    seen[0] = static_cast<std::byte>(set.pair_bytes());
    if (bytes) std::memcpy(seen.data() + 1, raw, bytes);
    prints.resize(n);
    for (size_t i = 0; i < n; ++i) prints[i] = pair_fingerprint(set.bigram(i));
    std::sort(prints.begin(), prints.end());
    return prints;
}

// Calls `f` with the stored pairs of `a` and `b` as typed arrays.
template <class F>
auto with_bigrams_of(const TokenSet& b, const auto* pa, F&& f) {
    if (b.pair_bytes() == 2) return f(pa, b.bigrams16());
    if (b.pair_bytes() == 4) return f(pa, b.bigrams32());
    return f(pa, b.bigrams64());
}

template <class F>
auto with_bigrams(const TokenSet& a, const TokenSet& b, F&& f) {
    if (a.pair_bytes() == 2) return with_bigrams_of(b, a.bigrams16(), f);
    if (a.pair_bytes() == 4) return with_bigrams_of(b, a.bigrams32(), f);
    return with_bigrams_of(b, a.bigrams64(), f);
}

}  // namespace

bool memory_scope_matches(const Memory& m, const std::optional<CallerScope>& scope) {
    using memory_types::PrivacyLevel;
    if (!scope) return true;
    switch (m.privacy_level) {
        case PrivacyLevel::Global:
            return true;
        case PrivacyLevel::User:
            return m.user_id == scope->user_id;
        case PrivacyLevel::Session:
            if (!scope->session_id || !m.session_id || *scope->session_id != *m.session_id) return false;
            return m.user_id == scope->user_id;
    }
    return false;
}

bool memory_change_allowed(const Memory& m, const std::optional<CallerScope>& scope, bool token_mode) {
    if (!token_mode) return memory_scope_matches(m, scope);
    if (!scope || !scope->user_id || !memory_scope_matches(m, scope)) return false;
    return m.privacy_level != memory_types::PrivacyLevel::Global || m.user_id == scope->user_id;
}

MemoryStoreCache::MemoryStoreCache()
    : snapshot(std::make_shared<MemoryList>()),
      snapshot_lowered(std::make_shared<LoweredTable>()) {}

// --- Reading ---------------------------------------------------------------

namespace {

// The generation advances together with the list of changed ids, so that a
// reader of both never sees a generation whose change is not listed.
void note_changed_id(MemoryStoreCache& cache, std::string_view id) {
    auto guard = sync::mutex_lock_or_recover(cache.changed_ids_lock);
    const uint64_t generation = cache.generation.fetch_add(1) + 1;
    cache.changed_ids.emplace_back(generation, std::string(id));
    if (cache.changed_ids.size() > kChangedIdsKept) {
        cache.changed_ids_floor = cache.changed_ids.front().first;
        cache.changed_ids.pop_front();
    }
}

void note_whole_view_change(MemoryStoreCache& cache) {
    auto guard = sync::mutex_lock_or_recover(cache.changed_ids_lock);
    cache.changed_ids_floor = cache.generation.fetch_add(1) + 1;
    cache.changed_ids.clear();
}

}  // namespace

std::optional<std::vector<std::string>> ids_changed_since(const MemoryStoreCache& cache, uint64_t since) {
    auto guard = sync::mutex_lock_or_recover(cache.changed_ids_lock);
    if (since < cache.changed_ids_floor) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& [generation, id] : cache.changed_ids)
        if (generation > since && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
    return out;
}

Snapshot current_snapshot(const MemoryStoreCache& cache) {
    auto guard = sync::rwlock_read_or_recover(cache.snapshot_lock);
    return cache.snapshot;
}

bool cache_is_stale(const MemoryStoreCache& cache, std::optional<uint64_t> current) {
    if (cache.force_reload.load(std::memory_order_relaxed)) return true;
    auto guard = sync::mutex_lock_or_recover(cache.signature_lock);
    if (!current) return false;
    return !cache.snapshot_signature || *cache.snapshot_signature != *current;
}

namespace {

// The pass in force on this thread, if any.
struct ReadPassState {
    const MemoryStoreCache* cache = nullptr;
    bool examined = false;
};
thread_local ReadPassState read_pass;

}  // namespace

ReadPass::ReadPass(const MemoryStoreCache& cache) {
    if (read_pass.cache) return;
    read_pass = {&cache, false};
    owner_ = true;
}

ReadPass::~ReadPass() {
    if (owner_) read_pass = {};
}

namespace {

// The view was current with the files at the examination that recorded
// `seq`, no reload is forced, and the view knows the files it shows.
bool unchanged_since_checked(const MemoryStoreCache& cache, std::optional<uint64_t> seq) {
    if (!seq || cache.files_checked_at.load() != *seq || cache.force_reload.load()) return false;
    auto guard = sync::mutex_lock_or_recover(cache.signature_lock);
    return cache.snapshot_signature.has_value();
}

}  // namespace

bool examine_without_disk(MemoryStoreCache& cache, const JsonPersistence& persistence) {
    if (read_pass.cache != &cache) return false;
    if (read_pass.examined && !cache.force_reload.load()) return true;
    if (!unchanged_since_checked(cache, change_watch::sequence(persistence.data_dir))) return false;
    read_pass.examined = true;
    return true;
}

StoreResult<Snapshot> load_cached(MemoryStoreCache& cache, JsonPersistence& persistence) {
    const auto started = std::chrono::steady_clock::now();
    const bool in_pass = read_pass.cache == &cache;
    bool reloaded = false;
    if (!in_pass || !read_pass.examined || cache.force_reload.load(std::memory_order_relaxed)) {
        // Read before the status calls: a change after them moves it on,
        // and the next examination then looks at the files again.
        const std::optional<uint64_t> seq = change_watch::sequence(persistence.data_dir);
        if (!unchanged_since_checked(cache, seq)) {
            const std::optional<uint64_t> current = persistence_json::disk_signature(persistence);
            if (cache_is_stale(cache, current)) {
                auto fresh = persistence_json::refresh_cache_from_disk(persistence);
                if (!fresh) return std::unexpected(fresh.error());
                install_reloaded_cache(cache, std::move(*fresh), current);
                reloaded = true;
            }
            if (seq) cache.files_checked_at.store(*seq);
        }
        if (in_pass) read_pass.examined = true;
    }
    Snapshot snap = current_snapshot(cache);
    if (env::is_present("QVZ_PROFILE_REMEMBER")) {
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        const std::string line = fmt::format("[QVZ_PROFILING] load_cached_ms={} cache_reload={} memory_count={}\n",
                                             text::fixed(ms, 3), reloaded, snap->size());
        std::fputs(line.c_str(), stderr);
    }
    return snap;
}

std::shared_ptr<const CreationOrder> creation_order_of(const MemoryStoreCache& cache, const Snapshot& snapshot) {
    auto guard = sync::rwlock_read_or_recover(cache.snapshot_lock);
    if (cache.snapshot != snapshot || !cache.snapshot_order ||
        cache.snapshot_order->by_created.size() != snapshot->size())
        return nullptr;
    return cache.snapshot_order;
}

std::optional<size_t> position_of(const MemoryStoreCache& cache, std::string_view id) {
    auto guard = sync::rwlock_read_or_recover(cache.snapshot_lock);
    return cache.id_positions.find(*cache.snapshot, id);
}

// --- Whole-view changes --------------------------------------------------

namespace {

static_assert(sizeof(PositionedLowered) == 64);
static_assert(sizeof(TokenSet) == 80);

// Whether every character of `text` beyond ASCII is one of the caseless
// ranges most texts beyond ASCII here hold, each a well-formed three-byte
// sequence: general punctuation (U+2010..U+205F: dashes, quotes, ellipsis)
// and U+3000..U+9FFF (CJK punctuation, kana, ideographs). No character
// there has a lower-case form, so lowering such a text changes its A-Z only.
bool only_caseless_beyond_ascii(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        if (c < 0xE2 || c > 0xE9 || i + 2 >= text.size()) return false;
        const auto c1 = static_cast<unsigned char>(text[i + 1]);
        const auto c2 = static_cast<unsigned char>(text[i + 2]);
        if ((c1 & 0xC0) != 0x80 || (c2 & 0xC0) != 0x80) return false;
        const uint32_t cp = (uint32_t{c & 0x0Fu} << 12) | (uint32_t{c1 & 0x3Fu} << 6) | (c2 & 0x3Fu);
        if (!((cp >= 0x2010 && cp <= 0x205F) || (cp >= 0x3000 && cp <= 0x9FFF))) return false;
        i += 3;
    }
    return true;
}

// Sets `out` to `content` with A-Z lowered, reusing its room, and says
// whether that is surely `text::to_lower` of it: the text is all ASCII, or
// holds nothing beyond it that has a case (`only_caseless_beyond_ascii`).
// Beyond these it may be so too (bytes that are no character, other
// caseless scripts), which the caller compares.
bool fold_ascii(std::string_view content, std::string& out) {
    out.resize(content.size());
    unsigned char high = 0;
    for (size_t i = 0; i < content.size(); ++i) {
        const auto c = static_cast<unsigned char>(content[i]);
        high |= c;
        out[i] = static_cast<char>(c + (static_cast<unsigned>(c - 'A') < 26u ? 32 : 0));
    }
    return high < 0x80 || only_caseless_beyond_ascii(content);
}

// At least 1, and saturated at the width the tables keep.
uint32_t term_count_of(std::string_view lowered) {
    return static_cast<uint32_t>(std::clamp<uint64_t>(count_lowered_terms(lowered), 1, UINT32_MAX));
}

struct ReloadDerived {
    // Project numbers not yet given.
    std::vector<SimilaritySummary> summaries;
    std::shared_ptr<LoweredTable> lowered;
    std::shared_ptr<FormTable> forms;
};

// The summary of a text given lower-cased (`decoded`, when given, is the
// text decoded already), with its comparison form's elements appended to
// `form` and whether it holds CJK, from one split of the text.
SimilaritySummary summary_and_form(std::string_view lowered, const std::u32string* decoded,
                                   std::vector<uint64_t>& form, bool& has_cjk);
ComparisonForm owned_form(std::span<const uint64_t> elements, bool has_cjk);

// Forms being made together: their fingerprints go into one block that the
// forms share once all are in.
struct FormBlocks {
    struct Placed {
        size_t at = 0;
        uint32_t count = 0;
    };
    std::vector<uint16_t> fingerprints;

    Placed place(std::span<const uint64_t> elements, bool has_cjk) {
        Placed p{fingerprints.size(), static_cast<uint32_t>(elements.size())};
        if (!has_cjk) {
            for (uint64_t v : elements) fingerprints.push_back(word_fingerprint(v));
            return p;
        }
        const size_t from = fingerprints.size();
        for (uint64_t v : elements) fingerprints.push_back(pair_fingerprint(v));
        std::sort(fingerprints.begin() + static_cast<ptrdiff_t>(from), fingerprints.end());
        return p;
    }
    // Points `forms` (one per placed entry, `has_cjk` already set) at their
    // fingerprints in a shared copy of the block, which also owns the forms
    // without any (they must still count as known).
    template <class FormAt>
    void attach(std::span<const Placed> placed, FormAt&& form_at) const {
        auto owner = std::make_shared_for_overwrite<uint16_t[]>(std::max<size_t>(fingerprints.size(), 1));
        std::copy(fingerprints.begin(), fingerprints.end(), owner.get());
        for (size_t k = 0; k < placed.size(); ++k) {
            ComparisonForm& f = form_at(k);
            f.count = placed[k].count;
            f.elements = owner.get() + placed[k].at;
            f.owner = owner;
        }
    }
};

// The token set of a text already lower-cased (below); `decoded`, when
// given, is the text decoded already.
TokenSet token_set_of_lowered(std::string_view lowered, TokenSet::Slab* slab,
                              const std::u32string* decoded = nullptr);

// The similarity summaries and lowered contents of a whole reload, built on
// several threads for large stores: this is most of the time a first read of
// a big store takes, and every entry is independent of the others. Each
// text's token set lives only as long as its summary takes to make: the
// remember path builds the few sets it compares from the lowered texts.
ReloadDerived build_reload_derived(const MemoryList& records) {
    ReloadDerived out;
    out.summaries.reserve(persistence_json::with_headroom(records.size()));
    out.summaries.resize(records.size());
    out.lowered = std::make_shared<LoweredTable>();
    out.lowered->reserve(persistence_json::with_headroom(records.size()));
    out.lowered->resize(records.size());
    std::vector<SimilaritySummary>& summaries = out.summaries;
    LoweredTable& lowered = *out.lowered;
    out.forms = std::make_shared<FormTable>();
    out.forms->reserve(persistence_json::with_headroom(records.size()));
    out.forms->resize(records.size());
    FormTable& forms = *out.forms;
    auto build_range = [&](size_t begin, size_t end) {
        // The lowered texts that differ from their records go into one block
        // per range; the entries point into it once it holds all of them.
        // The comparison forms likewise share one block per range.
        std::string block;
        std::vector<std::pair<size_t, size_t>> placed;  // (position, offset)
        FormBlocks form_blocks;
        std::vector<FormBlocks::Placed> placed_forms(end - begin);
        std::vector<uint64_t> elements;
        // Decoded once for the token set and the term count alike.
        std::u32string chars;
        std::string folded;
        std::string lowered_own;
        for (size_t i = begin; i < end; ++i) {
            const Memory& m = *records[i];
            // A text whose lowering changes no more than its A-Z keeps no
            // copy of it: readers lower it again, byte by byte.
            bool foldable = fold_ascii(m.content, folded);
            if (!foldable) {
                lowered_own = text::to_lower(m.content);
                foldable = lowered_own == folded;
            }
            const std::string_view low = foldable ? std::string_view(folded) : std::string_view(lowered_own);
            chars = text::decode_utf8(low);
            elements.clear();
            summaries[i] = summary_and_form(low, &chars, elements, forms[i].has_cjk);
            placed_forms[i - begin] = form_blocks.place(elements, forms[i].has_cjk);
            PositionedLowered& entry = lowered[i];
            entry.term_count = static_cast<uint32_t>(std::clamp<uint64_t>(count_decoded_terms(chars), 1, UINT32_MAX));
            entry.pairs = byte_pair_mask(low);
            if (foldable) {
                entry.owner = records[i];
                entry.set_text(m.content, low != m.content);
            } else {
                placed.emplace_back(i, block.size());
                block += low;
            }
        }
        form_blocks.attach(placed_forms, [&](size_t k) -> ComparisonForm& { return forms[begin + k]; });
        if (placed.empty()) return;
        block.shrink_to_fit();
        auto owner = std::make_shared<const std::string>(std::move(block));
        for (size_t k = 0; k < placed.size(); ++k) {
            const auto [i, offset] = placed[k];
            const size_t stop = k + 1 < placed.size() ? placed[k + 1].second : owner->size();
            PositionedLowered& entry = lowered[i];
            entry.set_text(std::string_view(*owner).substr(offset, stop - offset));
            entry.owner = owner;
        }
    };
    // Chunks go to whichever thread is free: on a busy machine a fixed share
    // per thread waits for the slowest one.
    constexpr size_t kChunk = 4096;
    parallel::for_chunks(records.size(), kChunk, 8, build_range);
    return out;
}

}  // namespace

namespace {

bool has_ttl(const Memory& m) { return m.ttl_days && *m.ttl_days != 0; }

// Where `pos` with creation time `at` belongs in `order`: after every
// earlier time and after equal times at lower positions.
std::vector<uint32_t>::iterator order_slot(std::vector<uint32_t>& order, const MemoryList& list,
                                           const datetime::DateTime& at, size_t pos) {
    return std::lower_bound(order.begin(), order.end(), pos, [&](uint32_t q, size_t p) {
        const datetime::DateTime& qa = list[q]->created_at;
        return qa < at || (qa == at && q < p);
    });
}

}  // namespace

CreationOrder CreationOrder::of(const MemoryList& list) {
    struct Keyed {
        datetime::DateTime at;
        uint32_t pos;
    };
    std::vector<Keyed> keyed(list.size());
    CreationOrder out;
    for (size_t i = 0; i < list.size(); ++i) {
        keyed[i] = {list[i]->created_at, static_cast<uint32_t>(i)};
        if (has_ttl(*list[i])) out.with_ttl.push_back(static_cast<uint32_t>(i));
    }
    // Stores are mostly written in creation order: a sorted list is only
    // checked.
    auto before = [](const Keyed& a, const Keyed& b) { return a.at < b.at || (a.at == b.at && a.pos < b.pos); };
    if (!std::is_sorted(keyed.begin(), keyed.end(), before)) std::sort(keyed.begin(), keyed.end(), before);
    out.by_created.reserve(persistence_json::with_headroom(keyed.size()));
    out.by_created.resize(keyed.size());
    for (size_t i = 0; i < keyed.size(); ++i) out.by_created[i] = keyed[i].pos;
    return out;
}

void CreationOrder::on_stored(const MemoryList& list, size_t pos, const Memory* old_record) {
    const Memory& now = *list[pos];
    const auto p = static_cast<uint32_t>(pos);
    if (old_record) {
        if (old_record->created_at != now.created_at) {
            // The old time places the entry; the list already holds the new.
            auto it = std::find(by_created.begin(), by_created.end(), p);
            if (it != by_created.end()) by_created.erase(it);
            by_created.insert(order_slot(by_created, list, now.created_at, pos), p);
        }
        auto t = std::lower_bound(with_ttl.begin(), with_ttl.end(), p);
        const bool listed = t != with_ttl.end() && *t == p;
        if (listed && !has_ttl(now)) with_ttl.erase(t);
        if (!listed && has_ttl(now)) with_ttl.insert(t, p);
        return;
    }
    by_created.insert(order_slot(by_created, list, now.created_at, pos), p);
    if (has_ttl(now)) with_ttl.push_back(p);
}

void CreationOrder::on_removed(std::span<const size_t> removed) {
    if (removed.empty()) return;
    auto remap = [&](std::vector<uint32_t>& v) {
        size_t kept = 0;
        for (uint32_t q : v) {
            auto at = std::lower_bound(removed.begin(), removed.end(), size_t{q});
            if (at != removed.end() && *at == q) continue;
            v[kept++] = static_cast<uint32_t>(q - static_cast<size_t>(at - removed.begin()));
        }
        v.resize(kept);
    };
    remap(by_created);
    remap(with_ttl);
}

void install_reloaded_cache(MemoryStoreCache& cache, MemoryList records, std::optional<uint64_t> signature) {
    // Each map is built before its lock is taken, so readers never wait for
    // a rebuild; the swap itself is the only work under the lock.
    // The tables below are built with room to grow, so that the writes after
    // a load append in place instead of moving every entry at once.
    step_timing::StepTimer steps("load");
    records.reserve(persistence_json::with_headroom(records.size()));
    auto list = std::make_shared<MemoryList>(std::move(records));
    // The two whole-list tables take one thread each while the others build
    // the per-entry ones.
    IdPositions positions;
    std::shared_ptr<CreationOrder> order;
    auto tables = [&] {
        positions.rebuild(*list);
        order = std::make_shared<CreationOrder>(CreationOrder::of(*list));
    };
    std::thread beside;
    if (list->size() >= 65536) {
        try {
            beside = std::thread(tables);
        } catch (const std::system_error&) {
        }
    }
    ReloadDerived derived = build_reload_derived(*list);
    steps.step("derive");
    StringMap<uint32_t> numbers;
    {
        auto guard = sync::rwlock_read_or_recover(cache.snapshot_lock);
        numbers = cache.project_numbers;
    }
    std::vector<SimilaritySummary> summaries = std::move(derived.summaries);
    number_projects(*list, summaries, numbers);
    steps.step("summaries");
    if (beside.joinable())
        beside.join();
    else
        tables();
    steps.step("tables");
    {
        auto guard = sync::rwlock_write_or_recover(cache.snapshot_lock);
        cache.snapshot = std::move(list);
        cache.id_positions = std::move(positions);
        cache.snapshot_order = std::move(order);
        cache.snapshot_summaries = std::move(summaries);
        cache.project_numbers = std::move(numbers);
        cache.snapshot_lowered = std::move(derived.lowered);
        cache.snapshot_forms = std::move(derived.forms);
    }
    record_signature(cache, signature);
    cache.force_reload.store(false, std::memory_order_relaxed);
    note_whole_view_change(cache);
    if (env::get("QVZ_CACHE_INVALIDATE_ON_RELOAD") == "1") {
        cache.candidate_index_invalid.store(true, std::memory_order_relaxed);
        auto guard = sync::rwlock_write_or_recover(cache.term_cache_lock);
        cache.term_cache.clear();
    }
}

void install_reloaded_cache(MemoryStoreCache& cache, std::vector<Memory> memories,
                            std::optional<uint64_t> signature) {
    install_reloaded_cache(cache, persistence_json::share_records(std::move(memories)), signature);
}

void install_loaded(MemoryStoreCache& cache, JsonPersistence& persistence, MemoryList records,
                    std::optional<uint64_t> signature) {
    persistence_json::install_cache(persistence, records, signature);
    install_reloaded_cache(cache, std::move(records), signature);
}

namespace {

void invalidate(MemoryStoreCache& cache, bool index_too) {
    cache.force_reload.store(true, std::memory_order_relaxed);
    if (index_too) cache.candidate_index_invalid.store(true, std::memory_order_relaxed);
    {
        auto guard = sync::rwlock_write_or_recover(cache.term_cache_lock);
        cache.term_cache.clear();
    }
    {
        auto guard = sync::rwlock_write_or_recover(cache.snapshot_lock);
        cache.id_positions.clear();
        cache.snapshot_summaries.clear();
        cache.snapshot_lowered.reset();
        cache.snapshot_forms.reset();
        cache.snapshot_order.reset();
    }
    note_whole_view_change(cache);
}

}  // namespace

void invalidate_derived_caches(MemoryStoreCache& cache) { invalidate(cache, true); }

void invalidate_derived_indexes(MemoryStoreCache& cache) { invalidate(cache, false); }

// --- Entry-by-entry changes ------------------------------------------------

bool view_follows_write(const MemoryStoreCache& cache, const WriteSignatures& write) {
    if (!write.after || cache.force_reload.load(std::memory_order_relaxed)) return false;
    // A view read from no files at all (no signature) follows a write built
    // on none.
    auto guard = sync::mutex_lock_or_recover(cache.signature_lock);
    return cache.snapshot_signature == write.before || cache.snapshot_signature == write.after;
}

namespace {

// After a writer's change went into the view: the view is current with the
// files after the write, or, when it was short of another process's writes,
// the next read reloads.
void record_write(MemoryStoreCache& cache, bool follows, const WriteSignatures& write) {
    if (follows) {
        record_signature(cache, write.after);
        cache.force_reload.store(false, std::memory_order_relaxed);
        // The view now shows the files as the write left them, which the
        // change count read after it stands for: until another change, the
        // next reader need not examine them.
        if (write.files_seq) cache.files_checked_at.store(*write.files_seq);
    } else {
        record_signature(cache, std::nullopt);
        cache.force_reload.store(true, std::memory_order_relaxed);
    }
}

}  // namespace

void commit_cached_memory(MemoryStoreCache& cache, const Memory& stored, const WriteSignatures& write) {
    commit_cached_memory(cache, std::make_shared<const Memory>(stored), write);
}

void commit_saved_memory(MemoryStoreCache& cache, const persistence_json::SavedUnflushed& saved,
                         const Memory& stored) {
    if (saved.record && *saved.record == stored)
        commit_cached_memory(cache, saved.record, saved.signatures());
    else
        commit_cached_memory(cache, stored, saved.signatures());
}

void commit_cached_memory(MemoryStoreCache& cache, MemoryPtr record, const WriteSignatures& write) {
    // Decided before the entry goes in: the view's signature is the one it
    // had before this write.
    const bool follows = view_follows_write(cache, write);
    const Memory& stored = *record;
    PositionedLowered lowered = positioned_lowered(record);
    // One split of the lowered text gives the summary and the form alike.
    SimilaritySummary summary;
    ComparisonForm form;
    if (lowered.size() < PositionedLowered::kMaxText) {
        thread_local std::vector<uint64_t> elements;
        thread_local std::string scratch;
        elements.clear();
        summary = summary_and_form(lowered.text(scratch), nullptr, elements, form.has_cjk);
        form = owned_form(elements, form.has_cjk);
    } else {
        summary = similarity_summary(build_token_set(stored.content));
        form = form_of_lowered(text::to_lower(stored.content));
    }
    {
        auto guard = sync::rwlock_write_or_recover(cache.snapshot_lock);
        MemoryList& list = make_exclusive(cache.snapshot);
        // Id positions emptied by an invalidation know nothing, and only
        // then is the list searched.
        std::optional<size_t> at = cache.id_positions.find(list, stored.id);
        if (!at && cache.id_positions.empty()) {
            for (size_t i = 0; i < list.size(); ++i)
                if (list[i]->id == stored.id) {
                    at = i;
                    break;
                }
        }
        const bool summaries_valid = cache.snapshot_summaries.size() == list.size();
        if (stored.project) {
            const uint32_t next = static_cast<uint32_t>(cache.project_numbers.size() + 1);
            summary.project = cache.project_numbers.try_emplace(*stored.project, next).first->second;
        }
        LoweredTable* table = nullptr;
        if (cache.snapshot_lowered && cache.snapshot_lowered->size() == list.size())
            table = &make_exclusive(cache.snapshot_lowered);
        else
            cache.snapshot_lowered.reset();
        FormTable* forms = nullptr;
        if (cache.snapshot_forms && cache.snapshot_forms->size() == list.size())
            forms = &make_exclusive(cache.snapshot_forms);
        else
            cache.snapshot_forms.reset();
        CreationOrder* order = nullptr;
        if (cache.snapshot_order && cache.snapshot_order->by_created.size() == list.size())
            order = &make_exclusive(cache.snapshot_order);
        else
            cache.snapshot_order.reset();
        if (at) {
            const MemoryPtr old = std::move(list[*at]);
            list[*at] = record;
            if (summaries_valid) cache.snapshot_summaries[*at] = summary;
            if (table) (*table)[*at] = std::move(lowered);
            if (forms) (*forms)[*at] = std::move(form);
            if (order) order->on_stored(list, *at, old.get());
        } else {
            list.push_back(record);
            cache.id_positions.add(list, list.size() - 1);
            if (summaries_valid) cache.snapshot_summaries.push_back(summary);
            if (table) table->push_back(std::move(lowered));
            if (forms) forms->push_back(std::move(form));
            if (order) order->on_stored(list, list.size() - 1, nullptr);
        }
    }
    drop_lowered_content(cache, stored.id);
    record_write(cache, follows, write);
    note_changed_id(cache, stored.id);
}

bool remove_cached_memory(MemoryStoreCache& cache, std::string_view id, const WriteSignatures& write) {
    const bool follows = view_follows_write(cache, write);
    Snapshot after;
    std::vector<size_t> removed;
    IdPositions positions;
    {
        auto guard = sync::rwlock_write_or_recover(cache.snapshot_lock);
        MemoryList& list = make_exclusive(cache.snapshot);
        const bool summaries_valid = cache.snapshot_summaries.size() == list.size();
        const bool lowered_valid = cache.snapshot_lowered && cache.snapshot_lowered->size() == list.size();
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i]->id == id) removed.push_back(i);
        if (removed.empty()) return false;
        // Followed outside the lock; emptied meanwhile, the table is one
        // that knows nothing rather than one that names wrong positions.
        positions = std::move(cache.id_positions);
        cache.id_positions.clear();
        LoweredTable* table = lowered_valid ? &make_exclusive(cache.snapshot_lowered) : nullptr;
        if (!lowered_valid) cache.snapshot_lowered.reset();
        const bool forms_valid = cache.snapshot_forms && cache.snapshot_forms->size() == list.size();
        FormTable* forms = forms_valid ? &make_exclusive(cache.snapshot_forms) : nullptr;
        if (!forms_valid) cache.snapshot_forms.reset();
        if (cache.snapshot_order && cache.snapshot_order->by_created.size() == list.size())
            make_exclusive(cache.snapshot_order).on_removed(removed);
        else
            cache.snapshot_order.reset();
        size_t kept = 0;
        for (size_t i = 0; i < list.size(); ++i) {
            if (list[i]->id == id) continue;
            if (kept != i) {
                list[kept] = std::move(list[i]);
                if (summaries_valid) cache.snapshot_summaries[kept] = cache.snapshot_summaries[i];
                if (table) (*table)[kept] = std::move((*table)[i]);
                if (forms) (*forms)[kept] = std::move((*forms)[i]);
            }
            ++kept;
        }
        list.resize(kept);
        if (summaries_valid) cache.snapshot_summaries.resize(kept);
        if (table) table->resize(kept);
        if (forms) forms->resize(kept);
        after = cache.snapshot;
    }
    // Brought up to date from a handle of the new list outside every lock;
    // the caller's hold of the store's write side keeps other writers away
    // meanwhile.
    if (positions.empty())
        positions.rebuild(*after);
    else
        positions.remove(*after, removed);
    {
        auto guard = sync::rwlock_write_or_recover(cache.snapshot_lock);
        if (cache.snapshot == after)
            cache.id_positions = std::move(positions);
        else
            cache.id_positions.rebuild(*cache.snapshot);
    }
    after.reset();
    drop_lowered_content(cache, id);
    record_write(cache, follows, write);
    note_changed_id(cache, id);
    return true;
}

void drop_lowered_content(MemoryStoreCache& cache, std::string_view id) {
    auto guard = sync::rwlock_write_or_recover(cache.term_cache_lock);
    if (auto it = cache.term_cache.find(id); it != cache.term_cache.end()) cache.term_cache.erase(it);
}

// --- Token sets and similarity --------------------------------------------

std::vector<PositionedLowered> copy_lowered(const MemoryStoreCache& cache, const MemoryList& memories,
                                            std::span<const size_t> positions) {
    std::vector<PositionedLowered> out(positions.size());
    auto guard = sync::rwlock_read_or_recover(cache.snapshot_lock);
    if (cache.snapshot.get() == &memories && cache.snapshot_lowered &&
        cache.snapshot_lowered->size() == memories.size()) {
        const LoweredTable& table = *cache.snapshot_lowered;
        for (size_t i = 0; i < positions.size(); ++i)
            if (positions[i] < memories.size()) out[i] = table[positions[i]];
    }
    return out;
}

std::vector<ComparisonForm> copy_forms(const MemoryStoreCache& cache, const MemoryList& memories,
                                       std::span<const size_t> positions) {
    std::vector<ComparisonForm> out(positions.size());
    auto guard = sync::rwlock_read_or_recover(cache.snapshot_lock);
    if (cache.snapshot.get() == &memories && cache.snapshot_forms && cache.snapshot_forms->size() == memories.size()) {
        const FormTable& table = *cache.snapshot_forms;
        for (size_t i = 0; i < positions.size(); ++i)
            if (positions[i] < memories.size()) out[i] = table[positions[i]];
    }
    return out;
}

std::byte* TokenSet::Slab::take(size_t bytes) {
    constexpr size_t kChunk = 64 * 1024;
    bytes = (bytes + 7) & ~size_t{7};
    if (chunks_.empty() || capacity_ - used_ < bytes) {
        // A set larger than a chunk gets one of its own.
        capacity_ = std::max(kChunk, bytes);
        chunks_.push_back(std::make_unique_for_overwrite<std::byte[]>(capacity_));
        used_ = 0;
    }
    std::byte* p = chunks_.back().get() + used_;
    used_ += bytes;
    return p;
}

TokenSet::~TokenSet() { release_block(); }

void TokenSet::release_block() noexcept {
    if (owns_block_) ::operator delete(block_);
    block_ = nullptr;
    owns_block_ = false;
}

TokenSet::TokenSet(TokenSet&& o) noexcept
    : block_(std::exchange(o.block_, nullptr)),
      n_bigrams_(o.n_bigrams_),
      n_words_(o.n_words_),
      pair_bytes_(o.pair_bytes_),
      has_words_(o.has_words_),
      has_cjk_(o.has_cjk_),
      head_len_(o.head_len_),
      owns_block_(std::exchange(o.owns_block_, false)),
      head_(o.head_) {
    o.clear_counts();
}

TokenSet& TokenSet::operator=(TokenSet&& o) noexcept {
    if (this != &o) {
        release_block();
        block_ = std::exchange(o.block_, nullptr);
        owns_block_ = std::exchange(o.owns_block_, false);
        n_bigrams_ = o.n_bigrams_;
        n_words_ = o.n_words_;
        pair_bytes_ = o.pair_bytes_;
        has_words_ = o.has_words_;
        has_cjk_ = o.has_cjk_;
        head_len_ = o.head_len_;
        head_ = o.head_;
        o.clear_counts();
    }
    return *this;
}

// A moved-from set is an empty one: its counts must not outlive its block.
void TokenSet::clear_counts() noexcept {
    n_bigrams_ = 0;
    n_words_ = 0;
    head_len_ = 0;
}

TokenSet::TokenSet(const TokenSet& o)
    : n_bigrams_(o.n_bigrams_),
      n_words_(o.n_words_),
      pair_bytes_(o.pair_bytes_),
      has_words_(o.has_words_),
      has_cjk_(o.has_cjk_),
      head_len_(o.head_len_),
      head_(o.head_) {
    copy_block_from(o);
}

TokenSet& TokenSet::operator=(const TokenSet& o) {
    if (this != &o) {
        TokenSet copy(o);
        *this = std::move(copy);
    }
    return *this;
}

void TokenSet::copy_block_from(const TokenSet& o) {
    const size_t bytes = o.block_bytes();
    if (bytes == 0) return;
    block_ = static_cast<std::byte*>(::operator new(bytes));
    owns_block_ = true;
    std::uninitialized_copy_n(o.words_ptr(), n_words_, reinterpret_cast<uint64_t*>(block_));
    std::byte* pairs = block_ + words_bytes();
    if (pair_bytes_ == 2)
        std::uninitialized_copy_n(o.bigrams16(), n_bigrams_, reinterpret_cast<uint16_t*>(pairs));
    else if (pair_bytes_ == 4)
        std::uninitialized_copy_n(o.bigrams32(), n_bigrams_, reinterpret_cast<uint32_t*>(pairs));
    else
        std::uninitialized_copy_n(o.bigrams64(), n_bigrams_, reinterpret_cast<uint64_t*>(pairs));
}

bool TokenSet::operator==(const TokenSet& o) const {
    if (n_bigrams_ != o.n_bigrams_ || n_words_ != o.n_words_ || has_words_ != o.has_words_ ||
        has_cjk_ != o.has_cjk_ || head_len_ != o.head_len_ || head_ != o.head_)
        return false;
    for (size_t i = 0; i < n_bigrams_; ++i)
        if (bigram(i) != o.bigram(i)) return false;
    return std::equal(words_ptr(), words_ptr() + n_words_, o.words_ptr());
}

TokenSet TokenSet::from_sorted(std::span<const uint64_t> bigrams, const std::vector<uint64_t>* words, bool has_cjk,
                               Slab* slab) {
    TokenSet set;
    set.has_cjk_ = has_cjk;
    set.has_words_ = words != nullptr;
    set.n_bigrams_ = static_cast<uint32_t>(bigrams.size());
    set.n_words_ = words ? static_cast<uint32_t>(words->size()) : 0;
    auto all_below = [&](uint64_t limit) {
        return std::all_of(bigrams.begin(), bigrams.end(),
                           [limit](uint64_t v) { return (v >> 32) < limit && (v & 0xFFFFFFFFu) < limit; });
    };
    set.pair_bytes_ = all_below(0x100) ? 2 : all_below(0x10000) ? 4 : 8;
    const size_t bytes = set.block_bytes();
    if (bytes > 0) {
        if (slab) {
            set.block_ = slab->take(bytes);
        } else {
            set.block_ = static_cast<std::byte*>(::operator new(bytes));
            set.owns_block_ = true;
        }
        if (words) std::uninitialized_copy_n(words->data(), words->size(), reinterpret_cast<uint64_t*>(set.block_));
        std::byte* pairs = set.block_ + set.words_bytes();
        if (set.pair_bytes_ == 2) {
            auto* out = reinterpret_cast<uint16_t*>(pairs);
            for (size_t i = 0; i < bigrams.size(); ++i)
                ::new (out + i) uint16_t(static_cast<uint16_t>((bigrams[i] >> 32) << 8 | (bigrams[i] & 0xFFu)));
        } else if (set.pair_bytes_ == 4) {
            auto* out = reinterpret_cast<uint32_t*>(pairs);
            for (size_t i = 0; i < bigrams.size(); ++i)
                ::new (out + i) uint32_t(static_cast<uint32_t>((bigrams[i] >> 32) << 16 | (bigrams[i] & 0xFFFFu)));
        } else {
            std::uninitialized_copy_n(bigrams.data(), bigrams.size(), reinterpret_cast<uint64_t*>(pairs));
        }
    }
    const std::span<const uint64_t> compared =
        has_cjk ? bigrams : (words ? std::span<const uint64_t>(*words) : std::span<const uint64_t>());
    set.head_len_ = static_cast<uint8_t>(std::min(compared.size(), kHead));
    std::copy_n(compared.begin(), set.head_len_, set.head_.begin());
    return set;
}

namespace {

bool all_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The pairs (first << 32) | second of `chars`, sorted and without repeats.
// While every character is below U+0100 a pair has 16 significant bits:
// their set is marked in a bitmap and read back in order, which costs a
// pass over the pairs instead of a sort (a whole store's sets are built at
// each load).
template <class Char>
void sorted_pairs(std::span<const Char> chars, std::vector<uint64_t>& out) {
    out.clear();
    if (chars.size() < 2) return;
    // Reserved first: nothing below may throw while the bitmap is in use.
    out.reserve(chars.size());
    const bool narrow =
        std::all_of(chars.begin(), chars.end(), [](Char c) { return static_cast<uint32_t>(c) < 0x100; });
    if (!narrow) {
        for (size_t i = 0; i + 1 < chars.size(); ++i)
            out.push_back((static_cast<uint64_t>(chars[i]) << 32) | static_cast<uint64_t>(chars[i + 1]));
        sort_unique(out);
        return;
    }
    // 65536 bits, and one bit per word of them saying it holds any.
    thread_local std::array<uint64_t, 1024> bits{};
    thread_local std::array<uint64_t, 16> used{};
    for (size_t i = 0; i + 1 < chars.size(); ++i) {
        const uint32_t pair = static_cast<uint32_t>(chars[i]) << 8 | static_cast<uint32_t>(chars[i + 1]);
        bits[pair >> 6] |= uint64_t{1} << (pair & 63);
        used[pair >> 12] |= uint64_t{1} << ((pair >> 6) & 63);
    }
    for (uint32_t u = 0; u < used.size(); ++u) {
        for (uint64_t words = std::exchange(used[u], 0); words != 0; words &= words - 1) {
            const uint32_t w = u << 6 | static_cast<uint32_t>(std::countr_zero(words));
            for (uint64_t b = std::exchange(bits[w], 0); b != 0; b &= b - 1) {
                const uint32_t pair = w << 6 | static_cast<uint32_t>(std::countr_zero(b));
                out.push_back(static_cast<uint64_t>(pair >> 8) << 32 | (pair & 0xFFu));
            }
        }
    }
}

// Which parts of a text's set are made: all of them, or only those
// `jaccard_at_least` reads against a set that has CJK or one that has none.
enum class SetParts : uint8_t { All, AgainstCjk, AgainstOther };

// The sorted elements of a text already lower-cased, in thread-local
// buffers valid until the next call on the thread: its pairs and, without
// CJK, its words (`words` null with CJK). The parts a comparison does not
// read are left empty.
struct LoweredElements {
    std::span<const uint64_t> bigrams;
    const std::vector<uint64_t>* words = nullptr;
    bool has_cjk = false;
};
LoweredElements elements_of_lowered(std::string_view lowered, const std::u32string* decoded, SetParts parts) {
    thread_local std::vector<uint64_t> bigrams;
    thread_local std::vector<uint64_t> words;
    bool has_cjk = false;
    bigrams.clear();
    if (all_ascii(lowered)) {
        if (parts != SetParts::AgainstOther) sorted_pairs(std::span<const char>(lowered), bigrams);
    } else {
        thread_local std::u32string own;
        if (!decoded) own = text::decode_utf8(lowered);
        const std::u32string& chars = decoded ? *decoded : own;
        has_cjk = std::any_of(chars.begin(), chars.end(), [](char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; });
        // Against a set without CJK, a text with CJK is compared by its
        // pairs all the same.
        if (parts != SetParts::AgainstOther || has_cjk) sorted_pairs(std::span<const char32_t>(chars), bigrams);
    }
    words.clear();
    if (!has_cjk && parts != SetParts::AgainstCjk) {
        for (std::string_view w : text::split_whitespace(lowered)) words.push_back(std::hash<std::string_view>{}(w));
        sort_unique(words);
    }
    return {bigrams, has_cjk ? nullptr : &words, has_cjk};
}

// The set of a text already lower-cased.
TokenSet token_set_of_lowered(std::string_view lowered, TokenSet::Slab* slab, const std::u32string* decoded) {
    const LoweredElements e = elements_of_lowered(lowered, decoded, SetParts::All);
    return TokenSet::from_sorted(e.bigrams, e.words, e.has_cjk, slab);
}

// `similarity_summary` of the set of `elements`, without making the set.
SimilaritySummary summary_of_elements(const LoweredElements& e);

}  // namespace

TokenSet comparison_token_set(std::string_view lowered, bool other_has_cjk) {
    const LoweredElements e =
        elements_of_lowered(lowered, nullptr, other_has_cjk ? SetParts::AgainstCjk : SetParts::AgainstOther);
    return TokenSet::from_sorted(e.bigrams, e.words, e.has_cjk);
}

SimilaritySummary summary_of_lowered(std::string_view lowered, const std::u32string* decoded) {
    return summary_of_elements(elements_of_lowered(lowered, decoded, SetParts::All));
}

namespace {

SimilaritySummary summary_and_form(std::string_view lowered, const std::u32string* decoded,
                                   std::vector<uint64_t>& form, bool& has_cjk) {
    const LoweredElements e = elements_of_lowered(lowered, decoded, SetParts::All);
    has_cjk = e.has_cjk;
    if (e.has_cjk)
        form.insert(form.end(), e.bigrams.begin(), e.bigrams.end());
    else
        form.insert(form.end(), e.words->begin(), e.words->end());
    return summary_of_elements(e);
}

ComparisonForm owned_form(std::span<const uint64_t> elements, bool has_cjk) {
    ComparisonForm f;
    f.has_cjk = has_cjk;
    FormBlocks blocks;
    const FormBlocks::Placed placed = blocks.place(elements, has_cjk);
    blocks.attach(std::span<const FormBlocks::Placed>(&placed, 1), [&](size_t) -> ComparisonForm& { return f; });
    return f;
}

}  // namespace

ComparisonForm form_of_lowered(std::string_view lowered) {
    const LoweredElements e = elements_of_lowered(lowered, nullptr, SetParts::AgainstOther);
    if (e.has_cjk) return owned_form(e.bigrams, true);
    return owned_form(*e.words, false);
}

std::optional<bool> form_at_least(const TokenSet& set, const ComparisonForm& form, float threshold) {
    if (!form.owner) return std::nullopt;
    const size_t n = form.count;
    const auto* prints = static_cast<const uint16_t*>(form.elements);
    // The bound can only rule a text out; one it cannot is decided on the
    // text itself, which happens about once per remember (its near-duplicate)
    // and for a shared fingerprint now and then.
    if (set.has_cjk() || form.has_cjk) {
        if (!form.has_cjk) return std::nullopt;
        if (set.bigram_count() == 0 && n == 0) return 1.0f >= threshold;
        const std::span<const uint16_t> own = pair_fingerprints_of(set);
        if (!fingerprints_may_reach([&](size_t i) { return own[i]; }, own.size(), prints, n, threshold)) return false;
        return std::nullopt;
    }
    if (!set.has_words()) return 0.0f >= threshold;
    if (set.words().empty() && n == 0) return 1.0f >= threshold;
    const uint64_t* words = set.words().data();
    if (!fingerprints_may_reach([&](size_t i) { return word_fingerprint(words[i]); }, set.words().size(), prints, n,
                                threshold))
        return false;
    return std::nullopt;
}

TokenSet build_token_set(std::string_view input, TokenSet::Slab* slab) {
    return token_set_of_lowered(text::to_lower(input), slab);
}

float jaccard_similarity(const TokenSet& a, const TokenSet& b) {
    if (a.has_cjk() || b.has_cjk()) {
        if (a.bigram_count() == 0 && b.bigram_count() == 0) return 1.0f;
        return with_bigrams(a, b, [&](const auto* pa, const auto* pb) {
            return sorted_jaccard(pa, a.bigram_count(), pb, b.bigram_count());
        });
    }
    if (!a.has_words() || !b.has_words()) return 0.0f;
    if (a.words().empty() && b.words().empty()) return 1.0f;
    return sorted_jaccard(a.words().data(), a.words().size(), b.words().data(), b.words().size());
}

bool jaccard_at_least(const TokenSet& a, const TokenSet& b, float threshold) {
    if (a.has_cjk() || b.has_cjk()) {
        if (a.bigram_count() == 0 && b.bigram_count() == 0) return 1.0f >= threshold;
        // A side's head holds bigrams only when that side is CJK.
        return with_bigrams(a, b, [&](const auto* pa, const auto* pb) {
            return sorted_jaccard_at_least(pa, a.bigram_count(), a.head(), a.has_cjk() ? a.head_len() : 0, pb,
                                           b.bigram_count(), b.head(), b.has_cjk() ? b.head_len() : 0, threshold);
        });
    }
    if (!a.has_words() || !b.has_words()) return 0.0f >= threshold;
    if (a.words().empty() && b.words().empty()) return 1.0f >= threshold;
    return sorted_jaccard_at_least(a.words().data(), a.words().size(), a.head(), a.head_len(), b.words().data(),
                                   b.words().size(), b.head(), b.head_len(), threshold);
}

float text_similarity(std::string_view a, std::string_view b) {
    return jaccard_similarity(build_token_set(a), build_token_set(b));
}

// --- Comparing many texts with one set ---------------------------------------

namespace {

uint64_t probe_slot_hash(uint64_t key) { return key * 0x9E3779B97F4A7C15ull; }

// Table sizes for `n` elements: a power of two, at least twice `n`.
unsigned probe_bits(size_t n) {
    unsigned bits = 4;
    while ((size_t{1} << bits) < 2 * n) ++bits;
    return bits;
}

// Longer texts are compared through their sets: the scratch table of a
// thread grows to the longest text it has split and stays that large.
constexpr size_t kProbeTextLimit = 64 * 1024;

// The distinct elements of one text as they are met, per thread: a slot is
// taken when its stamp is the current one, so starting the next text costs
// nothing.
class SeenElements {
public:
    // Ready for a text of at most `n` elements.
    void start(size_t n) {
        const unsigned bits = probe_bits(n);
        if (bits > bits_ || keys_.empty()) {
            bits_ = std::max(bits, bits_);
            keys_.assign(size_t{1} << bits_, 0);
            stamps_.assign(size_t{1} << bits_, 0);
            stamp_ = 0;
        }
        if (++stamp_ == 0) {
            std::fill(stamps_.begin(), stamps_.end(), 0);
            stamp_ = 1;
        }
    }
    // True when `key` was not met before in this text.
    bool insert(uint64_t key) {
        const uint64_t mask = (uint64_t{1} << bits_) - 1;
        for (uint64_t i = probe_slot_hash(key) >> (64 - bits_);; i = (i + 1) & mask) {
            if (stamps_[i] != stamp_) {
                stamps_[i] = stamp_;
                keys_[i] = key;
                return true;
            }
            if (keys_[i] == key) return false;
        }
    }

private:
    std::vector<uint64_t> keys_;
    std::vector<uint32_t> stamps_;
    unsigned bits_ = 0;
    uint32_t stamp_ = 0;
};

// Which bytes split words in an ASCII text, as `text::split_whitespace`
// decides for them.
const std::array<bool, 128>& ascii_whitespace() {
    static const std::array<bool, 128> table = [] {
        std::array<bool, 128> t{};
        for (char32_t c = 0; c < 128; ++c) t[c] = text::is_whitespace(c);
        return t;
    }();
    return table;
}

}  // namespace

void SimilarityProbe::Table::fill(size_t n, auto&& element) {
    const unsigned bits = probe_bits(n);
    shift = 64 - bits;
    mask = (uint64_t{1} << bits) - 1;
    keys.assign(size_t{1} << bits, 0);
    used.assign(size_t{1} << bits, 0);
    count = n;
    for (size_t k = 0; k < n; ++k) {
        const uint64_t key = element(k);
        uint64_t i = probe_slot_hash(key) >> shift;
        while (used[i]) i = (i + 1) & mask;
        used[i] = 1;
        keys[i] = key;
    }
}

bool SimilarityProbe::Table::contains(uint64_t key) const {
    for (uint64_t i = probe_slot_hash(key) >> shift;; i = (i + 1) & mask) {
        if (!used[i]) return false;
        if (keys[i] == key) return true;
    }
}

SimilarityProbe::SimilarityProbe(const TokenSet& set)
    : has_cjk_(set.has_cjk()), has_words_(set.has_words()), set_(set) {
    const std::span<const uint64_t> words = set.words();
    words_.fill(words.size(), [&](size_t k) { return words[k]; });
    pairs_.fill(set.bigram_count(), [&](size_t k) { return set.bigram(k); });
}

bool SimilarityProbe::at_least(std::string_view lowered, float threshold) const {
    if (lowered.size() > kProbeTextLimit)
        return jaccard_at_least(set_, comparison_token_set(lowered, has_cjk_), threshold);
    thread_local SeenElements seen;
    thread_local std::u32string chars;
    // The same split as `comparison_token_set`: pairs of characters when
    // either side holds CJK, else white-space separated words; each distinct
    // element of the text counted once, and once more when this set holds it.
    const bool ascii = all_ascii(lowered);
    bool other_has_cjk = false;
    if (!ascii) {
        chars = text::decode_utf8(lowered);
        other_has_cjk = std::any_of(chars.begin(), chars.end(), [](char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; });
    }
    uint64_t distinct = 0;
    uint64_t common = 0;
    auto add = [&](const Table& mine, uint64_t element) {
        if (!seen.insert(element)) return;
        ++distinct;
        common += static_cast<uint64_t>(mine.contains(element));
    };
    if (has_cjk_ || other_has_cjk) {
        if (ascii) {
            seen.start(lowered.size());
            for (size_t i = 0; i + 1 < lowered.size(); ++i)
                add(pairs_, static_cast<uint64_t>(static_cast<unsigned char>(lowered[i])) << 32 |
                                static_cast<unsigned char>(lowered[i + 1]));
        } else {
            seen.start(chars.size());
            for (size_t i = 0; i + 1 < chars.size(); ++i)
                add(pairs_, static_cast<uint64_t>(chars[i]) << 32 | static_cast<uint64_t>(chars[i + 1]));
        }
        if (pairs_.count == 0 && distinct == 0) return 1.0f >= threshold;
        return jaccard_of(common, pairs_.count + distinct) >= threshold;
    }
    if (!has_words_) return 0.0f >= threshold;
    seen.start(lowered.size() / 2 + 1);
    auto add_word = [&](std::string_view w) { add(words_, std::hash<std::string_view>{}(w)); };
    if (ascii) {
        const std::array<bool, 128>& space = ascii_whitespace();
        size_t start = 0;
        bool in_word = false;
        for (size_t i = 0; i < lowered.size(); ++i) {
            const bool is_space = space[static_cast<unsigned char>(lowered[i])];
            if (is_space && in_word) {
                add_word(lowered.substr(start, i - start));
                in_word = false;
            } else if (!is_space && !in_word) {
                start = i;
                in_word = true;
            }
        }
        if (in_word) add_word(lowered.substr(start));
    } else {
        for (std::string_view w : text::split_whitespace(lowered)) add_word(w);
    }
    if (words_.count == 0 && distinct == 0) return 1.0f >= threshold;
    return jaccard_of(common, words_.count + distinct) >= threshold;
}

// --- Similarity summaries -------------------------------------------------

namespace {

// Bit of an element in a 512-bit map; its bit in a 256-bit map is the same
// number modulo 256, so a 512-bit map folds onto a 256-bit one by OR.
uint32_t summary_bit(uint64_t element) { return static_cast<uint32_t>((element * 0x9E3779B97F4A7C15ull) >> 55); }

void mark(std::span<uint64_t> map, uint64_t element) {
    const uint32_t bit = summary_bit(element) & static_cast<uint32_t>(map.size() * 64 - 1);
    map[bit >> 6] |= uint64_t{1} << (bit & 63);
}

using PairMap = std::array<uint64_t, 8>;

// The pair map of `s` at 512 bits (CJK) or 256 (the other words zero).
size_t pair_map(const SimilaritySummary& s, PairMap& out) {
    if (s.has_cjk) {
        out = s.bits;
        return 8;
    }
    std::copy_n(s.bits.begin() + 4, 4, out.begin());
    return 4;
}

// The build targets every x86-64, where a bit count is a library call per
// word; a remember checks the summaries of tens of thousands of memories, so
// processors with the instruction (nearly all) get a copy that uses it.
[[gnu::target("popcnt")]] uint64_t common_bound_popcnt(const uint64_t* a, const uint64_t* b, size_t words,
                                                       uint64_t na, uint64_t nb) {
    return summary_common_bound(a, b, words, na, nb);
}

uint64_t common_bound(const uint64_t* a, const uint64_t* b, size_t words, uint64_t na, uint64_t nb) {
    static const bool hardware = __builtin_cpu_supports("popcnt");
    return hardware ? common_bound_popcnt(a, b, words, na, nb) : summary_common_bound(a, b, words, na, nb);
}

}  // namespace

namespace {

// The summary of a set of `pair_count` pairs, given one by one by `pair(i)`,
// and of `words` (empty with CJK).
template <class Pair>
SimilaritySummary summary_of(bool has_cjk, bool has_words, size_t pair_count, Pair&& pair,
                             std::span<const uint64_t> words) {
    SimilaritySummary s;
    s.has_cjk = has_cjk;
    s.has_words = has_words;
    s.words = static_cast<uint32_t>(words.size());
    s.pairs = static_cast<uint32_t>(pair_count);
    const std::span<uint64_t> pairs = s.has_cjk ? std::span<uint64_t>(s.bits) : std::span<uint64_t>(s.bits).subspan(4);
    for (size_t i = 0; i < pair_count; ++i) mark(pairs, pair(i));
    if (!s.has_cjk)
        for (uint64_t w : words) mark(std::span<uint64_t>(s.bits).first(4), w);
    return s;
}

SimilaritySummary summary_of_elements(const LoweredElements& e) {
    return summary_of(e.has_cjk, e.words != nullptr, e.bigrams.size(), [&](size_t i) { return e.bigrams[i]; },
                      e.words ? std::span<const uint64_t>(*e.words) : std::span<const uint64_t>());
}

}  // namespace

SimilaritySummary similarity_summary(const TokenSet& set) {
    return summary_of(set.has_cjk(), set.has_words(), set.bigram_count(), [&](size_t i) { return set.bigram(i); },
                      set.words());
}

bool similarity_may_reach(const SimilaritySummary& a, const SimilaritySummary& b, float threshold) {
    // The same branches as `jaccard_similarity`.
    if (a.has_cjk || b.has_cjk) {
        if (a.pairs == 0 && b.pairs == 0) return 1.0f >= threshold;
        PairMap pa;
        PairMap pb;
        const size_t wa = pair_map(a, pa);
        const size_t wb = pair_map(b, pb);
        if (wa != wb) {
            PairMap& wide = wa > wb ? pa : pb;
            for (size_t i = 0; i < 4; ++i) wide[i] |= wide[i + 4];
        }
        const uint64_t common = common_bound(pa.data(), pb.data(), std::min(wa, wb), a.pairs, b.pairs);
        return jaccard_of(common, uint64_t{a.pairs} + b.pairs) >= threshold;
    }
    if (!a.has_words || !b.has_words) return 0.0f >= threshold;
    if (a.words == 0 && b.words == 0) return 1.0f >= threshold;
    const uint64_t common = common_bound(a.bits.data(), b.bits.data(), 4, a.words, b.words);
    return jaccard_of(common, uint64_t{a.words} + b.words) >= threshold;
}

void number_projects(const MemoryList& records, std::span<SimilaritySummary> summaries,
                     StringMap<uint32_t>& numbers) {
    // Most records of a store share one project: the previous record's
    // number is tried before the table.
    const std::string* last = nullptr;
    uint32_t last_number = 0;
    for (size_t i = 0; i < summaries.size() && i < records.size(); ++i) {
        const std::optional<std::string>& project = records[i]->project;
        if (!project) continue;
        if (!last || *last != *project) {
            const auto it = numbers.try_emplace(*project, static_cast<uint32_t>(numbers.size() + 1)).first;
            last = &it->first;
            last_number = it->second;
        }
        summaries[i].project = last_number;
    }
}

uint32_t project_number_of(const MemoryStoreCache& cache, const std::optional<std::string>& project) {
    if (!project) return 0;
    auto guard = sync::rwlock_read_or_recover(cache.snapshot_lock);
    auto it = cache.project_numbers.find(std::string_view(*project));
    return it == cache.project_numbers.end() ? UINT32_MAX : it->second;
}

std::vector<size_t> positions_within_reach(const MemoryStoreCache& cache, const MemoryList& memories,
                                           std::span<const size_t> positions, const TokenSet& new_set,
                                           float threshold) {
    const SimilaritySummary mine = similarity_summary(new_set);
    std::vector<size_t> out;
    auto guard = sync::rwlock_read_or_recover(cache.snapshot_lock);
    if (cache.snapshot.get() != &memories || cache.snapshot_summaries.size() != memories.size())
        return {positions.begin(), positions.end()};
    const SimilaritySummary* summaries = cache.snapshot_summaries.data();
    for (size_t p : positions)
        if (p < memories.size() && similarity_may_reach(mine, summaries[p], threshold)) out.push_back(p);
    return out;
}

// --- Derived caches ----------------------------------------------------------

namespace {

LoweredContent lower_content(std::string_view content) {
    LoweredContent value;
    value.text = std::make_shared<const std::string>(text::to_lower(content));
    value.term_count = std::max<uint64_t>(1, count_lowered_terms(*value.text));
    return value;
}

}  // namespace

BytePairMask byte_pair_mask(std::string_view text) {
    BytePairMask mask;
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        const uint32_t pair = static_cast<uint32_t>(static_cast<unsigned char>(text[i])) << 8 |
                              static_cast<unsigned char>(text[i + 1]);
        // Multiplicative hashing spreads the pairs of one alphabet over all
        // 256 bits; the top byte of the product is the best mixed.
        const uint32_t bit = (pair * 0x9E3779B1u) >> 24;
        mask.bits[bit >> 6] |= uint64_t{1} << (bit & 63u);
    }
    return mask;
}

PositionedLowered positioned_lowered(std::string_view content) {
    auto own = std::make_shared<const std::string>(text::to_lower(content));
    PositionedLowered entry;
    entry.set_text(*own);
    entry.term_count = term_count_of(*own);
    entry.pairs = byte_pair_mask(*own);
    entry.owner = std::move(own);
    return entry;
}

PositionedLowered positioned_lowered(const MemoryPtr& record) {
    thread_local std::string low;
    if (!fold_ascii(record->content, low)) {
        PositionedLowered entry = positioned_lowered(record->content);
        if (entry.kept() == low) {
            entry.set_text(record->content, low != record->content);
            entry.owner = record;
        }
        return entry;
    }
    PositionedLowered entry;
    entry.set_text(record->content, low != record->content);
    entry.term_count = term_count_of(low);
    entry.pairs = byte_pair_mask(low);
    entry.owner = record;
    return entry;
}

std::string_view PositionedLowered::fold_into(std::string& scratch) const {
    scratch.resize(text_size_);
    for (size_t i = 0; i < text_size_; ++i) {
        const auto c = static_cast<unsigned char>(text_data_[i]);
        scratch[i] = static_cast<char>(c + (static_cast<unsigned>(c - 'A') < 26u ? 32 : 0));
    }
    return scratch;
}

SnapshotLowered::SnapshotLowered(const MemoryStoreCache& cache, Snapshot snapshot) : snapshot_(std::move(snapshot)) {
    {
        auto guard = sync::rwlock_read_or_recover(cache.snapshot_lock);
        // The same list object with a table of its length: both are edited
        // together under this lock, and never in place while we hold the list.
        if (cache.snapshot.get() == snapshot_.get() && cache.snapshot_lowered &&
            cache.snapshot_lowered->size() == snapshot_->size())
            table_ = cache.snapshot_lowered;
    }
    if (!table_) own_.resize(snapshot_->size());
}

const PositionedLowered& SnapshotLowered::fallback(size_t pos) {
    std::optional<PositionedLowered>& slot = own_[pos];
    // Made from the record this snapshot holds, and kept out of the shared
    // cache by id: a snapshot that is no longer current may hold an older
    // text under the same id, which must not be served to newer readers.
    if (!slot) slot = positioned_lowered((*snapshot_)[pos]);
    return *slot;
}

LoweredContent cached_lowered_content(MemoryStoreCache& cache, const Memory& m) {
    {
        auto guard = sync::rwlock_read_or_recover(cache.term_cache_lock);
        if (auto it = cache.term_cache.find(std::string_view(m.id)); it != cache.term_cache.end()) return it->second;
    }
    LoweredContent value = lower_content(m.content);
    auto guard = sync::rwlock_write_or_recover(cache.term_cache_lock);
    auto [it, inserted] = cache.term_cache.try_emplace(m.id, value);
    return it->second;
}

TrigramBuckets build_trigram_buckets(const MemoryList& memories) {
    TrigramBuckets buckets;
    for (size_t i = 0; i < memories.size(); ++i) {
        const size_t b = memories[i]->bagua_index ? (*memories[i]->bagua_index & 7u) : 0;
        buckets[b].push_back(i);
    }
    return buckets;
}

std::shared_ptr<const TrigramBuckets> trigram_buckets_for(MemoryStoreCache& cache, const MemoryList& memories,
                                                          uint64_t generation) {
    {
        auto guard = sync::rwlock_read_or_recover(cache.trigram_buckets_lock);
        if (cache.trigram_buckets && cache.trigram_buckets_generation == generation) return cache.trigram_buckets;
    }
    auto built = std::make_shared<const TrigramBuckets>(build_trigram_buckets(memories));
    auto guard = sync::rwlock_write_or_recover(cache.trigram_buckets_lock);
    cache.trigram_buckets = built;
    cache.trigram_buckets_generation = generation;
    return built;
}

}  // namespace qvz::memory_store
