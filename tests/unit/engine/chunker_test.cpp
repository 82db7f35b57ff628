// The chunker's rules per language: what becomes a definition, its kind,
// name, line range and doc comment, and where a block ends.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "engine/chunker.hpp"

using namespace qvz;
using chunker::CodeChunk;

namespace {

// One expected chunk. Lines count from 1 and end is included. A row that leaves doc out still
// checks it: the chunk must then have no doc comment.
struct Expect {
    std::string kind;
    std::string name;
    uint64_t start;
    uint64_t end;
    std::optional<std::string> doc = std::nullopt;
};

struct Case {
    const char* label;
    std::string path;
    std::string content;
    std::vector<Expect> chunks;
};

// Compares chunks in order. A wrong count returns from this function before either list is indexed
// past its end, and the caller's loop goes on with the next case.
void check(const Case& c) {
    const std::vector<CodeChunk> got = chunker::chunk_file(c.path, c.content);
    ASSERT_EQ(got.size(), c.chunks.size()) << c.label;
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(std::string(c.label) + " chunk " + std::to_string(i));
        EXPECT_EQ(got[i].kind, c.chunks[i].kind);
        EXPECT_EQ(got[i].name, c.chunks[i].name);
        EXPECT_EQ(got[i].start_line, c.chunks[i].start);
        EXPECT_EQ(got[i].end_line, c.chunks[i].end);
        EXPECT_EQ(got[i].doc_comment, c.chunks[i].doc);
        EXPECT_EQ(got[i].file_path, c.path);
    }
}

}  // namespace

TEST(Chunker, DetectLanguageByExactExtension) {
    // The match is case-sensitive and uses the last dot of the file name: main.RS is text,
    // a.tar.go is go, and the dot in dir.rs/file belongs to the directory.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"src/main.rs", "rust"},     {"a/b.tsx", "typescript"}, {"x.cjs", "javascript"}, {"doc.mdx", "markdown"},
        {"c.yml", "yaml"},           {"s.zsh", "shell"},        {"icon.svg", "xml"},     {"main.RS", "text"},
        {"App.java", "text"},        {".env", "text"},          {"Makefile", "text"},    {"dir.rs/file", "text"},
        {"notes.rst", "text"},       {"q.sql", "sql"},          {"style.less", "css"},   {"a.tar.go", "go"},
    };
    for (const auto& [path, lang] : cases) EXPECT_EQ(chunker::detect_language(path), lang) << path;
}

TEST(Chunker, RustDefinitions) {
    const std::vector<Case> cases{
        {"modifiers", "a.rs", "pub(crate) async unsafe fn run(&self) {\n}\n", {{"fn", "run", 1, 2}}},
        {"pub in", "a.rs", "pub(in crate::net) fn send() {\n}\n", {{"fn", "send", 1, 2}}},
        {"extern abi", "a.rs", "extern \"C\" fn callback() {\n}\n", {{"fn", "callback", 1, 2}}},
        {"impl with trait", "a.rs", "impl Display for Point {\n  fn fmt() {}\n}\n", {{"impl", "Display", 1, 3}}},
        {"impl block keeps its methods", "a.rs",
         "impl Foo {\n    fn a() {}\n    fn b() {}\n    fn c() {}\n}\n", {{"impl", "Foo", 1, 5}}},
        {"generic impl is no definition", "a.rs",
         "impl<T> Foo<T> {\n    fn a() {}\n    fn b() {}\n    fn c() {}\n}\n",
         {{"fn", "a", 2, 2}, {"fn", "b", 3, 3}, {"fn", "c", 4, 4}}},
        {"unit struct runs to the next block's end", "a.rs", "struct Marker;\nfn main() {\n    go();\n}\n",
         {{"struct", "Marker", 1, 4}}},
        {"unclosed brace is one line", "a.rs", "fn broken() {\n    let x = 1;\n", {{"fn", "broken", 1, 1}}},
        {"macro names and comments", "a.rs", "// fn commented() {}\nmod tests {\n}\nfn where() {}\n",
         {{"mod", "tests", 2, 3}}},
        {"doc lines and a blank", "a.rs", "/// Adds.\n/// Two numbers.\n\npub fn add() {\n}\n",
         {{"fn", "add", 4, 5, "Adds.\nTwo numbers."}}},
        {"attribute ends the doc", "a.rs", "/// Point.\n#[derive(Debug)]\nstruct Point {\n}\n",
         {{"struct", "Point", 3, 4}}},
        {"inner doc", "a.rs", "//! Crate.\nenum Mode { A }\n", {{"enum", "Mode", 2, 2, "Crate."}}},
        {"empty", "a.rs", "", {}},
    };
    for (const Case& c : cases) check(c);
    // The signature is the whole trimmed definition line.
    auto got = chunker::chunk_file("a.rs", "  pub(crate) async unsafe fn run(&self) {\n  }");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].signature, "pub(crate) async unsafe fn run(&self) {");
    EXPECT_EQ(got[0].content, "  pub(crate) async unsafe fn run(&self) {\n  }");
    EXPECT_EQ(got[0].language, "rust");
}

