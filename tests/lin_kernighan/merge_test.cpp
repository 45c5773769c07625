/*
 * Tests merge_tours, which recombines two parent tours into a child tour and can report the
 * child's cost through a pointer. Helpers make seeded random 2-D instances, a nearest-neighbour
 * candidate set, permutation checks and slightly spoiled copies of a good tour. The tests check
 * that every child is a permutation whose reported cost equals tour_cost, is never worse than the
 * cheaper parent, starts at that parent's first node, can beat both parents, and that a parent
 * that is not a permutation throws lk::Error.
 */
#include "lin_kernighan/merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "lin_kernighan/candidates.h"
#include "lin_kernighan/error.h"
#include "lin_kernighan/problem.h"
#include "lin_kernighan/search.h"
#include "util/rng.h"

namespace {

// Coordinates are whole numbers below 1000 drawn in order from one generator, so a seed always
// gives the same instance.
lk::Problem random_points(int n, uint64_t seed) {
    quelmar::XorShift64Star rng(seed);
    std::vector<double> xy;
    for (int i = 0; i < 2 * n; ++i) xy.push_back(static_cast<double>(rng.next_below(1000)));
    return lk::Problem::points_2d(xy, 1);
}

// Each node gets the k others of lowest cost, with ties kept in index order by stable_sort, every
// alpha 0 and every dad -1; k must not exceed n - 1 or resize pads the list with node 0.
lk::CandidateSet nearest(const lk::Problem& p, int k) {
    const int n = p.dimension();
    lk::CandidateSet set;
    set.lists.resize(static_cast<size_t>(n));
    set.dad.assign(static_cast<size_t>(n), -1);
    for (int a = 0; a < n; ++a) {
        std::vector<int> others;
        for (int b = 0; b < n; ++b)
            if (b != a) others.push_back(b);
        std::stable_sort(others.begin(), others.end(),
                         [&](int x, int y) { return p.cost(a, x) < p.cost(a, y); });
        others.resize(static_cast<size_t>(k));
        for (int b : others) set.lists[a].push_back({b, 0});
    }
    return set;
}

// Taken by value so the sort leaves the caller's tour alone; a repeated or out-of-range node
// breaks the match against 0..size-1.
bool is_permutation(std::vector<int> t) {
    std::sort(t.begin(), t.end());
    for (size_t i = 0; i < t.size(); ++i)
        if (t[i] != static_cast<int>(i)) return false;
    return true;
}

// Short reversals at random places of a good tour: each is a region where
// the perturbed tour is worse.
std::vector<int> perturbed(const lk::Problem& p, std::vector<int> t, uint64_t seed) {
    quelmar::XorShift64Star rng(seed);
    const int n = static_cast<int>(t.size());
    for (int r = 0; r < 4; ++r) {
        // i is at most n - 11 and the reversal covers t[i+1] through at most t[i+6]; with n = 400
        // the last index touched is at most 395, and a length draw of 0 reverses one element,
        // changing nothing.
        int i = static_cast<int>(rng.next_below(static_cast<uint64_t>(n - 10)));
        std::reverse(t.begin() + i + 1, t.begin() + i + 2 + static_cast<int>(rng.next_below(6)));
    }
    (void)p;
    return t;
}

TEST(MergeTours, NeverWorseThanTheBetterParentAndOftenBetter) {
    const int n = 400;
    lk::Problem p = random_points(n, 77);
    lk::CandidateSet cands = nearest(p, 6);
    lk::RunConfig config;
    config.trials = 1;
    std::vector<std::vector<int>> tours;
    // Twelve tours: each seed's one-trial search result plus two spoiled copies of it, so pairs of
    // copies share most of their edges.
    for (uint64_t seed = 1; seed <= 4; ++seed) {
        uint64_t rng = seed;
        std::vector<int> out;
        lk::find_tour(p, cands, config, rng, lk::Deadline::never(), {}, out);
        tours.push_back(out);
        tours.push_back(perturbed(p, out, seed * 7));
        tours.push_back(perturbed(p, out, seed * 13));
    }
    int strictly_better = 0;
    // All 144 ordered pairs, including each tour with itself, so both argument orders and
    // identical parents are covered.
    for (size_t i = 0; i < tours.size(); ++i) {
        for (size_t j = 0; j < tours.size(); ++j) {
            SCOPED_TRACE(testing::Message() << i << " x " << j);
            const std::vector<int>& a = tours[i];
            const std::vector<int>& b = tours[j];
            int64_t reported = -1;
            std::vector<int> child = lk::merge_tours(p, a, b, &reported);
            ASSERT_TRUE(is_permutation(child));
            const int64_t better = std::min(lk::tour_cost(p, a), lk::tour_cost(p, b));
            EXPECT_EQ(reported, lk::tour_cost(p, child));
            EXPECT_LE(reported, better);
            if (reported < better) ++strictly_better;
            // The child starts at the cheaper parent's first node.
            EXPECT_EQ(child[0], lk::tour_cost(p, a) <= lk::tour_cost(p, b) ? a[0] : b[0]);
        }
    }
    // Two perturbations of one tour recombine into something better than both.
    EXPECT_GT(strictly_better, 4);
}

TEST(MergeTours, TakesEachParentsBetterPart) {
    // Two clusters far apart; A is good in the left one, B in the right one.
    std::vector<double> xy = {0,    0, 10,   0, 0,    10, 10,   10, 5,    5,   // left 0..4
                              1000, 0, 1010, 0, 1000, 10, 1010, 10, 1005, 5};  // right 5..9
    lk::Problem p = lk::Problem::points_2d(xy, 1);
    std::vector<int> a = {0, 1, 4, 3, 2, 5, 8, 6, 9, 7};  // left fine, right tangled
    std::vector<int> b = {0, 3, 4, 1, 2, 5, 6, 9, 8, 7};  // left tangled, right fine
    int64_t cost = 0;
    std::vector<int> child = lk::merge_tours(p, a, b, &cost);
    ASSERT_TRUE(is_permutation(child));
    EXPECT_EQ(cost, lk::tour_cost(p, child));
    EXPECT_LT(cost, std::min(lk::tour_cost(p, a), lk::tour_cost(p, b)));
}

TEST(MergeTours, IdenticalParentsAndBadInput) {
    lk::Problem p = random_points(20, 5);
    std::vector<int> t(20);
    std::iota(t.begin(), t.end(), 0);
    std::vector<int> rev = t;
    std::reverse(rev.begin(), rev.end());
    int64_t cost = 0;
    EXPECT_EQ(lk::merge_tours(p, t, rev, &cost), t);
    EXPECT_EQ(cost, lk::tour_cost(p, t));
    std::vector<int> bad = t;
    bad[3] = 4;
    EXPECT_THROW(lk::merge_tours(p, t, bad), lk::Error);
}

}  // namespace
