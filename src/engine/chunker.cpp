/*
 * Cuts a file's text into chunks with 1-based line ranges. The path's extension gives a language,
 * and that picks a line scanner for definitions, a splitter by heading, or a splitter at empty
 * lines. The definition scanners share one loop: recognise a definition at the current line, find
 * its last line, emit a chunk, then go on after that line, so definitions nested inside it get no
 * chunk of their own. Tables of brace depths and doc comment openers are built once per file and
 * hold views into the caller's text, while chunks carry copies. A process-wide counter tallies the
 * scanning work, and a separate function compares two float vectors.
 */
#include "engine/chunker.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <unordered_map>

#include "base/text.hpp"

namespace qvz::chunker {

namespace {

using Lines = std::span<const std::string_view>;

// Shared by all threads. Relaxed order is enough because the value is a plain tally and no other
// data is published through it.
std::atomic<uint64_t> g_scanned{0};
void count_scanned(uint64_t n) { g_scanned.fetch_add(n, std::memory_order_relaxed); }

struct LanguageRow {
    std::string_view ext;
    std::string_view language;
};

// The extensions are written without the dot and compared byte for byte, so "RS" does not match
// "rs" and falls to "text". The array size must be kept in step with the rows.
constexpr std::array<LanguageRow, 28> kLanguages{{
    {"rs", "rust"},       {"py", "python"},     {"ts", "typescript"}, {"tsx", "typescript"},
    {"js", "javascript"}, {"jsx", "javascript"}, {"mjs", "javascript"}, {"cjs", "javascript"},
    {"go", "go"},         {"md", "markdown"},   {"mdx", "markdown"},  {"txt", "text"},
    {"rst", "text"},      {"yaml", "yaml"},     {"yml", "yaml"},      {"toml", "toml"},
    {"json", "json"},     {"html", "html"},     {"htm", "html"},      {"css", "css"},
    {"scss", "css"},      {"less", "css"},      {"xml", "xml"},       {"svg", "xml"},
    {"sh", "shell"},      {"bash", "shell"},    {"zsh", "shell"},     {"sql", "sql"},
}};

// Only the part after the last '/' is searched, so a dot in a directory name does not count.
// "src/a.tar.gz" gives "gz"; ".bashrc" and "Makefile" give an empty view.
std::string_view extension_of(std::string_view path) {
    const size_t slash = path.find_last_of('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

// Both ends are inclusive and "to" must be a valid index. Line ends come out as '\n' even where
// the file had "\r\n", because split_lines has dropped the '\r'.
std::string join_lines(Lines lines, size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i <= to; ++i) {
        if (i > from) out += '\n';
        out += lines[i];
    }
    return out;
}

// The longest prefix of `s` made of letters, digits and the `extra` bytes.
std::string name_run(std::string_view s, std::string_view extra) {
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
        // Without the unsigned cast, a byte from 0x80 up could be negative where char is signed,
        // and would pass the ASCII test below.
        const unsigned char b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            if (!text::is_alphanumeric(b) && extra.find(static_cast<char>(b)) == std::string_view::npos) break;
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        // The lead byte gives the sequence length, and substr shortens the piece at the end of the
        // text. The piece must then decode to exactly one alphanumeric code point, otherwise the
        // name ends here.
        const size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
        std::string_view piece = s.substr(i, len);
        std::u32string cps = text::decode_utf8(piece);
        if (cps.size() != 1 || cps[0] == U'\uFFFD' || !text::is_alphanumeric(cps[0])) break;
        out += piece;
        i += len;
    }
    return out;
}

bool starts(std::string_view s, std::string_view p) { return s.starts_with(p); }

CodeChunk definition(std::string_view path, std::string_view language, Lines lines, size_t s, size_t e,
                     std::string kind, std::string name, std::optional<std::string> doc) {
    CodeChunk c;
    c.file_path = std::string(path);
    c.name = std::move(name);
    c.kind = std::move(kind);
    c.language = std::string(language);
    c.start_line = s + 1;
    c.end_line = e + 1;
    c.signature = std::string(text::trim(lines[s]));
    c.content = join_lines(lines, s, e);
    c.doc_comment = std::move(doc);
    return c;
}

// No parts gives nullopt, while one empty part gives an empty string, so callers can tell "no
// comment" from "empty comment".
std::optional<std::string> joined_lines(const std::vector<std::string_view>& parts) {
    if (parts.empty()) return std::nullopt;
    std::string out;
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '\n';
        out += parts[k];
    }
    return out;
}

// The brace depth at each line end of a file, read once, so that a block end
// is one look-up instead of a scan from its start: braces that never close
// would otherwise be rescanned from every definition after them.
class BlockEnds {
public:
    // Both vectors have one entry more than there are lines. The extra entry of next_open_ holds
    // the line count and means "no brace from here on". For "fn a() {", "x", "}" the depths are 0,
    // 1, 1, 0, and the line ends are {3} at depth 0 and {1, 2} at depth 1.
    explicit BlockEnds(Lines lines) : next_open_(lines.size() + 1, lines.size()), depth_(lines.size() + 1, 0) {
        for (size_t i = 0; i < lines.size(); ++i) {
            int64_t d = depth_[i];
            for (char ch : lines[i]) d += ch == '{' ? 1 : ch == '}' ? -1 : 0;
            depth_[i + 1] = d;
            // Pushed in line order, so each list is ascending, which the binary search in find
            // relies on.
            line_ends_[d].push_back(i + 1);
        }
        // Runs backwards because each entry copies the one after it when its own line has no '{'.
        for (size_t i = lines.size(); i-- > 0;)
            next_open_[i] = lines[i].find('{') != std::string_view::npos ? i : next_open_[i + 1];
        count_scanned(lines.size());
    }
    // As `find_block_end`: the first line from the first '{' on whose end
    // is back at the start's depth.
    size_t find(size_t start) const {
        // True when "start" is not a line of the file, an empty file included; the index comes
        // back unchanged.
        if (start + 1 >= depth_.size()) return start;
        // The search begins at the opening brace, not at "start". With "fn a(", "x: u8", ") {",
        // "}" the depth is already back at 0 after the first line, and the block would end there.
        const size_t opened = next_open_[start];
        if (opened + 1 >= depth_.size()) return start;
        auto same = line_ends_.find(depth_[start]);
        if (same == line_ends_.end()) return start;
        auto it = std::lower_bound(same->second.begin(), same->second.end(), opened + 1);
        return it == same->second.end() ? start : *it - 1;
    }
    // "size() - 2" is the index of the last line and would wrap around for a file without lines.
    // Callers only get here from inside a loop over lines.
    size_t clamped(size_t start) const { return std::min(find(start), depth_.size() - 2); }

private:
    std::vector<size_t> next_open_;  // the first line at or after i holding '{'; the line count when none
    std::vector<int64_t> depth_;     // depth_[i]: the depth after lines [0, i)
    std::unordered_map<int64_t, std::vector<size_t>> line_ends_;  // i + 1 by depth after line i, ascending
};

// The doc comments above definitions of one file. The "/**" opener of a
// line is found by look-up, and the block read from an opener is kept: many
// definitions after one opener would otherwise each read the file back to
// it and the block again.
class DocComments {
public:
    // The loop starts at 1, so entry 0 stays 0. The value 0 therefore stands both for an opener on
    // the first line and for no opener; block_from(0) then reads from the top of the file and
    // finds out.
    explicit DocComments(Lines lines) : lines_(lines), opener_(lines.size(), 0) {
        for (size_t j = 1; j < lines.size(); ++j)
            opener_[j] = starts(text::trim(lines[j]), "/**") ? j : opener_[j - 1];
        count_scanned(lines.size());
    }
    // As `extract_doc_comment`.
    std::optional<std::string> above(size_t index) {
        // "index" may equal the line count, since only the lines above it are read.
        if (index == 0 || index > lines_.size()) return std::nullopt;
        const std::string_view p = text::trim(lines_[index - 1]);
        // Only the line directly above decides whether a star block is tried. If the block has no
        // text lines, the code falls through to the '#' comments below.
        if (starts(p, "/**") || starts(p, "* ") || starts(p, "*/"))
            if (const std::optional<std::string>& block = block_from(opener_[index - 1])) return block;
        std::vector<std::string_view> parts;
        // Walks upwards past blank lines until a line that is not a '#' comment. The parts are
        // gathered bottom to top, hence the reversal afterwards.
        for (size_t j = index; j-- > 0;) {
            count_scanned(1);
            std::string_view u = text::trim(lines_[j]);
            if (starts(u, "# ")) {
                parts.push_back(u.substr(2));
            } else if (starts(u, "#")) {
                parts.push_back(u.substr(1));
            } else if (u.empty() && j > 0) {
                continue;
            } else {
                break;
            }
        }
        std::reverse(parts.begin(), parts.end());
        return joined_lines(parts);
    }

private:
    const std::optional<std::string>& block_from(size_t k) {
        if (auto it = blocks_.find(k); it != blocks_.end()) return it->second;
        std::vector<std::string_view> parts;
        for (size_t j = k; j < lines_.size(); ++j) {
            count_scanned(1);
            std::string_view u = text::trim(lines_[j]);
            if (starts(u, "/**") || u == "*/" || u == "*") continue;
            if (!starts(u, "* ")) break;
            parts.push_back(u.substr(2));
        }
        // An empty result is stored too, so it is not read twice. The returned reference stays
        // valid as the map grows, because unordered_map does not move its elements on a rehash.
        return blocks_.emplace(k, joined_lines(parts)).first->second;
    }

