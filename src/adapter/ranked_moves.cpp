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
    for (const uint64_t end_node : endpoints) {
        const uint64_t big_n = pos[end_node];
        const auto list = graph.list(end_node);
        const size_t width = std::min<uint64_t>(list.size(), graph.wide_width);
        for (size_t k = 0; k < width; ++k) {
            const CandidateEdge& entry = list[k];
            const uint64_t u = pos[entry.neighbour];
            if (two_opt) {
                const std::pair<uint64_t, uint64_t> pairs[4] = {
                    {big_n, u}, {big_n, prev(u)}, {prev(big_n), u}, {prev(big_n), prev(u)}};
                for (const auto& [i, j] : pairs) {
                    if (n <= 3 || i == j) continue;
                    const uint64_t lo = std::min(i, j);
                    const uint64_t hi = std::max(i, j);
                    if (hi == lo + 1 || (lo == 0 && hi == n - 1)) continue;
                    const uint64_t a = o[lo], b = o[lo + 1], c = o[hi];
                    const uint64_t d = o[hi + 1 == n ? 0 : hi + 1];
                    const auto delta = exchange_delta({m.distance(a, b), m.distance(c, d)},
                                                      {m.distance(a, c), m.distance(b, d)});
                    if (!delta) continue;
                    found.push_back({ranked_move_score(*delta, entry.alpha), lo, hi, 0});
                }
                continue;
            }
            for (uint64_t len = 1; len <= max_len; ++len) {
                const uint64_t start = big_n;
                const uint64_t end = big_n + len;
                const uint64_t target = u;
                if (end > n || len >= n - 1) continue;
                if (start <= target && target <= end) continue;
                if ((start == 0 && target == n) || (target == 0 && end == n)) continue;
                const uint64_t p = o[prev(start)], f = o[start], l = o[end - 1];
                const uint64_t x = o[end % n], tn = o[target], tp = o[prev(target)];
                const auto delta =
                    exchange_delta({m.distance(p, f), m.distance(l, x), m.distance(tp, tn)},
                                   {m.distance(p, x), m.distance(tp, f), m.distance(l, tn)});
                if (!delta) continue;
                found.push_back({ranked_move_score(*delta, std::nullopt), start, len, target});
            }
        }
    }

    // One entry per move, keeping its highest score.
    std::sort(found.begin(), found.end(), [](const Found& x, const Found& y) {
        if (x.key() != y.key()) return x.key() < y.key();
        return x.score > y.score;
    });
    found.erase(std::unique(found.begin(), found.end(),
                            [](const Found& x, const Found& y) { return x.key() == y.key(); }),
                found.end());

    // Best first: score descending, then the move ascending.
    const auto before = [](const Found& x, const Found& y) {
        if (x.score != y.score) return x.score > y.score;
        return x.key() < y.key();
    };
    const uint64_t keep = generated_move_limit;
    if (found.size() > keep) {
        std::nth_element(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(keep),
                         found.end(), before);
        found.resize(keep);
    }
    std::sort(found.begin(), found.end(), before);
    ranked.reserve(found.size());
    for (const Found& f : found) {
        ranked.push_back({f.score, two_opt ? TourMove{TwoOptMove{f.a, f.b}}
                                           : TourMove{RelocateMove{f.a, f.b, f.c}}});
    }
    return ranked;
}

}  // namespace quelmar
