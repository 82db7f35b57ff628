/*
 * Loads and saves two JSON files in one folder, config.json for the application settings and
 * wizard.json for the wizard's choices, and keeps the LLM credential encrypted in both. Loading
 * parses config.json into a `QvzConfig`, asks wizard.json whether a stored credential still
 * counts, then decrypts it. Saving encrypts the credential first and replaces the file through an
 * atomic write. Changes to wizard.json go through one locked read-modify-write helper, while
 * config.json is rewritten as a whole from the struct. An LLM change from the user goes to
 * config.json first and is then mirrored into wizard.json.
 */
#include "config/app_config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/crypto.hpp"
#include "net/llm_rerank.hpp"
#include "base/env.hpp"
#include "base/json.hpp"
#include "platform/paths.hpp"
#include "base/text.hpp"

namespace qvz::app_config {

namespace fs = std::filesystem;

// Not recursive: code that holds it must not call `persist_llm_config` or `store_rerank_enabled`,
// which take it themselves through `update_wizard`.
std::mutex WIZARD_FILE_LOCK;

namespace {

// The line break is joined on first so that text and break go out in a single `fwrite`, and
// another thread's output cannot land between them.
void log_line(const std::string& line) {
    const std::string l = line + "\n";
    std::fwrite(l.data(), 1, l.size(), stderr);
    std::fflush(stderr);
}

// Both files derive their path from here, so QVZ_DEV_MODE moves them together into the "dev"
// subfolder and a development run keeps its own pair.
fs::path config_folder() {
    fs::path dir = platform::config_dir();
    if (env::is_present("QVZ_DEV_MODE")) dir /= "dev";
    return dir;
}

// Returns the whole file as bytes, an empty string for an empty file, or the system's message for
// the failing call.
std::expected<std::string, std::string> read_text(const fs::path& p) {
    // Reads `errno` at the moment it is called, so it has to run straight after the failed call.
    const auto fail = [] { return std::unexpected(std::error_code(errno, std::generic_category()).message()); };
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail();
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the read before any data came; that is no error, so the same
            // read is tried again.
            if (errno == EINTR) continue;
            // The message is built before `close`, which may overwrite `errno`.
            auto e = fail();
            ::close(fd);
            return e;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

// Turns a JSON read error into text, so that the typed readers and `optional_text` all hand `take`
// the same error type.
template <class T>
std::expected<T, std::string> field(const json::Result<T>& r) {
    if (!r) return std::unexpected(r.error().to_string());
    return *r;
}

// JSON null becomes an empty optional, the counterpart of the null that `serialize_app_config`
// writes for one; a present value has to be a string.
std::expected<std::optional<std::string>, std::string> optional_text(const json::Value& v) {
    if (v.is_null()) return std::optional<std::string>{};
    auto s = json::read_string(v);
    if (!s) return std::unexpected(s.error().to_string());
    return std::optional<std::string>{*s};
}

// Reads config.json. Keys that are missing keep their defaults; a wrong type,
// an out-of-range number or a repeated key makes the file unparsable.
std::expected<QvzConfig, std::string> parse_config(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) return std::unexpected(doc.error().to_string());
    auto reader = json::RecordReader::open(*doc, "struct QvzConfig");
    if (!reader) return std::unexpected(reader.error().to_string());
    QvzConfig c;
    for (const auto& m : reader->members()) {
        const json::Value& v = m.value;
        std::expected<void, std::string> ok;
        // Stores the value, or leaves the target alone and records the error in `ok`, which the
        // loop checks after each member. A key that matches no branch leaves `ok` successful and
        // is passed over; having no place in `QvzConfig`, it is not written by the next save.
        auto take = [&](auto r, auto& target) {
            if (!r) {
                ok = std::unexpected(r.error());
                return;
            }
            target = *r;
        };
        if (m.key == "default_port")
            take(field(json::read_u16(v)), c.default_port);
        else if (m.key == "default_host")
            take(field(json::read_string(v)), c.default_host);
        else if (m.key == "llm_api")
            take(optional_text(v), c.llm_api);
        else if (m.key == "encrypted_api_key")
            take(optional_text(v), c.encrypted_api_key);
        else if (m.key == "max_multi_window")
            take(field(json::read_u8(v)), c.max_multi_window);
        else if (m.key == "auto_start_on_boot")
            take(field(json::read_bool(v)), c.auto_start_on_boot);
        else if (m.key == "minimize_to_tray")
            take(field(json::read_bool(v)), c.minimize_to_tray);
        else if (m.key == "auto_open_dashboard")
            take(field(json::read_bool(v)), c.auto_open_dashboard);
        else if (m.key == "config_version")
            take(field(json::read_u32(v)), c.config_version);
        if (!ok) return std::unexpected(ok.error());
    }
    return c;
}

// The wizard's verdict on a stored credential: nullopt when the wizard file
// gives none.
std::optional<bool> wizard_keeps_llm() {
    auto path = wizard_config_path();
    if (!path) return std::nullopt;
    auto text = read_text(*path);
    if (!text) return std::nullopt;
    auto doc = json::parse(*text);
    if (!doc) return std::nullopt;
    const json::Value* configured = doc->find("llm_configured");
    if (!configured || !configured->is_bool()) return std::nullopt;
    const json::Value* type = doc->find("llm_type");
    const std::string* t = type ? type->if_string() : nullptr;
    // Needs both a true flag and a real type: true with "ollama" gives true, while true with
    // "none", an empty type or no type gives false. A flag that is no boolean, such as "yes", has
    // already returned nullopt, which `load_app_config` does not take as a refusal.
    return configured->get_bool() && t && !t->empty() && *t != "none";
}

// Copies a file that cannot be parsed to "<name>.bak" before it is replaced,
// so that nothing the user wrote is lost silently.
std::expected<void, std::string> back_up(const fs::path& path, std::string_view bytes, std::string_view why) {
    // Appends to the full name, so config.json becomes config.json.bak; a later backup takes the
    // same name and replaces the earlier one. Callers give up their write when this fails, which
    // leaves the unreadable original in place.
    fs::path bak = path;
    bak += ".bak";
    if (auto r = atomic_file::write_atomic(bak, bytes); !r)
        return std::unexpected(fmt::format("备份 {} 失败: {}", path.filename().string(), r.error().message()));
    log_line(fmt::format("[配置] {} 无法解析（{}），原内容已备份到 {}", path.filename().string(), why, bak.string()));
    return {};
}

// Changes its argument: a non-empty `llm_api` is moved into `encrypted_api_key` and reset.
// `load_app_config` relies on this to pick up the encrypted form, and callers that still need the
// clear text pass a copy.
std::expected<void, std::string> save_impl(QvzConfig& c) {
    auto path = app_config_path();
    if (!path) return std::unexpected(fmt::format("获取配置路径失败: {}", path.error()));
    std::error_code ec;
    if (!platform::create_private_dirs(path->parent_path(), ec))
        return std::unexpected(fmt::format("创建配置目录失败: {}", ec.message()));
    // Encryption comes before the file is touched, so a failure here leaves the old config.json as
    // it was.
    if (c.llm_api && !c.llm_api->empty()) {
        auto enc = crypto::encrypt_api_key(*c.llm_api);
        if (!enc) return std::unexpected(enc.error());
        c.encrypted_api_key = *enc;
        c.llm_api.reset();
    }
    if (fs::exists(*path, ec)) {
        if (auto old = read_text(*path)) {
            if (auto parsed = parse_config(*old); !parsed) {
                if (auto b = back_up(*path, *old, parsed.error()); !b) return std::unexpected(b.error());
            }
        }
    }
    if (auto w = atomic_file::write_atomic(*path, serialize_app_config(c)); !w)
        return std::unexpected(fmt::format("原子替换配置文件失败: {}", w.error().message()));
    return {};
}

// Orders the keys of objects at every depth; arrays keep their element order, since there it
// carries meaning. The sort is stable, so members with equal keys keep their relative order.
void sort_keys(json::Value& v) {
    if (auto* obj = v.if_object()) {
        std::stable_sort(obj->begin(), obj->end(),
                         [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
        for (auto& m : *obj) sort_keys(m.value);
    } else if (auto* arr = v.if_array()) {
        for (auto& e : *arr) sort_keys(e);
    }
}

// One read-modify-write cycle of wizard.json under WIZARD_FILE_LOCK; every
// key `change` does not touch stays as it was.
template <class F>
std::expected<fs::path, std::string> update_wizard(F&& change) {
    std::lock_guard lock(WIZARD_FILE_LOCK);
    auto path = wizard_config_path();
    if (!path) return std::unexpected(std::string("读取 APPDATA 环境变量失败"));
    // Starting point when the file is missing, unparsable (after its backup) or JSON null. Another
    // top-level value, such as an array, is refused instead of replaced.
    json::Value obj = json::Value::object();
    std::error_code ec;
    if (fs::exists(*path, ec)) {
        auto text = read_text(*path);
        if (!text) return std::unexpected(fmt::format("读取 wizard.json 失败: {}", text.error()));
        auto doc = json::parse(*text);
        if (!doc) {
            if (auto b = back_up(*path, *text, doc.error().to_string()); !b) return std::unexpected(b.error());
        } else if (doc->is_object()) {
            obj = std::move(*doc);
        } else if (!doc->is_null()) {
            return std::unexpected(std::string("wizard.json 顶层不是 JSON 对象，未写入"));
        }
    }
    sort_keys(obj);
    // An error from `change` returns before anything is written, so a callback may fail halfway
    // through its `set` calls without leaving a half-changed file.
    if (auto r = change(obj); !r) return std::unexpected(r.error());
    if (!platform::create_private_dirs(path->parent_path(), ec))
        return std::unexpected(fmt::format("创建 wizard.json 目录失败: {}", ec.message()));
    // Sorted again because `change` may have added keys.
    sort_keys(obj);
    if (auto w = atomic_file::write_atomic(*path, json::to_string(obj, json::Layout::Pretty)); !w)
        return std::unexpected(fmt::format("写入 wizard.json 失败: {}", w.error().message()));
    return *path;
}

std::string without_control_chars(std::string_view s) {
    std::string out;
    for (char32_t c : text::decode_utf8(s)) {
        // Drops U+0000 to U+001F and U+007F to U+009F. It works on decoded characters because
        // bytes 0x80 to 0x9F also occur inside ordinary multi-byte UTF-8. "ab", a tab and "c" come
        // out as "abc".
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
        text::append_utf8(out, c);
    }
    return out;
}

}  // namespace

// This body has no failing branch; callers check the result because the signature allows one.
std::expected<fs::path, std::string> app_config_path() { return config_folder() / "config.json"; }

std::optional<fs::path> wizard_config_path() { return config_folder() / "wizard.json"; }

// The key names must match those in `parse_config`, or a saved setting falls back to its default
// on the next load. `llm_api` is written as it stands, so `save_impl` has to encrypt and reset it
// beforehand. `credential_unusable` and `llm_setting` are not written.
std::string serialize_app_config(const QvzConfig& c) {
    std::string out;
    json::Writer w(out, json::Layout::Pretty);
    auto opt = [&](const std::optional<std::string>& v) {
        if (v)
            w.string(*v);
        else
            w.null();
    };
    w.begin_object();
    w.key("default_port");
    w.u64(c.default_port);
    w.key("default_host");
    w.string(c.default_host);
    w.key("llm_api");
    opt(c.llm_api);
    w.key("encrypted_api_key");
    opt(c.encrypted_api_key);
    w.key("max_multi_window");
    w.u64(c.max_multi_window);
    w.key("auto_start_on_boot");
    w.boolean(c.auto_start_on_boot);
    w.key("minimize_to_tray");
    w.boolean(c.minimize_to_tray);
    w.key("auto_open_dashboard");
    w.boolean(c.auto_open_dashboard);
    w.key("config_version");
    w.u64(c.config_version);
    w.end_object();
    return out;
}

// Does not report failure to the caller: a missing, unreadable or unparsable file gives the
// defaults, the last two with a log line.
QvzConfig load_app_config() {
    auto path = app_config_path();
    if (!path) return {};
    std::error_code ec;
    if (!fs::exists(*path, ec)) return {};
    auto text = read_text(*path);
    if (!text) {
        log_line(fmt::format("[配置] 读取配置文件失败，使用默认配置: {}", text.error()));
        return {};
    }
    auto parsed = parse_config(*text);
    if (!parsed) {
        log_line(fmt::format("[配置] 解析配置文件失败，使用默认配置: {}", parsed.error()));
        return {};
    }
    QvzConfig c = std::move(*parsed);
    if (c.encrypted_api_key && !c.encrypted_api_key->empty()) {
        // Asked before decrypting, so a credential the wizard has switched off is not decrypted at
        // all. Only the returned struct is cleared; config.json changes with the next save.
        if (auto keep = wizard_keeps_llm(); keep && !*keep) {
            log_line("[配置] 向导已关闭 LLM，忽略并清除历史加密凭据");
            c.llm_api.reset();
            c.encrypted_api_key.reset();
            return c;
        }
        auto plain = crypto::decrypt_api_key(*c.encrypted_api_key);
        if (plain) {
            c.llm_api = std::move(*plain);
            log_line("[配置] API Key 已从加密存储解密恢复");
        } else {
            // `encrypted_api_key` stays in the struct, so a later save of it writes the same
            // encrypted text back.
            c.credential_unusable = true;
            c.llm_api.reset();
            c.llm_setting.reset();
            log_line(fmt::format("[配置] 解密 API Key 失败，已标记为不可用: {}", plain.error()));
        }
        return c;
    }
    if (c.llm_api && !c.llm_api->empty()) {
        // A credential in clear text (left by an older version) must not stay
        // on disk until some later save: encrypt it now.
        QvzConfig copy = c;
        // `save_impl` empties `llm_api` in the copy, while `c` keeps the clear text for use in
        // this process. If the save fails, `c` is still returned with a usable key.
        if (auto saved = save_impl(copy); saved) {
            c.encrypted_api_key = copy.encrypted_api_key;
            log_line("[配置] 已将明文 llm_api 加密保存");
        } else {
            log_line(fmt::format("[配置] 明文 llm_api 加密保存失败: {}", saved.error()));
        }
    }
    return c;
}

std::expected<void, std::string> save_app_config(const QvzConfig& config) {
    // The copy keeps the caller's `llm_api` intact, as `save_impl` resets it after encrypting.
    QvzConfig copy = config;
    return save_impl(copy);
}

std::expected<void, std::string> update_config_llm_api(const std::optional<std::string>& text) {
    QvzConfig c = load_app_config();
    c.llm_api = text;
    // Without this the old encrypted credential would be saved again and come back on the next
    // load. With new text, `save_impl` overwrites it.
    if (!text) c.encrypted_api_key.reset();
    return save_app_config(c);
}

std::expected<void, std::string> persist_llm_config(std::string_view text) {
    const std::string_view trimmed = text::trim(text);
    auto written = update_wizard([&](json::Value& o) -> std::expected<void, std::string> {
        // Leaves `llm_model` and `llm_base_url` in the file; the type "none" is enough for
        // `wizard_keeps_llm` to answer false.
        auto set_off = [&] {
            o.set("llm_configured", false);
            o.set("llm_type", "none");
            o.set("encrypted_api_key", "");
        };
        if (trimmed.empty()) {
            set_off();
            return {};
        }
        auto setting = llm_translator::parse_llm_spec(trimmed);
        // Returning an error here makes `update_wizard` stop before its write.
        if (!setting)
            return std::unexpected(fmt::format("同步 wizard.json 失败：LLM 配置无法解析: {}", setting.error().message));
        if (const auto* l = std::get_if<llm_translator::LlmOllama>(&*setting)) {
            o.set("llm_configured", true);
            o.set("llm_type", "ollama");
            o.set("encrypted_api_key", "");
            o.set("llm_model", l->model);
            o.set("llm_base_url", l->host);
        } else if (const auto* a = std::get_if<llm_translator::LlmOpenAi>(&*setting)) {
            o.set("llm_configured", true);
            o.set("llm_type", "openai");
            const std::string key = without_control_chars(text::trim(a->api_key));
            // A key that is empty after cleaning leaves the `encrypted_api_key` already in
            // wizard.json untouched, unlike the ollama branch, which blanks it.
            if (!key.empty()) {
                auto enc = crypto::encrypt_api_key(key);
                if (!enc) return std::unexpected(fmt::format("加密 API Key 失败: {}", enc.error()));
                o.set("encrypted_api_key", *enc);
            }
            o.set("llm_model", a->model);
            o.set("llm_base_url", a->base_url);
        } else {
            set_off();
        }
        return {};
    });
    if (!written) return std::unexpected(written.error());
    log_line(fmt::format("[配置] LLM 配置已同步到 wizard.json: {}", written->string()));
    return {};
}

std::expected<void, std::string> persist_llm_setting(std::string_view text) {
    const std::string_view trimmed = text::trim(text);
    std::optional<std::string> value;
    // Blank text stays nullopt, the value that makes `update_config_llm_api` drop the stored
    // credential; "  " therefore turns the LLM off in both files.
    if (!trimmed.empty()) value = std::string(trimmed);
    // config.json goes first, and a failure there returns with wizard.json unchanged.
    if (auto r = update_config_llm_api(value); !r) return r;
    return persist_llm_config(trimmed);
}

// Writes the file only; the running switch, `RERANK_SWITCH`, is not changed here.
std::expected<void, std::string> store_rerank_enabled(bool enabled) {
    auto written = update_wizard([&](json::Value& o) -> std::expected<void, std::string> {
        o.set("rerank_enabled", enabled);
        return {};
    });
    if (!written) return std::unexpected(written.error());
    return {};
}

// The switch is on only for a JSON true; a missing file, a parse error, a missing key or another
// type such as 1 gives off. The result is stored either way, so an earlier value does not survive
// the call.
bool init_rerank_switch_from_wizard() {
    bool on = false;
    if (auto path = wizard_config_path()) {
        if (auto text = read_text(*path)) {
            if (auto doc = json::parse(*text)) {
                const json::Value* v = doc->find("rerank_enabled");
                on = v && v->is_bool() && v->get_bool();
            }
        }
    }
    llm_rerank::RERANK_SWITCH.store(on);
    return on;
}

}  // namespace qvz::app_config
