#include "model/tokenizer.hpp"

#include <fmt/format.h>
// ICU owns the name UChar; Oniguruma must not define it too.
#define ONIG_ESCAPE_UCHAR_COLLISION
#include <oniguruma.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <utility>
#include <variant>

#include "base/json.hpp"
#include "base/text.hpp"

namespace qvz::tokenizer {

namespace {

Error bad(std::string message) { return Error{"invalid_tokenizer", std::move(message)}; }

// --- Unicode helpers --------------------------------------------------------

bool is_rust_whitespace(char32_t c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

bool is_control(char32_t c) {
    if (c == U'\t' || c == U'\n' || c == U'\r') return false;
    const auto t = u_charType(c);
    return t == U_CONTROL_CHAR || t == U_FORMAT_CHAR || t == U_UNASSIGNED ||
           t == U_PRIVATE_USE_CHAR;
}

bool is_punctuation(char32_t c) {
    const auto t = u_charType(c);
    return t == U_CONNECTOR_PUNCTUATION || t == U_DASH_PUNCTUATION ||
           t == U_START_PUNCTUATION || t == U_END_PUNCTUATION ||
           t == U_INITIAL_PUNCTUATION || t == U_FINAL_PUNCTUATION || t == U_OTHER_PUNCTUATION;
}

bool is_bert_punctuation(char32_t c) {
    return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
           (c >= 123 && c <= 126) || is_punctuation(c);
}

bool is_cjk(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
           (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
           (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

enum class Form { NFC, NFD, NFKC, NFKD };

std::string normalize_form(std::string_view s, Form form) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = nullptr;
    switch (form) {
        case Form::NFC: n = icu::Normalizer2::getNFCInstance(status); break;
        case Form::NFD: n = icu::Normalizer2::getNFDInstance(status); break;
        case Form::NFKC: n = icu::Normalizer2::getNFKCInstance(status); break;
        case Form::NFKD: n = icu::Normalizer2::getNFKDInstance(status); break;
    }
    if (U_FAILURE(status) || n == nullptr) return std::string(s);
    const icu::UnicodeString in = icu::UnicodeString::fromUTF8(
        icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    icu::UnicodeString out = n->normalize(in, status);
    if (U_FAILURE(status)) return std::string(s);
    std::string result;
    out.toUTF8String(result);
    return result;
}

// Lower case one character at a time with the full mapping ("İ" gives
// "i̇"), without the word-final sigma rule: tokenizer vocabularies were built
// with this per-character form.
std::string lowercase_chars(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : text::decode_utf8(s)) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
            continue;
        }
        icu::UnicodeString u(static_cast<UChar32>(c));
        u.toLower(icu::Locale::getRoot());
        u.toUTF8String(out);
    }
    return out;
}

std::string strip_accents(std::string_view s) {
    std::string out;
    for (char32_t c : text::decode_utf8(normalize_form(s, Form::NFD))) {
        if (u_charType(c) != U_NON_SPACING_MARK) text::append_utf8(out, c);
    }
    return out;
}

// --- Regular expressions (Oniguruma) ----------------------------------------

void init_onig() {
    static std::once_flag once;
    std::call_once(once, [] {
        OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
        onig_initialize(encodings, 1);
    });
}

class Regex {
public:
    static Result<std::shared_ptr<Regex>> compile(std::string_view pattern) {
        init_onig();
        auto r = std::shared_ptr<Regex>(new Regex());
        OnigErrorInfo info{};
        const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
        const int rc = onig_new(&r->reg_, p, p + pattern.size(), ONIG_OPTION_NONE,
                                ONIG_ENCODING_UTF8, ONIG_SYNTAX_DEFAULT, &info);
        if (rc != ONIG_NORMAL) {
            OnigUChar msg[ONIG_MAX_ERROR_MESSAGE_LEN];
            onig_error_code_to_str(msg, rc, &info);
            r->reg_ = nullptr;
            return std::unexpected(
                bad(fmt::format("正则表达式无效: {}", reinterpret_cast<char*>(msg))));
        }
        return r;
    }
    ~Regex() {
        if (reg_) onig_free(reg_);
    }
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // Non-overlapping matches as byte ranges; empty matches are skipped.
    std::vector<std::pair<size_t, size_t>> find_all(std::string_view s) const {
        std::vector<std::pair<size_t, size_t>> out;
        OnigRegion* region = onig_region_new();
        const auto* start = reinterpret_cast<const OnigUChar*>(s.data());
        const auto* end = start + s.size();
        size_t pos = 0;
        while (pos <= s.size()) {
            const int r = onig_search(reg_, start, end, start + pos, end, region, ONIG_OPTION_NONE);
            if (r < 0) break;
            const auto b = static_cast<size_t>(region->beg[0]);
            const auto e = static_cast<size_t>(region->end[0]);
            if (e > b) {
                out.emplace_back(b, e);
                pos = e;
            } else {
                // Step over one whole character after an empty match.
                pos = b + 1;
                while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
            }
            onig_region_free(region, 0);
        }
        onig_region_free(region, 1);
        return out;
    }

private:
    Regex() = default;
    OnigRegex reg_ = nullptr;
};

// A pattern from the file: a literal string or a regular expression.
struct Pattern {
    std::string literal;
    std::shared_ptr<Regex> regex;

    std::vector<std::pair<size_t, size_t>> find_all(std::string_view s) const {
        if (regex) return regex->find_all(s);
        std::vector<std::pair<size_t, size_t>> out;
        if (literal.empty()) return out;
        size_t pos = 0;
        while ((pos = s.find(literal, pos)) != std::string_view::npos) {
            out.emplace_back(pos, pos + literal.size());
            pos += literal.size();
        }
        return out;
    }
};

Result<Pattern> read_pattern(const json::Value* v) {
    if (v == nullptr || !v->is_object()) return std::unexpected(bad("缺少 pattern"));
    if (const json::Value* s = v->find("String"); s && s->is_string()) {
        return Pattern{s->get_string(), nullptr};
    }
    if (const json::Value* r = v->find("Regex"); r && r->is_string()) {
        auto re = Regex::compile(r->get_string());
        if (!re) return std::unexpected(re.error());
        return Pattern{{}, *re};
    }
    return std::unexpected(bad("pattern 既不是 String 也不是 Regex"));
}

std::string replace_all(std::string_view s, const Pattern& p, std::string_view content) {
    std::string out;
    size_t last = 0;
    for (auto [b, e] : p.find_all(s)) {
        out.append(s.substr(last, b - last));
        out.append(content);
        last = e;
    }
    out.append(s.substr(last));
    return out;
}

// --- Precompiled character map (a double-array trie and a string pool) ------

class CharsMap {
public:
    static Result<CharsMap> parse(std::string_view b64) {
        auto decoded = text::base64_decode(b64);
        if (!decoded || decoded->size() < 4) {
            return std::unexpected(bad("precompiled_charsmap 无效"));
        }
        const std::string& blob = *decoded;
        uint32_t trie_size = 0;
        for (int i = 3; i >= 0; --i) trie_size = (trie_size << 8) | static_cast<unsigned char>(blob[i]);
        if (trie_size % 4 != 0 || trie_size > blob.size() - 4) {
            return std::unexpected(bad("precompiled_charsmap 的字典树长度无效"));
        }
        CharsMap m;
        m.array_.resize(trie_size / 4);
        for (size_t i = 0; i < m.array_.size(); ++i) {
            uint32_t u = 0;
            for (int k = 3; k >= 0; --k) u = (u << 8) | static_cast<unsigned char>(blob[4 + 4 * i + k]);
            m.array_[i] = u;
        }
        m.pool_ = blob.substr(4 + trie_size);
        return m;
    }

    // The replacement of `chunk` by its first (shortest) prefix match.
    std::optional<std::string_view> transform(std::string_view chunk) const {
        if (array_.empty()) return std::nullopt;
        size_t node = 0;
        uint32_t unit = array_[0];
        node ^= offset(unit);
        for (char ch : chunk) {
            const auto c = static_cast<unsigned char>(ch);
            if (c == 0) break;
            node ^= c;
            if (node >= array_.size()) return std::nullopt;
            unit = array_[node];
            if (label(unit) != c) return std::nullopt;
            node ^= offset(unit);
            if (node >= array_.size()) return std::nullopt;
            if ((unit >> 8) & 1u) {
                const size_t index = array_[node] & 0x7FFFFFFFu;
                if (index >= pool_.size()) return std::nullopt;
                const size_t end = pool_.find('\0', index);
                return std::string_view(pool_).substr(
                    index, (end == std::string::npos ? pool_.size() : end) - index);
            }
        }
        return std::nullopt;
    }

    std::string normalize(std::string_view s) const {
        std::string out;
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        const icu::UnicodeString u = icu::UnicodeString::fromUTF8(
            icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
        if (U_FAILURE(status) || !it) return std::string(s);
        it->setText(u);
        int32_t start = it->first();
        for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
            std::string g;
            u.tempSubStringBetween(start, end).toUTF8String(g);
            if (g.size() < 6) {
                if (auto r = transform(g)) {
                    out.append(*r);
                    continue;
                }
            }
            size_t i = 0;
            while (i < g.size()) {
                size_t n = 1;
                while (i + n < g.size() && (static_cast<unsigned char>(g[i + n]) & 0xC0) == 0x80) ++n;
                const std::string_view part(g.data() + i, n);
                if (auto r = transform(part)) {
                    out.append(*r);
                } else {
                    out.append(part);
                }
                i += n;
            }
        }
        return out;
    }

private:
    static size_t offset(uint32_t u) { return (u >> 10) << ((u & (1u << 9)) >> 6); }
    static uint32_t label(uint32_t u) { return u & ((1u << 31) | 0xFFu); }
    std::vector<uint32_t> array_;
    std::string pool_;
};

// --- Normalizers ------------------------------------------------------------

struct Normalizer;
using NormalizerPtr = std::shared_ptr<const Normalizer>;

struct BertNorm {
    bool clean_text = true;
    bool chinese = true;
    bool strip_accents = true;
    bool lowercase = true;
};
struct Replace {
    Pattern pattern;
    std::string content;
};
struct StripNorm {
    bool left = true;
    bool right = true;
};
struct PrependNorm {
    std::string prefix;
};
struct LowercaseNorm {};
struct StripAccentsNorm {};

struct Normalizer {
    std::variant<BertNorm, Form, Replace, StripNorm, PrependNorm, LowercaseNorm, StripAccentsNorm,
                 std::shared_ptr<CharsMap>, std::vector<NormalizerPtr>>
        kind;
};

std::string run_normalizer(const Normalizer& n, std::string s);

std::string run_bert(const BertNorm& b, std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : text::decode_utf8(s)) {
        if (b.clean_text) {
            if (c == 0 || c == 0xFFFD || is_control(c)) continue;
            if (is_rust_whitespace(c)) c = U' ';
        }
        if (b.chinese && is_cjk(c)) {
            out.push_back(' ');
            text::append_utf8(out, c);
            out.push_back(' ');
        } else {
            text::append_utf8(out, c);
        }
    }
    if (b.strip_accents) out = strip_accents(out);
    if (b.lowercase) out = lowercase_chars(out);
    return out;
}

std::string run_normalizer(const Normalizer& n, std::string s) {
    return std::visit(
        [&](const auto& k) -> std::string {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, BertNorm>) {
                return run_bert(k, s);
            } else if constexpr (std::is_same_v<K, Form>) {
                return normalize_form(s, k);
            } else if constexpr (std::is_same_v<K, Replace>) {
                return replace_all(s, k.pattern, k.content);
            } else if constexpr (std::is_same_v<K, StripNorm>) {
                std::string_view v = s;
                if (k.left) v = text::trim_start(v);
                if (k.right) v = text::trim_end(v);
                return std::string(v);
            } else if constexpr (std::is_same_v<K, PrependNorm>) {
                return s.empty() ? s : k.prefix + s;
            } else if constexpr (std::is_same_v<K, LowercaseNorm>) {
                return lowercase_chars(s);
            } else if constexpr (std::is_same_v<K, StripAccentsNorm>) {
                return strip_accents(s);
            } else if constexpr (std::is_same_v<K, std::shared_ptr<CharsMap>>) {
                return k->normalize(s);
            } else {
                for (const NormalizerPtr& p : k) s = run_normalizer(*p, std::move(s));
                return s;
            }
        },
        n.kind);
}

bool read_bool(const json::Value& v, const char* key, bool def) {
    const json::Value* f = v.find(key);
    if (f == nullptr || !f->is_bool()) return def;
    return f->get_bool();
}

std::string type_of(const json::Value& v) {
    const json::Value* t = v.find("type");
    return t && t->is_string() ? t->get_string() : std::string();
}

Result<NormalizerPtr> read_normalizer(const json::Value& v) {
    auto n = std::make_shared<Normalizer>();
    const std::string type = type_of(v);
    if (type == "BertNormalizer") {
        BertNorm b;
        b.clean_text = read_bool(v, "clean_text", true);
        b.chinese = read_bool(v, "handle_chinese_chars", true);
        b.lowercase = read_bool(v, "lowercase", true);
        b.strip_accents = read_bool(v, "strip_accents", b.lowercase);
        n->kind = b;
    } else if (type == "NFC") {
        n->kind = Form::NFC;
    } else if (type == "NFD") {
        n->kind = Form::NFD;
    } else if (type == "NFKC") {
        n->kind = Form::NFKC;
    } else if (type == "NFKD") {
        n->kind = Form::NFKD;
    } else if (type == "Lowercase") {
        n->kind = LowercaseNorm{};
    } else if (type == "StripAccents") {
        n->kind = StripAccentsNorm{};
    } else if (type == "Strip") {
        n->kind = StripNorm{read_bool(v, "strip_left", true), read_bool(v, "strip_right", true)};
    } else if (type == "Prepend") {
        const json::Value* p = v.find("prepend");
        if (p == nullptr || !p->is_string()) return std::unexpected(bad("Prepend 缺少 prepend"));
        n->kind = PrependNorm{p->get_string()};
    } else if (type == "Replace") {
        auto pattern = read_pattern(v.find("pattern"));
        if (!pattern) return std::unexpected(pattern.error());
        const json::Value* c = v.find("content");
        if (c == nullptr || !c->is_string()) return std::unexpected(bad("Replace 缺少 content"));
        n->kind = Replace{std::move(*pattern), c->get_string()};
    } else if (type == "Precompiled") {
        const json::Value* m = v.find("precompiled_charsmap");
        if (m == nullptr || m->is_null()) {
            n->kind = std::vector<NormalizerPtr>{};
        } else {
            if (!m->is_string()) return std::unexpected(bad("precompiled_charsmap 无效"));
            auto map = CharsMap::parse(m->get_string());
            if (!map) return std::unexpected(map.error());
            n->kind = std::make_shared<CharsMap>(std::move(*map));
        }
    } else if (type == "Sequence") {
        const json::Value* list = v.find("normalizers");
        if (list == nullptr || !list->is_array()) {
            return std::unexpected(bad("Sequence 缺少 normalizers"));
        }
        std::vector<NormalizerPtr> parts;
        for (const json::Value& item : list->get_array()) {
            auto p = read_normalizer(item);
            if (!p) return std::unexpected(p.error());
            parts.push_back(*p);
        }
        n->kind = std::move(parts);
    } else {
        return std::unexpected(bad(fmt::format("不支持的 normalizer 类型 `{}`", type)));
    }
    return n;
}

// --- Pre-tokenizers ---------------------------------------------------------

enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

struct SplitPre {
    Pattern pattern;
    Behavior behavior = Behavior::Isolated;
    bool invert = false;
};
struct MetaspacePre {
    std::string replacement = "\xE2\x96\x81";  // U+2581
    bool prepend = true;
    bool split = true;
};
struct BertPre {};
struct WhitespacePre {};
struct WhitespaceSplitPre {};
struct DigitsPre {
    bool individual = false;
};
struct PunctuationPre {
    Behavior behavior = Behavior::Isolated;
};

struct PreTokenizer;
using PreTokenizerPtr = std::shared_ptr<const PreTokenizer>;
struct PreTokenizer {
    std::variant<BertPre, WhitespacePre, WhitespaceSplitPre, MetaspacePre, SplitPre, DigitsPre,
                 PunctuationPre, std::vector<PreTokenizerPtr>>
        kind;
};

// Splits `s` by marked ranges with the given behaviour.
void split_ranges(std::string_view s, std::vector<std::pair<size_t, size_t>> matches,
                  Behavior behavior, bool invert, std::vector<std::string>& out) {
    // Pieces as (range, is_match), covering all of `s`.
    std::vector<std::tuple<size_t, size_t, bool>> pieces;
    size_t last = 0;
    for (auto [b, e] : matches) {
        if (b > last) pieces.emplace_back(last, b, false);
        pieces.emplace_back(b, e, true);
        last = e;
    }
    if (last < s.size()) pieces.emplace_back(last, s.size(), false);
    if (invert) {
        for (auto& p : pieces) std::get<2>(p) = !std::get<2>(p);
    }
    std::vector<std::string> result;
    bool pending_next = false;  // MergedWithNext: the last piece waits for the next one
    bool prev_match = false;
    for (auto [b, e, is_match] : pieces) {
        const std::string_view piece = s.substr(b, e - b);
        switch (behavior) {
            case Behavior::Removed:
                if (!is_match) result.emplace_back(piece);
                break;
            case Behavior::Isolated:
                result.emplace_back(piece);
                break;
            case Behavior::Contiguous:
                if (is_match && prev_match && !result.empty()) {
                    result.back().append(piece);
                } else {
                    result.emplace_back(piece);
                }
                break;
            case Behavior::MergedWithPrevious:
                if (is_match && !result.empty() && !prev_match) {
                    result.back().append(piece);
                } else {
                    result.emplace_back(piece);
                }
                break;
            case Behavior::MergedWithNext:
                if (pending_next && !is_match && !result.empty()) {
                    result.back().append(piece);
                } else {
                    result.emplace_back(piece);
                }
                break;
        }
        pending_next = behavior == Behavior::MergedWithNext && is_match;
        prev_match = is_match;
    }
    for (std::string& r : result) {
        if (!r.empty()) out.push_back(std::move(r));
    }
}

std::vector<std::pair<size_t, size_t>> char_matches(std::string_view s, auto pred) {
    std::vector<std::pair<size_t, size_t>> out;
    size_t i = 0;
    while (i < s.size()) {
        size_t n = 1;
        while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
        const std::u32string c = text::decode_utf8(s.substr(i, n));
        if (!c.empty() && pred(c[0])) out.emplace_back(i, i + n);
        i += n;
    }
    return out;
}

// Maximal runs of characters that satisfy `pred`.
std::vector<std::pair<size_t, size_t>> char_runs(std::string_view s, auto pred) {
    std::vector<std::pair<size_t, size_t>> out;
    for (auto [b, e] : char_matches(s, pred)) {
        if (!out.empty() && out.back().second == b) {
            out.back().second = e;
        } else {
            out.emplace_back(b, e);
        }
    }
    return out;
}

bool is_word_char(char32_t c) {
    return u_isalnum(c) || c == U'_' || u_charType(c) == U_NON_SPACING_MARK ||
           u_charType(c) == U_COMBINING_SPACING_MARK || u_charType(c) == U_CONNECTOR_PUNCTUATION;
}

void run_pre(const PreTokenizer& p, std::vector<std::string>& words);

void run_pre_one(const PreTokenizer& p, const std::string& w, std::vector<std::string>& out) {
    std::visit(
        [&](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, BertPre>) {
                std::vector<std::string> parts;
                split_ranges(w, char_runs(w, is_rust_whitespace), Behavior::Removed, false, parts);
                for (const std::string& part : parts) {
                    split_ranges(part, char_matches(part, is_bert_punctuation), Behavior::Isolated,
                                 false, out);
                }
            } else if constexpr (std::is_same_v<K, WhitespacePre>) {
                // \w+|[^\w\s]+
                std::vector<std::pair<size_t, size_t>> runs;
                auto words = char_runs(w, is_word_char);
                auto others = char_runs(w, [](char32_t c) {
                    return !is_word_char(c) && !is_rust_whitespace(c);
                });
                runs.insert(runs.end(), words.begin(), words.end());
                runs.insert(runs.end(), others.begin(), others.end());
                std::sort(runs.begin(), runs.end());
                for (auto [b, e] : runs) out.push_back(w.substr(b, e - b));
            } else if constexpr (std::is_same_v<K, WhitespaceSplitPre>) {
                split_ranges(w, char_runs(w, is_rust_whitespace), Behavior::Removed, false, out);
            } else if constexpr (std::is_same_v<K, MetaspacePre>) {
                std::string s;
                for (char c : w) {
                    if (c == ' ') {
                        s += k.replacement;
                    } else {
                        s.push_back(c);
                    }
                }
                if (k.prepend && s.compare(0, k.replacement.size(), k.replacement) != 0) {
                    s = k.replacement + s;
                }
                if (k.split) {
                    split_ranges(s, Pattern{k.replacement, nullptr}.find_all(s),
                                 Behavior::MergedWithNext, false, out);
                } else if (!s.empty()) {
                    out.push_back(std::move(s));
                }
            } else if constexpr (std::is_same_v<K, SplitPre>) {
                split_ranges(w, k.pattern.find_all(w), k.behavior, k.invert, out);
            } else if constexpr (std::is_same_v<K, DigitsPre>) {
                auto is_digit = [](char32_t c) { return u_isdigit(c) != 0; };
                split_ranges(w, k.individual ? char_matches(w, is_digit) : char_runs(w, is_digit),
                             Behavior::Isolated, false, out);
            } else if constexpr (std::is_same_v<K, PunctuationPre>) {
                split_ranges(w, char_matches(w, is_bert_punctuation), k.behavior, false, out);
            } else {
                std::vector<std::string> words{w};
                for (const PreTokenizerPtr& sub : k) run_pre(*sub, words);
                for (std::string& x : words) out.push_back(std::move(x));
            }
        },
        p.kind);
}

