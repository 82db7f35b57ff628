/*
 * Turns text into embedding vectors with a tokenizer and a BERT network, and assembles such a
 * model from files on disk or from a model hub. load_network picks the source, reads tokenizer,
 * configuration and weights into one ModelFiles, builds the network and settles pooling and prefix
 * from the model id and the environment. After that, single texts and batches take the same path:
 * prepare tokenizes and truncates, forward_rows computes the token rows, and pool reduces them to
 * one vector inside the callback. Failures travel back as ready-to-show message strings, and the
 * first one ends the call.
 */
#include "model/bert_sentence_model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "model/sentence_model.hpp"
#include "model/model_downloader.hpp"
#include "model/model_hub.hpp"
#include "model/pytorch_pickle.hpp"
#include "model/safetensors.hpp"
#include "base/env.hpp"
#include "platform/paths.hpp"
#include "base/text.hpp"

namespace qvz::bert_sentence_model {

namespace fs = std::filesystem;

namespace {

void print_line(const std::string& line) { fmt::print(stderr, "{}\n", line); }

// Pools one sequence from its computed rows (each `h` floats); the rows
// after them are padding, which the mask leaves out anyway.
Embedding pool(std::span<const float> rows_span, std::span<const float> mask, size_t h,
               Pooling pooling) {
    const float* rows = rows_span.data();
    Embedding out(h, 0.0f);
    // CLS pooling is the first token's row as it stands: the mask is not consulted and nothing is
    // averaged.
    if (pooling == Pooling::CLS) {
        std::copy(rows, rows + h, out.begin());
        return out;
    }
    // The mask may span the full padded length while the rows stop at the last real token, so it
    // is cut to the row count to keep the loop inside rows. With h = 4, 12 floats and a mask of 8
    // entries, 3 entries remain.
    mask = mask.first(std::min(mask.size(), rows_span.size() / h));
    float mask_sum = 0.0f;
    for (size_t t = 0; t < mask.size(); ++t) {
        const float m = mask[t];
        if (m == 0.0f) continue;
        // Summing the weights gives the divisor for the mean: a mask of 1, 0, 1 adds rows 0 and 2
        // and divides by 2, not 3.
        mask_sum += m;
        const float* r = rows + t * h;
        for (size_t k = 0; k < h; ++k) out[k] += r[k] * m;
    }
    // A sequence without a single real token would divide by zero and spread
    // NaN into the index; its embedding stays the zero vector instead.
    if (mask_sum > 0.0f) {
        for (float& x : out) x /= mask_sum;
    }
    return out;
}

}  // namespace

BertSentenceModel::BertSentenceModel(Config config, bert::BertModel network,
                                     tokenizer::Tokenizer tokenizer)
    : SentenceModel(std::move(config)),
      network_(std::move(network)),
      tokenizer_(std::move(tokenizer)) {
    // The lookup goes through the member because the parameter of nearly the same name has already
    // been moved from. A vocabulary without this token falls back to id 0; padded positions carry
    // mask 0, so the id chosen is not attended to.
    pad_id_ = tokenizer_.token_to_id("[PAD]").value_or(0);
}

// Common first step of embed and embed_batch. The prefix is joined on before tokenizing, so its
// tokens count towards max_tokens.
ModelResult<tokenizer::Encoding> BertSentenceModel::prepare(std::string_view text,
                                                            size_t max_tokens) const {
    std::string full;
    if (!text_prefix().empty()) {
        full = text_prefix();
        full.append(text);
        // The view is redirected to the joined string, which must therefore outlive the encode
        // call. Without a prefix the caller's text is encoded directly and nothing is copied.
        text = full;
    }
    auto enc = tokenizer_.encode(text);
    if (!enc) return std::unexpected(fmt::format("分词失败: {}", enc.error().message));
    // Keeps the first max_tokens tokens: 600 tokens under a limit of 512 lose the last 88. The
    // three arrays are parallel and have to be cut together.
    if (enc->ids.size() > max_tokens) {
        enc->ids.resize(max_tokens);
        enc->attention_mask.resize(max_tokens);
        enc->type_ids.resize(max_tokens);
    }
    return std::move(*enc);
}

// Runs the text as a batch of one, so no padding is needed. The use argument changes only the
// wording of error messages, not the vector.
ModelResult<Embedding> BertSentenceModel::embed(std::string_view text, size_t max_tokens,
                                                sentence_model::SingleTextUse use) const {
    const bool encoding = use == sentence_model::SingleTextUse::Encoding;
    auto enc = prepare(text, max_tokens);
    if (!enc) return std::unexpected(std::move(enc.error()));
    // A text that yields no tokens is an error here, before the network is asked for a zero-length
    // pass.
    if (enc->ids.empty()) {
        return std::unexpected(fmt::format("{}: 分词结果为空",
                                           encoding ? "创建 input_ids" : "input_ids"));
    }
    // The encoding's mask values are converted to floats because the network takes a float mask;
    // pool reuses the same vector.
    std::vector<float> mask(enc->attention_mask.begin(), enc->attention_mask.end());
    Embedding out;
    const size_t h = network_.config().hidden_size;
    // The rows are valid only during the callback, so pooling happens there and only the resulting
    // vector, which owns its memory, leaves it.
    auto done = network_.forward_rows(enc->ids, mask, 1, enc->ids.size(),
                                      [&](size_t, std::span<const float> rows) {
                                          out = pool(rows, mask, h, pooling());
                                      });
    if (!done) {
        return std::unexpected(fmt::format("{}: {}", encoding ? "BERT 前向" : "forward",
                                           done.error().message));
    }
    return out;
}

// Returns one embedding per text in input order. A text that fails to tokenize fails the whole
// batch, with no partial result.
ModelResult<std::vector<Embedding>> BertSentenceModel::embed_batch(
    std::span<const std::string> texts) const {
    std::vector<Embedding> out;
    if (texts.empty()) return out;
    std::vector<tokenizer::Encoding> encodings;
    encodings.reserve(texts.size());
    size_t longest = 0;
    // All texts are tokenized before any matrix is allocated, since the width of the batch is the
    // longest token count among them.
    for (const std::string& t : texts) {
        auto enc = prepare(t, sentence_model::kMaxTokens);
        if (!enc) return std::unexpected(std::move(enc.error()));
        longest = std::max(longest, enc->ids.size());
        encodings.push_back(std::move(*enc));
    }
    const size_t n = texts.size();
    // The width is at least 1, so the matrices keep a column even if no text produced a token.
    const size_t len = std::max<size_t>(longest, 1);
    // Both matrices start out as pure padding and are then overwritten from the left of each row.
    // Token counts 3 and 5 give a width of 5 and 10 cells; row 0 fills cells 0 to 2 and leaves 3
    // and 4 as padding with mask 0.
    std::vector<uint32_t> ids(n * len, pad_id_);
    std::vector<float> mask(n * len, 0.0f);
    for (size_t b = 0; b < n; ++b) {
        const tokenizer::Encoding& e = encodings[b];
        std::copy(e.ids.begin(), e.ids.end(), ids.begin() + static_cast<std::ptrdiff_t>(b * len));
        for (size_t t = 0; t < e.ids.size(); ++t) {
            mask[b * len + t] = static_cast<float>(e.attention_mask[t]);
        }
    }
    // Sized before the pass so that the callback can store each result by its sequence index,
    // regardless of the order of the calls.
    out.resize(n);
    const size_t h = network_.config().hidden_size;
    auto done = network_.forward_rows(ids, mask, n, len, [&](size_t b, std::span<const float> rows) {
        // Passes the full-width mask row of sequence b, cells b * len up to (b + 1) * len; pool
        // shortens it to the rows that were computed.
        out[b] = pool(rows, std::span<const float>(mask).subspan(b * len, len), h, pooling());
    });
    if (!done) return std::unexpected(fmt::format("BERT 前向: {}", done.error().message));
    return out;
}

// Guesses pooling and prefix from the lowercased model id, then lets two environment variables
// override the guess independently of each other.
PoolingChoice choose_pooling(std::string_view model_id) {
    const std::string id = text::to_lower(model_id);
    // The letters e5 count only after a hyphen or beside a slash, so "multilingual-e5-small"
    // matches while "abce5x" does not.
    const bool e5 = id.find("-e5-") != std::string::npos || id.find("-e5") != std::string::npos ||
                    id.find("e5/") != std::string::npos || id.find("/e5") != std::string::npos;
    PoolingChoice c;
    if (e5) {
        // The trailing space belongs to the prefix, because prepare appends the text directly
        // after it.
        c.text_prefix = "passage: ";
        c.pooling = Pooling::Mean;
    } else {
        // Reached only for ids that did not match e5, so an id containing both names gets mean
        // pooling.
        c.pooling = id.find("bge") != std::string::npos ? Pooling::CLS : Pooling::Mean;
    }
    // Read after the guess so that the setting wins. A value other than the two recognised ones,
    // compared without regard to case, leaves the guess in place.
    if (const auto p = env::get("QVZ_MODEL_POOLING")) {
        const std::string v = text::to_lower(*p);
        if (v == "mean") c.pooling = Pooling::Mean;
        if (v == "cls") c.pooling = Pooling::CLS;
    }
    // "none" removes a guessed prefix and "e5" adds one to a model whose id did not suggest it;
    // the pooling stays as chosen above.
    if (const auto p = env::get("QVZ_MODEL_PREFIX_STYLE")) {
        const std::string v = text::to_lower(*p);
        if (v == "none") c.text_prefix.clear();
        if (v == "e5") c.text_prefix = "passage: ";
    }
    return c;
}

// Searches the working directory, then the executable's folder, then the home directory, and
// returns the first folder that holds model files. A base location that cannot be determined is
// skipped, not reported.
std::optional<fs::path> find_local_model(std::string_view dir_name) {
    std::vector<fs::path> candidates;
    std::error_code ec;
    if (const fs::path cwd = fs::current_path(ec); !ec) candidates.push_back(cwd / "models" / dir_name);
    if (const auto exe = platform::current_exe(); exe && exe->has_parent_path()) {
        candidates.push_back(exe->parent_path() / "models" / dir_name);
    }
    if (const auto home = platform::home_dir_from_env()) {
        candidates.push_back(*home / ".kestrix-recall" / "models" / dir_name);
    }
    for (const fs::path& c : candidates) {
        if (model_downloader::has_model_files(c)) return c;
    }
    return std::nullopt;
}

namespace {

// What both sources deliver to load_network. The tokenizer is optional so that the struct can
// exist before one is parsed; read_local and read_from_hub fill it before they return success, and
// load_network dereferences it on that basis.
struct ModelFiles {
    std::optional<tokenizer::Tokenizer> tokenizer;
    bert::BertConfig config;
    std::shared_ptr<const tensor_set::TensorSet> weights;
};

ModelResult<std::string> read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // errno is captured straight after the failed open, before another call can overwrite it.
        std::error_code ec(errno, std::generic_category());
        return std::unexpected(ec.message());
    }
    std::ostringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

ModelResult<bert::BertConfig> read_config(const fs::path& path) {
    auto textc = read_text(path);
    if (!textc) {
        return std::unexpected(
            fmt::format("打开 config.json 失败: {}\n路径: {}", textc.error(), path.string()));
    }
    auto config = bert::parse_config(*textc);
    if (!config) return std::unexpected(fmt::format("解析 config.json 失败: {}", config.error().message));
    return *config;
}

// The pickle branch, with the hint line that differs between the local
// and the hub source.
ModelResult<std::shared_ptr<const tensor_set::TensorSet>> read_pickle(const fs::path& path,
                                                                      std::string_view hint) {
    auto set = pytorch_pickle::load_file(path);
    if (!set) {
        // The "tensor" code marks a failure tied to one tensor, whose name goes into the message;
        // other failures get the caller's hint instead.
        if (set.error().code == "tensor") {
            return std::unexpected(fmt::format("加载 tensor '{}' 失败: {}", set.error().tensor_name,
                                               set.error().message));
        }
        return std::unexpected(
            fmt::format("pickle 加载 pytorch_model.bin 失败: {}\n{}", set.error().message, hint));
    }
    // A file that parses but contains no tensors is refused here, where the message can still
    // point to the file as the cause.
    if (set->size() == 0) {
        return std::unexpected(std::string(
            "pytorch_model.bin 中未找到任何 tensor\n提示: 文件可能已损坏，请尝试重新下载"));
    }
    return std::make_shared<const tensor_set::TensorSet>(std::move(*set));
}

// with_path adds the file path to the error; read_local asks for it, read_from_hub does not.
ModelResult<std::shared_ptr<const tensor_set::TensorSet>> read_safetensors(const fs::path& path,
                                                                           bool with_path) {
    auto set = safetensors::load_file(path);
    if (!set) {
        if (with_path) {
            return std::unexpected(fmt::format("safetensors 加载失败: {}\n路径: {}",
                                               set.error().message, path.string()));
        }
        return std::unexpected(fmt::format("safetensors 加载失败: {}", set.error().message));
    }
    return std::make_shared<const tensor_set::TensorSet>(std::move(*set));
}

ModelResult<ModelFiles> read_local(const fs::path& folder) {
    ModelFiles files;
    auto tok = tokenizer::Tokenizer::from_file(folder / "tokenizer.json");
    if (!tok) return std::unexpected(fmt::format("加载本地分词器失败: {}", tok.error().message));
    files.tokenizer.emplace(std::move(*tok));
    auto config = read_config(folder / "config.json");
    if (!config) return std::unexpected(std::move(config.error()));
    files.config = *config;
    std::error_code ec;
    // Safetensors is preferred when both formats are present. The non-throwing exists returns
    // false on an error, which leads to the pickle file being tried.
    auto weights = fs::exists(folder / "model.safetensors", ec)
                       ? read_safetensors(folder / "model.safetensors", true)
                       : read_pickle(folder / "pytorch_model.bin",
                                     "提示: 文件可能已损坏，请尝试转换为 safetensors 格式后再试");
    if (!weights) return std::unexpected(std::move(weights.error()));
    files.weights = std::move(*weights);
    return files;
}

// Fetches the same set of files as read_local, after checking that the hub answers. The second,
// longer probe runs only if the first fails, so a fast connection does not wait for it.
ModelResult<ModelFiles> read_from_hub(std::string_view model_id, std::string_view dir_name) {
    using std::chrono::seconds;
    if (!model_hub::run_probe(seconds(3))) {
        print_line("[QVZ·洛书ML] 3s 快速检测超时，尝试 6s 宽容检测...");
        if (!model_hub::run_probe(seconds(6))) {
            return std::unexpected(
                std::string("HuggingFace 不可达（3s+6s 双层检测均超时），自动降级为统计编码器"));
        }
        print_line("[QVZ·洛书ML] 6s 宽容检测通过，网络较慢但可用");
    }
    std::string endpoint(model_hub::kDefaultEndpoint);
    // HF_ENDPOINT, when set, replaces the default endpoint for the client and the downloads made
    // through it.
    if (const auto e = env::get("HF_ENDPOINT")) endpoint = *e;
    auto client = model_hub::make_client(endpoint);
    if (!client) return std::unexpected(fmt::format("连接 HF Hub 失败: {}", client.error()));
    auto repo = (*client)->open_repo(model_id);
    if (!repo) return std::unexpected(fmt::format("连接 HF Hub 失败: {}", repo.error()));

    ModelFiles files;
    // Tokenizer and configuration come first, so a failure in either returns before the weights
    // are requested.
    auto tok_path = (*repo)->get("tokenizer.json");
    if (!tok_path) return std::unexpected(fmt::format("下载分词器失败: {}", tok_path.error()));
    auto tok = tokenizer::Tokenizer::from_file(*tok_path);
    if (!tok) return std::unexpected(fmt::format("解析分词器失败: {}", tok.error().message));
    files.tokenizer.emplace(std::move(*tok));

    auto config_path = (*repo)->get("config.json");
    if (!config_path) return std::unexpected(fmt::format("下载配置失败: {}", config_path.error()));
    auto config_text = read_text(*config_path);
    if (!config_text) {
        return std::unexpected(fmt::format("打开 config.json 失败: {}", config_text.error()));
    }
    auto config = bert::parse_config(*config_text);
    if (!config) return std::unexpected(fmt::format("解析 config.json 失败: {}", config.error().message));
    files.config = *config;

    // The pickle file is requested only if safetensors cannot be fetched. A safetensors file that
    // arrives but does not load is an error and does not fall through to the other format.
    if (auto st = (*repo)->get("model.safetensors")) {
        auto weights = read_safetensors(*st, false);
        if (!weights) return std::unexpected(std::move(weights.error()));
        files.weights = std::move(*weights);
    } else if (auto bin = (*repo)->get("pytorch_model.bin")) {
        auto weights = read_pickle(*bin, "提示: 如果持续失败，请尝试转换为 safetensors 格式");
        if (!weights) return std::unexpected(std::move(weights.error()));
        files.weights = std::move(*weights);
    } else {
        return std::unexpected(fmt::format(
            "下载模型文件失败（safetensors 和 pytorch_model.bin 均不可用）: {}\n提示: "
            "请检查网络连接，或手动将模型文件放到 models/{} 目录",
            bin.error(), dir_name));
    }
    return files;
}

}  // namespace

