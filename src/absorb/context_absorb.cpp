/*
 * Turns free text or declared items into candidate memories, and writes the diagnostic log of
 * absorb calls. Candidates come from one of three sources, tried in order: the declared items, the
 * last marked block of the text, or automatic distillation. The first two meet in one mapping step
 * that fills an accumulator with candidates and drop reasons. All three then pass the same
 * deletion guard, type and narration filters, item limit and merge of near duplicates, in that
 * order. The log functions stand apart and share a mutex of their own.
 */
#include "absorb/context_absorb.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "base/journal.hpp"
#include "base/text.hpp"

namespace qvz::context_absorb {

namespace fs = std::filesystem;

namespace {

// One accepted type word with the memory type and tag it stands for. The lookup lowercases the
// declared word but not the table, so table words must be in lower case.
struct Kind {
    std::string_view word;
    std::string_view memory_type;
    std::string_view tag;
};
// Several words may lead to the same result: "约束" and "constraint" both give a preference tagged
// "constraint".
constexpr std::array kKinds{
    Kind{"decision", "decision", "decision"},         Kind{"constraint", "preference", "constraint"},
    Kind{"约束", "preference", "constraint"},         Kind{"conclusion", "fact", "conclusion"},
    Kind{"结论", "fact", "conclusion"},               Kind{"error", "code_context", "error"},
    Kind{"报错", "code_context", "error"},            Kind{"preference", "preference", "preference"},
    Kind{"偏好", "preference", "preference"},         Kind{"fact", "fact", "fact"},
    Kind{"事实", "fact", "fact"},                     Kind{"code_context", "code_context", "code_context"},
};

// Each memory type used in the table above has to be listed here too, or the second type check in
// extract_candidates would drop declared items that had mapped well.
constexpr std::array<std::string_view, 4> kAllowedTypes{"decision", "preference", "fact", "code_context"};

// One of these phrases anywhere in the input leaves the call without a single candidate.
constexpr std::array kDeletionGuard = std::to_array<std::string_view>(
    {"已删除该记忆", "已从记忆库删除", "已忘记", "已移除该记忆", "已修正该记忆", "删除记忆成功", "forget memory",
     "qvz forget", "correct_memory", "已撤销记忆"});

// Compared as prefixes of lowercased text, so entries must be in lower case. The trailing comma or
// space in "next," and "now " keeps words such as "nextjs" or "nowhere" from matching.
constexpr std::array kNarration = std::to_array<std::string_view>(
    {"我先", "我先来", "接下来", "然后", "下面", "现在", "让我", "我来", "我会", "首先", "接着", "最后", "let me",
     "i'll", "i will", "next,", "next ", "first,", "now ", "we need to", "i'm going to"});

// Searched anywhere in the lowercased text and tested before the narration prefixes, so one of
// these words keeps a sentence that opens like narration.
constexpr std::array kConclusionKeywords = std::to_array<std::string_view>(
    {"决定", "采用", "必须", "不要", "禁止", "结论", "建议", "根因", "修复", "因为", "decision", "constraint", "must",
     "should", "conclusion", "root cause"});

constexpr std::string_view kMarker = "[QVZ]";
// Contents at exactly this value are merged, since only a lower similarity counts as different.
constexpr float kMergeSimilarity = 0.85f;

// Removes a whole run of bullet characters but stops at a space, so "- - x" becomes " - x";
// callers trim before and after. The round bullet is several bytes long and must be removed as a
// unit to leave valid UTF-8.
std::string_view strip_bullets(std::string_view s) {
    while (true) {
        if (s.starts_with("-") || s.starts_with("*")) s.remove_prefix(1);
        else if (s.starts_with("•")) s.remove_prefix(std::string_view("•").size());
        else return s;
    }
}

// What may follow the marker for the line to count as a marker line.
bool marker_follows(std::string_view rest) {
    // "[QVZ]" alone, "[QVZ]: x" and "[QVZ] x" count; "[QVZ]x" does not.
    if (rest.empty()) return true;
    if (rest.starts_with(":") || rest.starts_with("：") || rest.starts_with("[") || rest.starts_with("{")) return true;
    // Decodes a whole character, not a byte, because whitespace outside ASCII takes several bytes.
    const std::u32string first = text::decode_utf8(text::take_chars(rest, 1));
    return !first.empty() && text::is_whitespace(first[0]);
}

// Expects a trimmed line. The marker must open it, so a marker mentioned in the middle of a
// sentence starts no block.
bool is_marker_line(std::string_view trimmed) {
    return trimmed.starts_with(kMarker) && marker_follows(trimmed.substr(kMarker.size()));
}

// One to six "#" followed by whitespace or the end of the line: "## Plan" is a heading, while
// "#tag" and seven "#" are not.
bool is_heading(std::string_view t) {
    size_t n = 0;
    while (n < t.size() && t[n] == '#') ++n;
    if (n == 0 || n > 6) return false;
    const std::u32string next = text::decode_utf8(text::take_chars(t.substr(n), 1));
    return next.empty() || text::is_whitespace(next[0]);
}

bool ends_block(std::string_view line) {
    const std::string_view t = text::trim(line);
    // Blank lines belong to the block, so a marked list may have gaps.
    if (t.empty()) return false;
    if (is_heading(t)) return true;
    // A rule is three or more of one and the same character: "---" ends the block, while "- item"
    // and "-*-" do not.
    if (t.size() >= 3 && (t[0] == '*' || t[0] == '-' || t[0] == '_') &&
        t.find_first_not_of(t[0]) == std::string_view::npos)
        return true;
    return is_marker_line(t);
}

// The text after the last marker of the text, up to the first line that
// ends a block; nullopt when no line is a marker line. Whether an
// occurrence counts depends on its line alone, so each line is found and
// tested once however many markers it holds.
std::optional<std::string_view> marked_block(std::string_view text) {
    std::optional<size_t> block_start;
    size_t line_end = 0;  // one past the current line (its line feed or the end)
    bool line_counts = false;
    size_t at = text.find(kMarker);
    while (at != std::string_view::npos) {
        // line_end starts at 0, so the first marker always has its line looked up; later markers
        // on the same line reuse the answer. In "a [QVZ] b\n[QVZ] fact: x" the first marker fails
        // because its line starts with "a", the second sits past line_end and is tested afresh,
        // and the block is "fact: x".
        if (at >= line_end) {
            const size_t before = text.rfind('\n', at);
            const size_t line_start = before == std::string_view::npos ? 0 : before + 1;
            const size_t nl = text.find('\n', at);
            line_end = nl == std::string_view::npos ? text.size() : nl;
            line_counts = is_marker_line(text::trim(text.substr(line_start, line_end - line_start)));
        }
        // Overwritten by each counting marker, so the last one wins.
        if (line_counts) block_start = at + kMarker.size();
        at = text.find(kMarker, at + 1);
    }
    if (!block_start) return std::nullopt;
    std::string_view rest = text.substr(*block_start);
    size_t line_start = 0;
    while (line_start <= rest.size()) {
        const size_t nl = rest.find('\n', line_start);
        const std::string_view line =
            rest.substr(line_start, nl == std::string_view::npos ? std::string_view::npos : nl - line_start);
        // If the rest of the marker's own line already ends the block, as in "[QVZ] # Title", the
        // result is an empty block and not nullopt. The caller then still treats the input as
        // declared and does not fall back to distillation.
        if (ends_block(line)) return text::trim(rest.substr(0, line_start));
        if (nl == std::string_view::npos) break;
        line_start = nl + 1;
    }
    return text::trim(rest);
}

// Reads one "kind: content" item per line. A line without a colon is recorded as dropped and the
// others go on.
void parse_lines(std::string_view block, Accumulator& acc) {
    size_t start = 0;
    while (start <= block.size()) {
        const size_t nl = block.find('\n', start);
        std::string_view line =
            block.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        // One past the size ends the loop after the last line; stopping at the size itself would
        // run once more on an empty line.
        start = nl == std::string_view::npos ? block.size() + 1 : nl + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        const std::string_view t = text::trim(strip_bullets(text::trim(line)));
        if (t.empty()) continue;
        // Only the first colon splits, so "fact: port: 80" has the type "fact" and the content
        // "port: 80". The full-width colon is sought when there is no ASCII one, and its own byte
        // length is skipped.
        size_t cut = t.find(':');
        size_t len = 1;
        if (cut == std::string_view::npos) {
            cut = t.find("：");
            len = std::string_view("：").size();
        }
        if (cut == std::string_view::npos) {
            acc.dropped.push_back(fmt::format("line_without_kind: {}", t));
            continue;
        }
        DeclaredItem item;
        item.type = std::string(text::trim(t.substr(0, cut)));
        item.content = std::string(text::trim(t.substr(cut + len)));
        map_declared_kind(acc, item);
    }
}

// Accepts a JSON object with an "items" array or a bare JSON array; anything else, including
// broken JSON, is read line by line. An invalid element drops only itself. The element pointer
// refers into the parsed value, which must live until the loop ends.
void parse_block(std::string_view block, Accumulator& acc) {
    if (block.empty()) return;
    auto parsed = json::parse(block);
    const json::Array* elements = nullptr;
    if (parsed) {
        const json::Value* items = parsed->find("items");
        if (parsed->is_object() && items != nullptr && items->is_array()) elements = items->if_array();
        else elements = parsed->if_array();
    }
    if (elements == nullptr) return parse_lines(block, acc);
    for (const json::Value& el : *elements) {
        auto item = read_declared_item(el);
        if (!item) {
            acc.dropped.push_back(fmt::format("json_item_invalid: {}", item.error().to_string()));
            continue;
        }
        map_declared_kind(acc, *item);
    }
}

std::string first_chars(std::string_view s, size_t n) { return std::string(text::take_chars(s, n)); }

bool has_tag(const std::vector<std::string>& tags, std::string_view tag) {
    return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

bool is_ascii_punctuation(char32_t c) { return c >= 0x21 && c <= 0x7E && !text::is_alphanumeric(c); }

// Reduces a text to the set of its neighbouring character pairs, ignoring whitespace and ASCII
// punctuation but not case. Each pair is packed into 64 bits with the first character in the upper
// half: "ab, ab" gives "ab" and "ba" once each. The result is sorted and free of repeats, as
// pair_similarity requires.
std::vector<uint64_t> char_pairs(std::string_view s) {
    std::vector<char32_t> chars;
    for (char32_t c : text::decode_utf8(s))
        if (!text::is_whitespace(c) && !is_ascii_punctuation(c)) chars.push_back(c);
    std::vector<uint64_t> pairs;
    // A single character has no neighbour, so it is entered alone with an empty lower half;
    // otherwise one-character texts would have nothing to compare.
    if (chars.size() == 1) pairs.push_back(static_cast<uint64_t>(chars[0]) << 32);
    for (size_t i = 1; i < chars.size(); ++i)
        pairs.push_back((static_cast<uint64_t>(chars[i - 1]) << 32) | chars[i]);
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    return pairs;
}

// The similarity of two contents from their pair sets.
float pair_similarity(const std::vector<uint64_t>& pa, const std::vector<uint64_t>& pb, std::string_view a,
                      std::string_view b) {
    // Texts of nothing but punctuation and whitespace have no pairs; they count as equal only when
    // their trimmed forms match, which also avoids dividing by zero.
    if (pa.empty() || pb.empty()) return text::trim(a) == text::trim(b) ? 1.0f : 0.0f;
    size_t common = 0;
    // Walks both sorted sets once and divides the shared pairs by the size of the union. "abcd"
    // and "abce" share "ab" and "bc" out of four different pairs, which gives 0.5.
    for (size_t i = 0, j = 0; i < pa.size() && j < pb.size();) {
        if (pa[i] == pb[j]) ++common, ++i, ++j;
        else if (pa[i] < pb[j]) ++i;
        else ++j;
    }
    return static_cast<float>(common) / static_cast<float>(pa.size() + pb.size() - common);
}

// One mutex for the whole process, covering the size check, the rotation and the append as one
// step.
std::mutex& absorb_log_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

// Reads an item either as an array of type, content and optional supersedes, or as an object with
// those keys. The first problem found is returned as an error and no partial item comes back.
json::Result<DeclaredItem> read_declared_item(const json::Value& v) {
    DeclaredItem item;
    if (const json::Array* arr = v.if_array()) {
        // Too few values name what was expected; values left over after the
        // last field are refused as such.
        if (arr->size() < 2)
            return std::unexpected(json::invalid_length(arr->size(), "struct DeclaredItem with 3 elements", v.pos()));
        if (arr->size() > 3) return std::unexpected(json::invalid_length(arr->size(), "fewer elements in array", v.pos()));
        auto type = json::read_string((*arr)[0]);
        if (!type) return std::unexpected(type.error());
        auto content = json::read_string((*arr)[1]);
        if (!content) return std::unexpected(content.error());
        item.type = std::move(*type);
        item.content = std::move(*content);
        if (arr->size() == 3) {
            auto sup = json::read_opt_string((*arr)[2]);
            if (!sup) return std::unexpected(sup.error());
            item.supersedes = std::move(*sup);
        }
        return item;
    }
    auto reader = json::RecordReader::open(v, "struct DeclaredItem");
    if (!reader) return std::unexpected(reader.error());
    // `kind` is another name of `type`: giving both is a repeat of `type`.
    static constexpr std::array<std::string_view, 4> kKeys{"type", "content", "supersedes", "kind"};
    json::SeenFields seen;
    for (const json::Member& m : reader->members()) {
        auto it = std::find(kKeys.begin(), kKeys.end(), m.key);
        // Unknown keys are ignored, so extra fields do not refuse an item.
        if (it == kKeys.end()) continue;
        size_t index = static_cast<size_t>(it - kKeys.begin());
        if (index == 3) index = 0;
        if (auto dup = seen.mark(index, kKeys[index], m.key_pos)) return std::unexpected(*dup);
        if (index == 2) {
            auto sup = json::read_opt_string(m.value);
            if (!sup) return std::unexpected(sup.error());
            item.supersedes = std::move(*sup);
            continue;
        }
        auto s = json::read_string(m.value);
        if (!s) return std::unexpected(s.error());
        (index == 0 ? item.type : item.content) = std::move(*s);
    }
    // Checked only after all members are read, since keys may come in any order; when both are
    // missing, "type" is the one reported.
    if (!seen.seen(0)) return std::unexpected(json::missing_field("type", reader->end_pos()));
    if (!seen.seen(1)) return std::unexpected(json::missing_field("content", reader->end_pos()));
    return item;
}

json::Result<std::vector<DeclaredItem>> read_declared_items(const json::Value& v) {
    // The size is tested first, so an oversized list is refused before any of its items is read.
    if (auto over = declared_items_over_cap(v)) return std::unexpected(std::move(*over));
    return json::read_list<DeclaredItem>(v, read_declared_item);
}

std::optional<json::Error> declared_items_over_cap(const json::Value& v) {
    const json::Array* a = v.if_array();
    // A value that is not an array passes this check and is left to the list reader.
    if (a == nullptr || a->size() <= kMaxDeclaredItems) return std::nullopt;
    return json::invalid_length(a->size(), fmt::format("at most {} items", kMaxDeclaredItems), v.pos());
}

// Folds every run of whitespace into one space, which also joins lines, then strips leading
// bullets and cuts to 300 characters plus an ellipsis. Declared items pass through twice; the cut
// holds up to that, because the 301 characters are cut back to the same 300 and get the ellipsis
// again.
std::string compact_text(std::string_view text) {
    std::string joined;
    for (std::string_view piece : text::split_whitespace(text)) {
        if (!joined.empty()) joined += ' ';
        joined += piece;
    }
    const std::string_view t = text::trim(strip_bullets(text::trim(joined)));
    if (text::char_count(t) <= 300) return std::string(t);
    return first_chars(t, 300) + "…";
}

// Decides whether a text is working chatter and not a conclusion. The order of the tests matters:
// form and length reject first, then a conclusion word rescues, and only then do the narration
// prefixes reject.
bool is_process_narration(std::string_view raw) {
    const std::string_view t = text::trim(raw);
    if (t.empty() || t.starts_with("```") || t.starts_with("$") || t.starts_with(">")) return true;
    // A short text that starts with a slash and has no space, such as a bare path or a slash
    // command. The limit is in bytes, unlike the character count below.
    if (t.starts_with("/") && t.size() <= 119 && t.find(' ') == std::string_view::npos) return true;
    // Comes before the conclusion words, so "必须用 tab" with its seven characters is rejected
    // although it contains "必须".
    if (text::char_count(t) < 8) return true;
    const std::string lowered = text::to_lower(t);
    // "let me note: we must pin it" is kept because of "must"; "let me look at the logs" finds no
    // such word and falls to the prefix test.
    for (std::string_view k : kConclusionKeywords)
        if (lowered.find(k) != std::string::npos) return false;
    for (std::string_view p : kNarration)
        if (std::string_view(lowered).starts_with(p)) return true;
    return false;
}

float content_similarity(std::string_view a, std::string_view b) {
    return pair_similarity(char_pairs(a), char_pairs(b), a, b);
}

// Adds exactly one entry to the accumulator, either a candidate or a drop reason, so no declared
// item disappears unrecorded.
void map_declared_kind(Accumulator& acc, const DeclaredItem& item) {
    const std::string word = text::to_lower(text::trim(item.type));
    const Kind* kind = nullptr;
    for (const Kind& k : kKinds)
        if (k.word == word) kind = &k;
    if (kind == nullptr) {
        acc.dropped.push_back(fmt::format("type_not_allowed: {}", word));
        return;
    }
    // Compacted before the tests, so a bullet in front cannot hide a narration prefix and the
    // length is measured on the final text.
    std::string content = compact_text(item.content);
    if (content.empty()) {
        acc.dropped.emplace_back("empty_content");
        return;
    }
    if (is_process_narration(content)) {
        acc.dropped.push_back(fmt::format("process_narration: {}", first_chars(content, 40)));
        return;
    }
    DistilledItem c;
    c.content = std::move(content);
    c.memory_type = std::string(kind->memory_type);
    c.tags = {"distilled", "model_declared", std::string(kind->tag)};
    if (item.supersedes) {
        const std::string_view sup = text::trim(*item.supersedes);
        if (!sup.empty()) c.tags.push_back(fmt::format("supersedes:{}", first_chars(sup, 40)));
    }
    // The same for every declared item. The write pipeline lowers it to the request's cap, so it
    // is stored as 6 only when the caller raises the cap that far.
    c.importance = 6;
    c.source_turns = {0, 0};
    acc.candidates.push_back(std::move(c));
}

// Returns the candidates to write together with the reasons for everything left out. Declared
// items take precedence over the text, whose marked block is then not parsed, though the text
// still goes through the deletion guard.
ExtractionOutput extract_candidates(std::string_view text, const std::vector<DeclaredItem>& items,
                                    uint64_t max_items, bool items_given) {
    ExtractionOutput out;
    Accumulator acc;
    // Gathers everything the caller sent, the text and each item's content. The line feeds between
    // them keep a phrase from forming across two neighbouring items.
    std::string guard(text);
    if (items_given) {
        for (const DeclaredItem& item : items) map_declared_kind(acc, item);
        if (!text::is_blank(text)) guard += '\n';
        for (size_t i = 0; i < items.size(); ++i) {
            if (i > 0) guard += '\n';
            guard += items[i].content;
        }
        out.declared = true;
    } else if (std::optional<std::string_view> block = marked_block(text)) {
        parse_block(*block, acc);
        out.declared = true;
    } else {
        acc.candidates = context_distill::distill_text(text, context_distill::standard_options(max_items));
    }
    out.dropped = std::move(acc.dropped);

    const std::string lowered_guard = text::to_lower(guard);
    for (std::string_view phrase : kDeletionGuard) {
        if (lowered_guard.find(text::to_lower(phrase)) == std::string::npos) continue;
        // The guard judges the call as a whole: one match leaves the candidates empty, while drop
        // reasons collected so far are still returned.
        out.dropped.emplace_back("deletion_guard");
        return out;
    }

    std::vector<DistilledItem> passing;
    for (DistilledItem& c : acc.candidates) {
        const std::string type = text::to_lower(text::trim(c.memory_type));
        // Declared items have already passed a type lookup; for distilled candidates this is the
        // first check of the type.
        if (std::find(kAllowedTypes.begin(), kAllowedTypes.end(), type) == kAllowedTypes.end()) {
            out.dropped.push_back(fmt::format("type_not_allowed: {}", type));
            continue;
        }
        c.content = compact_text(c.content);
        if (is_process_narration(c.content)) {
            out.dropped.push_back(fmt::format("process_narration: {}", first_chars(c.content, 40)));
            continue;
        }
        if (!has_tag(c.tags, "auto-summary")) c.tags.emplace_back("auto-summary");
        passing.push_back(std::move(c));
    }
    // The limit comes before the merge, so that the merge compares at most
    // max_items² pairs however many items the call sent.
    size_t removed = 0;
    // Keeps the first max_items in input order. With 12 passing and a limit of 10, two are cut and
    // ten compared; if one of these is merged, nine remain and the cut ones do not move up.
    if (passing.size() > max_items) {
        removed = passing.size() - static_cast<size_t>(max_items);
        passing.resize(static_cast<size_t>(max_items));
    }
    std::vector<DistilledItem> accepted;
    std::vector<std::vector<uint64_t>> accepted_pairs;
    for (DistilledItem& c : passing) {
        std::vector<uint64_t> pairs = char_pairs(c.content);
        size_t twin = 0;
        // Finds the first accepted item that is similar enough. The two vectors share their
        // indices, so they must always grow together.
        while (twin < accepted.size() &&
               pair_similarity(accepted_pairs[twin], pairs, accepted[twin].content, c.content) < kMergeSimilarity)
            ++twin;
        if (twin == accepted.size()) {
            accepted.push_back(std::move(c));
            accepted_pairs.push_back(std::move(pairs));
            continue;
        }
        // The earlier wording stays. The later item adds only its tags and, if higher, its
        // importance, and its own text is counted as a repeat.
        DistilledItem& kept = accepted[twin];
        kept.importance = std::max(kept.importance, c.importance);
        for (std::string& tag : c.tags)
            if (!has_tag(kept.tags, tag)) kept.tags.push_back(std::move(tag));
        ++out.repeats;
    }
    if (removed > 0) out.dropped.push_back(fmt::format("truncated_by_max_items: {}", removed));
    out.candidates = std::move(accepted);
    return out;
}

std::string absorb_log_line(const AbsorbLogRecord& r) {
    // An absent value is written as null, so every log line has the same keys.
    auto opt = [](const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); };
    json::Value v = json::Value::object();
    v.set("candidates", r.candidates);
    v.set("dropped", r.dropped);
    v.set("dry_run", r.dry_run);
    v.set("elapsed_ms", r.elapsed_ms);
    v.set("failed", r.failed);
    v.set("host", r.host);
    v.set("project", opt(r.project));
    v.set("session_id", opt(r.session_id));
    v.set("skipped", r.skipped);
    v.set("source", r.source);
    v.set("ts_ms", r.ts_ms);
    v.set("written", r.written);
    return json::to_string(v);
}

void append_absorb_log(const fs::path& data_dir, AbsorbLogRecord record) {
    std::lock_guard lock(absorb_log_mutex());
    const fs::path log = data_dir / kAbsorbLogFile;
    std::error_code ec;
    // For a log that does not exist yet this sets the error code, which skips the rotation and
    // lets the append go ahead.
    const uintmax_t size = fs::file_size(log, ec);
    std::string failure;
    if (!ec && size > kAbsorbLogRotateBytes) {
        fs::path rotated = log;
        rotated += ".1";
        std::error_code ignored;
        // Only one older log is kept. An error here is ignored because a rename that cannot go
        // ahead reports its own.
        fs::remove(rotated, ignored);
        fs::rename(log, rotated, ec);
        // A failed rotation also skips the append below, so a log already over the limit does not
        // grow further.
        if (ec) failure = ec.message();
    }
    if (failure.empty()) {
        if (auto r = journal::append_lines(log, absorb_log_line(record) + "\n", false); !r) failure = r.error().message();
    }
    // Failures go to stderr and not to the caller, whose memories are stored by then.
    if (!failure.empty())
        std::fputs(fmt::format("[v1/context/absorb] 诊断日志写入失败（不影响沉淀）: {}\n", failure).c_str(), stderr);
}

}  // namespace qvz::context_absorb
