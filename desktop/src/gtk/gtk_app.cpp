#include "gtk/gtk_app.hpp"

namespace qvz::gtk_app {

int run() { return 1; }

}  // namespace qvz::gtk_app
