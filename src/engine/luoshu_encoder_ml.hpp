#pragma once
// The hybrid text encoder of the server, `LuoshuEncoderMl`, and what it needs
// around the sentence model: the projection of embeddings onto the Lo Shu
// cells, the embedding and batch-encoding helpers, the archetype set and
// self-test of a freshly loaded model, and the choice of the model id.
//
// `LuoshuEncoderMl` serves each text with the loaded sentence model when it
// has one and with the statistical encoder otherwise. After an ML failure it
// reports the statistical mode (fidelity 0.25) but keeps probing the model
// on every call, and returns to the ML mode after five ML successes in a
// row. A background task of the server calls `unload_if_idle` periodically
// to give the model's memory back; the next use loads it again.
//
// Threading: one handle is shared by reference counting
// (`std::shared_ptr`) and every member may be called from any thread at
// once. Lock order inside: `status` before `recovery`; the model slot is
// held only to copy the shared reference, except while a reload runs (other
// callers then wait for that load instead of loading twice). No lock is held
// while the model runs. The free functions are thread-safe; those that take
// a model use only its const members.
//
// Messages are single lines on standard error.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/luoshu_encoder.hpp"
#include "model/sentence_model.hpp"
#include "base/sync.hpp"

namespace qvz::luoshu_encoder_ml {

using luoshu_encoder::LuoshuVector;
using sentence_model::Embedding;
using sentence_model::ModelResult;
using sentence_model::SentenceModel;
using ModelPtr = std::shared_ptr<const SentenceModel>;
// A text's Lo Shu vector and its embedding, from the same forward pass.
using DualEncoding = std::pair<LuoshuVector, Embedding>;

// Wall-clock milliseconds since the Unix epoch, 0 before 1970.
uint64_t now_unix_millis();

// ---------------------------------------------------------------------------
// Projection and embedding.

// Lo Shu vector of an embedding: its similarities to the model's eight
// archetype directions placed on the trigrams' cells, sharpened by a softmax
// with temperature `QVZ_LUOSHU_CONTRAST_TEMP` (default 0.4), optionally mixed
// with the Lo Shu prior by `QVZ_LUOSHU_PRIOR_WEIGHT` (0..1, default 0), then
// normalised. Both variables are read on every call.
LuoshuVector project_to_luoshu(const SentenceModel& model, std::span<const float> embedding);

// The embedding for semantic search: at most `QVZ_ENCODE_MAX_TOKENS` tokens
// (1..512, otherwise 512), read on every call.
ModelResult<Embedding> embed_text(const SentenceModel& model, std::string_view text);
// One padded forward pass; at most 512 tokens per text.
ModelResult<std::vector<Embedding>> embed_batch(const SentenceModel& model,
                                                std::span<const std::string> texts);
// ML encoding of one text: the embedding of at most 512 tokens, projected.
ModelResult<LuoshuVector> encode_text_ml(const SentenceModel& model, std::string_view text);

// Worker threads for `n` items: 1 below 2 items, otherwise
// `QVZ_ENCODE_WORKERS` (trimmed, not 0) or the hardware thread count, at
// most `n`.
size_t encode_worker_count(size_t n);
// One `embed_batch` for the slice, each embedding projected.
ModelResult<std::vector<LuoshuVector>> ml_encode_chunk(const SentenceModel& model,
                                                       std::span<const std::string> texts);
// Sub-batches of at most 32 texts; vector and embedding of every text.
ModelResult<std::vector<DualEncoding>> dual_encode_chunk(const SentenceModel& model,
                                                         std::span<const std::string> texts);
// The chunked parallel forms: consecutive chunks of ceil(n / workers) texts,
// one scoped thread each, joined in input order. The first failing chunk (in
// chunk order) decides the error; a thread that throws gives
// "并行编码线程 panic，已隔离为错误" and never takes the caller down.
ModelResult<std::vector<LuoshuVector>> ml_encode_parallel(const SentenceModel& model,
                                                          std::span<const std::string> texts);
ModelResult<std::vector<DualEncoding>> dual_encode_parallel(const SentenceModel& model,
                                                            std::span<const std::string> texts);

// ---------------------------------------------------------------------------
// Model choice and loading.

// The model-hub id of the sentence model: `QVZ_LUOSHU_MODEL_ID` (trimmed),
// else the first non-empty `model_id = "<id>"` line of ~/.qvz/config.toml
// (home from USERPROFILE, else HOME), else by locale (`LANG`, then `LC_ALL`
// containing "zh"): "BAAI/bge-small-zh-v1.5" or
// "sentence-transformers/all-MiniLM-L6-v2". Never fails; the id is not
// checked here (see `is_valid_model_id`).
std::string resolve_model_id();

// The id rules live with the model files, which the hub and the downloader
// below this layer need too.
using sentence_model::is_valid_model_id;
using sentence_model::model_dir_name;

// Loads the configured sentence model (local folders first, else the model
// hub), completes its archetypes and refuses it when the self-test fails;
// every failure is one error text, and the callers then use the
// statistical encoder. May block for long (network, large files).
ModelResult<ModelPtr> load_model();

// Embeds the eight archetype texts (`QVZ_BAGUA_ARCHETYPE_TEXTS` when it is a
// JSON array of exactly eight strings, else the trigram categories) and
// stores their centre and unit directions in the model. For the loader,
// before the model is shared.
ModelResult<void> build_archetypes(SentenceModel& model);

// Refuses a model whose encodings of two probe texts are not finite, are all
// zero or cannot be told apart. `dir_name` names the folder in the hints.
ModelResult<void> verify_model(const SentenceModel& model, std::string_view dir_name);

// ---------------------------------------------------------------------------
// The hybrid encoder.

// A copy of the reported mode and counters.
struct EncoderStatus {
    std::optional<uint64_t> embedding_dim;  // hidden size when built with a model
    std::string mode;                       // "ml" or "statistical"
    std::string note;                       // description of the current mode
    std::optional<std::string> model_label;
    std::optional<std::string> degrade_reason;  // absent in the ML mode
    uint64_t encode_count = 0;
    uint64_t last_encode_ms = 0;
    float fidelity = 0.0f;  // 1.0 ML, 0.25 statistical
};

class LuoshuEncoderMl {
public:
    using ModelLoader = std::function<ModelResult<ModelPtr>()>;
    using ClockMs = std::function<uint64_t()>;

