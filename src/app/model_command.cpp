/*
 * Runs the model subcommand: it turns an id into a folder below the models folder and lists,
 * fetches, describes or deletes what lies there. Control enters at `run_model_command`, which
 * validates the id once; the workers behind it build paths from that id without checking again.
 * All state between calls is on disk, apart from the replaceable download hook, which must be set
 * before a download starts. Ordinary output goes to standard output and failures to standard
 * error, while the returned error text is left to the caller to print.
 */
#include "app/model_command.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>

#include "app/console_prompt.hpp"
#include "engine/luoshu_encoder_ml.hpp"
#include "model/model_downloader.hpp"
#include "base/env.hpp"
#include "platform/paths.hpp"
#include "base/text.hpp"

namespace qvz::model_command {

namespace fs = std::filesystem;

namespace {

// One suggestion row. `dims` and `description` are only printed; no encoder is configured from
// them.
struct Recommended {
    std::string_view id;
    int dims;
    std::string_view description;
};
// Suggestions only: download accepts other ids that pass validation. The array size must follow
// the rows, since a size that is too large would leave blank entries that are printed as well.
constexpr std::array<Recommended, 6> kRecommended{{
    {"BAAI/bge-small-zh-v1.5", 512, "中文轻量 v1.5（~96MB，省内存首选）"},
    {"BAAI/bge-small-zh", 512, "中文默认（~100MB）"},
    {"BAAI/bge-base-zh", 768, "中文高精度（~400MB）"},
    {"sentence-transformers/all-MiniLM-L6-v2", 384, "英文/多语言轻量（~80MB）"},
    {"intfloat/multilingual-e5-small", 384, "多语言通用（~120MB）"},
    {"microsoft/graphcodebert-base", 768, "代码搜索（~500MB，向后兼容）"},
}};

// Both addresses appear only in the manual instructions after a failed download; the real file
// addresses come from `mirror_file_url`.
constexpr const char* kHubMirrorBase = "https://hf-mirror.com";
constexpr const char* kModelScopeBase = "https://www.modelscope.cn";

// While empty, `model_download` falls back to `download_with_retries`. Access is not synchronised.
DownloadFile g_download;

const std::string R1 = text::repeat("═", 43);
// Two spaces and 41 strokes make 43 columns, so this light rule ends level with the heavy one
// above.
const std::string R2 = "  " + text::repeat("─", 41);
const std::string R3 = "  " + text::repeat("─", 75);

void out(std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fputc('\n', stdout);
}
void err(std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fputc('\n', stderr);
}

// Pads the id to 45 and the dimension to 4 columns, so that 512 and 768 line up under each other
// whatever the length of the id.
std::string recommended_row(const Recommended& r) {
    return fmt::format("    {} {}维  {}", text::pad_right(r.id, 45), text::pad_left(std::to_string(r.dims), 4),
                       r.description);
}

// Decides whether a folder counts as a downloaded model: config.json plus either weight format.
// The error-code overloads make a missing or unreadable file count as absent instead of throwing.
bool complete_model(const fs::path& dir) {
    std::error_code ec;
    return fs::is_regular_file(dir / "config.json", ec) &&
           (fs::is_regular_file(dir / "model.safetensors", ec) || fs::is_regular_file(dir / "pytorch_model.bin", ec));
}

// Flattens an id into a single folder level: "BAAI/bge-small-zh" becomes "BAAI--bge-small-zh".
// Download, use and remove must all go through here to reach the same folder.
std::string folder_name(std::string_view id) {
    std::string s(id);
    std::string r;
    for (char c : s) {
        if (c == '/')
            r += "--";
        else
            r += c;
    }
    return r;
}

// Turns a folder name back into an id for display. In "BAAI--bge-small-zh" the pair at index 4
// becomes one slash and the scan resumes at index 6; the single hyphens later on are copied as
// they are.
std::string id_from_folder(std::string_view name) {
    std::string r;
    for (size_t i = 0; i < name.size(); ++i) {
        // `compare` clamps its length at the end of the name, so looking two characters ahead from
        // the last one stays in range.
        if (name.compare(i, 2, "--") == 0) {
            r += '/';
            ++i;
        } else {
            r += name[i];
        }
    }
    return r;
}

void print_recommended_tail() {
    out("  推荐模型:");
    for (const auto& r : kRecommended) out(recommended_row(r));
    out("");
    out("  下载模型: quillstack-server model download <model_id>");
}

// A heavy-ruled title block, then an empty line.
void banner(std::string_view title) {
    out(R1);
    out(title);
    out(R1);
    out("");
}

// Prints one of three views: no models folder, a folder without a complete model, or the table.
// The first two end with the full list of suggestions, the table only with those not yet present.
void model_list() {
    fs::path dir = models_dir();
    banner("  QVZ 已下载模型列表");
    out(fmt::format("  模型目录: {}", dir.string()));
    out("");
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
        out("  （暂无已下载模型）");
        out("");
        print_recommended_tail();
        return;
    }
    fs::directory_iterator it(dir, ec);
    if (ec) {
        err(fmt::format("错误: 无法读取 models 目录: {}", ec.message()));
        return;
    }
    struct Row {
        std::string id;
        uint64_t size;
        std::string folder;
    };
    std::vector<Row> rows;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        // The UTF-8 check comes first because the name is about to be printed and padded as text.
        // Plain files and partly downloaded folders are passed over before the costly size walk.
        if (!text::is_valid_utf8(name) || !it->is_directory(ec) || !complete_model(it->path())) continue;
        rows.push_back({id_from_folder(name), dir_size(it->path()), name});
    }
    if (rows.empty()) {
        out("  （暂无完整模型，仅下载了部分文件）");
        out("");
        print_recommended_tail();
        return;
    }
    // Directory iteration has no defined order; sorting keeps the listing stable between runs.
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.id < b.id; });
    out(fmt::format("  {} {}  目录名", text::pad_right("模型 ID", 45), text::pad_left("大小", 10)));
    out(R3);
    // Compared with the id in its slash form, not the folder name. When the variable is unset, no
    // row is marked.
    auto current = env::get("QVZ_LUOSHU_MODEL_ID");
    for (const auto& r : rows)
        out(fmt::format("  {} {}  {}{}", text::pad_right(r.id, 45), text::pad_left(format_size(r.size), 10), r.folder,
                        current && *current == r.id ? " ← 当前默认" : ""));
    out("");
    out(fmt::format("  共 {} 个已下载模型", rows.size()));
    out("");
    out("  推荐模型（尚未下载）:");
    for (const auto& rec : kRecommended) {
        bool listed = std::any_of(rows.begin(), rows.end(), [&](const Row& r) { return r.id == rec.id; });
        if (!listed) out(recommended_row(rec));
    }
    out("");
    out("  切换默认模型: quillstack-server model use <model_id>");
    out("  删除模型:     quillstack-server model remove <model_id>");
}

