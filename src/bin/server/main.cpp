// Entry of quillstack-server: runs the start-up and ends the process with
// its exit code. Subsystems that plug into the run through hooks register
// them in `startup::services()` here, before `main_entry`. Background
// threads are detached and end with the process, so the process ends with
// _Exit once the output is flushed.
#include <cstdio>
#include <cstdlib>

#include "startup.hpp"

int main(int argc, char** argv) {
    int code = qvz::startup::main_entry(argc, argv);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}
