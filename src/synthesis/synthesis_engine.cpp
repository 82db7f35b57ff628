/*
 * Builds new synthesis memories out of groups of related ones, by two routes. One links candidates
 * whose token sets overlap; the other groups them by bagua index, merges small groups into similar
 * ones and can split the result by sentence vectors. Both read a snapshot of borrowed pointers,
 * leave out synthesised and expired entries as members, and skip a cluster whose exact source set
 * has been fused before. The new memories and their edge requests are returned in an outcome for
 * the caller to apply, and the second route adds journal entries.
 */
#include "synthesis/synthesis_engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <numeric>
#include <set>
#include <unordered_set>

#include "base/datetime.hpp"
#include "base/text.hpp"
#include "engine/mirror_trapezoid.hpp"
#include "platform/random.hpp"
#include "store/memory_store_cache.hpp"

namespace qvz::synthesis_engine {

namespace {

using consolidation_writeback::is_cancelled;
using consolidation_writeback::SynthesisEdgeRequest;
using memory_types::LuoshuVector;
using memory_types::MemoryType;

// Counted in compared pairs, not candidates: 11 candidates make 55 pairs and never reach a check,
// 12 make 66 and reach one.
constexpr size_t kCancelCheckPairs = 64;
constexpr size_t kMaxTags = 16;
constexpr size_t kRecursivePreviews = 3;
constexpr size_t kRecursivePreviewChars = 60;

// Compared with the cosine of two group centroids of 9 components, while kSubClusterCosine applies
// to sentence vectors. The two limits are on different scales of meaning and are not
// interchangeable.
constexpr float kGroupMergeCosine = 0.75f;
constexpr float kSubClusterCosine = 0.88f;
constexpr size_t kSubClusterCap = 8;
constexpr float kCoherenceFloor = 0.3f;
constexpr double kZeroNorm = 1e-12;
constexpr uint8_t kComposedImportance = 8;
// The "n >= 4" and "n - 3" in compose_cluster rest on this being 3, so they have to change
// together with it.
constexpr size_t kComposedPreviews = 3;
constexpr size_t kComposedPreviewChars = 80;

constexpr std::array<std::string_view, 8> kCategoryLabels = {"刚性法则", "愉悦表达", "依附关联", "变动触发",
                                                             "渗透影响", "陷溺困境", "止息积累", "承载基础"};

// Starts from a fresh outcome, so memories and edges gathered before the cancellation are dropped
// and the caller gets no partial result.
SynthesisOutcome cancelled_outcome() {
    SynthesisOutcome o;
    o.cancelled = true;
    return o;
}

// Leaving out synthesised memories keeps a fused text from becoming the source of another one.
bool is_candidate(const Memory& m) { return m.memory_type != MemoryType::Synthesis && !memory_types::is_expired(m); }

using SourceSet = std::set<std::vector<std::string>>;

// The sorted source lists of every synthesised memory of the snapshot
// (expired ones too: they still stand for their member set).
SourceSet existing_syntheses(MemoryView memories) {
    SourceSet out;
    for (const Memory* mp : memories) {
        const Memory& m = *mp;
        if (m.memory_type != MemoryType::Synthesis || m.source_ids.empty()) continue;
        // Sorted so that lookups do not depend on member order: sources {b, a} and {a, b} are the
        // same entry. Lookups therefore have to pass a sorted list as well.
        std::vector<std::string> ids = m.source_ids;
        std::sort(ids.begin(), ids.end());
        out.insert(std::move(ids));
    }
    return out;
}

// Keeps the member order, which is what source_ids stores; comparisons with a SourceSet go through
// sorted_copy.
std::vector<std::string> member_ids(std::span<const Memory* const> members) {
    std::vector<std::string> ids;
    ids.reserve(members.size());
    for (const Memory* m : members) ids.push_back(m->id);
    return ids;
}

std::vector<std::string> sorted_copy(std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Union-find over candidate positions, with rank and full path compression.
struct DisjointSets {
    // Each position starts as its own parent, that is, as a set of one.
    explicit DisjointSets(size_t n) : parent(n), rank(n, 0) { std::iota(parent.begin(), parent.end(), 0); }
    size_t find(size_t x) {
        // The first loop finds the root, the second points every node on the way straight at it.
        // std::exchange hands back the old parent, so the walk can go on after the link is
        // overwritten.
        size_t root = x;
        while (parent[root] != root) root = parent[root];
        while (parent[x] != root) x = std::exchange(parent[x], root);
        return root;
    }
    void join(size_t i, size_t j) {
        size_t ri = find(i), rj = find(j);
        if (ri == rj) return;
        // The tree of lower rank goes under the other one, which keeps trees shallow. Only a tie
        // makes the result deeper, so only then does the rank grow.
        if (rank[ri] < rank[rj]) parent[ri] = rj;
        else if (rank[ri] > rank[rj]) parent[rj] = ri;
        else {
            parent[rj] = ri;
            ++rank[ri];
        }
    }
    std::vector<size_t> parent;
    std::vector<uint32_t> rank;
};

// Shared words: pieces of 3 bytes or more, each distinct piece of a member
// counted once under its lower-cased form; those of 2 members or more.
std::vector<std::string> shared_words(std::span<const Memory* const> members) {
    std::map<std::string, size_t> counts;
    for (const Memory* m : members) {
        std::unordered_set<std::string_view> seen;
        for (std::string_view piece : text::split_whitespace(m->content)) {
            // The limit is in bytes: a two-letter ASCII word is dropped, while a single Chinese
            // character, three bytes in UTF-8, passes.
            if (piece.size() < 3 || !seen.insert(piece).second) continue;
            ++counts[text::to_lower(piece)];
        }
    }
    std::vector<std::string> out;
    for (auto& [word, n] : counts)
        if (n >= 2) out.push_back(word);
    return out;
}

// Length is counted in characters, not bytes, so a multi-byte character is not cut in half. The
// ellipsis comes on top of the limit and appears only if something was left out.
std::string preview(std::string_view content, size_t chars) {
    std::string out(text::take_chars(content, chars));
    if (text::char_count(content) > chars) out += "…";
    return out;
}

// members[i] and positions[i] must describe the same candidate, since positions index into sets,
// which covers all candidates. The members must not be empty because front() is read for the
// project.
Memory build_recursive_memory(std::span<const Memory* const> members,
                              const std::vector<memory_store::TokenSet>& sets, std::span<const size_t> positions) {
    const size_t n = members.size();
    double sum = 0.0;
    size_t pairs = 0;
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j) {
            sum += memory_store::jaccard_similarity(sets[positions[i]], sets[positions[j]]);
            ++pairs;
        }
    // The mean covers all pairs, including those that were below the linking threshold and joined
    // only through a third member. Three members give three pairs; a single member gives none and
    // a mean of 0.
    const float mean = pairs ? static_cast<float>(sum / static_cast<double>(pairs)) : 0.0f;

    // Type counts in order of first appearance.
    std::vector<std::pair<std::string_view, size_t>> types;
    for (const Memory* m : members) {
        const std::string_view name = memory_types::name_of(m->memory_type);
        // A linear search over a small vector keeps the order of first appearance, which a map
        // would replace with its own order.
        auto it = std::find_if(types.begin(), types.end(), [&](const auto& t) { return t.first == name; });
        if (it == types.end()) types.emplace_back(name, 1);
        else ++it->second;
    }

    std::string content = fmt::format("「合成知识」{} 条相关记忆的融合结果。", n);
    if (!types.empty()) {
        std::string parts;
        for (const auto& [name, count] : types) {
            if (!parts.empty()) parts += "，";
            parts += fmt::format("{} 条 {}", count, name);
        }
        content += fmt::format(" 类型分布：{}。", parts);
    }
    if (auto words = shared_words(members); !words.empty()) {
        std::string joined;
        for (const auto& w : words) {
            if (!joined.empty()) joined += "、";
            joined += w;
        }
        content += fmt::format(" 共同主题：{}。", joined);
    }
    content += "\n";
    for (size_t i = 0; i < std::min(n, kRecursivePreviews); ++i) {
        if (i) content += "\n";
        content += "- " + preview(members[i]->content, kRecursivePreviewChars);
    }

    // The fused memory is as important as its most important member.
    uint8_t importance = 0;
    for (const Memory* m : members) importance = std::max(importance, m->importance);
    Memory out = new_memory(std::move(content), MemoryType::Synthesis, members.front()->project,
                            ranked_member_tags(members), importance);
    out.source = "recursive_synthesis";
    out.source_ids = member_ids(members);
    // Confidence grows with cluster size and with mean similarity. Four members with a mean of 0.5
    // give log2(4) / 5 = 0.4, times 0.5 = 0.2. From 32 members on, the size factor stays at 1.
    out.confidence = std::min(std::log2(static_cast<float>(n)) / 5.0f, 1.0f) * mean;
    out.information_gain = mean;
    out.resolution = "synthesized";
    return out;
}

// Every member must have a luoshu_vector, as it is read unchecked; the candidate filter in
// luoshu_recursive_compose ensures that. An empty list gives the zero vector instead of a division
// by zero.
LuoshuVector mean_vector(const std::vector<const Memory*>& members) {
    LuoshuVector mean{};
    for (const Memory* m : members)
        for (size_t c = 0; c < 9; ++c) mean[c] += (*m->luoshu_vector)[c];
    if (!members.empty())
        for (float& x : mean) x /= static_cast<float>(members.size());
    return mean;
}

// Joins the pieces with single spaces, so line breaks in a memory cannot split its bullet over
// several lines. The length limit applies after this joining.
std::string normalized_preview(std::string_view content) {
    std::string joined;
    for (std::string_view piece : text::split_whitespace(content)) {
        if (!joined.empty()) joined += ' ';
        joined += piece;
    }
    return preview(joined, kComposedPreviewChars);
}

// Turns one cluster into a memory, an edge request and a journal entry, or returns leaving out
// unchanged if a guard stops it. The guards check the number of vectors, the weight entropy, the
// dispersion and earlier syntheses, in that order.
void compose_cluster(const std::vector<const Memory*>& members, uint8_t key, uint64_t min_cluster_size,
                     float info_gain_threshold, const SourceSet& existing, SynthesisOutcome& out) {
    std::vector<LuoshuVector> vectors;
    vectors.reserve(members.size());
    for (const Memory* m : members)
        if (m->luoshu_vector) vectors.push_back(*m->luoshu_vector);
    if (vectors.size() < min_cluster_size) return;
    const auto w = mirror_trapezoid::weighted_centroid(vectors);
    // This value is stored as the confidence of the new memory, so a composed memory does not get
    // one below 0.3.
    if (w.weight_entropy < kCoherenceFloor) return;
    // Members that lie too close together add little by being fused. Unlike the other guards this
    // one logs, and since it runs before the lookup of earlier syntheses, it can log for a set
    // that was already fused.
    if (w.dispersion < info_gain_threshold) {
        std::string line = fmt::format("[QVZ·合成·守卫] 阻止八卦类别 {} 的合成：信息增量 {:.4f} 低于阈值 {:.4f}（疑似空洞抽象）\n",
                                       key, w.dispersion, info_gain_threshold);
        std::fwrite(line.data(), 1, line.size(), stderr);
        return;
    }
    std::vector<std::string> ids = member_ids(members);
    std::vector<std::string> sorted_ids = sorted_copy(ids);
    if (existing.contains(sorted_ids)) return;

    const size_t n = members.size();
    const std::string_view label = category_label(key);
    std::string content = fmt::format("「洛书合成·{}」{} 条记忆的融合结果。\n", label, n);
    for (size_t i = 0; i < std::min(n, kComposedPreviews); ++i)
        content += "- " + normalized_preview(members[i]->content) + "\n";
    // With 5 members, 3 are shown and the note says 2 are not listed.
    if (n >= 4) content += fmt::format("（另有 {} 条未列出）", n - 3);
    // With 3 members or fewer there is no closing note, so the text would otherwise end in the
    // newline of the last bullet.
    content = std::string(text::trim_end(content));

    Memory m = new_memory(std::move(content), MemoryType::Synthesis, members.front()->project,
                          ranked_member_tags(members), kComposedImportance);
    m.source = "luoshu_recursive_compose";
    m.source_ids = ids;
    m.confidence = w.weight_entropy;
    m.information_gain = w.dispersion;
    m.resolution = "synthesized";
    m.luoshu_vector = w.centroid;
    // The category stored on the memory comes from projecting the weighted centroid, while the
    // label in the text and the journal comes from the group key. The two can differ, for instance
    // after groups were merged.
    const auto projection = mirror_trapezoid::mirror_project(w.centroid);
    m.bagua_index = projection.index;
    m.bagua_category = std::string(projection.category);

    // The edge and journal requests copy m.id, so they have to be built before m is moved into the
    // outcome. ids can be moved here because source_ids already holds a copy.
    out.edges.push_back(SynthesisEdgeRequest{m.id, std::move(ids), w.weight_entropy});
    out.journal_entries.push_back(synthesis_journal::SynthesisJournalRequest{
        m.id, "luoshu_auto", std::string(label), std::move(sorted_ids), n, w.weight_entropy, key});
    out.memories.push_back(std::move(m));
    ++out.synthesized_count;
}

// Scales to length 1, summing in double to limit rounding loss. A vector of almost no length
// becomes all zeros, which embedding_cosine then refuses to compare.
std::vector<float> unit(const std::vector<float>& v) {
    double sq = 0.0;
    for (float x : v) sq += static_cast<double>(x) * x;
    const double norm = std::sqrt(sq);
    std::vector<float> out(v.size(), 0.0f);
    if (norm <= kZeroNorm) return out;
    for (size_t i = 0; i < v.size(); ++i) out[i] = static_cast<float>(v[i] / norm);
    return out;
}

// Returns no value, rather than 0, when the vectors cannot be compared: empty, of different sizes,
// or nearly zero.
std::optional<float> embedding_cosine(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.empty() || a.size() != b.size()) return std::nullopt;
    double dot = 0.0, na = 0.0, nb = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        dot += static_cast<double>(a[i]) * b[i];
        na += static_cast<double>(a[i]) * a[i];
        nb += static_cast<double>(b[i]) * b[i];
    }
    // na and nb are squared lengths, so this bound corresponds to a length of 1e-6. It keeps the
    // division below away from zero.
    if (na <= kZeroNorm || nb <= kZeroNorm) return std::nullopt;
    return static_cast<float>(dot / (std::sqrt(na) * std::sqrt(nb)));
}

