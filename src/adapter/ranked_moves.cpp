// Ranked moves: guided 2-opt and segment relocation proposals.
//
// Idea: a tour's longest edges are where improvement is most likely, and a
// good replacement edge usually joins a node to one of its candidate
// neighbours. For both ends of the guidance_width longest edges, every
// candidate neighbour R gives four 2-opt moves (the edges after/before the
// end and after/before R) or, for relocations, the segments of 1..limit nodes
// starting at the end moved in front of R. Each move is scored by its exact
// gain times 32 plus, for 2-opt, a bonus of up to 1000 for a low LKH alpha of
// the candidate edge, so alpha only breaks near-ties (it is worth less than a
// gain of 32 units). The best K moves are returned, best first.
// Reference: the neighbour-list 2-opt and Or-opt of Johnson & McGeoch, "The
// traveling salesman problem: a case study in local optimization" (1997).
// Complexity: O(n log g) for the longest edges, then O(g * w * 4) or
// O(g * w * r) move evaluations (g guidance width, w candidate width, r
// segment limit), independent of n; O(m log m) to rank m moves.
#include "adapter/ranked_moves.h"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "adapter/problem_context.h"
#include "util/checked.h"

namespace quelmar {

using kolvane::RankedMove;
using kolvane::RelocateMove;
using kolvane::TourMove;
using kolvane::TwoOptMove;

namespace {

constexpr int64_t kGainScale = 32;
constexpr int64_t kAlphaBonusCap = 1000;
constexpr int64_t kUnscaledGainBound = int64_t{1} << 58;

}  // namespace

int64_t ranked_move_score(int64_t delta, std::optional<int64_t> alpha) {
    const int64_t gain = sat_neg_i64(delta);
    int64_t base;
    if (gain >= -kUnscaledGainBound && gain < kUnscaledGainBound) {
        base = gain * kGainScale;
    } else {
        base = gain > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    int64_t bonus = 0;
    if (alpha) {
        const int64_t a = std::max<int64_t>(*alpha, 0);
        bonus = a <= kAlphaBonusCap ? kAlphaBonusCap - a : 0;
    }
    return sat_add_i64(base, bonus);
}

namespace {

// added - removed with checked sums; nullopt on any overflow.
std::optional<int64_t> exchange_delta(std::initializer_list<int64_t> removed,
                                      std::initializer_list<int64_t> added) {
    int64_t r = 0;
    for (int64_t d : removed) {
        const auto s = checked_add(r, d);
        if (!s) return std::nullopt;
        r = *s;
    }
    int64_t a = 0;
    for (int64_t d : added) {
        const auto s = checked_add(a, d);
        if (!s) return std::nullopt;
        a = *s;
    }
    return checked_sub(a, r);
}

}  // namespace

// std::variant orders by index (the tag), then by value (the positions).
bool ranked_move_before(const RankedMove& x, const RankedMove& y) {
    if (x.score != y.score) return x.score > y.score;
    return x.move < y.move;
}

namespace {

// One selector proposes one kind of move, so a move is its positions
// (c = 0 for 2-opt), compared as the variant compares them.
struct Found {
    int64_t score;
    uint64_t a, b, c;
    auto key() const { return std::tie(a, b, c); }
};

// The tour as the move evaluations read it.
struct TourView {
    const Metric& m;
    const std::vector<uint64_t>& o;
    const std::vector<uint64_t>& pos;
    uint64_t n;

    uint64_t prev(uint64_t x) const { return (x + n - 1) % n; }
    // Cost of the tour edge leaving position p.
    int64_t edge_at(uint64_t p) const { return m.distance(o[p], o[p + 1 == n ? 0 : p + 1]); }

    // A node's position, the one before it and the costs of the tour edges
    // leaving both.
    struct Endpoint {
        uint64_t at, before;
        int64_t at_cost, before_cost;
    };
    Endpoint endpoint(uint64_t node) const {
        const uint64_t at = pos[node];
        const uint64_t before = prev(at);
        return {at, before, edge_at(at), edge_at(before)};
    }
};

// The candidates of a node that moves are made from: its wide list.
std::span<const CandidateEdge> examined(const CandidateGraph& graph, uint64_t node) {
    const auto list = graph.list(node);
    return list.first(std::min<uint64_t>(list.size(), graph.wide_width));
}

// Both ends of the tour's `width` longest edges, ascending, each once.
std::vector<uint64_t> guidance_endpoints(const Tour& tour, const Metric& m, uint64_t width) {
    std::vector<uint64_t> endpoints;
    for (const TourEdge& e : tour.longest_edges(m, width)) {
        endpoints.push_back(e.low);
        endpoints.push_back(e.high);
    }
    std::sort(endpoints.begin(), endpoints.end());
    endpoints.erase(std::unique(endpoints.begin(), endpoints.end()), endpoints.end());
    return endpoints;
}

// The 2-opt moves joining `end_node` to its candidates, in candidate order.
// The moves around one endpoint and one candidate share their tour edges, so
// each is costed once.
void gather_two_opt(const TourView& t, const CandidateGraph& graph, uint64_t end_node,
                    std::vector<Found>& found) {
    const uint64_t n = t.n;
    const auto [big_n, before_n, at_n, at_before_n] = t.endpoint(end_node);
    for (const CandidateEdge& entry : examined(graph, end_node)) {
        const uint64_t u = t.pos[entry.neighbour];
        const uint64_t before_u = t.prev(u);
        const int64_t at_u = t.edge_at(u);
        const int64_t at_before_u = t.edge_at(before_u);
        // Pairs of positions (i, j), i at the endpoint, j at the candidate,
        // with the tour edges leaving them.
        const struct {
            uint64_t i, j;
            int64_t at_i, at_j;
        } pairs[4] = {{big_n, u, at_n, at_u},
                      {big_n, before_u, at_n, at_before_u},
                      {before_n, u, at_before_n, at_u},
                      {before_n, before_u, at_before_n, at_before_u}};
        for (const auto& [i, j, at_i, at_j] : pairs) {
            if (i == j) continue;
            const uint64_t lo = std::min(i, j);
            const uint64_t hi = std::max(i, j);
            if (hi == lo + 1 || (lo == 0 && hi == n - 1)) continue;
            const uint64_t a = t.o[lo], b = t.o[lo + 1], c = t.o[hi];
            const uint64_t d = t.o[hi + 1 == n ? 0 : hi + 1];
            // (a, c) or (b, d) is the candidate edge itself when the
            // positions are the endpoint's and the candidate's.
            const int64_t ac = i == big_n && j == u ? entry.distance : t.m.distance(a, c);
            const int64_t bd = i == before_n && j == before_u ? entry.distance : t.m.distance(b, d);
            const auto delta = lo == i ? exchange_delta({at_i, at_j}, {ac, bd})
                                       : exchange_delta({at_j, at_i}, {ac, bd});
            if (!delta) continue;
            found.push_back({ranked_move_score(*delta, entry.alpha), lo, hi, 0});
        }
    }
}

// The relocations of the segments of 1..max_len nodes starting at
// `end_node` in front of each of its candidates, in candidate order.
// `leaving` and `closing` are scratch of max_len + 1 entries.
void gather_relocations(const TourView& t, const CandidateGraph& graph, uint64_t end_node,
                        uint64_t max_len, std::vector<int64_t>& leaving,
                        std::vector<int64_t>& closing, std::vector<Found>& found) {
    const uint64_t n = t.n;
    const auto [big_n, before_n, at_n, at_before_n] = t.endpoint(end_node);
    // Per segment length: the edge leaving the segment and the edge that
    // closes the gap it leaves.
    for (uint64_t len = 1; len <= max_len && big_n + len <= n; ++len) {
        const uint64_t end = big_n + len;
        leaving[len] = len == 1 ? at_n : t.edge_at(end - 1);
        closing[len] = t.m.distance(t.o[before_n], t.o[end % n]);
    }
    for (const CandidateEdge& entry : examined(graph, end_node)) {
        const uint64_t u = t.pos[entry.neighbour];
        const uint64_t before_u = t.prev(u);
        const uint64_t f = t.o[big_n], tn = t.o[u], tp = t.o[before_u];
        const int64_t at_before_u = t.edge_at(before_u);
        const int64_t tp_f = t.m.distance(tp, f);
        for (uint64_t len = 1; len <= max_len; ++len) {
            const uint64_t start = big_n;
            const uint64_t end = big_n + len;
            const uint64_t target = u;
            if (end > n || len >= n - 1) continue;
            if (start <= target && target <= end) continue;
            if ((start == 0 && target == n) || (target == 0 && end == n)) continue;
            const uint64_t l = t.o[end - 1];
            const int64_t l_tn = len == 1 ? entry.distance : t.m.distance(l, tn);
            const auto delta = exchange_delta({at_before_n, leaving[len], at_before_u},
                                              {closing[len], tp_f, l_tn});
            if (!delta) continue;
            found.push_back({ranked_move_score(*delta, std::nullopt), start, len, target});
        }
    }
}

// The best `keep` distinct moves, best first: score descending, then the
// move ascending. A move found from both of its ends keeps its higher score,
// which comes first in this order, so the best `keep` distinct moves lie
// among the best entries: ranking a few times `keep` of them usually
// suffices.
std::vector<Found> best_distinct(std::vector<Found>& found, uint64_t keep) {
    const auto before = [](const Found& x, const Found& y) {
        if (x.score != y.score) return x.score > y.score;
        return x.key() < y.key();
    };
    std::vector<Found> best;
    for (uint64_t window = sat_mul_u64(keep, 4);; window = sat_mul_u64(window, 4)) {
        const auto ranked_end =
            found.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(window, found.size()));
        if (ranked_end != found.end())
            std::nth_element(found.begin(), ranked_end, found.end(), before);
        std::sort(found.begin(), ranked_end, before);
        best.clear();
        for (auto it = found.begin(); it != ranked_end && best.size() < keep; ++it) {
            const bool met = std::any_of(best.begin(), best.end(),
                                         [&](const Found& f) { return f.key() == it->key(); });
            if (!met) best.push_back(*it);
        }
        if (best.size() == keep || ranked_end == found.end()) break;
    }
    return best;
}

}  // namespace

std::vector<RankedMove> ProblemContext::ranked_moves(const Tour& tour, uint16_t selector) const {
    const Metric& m = instance->metric;
    const CandidateGraph& graph = instance->graph;
    const TourView view{m, tour.order(), tour.positions(), tour.size()};
    const uint64_t n = view.n;

    std::vector<RankedMove> ranked;
    if (n == 0) return ranked;
    std::vector<Found> found;
    const std::vector<uint64_t> endpoints = guidance_endpoints(tour, m, guidance_width);
    const bool two_opt = selector == kolvane::kSelectTwoOpt;
    if (two_opt) {
        if (n > 3) {
            for (const uint64_t end_node : endpoints) gather_two_opt(view, graph, end_node, found);
        }
    } else {
        const uint64_t max_len = std::min(n - 1, relocate_segment_limit);
        std::vector<int64_t> leaving(max_len + 1), closing(max_len + 1);
        for (const uint64_t end_node : endpoints)
            gather_relocations(view, graph, end_node, max_len, leaving, closing, found);
    }

    const std::vector<Found> best = best_distinct(found, generated_move_limit);
    ranked.reserve(best.size());
    for (const Found& f : best) {
        ranked.push_back({f.score, two_opt ? TourMove{TwoOptMove{f.a, f.b}}
                                           : TourMove{RelocateMove{f.a, f.b, f.c}}});
    }
    return ranked;
}

}  // namespace quelmar
