/*
 * Picks memory proposals out of raw text or a JSON-lines transcript by matching fixed Chinese and
 * English cue phrases. distill_text drives one Distiller per call: a first pass lifts error
 * excerpts from the raw lines, then turns_of cuts the text into turns, which are taken whole when
 * they open with a label and are otherwise split into scored sentences. Both passes share one set
 * of keys, so a text claimed by the first is not proposed again by the second. finish comes last,
 * since it trims the results to the item limit and moves them out.
 */
#include "absorb/context_distill.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <unordered_set>

#include "base/blocking.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace qvz::context_distill {

namespace {

using Cues = std::vector<std::string_view>;

// Latin cues in these lists must be written in lower case, because the text they are matched
// against is lowercased first. Matching is by substring, not by word.
constexpr std::array kErrorCues = std::to_array<std::string_view>(
    {"panic:", "panicked", "panic at", "traceback", "stack trace", "stacktrace", "segmentation fault", "segfault",
     "error:", "exception:", "assertion failed", "assertion `left", "exit code", "exit status", "报错", "崩溃",
     "异常退出", "编译错误", "运行时错误", "错误信息", "堆栈", "调用栈"});
constexpr std::array kDecisionCues = std::to_array<std::string_view>(
    {"决定用", "就用", "改成", "换成", "定为", "选型为", "最终采用", "决定", "决策", "采用", "改用", "统一用",
     "decided to", "let's use", "switch to", "go with", "we'll use"});
constexpr std::array kRuleCues = std::to_array<std::string_view>(
    {"纪律", "约定", "规范", "口径", "原则", "一律", "规定", "默认是", "默认用", "默认值", "默认端口", "统一为",
     "固定为", "要求是", "convention", "by default"});
constexpr std::array kObligationCues = std::to_array<std::string_view>({"必须", "应当", "must", "always"});
constexpr std::array kPreferenceCues = std::to_array<std::string_view>(
    {"我喜欢用", "我更喜欢用", "我偏好用", "我习惯用", "我通常用", "我一般用", "我平时用", "我常用", "我习惯",
     "我偏好", "更喜欢用", "优先用", "倾向于用", "宁愿用", "偏爱", "i prefer", "i usually", "i tend to",
     "i like to use", "favorite"});
// A clause holding one of these speaks of a single occasion, so preference_count ignores the
// preference cues in it.
constexpr std::array kScopeWords = std::to_array<std::string_view>({"这次", "本次", "此次", "今天", "临时", "下次"});
// Some entries negate a preference cue, as "不优先用" does "优先用". Such a sentence scores in both
// lists, and the class choice in sentence puts prohibitions before preferences.
constexpr std::array kProhibitionCues = std::to_array<std::string_view>(
    {"不能用", "不要用", "不要", "不能", "禁止", "严禁", "切勿", "不得", "避免", "别用", "放弃", "不允许", "不再",
     "不优先用", "不偏爱", "不倾向于", "杜绝", "don't", "do not", "shouldn't", "should not", "mustn't", "must not",
     "never", "avoid", "not allowed", "forbidden", "prohibited", "deprecated"});
constexpr std::array kConclusionCues = std::to_array<std::string_view>(
    {"结论是", "结论", "所以", "因此", "最终", "确认", "总结", "综上", "therefore", "in conclusion", "so we"});
constexpr std::array kQuestionWords = std::to_array<std::string_view>(
    {"什么", "为什么", "怎么", "如何", "是否", "能不能", "有没有", "哪", "多少", "何时", "谁", "what", "why", "how"});
constexpr std::array kAnchors =
    std::to_array<std::string_view>({"刚才那个", "上次说的", "前面提到的", "之前定的", "上次", "之前", "earlier", "last time"});
constexpr std::array kNumberedKeepWords =
    std::to_array<std::string_view>({"禁止", "严禁", "不得", "不要", "不能", "切勿", "杜绝", "不允许"});
constexpr std::array kPendingWords = std::to_array<std::string_view>(
    {"接下来", "下一步", "我要", "待确认", "待验证", "还需要", "准备", "打算", "将要"});
constexpr std::array kSettledWords = std::to_array<std::string_view>(
    {"已完成", "已确认", "已验证", "已修复", "结论是", "因此", "所以", "说明", "表明"});

enum class Class { Decision, Constraint, Preference, Conclusion, Code, Fact, Error };

// The views point at string literals, so a ClassInfo may be copied and kept freely.
struct ClassInfo {
    std::string_view tag;
    std::string_view label;
    std::string_view memory_type;
};

// The tag keeps the classes apart where the memory type does not: constraints share "preference"
// with preferences, and conclusions and errors share "fact" with facts.
ClassInfo info(Class c) {
    switch (c) {
        case Class::Decision: return {"decision", "决策", "decision"};
        case Class::Constraint: return {"constraint", "约束", "preference"};
        case Class::Preference: return {"preference", "偏好", "preference"};
        case Class::Conclusion: return {"conclusion", "结论", "fact"};
        case Class::Code: return {"code", "代码", "code_context"};
        case Class::Fact: return {"fact", "事实", "fact"};
        case Class::Error: return {"error", "报错", "fact"};
    }
    return {"fact", "事实", "fact"};
}

struct Label {
    std::string_view word;
    Class cls;
};
// The order of "结论是" and "结论" does not matter for the result: a word not followed by a colon is
// passed over and the next one tried.
constexpr std::array kLabels{Label{"决策", Class::Decision}, Label{"决定", Class::Decision},
                             Label{"约束", Class::Constraint}, Label{"偏好", Class::Preference},
                             Label{"结论是", Class::Conclusion}, Label{"结论", Class::Conclusion}};

// Longest first, list order kept among equal lengths, so that a longer cue
// masks the shorter ones inside it.
template <size_t N>
Cues longest_first(const std::array<std::string_view, N>& list) {
    Cues out(list.begin(), list.end());
    // Length is counted in characters, not bytes. Within one list a contained cue is shorter by
    // either measure, so the masking in count_cues holds.
    std::stable_sort(out.begin(), out.end(),
                     [](std::string_view a, std::string_view b) { return text::char_count(a) > text::char_count(b); });
    return out;
}

bool contains(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

template <class List>
bool contains_any(std::string_view s, const List& list) {
    return std::any_of(list.begin(), list.end(), [&](std::string_view w) { return contains(s, w); });
}

template <class List>
bool starts_with_any(std::string_view s, const List& list) {
    return std::any_of(list.begin(), list.end(), [&](std::string_view w) { return s.starts_with(w); });
}

// Each cue that occurs counts once; its occurrences are then masked so a
// shorter cue inside it is not counted again there. A mask keeps the length
// of what it covers: no cue holds a null character, so no match can reach
// across it whatever its length, and the text never has to be moved.
uint32_t count_cues(std::string_view lowered, const Cues& cues) {
    // A copy, since the masks are written into it and the caller counts further lists on the same
    // text. Masks therefore act within one list: "最终采用" hides "采用" among the decision cues, yet
    // "最终" still counts among the conclusion cues.
    std::string work(lowered);
    uint32_t n = 0;
    for (std::string_view cue : cues) {
        size_t at = work.find(cue);
        if (at == std::string::npos) continue;
        ++n;
        while (at != std::string::npos) {
            std::fill_n(work.begin() + static_cast<ptrdiff_t>(at), cue.size(), '\0');
            at = work.find(cue, at + cue.size());
        }
    }
    return n;
}

// Sorted once, on first use. Initialising a local static is thread-safe, and the views refer to
// constant arrays, so concurrent callers can share the list.
const Cues& decision_cues() {
    static const Cues c = longest_first(kDecisionCues);
    return c;
}
const Cues& rule_cues() {
    static const Cues c = longest_first(kRuleCues);
    return c;
}
const Cues& obligation_cues() {
    static const Cues c = longest_first(kObligationCues);
    return c;
}
const Cues& preference_cues() {
    static const Cues c = longest_first(kPreferenceCues);
    return c;
}
const Cues& prohibition_cues() {
    static const Cues c = longest_first(kProhibitionCues);
    return c;
}
const Cues& conclusion_cues() {
    static const Cues c = longest_first(kConclusionCues);
    return c;
}

// Lines split at line feeds, a carriage return before the feed removed.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The views point into the given text, which must outlive them. Empty text gives one empty
    // line, and a final line feed gives an empty last line.
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
        size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

// Counts characters, so a multi-byte character is not split. The ellipsis comes on top of the
// limit: a cut text has max_chars + 1 characters.
std::string cut_chars(std::string_view s, uint64_t max_chars) {
    if (text::char_count(s) <= max_chars) return std::string(s);
    std::string out(text::take_chars(s, static_cast<size_t>(max_chars)));
    out += "…";
    return out;
}

// Drops white space and case, so "Use  SQLite" and "use sqlite" share the key "usesqlite" and
// count as duplicates.
std::string dedup_key(std::string_view s) {
    std::string joined;
    for (std::string_view piece : text::split_whitespace(s)) joined += piece;
    return text::to_lower(joined);
}

// Compares single bytes, so `chars` must hold ASCII characters only.
std::string_view strip_leading(std::string_view s, std::string_view chars) {
    while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
    return s;
}

// Leading ":" and "：" characters removed.
std::string_view strip_colons(std::string_view s) {
    while (true) {
        if (s.starts_with(":")) s.remove_prefix(1);
        else if (s.starts_with("：")) s.remove_prefix(std::string_view("：").size());
        else return s;
    }
}

// Reads a label at the start, after an optional bullet: "- 决策：…" is a decision. The colon is
// required; "决定用 X" without one is left to the cue scoring.
std::optional<Class> label_of(std::string_view text) {
    std::string_view s = text::trim_start(strip_leading(text::trim_start(text), "-*+"));
    for (const Label& label : kLabels) {
        if (!s.starts_with(label.word)) continue;
        std::string_view rest = text::trim_start(s.substr(label.word.size()));
        if (!rest.starts_with(":") && !rest.starts_with("：")) continue;
        if (label.cls != Class::Conclusion) return label.cls;
        const std::string body = text::to_lower(text::trim(strip_colons(rest)));
        // A conclusion still pending is filed as a fact unless something in it is settled.
        // "结论：待确认" gives Fact, while "结论：已确认，下一步上线" holds a word of each kind and stays a
        // Conclusion.
        if (contains_any(body, kPendingWords) && !contains_any(body, kSettledWords)) return Class::Fact;
        return Class::Conclusion;
    }
    return std::nullopt;
}

size_t alphanumeric_count(std::string_view s) {
    size_t n = 0;
    for (char32_t c : text::decode_utf8(s))
        if (text::is_alphanumeric(c)) ++n;
    return n;
}

bool is_noise(std::string_view raw) {
    const std::string_view t = text::trim(raw);
    if (t.empty() || t.starts_with("#") || t.starts_with(">") || t.starts_with("```")) return true;
    // Rows of a Markdown table.
    if (contains(t, "|") && (t.starts_with("|") || t.ends_with("|"))) return true;
    // Horizontal rules such as "---" or "* * *".
    if (text::char_count(t) > 2 && t.find_first_not_of(" *-_") == std::string_view::npos) return true;
    // A line that is little more than links: fewer than four letters or digits remain once they
    // are removed.
    if (contains(t, "](") && alphanumeric_count(strip_markdown_links(t)) < 4) return true;
    return false;
}

bool starts_with_question_word(std::string_view lowered) { return starts_with_any(lowered, kQuestionWords); }

// "1. …", "2) …", "3、…": digits, then the mark, then the end or a space.
bool is_numbered_item(std::string_view t) {
    // Scans digits by hand so that any count of them is accepted without a number that could
    // overflow. "12) x" is an item; "1.5 倍" is not, because a digit follows the mark.
    size_t i = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == 0) return false;
    std::string_view rest = t.substr(i);
    size_t mark = 0;
    if (rest.starts_with(")") || rest.starts_with(".")) mark = 1;
    else if (rest.starts_with("、")) mark = std::string_view("、").size();
    else return false;
    rest.remove_prefix(mark);
    // A bare "1." counts as an item too.
    if (rest.empty()) return true;
    const std::u32string next = text::decode_utf8(text::take_chars(rest, 1));
    return !next.empty() && text::is_whitespace(next[0]);
}

// Expects lowercased text. In "这次用 go，但我习惯用 rust" the first clause is skipped for "这次", the clause
// between "，" and "但" is empty, and the last gives 1, as "我习惯用" masks "我习惯".
uint32_t preference_count(const std::string& lowered) {
    if (!contains_any(lowered, kScopeWords)) return count_cues(lowered, preference_cues());
    // Only the clauses without a one-off scope word speak of a lasting taste.
    uint32_t p = 0;
    const std::string_view all = lowered;
    static constexpr std::array<std::string_view, 6> kBreaks{"，", "。", "；", ",", ";", "但"};
    // Where each break occurs next; a position is searched again only once
    // the clauses have passed it, so the text is read once per break.
    std::array<size_t, kBreaks.size()> next{};
    for (size_t b = 0; b < kBreaks.size(); ++b) next[b] = all.find(kBreaks[b]);
    size_t start = 0;
    while (true) {
        size_t cut = std::string_view::npos, len = 0;
        for (size_t b = 0; b < kBreaks.size(); ++b) {
            // A stored position before `start` lies in text already consumed and must be renewed,
            // or the clause length below would wrap around. A break that was not found stays npos,
            // since none can turn up later.
            if (next[b] != std::string_view::npos && next[b] < start) next[b] = all.find(kBreaks[b], start);
            if (next[b] < cut) cut = next[b], len = kBreaks[b].size();
        }
        const std::string_view clause = all.substr(start, cut == std::string_view::npos ? cut : cut - start);
        if (!contains_any(clause, kScopeWords)) p += count_cues(clause, preference_cues());
        if (cut == std::string_view::npos) break;
        start = cut + len;
    }
    return p;
}

// Gives 0 to 2. Needs the text in its original case, as a capital letter starting a word is one of
// the signals.
uint32_t code_signal(std::string_view s) {
    uint32_t k = contains(s, "`") ? 1 : 0;
    if ((contains(s, "/") || contains(s, "\\")) && contains(s, ".")) ++k;
    const std::u32string chars = text::decode_utf8(s);
    for (size_t i = 0; i < chars.size(); ++i) {
        if (chars[i] < 'A' || chars[i] > 'Z') continue;
        if (i == 0 || !text::is_alphanumeric(chars[i - 1])) {
            // Raises the signal by one but holds it at 2: a backtick and a path together already
            // give 2, and a capital adds nothing to that. The first such capital ends the scan.
            k = k == 0 ? 1 : 2;
            break;
        }
    }
    return k;
}

struct Found {
    DistilledItem item;
    uint64_t turn = 0;
    float score = 0.0f;
};

// Call error_excerpts first, then turn in rising index order, then finish once. The options are
// held by reference and must outlive the object.
class Distiller {
public:
    explicit Distiller(const DistillOptions& o) : o_(o) {}