    // A view only: the line vector must outlive this object.
    Lines lines_;
    std::vector<size_t> opener_;  // opener_[j]: the last line in [1, j] starting "/**"; 0 when none
    std::unordered_map<size_t, std::optional<std::string>> blocks_;
};

// --- Rust -------------------------------------------------------------------

std::optional<std::string> rust_doc(Lines lines, size_t i) {
    // Walks up from the definition over "///" and "//!" lines, passing blank ones; any other line
    // stops it. The parts are collected in reverse and turned round before joining.
    if (i == 0) return std::nullopt;
    std::vector<std::string> parts;
    for (size_t j = i; j-- > 0;) {
        std::string_view u = text::trim(lines[j]);
        if (starts(u, "///")) {
            parts.emplace_back(text::trim(u.substr(3)));
        } else if (starts(u, "//!")) {
            parts.emplace_back(text::trim(u.substr(3)));
        } else if (u.empty() && j > 0) {
            continue;
        } else {
            break;
        }
    }
    if (parts.empty()) return std::nullopt;
    std::reverse(parts.begin(), parts.end());
    std::string out;
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '\n';
        out += parts[k];
    }
    return out;
}

// Removes at most one visibility, then modifiers in whatever order they come, until none is left.
// 'pub unsafe extern "C" fn f()' loses "pub ", then "unsafe ", then everything through the closing
// quote and its space, leaving "fn f()".
std::string_view strip_rust_prefixes(std::string_view t) {
    bool visibility = false;
    for (std::string_view vis : {"pub(crate) ", "pub(super) ", "pub(self) ", "pub "}) {
        if (starts(t, vis)) {
            t.remove_prefix(vis.size());
            visibility = true;
            break;
        }
    }
    if (!visibility && starts(t, "pub(in ")) {
        const size_t close = t.find(") ");
        if (close != std::string_view::npos) t.remove_prefix(close + 2);
    }
    for (;;) {
        std::string_view u = text::trim_start(t);
        bool stripped = false;
        for (std::string_view m : {"async ", "unsafe ", "const ", "default "}) {
            if (starts(u, m)) {
                t = u.substr(m.size());
                stripped = true;
                break;
            }
        }
        if (stripped) continue;
        if (starts(u, "extern ")) {
            // The end of an ABI string (`extern "C" fn`), else of an attribute.
            if (size_t q = u.find("\" "); q != std::string_view::npos) {
                t = u.substr(q + 2);
                continue;
            }
            if (size_t b = u.find("] "); b != std::string_view::npos) {
                t = u.substr(b + 2);
                continue;
            }
        }
        break;
    }
    return t;
}