// Reduces the setting to one of three names, ignoring ASCII case. An unset or unknown value
// becomes "hf-mirror", so a typing error changes the source but does not stop the command.
std::string mirror_name() {
    std::string m = text::ascii_lower(env::get("QVZ_MODEL_MIRROR").value_or(""));
    if (m == "modelscope") return "modelscope";
    if (m == "auto") return "auto";
    return "hf-mirror";
}

// The real downloader: retries with waits, progress on standard error, the
// file renamed into place only when complete.
std::expected<void, std::string> download_with_retries(const std::string& url, const fs::path& dest) {
    static model_downloader::ConsoleDownloadProgress progress;
    auto r = model_downloader::download_file(model_downloader::DownloadConfig::defaults(), url, dest, progress);
    if (!r) return std::unexpected(model_downloader::classify_download_error(r.error()));
    return {};
}

// Fetches three files into the model's folder and carries on after a failure, so that one run
// reports everything that is missing. A folder already judged complete ends the command with
// success and without any network access.
std::expected<void, std::string> model_download(const std::string& id) {
    const std::string mirror = mirror_name();
    banner("  QVZ 模型下载");
    out(fmt::format("  模型 ID: {}", id));
    out(fmt::format("  镜像源: {}", mirror));
    out("");
    fs::path target = models_dir() / folder_name(id);
    if (complete_model(target)) {
        out(fmt::format("  ✓ 模型已存在: {}", target.string()));
        out(fmt::format("  如需重新下载，请先删除: quillstack-server model remove {}", id));
        return {};
    }
    const std::array<std::string, 3> files{"config.json", "tokenizer.json", "model.safetensors"};
    out(fmt::format("  开始下载 {} 个文件...", files.size()));
    out("");
    // Derived from the same text that was printed above, so the user sees the source that is
    // really used.
    const model_downloader::ModelMirror source = model_downloader::mirror_from_text(mirror);
    auto download = [&](const std::string& file) -> std::expected<void, std::string> {
        const std::string url = model_downloader::mirror_file_url(id, file, source);
        return g_download ? g_download(url, target / file) : download_with_retries(url, target / file);
    };
    std::vector<std::string> failed;
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string& file = files[i];
        out(fmt::format("[{}/{}] 下载 {} ...", i + 1, files.size(), file));
        // The real downloader writes its progress to standard error; without this flush the
        // heading could appear after it when standard output is buffered.
        std::fflush(stdout);
        auto r = download(file);
        if (r) {
            out(fmt::format("  ✓ {} 下载完成", file));
            continue;
        }
        err(fmt::format("  ✗ {} 下载失败: {}", file, r.error()));
        failed.push_back(file);
        // Only the weights have a substitute, because `complete_model` accepts either format.
        if (file == "model.safetensors") {
            err("  → 尝试下载 pytorch_model.bin 作为替代...");
            auto alt = download("pytorch_model.bin");
            if (alt) {
                out("  ✓ pytorch_model.bin 下载完成（替代 safetensors）");
                // Takes back model.safetensors, pushed just above and therefore still last.
                // Earlier failures, such as config.json, stay in the list.
                failed.pop_back();
            } else {
                err(fmt::format("  ✗ pytorch_model.bin 下载也失败: {}", alt.error()));
                failed.push_back("pytorch_model.bin");
            }
        }
    }
    out("");
    if (failed.empty()) {
        banner(fmt::format("  ✓ 模型 {} 下载完成！", id));
        out(fmt::format("  存储位置: {}", target.string()));
        out("");
        out("  下一步:");
        out(fmt::format("    设为默认模型: quillstack-server model use {}", id));
        out("    启动 QVZ:     quillstack-server --src-dir ./src --stdio");
        return {};
    }
    std::string names;
    // Joins the names in quotes: failures of the first two files give "config.json",
    // "tokenizer.json". When both weight formats fail, both names are listed and counted.
    for (size_t i = 0; i < failed.size(); ++i) names += fmt::format("{}\"{}\"", i ? ", " : "", failed[i]);
    banner(fmt::format("  ⚠ 部分文件下载失败: [{}]", names));
    out("自动下载失败，请手动下载模型：");
    out(fmt::format("1. 访问 {}/{} 下载以下文件：", kHubMirrorBase, id));
    out("- config.json");
    out("- tokenizer.json");
    out("- model.safetensors（或 pytorch_model.bin）");
    out(fmt::format("2. 将文件放到 models/{}/ 目录下", folder_name(id)));
    out("3. 详细步骤参考：docs/OFFLINE_MODEL_GUIDE.md");
    out(fmt::format("4. 或尝试 ModelScope 镜像：{}/models/{}", kModelScopeBase, id));
    return std::unexpected(fmt::format("下载失败，{} 个文件未成功下载", failed.size()));
}

