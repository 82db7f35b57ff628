#pragma once
// The memory record every part of the server stores, searches and shows, its
// enumerations and sub-records, and the operations applied to single records
// (version history, argument parsers, summary line, expiry).
//
// Records are plain values; the functions keep no state and may run on any
// thread, except `correct_memory`, which works on a store (see there).
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/datetime.hpp"
#include "base/json.hpp"
#include "base/compact_list.hpp"
#include "base/optional_text.hpp"

namespace qvz::persistence_json {
class StoreError;
class StoreOps;
}  // namespace qvz::persistence_json

namespace qvz::memory_types {

using datetime::DateTime;

enum class MemoryType : uint8_t {
    Fact = 0,
    Preference = 1,
    Decision = 2,
    CodeContext = 3,
    Conversation = 4,
    Experience = 5,
    Synthesis = 6,
};
inline constexpr std::array<std::string_view, 7> kMemoryTypeNames = {
    "fact", "preference", "decision", "code_context", "conversation", "experience", "synthesis"};

enum class PrivacyLevel : uint8_t { Session = 0, User = 1, Global = 2 };
inline constexpr std::array<std::string_view, 3> kPrivacyLevelNames = {"session", "user", "global"};

enum class EntityKind : uint8_t { Person = 0, Place = 1, Time = 2, Thing = 3, Other = 4 };
inline constexpr std::array<std::string_view, 5> kEntityKindNames = {"person", "place", "time", "thing", "other"};

// The value of an unset type or level in compact in-memory forms.
inline constexpr uint8_t kUnsetEnum = 255;

std::string_view name_of(MemoryType t);
std::string_view name_of(PrivacyLevel p);
std::string_view name_of(EntityKind k);

struct EventEntity {
    std::string name;
    EntityKind kind = EntityKind::Other;
    bool operator==(const EventEntity&) const = default;
};

struct MemoryVersion {
    uint32_t version = 0;
    std::string content;
    DateTime updated_at;
    std::optional<std::string> reason;
    bool operator==(const MemoryVersion&) const = default;
};

using LuoshuVector = std::array<float, 9>;

// A record's resolution: "detailed" for nearly every record, so that value
// is held as no text at all and any other in one pointer, rather than a
// string object in each of a whole store's records. Reads see the text.
class Resolution {
public:
    static constexpr std::string_view kDefault = "detailed";
    Resolution() noexcept = default;
    Resolution(std::string text) { set(std::move(text)); }
    Resolution(const char* text) { set(std::string(text)); }
    std::string_view view() const noexcept { return other_ ? std::string_view(*other_) : kDefault; }
    operator std::string_view() const noexcept { return view(); }
    std::string str() const { return std::string(view()); }
    friend bool operator==(const Resolution& a, const Resolution& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const Resolution& a, std::string_view b) noexcept { return a.view() == b; }
    friend bool operator==(const Resolution& a, const std::string& b) noexcept { return a.view() == b; }
    friend bool operator==(const Resolution& a, const char* b) noexcept { return a.view() == std::string_view(b); }

private:
    void set(std::string text) {
        if (text == kDefault)
            other_.reset();
        else
            other_ = std::move(text);
    }
    OptionalText other_;
};

// Members sit by alignment, widest first, so that a store of a million
// records wastes no padding: each time lends the four bytes its alignment
// leaves free to the small members after it (`no_unique_address` allows
// that; the compiler then copies a time without touching them), and the
// record with its shared count fits the allocator's next smaller block.
// The size is pinned below. The order in which a record is written is the
// writer's own (store/persistence/json.cpp).
struct Memory {
    std::string id;
    std::string content;
    std::optional<std::string> project;
    std::vector<std::string> tags;
    [[no_unique_address]] DateTime created_at;
    uint32_t version = 1;
    [[no_unique_address]] DateTime updated_at;
    float topological_depth = 0.5f;
    [[no_unique_address]] DateTime last_accessed;
    std::optional<uint8_t> bagua_index;
    MemoryType memory_type = MemoryType::Fact;
    uint8_t importance = 0;
    OptionalText source;
    CompactList<std::string> source_ids;
    Resolution resolution;
    OptionalText bagua_category;
    OptionalText velquin_preview_gua;
    OptionalText velquin_preview_bagua;
    OptionalText velquin_preview_version;
    OptionalText session_id;
    OptionalText user_id;
    OptionalText event_id;
    CompactList<EventEntity> entities;
    CompactList<MemoryVersion> version_history;
    std::optional<LuoshuVector> luoshu_vector;
    std::optional<uint32_t> ttl_days;
    std::optional<float> confidence;
    std::optional<float> information_gain;
    PrivacyLevel privacy_level = PrivacyLevel::User;

