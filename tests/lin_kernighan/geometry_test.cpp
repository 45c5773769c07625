// The geometric building blocks: the cost formula shared with the metric, the
// k-d tree against brute force, and the Delaunay triangulation against a
// brute-force empty-circle test on degenerate integer point sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "lin_kernighan/delaunay.h"
#include "lin_kernighan/error.h"
#include "lin_kernighan/kd_tree.h"
#include "lin_kernighan/problem.h"
#include "metric/metric.h"
#include "util/checked.h"
#include "util/rng.h"

namespace {

// The problem's cost and the metric's distance must agree exactly on 2-D and 3-D points at scales
// 1 and 1000. Every third point uses multiples of 0.5, where both must round the same way.
TEST(ProblemCost, EqualsMetricDistanceBitForBit) {
    quelmar::XorShift64Star rng(99);
    std::vector<double> xy;
    for (int i = 0; i < 200; ++i) {
        // Halves land exactly on the rounding boundary; the rest are arbitrary.
        double x = i % 3 == 0 ? 0.5 * static_cast<double>(rng.next_below(40))
                              : static_cast<double>(rng.next_u64() >> 20) / 7.0;
        xy.push_back(x);
        xy.push_back(i % 3 == 0 ? 0.0 : static_cast<double>(rng.next_below(1000)) / 3.0);
    }
    for (int64_t scale : {1, 1000}) {
        lk::Problem p = lk::Problem::points_2d(xy, scale);
        // The 3-D points reuse x and y with z = x/3, built identically for both sides, so any
        // mismatch comes from the cost formulas.
        std::vector<double> xyz;
        for (size_t i = 0; i < xy.size(); i += 2)
            xyz.insert(xyz.end(), {xy[i], xy[i + 1], xy[i] / 3});
        lk::Problem q = lk::Problem::points_3d(xyz, scale);
        std::vector<quelmar::Point2d> p2;
        std::vector<quelmar::Point3d> p3;
        for (size_t i = 0; i < xy.size(); i += 2) {
            p2.push_back({xy[i], xy[i + 1]});
            p3.push_back({xy[i], xy[i + 1], xy[i] / 3});
        }
        const quelmar::Metric pm = quelmar::Metric::euclidean_2d(p2, scale).value();
        const quelmar::Metric qm = quelmar::Metric::euclidean_3d(p3, scale).value();
        for (int t = 0; t < 2000; ++t) {
            int a = static_cast<int>(rng.next_below(200)),
                b = static_cast<int>(rng.next_below(200));
            ASSERT_EQ(p.cost(a, b), pm.distance(a, b));
            ASSERT_EQ(q.cost(a, b), qm.distance(a, b));
        }
    }
    // Nodes 0 and 1 are 2.5 apart, and the expected cost 3 shows a half rounding up.
    lk::Problem half = lk::Problem::points_2d({0, 0, 0, 2.5, 1, 0});
    EXPECT_EQ(half.cost(0, 1), 3);
    // Explicit costs are read from the row-major matrix: row 2, column 1 holds 7, and the diagonal
    // is 0.
    lk::Problem m = lk::Problem::matrix(3, {0, 4, 9, 4, 0, 7, 9, 7, 0});
    EXPECT_EQ(m.cost(2, 1), 7);
    EXPECT_EQ(m.cost(1, 1), 0);
}

// Matrix weights are held in 32 bits: the whole range is kept exactly, and a
// weight beyond it (the metric refuses negative ones) is refused rather than cut.
TEST(Problem, MatrixWeightsHoldTheWhole32BitRange) {
    // Both the largest 32-bit signed value and one less are read back unchanged through cost and
    // matrix_row.
    constexpr int64_t kMax = 2147483647;
    lk::Problem m = lk::Problem::matrix(3, {0, kMax, 1, kMax, 0, kMax - 1, 1, kMax - 1, 0});
    EXPECT_EQ(m.cost(0, 1), kMax);
    EXPECT_EQ(m.cost(2, 1), kMax - 1);
    EXPECT_EQ(m.matrix_row(1)[0], kMax);
    try {
        // kMax+1 sits at row 0, column 2, and the message reports it as nodes 1 and 3, counting
        // from one.
        lk::Problem::matrix(3, {0, 1, kMax + 1, 1, 0, 1, kMax + 1, 1, 0});
        ADD_FAILURE() << "no error";
    } catch (const lk::Error& e) {
        EXPECT_STREQ(e.what(),
                     "matrix weight 2147483648 of nodes 1 and 3 exceeds the 32-bit cost range");
    }
}

// Each coordinate is a whole number in 0..range-1 from a seeded generator, stored axes per point.
std::vector<double> random_points(int n, int range, uint64_t seed, int axes = 2) {
    quelmar::XorShift64Star rng(seed);
    std::vector<double> v(static_cast<size_t>(n) * axes);
    for (double& x : v) x = static_cast<double>(rng.next_below(range));
    return v;
}

// 300 points from a 40-wide range give many ties and copies. nearest must return the six closest
// by squared distance, ties going to the smaller index. region_nearest must return the two closest
// in each orthant.
TEST(KdTree, MatchesBruteForceNearestAndRegions) {
    for (int axes : {2, 3}) {
        SCOPED_TRACE(axes);
        const int n = 300;
        std::vector<double> c = random_points(n, 40, 5 + axes, axes);  // many ties and copies
        lk::Problem p = axes == 2 ? lk::Problem::points_2d(c) : lk::Problem::points_3d(c);
        lk::KdTree kd(p);
        auto d2 = [&](int a, int b) {
            double s = 0;
            for (int k = 0; k < axes; ++k) {
                double d = c[a * axes + k] - c[b * axes + k];
                s += d * d;
            }
            return s;
        };
        for (int i = 0; i < n; i += 7) {
            std::vector<std::pair<double, int>> all;
            for (int j = 0; j < n; ++j) {
                if (j != i) all.emplace_back(d2(i, j), j);
            }
            std::sort(all.begin(), all.end());
            std::vector<int> got;
            kd.nearest(i, 6, got);
            ASSERT_EQ(got.size(), 6u);
            for (int r = 0; r < 6; ++r) EXPECT_EQ(got[r], all[r].second);
            got.clear();
            kd.region_nearest(i, 2, got);
            std::vector<int> want;
            // Region bit k is set when a point lies strictly below node i on axis k. A point equal
            // on that axis counts as not below, so a copy of node i falls in region 0. Regions are
            // listed from 0 up, each nearest first, with at most two per region.
            for (int region = 0; region < (1 << axes); ++region) {
                int taken = 0;
                for (const auto& [d, j] : all) {
                    bool ok = true;
                    for (int k = 0; k < axes; ++k) {
                        bool below = c[j * axes + k] < c[i * axes + k];
                        ok = ok && below == (((region >> k) & 1) != 0);
                    }
                    if (ok && taken < 2) {
                        want.push_back(j);
                        ++taken;
                    }
                }
            }
            EXPECT_EQ(got, want);
        }
    }
}

using i128 = quelmar::i128;

struct Pt {
    int64_t x, y;
};

// Twice the signed area of triangle o, a, b. It is positive when b lies left of the direction o→a,
// and zero when the three are collinear.
int64_t cross(Pt o, Pt a, Pt b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); }