    void error_excerpts(std::string_view text) {
        const std::vector<std::string_view> lines = split_lines(text);
        size_t i = 0, collected = 0;
        while (i < lines.size() && collected < o_.max_error_blocks) {
            if (!contains_any(text::to_lower(lines[i]), kErrorCues)) {
                ++i;
                continue;
            }
            std::string excerpt(lines[i]);
            size_t end = i + 1;
            while (end < lines.size() && end < i + 12 && !text::is_blank(lines[end])) {
                excerpt += '\n';
                excerpt += lines[end];
                ++end;
            }
            // Counted before the duplicate check, so repeated excerpts also use up
            // max_error_blocks.
            ++collected;
            // Cut before it is claimed, so two excerpts that differ only beyond the limit are
            // treated as one.
            const std::string kept = cut_chars(text::trim(excerpt), o_.max_chars);
            if (claim(kept)) {
                DistilledItem item;
                item.content = "[报错] " + kept;
                item.memory_type = "fact";
                item.tags = {"error", "distilled"};
                item.importance = 8;
                item.source_turns = {i, i};
                // The fixed score of 4 ranks an excerpt above a labelled text, which gets 3, when
                // finish has to drop items. It agrees with the importance of 8, which make would
                // also derive from a score of 4.
                found_.push_back({std::move(item), i, 4.0f});
            }
            // Resumes after the excerpt, so further cue lines inside one stack trace do not open
            // excerpts of their own.
            i = end;
        }
    }