// Sub-clusters of tight sentence vectors (seeded greedily, at most 8
// members), then the members left over as one more cluster.
std::vector<std::vector<const Memory*>> semantic_clusters(const std::vector<const Memory*>& group,
                                                          uint64_t min_cluster_size, const SemanticVectors& vectors,
                                                          size_t dimension) {
    std::vector<const Memory*> paired;
    std::vector<std::vector<float>> embeddings;
    for (const Memory* m : group) {
        auto it = vectors.find(m->id);
        // Members with no vector, or one of another dimension, are not lost: they take no part in
        // the seeding and fall into the leftover cluster.
        if (it == vectors.end() || it->second.size() != dimension) continue;
        paired.push_back(m);
        embeddings.push_back(unit(it->second));
    }
    std::vector<std::vector<const Memory*>> out;
    // Holds views into the ids of the snapshot's memories, so those memories must stay in place
    // while this function runs.
    std::unordered_set<std::string_view> clustered;
    if (paired.size() >= min_cluster_size) {
        std::vector<bool> assigned(paired.size(), false);
        for (size_t s = 0; s < paired.size(); ++s) {
            if (assigned[s]) continue;
            assigned[s] = true;
            std::vector<size_t> members{s};
            // Each candidate is compared with the seed only, so two members can be less similar to
            // each other than the limit. Once the cap is reached, further close members stay
            // unassigned and can seed or join a later cluster. Of 10 near-identical members with a
            // minimum of 3, the first cluster takes 8 and the other 2 are too few for a second.
            for (size_t j = s + 1; j < paired.size() && members.size() < kSubClusterCap; ++j) {
                if (assigned[j]) continue;
                auto c = embedding_cosine(embeddings[s], embeddings[j]);
                if (c && *c >= kSubClusterCosine) {
                    assigned[j] = true;
                    members.push_back(j);
                }
            }
            // Members of a cluster that is too small stay marked as assigned, so they are not
            // tried again with a later seed. They are not added to clustered either, which sends
            // them to the leftovers.
            if (members.size() < min_cluster_size) continue;
            std::vector<const Memory*> cluster;
            for (size_t k : members) {
                cluster.push_back(paired[k]);
                clustered.insert(paired[k]->id);
            }
            out.push_back(std::move(cluster));
        }
    }
    std::vector<const Memory*> leftover;
    for (const Memory* m : group)
        if (!clustered.contains(m->id)) leftover.push_back(m);
    // Leftovers need not resemble each other in their sentence vectors; the guards in
    // compose_cluster decide whether they are fused.
    if (leftover.size() >= min_cluster_size) out.push_back(std::move(leftover));
    return out;
}

}  // namespace