// Whether some circle through a and b has no point strictly inside: the
// circle centres form the bisector line m + t*u; each point p excludes the
// values of t with |c-p|^2 < |c-a|^2, a half-line (coordinates doubled so m is integral).
bool has_empty_circle(const std::vector<Pt>& pts, int a, int b) {
    // Doubling the coordinates makes the midpoint m of a and b integral. u is perpendicular to
    // b−a, so m + t*u runs along the bisector.
    Pt a2{2 * pts[a].x, 2 * pts[a].y}, b2{2 * pts[b].x, 2 * pts[b].y};
    Pt m{(a2.x + b2.x) / 2, (a2.y + b2.y) / 2};
    Pt u{-(b2.y - a2.y), b2.x - a2.x};
    // Feasible t: lo_num/lo_den <= t <= hi_num/hi_den, kept as fractions.
    bool has_lo = false, has_hi = false;
    i128 lo_n = 0, lo_d = 1, hi_n = 0, hi_d = 1;
    for (int k = 0; k < static_cast<int>(pts.size()); ++k) {
        if (k == a || k == b) continue;
        Pt p2{2 * pts[k].x, 2 * pts[k].y};
        // c0 + t*c1 equals |c−p|² − |c−a|² for the centre c = m + t*u. The t² terms cancel, and
        // u·(m−a) is zero because u is perpendicular to b−a.
        i128 c0 = i128(m.x - p2.x) * (m.x - p2.x) + i128(m.y - p2.y) * (m.y - p2.y) -
                  (i128(m.x - a2.x) * (m.x - a2.x) + i128(m.y - a2.y) * (m.y - a2.y));
        i128 c1 = 2 * (i128(u.x) * (m.x - p2.x) + i128(u.y) * (m.y - p2.y));
        // Need c0 + t * c1 >= 0.
        if (c1 == 0) {
            if (c0 < 0) return false;
        } else if (c1 > 0) {  // t >= -c0 / c1
            i128 n = -c0, d = c1;
            // The fractions are compared by cross-multiplying, which keeps their order because
            // both denominators are positive. The largest lower bound is kept.
            if (!has_lo || n * lo_d > lo_n * d) lo_n = n, lo_d = d, has_lo = true;
        } else {  // t <= c0 / -c1
            i128 n = c0, d = -c1;
            if (!has_hi || n * hi_d < hi_n * d) hi_n = n, hi_d = d, has_hi = true;
        }
    }
    // With both bounds present, the interval must be non-empty. With one bound or none, t is
    // unbounded on a side, so some circle is empty.
    return !(has_lo && has_hi) || lo_n * hi_d <= hi_n * lo_d;
}