void run_pre(const PreTokenizer& p, std::vector<std::string>& words) {
    std::vector<std::string> out;
    for (const std::string& w : words) run_pre_one(p, w, out);
    words = std::move(out);
}

Result<Behavior> read_behavior(const json::Value& v) {
    const json::Value* b = v.find("behavior");
    if (b == nullptr || !b->is_string()) return Behavior::Isolated;
    const std::string& s = b->get_string();
    if (s == "Removed") return Behavior::Removed;
    if (s == "Isolated") return Behavior::Isolated;
    if (s == "MergedWithPrevious") return Behavior::MergedWithPrevious;
    if (s == "MergedWithNext") return Behavior::MergedWithNext;
    if (s == "Contiguous") return Behavior::Contiguous;
    return std::unexpected(bad(fmt::format("未知的切分方式 `{}`", s)));
}

Result<PreTokenizerPtr> read_pre(const json::Value& v) {
    auto p = std::make_shared<PreTokenizer>();
    const std::string type = type_of(v);
    if (type == "BertPreTokenizer") {
        p->kind = BertPre{};
    } else if (type == "Whitespace") {
        p->kind = WhitespacePre{};
    } else if (type == "WhitespaceSplit") {
        p->kind = WhitespaceSplitPre{};
    } else if (type == "Metaspace") {
        MetaspacePre m;
        if (const json::Value* r = v.find("replacement"); r && r->is_string()) {
            m.replacement = r->get_string();
        }
        if (m.replacement.empty()) return std::unexpected(bad("Metaspace 的 replacement 为空"));
        m.prepend = read_bool(v, "add_prefix_space", true);
        if (const json::Value* s = v.find("prepend_scheme"); s && s->is_string()) {
            m.prepend = s->get_string() != "never";
        }
        m.split = read_bool(v, "split", true);
        p->kind = m;
    } else if (type == "Split") {
        auto pattern = read_pattern(v.find("pattern"));
        if (!pattern) return std::unexpected(pattern.error());
        auto behavior = read_behavior(v);
        if (!behavior) return std::unexpected(behavior.error());
        p->kind = SplitPre{std::move(*pattern), *behavior, read_bool(v, "invert", false)};
    } else if (type == "Digits") {
        p->kind = DigitsPre{read_bool(v, "individual_digits", false)};
    } else if (type == "Punctuation") {
        auto behavior = read_behavior(v);
        if (!behavior) return std::unexpected(behavior.error());
        p->kind = PunctuationPre{*behavior};
    } else if (type == "Sequence") {
        const json::Value* list = v.find("pretokenizers");
        if (list == nullptr || !list->is_array()) {
            return std::unexpected(bad("Sequence 缺少 pretokenizers"));
        }
        std::vector<PreTokenizerPtr> parts;
        for (const json::Value& item : list->get_array()) {
            auto sub = read_pre(item);
            if (!sub) return std::unexpected(sub.error());
            parts.push_back(*sub);
        }
        p->kind = std::move(parts);
    } else {
        return std::unexpected(bad(fmt::format("不支持的 pre_tokenizer 类型 `{}`", type)));
    }
    return p;
}