void chunk_rust(std::string_view path, Lines lines, std::vector<CodeChunk>& out) {
    const BlockEnds blocks(lines);
    static constexpr std::array<std::string_view, 6> kKeywords{"fn", "struct", "trait", "enum", "impl", "mod"};
    size_t i = 0;
    while (i < lines.size()) {
        std::string_view t = text::trim(lines[i]);
        if (starts(t, "//") || starts(t, "/*")) {
            ++i;
            continue;
        }
        t = strip_rust_prefixes(t);
        bool found = false;
        for (std::string_view kw : kKeywords) {
            // The space must follow at once, so "fnord" is not taken for "fn". The size test comes
            // first to keep the index within the view.
            if (!starts(t, kw) || t.size() <= kw.size() || t[kw.size()] != ' ') continue;
            std::string name = name_run(t.substr(kw.size() + 1), "_!");
            // These words can follow a keyword without being a name, as in "impl dyn Trait". Such
            // a line yields no chunk, and the scan goes on with the next line, inside the block.
            if (name.empty() || name == "where" || name == "for" || name == "dyn" || name == "type") continue;
            const size_t e = blocks.clamped(i);
            out.push_back(definition(path, "rust", lines, i, e, std::string(kw), std::move(name), rust_doc(lines, i)));
            // "e" is at least "i", so the loop moves forward. Functions inside "impl Foo { }" stay
            // part of the impl chunk.
            i = e + 1;
            found = true;
            break;
        }
        if (!found) ++i;
    }
}

