// The candidate graph: per-node lists of promising neighbours that move
// generation, recombination and the candidate walk read. Built once per solve
// from LKH's candidate export (alpha-nearness candidates and the Dad relation
// of LKH's minimum 1-tree) plus, for problems up to a size limit, a fill of
// nearest neighbours. Entries for the same neighbour from several sources are
// merged into one; each list is sorted by the candidate order and cut to the
// wide width.
//
// Invariants: n lists; every list non-empty, sorted by the candidate order,
// at most wide_width long, its neighbours distinct and different from the
// list's node. The graph and the Metric form the immutable Instance of a
// solve, shared by all threads without locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "metric/metric.h"
#include "tsp_error/tsp_error.h"
#include "util/result.h"

namespace quelmar {

struct Instance;

// One node's row of LKH's candidate export.
struct CandidateRow {
    std::optional<uint64_t> dad;                           // 0-based; LKH's Dad of the node
    std::vector<std::pair<uint64_t, int64_t>> candidates;  // (0-based neighbour, alpha), LKH order
    uint64_t node = 0;                                     // 0-based index of the row
};

// LKH's candidate export, the input of CandidateGraph::build.
struct CandidateArtifact {
    std::optional<int64_t> scale;  // absent from LKH
    std::vector<CandidateRow> rows;
    std::optional<std::string> candidate_type;  // e.g. "DELAUNAY PURE"
    std::optional<std::string> source;          // e.g. "LKH_3_0_10_FFI"
    uint64_t dimension = 0;
};

struct CandidateGraphConfig {
    uint64_t narrow_width = 5;
    uint64_t wide_width = 12;
    uint64_t nearest_fill_width = 6;
    uint64_t nearest_fill_max_dimension = 5000;
    bool include_dad_edges = true;
};

// Bits of CandidateEdge::sources.
struct CandidateSource {
    static constexpr uint16_t kLkh = 1;      // LKH's candidate export
    static constexpr uint16_t kDad = 2;      // LKH's Dad relation
    static constexpr uint16_t kNearest = 4;  // nearest-neighbour fill
};

struct CandidateEdge {
    std::optional<int64_t> alpha;  // LKH alpha; 0 for Dad entries; none for nearest-only
    uint64_t neighbour = 0;
    int64_t distance = 0;  // Metric::distance(list node, neighbour)
    uint64_t rank = 0;
    uint16_t sources = 0;  // CandidateSource bits
    bool operator==(const CandidateEdge&) const = default;
};

// Candidate order (first difference decides): an alpha before none, alphas
// ascending; source class (Lkh 0, else Dad 1, else Nearest 2, else 3); rank;
// distance; neighbour.
[[nodiscard]] bool candidate_before(const CandidateEdge& a, const CandidateEdge& b);

// n candidate lists stored back to back; (*lists)[i] is node i's list.
class CandidateLists {
 public:
    CandidateLists() = default;
    CandidateLists(std::vector<uint64_t> offsets, std::vector<CandidateEdge> edges)
        : offsets_(std::move(offsets)), edges_(std::move(edges)) {}

    uint64_t size() const { return offsets_.empty() ? 0 : offsets_.size() - 1; }
    std::span<const CandidateEdge> operator[](uint64_t node) const {
        return {edges_.data() + offsets_[node], edges_.data() + offsets_[node + 1]};
    }
    uint64_t total_edges() const { return edges_.size(); }

 private:
    std::vector<uint64_t> offsets_;  // n + 1 entries
    std::vector<CandidateEdge> edges_;
};

struct CandidateGraph {
    std::optional<std::string> candidate_type;  // copied from the artifact
    std::optional<std::string> source;          // the artifact's source label
    std::shared_ptr<const CandidateLists> lists = std::make_shared<const CandidateLists>();
    std::shared_ptr<const std::vector<std::optional<uint64_t>>> dads =
        std::make_shared<const std::vector<std::optional<uint64_t>>>();
    uint64_t narrow_width = 0;  // clamped
    uint64_t wide_width = 0;    // clamped

    // Node i's list (a window into the shared storage, no copy).
    std::span<const CandidateEdge> list(uint64_t node) const { return (*lists)[node]; }
    uint64_t node_count() const { return lists->size(); }

    // Builds the graph for `metric` and returns it with the metric as an
    // Instance. Failures: InvalidCandidateFile for a dimension or scale
    // mismatch (line 1), a bad candidate or Dad (line node + 2) or a row
    // whose node is outside the instance (line row index + 2);
    // UnsupportedProblem "node {i} has no candidate edges".
    static Result<Instance, TspError> build(Metric metric, const CandidateArtifact& artifact,
                                            const CandidateGraphConfig& config);
};

// The immutable problem instance of a solve.
struct Instance {
    Metric metric;
    CandidateGraph graph;
    uint64_t fingerprint = 0;
};

// FNV-1a word hash of the metric and of the graph, and the instance
// fingerprint G ^ rotl(M, 19).
[[nodiscard]] uint64_t metric_fingerprint(const Metric& metric);
[[nodiscard]] uint64_t graph_fingerprint(const CandidateGraph& graph);
[[nodiscard]] uint64_t instance_fingerprint(const Metric& metric, const CandidateGraph& graph);

}  // namespace quelmar