    bool operator==(const Memory&) const = default;
};
// 344 bytes and the shared counts' 16 fill a 368-byte block of glibc's
// allocator; 352 bytes took a 384-byte one, 16 MB more for a million records.
static_assert(sizeof(Memory) <= 344);

// "detailed"
std::string default_resolution();

// History entries kept at most.
inline constexpr size_t kMaxVersionHistory = 5;

// Replaces the text of a memory the caller holds, keeping the old text as a
// history entry without a reason. Saving is the caller's business.
void record_content_version(Memory& m, std::string new_content);

// Appends the history entry for the text being replaced (dropping the oldest
// beyond five) and installs the new text, one version higher, updated now.
// Shared by the ordinary change and the user correction.
void push_version(Memory& m, std::optional<std::string> reason, std::string new_content);

// Tool and API argument parsers.
std::expected<MemoryType, std::string> parse_memory_type(std::string_view text);
std::expected<std::optional<MemoryType>, std::string> parse_optional_memory_type(
    const std::optional<std::string>& text);
std::optional<PrivacyLevel> parse_privacy_level(std::string_view text);
std::optional<PrivacyLevel> parse_optional_privacy_level(const std::optional<std::string>& text);
std::vector<EventEntity> parse_entities(const json::Value* value);

// "[事实] " + the first 200 characters of the content (+ "..." when longer).
std::string memory_summary_line(const Memory& m);

// True when `ttl_days` is set, not 0, and now is strictly past
// created_at + ttl_days × 24 h.
bool is_expired(const Memory& m);
bool is_expired_at(const Memory& m, const DateTime& now);

// Appends every text of `source` not yet in `target` (exact comparison),
// while `target` holds fewer than `max_size`. Linear in both lists.
void merge_unique_strings(std::vector<std::string>& target, const std::vector<std::string>& source,
                          size_t max_size = SIZE_MAX);

// A memory's tags are bounded: every remember and merge looks at each tag of
// both sides, and every listing carries them all.
inline constexpr size_t kMaxTags = 256;
inline constexpr size_t kMaxTagChars = 64;

// Drops the repeats of `tags`, the first of each kept in place.
void dedup_tags(std::vector<std::string>& tags);
// The refusal of a tag list a request gives (after `dedup_tags`) when it is
// over the bounds above; nullopt when it is within them.
std::optional<std::string> tag_limit_error(const std::vector<std::string>& tags);

// Replaces non-finite floats before a record reaches a file: the writer would
// put null there, which the reader refuses for the depth and vector cells.
// Optional scores become absent, the depth its default, vector cells 0.
void sanitize_floats(Memory& m);

// The user correction of one stored memory: keeps the old text in the
// history with the reason (default "用户修正"), marks the source as
// "corrected: …", saves, then re-embeds and drops derived caches. The caller
// holds the store's write side for the whole call. Result: the corrected
// record, nullopt when no memory has `id`, or the store's error.
std::expected<std::optional<Memory>, persistence_json::StoreError> correct_memory(
    persistence_json::StoreOps& store, std::string_view id, std::string new_content,
    std::optional<std::string> reason);

}  // namespace qvz::memory_types

namespace qvz {
// Free functions named without a module in the record's vocabulary.
std::optional<datetime::DateTime> optional_datetime_from_millis(std::optional<int64_t> ms);
std::string format_utc_datetime(const datetime::DateTime& t, std::string_view pattern);
bool datetime_is_before(const datetime::DateTime& a, const datetime::DateTime& b);
}  // namespace qvz
