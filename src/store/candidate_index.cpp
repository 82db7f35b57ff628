#include "store/candidate_index.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/env.hpp"
#include "base/parallel.hpp"
#include "base/step_timing.hpp"
#include "store/memory_store_cache.hpp"
#include "base/text.hpp"

namespace qvz::memory_store {

namespace {

// The capacity a posting list is given when it is built or full. The load
// gives every list its exact length, and the standard growth would then
// double a list on the first posting a write adds to it: the first writes
// after a start copied lists spanning most of the store under the lock, and
// a few hundred writes grew the index by more than a quarter. A few places
// to spare let the first writes append in place, and a full list grows by a
// sixteenth: a few copied entries per posting, less than a posting inserted
// in the middle moves.
size_t posting_room(size_t postings) { return postings + postings / 16 + 4; }

void make_room_for_one(std::vector<uint32_t>& list) {
    if (list.size() == list.capacity()) list.reserve(posting_room(list.size() + 1));
}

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

// `text::is_whitespace`, with the ASCII answer inline: every character of
// a whole store's texts is tested at each load.
bool is_space(char32_t c) {
    if (c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    return text::is_whitespace(c);
}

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
        if (!is_space(ch)) ++n;
        if (is_cjk_ideograph(ch)) ++c;
    }
    if (n == 0) return 0.0f;
    return static_cast<float>(c) / static_cast<float>(n);
}

void sort_unique(KeySet& keys) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

// Calls `emit` with each `space`-separated word of `text` trimmed of what
// is not `alnum` at both ends (words left empty are skipped): the same
// split over decoded characters and, for texts of ASCII alone, over bytes.
template <class View, class Space, class Alnum, class Emit>
void for_each_trimmed_word(View text, Space space, Alnum alnum, Emit emit) {
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && space(text[i])) ++i;
        size_t j = i;
        while (j < text.size() && !space(text[j])) ++j;
        size_t b = i;
        size_t e = j;
        while (b < e && !alnum(text[b])) ++b;
        while (e > b && !alnum(text[e - 1])) --e;
        if (e > b) emit(text.substr(b, e - b));
        i = j;
    }
}

// Walks the terms of a lower-cased text given as characters and tells
// `sink` about them. Mostly-CJK texts: whitespace is dropped, runs of
// ASCII letters, digits, '_' and '-' are words, other letters form runs
// whose neighbouring pairs are terms (a run of one is its own term), and a
// text of one character is that character. Other texts: whitespace
// separated words trimmed of non-alphanumeric characters at both ends.
// `mostly_cjk` is `cjk_ratio_of(chars) >= 0.3f`, which the callers need too.
template <class Sink>
void walk_terms(std::u32string_view chars, bool mostly_cjk, Sink& sink) {
    if (mostly_cjk) {
        size_t kept = 0;
        char32_t only = 0;
        for (char32_t c : chars) {
            if (is_space(c)) continue;
            only = c;
            if (++kept > 1) break;
        }
        if (kept == 0) return;
        if (kept == 1) {
            sink.single(only);
            return;
        }
        for (char32_t c : chars) {
            if (is_space(c)) continue;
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
    for_each_trimmed_word(chars, [](char32_t c) { return is_space(c); },
                          [](char32_t c) { return is_alphanumeric(c); },
                          [&](std::u32string_view word) { sink.plain_word(word); });
}

// Takes the terms `walk_terms` finds to `out`, which receives each as bytes,
// as characters or as a pair of characters (`add_bytes`, `add_chars`,
// `add_pair`).
template <class Out>
struct TermCollector {
    Out& out;
    std::string word;
    std::u32string run;
    void single(char32_t c) { out.add_chars(std::u32string_view(&c, 1)); }
    void word_char(char32_t c) { word.push_back(static_cast<char>(c)); }
    void end_word() {
        if (word.empty()) return;
        out.add_bytes(word);
        word.clear();
    }
    void run_char(char32_t c) { run.push_back(c); }
    void end_run() {
        if (run.size() == 1) {
            out.add_chars(run);
        } else if (run.size() >= 2) {
            for (size_t i = 0; i + 1 < run.size(); ++i) out.add_pair(run[i], run[i + 1]);
        }
        run.clear();
    }
    void plain_word(std::u32string_view w) { out.add_chars(w); }
};

struct TermList {
    std::vector<std::string> terms;
    void add_bytes(std::string_view b) { terms.emplace_back(b); }
    void add_chars(std::u32string_view c) { terms.push_back(utf8_of(c)); }
    void add_pair(char32_t a, char32_t b) { terms.push_back(pair_text(a, b)); }
};

// Terms of a lower-cased text given as characters.
std::vector<std::string> terms_of_lowered(std::u32string_view chars) {
    TermList list;
    TermCollector<TermList> sink{list};
    walk_terms(chars, cjk_ratio_of(chars) >= 0.3f, sink);
    return std::move(list.terms);
}

// Keys of texts as spans of one byte buffer: a whole store's keys are
// derived at each start, and a string per key was most of that cost.
struct KeyArena {
    struct Span {
        size_t offset;
        size_t size;
    };
    std::string bytes;
    std::vector<Span> spans;

    std::string_view view(const Span& s) const { return {bytes.data() + s.offset, s.size}; }
    void add_bytes(std::string_view b) {
        spans.push_back({bytes.size(), b.size()});
        bytes.append(b);
    }
    void add_chars(std::u32string_view chars) {
        const size_t at = bytes.size();
        for (char32_t c : chars) text::append_utf8(bytes, c);
        spans.push_back({at, bytes.size() - at});
    }
    void add_pair(char32_t a, char32_t b) {
        const size_t at = bytes.size();
        text::append_utf8(bytes, a);
        text::append_utf8(bytes, b);
        spans.push_back({at, bytes.size() - at});
    }
    // The spans from `from` on: sorted by bytes, repeats dropped.
    void sort_unique_from(size_t from) {
        const auto first = spans.begin() + static_cast<std::ptrdiff_t>(from);
        std::sort(first, spans.end(), [this](const Span& a, const Span& b) { return view(a) < view(b); });
        spans.erase(std::unique(first, spans.end(), [this](const Span& a, const Span& b) { return view(a) == view(b); }),
                    spans.end());
    }
};

// Terms mixing ASCII letters and digits add their digit and non-digit runs,
// which are pieces of the term's own bytes: for the terms of `arena` from
// `first` on.
void add_digit_runs(KeyArena& arena, size_t first) {
    const size_t terms_end = arena.spans.size();
    for (size_t k = first; k < terms_end; ++k) {
        const KeyArena::Span term = arena.spans[k];
        const std::string_view key = arena.view(term);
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
                arena.spans.push_back({term.offset + start, i - start});
                start = i;
            }
        }
    }
}

