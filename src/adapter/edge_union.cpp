#include "adapter/edge_union.h"

#include <algorithm>
#include <optional>
#include <tuple>

namespace quelmar {

namespace {

// A step option; the best has the most parents, then the shortest distance,
// the smallest tie key and the smallest node.
struct Option {
    int64_t distance = 0;
    uint64_t tie = 0;
    uint8_t parents = 0;
    uint64_t node = 0;

    bool better_than(const Option& o) const {
        if (parents != o.parents) return parents > o.parents;
        return std::tie(distance, tie, node) < std::tie(o.distance, o.tie, o.node);
    }
};

}  // namespace

void EdgeUnion::Row::add(uint64_t x) {
    uint8_t k = 0;
    while (k < size && links[k].node < x) ++k;
    if (k < size && links[k].node == x) {
        links[k].parents += 1;
        return;
    }
    if (size == links.size()) return;  // two tours give at most four neighbours
    for (uint8_t j = size; j > k; --j) links[j] = links[j - 1];
    links[k] = Link{x, 1};
    ++size;
}

void EdgeUnion::add_tour(const Tour& tour) {
    const std::vector<uint64_t>& o = tour.order();
    const uint64_t n = o.size();
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t p = o[i];
        const uint64_t q = o[i + 1 == n ? 0 : i + 1];
        rows_[p].add(q);
        rows_[q].add(p);
    }
}

EdgeUnion::EdgeUnion(const Tour& first, const Tour& second) : rows_(first.size()) {
    add_tour(first);
    add_tour(second);
}

std::vector<EdgeUnion::Link> EdgeUnion::links(uint64_t node) const {
    const Row& row = rows_[node];
    return {row.links.begin(), row.links.begin() + row.size};
}

std::vector<uint64_t> EdgeUnion::walk(const Instance& instance, uint64_t start,
                                      uint64_t attempt) const {
    const Metric& m = instance.metric;
    const CandidateGraph& graph = instance.graph;
    const uint64_t n = rows_.size();
    std::vector<uint64_t> order;
    if (start >= n) return order;
    auto tie_key = [&](uint64_t x) { return (attempt % n + x) % n; };

    std::vector<uint8_t> visited(n, 0);
    // The free nodes in the spatial index, made at the first step that needs
    // the nearest free node.
    std::optional<FreeNodes> free_nodes;
    order.reserve(n);
    order.push_back(start);
    visited[start] = 1;
    while (order.size() < n) {
        const uint64_t c = order.back();
        std::optional<Option> best;
        auto offer = [&](const Option& o) {
            if (!best || o.better_than(*best)) best = o;
        };
        // Free union neighbours: the most parents win, so distances are
        // needed only among several with the most parents.
        const Row& row = rows_[c];
        uint8_t most = 0, ways = 0;
        for (uint8_t k = 0; k < row.size; ++k) {
            if (visited[row.links[k].node]) continue;
            if (row.links[k].parents > most) most = row.links[k].parents, ways = 0;
            if (row.links[k].parents == most) ++ways;
        }
        for (uint8_t k = 0; k < row.size; ++k) {
            const uint64_t x = row.links[k].node;
            if (visited[x] || row.links[k].parents != most) continue;
            if (ways == 1) {
                // The distance is not compared with anything.
                best = Option{0, tie_key(x), most, x};
                break;
            }
            offer(Option{m.distance(c, x), tie_key(x), most, x});
        }
        if (!best && c < graph.node_count()) {
            const auto list = graph.list(c);
            const size_t width = std::min<uint64_t>(list.size(), graph.wide_width);
            for (size_t k = 0; k < width; ++k) {
                const uint64_t x = list[k].neighbour;
                if (x < n && !visited[x]) offer(Option{list[k].distance, tie_key(x), 0, x});
            }
        }
        if (!best) {
            if (!free_nodes) {
                if (!index_) index_ = std::make_unique<const SpatialIndex>(m);
                free_nodes.emplace(*index_);
                for (const uint64_t v : order) free_nodes->take(v);
            }
            if (const auto near = free_nodes->nearest(c, tie_key)) {
                best = Option{near->distance, near->key, 0, near->node};
            }
        }
        if (!best) return {};  // cannot happen while nodes are free
        visited[best->node] = 1;
        if (free_nodes) free_nodes->take(best->node);
        order.push_back(best->node);
    }
    return order;
}

}  // namespace quelmar
