/*
 * Turns text into nine-cell Lo Shu vectors by embedding it with a sentence model and scoring the
 * embedding against eight reference texts, and falls back to character statistics when the model
 * is absent or fails. A model is loaded, given its archetype centre and directions, then probed,
 * in that order, because projection reads the archetypes. Batches are cut into ordered slices that
 * run on threads sharing one model. `LuoshuEncoderMl` holds the model behind a reader/writer lock,
 * frees it when idle and reloads it on demand. Two further mutexes guard the published status and
 * the recovery streak; where both are held, status is taken first.
 */
#include "engine/luoshu_encoder_ml.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>
#include <thread>

#include "base/datetime.hpp"
#include "model/bert_sentence_model.hpp"
#include "model/compute_pool.hpp"
#include "base/env.hpp"
#include "base/json.hpp"
#include "platform/paths.hpp"
#include "base/text.hpp"

namespace qvz::luoshu_encoder_ml {

namespace {

using luoshu_encoder::BAGUA_CATEGORIES;
using luoshu_encoder::BAGUA_CELLS;
using luoshu_encoder::LUOSHU_PRIOR;
using luoshu_encoder::normalize_luoshu_vector;

// Also stands in for a throw that carries no message, and is the preset result of a slice that has
// not run yet.
constexpr std::string_view kWorkerPanic = "并行编码线程 panic，已隔离为错误";
constexpr std::string_view kChineseModel = "BAAI/bge-small-zh-v1.5";
constexpr std::string_view kEnglishModel = "sentence-transformers/all-MiniLM-L6-v2";
// Upper bound on the texts handed to the model in one call by `dual_encode_chunk`.
constexpr size_t kDualSubBatch = 32;

// One write per line, so that lines of concurrent threads do not interleave.
void print_line(std::string line) {
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// The model runtime reports failures as values; a throw from it (or from the
// allocator) is turned into an error here so that no encoding path fails.
template <class Fn>
auto guarded(Fn&& fn) -> decltype(fn()) {
    // `fn` must return a result type whose error is a string, since both handlers build that type
    // from `std::unexpected`.
    try {
        return fn();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    } catch (...) {
        return std::unexpected(std::string(kWorkerPanic));
    }
}

// Divisor of the softmax in `project_to_luoshu`: the smaller it is, the more the strongest cell
// dominates. Unset, unparsable, non-finite and non-positive values give 0.4; tiny positive ones
// are raised to 0.0001, so the divisor cannot come near zero.
float contrast_temperature() {
    const auto raw = env::get("QVZ_LUOSHU_CONTRAST_TEMP");
    if (!raw) return 0.4f;
    const auto v = env::parse_f32(*raw);
    if (!v || !std::isfinite(*v) || *v <= 0.0f) return 0.4f;
    return std::max(*v, 0.0001f);
}

float prior_weight() {
    const auto raw = env::get("QVZ_LUOSHU_PRIOR_WEIGHT");
    if (!raw) return 0.0f;
    const auto v = env::parse_f32(*raw);
    // Written as a negated range test so that NaN, which fails both comparisons, is rejected along
    // with values outside 0..1. The default of 0 leaves the Lo Shu prior out of the projection.
    if (!v || !(*v >= 0.0f && *v <= 1.0f)) return 0.0f;
    return *v;
}

// Runs `chunk` over consecutive slices of `texts` on scoped threads and joins
// the results in input order.
template <class T, class Chunk>
ModelResult<std::vector<T>> run_chunked(std::span<const std::string> texts, Chunk chunk) {
    const size_t n = texts.size();
    const size_t workers = encode_worker_count(n);
    // An empty input lands here too, as `encode_worker_count` answers 1 for fewer than two texts.
    // The chunk then runs on the calling thread with the whole span.
    if (workers < 2 || n == 1) {
        return guarded([&] { return chunk(texts); });
    }
    // Rounded up so that no text is left over: 10 texts on 4 workers give slices of 3, 3, 3 and 1.
    // Rounding can also yield fewer slices than workers: 9 texts on 8 workers give size 2 and five
    // slices.
    const size_t size = (n + workers - 1) / workers;
    std::vector<std::span<const std::string>> slices;
    for (size_t start = 0; start < n; start += size) {
        slices.push_back(texts.subspan(start, std::min(size, n - start)));
    }
    // Sized before any thread starts, so each slice writes its own element without a lock and no
    // element moves while threads run.
    std::vector<ModelResult<std::vector<T>>> results(slices.size(),
                                                     std::unexpected(std::string(kWorkerPanic)));
    auto run = [&](size_t i) {
        // An exception that leaves a thread's function ends the process, so it is stored as this
        // slice's error instead.
        try {
            results[i] = chunk(slices[i]);
        } catch (...) {
            results[i] = std::unexpected(std::string(kWorkerPanic));
        }
    };
    std::vector<std::thread> threads;
    std::vector<size_t> inline_chunks;
    // Room is made before the first thread starts, so growing the vector cannot fail while threads
    // are already running; destroying a joinable thread would terminate the process.
    threads.reserve(slices.size());
    for (size_t i = 0; i < slices.size(); ++i) {
        try {
            threads.emplace_back(run, i);
        } catch (const std::system_error&) {
            // No thread to be had: the chunk runs here, so the caller still
            // gets a complete, ordered result.
            inline_chunks.push_back(i);
        }
    }
    // Slices without a thread are worked off before joining, so the caller computes alongside the
    // running threads. The results may be read only after every join.
    for (size_t i : inline_chunks) run(i);
    for (std::thread& t : threads) t.join();

    std::vector<T> joined;
    joined.reserve(n);
    // Slices are joined in input order, so the error returned is that of the earliest failed
    // slice, and one failed slice discards the whole batch.
    for (auto& r : results) {
        if (!r) return std::unexpected(std::move(r.error()));
        std::move(r->begin(), r->end(), std::back_inserter(joined));
    }
    return joined;
}

// Rust-style exponent form with two decimals ("3.21e-4", "1.00e0").
std::string exp_two_decimals(float x) {
    const std::string s = fmt::format("{:.2e}", static_cast<double>(x));
    const size_t e = s.find('e');
    if (e == std::string::npos) return s;
    // `atoi` drops the plus sign and the leading zeros: "3.21e-04" yields -4 and so "3.21e-4",
    // while "1.00e+00" yields "1.00e0". Text without an 'e', such as "inf", has already been
    // returned unchanged.
    const int exponent = std::atoi(s.c_str() + e + 1);
    return fmt::format("{}e{}", s.substr(0, e), exponent);
}

}  // namespace

uint64_t now_unix_millis() {
    return datetime::now_unix_millis_u64();
}

// ---------------------------------------------------------------------------
// Projection and embedding.

LuoshuVector project_to_luoshu(const SentenceModel& model, std::span<const float> embedding) {
    // Scores the embedding against the eight archetype directions, places the scores in the
    // trigram cells, sharpens them with a softmax, mixes in the prior and normalises.
    // `build_archetypes` must have run on the model: with an empty centre nothing is compared and
    // all scores stay 0.
    const std::vector<float>& centre = model.archetype_centre();
    const auto& directions = model.archetype_directions();
    const size_t n = std::min({embedding.size(), model.hidden_size(), centre.size()});

    std::array<float, 8> sims{};
    const size_t used = std::min<size_t>(8, directions.size());
    for (size_t j = 0; j < used; ++j) {
        // A direction shorter than the others would break the loader's
        // invariant; reading stops at its end instead of past it.
        const size_t len = std::min(n, directions[j].size());
        float s = 0.0f;
        // The centre is subtracted here just as it was when the directions were built, so the
        // score measures how far the text leans towards one archetype rather than what all eight
        // share.
        for (size_t k = 0; k < len; ++k) s += (embedding[k] - centre[k]) * directions[j][k];
        sims[j] = s;
    }

    LuoshuVector cells{};
    float sim_sum = 0.0f;
    for (size_t j = 0; j < 8; ++j) {
        // Archetype j scores the cell owned by trigram j, which is why the archetype texts must be
        // in trigram order.
        cells[BAGUA_CELLS[j]] = sims[j];
        sim_sum += sims[j];
    }
    // With the centre cell set to the mean of the outer eight, the mean of all nine is that same
    // value, so the centre lands at about 0 after the subtraction below. One score of 0.8 and
    // seven of 0 give a centre of 0.1, a mean of 0.1, and cells of 0.7, -0.1 and 0.
    cells[4] = 0.125f * sim_sum;

    float total = 0.0f;
    for (float c : cells) total += c;
    const float mean = total / 9.0f;
    LuoshuVector x{};
    float max = -std::numeric_limits<float>::infinity();
    for (size_t k = 0; k < 9; ++k) {
        x[k] = cells[k] - mean;
        // NaN is skipped so that it cannot become the maximum; it still reaches `z` below and
        // triggers the uniform fallback there.
        if (!std::isnan(x[k]) && x[k] > max) max = x[k];
    }

    const float t = contrast_temperature();
    LuoshuVector p{};
    float z = 0.0f;
    for (size_t k = 0; k < 9; ++k) {
        // Subtracting the maximum keeps finite exponents at or below 0, so `exp` cannot overflow
        // and the strongest cell contributes exactly 1. At temperature 0.4, cells of 0.7 and -0.1
        // give exp(0) = 1 and exp(-2), about 0.135.
        p[k] = std::exp((x[k] - max) / t);
        z += p[k];
    }
    if (z > 1e-12f && std::isfinite(z)) {
        for (float& v : p) v /= z;
    } else {
        // A NaN or infinite sum means the scores were unusable; equal cells favour no trigram.
        p.fill(1.0f / 9.0f);
    }

    const float w = prior_weight();
    LuoshuVector q{};
    float s = 0.0f;
    for (size_t k = 0; k < 9; ++k) {
        // The prior sums to 3 and `p` to 1, so `s` comes to 1 + 2w. With w = 0.5 it is 2, of which
        // the prior supplies 1.5; the division below brings the sum back to 1.
        q[k] = LUOSHU_PRIOR[k] * w + p[k] * (1.0f - w);
        s += q[k];
    }
    if (s > 1e-6f) {
        for (float& v : q) v /= s;
    } else {
        q.fill(1.0f / 9.0f);
    }
    // Recomputes the centre from the outer cells and scales to unit length, so the returned cells
    // no longer sum to 1.
    normalize_luoshu_vector(q);
    return q;
}

// Embeds one text for search, with a token limit taken from the environment on each call.
// `build_archetypes` uses this path too, so the setting also affects the reference texts;
// `encode_text_ml` does not read it.
ModelResult<Embedding> embed_text(const SentenceModel& model, std::string_view text) {
    env::NumberRules rules;
    rules.trim = true;
    const uint64_t limit = env::u64_setting("QVZ_ENCODE_MAX_TOKENS", sentence_model::kMaxTokens, 1,
                                            sentence_model::kMaxTokens, rules);
    return guarded([&] {
        return model.embed(text, static_cast<size_t>(limit), sentence_model::SingleTextUse::Search);
    });
}

ModelResult<std::vector<Embedding>> embed_batch(const SentenceModel& model,
                                                std::span<const std::string> texts) {
    // Answered without calling the model.
    if (texts.empty()) return std::vector<Embedding>{};
    return guarded([&] { return model.embed_batch(texts); });
}

// Reports a failure to the caller instead of falling back; the switch to statistics is made in
// `LuoshuEncoderMl::encode`. The fixed token limit keeps these vectors independent of the search
// setting.
ModelResult<LuoshuVector> encode_text_ml(const SentenceModel& model, std::string_view text) {
    auto embedding = guarded([&] {
        return model.embed(text, sentence_model::kMaxTokens, sentence_model::SingleTextUse::Encoding);
    });
    if (!embedding) return std::unexpected(std::move(embedding.error()));
    return project_to_luoshu(model, *embedding);
}

// Never more workers than texts. A thread budget below 2 makes `run_chunked` stay on the calling
// thread.
size_t encode_worker_count(size_t n) {
    if (n < 2) return 1;
    return std::min(compute_pool::thread_budget(), n);
}

// Sends the whole slice to the model in one call. The output has one vector per embedding
// returned, so a wrong count passes through here and is caught by `encode_batch`.
ModelResult<std::vector<LuoshuVector>> ml_encode_chunk(const SentenceModel& model,
                                                       std::span<const std::string> texts) {
    auto embeddings = embed_batch(model, texts);
    if (!embeddings) return std::unexpected(std::move(embeddings.error()));
    std::vector<LuoshuVector> out;
    out.reserve(embeddings->size());
    for (const Embedding& e : *embeddings) out.push_back(project_to_luoshu(model, e));
    return out;
}

ModelResult<std::vector<DualEncoding>> dual_encode_chunk(const SentenceModel& model,
                                                         std::span<const std::string> texts) {
    std::vector<DualEncoding> out;
    out.reserve(texts.size());
    // 70 texts go to the model as 32, 32 and 6. An error in any sub-batch drops the pairs already
    // collected.
    for (size_t start = 0; start < texts.size(); start += kDualSubBatch) {
        auto embeddings =
            embed_batch(model, texts.subspan(start, std::min(kDualSubBatch, texts.size() - start)));
        if (!embeddings) return std::unexpected(std::move(embeddings.error()));
        for (Embedding& e : *embeddings) {
            // The projection has to come first: the next line moves the embedding out of `e`.
            LuoshuVector v = project_to_luoshu(model, e);
            out.emplace_back(v, std::move(e));
        }
    }
    return out;
}

ModelResult<std::vector<LuoshuVector>> ml_encode_parallel(const SentenceModel& model,
                                                          std::span<const std::string> texts) {
    // All slices use the same model object at once, so its batch embedding must tolerate
    // concurrent calls.
    return run_chunked<LuoshuVector>(
        texts, [&](std::span<const std::string> slice) { return ml_encode_chunk(model, slice); });
}

ModelResult<std::vector<DualEncoding>> dual_encode_parallel(const SentenceModel& model,
                                                            std::span<const std::string> texts) {
    return run_chunked<DualEncoding>(
        texts, [&](std::span<const std::string> slice) { return dual_encode_chunk(model, slice); });
}

// ---------------------------------------------------------------------------
// Model choice and loading.

namespace {

// The value of a `model_id = "<id>"` line; nullopt for any other line.
std::optional<std::string_view> model_id_line(std::string_view raw) {
    // `model_id = "org/name"` gives org/name. A commented line does not start with the key and is
    // passed over. The result points into `raw`, so it must be copied before that buffer goes
    // away.
    constexpr std::string_view kKey = "model_id";
    const std::string_view line = text::trim(raw);
    if (!line.starts_with(kKey)) return std::nullopt;
    const std::string_view rest = line.substr(kKey.size());
    // A longer key that merely begins with "model_id" does not count.
    if (rest.empty()) return std::nullopt;
    // The key must be followed by '=' or by whitespace. For `model_id_x = "a"` the rest starts
    // with '_', trimming removes nothing, and the line is refused.
    if (rest.front() != '=' && text::trim_start(rest).size() == rest.size()) return std::nullopt;
    const size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view value = text::trim(rest.substr(eq + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    if (value.empty()) return std::nullopt;
    return value;
}

// Scans the file line by line and takes the first usable id. An unknown home directory, a file
// that cannot be read and invalid UTF-8 all count as no setting, so `resolve_model_id` moves on to
// the locale.
std::optional<std::string> model_id_from_config() {
    const auto home = platform::home_dir_from_env();
    if (!home) return std::nullopt;
    std::ifstream in(*home / ".qvz" / "config.toml", std::ios::binary);
    if (!in) return std::nullopt;
    const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad() || !text::is_valid_utf8(content)) return std::nullopt;
    std::string_view rest = content;
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        // On a last line without a newline `nl` is `npos`, and `substr` then takes everything
        // left.
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (auto id = model_id_line(line)) return std::string(*id);
    }
    return std::nullopt;
}

bool locale_is_chinese(const char* name) {
    const auto value = env::get(name);
    // Matches "zh" anywhere in the lower-cased value, as in "zh_CN.UTF-8".
    return value && text::to_lower(*value).find("zh") != std::string::npos;
}

}  // namespace

// The environment variable wins over the config file, and that over the locale; without a Chinese
// locale the English model is chosen. A variable holding only whitespace counts as unset. The id
// is not validated here but in `load_model`.
std::string resolve_model_id() {
    if (const auto value = env::get("QVZ_LUOSHU_MODEL_ID")) {
        const std::string_view trimmed = text::trim(*value);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    if (auto id = model_id_from_config()) return *id;
    if (locale_is_chinese("LANG") || locale_is_chinese("LC_ALL")) return std::string(kChineseModel);
    return std::string(kEnglishModel);
}

ModelResult<ModelPtr> load_model() {
    const std::string id = resolve_model_id();
    // Checked before the id is used to find or name anything.
    if (!is_valid_model_id(id)) {
        return std::unexpected(fmt::format(
            "模型 ID 不合法: {}（应为“组织/模型名”，只含字母、数字、'.'、'_'、'-'）", id));
    }
    auto model = bert_sentence_model::load_network(id);
    if (!model) return std::unexpected(std::move(model.error()));
    // Must precede `verify_model`, whose probes go through the projection and need the archetypes.
    // The model is handed out only after both steps succeed.
    if (auto built = build_archetypes(**model); !built) return std::unexpected(built.error());
    if (auto checked = verify_model(**model, model_dir_name(id)); !checked) {
        return std::unexpected(checked.error());
    }
    return ModelPtr(std::move(*model));
}

ModelResult<void> build_archetypes(SentenceModel& model) {
    std::vector<std::string> texts;
    std::string_view source = "BAGUA_CATEGORIES";
    if (const auto raw = env::get("QVZ_BAGUA_ARCHETYPE_TEXTS")) {
        // The override counts only as an array of exactly eight strings in trigram order. With
        // seven strings and a number, `texts` ends up with seven entries and is cleared, and the
        // built-in categories are used.
        if (auto parsed = json::parse(*raw); parsed && parsed->is_array() && parsed->size() == 8) {
            for (const json::Value& v : parsed->get_array()) {
                if (const std::string* s = v.if_string()) texts.push_back(*s);
            }
            if (texts.size() == 8) {
                source = "环境变量覆盖";
            } else {
                texts.clear();
            }
        }
    }
    if (texts.empty()) texts.assign(BAGUA_CATEGORIES.begin(), BAGUA_CATEGORIES.end());

    std::vector<Embedding> embeddings;
    embeddings.reserve(texts.size());
    for (const std::string& t : texts) {
        auto e = embed_text(model, t);
        if (!e) return std::unexpected(std::move(e.error()));
        embeddings.push_back(std::move(*e));
    }

    // Every embedding has the model's width; taking the shortest keeps a
    // runtime that breaks that rule from reading past an embedding's end.
    size_t d = model.hidden_size();
    for (const Embedding& e : embeddings) d = std::min(d, e.size());
    if (d == 0) return std::unexpected(std::string("结构投影构建失败：原型嵌入维度为 0"));

    std::vector<float> centre(d, 0.0f);
    for (size_t k = 0; k < d; ++k) {
        float sum = 0.0f;
        for (const Embedding& e : embeddings) sum += e[k];
        // The mean of the eight embeddings, dimension by dimension: what the reference texts have
        // in common and what therefore says nothing about any one trigram.
        centre[k] = sum / static_cast<float>(embeddings.size());
    }
    std::vector<std::vector<float>> directions;
    directions.reserve(embeddings.size());
    for (const Embedding& e : embeddings) {
        std::vector<float> dir(d);
        float squares = 0.0f;
        for (size_t k = 0; k < d; ++k) {
            dir[k] = e[k] - centre[k];
            squares += dir[k] * dir[k];
        }
        const float n = std::sqrt(squares);
        // A text whose embedding practically equals the mean has no direction to speak of.
        // Dividing by such a length would blow up rounding noise, so the vector stays near zero
        // and its scores do too.
        if (n > 1e-6f) {
            for (float& x : dir) x /= n;
        }
        directions.push_back(std::move(dir));
    }
    // Taken before the move below empties `directions`.
    const size_t count = directions.size();
    model.set_archetypes(std::move(centre), std::move(directions));
    print_line(fmt::format("[QVZ·结构投影] 已构建 {} 个卦义原型方向（dim={}），原型来源: {}", count,
                           d, source));
    return {};
}

// Encodes two very different texts and rejects the model if either fails or if the two vectors are
// nearly the same. It needs the archetypes in place.
ModelResult<void> verify_model(const SentenceModel& model, std::string_view dir_name) {
    std::array<LuoshuVector, 2> probes{};
    constexpr std::array<std::string_view, 2> kProbeTexts = {"Hello",
                                                             "数据库连接池的最大连接数配置为 20"};
    for (size_t i = 0; i < 2; ++i) {
        auto v = encode_text_ml(model, kProbeTexts[i]);
        if (!v) {
            return std::unexpected(fmt::format(
                "模型加载后验证失败：测试编码出错: {}。模型可能已损坏，请尝试重新下载模型文件到 "
                "models/{} 目录",
                v.error(), dir_name));
        }
        probes[i] = *v;
    }
    for (size_t i = 0; i < 2; ++i) {
        float sum = 0.0f;
        for (float c : probes[i]) {
            if (!std::isfinite(c)) {
                return std::unexpected(fmt::format(
                    "模型加载后验证失败：测试编码[{}] 含非有限值（NaN/Inf）。模型可能已损坏或与分词器不匹配",
                    i));
            }
            sum += c;
        }
        if (!(sum > 0.0f)) {
            return std::unexpected(std::string(
                "模型加载后验证失败：测试编码退化（全零）。模型可能已损坏或与分词器不匹配"));
        }
    }
    float diff = 0.0f;
    for (size_t k = 0; k < 9; ++k) {
        const float d = std::fabs(probes[0][k] - probes[1][k]);
        // The largest difference over the nine cells. Embeddings full of NaN make the projection
        // fall back to the same uniform vector for both probes, so the difference is 0 and the
        // model is refused below.
        if (!std::isnan(d) && d > diff) diff = d;
    }
    if (diff <= 0.001f) {
        return std::unexpected(fmt::format(
            "模型加载后验证失败：不同输入编码不可区分（最大分量差 {}）。模型可能已损坏或与分词器不匹配",
            exp_two_decimals(diff)));
    }
    print_line(fmt::format("[QVZ·洛书ML] 加载后验证通过（温度无关判据）：两路探测最大分量差 {}",
                           text::fixed(diff, 4)));
    return {};
}

// ---------------------------------------------------------------------------
// The hybrid encoder.

namespace {

constexpr std::string_view kModeMl = "ml";
constexpr std::string_view kModeStatistical = "statistical";
constexpr float kFidelityMl = 1.0f;
constexpr float kFidelityStatistical = 0.25f;

}  // namespace

LuoshuEncoderMl::LuoshuEncoderMl(ModelPtr model, Hooks hooks) : hooks_(std::move(hooks)) {
    // Empty hooks get the real loader and clock. This has to happen before `now_ms()` is called
    // further down.
    if (!hooks_.load_model) hooks_.load_model = load_model;
    if (!hooks_.now_ms) hooks_.now_ms = now_unix_millis;
    if (model) {
        // Everything needed from the model is read before the pointer is moved into `model_`.
        const std::string label = fmt::format("ML 语义模型 (hidden_size={})", model->hidden_size());
        status_.embedding_dim = model->hidden_size();
        status_.mode = kModeMl;
        status_.note = fmt::format("ML 语义模式：基于 {} 的深度学习编码，提供高精度语义理解", label);
        status_.model_label = label;
        status_.fidelity = kFidelityMl;
        model_ = std::move(model);
        // Starts the idle clock; `unload_if_idle` takes 0 to mean that there is nothing to time.
        last_used_ms_.store(now_ms());
    } else {
        status_.mode = kModeStatistical;
        status_.note = "统计模式：基于词频和字符熵的轻量编码，语义区分能力有限";
        status_.degrade_reason = "ML 编码器未启用或加载失败";
        status_.fidelity = kFidelityStatistical;
    }
}

// A null model gives the same encoder as `statistical_only`.
std::shared_ptr<LuoshuEncoderMl> LuoshuEncoderMl::with_model(ModelPtr model, Hooks hooks) {
    return std::shared_ptr<LuoshuEncoderMl>(new LuoshuEncoderMl(std::move(model), std::move(hooks)));
}

std::shared_ptr<LuoshuEncoderMl> LuoshuEncoderMl::statistical_only(Hooks hooks) {
    return std::shared_ptr<LuoshuEncoderMl>(new LuoshuEncoderMl(nullptr, std::move(hooks)));
}

uint64_t LuoshuEncoderMl::now_ms() const {
    return hooks_.now_ms();
}

// Postpones the idle unload; called before each use of the model.
void LuoshuEncoderMl::touch() {
    last_used_ms_.store(now_ms());
}

// A snapshot taken before an encoding starts. It may be stale by the end, so `count_ml_success`
// checks again under the lock.
bool LuoshuEncoderMl::read_cooling() {
    auto guard = sync::mutex_lock_or_recover(recovery_mutex_);
    return recovery_.cooling;
}

// Only looks; unlike `ensure_model_loaded` it never starts a load.
bool LuoshuEncoderMl::model_loaded() const {
    auto guard = sync::rwlock_read_or_recover(model_lock_);
    return model_ != nullptr;
}

// Returns a shared pointer, so a model in use survives an unload by another thread. Null means
// that this call must use statistics.
ModelPtr LuoshuEncoderMl::ensure_model_loaded() {
    {
        auto guard = sync::rwlock_read_or_recover(model_lock_);
        if (model_) return model_;
    }
    // `unload_if_idle` sets this flag. Without it there is no model to bring back, and the write
    // lock is not taken.
    if (!reload_pending_.load()) return nullptr;

    // The write side is kept for the whole load, so callers arriving
    // meanwhile wait for this load instead of starting their own.
    auto guard = sync::rwlock_write_or_recover(model_lock_);
    // Another thread may have finished the load while this one waited for the lock.
    if (model_) {
        reload_pending_.store(false);
        return model_;
    }
    const auto started = std::chrono::steady_clock::now();
    auto loaded = guarded([&] { return hooks_.load_model(); });
    // A loader that succeeds with a null pointer is treated as a failure, so `model_` is not set
    // to null and reported as loaded.
    if (loaded && !*loaded) loaded = std::unexpected(std::string("模型加载器未返回模型"));
    if (!loaded) {
        print_line(fmt::format("[QVZ·编码器] 语义模型重新加载失败，本次回退统计编码: {}",
                               loaded.error()));
        // The pending flag stays set, so the next caller tries the load again.
        return nullptr;
    }
    model_ = std::move(*loaded);
    reload_pending_.store(false);
    // Restarts the idle clock, which the unload had put back to 0.
    touch();
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    print_line(fmt::format("[QVZ·编码器] 语义模型已重新加载（空闲卸载后首次使用，耗时 {}s）",
                           text::fixed(secs, 2)));
    return model_;
}

// Status is locked before recovery, as in `switch_to_statistical`; taking them the other way round
// in one place could deadlock. `texts` raises only the encode count, while a whole batch adds a
// single success to the recovery streak.
void LuoshuEncoderMl::count_ml_success(size_t texts, bool was_cooling, bool batch) {
    auto status = sync::mutex_lock_or_recover(status_mutex_);
    status_.encode_count += texts;
    status_.last_encode_ms = now_ms();
    if (!was_cooling) return;
    auto recovery = sync::mutex_lock_or_recover(recovery_mutex_);
    // Another thread may have finished the recovery since the flag was read;
    // its successes must not count towards a cooling period that is over.
    if (!recovery_.cooling) return;
    recovery_.consecutive_successes += 1;
    print_line(batch ? fmt::format("[QVZ·编码器] ML 批量探测成功 {}/{}（冷却中...）",
                                   recovery_.consecutive_successes, recovery_.required_successes)
                     : fmt::format("[QVZ·编码器] ML 探测成功 {}/{}（冷却中...）",
                                   recovery_.consecutive_successes, recovery_.required_successes));
    // Only an unbroken streak ends the cooling. If three successes are required, the third one
    // switches the status back to ML and clears the reason.
    if (recovery_.consecutive_successes >= recovery_.required_successes) {
        recovery_.cooling = false;
        recovery_.consecutive_successes = 0;
        status_.mode = kModeMl;
        status_.degrade_reason.reset();
        status_.fidelity = kFidelityMl;
        status_.note = "ML 语义模式：已恢复，提供高精度语义理解";
        print_line(fmt::format("[QVZ·编码器] 模式切换: 统计 → ML（冷却期结束，连续 {} 次成功）",
                               recovery_.required_successes));
    }
}

// The inner scope releases the status lock before `model_loaded()`, which may wait for a whole
// model load; holding it would stall everyone who reads the status.
void LuoshuEncoderMl::count_statistical(size_t texts, bool batch) {
    {
        auto status = sync::mutex_lock_or_recover(status_mutex_);
        status_.encode_count += texts;
        status_.last_encode_ms = now_ms();
    }
    // Without a model no ML attempt was made, so the streak is left alone. With one, reaching this
    // point means the attempt failed, and the streak starts over.
    if (!model_loaded()) return;
    auto recovery = sync::mutex_lock_or_recover(recovery_mutex_);
    if (recovery_.cooling && recovery_.consecutive_successes != 0) {
        const uint32_t before = recovery_.consecutive_successes;
        print_line(batch ? fmt::format("[QVZ·编码器] ML 批量探测失败，重置冷却计数（之前: {} 次成功）", before)
                         : fmt::format("[QVZ·编码器] ML 探测失败，重置冷却计数（之前: {} 次成功）", before));
        recovery_.consecutive_successes = 0;
    }
}

// The model is tried first even while cooling: real requests serve as the recovery probes, and a
// success is returned as the answer although the status still says statistical.
LuoshuVector LuoshuEncoderMl::encode(std::string_view text) {
    const bool cooling = read_cooling();
    if (const ModelPtr model = ensure_model_loaded()) {
        touch();
        auto v = encode_text_ml(*model, text);
        if (v) {
            count_ml_success(1, cooling, false);
            return *v;
        }
        print_line(fmt::format("[QVZ·洛书] ML 编码失败 ({}), 回退到统计编码器", v.error()));
        switch_to_statistical(v.error());
    }
    count_statistical(1, false);
    return statistical_.encode_text(text);
}

// All or nothing: one batch never mixes ML and statistical vectors. Empty input returns before any
// lock or counter is touched.
std::vector<LuoshuVector> LuoshuEncoderMl::encode_batch(std::span<const std::string> texts) {
    if (texts.empty()) return {};
    const bool cooling = read_cooling();
    if (const ModelPtr model = ensure_model_loaded()) {
        touch();
        auto vectors = ml_encode_parallel(*model, texts);
        if (!vectors) {
            print_line(fmt::format("[QVZ·洛书] ML 批量编码失败 ({}), 整批回退到统计编码器",
                                   vectors.error()));
            // Only a reported error changes the mode. A wrong result count, handled next, falls
            // back for this batch alone, though `count_statistical` still resets a running streak.
            switch_to_statistical(vectors.error());
        } else if (vectors->size() != texts.size()) {
            print_line(fmt::format("[QVZ·洛书] 批量编码返回 {} 条，期望 {} 条；整批回退统计编码器",
                                   vectors->size(), texts.size()));
        } else {
            count_ml_success(texts.size(), cooling, true);
            return std::move(*vectors);
        }
    }
    count_statistical(texts.size(), true);
    std::vector<LuoshuVector> out;
    out.reserve(texts.size());
    for (const std::string& t : texts) out.push_back(statistical_.encode_text(t));
    return out;
}

// Produces the vector and its embedding from one model pass. `nullopt` tells the caller to take
// another route, as statistics yield no embedding. Neither success nor failure here touches the
// mode or the recovery streak.
std::optional<std::vector<DualEncoding>> LuoshuEncoderMl::encode_both_batch(
    std::span<const std::string> texts) {
    const ModelPtr model = ensure_model_loaded();
    if (!model) return std::nullopt;
    touch();
    auto pairs = dual_encode_parallel(*model, texts);
    if (!pairs) {
        print_line(fmt::format("[QVZ·编码] 双产出批量编码失败: {}；回退既有路径", pairs.error()));
        return std::nullopt;
    }
    if (pairs->size() != texts.size()) {
        print_line(fmt::format("[QVZ·编码] 双产出批量返回 {} 条，期望 {} 条；回退既有路径",
                               pairs->size(), texts.size()));
        return std::nullopt;
    }
    {
        // Counted only once the result is known to be complete, so a fallback by the caller is not
        // counted twice.
        auto status = sync::mutex_lock_or_recover(status_mutex_);
        status_.encode_count += texts.size();
        status_.last_encode_ms = now_ms();
    }
    return std::move(*pairs);
}

void LuoshuEncoderMl::switch_to_statistical(std::string_view reason) {
    auto status = sync::mutex_lock_or_recover(status_mutex_);
    auto recovery = sync::mutex_lock_or_recover(recovery_mutex_);
    // Only the first failure after ML mode acts. Later ones, including those of threads failing at
    // the same moment, keep the original reason and do not log the switch again; their streak
    // reset is left to `count_statistical`.
    if (status_.mode != kModeMl) return;
    status_.mode = kModeStatistical;
    status_.degrade_reason = std::string(reason);
    status_.fidelity = kFidelityStatistical;
    status_.note = fmt::format(
        "降级统计模式：ML 编码器不可用（{}），当前使用词频编码，语义保真度降低", reason);
    recovery_.cooling = true;
    recovery_.consecutive_successes = 0;
    recovery_.last_failure = std::string(reason);
    print_line(fmt::format("[QVZ·编码器] 模式切换: ML → 统计（原因: {}）需要连续 {} 次 ML 成功后方可恢复",
                           reason, recovery_.required_successes));
}

void LuoshuEncoderMl::unload_if_idle(uint64_t threshold_secs) {
    // A threshold of 0 turns idle unloading off.
    if (threshold_secs == 0) return;
    const uint64_t last = last_used_ms_.load();
    if (last == 0) return;
    const uint64_t now = now_ms();
    // If the clock has stepped back, the idle time is 0 rather than a huge wrapped number.
    const uint64_t idle = now > last ? now - last : 0;
    // Seconds become milliseconds, 300 giving 300000; a value too large to multiply is held at the
    // maximum instead of wrapping to a short limit.
    const uint64_t limit = threshold_secs > std::numeric_limits<uint64_t>::max() / 1000
                               ? std::numeric_limits<uint64_t>::max()
                               : threshold_secs * 1000;
    if (idle < limit) return;

    // Takes the model out under the lock but destroys it after the lock is gone, so encoders are
    // not kept waiting while memory is freed.
    ModelPtr released;
    {
        auto guard = sync::rwlock_write_or_recover(model_lock_);
        released = std::move(model_);
        model_ = nullptr;
        // Marked while the slot is still locked: a caller in between would
        // otherwise find neither a model nor a pending reload.
        if (released) {
            reload_pending_.store(true);
            // With the clock at 0, further calls return early until a reload stamps it again.
            last_used_ms_.store(0);
        }
    }
    if (!released) return;
    // Freed here unless an encoding in progress still holds it; then the
    // last holder frees it.
    released.reset();
    print_line(fmt::format(
        "[QVZ·编码器] 语义模型已空闲 {}s（阈值 {}s），释放模型内存；下次检索自动重载", idle / 1000,
        threshold_secs));
}

// Returns a copy made under the lock, so the fields belong together even if the mode changes right
// afterwards.
EncoderStatus LuoshuEncoderMl::status_snapshot() const {
    auto guard = sync::mutex_lock_or_recover(status_mutex_);
    return status_;
}

// Reports the recorded mode, not whether a model is in memory: an idle unload leaves the status
// alone, so this can be true while the model waits to be reloaded.
bool LuoshuEncoderMl::is_ml_mode() const {
    return status_snapshot().mode == kModeMl;
}

}  // namespace qvz::luoshu_encoder_ml