// --- Models -----------------------------------------------------------------

// Vocabulary lookups by string_view, without building a string per probe.
struct ViewHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using Vocab = std::unordered_map<std::string, uint32_t, ViewHash, std::equal_to<>>;

struct WordPiece {
    Vocab vocab;
    uint32_t unk_id = 0;
    std::string prefix = "##";
    size_t max_chars = 100;

    void tokenize(const std::string& word, std::vector<uint32_t>& out) const {
        if (text::char_count(word) > max_chars) {
            out.push_back(unk_id);
            return;
        }
        std::vector<uint32_t> pieces;
        size_t start = 0;
        std::string key;
        while (start < word.size()) {
            size_t end = word.size();
            bool found = false;
            while (end > start) {
                key.clear();
                if (start > 0) key = prefix;
                key.append(word, start, end - start);
                if (auto it = vocab.find(key); it != vocab.end()) {
                    pieces.push_back(it->second);
                    found = true;
                    break;
                }
                // Back off by one whole character.
                --end;
                while (end > start && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80) --end;
            }
            if (!found) {
                out.push_back(unk_id);
                return;
            }
            start = end;
        }
        out.insert(out.end(), pieces.begin(), pieces.end());
    }
};

struct Unigram {
    Vocab vocab;
    std::vector<double> scores;
    std::optional<uint32_t> unk_id;
    bool byte_fallback = false;
    size_t max_piece_bytes = 1;
    double unk_score = 0.0;

