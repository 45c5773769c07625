// Tour: a closed tour through all nodes of an instance, the value the whole
// solver passes around. It keeps beside the node order the inverse positions,
// the exact cost and an order-independent hash of its edge set, so comparing
// and de-duplicating tours is O(1).
//
// Invariants: order is a permutation of 0..n-1 (n = the metric's dimension);
// positions[order[i]] == i; cost is the exact sum of Metric::distance over the
// n edges including the closing one; edge_hash == tour_edge_hash(order).
// Tours are made only by from_order and changed only by set_order and the
// moves below, which keep all four consistent (check_caches verifies them).
//
// Copies are O(1) and thread-safe: order and positions are shared, immutable
// while shared, and copied on the first write to a shared tour. A Tour value
// belongs to one thread at a time; copies may go to any thread.
//
// Moves take positions in the order (0..n-1), never node ids. A move whose
// positions do not describe a proper move returns false (not applied) and
// leaves the tour unchanged; a failure returns TspError::InvalidTour with the
// tour unchanged (every move is all-or-nothing).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "metric/metric.h"
#include "tsp_error/tsp_error.h"
#include "util/result.h"
#include "util/rng.h"

namespace quelmar {

struct Instance;

// Key of the undirected edge {a, b}: max ^ (min << 32); unique for node ids
// below 2^32 and independent of direction.
[[nodiscard]] inline constexpr uint64_t edge_key(uint64_t a, uint64_t b) {
    return a < b ? (b ^ (a << 32)) : (a ^ (b << 32));
}

// The hash term one edge contributes to a tour's edge hash.
[[nodiscard]] inline constexpr uint64_t edge_hash_term(uint64_t a, uint64_t b) {
    return splitmix64(edge_key(a, b));
}

// splitmix64(n ^ 0x9E3779B97F4A7C15) XOR the terms of all n edges (closing
// edge included, (a, a) for n == 1). Depends only on n and the multiset of
// edges: rotations and the reversal hash alike. Empty: 0x6E789E6AA1B965F4.
[[nodiscard]] uint64_t tour_edge_hash(std::span<const uint64_t> order);

// InvalidTour when the length differs from n ("tour contains {len} nodes but
// instance dimension is {n}"), else at the first offending position "node {v}
// is outside 0..{n}" or "node {v} appears more than once".
[[nodiscard]] Result<void, TspError> validate_permutation(std::span<const uint64_t> order,
                                                          uint64_t n);

// Exact cost of the closed tour; InvalidTour on a length mismatch ("tour
// length {len} does not match dimension {n}"), a node outside the metric
// ("node id outside 0..{n}") or a signed 64-bit overflow.
[[nodiscard]] Result<int64_t, TspError> tour_cost(const Metric& metric,
                                                  std::span<const uint64_t> order);

// One tour edge as listed by Tour::longest_edges.
struct TourEdge {
    int64_t cost = 0;   // Metric::distance(low, high)
    uint64_t low = 0;   // smaller node id
    uint64_t high = 0;  // larger node id
    bool operator==(const TourEdge&) const = default;
};

// The edges common to the successive best tours of a run.
struct CommonEdges {
    std::vector<uint64_t> edges;  // sorted, distinct edge_key values
    uint64_t tours = 0;           // tours merged in; 0 while empty
    [[nodiscard]] bool contains(uint64_t key) const;
};

// A reference-counted node array, immutable while shared: the storage of a
// Tour's order and positions. Copies share the array (one relaxed increment);
// own() returns a writable array, copying it first unless this holder is the
// only one (checked with an acquire load, so the writes are ordered after
// every access of holders released on other threads).
class SharedNodeArray {
 public:
    SharedNodeArray();  // the shared empty array
    explicit SharedNodeArray(std::vector<uint64_t> data);
    SharedNodeArray(const SharedNodeArray& other) noexcept;
    SharedNodeArray(SharedNodeArray&& other) noexcept;
    SharedNodeArray& operator=(const SharedNodeArray& other) noexcept;
    SharedNodeArray& operator=(SharedNodeArray&& other) noexcept;
    ~SharedNodeArray();

