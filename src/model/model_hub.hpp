#pragma once
// The seam between the sentence-model loader and the model hub: a quick TCP
// reachability probe, and a client interface that fetches one file of a
// model repository into the local cache. The downloading client is plugged
// in with `set_client_factory` (the server's start-up installs
// `make_download_client` through `install_download_client`); until then
// `make_client` answers that no download client is available, so the loader
// reports the hub path as failed and the callers use the statistical
// encoder.
//
// The download client keeps its files in the hub cache of the platform
// (`platform::hub_cache_dir`: $HF_HOME/hub, else ~/.cache/huggingface/hub)
// in the hub's layout, <cache>/models--<org>--<name>/snapshots/<revision>/
// <file>, with refs/main naming the revision. Files are fetched from
// <endpoint>/<id>/resolve/main/<file> by `model_downloader::download_file`
// (retries, waits, checked and pinned hops, a file appears only complete),
// so the cached-model lookup (`model_downloader::find_cached_model`) finds
// what it fetched. The revision folder is "main": the transfers do not
// learn the commit behind it.
//
// Threading: every function may be called from any thread; the installed
// factory and probe are read under a lock.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "model/sentence_model.hpp"

namespace qvz::model_hub {

using sentence_model::ModelResult;

// One model repository at its main revision.
class HubRepo {
public:
    virtual ~HubRepo() = default;
    // Local path of `filename`, downloaded unless cached.
    virtual ModelResult<std::filesystem::path> get(std::string_view filename) = 0;
};

class HubClient {
public:
    virtual ~HubClient() = default;
    virtual ModelResult<std::unique_ptr<HubRepo>> open_repo(std::string_view model_id) = 0;
};

using ClientFactory =
    std::function<ModelResult<std::unique_ptr<HubClient>>(std::string_view endpoint)>;
// Attempts a TCP connection within `timeout`; true when it connects.
using Probe = std::function<bool(std::chrono::milliseconds timeout)>;

// Default endpoint when HF_ENDPOINT is unset.
inline constexpr std::string_view kDefaultEndpoint = "https://hf-mirror.com";

// Installs the client factory (empty: back to "no client").
void set_client_factory(ClientFactory factory);
ModelResult<std::unique_ptr<HubClient>> make_client(std::string_view endpoint);

// The downloading client for `endpoint` (trailing slashes ignored); refuses
// an endpoint that is not an http or https URL. `open_repo` refuses an id
// that fails `sentence_model::is_valid_model_id`. `get` answers a cached
// file at once, else downloads it; its error is the download's text.
ModelResult<std::unique_ptr<HubClient>> make_download_client(std::string_view endpoint);
// `set_client_factory(make_download_client)`.
void install_download_client();

// TCP connection to a fixed public address on port 443, closed at once.
bool probe_hub(std::chrono::milliseconds timeout);
// Replaces the probe (tests keep the network out); empty restores it.
void set_probe(Probe probe);
bool run_probe(std::chrono::milliseconds timeout);

}  // namespace qvz::model_hub
