/*
 * Prepares the desktop's shared state at startup and offers a few small helpers for paths and
 * display texts. Logging is started first so that the later steps can report what they find. Then
 * the server program is looked for, the saved wizard state is loaded, and both go into a new store
 * along with the adapter registry and the rate limiter. A missing server program or a failed load
 * is logged and startup goes on.
 */
#include "desktop_startup.hpp"

#include <fmt/format.h>

#include "platform/paths.hpp"
#include "ports.hpp"
#include "sidecar_manager.hpp"

namespace qvz::desktop_startup {
namespace {

namespace dlog = desktop_log;
constexpr std::string_view M = dlog::kMain;

std::string rule() {
    std::string s;
    for (int i = 0; i < 55; ++i) s += "═";
    return s;
}

bool path_exists(const std::filesystem::path& p) {
    // With an error code the check doesn't throw on a file system error, such as a folder that
    // can't be searched; the path then counts as absent.
    std::error_code ec;
    return std::filesystem::exists(p, ec);
}

}  // namespace

std::filesystem::path exe_dir() {
    if (auto exe = platform::current_exe(); exe && exe->has_parent_path()) return exe->parent_path();
    // The fallback is relative, so it means the current working directory.
    return ".";
}

// For /opt/app/bin the search covers that folder, its "resources" folder, /opt/app and
// /opt/app/Resources, in that order. If none has the program, the path beside the desktop is still
// returned, so a result doesn't prove that the file exists.
std::string find_sidecar(const std::filesystem::path& dir) {
    const auto beside = dir / kSidecarName;
    if (path_exists(beside)) return beside.string();
    const std::filesystem::path parent = dir.has_parent_path() ? dir.parent_path() : dir;
    for (const auto& candidate : {beside, dir / "resources" / kSidecarName, parent / kSidecarName,
                                  parent / "Resources" / kSidecarName}) {
        if (path_exists(candidate)) {
            dlog::info(M, fmt::format("找到 sidecar: {}", candidate.string()));
            return candidate.string();
        }
    }
    dlog::warn(M, "未找到 sidecar 二进制，使用默认路径");
    return beside.string();
}

std::unique_ptr<app_store::AppStore> build_app_store(desktop_log::Fallback fallback) {
    // Logging
    const auto folder = sidecar_manager::logs_dir().value_or(std::filesystem::path("KestrixRecall") / "logs");
    const auto logged = dlog::init(folder, fallback);
    if (logged.file_logging) {
        dlog::info(M, rule());
        dlog::info(M, fmt::format("QVZ Desktop v{} 启动", kVersion));
        dlog::info(M, fmt::format("日志目录: {}", folder.string()));
        dlog::info(M, rule());
    }

    // The server program beside us.
    const auto dir = exe_dir();
    const auto beside = dir / kSidecarName;
    if (!path_exists(beside)) {
        dlog::error(M, rule());
        dlog::error(M, fmt::format("QVZ Sidecar 二进制文件不存在: {}", beside.string()));
        dlog::error(M, "请先构建主项目（cmake --build 生成 quillstack-server，构建会把它放到 qvz-desktop 旁边，名为 qvz-sidecar）");
        dlog::error(M, "或重新安装 QVZ Desktop 以获取完整的 sidecar 二进制");
        dlog::error(M, rule());
    } else {
        dlog::info(M, fmt::format("QVZ Sidecar 二进制: {}", beside.string()));
    }

    auto& ports = desktop_ports::ports();
    // Stays null when loading fails, and is handed to the store in that form.
    std::shared_ptr<config_wizard::WizardConfigState> wizard;
    if (auto w = ports.load_wizard_state(); w) {
        wizard = *w;
    } else {
        dlog::warn(M, fmt::format("加载向导状态失败，使用默认状态: {}", w.error()));
    }

    auto store = std::make_unique<app_store::AppStore>(find_sidecar(dir));
    {
        // The path has to be set before the registry, which is built from it. The inner block
        // releases the detector's lock before the rest of the store is filled.
        auto det = store->agent_detector->lock();
        det->server_exe_path = beside.string();
        det->registry = ports.build_adapter_registry(det->server_exe_path);
    }
    store->wizard.set(std::move(wizard));
    store->rate_limiter.set(ports.make_rate_limiter());
    return store;
}

void page_load_hook(std::string_view phase, std::string_view url) {
    dlog::info(M, fmt::format("页面加载事件: {} - URL: {}", phase, url));
}

// A missing profile folder stays nullopt here; home_dir_or_placeholder turns such a value into
// visible text.
std::optional<std::string> home_dir_display(const std::optional<std::filesystem::path>& profile) {
    if (!profile) return std::nullopt;
    return profile->string();
}

std::string home_dir_or_placeholder(const std::optional<std::string>& text) {
    return text ? *text : std::string("<用户主目录>");
}

}  // namespace qvz::desktop_startup
