/*
 * Builds a planar k-d tree over the metric's node coordinates and keeps, for each of its boxes,
 * how many points under it are still free. The constructor copies x and y, dropping z for a 3-D
 * metric, and build lays the boxes out in preorder while reordering perm_ so that each box owns a
 * contiguous range of it. FreePoints starts every box at its range size, and take walks the parent
 * chain from a node's leaf to the root, lowering each count by one.
 */
#include "adapter/point_tree.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace quelmar {

namespace {

// Ranges this small stop splitting; for example, 20 points split into 10 and 10, and then into
// leaves of 5 and 5.
constexpr uint64_t kLeafPoints = 8;

}  // namespace

PointTree::PointTree(const Metric& metric) {
    const uint64_t n = metric.dimension();
    xs_.resize(n);
    ys_.resize(n);
    if (metric.kind() == Metric::Kind::Euclidean2d) {
        const auto& p = metric.points_2d();
        for (uint64_t i = 0; i < n; ++i) xs_[i] = p[i].x, ys_[i] = p[i].y;
    } else if (metric.kind() == Metric::Kind::Euclidean3d) {
        const auto& p = metric.points_3d();
        for (uint64_t i = 0; i < n; ++i) xs_[i] = p[i].x, ys_[i] = p[i].y;
    } else {
        std::fputs("PointTree needs a point metric\n", stderr);
        std::abort();
    }
    perm_.resize(n);
    for (uint64_t i = 0; i < n; ++i) perm_[i] = i;
    leaf_of_.assign(n, 0);
    // Only a capacity hint: more boxes than this just cause a reallocation.
    boxes_.reserve(2 * (n / kLeafPoints + 1));
    // With no nodes boxes_ stays empty, which FreePoints::nearest checks before reading the root.
    if (n > 0) build(0, n, 0);
}

uint32_t PointTree::build(uint64_t begin, uint64_t end, uint32_t parent) {
    // Boxes are numbered in preorder, so every child has a larger index than its parent and index
    // 0 is never a child; that is what lets left == 0 mark a leaf.
    const auto index = static_cast<uint32_t>(boxes_.size());
    Box box;
    box.begin = begin;
    box.end = end;
    // The root passes 0 as its own parent, and take stops climbing when it reaches box 0.
    box.parent = parent;
    box.min_x = box.max_x = xs_[perm_[begin]];
    box.min_y = box.max_y = ys_[perm_[begin]];
    for (uint64_t k = begin + 1; k < end; ++k) {
        const uint64_t v = perm_[k];
        box.min_x = std::min(box.min_x, xs_[v]);
        box.max_x = std::max(box.max_x, xs_[v]);
        box.min_y = std::min(box.min_y, ys_[v]);
        box.max_y = std::max(box.max_y, ys_[v]);
    }
    boxes_.push_back(box);
    if (end - begin <= kLeafPoints) {
        for (uint64_t k = begin; k < end; ++k) leaf_of_[perm_[k]] = index;
        return index;
    }
    // The split axis is the wider extent, with x chosen on a tie.
    const std::vector<double>& axis = box.max_x - box.min_x >= box.max_y - box.min_y ? xs_ : ys_;
    // The left half gets the floor: for begin 0 and end 9, mid is 4, so the children hold 4 and 5
    // points.
    const uint64_t mid = begin + (end - begin) / 2;
    const auto at = [&](uint64_t k) { return perm_.begin() + static_cast<std::ptrdiff_t>(k); };
    std::nth_element(at(begin), at(mid), at(end), [&](uint64_t a, uint64_t b) {
        // Equal coordinates are ordered by node id, which makes the ordering strict and the split
        // the same on every build.
        return axis[a] != axis[b] ? axis[a] < axis[b] : a < b;
    });
    const uint32_t left = build(begin, mid, index);
    const uint32_t right = build(mid, end, index);
    // The recursive calls may reallocate boxes_, so the children are stored through the index
    // after them and not through a reference held across them.
    boxes_[index].left = left;
    boxes_[index].right = right;
    return index;
}

double PointTree::box_squared(const Box& box, double x, double y) const {
    // Per axis the gap to the box, 0 inside it. A point of the box is at
    // least as far on each axis, and the rounded subtractions, squares and
    // sum are monotone, so the bound holds for the computed lengths too.
    const double dx = x < box.min_x ? box.min_x - x : (x > box.max_x ? x - box.max_x : 0.0);
    const double dy = y < box.min_y ? box.min_y - y : (y > box.max_y ? y - box.max_y : 0.0);
    return dx * dx + dy * dy;
}

FreePoints::FreePoints(const PointTree& tree, const Metric& metric)
    : tree_(tree), metric_(metric), count_(tree.boxes_.size()), free_(tree.size(), 1) {
    for (size_t b = 0; b < count_.size(); ++b) {
        count_[b] = static_cast<uint32_t>(tree.boxes_[b].end - tree.boxes_[b].begin);
    }
}

void FreePoints::take(uint64_t node) {
    // A repeated take returns here, so no count is lowered twice for the same node.
    if (free_[node] == 0) return;
    free_[node] = 0;
    uint32_t b = tree_.leaf_of_[node];
    while (true) {
        // Lowers the leaf's count and every ancestor's count, the root included.
        count_[b] -= 1;
        if (b == 0) break;
        b = tree_.boxes_[b].parent;
    }
}

}  // namespace quelmar
