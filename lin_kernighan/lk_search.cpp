// Lin-Kernighan search with sequential k-opt basic moves (k = 2..5).
//
// Idea (Lin & Kernighan 1973; Helsgaun 2000 and 2009): from an active node t1
// remove a tour edge (t1, t2), then repeatedly add an edge (t2i, t2i+1) from
// the candidate list of t2i and remove a tour edge (t2i+1, t2i+2), keeping the
// partial gain G_i = sum(removed) - sum(added) positive. After each removal the
// closing edge (t2i+2, t1) is tried: when the k-opt move closes into a single
// tour with a positive gain it is applied at once. When no level up to k
// closes with a gain, the best feasible k-opt move (largest G_k) is applied
// anyway and the search goes on from its end (the chained LK step), at most
// MAX_SWAPS times; a chain that never gains is undone.
//
// Feasibility of a sequential move: sort the k removed edges by tour position;
// the tour falls into k segments; follow segment -> added edge -> segment from
// t1 and count the segments met before returning (one tour iff all k). A
// feasible move is executed as a short sequence of 2-opt reversals found by a
// breadth-first search over signed permutations of the k - 1 free segments
// (at most 4! * 2^4 states, tabulated once per k).
//
// Non-sequential closing (GAIN23 / PATCHING): a gainful closing that splits
// the tour into two cycles is not thrown away; one more exchange between the
// cycles -- remove a tour edge at a move endpoint and one in the other cycle,
// reconnect across -- makes a single tour, a non-sequential (k + 2)-opt move
// that a purely sequential search cannot reach (Helsgaun 2009 patches cycles
// the same way). Such moves are executed by sorting their segment order with
// block reversals.
//
// Restricted search (RESTRICTED_SEARCH) never starts a move by removing a
// spanning-tree edge. Whenever the active nodes run out, a first-improvement
// 2-opt pass over the candidates of the nodes searched since the last pass,
// without that restriction, catches the 2-opt moves that remove two
// spanning-tree edges: on the benchmark such moves held runs above the
// optimum for hundreds of trials.
// With MoveConfig::node_insertion the pass also moves single nodes next to a
// candidate, which no sequential move can (insert_node).
//
// Costs: the search may run on pi-transformed costs d * PRECISION + pi(a) +
// pi(b) (the ascent's view); a closed move changes the tour by PRECISION
// times its real change, so the same tours are optimal, but zero-cost and
// equal-cost edges stop stalling the gain criterion. The tour's own cost is
// kept exactly in original units by every 2-opt step.
//
// Cost: a search level scans the candidate list (K entries) and both tour
// neighbours of each candidate, so a basic move from one t1 costs O((2K)^(k-1))
// evaluations at worst, much less with the gain criterion; a reversal costs
// O(min(len, n - len)) in the array tour.
#include "lin_kernighan/lk_search.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "util/rng.h"

namespace lk {

uint64_t edge_hash(int a, int b) {
    uint64_t lo = static_cast<uint32_t>(a < b ? a : b);
    uint64_t hi = static_cast<uint32_t>(a < b ? b : a);
    return quelmar::splitmix64(hi ^ (lo << 32));
}

namespace {

constexpr int kMaxK = 5;

// Reversal sequences that turn the identity arrangement of k segments
// (segment 0 fixed in front, forward) into any signed arrangement of the other
// k - 1 segments. A reversal (i, j) reverses the block of positions i..j.
struct ReversalPlan {
    int8_t count = -1;  // -1: unreachable (never for a proper arrangement)
    int8_t from[8] = {};
    int8_t to[8] = {};
};

struct PlanTable {
    int k = 0;
    std::vector<ReversalPlan> plans;  // indexed by code()

