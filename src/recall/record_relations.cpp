/*
 * Links one memory, the anchor, to others by looking up its event, entities, sources, id and
 * file-like tokens in tables built beforehand, so no step scans the store. `relate_record_timed`
 * does the finding in a fixed sequence of stages, and the sets of ids filled by earlier stages
 * decide which memories later ones leave out. Its result holds small refs (kind, group, position);
 * `why`, `preview` and `row` turn a ref into text on request by reading back through the list, the
 * anchor and the tables. `derive_record_relations` runs both steps at once. Token extraction, kind
 * labels and a visibility test complete the code.
 */
#include "recall/record_relations.hpp"


#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/datetime.hpp"
#include "base/env.hpp"
#include "base/prefetch.hpp"
#include "base/text.hpp"

#include "recall/association_tables_internal.hpp"

namespace qvz::memory_store {

namespace {

using association_detail::created_secs;
using association_detail::EntityKind;
using association_detail::floor_div;
using association_detail::ProjectIds;
using association_detail::timing_on;

// Plain range tests, independent of the locale: bytes of multi-byte UTF-8 characters fail them, so
// such a character ends a token run.
bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string preview_chars(std::string_view text, size_t n) {
    // A text of at most n bytes has at most n characters: all of it is kept,
    // without walking its characters (derivations make thousands of these).
    if (text.size() <= n) return std::string(text);
    // A longer text may still have fewer than n characters: 50 characters of three bytes are 150
    // bytes, past the shortcut for n = 120, so here the characters themselves have to be counted.
    return std::string(text::take_chars(text, n));
}

// Cuts the text into runs of letters, digits, '-', '.' and '_', then keeps a run shaped like a
// name with one extension. "Main.rs" gives "main.rs"; "a.c" is too short, "v1.2" has an extension
// starting with a digit, and ".env" has no letter before the dot.
std::vector<std::string> extract_artifact_tokens(std::string_view text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        auto in_run = [&](char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; };
        if (!in_run(text[i])) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < text.size() && in_run(text[j])) ++j;
        std::string run(text.substr(i, j - i));
        // Moving on before the tests lets each `continue` below reject the run without rescanning
        // it.
        i = j;
        for (char& c : run)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (run.size() < 4) continue;
        const size_t dot = run.find('.');
        // A dot in last place is refused here, so `ext` is never empty when `front()` reads it
        // below.
        if (dot == std::string::npos || dot + 1 >= run.size()) continue;
        const std::string_view ext = std::string_view(run).substr(dot + 1);
        if (ext.size() > 8 || !is_ascii_alpha(ext.front())) continue;
        // The split is at the first dot, so a second dot falls into `ext` and fails this test:
        // "a.tar.gz" is not a token.
        if (!std::all_of(ext.begin(), ext.end(), is_ascii_alnum)) continue;
        const std::string_view stem = std::string_view(run).substr(0, dot);
        if (!std::any_of(stem.begin(), stem.end(), is_ascii_alpha)) continue;
        // A linear search keeps first-appearance order without a second container; lower-casing
        // came first, so "Main.rs" and "main.rs" count as one.
        if (std::find(out.begin(), out.end(), run) != out.end()) continue;
        out.push_back(std::move(run));
    }
    return out;
}

// --- Relations of one memory --------------------------------------------

