// PointTree and FreePoints: the nearest free node of a point metric without
// a scan of all nodes, for the fall-back step of the edge-union walk.
//
// Idea: a k-d tree (Bentley 1975) over the (x, y) coordinates, median split
// on the wider side of each box, leaves of at most 8 points. FreePoints keeps
// per tree node the number of free points below it, so emptied subtrees are
// skipped. The search is exact on the integer costs: a box or point is pruned
// only when its unscaled squared length proves every cost in it at least one
// more than the best cost found so far (Metric::squared_length_above), and
// every point not pruned is compared by its exact Metric::distance. So the
// result is the free node that minimises (distance, key, node), the same
// node a scan of all free nodes finds, ties included. A 3-D metric is
// searched on (x, y) only: the planar length never exceeds the spatial one.
// Complexity: O(n log n) to build; a removal O(log n); a search close to
// O(log n) for spread points, never worse than the scan's O(n) evaluations
// plus the tree's O(n) boxes.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "metric/metric.h"

namespace quelmar {

// Immutable after construction; shared read-only by the FreePoints made from
// it.
class PointTree {
 public:
    // Precondition: metric.has_points().
    explicit PointTree(const Metric& metric);

    uint64_t size() const { return leaf_of_.size(); }

 private:
    friend class FreePoints;
    struct Box {
        double min_x = 0, min_y = 0, max_x = 0, max_y = 0;
        uint64_t begin = 0, end = 0;   // range of perm_
        uint32_t left = 0, right = 0;  // children; 0 for a leaf (the root is never a child)
        uint32_t parent = 0;
    };
    uint32_t build(uint64_t begin, uint64_t end, uint32_t parent);
    // Lower bound of the squared planar length from (x, y) to any point of
    // the box, computed so that it never exceeds Metric::squared_length.
    double box_squared(const Box& box, double x, double y) const;

    std::vector<double> xs_, ys_;    // planar coordinates by node
    std::vector<uint64_t> perm_;     // nodes, each box a contiguous range
    std::vector<Box> boxes_;         // boxes_[0] is the root
    std::vector<uint32_t> leaf_of_;  // leaf box of each node
};

// Which nodes are still free; all are at construction. Belongs to one thread.
class FreePoints {
 public:
    FreePoints(const PointTree& tree, const Metric& metric);

    bool is_free(uint64_t node) const { return free_[node] != 0; }
    // Marks a free node taken (a taken node stays taken).
    void take(uint64_t node);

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
    const PointTree& tree_;
    const Metric& metric_;
    std::vector<uint32_t> count_;  // free points per box
    std::vector<uint8_t> free_;    // per node
};

template <class KeyFn>
std::optional<FreePoints::Nearest> FreePoints::nearest(uint64_t from, KeyFn key) const {
    std::optional<Nearest> best;
    if (count_.empty() || count_[0] == 0) return best;
    const double x = tree_.xs_[from];
    const double y = tree_.ys_[from];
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
        const PointTree::Box& box = tree_.boxes_[p.box];
        if (box.left == 0) {
            for (uint64_t k = box.begin; k < box.end; ++k) {
                const uint64_t node = tree_.perm_[k];
                if (free_[node] == 0 || metric_.squared_length(from, node) > bound) continue;
                const Nearest option{metric_.distance(from, node), key(node), node};
                if (!best || option.distance < best->distance ||
                    (option.distance == best->distance &&
                     (option.key < best->key ||
                      (option.key == best->key && option.node < best->node)))) {
                    if (!best || option.distance < best->distance) {
                        bound = metric_.squared_length_above(option.distance + 1);
                    }
                    best = option;
                }
            }
            continue;
        }
        const double l = tree_.box_squared(tree_.boxes_[box.left], x, y);
        const double r = tree_.box_squared(tree_.boxes_[box.right], x, y);
        // The nearer child is searched first, so the bound shrinks early.
        if (l <= r) {
            stack.push_back({box.right, r});
            stack.push_back({box.left, l});
        } else {
            stack.push_back({box.left, l});
            stack.push_back({box.right, r});
        }
    }
    return best;
}

}  // namespace quelmar
