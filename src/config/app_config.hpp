#pragma once
// The global configuration `QvzConfig` (config.json) and the server's writes
// of the desktop's wizard file (wizard.json): the LLM keys when the LLM
// setting changes through the server, and `rerank_enabled` when re-ranking is
// switched.
//
// Both files lie in `platform::config_dir()` (APPDATA/KestrixRecall, else the
// XDG configuration folder), in its `dev` sub-folder when QVZ_DEV_MODE is
// present with any value.
//
// Loading never fails: it falls back to defaults with a "[配置]" line. A
// config.json missing some keys takes the defaults for those keys; one that
// cannot be parsed is copied to config.json.bak before a save overwrites it.
// A wizard.json that cannot be parsed is likewise copied to wizard.json.bak
// before the server rewrites it. Credentials are stored only encrypted
// (crypto); a plain `llm_api` left by an older version is re-saved encrypted
// as soon as it is loaded.
//
// Threading: all functions do blocking file I/O and may be called from any
// thread (callers on the I/O threads use the blocking pool). Every server
// write of wizard.json holds `WIZARD_FILE_LOCK`; config.json has no lock of
// its own (each save replaces the file atomically; the later save wins).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "net/llm_translator.hpp"

namespace qvz::app_config {

struct QvzConfig {
    uint16_t default_port = 3099;
    std::string default_host = "127.0.0.1";
    std::optional<std::string> llm_api;            // clear text, in memory only
    std::optional<std::string> encrypted_api_key;  // the whole setting text, encrypted
    uint8_t max_multi_window = 1;
    bool auto_start_on_boot = false;
    bool minimize_to_tray = true;
    bool auto_open_dashboard = true;
    uint32_t config_version = 1;
    // Memory only, never in the file.
    std::optional<llm_translator::LlmApiSetting> llm_setting;
    bool credential_unusable = false;
};

std::expected<std::filesystem::path, std::string> app_config_path();
std::optional<std::filesystem::path> wizard_config_path();

QvzConfig load_app_config();
std::expected<void, std::string> save_app_config(const QvzConfig& config);
// The file text of a configuration as saved (nine keys in order, pretty,
// no final newline); `llm_api` is written as it is held.
std::string serialize_app_config(const QvzConfig& config);

// Loads, sets `llm_api` (absent also drops `encrypted_api_key`), saves.
std::expected<void, std::string> update_config_llm_api(const std::optional<std::string>& text);
// Writes the LLM keys of wizard.json for a setting text (empty: LLM off).
std::expected<void, std::string> persist_llm_config(std::string_view text);
// Stores a setting (non-empty, trimmed, already validated) or clears it
// (empty): config.json first, wizard.json only when that succeeded.
std::expected<void, std::string> persist_llm_setting(std::string_view text);

// Writes `rerank_enabled` into wizard.json, keeping every other key.
std::expected<void, std::string> store_rerank_enabled(bool enabled);
// Start-up: sets `llm_rerank::RERANK_SWITCH` from wizard.json's
// `rerank_enabled` (false unless it is a JSON boolean) and returns it.
bool init_rerank_switch_from_wizard();

// Serialises the server's read-modify-write cycles of wizard.json.
extern std::mutex WIZARD_FILE_LOCK;

}  // namespace qvz::app_config
