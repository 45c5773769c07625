// A small deterministic problem adapter for the run tests: first-improvement
// 2-opt as the local-search step (the scout phase skips, like the TSP
// adapter), ranked 2-opt and relocation moves around the longest edges, random
// 2-opt kicks from the caller's generator, a greedy edge-union recombination
// and four tour features. Switches make it never improve or sleep in every
// step, and it logs every local-search request.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "adapter/search_adapter.h"
#include "metric/metric.h"
#include "tour/tour.h"
#include "util/checked.h"
#include "util/rng.h"

namespace kolvane::testing {

// Counter ids for the outcome stats. A skipped step sets only kSkippedCounter to 1, and a step
// that runs the 2-opt descent sets only kStepCounter to 1, so a test can tell the two paths apart.
inline constexpr std::uint16_t kSkippedCounter = 0x1006;
inline constexpr std::uint16_t kStepCounter = 0x1001;

// The metric and mode are fixed at construction. The only state that changes is the request log,
// which is guarded by log_mutex_, so the const hooks may be called from several threads at once.
class RunTestAdapter {
 public:
    // Improve runs the descent. NeverImprove returns every step's input tour unchanged. Sleep
    // waits `sleep_` before each step and then behaves like Improve.
    enum class Mode { Improve, NeverImprove, Sleep };

    explicit RunTestAdapter(quelmar::Metric metric, Mode mode = Mode::Improve,
                            std::chrono::milliseconds sleep = std::chrono::milliseconds(0))
        : metric_(std::move(metric)), mode_(mode), sleep_(sleep) {}

    // `n` random points on a 1000 x 1000 square (fixed seed).
    static quelmar::Metric random_points(std::uint64_t n, std::uint64_t seed) {
        // Each coordinate is an integer drawn with next_below(1000) and stored as a double, so the
        // same n and seed always give the same points.
        quelmar::XorShift64Star rng(seed);
        std::vector<quelmar::Point2d> points(n);
        for (auto& p : points) {
            p.x = static_cast<double>(rng.next_below(1000));
            p.y = static_cast<double>(rng.next_below(1000));
        }
        return quelmar::Metric::euclidean_2d(std::move(points), 1).value();
    }

    // Every edge costs 10: no tour is better than another.
    static quelmar::Metric uniform_matrix(std::uint64_t n) {
        // Zeroing the diagonal gives every node a distance of 0 to itself. Every other pair costs
        // 10, so any tour of n nodes costs 10n; for n = 5 that is 50.
        std::vector<std::int64_t> w(n * n, 10);
        for (std::uint64_t i = 0; i < n; ++i) w[i * n + i] = 0;
        return quelmar::Metric::explicit_matrix(n, std::move(w), 1).value();
    }

    // The tour 0, 1, ..., n-1 and rotated, shuffled variants of it.
    static std::vector<quelmar::Tour> seeds(const quelmar::Metric& metric, std::uint64_t count,
                                            std::uint64_t seed) {
        std::vector<quelmar::Tour> out;
        quelmar::XorShift64Star rng(seed);
        const std::uint64_t n = metric.dimension();
        for (std::uint64_t s = 0; s < count; ++s) {
            std::vector<std::uint64_t> order(n);
            for (std::uint64_t i = 0; i < n; ++i) order[i] = i;
            // The `s > 0` guard leaves the first tour as 0..n-1. Each later tour is a Fisher–Yates
            // shuffle drawn from the one generator, so the whole list depends only on seed and
            // count.
            for (std::uint64_t i = n; s > 0 && i > 1; --i) {
                std::swap(order[i - 1], order[rng.next_below(i)]);
            }
            out.push_back(quelmar::Tour::from_order(std::move(order), metric).value());
        }
        return out;
    }

    const quelmar::Metric& metric() const { return metric_; }
    // A constant that depends on neither the metric nor the mode.
    std::uint64_t fingerprint() const { return 0xF1A6E4; }

    // The request is logged before anything else, so skipped Scout steps and NeverImprove steps
    // also show up in sorted_log() and calls().
    LocalSearchOutcome lkh_search_step(const quelmar::Tour& tour,
                                       const LocalSearchRequest& request) const {
        {
            std::lock_guard<std::mutex> lock(log_mutex_);
            log_.push_back(request);
        }
        LocalSearchOutcome out;
        out.tour = tour;
        // The sleep comes before the skip test, so in Sleep mode even Scout requests are delayed.
        if (mode_ == Mode::Sleep) std::this_thread::sleep_for(sleep_);
        if (request.kind == LocalSearchKind::Scout || mode_ == Mode::NeverImprove) {
            out.stats.counters[kSkippedCounter] = 1;
            return out;
        }
        // Only a step that reaches the descent sets evaluations and kStepCounter.
        out.evaluations = 1;
        out.stats.counters[kStepCounter] = 1;
        const std::int64_t before = tour.cost();
        // FinalPolish allows up to 64 descent passes and every other non-scout kind allows 4. The
        // descent stops early once a pass finds no improving move.
        two_opt_descent(out.tour, request.kind == LocalSearchKind::FinalPolish ? 64 : 4);
        // improved and gain are set only when the cost strictly drops. For example, 5000 down to
        // 4800 gives a gain of 200.
        if (out.tour.cost() < before) {
            out.improved = 1;
            out.stats.gain = before - out.tour.cost();
        }
        return out;
    }

