/*
 * Finds groups of memories whose texts are nearly the same and serves them as a JSON report. The
 * route checks the query, then runs the search on the blocking pool with the store's read lock
 * held; the store overload loads the current list and passes it to the overload that does the
 * work. There each text becomes a sorted bigram set, then four minimum hashes that place it in
 * buckets, and bucket mates are measured exactly and joined by union-find. A memory is known
 * throughout by its index in the list, which the sets, the minimums, the buckets and the parent
 * array share.
 */
#include "memory_api/duplicates.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>

#include "base/blocking.hpp"
#include "base/text.hpp"
#include "memory_api/frame.hpp"
#include "memory_api/memory_api.hpp"
#include "memory_api/query_params.hpp"

namespace qvz::memory_api {

namespace {

constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;
// Two sets with similarity s share at least one of the four minimums with a chance of about
// 1-(1-s)^4: roughly 94% at 0.5 and 99.95% at 0.85. A pair that shares none is never measured, so
// more hashes would find more pairs at the cost of more buckets.
constexpr size_t kHashes = 4;

// The seed is XORed into the starting state, so each seed acts as a different hash function over
// the same bytes. The multiplication wraps modulo 2^64, which is well defined for unsigned values.
uint64_t fnv1a_seeded(uint64_t seed, std::string_view bytes) {
    uint64_t h = seed ^ kFnvOffset;
    // Reading as unsigned char keeps bytes from 0x80 up, common in UTF-8, from being sign-extended
    // into the high bits by the XOR.
    for (unsigned char c : bytes) {
        h ^= c;
        h *= kFnvPrime;
    }
    return h;
}

// The distinct pairs of adjacent characters of the lower-cased text, each
// packed as (first << 32) | second, sorted.
std::vector<uint64_t> bigram_set(std::string_view content) {
    // Decoding first makes a pair two code points rather than two bytes, so a Chinese character
    // counts as one unit just as a Latin letter does.
    const std::u32string chars = text::decode_utf8(text::to_lower(content));
    std::vector<uint64_t> out;
    // Texts of zero or one character have no pair. The empty set marks them as not comparable, and
    // returning here also keeps size() - 1 from wrapping below.
    if (chars.size() < 2) return out;
    out.reserve(chars.size() - 1);
    for (size_t i = 0; i + 1 < chars.size(); ++i)
        out.push_back((static_cast<uint64_t>(chars[i]) << 32) | static_cast<uint64_t>(chars[i + 1]));
    // unique() drops only equal neighbours, so the sort must come first. The merges in jaccard()
    // and may_reach() also rely on ascending order without repeats. For example, "abab" yields ab,
    // ba, ab and ends as the two pairs ab and ba.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// For each hash function, keeps the smallest hash found over the whole set; two sets agree on one
// such minimum with a chance close to their Jaccard similarity. An empty set would leave
// UINT64_MAX in every slot and so match every other empty set, which is why the caller skips
// those.
std::array<uint64_t, kHashes> min_hashes(const std::vector<uint64_t>& set) {
    std::array<uint64_t, kHashes> mins;
    mins.fill(UINT64_MAX);
    std::string pair;
    for (uint64_t bg : set) {
        pair.clear();
        text::append_utf8(pair, static_cast<char32_t>(bg >> 32));
        text::append_utf8(pair, static_cast<char32_t>(bg & 0xffffffffu));
        for (size_t j = 0; j < kHashes; ++j) mins[j] = std::min(mins[j], fnv1a_seeded(j + 1, pair));
    }
    return mins;
}

// Walks both sorted sets in step and counts the common values. {1,2,3} and {2,3,4} share 2, the
// union is 3+3-2 = 4, and the result is 0.5. An empty side gives 0, which also avoids dividing 0
// by 0.
float jaccard(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
    if (a.empty() || b.empty()) return 0.0f;
    size_t inter = 0, i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i] < b[j])
            ++i;
        else if (b[j] < a[i])
            ++j;
        else {
            ++inter;
            ++i;
            ++j;
        }
    }
    const size_t uni = a.size() + b.size() - inter;
    return static_cast<float>(inter) / static_cast<float>(uni);
}

