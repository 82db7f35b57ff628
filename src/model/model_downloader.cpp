/*
 * Finds embedding models on disk and fetches missing ones over HTTP. ensure_model_files builds a
 * URL for each file and passes it to download_file, which repeats attempt with growing waits. Each
 * attempt runs transfer, whose libcurl callbacks judge the response head and stream the body
 * through a Sink into a TempFile, renamed over the destination once the byte count fits.
 * check_source uses the same transfer but stops at the head, to time a source. The callbacks and
 * transfer share one HopState per request, and its decision is read before libcurl's own result
 * code.
 */
#include "model/model_downloader.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "net/http_client.hpp"
#include "model/sentence_model.hpp"
#include "model/model_hub.hpp"
#include "base/env.hpp"
#include "platform/paths.hpp"
#include "platform/random.hpp"
#include "base/text.hpp"
#include "base/url_safety.hpp"

namespace qvz::model_downloader {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// ---------------------------------------------------------------------------
// Models on disk.

fs::path models_dir() {
    // A blank value counts as unset. A value with text in it is used as written, since the trim
    // serves the test alone.
    if (const auto value = env::get("QVZ_MODELS_DIR"); value && !text::trim(*value).empty()) {
        return fs::path(*value);
    }
    if (const auto home = platform::home_dir_from_env()) return *home / ".kestrix-recall" / "models";
    return fs::path("models");
}

// A folder counts as a model when it has config.json and at least one of the two weight files;
// tokenizer.json is not looked at. File system errors count as absence, because the error_code
// overloads do not throw.
bool has_model_files(const fs::path& dir) {
    std::error_code ec;
    auto present = [&](const char* name) {
        std::error_code e;
        return fs::exists(dir / name, e);
    };
    if (!fs::is_directory(dir, ec)) return false;
    return present("config.json") && (present("model.safetensors") || present("pytorch_model.bin"));
}

// Looks in the working directory, beside the executable, in the home folder and last in the hub
// cache, and stops at the first hit. An invalid id is refused before it can become part of a path.
// Nothing is downloaded here.
bool find_cached_model(std::string_view model_id) {
    if (!sentence_model::is_valid_model_id(model_id)) return false;
    const std::string dir_name = sentence_model::model_dir_name(model_id);
    std::error_code ec;
    if (const fs::path cwd = fs::current_path(ec); !ec) {
        if (has_model_files(cwd / "models" / dir_name)) return true;
    }
    if (const auto exe = platform::current_exe(); exe && exe->has_parent_path()) {
        if (has_model_files(exe->parent_path() / "models" / dir_name)) return true;
    }
    if (const auto home = platform::home_dir_from_env()) {
        if (has_model_files(*home / ".kestrix-recall" / "models" / dir_name)) return true;
    }
    // The hub cache keeps one subfolder per snapshot, and one complete snapshot is enough. The
    // directory order is unspecified, so the result says that a copy exists, not which one.
    const fs::path snapshots =
        platform::hub_cache_dir() / ("models--" + dir_name) / "snapshots";
    if (!fs::exists(snapshots, ec)) return false;
    fs::directory_iterator it(snapshots, ec);
    if (ec) return false;
    // increment(ec) reports a failure through ec instead of throwing. The check comes first in the
    // body, before the entry is read.
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return false;
        if (has_model_files(it->path())) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Sources and URLs.

namespace {

void err_write(std::string_view s) {
    // One write per line, so that lines stay whole among other threads'.
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
}

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Percent-encodes everything but unreserved characters (and '/' when
// `keep_slash`).
std::string encode_part(std::string_view s, bool keep_slash) {
    std::string out;
    // Reading the bytes as unsigned char keeps those of 0x80 and above positive, so each becomes
    // exactly two hex digits. A space becomes %20, and '/' becomes %2F unless keep_slash is set.
    for (unsigned char c : s) {
        if (is_unreserved(c) || (keep_slash && c == '/')) {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

}  // namespace

// The comparison ignores case. Everything unrecognised, the empty text of an unset variable
// included, means HfMirror.
ModelMirror mirror_from_text(std::string_view t) {
    const std::string lower = text::to_lower(t);
    if (lower == "modelscope") return ModelMirror::ModelScope;
    if (lower == "auto") return ModelMirror::Auto;
    return ModelMirror::HfMirror;
}

ModelMirror mirror_from_env() { return mirror_from_text(env::get("QVZ_MODEL_MIRROR").value_or("")); }

std::string hub_mirror_base() {
    std::string base;
    // Trailing slashes are cut below because mirror_file_url adds its own separator. A value of
    // nothing but slashes ends up empty and falls back to the default endpoint.
    if (const auto e = env::get("HF_ENDPOINT")) base = std::string(text::trim(*e));
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.empty()) base = std::string(model_hub::kDefaultEndpoint);
    return base;
}

// Only ModelScope has a URL form of its own; Auto gets the same hub URL as HfMirror. The file name
// is a query value for ModelScope, so its slashes are encoded, but part of the path for the hub,
// where they must stay.
std::string mirror_file_url(std::string_view model_id, std::string_view file_name, ModelMirror mirror) {
    const std::string id = encode_part(model_id, true);
    if (mirror == ModelMirror::ModelScope)
        return fmt::format("{}/api/v1/models/{}/repo?Revision=master&FilePath={}", kModelScopeBase, id,
                           encode_part(file_name, false));
    return fmt::format("{}/{}/resolve/main/{}", hub_mirror_base(), id, encode_part(file_name, true));
}

// ---------------------------------------------------------------------------
// Errors and progress.

DownloadConfig DownloadConfig::defaults() {
    DownloadConfig c;
    c.mirror = mirror_from_env();
    if (const auto v = env::get("QVZ_TEST_DOWNLOAD_BACKOFF_MS")) {
        // Accepts 1 to 60000 ms and ignores other values, which leaves the default delays. With 10
        // the base is 10 ms and the cap 40 ms, so the waits run 10, 20, 40, 40.
        if (const auto ms = env::parse_u64(text::trim(*v)); ms && *ms > 0 && *ms <= 60'000) {
            c.retry_base_delay = milliseconds(*ms);
            c.retry_max_delay = milliseconds(*ms * 4);
        }
    }
    return c;
}

// Turns an error into the text shown to users. For RetriesExhausted, e.text is itself a text made
// here for the last attempt, so the two messages nest.
std::string classify_download_error(const DownloadError& e) {
    switch (e.kind) {
        case DownloadError::Kind::Network:
            switch (e.network) {
                case NetworkKind::Timeout:
                    return fmt::format(
                        "网络超时: 镜像源响应超过配置时限，请检查代理、防火墙或切换 ModelScope 镜像。详情: {}", e.text);
                case NetworkKind::NameResolution:
                    return fmt::format("网络解析失败: 无法解析镜像源域名，请检查 DNS 或代理。详情: {}", e.text);
                case NetworkKind::Other:
                    // Leaves the inner switch only; the general network text after it then
                    // applies.
                    break;
            }
            return fmt::format("网络错误: {}", e.text);
        case DownloadError::Kind::Http:
            return fmt::format("HTTP 错误 {}: {}", e.status, e.text);
        case DownloadError::Kind::Filesystem:
            return fmt::format("文件系统错误: {}", e.text);
        case DownloadError::Kind::RetriesExhausted:
            return fmt::format("重试耗尽（共尝试 {} 次），最后一次错误: {}", e.attempts, e.text);
    }
    return e.text;
}

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
std::string mb(uint64_t bytes) { return text::fixed(static_cast<double>(bytes) / kMiB, 2); }

}  // namespace

void ConsoleDownloadProgress::on_progress(uint64_t received, uint64_t total) {
    // Holds back lines until another 1 MiB has arrived, so small network chunks do not flood the
    // console. After a line at 3 MiB the next comes at 4 MiB or later, except that reaching a
    // known total is reported at once.
    if (received < last_reported_ + (1u << 20) && received != total) return;
    last_reported_ = received;
    if (total != 0) {
        const double pct = static_cast<double>(received) / static_cast<double>(total) * 100.0;
        err_write(fmt::format("[QVZ·下载] 进度: {}% ({}MB / {}MB)\n", text::fixed(pct, 1), mb(received), mb(total)));
    } else {
        err_write(fmt::format("[QVZ·下载] 已下载: {}MB (总大小未知)\n", mb(received)));
    }
}

void ConsoleDownloadProgress::on_start(uint64_t total) {
    if (total == 0) {
        err_write("[QVZ·下载] 开始下载（总大小未知）\n");
    } else {
        err_write(fmt::format("[QVZ·下载] 开始下载（总大小: {}MB）\n", mb(total)));
    }
}

void ConsoleDownloadProgress::on_finish(uint64_t received) {
    err_write(fmt::format("[QVZ·下载] 完成: {}MB\n", mb(received)));
}

void ConsoleDownloadProgress::on_retry_failed(std::string_view error_text, uint32_t attempt) {
    err_write(fmt::format("[QVZ·下载] 第 {} 次尝试失败: {}\n", attempt, error_text));
}

// ---------------------------------------------------------------------------
// The transfer: one GET through libcurl, redirects followed by hand so that
// every hop is checked and pinned.

namespace {

// Five redirects are followed and a sixth fails: transfer counts hops from 0 and gives up when the
// response of hop 5 redirects again.
constexpr int kMaxRedirects = 5;

// libcurl's global setup has to come before the first handle. call_once lets several threads start
// transfers together and makes the later ones wait until the setup is done.
void curl_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

DownloadError network_error(NetworkKind kind, std::string text) {
    DownloadError e;
    e.kind = DownloadError::Kind::Network;
    e.network = kind;
    e.text = std::move(text);
    return e;
}

DownloadError fs_error(const std::error_code& ec) {
    DownloadError e;
    e.kind = DownloadError::Kind::Filesystem;
    e.text = ec.message();
    return e;
}

NetworkKind kind_of(CURLcode rc) {
    switch (rc) {
        case CURLE_OPERATION_TIMEDOUT:
            return NetworkKind::Timeout;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return NetworkKind::NameResolution;
        default:
            return NetworkKind::Other;
    }
}

// Maps failures of the address check to the same kinds as libcurl's, so a DNS timeout gives users
// the same advice whether it struck before or during the request.
NetworkKind kind_of(url_safety::UrlSafetyErrorKind k) {
    switch (k) {
        case url_safety::UrlSafetyErrorKind::DnsTimeout:
            return NetworkKind::Timeout;
        case url_safety::UrlSafetyErrorKind::DnsFailure:
        case url_safety::UrlSafetyErrorKind::DnsNoResult:
            return NetworkKind::NameResolution;
        default:
            return NetworkKind::Other;
    }
}

struct Head {
    long status = 0;
    std::string reason;
    // Empty when the header is missing or not a number. attempt then treats the total as unknown
    // and skips its length check.
    std::optional<uint64_t> content_length;
};

// What the caller does with an accepted head and with the body. An error
// from either ends the transfer with that error.
struct Sink {
    std::function<std::optional<DownloadError>(const Head&)> on_head;
    std::function<std::optional<DownloadError>(std::string_view)> on_data;
    // Ends the transfer once a head is accepted. transfer reports this as success, although the
    // callback has to abort libcurl to get there.
    bool head_only = false;
};

// Zero means that transfer sets no such limit on the handle. An empty user_agent is likewise left
// out.
struct Limits {
    milliseconds connect_timeout{0};
    milliseconds total_timeout{0};
    std::string user_agent;
};

// What the final head of one request led to. None means that no complete final head arrived,
// Accept lets the body through, and the other three abort libcurl on purpose, so transfer must
// look here before it trusts the result code.
enum class Decision { None, Accept, Redirect, Fail, Stop };

// State of a single request, shared by on_header and on_body through their user pointer. Each hop
// gets a new one, so nothing from a redirect's head leaks into the next response.
struct HopState {
    Sink* sink = nullptr;
    Head head;
    std::string location;
    bool in_head = false;  // a status line was seen, its blank line not yet
    Decision decision = Decision::None;
    std::optional<DownloadError> error;  // set by the sink
};

std::string trim_crlf(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return std::string(s);
}

bool header_is(std::string_view line, std::string_view name) {
    // The colon must follow the name directly, so a longer header with the same beginning does not
    // match. The name has to be passed in lower case, as only the line is lowered.
    if (line.size() <= name.size() || line[name.size()] != ':') return false;
    return text::ascii_lower(line.substr(0, name.size())) == name;
}

// libcurl calls this for each header line, the status line and the closing blank line included.
// Returning anything but len makes it abort the transfer, which is how a head is refused or a body
// skipped.
size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* st = static_cast<HopState*>(user);
    const size_t len = size * n;
    const std::string line = trim_crlf(std::string_view(data, len));
    if (line.starts_with("HTTP/")) {
        // A new response (a 1xx interim answer comes before the real one).
        st->head = Head{};
        st->location.clear();
        st->in_head = true;
        const size_t sp = line.find(' ');
        if (sp != std::string::npos) {
            const std::string rest = line.substr(sp + 1);
            // From "HTTP/1.1 404 Not Found" the rest is "404 Not Found": strtol stops at the space
            // and gives 404, and the text after the space becomes the reason. An HTTP/2 status
            // line has no reason, so that stays empty.
            st->head.status = std::strtol(rest.c_str(), nullptr, 10);
            if (const size_t sp2 = rest.find(' '); sp2 != std::string::npos)
                st->head.reason = std::string(text::trim(rest.substr(sp2 + 1)));
        }
        return len;
    }
    // libcurl also delivers trailers, sent after a chunked body, through this callback. They must
    // not change a head that has already been judged.
    if (!st->in_head) return len;
    if (!line.empty()) {
        if (header_is(line, "content-length")) {
            // 15 is the length of "content-length" plus its colon; the 9 used for "location" is
            // counted the same way.
            st->head.content_length = env::parse_u64(text::trim(line.substr(15)));
        } else if (header_is(line, "location")) {
            st->location = std::string(text::trim(line.substr(9)));
        }
        return len;
    }
    // End of a head.
    st->in_head = false;
    const long s = st->head.status;
    // An interim answer leaves the decision at None and lets libcurl read on; the next status line
    // starts a new head.
    if (s >= 100 && s < 200) return len;
    // A 3xx without a Location has nowhere to go and falls through to Accept, where the sink's
    // on_head can still refuse the status.
    if (s >= 300 && s < 400 && !st->location.empty()) {
        st->decision = Decision::Redirect;
        return 0;  // the body of a redirect is of no use
    }
    if (s >= 400) {
        st->decision = Decision::Fail;
        return 0;
    }
    st->decision = Decision::Accept;
    if (st->sink->on_head) {
        // The sink judges the head before the first body byte arrives, so it can prepare its
        // output here or refuse the response. Its error is kept in the state because libcurl would
        // report just a write error.
        if (auto e = st->sink->on_head(st->head)) {
            st->error = std::move(e);
            return 0;
        }
    }
    if (st->sink->head_only) {
        st->decision = Decision::Stop;
        return 0;
    }
    return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* st = static_cast<HopState*>(user);
    const size_t len = size * n;
    // Body bytes are passed on for an accepted head only; returning 0 ends the transfer otherwise.
    if (st->decision != Decision::Accept) return 0;
    if (st->sink->on_data) {
        if (auto e = st->sink->on_data(std::string_view(data, len))) {
            st->error = std::move(e);
            return 0;
        }
    }
    return len;
}

// The absolute form of `location` relative to `base`.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<std::string> out;
    // Setting a second URL on the same handle resolves it against the first: a base path of /a/b
    // with the location "c" gives /a/c, while an absolute location replaces the base.
    // CURLU_URLENCODE tolerates locations with raw spaces. The order of the two calls matters.
    if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_URLENCODE) == CURLUE_OK) {
        char* full = nullptr;
        if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK && full) {
            out = full;
            // The string belongs to libcurl and has been copied into out, so it must be released
            // with curl_free.
            curl_free(full);
        }
    }
    curl_url_cleanup(u);
    return out;
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct TransferFailure {
    DownloadError error;  // a Network error, or the sink's own error
    // attempt chooses between its "read failed" and "request failed" wording by this flag.
    bool after_head = false;  // the head was accepted: the body broke off
};

std::unexpected<TransferFailure> fail_net(NetworkKind kind, std::string text) {
    return std::unexpected(TransferFailure{network_error(kind, std::move(text)), false});
}

// One GET with its redirects. Success: the accepted head (the body went to
// the sink).
std::expected<Head, TransferFailure> transfer(std::string_view start_url, const Limits& limits, Sink& sink) {
    curl_init_once();
    const auto started = std::chrono::steady_clock::now();
    std::string url(text::trim(start_url));
    for (int hop = 0;; ++hop) {
        // Runs for the start URL and again for each redirect target, because a redirect can point
        // to a different host than the one checked before.
        auto vetted = url_safety::check_url_safety(url);
        if (!vetted) return fail_net(kind_of(vetted.error().kind), vetted.error().message());
        // The limit covers the whole attempt: the checks' name resolution
        // and every earlier hop included.
        auto remaining = limits.total_timeout;
        if (limits.total_timeout.count() > 0) {
            // Measured from the start of the whole transfer. With a limit of 30 s and 4 s spent on
            // earlier hops and this check, libcurl gets 26 s.
            remaining -= std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
            // A spent budget must end here: the timeout is set only when it is above zero, so a
            // remainder of 0 would otherwise run without a limit.
            if (remaining.count() <= 0)
                return fail_net(NetworkKind::Timeout, fmt::format("{}: operation timed out", url));
        }
        auto parsed = url_safety::parse_url(url);
        if (!parsed) return fail_net(NetworkKind::Other, parsed.error());
        const std::string request_url = parsed->request_url();

        std::unique_ptr<CURL, EasyDeleter> c(curl_easy_init());
        if (!c) return fail_net(NetworkKind::Other, "failed to create HTTP client");
        std::unique_ptr<curl_slist, SlistDeleter> resolve;
        // The entry fills libcurl's name lookup for this handle in advance, so the request uses
        // the result of the check instead of a new lookup. libcurl does not copy the list, so it
        // has to live until curl_easy_perform returns.
        if (auto entry = url_safety::pinned_resolve_entry(*parsed, *vetted))
            resolve.reset(curl_slist_append(nullptr, entry->c_str()));
        HopState st;
        st.sink = &sink;
        char errbuf[CURL_ERROR_SIZE] = {0};
        CURL* h = c.get();
        curl_easy_setopt(h, CURLOPT_URL, request_url.c_str());
        // Keeps libcurl from using signals for its timeouts, which would not go well with several
        // threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 65536L);
        if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
        // A proxy's CONNECT answer is not the server's head.
        curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &st);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
        if (!limits.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, limits.user_agent.c_str());
        if (limits.connect_timeout.count() > 0)
            curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
        if (remaining.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));

