/*
 * Turns the text of `wizard.json` into a `WizardConfig`, keeps that record fit for use and puts
 * changes back on disk. Loading goes from bytes to a UTF-8 check, to `parse_wizard_config`, to
 * `run_startup_checks`; a failed load still yields a usable default record, with
 * `config_corrupted` telling the two cases apart. The setters change the record in memory and then
 * go through `save_wizard_state`, which merges into the file, while the start-up repairs replace
 * the file through `rewrite_wizard_file`. Both ways of writing end in `write_file_atomic`. The LLM
 * functions at the end derive a server's setting and the page's summary from the same record.
 */
#include "commands/config_wizard.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/text.hpp"
#include "commands/key_store.hpp"
#include "commands/log.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace qvz::config_wizard {
namespace fs = std::filesystem;
namespace log = desktop_commands::log;
namespace key_store = desktop_commands::key_store;
namespace {

// The position in this table is the field's number: the switch in `parse_wizard_config` and the
// bits of `kRequired` both count from it. `setup_complete` is entry 1 and so bit 1,
// `configured_agents` is entry 7 and so bit 7. Inserting a name in the middle means renumbering
// both; adding one at the end needs a new case, and a bit if the field is mandatory.
constexpr std::array<std::string_view, 13> kFields = {
    "config_version", "setup_complete", "project_dir",     "llm_configured",        "llm_type",
    "llm_model",      "llm_base_url",   "configured_agents", "rules_version",       "rules_agents",
    "encrypted_api_key", "manual_agent_overrides", "rerank_enabled"};
// setup_complete, llm_configured, llm_type, configured_agents
constexpr uint64_t kRequired = (1u << 1) | (1u << 3) | (1u << 4) | (1u << 7);

// One value that is not a boolean fails the whole map, and with it the record. An id given twice
// keeps its later value, because the assignment overwrites the earlier one.
json::Result<std::map<std::string, bool>> read_overrides(const json::Value& v) {
    const json::Object* obj = v.if_object();
    if (!obj) return std::unexpected(json::invalid_type(v, "a map"));
    std::map<std::string, bool> out;
    for (const json::Member& m : *obj) {
        auto b = json::read_bool(m.value);
        if (!b) return std::unexpected(b.error());
        out[m.key] = *b;
    }
    return out;
}

// An empty list becomes `[]` rather than null, so `configured_agents`, which the reader requires,
// is still written as a list when no agent is chosen.
json::Value string_list(const std::vector<std::string>& items) {
    json::Value arr = json::Value::array();
    for (const auto& s : items) arr.push_back(s);
    return arr;
}

// An unset value is written as null, so the key stays in the file. In the merging save this also
// replaces an older value that would otherwise survive.
json::Value opt_string(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

json::Value overrides_value(const std::map<std::string, bool>& m) {
    json::Value obj = json::Value::object();
    for (const auto& [k, v] : m) obj.set(k, v);
    return obj;
}

// The desktop's twelve keys (everything but `rerank_enabled`) in declaration
// order; `put` decides whether the object keeps that order or sorts them.
template <class Put>
void put_owned_keys(const WizardConfig& c, Put put) {
    // The values have several types (number, boolean, string, JSON value), so `put` has to be a
    // generic callable. The version written is the record's own, not `kConfigVersion`.
    put("config_version", c.config_version);
    put("setup_complete", c.setup_complete);
    put("project_dir", opt_string(c.project_dir));
    put("llm_configured", c.llm_configured);
    put("llm_type", c.llm_type);
    put("llm_model", opt_string(c.llm_model));
    put("llm_base_url", opt_string(c.llm_base_url));
    put("configured_agents", string_list(c.configured_agents));
    put("rules_version", c.rules_version);
    put("rules_agents", string_list(c.rules_agents));
    put("encrypted_api_key", c.encrypted_api_key);
    put("manual_agent_overrides", overrides_value(c.manual_agent_overrides));
}

// The desktop's twelve keys, key-ordered.
json::Value owned_keys(const WizardConfig& c) {
    json::Value o = json::Value::object();
    put_owned_keys(c, [&](std::string_view k, auto v) { o.set(std::string(k), std::move(v)); });
    return o;
}

// Free-form objects are key-ordered maps on the desktop: rebuild every
// object with `set`, so a key given twice keeps its last value.
json::Value key_ordered(const json::Value& v) {
    // The recursion reaches objects nested in arrays too; array elements keep their order, since
    // there position carries meaning.
    if (const json::Object* obj = v.if_object()) {
        json::Value out = json::Value::object();
        for (const json::Member& m : *obj) out.set(m.key, key_ordered(m.value));
        return out;
    }
    if (const json::Array* arr = v.if_array()) {
        json::Value out = json::Value::array();
        for (const json::Value& el : *arr) out.push_back(key_ordered(el));
        return out;
    }
    return v;
}

// A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
// number; it is reported as 0 instead.
uint64_t unix_seconds() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    return d.count() < 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// The order matters. The key check comes first because it clears `llm_configured`, which keeps the
// last check from marking a setup complete when its key cannot be read. On the default record left
// by a failed load none of the three conditions holds (no key, version 1, no project), so a
// damaged file is not overwritten at start-up.
void run_startup_checks(WizardConfigState& state) {
    WizardConfig& c = state.config;
    // A record without a key, such as one for ollama, skips this check. The invalid mark lives in
    // memory and has no key in the file.
    if (!c.encrypted_api_key.empty() && !key_store::decrypt_api_key(c.encrypted_api_key)) {
        c.api_key_invalid = true;
        c.llm_configured = false;
        log::error(log::kConfigWizard, "向导配置中的 API Key 无法解密，已标记为无效");
    }
    // `WizardConfig` starts with version 1, so a file that lacks `config_version` does not count
    // as old; an explicit 0 does.
    if (c.config_version == 0) {
        log::info(log::kConfigWizard,
                  fmt::format("检测到旧版本配置 (v{})，当前版本 v{}，将重置向导", 0, kConfigVersion));
        // Just the encrypted key is carried over; everything else returns to its default,
        // including `project_dir` and `llm_configured`, so the completion check below cannot fire
        // after a reset.
        WizardConfig fresh;
        fresh.encrypted_api_key = std::move(c.encrypted_api_key);
        c = std::move(fresh);
        rewrite_wizard_file(state);
    }
    // For example, a file with a project folder, `llm_configured` true and `setup_complete` false
    // becomes complete here, and the wizard is not asked for again.
    if (!c.setup_complete && c.project_dir && c.llm_configured) {
        log::info(log::kConfigWizard, "检测到已有有效配置但向导未完成，自动设置 setup_complete=true");
        c.setup_complete = true;
        // This replaces the file without merging. The `rerank_enabled` it writes is the value just
        // read from that file.
        rewrite_wizard_file(state);
    }
}

}  // namespace

std::expected<WizardConfig, std::string> parse_wizard_config(std::string_view text) {
    json::ParseOptions opts;
    // The parser lets repeated keys through so that the later steps can decide: `read_fields`
    // judges the record's own fields, and `read_overrides` takes the last value.
    opts.reject_duplicate_keys = false;
    auto doc = json::parse(text, opts);
    if (!doc) return std::unexpected(doc.error().to_string());
    WizardConfig c;
    // `read_fields` calls back with the index of the key in `kFields`, and the case numbers below
    // must match that table. Fields outside `kRequired` may be absent and then keep the defaults
    // of `WizardConfig`.
    auto err = json::read_fields(*doc, "struct WizardConfig", kFields, kRequired,
                                 [&](size_t i, const json::Value& v) -> std::optional<json::Error> {
                                     switch (i) {
                                         case 0: return json::assign(json::read_u32(v), c.config_version);
                                         case 1: return json::assign(json::read_bool(v), c.setup_complete);
                                         case 2: return json::assign(json::read_opt_string(v), c.project_dir);
                                         case 3: return json::assign(json::read_bool(v), c.llm_configured);
                                         case 4: return json::assign(json::read_string(v), c.llm_type);
                                         case 5: return json::assign(json::read_opt_string(v), c.llm_model);
                                         case 6: return json::assign(json::read_opt_string(v), c.llm_base_url);
                                         case 7: return json::assign(json::read_string_list(v), c.configured_agents);
                                         case 8: return json::assign(json::read_u32(v), c.rules_version);
                                         case 9: return json::assign(json::read_string_list(v), c.rules_agents);
                                         case 10: return json::assign(json::read_string(v), c.encrypted_api_key);
                                         case 11: return json::assign(read_overrides(v), c.manual_agent_overrides);
                                         case 12: return json::assign(json::read_bool(v), c.rerank_enabled);
                                         default: return std::nullopt;
                                     }
                                 });
    // On an error the partly filled record is dropped, so a caller gets a complete record or none.
    if (err) return std::unexpected(err->to_string());
    return c;
}

fs::path wizard_path() { return platform::config_dir() / "wizard.json"; }

// The load itself does not produce the error branch: a file that cannot be used comes back as a
// default record. Callers have to look at `config_corrupted` to notice it.
std::expected<WizardConfigState, std::string> load_wizard_state() { return load_wizard_state_at(wizard_path()); }

WizardConfigState load_wizard_state_at(const fs::path& path) {
    WizardConfigState state;
    state.path = path;
    std::error_code ec;
    // The overload with an error code does not throw; a path that cannot be examined counts as not
    // existing.
    state.file_existed = fs::exists(path, ec);
    auto bytes = platform::read_file(path);
    if (!bytes) {
        // A missing file is the normal first start, so it gives defaults without an error entry
        // and without `config_corrupted`.
        if (bytes.error() != std::errc::no_such_file_or_directory) {
            log::error(log::kConfigWizard, fmt::format("无法读取配置文件 {}，将使用默认配置。错误：{}", path.string(),
                                                       platform::os_error_text(bytes.error())));
            state.config_corrupted = true;
        }
    } else if (!text::is_valid_utf8(*bytes)) {
        log::error(log::kConfigWizard, fmt::format("无法读取配置文件 {}，将使用默认配置。错误：{}", path.string(),
                                                   "stream did not contain valid UTF-8"));
        state.config_corrupted = true;
    } else if (auto parsed = parse_wizard_config(*bytes); !parsed) {
        log::error(log::kConfigWizard,
                   fmt::format("配置文件 {} 解析失败，将使用默认配置。错误：{}。原始内容（前200字符）：{}",
                               path.string(), parsed.error(), text::take_chars(*bytes, 200)));
        state.config_corrupted = true;
    } else {
        state.config = std::move(*parsed);
    }
    // The checks run after a failed load as well, where they find the defaults and change nothing.
    run_startup_checks(state);
    return state;
}

std::expected<void, std::string> write_file_atomic(const fs::path& path, std::string_view bytes) {
    std::error_code ec;
    fs::path parent = path.parent_path();
    // A bare file name has an empty parent, and then there is no folder to create.
    if (!parent.empty() && !platform::create_private_dirs(parent, ec))
        return std::unexpected(fmt::format("创建配置目录失败: {}", platform::os_error_text(ec)));
    auto done = atomic_file::write_atomic_steps(path, bytes);
    if (!done) {
        const std::string why = platform::os_error_text(done.error().ec);
        // The failed step picks the message: creating and writing count as writing the temporary
        // file, closing and renaming as committing it.
        switch (done.error().step) {
            case atomic_file::WriteStep::Create:
            case atomic_file::WriteStep::Write: return std::unexpected(fmt::format("写入临时配置文件失败: {}", why));
            case atomic_file::WriteStep::Flush: return std::unexpected(fmt::format("同步临时配置文件失败: {}", why));
            case atomic_file::WriteStep::Close:
            case atomic_file::WriteStep::Rename: return std::unexpected(fmt::format("提交配置文件失败: {}", why));
        }
    }
    log::debug(log::kConfigWizard, fmt::format("配置文件已写入: {}", path.string()));
    return {};
}

std::expected<void, std::string> save_wizard_state(const WizardConfigState& state) {
    const fs::path& path = state.path;
    // A state that was never loaded has an empty path, for example the one `Ctx::wizard` creates
    // on demand. Saving it reports an error, while the change stays in memory.
    if (path.empty()) return std::unexpected(std::string("配置文件路径未知（无法确定配置目录），无法保存配置"));
    std::error_code ec;
    if (fs::path parent = path.parent_path(); !parent.empty() && !platform::create_private_dirs(parent, ec))
        return std::unexpected(platform::os_error_text(ec));

    json::Value merged = json::Value::object();
    // The file is read again on each save because the server may have written its keys since the
    // last one. If nothing can be read, as on the first save, the merge starts from an empty
    // object.
    if (auto bytes = platform::read_file(path, platform::FileKind::Regular)) {
        json::ParseOptions opts;
        opts.reject_duplicate_keys = false;
        auto doc = json::parse(*bytes, opts);
        if (doc && doc->is_object()) {
            merged = key_ordered(*doc);
        } else {
            // A file that is not a JSON object is moved aside before the new one is written: at
            // second 1700000000 `wizard.json` becomes `wizard.corrupted-1700000000`. A failed
            // rename is logged and does not stop the save.
            fs::path backup = path;
            backup.replace_extension(fmt::format("corrupted-{}", unix_seconds()));
            fs::rename(path, backup, ec);
            if (!ec)
                log::warn(log::kConfigWizard,
                          fmt::format("[配置向导] wizard.json 解析失败，已备份原文件到 {}", backup.string()));
            else
                log::warn(log::kConfigWizard, fmt::format("[配置向导] wizard.json 解析失败，且备份失败（{}）；将以已知字段重建",
                                                          platform::os_error_text(ec)));
        }
    }
    json::Value owned = owned_keys(state.config);
    // The desktop's values are laid over the file's, so they win for its twelve keys and the rest
    // survives. With `{"llm_type":"none","rerank_enabled":true}` on disk and an ollama record in
    // memory, the result has `llm_type` "ollama" and `rerank_enabled` still true.
    for (json::Member& m : owned.get_object()) merged.set(m.key, std::move(m.value));
    return write_file_atomic(path, json::to_string(merged, json::Layout::Pretty));
}

std::string record_text(const WizardConfig& c) {
    json::Value o = json::Value::object();
    // `append` keeps the order of the calls, whereas `owned_keys` uses `set` and gets sorted keys.
    put_owned_keys(c, [&](std::string_view k, auto v) { o.append(std::string(k), std::move(v)); });
    o.append("rerank_enabled", c.rerank_enabled);
    return json::to_string(o, json::Layout::Pretty);
}

void rewrite_wizard_file(const WizardConfigState& state) {
    // This is a best-effort write: without a path nothing happens, and a failed write is dropped,
    // so start-up goes on with the record in memory.
    if (state.path.empty()) return;
    (void)write_file_atomic(state.path, record_text(state.config));
}

std::string clean_api_key(std::string_view key) {
    std::string out;
    for (char32_t c : text::decode_utf8(text::trim(key))) {
        // Control characters inside the key are dropped and ordinary inner spaces stay: "ab", a
        // tab, then "cd" becomes "abcd". The test works on decoded characters, because the range
        // 0x80 to 0x9F also occurs as trailing bytes of other UTF-8 characters.
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
        text::append_utf8(out, c);
    }
    return out;
}

// Accepts `openai||key||model||url` and `ollama||host||model`; any other first part switches the
// LLM off. Empty openai fields mean "keep what is stored": `openai||||gpt-4o||` changes the model
// and leaves the key and the URL alone. The record is changed step by step before the save, so an
// error return can leave it altered in memory.
std::expected<void, std::string> set_llm_setting(WizardConfigState& state, std::string_view setting) {
    WizardConfig& c = state.config;
    c.api_key_invalid = false;
    std::string_view sep = "||";
    if (setting.find("||") == std::string_view::npos) {
        log::warn(log::kConfigWizard,
                  "LLM 配置使用旧格式（冒号分隔），建议迁移到新格式（|| 分隔）；当 API Key 包含冒号时旧格式会解析错误");
        sep = ":";
    }
    std::vector<std::string_view> parts;
    std::string_view rest = setting;
    while (parts.size() < 3) {
        size_t at = rest.find(sep);
        if (at == std::string_view::npos) break;
        parts.push_back(rest.substr(0, at));
        rest.remove_prefix(at + sep.size());
    }
    // The remainder is pushed in every case, so `parts[0]` exists even for an empty setting.
    parts.push_back(rest);
    auto part = [&](size_t i) { return i < parts.size() ? parts[i] : std::string_view{}; };

    if (parts[0] == "openai") {
        c.llm_type = "openai";
        // Cleared before the encryption, so that an early return on its failure leaves the LLM
        // marked as not configured.
        c.llm_configured = false;
        if (!part(1).empty()) {
            std::string key = clean_api_key(part(1));
            // Input that is nothing but white space or control characters counts as no key, and
            // the stored one stays.
            if (!key.empty()) {
                auto enc = key_store::encrypt_api_key(key);
                if (!enc) return std::unexpected(enc.error());
                c.encrypted_api_key = std::move(*enc);
            }
        }
        if (!part(2).empty()) c.llm_model = std::string(part(2));
        if (!part(3).empty()) c.llm_base_url = std::string(part(3));
        // Configured means that a key is held, whether it came with this setting or was stored
        // earlier.
        c.llm_configured = !c.encrypted_api_key.empty();
    } else if (parts[0] == "ollama") {
        c.llm_type = "ollama";
        c.llm_configured = true;
        // Ollama is used without a key, so a key left from openai is removed from the record and,
        // by the save below, from the file.
        c.encrypted_api_key.clear();
        std::string_view a = text::trim(part(1));
        std::string_view b = text::trim(part(2));
        auto is_url = [](std::string_view s) { return s.starts_with("http://") || s.starts_with("https://"); };
        std::string_view host = a, model = b;
        if (is_url(b) && !is_url(a)) std::swap(host, model);
        if (!host.empty()) c.llm_base_url = std::string(host);
        if (!model.empty()) c.llm_model = std::string(model);
    } else {
        // The model and base URL stay in the record, so they are still there when an LLM is chosen
        // again.
        c.llm_configured = false;
        c.llm_type = "none";
        c.encrypted_api_key.clear();
    }
    return save_wizard_state(state);
}

// Builds the text `set_llm_setting` understands, with defaults for an unset model or address. The
// openai form holds the decrypted key in plain text, so the result must not be logged.
std::optional<std::string> llm_api_env_value(const WizardConfig& c) {
    if (!c.llm_configured || c.api_key_invalid) return std::nullopt;
    if (c.llm_type == "openai") {
        if (c.encrypted_api_key.empty()) return std::nullopt;
        auto key = key_store::decrypt_api_key(c.encrypted_api_key);
        // A key that cannot be decrypted at this point gives no value, and the record is left
        // unmarked.
        if (!key) return std::nullopt;
        return fmt::format("openai||{}||{}||{}", *key, c.llm_model.value_or(std::string(kOpenAiDefaultModel)),
                           c.llm_base_url.value_or(std::string(kOpenAiDefaultBaseUrl)));
    }
    if (c.llm_type == "ollama")
        return fmt::format("ollama||{}||{}", c.llm_base_url.value_or(std::string(kOllamaDefaultHost)),
                           c.llm_model.value_or(std::string(kOllamaDefaultModel)));
    return std::nullopt;
}

// As in the two setters below, the record changes before the save; when the save fails, the caller
// gets the error but the new value remains in memory.
std::expected<void, std::string> set_project_dir(WizardConfigState& state, std::string dir) {
    state.config.project_dir = std::move(dir);
    return save_wizard_state(state);
}

std::expected<void, std::string> set_configured_agents(WizardConfigState& state, std::vector<std::string> ids) {
    state.config.configured_agents = std::move(ids);
    return save_wizard_state(state);
}

std::expected<void, std::string> set_manual_override(WizardConfigState& state, const std::string& id,
                                                     std::optional<bool> value) {
    // There are three states: true and false are stored as overrides, and no value removes the
    // entry. Removing an id that has none does nothing, but the file is still saved.
    if (value)
        state.config.manual_agent_overrides[id] = *value;
    else
        state.config.manual_agent_overrides.erase(id);
    return save_wizard_state(state);
}

bool llm_effectively_configured(const WizardConfig& c) {
    // The invalid mark counts only while a key is stored, so an ollama record with an empty key is
    // still configured.
    return c.llm_configured && !(!c.encrypted_api_key.empty() && c.api_key_invalid);
}

std::string_view api_key_status(const WizardConfig& c) {
    // The empty key is tested first, so a leftover invalid mark without a key reads as
    // "not_configured".
    if (c.encrypted_api_key.empty()) return "not_configured";
    if (c.api_key_invalid) return "invalid";
    return "configured";
}

json::Value llm_config_status(const WizardConfig& c) {
    json::Value o = json::Value::object();
    o.append("configured", llm_effectively_configured(c));
    o.append("llm_type", c.llm_type);
    o.append("model", opt_string(c.llm_model));
    o.append("api_key_status", std::string(api_key_status(c)));
    return o;
}

// Has the same four keys in the same order as `llm_config_status`, so the page can read both
// alike; it needs no record.
json::Value cleared_llm_config_status() {
    json::Value o = json::Value::object();
    o.append("configured", false);
    o.append("llm_type", "none");
    o.append("model", json::Value());
    o.append("api_key_status", "not_configured");
    return o;
}

}  // namespace qvz::config_wizard
