#include "lin_kernighan/candidate_sets.h"

#include <algorithm>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "lin_kernighan/alpha.h"
#include "lin_kernighan/ascent.h"
#include "lin_kernighan/delaunay.h"
#include "lin_kernighan/error.h"
#include "lin_kernighan/kd_tree.h"
#include "lin_kernighan/popmusic.h"

namespace lk {
namespace {

// Up to this size the ascent runs on the complete graph.
constexpr int kCompleteGraphLimit = 150;
// ALPHA candidates over all pairs up to this size (points); above it, over a
// two-hop neighbourhood of the ascent graph.
constexpr int kDenseAlphaLimit = 5000;
// Explicit matrices are dense anyway: all pairs up to this size.
constexpr int kDenseAlphaMatrixLimit = 20000;
// Explicit matrices up to this size get the ascent on the complete graph; the
// edge budget then leaves at least 16 iterations (25M pairs each).
constexpr int kCompleteMatrixLimit = 5000;
// Budget of the ascent in edge visits: caps the iterations on huge instances.
constexpr double kAscentEdgeBudget = 4e8;
// Iterations allowed per ascent, in units of one schedule's usual length: the
// ascent replays its schedule while that still raises the bound.
constexpr double kAscentRounds = 6.0;
// The shorter ascent of the types that only rank their own lists by alpha.
constexpr double kFastAscentEdgeBudget = 1.0e7;

using NodeLists = std::vector<std::vector<int>>;

// The geometry shared by the ascent graph and the candidate lists.
struct Geometry {
    std::unique_ptr<KdTree> kd;         // problems with coordinates
    std::optional<NodeLists> delaunay;  // 2-D problems that need it
};

[[noreturn]] void needs_coordinates(CandidateSetType type, const char* what) {
    throw Error(std::string(candidate_set_type_name(type)) + " candidate sets need " + what);
}

void check_inputs(const Problem& problem, const Parameters& params) {
    const CandidateSetType type = params.candidate_set_type;
    if (params.precision < 1) throw Error("PRECISION must be at least 1");
    if ((type == CandidateSetType::Delaunay || type == CandidateSetType::DelaunayPure) &&
        problem.kind() != ProblemKind::Points2d) {
        needs_coordinates(type,
                          problem.has_coordinates() ? "2-D node coordinates" : "node coordinates");
    }
    if (type == CandidateSetType::Quadrant && !problem.has_coordinates()) {
        needs_coordinates(type, "node coordinates");
    }
}

// Small problems and explicit matrices run the ascent on the complete graph: a
// matrix has no geometry to pick a sparse graph that holds the penalised
// 1-trees (nearest neighbours lose edges they need, and the ascent diverges).
bool ascent_on_complete_graph(const Problem& problem) {
    const int n = problem.dimension();
    return n <= kCompleteGraphLimit ||
           (problem.kind() == ProblemKind::Matrix && n <= kCompleteMatrixLimit);
}

Geometry make_geometry(const Problem& problem, CandidateSetType type) {
    Geometry geometry;
    if (problem.has_coordinates()) geometry.kd = std::make_unique<KdTree>(problem);
    if (problem.kind() == ProblemKind::Points2d &&
        (problem.dimension() > kCompleteGraphLimit || type == CandidateSetType::Delaunay ||
         type == CandidateSetType::DelaunayPure)) {
        geometry.delaunay = delaunay_neighbours(problem);
    }
    return geometry;
}

// The neighbour lists of the sparse ascent graph, connected. ALPHA gets a
// richer graph (and a full ascent): the other types only rank their own lists
// by alpha, so a lighter graph serves them.
NodeLists ascent_lists(const Problem& problem, const Geometry& geometry, bool full_ascent) {
    const int n = problem.dimension();
    NodeLists lists(n);
    if (problem.kind() == ProblemKind::Points2d) {
        for (int i = 0; i < n; ++i) {
            lists[i] = (*geometry.delaunay)[i];
            if (full_ascent) geometry.kd->region_nearest(i, 2, lists[i]);
        }
    } else if (problem.kind() == ProblemKind::Points3d) {
        for (int i = 0; i < n; ++i) {
            geometry.kd->region_nearest(i, 1, lists[i]);
            geometry.kd->nearest(i, 8, lists[i]);
        }
    } else {
        lists = nearest_lists(problem, nullptr, 10);
    }
    connect_components(problem, lists);
    return lists;
}

// Node k of the renamed problem is node old_of[k] of the original one. Point
// problems run the sparse ascent renamed in spatial order: the spanning-tree
// passes then walk memory mostly in order.
class SpatialRenaming {
 public:
    explicit SpatialRenaming(const KdTree& kd)
        : old_of_(kd.spatial_order()), new_of_(old_of_.size()) {
        for (size_t k = 0; k < old_of_.size(); ++k) new_of_[old_of_[k]] = static_cast<int>(k);
    }