// True when p lies on the closed segment ab, meaning collinear and within its bounding box.
bool on_segment(Pt p, Pt a, Pt b) {
    return cross(a, b, p) == 0 && std::min(a.x, b.x) <= p.x && p.x <= std::max(a.x, b.x) &&
           std::min(a.y, b.y) <= p.y && p.y <= std::max(a.y, b.y);
}

// Points on the convex hull's boundary, collinear ones included.
int hull_boundary_count(const std::vector<Pt>& pts) {
    std::vector<Pt> sorted = pts;
    std::sort(sorted.begin(), sorted.end(),
              [](Pt a, Pt b) { return a.x != b.x ? a.x < b.x : a.y < b.y; });
    std::vector<Pt> hull(2 * sorted.size());
    size_t k = 0;
    for (Pt p : sorted) {
        while (k >= 2 && cross(hull[k - 2], hull[k - 1], p) <= 0) --k;
        hull[k++] = p;
    }
    // The upper chain runs back from the second-to-last point, and t keeps it from popping the
    // finished lower chain.
    for (size_t i = sorted.size() - 1, t = k + 1; i-- > 0;) {
        while (k >= t && cross(hull[k - 2], hull[k - 1], sorted[i]) <= 0) --k;
        hull[k++] = sorted[i];
    }
    // The chain ends by repeating its first point, so the last entry is dropped.
    hull.resize(k - 1);
    int count = 0;
    for (Pt p : pts) {
        for (size_t e = 0; e < hull.size(); ++e) {
            if (on_segment(p, hull[e], hull[(e + 1) % hull.size()])) {
                ++count;
                break;
            }
        }
    }
    return count;
}

