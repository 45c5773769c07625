/*
 * Answers nearest-unvisited-node queries for a walk. For point metrics the constructor builds a
 * k-d tree in boxes_ whose leaves own contiguous runs of ids_, leaf_of_ links each node to its
 * leaf, and each box's alive count is the number of unvisited nodes below it. remove lowers those
 * counts from leaf to root, and reset restores them. nearest then runs a depth-first
 * branch-and-bound search that skips empty or too-distant boxes, while a matrix metric is scanned
 * node by node. Callers must keep the visited flags passed to nearest in step with remove.
 */
#include "instance/nearest_unvisited.h"

#include <algorithm>
#include <limits>

namespace quelmar {

namespace {
// Ranges of at most this many nodes become leaves and are scanned node by node; larger ranges are
// split.
constexpr uint64_t kLeafSize = 8;
}  // namespace

NearestUnvisited::NearestUnvisited(const Metric& metric) : metric_(metric) {
    // Without points axes_ stays 0, which makes remove a no-op and nearest a full scan.
    if (!metric.has_points()) return;
    axes_ = metric.kind() == Metric::Kind::Euclidean3d ? 3 : 2;
    const uint64_t n = metric.dimension();
    // Starts as the identity permutation; build reorders it so that every box covers a contiguous
    // range.
    ids_.resize(n);
    for (uint64_t i = 0; i < n; ++i) ids_[i] = i;
    leaf_of_.assign(n, -1);
    // Only a capacity hint; push_back grows boxes_ past it if needed.
    boxes_.reserve(n / 2 + 2);
    if (n > 0) build(0, n, -1);
}

// Reads one axis of a node straight from the metric's point arrays; axis 2 is asked for only when
// axes_ is 3.
double NearestUnvisited::coordinate(uint64_t node, int axis) const {
    if (axes_ == 3) {
        const Point3d& p = metric_.points_3d()[node];
        return axis == 0 ? p.x : (axis == 1 ? p.y : p.z);
    }
    const Point2d& p = metric_.points_2d()[node];
    return axis == 0 ? p.x : p.y;
}

// Appends the box for ids_[begin, end) before its children, so the root is box 0 and a parent's
// index is always lower than its children's. The box is the tight bounding box of its nodes. A
// range of up to kLeafSize nodes becomes a leaf and records itself in leaf_of_; a larger one
// splits at the median of its widest axis. With 20 nodes, mid = begin + 10, so each child gets 10.
int64_t NearestUnvisited::build(uint64_t begin, uint64_t end, int64_t parent) {
    const auto index = static_cast<int64_t>(boxes_.size());
    Box box{};
    box.begin = begin;
    box.end = end;
    box.left = -1;
    box.right = -1;
    box.parent = parent;
    box.alive = end - begin;
    // Axes beyond axes_ keep infinite bounds, but every loop that reads bounds stops at axes_.
    for (int a = 0; a < 3; ++a) {
        box.lo[a] = std::numeric_limits<double>::infinity();
        box.hi[a] = -std::numeric_limits<double>::infinity();
    }
    for (uint64_t k = begin; k < end; ++k) {
        for (int a = 0; a < axes_; ++a) {
            const double v = coordinate(ids_[k], a);
            box.lo[a] = std::min(box.lo[a], v);
            box.hi[a] = std::max(box.hi[a], v);
        }
    }
    // Pushed before the recursion, so the children are linked afterwards through boxes_[index] and
    // not through the local copy; push_back may reallocate.
    boxes_.push_back(box);
    if (end - begin <= kLeafSize) {
        for (uint64_t k = begin; k < end; ++k) leaf_of_[ids_[k]] = index;
        return index;
    }
    int axis = 0;
    for (int a = 1; a < axes_; ++a) {
        if (box.hi[a] - box.lo[a] > box.hi[axis] - box.lo[axis]) axis = a;
    }
    const uint64_t mid = begin + (end - begin) / 2;
    // Places the median at mid with no larger element to its left and no smaller one to its right.
    // Ties on the coordinate fall to the node id, which makes the order strict and the layout
    // deterministic.
    std::nth_element(ids_.begin() + static_cast<std::ptrdiff_t>(begin),
                     ids_.begin() + static_cast<std::ptrdiff_t>(mid),
                     ids_.begin() + static_cast<std::ptrdiff_t>(end), [&](uint64_t a, uint64_t b) {
                         const double va = coordinate(a, axis);
                         const double vb = coordinate(b, axis);
                         return va < vb || (va == vb && a < b);
                     });
    const int64_t left = build(begin, mid, index);
    const int64_t right = build(mid, end, index);
    boxes_[static_cast<size_t>(index)].left = left;
    boxes_[static_cast<size_t>(index)].right = right;
    return index;
}

void NearestUnvisited::reset() {
    // Only the counts change; the tree shape and the order of ids_ stay as built.
    for (Box& box : boxes_) box.alive = box.end - box.begin;
}

void NearestUnvisited::remove(uint64_t node) {
    if (axes_ == 0) return;
    // Lowers alive on the node's leaf and on every ancestor up to the root, whose parent is -1.
    // Removing a node twice would count it twice, which is why the rule is once per reset.
    for (int64_t b = leaf_of_[node]; b >= 0; b = boxes_[static_cast<size_t>(b)].parent) {
        --boxes_[static_cast<size_t>(b)].alive;
    }
}

// The squared gap between c and the box, by the same operations in the same
// order as Metric::squared_length. Rounding is monotone, so for every node j
// in the box this is at most squared_length(c, j).
double NearestUnvisited::box_squared_gap(const Box& box, uint64_t c) const {
    double gap[3] = {0, 0, 0};
    for (int a = 0; a < axes_; ++a) {
        const double v = coordinate(c, a);
        if (v < box.lo[a]) {
            gap[a] = v - box.lo[a];
        } else if (v > box.hi[a]) {
            gap[a] = v - box.hi[a];
        }
    }
    if (axes_ == 3) return (gap[0] * gap[0] + gap[1] * gap[1]) + gap[2] * gap[2];
    return gap[0] * gap[0] + gap[1] * gap[1];
}

// Depth-first over the tree, with found, best, best_node and bound shared across calls. In a leaf,
// each unvisited node must pass the squared-length filter before its exact distance is computed. A
// node wins with a smaller distance, or with an equal distance and a lower id, which reproduces
// the scan's first-smallest rule.
void NearestUnvisited::search(int64_t index, uint64_t c, const std::vector<uint8_t>& visited,
                              bool& found, int64_t& best, uint64_t& best_node,
                              double& bound) const {
    const Box& box = boxes_[static_cast<size_t>(index)];
    if (box.alive == 0) return;
    // Until a candidate is found there is no bound to prune by, so every box with unvisited nodes
    // is entered.
    if (found && box_squared_gap(box, c) > bound) return;
    if (box.left < 0) {
        for (uint64_t k = box.begin; k < box.end; ++k) {
            const uint64_t j = ids_[k];
            if (visited[j]) continue;
            if (found && metric_.squared_length(c, j) > bound) continue;
            const int64_t d = metric_.distance(c, j);
            if (!found || d < best || (d == best && j < best_node)) {
                found = true;
                best = d;
                best_node = j;
                // Beyond this squared length a distance is at least best + 1:
                // such a node can neither beat nor tie the best.
                bound = metric_.squared_length_above(best + 1);
            }
        }
        return;
    }
    const Box& l = boxes_[static_cast<size_t>(box.left)];
    const Box& r = boxes_[static_cast<size_t>(box.right)];
    // The child nearer to c is searched first so that bound tightens before the farther child is
    // tested; on equal gaps the left child goes first.
    if (box_squared_gap(l, c) <= box_squared_gap(r, c)) {
        search(box.left, c, visited, found, best, best_node, bound);
        search(box.right, c, visited, found, best, best_node, bound);
    } else {
        search(box.right, c, visited, found, best, best_node, bound);
        search(box.left, c, visited, found, best, best_node, bound);
    }
}

// With no tree, scans j = 0..n-1 and keeps the first strict minimum. With a tree, starts at the
// root with an infinite bound. next starts at 0 and would be returned unchanged only if nothing
// were found, which the precondition excludes.
uint64_t NearestUnvisited::nearest(uint64_t c, const std::vector<uint8_t>& visited) const {
    bool found = false;
    int64_t best = 0;
    uint64_t next = 0;
    if (axes_ == 0) {
        const uint64_t n = metric_.dimension();
        for (uint64_t j = 0; j < n; ++j) {
            if (visited[j]) continue;
            const int64_t d = metric_.distance(c, j);
            if (!found || d < best) {
                found = true;
                best = d;
                next = j;
                if (best == 0) break;  // nothing later is strictly closer
            }
        }
        return next;
    }
    double bound = std::numeric_limits<double>::infinity();
    search(0, c, visited, found, best, next, bound);
    return next;
}

}  // namespace quelmar