// Appends the candidate-index keys of a lower-cased text given as
// characters to `arena`, repeats possible (the rules are those of
// `derive_index_keys`); `mostly_cjk` as for `walk_terms`. The callers drop
// the repeats their own way: a sorted set, or by hash in a bulk build.
void index_key_spans(std::u32string_view chars, bool mostly_cjk, bool domain_off, KeyArena& arena) {
    const size_t first = arena.spans.size();
    if (domain_off) {
        if (chars.size() < 2 || std::none_of(chars.begin(), chars.end(), is_cjk_ideograph)) return;
        for (size_t i = 0; i + 1 < chars.size(); ++i) arena.add_pair(chars[i], chars[i + 1]);
        return;
    }
    TermCollector<KeyArena> sink{arena};
    walk_terms(chars, mostly_cjk, sink);
    add_digit_runs(arena, first);
    if (!mostly_cjk) {
        for (size_t i = 0; i + 1 < chars.size(); ++i)
            if (is_cjk_ideograph(chars[i]) && is_cjk_ideograph(chars[i + 1])) arena.add_pair(chars[i], chars[i + 1]);
    }
}

// `index_key_spans` of a lower-cased text of ASCII characters alone, read
// as bytes: it decodes to the same values, holds no CJK, and its terms are
// its white-space separated words trimmed of non-alphanumeric characters at
// both ends. Nearly half the texts of a mixed store are such, and they skip
// the decoding.
void ascii_key_spans(std::string_view text, bool domain_off, KeyArena& arena) {
    if (domain_off) return;
    const size_t first = arena.spans.size();
    const auto space = [](char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); };
    const auto alnum = [](char c) { return is_ascii_alnum(static_cast<unsigned char>(c)); };
    for_each_trimmed_word(text, space, alnum, [&](std::string_view word) { arena.add_bytes(word); });
    add_digit_runs(arena, first);
}

bool is_ascii(std::string_view text) {
    size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        if (word & 0x8080808080808080ull) return false;
    }
    for (; i < text.size(); ++i)
        if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
    return true;
}

// The keys of `index_key_spans` as a sorted run of spans without repeats.
void index_keys_into(std::u32string_view chars, bool mostly_cjk, bool domain_off, KeyArena& arena) {
    const size_t first = arena.spans.size();
    index_key_spans(chars, mostly_cjk, domain_off, arena);
    arena.sort_unique_from(first);
}