    Problem forward(const Problem& problem) const {
        const int axes = problem.axes();
        std::vector<double> coords(static_cast<size_t>(axes) * old_of_.size());
        for (size_t k = 0; k < old_of_.size(); ++k) {
            const int old = old_of_[k];
            coords[axes * k] = problem.x(old);
            coords[axes * k + 1] = problem.y(old);
            if (axes == 3) coords[axes * k + 2] = problem.z(old);
        }
        return axes == 2 ? Problem::points_2d(coords, problem.scale())
                         : Problem::points_3d(coords, problem.scale());
    }

    NodeLists forward(const NodeLists& lists) const {
        NodeLists moved(lists.size());
        for (size_t i = 0; i < lists.size(); ++i) {
            auto& row = moved[new_of_[i]];
            row.reserve(lists[i].size());
            for (int j : lists[i]) row.push_back(new_of_[j]);
        }
        return moved;
    }

    void back(AscentResult& ascent) const {
        std::vector<int64_t> pi(old_of_.size());
        for (size_t k = 0; k < old_of_.size(); ++k) pi[old_of_[k]] = ascent.pi[k];
        ascent.pi.swap(pi);
        ascent.tree = rename_nodes(ascent.tree, old_of_);
    }

    // Rows in original order, each with its neighbours in original ids.
    SparseGraph back(const SparseGraph& graph) const {
        const size_t n = old_of_.size();
        SparseGraph out;
        out.offset.assign(n + 1, 0);
        for (size_t i = 0; i < n; ++i) {
            const int k = new_of_[i];
            out.offset[i + 1] = out.offset[i] + (graph.offset[k + 1] - graph.offset[k]);
        }
        out.to.resize(graph.to.size());
        out.cost.resize(graph.cost.size());
        for (size_t i = 0; i < n; ++i) {
            const int k = new_of_[i];
            int dst = out.offset[i];
            for (int e = graph.offset[k]; e < graph.offset[k + 1]; ++e, ++dst) {
                out.to[dst] = old_of_[graph.to[e]];
                out.cost[dst] = graph.cost[e];
            }
        }
        return out;
    }