    void tokenize(const std::string& word, std::vector<uint32_t>& out) const {
        const size_t n = word.size();
        constexpr double kNone = -std::numeric_limits<double>::infinity();
        // best[i]: best score of a segmentation of word[0, i); from[i]: its last piece.
        std::vector<double> best(n + 1, kNone);
        struct Step {
            size_t start = 0;
            std::optional<uint32_t> id;  // none: an unknown character
        };
        std::vector<Step> from(n + 1);
        best[0] = 0.0;
        size_t i = 0;
        while (i < n) {
            size_t clen = 1;
            while (i + clen < n && (static_cast<unsigned char>(word[i + clen]) & 0xC0) == 0x80) ++clen;
            if (best[i] != kNone) {
                bool single = false;
                for (size_t len = clen; len <= max_piece_bytes && i + len <= n; ++len) {
                    if (i + len < n && (static_cast<unsigned char>(word[i + len]) & 0xC0) == 0x80) continue;
                    const auto it = vocab.find(std::string_view(word).substr(i, len));
                    if (it == vocab.end()) continue;
                    if (len == clen) single = true;
                    const double s = best[i] + scores[it->second];
                    if (s > best[i + len]) {
                        best[i + len] = s;
                        from[i + len] = Step{i, it->second};
                    }
                }
                if (!single) {
                    const double s = best[i] + unk_score;
                    if (s > best[i + clen]) {
                        best[i + clen] = s;
                        from[i + clen] = Step{i, std::nullopt};
                    }
                }
            }
            i += clen;
        }
        std::vector<Step> path;
        std::vector<size_t> ends;
        for (size_t pos = n; pos > 0;) {
            path.push_back(from[pos]);
            ends.push_back(pos);
            pos = from[pos].start;
        }
        bool prev_unk = false;
        for (size_t k = path.size(); k-- > 0;) {
            const Step& st = path[k];
            if (st.id) {
                out.push_back(*st.id);
                prev_unk = unk_id && *st.id == *unk_id;
                continue;
            }
            if (byte_fallback) {
                bool all = true;
                std::vector<uint32_t> bytes;
                for (size_t b = st.start; b < ends[k]; ++b) {
                    auto it = vocab.find(
                        fmt::format("<0x{:02X}>", static_cast<unsigned char>(word[b])));
                    if (it == vocab.end()) {
                        all = false;
                        break;
                    }
                    bytes.push_back(it->second);
                }
                if (all) {
                    out.insert(out.end(), bytes.begin(), bytes.end());
                    prev_unk = false;
                    continue;
                }
            }
            // Consecutive unknown characters become one unknown token.
            if (!prev_unk && unk_id) out.push_back(*unk_id);
            prev_unk = true;
        }
    }
};