        const CURLcode rc = curl_easy_perform(h);
        // The sink's error comes first: it made a callback return 0, and libcurl's write error
        // would hide the real cause, such as a full disk.
        if (st.error) return std::unexpected(TransferFailure{std::move(*st.error), false});
        switch (st.decision) {
            case Decision::Redirect: {
                if (hop >= kMaxRedirects)
                    return fail_net(
                        NetworkKind::Other, fmt::format("{}: too many redirects", url));
                auto next = resolve_location(request_url, st.location);
                if (!next)
                    return fail_net(
                        NetworkKind::Other, fmt::format("{}: invalid redirect location", url));
                url = std::move(*next);
                // Continues the for loop, not the switch. The handle, the resolve list and the
                // state of this hop are released, and the new URL goes through all the checks.
                continue;
            }
            // A status of 400 or above is reported as a Network error of kind Other. Kind::Http
            // comes from on_head in attempt, for accepted heads other than 200, such as 204.
            case Decision::Fail:
                return fail_net(
                    NetworkKind::Other, fmt::format("{}: status code {}", url, st.head.status));
            case Decision::Stop:
                return st.head;
            case Decision::Accept:
                // If libcurl failed after the head was accepted, the body broke off; the code
                // after the switch reports this with after_head set.
                if (rc == CURLE_OK) return st.head;
                break;
            case Decision::None:
                break;
        }
        std::string detail = errbuf[0] ? fmt::format("{}: {}", curl_easy_strerror(rc), errbuf)
                                       : std::string(curl_easy_strerror(rc));
        // libcurl can succeed without a complete final head having been seen, and its text for
        // success would make no sense as an error.
        if (rc == CURLE_OK) detail = "no response";
        return std::unexpected(TransferFailure{network_error(kind_of(rc), fmt::format("{}: {}", url, detail)),
                                               st.decision == Decision::Accept});
    }
}

