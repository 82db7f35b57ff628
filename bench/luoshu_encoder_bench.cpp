// Statistical encodings per second, the encoder of last resort that every
// remember, recall and re-classification falls back to without a model.
#include <benchmark/benchmark.h>

#include <string>

#include "engine/luoshu_encoder.hpp"
#include "engine/mirror_trapezoid.hpp"

using namespace qvz;

namespace {

// Mixed Chinese and English text with code-like tokens, as memories look.
std::string sample_text(size_t chars) {
    static const char* pieces[] = {"数据库连接池", " max_connections=20 ", "用户偏好深色主题",
                                   " retry with backoff; ", "部署脚本", " cache.invalidate() "};
    std::string out;
    size_t count = 0;
    for (size_t i = 0; count < chars; ++i) {
        const std::string piece = pieces[i % 6];
        for (size_t b = 0; b < piece.size() && count < chars;) {
            const auto lead = static_cast<unsigned char>(piece[b]);
            const size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            out.append(piece, b, len);
            b += len;
            ++count;
        }
    }
    return out;
}

void encode_text(benchmark::State& state) {
    const std::string text = sample_text(static_cast<size_t>(state.range(0)));
    const luoshu_encoder::LuoshuEncoder encoder;
    for (auto _ : state) benchmark::DoNotOptimize(encoder.encode_text(text));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(encode_text)->Arg(40)->Arg(2000);

// Encoding plus the trigram projection, as the remember path does it.
void encode_and_project(benchmark::State& state) {
    const std::string text = sample_text(static_cast<size_t>(state.range(0)));
    const luoshu_encoder::LuoshuEncoder encoder;
    for (auto _ : state) {
        benchmark::DoNotOptimize(mirror_trapezoid::mirror_project(encoder.encode_text(text)));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(encode_and_project)->Arg(40)->Arg(2000);

}  // namespace

BENCHMARK_MAIN();