// The hub is contacted only when no local folder is found; a local folder that fails to load
// returns its error without trying the hub.
ModelResult<std::unique_ptr<BertSentenceModel>> load_network(std::string_view model_id) {
    const std::string dir_name = sentence_model::model_dir_name(model_id);
    ModelResult<ModelFiles> files;
    std::string_view source;
    if (const auto local = find_local_model(dir_name)) {
        print_line(fmt::format("[QVZ·洛书ML] 使用本地模型: {}", local->string()));
        source = "本地";
        files = read_local(*local);
    } else {
        source = "远程";
        files = read_from_hub(model_id, dir_name);
    }
    if (!files) return std::unexpected(std::move(files.error()));

    // The network takes over the weights, but files->config is only read and remains usable below.
    auto network = bert::BertModel::build(files->config, std::move(files->weights));
    if (!network) return std::unexpected(fmt::format("构建 BERT 模型失败: {}", network.error().message));
    const size_t hidden = files->config.hidden_size;
    // Both limits are inclusive: 128 and 2048 pass, 127 and 2049 are rejected as a sign of damaged
    // or mismatched files.
    if (hidden < 128 || hidden > 2048) {
        return std::unexpected(fmt::format(
            "模型 config.json 中 hidden_size={} 异常，疑似文件损坏或版本不匹配。请检查 models/{} "
            "目录下的模型文件是否完整",
            hidden, dir_name));
    }
    PoolingChoice choice = choose_pooling(model_id);
    // Trimmed for display only. The view is used for the log line before choice.text_prefix is
    // moved into the configuration, which keeps the untrimmed prefix.
    const std::string_view shown_prefix = text::trim(choice.text_prefix);
    print_line(fmt::format("[QVZ·洛书ML] 模型加载完成: {} (hidden_size={}, 池化={}, 前缀={})", source,
                           hidden, sentence_model::pooling_name(choice.pooling),
                           shown_prefix.empty() ? std::string_view("无") : shown_prefix));
    sentence_model::SentenceModel::Config config{hidden, choice.pooling,
                                                 std::move(choice.text_prefix)};
    return std::make_unique<BertSentenceModel>(std::move(config), std::move(*network),
                                               std::move(*files->tokenizer));
}

}  // namespace qvz::bert_sentence_model
