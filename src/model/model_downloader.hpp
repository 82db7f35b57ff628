#pragma once
// Sentence-model files on disk and their download.
//
// On disk: where model files live and whether a usable copy of a model is
// present (the models directory, the usable-folder test, the search over the
// local model folders and the model-hub cache).
//
// Download: one file over HTTP with retries, waits and progress
// (`download_file`), the settings of a download (`DownloadConfig`), the
// source (`ModelMirror`) and the URL of one model file, the texts of download
// errors, the console progress reporter, the job that fetches all files of a
// model into the models directory (`ensure_model_files`) and the quick
// reachability test of a source (`check_source`). A thin layer over libcurl.
//
// Safety of the transfers:
// - Every hop (the URL and each redirect target, at most 5 redirects) passes
//   the URL safety check and is sent to the vetted addresses only (pinned),
//   so a second name resolution cannot lead elsewhere. The hub mirror is a
//   configured, trusted endpoint (`HF_ENDPOINT`); the check's address policy
//   allows loopback, which is what lets a local mirror (and the tests' loopback
//   fixture server) serve models, and refuses the unroutable, link-local and
//   multicast ranges.
// - A file is written to "<name>.<uuid>.tmp" beside its destination and
//   renamed over it only when complete (and as long as announced by
//   Content-Length), so an interrupted download never leaves a file that
//   looks like a model file. Failed attempts remove their temporary file;
//   leftovers of a killed process are swept by the next job after an hour.
// - Model ids are checked (`sentence_model::is_valid_model_id`) before
//   they become folders or URLs; URL parts are percent-encoded.
// - Network failures are classified by the failure's kind (time-out, name
//   resolution, other), never by searching the message text.
//
// Settings read from the environment:
// - `QVZ_MODEL_MIRROR`: the source (`mirror_from_env`).
// - `HF_ENDPOINT`: base URL of the hub mirror (default
//   `model_hub::kDefaultEndpoint`).
// - `QVZ_TEST_DOWNLOAD_BACKOFF_MS`: for tests only. A positive whole number
//   of milliseconds replaces the 2 s base wait of `DownloadConfig::defaults`
//   and caps the waits at four times it, so the waits keep their 1:2:4
//   proportions (e.g. 50 gives 50 ms, 100 ms, 200 ms). Unset in production.
//
// Threading: every function may be called from any thread. `download_file`,
// `ensure_model_files` and `check_source` block their thread for the whole
// transfer (waits between attempts included). A reporter is used by one
// download at a time.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qvz::model_downloader {

// ---------------------------------------------------------------------------
// Models on disk.

// `QVZ_MODELS_DIR` when it is not blank (used unchanged, blanks included),
// else <home>/.kestrix-recall/models (home: USERPROFILE, else HOME), else
// the relative path "models".
std::filesystem::path models_dir();

// True when `dir` holds an entry `config.json` and an entry
// `model.safetensors` or `pytorch_model.bin` (existence only, links
// followed). `tokenizer.json` is not required.
bool has_model_files(const std::filesystem::path& dir);

// True when a usable copy of `model_id` lies in ./models/<dir name>, in
// <executable's folder>/models/<dir name>, in
// <home>/.kestrix-recall/models/<dir name>, or in a revision folder of the
// hub cache (<hub cache>/models--<dir name>/snapshots/*), tried in that
// order. An id that is not of the form "<org>/<name>" with safe characters
// is never looked up and gives false.
bool find_cached_model(std::string_view model_id);

// ---------------------------------------------------------------------------
// Sources and URLs.

enum class ModelMirror : uint8_t { HfMirror = 0, ModelScope = 1, Auto = 2 };

// "modelscope" -> ModelScope, "auto" -> Auto, anything else -> HfMirror;
// compared after lower-casing, without trimming.
ModelMirror mirror_from_text(std::string_view text);
// `mirror_from_text` of `QVZ_MODEL_MIRROR` (unset: the empty text).
ModelMirror mirror_from_env();

inline constexpr std::string_view kModelScopeBase = "https://www.modelscope.cn";
// `HF_ENDPOINT` trimmed and without trailing slashes, else the default
// mirror endpoint.
std::string hub_mirror_base();

// Hub mirror and Auto: <hub base>/<id>/resolve/main/<file>; ModelScope:
// <modelscope>/api/v1/models/<id>/repo?Revision=master&FilePath=<file>.
// Characters outside the URL's unreserved set are percent-encoded (ids that
// pass `is_valid_model_id` and the model file names never have any).
std::string mirror_file_url(std::string_view model_id, std::string_view file_name, ModelMirror mirror);

// ---------------------------------------------------------------------------
// One download.

