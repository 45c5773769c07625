// Candidate sets of every type on random and degenerate instances, the
// ascent's bound against brute-force optima, and the two alpha computations
// against each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "lin_kernighan/alpha.h"
#include "lin_kernighan/ascent.h"
#include "lin_kernighan/candidate_sets.h"
#include "lin_kernighan/error.h"
#include "lin_kernighan/kd_tree.h"
#include "lin_kernighan/params.h"
#include "lin_kernighan/popmusic.h"
#include "lin_kernighan/problem.h"
#include "metric/metric.h"
#include "tsplib/tsplib.h"
#include "util/rng.h"

namespace {

using lk::CandidateSetType;

// Each coordinate is a whole number in 0..range-1 from a seeded generator, stored axes per node.
// The same seed gives the same instance, and small ranges produce ties and coincident points.
std::vector<double> random_coords(int n, int axes, int range, uint64_t seed) {
    quelmar::XorShift64Star rng(seed);
    std::vector<double> v(static_cast<size_t>(n) * axes);
    for (double& x : v) x = static_cast<double>(rng.next_below(range));
    return v;
}

// Copies every pairwise cost into a row-major n×n matrix. The result keeps the same costs but has
// no coordinates, which exercises the types that need them.
lk::Problem matrix_of(const lk::Problem& points) {
    int n = points.dimension();
    std::vector<int64_t> w(static_cast<size_t>(n) * n);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) w[static_cast<size_t>(i) * n + j] = points.cost(i, j);
    }
    return lk::Problem::matrix(n, std::move(w));
}

struct Instance {
    std::string name;
    lk::Problem problem;
};

// Holds random 2-D, 3-D and explicit instances at two sizes each. It adds degenerate sets: all
// points equal, a collinear line, a 14×14 grid full of cocircular quadruples, and points drawn
// from a 12×12 range.
std::vector<Instance> instances() {
    std::vector<Instance> out;
    out.push_back({"random 2-D", lk::Problem::points_2d(random_coords(60, 2, 1000, 1))});
    out.push_back(
        {"random 2-D sparse path", lk::Problem::points_2d(random_coords(220, 2, 5000, 2))});
    out.push_back({"random 3-D", lk::Problem::points_3d(random_coords(60, 3, 1000, 3))});
    out.push_back(
        {"random 3-D sparse path", lk::Problem::points_3d(random_coords(200, 3, 500, 4))});
    out.push_back({"explicit", matrix_of(lk::Problem::points_2d(random_coords(40, 2, 100, 5)))});
    out.push_back(
        {"explicit sparse path", matrix_of(lk::Problem::points_2d(random_coords(180, 2, 300, 6)))});
    out.push_back({"all points equal", lk::Problem::points_2d(std::vector<double>(2 * 12, 7.0))});
    out.push_back(
        {"all points equal, many", lk::Problem::points_2d(std::vector<double>(2 * 170, 1.0))});
    std::vector<double> line;
    // 37 and 200 share no factor, so (i*37) % 200 visits each of 0..199 once. The collinear points
    // are therefore distinct but not in order along the line.
    for (int i = 0; i < 200; ++i)
        line.insert(line.end(), {static_cast<double>((i * 37) % 200), 0.0});
    out.push_back({"collinear", lk::Problem::points_2d(line)});
    std::vector<double> grid;
    for (int i = 0; i < 14; ++i) {
        for (int j = 0; j < 14; ++j) grid.insert(grid.end(), {10.0 * i, 10.0 * j});
    }
    out.push_back({"grid", lk::Problem::points_2d(grid)});
    // 170 points drawn from only 144 possible positions must repeat some.
    std::vector<double> copies = random_coords(170, 2, 12, 7);  // many coincident points
    out.push_back({"coincident points", lk::Problem::points_2d(copies)});
    return out;
}

