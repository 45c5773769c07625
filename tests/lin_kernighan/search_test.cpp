#include "lin_kernighan/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "lin_kernighan/candidates.h"
#include "lin_kernighan/clock.h"
#include "lin_kernighan/delaunay.h"
#include "lin_kernighan/error.h"
#include "lin_kernighan/lk_search.h"
#include "lin_kernighan/parallel.h"
#include "lin_kernighan/params.h"
#include "lin_kernighan/problem.h"
#include "lin_kernighan/solver.h"
#include "lin_kernighan/tour_array.h"
#include "lin_kernighan/tour_two_level.h"
#include "util/rng.h"

namespace {

lk::Problem random_points(int n, uint64_t seed, double side = 1000.0) {
    quelmar::XorShift64Star rng(seed);
    std::vector<double> xy;
    for (int i = 0; i < 2 * n; ++i)
        xy.push_back(static_cast<double>(rng.next_below(static_cast<uint64_t>(side))));
    return lk::Problem::points_2d(xy, 1);
}

// K nearest neighbours; the Dad relation is a path 0-1-2-... (a tree with one root).
lk::CandidateSet nearest(const lk::Problem& p, int k) {
    const int n = p.dimension();
    lk::CandidateSet set;
    set.lists.resize(static_cast<size_t>(n));
    set.dad.resize(static_cast<size_t>(n));
    for (int a = 0; a < n; ++a) {
        std::vector<int> others;
        for (int b = 0; b < n; ++b)
            if (b != a) others.push_back(b);
        std::stable_sort(others.begin(), others.end(),
                         [&](int x, int y) { return p.cost(a, x) < p.cost(a, y); });
        others.resize(std::min<size_t>(others.size(), static_cast<size_t>(k)));
        for (int b : others) set.lists[a].push_back({b, 0});
        set.dad[a] = a - 1;
    }
    return set;
}

// Penalties in [-1000, 1000), as an ascent might leave them.
std::vector<int64_t> random_pi(int n, quelmar::XorShift64Star& rng) {
    std::vector<int64_t> pi(static_cast<size_t>(n));
    for (int64_t& v : pi) v = static_cast<int64_t>(rng.next_below(2000)) - 1000;
    return pi;
}

bool is_permutation(const std::vector<int>& t, int n) {
    std::vector<int> s = t;
    std::sort(s.begin(), s.end());
    std::vector<int> id(static_cast<size_t>(n));
    std::iota(id.begin(), id.end(), 0);
    return s == id;
}

std::vector<int> shuffled(int n, uint64_t seed) {
    std::vector<int> t(static_cast<size_t>(n));
    std::iota(t.begin(), t.end(), 0);
    quelmar::XorShift64Star rng(seed);
    for (int i = n - 1; i > 0; --i)
        std::swap(t[i], t[rng.next_below(static_cast<uint64_t>(i) + 1)]);
    return t;
}

// Penalties in [0, bound) per node, as a transform's pi.
std::vector<int64_t> random_pi(int n, uint64_t seed, uint64_t bound) {
    std::vector<int64_t> pi(static_cast<size_t>(n));
    quelmar::XorShift64Star rng(seed);
    for (int64_t& v : pi) v = static_cast<int64_t>(rng.next_below(bound));
    return pi;
}

// The moves of polish mode `code` (0, 2 or 3) under the default parameters.
lk::MoveConfig mode(int code) {
    return lk::move_config(lk::Parameters{}, static_cast<lk::PolishMode>(code));
}

// A clock that advances by one second at every read.
class TickingClock final : public lk::Clock {
 public:
    double seconds() const override { return ticks_++; }