// A temporary file beside the destination, removed unless committed.
class TempFile {
public:
    // No file is created until open, so an attempt that fails before its head is accepted leaves
    // nothing on disk.
    explicit TempFile(fs::path dest) : dest_(std::move(dest)) {}
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty() && !committed_) {
            std::error_code ec;
            fs::remove(path_, ec);
        }
    }
    // A copy would hold the same descriptor and path, and both destructors would close and remove
    // them.
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    std::error_code open() {
        if (fd_ >= 0) {
            // A second head in one attempt cannot happen; start afresh anyway.
            if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0)
                return std::error_code(errno, std::generic_category());
            return {};
        }
        // The file sits in the destination's folder so that the rename stays within one file
        // system. The random part keeps parallel downloads of the same file apart, and O_EXCL
        // refuses a name that already exists.
        path_ = dest_.parent_path() / (dest_.filename().string() + "." + platform::uuid_v4() + ".tmp");
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd_ < 0) return std::error_code(errno, std::generic_category());
        return {};
    }
    // write may take fewer bytes than offered, so the loop goes on with the rest. A call
    // interrupted by a signal is repeated, not treated as a failure.
    std::error_code write(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::error_code(errno, std::generic_category());
            }
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return {};
    }
    bool is_open() const { return fd_ >= 0; }
    // Flushes, closes and renames over the destination.
    std::error_code commit() {
        // The data is forced to disk before the rename; otherwise a crash could leave the final
        // name on a file with missing content.
        if (::fsync(fd_) != 0) return std::error_code(errno, std::generic_category());
        const int fd = fd_;
        // Cleared before close, so the destructor does not close the same number again, not even
        // when close fails.
        fd_ = -1;
        if (::close(fd) != 0) return std::error_code(errno, std::generic_category());
        std::error_code ec;
        fs::rename(path_, dest_, ec);
        // Set only after a successful rename. If an earlier step fails, the destructor still
        // removes the temporary file and the old destination stays as it was.
        if (!ec) committed_ = true;
        return ec;
    }