// Changes no setting itself: it checks that the folder and its config.json exist, then prints how
// to set the variable, since a process cannot alter the environment of the shell that started it.
std::expected<void, std::string> model_use(const std::string& id) {
    banner("  QVZ 设置默认模型");
    out(fmt::format("  目标模型: {}", id));
    fs::path target = models_dir() / folder_name(id);
    std::error_code ec;
    if (!fs::exists(target, ec)) {
        out("");
        out("  ⚠ 该模型尚未下载");
        out(fmt::format("  请先下载: quillstack-server model download {}", id));
        return std::unexpected(fmt::format("模型 {} 未下载", id));
    }
    if (!fs::exists(target / "config.json", ec)) {
        out("");
        out("  ⚠ 模型目录不完整（缺少 config.json）");
        return std::unexpected(fmt::format("模型 {} 文件不完整", id));
    }
    const char* var = "QVZ_LUOSHU_MODEL_ID";
    out("");
    out(fmt::format("  ✓ 模型已就绪: {}", target.string()));
    out("");
    out(R2);
    out("  设置方法（任选其一）：");
    out(R2);
    out("");
    out("  方法 1: 环境变量（推荐，立即生效）");
    out("");
    out("    PowerShell（当前会话）:");
    out(fmt::format("      $env:{} = \"{}\"", var, id));
    out("");
    out("    PowerShell（永久，当前用户）:");
    out("      [Environment]::SetEnvironmentVariable(");
    out(fmt::format("          \"{}\", \"{}\", \"User\")", var, id));
    out("");
    out("    Bash/Zsh（Linux/macOS）:");
    out(fmt::format("      export {}={}", var, id));
    out("      # 永久生效请添加到 ~/.bashrc 或 ~/.zshrc");
    out("");
    out("  方法 2: 启动参数");
    out("");
    out("    quillstack-server --src-dir ./src --stdio");
    out("    （QVZ 启动时会自动检测系统语言选择默认模型）");
    out("");
    out(R2);
    out("  设置后请重启 QVZ 服务使配置生效。");
    out(R2);
    return {};
}

