/*
 * Builds reproducible seed tours by random candidate walks and removes duplicates among seed
 * tours. Each walk draws its step among the free candidates in the node's list window and asks the
 * spatial index for the nearest free node when none remain. One generator, one SpatialIndex and
 * one FreeNodes set serve every walk, and the free set is reset at the start of each walk.
 */
#include "instance/candidate_walk.h"

#include <algorithm>

#include "instance/spatial_index.h"
#include "util/fatal.h"
#include "util/rng.h"

namespace quelmar {

Result<std::vector<Tour>, TspError> candidate_walk_seeds(const Metric& metric,
                                                         const CandidateGraph& graph,
                                                         uint64_t count, uint64_t seed) {
    XorShift64Star rng(seed);
    const uint64_t n = metric.dimension();
    std::vector<Tour> tours;
    // The reservation is capped at 1024 tours, so a huge count does not reserve memory up front.
    tours.reserve(count < 1024 ? count : 1024);
    std::vector<uint64_t> gathered;
    gathered.reserve(kWalkStepCap);
    const SpatialIndex index(metric);
    FreeNodes unvisited(index);
    // No tie key: equally near nodes go to the lower index.
    const auto no_key = [](uint64_t) { return uint64_t{0}; };
    for (uint64_t w = 0; w < count; ++w) {
        std::vector<uint64_t> order;
        if (n > 0) {
            order.reserve(n);
            unvisited.reset();
            const uint64_t r = n > 1 ? rng.next_below(n) : 0;
            // For the first n walks, the walk index shifts the drawn start. For example, with n =
            // 5, w = 2 and r = 4 the start is 1.
            const uint64_t start = w < n ? (w + r) % n : r;
            order.push_back(start);
            unvisited.take(start);
        }
        while (order.size() < n) {
            const uint64_t c = order.back();
            gathered.clear();
            if (c < graph.node_count()) {
                const auto list = graph.list(c);
                const uint64_t window = std::min<uint64_t>(list.size(), graph.wide_width);
                for (uint64_t k = 0; k < window && gathered.size() < kWalkStepCap; ++k) {
                    const uint64_t v = list[k].neighbour;
                    if (v < n && unvisited.is_free(v)) gathered.push_back(v);
                }
            }
            uint64_t next = 0;
            if (gathered.size() == 1) {
                // A single candidate consumes no draw, which leaves the generator's stream for
                // later steps unchanged.
                next = gathered[0];  // no draw
            } else if (!gathered.empty()) {
                next = gathered[rng.next_below(gathered.size())];
            } else {
                const auto nearest = unvisited.nearest(c, no_key);
                // Fewer than n nodes are in order, so at least one node is still free.
                QUELMAR_ASSERT(nearest.has_value());
                next = nearest->node;
            }
            unvisited.take(next);
            order.push_back(next);
        }
        TRY_ASSIGN(Tour tour, Tour::from_order(std::move(order), metric));
        tours.push_back(std::move(tour));
    }
    // With count 1 the single tour is returned as built.
    if (count != 1) dedup_seed_tours(tours);
    return tours;
}

void dedup_seed_tours(std::vector<Tour>& tours) {
    std::stable_sort(tours.begin(), tours.end(), [](const Tour& a, const Tour& b) {
        if (a.cost() != b.cost()) return a.cost() < b.cost();
        return a.edge_hash() < b.edge_hash();
    });
    std::vector<Tour> kept;
    kept.reserve(tours.size());
    for (Tour& tour : tours) {
        // Tours with the same edge set have the same cost and hash, so after the sort they sit
        // next to each other and only the first is kept.
        if (!kept.empty() && kept.back().edge_hash() == tour.edge_hash()) continue;
        kept.push_back(std::move(tour));
    }
    tours = std::move(kept);
}

}  // namespace quelmar
