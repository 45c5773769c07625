/*
 * Converts fractional seconds into a saturating seconds-plus-nanoseconds limit, builds a
 * normalised copy of a configuration (positive counts raised to 1, per-million values clamped,
 * elite slots capped), and derives the worker mode bits and counts from the resolved run and batch
 * worker counts.
 */
#include "core/engine_config.h"

#include <cmath>

namespace kolvane {

namespace {

std::uint64_t at_least_one(std::uint64_t v) { return v == 0 ? 1 : v; }

std::uint32_t clamp_ppm(std::uint32_t v) {
    // For example, 0 becomes 1 and 2'000'000 becomes 1'000'000.
    if (v == 0) return 1;
    return v > 1'000'000 ? 1'000'000 : v;
}

}  // namespace

MaxDuration MaxDuration::from_seconds_f64(double seconds) {
    // The negated test also catches NaN, since NaN > 0.0 is false.
    if (!(seconds > 0.0)) return {};
    // This is 2^64; at or above it the cast to uint64 would overflow, so the result saturates.
    if (seconds >= 18446744073709551616.0) return {UINT64_MAX, 999'999'999};
    double whole = std::floor(seconds);
    auto s = static_cast<std::uint64_t>(whole);
    double frac_ns = std::round((seconds - whole) * 1e9);
    auto ns = static_cast<std::uint64_t>(frac_ns);
    // Rounding can carry a whole second: a fraction that rounds to 1e9 ns becomes one more second
    // and 0 ns.
    if (ns >= 1'000'000'000) {
        if (s == UINT64_MAX) return {UINT64_MAX, 999'999'999};
        ++s;
        ns -= 1'000'000'000;
    }
    return {s, static_cast<std::uint32_t>(ns)};
}

EngineConfig EngineConfig::normalized() const {
    EngineConfig c = *this;
    c.runs = at_least_one(runs);
    c.iterations = at_least_one(iterations);
    c.no_improvement_limit = at_least_one(no_improvement_limit);
    // This must come before the elite-slot cap, which subtracts 1 from the raised width; a width
    // of 0 would otherwise wrap.
    c.beam_width = at_least_one(beam_width);
    c.candidates_per_state = at_least_one(candidates_per_state);
    c.moves_per_candidate = at_least_one(moves_per_candidate);
    c.signature_edges = at_least_one(signature_edges);
    c.reorder_period = at_least_one(reorder_period);
    c.scout_budget = at_least_one(scout_budget);
    c.intensify_budget = at_least_one(intensify_budget);
    c.kick_strength = at_least_one(kick_strength);
    c.basin_capacity = at_least_one(basin_capacity);
    // May become 0 (no reinjection); never raised.
    c.beam_elite_slots = beam_elite_slots < c.beam_width - 1 ? beam_elite_slots : c.beam_width - 1;
    // Written this way so that NaN and -0.0 both become +0.0.
    c.acceptance_tolerance = acceptance_tolerance > 0.0 ? acceptance_tolerance : 0.0;
    c.level_threshold_ppm = clamp_ppm(level_threshold_ppm);
    c.share_ppm = clamp_ppm(share_ppm);
    c.kick_share_ppm = clamp_ppm(kick_share_ppm);
    return c;
}

void EngineConfig::set_worker_counts(std::uint64_t run, std::uint64_t batch) {
    // For example, run=1 and batch=3 give mode 2 with run_workers 3, the count batch_worker_count
    // reads in that mode.
    unsigned mode = (run != 1 ? 1U : 0U) + (batch != 1 ? 2U : 0U);
    worker_mode = static_cast<WorkerMode>(mode);
    run_workers = run != 1 ? run : batch;
    batch_workers = batch;
}

}  // namespace kolvane
