#pragma once
// HTTP handlers of the embedding-model settings and the encoder probe:
//
//   GET  /api/embedder/status    "server::embedder_status_handler"
//   POST /api/embedder/download  "server::download_embedder_handler"
//   POST /api/embedder/apply     "server::apply_embedder_handler"
//   POST /api/embedder/test      "server::test_embedder_handler"
//   POST /v1/model/test          "v1_api::model_test_handler"
//
// The embedder routes show the configured model and whether its files are
// present, start the background download of one offered model (at most one
// job per process), make a model the default by writing ~/.qvz/config.toml
// (read by `luoshu_encoder_ml::resolve_model_id` whenever the hybrid encoder
// loads its model: at the next start and after an idle release; the running
// encoder is not touched), and time one request to a download source. The
// work lies in `model_downloader`; the handlers parse and answer.
//
// In token mode the four embedder routes are operator-only (403
// `admin_only`), as the LLM configuration routes are: a tenant must not
// change or probe the process-wide model setting. The model probe is open.
//
// Threading: handlers run on the I/O threads and never block them: file
// checks, the config write, the source test and the encoding run on the
// state's blocking pool; the download job runs on a thread of its own.
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "engine/luoshu_encoder_ml.hpp"
#include "http/message.hpp"
#include "http/registry.hpp"
#include "base/json.hpp"

namespace qvz::blocking {
class Pool;
}

namespace qvz::embedder_api {

// The models the dashboard offers, in its order.
inline constexpr std::array<std::string_view, 5> AVAILABLE_MODELS{
    "BAAI/bge-small-zh",
    "BAAI/bge-small-zh-v1.5",
    "sentence-transformers/all-MiniLM-L6-v2",
    "intfloat/multilingual-e5-small",
    "BAAI/bge-base-zh",
};

// True while a download job started by the download route runs.
bool download_running();

// The status reply: configured model id, "ready" / "not_downloaded" /
// "unknown", models directory and the offered models. Touches the disk.
json::Value status_body();

// The two lines the apply route writes into config.toml: the comment line
// and `model_id = "<id>"` with the id as a TOML basic string.
std::string config_toml_content(std::string_view model_id);

// The encoder probe: encodes the fixed probe text with `encoder` on `pool`
// and answers 200 with the vector's size, centre cell and trigram category,
// 504 when `watchdog` runs out first (the queued task then does not encode),
// 500 when the task fails.
boost::asio::awaitable<http::Response> model_test(std::shared_ptr<luoshu_encoder_ml::LuoshuEncoderMl> encoder,
                                                  std::shared_ptr<blocking::Pool> pool,
                                                  std::chrono::milliseconds watchdog);

// Adds the five handlers to the registry. The model probe encodes with
// `probe_encoder`, a statistical-only handle that `POST /v1/encode` shares;
// without one it gets a handle of its own.
void register_embedder_routes(http::HandlerRegistry& registry,
                              std::shared_ptr<luoshu_encoder_ml::LuoshuEncoderMl> probe_encoder = nullptr);

}  // namespace qvz::embedder_api