namespace {

// Indexed by the numeric value of `RecordRelations::Kind`, so the order must follow that enum:
// DerivedFrom is 2 and reads "derived_from". A kind added or moved there has to be matched here.
constexpr std::string_view kKindNames[] = {"same_event",      "shared_entity", "derived_from",   "crystallized_into",
                                           "same_event_auto", "evolved_from",  "shared_artifact"};

// A set of positions standing for ids (first positions, so equal ids are
// one entry). Open addressing over one array: an anchor of a large store
// may relate thousands of memories, and a node per member would cost an
// allocation each.
class PositionSet {
public:
    // A bit per position of `universe`, for a set that will hold a large
    // share of them: a test then reads one word that stays in the cache
    // rather than probing a table of eight bytes a slot.
    void use_bits(size_t universe) {
        // Takes effect only on a set with no entries and no table, since existing entries are not
        // carried over to the bits. A universe of 0 leaves `bits_` empty, and the set then works
        // as a table.
        if (size_ == 0 && slots_.empty()) bits_.assign((universe + 63) / 64, 0);
    }
    bool contains(size_t p) const {
        if (!bits_.empty()) return p / 64 < bits_.size() && (bits_[p / 64] >> (p % 64) & 1);
        if (slots_.empty()) return false;
        // The probe ends because `insert` keeps at least half of the slots empty. The mask
        // replaces a modulo and relies on the slot count being a power of two.
        for (size_t s = slot_of(p);; s = (s + 1) & (slots_.size() - 1)) {
            if (slots_[s] == kEmpty) return false;
            if (slots_[s] == p) return true;
        }
    }
    // Returns true only when `p` was not there yet; callers use this to find and record a first
    // occurrence in one step.
    bool insert(size_t p) {
        if (!bits_.empty()) {
            if (p / 64 >= bits_.size()) bits_.resize(p / 64 + 1, 0);
            const uint64_t bit = uint64_t{1} << (p % 64);
            if (bits_[p / 64] & bit) return false;
            bits_[p / 64] |= bit;
            ++size_;
            return true;
        }
        // Growing ahead of the probe keeps the table at most half full: 16 slots hold 8 entries,
        // and the ninth insert asks for 18 and gets 32. It also gives an empty set its first
        // slots, which `slot_of` needs.
        if ((size_ + 1) * 2 > slots_.size()) grow((size_ + 1) * 2);
        for (size_t s = slot_of(p);; s = (s + 1) & (slots_.size() - 1)) {
            if (slots_[s] == p) return false;
            if (slots_[s] == kEmpty) {
                slots_[s] = p;
                ++size_;
                return true;
            }
        }
    }
    // `n` is the total the set should hold, not a number on top of the present entries.
    void reserve(size_t n) {
        if (!bits_.empty()) return;
        if (n * 2 > slots_.size()) grow(n * 2);
    }

private:
    static constexpr size_t kEmpty = SIZE_MAX;
    // The product wraps at 64 bits, and the shift discards its lowest bits, which depend on the
    // low bits of `p` alone, before the mask picks a slot.
    size_t slot_of(size_t p) const { return (p * 0x9E3779B97F4A7C15ull >> 20) & (slots_.size() - 1); }
    void grow(size_t at_least) {
        size_t cap = 16;
        while (cap < at_least) cap <<= 1;
        if (cap <= slots_.size()) return;
        std::vector<size_t> old = std::move(slots_);
        slots_.assign(cap, kEmpty);
        // Reset because the inserts below count every entry again. The new table has at least
        // twice as many slots as there are entries, so those inserts do not grow it in turn.
        size_ = 0;
        for (size_t p : old)
            if (p != kEmpty) insert(p);
    }
    std::vector<size_t> slots_;
    size_t size_ = 0;
    std::vector<uint64_t> bits_;
};

}  // namespace

