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
    const std::vector<Case> cases{
        {"method", "s.go", "func (s *Server) Start(ctx context.Context) error {\n\treturn nil\n}\n", {{"func", "Start", 1, 3}}},
        {"type", "s.go", "type Config struct {\n\tPort int\n}\n", {{"type", "Config", 1, 3}}},
        {"type group", "s.go", "type (\n\tA int\n)\n", {}},
        {"doc is never read", "s.go", "// Run runs.\nfunc Run() {\n}\n", {{"func", "Run", 2, 3}}},
    };
    for (const Case& c : cases) check(c);
}

TEST(Chunker, MarkdownSections) {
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
    EXPECT_EQ(chunker::find_block_end(lines, 3), 3u);  // never closes
    const std::vector<std::string_view> flat{"struct A;", "x"};
    EXPECT_EQ(chunker::find_block_end(flat, 0), 0u);  // never opens

    const std::vector<float> a{1.0f, 2.0f, 3.0f};
    EXPECT_NEAR(chunker::cosine_similarity(a, a), 1.0f, 1e-6f);
    EXPECT_EQ(chunker::cosine_similarity(a, std::vector<float>{0, 0, 0}), 0.0f);
    EXPECT_EQ(chunker::cosine_similarity(a, std::vector<float>{}), 0.0f);
    // Shorter length for the product, full lists for the norms.
    const std::vector<float> b{1.0f, 0.0f};
    EXPECT_NEAR(chunker::cosine_similarity(a, b), 1.0f / std::sqrt(14.0f), 1e-6f);
}