    void turn(std::string_view turn_text, uint64_t index) {
        // A labelled turn is kept in one piece and is not held to min_score. If it is too short or
        // noise it is dropped, without a second try sentence by sentence.
        if (std::optional<Class> cls = label_of(turn_text)) {
            const std::string_view kept = text::trim(turn_text);
            if (text::char_count(kept) < o_.min_chars || is_noise(kept)) return;
            if (claim(kept)) make(kept, *cls, 3.0f, index);
            return;
        }
        for (const std::string& s : sentences(turn_text)) sentence(s, index);
    }

    // Leaves the object without its items, as they are moved out.
    std::vector<DistilledItem> finish() {
        if (found_.size() > o_.max_items) {
            // Stable, so among equal scores the item recorded first survives, which favours the
            // error excerpts. With a limit of 2 and scores 3, 5, 4 at turns 0, 1, 2, turns 1 and 2
            // stay.
            std::stable_sort(found_.begin(), found_.end(),
                             [](const Found& a, const Found& b) { return a.score > b.score; });
            found_.resize(static_cast<size_t>(o_.max_items));
            // Puts the survivors back in turn order after the ranking. Below the limit neither
            // sort runs and the order of recording stands.
            std::stable_sort(found_.begin(), found_.end(),
                             [](const Found& a, const Found& b) { return a.turn < b.turn; });
        }
        std::vector<DistilledItem> out;
        out.reserve(found_.size());
        for (Found& f : found_) out.push_back(std::move(f.item));
        return out;
    }

private:
    // Records the key and tells whether the text is the first with it.
    bool claim(std::string_view s) { return keys_.insert(dedup_key(s)).second; }
    bool seen(std::string_view s) const { return keys_.contains(dedup_key(s)); }