// --- Python -----------------------------------------------------------------

size_t leading_ws_bytes(std::string_view line) { return line.size() - text::trim_start(line).size(); }

void chunk_python(std::string_view path, Lines lines, std::vector<CodeChunk>& out) {
    DocComments docs(lines);
    size_t j = 0;
    while (j < lines.size()) {
        std::string_view t = text::trim(lines[j]);
        if (t.empty() || starts(t, "#") || starts(t, "@") || starts(t, "from ") || starts(t, "import ")) {
            ++j;
            continue;
        }
        std::string kind;
        std::string_view rest;
        if (starts(t, "async def ")) {
            kind = "def";
            rest = t.substr(10);
        } else if (starts(t, "def ")) {
            kind = "def";
            rest = t.substr(4);
        } else if (starts(t, "class ")) {
            kind = "class";
            rest = t.substr(6);
        } else {
            ++j;
            continue;
        }
        // find returns npos, the largest size_t, when a character is missing, so min picks the one
        // that is present. "class A(B):" and "class A:" both give "A".
        std::string_view name = text::trim(rest.substr(0, std::min(rest.find('('), rest.find(':'))));
        if (name.empty() || name == "self") {
            ++j;
            continue;
        }
        size_t e = j;
        // A line with something after the colon, such as "def f(): return 1", stays a chunk of one
        // line.
        if (t.ends_with(':')) {
            const size_t indent = leading_ws_bytes(lines[j]);
            for (size_t k = j + 1; k < lines.size(); ++k) {
                // Blank lines count as body whatever their indent, so those between this body and
                // the next statement belong to the chunk. "def f():", "    x", "", "y" ends at the
                // blank line, and "y" is looked at next.
                if (text::trim(lines[k]).empty() || leading_ws_bytes(lines[k]) > indent)
                    e = k;
                else
                    break;
            }
        }
        out.push_back(
            definition(path, "python", lines, j, e, std::move(kind), std::string(name), docs.above(j)));
        j = e + 1;
    }
}

// --- TypeScript and JavaScript ------------------------------------------------

void chunk_script(std::string_view path, std::string_view language, Lines lines, std::vector<CodeChunk>& out) {
    // The first match wins, so "export default " must stand before "export "; otherwise "default "
    // would be left in front of the keyword and hide it.
    static constexpr std::array<std::string_view, 9> kModifiers{"export default ", "export ", "public ",
                                                               "private ",        "protected ", "static ",
                                                               "abstract ",       "async ",  "readonly "};
    const bool typescript = language == "typescript";
    const BlockEnds blocks(lines);
    DocComments docs(lines);
    size_t i = 0;
    while (i < lines.size()) {
        std::string_view t = text::trim(lines[i]);
        if (t.empty() || starts(t, "//") || starts(t, "/*") || t == "*") {
            ++i;
            continue;
        }
        for (;;) {
            std::string_view u = text::trim_start(t);
            auto m = std::find_if(kModifiers.begin(), kModifiers.end(), [&](std::string_view p) { return starts(u, p); });
            if (m == kModifiers.end()) break;
            t = u.substr(m->size());
        }
        std::string kind, name;
        std::vector<std::string_view> keywords;
        // In JavaScript files these words do not start a definition.
        if (typescript) keywords = {"interface", "type", "enum"};
        keywords.insert(keywords.end(), {"function", "class"});
        for (std::string_view kw : keywords) {
            if (!starts(t, kw) || t.size() <= kw.size() || t[kw.size()] != ' ') continue;
            std::string n = name_run(t.substr(kw.size() + 1), "_");
            if (n.empty()) continue;
            kind = std::string(kw);
            name = std::move(n);
            break;
        }
        if (kind.empty()) {
            for (std::string_view decl : {"const ", "let ", "var "}) {
                if (!starts(t, decl)) continue;
                std::string_view rest = t.substr(decl.size());
                const size_t eq = rest.find('=');
                if (eq != std::string_view::npos) {
                    std::string_view n = text::trim(rest.substr(0, eq));
                    std::string_view value = text::trim(rest.substr(eq + 1));
                    // A variable counts as a function by how its value begins; the arrow is not
                    // looked for. "const f = (a) => a" becomes "f" of kind "fn". The name is the
                    // whole text before '=', with a type annotation if there is one.
                    if (!n.empty() && (starts(value, "(") || starts(value, "async (") || starts(value, "<"))) {
                        kind = "fn";
                        name = std::string(n);
                    }
                }
                break;
            }
        }
        if (kind.empty()) {
            ++i;
            continue;
        }
        const size_t e = blocks.clamped(i);
        out.push_back(definition(path, language, lines, i, e, std::move(kind), std::move(name), docs.above(i)));
        i = e + 1;
    }
}