// Each list must hold at least one entry, and at most max_candidates except for DelaunayPure.
// Targets must be in range, with no self-loops or duplicates and no negative alpha. Entries must
// rise strictly by (alpha, cost, target). The dad links must form one tree with a single root. For
// Alpha sets, the first entry and every entry joined to the node by a dad link must have alpha 0.
void check_invariants(const lk::Problem& p, const lk::CandidateBuild& b, CandidateSetType type,
                      int max_candidates) {
    const int n = p.dimension();
    const lk::CandidateSet& set = b.set;
    ASSERT_EQ(set.lists.size(), static_cast<size_t>(n));
    ASSERT_EQ(set.dad.size(), static_cast<size_t>(n));
    int roots = 0;
    for (int i = 0; i < n; ++i) {
        const auto& list = set.lists[i];
        EXPECT_GE(list.size(), 1u) << "node " << i;
        if (type != CandidateSetType::DelaunayPure) {
            EXPECT_LE(list.size(), static_cast<size_t>(max_candidates));
        }
        std::vector<int> seen;
        for (size_t k = 0; k < list.size(); ++k) {
            ASSERT_GE(list[k].to, 0);
            ASSERT_LT(list[k].to, n);
            EXPECT_NE(list[k].to, i);
            EXPECT_GE(list[k].alpha, 0);
            seen.push_back(list[k].to);
            if (k > 0) {
                auto key = [&](const lk::Candidate& c) {
                    return std::make_tuple(c.alpha, p.cost(i, c.to), c.to);
                };
                // Because the target is the last key, the order is strict even among entries with
                // equal alpha and cost.
                EXPECT_LT(key(list[k - 1]), key(list[k])) << "order at node " << i;
            }
        }
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
        if (set.dad[i] < 0) {
            ++roots;
        } else {
            EXPECT_NE(set.dad[i], i);
        }
        // Following Dads reaches the root in fewer than n steps (no cycle).
        int v = i, steps = 0;
        while (set.dad[v] >= 0 && steps <= n) v = set.dad[v], ++steps;
        // The walk stops after at most n+1 steps even on a cycle, so any count above n-1 means the
        // dad links loop.
        EXPECT_LE(steps, n - 1);
        if (type == CandidateSetType::Alpha) {
            EXPECT_EQ(list.front().alpha, 0) << "a tree edge is missing at node " << i;
            for (const auto& c : list) {
                if (set.dad[i] == c.to || set.dad[c.to] == i) {
                    EXPECT_EQ(c.alpha, 0);
                }
            }
        }
    }
    // A single root means the dad links join all n nodes into one tree.
    EXPECT_EQ(roots, 1);
}

// Every type is tried on every instance. Types whose coordinate needs the instance cannot meet
// must throw. All other pairs must satisfy the invariants with max_candidates 6.
TEST(CandidateSets, InvariantsHoldForEveryTypeAndInstance) {
    const CandidateSetType types[] = {CandidateSetType::Alpha, CandidateSetType::Delaunay,
                                      CandidateSetType::DelaunayPure, CandidateSetType::Quadrant,
                                      CandidateSetType::Popmusic};
    for (const Instance& inst : instances()) {
        for (CandidateSetType type : types) {
            SCOPED_TRACE(inst.name + " / " + std::string(lk::candidate_set_type_name(type)));
            bool needs_2d =
                type == CandidateSetType::Delaunay || type == CandidateSetType::DelaunayPure;
            bool needs_coords = needs_2d || type == CandidateSetType::Quadrant;
            lk::Parameters params;
            params.problem_file = "test";
            params.candidate_set_type = type;
            params.max_candidates = 6;
            params.popmusic_solutions = 5;
            // The Delaunay types need a Points2d problem, and Quadrant needs any coordinates.
            // Explicit matrices meet neither need, and 3-D points fail the Delaunay one.
            if ((needs_2d && inst.problem.kind() != lk::ProblemKind::Points2d) ||
                (needs_coords && !inst.problem.has_coordinates())) {
                EXPECT_THROW(lk::build_candidates(inst.problem, params, lk::process_clock()),
                             lk::Error);
                continue;
            }
            lk::CandidateBuild b = lk::build_candidates(inst.problem, params, lk::process_clock());
            check_invariants(inst.problem, b, type, 6);
        }
    }
}