// 200 rounds of 3 to 40 distinct integer points, with even rounds on an 8×8 grid full of collinear
// and cocircular points. Every edge must appear in both lists and have an empty circle. No two
// edges may cross, and the edge count must match a full triangulation.
TEST(Delaunay, MatchesBruteForceEmptyCircleOnDegenerateSets) {
    quelmar::XorShift64Star rng(2024);
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        int want = 3 + static_cast<int>(rng.next_below(38));
        int range = round % 2 == 0 ? 8 : 100;  // small grids: cocircular and collinear points
        std::set<std::pair<int64_t, int64_t>> distinct;
        // Never asks for more distinct points than range*range cells can hold.
        while (static_cast<int>(distinct.size()) < want &&
               distinct.size() < size_t(range) * range) {
            distinct.insert({static_cast<int64_t>(rng.next_below(range)),
                             static_cast<int64_t>(rng.next_below(range))});
        }
        std::vector<Pt> pts;
        std::vector<double> xy;
        for (auto [x, y] : distinct) {
            pts.push_back({x, y});
            xy.push_back(static_cast<double>(x));
            xy.push_back(static_cast<double>(y));
        }
        int n = static_cast<int>(pts.size());
        auto adj = lk::delaunay_neighbours(lk::Problem::points_2d(xy));
        std::vector<std::pair<int, int>> edges;
        for (int i = 0; i < n; ++i) {
            for (int j : adj[i]) {
                // binary_search needs each adjacency list to be sorted.
                EXPECT_TRUE(std::binary_search(adj[j].begin(), adj[j].end(), i));
                if (i < j) edges.emplace_back(i, j);
            }
        }
        for (auto [a, b] : edges) EXPECT_TRUE(has_empty_circle(pts, a, b)) << a << "-" << b;
        // Planar: no two edges cross or touch except at shared ends.
        for (size_t e = 0; e < edges.size(); ++e) {
            for (size_t f = e + 1; f < edges.size(); ++f) {
                auto [a, b] = edges[e];
                auto [c, d] = edges[f];
                // Edges that share an end may meet there, so only pairs with four different ends
                // are tested.
                if (a == c || a == d || b == c || b == d) continue;
                int64_t d1 = cross(pts[a], pts[b], pts[c]), d2 = cross(pts[a], pts[b], pts[d]);
                int64_t d3 = cross(pts[c], pts[d], pts[a]), d4 = cross(pts[c], pts[d], pts[b]);
                bool proper = ((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) &&
                              ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0));
                EXPECT_FALSE(proper);
                // An end of one edge lying on the other also fails, which catches overlapping
                // collinear edges that no proper crossing shows.
                EXPECT_FALSE(on_segment(pts[c], pts[a], pts[b]) ||
                             on_segment(pts[d], pts[a], pts[b]));
            }
        }
        // Maximal: a triangulation has 3n - 3 - h edges (n - 1 when all points are collinear).
        bool collinear = true;
        for (int i = 2; i < n; ++i) collinear = collinear && cross(pts[0], pts[1], pts[i]) == 0;
        // For example, the four corners of a square give 3·4 − 3 − 4 = 5 edges: the four sides and
        // one diagonal.
        size_t expected = collinear ? n - 1 : 3 * n - 3 - hull_boundary_count(pts);
        EXPECT_EQ(edges.size(), expected);
    }
}

TEST(Delaunay, CopiesOfAPointAreLinkedAndInheritItsNeighbours) {
    // Nodes 0, 3 and 4 share a position; all points equal in the second set.
    auto adj = lk::delaunay_neighbours(lk::Problem::points_2d({0, 0, 5, 0, 0, 5, 0, 0, 0, 0}));
    for (int copy : {3, 4}) {
        EXPECT_FALSE(adj[copy].empty());
        for (int v : {1, 2}) {
            EXPECT_TRUE(std::count(adj[copy].begin(), adj[copy].end(), v)) << copy << " " << v;
        }
    }
    auto same = lk::delaunay_neighbours(lk::Problem::points_2d(std::vector<double>(20, 3.0)));
    // Each of the ten equal points ends with exactly two neighbours.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(same[i].size(), 2u);
    // A collinear set in shuffled order yields the sorted path.
    auto line = lk::delaunay_neighbours(lk::Problem::points_2d({4, 4, 0, 0, 2, 2, 1, 1, 3, 3}));
    // Along the line the order runs nodes 1, 3, 2, 4, 0 from (0,0) to (4,4). So the end nodes 1
    // and 0 have one neighbour each, and node 3 has 1 and 2, sorted.
    EXPECT_EQ(line[1], std::vector<int>({3}));
    EXPECT_EQ(line[3], std::vector<int>({1, 2}));
    EXPECT_EQ(line[0], std::vector<int>({4}));
}

}  // namespace