// --- Go -----------------------------------------------------------------------

std::string_view cut_before_any(std::string_view s, std::string_view stops) {
    const size_t at = s.find_first_of(stops);
    return at == std::string_view::npos ? s : s.substr(0, at);
}

void chunk_go(std::string_view path, Lines lines, std::vector<CodeChunk>& out) {
    const BlockEnds blocks(lines);
    size_t i = 0;
    while (i < lines.size()) {
        std::string_view t = text::trim(lines[i]);
        if (t.empty() || starts(t, "//") || starts(t, "/*")) {
            ++i;
            continue;
        }
        std::string kind;
        std::string_view name;
        for (std::string_view kw : {std::string_view("func"), std::string_view("type")}) {
            if (!starts(t, kw) || t.size() <= kw.size() || t[kw.size()] != ' ') continue;
            std::string_view r = text::trim(t.substr(kw.size() + 1));
            std::string_view n;
            if (starts(r, "(")) {
                // A method: the name follows the receiver.
                const size_t close = r.find(')');
                if (close != std::string_view::npos) {
                    // For "func (s *T) Run(x int) {" the text after the receiver is " Run(x int)
                    // {". It is cut at ')' to " Run(x int", then at '(' to "Run".
                    std::string_view after = r.substr(close + 1);
                    after = after.substr(0, after.find(')'));
                    n = text::trim(cut_before_any(text::trim(after), "({"));
                }
            } else {
                n = text::trim(cut_before_any(r, "({ "));
            }
            // A grouped "type (" ends up here with an empty name, so it opens no chunk and its
            // lines are scanned one by one.
            if (n.empty()) continue;
            kind = std::string(kw);
            name = n;
            break;
        }
        if (kind.empty()) {
            ++i;
            continue;
        }
        const size_t e = blocks.clamped(i);
        out.push_back(definition(path, "go", lines, i, e, std::move(kind), std::string(name), std::nullopt));
        i = e + 1;
    }
}

// --- Markdown -------------------------------------------------------------------

std::optional<std::string_view> heading_text(std::string_view line) {
    // Only levels one and two count. A "### " line stays in the body of the section around it.
    std::string_view t = text::trim(line);
    if (!starts(t, "## ") && !starts(t, "# ")) return std::nullopt;
    const size_t first = t.find_first_not_of('#');
    return text::trim(first == std::string_view::npos ? std::string_view() : t.substr(first));
}

void chunk_markdown(std::string_view path, Lines lines, std::vector<CodeChunk>& out) {
    if (lines.empty()) return;
    std::vector<size_t> starts_at{0};
    for (size_t i = 1; i < lines.size(); ++i)
        if (heading_text(lines[i])) starts_at.push_back(i);
    for (size_t k = 0; k < starts_at.size(); ++k) {
        const size_t s = starts_at[k];
        const size_t e = k + 1 < starts_at.size() ? starts_at[k + 1] - 1 : lines.size() - 1;
        std::string_view heading = heading_text(lines[s]).value_or(std::string_view());
        CodeChunk c;
        c.file_path = std::string(path);
        // Only the first section can lack a heading. It is then named after the start of its first
        // line, and its signature stays empty.
        c.name = std::string(heading.empty() ? text::take_chars(lines[s], 80) : heading);
        c.kind = "section";
        c.language = "markdown";
        c.start_line = s + 1;
        c.end_line = e + 1;
        c.signature = std::string(heading);
        c.content = join_lines(lines, s, e);
        out.push_back(std::move(c));
    }
}

// --- Paragraphs -----------------------------------------------------------------

