// Entry of quillstack-server. The full start-up (options, data folder,
// stores, transports) comes with the start-up module; for now the binary
// answers only its version.
#include <cstring>
#include <iostream>

#include "version.hpp"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-V") == 0) {
            std::cout << qvz::kVersion << '\n';
            return 0;
        }
    }
    std::cerr << "quillstack-server: start-up is not available in this build; use --version\n";
    return 1;
}
