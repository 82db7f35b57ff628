/*
 * Turns request text into typed fields of a memory record, edits the record's text under version
 * history, and answers questions such as its summary line or expiry. The enum casts run both ways
 * through the name tables, so the position of a name in its table must equal the enumerator's
 * value. Both kinds of text change go through push_version. Only correct_memory touches a store:
 * it edits the record inside the store's callback, then passes the result on for the follow-up
 * work.
 */
#include "store/memory_types.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_set>
#include <fmt/format.h>

#include "store/persistence/json.hpp"
#include "base/text.hpp"

namespace qvz::memory_types {

// Plain array indexing without a range check: the value must be a real enumerator, so kUnsetEnum
// (255) has to be sorted out before a cast to the enum.
std::string_view name_of(MemoryType t) { return kMemoryTypeNames[static_cast<size_t>(t)]; }
std::string_view name_of(PrivacyLevel p) { return kPrivacyLevelNames[static_cast<size_t>(p)]; }
std::string_view name_of(EntityKind k) { return kEntityKindNames[static_cast<size_t>(k)]; }

std::string default_resolution() { return "detailed"; }

void push_version(Memory& m, std::optional<std::string> reason, std::string new_content) {
    // Making room first keeps the list at five: with versions 1 to 5 in the history and 6 current,
    // entry 1 goes, 6 is appended and the memory becomes 7.
    if (m.version_history.size() >= kMaxVersionHistory) m.version_history.erase(m.version_history.begin());
    // Must come before the assignments below, since the entry takes the old number, text and time;
    // the old text is moved, not copied.
    m.version_history.push_back(MemoryVersion{m.version, std::move(m.content), m.updated_at, std::move(reason)});
    m.content = std::move(new_content);
    // The version number must never wrap to 0: at the maximum it stays there
    // and the history still records the replaced text.
    if (m.version != UINT32_MAX) ++m.version;
    m.updated_at = datetime::now_utc();
}

void record_content_version(Memory& m, std::string new_content) {
    push_version(m, std::nullopt, std::move(new_content));
}

std::expected<MemoryType, std::string> parse_memory_type(std::string_view text) {
    const std::string lower = qvz::text::to_lower(text);
    // A second spelling accepted besides the table's "code_context"; after lowercasing,
    // "CodeContext" lands here too.
    if (lower == "codecontext") return MemoryType::CodeContext;
    for (size_t i = 0; i < kMemoryTypeNames.size(); ++i)
        if (lower == kMemoryTypeNames[i]) return static_cast<MemoryType>(i);
    return std::unexpected(fmt::format(
        "无效的记忆类型: '{}'，有效值: [\"fact\", \"preference\", \"decision\", \"code_context\", "
        "\"conversation\", \"experience\", \"synthesis\"]",
        text));
}

// Keeps three outcomes apart: no text is a success holding nothing, a known name a success holding
// the type, and an unknown name the parser's error.
std::expected<std::optional<MemoryType>, std::string> parse_optional_memory_type(
    const std::optional<std::string>& text) {
    if (!text) return std::optional<MemoryType>{};
    auto t = parse_memory_type(*text);
    if (!t) return std::unexpected(t.error());
    return std::optional<MemoryType>{*t};
}

std::optional<PrivacyLevel> parse_privacy_level(std::string_view text) {
    const std::string lower = qvz::text::to_lower(text);
    for (size_t i = 0; i < kPrivacyLevelNames.size(); ++i)
        if (lower == kPrivacyLevelNames[i]) return static_cast<PrivacyLevel>(i);
    return std::nullopt;
}

// Absent and unrecognised text both give nullopt, so the result alone does not tell a caller which
// it was.
std::optional<PrivacyLevel> parse_optional_privacy_level(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return parse_privacy_level(*text);
}

// Lenient by element: an entry without a usable name is skipped and the rest still count. Order
// and repeats are kept, and anything but an array gives an empty list.
std::vector<EventEntity> parse_entities(const json::Value* value) {
    std::vector<EventEntity> out;
    if (!value || !value->is_array()) return out;
    for (const json::Value& el : value->get_array()) {
        const json::Value* name = el.find("name");
        if (!name || !name->is_string()) continue;
        std::string_view trimmed = qvz::text::trim(name->get_string());
        if (trimmed.empty()) continue;
        // Stays Other when the kind is missing, not a string or not in the table; a bad kind never
        // costs the entity.
        EntityKind kind = EntityKind::Other;
        if (const json::Value* k = el.find("kind"); k && k->is_string()) {
            const std::string lower = qvz::text::to_lower(k->get_string());
            for (size_t i = 0; i < kEntityKindNames.size(); ++i)
                if (lower == kEntityKindNames[i]) kind = static_cast<EntityKind>(i);
        }
        out.push_back(EventEntity{std::string(trimmed), kind});
    }
    return out;
}

std::string memory_summary_line(const Memory& m) {
    // Indexed by the enumerator's value, so a new MemoryType needs its label here at the same
    // position.
    static constexpr std::array<std::string_view, 7> kLabels = {"[事实]", "[偏好]", "[决策]", "[代码]",
                                                                "[对话]", "[经历]", "[合成]"};
    constexpr size_t kLimit = 200;
    std::string out(kLabels[static_cast<size_t>(m.memory_type)]);
    out += ' ';
    std::string_view head = qvz::text::take_chars(m.content, kLimit);
    out += head;
    // Both sizes are in bytes, so the test holds for multi-byte text: 200 three-byte characters
    // give 600 on each side and no dots, while a 201st makes the content longer.
    if (head.size() < m.content.size()) out += "...";
    return out;
}

bool is_expired_at(const Memory& m, const DateTime& now) {
    if (!m.ttl_days || *m.ttl_days == 0) return false;
    // Widened before multiplying: in 32 bits the product would wrap from 49711 days on. When the
    // addition yields no time, the memory counts as not expired.
    auto expiry = datetime::add_seconds(m.created_at, static_cast<int64_t>(*m.ttl_days) * 86400);
    if (!expiry) return false;
    return now > *expiry;
}

bool is_expired(const Memory& m) { return is_expired_at(m, datetime::now_utc()); }

// Repeats within the source are dropped as well, but those already in the target stay. With target
// [a], source [b, b, a, c] and a limit of 3, the result is [a, b, c].
void merge_unique_strings(std::vector<std::string>& target, const std::vector<std::string>& source,
                          size_t max_size) {
    if (source.empty() || target.size() >= max_size) return;
    // The views look into the two lists while neither changes; the texts to
    // add are appended only afterwards (appending moves short strings).
    std::unordered_set<std::string_view> seen(target.begin(), target.end());
    std::vector<const std::string*> added;
    for (const std::string& s : source) {
        // Counts the pending texts too, as the target itself does not grow until the loop is over.
        if (target.size() + added.size() >= max_size) break;
        if (seen.insert(s).second) added.push_back(&s);
    }
    target.reserve(target.size() + added.size());
    for (const std::string* s : added) target.push_back(*s);
}

void dedup_tags(std::vector<std::string>& tags) {
    std::vector<std::string> kept;
    merge_unique_strings(kept, tags);
    // Equal sizes mean nothing was dropped, so the list is left untouched.
    if (kept.size() != tags.size()) tags = std::move(kept);
}

// The count is checked before the lengths, and the first tag that is too long decides the message.
// Exactly 256 tags of 64 characters each still pass; lengths count characters, not bytes.
std::optional<std::string> tag_limit_error(const std::vector<std::string>& tags) {
    if (tags.size() > kMaxTags) return fmt::format("tags 上限为 {} 个，收到 {} 个", kMaxTags, tags.size());
    for (const std::string& t : tags)
        if (const size_t n = text::char_count(t); n > kMaxTagChars)
            return fmt::format("单个标签上限为 {} 个字符，收到 {} 个字符", kMaxTagChars, n);
    return std::nullopt;
}

void sanitize_floats(Memory& m) {
    if (m.confidence && !std::isfinite(*m.confidence)) m.confidence.reset();
    if (m.information_gain && !std::isfinite(*m.information_gain)) m.information_gain.reset();
    if (!std::isfinite(m.topological_depth)) m.topological_depth = 0.5f;
    if (m.luoshu_vector)
        for (float& c : *m.luoshu_vector)
            if (!std::isfinite(c)) c = 0.0f;
}

std::expected<std::optional<Memory>, persistence_json::StoreError> correct_memory(
    persistence_json::StoreOps& store, std::string_view id, std::string new_content,
    std::optional<std::string> reason) {
    // Both texts are built before the store is entered, and each has its own fallback when no
    // reason is given.
    std::string history_reason = reason ? *reason : std::string("用户修正");
    std::string source = fmt::format("corrected: {}", reason ? *reason : std::string("未提供原因"));
    // Changed where the files hold it, under their write lock: no copy of
    // the whole store, and nothing another process wrote meanwhile is undone.
    auto changed = store.change_memory(id, [&](Memory& m) {
        // Moves the captured strings out, so this callback is good for a single run.
        push_version(m, std::move(history_reason), std::move(new_content));
        m.source = std::move(source);
    });
    if (!changed) return std::unexpected(changed.error());
    // The outer result carries a store error, the inner one is empty when no record matched;
    // neither case reaches the follow-up calls below.
    if (!*changed) return std::optional<Memory>{};

    store.enqueue_semantic_update((*changed)->after.id, (*changed)->after.content);
    store.memory_changed(**changed);
    store.note_correction();
    // The record is moved out last because the calls above still read it.
    return std::optional<Memory>{std::move((*changed)->after)};
}

}  // namespace qvz::memory_types

namespace qvz {

std::optional<datetime::DateTime> optional_datetime_from_millis(std::optional<int64_t> ms) {
    // Only a missing value means no time; 0 is converted like any other number.
    if (!ms) return std::nullopt;
    return datetime::from_unix_millis(*ms);
}

std::string format_utc_datetime(const datetime::DateTime& t, std::string_view pattern) {
    return datetime::format_utc(t, pattern);
}

bool datetime_is_before(const datetime::DateTime& a, const datetime::DateTime& b) { return a < b; }

}  // namespace qvz