 private:
    mutable double ticks_ = 0;
};

// Position in a plain vector, for the naive reference tour.
int index_of(const std::vector<int>& t, int v) {
    return static_cast<int>(std::find(t.begin(), t.end(), v) - t.begin());
}

// Whether the edge set of `t` with `removed` taken out and `added` put in is
// one Hamiltonian cycle (checked by walking adjacency lists).
bool forms_tour(const std::vector<int>& t, const std::vector<std::pair<int, int>>& removed,
                const std::vector<std::pair<int, int>>& added) {
    const int n = static_cast<int>(t.size());
    std::vector<std::vector<int>> adj(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        adj[t[i]].push_back(t[(i + 1) % n]);
        adj[t[(i + 1) % n]].push_back(t[i]);
    }
    for (auto [a, b] : removed) {
        auto drop = [&](int x, int y) {
            auto it = std::find(adj[x].begin(), adj[x].end(), y);
            if (it == adj[x].end()) return false;
            adj[x].erase(it);
            return true;
        };
        if (!drop(a, b) || !drop(b, a)) return false;
    }
    for (auto [a, b] : added) {
        adj[a].push_back(b);
        adj[b].push_back(a);
    }
    for (auto& row : adj)
        if (row.size() != 2) return false;
    int prev = -1, cur = 0, steps = 0;
    do {
        int next = adj[cur][0] != prev ? adj[cur][0] : adj[cur][1];
        if (adj[cur][0] == adj[cur][1]) return false;
        prev = cur;
        cur = next;
        ++steps;
    } while (cur != 0 && steps <= n);
    return steps == n;
}

// Brute force over sequential moves of up to `k` removed edges with candidate
// added edges and positive partial gains: the best closing gain found.
int64_t best_sequential_gain(const lk::Problem& p, const lk::CandidateSet& cands,
                             const std::vector<int>& t, int k) {
    const int n = static_cast<int>(t.size());
    auto next = [&](int v) { return t[(index_of(t, v) + 1) % n]; };
    auto prev = [&](int v) { return t[(index_of(t, v) + n - 1) % n]; };
    int64_t best = 0;
    std::vector<std::pair<int, int>> removed, added;
    std::function<void(int, int, int64_t)> rec = [&](int t1, int last, int64_t g) {
        for (const lk::Candidate& cand : cands.lists[last]) {
            int t3 = cand.to;
            int64_t g1 = g - p.cost(last, t3);
            if (g1 <= 0 || t3 == next(last) || t3 == prev(last) || t3 == t1) continue;
            for (int t4 : {next(t3), prev(t3)}) {
                if (t4 == t1) continue;
                bool dup = false;
                for (auto [a, b] : removed)
                    if ((a == t3 && b == t4) || (a == t4 && b == t3)) dup = true;
                if (dup) continue;
                int64_t g2 = g1 + p.cost(t3, t4);
                removed.emplace_back(t3, t4);
                added.emplace_back(last, t3);
                auto closing = added;
                closing.emplace_back(t4, t1);
                if (g2 - p.cost(t4, t1) > best && forms_tour(t, removed, closing))
                    best = g2 - p.cost(t4, t1);
                if (static_cast<int>(removed.size()) < k) rec(t1, t4, g2);
                removed.pop_back();
                added.pop_back();
            }
        }
    };
    for (int t1 = 0; t1 < n; ++t1) {
        for (int t2 : {next(t1), prev(t1)}) {
            removed = {{t1, t2}};
            added.clear();
            rec(t1, t2, p.cost(t1, t2));
        }
    }
    return best;
}

// Random 2-opt moves on a naive vector and on the tour structure: the same
// cycle (up to orientation) after every move, and between() agrees.
template <class Tour>
void check_against_naive(const std::vector<int>& sizes, int steps) {
    quelmar::XorShift64Star rng(7);
    for (int n : sizes) {
        SCOPED_TRACE(n);
        std::vector<int> naive = shuffled(n, static_cast<uint64_t>(n));
        Tour tour(naive);
        for (int step = 0; step < steps; ++step) {
            // A random 2-opt move on the naive tour: reverse naive[i+1..j].
            int i = static_cast<int>(rng.next_below(static_cast<uint64_t>(n)));
            int j = static_cast<int>(rng.next_below(static_cast<uint64_t>(n)));
            if (i > j) std::swap(i, j);
            if (j - i < 2 || (i == 0 && j == n - 1)) continue;
            int a = naive[i], b = naive[i + 1], c = naive[j], d = naive[(j + 1) % n];
            std::reverse(naive.begin() + i + 1, naive.begin() + j + 1);
            if (step % 2 == 0)
                tour.move_2opt(a, b, c, d);
            else
                tour.move_2opt(d, c, b, a);  // the same move named from the other side
            for (int v = 0; v < n; ++v) {
                int k = index_of(naive, v);
                int nn = naive[(k + 1) % n], np = naive[(k + n - 1) % n];
                bool forward = tour.next(v) == nn && tour.prev(v) == np;
                bool backward = tour.next(v) == np && tour.prev(v) == nn;
                ASSERT_TRUE(forward || backward) << "node " << v << " step " << step;
            }
            bool fwd = tour.next(naive[0]) == naive[1];
            for (int probe = 0; probe < 8; ++probe) {
                int x = static_cast<int>(rng.next_below(static_cast<uint64_t>(n)));
                int y = static_cast<int>(rng.next_below(static_cast<uint64_t>(n)));
                int z = static_cast<int>(rng.next_below(static_cast<uint64_t>(n)));
                int px = index_of(naive, naive[x]), py = y, pz = z;
                (void)px;
                // In naive order, is naive[y] on the forward path naive[x] .. naive[z]?
                bool expect = x <= z ? (x <= py && py <= z) : (py >= x || py <= pz);
                if (!fwd) {
                    // The structure runs the other way: the path from naive[x]
                    // forward is the naive path backwards.
                    expect = z <= x ? (z <= py && py <= x) : (py >= z || py <= x);
                }
                ASSERT_EQ(tour.between(naive[x], naive[y], naive[z]), expect);
            }
            std::vector<int> walked = tour.order_from(naive[0]);
            ASSERT_EQ(static_cast<int>(walked.size()), n);
        }
    }
}

TEST(ArrayTour, MovesMatchANaiveArray) { check_against_naive<lk::ArrayTour>({5, 6, 13, 64}, 400); }

TEST(TwoLevelTour, MovesMatchANaiveArray) {
    check_against_naive<lk::TwoLevelTour>({5, 6, 13, 64, 300}, 600);
}

TEST(LocalSearch, JournalUndoRestoresTourCostAndHash) {
    lk::Problem p = random_points(60, 3);
    lk::CandidateSet cands = nearest(p, 6);
    lk::LocalSearch ls(p, cands);
    std::vector<int> start = shuffled(60, 11);
    ls.load(start);
    const int64_t cost0 = ls.cost();
    const uint64_t hash0 = ls.hash();
    const size_t mark = ls.journal_mark();
    ls.double_bridge(1, 17, 33, 50);
    EXPECT_EQ(ls.cost(), lk::tour_cost(p, ls.tour().order_from(0)));
    ls.activate_all();
    ls.optimise(lk::MoveConfig{}, lk::Deadline::never());
    EXPECT_EQ(ls.cost(), lk::tour_cost(p, ls.tour().order_from(0)));
    ls.undo_to(mark);
    EXPECT_EQ(ls.cost(), cost0);
    EXPECT_EQ(ls.hash(), hash0);
    std::vector<int> back = ls.tour().order_from(start[0]);
    std::vector<int> rev = back;
    std::reverse(rev.begin() + 1, rev.end());
    EXPECT_TRUE(back == start || rev == start);
}

TEST(ImproveTour, EveryModeGivesAnExactNeverWorsePermutation) {
    for (int code : {2, 3, 0}) {
        for (int n : {4, 5, 7, 12, 40, 150}) {
            SCOPED_TRACE(testing::Message() << "mode " << code << " n " << n);
            lk::Problem p = random_points(n, static_cast<uint64_t>(n) * 31 + code);
            lk::CandidateSet cands = nearest(p, 5);
            std::vector<int> order = shuffled(n, static_cast<uint64_t>(n));
            const int first = order[0];
            const int64_t before = lk::tour_cost(p, order);
            int64_t after = lk::improve_tour(p, cands, order, mode(code), lk::Deadline::never());
            ASSERT_TRUE(is_permutation(order, n));
            EXPECT_EQ(order[0], first);
            EXPECT_EQ(after, lk::tour_cost(p, order));
            EXPECT_LE(after, before);
        }
    }
}

TEST(LocalSearch, RandomInstancesKeepExactCostsThroughPatchedAndTransformedMoves) {
    // Many small instances, random pi values: every applied move, sequential
    // or patched, must keep the tour a permutation with its exact cost.
    uint64_t patched = 0;
    quelmar::XorShift64Star rng(2024);
    for (int round = 0; round < 60; ++round) {
        const int n = 8 + static_cast<int>(rng.next_below(60));
        SCOPED_TRACE(testing::Message() << "round " << round << " n " << n);
        lk::Problem p = random_points(n, 500 + static_cast<uint64_t>(round), 300.0);
        lk::CandidateSet cands = nearest(p, 5);
        const std::vector<int64_t> pi = random_pi(n, rng);
        lk::LocalSearch ls(p, cands, lk::CostTransform{pi, 100});
        std::vector<int> start = shuffled(n, static_cast<uint64_t>(round));
        ls.load(start);
        ls.activate_all();
        lk::MoveConfig m;
        m.restricted_search = false;
        const int64_t before = lk::tour_cost(p, start);
        ls.optimise(m, lk::Deadline::never());
        std::vector<int> after = ls.tour().order_from(start[0]);
        ASSERT_TRUE(is_permutation(after, n));
        EXPECT_EQ(ls.cost(), lk::tour_cost(p, after));
        EXPECT_LE(ls.cost(), before);
        patched += ls.patched_moves();
    }
    EXPECT_GT(patched, 0u);
}

TEST(ImproveTour, EmptyCandidateListsFallBackOnTheSpanningTree) {
    lk::Problem p = random_points(50, 4);
    lk::CandidateSet cands = nearest(p, 5);
    for (auto& list : cands.lists) list.clear();  // a MAX_CANDIDATES of 0
    std::vector<int> order = shuffled(50, 2);
    const int64_t before = lk::tour_cost(p, order);
    int64_t after = lk::improve_tour(p, cands, order, mode(0), lk::Deadline::never());
    ASSERT_TRUE(is_permutation(order, 50));
    EXPECT_EQ(after, lk::tour_cost(p, order));
    EXPECT_LT(after, before);
    lk::RunConfig config;
    config.trials = 5;
    uint64_t seed = 3;
    std::vector<int> out;
    const int64_t found = lk::find_tour(p, cands, config, seed, lk::Deadline::never(), {}, out);
    ASSERT_TRUE(is_permutation(out, 50));
    EXPECT_EQ(found, lk::tour_cost(p, out));
}

TEST(LocalSearch, TwoLevelTourEngineKeepsExactCostsAndUndoes) {
    const int n = 400;
    lk::Problem p = random_points(n, 31);
    lk::CandidateSet cands = nearest(p, 5);
    lk::LargeLocalSearch ls(p, cands);
    std::vector<int> start = shuffled(n, 5);
    ls.load(start);
    ls.activate_all();
    ls.optimise(lk::MoveConfig{}, lk::Deadline::never());
    std::vector<int> tour = ls.tour().order_from(start[0]);
    ASSERT_TRUE(is_permutation(tour, n));
    EXPECT_EQ(ls.cost(), lk::tour_cost(p, tour));
    EXPECT_LT(ls.cost(), lk::tour_cost(p, start) / 4);  // a random tour is many times longer
    // Kicks and their undo give back the same tour.
    const int64_t cost0 = ls.cost();
    const uint64_t hash0 = ls.hash();
    for (int round = 0; round < 20; ++round) {
        const size_t mark = ls.journal_mark();
        ls.double_bridge(tour[3 * round], tour[3 * round + 50], tour[3 * round + 120],
                         tour[3 * round + 300]);
        ls.optimise(lk::MoveConfig{}, lk::Deadline::never());
        EXPECT_EQ(ls.cost(), lk::tour_cost(p, ls.tour().order_from(0)));
        ls.undo_to(mark);
        EXPECT_EQ(ls.cost(), cost0);
        EXPECT_EQ(ls.hash(), hash0);
    }
}

// Either tour form gives a run its valid, exactly costed tour, from a greedy
// start and from a given tour alike.
TEST(FindTour, EveryTourFormGivesAnExactTour) {
    const int n = 300;
    lk::Problem p = random_points(n, 17);
    lk::CandidateSet cands = nearest(p, 5);
    const std::vector<int> given = shuffled(n, 9);
    for (const lk::TourForm form : {lk::TourForm::Array, lk::TourForm::TwoLevel}) {
        for (const bool from_given : {false, true}) {
            lk::RunConfig config;
            config.trials = 60;
            config.tour = form;
            uint64_t seed = 4;
            std::vector<int> out;
            const int64_t cost = lk::find_tour(p, cands, config, seed, lk::Deadline::never(),
                                               from_given ? given : std::vector<int>{}, out);
            ASSERT_TRUE(is_permutation(out, n));
            EXPECT_EQ(cost, lk::tour_cost(p, out));
            if (from_given) {
                EXPECT_EQ(out[0], given[0]);
            }
        }
    }
}

TEST(ImproveTour, RejectsANonPermutation) {
    lk::Problem p = random_points(6, 1);
    lk::CandidateSet cands = nearest(p, 3);
    std::vector<int> bad = {0, 1, 2, 3, 4, 4};
    EXPECT_THROW(lk::improve_tour(p, cands, bad, mode(2), lk::Deadline::never()), lk::Error);
    std::vector<int> short_tour = {0, 1, 2};
    EXPECT_THROW(lk::improve_tour(p, cands, short_tour, mode(2), lk::Deadline::never()), lk::Error);
}

TEST(ImproveTour, LeavesNoImprovingMoveOfItsKind) {
    struct Case {
        int code;
        int k;  // removed edges checked by brute force
        bool restricted;
        uint64_t seeds;
    };
    // The restricted full search never starts a move at a spanning-tree edge
    // (here the path 0-1-2-...), yet no 2-opt move may remain, even one that
    // removes two such edges (seeds 26 and 80 need that).
    for (Case c : {Case{2, 2, false, 4}, Case{3, 3, false, 4}, Case{0, 2, false, 4},
                   Case{0, 2, true, 100}}) {
        for (uint64_t seed = 1; seed <= c.seeds; ++seed) {
            SCOPED_TRACE(testing::Message() << "mode " << c.code << " restricted " << c.restricted
                                            << " seed " << seed);
            lk::Problem p = random_points(30, seed * 101);
            lk::CandidateSet cands = nearest(p, 5);
            std::vector<int> order = shuffled(30, seed);
            lk::MoveConfig m = mode(c.code);
            m.restricted_search = c.restricted;
            lk::improve_tour(p, cands, order, m, lk::Deadline::never());
            EXPECT_EQ(best_sequential_gain(p, cands, order, c.k), 0);
        }
    }
}

// The best gain of moving one node v between a candidate w of v and a tour
// neighbour of w, closing v's old place directly.
int64_t best_insertion_gain(const lk::Problem& p, const lk::CandidateSet& cands,
                            const std::vector<int>& order) {
    const int n = static_cast<int>(order.size());
    std::vector<int> pos(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) pos[order[i]] = i;
    const auto at = [&](int i) { return order[static_cast<size_t>((i % n + n) % n)]; };
    int64_t best = 0;
    for (int v = 0; v < n; ++v) {
        const int a = at(pos[v] - 1), b = at(pos[v] + 1);
        const int64_t removed = p.cost(a, v) + p.cost(v, b) - p.cost(a, b);
        for (const lk::Candidate& cand : cands.lists[v]) {
            const int w = cand.to;
            for (int u : {at(pos[w] - 1), at(pos[w] + 1)}) {
                if (u == v) continue;
                best = std::max(best, removed - p.cost(w, v) - p.cost(v, u) + p.cost(w, u));
            }
        }
    }
    return best;
}

// Sequential moves cannot move a single node, so local optima of the plain
// search keep such moves; with node insertion on, the pass takes one (its
// moves keep the cost exact with any pi, in either tour form).
template <class Engine>
void check_node_insertion() {
    quelmar::XorShift64Star rng(77);
    int left = 0;
    for (int round = 0; round < 40; ++round) {
        const int n = 10 + static_cast<int>(rng.next_below(80));
        SCOPED_TRACE(testing::Message() << "round " << round << " n " << n);
        lk::Problem p = random_points(n, 900 + static_cast<uint64_t>(round), 300.0);
        lk::CandidateSet cands = nearest(p, 5);
        const std::vector<int64_t> pi = random_pi(n, rng);
        Engine ls(p, cands, lk::CostTransform{pi, 100});
        ls.load(shuffled(n, static_cast<uint64_t>(round)));
        ls.activate_all();
        ls.optimise(lk::MoveConfig{}, lk::Deadline::never());
        const std::vector<int> plain = ls.tour().order_from(0);
        if (best_insertion_gain(p, cands, plain) == 0) continue;
        ++left;
        ls.load(plain);
        ls.activate_all();
        lk::MoveConfig insertion;
        insertion.node_insertion = true;
        ls.optimise(insertion, lk::Deadline::never());
        const std::vector<int> after = ls.tour().order_from(0);
        ASSERT_TRUE(is_permutation(after, n));
        EXPECT_EQ(ls.cost(), lk::tour_cost(p, after));
        EXPECT_LT(ls.cost(), lk::tour_cost(p, plain));
    }
    EXPECT_GT(left, 0);
}

TEST(LocalSearch, NodeInsertionTakesWhatSequentialMovesLeave) {
    check_node_insertion<lk::LocalSearch>();
    check_node_insertion<lk::LargeLocalSearch>();
}

TEST(ImproveTour, ExpiredDeadlineReturnsAValidTourAtOnce) {
    lk::Problem p = random_points(1000, 5);
    lk::CandidateSet cands = nearest(p, 5);
    std::vector<int> order = shuffled(1000, 9);
    const int64_t before = lk::tour_cost(p, order);
    TickingClock clock;
    lk::Deadline deadline(clock, 0.0);  // already over at the first check
    int64_t after = lk::improve_tour(p, cands, order, mode(0), deadline);
    ASSERT_TRUE(is_permutation(order, 1000));
    EXPECT_EQ(after, lk::tour_cost(p, order));
    EXPECT_LE(after, before);
    // The search stopped early: a full LK from a random tour gets far lower.
    std::vector<int> full = shuffled(1000, 9);
    int64_t optimised = lk::improve_tour(p, cands, full, mode(0), lk::Deadline::never());
    EXPECT_LT(optimised, after);
}

TEST(FindTour, SameSeedSameTourAndZeroTrialsGiveNothing) {
    lk::Problem p = random_points(200, 8);
    lk::CandidateSet cands = nearest(p, 6);
    lk::RunConfig config;
    config.trials = 50;
    std::vector<int> a, b;
    uint64_t s1 = 42, s2 = 42;
    int64_t ca = lk::find_tour(p, cands, config, s1, lk::Deadline::never(), {}, a);
    int64_t cb = lk::find_tour(p, cands, config, s2, lk::Deadline::never(), {}, b);
    EXPECT_EQ(a, b);
    EXPECT_EQ(ca, cb);
    EXPECT_EQ(s1, s2);
    EXPECT_NE(s1, 42u);
    EXPECT_EQ(ca, lk::tour_cost(p, a));
    ASSERT_TRUE(is_permutation(a, 200));

    config.trials = 0;
    std::vector<int> none;
    EXPECT_EQ(lk::find_tour(p, cands, config, s1, lk::Deadline::never(), {}, none),
              std::numeric_limits<int64_t>::max());
    EXPECT_TRUE(none.empty());
}

// Engines kept between calls give what fresh ones give: the same sequence of
// runs and polishes (transformed and original costs, a given tour, every
// mode), and a call on another candidate set or transform gets its own.
TEST(SearchEngines, KeptEnginesGiveTheResultsOfFreshOnes) {
    lk::Problem p = random_points(200, 21);
    const lk::CandidateSet wide = nearest(p, 8);
    const lk::CandidateSet narrow = nearest(p, 4);
    const std::vector<int64_t> pi = random_pi(200, 5, 40);
    lk::SearchEngines engines;
    auto calls = [&](lk::SearchEngines* kept) {
        std::vector<int64_t> costs;
        std::vector<std::vector<int>> tours;
        uint64_t seed = 7;
        for (const lk::CandidateSet* cands : {&wide, &narrow, &wide}) {
            lk::RunConfig config;
            config.trials = 40;
            config.transform = lk::CostTransform{pi, 10};
            std::vector<int> out;
            costs.push_back(
                lk::find_tour(p, *cands, config, seed, lk::Deadline::never(), {}, out, kept));
            tours.push_back(out);
            // A given tour with a transform: its chains alternate both costs.
            std::vector<int> start = shuffled(200, seed);
            costs.push_back(
                lk::find_tour(p, *cands, config, seed, lk::Deadline::never(), start, out, kept));
            tours.push_back(out);
            for (int code : {0, 2, 3}) {
                std::vector<int> order = shuffled(200, seed + static_cast<uint64_t>(code));
                const lk::CostTransform transform =
                    code == 0 ? lk::CostTransform{pi, 10} : lk::CostTransform{};
                costs.push_back(lk::improve_tour(p, *cands, order, mode(code),
                                                 lk::Deadline::never(), transform, kept));
                tours.push_back(order);
            }
        }
        return std::make_pair(costs, tours);
    };
    const auto fresh = calls(nullptr);
    EXPECT_EQ(calls(&engines), fresh);
    EXPECT_EQ(calls(&engines), fresh);  // engines left by a whole sequence
}

// Parameters of a solver whose runs make `trials` trials from `seed`.
lk::Parameters run_parameters(int64_t trials, uint64_t seed) {
    lk::Parameters params;
    params.problem_file = "test";
    params.max_trials = trials;
    params.seed = seed;
    return params;
}

// Runs made ahead on several threads are the runs a run-by-run search makes
// from the same seeds, whatever the thread count; a generator that a run has
// moved without a new seed cannot be matched, so nothing is made ahead.
TEST(SolverRuns, RunsMadeAheadAreTheRunsOfTheirSeeds) {
    const lk::Parameters params = run_parameters(30, 11);
    lk::Solver sequential(params, random_points(150, 4), lk::process_clock());
    std::vector<std::pair<int64_t, std::vector<int>>> expected;
    for (int r = 0; r < 5; ++r) {
        expected.emplace_back(sequential.run(lk::Deadline::never()), sequential.current_tour());
        sequential.advance_seed();
    }
    for (int threads : {1, 3, 8}) {
        lk::Solver solver(params, random_points(150, 4), lk::process_clock());
        std::vector<lk::RunTour> runs = solver.runs_ahead(5, threads);
        ASSERT_EQ(runs.size(), 5u);
        for (size_t r = 0; r < runs.size(); ++r) {
            EXPECT_EQ(solver.adopt_run(std::move(runs[r])), expected[r].first) << threads;
            EXPECT_EQ(solver.current_tour(), expected[r].second) << threads;
            solver.advance_seed();
        }
        EXPECT_EQ(solver.seed(), sequential.seed());
        // The solver goes on as the run-by-run one does.
        EXPECT_EQ(solver.run(lk::Deadline::never()), sequential.run(lk::Deadline::never()));
        EXPECT_TRUE(solver.runs_ahead(2, threads).empty());
    }
}

// Work shared over threads reaches every index once, and a failure on a
// helper thread comes back to the caller (the earliest index's) instead of
// ending the process.
TEST(ForEachIndex, EveryIndexOnceAndTheEarliestFailureRethrown) {
    for (int threads : {1, 4}) {
        std::vector<std::atomic<int>> calls(40);
        try {
            lk::for_each_index(calls.size(), threads, [&](size_t i, int) {
                ++calls[i];
                if (i == 7 || i == 31) throw lk::Error("index " + std::to_string(i));
            });
            ADD_FAILURE() << "no failure rethrown with " << threads << " threads";
        } catch (const lk::Error& e) {
            EXPECT_STREQ(e.what(), "index 7");
        }
        for (const std::atomic<int>& c : calls) EXPECT_EQ(c.load(), 1) << threads;
    }
}

// A polish depends on its input tour only: a solver that has made find-seed
// runs polishes a tour as a fresh one does.
TEST(SolverRuns, PolishIgnoresTheRunsMadeBefore) {
    const lk::Parameters params = run_parameters(5, 3);
    lk::Solver used(params, random_points(120, 6), lk::process_clock());
    for (int r = 0; r < 3; ++r) {
        used.run(lk::Deadline::never());
        used.advance_seed();
    }
    lk::Solver fresh(params, random_points(120, 6), lk::process_clock());
    const std::vector<int> start = shuffled(120, 8);
    for (lk::Solver* solver : {&used, &fresh}) {
        solver->load_tour(std::vector<int32_t>(start.begin(), start.end()));
    }
    EXPECT_EQ(used.lin_kernighan(lk::PolishMode::Full, lk::Deadline::never()),
              fresh.lin_kernighan(lk::PolishMode::Full, lk::Deadline::never()));
    EXPECT_EQ(used.current_tour(), fresh.current_tour());
}

TEST(FindTour, StopAtEndsTheRunOnceItsBestCostIsReached) {
    lk::Problem p = random_points(200, 8);
    lk::CandidateSet cands = nearest(p, 6);
    lk::RunConfig config;
    config.trials = 1;
    std::vector<int> first, out;
    uint64_t s1 = 42, s2 = 42;
    const int64_t c1 = lk::find_tour(p, cands, config, s1, lk::Deadline::never(), {}, first);
    config.trials = 50;
    config.stop_at = c1;  // reached by the first trial: nothing more runs
    EXPECT_EQ(lk::find_tour(p, cands, config, s2, lk::Deadline::never(), {}, out), c1);
    EXPECT_EQ(out, first);
    EXPECT_EQ(s1, s2);
}

// A clock that counts its reads and never reaches a deadline: the reads
// measure how long a search ran.
class CountingClock final : public lk::Clock {
 public:
    double seconds() const override { return static_cast<double>(reads_++); }
    uint64_t reads() const { return reads_; }

