#pragma once
// The GTK shell: main window with the dashboard page in WebKit, the tray
// indicator, and the start-up tasks. Returns the process's exit status.
namespace qvz::gtk_app {

int run();

}  // namespace qvz::gtk_app
