#pragma once
// The headless driver (`qvz-desktop --headless [--startup-tasks]`): the
// start-up without GTK, for tests and scripted use.
//
// Standard input: one JSON object per line, {"id":N,"cmd":"NAME","args":{...}}
// ("args" may be left out), dispatched as a page call through the same
// dispatcher and `AppStore`. Standard output, one JSON object per line:
// {"id":N,"ok":VALUE} or {"id":N,"err":"TEXT"} per answer,
// {"event":"NAME","payload":VALUE} per event, {"tray_tooltip":"TEXT"} per
// tooltip, and {"id":null,"err":"TEXT"} for a line that cannot be read.
// There is no main window (window operations act as without one) and no
// folder dialog. At the end of input the driver waits for every answer and
// for the start-up phase of the start-up tasks, then exits 0; servers it
// started keep running.
#include <string>

namespace qvz::headless {

int run(bool startup_tasks);

}  // namespace qvz::headless
