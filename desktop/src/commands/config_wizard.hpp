#pragma once
// The setup wizard's state file `wizard.json` in the configuration folder
// (`platform::config_dir()`), its in-memory record, the checks run once on
// it at start-up, the setters the commands use, and the LLM setting: the
// text the page sends, the record's LLM fields (key encrypted through
// `key_store`), the text handed to a server and the summary shown to the
// page.
//
// The server reads the same file and writes some of its keys, so the
// ordinary save re-reads the file and keeps every key it does not own;
// `rerank_enabled` is the server's and is never written by the desktop.
// Writes go through `atomic_file` (file 0600, folder 0700).
//
// Threading: everything that takes a `WizardConfigState` expects the caller
// to hold the state's lock (`CommandState::wizard_mu`) for the whole call.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace qvz::config_wizard {

inline constexpr uint32_t kConfigVersion = 1;
inline constexpr std::string_view kOpenAiDefaultModel = "gpt-4o-mini";
inline constexpr std::string_view kOpenAiDefaultBaseUrl = "https://api.openai.com/v1";
inline constexpr std::string_view kOllamaDefaultModel = "llama3";
inline constexpr std::string_view kOllamaDefaultHost = "http://localhost:11434";

struct WizardConfig {
    uint32_t config_version = kConfigVersion;
    bool setup_complete = false;
    std::optional<std::string> project_dir;
    bool llm_configured = false;
    std::string llm_type = "none";
    std::optional<std::string> llm_model;
    std::optional<std::string> llm_base_url;
    std::vector<std::string> configured_agents;
    uint32_t rules_version = 0;
    std::vector<std::string> rules_agents;
    std::string encrypted_api_key;
    std::map<std::string, bool> manual_agent_overrides;
    bool rerank_enabled = false;
    // Never in the file: the stored key could not be decrypted at start-up.
    bool api_key_invalid = false;

    bool operator==(const WizardConfig&) const = default;
};

struct WizardConfigState {
    WizardConfig config;
    std::filesystem::path path;
    bool config_corrupted = false;
    bool file_existed = false;
};

// Reads a record from JSON text ("missing field", "duplicate field", type
// errors as the strict reader words them).
std::expected<WizardConfig, std::string> parse_wizard_config(std::string_view text);

std::filesystem::path wizard_path();

// Reads the file and runs the start-up checks.
std::expected<WizardConfigState, std::string> load_wizard_state();
// The same for a given path (tests, and a caller that found the path itself).
WizardConfigState load_wizard_state_at(const std::filesystem::path& path);

// The ordinary merging save.
std::expected<void, std::string> save_wizard_state(const WizardConfigState& state);
// The start-up rewrite: the thirteen fields in their order, nothing else.
void rewrite_wizard_file(const WizardConfigState& state);
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Pretty text of the thirteen fields in table order (the start-up form).
std::string record_text(const WizardConfig& config);

// --- LLM setting and setters (each ends with a save) ---------------------

std::expected<void, std::string> set_llm_setting(WizardConfigState& state, std::string_view setting);
std::optional<std::string> llm_api_env_value(const WizardConfig& config);
std::expected<void, std::string> set_project_dir(WizardConfigState& state, std::string dir);
std::expected<void, std::string> set_configured_agents(WizardConfigState& state, std::vector<std::string> ids);
std::expected<void, std::string> set_manual_override(WizardConfigState& state, const std::string& id,
                                                     std::optional<bool> value);

// `configured` of the page's summary and of the wizard view.
bool llm_effectively_configured(const WizardConfig& config);
// "not_configured", "invalid" or "configured".
std::string_view api_key_status(const WizardConfig& config);
// LlmConfigStatus: {configured, llm_type, model, api_key_status}.
json::Value llm_config_status(const WizardConfig& config);
json::Value cleared_llm_config_status();

// Removes leading and trailing white space, then every C0/C1 control
// character: what the desktop keeps of a pasted API key.
std::string clean_api_key(std::string_view key);

}  // namespace qvz::config_wizard
