/*
 * Implements a deterministic test adapter over a fixed metric. The constructor also precomputes,
 * for each node, its nearest other nodes, and a fingerprint derived from n alone. Each hook first
 * records the call in a mutex-guarded log when log_calls is set, then acts according to
 * ToyOptions. Local search is a bounded first-improvement 2-opt descent; ranked moves pair
 * long-edge endpoints with their nearest nodes; kicks apply random 2-opt reversals from the
 * caller's generator; recombination greedily walks the union of both parents' edges. The factories
 * and tour builders pass every Result through `must`, which calls quelmar::fatal on rejection.
 */
#include "engine/support/toy_adapter.h"

#include <algorithm>
#include <numeric>
#include <thread>
#include <unordered_set>
#include <utility>

#include "util/rng.h"

namespace kolvane::testing {

using quelmar::Metric;
using quelmar::Tour;

namespace {

// Both overloads call quelmar::fatal when the result holds an error and otherwise move the value
// out.
Metric must(quelmar::Result<Metric, quelmar::TspError> r) {
    if (!r) quelmar::fatal("toy adapter: metric rejected");
    return std::move(r).value();
}

Tour must(quelmar::Result<Tour, quelmar::TspError> r) {
    if (!r) quelmar::fatal("toy adapter: tour rejected");
    return std::move(r).value();
}

}  // namespace

ToyAdapter::ToyAdapter(Metric metric, ToyOptions options)
    : metric_(std::move(metric)), options_(options) {
    const std::uint64_t n = metric_.dimension();
    // The fingerprint depends only on n. The `| 1` makes it odd, so it is never zero.
    fingerprint_ = quelmar::splitmix64(n ^ 0x70E5ULL) | 1;
    nearest_.resize(n);
    std::vector<std::uint64_t> others;
    for (std::uint64_t a = 0; a < n; ++a) {
        others.clear();
        for (std::uint64_t b = 0; b < n; ++b) {
            if (b != a) others.push_back(b);
        }
        // k = min(neighbours, n - 1). Only the first k entries are sorted, by distance and then by
        // lower node id, so the lists are deterministic. With n = 5 and neighbours = 8, all four
        // other nodes are kept.
        const std::size_t k = std::min<std::size_t>(options_.neighbours, others.size());
        std::partial_sort(others.begin(), others.begin() + static_cast<std::ptrdiff_t>(k),
                          others.end(), [&](std::uint64_t x, std::uint64_t y) {
                              const auto dx = metric_.distance(a, x);
                              const auto dy = metric_.distance(a, y);
                              return dx != dy ? dx < dy : x < y;
                          });
        nearest_[a].assign(others.begin(), others.begin() + static_cast<std::ptrdiff_t>(k));
    }
}

ToyAdapter ToyAdapter::random_euclidean(std::uint64_t n, std::uint64_t seed, ToyOptions options) {
    quelmar::XorShift64Star rng(seed);
    std::vector<quelmar::Point2d> points(n);
    for (auto& p : points) {
        p.x = static_cast<double>(rng.next_below(1001));
        p.y = static_cast<double>(rng.next_below(1001));
    }
    return ToyAdapter(must(Metric::euclidean_2d(std::move(points), 1)), options);
}

ToyAdapter ToyAdapter::flat(std::uint64_t n, ToyOptions options) {
    std::vector<std::int64_t> weights(n * n, 10);
    // Every off-diagonal pair costs 10, so every tour of n nodes costs 10n.
    for (std::uint64_t i = 0; i < n; ++i) weights[i * n + i] = 0;
    return ToyAdapter(must(Metric::explicit_matrix(n, std::move(weights), 1)), options);
}

Tour ToyAdapter::identity_tour() const {
    std::vector<std::uint64_t> order(metric_.dimension());
    std::iota(order.begin(), order.end(), 0);
    return must(Tour::from_order(std::move(order), metric_));
}

Tour ToyAdapter::random_tour(std::uint64_t seed) const {
    std::vector<std::uint64_t> order(metric_.dimension());
    std::iota(order.begin(), order.end(), 0);
    quelmar::XorShift64Star rng(seed);
    for (std::size_t i = order.size(); i > 1; --i)
        std::swap(order[i - 1], order[rng.next_below(i)]);
    return must(Tour::from_order(std::move(order), metric_));
}

std::vector<Tour> ToyAdapter::random_tours(std::size_t count, std::uint64_t seed) const {
    std::vector<Tour> tours;
    // Tour i uses seed + i, so random_tours(3, 7) and random_tours(3, 8) share two tours.
    for (std::size_t i = 0; i < count; ++i) tours.push_back(random_tour(seed + i));
    return tours;
}

void ToyAdapter::log(const ToyCall& call) const {
    // With log_calls off nothing is recorded, and calls() and count_calls() see an empty list.
    if (!options_.log_calls) return;
    std::lock_guard lock(log_mutex_);
    calls_.push_back(call);
}

std::vector<ToyCall> ToyAdapter::calls() const {
    std::lock_guard lock(log_mutex_);
    return calls_;
}

std::size_t ToyAdapter::count_calls(ToyHook hook) const {
    std::lock_guard lock(log_mutex_);
    return static_cast<std::size_t>(std::count_if(
        calls_.begin(), calls_.end(), [&](const ToyCall& c) { return c.hook == hook; }));
}

void ToyAdapter::clear_calls() const {
    std::lock_guard lock(log_mutex_);
    calls_.clear();
}

// Takes the tour by value and runs at most max_passes first-improvement passes; with max_passes 0
// the tour comes back unchanged. A pass counts as improving only when apply_two_opt reports a
// change.
Tour ToyAdapter::two_opt_descent(Tour tour) const {
    const std::uint64_t n = tour.size();
    for (std::uint64_t pass = 0; pass < options_.max_passes; ++pass) {
        bool improved = false;
        for (std::uint64_t i = 0; i + 2 < n; ++i) {
            for (std::uint64_t j = i + 2; j < n; ++j) {
                auto delta = tour.two_opt_delta(i, j, metric_);
                if (!delta || *delta >= 0) continue;
                auto applied = tour.apply_two_opt(i, j, metric_);
                if (applied && *applied) improved = true;
            }
        }
        if (!improved) break;
    }
    return tour;
}

LocalSearchOutcome ToyAdapter::lkh_search_step(const Tour& tour,
                                               const LocalSearchRequest& request) const {
    // Logged before the sleep and before the never_improve test, so every call appears whatever
    // the options.
    log(ToyCall{ToyHook::LocalSearch, tour.edge_hash(), request, 0, 0, request.kind});
    if (options_.step_sleep.count() > 0) std::this_thread::sleep_for(options_.step_sleep);
    LocalSearchOutcome out;
    // Even when never_improve is set, the step still reports one evaluation, one step call and its
    // timer.
    out.tour = options_.never_improve ? tour : two_opt_descent(tour);
    out.evaluations = 1;
    out.stats.counters[kToyStepCalls] = 1;
    out.stats.timer_counts[kToyStepTimer] = 1;
    // Each step reports one timer count with the fixed kToyStepNanos, so timing stats do not
    // depend on the wall clock.
    out.stats.timer_nanos[kToyStepTimer] = kToyStepNanos;
    // The gain, the improved counter and the optional SearchGain event all need a strict cost
    // drop.
    if (out.tour.cost() < tour.cost()) {
        out.improved = 1;
        out.stats.gain = tour.cost() - out.tour.cost();
        out.stats.counters[kToyStepImproved] = 1;
        if (options_.step_events) {
            push_candidate_outcome(out.events, out.tour.edge_hash(), OutcomeStage::SearchGain,
                                   std::nullopt, true);
        }
    }
    return out;
}

std::vector<RankedMove> ToyAdapter::ranked_moves(const Tour& tour, std::uint16_t selector) const {
    // Logged even when the ranked_moves option is off or n < 4, so call counts do not depend on
    // those options.
    log(ToyCall{ToyHook::RankedMoves, tour.edge_hash(), {}, selector, 0, LocalSearchKind::Seed});
    std::vector<RankedMove> moves;
    const std::uint64_t n = tour.size();
    if (!options_.ranked_moves || n < 4) return moves;
    std::vector<std::uint64_t> ends;
    for (const auto& e : tour.longest_edges(metric_, options_.guidance_edges)) {
        ends.push_back(e.low);
        ends.push_back(e.high);
    }
    std::sort(ends.begin(), ends.end());
    // A node shared by two long edges is listed once.
    ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
    for (std::uint64_t a : ends) {
        const std::uint64_t pa = tour.position_of(a);
        // Each endpoint is paired with its precomputed nearest nodes, using their positions in
        // this tour.
        for (std::uint64_t b : nearest_[a]) {
            const std::uint64_t pb = tour.position_of(b);
            if (selector == kSelectTwoOpt) {
                const std::uint64_t lo = std::min(pa, pb);
                const std::uint64_t hi = std::max(pa, pb);
                if (auto d = tour.two_opt_delta(lo, hi, metric_)) {
                    moves.push_back({quelmar::sat_neg_i64(*d), TwoOptMove{lo, hi}});
                }
            } else {
                // Move node a (a segment of one) in front of b.
                if (pb == pa || pb == pa + 1) continue;
                Tour probe = tour;
                // The relocation is tried on a copy. The move is scored as the tour's cost minus
                // the copy's cost, through sat_sub_i64, and only if the relocation reports a
                // change.
                auto r = probe.relocate_segment(pa, 1, pb, metric_);
                if (r && *r) {
                    moves.push_back(
                        {quelmar::sat_sub_i64(tour.cost(), probe.cost()), RelocateMove{pa, 1, pb}});
                }
            }
        }
    }
    // Score descending, then move order. The same move always scores the same, so its duplicates
    // end up adjacent and unique removes all of them.
    std::sort(moves.begin(), moves.end(), [](const RankedMove& x, const RankedMove& y) {
        if (x.score != y.score) return x.score > y.score;
        return x.move < y.move;
    });
    moves.erase(
        std::unique(moves.begin(), moves.end(),
                    [](const RankedMove& x, const RankedMove& y) { return x.move == y.move; }),
        moves.end());
    // At most move_limit moves are returned, taking the best scores first.
    if (moves.size() > options_.move_limit) moves.resize(options_.move_limit);
    return moves;
}

KickOutcome ToyAdapter::kick(Tour tour, std::uint64_t size, std::uint64_t& rng,
                             std::uint64_t stagnation, LocalSearchKind phase) const {
    (void)stagnation;
    // The generator value is logged before any draw, so the log shows the state the kick started
    // from.
    log(ToyCall{ToyHook::Kick, tour.edge_hash(), {}, size, rng, phase});
    KickOutcome out;
    PendingTrace trace;
    const std::uint64_t n = tour.size();
    const std::uint64_t passes = std::max<std::uint64_t>(size, 1);
    for (std::uint64_t pass = 0; pass < passes; ++pass) {
        bool applied = false;
        // Each pass gets up to 16 attempts. Draws where apply_two_opt reports no change are
        // retried, and the first success ends the pass.
        for (int attempt = 0; attempt < 16 && n > 1; ++attempt) {
            const std::uint64_t i = quelmar::xorshift_next(rng) % n;
            const std::uint64_t j = quelmar::xorshift_next(rng) % n;
            const std::uint64_t lo = std::min(i, j);
            const std::uint64_t hi = std::max(i, j);
            const std::uint64_t a = tour.node_at(lo);
            const std::uint64_t b = tour.node_at(hi);
            auto r = tour.apply_two_opt(lo, hi, metric_);
            if (r && *r) {
                trace.items.push_back(
                    TraceItem{a, b, quelmar::edge_key(a, b), MoveKey{kMoveKick, 0}});
                applied = true;
                break;
            }
        }
        if (applied) {
            out.applied += 1;
        } else {
            out.failed_passes += 1;
        }
    }
    // The trace is set only when at least one pass applied a reversal.
    if (!trace.items.empty()) out.trace = std::move(trace);
    out.tour = std::move(tour);
    return out;
}

void ToyAdapter::recombine_edge_union(const Tour& current, const Tour& partner,
                                      const RecombineContext& context, std::vector<BeamState>& pool,
                                      std::uint64_t& rng) const {
    log(ToyCall{ToyHook::Recombine,
                current.edge_hash(),
                {},
                context.candidate_limit,
                rng,
                LocalSearchKind::Kick});
    const std::uint64_t n = current.size();
    // An empty tour or a partner of another size makes no children, but the call is still logged.
    if (n == 0 || partner.size() != n) return;
    const std::uint64_t limit = std::max<std::uint64_t>(context.candidate_limit, 1);
    // Holds the edge hashes of the children made in this call. A repeated child is dropped, so the
    // pool may get fewer than `limit` new states.
    std::unordered_set<std::uint64_t> made;
    for (std::uint64_t attempt = 0; attempt < limit; ++attempt) {
        std::vector<bool> visited(n, false);
        std::vector<std::uint64_t> order;
        order.reserve(n);
        std::uint64_t c = quelmar::xorshift_next(rng) % n;
        visited[c] = true;
        order.push_back(c);
        while (order.size() < n) {
            std::uint64_t best = n;
            std::int64_t best_d = 0;
            for (std::uint64_t x :
                 {current.next(c), current.prev(c), partner.next(c), partner.prev(c)}) {
                if (visited[x]) continue;
                const std::int64_t d = metric_.distance(c, x);
                // Ties go to the lower node id. If neighbours 4 and 9 are both at distance 30, 4
                // is chosen.
                if (best == n || d < best_d || (d == best_d && x < best)) {
                    best = x;
                    best_d = d;
                }
            }
            // When all parent neighbours are visited, the walk takes the nearest unvisited node
            // overall. The scan is ascending and only a strictly shorter distance replaces, so
            // ties keep the lowest id.
            if (best == n) {
                for (std::uint64_t x = 0; x < n; ++x) {
                    if (visited[x]) continue;
                    const std::int64_t d = metric_.distance(c, x);
                    if (best == n || d < best_d) {
                        best = x;
                        best_d = d;
                    }
                }
            }
            visited[best] = true;
            order.push_back(best);
            c = best;
        }
        auto child = Tour::from_order(std::move(order), metric_);
        if (!child || !made.insert(child->edge_hash()).second) continue;
        BeamState s;
        s.origin_signature = context.current_signature_hash;
        // origin_signature and parent_tour_hash are always set; the move record is added only when
        // recombine_with_record is on.
        if (options_.recombine_with_record) {
            MoveRecord r;
            r.first_parent = context.current_signature_hash;
            r.second_parent = context.partner_signature_hash;
            r.parent_score = context.current_score;
            r.move_score = score_of_cost(child->cost());
            r.kick_level = context.kick_size;
            r.move_key = MoveKey{kMoveRecombine, 0x3101};
            r.operator_key = OperatorKey{OperatorKind::Recombine, 0};
            s.move_record = r;
        }
        s.tour = std::move(child).value();
        s.parent_tour_hash = context.current_tour_hash;
        pool.push_back(std::move(s));
    }
}

void ToyAdapter::tour_features(const Tour& tour, std::int64_t value,
                               std::vector<std::int64_t>& out) const {
    // Logged even when features is off, in which case nothing is appended.
    log(ToyCall{ToyHook::Features, tour.edge_hash(), {}, 0, 0, LocalSearchKind::Seed});
    if (!options_.features) return;
    const auto longest = tour.longest_edges(metric_, 1);
    // Appends `value`, the cost of the first edge from longest_edges (0 when there is none), and
    // the node count.
    out.push_back(value);
    out.push_back(longest.empty() ? 0 : longest.front().cost);
    out.push_back(static_cast<std::int64_t>(tour.size()));
}

}  // namespace kolvane::testing
