#include "instance/spatial_index.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string_view>
#include <tuple>
#include <vector>

namespace quelmar {
namespace {

// Random points: `side` > 0 gives integer coordinates below side (many
// equal distances), 0 gives spread fractional ones; clustered puts them
// around a few centres, as in drilling instances.
std::vector<Point3d> random_points(std::mt19937_64& gen, uint64_t n, uint64_t side,
                                   bool clustered) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<Point3d> centres;
    for (int c = 0; c < 4; ++c) centres.push_back({unit(gen) * 1e4, unit(gen) * 1e4, 0});
    std::vector<Point3d> points;
    for (uint64_t i = 0; i < n; ++i) {
        const auto draw = [&] {
            return side > 0 ? static_cast<double>(gen() % side) : unit(gen) * 1e4;
        };
        Point3d p{draw(), draw(), draw()};
        if (clustered) {
            const Point3d& c = centres[gen() % centres.size()];
            p = {c.x + p.x / 50, c.y + p.y / 50, p.z / 50};
        }
        points.push_back(p);
    }
    return points;
}

Metric make_metric(int axes, const std::vector<Point3d>& points, int64_t scale) {
    if (axes == 3) return Metric::euclidean_3d(points, scale).value();
    std::vector<Point2d> planar;
    for (const Point3d& p : points) planar.push_back({p.x, p.y});
    Metric plane = Metric::euclidean_2d(planar, scale).value();
    if (axes == 2) return plane;
    // A matrix of the planar costs: the index falls back to its scan.
    const uint64_t n = points.size();
    std::vector<int64_t> w(n * n);
    for (uint64_t i = 0; i < n; ++i) {
        for (uint64_t j = 0; j < n; ++j) w[i * n + j] = plane.distance(i, j);
    }
    return Metric::explicit_matrix(n, std::move(w), scale).value();
}

TEST(SpatialIndex, NearestFreeNodeMatchesTheScanTiesIncluded) {
    struct Case {
        std::string_view name;
        int axes;  // 0: matrix
        uint64_t n;
        uint64_t side;
        bool clustered;
        int64_t scale;
        bool keyed;  // a rotating tie key, else none (ties to the lower node)
    };
    const Case cases[] = {
        {"grid with duplicates", 2, 400, 12, false, 1, true},
        {"grid without key", 2, 400, 12, false, 1, false},
        {"spread", 2, 700, 0, false, 1000, true},
        {"clustered", 2, 600, 0, true, 1, true},
        {"3-D grid", 3, 300, 30, false, 3, true},
        {"3-D grid without key", 3, 300, 5, false, 1, false},
        {"3-D clustered", 3, 500, 0, true, 1000, false},
        {"matrix", 0, 120, 6, false, 1, true},
        {"matrix without key", 0, 120, 6, false, 1, false},
        {"tiny", 2, 3, 5, false, 1, true},
    };
    std::mt19937_64 gen(85900);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Metric metric =
            make_metric(c.axes, random_points(gen, c.n, c.side, c.clustered), c.scale);
        const SpatialIndex index(metric);
        FreeNodes free(index);
        std::vector<uint8_t> taken(c.n, 0);
        const uint64_t offset = gen() % c.n;
        const auto key = [&](uint64_t x) { return c.keyed ? (offset + x) % c.n : 0; };
        for (uint64_t step = 0; step <= c.n; ++step) {
            const uint64_t from = gen() % c.n;
            std::optional<std::tuple<int64_t, uint64_t, uint64_t>> scan;
            for (uint64_t x = 0; x < c.n; ++x) {
                if (taken[x]) continue;
                const auto option = std::make_tuple(metric.distance(from, x), key(x), x);
                if (!scan || option < *scan) scan = option;
            }
            const auto near = free.nearest(from, key);
            ASSERT_EQ(near.has_value(), scan.has_value());
            if (!near) break;
            ASSERT_EQ(std::make_tuple(near->distance, near->key, near->node), *scan) << step;
            // Take the found node, or now and then another one, so the free
            // set thins out unevenly.
            const uint64_t victim = gen() % 4 == 0 ? gen() % c.n : near->node;
            if (!taken[victim]) {
                taken[victim] = 1;
                free.take(victim);
            }
            EXPECT_FALSE(free.is_free(victim));
        }
        // After a reset every node is free and found again.
        free.reset();
        for (uint64_t x = 0; x < c.n; ++x) EXPECT_TRUE(free.is_free(x));
        const auto self = free.nearest(offset, key);
        ASSERT_TRUE(self.has_value());
        EXPECT_EQ(self->distance, 0);
    }
}

}  // namespace
}  // namespace quelmar