// Whether the pair may still reach `threshold`: |A∩B| / |A∪B| >= t needs
// |A∩B| >= t(|A|+|B|)/(1+t), which bounds both the size ratio and, while the
// sets are merged, what is left to find. The slack keeps every pair whose
// exact 32-bit similarity could reach the threshold; those are then
// measured exactly, so the bound changes no answer, only the work.
bool may_reach(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b, float threshold) {
    if (a.empty() || b.empty()) return false;
    const double t = threshold;
    // With t = 0.5, sizes 30 and 60 need 0.5*90/1.5 = 30 common pairs, less the slack, so the
    // smaller set can just supply them. Sizes 30 and 61 need about 30.33 and are turned down
    // without a merge.
    const double need = t * static_cast<double>(a.size() + b.size()) / (1.0 + t) - 1e-3;
    if (static_cast<double>(std::min(a.size(), b.size())) < need) return false;
    size_t inter = 0, i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        // What is already found plus the shorter remainder is the most the intersection can still
        // become.
        if (static_cast<double>(inter + std::min(a.size() - i, b.size() - j)) < need) return false;
        if (a[i] < b[j])
            ++i;
        else if (b[j] < a[i])
            ++j;
        else {
            ++inter;
            ++i;
            ++j;
        }
    }
    return static_cast<double>(inter) >= need;
}

// The function number is part of the key, so equal hash values from two different functions do not
// land in one bucket.
struct BucketKey {
    uint64_t hash;
    uint8_t fn;
    bool operator==(const BucketKey&) const = default;
};
struct BucketKeyHash {
    size_t operator()(const BucketKey& k) const { return std::hash<uint64_t>{}(k.hash * 31 + k.fn); }
};

// Union-find over list indexes, with the best similarity of each group stored under its root. An
// entry in best must sit at a current root, so a merge has to move it; parent must be filled with
// each index as its own root before the first call.
struct Groups {
    std::vector<size_t> parent;
    std::unordered_map<size_t, float> best;

    // The root of x survives a merge. With {0,1} at 0.9 and {2,3} at 0.95, accept(1, 2, 0.88)
    // hangs root 2 under root 0, moves 0.95 over since it beats 0.9, and then leaves it alone
    // because 0.88 is lower.
    void accept(size_t x, size_t y, float s) {
        const size_t rx = find_root(parent, x), ry = find_root(parent, y);
        if (rx != ry) {
            parent[ry] = rx;
            if (auto it = best.find(ry); it != best.end()) {
                // Copied out before erase(), which invalidates the iterator.
                const float moved = it->second;
                best.erase(it);
                auto [slot, fresh] = best.try_emplace(rx, moved);
                if (!fresh) slot->second = std::max(slot->second, moved);
            }
        }
        const size_t r = find_root(parent, x);
        auto [slot, fresh] = best.try_emplace(r, s);
        if (!fresh) slot->second = std::max(slot->second, s);
    }

    // Both in one group whose best similarity is already 1.
    bool settled(size_t x, size_t y) {
        const size_t r = find_root(parent, x);
        if (r != find_root(parent, y)) return false;
        auto it = best.find(r);
        return it != best.end() && it->second >= 1.0f;
    }
};

// Hashes and compares the sets behind the pointers, not the addresses, so the map needs no copies
// of the sets. The sets must stay in place and unchanged while such a map lives.
struct SetHash {
    size_t operator()(const std::vector<uint64_t>* s) const {
        uint64_t h = kFnvOffset;
        for (uint64_t v : *s) h = (h ^ v) * kFnvPrime;
        return static_cast<size_t>(h);
    }
};
// Full comparison of the contents, so two different sets with the same hash are not taken for
// identical.
struct SetEq {
    bool operator()(const std::vector<uint64_t>* a, const std::vector<uint64_t>* b) const { return *a == *b; }
};

}  // namespace

// Each step points a node at its grandparent, shortening the path for later calls, so even a
// lookup writes to parent. With parent = {0,0,1,2} and x = 3, node 3 is pointed at 1, the walk
// goes on from 1 and ends at root 0.
size_t find_root(std::vector<size_t>& parent, size_t x) {
    while (parent[x] != x) {
        parent[x] = parent[parent[x]];
        x = parent[x];
    }
    return x;
}