    // Builds candidates around the four longest edges. 2-opt pairs the edge's start position with
    // every position. Relocation moves the edge's far node in front of every allowed position.
    // Duplicates merge in the map, and the result is ranked by descending score and cut to eight.
    std::vector<RankedMove> ranked_moves(const quelmar::Tour& tour, std::uint16_t selector) const {
        std::map<TourMove, std::int64_t> found;
        const std::uint64_t n = tour.size();
        // Tours with fewer than five nodes yield no moves.
        if (n < 5) return {};
        for (const auto& e : tour.longest_edges(metric_, 4)) {
            const std::uint64_t a = tour.position_of(e.low);
            const std::uint64_t b = tour.position_of(e.high);
            // The edge's ends sit at adjacent positions a and b. If b follows a, the edge starts
            // at a, otherwise at b. With n = 6, a = 5, b = 0: (5 + 1) % 6 = 0, so p = 5.
            const std::uint64_t p = (b == (a + 1) % n) ? a : b;  // edge (o[p], o[p+1])
            for (std::uint64_t q = 0; q < n; ++q) {
                // Any selector other than kSelectTwoOpt produces relocation moves.
                if (selector == kSelectTwoOpt) {
                    const std::uint64_t lo = std::min(p, q);
                    const std::uint64_t hi = std::max(p, q);
                    // Pairs for which two_opt_delta yields nothing are skipped. When two long
                    // edges produce the same pair, the map keeps the larger score.
                    if (auto d = tour.two_opt_delta(lo, hi, metric_)) {
                        auto& s = found[TwoOptMove{lo, hi}];
                        s = std::max(s, quelmar::sat_neg_i64(*d));
                    }
                } else {
                    // start is the position just after the long edge's first end. Targets at start
                    // or start + 1 are skipped, and so is the case where start is the last
                    // position.
                    const std::uint64_t start = (p + 1) % n;
                    if (q == start || q == start + 1 || start + 1 >= n) continue;
                    quelmar::Tour copy = tour;
                    const std::int64_t before = copy.cost();
                    auto r = copy.relocate_segment(start, 1, q, metric_);
                    if (r.has_value() && r.value()) {
                        // The score is the cost before minus the cost after, measured on a trial
                        // copy. For example, 4800 down to 4750 scores 50.
                        found[RelocateMove{start, 1, q}] = before - copy.cost();
                    }
                }
            }
        }
        std::vector<RankedMove> moves;
        for (const auto& [m, s] : found) moves.push_back(RankedMove{s, m});
        // A stable sort over the map's ascending TourMove order keeps equal scores in key order,
        // so the ranking is deterministic.
        std::stable_sort(moves.begin(), moves.end(),
                         [](const RankedMove& x, const RankedMove& y) { return x.score > y.score; });
        if (moves.size() > 8) moves.resize(8);
        return moves;
    }

    // Runs max(size, 1) passes. Each pass tries up to eight random position pairs drawn from the
    // caller's generator, which advances in place, and the first applied 2-opt ends the pass.
    // Stagnation and phase are ignored.
    KickOutcome kick(quelmar::Tour tour, std::uint64_t size, std::uint64_t& rng,
                     std::uint64_t /*stagnation*/, LocalSearchKind /*phase*/) const {
        KickOutcome out;
        const std::uint64_t n = tour.size();
        for (std::uint64_t pass = 0; pass < std::max<std::uint64_t>(size, 1); ++pass) {
            bool applied = false;
            // With n ≤ 3 no attempt is made, so every pass fails. A size-3 kick on three nodes
            // gives applied 0 and failed_passes 3.
            for (int attempt = 0; attempt < 8 && n > 3 && !applied; ++attempt) {
                std::uint64_t i = quelmar::xorshift_next(rng) % n;
                std::uint64_t j = quelmar::xorshift_next(rng) % n;
                if (i > j) std::swap(i, j);
                // The nodes are read before the reversal, so the trace names the nodes that sat at
                // positions i and j beforehand.
                const std::uint64_t a = tour.node_at(i);
                const std::uint64_t b = tour.node_at(j);
                auto r = tour.apply_two_opt(i, j, metric_);
                if (r.has_value() && r.value()) {
                    applied = true;
                    // The trace is created only on the first success, so a kick in which every
                    // pass fails returns no trace.
                    if (!out.trace) out.trace.emplace();
                    out.trace->items.push_back(
                        TraceItem{a, b, quelmar::edge_key(a, b), MoveKey{kMoveKick, 0}});
                }
            }
            if (applied) {
                out.applied += 1;
            } else {
                out.failed_passes += 1;
            }
        }
        out.tour = std::move(tour);
        return out;
    }

