#pragma once
// The Lo Shu vocabulary and the statistical text encoder.
//
// A Lo Shu vector is nine 32-bit floats, the cells of the 3x3 square
// 4 9 2 / 3 5 7 / 8 1 6 read row by row; the eight outer cells belong to the
// eight trigrams and the centre (cell 4) is always derived from them. Every
// producer of such vectors ends with `normalize_luoshu_vector`, so stored
// vectors have no negative or non-finite cell and unit length.
//
// `LuoshuEncoder` turns any text into a vector from character statistics
// alone (where the characters fall and which letter/digit pairs occur). It
// needs no model and is the fallback of the hybrid encoder.
//
// Threading: everything here is a pure function of its arguments; any number
// of threads may call it at once, `LuoshuEncoder::encode_text` included.
//
// Arithmetic is done in 32-bit floats in a fixed order so that results are
// the same on every machine (the build forbids fused multiply-add).
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace qvz::luoshu_encoder {

using LuoshuVector = std::array<float, 9>;

// Indexed by trigram index (0..7); every trigram index in the system follows
// this order.
inline constexpr std::array<std::string_view, 8> BAGUA_NAMES = {
    "乾·天", "兑·泽", "离·火", "震·雷", "巽·风", "坎·水", "艮·山", "坤·地"};
inline constexpr std::array<std::string_view, 8> BAGUA_CATEGORIES = {
    "刚性法则", "愉悦表达", "依附关联", "变动触发", "渗透影响", "陷溺困境", "止息积累", "承载基础"};
// The cell each trigram owns; the centre (4) belongs to none.
inline constexpr std::array<uint8_t, 8> BAGUA_CELLS = {8, 5, 1, 3, 0, 7, 6, 2};
// The Lo Shu square divided by 15, by cell; it sums to 3.
inline constexpr LuoshuVector LUOSHU_PRIOR = {4.0f / 15.0f, 9.0f / 15.0f, 2.0f / 15.0f,
                                              3.0f / 15.0f, 5.0f / 15.0f, 7.0f / 15.0f,
                                              8.0f / 15.0f, 1.0f / 15.0f, 6.0f / 15.0f};
// Every row, column and diagonal sum of the unit-length Lo Shu square:
// 15 / sqrt(285), the squares of 1..9 summing to 285.
inline constexpr float LINE_CONSTANT = 0.88852334f;

// Cells that are NaN, infinite or negative become 0 (so a record holding the
// vector can always be written), the centre becomes the mean of the eight
// outer cells, and the vector is scaled to unit length; a vector without
// length becomes nine cells of 1/3.
void normalize_luoshu_vector(LuoshuVector& v);

// Mean distance of the (normalised copies of the) vectors from the magic
// square's line sums; 0 for an empty list and for the Lo Shu square itself.
float average_luoshu_deviation(std::span<const LuoshuVector> vectors);

// Shannon entropy in bits of a trigram histogram (counts in trigram order):
// 0 when empty or concentrated in one trigram, 3 when uniform.
float bagua_entropy(const std::array<uint64_t, 8>& counts);

// The store's balance figures. Field order is the JSON key order of the
// record where a reply writes it as a record.
struct DaoMetrics {
    uint64_t encodings_total = 0;
    uint64_t compositions_total = 0;
    uint64_t recalls_total = 0;
    uint64_t corrections_total = 0;
    uint64_t active_memories = 0;
    uint64_t crystallized_memories = 0;
    uint64_t archived_memories = 0;
    float dao_isomorphism_score = 0.0f;
    float avg_luoshu_deviation = 0.0f;
    float bagua_entropy = 0.0f;
    float synthesis_ratio = 0.0f;
    uint64_t last_collected_ms = 0;
};

// The store's five activity counters, in their order.
struct DaoCounterValues {
    uint64_t encodings_total = 0;
    uint64_t compositions_total = 0;
    uint64_t recalls_total = 0;
    uint64_t corrections_total = 0;
    uint64_t last_collected_ms = 0;
};

// Counts are the caller's (what they mean depends on the caller);
// the structural score falls linearly to 0 at a deviation of 2.045581.
DaoMetrics build_dao_metrics(const DaoCounterValues& counters, uint64_t active, uint64_t crystallized,
                             uint64_t archived, float avg_deviation, const std::array<uint64_t, 8>& histogram);

// The statistical encoder. It keeps no state that changes a result.
class LuoshuEncoder {
public:
    LuoshuEncoder() = default;

    // Unit-length vector without negative cells; never fails, the empty text
    // included (it gives the normalised Lo Shu square).
    LuoshuVector encode_text(std::string_view text) const;
};

}  // namespace qvz::luoshu_encoder