// --- Post-processing --------------------------------------------------------

struct TemplateItem {
    bool is_sequence = false;
    std::vector<uint32_t> ids;  // the special token's ids
    uint32_t type_id = 0;
};

}  // namespace

struct Tokenizer::Impl {
    struct Added {
        std::string content;
        uint32_t id = 0;
    };
    std::vector<Added> added;  // longest first
    NormalizerPtr normalizer;
    PreTokenizerPtr pre;
    std::variant<WordPiece, Unigram> model;
    std::vector<TemplateItem> single;
    bool has_template = false;
    std::optional<size_t> truncate_to;
    bool truncate_left = false;
    std::optional<size_t> pad_fixed;
    std::optional<size_t> pad_multiple;
    bool pad_left = false;
    uint32_t pad_id = 0;
    uint32_t pad_type_id = 0;
    Vocab token_ids;
};

namespace {

Result<std::vector<TemplateItem>> read_post(const json::Value& v, const Vocab& ids) {
    const std::string type = type_of(v);
    std::vector<TemplateItem> items;
    auto pair_id = [&](const char* key) -> Result<uint32_t> {
        const json::Value* p = v.find(key);
        if (p == nullptr || !p->is_array() || p->size() != 2) {
            return std::unexpected(bad(fmt::format("{} 缺少 {}", type, key)));
        }
        const auto id = p->get_array()[1].as_u64();
        if (!id || *id > std::numeric_limits<uint32_t>::max()) {
            return std::unexpected(bad(fmt::format("{} 的 {} 无效", type, key)));
        }
        return static_cast<uint32_t>(*id);
    };
    if (type == "BertProcessing" || type == "RobertaProcessing") {
        auto cls = pair_id("cls");
        if (!cls) return std::unexpected(cls.error());
        auto sep = pair_id("sep");
        if (!sep) return std::unexpected(sep.error());
        items.push_back(TemplateItem{false, {*cls}, 0});
        items.push_back(TemplateItem{true, {}, 0});
        items.push_back(TemplateItem{false, {*sep}, 0});
        return items;
    }
    if (type == "TemplateProcessing") {
        const json::Value* single = v.find("single");
        const json::Value* specials = v.find("special_tokens");
        if (single == nullptr || !single->is_array()) {
            return std::unexpected(bad("TemplateProcessing 缺少 single"));
        }
        for (const json::Value& item : single->get_array()) {
            TemplateItem t;
            const json::Value* body = nullptr;
            if ((body = item.find("Sequence"))) {
                t.is_sequence = true;
            } else if ((body = item.find("SpecialToken"))) {
                const json::Value* name = body->find("id");
                if (name == nullptr || !name->is_string()) {
                    return std::unexpected(bad("TemplateProcessing 的 SpecialToken 缺少 id"));
                }
                const json::Value* route_spec =
                    specials ? specials->find(name->get_string()) : nullptr;
                if (route_spec && route_spec->find("ids") && route_spec->find("ids")->is_array()) {
                    for (const json::Value& id : route_spec->find("ids")->get_array()) {
                        const auto n = id.as_u64();
                        if (!n || *n > std::numeric_limits<uint32_t>::max()) {
                            return std::unexpected(bad("TemplateProcessing 的特殊词元 id 无效"));
                        }
                        t.ids.push_back(static_cast<uint32_t>(*n));
                    }
                } else if (auto it = ids.find(name->get_string()); it != ids.end()) {
                    t.ids.push_back(it->second);
                } else {
                    return std::unexpected(bad(fmt::format(
                        "TemplateProcessing 的特殊词元 `{}` 不在词表中", name->get_string())));
                }
            } else {
                return std::unexpected(bad("TemplateProcessing 的模板项无效"));
            }
            if (const json::Value* tid = body->find("type_id")) {
                t.type_id = static_cast<uint32_t>(tid->as_u64().value_or(0));
            }
            items.push_back(std::move(t));
        }
        return items;
    }
    if (type == "Sequence") {
        const json::Value* list = v.find("processors");
        if (list == nullptr || !list->is_array()) {
            return std::unexpected(bad("Sequence 缺少 processors"));
        }
        for (const json::Value& p : list->get_array()) {
            if (type_of(p) == "ByteLevel") continue;
            auto sub = read_post(p, ids);
            if (!sub) return std::unexpected(sub.error());
            if (!sub->empty()) items = std::move(*sub);
        }
        return items;
    }
    if (type == "ByteLevel") return items;
    return std::unexpected(bad(fmt::format("不支持的 post_processor 类型 `{}`", type)));
}

Result<uint32_t> read_id(const json::Value& v) {
    const auto n = v.as_u64();
    if (!n || *n > std::numeric_limits<uint32_t>::max()) return std::unexpected(bad("词元 id 无效"));
    return static_cast<uint32_t>(*n);
}

}  // namespace

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Result<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(Error{"io", fmt::format("无法打开 {}", path.string())});
    std::ostringstream buf;
    buf << in.rdbuf();
    if (!in.good() && !in.eof()) {
        return std::unexpected(Error{"io", fmt::format("读取 {} 失败", path.string())});
    }
    return from_json(buf.str());
}