    int base() const { return 2 * (k - 1); }
    int code(const int* arrangement) const {  // arrangement[1..k-1], signed 1-based labels
        int c = 0;
        for (int p = k - 1; p >= 1; --p) {
            int v = arrangement[p];
            int digit = (v < 0 ? -v - 1 : v - 1) * 2 + (v < 0 ? 1 : 0);
            c = c * base() + digit;
        }
        return c;
    }
};

PlanTable build_plans(int k) {
    PlanTable table;
    table.k = k;
    int size = 1;
    for (int p = 1; p < k; ++p) size *= 2 * (k - 1);
    table.plans.assign(static_cast<size_t>(size), ReversalPlan{});
    std::vector<std::array<int, kMaxK>> states;
    std::array<int, kMaxK> start{};
    for (int p = 0; p < k; ++p) start[p] = p;
    // Label 0 is segment 0; the others are signed p (p >= 1).
    states.push_back(start);
    table.plans[table.code(start.data())].count = 0;
    for (size_t head = 0; head < states.size(); ++head) {
        std::array<int, kMaxK> s = states[head];
        const ReversalPlan& plan = table.plans[table.code(s.data())];
        for (int i = 1; i < k; ++i) {
            for (int j = i; j < k; ++j) {
                std::array<int, kMaxK> t = s;
                std::reverse(t.begin() + i, t.begin() + j + 1);
                for (int p = i; p <= j; ++p) t[p] = -t[p];
                ReversalPlan& next = table.plans[table.code(t.data())];
                if (next.count >= 0) continue;
                next = plan;
                next.from[next.count] = static_cast<int8_t>(i);
                next.to[next.count] = static_cast<int8_t>(j);
                ++next.count;
                states.push_back(t);
            }
        }
    }
    return table;
}

const PlanTable& plans_for(int k) {
    static const std::array<PlanTable, kMaxK + 1> tables = [] {
        std::array<PlanTable, kMaxK + 1> t;
        for (int k = 2; k <= kMaxK; ++k) t[k] = build_plans(k);
        return t;
    }();
    return tables[k];
}

int move_size(MoveKind kind, int move_type) {
    switch (kind) {
        case MoveKind::TwoOpt:
            return 2;
        case MoveKind::ThreeOpt:
            return 3;
        case MoveKind::KOpt:
            break;
    }
    return std::clamp(move_type, 2, kMaxK);
}

// End index i of a sequential move t_[0..last] is joined by an added edge
// to this end index: (t2i, t2i+1) for i >= 1, and the closing edge (t2k, t1).
int sequential_partner(int i, int last) {
    return (i & 1) ? (i == last ? 0 : i + 1) : (i == 0 ? last : i - 1);
}

// An arrangement (1-based signed segment labels in the new cyclic order, any
// rotation or direction) as 0-based signed labels read from segment 0 forward.
void normalise_arrangement(int m, const int* arrangement, int* target) {
    int at = 0;
    while (arrangement[at] != 1 && arrangement[at] != -1) ++at;
    const bool mirror = arrangement[at] < 0;
    for (int p = 0; p < m; ++p) {
        int v = arrangement[mirror ? (at - p + m) % m : (at + p) % m];
        v = mirror ? -v : v;
        target[p] = v > 0 ? v - 1 : v + 1;
    }
}

// The block reversals that sort `target` one position at a time: bring the
// wanted segment to position p, then turn it when it runs backwards (at most
// 2(m - 1) reversals). Returns their number.
int sorting_reversals(int m, const int* target, int8_t* from, int8_t* to) {
    int cur[LocalSearch::kMaxEdges];
    for (int p = 0; p < m; ++p) cur[p] = p;
    int count = 0;
    auto reverse_block = [&](int i, int j) {
        from[count] = static_cast<int8_t>(i);
        to[count] = static_cast<int8_t>(j);
        ++count;
        std::reverse(cur + i, cur + j + 1);
        for (int q = i; q <= j; ++q) cur[q] = -cur[q];
    };
    for (int p = 1; p < m; ++p) {
        int j = p;
        while (j < m - 1 && std::abs(cur[j]) != std::abs(target[p])) ++j;
        if (j != p) reverse_block(p, j);
        if (cur[p] != target[p]) reverse_block(p, p);
    }
    return count;
}

}  // namespace

template <class Tour>
BasicLocalSearch<Tour>::BasicLocalSearch(const Problem& problem, const CandidateSet& candidates,
                                         const CostTransform& transform)
    : problem_(problem), n_(problem.dimension()) {
    if (transform.pi.size() == static_cast<size_t>(n_) && transform.precision >= 1) {
        pi_ = transform.pi.data();
        precision_ = transform.precision;
    }
    if (problem.kind() != ProblemKind::Matrix) {
        size_t size = 1 << 12;
        while (size < 4 * static_cast<size_t>(n_) && size < (size_t{1} << 22)) size <<= 1;
        cache_.assign(size, CacheEntry{});
        cache_mask_ = size - 1;
    }
    dad_.assign(static_cast<size_t>(n_), -1);
    for (int a = 0; a < n_ && static_cast<size_t>(a) < candidates.dad.size(); ++a) {
        const int d = candidates.dad[a];
        if (d >= 0 && d < n_ && d != a) dad_[a] = d;
    }
    // Flattened lists with cached costs. A node without candidates (a
    // MAX_CANDIDATES of 0) falls back on its spanning-tree neighbours, so that
    // every node can still be moved.
    std::vector<std::vector<int>> tree;
    auto list_of = [&](int a) -> std::vector<int> {
        std::vector<int> out;
        if (static_cast<size_t>(a) < candidates.lists.size()) {
            for (const Candidate& cand : candidates.lists[a])
                if (cand.to != a && cand.to >= 0 && cand.to < n_) out.push_back(cand.to);
        }
        if (out.empty()) {
            if (tree.empty()) {
                tree.resize(static_cast<size_t>(n_));
                for (int v = 0; v < n_; ++v) {
                    if (dad_[v] < 0) continue;
                    tree[v].push_back(dad_[v]);
                    tree[dad_[v]].push_back(v);
                }
            }
            out = tree[a];
        }
        return out;
    };
    cand_begin_.assign(static_cast<size_t>(n_) + 1, 0);
    for (int a = 0; a < n_; ++a) {
        for (int b : list_of(a)) {
            cand_to_.push_back(b);
            cand_cost_.push_back(c(a, b));
        }
        cand_begin_[a + 1] = static_cast<int>(cand_to_.size());
    }
    queue_.assign(static_cast<size_t>(n_), 0);
    active_.assign(static_cast<size_t>(n_), 0);
    chain_.assign(static_cast<size_t>(n_), ChainMark{});
    in_popped_.assign(static_cast<size_t>(n_), 0);
}

template <class Tour>
void BasicLocalSearch<Tour>::load(std::span<const int> order) {
    tour_.load(order);
    first_node_ = order.empty() ? 0 : order[0];
    cost_ = 0;
    hash_ = 0;
    link_.assign(2 * static_cast<size_t>(n_), -1);
    link_cost_.assign(2 * static_cast<size_t>(n_), 0);
    for (int i = 0; i < n_; ++i) {
        int a = order[i], b = order[i + 1 == n_ ? 0 : i + 1];
        cost_ = quelmar::sat_add_i64(cost_, problem_.cost(a, b));
        hash_ ^= edge_hash(a, b);
        const int64_t cab = c(a, b);
        link_[2 * static_cast<size_t>(a)] = b;
        link_cost_[2 * static_cast<size_t>(a)] = cab;
        link_[2 * static_cast<size_t>(b) + 1] = a;
        link_cost_[2 * static_cast<size_t>(b) + 1] = cab;
    }
    journal_.clear();
    queue_head_ = queue_size_ = 0;
    std::fill(active_.begin(), active_.end(), 0);
    forget_popped();
}

template <class Tour>
void BasicLocalSearch<Tour>::forget_popped() {
    for (int v : popped_) in_popped_[v] = 0;
    popped_.clear();
}

// The unrestricted 2-opt pass (see the top of the file): (t1, t2) a tour edge
// at a node searched since the last pass, t3 a candidate of t2. On pr1002 one
// such move kept runs 40 above the optimum for hundreds of trials.
template <class Tour>
bool BasicLocalSearch<Tour>::two_opt_pass(bool insert_nodes) {
    bool improved = false;
    for (int t1 : popped_) {
        in_popped_[t1] = 0;
        bool moved = false;
        for (int dir = 0; dir < 2; ++dir) {
            const int t2 = dir == 0 ? tour_.next(t1) : tour_.prev(t1);
            const int64_t g1 = tour_edge(t1, t2);
            for (int e = cand_begin_[t2], end = cand_begin_[t2 + 1]; e < end; ++e) {
                const int64_t g2 = g1 - cand_cost_[e];
                if (g2 <= 0) continue;
                const int t3 = cand_to_[e];
                // The tour edge at t3 on the side that keeps one tour.
                const int t4 = dir == 0 ? tour_.prev(t3) : tour_.next(t3);
                if (t3 == t1 || t4 == t1 || t4 == t2) continue;
                if (g2 + tour_edge(t3, t4) - c(t4, t1) <= 0) continue;
                if (dir == 0)
                    move_2opt(t1, t2, t4, t3);
                else
                    move_2opt(t2, t1, t3, t4);
                for (int x : {t1, t2, t3, t4}) activate(x);
                ++counts_.pass_2opt;
                improved = moved = true;
                break;
            }
            if (moved) break;
        }
        if (!moved && insert_nodes && insert_node(t1)) improved = true;
    }
    popped_.clear();
    return improved;
}

// Moves v between a candidate w and a tour neighbour u of w, closing its old
// place with the edge (p, nx), which need not be a candidate. A sequential
// move cannot do this without meeting v twice: on pr1002 a tour one such move
// away from the optimum held the solver for whole solves. Gains count the
// whole move: pi(v) enters the removal and the insertion alike, so a partial
// gain could be negative on a move that pays.
template <class Tour>
bool BasicLocalSearch<Tour>::insert_node(int v) {
    const int p = tour_.prev(v), nx = tour_.next(v);
    // Wide sums: saturated search costs must not wrap.
    const quelmar::i128 removed =
        static_cast<quelmar::i128>(tour_edge(p, v)) + tour_edge(v, nx) - c(p, nx);
    for (int e = cand_begin_[v], end = cand_begin_[v + 1]; e < end; ++e) {
        const int w = cand_to_[e];
        for (int side = 0; side < 2; ++side) {
            const int u = side == 0 ? tour_.next(w) : tour_.prev(w);
            if (u == v || w == v) continue;
            if (removed - cand_cost_[e] - c(v, u) + tour_edge(w, u) <= 0) continue;
            // (x, y): the edge (w, u) in the direction p -> v -> nx.
            int x = w, y = u;
            if (tour_.next(w) != u) std::swap(x, y);
            if (y == p) {
                move_2opt(x, p, v, nx);  // v steps back over p
            } else {
                move_2opt(p, v, x, y);                // p x .. nx v y
                if (x != nx) move_2opt(p, x, nx, v);  // p nx .. x v y
            }
            for (int a : {p, v, nx, w, u}) activate(a);
            ++counts_.inserted;
            return true;
        }
    }
    return false;
}

template <class Tour>
void BasicLocalSearch<Tour>::activate(int node) {
    if (active_[node]) return;
    active_[node] = 1;
    size_t slot = queue_head_ + queue_size_;
    if (slot >= queue_.size()) slot -= queue_.size();
    queue_[slot] = node;
    ++queue_size_;
}

template <class Tour>
void BasicLocalSearch<Tour>::activate_all() {
    int v = first_node_;
    for (int i = 0; i < n_; ++i, v = tour_.next(v)) activate(v);
}

template <class Tour>
int BasicLocalSearch<Tour>::pop_active() {
    int node = queue_[queue_head_];
    if (++queue_head_ == queue_.size()) queue_head_ = 0;
    --queue_size_;
    active_[node] = 0;
    return node;
}

template <class Tour>
void BasicLocalSearch<Tour>::move_2opt(int a, int b, int c, int d) {
    tour_.move_2opt(a, b, c, d);
    const int64_t cac = this->c(a, c), cbd = this->c(b, d);
    relink(a, b, c, cac);
    relink(c, d, a, cac);
    relink(b, a, d, cbd);
    relink(d, c, b, cbd);
    cost_ += problem_.cost(a, c) + problem_.cost(b, d) - problem_.cost(a, b) - problem_.cost(c, d);
    hash_ ^= edge_hash(a, b) ^ edge_hash(c, d) ^ edge_hash(a, c) ^ edge_hash(b, d);
    if (journaling_) journal_.push_back({a, b, c, d});
}

template <class Tour>
void BasicLocalSearch<Tour>::relink(int a, int from, int to, int64_t cost) {
    const size_t slot =
        2 * static_cast<size_t>(a) + (link_[2 * static_cast<size_t>(a)] == from ? 0 : 1);
    link_[slot] = to;
    link_cost_[slot] = cost;
}

template <class Tour>
void BasicLocalSearch<Tour>::undo_to(size_t mark) {
    bool was = journaling_;
    journaling_ = false;
    while (journal_.size() > mark) {
        auto [a, b, c, d] = journal_.back();
        journal_.pop_back();
        move_2opt(a, c, b, d);
    }
    journaling_ = was;
}

template <class Tour>
bool BasicLocalSearch<Tour>::chain_added(int a, int b) const {
    const ChainMark& m = chain_[a];
    return m.stamp == chain_stamp_ && (m.added[0] == b || m.added[1] == b);
}

template <class Tour>
bool BasicLocalSearch<Tour>::chain_removed(int a, int b) const {
    const ChainMark& m = chain_[a];
    return m.stamp == chain_stamp_ && (m.removed[0] == b || m.removed[1] == b);
}

template <class Tour>
void BasicLocalSearch<Tour>::mark_chain(int a, int b, bool added) {
    for (int x : {a, b}) {
        int y = x == a ? b : a;
        ChainMark& m = chain_[x];
        if (m.stamp != chain_stamp_) m = ChainMark{chain_stamp_, {-1, -1}, {-1, -1}};
        int* slots = added ? m.added : m.removed;
        if (slots[0] == -1)
            slots[0] = y;
        else if (slots[1] == -1)
            slots[1] = y;
    }
}

// Segments of a move that removes `m` tour edges, given by their end nodes
// ends[2e], ends[2e + 1]; each end index is joined by an added edge to
// partner(index). Sorting the removed edges by tour position cuts the tour
// into m segments; following segment -> added edge -> segment from segment 0
// gives the cycle through it. Returns whether that cycle is the whole tour;
// `arrangement`, when given, receives the segments' new order.
template <class Tour>
template <class Partner>
bool BasicLocalSearch<Tour>::analyse_segments(int m, const int* ends, Partner partner,
                                              Segments& out, int* arrangement) const {
    int first[kMaxEdges], second[kMaxEdges], rank_edge[kMaxEdges];
    int64_t key[kMaxEdges];
    for (int e = 0; e < m; ++e) {
        if (tour_.next(ends[2 * e]) == ends[2 * e + 1]) {
            first[e] = 2 * e;
            second[e] = 2 * e + 1;
        } else {
            first[e] = 2 * e + 1;
            second[e] = 2 * e;
        }
        // Insertion sort of the removed edges by the position of their first node.
        const int64_t p = tour_.ordinal(ends[first[e]]);
        int j = e;
        while (j > 0 && key[j - 1] > p) {
            key[j] = key[j - 1];
            rank_edge[j] = rank_edge[j - 1];
            --j;
        }
        key[j] = p;
        rank_edge[j] = e;
    }
    for (int q = 0; q < m; ++q) {
        const int e = rank_edge[q];
        const int prev_q = q == 0 ? m - 1 : q - 1;
        out.seg_of[second[e]] = q;
        out.is_start[second[e]] = true;
        out.seg_of[first[e]] = prev_q;
        out.is_start[first[e]] = false;
        out.start[q] = second[e];
        out.end[prev_q] = first[e];
    }
    int idx = out.start[0], count = 0;
    do {
        const int q = out.seg_of[idx];
        const bool st = out.is_start[idx];
        if (arrangement != nullptr && count < m) arrangement[count] = st ? q + 1 : -(q + 1);
        ++count;
        idx = partner(st ? out.end[q] : out.start[q]);
    } while (idx != out.start[0] && count <= m);
    return count == m;
}

// The cycle of each segment of an analysed move; returns the number of cycles.
template <class Tour>
int BasicLocalSearch<Tour>::label_cycles(int m, const int* partner, const Segments& segments,
                                         int* cycle) {
    std::fill(cycle, cycle + m, -1);
    int cycles = 0;
    for (int q0 = 0; q0 < m; ++q0) {
        if (cycle[q0] >= 0) continue;
        int idx = segments.start[q0], count = 0;
        do {
            const int q = segments.seg_of[idx];
            cycle[q] = cycles;
            ++count;
            idx = partner[segments.is_start[idx] ? segments.end[q] : segments.start[q]];
        } while (idx != segments.start[q0] && count <= m);
        ++cycles;
    }
    return cycles;
}

// The first and last node of each segment.
template <class Tour>
void BasicLocalSearch<Tour>::segment_nodes(int m, const int* ends, const Segments& segments,
                                           int* start, int* end) {
    for (int q = 0; q < m; ++q) {
        start[q] = ends[segments.start[q]];
        end[q] = ends[segments.end[q]];
    }
}

template <class Tour>
bool BasicLocalSearch<Tour>::closes(int k, Segments& out, int* arrangement) const {
    if (k < 2 || k > kMaxK) return false;
    const int last = 2 * k - 1;
    return analyse_segments(
        k, t_, [last](int i) { return sequential_partner(i, last); }, out, arrangement);
}

// Executes a one-cycle arrangement of m segments as block reversals, each
// one 2-opt move.
template <class Tour>
void BasicLocalSearch<Tour>::apply_segments(int m, const int* start, const int* end,
                                            const int* arrangement, Reversals order) {
    int target[kMaxEdges] = {};
    normalise_arrangement(m, arrangement, target);
    int8_t sorted_from[2 * kMaxEdges], sorted_to[2 * kMaxEdges];
    int count = 0;
    const int8_t* from = sorted_from;
    const int8_t* to = sorted_to;
    if (order == Reversals::Fewest) {
        if (m < 2 || m > kMaxK) return;
        const PlanTable& table = plans_for(m);
        const ReversalPlan& plan = table.plans[table.code(target)];
        count = plan.count;
        from = plan.from;
        to = plan.to;
    } else {
        count = sorting_reversals(m, target, sorted_from, sorted_to);
    }
    int cur[kMaxEdges];
    for (int p = 0; p < m; ++p) cur[p] = p;
    auto head = [&](int v) { return v >= 0 ? start[v] : end[-v]; };
    auto tail = [&](int v) { return v >= 0 ? end[v] : start[-v]; };
    for (int r = 0; r < count; ++r) {
        const int i = from[r], j = to[r];
        move_2opt(tail(cur[i - 1]), head(cur[i]), tail(cur[j]), head(cur[j + 1 == m ? 0 : j + 1]));
        std::reverse(cur + i, cur + j + 1);
        for (int q = i; q <= j; ++q) cur[q] = -cur[q];
    }
}

template <class Tour>
void BasicLocalSearch<Tour>::apply_sequence(int k) {
    Segments segments;
    int arrangement[kMaxEdges];
    if (!closes(k, segments, arrangement)) return;
    int start[kMaxEdges], end[kMaxEdges];
    segment_nodes(k, t_, segments, start, end);
    apply_segments(k, start, end, arrangement, Reversals::Fewest);
}

// Tries every continuation of t_[0..2i-1] (i removed edges, partial gain
// `gain`). Returns the gain of an applied improving move, or 0.
template <class Tour>
int64_t BasicLocalSearch<Tour>::search_level(int i, int64_t gain) {
    if (i < 1 || i >= kMaxK) return 0;
    const int t1 = t_[0];
    const int t2i = t_[2 * i - 1];
    const int t2i_next = tour_.next(t2i), t2i_prev = tour_.prev(t2i);
    int tried = 0;
    for (int e = cand_begin_[t2i], end = cand_begin_[t2i + 1]; e < end; ++e) {
        const int t3 = cand_to_[e];
        const int64_t g1 = gain - cand_cost_[e];
        if (g1 <= 0) continue;
        if (t3 == t2i_next || t3 == t2i_prev || t3 == t1) continue;
        if (chain_removed(t2i, t3)) continue;
        // Never add the same edge twice in one move.
        bool repeated = false;
        for (int j = 1; j + 1 < 2 * i; j += 2) {
            if ((t_[j] == t2i && t_[j + 1] == t3) || (t_[j] == t3 && t_[j + 1] == t2i)) {
                repeated = true;
                break;
            }
        }
        if (repeated) continue;
        if (++tried > breadth_) break;
        for (int dir = 0; dir < 2; ++dir) {
            const int t4 = dir == 0 ? tour_.next(t3) : tour_.prev(t3);
            if (t4 == t1) continue;
            if (chain_added(t3, t4)) continue;
            bool removed = false;
            for (int j = 0; j < 2 * i; j += 2) {
                if ((t_[j] == t3 && t_[j + 1] == t4) || (t_[j] == t4 && t_[j + 1] == t3)) {
                    removed = true;
                    break;
                }
            }
            if (removed) continue;
            const int64_t g2 = g1 + tour_edge(t3, t4);
            t_[2 * i] = t3;
            t_[2 * i + 1] = t4;
            const int k = i + 1;
            Segments segments;
            const int64_t close_gain = g2 - c(t4, t1);
            if (close_gain > 0) {
                if (closes(k, segments)) {
                    apply_sequence(k);
                    ++counts_.closed[k];
                    for (int j = 0; j < 2 * k; ++j) touched_.push_back(t_[j]);
                    return close_gain;
                }
                if (patching_) {
                    int64_t r = patch_two_cycles(k, close_gain);
                    if (r > 0) return r;
                }
            }
            if (k < k_max_) {
                int64_t r = search_level(k, g2);
                if (r > 0) return r;
            } else if (want_best_ && g2 > best_gain_ && closes(k, segments)) {
                best_gain_ = g2;
                best_k_ = k;
                std::copy(t_, t_ + 2 * k, best_t_);
            }
        }
    }
    return 0;
}

// A gainful sequential closing t_[0..2k-1] that splits the tour into two
// cycles is patched by one more exchange between them: remove a tour edge
// (a, a2) at a move endpoint a and a tour edge (b, b2) of the other cycle,
// with b a candidate of a, and add (a, b), (a2, b2). The result is a
// non-sequential (k + 2)-opt move. Returns its gain once applied, or 0.
template <class Tour>
int64_t BasicLocalSearch<Tour>::patch_two_cycles(int k, int64_t close_gain) {
    const int m = k + 2;
    int ends[2 * kMaxEdges], partner[2 * kMaxEdges];
    std::copy(t_, t_ + 2 * k, ends);
    for (int i = 0; i < 2 * k; ++i) partner[i] = sequential_partner(i, 2 * k - 1);
    auto joined = [&partner](int i) { return partner[i]; };
    Segments split;
    int cycle[kMaxEdges];
    if (analyse_segments(k, ends, joined, split, nullptr) ||
        label_cycles(k, partner, split, cycle) != 2) {
        return 0;
    }
    int s_node[kMaxEdges], e_node[kMaxEdges];
    segment_nodes(k, ends, split, s_node, e_node);
    auto segment_of = [&](int v) {
        for (int q = 0; q < k; ++q)
            if (tour_.between(s_node[q], v, e_node[q])) return q;
        return -1;
    };
    for (int i = 0; i < 2 * k; ++i) {
        const int a = t_[i];
        const int qa = segment_of(a);
        if (qa < 0 || s_node[qa] == e_node[qa]) continue;
        const int a2 = a == s_node[qa] ? tour_.next(a) : tour_.prev(a);
        const int64_t g_a = close_gain + tour_edge(a, a2);
        for (int e = cand_begin_[a], end = cand_begin_[a + 1]; e < end; ++e) {
            const int b = cand_to_[e];
            const int64_t g1 = g_a - cand_cost_[e];
            if (g1 <= 0) continue;
            const int qb = segment_of(b);
            if (qb < 0 || cycle[qb] == cycle[qa]) continue;
            for (int dir = 0; dir < 2; ++dir) {
                if (dir == 0 && b == e_node[qb]) continue;  // its next edge is removed
                if (dir == 1 && b == s_node[qb]) continue;
                const int b2 = dir == 0 ? tour_.next(b) : tour_.prev(b);
                const int64_t gain = g1 + tour_edge(b, b2) - c(a2, b2);
                if (gain <= 0) continue;
                ends[2 * k] = a;
                ends[2 * k + 1] = a2;
                ends[2 * k + 2] = b;
                ends[2 * k + 3] = b2;
                partner[2 * k] = 2 * k + 2;
                partner[2 * k + 2] = 2 * k;
                partner[2 * k + 1] = 2 * k + 3;
                partner[2 * k + 3] = 2 * k + 1;
                Segments patched;
                int arrangement[kMaxEdges];
                if (!analyse_segments(m, ends, joined, patched, arrangement)) continue;
                int start[kMaxEdges], end[kMaxEdges];
                segment_nodes(m, ends, patched, start, end);
                apply_segments(m, start, end, arrangement, Reversals::Sorted);
                ++counts_.patched;
                for (int j = 0; j < 2 * m; ++j) touched_.push_back(ends[j]);
                return gain;
            }
        }
    }
    return 0;
}

template <class Tour>
int64_t BasicLocalSearch<Tour>::improve_from(int t1, int t2, const MoveConfig& config,
                                             const Deadline& deadline) {
    ++chain_stamp_;
    if (chain_stamp_ == 0) {
        for (ChainMark& m : chain_) m.stamp = 0;
        chain_stamp_ = 1;
    }
    const size_t mark = journal_.size();
    const size_t touched_mark = touched_.size();
    const int64_t max_swaps = config.max_swaps < 0 ? n_ : config.max_swaps;
    int64_t gain = tour_edge(t1, t2);
    k_max_ = move_size(config.first_move, config.move_type);
    breadth_ = config.max_breadth > 0 ? config.max_breadth : 0;
    patching_ = config.first_move == MoveKind::KOpt && (config.gain23 || config.patching_c > 0);
    int64_t steps = 0;
    for (;;) {
        t_[0] = t1;
        t_[1] = t2;
        want_best_ = steps < max_swaps;
        best_k_ = 0;
        best_gain_ = std::numeric_limits<int64_t>::min();
        int64_t result = search_level(1, gain);
        if (result > 0) {
            return result;
        }
        if (best_k_ == 0 || best_gain_ <= 0) break;
        if ((steps & 15) == 15 && deadline.expired()) break;
        std::copy(best_t_, best_t_ + 2 * best_k_, t_);
        apply_sequence(best_k_);
        ++counts_.chained;
        for (int j = 0; j < 2 * best_k_; ++j) touched_.push_back(t_[j]);
        // Remember what the chain changed: its added edges stay, its removed
        // edges never come back. The closing edge (t2k, t1) is removed next.
        for (int j = 0; j < best_k_; ++j) {
            if (!(steps > 0 && j == 0)) mark_chain(t_[2 * j], t_[2 * j + 1], false);
            if (j + 1 < best_k_) mark_chain(t_[2 * j + 1], t_[2 * j + 2], true);
        }
        ++steps;
        t2 = t_[2 * best_k_ - 1];
        gain = best_gain_;
        k_max_ = move_size(config.later_move, config.move_type);
    }
    undo_to(mark);
    touched_.resize(touched_mark);
    return 0;
}

template <class Tour>
int64_t BasicLocalSearch<Tour>::optimise(const MoveConfig& config, const Deadline& deadline,
                                         const TourHashSet* visited) {
    if (n_ < 5) {
        // Too few nodes for distinct move endpoints: every tour of 3 nodes is
        // optimal; 4 nodes are settled by the three possible tours.
        if (n_ == 4) {
            int a = first_node_, b = tour_.next(a), cc = tour_.next(b), d = tour_.next(cc);
            int64_t now = c(a, b) + c(b, cc) + c(cc, d) + c(d, a);
            int64_t swap_bc = c(a, cc) + c(cc, b) + c(b, d) + c(d, a);  // a c b d
            int64_t swap_cd = c(a, b) + c(b, d) + c(d, cc) + c(cc, a);  // a b d c
            if (swap_bc < now && swap_bc <= swap_cd) {
                move_2opt(a, b, cc, d);
            } else if (swap_cd < now) {
                move_2opt(b, cc, d, a);
            }
        }
        queue_head_ = queue_size_ = 0;
        std::fill(active_.begin(), active_.end(), 0);
        return cost_;
    }
    uint32_t pops = 0;
    // Whether a sequential 3-opt move closes depends on the orientation of the
    // paths between its edges, which moves elsewhere can change without
    // touching its nodes; the 3-opt mode therefore ends with a full pass that
    // finds nothing, so that its result is a true 3-opt local optimum.
    const bool verify = config.first_move == MoveKind::ThreeOpt;
    bool improved_since_full = false;
    // The 2-opt pass serves the restricted full search only.
    const bool two_opt = config.first_move == MoveKind::KOpt && config.restricted_search;
    for (;;) {
        if (queue_size_ == 0 && two_opt && two_opt_pass(config.node_insertion)) continue;
        if (queue_size_ == 0) {
            if (!verify || !improved_since_full) break;
            improved_since_full = false;
            activate_all();
        }
        if ((++pops & 7) == 0 && deadline.expired()) break;
        const int t1 = pop_active();
        if (two_opt && !in_popped_[t1]) {
            in_popped_[t1] = 1;
            popped_.push_back(t1);
        }
        for (int dir = 0; dir < 2; ++dir) {
            const int t2 = dir == 0 ? tour_.prev(t1) : tour_.next(t1);
            if (config.restricted_search && (dad_[t1] == t2 || dad_[t2] == t1)) continue;
            touched_.clear();
            if (improve_from(t1, t2, config, deadline) > 0) {
                improved_since_full = true;
                activate(t1);
                for (int x : touched_) activate(x);
                if (visited != nullptr && visited->contains(hash_, cost_)) {
                    forget_popped();
                    queue_head_ = queue_size_ = 0;
                    std::fill(active_.begin(), active_.end(), 0);
                    return cost_;
                }
                break;
            }
        }
    }
    return cost_;
}

template <class Tour>
void BasicLocalSearch<Tour>::double_bridge(int a, int b, int c4, int d) {
    int nodes[4] = {a, b, c4, d};
    // Order by forward distance from a.
    std::sort(nodes + 1, nodes + 4, [&](int x, int y) {
        return tour_.between(a, x, y);  // x comes first on the way from a
    });
    int nexts[4];
    for (int q = 0; q < 4; ++q) nexts[q] = tour_.next(nodes[q]);
    // Segment q runs from next(nodes[q]) to nodes[q + 1].
    int seg_start[4], seg_end[4];
    for (int q = 0; q < 4; ++q) {
        seg_start[q] = nexts[q];
        seg_end[q] = nodes[(q + 1) % 4];
    }
    // S0 S3 S2 S1: junctions end(S0)->start(S3), end(S3)->start(S2),
    // end(S2)->start(S1), end(S1)->start(S0).
    const int arrangement[4] = {1, 4, 3, 2};
    apply_segments(4, seg_start, seg_end, arrangement, Reversals::Fewest);
    for (int q = 0; q < 4; ++q) {
        activate(nodes[q]);
        activate(nexts[q]);
    }
}

template class BasicLocalSearch<ArrayTour>;
template class BasicLocalSearch<TwoLevelTour>;

}  // namespace lk