std::string_view category_label(uint8_t index) { return index < kCategoryLabels.size() ? kCategoryLabels[index] : "未知"; }

// The returned memory has a fresh random id and leaves source, source_ids, confidence and the
// vector fields for the caller to fill in.
Memory new_memory(std::string content, MemoryType type, std::optional<std::string> project,
                  std::vector<std::string> tags, uint8_t importance) {
    Memory m;
    m.id = platform::uuid_v4();
    m.content = std::move(content);
    m.memory_type = type;
    m.project = std::move(project);
    m.tags = std::move(tags);
    m.importance = importance;
    // One clock reading serves all three fields, so a new memory has exactly equal times.
    m.created_at = m.updated_at = m.last_accessed = datetime::now_utc();
    m.privacy_level = memory_types::PrivacyLevel::User;
    return m;
}

// Ranks tags by the number of members that carry them and keeps the first 16. Tags {a, b}, {b} and
// {b, c} give b with 2 or more, then a and c with 1 each in byte order.
std::vector<std::string> ranked_member_tags(std::span<const Memory* const> members) {
    std::map<std::string, size_t> counts;
    for (const Memory* m : members) {
        // The set makes a tag that is repeated within one member count once.
        std::set<std::string_view> own(m->tags.begin(), m->tags.end());
        for (std::string_view t : own) ++counts[std::string(t)];
    }
    std::vector<std::pair<std::string, size_t>> ranked(counts.begin(), counts.end());
    // The map is in byte order already; a stable sort by count keeps it for ties.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::vector<std::string> out;
    for (size_t i = 0; i < ranked.size() && i < kMaxTags; ++i) out.push_back(std::move(ranked[i].first));
    return out;
}