TEST(Chunker, PythonDefinitions) {
    const std::vector<Case> cases{
        {"class covers methods", "m.py", "class A:\n    def f(self):\n        pass\n\n    def g(self):\n        pass\nx = 1\n",
         {{"class", "A", 1, 6}}},
        {"blank lines before the end belong", "m.py", "def f():\n    return 1\n\n\nprint(f())\n", {{"def", "f", 1, 4}}},
        {"block runs to the file's end", "m.py", "async def go(x):\n    await x\n\n", {{"def", "go", 1, 3}}},
        {"continued signature", "m.py", "def f(a,\n      b):\n    pass\n", {{"def", "f", 1, 1}}},
        {"hash doc", "m.py", "# Parse the input.\ndef parse(s):\n    pass\n", {{"def", "parse", 2, 3, "Parse the input."}}},
        {"decorator hides the doc", "m.py", "# Doc.\n@cached\ndef f():\n    pass\n", {{"def", "f", 3, 4}}},
        {"imports and self are skipped", "m.py", "import os\nfrom x import y\ndef self():\n    pass\n", {}},
    };
    for (const Case& c : cases) check(c);
}

TEST(Chunker, ScriptDefinitions) {
    // Arrow functions get the kind fn and declarations the kind function. An arrow's name is all
    // the text before the equals sign, hence f: Fn. A constant without an arrow and a function
    // without a name give no chunk, and interface counts in TypeScript but not in JavaScript.
    const std::vector<Case> cases{
        {"default class", "a.ts", "export default class App {\n}\n", {{"class", "App", 1, 2}}},
        {"interface", "a.ts", "export interface Props {\n  a: string;\n}\n", {{"interface", "Props", 1, 3}}},
        {"constant is nothing", "a.ts", "const x = 5;\n", {}},
        {"anonymous default function", "a.ts", "export default function () {\n}\n", {}},
        {"async arrow", "a.ts", "export const handler = async (req) => {\n  return 1;\n}\n", {{"fn", "handler", 1, 3}}},
        {"annotated arrow keeps the type", "a.ts", "const f: Fn = (x) => x;\n", {{"fn", "f: Fn", 1, 1}}},
        {"javascript has no interface", "a.js", "interface Props {\n}\nfunction go() {\n}\n", {{"function", "go", 3, 4}}},
        {"jsdoc", "a.js", "/**\n * Adds two numbers.\n */\nfunction add(a, b) {\n}\n",
         {{"function", "add", 4, 5, "Adds two numbers."}}},
        {"one-line jsdoc is no doc", "a.js", "/** Adds. */\nfunction add(a, b) {\n}\n", {{"function", "add", 2, 3}}},
        {"generic arrow", "a.tsx", "let make = <T,>(x: T) => {\n}\n", {{"fn", "make", 1, 2}}},
    };
    for (const Case& c : cases) check(c);
}

TEST(Chunker, GoDefinitions) {
    // The receiver (s *Server) is passed over, so the method is named Start. A type group has no
    // name after type and gives nothing.
    const std::vector<Case> cases{
        {"method", "s.go", "func (s *Server) Start(ctx context.Context) error {\n\treturn nil\n}\n", {{"func", "Start", 1, 3}}},
        {"type", "s.go", "type Config struct {\n\tPort int\n}\n", {{"type", "Config", 1, 3}}},
        {"type group", "s.go", "type (\n\tA int\n)\n", {}},
        {"doc is never read", "s.go", "// Run runs.\nfunc Run() {\n}\n", {{"func", "Run", 2, 3}}},
    };
    for (const Case& c : cases) check(c);
}

TEST(Chunker, MarkdownSections) {
    // A section without a heading is named after its first line, cut to 80 characters; 100 of them
    // show the cut.
    const std::string long_line(100, 'x');
    const std::vector<Case> cases{
        {"no headings", "r.md", long_line + "\nmore\n", {{"section", std::string(80, 'x'), 1, 2}}},
        {"sections", "r.md", "intro\n## Setup\nsteps\n### Deep\nmore\n# Top\n",
         {{"section", "intro", 1, 1}, {"section", "Setup", 2, 5}, {"section", "Top", 6, 6}}},
        {"empty file", "r.md", "", {}},
    };
    for (const Case& c : cases) check(c);
    auto got = chunker::chunk_file("r.md", "## Setup\nx");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].signature, "Setup");
    // Without a heading the signature is empty, although the chunk still takes its name from the
    // text.
    got = chunker::chunk_file("r.md", "plain\n");
    EXPECT_EQ(got[0].signature, "");
}