DuplicateReport find_near_duplicates(const memory_store::MemoryList& memories, float threshold, uint64_t limit,
                                     uint64_t max_scan) {
    DuplicateReport report;
    report.total = memories.size();
    // NaN needs its own test, because its comparisons are all false and clamp would let it
    // through.
    threshold = std::isnan(threshold) ? 0.85f : std::clamp(threshold, 0.5f, 1.0f);
    limit = std::clamp<uint64_t>(limit, 1, 100);
    // Zero means the whole list, with no upper cap. Any other value is raised to at least 100,
    // then held to the list size and to 50000: with 3000 memories, 10 becomes 100; with 60000
    // memories, 80000 becomes 50000.
    uint64_t scan = max_scan == 0 ? report.total : std::min<uint64_t>(std::min(std::max<uint64_t>(max_scan, 100), report.total), 50000);
    report.scanned = scan;
    report.truncated = scan < report.total;
    const size_t n = static_cast<size_t>(scan);

    std::vector<std::vector<uint64_t>> sets(n);
    std::vector<std::array<uint64_t, kHashes>> mins(n);
    std::unordered_map<BucketKey, std::vector<uint32_t>, BucketKeyHash> buckets;
    buckets.reserve(n * kHashes);
    // Read-only work: a request given up stops it at any item.
    for (size_t i = 0; i < n; ++i) {
        if ((i & 255u) == 0) blocking::stop_point();
        sets[i] = bigram_set(memories[i]->content);
        if (sets[i].empty()) continue;
        mins[i] = min_hashes(sets[i]);
        // Indexes are added in rising order, so each bucket lists its members in list order.
        for (size_t j = 0; j < kHashes; ++j)
            buckets[BucketKey{mins[i][j], static_cast<uint8_t>(j)}].push_back(static_cast<uint32_t>(i));
    }
    // Whether memory i's bucket of hash function j is compared pair by pair:
    // a pair is then measured only in the first such bucket it shares.
    std::vector<std::array<bool, kHashes>> compared(n);
    for (size_t i = 0; i < n; ++i) {
        if (sets[i].empty()) continue;
        for (size_t j = 0; j < kHashes; ++j) {
            // Every memory that gets here put itself into this bucket above, so the lookup finds
            // an existing entry and adds none.
            const size_t size = buckets[BucketKey{mins[i][j], static_cast<uint8_t>(j)}].size();
            // Oversized buckets are left out on purpose: if they counted as compared, a pair
            // sharing one would be skipped in its smaller buckets too and never be measured.
            compared[i][j] = size >= 2 && size <= kBucketCap;
        }
    }
    // A pair that shares the minimums of functions 1 and 3 is measured in the bucket of function 1
    // and skipped in that of function 3, unless the first bucket is over the cap. Testing compared
    // for x alone is enough, since equal minimums put y in the same bucket.
    auto met_before = [&](uint32_t x, uint32_t y, size_t j) {
        for (size_t k = 0; k < j; ++k)
            if (compared[x][k] && mins[x][k] == mins[y][k]) return true;
        return false;
    };

    Groups groups;
    groups.parent.resize(n);
    for (size_t i = 0; i < n; ++i) groups.parent[i] = i;
    size_t visited = 0;
    for (const auto& [key, members] : buckets) {
        if ((++visited & 255u) == 0) blocking::stop_point();
        if (members.size() < 2) continue;
        if (members.size() > kBucketCap) {
            report.truncated = true;
            // Comparing every pair here would be quadratic in the bucket;
            // identical sets (the usual cause of a huge bucket: the same
            // text stored many times) are found by hashing instead.
            std::unordered_map<const std::vector<uint64_t>*, uint32_t, SetHash, SetEq> first_of;
            first_of.reserve(members.size());
            for (uint32_t m : members) {
                // The first member with a given set holds the slot, and later ones with the same
                // set join it at similarity 1.
                auto [it, fresh] = first_of.try_emplace(&sets[m], m);
                if (!fresh) groups.accept(it->second, m, 1.0f);
            }
            continue;
        }
        // At the cap this is 500*499/2 = 124750 pairs for one bucket, which is why the cheap tests
        // run before the exact measure.
        for (size_t a = 0; a < members.size(); ++a)
            for (size_t b = a + 1; b < members.size(); ++b) {
                const uint32_t x = members[a], y = members[b];
                if (met_before(x, y, key.fn)) continue;
                // Already joined with a perfect pair: nothing to add.
                if (groups.settled(x, y)) continue;
                if (!may_reach(sets[x], sets[y], threshold)) continue;
                const float s = jaccard(sets[x], sets[y]);
                // Grouping is transitive: if A matches B and B matches C, all three share a group
                // even when A and C alone fall below the threshold.
                if (s >= threshold) groups.accept(x, y, s);
            }
    }

    std::unordered_map<size_t, std::vector<size_t>> by_root;
    std::vector<size_t> roots;  // first appearance, for a stable order
    // The order of the buckets map is unspecified and can change which index becomes a root, so
    // groups are ordered by their first member instead of by root.
    for (size_t k = 0; k < n; ++k) {
        const size_t r = find_root(groups.parent, k);
        auto [it, fresh] = by_root.try_emplace(r);
        if (fresh) roots.push_back(r);
        it->second.push_back(k);
    }
    for (size_t r : roots) {
        const std::vector<size_t>& members = by_root[r];
        if (members.size() < 2) continue;
        DuplicateGroup g;
        for (size_t k : members) {
            g.memory_ids.push_back(memories[k]->id);
            g.contents.push_back(first_chars(memories[k]->content, 200));
        }
        auto it = groups.best.find(r);
        // The figure is that of the closest pair in the group, so other members may be less alike.
        g.similarity = it == groups.best.end() ? threshold : it->second;
        report.groups.push_back(std::move(g));
    }
    // Stable, so groups of equal size stay in the order of their first members. The limit is
    // applied afterwards and therefore drops the smallest groups.
    std::stable_sort(report.groups.begin(), report.groups.end(), [](const DuplicateGroup& a, const DuplicateGroup& b) {
        return a.memory_ids.size() > b.memory_ids.size();
    });
    if (report.groups.size() > limit) {
        report.groups.resize(static_cast<size_t>(limit));
        report.truncated = true;
    }
    return report;
}

