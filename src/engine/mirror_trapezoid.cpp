#include "engine/mirror_trapezoid.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qvz::mirror_trapezoid {

namespace {

using luoshu_encoder::BAGUA_CATEGORIES;
using luoshu_encoder::BAGUA_CELLS;
using luoshu_encoder::BAGUA_NAMES;

// Row i: 0.9 on the trigram's own cell, 0.1 on each other cell.
constexpr std::array<std::array<float, 9>, 8> kWeights = [] {
    std::array<std::array<float, 9>, 8> w{};
    for (size_t i = 0; i < 8; ++i) {
        for (size_t j = 0; j < 9; ++j) w[i][j] = j == BAGUA_CELLS[i] ? 0.9f : 0.1f;
    }
    return w;
}();

// Index of the largest score; a later score takes over only when strictly
// greater, so ties keep the lower index and a NaN never wins nor loses a
// place it already holds.
uint8_t best_of(const std::array<float, 8>& scores) {
    uint8_t best = 0;
    for (uint8_t i = 1; i < 8; ++i) {
        if (scores[i] > scores[best]) best = i;
    }
    return best;
}

float length_squared(const LuoshuVector& v) {
    float s = 0.0f;
    for (float x : v) s += x * x;
    return s;
}

}  // namespace

TrigramProjection mirror_project(const LuoshuVector& v) {
    // Row i of the weights times v, written as (sum - own) * 0.1 + own * 0.9.
    // Summing the nine products row by row rounds differently depending on
    // where the 0.9 sits, so nine equal cells would not tie and the choice
    // would hinge on rounding; this form ties them exactly and is exact
    // wherever the row sum is (one-hot and sparse vectors).
    float total = 0.0f;
    for (float x : v) total += x;
    std::array<float, 8> scores{};
    for (size_t i = 0; i < 8; ++i) {
        const float own = v[BAGUA_CELLS[i]];
        if (std::isfinite(total)) {
            scores[i] = (total - own) * 0.1f + own * 0.9f;
        } else {
            float s = 0.0f;
            for (size_t j = 0; j < 9; ++j) s += v[j] * kWeights[i][j];
            scores[i] = s;
        }
    }
    const uint8_t element = BAGUA_ELEMENTS[best_of(scores)];
    for (size_t i = 0; i < 8; ++i) {
        const uint8_t g = BAGUA_ELEMENTS[i];
        float bonus = 0.0f;
        if (g == element) {
            bonus = 0.3f;
        } else if (g == ELEMENT_BOOST[element]) {
            bonus = 1.0f;
        } else if (g == ELEMENT_PENALTY[element]) {
            bonus = -0.5f;
        }
        scores[i] += bonus;
    }
    TrigramProjection p;
    p.index = best_of(scores);
    p.name = BAGUA_NAMES[p.index];
    p.category = BAGUA_CATEGORIES[p.index];
    p.scores = scores;
    return p;
}

float length9(const LuoshuVector& v) { return std::sqrt(length_squared(v)); }

float cosine9_of(const LuoshuVector& a, float length_a, const LuoshuVector& b, float length_b) {
    float dot = 0.0f;
    for (size_t i = 0; i < 9; ++i) dot += a[i] * b[i];
    // A sum of squares is 0 exactly when its root is (NaN is neither).
    if (length_a == 0.0f || length_b == 0.0f) return 0.0f;
    const float c = dot / (length_a * length_b);
    if (std::isnan(c)) return 0.0f;
    return std::clamp(c, -1.0f, 1.0f);
}

float cosine9(const LuoshuVector& a, const LuoshuVector& b) { return cosine9_of(a, length9(a), b, length9(b)); }

VectorClassification classify_memory_vector(const StoredClassification& current,
                                            const LuoshuVector& v) {
    const TrigramProjection p = mirror_project(v);
    VectorClassification out;
    out.bagua_index = p.index;
    out.bagua_category = p.category;
    out.luoshu_vector = v;
    const float centre = std::isnan(v[4]) ? 0.0f : v[4];
    out.topological_depth = std::clamp(1.0f - centre, 0.0f, 1.0f);

    bool same = current.bagua_index == p.index && current.bagua_category == p.category &&
                current.luoshu_vector.has_value();
    if (same) {
        // Element-wise ==, so a NaN cell on either side counts as different.
        for (size_t i = 0; i < 9 && same; ++i) same = (*current.luoshu_vector)[i] == v[i];
    }
    if (same) {
        same = std::fabs(current.topological_depth - out.topological_depth) <=
               std::numeric_limits<float>::epsilon();
    }
    out.changed = !same;
    return out;
}