TEST(Chunker, Paragraphs) {
    const std::vector<Case> cases{
        {"two paragraphs", "n.txt", "a\nb\n\nc", {{"paragraph", "a", 1, 2}, {"paragraph", "c", 4, 4}}},
        {"four line feeds", "n.txt", "a\n\n\n\nb", {{"paragraph", "a", 1, 1}, {"paragraph", "b", 5, 5}}},
        {"crlf is one paragraph", "n.txt", "a\r\n\r\nb\r\n", {{"paragraph", "a", 1, 3}}},
        {"whitespace only", "n.txt", " \n\t\n", {}},
        {"java as text", "App.java", "class App {}\n", {{"paragraph", "class App {}", 1, 1}}},
        {"capital extension as text", "main.RS", "fn main() {}\n", {{"paragraph", "fn main() {}", 1, 1}}},
    };
    for (const Case& c : cases) check(c);
    // The content keeps the spaces around its first line and only the signature is trimmed; the
    // blank lines at the end are dropped.
    auto got = chunker::chunk_file("n.txt", "  first line  \nsecond\n\n");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].content, "  first line  \nsecond");
    EXPECT_EQ(got[0].signature, "first line");
    EXPECT_EQ(got[0].language, "text");
    EXPECT_FALSE(got[0].doc_comment.has_value());
}

TEST(Chunker, BlockEndAndCosine) {
    const std::vector<std::string_view> lines{"fn a() {", "  if x { y }", "}", "{"};
    EXPECT_EQ(chunker::find_block_end(lines, 0), 2u);
    // With no end found the start index comes back, which makes a one-line block.
    EXPECT_EQ(chunker::find_block_end(lines, 3), 3u);  // never closes
    const std::vector<std::string_view> flat{"struct A;", "x"};
    EXPECT_EQ(chunker::find_block_end(flat, 0), 0u);  // never opens

    const std::vector<float> a{1.0f, 2.0f, 3.0f};
    EXPECT_NEAR(chunker::cosine_similarity(a, a), 1.0f, 1e-6f);
    // A zero norm must not be divided by: 0/0 would be NaN, which does not compare equal to 0.
    EXPECT_EQ(chunker::cosine_similarity(a, std::vector<float>{0, 0, 0}), 0.0f);
    EXPECT_EQ(chunker::cosine_similarity(a, std::vector<float>{}), 0.0f);
    // Shorter length for the product, full lists for the norms.
    const std::vector<float> b{1.0f, 0.0f};
    // The product is 1*1 + 2*0 = 1 and the norms are sqrt(14) and 1. Cutting a to two elements for
    // its norm as well would give 1/sqrt(5) instead.
    EXPECT_NEAR(chunker::cosine_similarity(a, b), 1.0f / std::sqrt(14.0f), 1e-6f);
}