std::expected<DuplicateReport, std::string> find_near_duplicates(memory_store::MemoryStore& store, float threshold,
                                                                 uint64_t limit, uint64_t max_scan) {
    // The snapshot is held in a local for the whole call, because the search reads the list by
    // reference.
    auto snap = memory_store::load_cached(store.cache, *store.persistence);
    if (!snap) return std::unexpected(snap.error().display());
    return find_near_duplicates(**snap, threshold, limit, max_scan);
}

namespace {

namespace asio = boost::asio;
using http::Response;
using http::Status;

json::Value report_json(const DuplicateReport& r) {
    json::Value groups = json::Value::array();
    for (const DuplicateGroup& g : r.groups) {
        json::Value o = json::Value::object();
        o.set("contents", tags_json(g.contents));
        o.set("memory_ids", tags_json(g.memory_ids));
        o.set("similarity", static_cast<double>(g.similarity));
        groups.push_back(std::move(o));
    }
    json::Value body = json::Value::object();
    body.set("groups", std::move(groups));
    body.set("method", "minhash_lsh");
    body.set("scanned", r.scanned);
    body.set("total", r.total);
    body.set("truncated", r.truncated);
    return body;
}

// An out-of-range threshold is refused here, while limit and max_scan are passed on as given and
// clamped by the search: threshold=0.4 is answered with 400, but limit=1000 simply acts as 100.
asio::awaitable<Response> handle_duplicates(http::ApiContext& ctx) {
    const http::QueryMap& q = ctx.input.query;
    auto invalid = [](std::string message) { return error(Status::bad_request, "invalid_param", message); };
    float threshold = 0.85f;
    if (auto it = q.find("threshold"); it != q.end()) {
        auto parsed = parse_decimal(it->second);
        if (!parsed) co_return invalid(fmt::format("threshold 需要 0.5~1.0 的小数，收到 `{}`", it->second));
        threshold = static_cast<float>(*parsed);
        // Checked after narrowing to float, the value the search will use. NaN would pass both
        // range comparisons, hence the finite test.
        if (!std::isfinite(threshold) || threshold < 0.5f || threshold > 1.0f)
            co_return invalid("threshold 需要 0.5~1.0 的有限小数");
    }
    uint64_t limit = 50, max_scan = 0;
    if (auto it = q.find("limit"); it != q.end()) {
        auto parsed = parse_unsigned(it->second);
        if (!parsed) co_return invalid(fmt::format("limit 需要整数，收到 `{}`", it->second));
        limit = *parsed;
    }
    if (auto it = q.find("max_scan"); it != q.end()) {
        auto parsed = parse_unsigned(it->second);
        if (!parsed) co_return invalid(fmt::format("max_scan 需要整数，收到 `{}`", it->second));
        max_scan = *parsed;
    }
    auto awaited = run_locked<DuplicateReport>(
        ctx.state, "", Side::Read,
        [threshold, limit, max_scan](MemoryStore& s) { return find_near_duplicates(s, threshold, limit, max_scan); });
    auto done = co_await std::move(awaited);
    // The outer result tells whether the pool task ran to its end, the inner one whether the
    // search succeeded; the inner may be read only once the outer holds a value.
    if (!done)
        co_return error(Status::internal_server_error, "duplicates_failed",
                        fmt::format("近重复任务异常终止: {}", done.error().message));
    if (!*done)
        co_return error(Status::internal_server_error, "duplicates_failed", fmt::format("近重复检测失败: {}", done->error()));
    co_return ok(report_json(**done));
}

}  // namespace

void register_duplicate_routes(http::HandlerRegistry& registry) {
    registry.add("v1_api::handle_memories_duplicates", handle_duplicates);
}

}  // namespace qvz::memory_api