private:
    fs::path dest_;
    fs::path path_;
    int fd_ = -1;
    bool committed_ = false;
};

// HTTP/2 responses carry no reason phrase, so the text after the first space of the standard
// status text stands in for it.
std::string reason_of(const Head& h) {
    if (!h.reason.empty()) return h.reason;
    const std::string full = http_client::status_text(h.status);
    const size_t sp = full.find(' ');
    return sp == std::string::npos ? std::string() : full.substr(sp + 1);
}

// One complete try, always from the first byte, with no resuming. The destination changes only in
// the final commit, so a failed try leaves an existing file untouched.
std::expected<void, DownloadError> attempt(const DownloadConfig& config, std::string_view url, const fs::path& dest,
                                           DownloadProgress& progress) {
    if (dest.has_parent_path()) {
        std::error_code ec;
        if (!platform::create_private_dirs(dest.parent_path(), ec)) return std::unexpected(fs_error(ec));
    }
    TempFile tmp(dest);
    uint64_t total = 0;
    uint64_t received = 0;
    Sink sink;
    sink.on_head = [&](const Head& h) -> std::optional<DownloadError> {
        // Runs before the file is opened. Even other successful statuses are refused, since a 206,
        // for example, would bring only a part of the file.
        if (h.status != 200) {
            DownloadError e;
            e.kind = DownloadError::Kind::Http;
            e.status = static_cast<uint16_t>(h.status);
            e.text = fmt::format("下载失败: {} (URL: {})", reason_of(h), url);
            return e;
        }
        total = h.content_length.value_or(0);
        progress.on_start(total);
        // Goes together with tmp.open, which empties a file that is already open; count and
        // content must start from zero together.
        received = 0;
        if (auto ec = tmp.open()) return fs_error(ec);
        return std::nullopt;
    };
    sink.on_data = [&](std::string_view bytes) -> std::optional<DownloadError> {
        if (auto ec = tmp.write(bytes)) return fs_error(ec);
        received += bytes.size();
        progress.on_progress(received, total);
        return std::nullopt;
    };
    Limits limits{config.connect_timeout, config.request_timeout, config.user_agent};
    auto head = transfer(url, limits, sink);
    if (!head) {
        DownloadError e = std::move(head.error().error);
        // Only network errors need the prefix, which says whether the request or the reading
        // failed. The Http text made in on_head is already complete.
        if (e.kind == DownloadError::Kind::Network)
            e.text = (head.error().after_head ? "读取失败: " : "请求失败: ") + e.text;
        return std::unexpected(std::move(e));
    }
    if (!tmp.is_open()) {
        // An accepted head always opens the file; nothing else reaches here.
        return std::unexpected(network_error(NetworkKind::Other, "请求失败: no response body"));
    }
    // Compares the bytes written with the announced length before the commit, so a body of the
    // wrong length does not reach the destination. Without a usable header there is nothing to
    // compare.
    if (head->content_length && received != *head->content_length)
        return std::unexpected(network_error(
            NetworkKind::Other,
            fmt::format("读取失败: 收到 {} 字节，与 Content-Length {} 不符", received, *head->content_length)));
    if (auto ec = tmp.commit()) return std::unexpected(fs_error(ec));
    progress.on_finish(received);
    return {};
}

