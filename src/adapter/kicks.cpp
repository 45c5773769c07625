// Kicks: random perturbations that move a tour out of its local optimum.
//
// Idea: a kick is a number of passes; each pass draws one of four operators
// by percent bands that shift towards larger changes as the kick grows
// stronger: the double bridge (Martin, Otto & Felten 1991, the classic
// non-sequential 4-opt that 2-opt and 3-opt cannot undo in one step), a
// random segment relocation (Or-opt style), a segment move that reinserts two
// adjacent blocks in swapped order with optional reversals (a random 3-opt),
// or a double bridge followed by a segment move. A pass whose operator
// changed nothing falls back to random 2-opt moves. Every draw is one
// xorshift64* step of the engine's state, consumed in a fixed order, so a
// kick is reproducible from the state, the tour and its arguments.
// Complexity: O(n) per applied move (the tour operations copy or reverse at
// most the whole order); draws are bounded per pass (at most 3 + 3 + 24 * 3 +
// 32 * 3 + 1 + 16 * 2).
#include <algorithm>
#include <array>
#include <vector>

#include "adapter/problem_context.h"
#include "util/rng.h"

namespace quelmar {

using kolvane::KickOutcome;
using kolvane::LocalSearchKind;
using kolvane::TraceItem;

namespace {

constexpr uint64_t kFallbackTries = 16;
constexpr uint64_t kRelocationDraws = 24;
constexpr uint64_t kSegmentTries = 32;
constexpr uint64_t kRelocationLengthCap = 64;

uint64_t draw_mod(uint64_t& rng, uint64_t m) { return xorshift_next(rng) % m; }

// The item of a move touching nodes a and b (read before the move).
void push_item(std::vector<TraceItem>& items, uint64_t a, uint64_t b) {
    TraceItem item;
    item.base_key = a;
    item.first_key = b;
    item.second_key = edge_key(a, b);
    item.move_key = kolvane::MoveKey{kolvane::kMoveKick, 0};
    items.push_back(item);
}

bool applied(const Result<bool, TspError>& r) { return r.has_value() && r.value(); }

// Up to 16 random 2-opt tries; true when one applied.
bool fallback_two_opt(Tour& tour, const Metric& metric, uint64_t& rng,
                      std::vector<TraceItem>& items) {
    const uint64_t n = tour.size();
    for (uint64_t t = 0; t < kFallbackTries; ++t) {
        uint64_t i = 0, j = 0;
        if (n > 1) {
            i = draw_mod(rng, n);
            j = draw_mod(rng, n);
        }
        const uint64_t lo = std::min(i, j), hi = std::max(i, j);
        if (n == 0) continue;
        const uint64_t a = tour.node_at(lo), b = tour.node_at(hi);
        if (applied(tour.apply_two_opt(lo, hi, metric))) {
            push_item(items, a, b);
            return true;
        }
    }
    return false;
}

}  // namespace

bool ProblemContext::kick_double_bridge(Tour& tour, uint64_t& rng,
                                        std::vector<TraceItem>& items) const {
    const uint64_t n = tour.size();
    if (n < 8) return false;
    const uint64_t q = n / 4, h = n / 2, t = 3 * n / 4;
    const uint64_t p0 = q - 1 >= 2 ? draw_mod(rng, q - 1) : 0;
    uint64_t p1 = std::max(q, p0 + 2);
    if (h >= p1 + 2) p1 += draw_mod(rng, h - p1);
    uint64_t p2 = std::max(h, p1 + 2);
    if (t >= p2 + 2) p2 += draw_mod(rng, t - p2);
    uint64_t p3 = std::max(t, p2 + 2);
    if (p3 >= n - 1) return false;
    if (n - 1 >= p3 + 2) p3 += draw_mod(rng, n - 1 - p3);
    const uint64_t a = tour.node_at(p0), b = tour.node_at(p2);
    if (!applied(tour.exchange_segments({p0, p1, p2, p3}, instance->metric))) return false;
    push_item(items, a, b);
    return true;
}

bool ProblemContext::kick_random_relocation(Tour& tour, uint64_t& rng,
                                            std::vector<TraceItem>& items) const {
    const uint64_t n = tour.size();
    if (n < 4) return false;
    const uint64_t m = std::min(std::max<uint64_t>(n / 5, 1), n - 2);
    const uint64_t m_capped = std::min(m, kRelocationLengthCap);
    for (uint64_t d = 0; d < kRelocationDraws; ++d) {
        const uint64_t len = m >= 2 ? 1 + draw_mod(rng, m_capped) : 1;
        const uint64_t start = draw_mod(rng, n - len + 1);
        const uint64_t target = draw_mod(rng, n + 1);
        if (start <= target && target <= start + len) continue;
        if ((start == 0 && target == n) || (start + len == n && target == 0)) continue;
        const uint64_t a = tour.node_at(start), b = tour.node_at(target % n);
        if (!applied(tour.relocate_segment(start, len, target, instance->metric))) return false;
        push_item(items, a, b);
        return true;
    }
    return false;
}

bool ProblemContext::kick_segment_move(Tour& tour, uint64_t& rng,
                                       std::vector<TraceItem>& items) const {
    const uint64_t n = tour.size();
    if (n < 6) return false;
    for (uint64_t t = 0; t < kSegmentTries; ++t) {
        std::array<uint64_t, 3> q = {draw_mod(rng, n - 1), draw_mod(rng, n - 1),
                                     draw_mod(rng, n - 1)};
        std::sort(q.begin(), q.end());
        if (!(q[0] + 1 < q[1] && q[1] + 1 < q[2])) continue;
        // The raw state, not the multiplied output, picks the variant.
        const uint64_t variant = xorshift_advance(rng) % 4;
        const uint64_t a = tour.node_at(q[0]), b = tour.node_at(q[2]);
        if (!applied(tour.reinsert_blocks(q, variant, instance->metric))) return false;
        push_item(items, a, b);
        return true;
    }
    return false;
}

KickOutcome ProblemContext::kick(Tour tour, uint64_t strength, uint64_t& rng, uint64_t stagnation,
                                 LocalSearchKind phase) const {
    const bool strong = strength >= 3 || phase == LocalSearchKind::Kick;
    const bool medium = strength >= 2 || stagnation != 0;
    const uint64_t v = strong ? 35 : medium ? 25 : 15;
    const uint64_t x = strong ? 20 : medium ? 25 : 35;
    const uint64_t w = strong || medium ? 5 : 0;
    const uint64_t t1 = v + w + 25;
    const uint64_t t2 = t1 + x;

    KickOutcome out;
    std::vector<TraceItem> items;
    const uint64_t passes = std::max<uint64_t>(strength, 1);
    for (uint64_t pass = 0; pass < passes; ++pass) {
        const uint64_t r = xorshift_next(rng) % 100;
        uint64_t moves = 0;
        if (r < v) {
            moves += kick_double_bridge(tour, rng, items) ? 1 : 0;
        } else if (r < t1) {
            moves += kick_random_relocation(tour, rng, items) ? 1 : 0;
        } else if (r < t2) {
            moves += kick_segment_move(tour, rng, items) ? 1 : 0;
        } else {
            moves += kick_double_bridge(tour, rng, items) ? 1 : 0;
            moves += kick_segment_move(tour, rng, items) ? 1 : 0;
        }
        if (moves == 0) {
            if (fallback_two_opt(tour, instance->metric, rng, items)) {
                moves = 1;
            } else {
                out.failed_passes += 1;
            }
        }
        out.applied += moves;
    }
    if (!items.empty()) out.trace = kolvane::PendingTrace{std::nullopt, std::nullopt, items};
    out.tour = std::move(tour);
    return out;
}

}  // namespace quelmar
