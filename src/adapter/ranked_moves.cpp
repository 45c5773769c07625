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

std::vector<RankedMove> ProblemContext::ranked_moves(const Tour& tour, uint16_t selector) const {
    const Metric& m = instance->metric;
    const CandidateGraph& graph = instance->graph;
    const uint64_t n = tour.size();
    const std::vector<uint64_t>& o = tour.order();
    const std::vector<uint64_t>& pos = tour.positions();
    auto prev = [n](uint64_t x) { return (x + n - 1) % n; };

    std::vector<RankedMove> ranked;
    if (n == 0) return ranked;
    // One selector proposes one kind of move, so a move is its positions
    // (c = 0 for 2-opt), compared as the variant compares them.
    struct Found {
        int64_t score;
        uint64_t a, b, c;
        auto key() const { return std::tie(a, b, c); }
    };
    std::vector<Found> found;

    std::vector<uint64_t> endpoints;
    for (const TourEdge& e : tour.longest_edges(m, guidance_width)) {
        endpoints.push_back(e.low);
        endpoints.push_back(e.high);
    }
    std::sort(endpoints.begin(), endpoints.end());
    endpoints.erase(std::unique(endpoints.begin(), endpoints.end()), endpoints.end());

    const bool two_opt = selector == kolvane::kSelectTwoOpt;
    const uint64_t max_len = std::min(n - 1, relocate_segment_limit);
    // Cost of the tour edge leaving position p. The moves around one endpoint
    // and one candidate share their tour edges, so each is costed once.
    const auto edge_at = [&](uint64_t p) { return m.distance(o[p], o[p + 1 == n ? 0 : p + 1]); };
    std::vector<int64_t> leaving(max_len + 1), closing(max_len + 1);
    for (const uint64_t end_node : endpoints) {
        const uint64_t big_n = pos[end_node];
        const uint64_t before_n = prev(big_n);
        const int64_t at_n = edge_at(big_n);
        const int64_t at_before_n = edge_at(before_n);
        if (!two_opt) {
            // Per segment length: the edge leaving the segment and the edge
            // that closes the gap it leaves.
            for (uint64_t len = 1; len <= max_len && big_n + len <= n; ++len) {
                const uint64_t end = big_n + len;
                leaving[len] = len == 1 ? at_n : edge_at(end - 1);
                closing[len] = m.distance(o[before_n], o[end % n]);
            }
        }
        const auto list = graph.list(end_node);
        const size_t width = std::min<uint64_t>(list.size(), graph.wide_width);
        for (size_t k = 0; k < width; ++k) {
            const CandidateEdge& entry = list[k];
            const uint64_t u = pos[entry.neighbour];
            const uint64_t before_u = prev(u);
            if (two_opt) {
                if (n <= 3) continue;
                const int64_t at_u = edge_at(u);
                const int64_t at_before_u = edge_at(before_u);
                // Pairs of positions (i, j), i at the endpoint, j at the
                // candidate, with the tour edges leaving them.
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
                    const uint64_t a = o[lo], b = o[lo + 1], c = o[hi];
                    const uint64_t d = o[hi + 1 == n ? 0 : hi + 1];
                    // (a, c) or (b, d) is the candidate edge itself when the
                    // positions are the endpoint's and the candidate's.
                    const int64_t ac = i == big_n && j == u ? entry.distance : m.distance(a, c);
                    const int64_t bd =
                        i == before_n && j == before_u ? entry.distance : m.distance(b, d);
                    const auto delta = lo == i ? exchange_delta({at_i, at_j}, {ac, bd})
                                               : exchange_delta({at_j, at_i}, {ac, bd});
                    if (!delta) continue;
                    found.push_back({ranked_move_score(*delta, entry.alpha), lo, hi, 0});
                }
                continue;
            }
            const uint64_t f = o[big_n], tn = o[u], tp = o[before_u];
            const int64_t at_before_u = edge_at(before_u);
            const int64_t tp_f = m.distance(tp, f);
            for (uint64_t len = 1; len <= max_len; ++len) {
                const uint64_t start = big_n;
                const uint64_t end = big_n + len;
                const uint64_t target = u;
                if (end > n || len >= n - 1) continue;
                if (start <= target && target <= end) continue;
                if ((start == 0 && target == n) || (target == 0 && end == n)) continue;
                const uint64_t l = o[end - 1];
                const int64_t l_tn = len == 1 ? entry.distance : m.distance(l, tn);
                const auto delta = exchange_delta({at_before_n, leaving[len], at_before_u},
                                                  {closing[len], tp_f, l_tn});
                if (!delta) continue;
                found.push_back({ranked_move_score(*delta, std::nullopt), start, len, target});
            }
        }
    }

    // Best first: score descending, then the move ascending. A move found
    // from both of its ends keeps its higher score, which comes first in this
    // order, so the best `keep` distinct moves lie among the best entries:
    // ranking a few times `keep` of them usually suffices.
    const auto before = [](const Found& x, const Found& y) {
        if (x.score != y.score) return x.score > y.score;
        return x.key() < y.key();
    };
    const uint64_t keep = generated_move_limit;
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
    found = std::move(best);
    ranked.reserve(found.size());
    for (const Found& f : found) {
        ranked.push_back({f.score, two_opt ? TourMove{TwoOptMove{f.a, f.b}}
                                           : TourMove{RelocateMove{f.a, f.b, f.c}}});
    }
    return ranked;
}

}  // namespace quelmar
