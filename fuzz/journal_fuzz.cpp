// The store's readers of its own files: the snapshot, the journal and the
// archive as found on disk (parts 1-3 of the input), and one record.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fuzz_input.hpp"
#include "store/persistence/json.hpp"

namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

extern "C" int QVZ_FUZZ_ENTRY(journal)(const uint8_t* data, size_t size) {
    namespace pj = qvz::persistence_json;
    // Made once per process and reused for each input; the process id keeps parallel fuzzers out
    // of each other's files.
    static const fs::path dir = [] {
        auto d = fs::temp_directory_path() / ("qvz-fuzz-journal-" + std::to_string(::getpid()));
        fs::remove_all(d);
        fs::create_directories(d);
        return d;
    }();
    const auto parts = qvz::fuzz::parts(qvz::fuzz::as_text(data, size));
    (void)pj::memory_from_json_text(parts[0]);
    auto p = pj::open(dir);
    if (!p) std::abort();
    const pj::JsonPersistence& files = **p;
    std::error_code ec;
    // An input may lack the second or third part, and a journal or archive left by the previous
    // input would then make the result depend on run order. The snapshot needs no removal, as it
    // is always rewritten.
    fs::remove(files.journal_path, ec);
    fs::remove(files.archive_path, ec);
    write(files.memories_path, parts[0]);
    // An input "A", 0xFF, "B" gives snapshot A, journal B and no archive. The first part exists
    // even for empty input.
    if (parts.size() > 1) write(files.journal_path, parts[1]);
    if (parts.size() > 2) write(files.archive_path, parts[2]);
    (void)pj::load_memories_from_disk(files);
    (void)pj::load_memories_from_disk(files, pj::JournalReader::HoldsWriteGuard);
    (void)pj::load_archive(files);
    return 0;
}