 private:
    mutable uint64_t reads_ = 0;
};

// A run from a given tour with a stall limit ends each chain once its kicks
// stop paying instead of spending every trial, and never returns worse.
TEST(FindTour, StallingRunEndsChainsThatStopPaying) {
    lk::Problem p = random_points(100, 31);
    lk::CandidateSet cands = nearest(p, 6);
    lk::RunConfig config;
    config.trials = 100;
    uint64_t seed = 3;
    std::vector<int> good;
    lk::find_tour(p, cands, config, seed, lk::Deadline::never(), {}, good);

    config.trials = 300;
    const auto polish = [&](int64_t stall, std::vector<int>& out) {
        config.stall_trials = stall;
        CountingClock clock;
        uint64_t state = 5;
        const int64_t cost =
            lk::find_tour(p, cands, config, state, lk::Deadline(clock, 1e18), good, out);
        EXPECT_EQ(cost, lk::tour_cost(p, out));
        EXPECT_LE(cost, lk::tour_cost(p, good));
        return clock.reads();
    };
    std::vector<int> whole, stalled;
    const uint64_t all_trials = polish(0, whole);
    const uint64_t until_stall = polish(10, stalled);
    EXPECT_GT(all_trials, 300u);
    // Three chains (the given tour's, a fresh one, the merged one) of about
    // 10 trials each after their last gain, not 300 trials.
    EXPECT_LT(until_stall * 3, all_trials);
    ASSERT_TRUE(is_permutation(stalled, 100));
}

// A stalling polish that meets a local optimum its engines stalled on before
// goes on from where that chain stalled: the tour of a fresh polish in fewer
// steps. The node the given tour starts with and its direction change only
// how the result is written.
TEST(FindTour, StallingPolishRepeatsNoChainItStalledOnBefore) {
    lk::Problem p = random_points(200, 41);
    lk::CandidateSet cands = nearest(p, 4);
    const std::vector<int64_t> pi = random_pi(200, 8, 300);
    lk::RunConfig config;
    config.trials = 60;
    config.transform = {pi, 10};
    uint64_t seed = 3;
    std::vector<int> good;
    lk::find_tour(p, cands, config, seed, lk::Deadline::never(), {}, good);
    std::vector<int> reversed(good.rbegin(), good.rend());
    std::vector<int> rotated = good;
    std::rotate(rotated.begin(), rotated.begin() + 40, rotated.end());

    config.stall_trials = 5;
    const auto polish = [&](const std::vector<int>& start, lk::SearchEngines* engines,
                            std::vector<int>& out) {
        CountingClock clock;
        uint64_t state = 5;
        const int64_t cost =
            lk::find_tour(p, cands, config, state, lk::Deadline(clock, 1e18), start, out, engines);
        EXPECT_EQ(cost, lk::tour_cost(p, out));
        EXPECT_EQ(out[0], start[0]);
        return clock.reads();
    };
    // The cycle of a tour, from node 0 towards its smaller neighbour.
    const auto cycle = [](std::vector<int> t) {
        std::rotate(t.begin(), std::find(t.begin(), t.end(), 0), t.end());
        if (t[1] > t.back()) std::reverse(t.begin() + 1, t.end());
        return t;
    };
    lk::SearchEngines kept;
    std::vector<int> first_cycle;
    for (std::vector<int>* start : {&good, &reversed, &rotated, &good}) {
        std::vector<int> fresh, again;
        const uint64_t fresh_reads = polish(*start, nullptr, fresh);
        const uint64_t kept_reads = polish(*start, &kept, again);
        EXPECT_EQ(again, fresh);
        if (first_cycle.empty()) {
            first_cycle = cycle(fresh);
        } else {
            EXPECT_EQ(cycle(fresh), first_cycle);
            EXPECT_LT(kept_reads, fresh_reads);
        }
    }
}

TEST(FindTour, TransformedCostsKeepDeterminismAndExactCosts) {
    lk::Problem p = random_points(150, 21);
    lk::CandidateSet cands = nearest(p, 5);
    const std::vector<int64_t> pi = random_pi(150, 3, 500);
    lk::RunConfig config;
    config.trials = 60;  // long enough for the opening chains
    config.transform = {pi, 10};
    std::vector<int> a, b;
    uint64_t s1 = 9, s2 = 9;
    int64_t ca = lk::find_tour(p, cands, config, s1, lk::Deadline::never(), {}, a);
    int64_t cb = lk::find_tour(p, cands, config, s2, lk::Deadline::never(), {}, b);
    EXPECT_EQ(a, b);
    EXPECT_EQ(ca, cb);
    EXPECT_EQ(ca, lk::tour_cost(p, a));
    ASSERT_TRUE(is_permutation(a, 150));
}

// Small tours get a full first pass, larger ones a 3-opt pass.
TEST(FindTour, StartsFromTheGivenTourAndNeverReturnsWorse) {
    for (int n : {120, 1600}) {
        SCOPED_TRACE(n);
        lk::Problem p = random_points(n, 12);
        lk::CandidateSet cands = nearest(p, 5);
        std::vector<int> given = shuffled(n, 4);
        lk::RunConfig config;
        config.trials = 3;
        std::vector<int> out, again;
        uint64_t seed = 1;
        int64_t c = lk::find_tour(p, cands, config, seed, lk::Deadline::never(), given, out);
        EXPECT_EQ(out[0], given[0]);
        ASSERT_TRUE(is_permutation(out, n));
        EXPECT_LT(c, lk::tour_cost(p, given));
        EXPECT_EQ(c, lk::tour_cost(p, out));
        seed = 1;
        EXPECT_EQ(lk::find_tour(p, cands, config, seed, lk::Deadline::never(), given, again), c);
        EXPECT_EQ(again, out);
    }
}

// A polish of 10,000 nodes or more kicks within a small window and activates
// only the nodes near the cuts: its trials must still find what the first
// pass left.
TEST(FindTour, KickedTrialsOfALargePolishImproveOnItsFirstPass) {
    const int n = 10000;
    lk::Problem p = random_points(n, 31);
    lk::CandidateSet cands;
    cands.lists.resize(static_cast<size_t>(n));
    cands.dad.resize(static_cast<size_t>(n));
    const std::vector<std::vector<int>> near = lk::delaunay_neighbours(p);
    for (int a = 0; a < n; ++a) {
        for (int b : near[a]) cands.lists[a].push_back({b, 0});
        cands.dad[a] = a - 1;
    }
    // Boustrophedon strips: a tour far from optimal, cheap to make.
    std::vector<int> given(static_cast<size_t>(n));
    std::iota(given.begin(), given.end(), 0);
    const auto key = [&](int v) {
        const int64_t strip = static_cast<int64_t>(p.y(v)) / 10;
        const auto x = static_cast<int64_t>(p.x(v));
        return std::pair{strip, strip % 2 == 0 ? x : -x};
    };
    std::sort(given.begin(), given.end(), [&](int a, int b) { return key(a) < key(b); });

    lk::RunConfig config;
    std::vector<int> first, kicked;
    uint64_t seed = 1;
    config.trials = 1;
    const int64_t first_cost =
        lk::find_tour(p, cands, config, seed, lk::Deadline::never(), given, first);
    config.trials = 100;
    seed = 1;
    const int64_t kicked_cost =
        lk::find_tour(p, cands, config, seed, lk::Deadline::never(), given, kicked);
    ASSERT_TRUE(is_permutation(kicked, n));
    EXPECT_EQ(kicked[0], given[0]);
    EXPECT_EQ(kicked_cost, lk::tour_cost(p, kicked));
    EXPECT_LT(kicked_cost, first_cost);
}

TEST(FindTour, ReachesTheBruteForceOptimumOnTinyInstances) {
    for (int n = 4; n <= 9; ++n) {
        for (uint64_t seed = 1; seed <= 3; ++seed) {
            SCOPED_TRACE(testing::Message() << "n " << n << " seed " << seed);
            lk::Problem p = random_points(n, seed * 1000 + static_cast<uint64_t>(n), 100.0);
            lk::CandidateSet cands = nearest(p, n - 1);
            std::vector<int> perm(static_cast<size_t>(n));
            std::iota(perm.begin(), perm.end(), 0);
            int64_t opt = std::numeric_limits<int64_t>::max();
            do {
                opt = std::min(opt, lk::tour_cost(p, perm));
            } while (std::next_permutation(perm.begin() + 1, perm.end()));
            lk::RunConfig config;
            config.trials = n;
            uint64_t rng = seed;
            std::vector<int> out;
            EXPECT_EQ(lk::find_tour(p, cands, config, rng, lk::Deadline::never(), {}, out), opt);
        }
    }
}

}  // namespace