// The shape of `content`, given lower-cased; `keyed` when its keys follow
// the domain rules; `mostly_cjk` as for `walk_terms` and `has_unified` when
// it holds a character in U+4E00..U+9FFF. `content_summary`, when given, is
// `similarity_summary(build_token_set(content))` made already, project
// aside; `chars`, when given, the lowered text decoded.
TextShape shape_of(std::string_view lowered, bool keyed, bool mostly_cjk, bool has_unified,
                   const SimilaritySummary* content_summary = nullptr, const std::u32string* chars = nullptr) {
    TextShape shape;
    if (content_summary) {
        shape.summary = *content_summary;
        shape.summary.project = 0;
    } else {
        shape.summary = summary_of_lowered(lowered, chars);
    }
    shape.known = true;
    // Valid UTF-8 decodes piece for piece as the similarity splits the
    // bytes, and below a 0.3 share `walk_terms` keys every trimmed piece.
    shape.keyed_words = keyed && !mostly_cjk && !has_unified && text::is_valid_utf8(lowered);
    shape.keyed_pairs = keyed;
    return shape;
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
    walk_terms(chars, cjk_ratio_of(chars) >= 0.3f, sink);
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

bool is_keyed_pair(char32_t a, char32_t b) {
    // In a text with a CJK share of at least 0.3, `walk_terms` ends a run of
    // letters from U+00AA on only at white space or a character of another
    // kind, and keys each neighbouring pair of a run, so two neighbouring
    // ideographs that are letters are keyed; `index_keys_into` adds every
    // pair of neighbouring ideographs of the other texts.
    return is_cjk_ideograph(a) && is_cjk_ideograph(b) && is_alphabetic(a) && is_alphabetic(b);
}

std::string pair_key(char32_t a, char32_t b) { return pair_text(a, b); }

uint32_t project_key(const std::optional<std::string>& project) {
    if (!project) return 0;
    // The look-up lower-cases both sides in full (ASCII alike), so equal
    // lowered texts are the same project to it.
    const uint64_t h = std::hash<std::string>{}(text::to_lower(*project));
    return static_cast<uint32_t>(1 + h % (uint64_t{TextShape::kAnyProject} - 1));
}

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

size_t count_lowered_terms(std::string_view lowered) { return count_terms_of_lowered(text::decode_utf8(lowered)); }

size_t count_decoded_terms(std::u32string_view lowered_chars) { return count_terms_of_lowered(lowered_chars); }

KeySet term_set(std::vector<std::string> terms) {
    sort_unique(terms);
    return terms;
}

KeySet derive_index_keys(std::string_view s) {
    const std::u32string chars = text::decode_utf8(text::to_lower(s));
    KeyArena arena;
    index_keys_into(chars, cjk_ratio_of(chars) >= 0.3f, env::is_present("QVZ_DOMAIN_CANDIDATE_INDEX_OFF"), arena);
    KeySet keys;
    keys.reserve(arena.spans.size());
    for (const KeyArena::Span& span : arena.spans) keys.emplace_back(arena.view(span));
    return keys;
}

KeySet derive_index_keys(std::string_view s, TextShape& shape) {
    const std::string lowered = text::to_lower(s);
    const std::u32string chars = text::decode_utf8(lowered);
    const bool domain_off = env::is_present("QVZ_DOMAIN_CANDIDATE_INDEX_OFF");
    const bool mostly_cjk = cjk_ratio_of(chars) >= 0.3f;
    KeyArena arena;
    index_keys_into(chars, mostly_cjk, domain_off, arena);
    shape = shape_of(lowered, !domain_off, mostly_cjk, std::any_of(chars.begin(), chars.end(), is_cjk_unified),
                     nullptr, &chars);
    KeySet keys;
    keys.reserve(arena.spans.size());
    for (const KeyArena::Span& span : arena.spans) keys.emplace_back(arena.view(span));
    return keys;
}

KeySet char_bigram_set(std::string_view s) { return bigrams_of(text::decode_utf8(text::to_lower(s))); }

// --- CandidateIndex ----------------------------------------------------------

namespace {

uint32_t id_fingerprint(std::string_view id) {
    return static_cast<uint32_t>(static_cast<uint64_t>(std::hash<std::string_view>{}(id)) >> 32);
}

// Puts `entry` in the first free place from its home on.
void put_entry(std::vector<uint64_t>& table, uint64_t entry) {
    const size_t mask = table.size() - 1;
    size_t at = static_cast<uint32_t>(entry >> 32) & mask;
    while (table[at] != 0) at = (at + 1) & mask;
    table[at] = entry;
}

}  // namespace

std::optional<uint32_t> CandidateIndex::find_slot(std::string_view id) const {
    if (slot_table_.empty()) return std::nullopt;
    const uint32_t fingerprint = id_fingerprint(id);
    const size_t mask = slot_table_.size() - 1;
    for (size_t at = fingerprint & mask; slot_table_[at] != 0; at = (at + 1) & mask) {
        const uint64_t entry = slot_table_[at];
        if (static_cast<uint32_t>(entry >> 32) != fingerprint) continue;
        const uint32_t slot = static_cast<uint32_t>(entry) - 1;
        if (ids_[slot] == id) return slot;
    }
    return std::nullopt;
}

void CandidateIndex::place_slot(uint32_t slot) {
    if ((slot_count_ + 1) * 2 > slot_table_.size()) {
        std::vector<uint64_t> grown(std::max<size_t>(64, slot_table_.size() * 2), 0);
        for (uint64_t entry : slot_table_)
            if (entry != 0) put_entry(grown, entry);
        slot_table_ = std::move(grown);
    }
    put_entry(slot_table_, static_cast<uint64_t>(id_fingerprint(ids_[slot])) << 32 | (uint64_t{slot} + 1));
    ++slot_count_;
}

void CandidateIndex::erase_slot(uint32_t slot) {
    if (slot_table_.empty()) return;
    const size_t mask = slot_table_.size() - 1;
    size_t at = id_fingerprint(ids_[slot]) & mask;
    while (slot_table_[at] != 0 && static_cast<uint32_t>(slot_table_[at]) != slot + 1) at = (at + 1) & mask;
    if (slot_table_[at] == 0) return;
    // Entries after the freed place that would no longer be reached from
    // their home move back into it (no tombstones to pile up).
    slot_table_[at] = 0;
    --slot_count_;
    for (size_t hole = at, next = (at + 1) & mask; slot_table_[next] != 0; next = (next + 1) & mask) {
        const size_t home = static_cast<uint32_t>(slot_table_[next] >> 32) & mask;
        // Whether `home` lies cyclically in (hole, next]: then the entry is
        // still reached and stays.
        const bool reached = hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
        if (reached) continue;
        slot_table_[hole] = std::exchange(slot_table_[next], 0);
        hole = next;
    }
}

uint32_t CandidateIndex::intern(std::string_view id) {
    if (const std::optional<uint32_t> held = find_slot(id)) return *held;
    uint32_t slot;
    if (!free_.empty()) {
        slot = free_.back();
        free_.pop_back();
        ids_[slot] = std::string(id);
        refs_[slot] = 0;
        shape_bits_[slot] = {};
        shape_heads_[slot] = {};
        projects_[slot] = TextShape::kAnyProject;
    } else {
        slot = static_cast<uint32_t>(ids_.size());
        ids_.emplace_back(id);
        refs_.push_back(0);
        shape_bits_.emplace_back();
        shape_heads_.emplace_back();
        projects_.push_back(TextShape::kAnyProject);
    }
    place_slot(slot);
    if (slot >= hint_capacity_) grow_hints(std::max<size_t>(64, hint_capacity_ * 2));
    hints_[slot].store(kNoHint, std::memory_order_relaxed);
    return slot;
}

void CandidateIndex::reserve_slots(size_t n) {
    // The capacities that growth by doubling would reach, without the copies
    // on the way: exact ones would make the first write after a load copy
    // every table.
    const size_t wanted = std::bit_ceil(std::max<size_t>(64, ids_.size() + n));
    ids_.reserve(wanted);
    refs_.reserve(wanted);
    shape_bits_.reserve(wanted);
    shape_heads_.reserve(wanted);
    projects_.reserve(wanted);
    if (slot_table_.empty()) slot_table_.assign(wanted * 2, 0);
    if (wanted > hint_capacity_) grow_hints(wanted);
}

void CandidateIndex::grow_hints(size_t capacity) {
    auto grown = std::make_unique<std::atomic<uint32_t>[]>(capacity);
    for (size_t i = 0; i < capacity; ++i)
        grown[i].store(i < hint_capacity_ ? hints_[i].load(std::memory_order_relaxed) : kNoHint,
                       std::memory_order_relaxed);
    hints_ = std::move(grown);
    hint_capacity_ = capacity;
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

void CandidateIndex::resolve_slots(std::span<const uint32_t> slots, const MemoryList& memories,
                                   std::vector<size_t>& positions, std::vector<Miss>& misses) const {
    for (uint32_t slot : slots) {
        if (slot >= ids_.size()) continue;
        const uint32_t hint = hints_[slot].load(std::memory_order_relaxed);
        if (hint < memories.size() && memories[hint]->id == ids_[slot])
            positions.push_back(hint);
        else
            misses.emplace_back(slot, ids_[slot]);
    }
}

bool CandidateIndex::any_placed(std::span<const std::string* const> keys, const MemoryList& memories) const {
    for (const std::string* key : keys) {
        for (uint32_t slot : slots_of(*key)) {
            const uint32_t hint = hints_[slot].load(std::memory_order_relaxed);
            if (hint < memories.size() && memories[hint]->id == ids_[slot]) return true;
        }
    }
    return false;
}

std::span<const uint32_t> CandidateIndex::slots_of(std::string_view key) const {
    auto it = postings_.find(key);
    if (it == postings_.end()) return {};
    return it->second;
}

// A million slots cost 88 MB of shapes with the project numbers; the whole
// shape in one table took 92.
static_assert(sizeof(CandidateIndex::ShapeBits) == 64);
static_assert(sizeof(CandidateIndex::ShapeHead) == 20);

TextShape CandidateIndex::shape_of(uint32_t slot) const {
    const ShapeHead& head = shape_heads_[slot];
    TextShape shape;
    shape.summary.bits = shape_bits_[slot].bits;
    shape.summary.words = head.words;
    shape.summary.pairs = head.pairs;
    shape.summary.project = head.summary_project;
    shape.summary.has_cjk = head.has_cjk;
    shape.summary.has_words = head.has_words;
    shape.known = head.known;
    shape.keyed_words = head.keyed_words;
    shape.keyed_pairs = head.keyed_pairs;
    shape.several = head.several;
    shape.project = projects_[slot];
    return shape;
}

void CandidateIndex::take_shape(uint32_t slot, TextShape shape) {
    if (refs_[slot] != 0) {
        shape = TextShape{};
        shape.several = true;
    }
    set_shape(slot, shape);
}

void CandidateIndex::set_shape(uint32_t slot, const TextShape& shape) {
    shape_bits_[slot].bits = shape.summary.bits;
    shape_heads_[slot] = ShapeHead{shape.summary.words,     shape.summary.pairs, shape.summary.project,
                                   shape.summary.has_cjk,   shape.summary.has_words, shape.known,
                                   shape.keyed_words,       shape.keyed_pairs,       shape.several};
    projects_[slot] = shape.project;
    place_project(slot);
    const auto at = std::lower_bound(unshaped_.begin(), unshaped_.end(), slot);
    const bool listed = at != unshaped_.end() && *at == slot;
    if (!shape.keyed_pairs && !listed) {
        const size_t index = static_cast<size_t>(at - unshaped_.begin());
        make_room_for_one(unshaped_);
        unshaped_.insert(unshaped_.begin() + static_cast<std::ptrdiff_t>(index), slot);
    } else if (shape.keyed_pairs && listed) {
        unshaped_.erase(at);
    }
}

std::span<const uint32_t> CandidateIndex::unkeyed_word_slots_of(std::string_view key) const {
    auto it = unkeyed_.find(key);
    if (it == unkeyed_.end()) return {};
    return it->second;
}

namespace {

// A built list with its spare room; at most one copy, as shrink_to_fit.
void fit_with_room(std::vector<uint32_t>& list) {
    const size_t wanted = posting_room(list.size());
    if (list.capacity() == wanted) return;
    std::vector<uint32_t> fitted;
    fitted.reserve(wanted);
    fitted.assign(list.begin(), list.end());
    list = std::move(fitted);
}

}  // namespace

void CandidateIndex::list_unkeyed(const std::string& key, uint32_t slot) {
    if (shape_heads_[slot].keyed_words || shape_heads_[slot].several || contains_cjk_unified(key)) return;
    auto& list = unkeyed_[std::string_view(key)];
    const auto at = std::lower_bound(list.begin(), list.end(), slot);
    if (at != list.end() && *at == slot) return;
    const size_t place = static_cast<size_t>(at - list.begin());
    make_room_for_one(list);
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(place), slot);
}

void CandidateIndex::unlist_unkeyed(std::string_view key, uint32_t slot) {
    auto it = unkeyed_.find(key);
    if (it == unkeyed_.end()) return;
    auto& list = it->second;
    const auto [first, last] = std::equal_range(list.begin(), list.end(), slot);
    list.erase(first, last);
    if (list.empty()) unkeyed_.erase(it);
}

void CandidateIndex::erase_key(std::string_view key) {
    unkeyed_.erase(key);
    postings_.erase(postings_.find(key));
}

void CandidateIndex::learn_positions(std::span<const Miss> misses, std::span<const size_t> positions) const {
    for (size_t i = 0; i < misses.size() && i < positions.size(); ++i) {
        const uint32_t slot = misses[i].first;
        if (slot < ids_.size() && ids_[slot] == misses[i].second) set_hint(slot, positions[i]);
    }
}

void CandidateIndex::place_project(uint32_t slot) {
    if (slot >= runs_end_) return;
    const auto run = std::prev(std::upper_bound(runs_.begin(), runs_.end(), slot,
                                                [](uint32_t s, const auto& r) { return s < r.first; }));
    const bool out = projects_[slot] != run->second;
    const auto at = std::lower_bound(misplaced_.begin(), misplaced_.end(), slot);
    const bool listed = at != misplaced_.end() && *at == slot;
    if (out && !listed)
        misplaced_.insert(at, slot);
    else if (!out && listed)
        misplaced_.erase(at);
}

void CandidateIndex::take_runs() {
    runs_.clear();
    misplaced_.clear();
    runs_end_ = static_cast<uint32_t>(ids_.size());
    // Every slot of a known project lies in a run of its own; only those
    // of no known project break their run.
    for (uint32_t slot = 0; slot < runs_end_; ++slot) {
        const uint32_t project = projects_[slot];
        if (project == TextShape::kAnyProject) {
            misplaced_.push_back(slot);
            continue;
        }
        if (runs_.empty() || runs_.back().second != project) runs_.emplace_back(runs_.empty() ? 0 : slot, project);
    }
    if (runs_.empty()) {
        runs_end_ = 0;
        misplaced_.clear();
    }
}

std::vector<std::pair<uint32_t, uint32_t>> CandidateIndex::slot_ranges_for(uint32_t project) const {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (size_t r = 0; r < runs_.size(); ++r) {
        if (runs_[r].second != project) continue;
        const uint32_t last = r + 1 < runs_.size() ? runs_[r + 1].first : runs_end_;
        out.emplace_back(runs_[r].first, last);
    }
    const auto bound = static_cast<uint32_t>(ids_.size());
    if (runs_end_ < bound) {
        if (!out.empty() && out.back().second == runs_end_)
            out.back().second = bound;
        else
            out.emplace_back(runs_end_, bound);
    }
    return out;
}

void CandidateIndex::release(uint32_t slot, size_t n) {
    refs_[slot] -= static_cast<uint32_t>(std::min<size_t>(n, refs_[slot]));
    if (refs_[slot] != 0) return;
    if (const auto at = std::lower_bound(unshaped_.begin(), unshaped_.end(), slot);
        at != unshaped_.end() && *at == slot)
        unshaped_.erase(at);
    erase_slot(slot);
    ids_[slot].clear();
    ids_[slot].shrink_to_fit();
    free_.push_back(slot);
}

void CandidateIndex::append_sorted(std::vector<uint32_t>& list, uint32_t slot) {
    // Kept sorted by slot so that a removal is a binary search and one block
    // move rather than a scan of lists that may span most of the store. New
    // ids get the highest slots, so this is nearly always an append.
    make_room_for_one(list);
    if (list.empty() || list.back() <= slot)
        list.push_back(slot);
    else
        list.insert(std::upper_bound(list.begin(), list.end(), slot), slot);
}

void CandidateIndex::add(std::string_view id, std::span<const std::string> keys, TextShape shape) {
    if (keys.empty()) return;
    const uint32_t slot = intern(id);
    take_shape(slot, shape);
    for (const std::string& key : keys) {
        auto it = postings_.find(std::string_view(key));
        if (it == postings_.end()) it = postings_.emplace(key, std::vector<uint32_t>{}).first;
        make_room_for_one(it->second);
        append_sorted(it->second, slot);
        list_unkeyed(it->first, slot);
        ++refs_[slot];
    }
}

void CandidateIndex::remove(std::string_view id, std::span<const std::string> keys) {
    const std::optional<uint32_t> found = find_slot(id);
    if (!found) return;
    const uint32_t slot = *found;
    size_t removed = 0;
    for (const std::string& key : keys) {
        auto it = postings_.find(std::string_view(key));
        if (it == postings_.end()) continue;
        auto& list = it->second;
        const auto [first, last] = std::equal_range(list.begin(), list.end(), slot);
        removed += static_cast<size_t>(last - first);
        list.erase(first, last);
        unlist_unkeyed(it->first, slot);
        if (list.empty()) erase_key(it->first);
    }
    if (removed > 0) release(slot, removed);
}

void CandidateIndex::replace(std::string_view old_id, std::span<const std::string> old_keys,
                             std::string_view new_id, std::span<const std::string> new_keys, TextShape new_shape) {
    const std::optional<uint32_t> found = find_slot(old_id);
    if (old_id != new_id || !found) {
        remove(old_id, old_keys);
        add(new_id, new_keys, new_shape);
        return;
    }
    const uint32_t slot = *found;
    // The old text is the one indexed for the id (the writers' contract), so
    // unless the id was listed for several texts, only the new one remains.
    const bool was_keyed_words = shape_heads_[slot].keyed_words;
    if (!shape_heads_[slot].several) set_shape(slot, new_shape);
    const bool reshaped = !shape_heads_[slot].several && shape_heads_[slot].keyed_words != was_keyed_words;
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
                unlist_unkeyed(it->first, slot);
                if (list.empty()) erase_key(it->first);
            }
            ++i;
        } else if (take_new) {
            auto it = postings_.find(std::string_view(new_keys[j]));
            if (it == postings_.end()) it = postings_.emplace(new_keys[j], std::vector<uint32_t>{}).first;
            auto& list = it->second;
            make_room_for_one(list);
            list.insert(std::upper_bound(list.begin(), list.end(), slot), slot);
            list_unkeyed(it->first, slot);
            ++added;
            ++j;
        } else {
            // In both: exactly one posting remains, as after remove + add.
            auto it = postings_.find(std::string_view(new_keys[j]));
            if (it == postings_.end()) it = postings_.emplace(new_keys[j], std::vector<uint32_t>{}).first;
            auto& list = it->second;
            auto [first, last] = std::equal_range(list.begin(), list.end(), slot);
            if (first == last) {
                const size_t place = static_cast<size_t>(first - list.begin());
                make_room_for_one(list);
                list.insert(list.begin() + static_cast<std::ptrdiff_t>(place), slot);
                ++added;
            } else if (last - first > 1) {
                removed += static_cast<size_t>(last - first - 1);
                list.erase(first + 1, last);
            }
            if (reshaped) {
                unlist_unkeyed(it->first, slot);
                list_unkeyed(it->first, slot);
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
    unkeyed_.clear();
    unshaped_.clear();
    postings_.clear();
    slot_table_.clear();
    slot_table_.shrink_to_fit();
    slot_count_ = 0;
    ids_.clear();
    refs_.clear();
    shape_bits_.clear();
    shape_heads_.clear();
    projects_.clear();
    free_.clear();
    runs_.clear();
    runs_end_ = 0;
    misplaced_.clear();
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

namespace {

// Adds queued beyond which the folder thread is woken for them.
constexpr size_t kAddsLeftForReaders = 32;

void queue_edit(MemoryStoreCache& cache, CandidateEdit edit) {
    // An add only appends the new slot to the tail of each of its lists, a
    // few microseconds that the next selection's settling pays in passing.
    // Waking the folder thread for it cost a single writer more than the
    // add itself (a futex wake, the thread's wake-up and its sleep again).
    // Removals and replacements move lists' tails and go to the thread at
    // once, as does a run of adds that no selection came to settle.
    const bool cheap = edit.kind == CandidateEdit::Kind::Add;
    size_t queued = 0;
    {
        auto guard = sync::mutex_lock_or_recover(cache.candidate_edits_lock);
        cache.candidate_edits.push_back(std::move(edit));
        queued = cache.candidate_edits.size();
        cache.candidate_edits_queued.store(true, std::memory_order_release);
    }
    if (!cheap || queued >= kAddsLeftForReaders) cache.candidate_index_folder.request();
}

void apply_edit(CandidateIndex& index, const CandidateEdit& e) {
    switch (e.kind) {
        case CandidateEdit::Kind::Add: index.add(e.new_id, e.new_keys, e.new_shape); break;
        case CandidateEdit::Kind::Remove: index.remove(e.old_id, e.old_keys); break;
        case CandidateEdit::Kind::Replace:
            index.replace(e.old_id, e.old_keys, e.new_id, e.new_keys, e.new_shape);
            break;
    }
}

}  // namespace

void candidate_index_add(MemoryStoreCache& cache, const Memory& m) {
    if (cache.candidate_index_invalid.load(std::memory_order_relaxed)) return;
    CandidateEdit edit;
    edit.kind = CandidateEdit::Kind::Add;
    edit.new_id = m.id;
    edit.new_keys = derive_index_keys(m.content, edit.new_shape);
    edit.new_shape.project = project_key(m.project);
    queue_edit(cache, std::move(edit));
}

void candidate_index_remove(MemoryStoreCache& cache, const Memory& m) {
    if (cache.candidate_index_invalid.load(std::memory_order_relaxed)) return;
    CandidateEdit edit;
    edit.kind = CandidateEdit::Kind::Remove;
    edit.old_id = m.id;
    edit.old_keys = derive_index_keys(m.content);
    queue_edit(cache, std::move(edit));
}

void candidate_index_replace(MemoryStoreCache& cache, const Memory& old_memory, const Memory& new_memory) {
    if (cache.candidate_index_invalid.load(std::memory_order_relaxed)) return;
    CandidateEdit edit;
    edit.kind = CandidateEdit::Kind::Replace;
    edit.old_id = old_memory.id;
    edit.old_keys = derive_index_keys(old_memory.content);
    edit.new_id = new_memory.id;
    edit.new_keys = derive_index_keys(new_memory.content, edit.new_shape);
    edit.new_shape.project = project_key(new_memory.project);
    queue_edit(cache, std::move(edit));
}

namespace {

// The queued changes, the queue left empty; the caller holds the write side.
std::vector<CandidateEdit> take_queued_edits(MemoryStoreCache& cache) {
    std::vector<CandidateEdit> edits;
    auto guard = sync::mutex_lock_or_recover(cache.candidate_edits_lock);
    edits.swap(cache.candidate_edits);
    // Cleared while the write side is held: a reader that sees it clear
    // takes the read side only after these edits are in (or dropped).
    cache.candidate_edits_queued.store(false, std::memory_order_release);
    return edits;
}

// `settle_candidate_index` for a caller holding the write side.
void settle_candidate_index_locked(MemoryStoreCache& cache) {
    const std::vector<CandidateEdit> edits = take_queued_edits(cache);
    try {
        for (const CandidateEdit& e : edits) apply_edit(cache.candidate_index, e);
    } catch (...) {
        // An edit cut short leaves the index unlike any state of the store:
        // the next selection builds it afresh from the snapshot.
        cache.candidate_index_invalid.store(true);
    }
}

}  // namespace

void settle_candidate_index(MemoryStoreCache& cache) {
    if (!cache.candidate_edits_queued.load(std::memory_order_acquire)) return;
    auto guard = sync::rwlock_write_or_recover(cache.candidate_index_lock);
    settle_candidate_index_locked(cache);
}

void drop_queued_candidate_edits(MemoryStoreCache& cache) { take_queued_edits(cache); }

namespace {

// The bulk build's keys of a block of texts, by share of the key hashes.
constexpr size_t kShards = 32;

struct HashedSpan {
    size_t hash;
    KeyArena::Span span;
};

// One key of one text: where its bytes lie in the chunk's arena, and its
// hash, taken once for the share and the share's table alike.
struct KeyPosting {
    uint32_t text;  // position in the block
    uint32_t size;
    size_t offset;
    size_t hash;
};

// What one chunk of a block's texts gives.
struct DerivedChunk {
    std::string bytes;
    std::array<std::vector<KeyPosting>, kShards> by_shard;
};

// Byte equality, inline: the bulk build checks a key for every posting of
// a whole store, nearly all of them short, where a call to `memcmp` costs
// more than the comparison.
bool same_bytes(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    const char* p = a.data();
    const char* q = b.data();
    size_t n = a.size();
    for (; n >= 8; n -= 8, p += 8, q += 8) {
        uint64_t x;
        uint64_t y;
        std::memcpy(&x, p, 8);
        std::memcpy(&y, q, 8);
        if (x != y) return false;
    }
    for (; n > 0; --n, ++p, ++q)
        if (*p != *q) return false;
    return true;
}

// One share of the keys of a store being built: the keys in an open
// addressing table over precomputed hashes, each with its posting list.
struct ShardBuild {
    std::vector<std::string> keys;
    std::vector<size_t> hashes;
    std::vector<std::vector<uint32_t>> lists;
    std::vector<uint32_t> table;  // key number + 1; 0 while free

    static size_t home(size_t hash) { return hash / kShards; }

    // Adds `slot` in slot order. The lists grow by half while they are
    // built (the fine growth of `posting_room` would copy a long list a few
    // hundred times) and get their lasting room once, when they are done.
    static void append(std::vector<uint32_t>& list, uint32_t slot) {
        if (list.size() == list.capacity()) list.reserve(list.size() + list.size() / 2 + 4);
        if (list.empty() || list.back() <= slot)
            list.push_back(slot);
        else
            list.insert(std::upper_bound(list.begin(), list.end(), slot), slot);
    }

    std::vector<uint32_t>& list_of(std::string_view key, size_t hash) {
        if ((keys.size() + 1) * 2 > table.size()) grow();
        const size_t mask = table.size() - 1;
        for (size_t at = home(hash) & mask;; at = (at + 1) & mask) {
            const uint32_t held = table[at];
            if (held == 0) {
                keys.emplace_back(key);
                hashes.push_back(hash);
                lists.emplace_back();
                table[at] = static_cast<uint32_t>(keys.size());
                return lists.back();
            }
            if (hashes[held - 1] == hash && same_bytes(keys[held - 1], key)) return lists[held - 1];
        }
    }

    void grow() {
        table.assign(std::max<size_t>(1024, table.size() * 2), 0);
        const size_t mask = table.size() - 1;
        for (size_t k = 0; k < keys.size(); ++k) {
            size_t at = home(hashes[k]) & mask;
            while (table[at] != 0) at = (at + 1) & mask;
            table[at] = static_cast<uint32_t>(k + 1);
        }
    }
};

}  // namespace

void candidate_index_add_all(CandidateIndex& index, std::span<const std::shared_ptr<const Memory>> shared,
                             std::span<const Memory> plain, const PositionedLowered* shared_lowered,
                             const SimilaritySummary* shared_summaries) {
    // Blocks of texts bound the keys held at once.
    constexpr size_t kBlock = 16384;
    // Texts per chunk of a block's derivation, handed out to whichever
    // thread is free.
    constexpr size_t kChunk = 256;
    const bool domain_off = env::is_present("QVZ_DOMAIN_CANDIDATE_INDEX_OFF");
    // The snapshot's records go into an empty index, and filling the posting
    // lists is otherwise one thread's work over tens of millions of keys: the
    // ids are interned in order here, and each key's list is filled by the
    // one thread that owns the key's share of the hash range, in the same
    // order as one thread would fill it. Shares are joined at the end
    // without copying a list.
    const bool sharded = index.postings_.empty() && index.ids_.empty();
    step_timing::StepTimer steps("candidate index");
    if (sharded && !shared.empty()) {
        index.reserve_slots(shared.size());
        // The ids are interned project by project (in list order within
        // one), so that a project's memories hold one run of slots and a
        // selection for one project finds its place in each list once,
        // rather than once per run: with a run per block, a million
        // memories gave each project some sixty runs, and the searches for
        // their starts cost a remember more than walking the postings.
        std::vector<uint32_t> project_keys(shared.size(), 0);
        parallel::for_chunks(shared.size(), 16384, 8, [&](size_t begin, size_t end) {
            // Most records share a few projects: each name is lowered and
            // hashed once per chunk.
            std::unordered_map<std::string_view, uint32_t> known;
            for (size_t i = begin; i < end; ++i) {
                if (!shared[i] || !shared[i]->project) continue;
                const std::string& name = *shared[i]->project;
                auto it = known.find(name);
                if (it == known.end()) it = known.emplace(name, project_key(shared[i]->project)).first;
                project_keys[i] = it->second;
            }
        });
        // The list's positions by project, in list order within one: a
        // counting sort over the projects' numbers (a store holds few).
        std::vector<uint32_t> order(shared.size());
        {
            std::unordered_map<uint32_t, uint32_t> group_of_key;
            std::vector<uint32_t> group(shared.size());
            std::vector<std::pair<uint32_t, uint32_t>> groups;  // (project, group)
            uint32_t last_key = 0;
            uint32_t last_group = UINT32_MAX;
            for (size_t i = 0; i < shared.size(); ++i) {
                const uint32_t key = project_keys[i];
                if (last_group == UINT32_MAX || key != last_key) {
                    const auto [it, added] = group_of_key.try_emplace(key, static_cast<uint32_t>(groups.size()));
                    if (added) groups.emplace_back(key, it->second);
                    last_key = key;
                    last_group = it->second;
                }
                group[i] = last_group;
            }
            // Groups in the order of their projects' numbers, so that the
            // slots do not depend on which project the list names first.
            std::sort(groups.begin(), groups.end());
            std::vector<size_t> first(groups.size() + 1, 0);
            for (size_t i = 0; i < shared.size(); ++i) ++first[group[i] + 1];
            std::vector<size_t> at(groups.size(), 0);
            size_t placed = 0;
            for (const auto& [key, g] : groups) {
                at[g] = placed;
                placed += first[g + 1];
            }
            for (size_t i = 0; i < shared.size(); ++i) order[at[group[i]]++] = static_cast<uint32_t>(i);
        }
        steps.step("projects");
        std::vector<ShardBuild> shards(kShards);
        // What one block's texts give before their ids are interned.
        struct BlockWork {
            size_t start = 0;
            size_t count = 0;
            std::vector<uint32_t> key_counts;
            std::vector<TextShape> shapes;
            std::vector<DerivedChunk> chunks;
        };
        auto derive = [&](BlockWork& w, size_t start) {
            const size_t count = std::min(kBlock, shared.size() - start);
            w.start = start;
            w.count = count;
            w.key_counts.assign(count, 0);
            w.shapes.assign(count, TextShape{});
            // The chunks' buffers are those of the block before last, emptied
            // with their capacity kept: refilled from scratch, a block's
            // thousands of growing vectors cost more than deriving its keys.
            w.chunks.resize((count + kChunk - 1) / kChunk);
            parallel::for_chunks(count, kChunk, 8, [&](size_t begin, size_t end) {
                DerivedChunk& out = w.chunks[begin / kChunk];
                KeyArena arena;
                arena.bytes.swap(out.bytes);
                std::string own_lowered;
                std::vector<HashedSpan> hashed;
                for (size_t i = begin; i < end; ++i) {
                    const size_t at = order[start + i];
                    const auto& m = shared[at];
                    if (!m) continue;
                    arena.spans.clear();
                    std::string_view lowered;
                    // A table entry holds at most `kMaxText` of its text:
                    // longer ones are lowered here.
                    if (shared_lowered && shared_lowered[at].size() < PositionedLowered::kMaxText) {
                        lowered = shared_lowered[at].text(own_lowered);
                    } else {
                        own_lowered = text::to_lower(m->content);
                        lowered = own_lowered;
                    }
                    bool mostly_cjk = false;
                    bool has_unified = false;
                    if (is_ascii(lowered)) {
                        ascii_key_spans(lowered, domain_off, arena);
                    } else {
                        const std::u32string chars = text::decode_utf8(lowered);
                        mostly_cjk = cjk_ratio_of(chars) >= 0.3f;
                        has_unified = std::any_of(chars.begin(), chars.end(), is_cjk_unified);
                        index_key_spans(chars, mostly_cjk, domain_off, arena);
                    }
                    w.shapes[i] = shape_of(lowered, !domain_off, mostly_cjk, has_unified,
                                           shared_summaries ? &shared_summaries[at] : nullptr);
                    w.shapes[i].project = project_keys[at];
                    // The keys' order does not matter here (each list is
                    // filled in slot order), only their repeats: found by
                    // hash, bytes compared only where hashes meet.
                    hashed.clear();
                    for (const KeyArena::Span& span : arena.spans)
                        hashed.push_back({std::hash<std::string_view>{}(arena.view(span)), span});
                    std::sort(hashed.begin(), hashed.end(),
                              [](const HashedSpan& a, const HashedSpan& b) { return a.hash < b.hash; });
                    uint32_t kept = 0;
                    for (size_t k = 0; k < hashed.size(); ++k) {
                        const HashedSpan& h = hashed[k];
                        bool repeat = false;
                        for (size_t e = k; e > 0 && hashed[e - 1].hash == h.hash && !repeat; --e)
                            repeat = arena.view(hashed[e - 1].span) == arena.view(h.span);
                        if (repeat) continue;
                        ++kept;
                        out.by_shard[h.hash % kShards].push_back({static_cast<uint32_t>(i),
                                                                  static_cast<uint32_t>(h.span.size), h.span.offset,
                                                                  h.hash});
                    }
                    w.key_counts[i] = kept;
                }
                out.bytes = std::move(arena.bytes);
            });
        };
        std::vector<uint32_t> slots;
        auto settle = [&](BlockWork& w) {
            const size_t start = w.start;
            const size_t count = w.count;
            // Each text's position in the list is known here.
            slots.assign(count, CandidateIndex::kNoHint);
            for (size_t i = 0; i < count; ++i) {
                const size_t at = order[start + i];
                const auto& m = shared[at];
                if (!m || w.key_counts[i] == 0) continue;
                slots[i] = index.intern(m->id);
                index.take_shape(slots[i], w.shapes[i]);
                index.refs_[slots[i]] += w.key_counts[i];
                index.set_hint(slots[i], at);
            }
            // The block's slots follow every earlier block's in the order of
            // its texts, so each list, taken chunk by chunk, still grows at
            // its end.
            parallel::for_chunks(kShards, 1, 8, [&](size_t first, size_t last) {
                for (size_t shard = first; shard < last; ++shard) {
                    ShardBuild& own = shards[shard];
                    for (const DerivedChunk& chunk : w.chunks)
                        for (const KeyPosting& p : chunk.by_shard[shard]) {
                            const std::string_view key(chunk.bytes.data() + p.offset, p.size);
                            ShardBuild::append(own.list_of(key, p.hash), slots[p.text]);
                        }
                }
            });
            for (DerivedChunk& chunk : w.chunks) {
                chunk.bytes.clear();
                for (auto& postings : chunk.by_shard) postings.clear();
            }
        };
        // The ids are interned in order by one thread, and the shares filled
        // in order: the next block's keys are derived meanwhile, so that the
        // other processors do not wait for that one thread. Blocks are
        // settled strictly in order, so the index is what one thread makes.
        BlockWork current;
        BlockWork next;
        derive(current, 0);
        while (true) {
            const size_t following = current.start + current.count;
            std::thread ahead;
            if (following < shared.size()) {
                try {
                    ahead = std::thread([&derive, &next, following] { derive(next, following); });
                } catch (const std::system_error&) {
                }
            }
            settle(current);
            if (following >= shared.size()) break;
            if (ahead.joinable())
                ahead.join();
            else
                derive(next, following);
            std::swap(current, next);
        }
        steps.step("keys and postings");
        // Grown by doubling, the lists would keep up to twice their postings
        // for as long as the index lives; each keeps a little room instead.
        using Postings = decltype(index.postings_);
        std::vector<Postings> maps(kShards);
        // Each key's slots that are not `keyed_words`, found while its list
        // is at hand; the key's node keeps its place through the merge.
        std::vector<std::vector<std::pair<const std::string*, std::vector<uint32_t>>>> unkeyed(kShards);
        // One byte per slot saying whether it counts there, read for every
        // posting: the shapes themselves are a hundred times as large, and
        // read in slot order from every list they missed the cache.
        std::vector<uint8_t> loose_slot(index.shape_heads_.size());
        for (size_t slot = 0; slot < loose_slot.size(); ++slot)
            loose_slot[slot] = !index.shape_heads_[slot].keyed_words && !index.shape_heads_[slot].several;
        parallel::for_chunks(kShards, 1, 8, [&](size_t first, size_t last) {
            for (size_t shard = first; shard < last; ++shard) {
                ShardBuild& own = shards[shard];
                maps[shard].reserve(own.keys.size());
                for (size_t k = 0; k < own.keys.size(); ++k) {
                    fit_with_room(own.lists[k]);
                    std::vector<uint32_t> loose;
                    if (!contains_cjk_unified(own.keys[k]))
                        for (uint32_t slot : own.lists[k])
                            if (loose_slot[slot] && (loose.empty() || loose.back() != slot)) loose.push_back(slot);
                    const auto placed = maps[shard].emplace(std::move(own.keys[k]), std::move(own.lists[k])).first;
                    if (!loose.empty()) {
                        fit_with_room(loose);
                        unkeyed[shard].emplace_back(&placed->first, std::move(loose));
                    }
                }
                own = ShardBuild{};
            }
        });
        steps.step("shard maps");
        size_t total = 0;
        for (const Postings& own : maps) total += own.size();
        index.postings_.reserve(total);
        for (Postings& own : maps) index.postings_.merge(own);
        size_t loose_keys = 0;
        for (const auto& own : unkeyed) loose_keys += own.size();
        index.unkeyed_.reserve(loose_keys);
        for (auto& own : unkeyed)
            for (auto& [key, slots] : own) index.unkeyed_.emplace(std::string_view(*key), std::move(slots));
        steps.step("merge");
        index.take_runs();
        shared = {};
    }
    // Into an index that already holds entries, or the texts of `plain`: one
    // block's keys derived on several threads, then added in order.
    std::vector<KeySet> keys;
    std::vector<TextShape> shapes;
    auto add_blocks = [&](size_t total, auto&& memory_at, bool hinted) {
        for (size_t start = 0; start < total; start += kBlock) {
            const size_t count = std::min(kBlock, total - start);
            keys.assign(count, {});
            shapes.assign(count, TextShape{});
            parallel::for_chunks(count, kChunk, 8, [&](size_t begin, size_t end) {
                for (size_t i = begin; i < end; ++i)
                    if (const Memory* m = memory_at(start + i)) {
                        keys[i] = derive_index_keys(m->content, shapes[i]);
                        shapes[i].project = project_key(m->project);
                    }
            });
            for (size_t i = 0; i < count; ++i) {
                const Memory* m = memory_at(start + i);
                if (!m) continue;
                index.add(m->id, keys[i], shapes[i]);
                if (!hinted) continue;
                if (const std::optional<uint32_t> slot = index.find_slot(m->id)) index.set_hint(*slot, start + i);
            }
        }
    };
    add_blocks(shared.size(), [&](size_t i) { return shared[i].get(); }, true);
    add_blocks(plain.size(), [&](size_t i) { return &plain[i]; }, false);
}

}  // namespace qvz::memory_store