Result<Tokenizer> Tokenizer::from_json(std::string_view json_text) {
    auto doc = json::parse(json_text);
    if (!doc) return std::unexpected(bad(doc.error().to_string()));
    if (!doc->is_object()) return std::unexpected(bad("tokenizer.json 不是 JSON 对象"));
    auto impl = std::make_unique<Impl>();

    const json::Value* model = doc->find("model");
    if (model == nullptr || !model->is_object()) return std::unexpected(bad("缺少 model"));
    std::string model_type = type_of(*model);
    const json::Value* vocab = model->find("vocab");
    if (model_type.empty() && vocab) model_type = vocab->is_array() ? "Unigram" : "WordPiece";
    if (model_type == "WordPiece") {
        WordPiece wp;
        if (vocab == nullptr || !vocab->is_object()) {
            return std::unexpected(bad("WordPiece 缺少 vocab"));
        }
        for (const json::Member& m : vocab->get_object()) {
            auto id = read_id(m.value);
            if (!id) return std::unexpected(id.error());
            wp.vocab.emplace(m.key, *id);
        }
        std::string unk = "[UNK]";
        if (const json::Value* u = model->find("unk_token"); u && u->is_string()) unk = u->get_string();
        const auto it = wp.vocab.find(unk);
        if (it == wp.vocab.end()) {
            return std::unexpected(bad(fmt::format("WordPiece 的 unk_token `{}` 不在词表中", unk)));
        }
        wp.unk_id = it->second;
        if (const json::Value* p = model->find("continuing_subword_prefix"); p && p->is_string()) {
            wp.prefix = p->get_string();
        }
        if (const json::Value* m = model->find("max_input_chars_per_word")) {
            wp.max_chars = static_cast<size_t>(m->as_u64().value_or(100));
        }
        impl->token_ids = wp.vocab;
        impl->model = std::move(wp);
    } else if (model_type == "Unigram") {
        Unigram ug;
        if (vocab == nullptr || !vocab->is_array()) return std::unexpected(bad("Unigram 缺少 vocab"));
        double min_score = std::numeric_limits<double>::infinity();
        for (const json::Value& entry : vocab->get_array()) {
            if (!entry.is_array() || entry.size() != 2 || !entry.get_array()[0].is_string()) {
                return std::unexpected(bad("Unigram 的词表项无效"));
            }
            const auto score = entry.get_array()[1].as_f64();
            if (!score || !std::isfinite(*score)) return std::unexpected(bad("Unigram 的分数无效"));
            const std::string& piece = entry.get_array()[0].get_string();
            const auto id = static_cast<uint32_t>(ug.scores.size());
            ug.vocab.emplace(piece, id);
            ug.scores.push_back(*score);
            ug.max_piece_bytes = std::max(ug.max_piece_bytes, piece.size());
            min_score = std::min(min_score, *score);
        }
        if (ug.scores.empty()) return std::unexpected(bad("Unigram 的词表为空"));
        if (const json::Value* u = model->find("unk_id"); u && !u->is_null()) {
            auto id = read_id(*u);
            if (!id || *id >= ug.scores.size()) return std::unexpected(bad("Unigram 的 unk_id 无效"));
            ug.unk_id = *id;
        }
        ug.byte_fallback = read_bool(*model, "byte_fallback", false);
        ug.unk_score = min_score - 10.0;
        for (const auto& [piece, id] : ug.vocab) impl->token_ids.emplace(piece, id);
        impl->model = std::move(ug);
    } else {
        return std::unexpected(bad(fmt::format("不支持的模型类型 `{}`", model_type)));
    }

    if (const json::Value* added = doc->find("added_tokens"); added && added->is_array()) {
        for (const json::Value& a : added->get_array()) {
            const json::Value* content = a.find("content");
            const json::Value* id = a.find("id");
            if (content == nullptr || !content->is_string() || id == nullptr) {
                return std::unexpected(bad("added_tokens 项无效"));
            }
            auto n = read_id(*id);
            if (!n) return std::unexpected(n.error());
            if (content->get_string().empty()) continue;
            impl->added.push_back(Impl::Added{content->get_string(), *n});
            impl->token_ids.emplace(content->get_string(), *n);
        }
        std::stable_sort(impl->added.begin(), impl->added.end(),
                         [](const Impl::Added& a, const Impl::Added& b) {
                             return a.content.size() > b.content.size();
                         });
    }
    if (const json::Value* n = doc->find("normalizer"); n && !n->is_null()) {
        auto norm = read_normalizer(*n);
        if (!norm) return std::unexpected(norm.error());
        impl->normalizer = *norm;
    }
    if (const json::Value* p = doc->find("pre_tokenizer"); p && !p->is_null()) {
        auto pre = read_pre(*p);
        if (!pre) return std::unexpected(pre.error());
        impl->pre = *pre;
    }
    if (const json::Value* p = doc->find("post_processor"); p && !p->is_null()) {
        auto post = read_post(*p, impl->token_ids);
        if (!post) return std::unexpected(post.error());
        impl->single = std::move(*post);
        impl->has_template = !impl->single.empty();
    }
    if (const json::Value* t = doc->find("truncation"); t && t->is_object()) {
        if (const json::Value* m = t->find("max_length")) {
            impl->truncate_to = static_cast<size_t>(m->as_u64().value_or(512));
        }
        if (const json::Value* d = t->find("direction"); d && d->is_string()) {
            impl->truncate_left = d->get_string() == "Left";
        }
    }
    if (const json::Value* p = doc->find("padding"); p && p->is_object()) {
        if (const json::Value* s = p->find("strategy"); s && s->is_object()) {
            if (const json::Value* f = s->find("Fixed")) impl->pad_fixed = f->as_u64();
        }
        if (const json::Value* m = p->find("pad_to_multiple_of"); m && m->as_u64().value_or(0) > 0) {
            impl->pad_multiple = m->as_u64();
        }
        if (const json::Value* d = p->find("direction"); d && d->is_string()) {
            impl->pad_left = d->get_string() == "Left";
        }
        if (const json::Value* id = p->find("pad_id")) {
            impl->pad_id = static_cast<uint32_t>(id->as_u64().value_or(0));
        }
        if (const json::Value* id = p->find("pad_type_id")) {
            impl->pad_type_id = static_cast<uint32_t>(id->as_u64().value_or(0));
        }
    }
    // Lengths from the file size buffers; a forged value must not make every
    // encoding allocate gigabytes.
    constexpr size_t kMaxLength = size_t{1} << 20;
    if ((impl->pad_fixed && *impl->pad_fixed > kMaxLength) ||
        (impl->pad_multiple && *impl->pad_multiple > kMaxLength)) {
        return std::unexpected(bad("padding 长度超出范围"));
    }
    return Tokenizer(std::move(impl));
}

