/*
 * Builds a k-d tree over copied point coordinates and tracks which nodes are free for the
 * nearest-free search. SpatialIndex's constructor interleaves the coordinates in coords_. build
 * then lays out boxes_ so that each box is a contiguous range of perm_, and fills leaf_of_ with
 * each node's leaf. FreeNodes shares that tree read-only and keeps its own per-box free counts,
 * which take lowers from a leaf up to the root. A matrix metric gets no boxes, so count_ is empty
 * and take updates only the flags.
 */
#include "instance/spatial_index.h"

#include <algorithm>

namespace quelmar {

namespace {

constexpr uint64_t kLeafNodes = 8;

}  // namespace

SpatialIndex::SpatialIndex(const Metric& metric) : metric_(metric) {
    if (!metric.has_points()) return;
    const uint64_t n = metric.dimension();
    if (metric.kind() == Metric::Kind::Euclidean3d) {
        axes_ = 3;
        coords_.reserve(3 * n);
        // Stored as x, y, z per node, so coordinate reads index node * axes_ + axis.
        for (const Point3d& p : metric.points_3d()) coords_.insert(coords_.end(), {p.x, p.y, p.z});
    } else {
        axes_ = 2;
        coords_.reserve(2 * n);
        for (const Point2d& p : metric.points_2d()) coords_.insert(coords_.end(), {p.x, p.y});
    }
    perm_.resize(n);
    for (uint64_t i = 0; i < n; ++i) perm_[i] = i;
    // Leaf 0 is only a placeholder; build assigns every node to its real leaf.
    leaf_of_.assign(n, 0);
    // About two boxes per leaf-sized group of nodes; this is only a capacity hint.
    boxes_.reserve(2 * (n / kLeafNodes + 1));
    if (n > 0) build(0, n, 0);
}

// Pre-order layout: the root is box 0 and every parent comes before its children. The bounds start
// from the first node of the range, which is never empty because only ranges of more than 8 nodes
// are split. With 17 nodes, mid = begin + 8, giving 8 nodes on the left and 9 on the right.
uint32_t SpatialIndex::build(uint64_t begin, uint64_t end, uint32_t parent) {
    const auto index = static_cast<uint32_t>(boxes_.size());
    Box box;
    box.begin = begin;
    box.end = end;
    box.parent = parent;
    for (uint64_t a = 0; a < axes_; ++a) {
        box.lo[a] = box.hi[a] = coordinate(perm_[begin], a);
        for (uint64_t k = begin + 1; k < end; ++k) {
            const double v = coordinate(perm_[k], a);
            box.lo[a] = std::min(box.lo[a], v);
            box.hi[a] = std::max(box.hi[a], v);
        }
    }
    boxes_.push_back(box);
    if (end - begin <= kLeafNodes) {
        for (uint64_t k = begin; k < end; ++k) leaf_of_[perm_[k]] = index;
        return index;
    }
    uint64_t axis = 0;
    for (uint64_t a = 1; a < axes_; ++a) {
        if (box.hi[a] - box.lo[a] > box.hi[axis] - box.lo[axis]) axis = a;
    }
    const uint64_t mid = begin + (end - begin) / 2;
    const auto at = [&](uint64_t k) { return perm_.begin() + static_cast<std::ptrdiff_t>(k); };
    std::nth_element(at(begin), at(mid), at(end), [&](uint64_t a, uint64_t b) {
        const double va = coordinate(a, axis);
        const double vb = coordinate(b, axis);
        // Ties on the coordinate fall to the node id, a strict order that keeps the layout
        // deterministic.
        return va != vb ? va < vb : a < b;
    });
    const uint32_t left = build(begin, mid, index);
    const uint32_t right = build(mid, end, index);
    // Written through boxes_[index] after both recursions, because they push more boxes and may
    // reallocate the vector.
    boxes_[index].left = left;
    boxes_[index].right = right;
    return index;
}

double SpatialIndex::box_squared(const Box& box, uint64_t node) const {
    // Per axis the gap to the box, 0 inside it. A point of the box is at
    // least as far on each axis, and the rounded subtractions, squares and
    // sums, added in the order Metric::squared_length adds them, are
    // monotone, so the bound holds for the computed lengths too.
    double gap[3] = {0, 0, 0};
    for (uint64_t a = 0; a < axes_; ++a) {
        const double v = coordinate(node, a);
        if (v < box.lo[a]) {
            gap[a] = box.lo[a] - v;
        } else if (v > box.hi[a]) {
            gap[a] = v - box.hi[a];
        }
    }
    // For 2-d points gap[2] stays 0, so adding its square leaves the 2-d sum unchanged.
    return (gap[0] * gap[0] + gap[1] * gap[1]) + gap[2] * gap[2];
}

FreeNodes::FreeNodes(const SpatialIndex& index)
    : index_(index), count_(index.boxes_.size()), free_(index.size(), 1) {
    reset();
}

void FreeNodes::reset() {
    std::fill(free_.begin(), free_.end(), 1);
    free_total_ = free_.size();
    for (size_t b = 0; b < count_.size(); ++b) {
        // Each box starts with all of its nodes free.
        count_[b] = index_.boxes_[b].end - index_.boxes_[b].begin;
    }
}

void FreeNodes::take(uint64_t node) {
    // Taking a taken node again returns here, so the counts never fall below the true number of
    // free nodes.
    if (free_[node] == 0) return;
    free_[node] = 0;
    free_total_ -= 1;
    if (count_.empty()) return;
    uint32_t b = index_.leaf_of_[node];
    while (true) {
        count_[b] -= 1;
        // The root is box 0 and its parent field is also 0, so the walk stops on reaching index 0
        // rather than on a sentinel parent.
        if (b == 0) break;
        b = index_.boxes_[b].parent;
    }
}

}  // namespace quelmar
