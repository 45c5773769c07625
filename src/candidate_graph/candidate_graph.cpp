/*
 * Builds the candidate graph and the fingerprints of a solve. The LKH rows, the Dad edges and the
 * nearest-neighbour fill are first gathered into raw per-node lists in arrival order. merged_lists
 * then collapses the entries for each neighbour into one, sorts each list by candidate_before,
 * cuts it to the wide width and packs all lists into one CandidateLists. build runs these steps in
 * that order after checking the artifact against the metric, then hashes the metric and the
 * finished graph into the instance fingerprint.
 */
#include "candidate_graph/candidate_graph.h"

#include <algorithm>
#include <bit>
#include <string>

#include "tour/tour.h"
#include "util/checked.h"

namespace quelmar {

namespace {

// FNV-1a 64-bit offset basis and prime, used by WordHash for both fingerprints.
constexpr uint64_t kFnvOffset = 0xCBF29CE484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001B3ULL;

struct WordHash {
    uint64_t h = kFnvOffset;
    // Folds a whole 64-bit word in one step rather than byte by byte, so the hashes are not
    // byte-wise FNV-1a values.
    void word(uint64_t w) { h = (h ^ w) * kFnvPrime; }
    void signed_word(int64_t w) { word(static_cast<uint64_t>(w)); }
    // Hashes the bit pattern of the double, so 0.0 and -0.0 give different fingerprints.
    void real(double v) { word(std::bit_cast<uint64_t>(v)); }
    void bytes(std::string_view s) {
        for (const char c : s) h = (h ^ static_cast<unsigned char>(c)) * kFnvPrime;
    }
};

Unexpected<TspError> candidate_error(uint64_t line, std::string reason) {
    return make_unexpected(TspError::invalid_candidate_file(line, std::move(reason)));
}

// 1-based display of a 0-based index, exact even for the largest value.
std::string one_based(uint64_t index) {
    // For the largest index, index + 1 would wrap to 0, so that case returns the literal text of
    // 2^64 instead.
    if (index != ~uint64_t{0}) return std::to_string(index + 1);
    return "18446744073709551616";
}

// An edge that carries several source bits is classed by its strongest one: LKH beats Dad, and Dad
// beats Nearest.
int source_class(uint16_t sources) {
    if (sources & CandidateSource::kLkh) return 0;
    if (sources & CandidateSource::kDad) return 1;
    if (sources & CandidateSource::kNearest) return 2;
    return 3;
}

// Keeps the best of each field: the smaller alpha (a present alpha replaces an absent one), the
// smaller distance and rank, and the union of source bits. None of these depends on which entry
// comes first.
void merge_into(CandidateEdge& kept, const CandidateEdge& other) {
    if (other.alpha && (!kept.alpha || *other.alpha < *kept.alpha)) kept.alpha = other.alpha;
    kept.distance = std::min(kept.distance, other.distance);
    kept.rank = std::min(kept.rank, other.rank);
    kept.sources = static_cast<uint16_t>(kept.sources | other.sources);
}

// The `fill` nearest nodes j != i by (distance, j), ascending, with a
// bounded max-heap. For point metrics a squared-length test skips nodes that
// cannot beat the worst kept entry before the exact distance is computed.
void nearest_fill(const Metric& metric, uint64_t i, uint64_t fill,
                  std::vector<std::pair<int64_t, uint64_t>>& heap) {
    // The heap is a max-heap on (distance, index), so its front is the worst entry kept so far.
    heap.clear();
    const uint64_t n = metric.dimension();
    const bool points = metric.has_points();
    // With the heap full and its worst distance D, a later j (larger index)
    // gets in only with a distance below D.
    double skip_above = 0;
    for (uint64_t j = 0; j < n; ++j) {
        if (j == i) continue;
        if (heap.size() < fill) {
            heap.emplace_back(metric.distance(i, j), j);
            std::push_heap(heap.begin(), heap.end());
            // Once the heap is full, the cut-off for the cheap squared-length test is derived from
            // the worst kept distance.
            if (heap.size() == fill) skip_above = metric.squared_length_above(heap.front().first);
            continue;
        }
        // Every kept index is below j, so even a later zero-distance j would lose the tie on the
        // index.
        if (heap.front().first == 0) break;  // nothing later can be closer
        if (points && metric.squared_length(i, j) > skip_above) continue;
        const std::pair<int64_t, uint64_t> entry{metric.distance(i, j), j};
        // Compares pairs lexicographically, so a tie on distance keeps the lower index.
        if (entry < heap.front()) {
            std::pop_heap(heap.begin(), heap.end());
            heap.back() = entry;
            std::push_heap(heap.begin(), heap.end());
            skip_above = metric.squared_length_above(heap.front().first);
        }
    }
    // Sorting leaves the heap ascending by (distance, index), so position k becomes the
    // nearest-fill rank k.
    std::sort_heap(heap.begin(), heap.end());
}

// The artifact must be for this metric: same dimension and, when it says,
// the same scale.
Result<void, TspError> check_artifact(const Metric& metric, const CandidateArtifact& artifact) {
    const uint64_t n = metric.dimension();
    if (artifact.dimension != n) {
        return candidate_error(1, "candidate dimension " + std::to_string(artifact.dimension) +
                                      " does not match metric dimension " + std::to_string(n));
    }
    // An artifact without a scale skips this check; LKH exports carry none.
    if (artifact.scale && *artifact.scale != metric.scale()) {
        return candidate_error(1, "candidate metric scale " + std::to_string(*artifact.scale) +
                                      " does not match instance scale " +
                                      std::to_string(metric.scale()));
    }
    return {};
}

// Entries per node in arrival order; merged per neighbour at the end (the
// merge rule is order-independent).
using RawLists = std::vector<std::vector<CandidateEdge>>;

// LKH's candidates of every row, ranked in the row's order, and its Dad.
Result<void, TspError> add_lkh_entries(const Metric& metric, const CandidateArtifact& artifact,
                                       RawLists& raw, std::vector<std::optional<uint64_t>>& dads) {
    const uint64_t n = metric.dimension();
    // Row errors cite line r + 2, candidate errors line node + 2. If two rows name the same node,
    // the later row's Dad overwrites the earlier one.
    for (uint64_t r = 0; r < artifact.rows.size(); ++r) {
        const CandidateRow& row = artifact.rows[r];
        const uint64_t node = row.node;
        if (node >= n) {
            return candidate_error(r + 2, "node " + one_based(node) + " is outside the instance");
        }
        dads[node] = row.dad;
        for (uint64_t k = 0; k < row.candidates.size(); ++k) {
            const auto [c, alpha] = row.candidates[k];
            if (c >= n || c == node) {
                return candidate_error(
                    node + 2, "invalid candidate " + one_based(c) + " for node " + one_based(node));
            }
            // The rank is the candidate's position in LKH's row, so k = 0 is LKH's first choice.
            raw[node].push_back(
                CandidateEdge{alpha, c, metric.distance(node, c), k, CandidateSource::kLkh});
        }
    }
    return {};
}

// Every Dad edge, in both of its nodes' lists.
Result<void, TspError> add_dad_entries(const Metric& metric,
                                       const std::vector<std::optional<uint64_t>>& dads,
                                       RawLists& raw) {
    const uint64_t n = metric.dimension();
    for (uint64_t i = 0; i < n; ++i) {
        if (!dads[i]) continue;
        const uint64_t d = *dads[i];
        // An out-of-range Dad is an error, but a node that is its own Dad is skipped silently.
        if (d >= n)
            return candidate_error(i + 2, "Dad " + one_based(d) + " is outside the instance");
        if (d == i) continue;
        const int64_t e = metric.distance(i, d);
        // A Dad edge gets alpha 0 and rank 0 and goes into both endpoints' lists, so it is kept in
        // the graph even when LKH listed it on only one side.
        raw[i].push_back(CandidateEdge{0, d, e, 0, CandidateSource::kDad});
        raw[d].push_back(CandidateEdge{0, i, e, 0, CandidateSource::kDad});
    }
    return {};
}

// The `fill` nearest neighbours of every node, ranked nearest first.
void add_nearest_entries(const Metric& metric, uint64_t fill, RawLists& raw) {
    std::vector<std::pair<int64_t, uint64_t>> heap;
    heap.reserve(fill);
    // Each call to nearest_fill clears and refills the same heap, so one allocation serves every
    // node.
    for (uint64_t i = 0; i < metric.dimension(); ++i) {
        nearest_fill(metric, i, fill, heap);
        for (uint64_t k = 0; k < heap.size(); ++k) {
            raw[i].push_back(CandidateEdge{std::nullopt, heap[k].second, heap[k].first, k,
                                           CandidateSource::kNearest});
        }
    }
}

// One entry per neighbour, in candidate order, each list cut to `wide`
// entries. Frees the raw lists as it goes.
Result<CandidateLists, TspError> merged_lists(RawLists& raw, uint64_t wide) {
    const uint64_t n = raw.size();
    std::vector<uint64_t> offsets;
    offsets.reserve(n + 1);
    offsets.push_back(0);
    std::vector<CandidateEdge> edges;
    std::vector<CandidateEdge> merged;
    for (uint64_t i = 0; i < n; ++i) {
        auto& entries = raw[i];
        // The stable sort makes entries for the same neighbour adjacent, so a single pass can
        // merge them.
        std::stable_sort(entries.begin(), entries.end(),
                         [](const CandidateEdge& a, const CandidateEdge& b) {
                             return a.neighbour < b.neighbour;
                         });
        merged.clear();
        for (const CandidateEdge& e : entries) {
            if (!merged.empty() && merged.back().neighbour == e.neighbour) {
                merge_into(merged.back(), e);
            } else {
                merged.push_back(e);
            }
        }
        // A node with no entries from any source fails the whole build, and the message uses the
        // 0-based index. For example, with n = 1 there are no other nodes, so node 0 gets no
        // entries.
        if (merged.empty()) {
            return make_unexpected(TspError::unsupported_problem("node " + std::to_string(i) +
                                                                 " has no candidate edges"));
        }
        // Neighbours are distinct, so the order is total and a plain sort
        // gives the stable sort's list.
        std::sort(merged.begin(), merged.end(), candidate_before);
        const uint64_t kept = std::min<uint64_t>(merged.size(), wide);
        for (uint64_t k = 0; k < kept; ++k) {
            CandidateEdge e = merged[k];
            // The rank is capped by the final position, so a nearest-only entry of fill rank 3
            // that sorts to position 1 gets rank 1.
            e.rank = std::min(e.rank, k);
            edges.push_back(e);
        }
        offsets.push_back(edges.size());
        // Swapping with an empty vector releases the node's raw storage, whereas clear() would
        // keep the capacity.
        std::vector<CandidateEdge>().swap(entries);
    }
    return CandidateLists(std::move(offsets), std::move(edges));
}

}  // namespace

bool candidate_before(const CandidateEdge& a, const CandidateEdge& b) {
    // Entries with an alpha come first; only when both have one are their alphas compared.
    if (a.alpha.has_value() != b.alpha.has_value()) return a.alpha.has_value();
    if (a.alpha && *a.alpha != *b.alpha) return *a.alpha < *b.alpha;
    const int ca = source_class(a.sources);
    const int cb = source_class(b.sources);
    if (ca != cb) return ca < cb;
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.distance != b.distance) return a.distance < b.distance;
    return a.neighbour < b.neighbour;
}