// The stage order is also the row order. A memory can appear under several kinds: sharing both the
// event and an entity gives two rows. What is left out is specific to a stage: crystallized_into
// skips ids already related, same_event_auto skips those of the same event, and shared_artifact
// skips those sharing an entity.
RecordRelations relate_record_timed(const MemoryList& memories, const MemoryLookup& lookup, std::string_view anchor_id,
                                    const AutoAssocTables& tables, bool timing_line) {
    using Kind = RecordRelations::Kind;
    const auto started = std::chrono::steady_clock::now();
    RecordRelations out;
    out.memories_ = &memories;
    out.tables_ = &tables;
    auto found = lookup.find(anchor_id);
    // `anchor_` is still null here, which is harmless to readers that go by `size()`, as there are
    // no rows to ask about.
    if (found == lookup.end()) return out;
    const Memory& anchor = *found->second;
    out.anchor_ = &anchor;
    auto& refs = out.refs_;
    // The position standing for the id of the memory at `pos`.
    auto id_pos = [&](size_t pos) -> size_t {
        // With unique ids the position is its own answer and no hash is needed. Otherwise, if
        // positions 3 and 9 carry one id, both give 3.
        if (tables.unique_ids) return pos;
        auto it = tables.lookup.find(memories[pos]->id);
        return it == tables.lookup.end() ? pos : it->pos;
    };
    // Empty for an id the list does not hold, so a source that is no longer there yields no row.
    auto id_pos_of = [&](std::string_view id) -> std::optional<size_t> {
        auto it = tables.lookup.find(id);
        if (it == tables.lookup.end()) return std::nullopt;
        return it->pos;
    };
    const std::optional<size_t> anchor_pos = id_pos_of(anchor.id);
    // Compares ids through their positions, so another record repeating the anchor's id counts as
    // the anchor too.
    auto is_anchor = [&](size_t p) { return anchor_pos && id_pos(p) == *anchor_pos; };

    // A hub's rows run to tens of thousands: room for the event's and the
    // entities' rows at once rather than a copy per doubling.
    size_t entity_rows = 0;
    {
        size_t expected = 0;
        if (anchor.event_id) expected += tables.event_members.find(*anchor.event_id).size();
        for (const auto& e : anchor.entities)
            if (auto it = tables.entity_members.find(EntityKey{e.name, e.kind}); it != tables.entity_members.end())
                entity_rows += it->second.size();
        // An upper bound for these two stages: it includes entities that turn out to be common and
        // are skipped later. The extra 16 leaves some room for the remaining stages.
        refs.reserve(expected + entity_rows + 16);
    }
    PositionSet same_event_ids;
    if (anchor.event_id) {
        if (const auto members = tables.event_members.find(*anchor.event_id); !members.empty()) {
            out.event_why_ = fmt::format("同一次经历（event_id={}）", *anchor.event_id);
            for (size_t pos : members) {
                if (pos >= memories.size() || is_anchor(pos)) continue;
                // Filled for the automatic peers below, which leave these ids out.
                same_event_ids.insert(id_pos(pos));
                refs.push_back({Kind::SameEvent, 0, pos});
            }
        }
    }

    PositionSet entity_ids;
    // Past a sixteenth of the store the table would take more room than a
    // bit per memory.
    if (entity_rows * 16 >= memories.size()) entity_ids.use_bits(memories.size());
    for (const auto& e : anchor.entities) {
        EntityKey key{e.name, e.kind};
        // A common entity is named by a large share of a project, so linking through it would
        // relate the anchor to much of the store.
        if (tables.common_entities.contains(key)) continue;
        auto it = tables.entity_members.find(key);
        if (it == tables.entity_members.end()) continue;
        // Taken before the push, so it is the index of the text added next; the rows of this
        // entity share that one string.
        const auto group = static_cast<uint32_t>(out.group_whys_.size());
        out.group_whys_.push_back(fmt::format("{}「{}」（{}）", "共享实体", e.name, memory_types::name_of(e.kind)));
        entity_ids.reserve(it->second.size());
        for (size_t pos : it->second) {
            if (pos >= memories.size() || is_anchor(pos)) continue;
            // One set serves all the entities: a memory sharing two of them gets a row under the
            // one the anchor lists first.
            if (!entity_ids.insert(id_pos(pos))) continue;
            refs.push_back({Kind::SharedEntity, group, pos});
        }
    }

    std::vector<size_t> source_positions;
    for (const auto& sid : anchor.source_ids)
        if (auto p = id_pos_of(sid)) source_positions.push_back(*p);
    // Rows follow list order, not the order of `source_ids`: sources at positions 7 and 2 give
    // rows for 2, then 7.
    std::sort(source_positions.begin(), source_positions.end());
    for (size_t pos : source_positions) refs.push_back({Kind::DerivedFrom, 0, pos});

    // The reverse of the stage above: memories that name the anchor among their own sources. The
    // set starts with each id related so far, so only new ones get a row, and inserting as it goes
    // also drops repeats among the members.
    if (const auto members = tables.source_members.find(anchor.id); !members.empty()) {
        PositionSet related;
        related.reserve(refs.size() + members.size());
        for (const auto& r : refs) related.insert(id_pos(r.pos));
        for (size_t pos : members) {
            if (pos >= memories.size() || is_anchor(pos)) continue;
            if (!related.insert(id_pos(pos))) continue;
            refs.push_back({Kind::CrystallizedInto, 0, pos});
        }
    }

    const std::span<const AutoPeer> peers = tables.peers_of(anchor.id);
    const size_t peer_count = peers.size();
    if (!peers.empty()) {
        // Kept so that `why` can state the distance in time without working out the anchor's time
        // for each row.
        out.anchor_secs_ = created_secs(anchor.created_at).value_or(0);
        for (const AutoPeer& p : peers) {
            const size_t pos = id_pos(p.peer_pos);
            // Belonging to the same recorded event already says more than having been written in
            // the same project and hour.
            if (same_event_ids.contains(pos)) continue;
            // The index must be read before the push below, so that it names this peer. `peers_`
            // points into the tables' own peer list.
            refs.push_back({Kind::SameEventAuto, static_cast<uint32_t>(out.peers_.size()), pos});
            out.peers_.push_back(&p);
        }
    }

    // One row however many versions there are; it concerns the anchor itself, and readers go by
    // the kind rather than the position.
    if (!anchor.version_history.empty()) refs.push_back({Kind::EvolvedFrom, 0, anchor_pos.value_or(0)});

    uint64_t artifact_members = 0;
    for (const std::string& tok : extract_artifact_tokens(anchor.content)) {
        uint64_t c = 0, n = 0;
        if (auto s = tables.token_stats.find(tok); s != tables.token_stats.end()) std::tie(c, n) = s->second;
        // Skips a token too widespread in its project to mean a link: 8 of 20 memories (0.4) is
        // skipped, 6 of 20 (0.3) is kept, and 4 of 5 is kept because fewer than five hold it.
        if (c >= 5 && n > 0 && static_cast<float>(c) / static_cast<float>(n) >= 0.35f) continue;
        auto mt = tables.token_members.find(tok);
        // A token with a single holder links nothing.
        if (mt == tables.token_members.end() || mt->second.size() < 2) continue;
        // Counts holders before the filters below, so it measures the work done and can exceed the
        // number of rows.
        artifact_members += mt->second.size();
        const auto group = static_cast<uint32_t>(out.group_whys_.size());
        out.group_whys_.push_back(
            fmt::format("{}（系统识别「{}」，库内 {} 条出现过 / 该项目共 {} 条）", "共享具体产物", tok, c, n));
        for (size_t raw : mt->second) {
            if (raw >= memories.size()) continue;
            const size_t pos = id_pos(raw);
            // `entity_ids` is only read here, so a memory sharing two tokens with the anchor has a
            // row for each.
            if (is_anchor(pos) || entity_ids.contains(pos)) continue;
            refs.push_back({Kind::SharedArtifact, group, pos});
        }
    }

    out.peer_count_ = peer_count;
    out.artifact_members_ = artifact_members;
    if (timing_line && timing_on()) {
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (secs > 0.02)
            fmt::print(stderr, "[QVZ·计时] associations_in peers={} artifact_members={} out={} 耗时={:.3f}s\n",
                       peer_count, artifact_members, refs.size(), secs);
    }
    return out;
}