    // Seams for the reload after an idle release and for the wall clock;
    // empty members mean `load_model` and `now_unix_millis`.
    struct Hooks {
        ModelLoader load_model;
        ClockMs now_ms;
    };

    // ML construction; a null model gives the statistical construction.
    static std::shared_ptr<LuoshuEncoderMl> with_model(ModelPtr model, Hooks hooks = {});
    // Statistical for good: never loads a model.
    static std::shared_ptr<LuoshuEncoderMl> statistical_only(Hooks hooks = {});

    LuoshuEncoderMl(const LuoshuEncoderMl&) = delete;
    LuoshuEncoderMl& operator=(const LuoshuEncoderMl&) = delete;

    // Never fail: every ML error ends in the statistical result.
    LuoshuVector encode(std::string_view text);
    // Same length and order as `texts`; a batch counts as one recovery probe.
    std::vector<LuoshuVector> encode_batch(std::span<const std::string> texts);
    // ML only: vector and embedding of every text, or nullopt without a model
    // or on any failure (the mode is not changed).
    std::optional<std::vector<DualEncoding>> encode_both_batch(std::span<const std::string> texts);

    // The model, reloaded once after an idle release; null when there is
    // none or the reload failed (the next call tries again).
    ModelPtr ensure_model_loaded();
    bool model_loaded() const;
    // True after an idle release until the next successful load.
    bool reload_pending() const { return reload_pending_.load(); }
    // Last use of the model (or its loading); 0 when none or released.
    uint64_t last_used_ms() const { return last_used_ms_.load(); }
    // Marks the model as used now, keeping the idle release away.
    void touch();

    // ML -> statistical switch with `reason`; nothing happens in the
    // statistical mode.
    void switch_to_statistical(std::string_view reason);
    // Releases the model when unused for at least `threshold_secs` seconds;
    // 0 never releases.
    void unload_if_idle(uint64_t threshold_secs);

    EncoderStatus status_snapshot() const;
    bool is_ml_mode() const;

private:
    struct RecoveryState {
        std::string last_failure;
        uint32_t consecutive_successes = 0;
        uint32_t required_successes = 5;
        bool cooling = false;
    };

    LuoshuEncoderMl(ModelPtr model, Hooks hooks);

    uint64_t now_ms() const;
    bool read_cooling();
    void count_ml_success(size_t texts, bool was_cooling, bool batch);
    void count_statistical(size_t texts, bool batch);

    mutable sync::Mutex status_mutex_;
    EncoderStatus status_;
    sync::Mutex recovery_mutex_;
    RecoveryState recovery_;
    mutable sync::RwLock model_lock_;
    ModelPtr model_;
    std::atomic<uint64_t> last_used_ms_{0};
    luoshu_encoder::LuoshuEncoder statistical_;
    std::atomic<bool> reload_pending_{false};
    Hooks hooks_;
};

}  // namespace qvz::luoshu_encoder_ml