// POPMUSIC's pools, with and without coordinates, are those recorded when
// its local searches ran one after the other: searching them on threads must
// not change a single edge.
TEST(CandidateSets, PopmusicPoolsKeepTheirRecordedEdges) {
    // The pools of 400 random points are computed with the k-d tree and with nullptr in its place.
    // Both results are pinned to fixed digests, so any change in pool contents or order shows.
    const lk::Problem p = lk::Problem::points_2d(random_coords(400, 2, 10000, 9));
    const lk::KdTree kd(p);
    const auto digest = [](const std::vector<std::vector<int>>& pools) {
        uint64_t h = 1469598103934665603ULL;  // FNV-1a over sizes and entries
        for (const std::vector<int>& pool : pools) {
            // Each pool's size is mixed in before its entries, so moving a node from one pool to
            // the next also changes the digest.
            h = (h ^ pool.size()) * 1099511628211ULL;
            for (int v : pool) h = (h ^ static_cast<unsigned>(v)) * 1099511628211ULL;
        }
        return h;
    };
    EXPECT_EQ(digest(lk::popmusic_edges(p, &kd, 10, 5)), 9488725500536836872ULL);
    EXPECT_EQ(digest(lk::popmusic_edges(p, nullptr, 10, 5)), 12831481325521534220ULL);
}

// The error message names the requested type. A matrix problem has no coordinates for QUADRANT,
// and 3-D points are not the 2-D coordinates that DELAUNAY PURE needs.
TEST(CandidateSets, CoordinateErrorsNameTheType) {
    lk::Problem m = matrix_of(lk::Problem::points_2d(random_coords(10, 2, 100, 8)));
    lk::Parameters params;
    params.problem_file = "test";
    params.candidate_set_type = CandidateSetType::Quadrant;
    try {
        lk::build_candidates(m, params, lk::process_clock());
        ADD_FAILURE();
    } catch (const lk::Error& e) {
        EXPECT_STREQ(e.what(), "QUADRANT candidate sets need node coordinates");
    }
    params.candidate_set_type = CandidateSetType::DelaunayPure;
    lk::Problem p3 = lk::Problem::points_3d(random_coords(10, 3, 100, 9));
    try {
        lk::build_candidates(p3, params, lk::process_clock());
        ADD_FAILURE();
    } catch (const lk::Error& e) {
        EXPECT_STREQ(e.what(), "DELAUNAY PURE candidate sets need 2-D node coordinates");
    }
}

// With max_candidates 0 the build still runs. Every list is empty, but the dad array keeps exactly
// one root.
TEST(CandidateSets, ZeroCandidatesGiveEmptyListsAndATree) {
    lk::Parameters params;
    params.problem_file = "test";
    params.max_candidates = 0;
    lk::Problem p = lk::Problem::points_2d(random_coords(20, 2, 100, 10));
    lk::CandidateBuild b = lk::build_candidates(p, params, lk::process_clock());
    for (const auto& list : b.set.lists) EXPECT_TRUE(list.empty());
    EXPECT_EQ(std::count(b.set.dad.begin(), b.set.dad.end(), -1), 1);
}

// Fixes node 0 as the start and tries every order of the rest, (n-1)! tours. With n at most 9,
// that is at most 8! = 40320 orders.
int64_t brute_force_optimum(const lk::Problem& p) {
    int n = p.dimension();
    std::vector<int> perm(n - 1);
    std::iota(perm.begin(), perm.end(), 1);
    int64_t best = INT64_MAX;
    do {
        int64_t c = p.cost(0, perm.front()) + p.cost(perm.back(), 0);
        for (int k = 0; k + 1 < n - 1; ++k) c += p.cost(perm[k], perm[k + 1]);
        best = std::min(best, c);
    } while (std::next_permutation(perm.begin(), perm.end()));
    return best;
}