 private:
    std::vector<int> old_of_;
    std::vector<int> new_of_;
};

struct AscentBudget {
    int64_t period = 0;
    int64_t max_iterations = 0;
};

// A few rounds of the schedule, capped by the edge visits the type may spend.
AscentBudget ascent_budget(const Parameters& params, int n, int64_t graph_edges, bool full_ascent) {
    const double visits_per_iteration =
        static_cast<double>(2 * graph_edges) + static_cast<double>(n);
    const double budget = full_ascent ? kAscentEdgeBudget : kFastAscentEdgeBudget;
    const int64_t period = params.initial_period.value_or(std::max<int64_t>(n / 2, 100));
    const auto max_iterations = static_cast<int64_t>(std::max(
        20.0,
        std::min(budget / visits_per_iteration,
                 kAscentRounds *
                     static_cast<double>(std::max<int64_t>(3 * period, std::min(n, 2000)) + 100))));
    return {std::max<int64_t>(1, std::min(period, max_iterations / 2)), max_iterations};
}

struct Ascent {
    AscentResult result;
    SparseGraph graph;
};

Ascent ascend(const Problem& problem, SparseGraph graph, const Parameters& params,
              bool full_ascent) {
    const AscentBudget budget =
        ascent_budget(params, problem.dimension(), graph.edge_count(), full_ascent);
    AscentResult result = subgradient_ascent(problem, graph, params.precision, budget.period,
                                             budget.max_iterations, Deadline::never());
    return {std::move(result), std::move(graph)};
}

// The ascent on its graph; pi, the 1-tree and the graph come back in original ids.
Ascent run_ascent(const Problem& problem, const Parameters& params, const Geometry& geometry) {
    const bool full_ascent = params.candidate_set_type == CandidateSetType::Alpha;
    if (ascent_on_complete_graph(problem)) {
        return ascend(problem, SparseGraph::complete_graph(problem.dimension()), params,
                      full_ascent);
    }
    if (geometry.kd == nullptr) {
        return ascend(
            problem, SparseGraph::from_lists(problem, ascent_lists(problem, geometry, full_ascent)),
            params, full_ascent);
    }
    const SpatialRenaming renaming(*geometry.kd);
    const Problem renamed = renaming.forward(problem);
    Ascent ascent =
        ascend(renamed,
               SparseGraph::from_lists(
                   renamed, renaming.forward(ascent_lists(problem, geometry, full_ascent))),
               params, full_ascent);
    renaming.back(ascent.result);
    ascent.graph = renaming.back(ascent.graph);
    return ascent;
}

// Each node's candidates from its neighbours and their neighbours in `adj`,
// ranked by alpha; the two-hop pools are made one node at a time.
std::vector<std::vector<Candidate>> rank_two_hop(const Problem& problem, const AlphaOracle& oracle,
                                                 const NodeLists& adj, int k) {
    int n = static_cast<int>(adj.size());
    std::vector<std::vector<Candidate>> lists(n);
    PoolRanker ranker(problem, oracle);
    std::vector<int> pool;
    for (int i = 0; i < n; ++i) {
        pool = adj[i];
        for (int j : adj[i]) pool.insert(pool.end(), adj[j].begin(), adj[j].end());
        lists[i] = ranker.rank(i, pool, k);
    }
    return lists;
}

NodeLists graph_lists(const SparseGraph& g) {
    int n = g.dimension();
    NodeLists lists(n);
    for (int i = 0; i < n; ++i)
        lists[i].assign(g.to.begin() + g.offset[i], g.to.begin() + g.offset[i + 1]);
    return lists;
}

// The nearest nodes per quadrant (octant), topped up with the overall nearest.
NodeLists quadrant_pools(const KdTree& kd, int n, int max_candidates) {
    const int regions = 1 << kd.axes();
    const int per_region = (max_candidates + regions - 1) / regions;
    NodeLists pools(n);
    for (int i = 0; i < n; ++i) {
        kd.region_nearest(i, per_region, pools[i]);
        if (static_cast<int>(pools[i].size()) < max_candidates) {
            std::vector<int> near;
            kd.nearest(i, max_candidates, near);
            for (int j : near) {
                if (static_cast<int>(pools[i].size()) >= max_candidates) break;
                if (std::find(pools[i].begin(), pools[i].end(), j) == pools[i].end()) {
                    pools[i].push_back(j);
                }
            }
        }
    }
    return pools;
}

// `popmusic` holds the POPMUSIC pools when the type needs them.
std::vector<std::vector<Candidate>> lists_of_type(const Problem& problem, const Parameters& params,
                                                  const Geometry& geometry, const Ascent& ascent,
                                                  const std::vector<int64_t>& pi,
                                                  const NodeLists& popmusic) {
    const int n = problem.dimension();
    const int max_candidates = std::min(std::max(params.max_candidates, 0), n - 1);
    const OneTree& tree = ascent.result.tree;
    switch (params.candidate_set_type) {
        case CandidateSetType::Alpha: {
            const bool dense = problem.kind() == ProblemKind::Matrix ? n <= kDenseAlphaMatrixLimit
                                                                     : n <= kDenseAlphaLimit;
            if (dense)
                return dense_alpha_candidates(problem, tree, params.precision, pi, max_candidates);
            AlphaOracle oracle(problem, tree, params.precision, pi);
            return rank_two_hop(problem, oracle, graph_lists(ascent.graph), max_candidates);
        }
        case CandidateSetType::Delaunay: {
            AlphaOracle oracle(problem, tree, params.precision, pi);
            return rank_two_hop(problem, oracle, *geometry.delaunay, max_candidates);
        }
        case CandidateSetType::DelaunayPure: {
            AlphaOracle oracle(problem, tree, params.precision, pi);
            return rank_by_alpha(problem, oracle, *geometry.delaunay, -1);
        }
        case CandidateSetType::Quadrant: {
            AlphaOracle oracle(problem, tree, params.precision, pi);
            return rank_by_alpha(problem, oracle, quadrant_pools(*geometry.kd, n, max_candidates),
                                 max_candidates);
        }
        case CandidateSetType::Popmusic: {
            AlphaOracle oracle(problem, tree, params.precision, pi);
            return rank_by_alpha(problem, oracle, popmusic, max_candidates);
        }
    }
    return std::vector<std::vector<Candidate>>(static_cast<size_t>(n));
}

}  // namespace

CandidateBuild build_candidates(const Problem& problem, const Parameters& params,
                                const Clock& clock) {
    check_inputs(problem, params);
    const int n = problem.dimension();
    CandidateBuild build;
    build.set.lists.assign(n, {});
    build.set.dad.assign(n, -1);
    build.pi.assign(n, 0);
    if (n < 2) return build;

    const double t0 = clock.seconds();
    const Geometry geometry = make_geometry(problem, params.candidate_set_type);
    // POPMUSIC's pools need neither pi nor the tree, so they are made beside
    // the ascent (inline when no thread can be started): the same pools, and
    // a POPMUSIC start-up no longer waits for both one after the other.
    const auto make_pools = [&] {
        return popmusic_edges(problem, geometry.kd.get(), params.popmusic_solutions, params.seed);
    };
    std::future<NodeLists> pools;
    if (params.candidate_set_type == CandidateSetType::Popmusic) {
        try {
            pools = std::async(std::launch::async, make_pools);
        } catch (const std::system_error&) {
        }
    }
    const Ascent ascent = run_ascent(problem, params, geometry);
    build.stats.ascent_seconds = clock.seconds() - t0;
    build.stats.ascent_iterations = ascent.result.iterations;
    build.stats.lower_bound_scaled = ascent.result.bound;
    build.stats.lower_bound =
        static_cast<double>(ascent.result.bound) / static_cast<double>(params.precision);
    build.stats.ascent_graph_edges = ascent.graph.edge_count();
    build.stats.one_tree_is_tour = ascent.result.is_tour;

    const double t1 = clock.seconds();
    build.pi = ascent.result.pi;
    build.set.dad = ascent.result.tree.dad;
    NodeLists popmusic;
    if (params.candidate_set_type == CandidateSetType::Popmusic)
        popmusic = pools.valid() ? pools.get() : make_pools();
    build.set.lists = lists_of_type(problem, params, geometry, ascent, build.pi, popmusic);
    build.stats.candidate_seconds = clock.seconds() - t1;
    return build;
}

}  // namespace lk