std::optional<uint8_t> memory_hexagram(const std::optional<LuoshuVector>& luoshu_vector) {
    if (!luoshu_vector) return std::nullopt;
    const LuoshuVector& v = *luoshu_vector;
    const uint8_t upper = mirror_project(v).index;

    // Stable insertion sort, largest first. Written out rather than
    // std::stable_sort because a NaN cell would break the strict weak order
    // that the library requires; here it simply never moves past a neighbour.
    std::array<uint8_t, 9> order{};
    for (uint8_t i = 0; i < 9; ++i) order[i] = i;
    for (size_t i = 1; i < 9; ++i) {
        const uint8_t cell = order[i];
        size_t j = i;
        while (j > 0 && v[cell] > v[order[j - 1]]) {
            order[j] = order[j - 1];
            --j;
        }
        order[j] = cell;
    }

    uint8_t lower = 0;
    for (size_t r = 1; r < 9; ++r) {
        const auto* it = std::find(BAGUA_CELLS.begin(), BAGUA_CELLS.end(), order[r]);
        if (it != BAGUA_CELLS.end()) {
            lower = static_cast<uint8_t>(it - BAGUA_CELLS.begin());
            break;
        }
    }
    return static_cast<uint8_t>(upper * 8 + lower);
}

WeightedCentroid weighted_centroid(std::span<const LuoshuVector> members) {
    WeightedCentroid out;
    const size_t n = members.size();
    if (n == 0) return out;
    if (n == 1) {
        out.weights = {1.0f};
        out.centroid = members[0];
        out.weight_entropy = 1.0f;
        out.dispersion = 0.0f;
        return out;
    }
    const float nf = static_cast<float>(n);

    LuoshuVector mean{};
    for (const LuoshuVector& v : members) {
        for (size_t k = 0; k < 9; ++k) mean[k] += v[k];
    }
    for (float& x : mean) x /= nf;

    out.weights.reserve(n);
    float total = 0.0f;
    for (const LuoshuVector& v : members) {
        const float w = (cosine9(v, mean) + 1.0f) * 0.5f;
        out.weights.push_back(w);
        total += w;
    }
    if (total > 0.0f) {
        for (float& w : out.weights) w /= total;
    } else {
        std::fill(out.weights.begin(), out.weights.end(), 1.0f / nf);
    }

    LuoshuVector centroid{};
    for (size_t i = 0; i < n; ++i) {
        for (size_t k = 0; k < 9; ++k) centroid[k] += out.weights[i] * members[i][k];
    }
    luoshu_encoder::normalize_luoshu_vector(centroid);
    out.centroid = centroid;

    float h = 0.0f;
    for (float w : out.weights) {
        if (w > 0.000001f) h -= w * std::log(w);
    }
    const float ln_n = std::log(nf);
    out.weight_entropy = ln_n > 0.0f ? h / ln_n : 0.0f;

    float spread = 0.0f;
    for (const LuoshuVector& v : members) spread += 1.0f - std::max(cosine9(centroid, v), 0.0f);
    out.dispersion = std::clamp(spread / nf, 0.0f, 1.0f);
    return out;
}

CellSet cells_at_or_above(const LuoshuVector& v, float threshold) {
    CellSet set;
    for (uint8_t i = 0; i < 9; ++i) {
        if (v[i] >= threshold) set.cells[set.count++] = i;
    }
    return set;
}

UnfoldedVectors unfold_vector(const LuoshuVector& v, float min_activation) {
    UnfoldedVectors out;
    const float threshold = min_activation > 0.01f ? min_activation : 0.01f;
    const CellSet active = cells_at_or_above(v, threshold);
    if (active.empty()) return out;

    float total = 0.0f;
    for (uint8_t i : active) total += v[i];
    out.sub_vectors.reserve(active.size());
    out.weights.reserve(active.size());
    for (uint8_t i : active) {
        out.weights.push_back(v[i] / total);
        LuoshuVector sub;
        sub.fill(0.0375f);
        sub[i] = 0.7f;
        luoshu_encoder::normalize_luoshu_vector(sub);
        out.sub_vectors.push_back(sub);
    }

    if (out.sub_vectors.size() == 1) {
        out.fidelity = 1.0f;
    } else {
        const WeightedCentroid merged = weighted_centroid(out.sub_vectors);
        out.fidelity = std::max(cosine9(merged.centroid, v), 0.0f);
    }
    return out;
}

}  // namespace qvz::mirror_trapezoid