// Asks only that the folder exists, not that the model is complete, so the remains of a broken
// download can be removed too.
std::expected<void, std::string> model_remove(const std::string& id) {
    banner("  QVZ 删除模型");
    out(fmt::format("  目标模型: {}", id));
    fs::path target = models_dir() / folder_name(id);
    std::error_code ec;
    if (!fs::exists(target, ec)) {
        out("");
        out(fmt::format("  ⚠ 模型目录不存在: {}", target.string()));
        return std::unexpected(fmt::format("模型 {} 未下载，无需删除", id));
    }
    // Measured before the deletion, because the closing line reports the same figure as freed
    // space.
    std::string size = format_size(dir_size(target));
    out(fmt::format("  目录路径: {}", target.string()));
    out(fmt::format("  目录大小: {}", size));
    out("");
    out("  ⚠ 警告: 此操作将永久删除模型文件，不可恢复！");
    out("");
    std::fflush(stdout);
    // Declining is a normal outcome: nothing is touched and the command succeeds.
    if (!console_prompt::ask_yes_no(fmt::format("  确认删除模型 {} ({})？", id, size))) {
        out("  → 已取消删除");
        return {};
    }
    // The error-code form reports a failure instead of throwing. Files removed before the failure
    // are gone, so an error can leave a partial folder.
    fs::remove_all(target, ec);
    if (ec) return std::unexpected(fmt::format("删除失败: {}", ec.message()));
    out("");
    out(fmt::format("  ✓ 模型已删除: {}", id));
    out(fmt::format("  已释放空间: {}", size));
    return {};
}

}  // namespace

fs::path models_dir() { return model_downloader::models_dir(); }

std::expected<void, std::string> validate_model_id(std::string_view id) {
    auto refuse = [&] { return std::unexpected(fmt::format("错误: 无效的模型 ID: {}", id)); };
    // The empty test must stay first, since `front()` on an empty view is undefined.
    if (id.empty() || id.find('\\') != std::string_view::npos || id.find(':') != std::string_view::npos ||
        id.front() == '/')
        return refuse();
    // Checks the id piece by piece between slashes. "a/../b" is refused at its second piece; "a/"
    // is refused too, because after the slash `start` equals the length and `substr` yields an
    // empty piece there.
    size_t start = 0;
    for (;;) {
        size_t end = id.find('/', start);
        std::string_view piece = id.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (piece.empty() || piece == "." || piece == "..") return refuse();
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // Only owner/name ids of plain characters become folder names and
    // addresses.
    if (!luoshu_encoder_ml::is_valid_model_id(id)) return refuse();
    return {};
}

// Uses binary units: 1536 bytes are 1536 / 1024 = 1.5 KB. Each limit belongs to the larger unit,
// so 1024 is already 1.0 KB; gigabytes get two decimals.
std::string format_size(uint64_t n) {
    if (n < 1024) return fmt::format("{} B", n);
    if (n < 1048576) return fmt::format("{} KB", text::fixed(static_cast<double>(n) / 1024.0, 1));
    if (n < 1073741824) return fmt::format("{} MB", text::fixed(static_cast<double>(n) / 1048576.0, 1));
    return fmt::format("{} GB", text::fixed(static_cast<double>(n) / 1073741824.0, 2));
}

// Adds up the regular files at every depth. Returns 0 when the folder cannot be opened, and stops
// with the sum so far when the walk fails midway. Linked directories are not entered.
uint64_t dir_size(const fs::path& dir) {
    uint64_t total = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    if (ec) return 0;
    for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        // Kept apart from `ec`, which belongs to the walk: one file that cannot be examined must
        // not look like a failed iteration.
        std::error_code e2;
        if (it->is_regular_file(e2)) total += it->file_size(e2);
    }
    return total;
}

// Passing an empty function restores the real downloader.
void set_download_file(DownloadFile fn) { g_download = std::move(fn); }

// `args[0]` is the operation and `args[1]` the id; further arguments are ignored.
std::expected<void, std::string> run_model_command(const std::vector<std::string>& args) {
    if (args.empty())
        return std::unexpected(
            std::string("错误: model 子命令需要指定操作\n用法: quillstack-server model <list|download|use|remove> [args]"));
    const std::string& op = args[0];
    if (op == "list") {
        model_list();
        return {};
    }
    if (op == "download" || op == "use" || op == "remove") {
        if (args.size() < 2)
            return std::unexpected(fmt::format(
                "错误: model {0} 需要指定模型 ID\n用法: quillstack-server model {0} <model_id>\n示例: quillstack-server "
                "model {0} BAAI/bge-small-zh",
                op));
        const std::string& id = args[1];
        // The only check before the id becomes a path, and `model_remove` deletes that path
        // recursively. A new operation that takes an id belongs below this line.
        if (auto ok = validate_model_id(id); !ok) return ok;
        if (op == "download") return model_download(id);
        if (op == "use") return model_use(id);
        return model_remove(id);
    }
    return std::unexpected(fmt::format("错误: 未知的 model 子命令 '{}'\n可用子命令: list, download, use, remove", op));
}

}  // namespace qvz::model_command