std::optional<uint32_t> Tokenizer::token_to_id(std::string_view token) const {
    const auto it = impl_->token_ids.find(token);
    if (it == impl_->token_ids.end()) return std::nullopt;
    return it->second;
}

Result<Encoding> Tokenizer::encode(std::string_view input) const {
    if (!text::is_valid_utf8(input)) {
        return std::unexpected(Error{"invalid_input", "输入不是有效的 UTF-8"});
    }
    const Impl& im = *impl_;
    // Added tokens are cut out of the raw text first and never normalised.
    std::vector<uint32_t> ids;
    auto run_section = [&](std::string_view section) {
        std::string normalized(section);
        if (im.normalizer) normalized = run_normalizer(*im.normalizer, std::move(normalized));
        std::vector<std::string> words{std::move(normalized)};
        if (im.pre) run_pre(*im.pre, words);
        for (const std::string& w : words) {
            if (w.empty()) continue;
            std::visit([&](const auto& m) { m.tokenize(w, ids); }, im.model);
        }
    };
    size_t last = 0;
    for (size_t i = 0; i < input.size();) {
        const Impl::Added* hit = nullptr;
        for (const Impl::Added& a : im.added) {
            if (input.compare(i, a.content.size(), a.content) == 0) {
                hit = &a;
                break;
            }
        }
        if (hit == nullptr) {
            ++i;
            continue;
        }
        if (i > last) run_section(input.substr(last, i - last));
        ids.push_back(hit->id);
        i += hit->content.size();
        last = i;
    }
    if (last < input.size() || input.empty()) run_section(input.substr(last));

    size_t added_count = 0;
    for (const TemplateItem& t : im.single) {
        if (!t.is_sequence) added_count += t.ids.size();
    }
    if (im.truncate_to) {
        const size_t budget = *im.truncate_to > added_count ? *im.truncate_to - added_count : 0;
        if (ids.size() > budget) {
            if (im.truncate_left) {
                ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(budget));
            } else {
                ids.resize(budget);
            }
        }
    }
    Encoding enc;
    if (im.has_template) {
        for (const TemplateItem& t : im.single) {
            const std::vector<uint32_t>& part = t.is_sequence ? ids : t.ids;
            enc.ids.insert(enc.ids.end(), part.begin(), part.end());
            enc.type_ids.insert(enc.type_ids.end(), part.size(), t.type_id);
        }
    } else {
        enc.ids = std::move(ids);
        enc.type_ids.assign(enc.ids.size(), 0);
    }
    enc.attention_mask.assign(enc.ids.size(), 1);
    size_t target = enc.ids.size();
    if (im.pad_fixed) target = std::max(target, *im.pad_fixed);
    if (im.pad_multiple && target % *im.pad_multiple != 0) {
        target += *im.pad_multiple - target % *im.pad_multiple;
    }
    if (target > enc.ids.size()) {
        const size_t extra = target - enc.ids.size();
        const auto at = [&](auto& v) { return im.pad_left ? v.begin() : v.end(); };
        enc.ids.insert(at(enc.ids), extra, im.pad_id);
        enc.type_ids.insert(at(enc.type_ids), extra, im.pad_type_id);
        enc.attention_mask.insert(at(enc.attention_mask), extra, 0);
    }
    return enc;
}

}  // namespace qvz::tokenizer