RecordRelations relate_record(const MemoryList& memories, const MemoryLookup& lookup, std::string_view anchor_id,
                              const AutoAssocTables& tables) {
    return relate_record_timed(memories, lookup, anchor_id, tables, true);
}

std::string_view RecordRelations::relation(size_t i) const { return kKindNames[static_cast<size_t>(refs_[i].kind)]; }

std::optional<size_t> RecordRelations::preview_position(size_t i) const {
    if (refs_[i].kind == Kind::EvolvedFrom) return std::nullopt;
    return refs_[i].pos;
}

std::string RecordRelations::why(size_t i) const {
    const Ref& r = refs_[i];
    // `group` is read according to the kind: an index into `group_whys_` for entities and tokens,
    // into `peers_` for automatic peers, and ignored for the others.
    switch (r.kind) {
        case Kind::SameEvent:
            return event_why_;
        case Kind::SharedEntity:
        case Kind::SharedArtifact:
            return group_whys_[r.group];
        case Kind::DerivedFrom:
            return fmt::format("由来源「{}」衍生", related(i).id);
        case Kind::CrystallizedInto:
            return fmt::format("被结晶为合成记忆（该记忆由 {} 条来源融合而成）", related(i).source_ids.size());
        case Kind::SameEventAuto: {
            const AutoPeer& p = *peers_[r.group];
            const int64_t t0 = anchor_secs_;
            // The distance without its sign, as a peer may be older or newer than the anchor.
            const int64_t d = t0 > p.peer_created_secs ? t0 - p.peer_created_secs : p.peer_created_secs - t0;
            // Minutes are rounded down: 59 stays in seconds, while 60 and 119 both read as 1
            // minute.
            const std::string distance = d <= 59 ? fmt::format("相隔 {} 秒", d) : fmt::format("相隔约 {} 分钟", d / 60);
            return fmt::format("{}（{}，{}）", "同期工作记录", p.group_key, distance);
        }
        case Kind::EvolvedFrom: {
            std::vector<std::string> parts;
            for (const auto& v : anchor_->version_history)
                parts.push_back(
                    fmt::format("第 {} 版（{}）", v.version, datetime::format_utc(v.updated_at, "%Y-%m-%d %H:%M")));
            std::sort(parts.begin(), parts.end());
            std::string joined;
            for (size_t k = 0; k < parts.size(); ++k) {
                if (k) joined += "、";
                joined += parts[k];
            }
            return fmt::format("这条记忆被更新过 {} 次：{}", anchor_->version_history.size(), joined);
        }
    }
    // Each kind returns inside the switch; this covers the path the language still allows after
    // it.
    return {};
}