    // Builds max(candidate_limit, 1) children. Each one starts at a random node and repeatedly
    // steps to the nearest unvisited neighbour of the current node in either parent. When none is
    // left, it falls back to the lowest-numbered unvisited node.
    void recombine_edge_union(const quelmar::Tour& first, const quelmar::Tour& partner,
                              const RecombineContext& context, std::vector<BeamState>& pool,
                              std::uint64_t& rng) const {
        const std::uint64_t n = first.size();
        const std::uint64_t children = std::max<std::uint64_t>(context.candidate_limit, 1);
        // Tours of two or fewer nodes produce no children. Identical children are not filtered
        // here.
        for (std::uint64_t c = 0; c < children && n > 2; ++c) {
            std::vector<bool> visited(n, false);
            std::vector<std::uint64_t> order;
            order.reserve(n);
            std::uint64_t at = quelmar::xorshift_next(rng) % n;
            visited[at] = true;
            order.push_back(at);
            while (order.size() < n) {
                std::uint64_t next = n;
                for (std::uint64_t x : {first.next(at), first.prev(at), partner.next(at),
                                        partner.prev(at)}) {
                    // Only a strictly shorter distance replaces the current pick, so ties keep the
                    // first candidate in the order first.next, first.prev, partner.next,
                    // partner.prev.
                    if (!visited[x] &&
                        (next == n || metric_.distance(at, x) < metric_.distance(at, next))) {
                        next = x;
                    }
                }
                for (std::uint64_t x = 0; next == n && x < n; ++x) {
                    if (!visited[x]) next = x;
                }
                visited[next] = true;
                order.push_back(next);
                at = next;
            }
            auto child = quelmar::Tour::from_order(std::move(order), metric_);
            // A child rejected by from_order is dropped without a trace.
            if (!child.has_value()) continue;
            BeamState state;
            state.tour = std::move(child).value();
            MoveRecord r;
            r.parent_score = context.current_score;
            // move_score comes from the child's whole cost through sat_neg_i64, not from a
            // difference against the parent.
            r.move_score = quelmar::sat_neg_i64(state.tour.cost());
            r.kick_level = context.kick_size;
            r.move_key = MoveKey{kMoveRecombine, 0x3101};
            r.operator_key = OperatorKey{OperatorKind::Recombine, 0};
            state.move_record = r;
            pool.push_back(std::move(state));
        }
    }

    // Appends four values in a fixed order: `value` as given, the cost of the first edge
    // longest_edges returns (0 when there is none), the sum over up to four of those edges, and
    // the node count. For example, edges of 120, 110, 90 and 80 give 120 and 400.
    void tour_features(const quelmar::Tour& tour, std::int64_t value,
                       std::vector<std::int64_t>& out) const {
        const auto edges = tour.longest_edges(metric_, 4);
        std::int64_t sum = 0;
        for (const auto& e : edges) sum += e.cost;
        out.push_back(value);
        out.push_back(edges.empty() ? 0 : edges.front().cost);
        out.push_back(sum);
        out.push_back(static_cast<std::int64_t>(metric_.dimension()));
    }

    // The requests seen so far, sorted (thread timing changes only their order).
    std::vector<LocalSearchRequest> sorted_log() const {
        // The copy is taken under the lock and sorted on five fields, so the result does not
        // depend on the order in which threads arrived.
        std::lock_guard<std::mutex> lock(log_mutex_);
        std::vector<LocalSearchRequest> copy = log_;
        std::sort(copy.begin(), copy.end(), [](const auto& a, const auto& b) {
            return std::tie(a.key, a.iteration, a.kind, a.candidate_index, a.random) <
                   std::tie(b.key, b.iteration, b.kind, b.candidate_index, b.random);
        });
        return copy;
    }
    // Counts every logged request, skipped ones included.
    std::size_t calls() const {
        std::lock_guard<std::mutex> lock(log_mutex_);
        return log_.size();
    }

 private:
    // First-improvement 2-opt for at most `passes` passes.
    void two_opt_descent(quelmar::Tour& tour, int passes) const {
        const std::uint64_t n = tour.size();
        for (int pass = 0; pass < passes; ++pass) {
            bool improved = false;
            // `i + 2 < n` keeps j ≥ i + 2 and avoids unsigned underflow on tiny tours. Each
            // improving move is applied at once, so later deltas are measured on the updated tour.
            for (std::uint64_t i = 0; i + 2 < n; ++i) {
                for (std::uint64_t j = i + 2; j < n; ++j) {
                    auto d = tour.two_opt_delta(i, j, metric_);
                    if (d && *d < 0) {
                        (void)tour.apply_two_opt(i, j, metric_);
                        improved = true;
                    }
                }
            }
            // Stops at the first pass that applies nothing, so a tour with no improving 2-opt
            // costs one scan.
            if (!improved) return;
        }
    }

    quelmar::Metric metric_;
    Mode mode_;
    std::chrono::milliseconds sleep_;
    // Both are mutable so the const hooks can append. log_ is read and written only while
    // log_mutex_ is held.
    mutable std::mutex log_mutex_;
    mutable std::vector<LocalSearchRequest> log_;
};

// Fails the build if the adapter stops meeting the SearchAdapter concept.
static_assert(SearchAdapter<RunTestAdapter>);

}  // namespace kolvane::testing
