/*
 * Implements the tour value and its helpers: checking and costing node orders, hashing edge sets,
 * copy-on-write node arrays, local-search moves and edge measures. set_order and every move first
 * compute everything that can fail and only then write, so a failed call leaves the tour
 * untouched. Writes go through own_order, which also drops the longest-edge memo, and
 * own_positions; each copies a shared array before it is changed. Moves update cost and edge hash
 * from the edges they remove and add, and rewrite positions only over the range they permute.
 * update_common_edges folds tours into a sorted set of edge keys.
 */
#include "tour/tour.h"

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_set>

#include "util/checked.h"

namespace quelmar {

namespace {

// Mixed with the node count to seed tour_edge_hash, so orders of different lengths start from
// different values.
constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ULL;
// Marks a node not yet seen; a real position is always below n, so it can never equal this.
constexpr uint64_t kUnset = ~uint64_t{0};

Unexpected<TspError> tour_error(std::string reason) {
    return make_unexpected(TspError::invalid_tour(std::move(reason)));
}

// Validates the permutation and returns its inverse in the same pass (the
// inverse doubles as the "seen" scratch array).
Result<std::vector<uint64_t>, TspError> inverse_of_permutation(std::span<const uint64_t> order,
                                                               uint64_t n) {
    // The length is checked first, so every position k below indexes order and the result has
    // exactly n slots.
    if (order.size() != n) {
        return tour_error("tour contains " + std::to_string(order.size()) +
                          " nodes but instance dimension is " + std::to_string(n));
    }
    std::vector<uint64_t> positions(n, kUnset);
    for (uint64_t k = 0; k < n; ++k) {
        const uint64_t v = order[k];
        // A value of n or more would index past the end of positions.
        if (v >= n) {
            return tour_error("node " + std::to_string(v) + " is outside 0.." + std::to_string(n));
        }
        if (positions[v] != kUnset) {
            return tour_error("node " + std::to_string(v) + " appears more than once");
        }
        // Example: order [2,0,1] with n 3 fills positions [1,2,0]; a second 2 would find slot 2
        // already set and fail.
        positions[v] = k;
    }
    return positions;
}

}  // namespace

// The static block starts with one reference that is never released. Its count is therefore at
// least 2 whenever a holder exists, so own() always copies away from it and never writes into it.
SharedNodeArray::Block* SharedNodeArray::empty_block() noexcept {
    // Holds one reference of its own, so it is never freed.
    static Block empty{{1}, {}};
    return &empty;
}

SharedNodeArray::SharedNodeArray() : block_(empty_block()) {
    // The default array joins the shared empty block instead of allocating.
    block_->refs.fetch_add(1, std::memory_order_relaxed);
}

SharedNodeArray::SharedNodeArray(std::vector<uint64_t> data)
    : block_(new Block{{1}, std::move(data)}) {}

SharedNodeArray::SharedNodeArray(const SharedNodeArray& other) noexcept : block_(other.block_) {
    block_->refs.fetch_add(1, std::memory_order_relaxed);
}

// A moved-from array still shares the block: block_ is never null.
// NOLINTNEXTLINE(performance-move-constructor-init)
SharedNodeArray::SharedNodeArray(SharedNodeArray&& other) noexcept : SharedNodeArray(other) {}

// Taking the new reference before releasing the old one makes self-assignment safe.
// NOLINTNEXTLINE(bugprone-unhandled-self-assignment)
SharedNodeArray& SharedNodeArray::operator=(const SharedNodeArray& other) noexcept {
    // The move constructor above copies rather than steals, so block_ is never null and this
    // dereference needs no check.
    other.block_->refs.fetch_add(1, std::memory_order_relaxed);
    release();
    block_ = other.block_;
    return *this;
}

SharedNodeArray& SharedNodeArray::operator=(SharedNodeArray&& other) noexcept {
    // The old block goes to other and is released when other is assigned again or destroyed.
    if (this != &other) std::swap(block_, other.block_);
    return *this;
}

SharedNodeArray::~SharedNodeArray() { release(); }

void SharedNodeArray::release() noexcept {
    // acq_rel makes the thread that drops the last reference see every other holder's accesses
    // before it deletes.
    if (block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete block_;
}

std::vector<uint64_t>& SharedNodeArray::own() {
    // With more than one holder, the data is copied into a fresh block with one reference, and
    // only this holder's reference to the old block is dropped.
    if (block_->refs.load(std::memory_order_acquire) != 1) {
        auto* copy = new Block{{1}, block_->data};
        release();
        block_ = copy;
    }
    return block_->data;
}

uint64_t tour_edge_hash(std::span<const uint64_t> order) {
    const uint64_t n = order.size();
    // XOR combines terms regardless of order, so rotations and the reversal of an order give the
    // same hash. With n 1 the loop does nothing and the closing term is (order[0], order[0]).
    uint64_t h = splitmix64(n ^ kGolden);
    for (uint64_t k = 1; k < n; ++k) h ^= edge_hash_term(order[k - 1], order[k]);
    if (n >= 1) h ^= edge_hash_term(order[n - 1], order[0]);
    return h;
}

Result<void, TspError> validate_permutation(std::span<const uint64_t> order, uint64_t n) {
    // The inverse is built only to reuse its checks and is then discarded.
    TRY(inverse_of_permutation(order, n));
    return {};
}

Result<int64_t, TspError> tour_cost(const Metric& metric, std::span<const uint64_t> order) {
    const uint64_t n = metric.dimension();
    if (order.size() != n) {
        return tour_error("tour length " + std::to_string(order.size()) +
                          " does not match dimension " + std::to_string(n));
    }
    // Edges (o[0], o[1]), ..., (o[n-2], o[n-1]), then the closing edge.
    int64_t sum = 0;
    for (uint64_t k = 0; k < n; ++k) {
        // For k = n-1 the edge is the closing one (order[n-1], order[0]); every other k takes
        // (order[k], order[k+1]).
        const uint64_t a = k + 1 == n ? order[n - 1] : order[k];
        const uint64_t b = k + 1 == n ? order[0] : order[k + 1];
        // tour_cost does not require a validated order, so node ids are checked here before they
        // reach the metric.
        if (a >= n || b >= n) return tour_error("node id outside 0.." + std::to_string(n));
        // checked_add makes the overflow of any partial sum an error instead of wrapping.
        const auto next = checked_add(sum, metric.distance(a, b));
        if (!next) return tour_error("tour cost overflows the signed 64-bit range");
        sum = *next;
    }
    return sum;
}

bool CommonEdges::contains(uint64_t key) const {
    return std::binary_search(edges.begin(), edges.end(), key);
}

Tour::Tour() : hash_(tour_edge_hash({})) {}

Result<Tour, TspError> Tour::from_order(std::vector<uint64_t> order, const Metric& metric) {
    Tour tour;
    TRY(tour.set_order(std::move(order), metric));
    return tour;
}

Result<void, TspError> Tour::set_order(std::vector<uint64_t> order, const Metric& metric) {
    // Positions, cost and hash are all computed before any member is written. An invalid order
    // returns here with the old tour intact.
    TRY_ASSIGN(auto positions, inverse_of_permutation(order, metric.dimension()));
    TRY_ASSIGN(const int64_t cost, tour_cost(metric, order));
    const uint64_t hash = tour_edge_hash(order);
    // Nothing below can fail.
    cost_ = cost;
    positions_ = SharedNodeArray(std::move(positions));
    hash_ = hash;
    order_ = SharedNodeArray(std::move(order));
    // The new order has different edges, so a memo kept for the old order must not be seen by this
    // tour.
    forget_longest_edges();
    return {};
}

// When copies still hold the memo, this tour gets a fresh one, so those copies keep the list that
// still matches their order.
void Tour::forget_longest_edges() {
    // Sole holder: nobody else can be reading the memo (reading this tour
    // while it changes would be a race anyway), so it is emptied in place.
    if (longest_ != nullptr && longest_.use_count() == 1) {
        longest_->metric = nullptr;
        longest_->edges.clear();
    } else {
        longest_ = std::make_shared<LongestEdgesMemo>();
    }
}

Result<void, TspError> Tour::check_caches(const Metric& metric) const {
    // Each cache is recomputed from order_ alone and compared, in the same order the header lists
    // the errors.
    TRY_ASSIGN(const auto rebuilt, inverse_of_permutation(*order_, metric.dimension()));
    if (rebuilt != *positions_) return tour_error("position map is inconsistent with tour order");
    TRY_ASSIGN(const int64_t exact, tour_cost(metric, *order_));
    if (exact != cost_) {
        return tour_error("cached cost " + std::to_string(cost_) + " differs from exact cost " +
                          std::to_string(exact));
    }
    if (tour_edge_hash(*order_) != hash_) return tour_error("cached edge hash is inconsistent");
    return {};
}

std::vector<uint64_t>& Tour::own_order() {
    // Every caller that takes the order for writing changes edges, so the memo is dropped before
    // any write.
    forget_longest_edges();
    return order_.own();
}
std::vector<uint64_t>& Tour::own_positions() { return positions_.own(); }

std::optional<int64_t> Tour::two_opt_delta(uint64_t i, uint64_t j, const Metric& metric) const {
    const uint64_t n = size();
    // With n 3 or less, any two tour edges share a node, so no proper 2-opt exists.
    if (n <= 3 || i >= n || j >= n) return std::nullopt;
    const uint64_t lo = std::min(i, j);
    const uint64_t hi = std::max(i, j);
    // Adjacent positions share a node, and lo 0 with hi n-1 are adjacent through the closing edge.
    if (i == j || hi == lo + 1 || (lo == 0 && hi == n - 1)) return std::nullopt;
    const auto& o = *order_;
    const uint64_t a = o[lo];
    const uint64_t b = o[lo + 1];
    const uint64_t c = o[hi];
    // When hi is n-1, d wraps to o[0] and the removed edge is the closing one.
    const uint64_t d = o[hi + 1 == n ? 0 : hi + 1];
    const auto removed = checked_add(metric.distance(a, b), metric.distance(c, d));
    const auto added = checked_add(metric.distance(a, c), metric.distance(b, d));
    if (!removed || !added) return std::nullopt;
    // Example: with distances a-b 5, c-d 4, a-c 3, b-d 2, the delta is (3+2)-(5+4) = -4, an
    // improvement.
    return checked_sub(*added, *removed);
}

Result<bool, TspError> Tour::apply_two_opt(uint64_t i, uint64_t j, const Metric& metric) {
    const uint64_t n = size();
    // The checks are repeated here so that an improper move returns false. A nullopt from
    // two_opt_delta is then left meaning overflow only.
    if (n <= 3 || i >= n || j >= n) return false;
    const uint64_t lo = std::min(i, j);
    const uint64_t hi = std::max(i, j);
    if (i == j || hi == lo + 1 || (lo == 0 && hi == n - 1)) return false;
    const auto delta = two_opt_delta(i, j, metric);
    if (!delta) return tour_error("2-opt delta overflow");
    const auto cost = checked_add(cost_, *delta);
    if (!cost) return tour_error("2-opt cost update overflow");

    // The four ends are read before own_order, which may swap the array out from under this
    // reference.
    const auto& before = *order_;
    const uint64_t a = before[lo];
    const uint64_t b = before[lo + 1];
    const uint64_t c = before[hi];
    const uint64_t d = before[hi + 1 == n ? 0 : hi + 1];
    auto& o = own_order();
    auto& pos = own_positions();
    std::reverse(o.begin() + static_cast<std::ptrdiff_t>(lo + 1),
                 o.begin() + static_cast<std::ptrdiff_t>(hi + 1));
    // Only the reversed range moved, so only its positions are rewritten.
    for (uint64_t k = lo + 1; k <= hi; ++k) pos[o[k]] = k;
    cost_ = *cost;
    // XOR is its own inverse: the terms of the two removed edges cancel out of the hash, and the
    // terms of the two added edges enter it.
    hash_ ^=
        edge_hash_term(a, b) ^ edge_hash_term(c, d) ^ edge_hash_term(a, c) ^ edge_hash_term(b, d);
    return true;
}

template <class Rearrange>
Result<void, TspError> Tour::rearrange(const std::array<CostedEdge, 3>& removed,
                                       const std::array<CostedEdge, 3>& added,
                                       Rearrange&& rearrange_order, uint64_t first, uint64_t end) {
    // Distances are never negative, so the full sum that set_order would
    // take overflows exactly when the new total does.
    i128 total = cost_;
    uint64_t hash = hash_;
    for (const CostedEdge& e : removed) {
        total -= e.cost;
        hash ^= edge_hash_term(e.a, e.b);
    }
    for (const CostedEdge& e : added) {
        total += e.cost;
        hash ^= edge_hash_term(e.a, e.b);
    }
    if (total > std::numeric_limits<int64_t>::max()) {
        return tour_error("tour cost overflows the signed 64-bit range");
    }
    // Nothing below can fail.
    auto& o = own_order();
    rearrange_order(o);
    auto& pos = own_positions();
    // Nodes outside [first, end) keep their positions, so only that range is rewritten.
    for (uint64_t k = first; k < end; ++k) pos[o[k]] = k;
    cost_ = static_cast<int64_t>(total);
    hash_ = hash;
    return {};
}

Result<bool, TspError> Tour::relocate_segment(uint64_t start, uint64_t len, uint64_t target,
                                              const Metric& metric) {
    const uint64_t n = size();
    // A segment of n-1 or more nodes cannot be moved anywhere new, and target n means the end of
    // the order.
    if (len == 0 || start >= n || len >= n - 1 || start + len > n || target > n) return false;
    // Targets inside or just after the segment leave the order unchanged.
    if (start <= target && target <= start + len) return false;
    // Moving a leading segment to the end, or a trailing one to the front, is only a rotation of
    // the same cycle.
    if ((start == 0 && target == n) || (target == 0 && start + len == n)) return false;
    const auto& o = *order_;
    // Cyclically the move replaces (p, f), (l, x), (tp, tn) by (p, x),
    // (tp, f), (l, tn); in the order it rotates one range.
    const uint64_t p = o[(start + n - 1) % n], f = o[start], l = o[start + len - 1];
    // target % n maps target n to o[0], so tp and tn are then the ends of the closing edge.
    const uint64_t x = o[(start + len) % n], tn = o[target % n], tp = o[(target + n - 1) % n];
    const std::array<CostedEdge, 3> removed = {CostedEdge{p, f, metric.distance(p, f)},
                                               CostedEdge{l, x, metric.distance(l, x)},
                                               CostedEdge{tp, tn, metric.distance(tp, tn)}};
    const std::array<CostedEdge, 3> added = {CostedEdge{p, x, metric.distance(p, x)},
                                             CostedEdge{tp, f, metric.distance(tp, f)},
                                             CostedEdge{l, tn, metric.distance(l, tn)}};
    // A change of cost that overflows refuses the move.
    const auto r1 = checked_add(removed[0].cost, removed[1].cost);
    const auto r = r1 ? checked_add(*r1, removed[2].cost) : std::nullopt;
    const auto a1 = checked_add(added[0].cost, added[1].cost);
    const auto a = a1 ? checked_add(*a1, added[2].cost) : std::nullopt;
    // An overflowing change is refused with false, whereas an overflow of the new total is
    // reported by rearrange as an error.
    if (!r || !a || !checked_sub(*a, *r)) return false;
    const uint64_t first = std::min(start, target);
    const uint64_t end = target > start ? target : start + len;
    // Example: start 2, len 2, target 6 gives first 2, middle 4, end 6; rotating [2,6) at 4 yields
    // [0,1,4,5,2,3,6,7]. For target below start, first is target, middle is start and end is
    // start+len.
    const uint64_t middle = target > start ? start + len : start;
    TRY(rearrange(
        removed, added,
        [&](std::vector<uint64_t>& order) {
            const auto at = [&](uint64_t k) {
                return order.begin() + static_cast<std::ptrdiff_t>(k);
            };
            std::rotate(at(first), at(middle), at(end));
        },
        first, end));
    return true;
}

Result<bool, TspError> Tour::exchange_segments(const std::array<uint64_t, 4>& p,
                                               const Metric& metric) {
    const uint64_t n = size();
    // Each gap of at least two keeps the three removed edges disjoint, and p3 below n-1 keeps the
    // last segment away from the closing edge.
    if (n < 8 || !(p[0] + 1 < p[1]) || !(p[1] + 1 < p[2]) || !(p[2] + 1 < p[3]) ||
        !(p[3] < n - 1)) {
        return false;
    }
    const auto& o = *order_;
    // The segments after p0 and p1 swap places: (o[p0], o[p0+1]),
    // (o[p1], o[p1+1]), (o[p2], o[p2+1]) become (o[p0], o[p1+1]),
    // (o[p2], o[p0+1]), (o[p1], o[p2+1]).
    const uint64_t a = o[p[0]], b = o[p[0] + 1], c = o[p[1]], d = o[p[1] + 1];
    const uint64_t e = o[p[2]], f = o[p[2] + 1];
    TRY(rearrange(
        {costed(a, b, metric), costed(c, d, metric), costed(e, f, metric)},
        {costed(a, d, metric), costed(e, b, metric), costed(c, f, metric)},
        [&](std::vector<uint64_t>& order) {
            const auto at = [&](uint64_t k) {
                return order.begin() + static_cast<std::ptrdiff_t>(k);
            };
            // Example: p [0,2,4,6] on [0..7] rotates [1,5) at 3, giving [0,3,4,1,2,5,6,7], whose
            // new joins are 0-3, 4-1 and 2-5.
            std::rotate(at(p[0] + 1), at(p[1] + 1), at(p[2] + 1));
        },
        p[0] + 1, p[2] + 1));
    return true;
}

Result<bool, TspError> Tour::reinsert_blocks(const std::array<uint64_t, 3>& bcd, uint64_t variant,
                                             const Metric& metric) {
    const uint64_t n = size();
    const uint64_t b = bcd[0];
    const uint64_t c = bcd[1];
    const uint64_t d = bcd[2];
    if (n < 6 || !(b + 1 < c) || !(c + 1 < d) || !(d < n - 1)) return false;
    const auto& o = *order_;
    // X = o[c+1..=d] and Y = o[b+1..=c] swap places; only the three joins
    // change.
    const uint64_t x_first = variant & 1 ? o[d] : o[c + 1];
    const uint64_t x_last = variant & 1 ? o[c + 1] : o[d];
    const uint64_t y_first = variant & 2 ? o[c] : o[b + 1];
    const uint64_t y_last = variant & 2 ? o[b + 1] : o[c];
    TRY(rearrange(
        {costed(o[b], o[b + 1], metric), costed(o[c], o[c + 1], metric),
         costed(o[d], o[d + 1], metric)},
        {costed(o[b], x_first, metric), costed(x_last, y_first, metric),
         costed(y_last, o[d + 1], metric)},
        [&](std::vector<uint64_t>& order) {
            const auto at = [&](uint64_t k) {
                return order.begin() + static_cast<std::ptrdiff_t>(k);
            };
            std::rotate(at(b + 1), at(c + 1), at(d + 1));
            // After the rotation, X fills b+1 up to this index (d-c nodes) and Y fills the rest up
            // to d. Example: b 0, c 2, d 4 gives y_begin 3.
            const uint64_t y_begin = b + 1 + (d - c);
            if (variant & 1) std::reverse(at(b + 1), at(y_begin));
            if (variant & 2) std::reverse(at(y_begin), at(d + 1));
        },
        b + 1, d + 1));
    return true;
}

std::vector<TourEdge> Tour::longest_edges(const Metric& metric, uint64_t limit) const {
    // k is 0 only for an empty tour or a zero limit; a default tour has no memo, which the null
    // checks below allow for.
    const uint64_t k = std::min(size(), limit);
    if (k == 0) return {};
    if (longest_ != nullptr) {
        const std::lock_guard lock(longest_->mutex);
        const std::vector<TourEdge>& kept = longest_->edges;
        // The k longest are the first k of any longer list.
        if (longest_->metric == &metric && kept.size() >= k)
            return {kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(k)};
    }
    // Computed without holding the lock, so two threads may both compute. The second store below
    // keeps the longer list.
    std::vector<TourEdge> out = list_longest_edges(metric, k);
    if (longest_ != nullptr) {
        const std::lock_guard lock(longest_->mutex);
        if (longest_->metric != &metric || longest_->edges.size() < out.size()) {
            longest_->metric = &metric;
            longest_->edges = out;
        }
    }
    return out;
}

std::vector<TourEdge> Tour::list_longest_edges(const Metric& metric, uint64_t k) const {
    const auto& o = *order_;
    const uint64_t n = o.size();
    std::vector<TourEdge> out;
    // "Longer first": cost descending, then low, then high ascending.
    const auto longer = [](const TourEdge& x, const TourEdge& y) {
        if (x.cost != y.cost) return x.cost > y.cost;
        if (x.low != y.low) return x.low < y.low;
        return x.high < y.high;
    };
    const auto edge_at = [&](uint64_t p) {
        const uint64_t a = o[p];
        const uint64_t b = o[p + 1 == n ? 0 : p + 1];
        const uint64_t lo = std::min(a, b);
        const uint64_t hi = std::max(a, b);
        return TourEdge{metric.distance(lo, hi), lo, hi};
    };
    out.reserve(k);
    // When every edge is wanted, a full sort is cheaper than the heap.
    if (k == n) {
        for (uint64_t p = 0; p < n; ++p) out.push_back(edge_at(p));
        // Edges equal under the order are identical values, so a plain sort
        // gives the stable sort's list.
        std::sort(out.begin(), out.end(), longer);
        return out;
    }
    // Bounded heap of the k longest so far; its front is the shortest kept.
    // For point metrics an edge whose squared length proves it shorter than
    // that front is skipped without its exact cost.
    const bool points = metric.has_points();
    double skip_below = 0;
    for (uint64_t p = 0; p < n; ++p) {
        if (points && out.size() == k) {
            const uint64_t a = o[p];
            const uint64_t b = o[p + 1 == n ? 0 : p + 1];
            // This skip relies on squared_length_below giving a bound under which the exact cost
            // is strictly below the front's. An edge of equal cost could still replace the front
            // through the low and high tie-break.
            if (metric.squared_length(a, b) < skip_below) continue;
        }
        const TourEdge e = edge_at(p);
        if (out.size() < k) {
            out.push_back(e);
            std::push_heap(out.begin(), out.end(), longer);
        } else if (longer(e, out.front())) {
            std::pop_heap(out.begin(), out.end(), longer);
            out.back() = e;
            std::push_heap(out.begin(), out.end(), longer);
        } else {
            continue;
        }
        if (out.size() == k) skip_below = metric.squared_length_below(out.front().cost);
    }
    // sort_heap under longer leaves the list longest first.
    std::sort_heap(out.begin(), out.end(), longer);
    return out;
}

uint64_t Tour::edge_distance(const Tour& a, const Tour& b) {
    const auto& oa = a.order();
    const uint64_t n = oa.size();
    if (n == 0) return 0;
    uint64_t shared = 0;
    // With n of 3 or more and matching sizes, each edge is distinct, and positions are a true
    // inverse, so adjacency in b decides membership.
    if (n >= 3 && b.size() == n) {
        // Same node set (both are permutations of 0..n-1) and distinct edges:
        // an edge of a is in b iff its ends are neighbours in b.
        const auto& pb = b.positions();
        for (uint64_t k = 0; k < n; ++k) {
            const uint64_t u = pb[oa[k]];
            const uint64_t v = pb[oa[k + 1 == n ? 0 : k + 1]];
            const uint64_t gap = u > v ? u - v : v - u;
            // Example: with n 5, positions 0 and 4 differ by n-1 and are joined by b's closing
            // edge.
            if (gap == 1 || gap == n - 1) ++shared;
        }
        return n - shared;
    }
    // For n below 3, or tours of different sizes, edges may repeat, so keys are compared through a
    // hash set instead.
    std::unordered_set<uint64_t> keys;
    keys.reserve(n);
    for (uint64_t k = 0; k < n; ++k) keys.insert(edge_key(oa[k], oa[k + 1 == n ? 0 : k + 1]));
    const auto& ob = b.order();
    const uint64_t m = ob.size();
    for (uint64_t k = 0; k < m; ++k) {
        if (keys.count(edge_key(ob[k], ob[k + 1 == m ? 0 : k + 1])) != 0) ++shared;
    }
    // Repeated edges of b can count more than n matches; the result is clamped at 0.
    return n > shared ? n - shared : 0;
}

void update_common_edges(CommonEdges& common, const Tour& tour) {
    const auto& o = tour.order();
    const uint64_t n = o.size();
    if (n == 0) return;
    std::vector<uint64_t> keys;
    keys.reserve(n);
    for (uint64_t k = 0; k < n; ++k) keys.push_back(edge_key(o[k], o[k + 1 == n ? 0 : k + 1]));
    std::sort(keys.begin(), keys.end());
    // Duplicates arise for n of 2 or less, where one edge appears twice. set_intersection also
    // needs both inputs sorted, which contains() relies on too.
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    // A zero count means no tour has been merged yet, so the first tour's keys are taken whole
    // rather than intersected with an empty set.
    if (common.tours == 0) {
        common.edges = std::move(keys);
        common.tours = 1;
        return;
    }
    std::vector<uint64_t> kept;
    kept.reserve(std::min(keys.size(), common.edges.size()));
    std::set_intersection(common.edges.begin(), common.edges.end(), keys.begin(), keys.end(),
                          std::back_inserter(kept));
    common.edges = std::move(kept);
    common.tours += 1;
}

}  // namespace quelmar
