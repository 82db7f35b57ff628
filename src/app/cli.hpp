#pragma once
// The command line of quillstack-server: the options of one run
// (`RunOptions`), the one declarative option table and its exact-match walk,
// the help text, the no-argument refusal, the configured defaults, the
// choice of the LLM setting text among its sources and the loopback check of
// the HTTP host.
//
// The walk is strict on purpose: options are compared byte for byte (no
// abbreviations, no name=value), a value-taking option takes the next
// argument whatever it looks like, and the texts of every warning and error
// are fixed because the desktop and users' scripts read them.
//
// Threading: the walk may set `QVZ_DEV_MODE` (for `--dev`); it must run
// during start-up, before any other thread exists. Everything else is pure
// or reads files and the environment only.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvz::cli {

inline constexpr uint16_t kDefaultPort = 3099;
inline constexpr const char* kDefaultHost = "127.0.0.1";
inline constexpr uint16_t kDevPort = 3111;

struct RunOptions {
    std::string src_dir;
    std::string host = kDefaultHost;
    uint16_t port = kDefaultPort;
    bool port_given = false;
    bool stdio = false;
    bool global = false;
    std::optional<std::string> db_path;
    std::optional<std::string> data_dir;
    bool dev_mode = false;
    std::optional<std::string> llm_api;
    std::optional<std::string> install_ide;
    bool list_ides = false;
    bool benchmark = false;
    bool benchmark_json = false;
    std::optional<std::string> proxy;
    std::string mode = "fast";
    bool dashboard = false;
    bool daemon = false;
    bool tray = false;
    uint32_t multi_window = 1;
    std::optional<std::string> export_path;
    std::optional<std::string> import_path;
    bool disable_synthesis = false;
    bool disable_dao_regulator = false;
    bool disable_memory = false;
    std::optional<std::string> exploration_log;
};

// Where the walk stopped.
enum class Stop {
    End,      // all arguments read
    Version,  // `--version` / `-V`
    Help,     // `--help` / `-h`
    Model,    // the word `model`: the subcommand takes `model_args`
    Token,    // the word `token`: the subcommand takes `model_args` too
};

struct Walk {
    RunOptions options;
    Stop stop = Stop::End;
    std::vector<std::string> model_args;  // operation first, then its arguments (`model`, `token`)
};

// Sink of the warning lines of the walk (complete lines, line break
// included). Defaults to standard error.
using LineSink = std::function<void(std::string_view)>;
void write_stderr(std::string_view line);

// Walks `args` (the arguments after the program path). An unknown argument
// or a missing required value is an error whose text is the user's message
// (exit code 1).
std::expected<Walk, std::string> walk_args(std::span<const std::string> args, const LineSink& warn = write_stderr);

// The three lines of the refusal of a start without arguments.
std::string no_argument_refusal();
// True when the run must be refused: no argument at all and neither the
// dashboard nor the daemon flag.
bool refuse_no_arguments(size_t arg_count, const RunOptions& o);

std::string help_text();
std::string banner_lines();

// The parts of the global configuration the command line uses.
struct AppConfigView {
    uint16_t default_port = kDefaultPort;
    std::string default_host = kDefaultHost;
    std::optional<std::string> llm_api;  // already decrypted
};

// Decrypts `encrypted_api_key` of wizard.json; the error text is shown.
using DecryptKey = std::function<std::expected<std::string, std::string>(std::string_view)>;

// Configured defaults (outside daemon mode), the LLM setting text from its
// sources, and the loopback check of the host. `wizard_path` is where
// wizard.json lies (none when the configuration folder is unknown). Lines go
// to `info` (standard error). Errors end the run.
std::expected<void, std::string> apply_config_sources(RunOptions& o, const AppConfigView& cfg,
                                                      const std::optional<std::string>& wizard_path,
                                                      const DecryptKey& decrypt, const LineSink& info = write_stderr);

// "localhost" or a loopback IP address, else one of the two error texts.
std::expected<void, std::string> check_loopback_host(std::string_view host);

// The LLM setting text composed from a parsed wizard.json, or none; `info`
// receives the diagnostic lines.
std::optional<std::string> llm_setting_from_wizard(std::string_view wizard_text, const DecryptKey& decrypt,
                                                   const LineSink& info);

// The one-line warning shown when `--llm-api` carries a key: the process
// list shows it to every local user.
std::optional<std::string> llm_api_key_warning(std::span<const std::string> args);

// The command line for logs, with the value after `--llm-api` hidden and the
// password of the `--proxy` URL hidden (`redacted_proxy`).
std::string redacted_command_line(std::span<const std::string> argv_with_program);
// The same for the exploration log, whose `--proxy` value also loses its
// user name.
std::string exploration_command_line(std::span<const std::string> argv_with_program);

// A proxy URL for start-up lines and logs: the password of its user part is
// replaced by "[已隐藏]" ("http://u:p@h:1" gives "http://u:[已隐藏]@h:1");
// a URL without a password is returned unchanged.
std::string redacted_proxy(std::string_view url);

// Parses an unsigned decimal number the way the options do: a leading '+'
// is allowed, a lone sign, other characters, an empty text or a value above
// `max` are refused with the reason text.
std::expected<uint64_t, std::string> parse_unsigned(std::string_view text, uint64_t max);

}  // namespace qvz::cli