namespace {

// The linking pass over precomputed token sets: each candidate's set is
// built once, not once per pair.
std::optional<std::vector<std::vector<size_t>>> link_clusters(const std::vector<memory_store::TokenSet>& sets,
                                                              uint64_t min_cluster_size, float threshold,
                                                              const CancelFlag& cancel) {
    // Linking is transitive: if A matches B and B matches C, all three share a cluster even when A
    // and C do not match. Every pair is compared, so the cost grows with the square of the
    // candidate count.
    const size_t n = sets.size();
    DisjointSets ds(n);
    size_t counted = 0;
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j) {
            // No value means cancelled, which callers must tell apart from an empty list, meaning
            // that no cluster was large enough.
            if (++counted % kCancelCheckPairs == 0 && is_cancelled(cancel)) return std::nullopt;
            if (memory_store::jaccard_at_least(sets[i], sets[j], threshold)) ds.join(i, j);
        }
    std::vector<std::vector<size_t>> groups;
    std::unordered_map<size_t, size_t> slot_of_root;
    // Walking positions in ascending order makes the result repeatable: clusters come in order of
    // their first member and list positions in ascending order, independent of which root the
    // union picked.
    for (size_t p = 0; p < n; ++p) {
        const size_t root = ds.find(p);
        auto [it, fresh] = slot_of_root.emplace(root, groups.size());
        if (fresh) groups.emplace_back();
        groups[it->second].push_back(p);
    }
    std::vector<std::vector<size_t>> out;
    for (auto& g : groups)
        if (g.size() >= min_cluster_size) out.push_back(std::move(g));
    return out;
}