Result<Instance, TspError> CandidateGraph::build(Metric metric, const CandidateArtifact& artifact,
                                                 const CandidateGraphConfig& config) {
    const uint64_t n = metric.dimension();
    TRY(check_artifact(metric, artifact));
    // Saturating, so n = 0 gives 0 rather than wrapping. Every width below is capped at n - 1, the
    // number of other nodes.
    const uint64_t most = sat_sub_u64(n, 1);
    // Narrow is at least 1 and wide at least narrow, both capped at most. With the defaults and n
    // = 4: most = 3, so narrow = 3, wide = 3 and fill = 3.
    const uint64_t narrow = std::min(most, std::max<uint64_t>(config.narrow_width, 1));
    const uint64_t wide = std::min(most, std::max(config.wide_width, narrow));
    const uint64_t fill = std::min(most, config.nearest_fill_width);
    // The size limit is never below 3, so small instances always get the fill when fill > 0.
    const uint64_t size_limit = std::max<uint64_t>(config.nearest_fill_max_dimension, 3);

    RawLists raw(n);
    std::vector<std::optional<uint64_t>> dads(n);
    TRY(add_lkh_entries(metric, artifact, raw, dads));
    if (config.include_dad_edges) {
        // Dad entries use the Dad vector that add_lkh_entries filled, so this step must run after
        // it.
        TRY(add_dad_entries(metric, dads, raw));
    }
    if (fill > 0 && n <= size_limit) add_nearest_entries(metric, fill, raw);
    TRY_ASSIGN(CandidateLists lists, merged_lists(raw, wide));

    CandidateGraph graph;
    graph.candidate_type = artifact.candidate_type;
    graph.source = artifact.source;
    graph.lists = std::make_shared<const CandidateLists>(std::move(lists));
    graph.dads = std::make_shared<const std::vector<std::optional<uint64_t>>>(std::move(dads));
    graph.narrow_width = narrow;
    graph.wide_width = wide;

    Instance instance;
    // The fingerprint is taken before the metric is moved into the instance, while it is still
    // valid here.
    instance.fingerprint = instance_fingerprint(metric, graph);
    instance.metric = std::move(metric);
    instance.graph = std::move(graph);
    return instance;
}

