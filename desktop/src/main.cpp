// Entry of qvz-desktop: the tray app with its window, or with --headless the
// same start-up driven by JSON lines (tests, scripted use). Without
// --headless no argument is read.
#include <cstring>

#include "gtk/gtk_app.hpp"
#include "headless.hpp"

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--headless") == 0) {
        bool startup_tasks = false;
        for (int i = 2; i < argc; ++i)
            if (std::strcmp(argv[i], "--startup-tasks") == 0) startup_tasks = true;
        return qvz::headless::run(startup_tasks);
    }
    return qvz::gtk_app::run();
}
