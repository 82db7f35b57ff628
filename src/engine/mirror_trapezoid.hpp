#pragma once
// Classification of Lo Shu vectors into the eight trigrams, the 64-valued
// hexagram code, and the ways groups of vectors are merged (synthesis) and
// taken apart again (unfolding).
//
// The trigram of a vector is not simply its strongest cell: after the raw
// projection the five-phase relations of the leading trigram's element add
// bonuses and penalties, which may move the choice to another trigram.
//
// Threading: pure functions of their arguments; safe from any thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/luoshu_encoder.hpp"

namespace qvz::mirror_trapezoid {

using luoshu_encoder::LuoshuVector;

// Five-phase element of each trigram, in trigram order:
// 0 metal, 1 wood, 2 water, 3 fire, 4 earth.
inline constexpr std::array<uint8_t, 8> BAGUA_ELEMENTS = {0, 0, 3, 1, 1, 2, 4, 4};
// By element of the leading trigram: the element whose trigrams gain 1.0.
inline constexpr std::array<uint8_t, 5> ELEMENT_BOOST = {2, 3, 0, 4, 1};
// By element of the leading trigram: the element whose trigrams lose 0.5.
inline constexpr std::array<uint8_t, 5> ELEMENT_PENALTY = {1, 4, 3, 0, 2};

struct TrigramProjection {
    std::string_view name;      // one of BAGUA_NAMES, always that of `index`
    std::string_view category;  // one of BAGUA_CATEGORIES, always that of `index`
    std::array<float, 8> scores{};  // final scores, relation bonuses included
    uint8_t index = 0;
};

// The trigram of a vector (need not be normalised). Never fails; a NaN score
// never wins, so nine NaN cells give trigram 0.
TrigramProjection mirror_project(const LuoshuVector& v);

// Cosine of two vectors clamped to -1..1; 0 when either has no length or the
// quotient is NaN.
float cosine9(const LuoshuVector& a, const LuoshuVector& b);
// The length of a vector as `cosine9` takes it.
float length9(const LuoshuVector& v);
// `cosine9` of vectors whose `length9` is known, to the bit: a store's
// vectors are compared with every query.
float cosine9_of(const LuoshuVector& a, float length_a, const LuoshuVector& b, float length_b);

struct VectorClassification {
    std::string_view bagua_category;
    LuoshuVector luoshu_vector{};
    float topological_depth = 0.0f;
    bool changed = false;
    uint8_t bagua_index = 0;
};

// The classification fields a memory currently holds. The category view must
// stay valid for the call.
struct StoredClassification {
    std::optional<uint8_t> bagua_index;
    std::optional<std::string_view> bagua_category;
    std::optional<LuoshuVector> luoshu_vector;
    float topological_depth = 0.0f;
};

// New classification fields for vector `v`, and whether they differ from
// what the memory holds. The depth is 1 - centre cell clamped to 0..1; a
// centre that is not a number counts as 0 (depth 1), so that the stored
// depth stays a number.
VectorClassification classify_memory_vector(const StoredClassification& current,
                                            const LuoshuVector& v);

// The same for a memory record (any type with the memory's field names);
// the memory is only read.
template <class MemoryLike>
VectorClassification classify_memory_vector(const MemoryLike& m, const LuoshuVector& v) {
    StoredClassification current;
    current.bagua_index = m.bagua_index;
    if (m.bagua_category) current.bagua_category = std::string_view(*m.bagua_category);
    current.luoshu_vector = m.luoshu_vector;
    current.topological_depth = m.topological_depth;
    return classify_memory_vector(current, v);
}

// Hexagram code 0..63: upper trigram = the projection, lower trigram = the
// trigram cell ranked next after the strongest cell (the centre passed
// over). Absent without a vector.
std::optional<uint8_t> memory_hexagram(const std::optional<LuoshuVector>& luoshu_vector);

struct WeightedCentroid {
    std::vector<float> weights;  // one per member, in member order, summing to 1
    LuoshuVector centroid{};
    float weight_entropy = 0.0f;  // 0..1
    float dispersion = 0.0f;      // 0..1
};

// Merges a group: each member weighs by its agreement with the plain mean.
// One member is returned unchanged (not normalised); none gives zeros.
WeightedCentroid weighted_centroid(std::span<const LuoshuVector> members);

// Cell indices in ascending order.
struct CellSet {
    std::array<uint8_t, 9> cells{};
    size_t count = 0;
    const uint8_t* begin() const { return cells.data(); }
    const uint8_t* end() const { return cells.data() + count; }
    size_t size() const { return count; }
    bool empty() const { return count == 0; }
};

// The cells whose value is at least `threshold`; a NaN cell never qualifies.
CellSet cells_at_or_above(const LuoshuVector& v, float threshold);

struct UnfoldedVectors {
    std::vector<LuoshuVector> sub_vectors;  // one per active cell, ascending cell order
    std::vector<float> weights;             // the cell's share of the total activation
    float fidelity = 0.0f;                  // 0..1: how well the merged parts give back v
};

// Takes a merged vector apart: every cell of at least
// max(min_activation, 0.01) becomes a sub-vector dominated by that cell.
UnfoldedVectors unfold_vector(const LuoshuVector& v, float min_activation);

}  // namespace qvz::mirror_trapezoid