    const std::vector<uint64_t>& operator*() const { return block_->data; }
    const std::vector<uint64_t>* operator->() const { return &block_->data; }
    std::vector<uint64_t>& own();
    uint64_t use_count() const { return block_->refs.load(std::memory_order_relaxed); }

 private:
    struct Block {
        std::atomic<uint64_t> refs;
        std::vector<uint64_t> data;
    };
    static Block* empty_block() noexcept;
    void release() noexcept;
    Block* block_;
};

class Tour {
 public:
    // The empty tour (0 nodes, cost 0, the empty-order hash).
    Tour();

    // Validates the order against metric.dimension(), computes cost,
    // positions and hash. O(n). Errors: see validate_permutation, tour_cost.
    static Result<Tour, TspError> from_order(std::vector<uint64_t> order, const Metric& metric);

    // Replaces the order with the same checks as from_order; on error the
    // tour is unchanged.
    Result<void, TspError> set_order(std::vector<uint64_t> order, const Metric& metric);

    // Verifies, in order: the permutation, the positions ("position map is
    // inconsistent with tour order"), the cost ("cached cost {cached} differs
    // from exact cost {exact}") and the hash ("cached edge hash is
    // inconsistent").
    [[nodiscard]] Result<void, TspError> check_caches(const Metric& metric) const;

    const std::vector<uint64_t>& order() const { return *order_; }
    const std::vector<uint64_t>& positions() const { return *positions_; }
    int64_t cost() const { return cost_; }
    uint64_t edge_hash() const { return hash_; }
    uint64_t size() const { return order_->size(); }
    bool empty() const { return order_->empty(); }
    uint64_t node_at(uint64_t position) const { return (*order_)[position]; }
    uint64_t position_of(uint64_t node) const { return (*positions_)[node]; }
    // Tour neighbours of a node (n >= 1).
    uint64_t next(uint64_t node) const {
        const uint64_t p = position_of(node) + 1;
        return node_at(p == size() ? 0 : p);
    }
    uint64_t prev(uint64_t node) const {
        const uint64_t p = position_of(node);
        return node_at(p == 0 ? size() - 1 : p - 1);
    }

    // --- Moves -----------------------------------------------------------

    // Cost change of the 2-opt move on positions i, j: with lo < hi, edges
    // (o[lo], o[lo+1]) and (o[hi], o[hi+1 mod n]) are replaced by
    // (o[lo], o[hi]) and (o[lo+1], o[hi+1 mod n]), reversing o[lo+1..=hi].
    // nullopt when n <= 3, a position is out of range, i == j, the positions
    // are adjacent (also lo == 0, hi == n-1), or a sum overflows.
    // Four distance evaluations, no allocation.
    [[nodiscard]] std::optional<int64_t> two_opt_delta(uint64_t i, uint64_t j,
                                                       const Metric& metric) const;

    // Applies that move (worsening moves too); cost and hash are updated
    // incrementally and only the reversed range is touched.
    // [0,1,2,3,4,5], (1, 4) -> [0,1,4,3,2,5].
    // false when improper; InvalidTour "2-opt delta overflow" or "2-opt cost
    // update overflow".
    Result<bool, TspError> apply_two_opt(uint64_t i, uint64_t j, const Metric& metric);

    // Moves the segment o[start..start+len), keeping its orientation, so that
    // it begins at insertion point `target` counted in the order before the
    // move. [0..7], (start 2, len 2, target 6) -> [0,1,4,5,2,3,6,7].
    // false when len == 0, start >= n, len >= n-1, start+len > n, target > n,
    // start <= target <= start+len, (start == 0 and target == n),
    // (target == 0 and start+len == n), when the change of cost overflows, or
    // when the order does not change.
    Result<bool, TspError> relocate_segment(uint64_t start, uint64_t len, uint64_t target,
                                            const Metric& metric);

