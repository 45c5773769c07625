// k-d tree (Bentley 1975; Friedman, Bentley & Finkel 1977): median splits on
// the widest axis, branch-and-bound search with a bounded max-heap. Region
// queries prune subtrees whose box cannot meet the quadrant or octant.
#include "lin_kernighan/kd_tree.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "lin_kernighan/error.h"

namespace lk {
namespace {

// Ranges of more than this many points are split; the node reserve in the constructor is sized
// from it.
constexpr int kLeafSize = 8;

// Returns the largest float not above v: when the cast rounded up, one float step toward minus
// infinity undoes it, so a float box never cuts off a double coordinate.
float round_down(double v) {
    auto f = static_cast<float>(v);
    return static_cast<double>(f) > v ? std::nextafter(f, -std::numeric_limits<float>::infinity())
                                      : f;
}
// Mirror of round_down: the smallest float not below v, so box upper bounds stay at or above every
// point.
float round_up(double v) {
    auto f = static_cast<float>(v);
    return static_cast<double>(f) < v ? std::nextafter(f, std::numeric_limits<float>::infinity())
                                      : f;
}

}  // namespace

// Copies the coordinates into flat x, y, z triples and starts perm_ as the identity; build then
// reorders perm_ so that each node owns a contiguous range of it.
KdTree::KdTree(const Problem& problem) {
    if (!problem.has_coordinates()) throw Error("spatial index needs node coordinates");
    axes_ = problem.axes();
    int n = problem.dimension();
    pts_.resize(static_cast<size_t>(n) * 3);
    for (int i = 0; i < n; ++i) {
        pts_[static_cast<size_t>(i) * 3] = problem.x(i);
        pts_[static_cast<size_t>(i) * 3 + 1] = problem.y(i);
        pts_[static_cast<size_t>(i) * 3 + 2] = problem.z(i);
    }
    perm_.resize(n);
    for (int i = 0; i < n; ++i) perm_[i] = i;
    // Only a capacity hint for about two nodes per leaf; push_back still grows the vector if more
    // are needed.
    nodes_.reserve(2 * static_cast<size_t>(n / kLeafSize + 1));
    // With no points nodes_ stays empty, and query returns an empty result for that case.
    if (n > 0) build(0, n);
}

// The node's slot is pushed before recursing so a parent's index precedes its children's. The Node
// is filled locally and written back at the end, because the recursive push_backs may reallocate
// nodes_.
int KdTree::build(int begin, int end) {
    int index = static_cast<int>(nodes_.size());
    nodes_.push_back(Node{});
    // Axes at or above axes_ keep their infinite start values, so the box stores 0 for them
    // instead.
    double lo[3], hi[3];
    for (int a = 0; a < 3; ++a) {
        lo[a] = std::numeric_limits<double>::infinity();
        hi[a] = -std::numeric_limits<double>::infinity();
    }
    for (int p = begin; p < end; ++p) {
        for (int a = 0; a < axes_; ++a) {
            double v = coord(perm_[p], a);
            lo[a] = std::min(lo[a], v);
            hi[a] = std::max(hi[a], v);
        }
    }
    Node node{};
    for (int a = 0; a < 3; ++a) {
        node.lo[a] = a < axes_ ? round_down(lo[a]) : 0.0f;
        node.hi[a] = a < axes_ ? round_up(hi[a]) : 0.0f;
    }
    node.begin = begin;
    node.end = end;
    node.left = node.right = -1;
    if (end - begin > kLeafSize) {
        // The widest axis wins; on equal extents the lower axis is kept.
        int axis = 0;
        for (int a = 1; a < axes_; ++a) {
            if (hi[a] - lo[a] > hi[axis] - lo[axis]) axis = a;
        }
        // A widest extent of zero means every point coincides, so the range stays one leaf
        // whatever its size.
        if (hi[axis] > lo[axis]) {
            // For begin 0 and end 20, mid is 10: nth_element puts the 10 smallest coordinates on
            // the axis in the left child and the rest in the right.
            int mid = begin + (end - begin) / 2;
            std::nth_element(perm_.begin() + begin, perm_.begin() + mid, perm_.begin() + end,
                             [&](int a, int b) { return coord(a, axis) < coord(b, axis); });
            int left = build(begin, mid);
            int right = build(mid, end);
            node.left = left;
            node.right = right;
        }
        // All points equal: one (large) leaf.
    }
    nodes_[index] = node;
    return index;
}

// Leaves in heap up to k (squared distance, id) pairs, sorted ascending; region -1 disables the
// quadrant or octant filter.
void KdTree::query(int i, int k, int region, std::vector<std::pair<double, int>>& heap) const {
    heap.clear();
    if (k <= 0 || nodes_.empty()) return;
    double q[3] = {coord(i, 0), coord(i, 1), coord(i, 2)};
    // Bit a of region set means strictly below q on axis a. In 2-D, region 1 holds points with x <
    // qx and y >= qy.
    auto in_region = [&](int id) {
        if (region < 0) return true;
        for (int a = 0; a < axes_; ++a) {
            bool below = coord(id, a) < q[a];
            if (below != (((region >> a) & 1) != 0)) return false;
        }
        return true;
    };
    // Set bits need some box coordinate strictly below q; clear bits need one at or above it.
    // Outward rounding keeps this from discarding a qualifying point.
    auto box_meets_region = [&](const Node& nd) {
        if (region < 0) return true;
        for (int a = 0; a < axes_; ++a) {
            if ((region >> a) & 1) {
                if (!(nd.lo[a] < q[a])) return false;
            } else if (!(nd.hi[a] >= q[a])) {
                return false;
            }
        }
        return true;
    };
    // Squared distance from q to the box, 0 inside it; a lower bound for every point in the box.
    auto box_dist2 = [&](const Node& nd) {
        double s = 0.0;
        for (int a = 0; a < axes_; ++a) {
            double d = 0.0;
            if (q[a] < nd.lo[a]) d = nd.lo[a] - q[a];
            if (q[a] > nd.hi[a]) d = q[a] - nd.hi[a];
            s += d * d;
        }
        return s;
    };
    // Pairs compare by distance, then id, so among equal distances the higher id is evicted first
    // and ties go to the lower id.
    auto worse = [](const std::pair<double, int>& a, const std::pair<double, int>& b) {
        return a < b;  // max-heap on (distance, id)
    };
    int stack[128];
    int top = 0;
    stack[top++] = 0;
    while (top > 0) {
        const Node& nd = nodes_[stack[--top]];
        // Strict > keeps visiting boxes at exactly the worst distance, where a lower id could
        // still replace an equal-distance entry.
        if (static_cast<int>(heap.size()) == k && box_dist2(nd) > heap.front().first) continue;
        if (!box_meets_region(nd)) continue;
        if (nd.left < 0) {
            for (int p = nd.begin; p < nd.end; ++p) {
                int id = perm_[p];
                // Only the query node itself is skipped; a coincident node with another id enters
                // at distance 0.
                if (id == i || !in_region(id)) continue;
                double s = 0.0;
                for (int a = 0; a < axes_; ++a) {
                    double d = coord(id, a) - q[a];
                    s += d * d;
                }
                std::pair<double, int> item(s, id);
                if (static_cast<int>(heap.size()) < k) {
                    heap.push_back(item);
                    std::push_heap(heap.begin(), heap.end(), worse);
                } else if (item < heap.front()) {
                    // pop_heap moves the worst entry to the back, where the better item overwrites
                    // it before the heap is restored.
                    std::pop_heap(heap.begin(), heap.end(), worse);
                    heap.back() = item;
                    std::push_heap(heap.begin(), heap.end(), worse);
                }
            }
            continue;
        }
        // Visit the nearer child first (pushed last).
        const Node& l = nodes_[nd.left];
        const Node& r = nodes_[nd.right];
        // The nearer child is pushed last so it is popped first, which tightens the pruning bound
        // sooner.
        bool left_first = box_dist2(l) <= box_dist2(r);
        if (top + 2 > 128) throw Error("spatial index is too deep");
        if (left_first) {
            stack[top++] = nd.right;
            stack[top++] = nd.left;
        } else {
            stack[top++] = nd.left;
            stack[top++] = nd.right;
        }
    }
    // With the max-heap order, sort_heap leaves the pairs in ascending order, nearest first.
    std::sort_heap(heap.begin(), heap.end(), worse);
}

// Appends to out without clearing it.
void KdTree::nearest(int i, int k, std::vector<int>& out) const {
    std::vector<std::pair<double, int>> heap;
    heap.reserve(static_cast<size_t>(std::max(k, 0)) + 1);
    query(i, k, -1, heap);
    for (const auto& item : heap) out.push_back(item.second);
}

void KdTree::region_nearest(int i, int k, std::vector<int>& out) const {
    std::vector<std::pair<double, int>> heap;
    heap.reserve(static_cast<size_t>(std::max(k, 0)) + 1);
    // 4 regions in 2-D and 8 in 3-D; each query clears the heap, and a region with fewer than k
    // points adds only what it has.
    int regions = 1 << axes_;
    for (int region = 0; region < regions; ++region) {
        query(i, k, region, heap);
        for (const auto& item : heap) out.push_back(item.second);
    }
}

}  // namespace lk
