/*
 * Fetches single files of a model repository into the local hub cache and tests quickly whether
 * the network can be reached. Control runs from a factory to a client for one endpoint, then to a
 * repository object for one model id, whose get either finds the file on disk or downloads it. The
 * factory and the probe are process-wide and replaceable, and one mutex guards both. A factory has
 * to be installed before make_client can succeed, whereas run_probe falls back to the built-in TCP
 * probe.
 */
#include "model/model_hub.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "model/sentence_model.hpp"
#include "model/model_downloader.hpp"
#include "platform/paths.hpp"
#include "base/text.hpp"

namespace qvz::model_hub {

namespace {

std::mutex g_mutex;
ClientFactory g_factory;
Probe g_probe;

// A well-known anycast address answering on 443; the endpoint itself is not
// used, so a slow DNS cannot stretch the probe.
constexpr const char* kProbeAddress = "1.1.1.1";

namespace fs = std::filesystem;

// The revision folder of what this client fetches (see the header).
constexpr std::string_view kRevision = "main";

class DownloadRepo final : public HubRepo {
public:
    // root_ is built from id_, not from the moved-from parameter, so id_ must stay declared before
    // root_: members are initialised in declaration order.
    DownloadRepo(std::string endpoint, std::string id)
        : endpoint_(std::move(endpoint)),
          id_(std::move(id)),
          root_(platform::hub_cache_dir() / ("models--" + sentence_model::model_dir_name(id_))) {}

    ModelResult<fs::path> get(std::string_view filename) override {
        // The name becomes both a path component and a URL part, so an empty name, a slash or a
        // dot name is refused before it can point outside the snapshot folder.
        if (filename.empty() || filename.find('/') != std::string_view::npos || filename == "." || filename == "..")
            return std::unexpected(fmt::format("无效的文件名: {}", filename));
        const fs::path snapshot = root_ / "snapshots" / std::string(kRevision);
        const fs::path path = snapshot / std::string(filename);
        std::error_code ec;
        // Presence alone counts as cached; neither size nor content is compared. This relies on
        // download_file putting only complete files at this path. An error from the check reads as
        // "not there" and leads to a download.
        if (fs::is_regular_file(path, ec)) return path;

        const std::string url = fmt::format("{}/{}/resolve/{}/{}", endpoint_, id_, kRevision, filename);
        auto done = model_downloader::download_file(model_downloader::DownloadConfig::defaults(), url, path,
                                                    progress_);
        if (!done) return std::unexpected(model_downloader::classify_download_error(done.error()));
        // Names the revision as the hub's own client does; the snapshot is
        // usable without it.
        if (platform::create_private_dirs(root_ / "refs", ec))
            (void)atomic_file::write_atomic(root_ / "refs" / "main", kRevision);
        return path;
    }

private:
    std::string endpoint_;
    std::string id_;
    fs::path root_;
    model_downloader::ConsoleDownloadProgress progress_;
};

class DownloadClient final : public HubClient {
public:
    explicit DownloadClient(std::string endpoint) : endpoint_(std::move(endpoint)) {}
    ModelResult<std::unique_ptr<HubRepo>> open_repo(std::string_view model_id) override {
        if (!sentence_model::is_valid_model_id(model_id))
            return std::unexpected(fmt::format("无效的模型 ID: {}", model_id));
        return std::make_unique<DownloadRepo>(endpoint_, std::string(model_id));
    }

private:
    std::string endpoint_;
};

}  // namespace

ModelResult<std::unique_ptr<HubClient>> make_download_client(std::string_view endpoint) {
    std::string base(text::trim(endpoint));
    while (!base.empty() && base.back() == '/') base.pop_back();
    // The lower-cased copy serves the scheme test only; the client keeps the endpoint's own letter
    // case.
    const std::string lower = text::ascii_lower(base);
    if (!lower.starts_with("http://") && !lower.starts_with("https://"))
        return std::unexpected(fmt::format("无效的端点: {}", endpoint));
    return std::make_unique<DownloadClient>(std::move(base));
}

void install_download_client() { set_client_factory(make_download_client); }

void set_client_factory(ClientFactory factory) {
    std::lock_guard lock(g_mutex);
    g_factory = std::move(factory);
}

ModelResult<std::unique_ptr<HubClient>> make_client(std::string_view endpoint) {
    ClientFactory factory;
    {
        std::lock_guard lock(g_mutex);
        // Copied under the lock and called after its release, so a factory may itself call
        // set_client_factory without deadlock.
        factory = g_factory;
    }
    if (!factory) return std::unexpected(std::string("本程序未启用模型下载客户端"));
    return factory(endpoint);
}

bool probe_hub(std::chrono::milliseconds timeout) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(443);
    ::inet_pton(AF_INET, kProbeAddress, &addr.sin_addr);
    bool ok = false;
    // A non-blocking connect seldom finishes at once; EINPROGRESS means the attempt goes on, and
    // poll then bounds the wait.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        ok = true;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
            int err = 0;
            socklen_t len = sizeof err;
            // A refused connection also makes the socket writable, so only SO_ERROR equal to 0
            // proves that it connected.
            ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
    }
    ::close(fd);
    return ok;
}

void set_probe(Probe probe) {
    std::lock_guard lock(g_mutex);
    g_probe = std::move(probe);
}

bool run_probe(std::chrono::milliseconds timeout) {
    Probe probe;
    {
        std::lock_guard lock(g_mutex);
        probe = g_probe;
    }
    return probe ? probe(timeout) : probe_hub(timeout);
}

}  // namespace qvz::model_hub