namespace {

// Every field a caller reads, one line per chunk.
std::string fingerprint(const std::vector<CodeChunk>& chunks) {
    std::string out;
    for (const CodeChunk& c : chunks) {
        // Content enters as its byte count, so a chunk holding just fn f() { gives 8. The brackets
        // keep an empty doc comment apart from none, which is written as a dash.
        out += c.kind + "|" + c.name + "|" + std::to_string(c.start_line) + "-" + std::to_string(c.end_line) + "|" +
               std::to_string(c.content.size()) + "|" + (c.doc_comment ? "[" + *c.doc_comment + "]" : "-") + "\n";
    }
    return out;
}

std::string repeat(std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// want holds the fingerprint of the whole result, so an extra, lost or reordered chunk shows up
// too.
struct Recorded {
    const char* label;
    std::string path;
    std::string content;
    std::string want;
};

const std::vector<Recorded>& recorded_cases() {
    static const std::vector<Recorded> cases{
        {"ts unclosed braces", "a.ts", repeat("function f() {\n", 6), "function|f|1-1|14|-\nfunction|f|2-2|14|-\nfunction|f|3-3|14|-\nfunction|f|4-4|14|-\nfunction|f|5-5|14|-\nfunction|f|6-6|14|-\n"},
        {"js unclosed then closed", "a.js", "class A {\nfunction b() {\n}\nfunction c() {}\n", "class|A|1-1|9|-\nfunction|b|2-3|16|-\nfunction|c|4-4|15|-\n"},
        {"go unclosed", "a.go", repeat("func F() {\n", 4) + "}\n", "func|F|1-1|10|-\nfunc|F|2-2|10|-\nfunc|F|3-3|10|-\nfunc|F|4-5|12|-\n"},
        {"rust unclosed", "a.rs", repeat("fn f() {\n", 4), "fn|f|1-1|8|-\nfn|f|2-2|8|-\nfn|f|3-3|8|-\nfn|f|4-4|8|-\n"},
        {"rust closes late", "a.rs", "fn a() {\n}\n}\nfn b() { {\n}\n", "fn|a|1-2|10|-\nfn|b|4-4|10|-\n"},
        {"closing before opening", "a.ts", "function f() } {\n}\n}\nfunction g() {}\n", "function|f|1-1|16|-\nfunction|g|4-4|15|-\n"},
        {"jsdoc stars without opener", "a.ts", repeat("* note\nfunction f() {}\n", 3), "function|f|2-2|15|[note]\nfunction|f|4-4|15|[note]\nfunction|f|6-6|15|[note]\n"},
        {"jsdoc shared opener", "a.ts",
         "/**\n * head\n * more\n */\nfunction a() {}\n* tail\nfunction b() {}\n*/\nfunction c() {}\n", "function|a|5-5|15|[head\nmore]\nfunction|b|7-7|15|[head\nmore]\nfunction|c|9-9|15|[head\nmore]\n"},
        {"jsdoc at line zero", "a.js", "/**\n * zero\n */\nfunction z() {}\n", "function|z|4-4|15|[zero]\n"},
        {"jsdoc stars at line zero only", "a.js", "* only\nfunction z() {}\n", "function|z|2-2|15|[only]\n"},
        {"jsdoc broken by text", "a.ts", "/**\n * one\nplain\n * two\n */\nfunction f() {}\n", "function|f|6-6|15|[one]\n"},
        {"hash comments", "a.py", "# one\n#two\n\ndef f():\n    pass\n", "def|f|4-5|17|[one\ntwo]\n"},
        {"python blank at top", "a.py", "\n# c\ndef f():\n  return 1\n", "def|f|3-4|19|[c]\n"},
        {"ts ordinary", "a.ts",
         "/** Adds. */\nexport function add(a, b) {\n  return a + b;\n}\n\n/**\n * A box.\n */\nexport class Box {\n  "
         "get() { return 1; }\n}\nconst f = (x) => {\n  return x;\n};\n",
         "function|add|2-4|45|-\nclass|Box|9-11|42|[A box.]\nfn|f|12-14|33|-\n"},
        {"go ordinary", "a.go", "package m\n\n// Run runs.\nfunc Run() {\n\tgo func() {}()\n}\ntype T struct {\n}\n", "func|Run|4-6|30|-\ntype|T|7-8|17|-\n"},
        {"rust ordinary", "a.rs", "/// Doc.\npub fn a() {\n    if x { y }\n}\n\nimpl A {\n    fn b() {}\n}\n", "fn|a|2-4|29|[Doc.]\nimpl|A|6-8|24|-\n"},
    };
    return cases;
}

}  // namespace

// The block end and the doc comment give what they gave before they were
// made linear, on pathological inputs and ordinary ones alike.
TEST(Chunker, RecordedOutputsStayTheSame) {
    for (const Recorded& c : recorded_cases())
        EXPECT_EQ(fingerprint(chunker::chunk_file(c.path, c.content)), c.want) << c.label;
}

// Braces that never close and a doc block shared by many definitions cost
// the block-end and doc-comment scans a bounded number of line reads per
// line, however long the file.
TEST(Chunker, ScansStayLinearOnPathologicalFiles) {
    auto per_line = [](const std::string& path, const std::string& unit, size_t n) {
        // For a.ts an unclosed star block of n lines goes in front, so every function shares one
        // distant opener. The result is per unit, not per line: such a file has 2n + 1 lines, or
        // 3n + 1 with the two-line unit.
        const std::string content = (path == "a.ts" ? std::string("/**\n") + repeat(" * x\n", n) : "") + repeat(unit, n);
        // The counter runs on across calls, so only the difference belongs to this file.
        const uint64_t before = chunker::scanned_lines();
        (void)chunker::chunk_file(path, content);
        return static_cast<double>(chunker::scanned_lines() - before) / static_cast<double>(n);
    };
    for (const auto& [path, unit] : {std::pair<std::string, std::string>{"a.ts", "function f() {\n"},
                                     {"a.go", "func F() {\n"},
                                     {"a.rs", "fn f() {\n"},
                                     {"a.ts", "* b\nfunction f() {}\n"}}) {
        // With n at 2000 the limit allows fewer than 16000 reads. Scanning from each open brace to
        // the end of the file would read about 1000 lines per definition on average and fail
        // clearly.
        EXPECT_LT(per_line(path, unit, 2000), 8.0) << path << " " << unit;
    }
}
