#include "code_index/project_walk.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/parallel.hpp"
#include "base/text.hpp"
#include "engine/chunker.hpp"
#include "platform/files.hpp"

namespace qvz::project_walk {

namespace fs = std::filesystem;

namespace {

// Threads that read and chunk files side by side during the one pass.
constexpr size_t kIndexWorkers = 4;

bool is_skip_name(const std::string& name) {
    // A name that is not text cannot be a skip name.
    if (!text::is_valid_utf8(name)) return false;
    const std::string lower = text::to_lower(name);
    return std::find(SKIP_DIR_NAMES.begin(), SKIP_DIR_NAMES.end(), lower) != SKIP_DIR_NAMES.end();
}

bool indexed_extension(std::string_view name) {
    const std::string_view ext = file_extension(name);
    return !ext.empty() && std::find(INDEXED_EXTENSIONS.begin(), INDEXED_EXTENSIONS.end(), ext) != INDEXED_EXTENSIONS.end();
}

struct FileResult {
    bool read = false;
    std::vector<chunker::CodeChunk> chunks;
    std::vector<manager::KeywordVector> vectors;
};

struct Walk {
    std::string base;  // prefix cut from every path ("" keeps the full path)
    fs::path real_root;  // the source folder with every link resolved
    std::vector<fs::path> files;  // accepted by name, in walk order
    // What each accepted file is read from: its own path, or for a link the
    // resolved target inside the folder.
    std::vector<fs::path> sources;

    // A link's target, when its real path lies inside the source folder: a
    // link in a project to a key or credentials file elsewhere must not
    // carry that file into an index every token holder can search.
    std::optional<fs::path> inside_target(const fs::path& link) const {
        std::error_code ec;
        fs::path real = fs::canonical(link, ec);
        if (ec) return std::nullopt;
        const std::string& r = real.native();
        const std::string& root = real_root.native();
        const bool inside = root == "/" ? true
                                        : r.size() > root.size() && r.compare(0, root.size(), root) == 0 &&
                                              r[root.size()] == '/';
        if (!inside) return std::nullopt;
        return real;
    }

    std::string chunk_path(const fs::path& p) const {
        std::string full = p.native();
        if (!base.empty() && full.size() > base.size() && full.compare(0, base.size(), base) == 0 &&
            (base.back() == '/' || full[base.size()] == '/'))
            full.erase(0, base.back() == '/' ? base.size() : base.size() + 1);
        return text::to_utf8_lossy(full);
    }

    FileResult index_file(const fs::path& path, const fs::path& source,
                          const manager::KeywordVocabulary& vocabulary) const {
        FileResult out;
        // The cap is measured on what is read, so a link to a large file
        // is not read whole; one byte past the cap tells it is too large.
        auto content = platform::read_file_prefix(source, platform::FileKind::Regular, MAX_INDEXED_FILE_BYTES + 1);
        if (!content || content->size() > MAX_INDEXED_FILE_BYTES || !text::is_valid_utf8(*content)) return out;
        out.read = true;
        out.chunks = chunker::chunk_file(chunk_path(path), *content);
        for (const chunker::CodeChunk& c : out.chunks) out.vectors.push_back(manager::keyword_vector(vocabulary, c));
        return out;
    }

    void visit(const fs::path& dir) {
        std::error_code ec;
        fs::directory_iterator it(dir, fs::directory_options::none, ec);
        if (ec) return;
        for (const fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec) return;
            const fs::directory_entry& entry = *it;
            if (is_skip_name(entry.path().filename().native())) continue;
            std::error_code e1;
            const bool link = entry.is_symlink(e1);
            if (e1) continue;
            if (!link && entry.is_directory(e1)) {
                visit(entry.path());
                continue;
            }
            // A regular file, or a link to one.
            std::error_code e2;
            if (e1 || !entry.is_regular_file(e2) || e2) continue;
            if (!indexed_extension(entry.path().filename().native())) continue;
            fs::path source = entry.path();
            if (!link) {
                const uintmax_t size = entry.file_size(e2);
                if (e2 || size > MAX_INDEXED_FILE_BYTES) continue;
            } else {
                auto target = inside_target(entry.path());
                if (!target) continue;
                source = std::move(*target);
            }
            files.push_back(entry.path());
            sources.push_back(std::move(source));
        }
    }
};

}  // namespace

std::string_view file_extension(std::string_view name) {
    if (name == "..") return {};
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

std::expected<uint64_t, std::string> walk_and_index_project(manager::CodeSearchEngine& engine,
                                                            const std::string& src_dir) {
    std::error_code ec;
    if (!fs::is_directory(fs::path(src_dir), ec)) return std::unexpected(fmt::format("目录不存在: {}", src_dir));
    // "/work/app/" names the folder app, as "/work/app" does.
    std::string root = src_dir;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    const fs::path root_path(root);
    const std::string root_name = root_path.filename().native();
    if (is_skip_name(root_name)) {
        const std::string line = fmt::format(
            "[索引] 源目录名 \"{}\" 属于跳过的目录名（如 build、target、dist），其下文件均不索引，代码索引为空\n",
            text::to_utf8_lossy(root_name));
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
        return uint64_t{0};
    }
    Walk walk;
    // Paths start with the folder's own name; the root folder has no parent.
    if (root_path.has_relative_path()) walk.base = root_path.parent_path().native();
    else walk.base = root_path.native();
    walk.real_root = fs::canonical(root_path, ec);
    if (ec) return std::unexpected(fmt::format("目录不存在: {}", src_dir));
    walk.visit(root_path);

    // Reading, chunking and the vectors run on a few threads; the results
    // are appended in walk order, so the index order is the walk's.
    std::vector<FileResult> results(walk.files.size());
    std::atomic<size_t> next{0};
    const manager::KeywordVocabulary& vocabulary = *engine.vocabulary;
    parallel::for_ranges(kIndexWorkers, 1, kIndexWorkers, [&](size_t, size_t) {
        for (size_t i; (i = next.fetch_add(1)) < walk.files.size();) results[i] = walk.index_file(walk.files[i], walk.sources[i], vocabulary);
    });
    size_t total = 0;
    for (const FileResult& r : results) total += r.chunks.size();
    engine.reserve(engine.chunks.size() + total);
    uint64_t files = 0;
    for (FileResult& r : results) {
        if (!r.read) continue;
        ++files;
        for (size_t k = 0; k < r.chunks.size(); ++k) engine.add_chunk(std::move(r.chunks[k]), r.vectors[k]);
        r = FileResult{};
    }
    engine.file_count += files;
    return uint64_t{total};
}

}  // namespace qvz::project_walk