// Runs thirty instances of 5 to 9 nodes, every third one an explicit matrix. The scaled bound must
// never exceed the optimum times precision, and must equal it when the 1-tree is itself a tour.
// The worst unscaled bound must stay above 85% of the optimum.
TEST(Ascent, BoundNeverExceedsTheOptimumAndIsClose) {
    quelmar::XorShift64Star rng(77);
    double worst_ratio = 1.0;
    for (int round = 0; round < 30; ++round) {
        int n = 5 + static_cast<int>(rng.next_below(5));
        lk::Problem p =
            round % 3 == 2
                ? matrix_of(lk::Problem::points_2d(random_coords(n, 2, 100, 100 + round)))
                : lk::Problem::points_2d(random_coords(n, 2, 1000, 100 + round));
        lk::Parameters params;
        params.problem_file = "test";
        lk::CandidateBuild b = lk::build_candidates(p, params, lk::process_clock());
        int64_t opt = brute_force_optimum(p);
        SCOPED_TRACE(round);
        EXPECT_LE(b.stats.lower_bound_scaled, opt * params.precision);
        if (b.stats.one_tree_is_tour) {
            EXPECT_EQ(b.stats.lower_bound_scaled, opt * params.precision);
        }
        // worst_ratio starts at 1 and keeps the smallest bound-to-optimum ratio seen.
        worst_ratio = std::min(worst_ratio, b.stats.lower_bound / static_cast<double>(opt));
    }
    EXPECT_GT(worst_ratio, 0.85);
}

// The complete graph and the explicit lists of all pairs i<j hold the same n(n-1)/2 = 2415 edges.
// Minimum 1-trees over them must therefore agree in length, special cost and degrees for any
// penalties, ties included.
TEST(Ascent, CompleteGraphTreeEqualsTheTreeOverAllPairLists) {
    const int n = 70;
    for (bool matrix : {false, true}) {
        SCOPED_TRACE(matrix);
        lk::Problem points = lk::Problem::points_2d(random_coords(n, 2, 50, 21));  // many ties
        lk::Problem p = matrix ? matrix_of(points) : points;
        std::vector<std::vector<int>> all(n);
        for (int i = 0; i < n; ++i) {
            for (int j = i + 1; j < n; ++j) all[i].push_back(j);
        }
        const lk::SparseGraph lists = lk::SparseGraph::from_lists(p, all);
        const lk::SparseGraph complete = lk::SparseGraph::complete_graph(n);
        EXPECT_EQ(complete.edge_count(), lists.edge_count());
        quelmar::XorShift64Star rng(5);
        for (int round = 0; round < 20; ++round) {
            std::vector<int64_t> pi(n);
            // Penalties from -2000 to 1999 reorder the penalised edge costs, and with coordinates
            // only 0..49 many ties remain.
            for (int64_t& v : pi) v = static_cast<int64_t>(rng.next_below(4000)) - 2000;
            const lk::OneTree a = lk::minimum_one_tree(p, lists, 100, pi);
            const lk::OneTree b = lk::minimum_one_tree(p, complete, 100, pi);
            EXPECT_EQ(a.length, b.length);
            EXPECT_EQ(a.special_cost, b.special_cost);
            EXPECT_EQ(a.degree, b.degree);
        }
    }
}

// pr152 as a matrix, with the first period a request gives by default (100).
// A sparse near-neighbour graph cannot hold a matrix problem's penalised
// 1-trees: its "bound" once rose 8% above the optimum. And one pass of the
// step schedule stopped at 93.8% of it; the replayed schedule gets near 99%.
TEST(Ascent, ExplicitMatrixBoundIsValidAndTight) {
    // pr152 is read from the test data directory, turned into an explicit matrix and built with 5
    // candidates. The scaled bound must not pass the optimum 73682 times precision, and the
    // unscaled bound must exceed 98.5% of it.
    std::ifstream in(std::string(QUELMAR_TEST_DATA_DIR) + "/pr152.tsp");
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = quelmar::parse_tsplib(text.str());
    ASSERT_TRUE(parsed.has_value());
    const lk::Problem p = matrix_of(lk::Problem(parsed.value().metric));
    lk::Parameters params;
    params.max_candidates = 5;
    params.initial_period = 100;
    const lk::CandidateBuild b = lk::build_candidates(p, params, lk::process_clock());
    const int64_t optimum = 73682;
    EXPECT_LE(b.stats.lower_bound_scaled, optimum * params.precision);
    EXPECT_GT(b.stats.lower_bound, 0.985 * optimum);
}

