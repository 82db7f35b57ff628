#pragma once
// The seam between the sentence-model loader and the model hub: a quick TCP
// reachability probe, and a client interface that fetches one file of a
// model repository into the local cache. The downloading client is plugged
// in with `set_client_factory`; until then `make_client` answers that no
// download client is available, so the loader reports the hub path as
// failed and the callers use the statistical encoder.
//
// Threading: every function may be called from any thread; the installed
// factory and probe are read under a lock.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/sentence_model.hpp"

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

// TCP connection to a fixed public address on port 443, closed at once.
bool probe_hub(std::chrono::milliseconds timeout);
// Replaces the probe (tests keep the network out); empty restores it.
void set_probe(Probe probe);
bool run_probe(std::chrono::milliseconds timeout);

}  // namespace qvz::model_hub