// "2s", "500ms", "1.5s": the compact form of a wait.
std::string compact_duration(milliseconds d) {
    const auto ms = d.count();
    if (ms < 1000) return fmt::format("{}ms", ms);
    if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
    return fmt::format("{}s", text::display_f64(static_cast<double>(ms) / 1000.0));
}

// Doubles the base delay for each further attempt, up to the cap. attempt_no must be at least 2,
// because the first attempt has no wait and the subtraction would wrap. With a base of 2000 ms and
// a cap of 10000 ms, attempts 2 to 5 wait 2000, 4000, 8000 and 10000 ms.
milliseconds wait_before(const DownloadConfig& c, uint32_t attempt_no) {
    const uint32_t shift = attempt_no - 2;
    // Shifting a 64-bit value by 64 or more is undefined, so large shifts get a fixed large
    // factor.
    const uint64_t factor = shift >= 32 ? std::numeric_limits<uint32_t>::max() : (uint64_t{1} << shift);
    const uint64_t base = static_cast<uint64_t>(std::max<int64_t>(c.retry_base_delay.count(), 0));
    const uint64_t cap = static_cast<uint64_t>(std::max<int64_t>(c.retry_max_delay.count(), 0));
    // Dividing the cap tests whether base * factor would exceed it without risking an overflow.
    // For attempt 5 in the example above, 10000 / 8 is 1250, less than 2000, so the cap is
    // returned and nothing is multiplied.
    const uint64_t wait = (factor != 0 && base > cap / factor) ? cap : std::min(base * factor, cap);
    return milliseconds(static_cast<int64_t>(wait));
}

}  // namespace