// For 90 points in 2-D and 3-D, the ascent's tree and penalties feed both alpha computations. The
// dense one lists all n-1 candidates per node, and the oracle must give the same alpha for every
// pair in both directions.
TEST(Alpha, OracleAgreesWithTheDenseComputation) {
    for (int axes : {2, 3}) {
        SCOPED_TRACE(axes);
        const int n = 90;
        auto c = random_coords(n, axes, 1000, 40 + axes);
        lk::Problem p = axes == 2 ? lk::Problem::points_2d(c) : lk::Problem::points_3d(c);
        std::vector<std::vector<int>> all(n);
        for (int i = 0; i < n; ++i) {
            for (int j = i + 1; j < n; ++j) all[i].push_back(j);
        }
        lk::SparseGraph g = lk::SparseGraph::from_lists(p, all);
        lk::AscentResult a = lk::subgradient_ascent(p, g, 100, 0, 0, lk::Deadline::never());
        auto dense = lk::dense_alpha_candidates(p, a.tree, 100, a.pi, n - 1);
        lk::AlphaOracle oracle(p, a.tree, 100, a.pi);
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(dense[i].size(), static_cast<size_t>(n - 1));
            for (const auto& cand : dense[i]) {
                EXPECT_EQ(oracle.alpha(i, cand.to), cand.alpha) << i << "-" << cand.to;
                EXPECT_EQ(oracle.alpha(cand.to, i), cand.alpha);
            }
        }
        // alpha is 0 exactly on the 1-tree's edges when the tree is minimal.
        for (int i = 0; i < n; ++i) {
            // Only non-root nodes have a dad edge to check.
            if (a.tree.dad[i] >= 0) {
                EXPECT_EQ(oracle.alpha(i, a.tree.dad[i]), 0);
            }
        }
    }
}

}  // namespace

namespace {

// Every other node sits at +bound or -bound in y, so many edges span the full height, and
// PRECISION is set to 2147483647. The test checks only that each build yields 40 non-empty lists
// and a single root.
TEST(CandidateSets, ExtremeCostsAndPrecisionStayWellDefined) {
    // Costs near 2^60 with the largest PRECISION: products saturate instead of
    // overflowing (the sanitizer build checks), and the invariants still hold.
    double bound = quelmar::coordinate_bound(1, 2);
    quelmar::XorShift64Star rng(31);
    std::vector<double> xy;
    for (int i = 0; i < 40; ++i) {
        // next_below(2001) / 1000 - 1 runs from -1 to 1 in steps of 0.001, so x spans -bound to
        // bound.
        xy.push_back(bound * (static_cast<double>(rng.next_below(2001)) / 1000.0 - 1.0));
        xy.push_back(i % 2 == 0 ? bound : -bound);
    }
    lk::Problem p = lk::Problem::points_2d(xy);
    for (CandidateSetType type : {CandidateSetType::Alpha, CandidateSetType::Delaunay,
                                  CandidateSetType::Quadrant, CandidateSetType::Popmusic}) {
        SCOPED_TRACE(std::string(lk::candidate_set_type_name(type)));
        lk::Parameters params;
        params.problem_file = "test";
        params.candidate_set_type = type;
        params.precision = 2147483647;
        params.popmusic_solutions = 3;
        lk::CandidateBuild b = lk::build_candidates(p, params, lk::process_clock());
        EXPECT_EQ(b.set.lists.size(), 40u);
        for (const auto& list : b.set.lists) EXPECT_FALSE(list.empty());
        EXPECT_EQ(std::count(b.set.dad.begin(), b.set.dad.end(), -1), 1);
    }
}

}  // namespace