std::vector<memory_store::TokenSet> token_sets_of(std::span<const Memory* const> candidates) {
    std::vector<memory_store::TokenSet> sets;
    sets.reserve(candidates.size());
    for (const Memory* m : candidates) sets.push_back(memory_store::build_token_set(m->content));
    return sets;
}

}  // namespace

// The returned numbers are positions in candidates, not ids, so they hold only for that same span
// in the same order.
std::optional<std::vector<std::vector<size_t>>> find_synthesis_clusters(std::span<const Memory* const> candidates,
                                                                        uint64_t min_cluster_size,
                                                                        float similarity_threshold,
                                                                        const CancelFlag& cancel) {
    return link_clusters(token_sets_of(candidates), min_cluster_size, similarity_threshold, cancel);
}

// The pointers borrow from the vector, so it must outlive the view and must not be resized while
// the view is in use.
std::vector<const Memory*> view_of(const std::vector<Memory>& memories) {
    std::vector<const Memory*> out;
    out.reserve(memories.size());
    for (const Memory& m : memories) out.push_back(&m);
    return out;
}

// Null entries are left out, so positions in the view can differ from those in the input. The view
// does not share ownership; the shared pointers must be kept alive by the caller.
std::vector<const Memory*> view_of(const std::vector<std::shared_ptr<const Memory>>& memories) {
    std::vector<const Memory*> out;
    out.reserve(memories.size());
    for (const auto& m : memories)
        if (m) out.push_back(m.get());
    return out;
}