std::expected<void, DownloadError> download_file(const DownloadConfig& config, std::string_view url,
                                                 const fs::path& dest, DownloadProgress& progress) {
    // Adding 1 to the largest uint32_t would wrap to 0 and allow no attempt at all.
    const uint32_t attempts = config.max_retries == std::numeric_limits<uint32_t>::max()
                                  ? config.max_retries
                                  : config.max_retries + 1;
    std::optional<std::string> last;
    for (uint32_t n = 1; n <= attempts; ++n) {
        if (n > 1) {
            const milliseconds wait = wait_before(config, n);
            err_write(fmt::format("[QVZ·下载] 第 {} 次重试将在 {} 后开始\n", n - 1, compact_duration(wait)));
            std::this_thread::sleep_for(wait);
        }
        // All kinds of failure are retried alike, a 404 or a file system error included. Each one
        // is reported as it happens, and only the last text goes into the final error.
        auto r = attempt(config, url, dest, progress);
        if (r) return {};
        std::string text = classify_download_error(r.error());
        progress.on_retry_failed(text, n);
        last = std::move(text);
    }
    DownloadError e;
    e.kind = DownloadError::Kind::RetriesExhausted;
    e.attempts = attempts;
    e.text = last.value_or("未知错误");
    return std::unexpected(std::move(e));
}

