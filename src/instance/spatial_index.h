// SpatialIndex and FreeNodes: the nearest free node of a metric without a
// distance to every node, for the steps of a walk that have no better choice.
//
// Idea: a k-d tree (Bentley 1975) over the points, median split on the
// widest axis of each box, leaves of at most 8 nodes. FreeNodes keeps per box
// the number of free nodes below it, so emptied subtrees are skipped whole.
// The search is exact on the integer costs: a box or node is pruned only when
// its unscaled squared length proves every cost in it at least one more than
// the best cost found so far (Metric::squared_length_above), and every node
// not pruned is compared by its exact Metric::distance. So the result is the
// free node that minimises (distance, key, node), the node a scan of all free
// nodes finds, ties included. A matrix has no geometry: its search is that
// scan.
// Complexity: O(n log n) to build; a removal O(log n); a search close to
// O(log n) for spread points, never worse than the scan's O(n) evaluations
// plus the tree's O(n) boxes.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <tuple>
#include <vector>

#include "metric/metric.h"

namespace quelmar {

// Immutable after construction; shared read-only by the FreeNodes made from
// it. Keeps its own copy of the metric (cheap: the arrays are shared).
class SpatialIndex {
 public:
    explicit SpatialIndex(const Metric& metric);

    uint64_t size() const { return metric_.dimension(); }

 private:
    friend class FreeNodes;
    struct Box {
        double lo[3] = {0, 0, 0};
        double hi[3] = {0, 0, 0};
        uint64_t begin = 0, end = 0;   // range of perm_
        uint32_t left = 0, right = 0;  // children; 0 for a leaf (the root is never a child)
        uint32_t parent = 0;
    };
    uint32_t build(uint64_t begin, uint64_t end, uint32_t parent);
    double coordinate(uint64_t node, uint64_t axis) const { return coords_[node * axes_ + axis]; }
    // Lower bound of the squared length from `node` to any point of the box,
    // computed so that it never exceeds Metric::squared_length.
    double box_squared(const Box& box, uint64_t node) const;

    Metric metric_;
    uint64_t axes_ = 0;              // 2 or 3; 0 for a matrix: no tree
    std::vector<double> coords_;     // axes_ coordinates per node
    std::vector<uint64_t> perm_;     // nodes, each box a contiguous range
    std::vector<Box> boxes_;         // boxes_[0] is the root
    std::vector<uint32_t> leaf_of_;  // leaf box of each node
};

// Which nodes are still free; all are at construction. Refers to its index,
// which must outlive it. Belongs to one thread.
class FreeNodes {
 public:
    explicit FreeNodes(const SpatialIndex& index);

    bool is_free(uint64_t node) const { return free_[node] != 0; }
    // Marks a free node taken (a taken node stays taken).
    void take(uint64_t node);
    // Every node free again.
    void reset();

    struct Nearest {
        int64_t distance = 0;
        uint64_t key = 0;
        uint64_t node = 0;
    };
    // The free node x minimising (distance(from, x), key(x), x); nullopt
    // when no node is free. `from` itself counts only when it is free.
    template <class KeyFn>
    [[nodiscard]] std::optional<Nearest> nearest(uint64_t from, KeyFn key) const;

 private:
    template <class KeyFn>
    void search_tree(uint64_t from, KeyFn key, std::optional<Nearest>& best) const;

    const SpatialIndex& index_;
    std::vector<uint64_t> count_;  // free nodes per box
    std::vector<uint8_t> free_;    // per node
    uint64_t free_total_ = 0;
};

template <class KeyFn>
std::optional<FreeNodes::Nearest> FreeNodes::nearest(uint64_t from, KeyFn key) const {
    std::optional<Nearest> best;
    if (free_total_ == 0) return best;
    if (index_.axes_ != 0) {
        search_tree(from, key, best);
        return best;
    }
    const Metric& metric = index_.metric_;
    for (uint64_t x = 0; x < free_.size(); ++x) {
        if (free_[x] == 0) continue;
        const Nearest option{metric.distance(from, x), key(x), x};
        if (!best || std::tie(option.distance, option.key) < std::tie(best->distance, best->key)) {
            best = option;
        }
    }
    return best;
}

template <class KeyFn>
void FreeNodes::search_tree(uint64_t from, KeyFn key, std::optional<Nearest>& best) const {
    const Metric& metric = index_.metric_;
    // Squared lengths above this bound cost more than the best so far.
    double bound = std::numeric_limits<double>::infinity();
    struct Pending {
        uint32_t box;
        double squared;
    };
    std::vector<Pending> stack;
    stack.reserve(64);
    stack.push_back({0, 0.0});
    while (!stack.empty()) {
        const Pending p = stack.back();
        stack.pop_back();
        if (count_[p.box] == 0 || p.squared > bound) continue;
        const SpatialIndex::Box& box = index_.boxes_[p.box];
        if (box.left == 0) {
            for (uint64_t k = box.begin; k < box.end; ++k) {
                const uint64_t node = index_.perm_[k];
                if (free_[node] == 0 || metric.squared_length(from, node) > bound) continue;
                const Nearest option{metric.distance(from, node), key(node), node};
                if (best && std::tie(option.distance, option.key, option.node) >=
                                std::tie(best->distance, best->key, best->node)) {
                    continue;
                }
                if (!best || option.distance < best->distance) {
                    bound = metric.squared_length_above(option.distance + 1);
                }
                best = option;
            }
            continue;
        }
        const double l = index_.box_squared(index_.boxes_[box.left], from);
        const double r = index_.box_squared(index_.boxes_[box.right], from);
        // The nearer child is searched first, so the bound shrinks early.
        if (l <= r) {
            stack.push_back({box.right, r});
            stack.push_back({box.left, l});
        } else {
            stack.push_back({box.left, l});
            stack.push_back({box.right, r});
        }
    }
}

}  // namespace quelmar