    void make(std::string_view t, Class cls, float score, uint64_t index) {
        const ClassInfo ci = info(cls);
        DistilledItem item;
        item.content = "[" + std::string(ci.label) + "] " + cut_chars(t, o_.max_chars);
        item.memory_type = std::string(ci.memory_type);
        item.tags = {std::string(ci.tag), "distilled"};
        // Looks at the uncut text, so a reference to earlier talk beyond the cut still earns the
        // tag.
        if (contains_any(t, kAnchors)) item.tags.emplace_back("anchor");
        // Score 3 gives importance 7, and 5 or more gives 9. The clamp also keeps the value within
        // what uint8_t holds when the score is negative.
        item.importance = static_cast<uint8_t>(std::round(std::clamp(score + 4.0f, 3.0f, 9.0f)));
        item.source_turns = {index, index};
        found_.push_back({std::move(item), index, score});
    }

    // A "?" ends a sentence only when the sentence begins with a question
    // word. That test reads the head of the sentence alone, so the position
    // of its first non-blank character and the end of its last character
    // that is not a question mark are kept as the text grows: a run of
    // question marks costs no rescan.
    static std::vector<std::string> sentences(std::string_view turn_text) {
        std::vector<std::string> out;
        std::string buf;
        size_t first = std::string::npos;  // first non-white-space byte of buf
        size_t head_end = 0;               // end of the last character not "?" or "？"
        // `first` and `head_end` are offsets into `buf`, so the three must be reset together.
        auto flush = [&] {
            std::string_view t = text::trim(buf);
            if (!t.empty()) out.emplace_back(t);
            buf.clear();
            first = std::string::npos;
            head_end = 0;
        };
        for (char32_t c : text::decode_utf8(turn_text)) {
            switch (c) {
                // These marks are dropped from the sentence. A full stop is not among them, which
                // keeps "1.5" and file names whole.
                case U'\n': case U'!': case U';': case U'。': case U'！': case U'；':
                    flush();
                    continue;
                default:
                    break;
            }
            const size_t at = buf.size();
            // The question mark is appended before any flush, so it stays on the sentence and the
            // question test in sentence can see it.
            text::append_utf8(buf, c);
            if (first == std::string::npos && !text::is_whitespace(c)) first = at;
            if (c != U'?' && c != U'？') {
                head_end = buf.size();
                continue;
            }
            // "why not? ok" splits into "why not?" and "ok", while "use it? ok" stays whole. The
            // offset check skips a buffer holding nothing but question marks.
            if (first != std::string::npos && first < head_end &&
                starts_with_question_word(lowered_head(std::string_view(buf).substr(first, head_end - first))))
                flush();
        }
        flush();
        return out;
    }