uint64_t metric_fingerprint(const Metric& metric) {
    WordHash m;
    // Words 2, 3 and 4 tag the metric kind, so the kinds hash differently even for similar data.
    switch (metric.kind()) {
        case Metric::Kind::Euclidean2d:
            m.word(2);
            m.signed_word(metric.scale());
            for (const Point2d& p : metric.points_2d()) {
                m.real(p.x);
                m.real(p.y);
            }
            break;
        case Metric::Kind::Euclidean3d:
            m.word(3);
            m.signed_word(metric.scale());
            for (const Point3d& p : metric.points_3d()) {
                m.real(p.x);
                m.real(p.y);
                m.real(p.z);
            }
            break;
        case Metric::Kind::ExplicitMatrix:
            m.word(4);
            // Only the explicit-matrix case adds the dimension to the hash.
            m.word(metric.dimension());
            m.signed_word(metric.scale());
            for (const int64_t w : metric.weights()) m.signed_word(w);
            break;
    }
    return m.h;
}

uint64_t graph_fingerprint(const CandidateGraph& graph) {
    WordHash g;
    const CandidateLists& lists = *graph.lists;
    const auto& dads = *graph.dads;
    // Covers the list count, both widths and every field of every edge in list order, so any
    // change to the merge, sort or cut changes the hash.
    g.word(lists.size());
    g.word(graph.narrow_width);
    g.word(graph.wide_width);
    for (uint64_t i = 0; i < lists.size(); ++i) {
        g.word(i);
        // The Dad is hashed as d + 1, so an absent Dad (0) differs from Dad 0 (1).
        g.word(i < dads.size() && dads[i] ? *dads[i] + 1 : 0);
        for (const CandidateEdge& e : lists[i]) {
            g.word(e.neighbour);
            g.signed_word(e.distance);
            // A presence word comes before the alpha, so a missing alpha and alpha 0 hash
            // differently.
            if (e.alpha) {
                g.word(1);
                g.signed_word(*e.alpha);
            } else {
                g.word(0);
            }
            g.word(e.rank);
            g.word(e.sources);
        }
    }
    if (graph.candidate_type) g.bytes(*graph.candidate_type);
    if (graph.source) g.bytes(*graph.source);
    return g.h;
}

uint64_t instance_fingerprint(const Metric& metric, const CandidateGraph& graph) {
    // Rotating M keeps equal graph and metric hashes from cancelling to zero under XOR.
    return graph_fingerprint(graph) ^ std::rotl(metric_fingerprint(metric), 19);
}

// Forwards to the Metric overload; the instance adds nothing but its metric.
std::vector<TourEdge> Tour::longest_edges(const Instance& instance, uint64_t limit) const {
    return longest_edges(instance.metric, limit);
}

}  // namespace quelmar
