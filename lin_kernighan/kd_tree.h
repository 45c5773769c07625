// Static k-d tree over the points of a 2-D or 3-D problem, for nearest-neighbour
// and quadrant/octant-nearest queries.
// Built once in O(n log n) (median splits on the widest axis, leaves of up to 8
// points); a query of the k nearest costs about O(log n + k) on spread-out
// data. Distances are squared Euclidean in coordinate units (the scale does not
// change the order); ties go to the lower node id. O(n) memory.
// Immutable after construction; queries are const and thread-safe.
#pragma once

#include <cstdint>
#include <vector>

#include "lin_kernighan/problem.h"

namespace lk {

class KdTree {
 public:
    explicit KdTree(const Problem& problem);  // the problem must have coordinates

    int axes() const { return axes_; }
    // The nodes in the tree's leaf order: nearby nodes are mostly close in it.
    const std::vector<int>& spatial_order() const { return perm_; }
    // Appends to `out` the `k` nodes nearest to node `i` (i excluded), nearest first.
    void nearest(int i, int k, std::vector<int>& out) const;
    // Appends to `out`, for each quadrant (2-D) or octant (3-D) around node `i`,
    // the `k` nodes of that region nearest to `i`, region by region, nearest
    // first within a region. A point lies in the region whose bit a is set when
    // its coordinate on axis a is below node i's (equal coordinates count as not below).
    void region_nearest(int i, int k, std::vector<int>& out) const;

 private:
    struct Node {
        float lo[3], hi[3];  // bounding box (rounded outward)
        int begin, end;      // range in perm_
        int left, right;     // children, -1 for a leaf
    };
    int build(int begin, int end);
    void query(int i, int k, int region, std::vector<std::pair<double, int>>& heap) const;
    double coord(int id, int axis) const { return pts_[static_cast<size_t>(id) * 3 + axis]; }

    int axes_ = 2;
    std::vector<double> pts_;  // x, y, z per node (z = 0 in 2-D)
    std::vector<int> perm_;
    std::vector<Node> nodes_;
};

}  // namespace lk