    // The lowercased first characters of a text: enough for any question
    // word, as lowercasing never maps one character to fewer.
    static std::string lowered_head(std::string_view s) {
        static constexpr size_t kHeadChars = 16;
        return text::to_lower(text::take_chars(s, kHeadChars));
    }

    void sentence(std::string_view t, uint64_t index) {
        if (text::char_count(t) < o_.min_chars || is_noise(t)) return;
        // Steps of a list are mostly procedure, so they need a prohibition, rule or obligation to
        // stay: "1. 安装依赖" is dropped, "2. 禁止直接改主分支" goes on.
        if (is_numbered_item(t)) {
            const std::string lowered = text::to_lower(t);
            if (!contains_any(t, kNumberedKeepWords) && count_cues(lowered, rule_cues()) == 0 &&
                count_cues(lowered, obligation_cues()) == 0)
                return;
        }
        // Links are removed for scoring alone, so that cues or slashes in an address do not count;
        // the stored text and its key come from `t`.
        std::string s = strip_markdown_links(t);
        if (text::is_blank(s)) s = std::string(t);

        Class cls;
        float score;
        // Reached when the label opens a later sentence of a turn that does not itself start with
        // one. Unlike a labelled turn, this must still pass min_score.
        if (std::optional<Class> labelled = label_of(s)) {
            cls = *labelled;
            score = 3.0f;
        } else {
            const std::string lowered = text::to_lower(s);
            const uint32_t a = count_cues(lowered, decision_cues());
            const uint32_t b = count_cues(lowered, rule_cues());
            const uint32_t c = count_cues(lowered, obligation_cues());
            const uint32_t e = count_cues(lowered, prohibition_cues());
            const uint32_t f = count_cues(lowered, conclusion_cues());
            const uint32_t p = preference_count(lowered);
            const uint32_t k = code_signal(s);
            const std::string_view trimmed = text::trim(s);
            const bool q = trimmed.ends_with("?") || trimmed.ends_with("？") ||
                           starts_with_question_word(text::to_lower(trimmed));
            // "最终采用 SQLite" scores 4: 2 for the decision cue, 1 for "最终" and 1 for the capital.
            // The question penalty is taken off after the conversion to float, because the
            // unsigned sum would wrap below zero.
            score = static_cast<float>(2 * a + 2 * b + c + 2 * p + 2 * e + f + k) - (q ? 1.0f : 0.0f);
            // The order settles mixed sentences: a decision cue wins over all others, whatever
            // their counts. Code is what remains when no cue matched, so its score comes from
            // code_signal.
            cls = a > 0                   ? Class::Decision
                  : (b > 0 || c > 0 || e > 0) ? Class::Constraint
                  : p > 0                 ? Class::Preference
                  : f > 0                 ? Class::Conclusion
                                          : Class::Code;
        }
        // The score is tested first, which spares building a key for rejected sentences and keeps
        // them out of the set.
        if (score < o_.min_score || seen(t)) return;
        claim(t);
        make(t, cls, score, index);
    }