SynthesisOutcome recursive_synthesis(MemoryView memories, uint64_t min_cluster_size, float similarity_threshold,
                                     const CancelFlag& cancel) {
    std::vector<const Memory*> candidates;
    for (const Memory* m : memories)
        if (is_candidate(*m)) candidates.push_back(m);
    if (candidates.size() > kMaxRecursiveCandidates) {
        // Pairwise linking is quadratic, hence the cap, and the most important memories survive
        // it. The stable sort keeps snapshot order among equals, so the same snapshot yields the
        // same selection.
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const Memory* a, const Memory* b) { return a->importance > b->importance; });
        candidates.resize(kMaxRecursiveCandidates);
    }
    SynthesisOutcome out;
    if (candidates.size() < min_cluster_size) return out;

    // The same sets serve the linking and later the mean similarity in build_recursive_memory, so
    // each text is tokenised once.
    const auto sets = token_sets_of(candidates);
    auto clusters = link_clusters(sets, min_cluster_size, similarity_threshold, cancel);
    if (!clusters) return cancelled_outcome();

    // Built from the full snapshot, because candidates no longer contains any synthesised memory.
    const SourceSet existing = existing_syntheses(memories);
    for (const auto& positions : *clusters) {
        if (is_cancelled(cancel)) return cancelled_outcome();
        std::vector<const Memory*> members;
        for (size_t p : positions) members.push_back(candidates[p]);
        // Only an exact match is skipped. A cluster that has gained or lost one member since
        // counts as new and is fused again.
        if (existing.contains(sorted_copy(member_ids(members)))) continue;
        Memory m = build_recursive_memory(members, sets, positions);
        out.edges.push_back(SynthesisEdgeRequest{m.id, m.source_ids, m.confidence.value_or(0.5f)});
        out.memories.push_back(std::move(m));
        ++out.synthesized_count;
    }
    return out;
}

