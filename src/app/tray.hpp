#pragma once
// The server's own tray icon (`--tray`, outside daemon mode). The icon needs
// a notification area; on Linux the server has none of its own (the desktop
// app owns the tray there), so the start prints one notice line and the
// server goes on serving without an icon.
//
// Threading: `spawn_tray_thread` may be called from any thread; it returns at
// once.
#include <string>

namespace qvz::tray {

// The notice printed instead of an icon.
inline constexpr const char* kNoTrayNotice =
    "[托盘] 当前平台无 sidecar 托盘图标，请在浏览器中打开仪表盘: {}\n";

void spawn_tray_thread(const std::string& dashboard_url);

}  // namespace qvz::tray