    const DistillOptions& o_;
    // Keys from dedup_key, shared by excerpts, labelled turns and sentences.
    std::unordered_set<std::string> keys_;
    std::vector<Found> found_;
};

// The text of one transcript message, if it has one worth a turn.
std::optional<std::string> transcript_turn(const json::Value& v) {
    const json::Value* message = v.find("message");
    const json::Value& msg = message != nullptr ? *message : v;
    const json::Value* content = msg.find("content");
    // Falls back to the outer record when the nested message carries no content.
    if (content == nullptr) content = v.find("content");
    if (content == nullptr) return std::nullopt;
    std::string out;
    if (const std::string* s = content->if_string()) {
        out = *s;
    } else if (const json::Array* parts = content->if_array()) {
        bool any = false;
        for (const json::Value& part : *parts) {
            const json::Value* t = part.find("text");
            // Parts without a string "text" are skipped; the rest are joined by line feeds, which
            // sentences later treats as sentence ends.
            if (t == nullptr || !t->is_string()) continue;
            if (any) out += '\n';
            out += t->get_string();
            any = true;
        }
        if (!any) return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (text::is_blank(out)) return std::nullopt;
    return out;
}

// Turn numbers are positions in this result: blank lines and records without text take up no
// number.
std::vector<std::string> turns_of(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::string_view line : split_lines(text))
        if (!text::is_blank(line)) lines.push_back(line);
    std::vector<std::string> turns;
    if (lines.empty()) return turns;
    // The first non-blank line decides for the whole text whether lines are read as JSON records.
    const bool transcript = text::trim_start(lines.front()).starts_with("{");
    for (std::string_view line : lines) {
        if (!transcript) {
            turns.emplace_back(line);
            continue;
        }
        auto parsed = json::parse(text::trim(line));
        if (!parsed) {
            // A broken record in a transcript is kept as plain text instead of failing the whole
            // run.
            turns.emplace_back(line);
            continue;
        }
        if (auto t = transcript_turn(*parsed)) turns.push_back(std::move(*t));
    }
    return turns;
}

}  // namespace

