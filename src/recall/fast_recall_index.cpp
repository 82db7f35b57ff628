#include "recall/fast_recall_index.hpp"

#include <algorithm>
#include <bit>
#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/datetime.hpp"
#include "base/step_timing.hpp"
#include "base/text.hpp"
#include "engine/mirror_trapezoid.hpp"
#include "platform/allocator.hpp"
#include "recall/recall_rules.hpp"

namespace qvz::memory_store {

namespace {

constexpr float kTagBonus = 0.15f;
constexpr float kImportanceFactor = 0.01f;
constexpr float kDepthDamping = 0.3f;
constexpr float kPreferenceBoost = 0.25f;
constexpr float kDecisionBoost = 0.2f;
constexpr float kCategoryBoost = 0.15f;
constexpr float kNoBound = -std::numeric_limits<float>::infinity();
// Appending more memories than this at once (times the cached terms) costs
// more than building the lists again when asked.
constexpr size_t kMaxIncrementalChecks = size_t{1} << 20;

// Boosts-only score of a memory at its best age, without category bonus.
float boosts_bound(const RecallColumn& c) {
    static constexpr char kNone[std::size(kRecallCategories)] = {};
    return add_boosts(0.0f, column_addends(c, kNone, 0, 0.0f, 1.0f), false, std::nullopt, false, false);
}

uint32_t bits_of(float f) { return std::bit_cast<uint32_t>(f); }

uint64_t next_generation() {
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Memories per thread below which a pass over the texts stays on the
// caller's thread: starting threads costs more than it saves. A text read
// for a level's few dozen words costs microseconds, so a range of this
// many is milliseconds, against tens of microseconds to start its thread;
// the first walks over a store of a hundred thousand pass over most of it
// several times each.
constexpr size_t kMemoriesPerScanThread = 8'192;
constexpr size_t kMaxScanThreads = 8;

// Above this many terms a pass reads each text once with a matcher of
// them all (a query may hold thousands of distinct words); so does a text
// above this many bytes, whose byte pairs cover nearly every term and
// which would otherwise be read once per term.
constexpr size_t kMaxSeparateTerms = 256;
constexpr size_t kMaxSeparateTermsText = 4096;

// The lists of `terms` and `phrases` over the texts at positions
// [from, to). False when `stop` asked to give up.
bool scan_range(std::span<const PositionedLowered* const> entries, std::span<const uint32_t> positions, size_t from,
                size_t to, std::span<const std::string> terms, std::span<const std::string> phrases, RecallStop& stop,
                std::vector<PostingList>& term_lists, std::vector<std::vector<uint32_t>>& phrase_lists) {
    term_lists.assign(terms.size(), {});
    phrase_lists.assign(phrases.size(), {});
    // Up to a few hundred terms, each is looked for only in the texts whose
    // byte pairs cover its own: most texts of a pass hold one or two of a
    // level's words, and reading a text for every term costs more than a
    // test of its summary for each.
    const bool each_term = terms.size() <= kMaxSeparateTerms;
    const TermMatcher matcher(terms);
    std::vector<uint32_t> list_of(matcher.distinct(), 0);
    for (size_t j = 0; j < terms.size(); ++j) list_of[matcher.id_of(j)] = static_cast<uint32_t>(j);
    std::vector<BytePairMask> term_masks;
    if (each_term)
        for (const std::string& term : terms) term_masks.push_back(byte_pair_mask(term));
    std::vector<BytePairMask> masks;
    for (const std::string& phrase : phrases) masks.push_back(byte_pair_mask(phrase));
    std::vector<TermMatcher::Hit> hits;
    std::string scratch;
    for (size_t i = from; i < to; ++i) {
        if (stop()) return false;
        const PositionedLowered& entry = *entries[i];
        const uint32_t p = positions[i];
        // Lowered on first use, once per text.
        std::string_view text;
        bool lowered = false;
        auto text_of = [&] {
            if (!lowered) {
                text = entry.text(scratch);
                lowered = true;
            }
            return text;
        };
        if (each_term && entry.size() <= kMaxSeparateTermsText) {
            for (size_t j = 0; j < terms.size(); ++j) {
                if (!entry.pairs.covers(term_masks[j])) continue;
                if (const uint64_t c = count_term_occurrences(text_of(), terms[j]); c > 0)
                    term_lists[j].push_back({p, static_cast<uint32_t>(std::min<uint64_t>(c, UINT32_MAX))});
            }
        } else if (!terms.empty()) {
            if (!matcher.count(text_of(), &entry.pairs, hits, &stop)) return false;
            for (const TermMatcher::Hit& h : hits)
                term_lists[list_of[h.id]].push_back({p, static_cast<uint32_t>(std::min<uint64_t>(h.count, UINT32_MAX))});
        }
        for (size_t k = 0; k < phrases.size(); ++k)
            if (entry.pairs.covers(masks[k]) && contains_text(text_of(), phrases[k])) phrase_lists[k].push_back(p);
    }
    return true;
}

constexpr size_t kPairBits = 256;

static_assert(sizeof(BytePairMask::bits) * 8 == kPairBits);

// Position `p` (below the records' count) with the summary `mask`; `fresh`:
// a position added at the end, which no bit holds yet.
void set_pair_bits(FastRecallIndex& x, size_t p, const BytePairMask& mask, bool fresh) {
    const size_t words = (x.records.size() + 63) / 64;
    if (x.pair_positions.front().size() < words)
        for (std::vector<uint64_t>& b : x.pair_positions) b.resize(words, 0);
    if (!fresh)
        for (std::vector<uint64_t>& b : x.pair_positions) b[p / 64] &= ~(uint64_t{1} << (p % 64));
    for (size_t w = 0; w < mask.bits.size(); ++w)
        for (uint64_t bits = mask.bits[w]; bits != 0; bits &= bits - 1)
            x.pair_positions[w * 64 + static_cast<size_t>(std::countr_zero(bits))][p / 64] |= uint64_t{1} << (p % 64);
}

// The positions, ascending, whose byte-pair summary covers that of one of
// `terms` or `phrases`.
std::vector<uint32_t> covering_positions(const FastRecallIndex& x, std::span<const std::string> terms,
                                         std::span<const std::string> phrases) {
    const size_t n = x.records.size();
    const size_t words = (n + 63) / 64;
    std::vector<uint64_t> any(words, 0), each(words);
    auto add = [&](const std::string& text) {
        each.assign(words, ~uint64_t{0});
        const BytePairMask mask = byte_pair_mask(text);
        for (size_t w = 0; w < mask.bits.size(); ++w)
            for (uint64_t bits = mask.bits[w]; bits != 0; bits &= bits - 1) {
                const std::vector<uint64_t>& with = x.pair_positions[w * 64 + static_cast<size_t>(std::countr_zero(bits))];
                for (size_t i = 0; i < words; ++i) each[i] &= with[i];
            }
        for (size_t i = 0; i < words; ++i) any[i] |= each[i];
    };
    for (const std::string& t : terms) add(t);
    for (const std::string& p : phrases) add(p);
    std::vector<uint32_t> out;
    for (size_t i = 0; i < words; ++i)
        for (uint64_t bits = any[i]; bits != 0; bits &= bits - 1) {
            const size_t p = i * 64 + static_cast<size_t>(std::countr_zero(bits));
            if (p < n) out.push_back(static_cast<uint32_t>(p));
        }
    return out;
}

// The lists of `terms` and `phrases` (each distinct) from one pass over
// every text. A large store is cut into consecutive ranges scanned on
// threads of their own and joined before the lists are put together in
// range order, so the lists are those of one pass. False when `stop` asked
// to give up.
bool scan_lists(const FastRecallIndex& x, std::span<const std::string> terms, std::span<const std::string> phrases,
                SnapshotLowered& lowered, RecallStop& stop, std::vector<PostingList>& term_lists,
                std::vector<std::vector<uint32_t>>& phrase_lists) {
    // Only a text whose byte pairs cover a term's or a phrase's can hold
    // it: the others are never read.
    const std::vector<uint32_t> positions = covering_positions(x, terms, phrases);
    const size_t n = positions.size();
    // Entries are taken on this thread: the lowered table may fill on
    // first use, which is not safe from several threads.
    std::vector<const PositionedLowered*> entries(n);
    for (size_t i = 0; i < n; ++i) {
        if (stop()) return false;
        entries[i] = &lowered.at(positions[i]);
    }
    const size_t hardware = std::max<size_t>(std::thread::hardware_concurrency(), 1);
    const size_t parts = std::clamp<size_t>(n / kMemoriesPerScanThread, 1, std::min(hardware, kMaxScanThreads));
    if (parts == 1) return scan_range(entries, positions, 0, n, terms, phrases, stop, term_lists, phrase_lists);

    struct Part {
        std::vector<PostingList> terms;
        std::vector<std::vector<uint32_t>> phrases;
        bool done = false;
    };
    std::vector<Part> part(parts);
    auto bounds = [&](size_t i) { return n * i / parts; };
    {
        std::vector<std::jthread> workers;
        workers.reserve(parts - 1);
        for (size_t i = 1; i < parts; ++i)
            workers.emplace_back([&, i] {
                // Each range reads the stop through a copy of its own: the
                // original counts its calls and is not shared.
                RecallStop own = stop;
                part[i].done = scan_range(entries, positions, bounds(i), bounds(i + 1), terms, phrases, own,
                                          part[i].terms, part[i].phrases);
            });
        part[0].done =
            scan_range(entries, positions, 0, bounds(1), terms, phrases, stop, part[0].terms, part[0].phrases);
    }
    if (std::any_of(part.begin(), part.end(), [](const Part& p) { return !p.done; })) {
        (void)stop.now();
        return false;
    }
    term_lists = std::move(part[0].terms);
    phrase_lists = std::move(part[0].phrases);
    for (size_t i = 1; i < parts; ++i) {
        for (size_t j = 0; j < term_lists.size(); ++j)
            term_lists[j].insert(term_lists[j].end(), part[i].terms[j].begin(), part[i].terms[j].end());
        for (size_t j = 0; j < phrase_lists.size(); ++j)
            phrase_lists[j].insert(phrase_lists[j].end(), part[i].phrases[j].begin(), part[i].phrases[j].end());
    }
    return true;
}

// Whether a whole lowered query implies one of its own terms. Once every
// term of its recall has a list, the recall finds the texts holding it among
// those on the lists of the terms it implies (a few, for a whole note),
// which costs less than a place in a pass over the texts.
bool implies_own_term(const std::string& phrase) {
    for (const std::string& t : tokenize_terms(phrase))
        if (implied_by_text(phrase, t)) return true;
    return false;
}

size_t phrase_bytes(const std::vector<uint32_t>& list) { return list.capacity() * sizeof(uint32_t); }

void drop_postings(FastRecallIndex& x) {
    x.postings.clear();
    x.phrases.clear();
    x.posting_bytes = 0;
    x.prepared_bytes = 0;
    x.unpacked.clear();
    x.unpacked_bytes = 0;
}

// The number `put_varint` wrote at `at`, which is moved past it.
uint64_t get_varint(const uint8_t*& at) {
    uint64_t v = *at++;
    if (v < 0x80) return v;
    v &= 0x7F;
    for (unsigned shift = 7;; shift += 7) {
        const uint64_t b = *at++;
        v |= (b & 0x7F) << shift;
        if (b < 0x80) return v;
    }
}

void put_varint(std::vector<uint8_t>& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
}

// The filter's bits for a run of letters: two, from the two halves of one
// hash mixed apart. With eight bits a memory and a distinct run a memory,
// one word in twenty that no text holds still costs its pass.
template <class F>
void each_run_bit(const std::vector<uint64_t>& bits, std::string_view run, F&& f) {
    const uint64_t h = std::hash<std::string_view>{}(run);
    const uint64_t mask = bits.size() * 64 - 1;
    f(h & mask);
    f((h * 0x9E3779B97F4A7C15ull >> 32) & mask);
}

// Calls `f` with every run of three or more ASCII letters of `text` that
// has no letter on either side.
template <class F>
void each_letter_run(std::string_view text, F&& f) {
    for (size_t i = 0; i < text.size();) {
        if (!is_ascii_letter(text[i])) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < text.size() && is_ascii_letter(text[end])) ++end;
        if (end - i >= 3) f(text.substr(i, end - i));
        i = end;
    }
}

void add_letter_runs(std::vector<uint64_t>& bits, std::string_view text) {
    each_letter_run(text, [&](std::string_view run) {
        each_run_bit(bits, run, [&](uint64_t b) { bits[b / 64] |= uint64_t{1} << (b % 64); });
    });
}

// Whether `term` is a word the filter rules out: three or more ASCII
// letters that no run of the texts may equal. Such a word matches only
// word-bounded (it is not a short or CJK term), and a bounded occurrence
// of letters alone is a whole run.
bool ruled_out_by_runs(const FastRecallIndex& x, std::string_view term) {
    if (x.letter_runs.empty() || term.size() < 3) return false;
    for (const char c : term)
        if (!is_ascii_letter(c)) return false;
    bool all_set = true;
    each_run_bit(x.letter_runs, term,
                 [&](uint64_t b) { all_set = all_set && (x.letter_runs[b / 64] >> (b % 64) & 1) != 0; });
    return !all_set;
}

// The new memories `list[from..]` added to every cached list.
void extend_postings(FastRecallIndex& x, size_t from, SnapshotLowered& lowered) {
    const size_t added = x.records.size() - from;
    if (added == 0) return;
    if (added * (x.postings.size() + x.phrases.size()) > kMaxIncrementalChecks) {
        drop_postings(x);
        return;
    }
    std::string scratch;
    for (auto& [term, list] : x.postings) {
        const BytePairMask mask = byte_pair_mask(term);
        x.posting_bytes -= list.bytes();
        for (size_t p = from; p < x.records.size(); ++p) {
            const PositionedLowered& entry = lowered.at(p);
            if (!entry.pairs.covers(mask)) continue;
            if (const uint64_t c = count_term_occurrences(entry.text(scratch), term); c > 0)
                list.push_back({static_cast<uint32_t>(p), static_cast<uint32_t>(std::min<uint64_t>(c, UINT32_MAX))});
        }
        x.posting_bytes += list.bytes();
    }
    for (auto& [phrase, list] : x.phrases) {
        const BytePairMask mask = byte_pair_mask(phrase);
        x.posting_bytes -= phrase_bytes(list);
        for (size_t p = from; p < x.records.size(); ++p) {
            const PositionedLowered& entry = lowered.at(p);
            if (entry.pairs.covers(mask) && contains_text(entry.text(scratch), phrase))
                list.push_back(static_cast<uint32_t>(p));
        }
        x.posting_bytes += phrase_bytes(list);
    }
}

// The kept lists after the texts at some positions were replaced (each
// position ascending, with the entry of its text before): where a text now
// holds a term or phrase a different number of times, its entry in that
// list changes; the other lists stay as they are, so a merge into an old
// memory does not send the next recalls through every text again. Past the
// bound of the incremental checks the lists are dropped.
void retext_postings(FastRecallIndex& x, std::span<const std::pair<uint32_t, PositionedLowered>> changed,
                     SnapshotLowered& lowered) {
    if (changed.size() * (x.postings.size() + x.phrases.size()) > kMaxIncrementalChecks) {
        drop_postings(x);
        return;
    }
    std::string scratch;
    auto count_in = [&scratch](const PositionedLowered& entry, const BytePairMask& mask,
                               std::string_view term) -> uint64_t {
        return entry.pairs.covers(mask) ? count_term_occurrences(entry.text(scratch), term) : 0;
    };
    PostingList edits, all, merged;
    for (auto& [term, list] : x.postings) {
        const BytePairMask mask = byte_pair_mask(term);
        edits.clear();
        for (const auto& [p, before] : changed) {
            const uint64_t was = count_in(before, mask, term), now = count_in(lowered.at(p), mask, term);
            if (was != now) edits.push_back({p, static_cast<uint32_t>(std::min<uint64_t>(now, UINT32_MAX))});
        }
        if (edits.empty()) continue;
        list.unpack(all);
        merged.clear();
        size_t e = 0;
        const auto take_edit = [&] {
            if (edits[e].count > 0) merged.push_back(edits[e]);
            ++e;
        };
        for (const TermPosting& entry : all) {
            while (e < edits.size() && edits[e].position < entry.position) take_edit();
            if (e < edits.size() && edits[e].position == entry.position)
                take_edit();
            else
                merged.push_back(entry);
        }
        while (e < edits.size()) take_edit();
        x.posting_bytes -= list.bytes();
        list = PackedPostings(merged);
        x.posting_bytes += list.bytes();
    }
    for (auto& [phrase, list] : x.phrases) {
        const BytePairMask mask = byte_pair_mask(phrase);
        for (const auto& [p, before] : changed) {
            const PositionedLowered& now = lowered.at(p);
            const bool was = before.pairs.covers(mask) && contains_text(before.text(scratch), phrase);
            const bool holds = now.pairs.covers(mask) && contains_text(now.text(scratch), phrase);
            if (was == holds) continue;
            x.posting_bytes -= phrase_bytes(list);
            const auto at = std::lower_bound(list.begin(), list.end(), p);
            if (holds && (at == list.end() || *at != p))
                list.insert(at, p);
            else if (!holds && at != list.end() && *at == p)
                list.erase(at);
            x.posting_bytes += phrase_bytes(list);
        }
    }
}

}  // namespace

PackedPostings::PackedPostings(const PostingList& list) {
    bytes_.reserve(list.size() + list.size() / 2);
    for (const TermPosting& e : list) push_back(e);
    bytes_.shrink_to_fit();
}

void PackedPostings::push_back(const TermPosting& e) {
    const uint64_t gap = size_ == 0 ? e.position : e.position - last_;
    put_varint(bytes_, (gap << 1) | (e.count != 1 ? 1u : 0u));
    if (e.count != 1) put_varint(bytes_, e.count);
    last_ = e.position;
    ++size_;
}

void PackedPostings::erase_positions(std::span<const uint32_t> removed) {
    if (size_ == 0 || removed.empty() || removed.front() > last_) return;
    const uint8_t* const begin = bytes_.data();
    const uint8_t* const end = begin + bytes_.size();
    const uint8_t* at = begin;
    auto next = [&at] { return get_varint(at); };
    std::vector<uint8_t> out;
    out.reserve(bytes_.size());
    const uint8_t* copied = begin;  // bytes before this are in `out`
    size_t r = 0;
    uint32_t entries = 0, position = 0, kept_last = 0;
    bool any_kept = false;
    for (uint32_t i = 0; i < size_; ++i) {
        const uint8_t* start = at;
        const uint64_t v = next();
        const uint32_t count = (v & 1) ? static_cast<uint32_t>(next()) : 1u;
        position = i == 0 ? static_cast<uint32_t>(v >> 1) : position + static_cast<uint32_t>(v >> 1);
        while (r < removed.size() && removed[r] < position) ++r;
        if (r < removed.size() && removed[r] == position) {
            out.insert(out.end(), copied, start);
            copied = at;
            ++r;
            continue;
        }
        const uint32_t moved = position - static_cast<uint32_t>(r);
        const uint64_t gap = any_kept ? moved - kept_last : moved;
        if (gap != (v >> 1)) {
            out.insert(out.end(), copied, start);
            put_varint(out, (gap << 1) | (count != 1 ? 1u : 0u));
            if (count != 1) put_varint(out, count);
            copied = at;
        }
        ++entries;
        any_kept = true;
        kept_last = moved;
        // Every removed position lies before this entry: the gaps from here
        // on are those of the same neighbours.
        if (r == removed.size()) {
            entries += size_ - 1 - i;
            kept_last = last_ - static_cast<uint32_t>(removed.size());
            break;
        }
    }
    out.insert(out.end(), copied, end);
    if (entries == size_) {
        // Only positions moved: the bytes keep their room.
        std::copy(out.begin(), out.end(), bytes_.begin());
        bytes_.resize(out.size());
    } else {
        bytes_ = std::move(out);
    }
    size_ = entries;
    last_ = any_kept ? kept_last : 0;
}

void PackedPostings::unpack(PostingList& out) const {
    out.resize(size_);
    const uint8_t* at = bytes_.data();
    auto next = [&at] { return get_varint(at); };
    uint32_t position = 0;
    for (uint32_t i = 0; i < size_; ++i) {
        const uint64_t v = next();
        position = i == 0 ? static_cast<uint32_t>(v >> 1) : position + static_cast<uint32_t>(v >> 1);
        out[i] = {position, (v & 1) ? static_cast<uint32_t>(next()) : 1u};
    }
}

RecallColumn recall_column_of(const Memory& m, uint32_t term_count) {
    RecallColumn c;
    c.last_accessed_ms = datetime::to_unix_millis(m.last_accessed);
    c.topological_depth = m.topological_depth;
    c.has_confidence = m.confidence.has_value();
    c.confidence = m.confidence.value_or(0.0f);
    c.has_luoshu = m.luoshu_vector.has_value();
    c.luoshu_centre = c.has_luoshu ? (*m.luoshu_vector)[4] : 0.0f;
    if (m.luoshu_vector) {
        const auto& v = *m.luoshu_vector;
        if (std::all_of(v.begin(), v.end(), [](float f) { return std::isfinite(f); })) {
            size_t peak = 0;
            for (size_t i = 1; i < v.size(); ++i)
                if (v[i] >= v[peak]) peak = i;
            c.peak = static_cast<uint8_t>(peak);
        } else {
            c.peak = kNonFinitePeak;
        }
    }
    c.term_count = term_count;
    c.importance = m.importance;
    c.type = m.memory_type;
    if (m.bagua_category)
        for (size_t i = 0; i < std::size(kRecallCategories); ++i)
            if (*m.bagua_category == kRecallCategories[i]) {
                c.category = static_cast<int8_t>(i);
                break;
            }
    c.has_tags = !m.tags.empty();
    c.has_ttl = m.ttl_days && *m.ttl_days != 0;
    c.global = m.privacy_level == memory_types::PrivacyLevel::Global;
    return c;
}

RecordAddends column_addends(const RecallColumn& c, std::span<const char> query_category, int64_t now_ms, float rate,
                             std::optional<float> age_factor) {
    RecordAddends a;
    float r;
    if (age_factor) {
        r = *age_factor;
    } else {
        const int64_t hours = (now_ms - c.last_accessed_ms) / 3'600'000;
        const double days = static_cast<double>(hours) / 24.0;
        r = days <= 0.0 ? 1.0f
                        : static_cast<float>(std::exp(-static_cast<double>(rate) * days /
                                                      static_cast<double>(c.importance)));
    }
    const float damped = std::clamp((1.0f - kDepthDamping * c.topological_depth) * r, 0.0f, 1.0f);
    a.importance = kImportanceFactor * static_cast<float>(c.importance) * damped;
    a.type = c.type;
    if (c.type == memory_types::MemoryType::Synthesis) a.synthesis = c.has_confidence ? 0.3f * c.confidence : 0.15f;
    if (c.has_luoshu) {
        a.has_luoshu = true;
        a.luoshu = 0.1f * c.luoshu_centre;
    }
    // The table's categories differ from each other, so a memory matches
    // at most one of the query's.
    if (c.category >= 0 && query_category[static_cast<size_t>(c.category)]) a.category_hits = 1;
    return a;
}

float add_boosts(float s, const RecordAddends& a, bool lexical_hit, std::optional<float> activation,
                 bool preference_intent, bool decision_query) {
    for (uint32_t k = 0; k < a.tag_hits; ++k) s += kTagBonus;
    s += a.importance;
    if (activation) s += *activation;
    if (preference_intent && lexical_hit && a.type == memory_types::MemoryType::Preference) s += kPreferenceBoost;
    if (decision_query && lexical_hit && a.type == memory_types::MemoryType::Decision) s += kDecisionBoost;
    if (a.type == memory_types::MemoryType::Synthesis) s += a.synthesis;
    if (a.has_luoshu) s += a.luoshu;
    for (uint32_t k = 0; k < a.category_hits; ++k) s += kCategoryBoost;
    return s;
}

// Fewest candidate texts a thread reads for a whole query's holders.
constexpr size_t kPhraseRange = 16'384;

// How many posting budgets of unpacked lists an overlay keeps.
constexpr size_t kUnpackedBudgets = 2;

// As much as eight unpacked entries per memory.
size_t posting_budget(size_t n) { return sizeof(TermPosting) * std::max<size_t>(size_t{1} << 20, 8 * n); }

size_t kept_budget(const FastRecallIndex& x) { return posting_budget(x.records.size()) + x.prepared_bytes; }

namespace {

// Past this many memories forgotten between two uses, the index is made
// anew: each moves every later position down in every kept list and bitset.
constexpr size_t kMaxCompacted = 64;

// The positions of `x` whose records `list` no longer holds, ascending,
// when the rest of `list` begins with the others in their order (a forget
// keeps the order of the memories it leaves, a write in place keeps the
// id at its place, new memories go at the end). Empty when nothing was
// taken out; nullopt when `list` is not such a sequence, or more than
// `kMaxCompacted` were.
std::optional<std::vector<uint32_t>> forgotten_positions(const FastRecallIndex& x, const MemoryList& list) {
    const size_t old_n = x.records.size();
    size_t p = 0;
    const size_t common = std::min(old_n, list.size());
    while (p < common && x.records[p] == list[p]) ++p;
    if (p == old_n) return std::vector<uint32_t>{};
    // The kept records are matched in order, the first one that fits taken:
    // whatever the walk leaves of `list` after them is new. A record
    // replaced in place keeps its id.
    std::vector<uint32_t> removed;
    size_t j = p;
    for (size_t i = p; i < old_n; ++i) {
        if (j < list.size() && (x.records[i] == list[j] || x.records[i]->id == list[j]->id)) {
            ++j;
            continue;
        }
        if (removed.size() == kMaxCompacted) return std::nullopt;
        removed.push_back(static_cast<uint32_t>(i));
    }
    return removed;
}

// `positions` (ascending) without the `removed` ones, each later one moved
// down past those removed before it.
void drop_positions(std::vector<uint32_t>& positions, std::span<const uint32_t> removed) {
    size_t r = 0, kept = 0;
    for (const uint32_t p : positions) {
        while (r < removed.size() && removed[r] < p) ++r;
        if (r < removed.size() && removed[r] == p) continue;
        positions[kept++] = p - static_cast<uint32_t>(r);
    }
    positions.resize(kept);
}

// Takes bit `at` out of `bits`, moving every later bit down by one.
void erase_bit(std::vector<uint64_t>& bits, size_t at) {
    const size_t w = at / 64;
    if (w >= bits.size()) return;
    const uint64_t low = (uint64_t{1} << (at % 64)) - 1;
    bits[w] = (bits[w] & low) | ((bits[w] >> 1) & ~low);
    for (size_t k = w + 1; k < bits.size(); ++k) {
        bits[k - 1] |= (bits[k] & 1) << 63;
        bits[k] >>= 1;
    }
}

// Takes the `removed` positions (ascending, at most `kMaxCompacted`) out of
// every structure of `x`: what followed moves down, and the kept lists keep
// serving the terms they were made for instead of being made again from
// every text.
void compact_index(FastRecallIndex& x, std::span<const uint32_t> removed) {
    for (const uint32_t p : removed) {
        const RecallColumn& c = x.columns[p];
        x.total_terms -= c.term_count;
        if (c.peak == kNonFinitePeak && x.nonfinite_peaks > 0) --x.nonfinite_peaks;
        // Without it a category's bound may only fall: the bound is made
        // again only when it may have been this memory's.
        const float bound = x.bound_by_category[static_cast<size_t>(c.category + 1)];
        if (bits_of(boosts_bound(c)) == bits_of(bound)) x.bounds_dirty = true;
    }
    auto compact = [&removed](auto& v) {
        size_t r = 0, kept = 0;
        for (size_t i = 0; i < v.size(); ++i) {
            if (r < removed.size() && removed[r] == i) {
                ++r;
                continue;
            }
            if (kept != i) v[kept] = std::move(v[i]);
            ++kept;
        }
        v.resize(kept);
    };
    compact(x.records);
    compact(x.columns);
    compact(x.vectors);
    compact(x.lengths);
    for (std::vector<uint64_t>& bits : x.pair_positions) {
        for (auto it = removed.rbegin(); it != removed.rend(); ++it) erase_bit(bits, *it);
        bits.resize((x.records.size() + 63) / 64);
    }
    drop_positions(x.with_ttl, removed);
    for (std::vector<uint32_t>& at : x.by_peak) drop_positions(at, removed);
    for (auto& [tag, at] : x.by_tag) drop_positions(at, removed);
    for (auto& [term, list] : x.postings) {
        x.posting_bytes -= list.bytes();
        list.erase_positions(removed);
        x.posting_bytes += list.bytes();
    }
    for (auto& [phrase, list] : x.phrases) drop_positions(list, removed);
    // Unpacked by position, and gone with this generation.
    x.unpacked.clear();
    x.unpacked_bytes = 0;
    x.generation = next_generation();
    x.synced.reset();
}

}  // namespace

void sync_fast_recall_index(std::shared_ptr<FastRecallIndex>& index, const MemoryList& list,
                            SnapshotLowered& lowered) {
    std::string scratch;
    std::optional<std::vector<uint32_t>> forgotten;
    if (index) forgotten = forgotten_positions(*index, list);
    if (!index || !forgotten) {
        index = std::make_shared<FastRecallIndex>();
        index->generation = next_generation();
    } else if (!forgotten->empty()) {
        compact_index(*index, *forgotten);
    }
    FastRecallIndex& x = *index;
    const size_t old_n = x.records.size();
    bool text_changed = false;
    // The positions whose text changed, with the entry of the text before.
    std::vector<std::pair<uint32_t, PositionedLowered>> retexted;
    for (size_t p = 0; p < old_n; ++p) {
        if (x.records[p] == list[p]) continue;
        const Memory& before = *x.records[p];
        const Memory& now = *list[p];
        // Read before the record is replaced below: the index may hold the
        // last reference to the old one.
        const bool content_changed = before.content != now.content;
        if (content_changed) {
            text_changed = true;
            retexted.emplace_back(static_cast<uint32_t>(p), positioned_lowered(x.records[p]));
        }
        const RecallColumn old = x.columns[p];
        const RecallColumn c = recall_column_of(now, lowered.at(p).term_count);
        x.total_terms = x.total_terms - old.term_count + c.term_count;
        if (old.has_ttl != c.has_ttl) x.with_ttl_dirty = true;
        if (old.peak != c.peak) x.by_peak_dirty = true;
        if ((old.has_tags || c.has_tags) && before.tags != now.tags) x.by_tag_dirty = true;
        if (old.category != c.category || bits_of(boosts_bound(old)) != bits_of(boosts_bound(c))) x.bounds_dirty = true;
        x.columns[p] = c;
        x.vectors[p] = now.luoshu_vector.value_or(memory_types::LuoshuVector{});
        x.lengths[p] = mirror_trapezoid::length9(x.vectors[p]);
        x.records[p] = list[p];
        if (content_changed) {
            set_pair_bits(x, p, lowered.at(p).pairs, false);
            if (!x.letter_runs.empty()) add_letter_runs(x.letter_runs, lowered.at(p).text(scratch));
        }
    }
    if (text_changed || list.size() > old_n) x.generation = next_generation();
    if (text_changed) retext_postings(x, retexted, lowered);
    // Room for the memories added here, made once: grown entry by entry,
    // every list (and each of the 256 bitsets) ended with up to twice the
    // room it needs, a third of it unused at 100k memories. Later additions,
    // a few at a time, add a sixteenth.
    if (list.size() > old_n) {
        auto make_room = [&](auto& v, size_t need) {
            if (v.capacity() < need) v.reserve(old_n == 0 ? need : std::max(need, v.size() + v.size() / 16));
        };
        make_room(x.columns, list.size());
        make_room(x.vectors, list.size());
        make_room(x.lengths, list.size());
        make_room(x.records, list.size());
        for (std::vector<uint64_t>& b : x.pair_positions) make_room(b, (list.size() + 63) / 64);
    }
    for (size_t p = old_n; p < list.size(); ++p) {
        const RecallColumn c = recall_column_of(*list[p], lowered.at(p).term_count);
        x.total_terms += c.term_count;
        if (c.has_ttl && !x.with_ttl_dirty) x.with_ttl.push_back(static_cast<uint32_t>(p));
        if (!x.by_peak_dirty) {
            if (c.peak < 9) x.by_peak[c.peak].push_back(static_cast<uint32_t>(p));
            if (c.peak == kNonFinitePeak) ++x.nonfinite_peaks;
        }
        if (c.has_tags) x.by_tag_dirty = true;
        if (!x.bounds_dirty) {
            float& slot = x.bound_by_category[static_cast<size_t>(c.category + 1)];
            if (const float b = boosts_bound(c); b > slot) slot = b;
        }
        x.columns.push_back(c);
        x.vectors.push_back(list[p]->luoshu_vector.value_or(memory_types::LuoshuVector{}));
        x.lengths.push_back(mirror_trapezoid::length9(x.vectors.back()));
        x.records.push_back(list[p]);
        set_pair_bits(x, p, lowered.at(p).pairs, true);
        if (!x.letter_runs.empty()) add_letter_runs(x.letter_runs, lowered.at(p).text(scratch));
    }
    extend_postings(x, old_n, lowered);
    if (x.posting_bytes > kept_budget(x)) drop_postings(x);
    if (lowered.snapshot().get() == &list)
        x.synced = lowered.snapshot();
    else
        x.synced.reset();
}

namespace {

// Smaller lists are left to the heap: a later run faults the pages given
// back in again, and walks at 100k memories, whose lists are mostly under
// this, were slower when lists from 256 KiB (a few percent) or 64 KiB
// (about a third) were given back. At a million memories the lists from
// here on hold most of the bytes.
constexpr size_t kReleasedFrom = size_t{512} << 10;

template <class T>
void release_before_free(const std::vector<T>& list) {
    const size_t bytes = list.capacity() * sizeof(T);
    if (bytes >= kReleasedFrom) platform::release_pages_before_free(list.data(), bytes);
}

}  // namespace

PostingOverlay::~PostingOverlay() { reset(0); }

void PostingOverlay::reset(uint64_t at) {
    for (const auto& [term, list] : postings) release_before_free(list);
    for (const auto& [phrase, list] : phrases) release_before_free(list);
    for (const auto& [term, list] : unpacked) release_before_free(list);
    postings.clear();
    phrases.clear();
    unpacked.clear();
    unpacked_bytes = 0;
    generation = at;
}

namespace {

// Whether `x` is what a bring-up-to-date with `all` (the records of
// `lowered`'s snapshot) and a refresh of its bounds would leave: the same
// list object it was last brought up to date with (the weak reference keeps
// that object's identity from passing to a newer list), nothing marked for
// rebuilding.
bool up_to_date(const FastRecallIndex& x, const MemoryList& all, const SnapshotLowered& lowered) {
    const Snapshot& snapshot = lowered.snapshot();
    if (snapshot.get() != &all || x.records.size() != all.size()) return false;
    if (x.synced.owner_before(snapshot) || snapshot.owner_before(x.synced) || x.synced.expired()) return false;
    return !x.with_ttl_dirty && !x.by_peak_dirty && !x.by_tag_dirty && !x.bounds_dirty;
}

// Whether the lists of `terms` and `phrase` need no pass over the texts.
bool holds_lists(const FastRecallIndex& x, std::span<const std::string> terms, const std::string* phrase,
                 const PostingOverlay* overlay) {
    if (overlay && overlay->generation != x.generation) overlay = nullptr;
    for (const std::string& t : terms)
        if (!x.postings.contains(std::string_view(t)) &&
            !(overlay && overlay->postings.contains(std::string_view(t))))
            return false;
    return !phrase || x.phrases.contains(std::string_view(*phrase)) ||
           (overlay && overlay->phrases.contains(std::string_view(*phrase)));
}

// Spare working spaces kept for the users sharing the index: as many as
// can run at once.
size_t spare_scratch_cap() {
    // Read once: every call reads a file of the system.
    static const size_t cap = std::max(1u, std::thread::hardware_concurrency());
    return cap;
}

}  // namespace

void FastRecallIndexUse::release() {
    if (index_ && lent_) {
        std::lock_guard guard(index_->spare_lock);
        index_->scratch_lent = false;
    }
    lent_ = false;
    if (index_ && own_scratch_) {
        std::lock_guard guard(index_->spare_lock);
        if (index_->spare_scratch.size() < spare_scratch_cap()) index_->spare_scratch.push_back(std::move(own_scratch_));
    }
    own_scratch_.reset();
    index_ = nullptr;
    scratch_ = nullptr;
    if (shared_.owns_lock()) shared_.unlock();
    if (exclusive_.owns_lock()) exclusive_.unlock();
}

FastRecallIndexUse use_fast_recall_index(MemoryStore& store, const MemoryList& all, SnapshotLowered& lowered,
                                         std::span<const std::string> terms, const std::string* phrase,
                                         const PostingOverlay* overlay, std::chrono::milliseconds wait) {
    FastRecallIndexUse use;
    auto deadline = std::chrono::steady_clock::now() + wait;
    // Two rounds at most: the second only after this recall brought the
    // index up to date, with a wait of its own so that the recall that did
    // the work is not the one sent to scan the store.
    for (int round = 0; round < 2; ++round) {
        std::shared_lock shared(store.fast_recall_mu, std::defer_lock);
        if (shared.try_lock_until(deadline)) {
            if (store.fast_recall_index && up_to_date(*store.fast_recall_index, all, lowered) &&
                holds_lists(*store.fast_recall_index, terms, phrase, overlay)) {
                FastRecallIndex& x = *store.fast_recall_index;
                {
                    std::lock_guard guard(x.spare_lock);
                    if (!x.scratch_lent) {
                        x.scratch_lent = use.lent_ = true;
                        use.scratch_ = &x.scratch;
                    } else if (!x.spare_scratch.empty()) {
                        use.own_scratch_ = std::move(x.spare_scratch.back());
                        x.spare_scratch.pop_back();
                    }
                }
                if (!use.lent_) {
                    if (!use.own_scratch_) use.own_scratch_ = std::make_unique<RankingScratch>();
                    use.scratch_ = use.own_scratch_.get();
                }
                use.index_ = &x;
                use.shared_ = std::move(shared);
                return use;
            }
            shared.unlock();
        }
        std::unique_lock exclusive(store.fast_recall_mu, std::defer_lock);
        if (!exclusive.try_lock_until(deadline)) return use;
        sync_fast_recall_index(store.fast_recall_index, all, lowered);
        FastRecallIndex& x = *store.fast_recall_index;
        refresh_fast_recall_bounds(x);
        // Up to date and holding the lists, the index needs this recall's
        // ranking no more than anyone else's: held alone through it, every
        // recall after a write would queue behind the one that synced.
        // Missing lists are made by the ranking, alone, and kept.
        if (round == 0 && holds_lists(x, terms, phrase, overlay)) {
            exclusive.unlock();
            deadline = std::chrono::steady_clock::now() + wait;
            continue;
        }
        use.index_ = &x;
        use.scratch_ = &x.scratch;
        use.exclusive_ = std::move(exclusive);
        return use;
    }
    return use;
}

void release_fast_recall_working_space(MemoryStore& store) {
    std::unique_lock lock(store.fast_recall_mu, std::try_to_lock);
    if (!lock || !store.fast_recall_index) return;
    FastRecallIndex& x = *store.fast_recall_index;
    // Empty blocks, as the next use expects: it sizes them afresh. The
    // index's own blocks by position stay: the first recall after a quiet
    // moment takes the index alone, and faulting them in again (twenty
    // bytes a memory) was a fifth of its time at a million memories.
    std::vector<RowSums> sums = std::move(x.scratch.sums);
    std::vector<uint32_t> row_of = std::move(x.scratch.row_of);
    x.scratch = RankingScratch{};
    x.scratch.sums = std::move(sums);
    x.scratch.row_of = std::move(row_of);
    {
        std::lock_guard guard(x.spare_lock);
        x.spare_scratch.clear();
    }
    StringMap<PostingList>().swap(x.unpacked);
    x.unpacked_bytes = 0;
}

namespace {

// Texts whose terms are counted to find a store's common ones: enough to
// find every term held by more than one memory in ten thousand, and the
// matcher of the pass takes fewer terms than that.
constexpr size_t kVocabularySample = 16'384;
// Most terms given lists at load: each list kept is checked against every
// memory added later (`extend_postings`).
constexpr size_t kCommonTermsMost = 4'096;
// Memories a thread of the pass at load takes at least.
constexpr size_t kCommonPassRange = 8'192;

// The terms of `entries` by the number of sampled texts holding them, most
// first (ties by text), with that number scaled to the whole store.
std::vector<std::pair<size_t, std::string>> sampled_vocabulary(std::span<const PositionedLowered* const> entries) {
    const size_t n = entries.size();
    const size_t step = std::max<size_t>(1, n / kVocabularySample);
    const size_t sampled = (n + step - 1) / step;
    std::mutex merge_lock;
    std::unordered_map<std::string, size_t> held;
    for_ranges(sampled, kCommonPassRange / 4, [&](size_t begin, size_t end) {
        std::unordered_map<std::string, size_t> own;
        std::string scratch;
        for (size_t i = begin; i < end; ++i)
            for (std::string& t : term_set(tokenize_terms(entries[i * step]->text(scratch)))) ++own[std::move(t)];
        std::lock_guard lock(merge_lock);
        for (auto& [t, c] : own) held[t] += c;
    });
    std::vector<std::pair<size_t, std::string>> out;
    out.reserve(held.size());
    for (auto& [t, c] : held) out.emplace_back(c * step, t);
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    return out;
}

}  // namespace

void prepare_common_postings(MemoryStore& store, const Snapshot& snapshot, size_t from,
                             const std::function<void()>& made) {
    if (!snapshot || snapshot->size() < from || snapshot->empty()) return;
    const size_t n = snapshot->size();
    uint64_t generation = 0;
    {
        std::shared_lock lock(store.fast_recall_mu);
        if (!store.fast_recall_index || store.fast_recall_index->synced.lock() != snapshot) return;
        generation = store.fast_recall_index->generation;
    }
    SnapshotLowered lowered(store.cache, snapshot);
    // Taken on this thread: the lowered table may fill on first use.
    std::vector<const PositionedLowered*> entries(n);
    for (size_t p = 0; p < n; ++p) entries[p] = &lowered.at(p);

    // Lists made here have an allowance of their own beside the budget
    // (`FastRecallIndex::prepared_bytes`): at a million memories the common
    // words' lists fill all of it, and a query's other words would then find
    // no room and be looked for in every text at each recall.
    const size_t allowance = posting_budget(n);
    step_timing::StepTimer steps("common lists");
    // The most common terms, as many as one matcher with a folded table
    // takes: a pass with a larger one walks its trie, several times slower.
    std::vector<std::string> terms;
    std::array<bool, 256> byte_seen{};
    size_t term_bytes = 0, distinct_bytes = 0;
    const std::vector<std::pair<size_t, std::string>> vocabulary = sampled_vocabulary(entries);
    for (const auto& [held, term] : vocabulary) {
        if (held < 2 * std::max<size_t>(1, n / kVocabularySample) || terms.size() >= kCommonTermsMost) break;
        size_t fresh = 0;
        for (const char c : term) fresh += byte_seen[static_cast<unsigned char>(c)] ? 0 : 1;
        if ((term_bytes + term.size() + 1) * (distinct_bytes + fresh + 1) > kMatcherTableCells) continue;
        for (const char c : term) {
            distinct_bytes += byte_seen[static_cast<unsigned char>(c)] ? 0 : 1;
            byte_seen[static_cast<unsigned char>(c)] = true;
        }
        term_bytes += term.size();
        terms.push_back(term);
    }
    steps.step(fmt::format("{} of {} terms chosen", terms.size(), vocabulary.size()));
    if (terms.empty()) return;

    // The runs filter, a byte a memory rounded up to a power of two (a
    // megabyte at a million), filled by every range.
    size_t run_words = 1;
    while (run_words * 64 < 8 * n) run_words *= 2;
    std::vector<uint64_t> runs(run_words, 0);
    // Consecutive ranges, each with a matcher of its own (its scan space is
    // not shared), joined in range order: the lists of one pass.
    std::mutex parts_lock;
    std::vector<std::pair<size_t, std::vector<PackedPostings>>> parts;
    for_ranges(n, kCommonPassRange, [&](size_t begin, size_t end) {
        const TermMatcher matcher(terms);
        std::vector<PackedPostings> lists(matcher.distinct());
        std::vector<TermMatcher::Hit> hits;
        // A filter of its own, merged below: bits set by every core in one
        // shared block would move its lines between them at every write.
        std::vector<uint64_t> own_runs(run_words, 0);
        std::string scratch, next_scratch;
        std::vector<TermMatcher::Hit> next_hits;
        const auto keep = [&](size_t p, const std::vector<TermMatcher::Hit>& found) {
            for (const TermMatcher::Hit& h : found)
                lists[h.id].push_back(
                    {static_cast<uint32_t>(p), static_cast<uint32_t>(std::min<uint64_t>(h.count, UINT32_MAX))});
        };
        // Two texts at a time, in order, so that each list still grows by
        // position.
        size_t p = begin;
        for (; p + 1 < end; p += 2) {
            const std::string_view text = entries[p]->text(scratch);
            const std::string_view next = entries[p + 1]->text(next_scratch);
            add_letter_runs(own_runs, text);
            add_letter_runs(own_runs, next);
            matcher.count_pair(text, next, hits, next_hits, &entries[p]->pairs, &entries[p + 1]->pairs);
            keep(p, hits);
            keep(p + 1, next_hits);
        }
        if (p < end) {
            const std::string_view text = entries[p]->text(scratch);
            add_letter_runs(own_runs, text);
            (void)matcher.count(text, &entries[p]->pairs, hits, nullptr);
            keep(p, hits);
        }
        std::lock_guard lock(parts_lock);
        for (size_t w = 0; w < run_words; ++w) runs[w] |= own_runs[w];
        parts.emplace_back(begin, std::move(lists));
    });
    std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<PackedPostings> lists = std::move(parts.front().second);
    PostingList entries_of;
    for (size_t r = 1; r < parts.size(); ++r)
        for (size_t id = 0; id < lists.size(); ++id) {
            parts[r].second[id].unpack(entries_of);
            for (const TermPosting& e : entries_of) lists[id].push_back(e);
        }

    steps.step("pass");
    if (made) made();
    std::unique_lock lock(store.fast_recall_mu);
    if (!store.fast_recall_index) return;
    FastRecallIndex& x = *store.fast_recall_index;
    if (x.generation != generation || x.synced.lock() != snapshot) return;
    x.letter_runs = std::move(runs);
    // Terms are distinct, so the matcher's ids are the terms' places.
    for (size_t id = 0; id < terms.size(); ++id) {
        PackedPostings& kept = lists[id];
        kept.shrink_to_fit();
        if (x.postings.contains(std::string_view(terms[id]))) continue;
        if (x.prepared_bytes + kept.bytes() > allowance) continue;
        x.posting_bytes += kept.bytes();
        x.prepared_bytes += kept.bytes();
        x.postings.emplace(std::move(terms[id]), std::move(kept));
    }
    steps.step(fmt::format("kept, {} bytes", x.prepared_bytes));
}

bool lookup_postings(FastRecallIndex& x, std::span<const std::string> terms, const std::string* phrase,
                     SnapshotLowered& lowered, RecallStop& stop, PostingLookup& out, const PostingOverlay* overlay,
                     bool shared) {
    if (overlay && overlay->generation != x.generation) overlay = nullptr;
    out.lists.assign(terms.size(), nullptr);
    out.phrase = nullptr;
    // One slot per term, made before any pointer into it is handed out.
    out.local.clear();
    out.local.resize(terms.size());
    out.local_phrase.clear();
    std::vector<std::string> cold;
    std::vector<size_t> cold_at;
    // A shared use reads the unpacked lists of the current generation and
    // adds none.
    const bool unpacked_current = x.unpacked_generation == x.generation;
    if (!unpacked_current && !shared) {
        x.unpacked.clear();
        x.unpacked_bytes = 0;
        x.unpacked_generation = x.generation;
    }
    // What this lookup would add to the unpacked lists; over the budget,
    // those of earlier lookups go first.
    const size_t unpacked_budget = posting_budget(x.records.size()) / 4;
    if (!shared) {
        size_t wanted = 0;
        for (const std::string& t : terms)
            if (!x.unpacked.contains(std::string_view(t)))
                if (auto it = x.postings.find(std::string_view(t)); it != x.postings.end())
                    wanted += it->second.size() * sizeof(TermPosting);
        if (x.unpacked_bytes + wanted > unpacked_budget) {
            x.unpacked.clear();
            x.unpacked_bytes = 0;
        }
    }
    for (size_t j = 0; j < terms.size(); ++j) {
        if (auto it = x.postings.find(std::string_view(terms[j])); it != x.postings.end()) {
            if (overlay) {
                if (auto u = overlay->unpacked.find(std::string_view(terms[j])); u != overlay->unpacked.end()) {
                    out.lists[j] = &u->second;
                    continue;
                }
                const size_t bytes = it->second.size() * sizeof(TermPosting);
                if (overlay->unpacked_bytes + bytes <= kUnpackedBudgets * posting_budget(x.records.size())) {
                    PostingList& kept = overlay->unpacked[terms[j]];
                    it->second.unpack(kept);
                    overlay->unpacked_bytes += bytes;
                    out.lists[j] = &kept;
                    continue;
                }
            }
            if (shared && !unpacked_current) {
                it->second.unpack(out.local[j]);
                out.lists[j] = &out.local[j];
                continue;
            }
            if (auto u = x.unpacked.find(std::string_view(terms[j])); u != x.unpacked.end()) {
                out.lists[j] = &u->second;
                continue;
            }
            const size_t bytes = it->second.size() * sizeof(TermPosting);
            if (!shared && x.unpacked_bytes + bytes <= unpacked_budget) {
                PostingList& kept = x.unpacked[terms[j]];
                it->second.unpack(kept);
                x.unpacked_bytes += bytes;
                out.lists[j] = &kept;
                continue;
            }
            it->second.unpack(out.local[j]);
            out.lists[j] = &out.local[j];
            continue;
        }
        if (overlay)
            if (auto it = overlay->postings.find(std::string_view(terms[j])); it != overlay->postings.end()) {
                out.lists[j] = &it->second;
                continue;
            }
        if (ruled_out_by_runs(x, terms[j])) {
            // An empty list, kept so that later recalls share the index.
            if (!shared) x.postings.try_emplace(terms[j]);
            out.lists[j] = &out.local[j];
            continue;
        }
        cold.push_back(terms[j]);
        cold_at.push_back(j);
    }
    if (phrase) {
        if (auto it = x.phrases.find(std::string_view(*phrase)); it != x.phrases.end())
            out.phrase = &it->second;
        else if (overlay)
            if (auto o = overlay->phrases.find(std::string_view(*phrase)); o != overlay->phrases.end())
                out.phrase = &o->second;
    }
    const bool phrase_cold = phrase && !out.phrase;
    if (cold.empty() && !phrase_cold) return true;
    // Every text that holds the phrase holds each term the phrase implies,
    // so with the terms' lists at hand only the texts on all of those lists
    // are read (intersected rarest first): a new query costs the memories
    // holding its words together, not a pass over the whole store.
    if (cold.empty()) {
        std::vector<const PostingList*> implied;
        for (size_t j = 0; j < terms.size(); ++j)
            if (implied_by_text(*phrase, terms[j])) implied.push_back(out.lists[j]);
        if (!implied.empty()) {
            std::stable_sort(implied.begin(), implied.end(),
                             [](const PostingList* a, const PostingList* b) { return a->size() < b->size(); });
            std::vector<uint32_t> candidates;
            candidates.reserve(implied.front()->size());
            for (const TermPosting& e : *implied.front()) candidates.push_back(e.position);
            const auto before = [](const TermPosting& e, uint32_t p) { return e.position < p; };
            for (size_t i = 1; i < implied.size() && !candidates.empty(); ++i) {
                if (stop()) return false;
                const PostingList& list = *implied[i];
                size_t kept = 0;
                auto it = list.begin();
                for (const uint32_t p : candidates) {
                    it = std::lower_bound(it, list.end(), p, before);
                    if (it == list.end()) break;
                    if (it->position == p) candidates[kept++] = p;
                }
                candidates.resize(kept);
            }
            const BytePairMask mask = byte_pair_mask(*phrase);
            // Entries are taken on this thread (the lowered table may fill
            // on first use); the texts are read by the cores, a flag per
            // candidate, and the holders gathered in order after. A query of
            // a store's common words has tens of thousands of candidates.
            std::vector<const PositionedLowered*> entries(candidates.size());
            for (size_t i = 0; i < candidates.size(); ++i) {
                if (stop()) return false;
                entries[i] = &lowered.at(candidates[i]);
            }
            std::vector<char> holds(candidates.size(), 0);
            for_ranges(candidates.size(), kPhraseRange, [&](size_t begin, size_t end) {
                std::string scratch;
                for (size_t i = begin; i < end; ++i)
                    holds[i] = entries[i]->pairs.covers(mask) && contains_text(entries[i]->text(scratch), *phrase);
            });
            if (stop()) return false;
            std::vector<uint32_t> holders;
            for (size_t i = 0; i < candidates.size(); ++i)
                if (holds[i]) holders.push_back(candidates[i]);
            holders.shrink_to_fit();
            const size_t added = phrase_bytes(holders);
            if (!shared && x.posting_bytes + added <= kept_budget(x)) {
                out.phrase = &x.phrases.try_emplace(*phrase, std::move(holders)).first->second;
                x.posting_bytes += added;
            } else {
                out.local_phrase = std::move(holders);
                out.phrase = &out.local_phrase;
            }
            return true;
        }
    }

    std::vector<PostingList> cold_lists;
    std::vector<std::vector<uint32_t>> phrase_lists;
    if (!scan_lists(x, cold, phrase_cold ? std::span<const std::string>(phrase, 1) : std::span<const std::string>(),
                    lowered, stop, cold_lists, phrase_lists))
        return false;
    // Kept for later queries while the budget allows; a store whose lists
    // outgrow it keeps those it has.
    std::vector<PackedPostings> packed;
    packed.reserve(cold.size());
    size_t added = phrase_cold ? phrase_bytes(phrase_lists.front()) : 0;
    for (const PostingList& l : cold_lists) {
        packed.emplace_back(l);
        added += packed.back().bytes();
    }
    const bool keep = !shared && x.posting_bytes + added <= kept_budget(x);
    for (size_t j = 0; j < cold.size(); ++j) {
        if (keep) x.postings.try_emplace(cold[j], std::move(packed[j]));
        out.local[cold_at[j]] = std::move(cold_lists[j]);
        out.lists[cold_at[j]] = &out.local[cold_at[j]];
    }
    if (phrase_cold) {
        if (keep) {
            out.phrase = &x.phrases.try_emplace(*phrase, std::move(phrase_lists.front())).first->second;
        } else {
            out.local_phrase = std::move(phrase_lists.front());
            out.phrase = &out.local_phrase;
        }
    }
    if (keep) x.posting_bytes += added;
    return true;
}

bool prefetch_postings(FastRecallIndex& x, std::span<const std::string> terms, std::span<const std::string> phrases,
                       SnapshotLowered& lowered, RecallStop& stop, PostingOverlay& overlay) {
    if (overlay.generation != x.generation) overlay.reset(x.generation);
    std::vector<std::string> cold_terms, cold_phrases;
    std::unordered_set<std::string_view> seen;
    for (const std::string& t : terms)
        if (!x.postings.contains(std::string_view(t)) && !overlay.postings.contains(std::string_view(t)) &&
            seen.insert(t).second)
            cold_terms.push_back(t);
    seen.clear();
    for (const std::string& p : phrases)
        if (!x.phrases.contains(std::string_view(p)) && !overlay.phrases.contains(std::string_view(p)) &&
            seen.insert(p).second && !implies_own_term(p))
            cold_phrases.push_back(p);
    if (cold_terms.empty() && cold_phrases.empty()) return true;
    std::vector<PostingList> term_lists;
    std::vector<std::vector<uint32_t>> phrase_lists;
    if (!scan_lists(x, cold_terms, cold_phrases, lowered, stop, term_lists, phrase_lists)) return false;
    std::vector<PackedPostings> packed;
    packed.reserve(term_lists.size());
    size_t added = 0;
    for (const PostingList& l : term_lists) {
        packed.emplace_back(l);
        added += packed.back().bytes();
    }
    for (const auto& l : phrase_lists) added += phrase_bytes(l);
    // The index keeps them on the terms of a recall's own pass.
    const bool keep = x.posting_bytes + added <= kept_budget(x);
    for (size_t j = 0; j < cold_terms.size(); ++j) {
        if (keep)
            x.postings.try_emplace(cold_terms[j], std::move(packed[j]));
        else
            overlay.postings.try_emplace(cold_terms[j], std::move(term_lists[j]));
    }
    for (size_t j = 0; j < cold_phrases.size(); ++j)
        (keep ? x.phrases : overlay.phrases).try_emplace(cold_phrases[j], std::move(phrase_lists[j]));
    if (keep) x.posting_bytes += added;
    return true;
}

void refresh_fast_recall_bounds(FastRecallIndex& x) {
    if (x.with_ttl_dirty) {
        x.with_ttl.clear();
        for (size_t p = 0; p < x.columns.size(); ++p)
            if (x.columns[p].has_ttl) x.with_ttl.push_back(static_cast<uint32_t>(p));
        x.with_ttl_dirty = false;
    }
    if (x.by_peak_dirty) {
        for (std::vector<uint32_t>& at : x.by_peak) at.clear();
        x.nonfinite_peaks = 0;
        for (size_t p = 0; p < x.columns.size(); ++p) {
            const uint8_t peak = x.columns[p].peak;
            if (peak < 9) x.by_peak[peak].push_back(static_cast<uint32_t>(p));
            if (peak == kNonFinitePeak) ++x.nonfinite_peaks;
        }
        x.by_peak_dirty = false;
    }
    if (x.by_tag_dirty) {
        x.by_tag.clear();
        for (size_t p = 0; p < x.columns.size(); ++p) {
            if (!x.columns[p].has_tags) continue;
            for (const std::string& tag : x.records[p]->tags) {
                std::vector<uint32_t>& at = x.by_tag[has_uppercase(tag) ? text::to_lower(tag) : tag];
                if (at.empty() || at.back() != p) at.push_back(static_cast<uint32_t>(p));
            }
        }
        x.by_tag_dirty = false;
    }
    if (x.bounds_dirty) {
        x.bound_by_category.fill(kNoBound);
        for (const RecallColumn& c : x.columns) {
            float& slot = x.bound_by_category[static_cast<size_t>(c.category + 1)];
            // A NaN score ranks last, so it bounds nothing.
            if (const float b = boosts_bound(c); b > slot) slot = b;
        }
        x.bounds_dirty = false;
    }
}

}  // namespace qvz::memory_store