    // Double bridge: swaps the adjacent segments o[p0+1..=p1] and
    // o[p1+1..=p2]: o[..=p0] + o[p1+1..=p2] + o[p0+1..=p1] + o[p2+1..=p3] +
    // o[p3+1..]. [0..7], [0,2,4,6] -> [0,3,4,1,2,5,6,7]. Needs n >= 8 and
    // p0+1 < p1, p1+1 < p2, p2+1 < p3 < n-1.
    Result<bool, TspError> exchange_segments(const std::array<uint64_t, 4>& p,
                                             const Metric& metric);

    // o[..=b] + X + Y + o[d+1..] with X = o[c+1..=d] (reversed when bit 0 of
    // variant is set) and Y = o[b+1..=c] (reversed when bit 1 is set); only
    // the two low bits count. [0..5], [0,2,4]: variant 0 -> [0,3,4,1,2,5],
    // 1 -> [0,4,3,1,2,5], 2 -> [0,3,4,2,1,5], 3 -> [0,4,3,2,1,5]. Needs
    // n >= 6 and b+1 < c, c+1 < d < n-1.
    Result<bool, TspError> reinsert_blocks(const std::array<uint64_t, 3>& bcd, uint64_t variant,
                                           const Metric& metric);

    // --- Measures --------------------------------------------------------

    // At most `limit` edges, longest first (cost descending, then low, then
    // high ascending); the same list a full stable sort would give, found by
    // partial selection in O(n log limit). One edge (a, a) for n == 1. The
    // list is kept for the tour and its copies until the order changes, so
    // asking again, or for fewer edges, costs a copy of the list.
    [[nodiscard]] std::vector<TourEdge> longest_edges(const Metric& metric, uint64_t limit) const;
    // The same over the instance's metric (include "instance/instance.h").
    [[nodiscard]] std::vector<TourEdge> longest_edges(const Instance& instance,
                                                      uint64_t limit) const;

    // Number of edges of a missing from b (0 for an empty a). O(n) without
    // allocation for two tours of the same n >= 3.
    [[nodiscard]] static uint64_t edge_distance(const Tour& a, const Tour& b);

 private:
    friend struct TourTestAccess;

    std::vector<uint64_t>& own_order();
    std::vector<uint64_t>& own_positions();

    // The rebuilding moves change three edges and permute one range
    // [first, end) of the order: cost and hash follow from the edges (the
    // result equals set_order on the new order, the overflow error
    // included), and only the range's positions are rewritten.
    struct CostedEdge {
        uint64_t a = 0;
        uint64_t b = 0;
        int64_t cost = 0;  // Metric::distance(a, b)
    };
    static CostedEdge costed(uint64_t a, uint64_t b, const Metric& metric) {
        return {a, b, metric.distance(a, b)};
    }
    template <class Rearrange>
    Result<void, TspError> rearrange(const std::array<CostedEdge, 3>& removed,
                                     const std::array<CostedEdge, 3>& added,
                                     Rearrange&& rearrange_order, uint64_t first, uint64_t end);

    // The longest edges last listed for this order: a beam search asks for
    // those of the same tours again and again. Shared by the copies of the
    // tour; a tour whose order changes takes a memo of its own.
    struct LongestEdgesMemo {
        std::mutex mutex;
        const Metric* metric = nullptr;
        std::vector<TourEdge> edges;
    };
    void forget_longest_edges();
    // The k (1 <= k <= n) longest edges, computed.
    std::vector<TourEdge> list_longest_edges(const Metric& metric, uint64_t k) const;

    SharedNodeArray order_;
    SharedNodeArray positions_;
    int64_t cost_ = 0;
    uint64_t hash_ = 0;
    std::shared_ptr<LongestEdgesMemo> longest_;
};

// Folds a tour into the common edges: an empty tour changes nothing; the
// first tour copies its edge keys; later tours keep only the shared keys.
// `tours` counts the tours merged.
void update_common_edges(CommonEdges& common, const Tour& tour);
inline void update_common_edges(const Tour& tour, CommonEdges& common) {
    update_common_edges(common, tour);
}

}  // namespace quelmar