DistillOptions standard_options(uint64_t max_items) {
    DistillOptions o;
    o.max_items = max_items;
    return o;
}

// Linear: the "]" found for one "[" serves every "[" before it, and a ")"
// is searched for only when one exists further on and the scan then jumps
// past it.
std::string strip_markdown_links(std::string_view text) {
    const std::u32string chars = text::decode_utf8(text);
    std::string out;
    out.reserve(text.size());
    // Known up front so that a text with many "[" and no later ")" does not search to its end for
    // each one.
    const size_t last_paren = chars.rfind(U')');
    size_t close = 0;  // the first "]" after the current "[", once searched
    bool close_known = false;
    size_t i = 0;
    while (i < chars.size()) {
        if (chars[i] == U'[') {
            // Searches again only once the scan has reached the known "]". If none was found, none
            // exists further on, and npos is kept.
            if (!close_known || (close != std::u32string::npos && close <= i)) {
                close = chars.find(U']', i + 1);
                close_known = true;
            }
            // The check on `last_paren` guarantees that the search below succeeds; a miss would
            // make npos + 1 wrap to 0 and restart the scan from the beginning.
            if (close != std::u32string::npos && close + 1 < chars.size() && chars[close + 1] == U'(' &&
                last_paren != std::u32string::npos && last_paren >= close + 2) {
                // Label and address both go: "see [a](b) now" becomes "see  now", with the two
                // spaces left. A "[" that opens no link is copied as it stands.
                i = chars.find(U')', close + 2) + 1;
                continue;
            }
        }
        text::append_utf8(out, chars[i]);
        ++i;
    }
    return out;
}

std::vector<DistilledItem> distill_text(std::string_view text, const DistillOptions& options) {
    if (text.empty()) return {};
    Distiller d(options);
    d.error_excerpts(text);
    const std::vector<std::string> turns = turns_of(text);
    // A stop request is noticed between turns, and finish still returns what was gathered up to
    // then.
    for (size_t i = 0; i < turns.size() && !blocking::stop_requested(); ++i) d.turn(turns[i], i);
    return d.finish();
}

}  // namespace qvz::context_distill
