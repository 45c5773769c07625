// The nearest unvisited node of a walk: the unvisited node j with the smallest
// Metric::distance(c, j), ties to the lower index.
//
// Point metrics keep a k-d tree over all nodes (median splits on the widest
// axis, leaves of at most 8 nodes) with a count of unvisited nodes per subtree,
// so visited parts are skipped whole and a query is a branch-and-bound search:
// a subtree whose box is, by its squared length, certainly farther than the
// best distance plus one is never entered. Expected O(log n) per query on
// spread-out points, O(log n) per removal, O(n log n) to build. A matrix
// metric has no geometry: its query scans all nodes (O(n)), which is the size
// of one matrix row anyway.
//
// The answer is exactly that of a scan over j = 0..n-1 that keeps the first
// smallest distance: the pruning bounds are the metric's own squared-length
// filters, and the box bounds round the same way as the squared lengths do.
#pragma once

#include <cstdint>
#include <vector>

#include "metric/metric.h"

namespace quelmar {

class NearestUnvisited {
 public:
    // Builds the index for `metric` (kept by reference; it must outlive this).
    // Every node starts unvisited.
    explicit NearestUnvisited(const Metric& metric);

    // Every node unvisited again.
    void reset();
    // Marks `node` visited; each node at most once between resets.
    void remove(uint64_t node);
    // The unvisited node nearest to c, ties to the lower index. Precondition:
    // at least one node is unvisited, and `visited` flags exactly the removed
    // nodes.
    [[nodiscard]] uint64_t nearest(uint64_t c, const std::vector<uint8_t>& visited) const;

 private:
    struct Box {
        double lo[3];
        double hi[3];
        uint64_t begin;  // range of ids_
        uint64_t end;
        int64_t left;  // child boxes; -1 for a leaf
        int64_t right;
        int64_t parent;  // -1 for the root
        uint64_t alive;  // unvisited nodes below
    };

    int64_t build(uint64_t begin, uint64_t end, int64_t parent);
    [[nodiscard]] double coordinate(uint64_t node, int axis) const;
    [[nodiscard]] double box_squared_gap(const Box& box, uint64_t c) const;
    void search(int64_t box, uint64_t c, const std::vector<uint8_t>& visited, bool& found,
                int64_t& best, uint64_t& best_node, double& bound) const;

    const Metric& metric_;
    int axes_ = 0;                  // 0 for a matrix: linear scan
    std::vector<uint64_t> ids_;     // node ids, each leaf's nodes contiguous
    std::vector<Box> boxes_;        // boxes_[0] is the root
    std::vector<int64_t> leaf_of_;  // node -> its leaf box
};

}  // namespace quelmar