struct DownloadConfig {
    std::string user_agent = "QVZ/0.11.1";
    // Wait before the first retry, doubled for each further one, never above
    // `retry_max_delay`.
    std::chrono::milliseconds retry_base_delay{2000};
    std::chrono::milliseconds retry_max_delay{8000};
    std::chrono::milliseconds connect_timeout{30000};
    // One whole attempt: resolution, connection, redirects and the body.
    std::chrono::milliseconds request_timeout{300000};
    // Retries after the first attempt (4 attempts in all).
    uint32_t max_retries = 3;
    // Not used by `download_file`, which receives a finished URL.
    ModelMirror mirror = ModelMirror::HfMirror;

    // The values above with `mirror_from_env` and the test-only backoff
    // setting (see the top of this file).
    static DownloadConfig defaults();
};

// What made a network failure; decides the user-facing text.
enum class NetworkKind : uint8_t { Timeout, NameResolution, Other };

struct DownloadError {
    enum class Kind : uint8_t {
        Network,           // no usable response (status >= 400 included) or the body broke off
        Http,              // a response other than 200
        Filesystem,        // creating the folder or the file, writing or renaming it
        RetriesExhausted,  // every attempt failed
    };
    Kind kind = Kind::Network;
    NetworkKind network = NetworkKind::Other;  // Network only
    uint16_t status = 0;                        // Http only
    uint32_t attempts = 0;                      // RetriesExhausted only
    // Network and Http: the failure text; Filesystem: the operating system's
    // error text; RetriesExhausted: the classified text of the last error.
    std::string text;
};

// The user-readable text of an error:
//   Network/Timeout: "网络超时: 镜像源响应超过配置时限，请检查代理、防火墙或切换 ModelScope 镜像。详情: <text>"
//   Network/NameResolution: "网络解析失败: 无法解析镜像源域名，请检查 DNS 或代理。详情: <text>"
//   Network/Other: "网络错误: <text>"
//   Http: "HTTP 错误 <status>: <text>"
//   Filesystem: "文件系统错误: <text>"
//   RetriesExhausted: "重试耗尽（共尝试 <n> 次），最后一次错误: <text>"
std::string classify_download_error(const DownloadError& error);

// Receives the course of a download, in this order per attempt: `on_start`
// once the response is accepted, `on_progress` after every chunk written,
// `on_finish` when the file is complete; `on_retry_failed` after every failed
// attempt, the last one included. A total of 0 means "unknown".
class DownloadProgress {
public:
    virtual ~DownloadProgress() = default;
    virtual void on_progress(uint64_t received, uint64_t total) = 0;
    virtual void on_start(uint64_t total) = 0;
    virtual void on_finish(uint64_t received) = 0;
    virtual void on_retry_failed(std::string_view error_text, uint32_t attempt) = 0;
};

// Lines on standard error; at most one progress line per MiB received plus
// the one at the end. One reporter serves a whole job: its counter is not
// reset between files or attempts.
class ConsoleDownloadProgress final : public DownloadProgress {
public:
    void on_progress(uint64_t received, uint64_t total) override;
    void on_start(uint64_t total) override;
    void on_finish(uint64_t received) override;
    void on_retry_failed(std::string_view error_text, uint32_t attempt) override;

private:
    uint64_t last_reported_ = 0;
};

// Downloads `url` into `dest` (parent folders created) in at most
// `max_retries` + 1 attempts, waiting before attempt n > 1 for
// `retry_base_delay` * 2^(n-2), capped at `retry_max_delay`, announced on
// standard error. The failure is always `RetriesExhausted`. `dest` is
// replaced only by a complete file.
std::expected<void, DownloadError> download_file(const DownloadConfig& config, std::string_view url,
                                                 const std::filesystem::path& dest, DownloadProgress& progress);

// The download job of one model: config.json, tokenizer.json, then
// model.safetensors or, failing that, pytorch_model.bin, into
// <models_dir>/<dir name>, all fetched again on every run. Reports on
// standard error only; true when a weights file was downloaded. An invalid
// id downloads nothing.
bool ensure_model_files(std::string_view model_id, ModelMirror mirror);

// Times one GET of `url` until its response head (the body is not read):
// the elapsed milliseconds when the head arrived with a status below 400,
// else the failure's description. No User-Agent; redirects followed (at
// most 5, each hop checked). `connect_timeout` bounds the connection,
// `total_timeout` the whole request.
std::expected<uint64_t, std::string> check_source(std::string_view url, std::chrono::milliseconds connect_timeout,
                                                  std::chrono::milliseconds total_timeout);

}  // namespace qvz::model_downloader
