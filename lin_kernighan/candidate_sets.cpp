#include "lin_kernighan/candidate_sets.h"

#include <algorithm>
#include <memory>
#include <numeric>
#include <optional>
#include <string>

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

// Each node's candidates from its neighbours and their neighbours in `adj`,
// ranked by alpha; the two-hop pools are made one node at a time.
std::vector<std::vector<Candidate>> rank_two_hop(const Problem& problem, const AlphaOracle& oracle,
                                                 const std::vector<std::vector<int>>& adj, int k) {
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

std::vector<std::vector<int>> graph_lists(const SparseGraph& g) {
    int n = g.dimension();
    std::vector<std::vector<int>> lists(n);
    for (int i = 0; i < n; ++i)
        lists[i].assign(g.to.begin() + g.offset[i], g.to.begin() + g.offset[i + 1]);
    return lists;
}

[[noreturn]] void needs_coordinates(CandidateSetType type, const char* what) {
    throw Error(std::string(candidate_set_type_name(type)) + " candidate sets need " + what);
}

}  // namespace

CandidateBuild build_candidates(const Problem& problem, const Parameters& params,
                                const Clock& clock) {
    const int n = problem.dimension();
    const CandidateSetType type = params.candidate_set_type;
    const int64_t precision = params.precision;
    if (precision < 1) throw Error("PRECISION must be at least 1");
    if ((type == CandidateSetType::Delaunay || type == CandidateSetType::DelaunayPure) &&
        problem.kind() != ProblemKind::Points2d) {
        needs_coordinates(type,
                          problem.has_coordinates() ? "2-D node coordinates" : "node coordinates");
    }
    if (type == CandidateSetType::Quadrant && !problem.has_coordinates()) {
        needs_coordinates(type, "node coordinates");
    }
    CandidateBuild build;
    build.set.lists.assign(n, {});
    build.set.dad.assign(n, -1);
    build.pi.assign(n, 0);
    if (n < 2) return build;
    const int max_candidates = std::min(std::max(params.max_candidates, 0), n - 1);

    double t0 = clock.seconds();
    std::unique_ptr<KdTree> kd;
    if (problem.has_coordinates()) kd = std::make_unique<KdTree>(problem);
    std::optional<std::vector<std::vector<int>>> delaunay;
    if (problem.kind() == ProblemKind::Points2d &&
        (n > kCompleteGraphLimit || type == CandidateSetType::Delaunay ||
         type == CandidateSetType::DelaunayPure)) {
        delaunay = delaunay_neighbours(problem);
    }

    // The sparse graph of the ascent. ALPHA gets a richer graph and a full
    // ascent; the other types only rank their own lists by alpha, so a lighter
    // graph and a shorter ascent serve them.
    const bool full_ascent = type == CandidateSetType::Alpha;
    // Small problems and explicit matrices run it on the complete graph: a
    // matrix has no geometry to pick a sparse graph that holds the penalised
    // 1-trees (nearest neighbours lose edges they need, and the ascent diverges).
    const bool complete = n <= kCompleteGraphLimit ||
                          (problem.kind() == ProblemKind::Matrix && n <= kCompleteMatrixLimit);
    std::vector<std::vector<int>> lists(n);
    if (complete) {
        // no lists: the ascent walks all pairs
    } else if (problem.kind() == ProblemKind::Points2d) {
        for (int i = 0; i < n; ++i) {
            lists[i] = (*delaunay)[i];
            if (full_ascent) kd->region_nearest(i, 2, lists[i]);
        }
    } else if (problem.kind() == ProblemKind::Points3d) {
        for (int i = 0; i < n; ++i) {
            kd->region_nearest(i, 1, lists[i]);
            kd->nearest(i, 8, lists[i]);
        }
    } else {
        lists = nearest_lists(problem, nullptr, 10);
    }
    if (!complete) connect_components(problem, lists);

    // Point problems run the ascent on nodes renamed in spatial order: the
    // spanning-tree passes then walk memory mostly in order.
    std::vector<int> old_of;
    std::optional<Problem> renamed;
    if (kd != nullptr && !complete) {
        old_of = kd->spatial_order();
        std::vector<int> new_of(n);
        for (int k = 0; k < n; ++k) new_of[old_of[k]] = k;
        std::vector<std::vector<int>> moved(n);
        for (int i = 0; i < n; ++i) {
            auto& row = moved[new_of[i]];
            row.reserve(lists[i].size());
            for (int j : lists[i]) row.push_back(new_of[j]);
        }
        lists.swap(moved);
        if (problem.kind() == ProblemKind::Points2d) {
            std::vector<double> xy(2 * static_cast<size_t>(n));
            for (int k = 0; k < n; ++k) {
                xy[2 * k] = problem.x(old_of[k]);
                xy[2 * k + 1] = problem.y(old_of[k]);
            }
            renamed = Problem::points_2d(xy, problem.scale());
        } else {
            std::vector<double> xyz(3 * static_cast<size_t>(n));
            for (int k = 0; k < n; ++k) {
                xyz[3 * k] = problem.x(old_of[k]);
                xyz[3 * k + 1] = problem.y(old_of[k]);
                xyz[3 * k + 2] = problem.z(old_of[k]);
            }
            renamed = Problem::points_3d(xyz, problem.scale());
        }
    }
    const Problem& ascent_problem = renamed.has_value() ? *renamed : problem;
    SparseGraph graph =
        complete ? SparseGraph::complete_graph(n) : SparseGraph::from_lists(ascent_problem, lists);
    std::vector<std::vector<int>>().swap(lists);

    double visits_per_iteration =
        static_cast<double>(2 * graph.edge_count()) + static_cast<double>(n);
    double budget = full_ascent ? kAscentEdgeBudget : kFastAscentEdgeBudget;
    int64_t period = params.initial_period.value_or(std::max<int64_t>(n / 2, 100));
    auto max_iterations = static_cast<int64_t>(std::max(
        20.0,
        std::min(budget / visits_per_iteration,
                 kAscentRounds *
                     static_cast<double>(std::max<int64_t>(3 * period, std::min(n, 2000)) + 100))));
    period = std::max<int64_t>(1, std::min(period, max_iterations / 2));
    AscentResult ascent = subgradient_ascent(ascent_problem, graph, precision, period,
                                             max_iterations, Deadline::never());
    if (renamed.has_value()) {
        std::vector<int64_t> pi(n);
        for (int k = 0; k < n; ++k) pi[old_of[k]] = ascent.pi[k];
        ascent.pi.swap(pi);
        ascent.tree = rename_nodes(ascent.tree, old_of);
        std::vector<int> new_of(n);
        for (int k = 0; k < n; ++k) new_of[old_of[k]] = k;
        // Back to original ids for the two-hop pools of sparse ALPHA.
        SparseGraph back;
        back.offset.assign(n + 1, 0);
        for (int i = 0; i < n; ++i) {
            int k = new_of[i];
            back.offset[i + 1] = back.offset[i] + (graph.offset[k + 1] - graph.offset[k]);
        }
        back.to.resize(graph.to.size());
        back.cost.resize(graph.cost.size());
        for (int i = 0; i < n; ++i) {
            int k = new_of[i];
            int dst = back.offset[i];
            for (int e = graph.offset[k]; e < graph.offset[k + 1]; ++e, ++dst) {
                back.to[dst] = old_of[graph.to[e]];
                back.cost[dst] = graph.cost[e];
            }
        }
        graph = std::move(back);
    }
    build.stats.ascent_seconds = clock.seconds() - t0;
    build.stats.ascent_iterations = ascent.iterations;
    build.stats.lower_bound_scaled = ascent.bound;
    build.stats.lower_bound = static_cast<double>(ascent.bound) / static_cast<double>(precision);
    build.stats.ascent_graph_edges = graph.edge_count();
    build.stats.one_tree_is_tour = ascent.is_tour;

    double t1 = clock.seconds();
    build.pi = ascent.pi;
    build.set.dad = ascent.tree.dad;
    const OneTree& tree = ascent.tree;
    auto& out = build.set.lists;

    switch (type) {
        case CandidateSetType::Alpha: {
            bool dense = problem.kind() == ProblemKind::Matrix ? n <= kDenseAlphaMatrixLimit
                                                               : n <= kDenseAlphaLimit;
            if (dense) {
                out = dense_alpha_candidates(problem, tree, precision, build.pi, max_candidates);
            } else {
                AlphaOracle oracle(problem, tree, precision, build.pi);
                out = rank_two_hop(problem, oracle, graph_lists(graph), max_candidates);
            }
            break;
        }
        case CandidateSetType::Delaunay: {
            AlphaOracle oracle(problem, tree, precision, build.pi);
            out = rank_two_hop(problem, oracle, *delaunay, max_candidates);
            break;
        }
        case CandidateSetType::DelaunayPure: {
            AlphaOracle oracle(problem, tree, precision, build.pi);
            out = rank_by_alpha(problem, oracle, *delaunay, -1);
            break;
        }
        case CandidateSetType::Quadrant: {
            AlphaOracle oracle(problem, tree, precision, build.pi);
            int regions = 1 << kd->axes();
            int per_region = (max_candidates + regions - 1) / regions;
            std::vector<std::vector<int>> pools(n);
            for (int i = 0; i < n; ++i) {
                kd->region_nearest(i, per_region, pools[i]);
                if (static_cast<int>(pools[i].size()) < max_candidates) {
                    std::vector<int> near;
                    kd->nearest(i, max_candidates, near);
                    for (int j : near) {
                        if (static_cast<int>(pools[i].size()) >= max_candidates) break;
                        if (std::find(pools[i].begin(), pools[i].end(), j) == pools[i].end()) {
                            pools[i].push_back(j);
                        }
                    }
                }
            }
            out = rank_by_alpha(problem, oracle, pools, max_candidates);
            break;
        }
        case CandidateSetType::Popmusic: {
            AlphaOracle oracle(problem, tree, precision, build.pi);
            auto pools = popmusic_edges(problem, kd.get(), params.popmusic_solutions, params.seed);
            out = rank_by_alpha(problem, oracle, pools, max_candidates);
            break;
        }
    }
    build.stats.candidate_seconds = clock.seconds() - t1;
    return build;
}

}  // namespace lk