SynthesisOutcome luoshu_recursive_compose(MemoryView memories, uint64_t min_cluster_size, float info_gain_threshold,
                                          const CancelFlag& cancel, const SemanticVectors* vectors, size_t dimension) {
    std::vector<const Memory*> candidates;
    for (const Memory* m : memories)
        if (is_candidate(*m) && m->luoshu_vector) candidates.push_back(m);
    SynthesisOutcome out;
    // This counts every candidate with a vector, though those without a bagua_index are dropped in
    // the grouping below.
    if (candidates.size() < min_cluster_size) return out;

    std::map<uint8_t, std::vector<const Memory*>> groups;
    for (const Memory* m : candidates)
        if (m->bagua_index) groups[*m->bagua_index].push_back(m);

    // Small groups go into their nearest group while one is close enough.
    for (;;) {
        // Each pass merges at most one pair and then recomputes all centroids, as the merge shifts
        // the centroid of the group that grew. The number of groups falls by one per merge, so the
        // loop ends.
        std::vector<uint8_t> keys;
        std::map<uint8_t, LuoshuVector> centroids;
        for (const auto& [k, g] : groups) {
            keys.push_back(k);
            centroids[k] = mean_vector(g);
        }
        std::optional<std::pair<uint8_t, uint8_t>> best;
        float best_cos = 0.0f;
        for (size_t i = 0; i < keys.size(); ++i)
            for (size_t j = i + 1; j < keys.size(); ++j) {
                const auto& ga = groups[keys[i]];
                const auto& gb = groups[keys[j]];
                // At least one of the two must be too small. With a minimum of 3, groups of 2 and
                // 5 may merge, while groups of 3 and 5 stay apart however similar they are.
                if (ga.size() >= min_cluster_size && gb.size() >= min_cluster_size) continue;
                const float c = mirror_trapezoid::cosine9(centroids[keys[i]], centroids[keys[j]]);
                if (c < kGroupMergeCosine) continue;
                // The strict comparison keeps the first pair found on a tie, which is the one with
                // the lower keys, as the map is ordered.
                if (!best || c > best_cos) {
                    best = {keys[i], keys[j]};
                    best_cos = c;
                }
            }
        if (!best) break;
        auto [a, b] = *best;
        // The larger group keeps its key, and with it the label used for the result; on equal
        // sizes the lower key stays.
        const bool keep_a = groups[a].size() >= groups[b].size();
        const uint8_t keep = keep_a ? a : b, drop = keep_a ? b : a;
        // The members have to be taken out before the entry is erased.
        auto moved = std::move(groups[drop]);
        groups.erase(drop);
        auto& target = groups[keep];
        target.insert(target.end(), moved.begin(), moved.end());
    }

    const SourceSet existing = existing_syntheses(memories);
    // A null or empty vector map turns off the splitting, and each group is then handled as one
    // cluster.
    const bool semantic = vectors != nullptr && !vectors->empty();
    for (const auto& [key, group] : groups) {
        if (is_cancelled(cancel)) return cancelled_outcome();
        // A group that found no partner close enough and is still too small yields nothing.
        if (group.size() < min_cluster_size) continue;
        std::vector<std::vector<const Memory*>> clusters;
        if (semantic) clusters = semantic_clusters(group, min_cluster_size, *vectors, dimension);
        else clusters.push_back(group);
        for (const auto& cluster : clusters)
            if (cluster.size() >= min_cluster_size)
                compose_cluster(cluster, key, min_cluster_size, info_gain_threshold, existing, out);
    }
    return out;
}

SynthesisOutcome luoshu_compose_plain(MemoryView memories, uint64_t min_cluster_size, float info_gain_threshold,
                                      const CancelFlag& cancel) {
    // With a null map the dimension is not read, so 0 is only a filler.
    return luoshu_recursive_compose(memories, min_cluster_size, info_gain_threshold, cancel, nullptr, 0);
}

}  // namespace qvz::synthesis_engine