void chunk_paragraphs(std::string_view path, std::string_view language, std::string_view content,
                      std::vector<CodeChunk>& out) {
    if (text::is_blank(content)) return;
    size_t pos = 0;
    uint64_t newlines_before = 0;
    for (;;) {
        const size_t cut = content.find("\n\n", pos);
        std::string_view piece = content.substr(pos, cut == std::string_view::npos ? std::string_view::npos : cut - pos);
        if (!text::is_blank(piece)) {
            std::vector<std::string_view> piece_lines = split_lines(piece);
            CodeChunk c;
            c.file_path = std::string(path);
            c.signature = std::string(text::trim(piece_lines.empty() ? std::string_view() : piece_lines.front()));
            c.name = std::string(text::take_chars(c.signature, 80));
            c.kind = "paragraph";
            c.language = std::string(language);
            c.start_line = 1 + newlines_before;
            c.end_line = c.start_line + piece_lines.size() - 1;
            c.content = std::string(piece);
            out.push_back(std::move(c));
        }
        if (cut == std::string_view::npos) break;
        newlines_before += static_cast<uint64_t>(std::count(piece.begin(), piece.end(), '\n')) + 2;
        pos = cut + 2;
    }
}

}  // namespace

// The result points to string literals, so it stays valid after "path" is gone.
std::string_view detect_language(std::string_view path) {
    const std::string_view ext = extension_of(path);
    for (const LanguageRow& row : kLanguages)
        if (row.ext == ext) return row.language;
    return "text";
}

// The views point into "content", which must outlive them. A final newline adds no empty line:
// "a\n" gives one line and "a\n\nb" three. A '\r' is dropped only in front of '\n'.
std::vector<std::string_view> split_lines(std::string_view content) {
    std::vector<std::string_view> lines;
    size_t pos = 0;
    while (pos < content.size()) {
        size_t nl = content.find('\n', pos);
        std::string_view line = content.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return lines;
}

// Builds the tables for the whole file on each call. For many look-ups in one file, keep one
// BlockEnds instead.
size_t find_block_end(std::span<const std::string_view> lines, size_t start) { return BlockEnds(lines).find(start); }

std::optional<std::string> extract_doc_comment(std::span<const std::string_view> lines, size_t index) {
    return DocComments(lines).above(index);
}

// The path serves as label and source of the extension; no file is opened. In the five programming
// languages, text outside definitions gets no chunk, so the result can be empty for a file that
// has content.
std::vector<CodeChunk> chunk_file(std::string_view file_path, std::string_view content) {
    std::vector<CodeChunk> out;
    const std::string_view language = detect_language(file_path);
    if (language == "rust" || language == "python" || language == "typescript" || language == "javascript" ||
        language == "go" || language == "markdown") {
        const std::vector<std::string_view> lines = split_lines(content);
        if (lines.empty()) return out;
        if (language == "rust")
            chunk_rust(file_path, lines, out);
        else if (language == "python")
            chunk_python(file_path, lines, out);
        else if (language == "go")
            chunk_go(file_path, lines, out);
        else if (language == "markdown")
            chunk_markdown(file_path, lines, out);
        else
            chunk_script(file_path, language, lines, out);
        return out;
    }
    chunk_paragraphs(file_path, language, content, out);
    return out;
}

uint64_t scanned_lines() { return g_scanned.load(std::memory_order_relaxed); }

float cosine_similarity(std::span<const float> a, std::span<const float> b) {
    // The product covers the common length, but the norms below cover each whole vector, so extra
    // elements lower the result: {1, 0} against {1, 0, 1} gives 1 / sqrt(2), about 0.71.
    const size_t n = std::min(a.size(), b.size());
    float dot = 0.0f;
    for (size_t i = 0; i < n; ++i) dot += a[i] * b[i];
    float na = 0.0f;
    for (float x : a) na += x * x;
    float nb = 0.0f;
    for (float x : b) nb += x * x;
    if (b.empty()) return 0.0f;
    // Written as a negated test so that a NaN norm also gives 0, as a zero vector does.
    if (!(na > 0.0f && nb > 0.0f)) return 0.0f;
    // Two separate roots keep na * nb from overflowing a float. The clamp removes rounding that
    // would land just outside -1 to 1.
    return std::clamp(dot / (std::sqrt(na) * std::sqrt(nb)), -1.0f, 1.0f);
}

}  // namespace qvz::chunker