std::string RecordRelations::preview(size_t i) const {
    // `back()` needs a non-empty history, which holds because the row is made only for an anchor
    // that has one.
    if (refs_[i].kind == Kind::EvolvedFrom) return preview_chars(anchor_->version_history.back().content, 120);
    return preview_chars(related(i).content, 120);
}

// Copies every text, so a row stays valid after the list and the tables are gone.
RelationRow RecordRelations::row(size_t i) const {
    return RelationRow{memory_id(i), std::string(relation(i)), why(i), preview(i)};
}

// Row 12 shows the chain: its list slot is requested at i = 0, its record at i = 4, its texts at i
// = 8, and it is read at i = 12. Each stage follows a pointer the previous one asked for, so the
// distances must keep this order.
void RecordRelations::prefetch_ahead(size_t i) const {
    constexpr size_t kStep = 4;
    const size_t n = refs_.size();
    // Evolved_from rows read the anchor, which is at hand.
    auto slot = [&](size_t k) -> const MemoryPtr* {
        return k < n && refs_[k].kind != Kind::EvolvedFrom ? &(*memories_)[refs_[k].pos] : nullptr;
    };
    if (const MemoryPtr* s = slot(i + 3 * kStep)) prefetch::lines(*s);
    if (const MemoryPtr* s = slot(i + 2 * kStep)) prefetch::lines((*s)->id, (*s)->content);
    if (const MemoryPtr* s = slot(i + kStep)) {
        prefetch::bytes((*s)->id.data());
        prefetch::bytes((*s)->content.data());
        // A preview of up to 120 characters can run past the first 64 bytes; the size test keeps
        // the address inside the text.
        if ((*s)->content.size() > 64) prefetch::bytes((*s)->content.data() + 64);
    }
}

std::vector<RelationRow> RecordRelations::rows() const {
    std::vector<RelationRow> out;
    out.reserve(refs_.size());
    for (size_t i = 0; i < refs_.size(); ++i) {
        prefetch_ahead(i);
        out.push_back(row(i));
    }
    return out;
}

std::vector<RelationRow> derive_record_relations(const MemoryList& memories, const MemoryLookup& lookup,
                                                 std::string_view anchor_id, const AutoAssocTables& tables) {
    const auto started = std::chrono::steady_clock::now();
    // Passes false so that the line printed below, which also covers building the texts, is the
    // only one for this call.
    const RecordRelations rel = relate_record_timed(memories, lookup, anchor_id, tables, false);
    std::vector<RelationRow> rows = rel.rows();
    if (timing_on()) {
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (secs > 0.02)
            fmt::print(stderr, "[QVZ·计时] associations_in peers={} artifact_members={} out={} 耗时={:.3f}s\n",
                       rel.peer_count(), rel.artifact_members(), rows.size(), secs);
    }
    return rows;
}

std::string_view relation_kind_label(std::string_view kind) {
    // Holds more kinds than the stages above produce, such as "indirect" and the logical ones.
    // Labels are string literals, so the returned view stays valid for the whole run.
    static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
        {"same_event", "同一次经历"},       {"same_event_auto", "同期工作记录"}, {"shared_entity", "共享实体"},
        {"shared_artifact", "共享具体产物"}, {"derived_from", "结晶来源"},       {"crystallized_into", "被结晶为"},
        {"evolved_from", "被更新过"},       {"indirect", "间接关联"},           {"cause", "因果"},
        {"temporal", "时序"},               {"constraint", "相错（约束）"},     {"facilitate", "变爻（促成）"},
        {"coordinate", "相综/互卦（协同）"},
    };
    for (const auto& [k, label] : kLabels)
        if (k == kind) return label;
    return "相关联";
}

// None of these five is in `kKindNames`, so rows derived from the tables never count as logical.
bool is_logical_relation_kind(std::string_view kind) {
    return kind == "cause" || kind == "temporal" || kind == "constraint" || kind == "facilitate" ||
           kind == "coordinate";
}

bool match_unless_expired(const std::optional<CallerScope>& scope, const Memory& m) {
    // Expiry is tested first and regardless of scope, so an expired memory is refused even when no
    // scope is given.
    return !memory_types::is_expired(m) && memory_scope_matches(m, scope);
}

}  // namespace qvz::memory_store
