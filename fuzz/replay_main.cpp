// Feeds every file of the kept corpora to its target once, without fuzzing:
// the inputs that once found a fault, and those that reach the targets'
// corners, stay checked by the normal build. Arguments: pairs of a target
// name and its corpus folder.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#define QVZ_FUZZ_TARGET(name) extern "C" int qvz_fuzz_##name(const uint8_t*, size_t);
#include "targets.inc"
#undef QVZ_FUZZ_TARGET

int main(int argc, char** argv) {
    using Target = int (*)(const uint8_t*, size_t);
    const std::map<std::string, Target> targets = {
#define QVZ_FUZZ_TARGET(name) {#name, qvz_fuzz_##name},
#include "targets.inc"
#undef QVZ_FUZZ_TARGET
    };
    if (argc < 3 || argc % 2 == 0) {
        std::fprintf(stderr, "usage: %s TARGET CORPUS_DIR [TARGET CORPUS_DIR ...]\n", argv[0]);
        return 2;
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        auto it = targets.find(argv[i]);
        if (it == targets.end()) {
            std::fprintf(stderr, "unknown target %s\n", argv[i]);
            return 2;
        }
        std::vector<std::filesystem::path> files;
        for (const auto& e : std::filesystem::directory_iterator(argv[i + 1]))
            if (e.is_regular_file()) files.push_back(e.path());
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            std::ifstream in(f, std::ios::binary);
            const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            it->second(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        }
        std::printf("%s: %zu inputs replayed\n", argv[i], files.size());
    }
    return 0;
}