// Downloads config.json, tokenizer.json and one weight file, and returns true only when all three
// arrived. Files already present are fetched again, as nothing here checks for them. Files
// finished before a failure stay in the folder.
bool ensure_model_files(std::string_view model_id, ModelMirror mirror) {
    // The id becomes part of a folder name and of the URLs, so it is checked before either is
    // built.
    if (!sentence_model::is_valid_model_id(model_id)) {
        err_write(fmt::format("[QVZ·嵌入] 无效的模型 ID: {}\n", model_id));
        return false;
    }
    const DownloadConfig config = DownloadConfig::defaults();
    ConsoleDownloadProgress progress;
    const fs::path target = models_dir() / sentence_model::model_dir_name(model_id);
    std::error_code ec;
    if (!platform::create_private_dirs(target, ec)) {
        err_write(fmt::format("[QVZ·嵌入] 创建模型目录失败 {}: {}\n", target.string(), ec.message()));
        return false;
    }
    // Leftovers of a download that was killed an hour or more ago.
    atomic_file::sweep_stale_tmp_files(target);

    auto fetch = [&](std::string_view file) {
        return download_file(config, mirror_file_url(model_id, file, mirror), target / file, progress);
    };
    for (const char* file : {"config.json", "tokenizer.json"}) {
        err_write(fmt::format("[QVZ·嵌入] 下载 {}: {}\n", file, mirror_file_url(model_id, file, mirror)));
        if (auto r = fetch(file); !r) {
            err_write(fmt::format("[QVZ·嵌入] 下载 {} 失败: {}\n", file, classify_download_error(r.error())));
            return false;
        }
    }
    err_write(fmt::format("[QVZ·嵌入] 下载 model.safetensors: {}\n",
                          mirror_file_url(model_id, "model.safetensors", mirror)));
    bool weights = false;
    // model.safetensors is preferred. pytorch_model.bin is tried only after the first has used up
    // all its retries, and it then gets a full set of its own.
    if (auto r = fetch("model.safetensors"); r) {
        weights = true;
    } else {
        err_write(fmt::format("[QVZ·嵌入] model.safetensors 下载失败: {}，尝试 pytorch_model.bin\n",
                              classify_download_error(r.error())));
        err_write(fmt::format("[QVZ·嵌入] 下载 pytorch_model.bin: {}\n",
                              mirror_file_url(model_id, "pytorch_model.bin", mirror)));
        if (auto alt = fetch("pytorch_model.bin"); alt) {
            weights = true;
        } else {
            err_write(fmt::format("[QVZ·嵌入] pytorch_model.bin 下载也失败: {}\n", classify_download_error(alt.error())));
        }
    }
    err_write(weights ? fmt::format("[QVZ·嵌入] 模型 {} 下载完成\n", model_id)
                      : fmt::format("[QVZ·嵌入] 模型 {} 权重文件下载失败\n", model_id));
    return weights;
}

// Returns the milliseconds until an accepted head, with address checks and redirects included, or
// the error text. It sends a normal GET and drops the connection at the head. No on_head is set,
// so a final status below 400 counts as reachable.
std::expected<uint64_t, std::string> check_source(std::string_view url, milliseconds connect_timeout,
                                                  milliseconds total_timeout) {
    const auto started = std::chrono::steady_clock::now();
    Sink sink;
    sink.head_only = true;
    Limits limits{connect_timeout, total_timeout, {}};
    auto head = transfer(url, limits, sink);
    if (!head) return std::unexpected(head.error().error.text);
    const auto elapsed = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
    return static_cast<uint64_t>(elapsed.count());
}

}  // namespace qvz::model_downloader
