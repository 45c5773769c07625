/*
 * Tests the RunStats merge rules and its output lists. filled() gives every field a distinct
 * non-zero value, so a merge that drops, swaps or double-counts a field shows up in whole-record
 * equality. Merging sums the counters with wraparound, keeps the larger archive length and largest
 * gain, and keeps the first non-zero fingerprint. It also keeps the existing winner summary when
 * the other side has none. merge_step folds per-step counters and gains into a run record. The
 * counter and timing output lists are checked for their exact keys, order and unit conversion.
 */
#include "core/run_stats.h"

#include <gtest/gtest.h>

namespace kolvane {
namespace {

// A record with every field set to a distinct non-zero value.
RunStats filled() {
    RunStats s;
    std::uint64_t v = 1;
    // next post-increments, so fields receive 1, 2, 3 and so on in assignment order; largest_gain
    // gets 77 on its own.
    auto next = [&] { return v++; };
    s.largest_gain = 77;
    s.kick_target_total = next();
    s.kick_distance_total = next();
    s.learning_influences = next();
    s.layer_calls = next();
    s.withheld_recommendations = next();
    s.backed_recommendations = next();
    s.seed_phase_ns = next();
    s.candidate_construction_ns = next();
    s.scout_local_search_ns = next();
    s.intensify_local_search_ns = next();
    s.selection_ns = next();
    s.layer_ns = next();
    s.kick_phase_ns = next();
    s.hold_ns = next();
    s.recombination_ns = next();
    s.final_polish_ns = next();
    s.parallel_overhead_ns = next();
    s.runs = next();
    s.iterations = next();
    s.fingerprint = next();
    s.stopped_early_runs = next();
    s.wall_time_budget_hits = next();
    s.candidate_limit_hits = next();
    s.evaluation_budget_hits = next();
    s.candidate_states = next();
    s.scout_evaluations = next();
    s.intensify_evaluations = next();
    s.final_polish_evaluations = next();
    s.local_search_calls = next();
    s.accepted_moves = next();
    s.failed_moves = next();
    // One entry in each step map, with otherwise unused keys, so map merging is covered.
    s.step_counters[0x1006] = next();
    s.step_timer_counts[0x2001] = next();
    s.step_timer_nanos[0x2001] = next();
    s.kick_phases = next();
    s.kick_candidates = next();
    s.failed_kick_phases = next();
    s.restarts = next();
    s.reinjected_entries = next();
    s.accepted_worse = next();
    s.escalated_acceptances = next();
    s.rejected_states = next();
    s.chain_successes = next();
    s.level_changes = next();
    s.global_best_updates = next();
    s.visit_influenced_layers = next();
    s.duplicate_states = next();
    s.new_basin_entries = next();
    s.basin_hits = next();
    s.seen_hits = next();
    s.seen_kick_states = next();
    s.kept_children = next();
    s.duplicate_hashes = next();
    // Every element of both learning arrays gets its own value.
    for (auto& c : s.learning_counters) c = next();
    for (auto& c : s.learning_tallies) c = next();
    // A braced list evaluates left to right, so these fields get consecutive values in declaration
    // order.
    s.winner_summary = {next(), next(), next(), next(), true};
    s.move_totals_sum = {next(), next(), next(), next(), next()};
    s.move_totals[MoveKey{kMoveTwoOpt, 0}] = {next(), next(), next(), next(), next()};
    s.parents_expanded = next();
    s.candidates_constructed = next();
    s.recombination_calls = next();
    s.recombination_produced = next();
    s.recombination_produce_calls = next();
    OpStats op;
    op.elapsed_ns = next();
    op.attempts = next();
    op.flagged = next();
    s.op_totals[OperatorKey{OperatorKind::Hold, 0}] = op;
    // The same operator record also fills one bucket entry, so bucket merging is covered.
    s.bucket_totals[{OperatorKey{OperatorKind::Hold, 0}, 1}] = op;
    s.archive_length = next();
    s.archive_diversity = next();
    s.archive_niches = next();
    s.parallel_candidate_batches = next();
    s.parallel_candidate_jobs = next();
    s.common_edge_tours = next();
    s.common_edge_count = next();
    return s;
}

// Merging into a default record must reproduce the source exactly. A default record has no largest
// gain, so merging one leaves the optional as it was.
TEST(RunStats, MergeIntoEmptyIsIdentity) {
    const RunStats source = filled();
    RunStats into;
    into.merge(source);
    EXPECT_EQ(into, source);

    // And merging an empty record changes nothing.
    RunStats again = source;
    again.merge(RunStats{});
    EXPECT_EQ(again, source);
    EXPECT_FALSE(RunStats{}.largest_gain.has_value());
}

// b differs from a only in the fields with special rules. Every plain counter doubles, while the
// fingerprint, largest gain, archive length and winner summary follow their own rules.
TEST(RunStats, MergeSumsAndSpecialRules) {
    const RunStats a = filled();
    RunStats b = filled();
    b.fingerprint = 999;
    b.largest_gain.reset();
    b.archive_length = 1;
    b.winner_summary = {};
    RunStats m = a;
    m.merge(b);
    EXPECT_EQ(m.runs, 2 * a.runs);
    EXPECT_EQ(m.kick_target_total, 2 * a.kick_target_total);
    EXPECT_EQ(m.step_counters.at(0x1006), 2 * a.step_counters.at(0x1006));
    EXPECT_EQ(m.op_totals.at(OperatorKey{OperatorKind::Hold, 0}).attempts,
              2 * a.op_totals.at(OperatorKey{OperatorKind::Hold, 0}).attempts);
    // One learning counter stands for the arrays' element-wise sums.
    EXPECT_EQ(m.learning_counters[14], 2 * a.learning_counters[14]);
    // a's fingerprint is non-zero, so b's 999 is ignored. b has no gain, so a's 77 stays. The
    // maximum of a's archive length and 1 is a's.
    EXPECT_EQ(m.fingerprint, a.fingerprint);  // first non-zero kept
    EXPECT_EQ(m.largest_gain, 77);
    EXPECT_EQ(m.archive_length, a.archive_length);
    EXPECT_EQ(m.winner_summary, a.winner_summary);  // other side carries none

    // Fingerprint taken from the other side when zero.
    RunStats z;
    // A zero fingerprint takes the other side's 999.
    z.merge(b);
    EXPECT_EQ(z.fingerprint, 999U);

    // Sums wrap instead of saturating.
    RunStats w1, w2;
    // UINT64_MAX plus 2 wraps to 1.
    w1.accepted_moves = UINT64_MAX;
    w2.accepted_moves = 2;
    w1.merge(w2);
    EXPECT_EQ(w1.accepted_moves, 1U);
}

TEST(RunStats, ArchiveLengthsAndGainsMergeAsMaxima) {
    RunStats total;
    // The lengths 64, 12 and 40 merge to their maximum, 64, not their sum, 116.
    for (std::uint64_t len : {64U, 12U, 40U}) {
        RunStats r;
        r.archive_length = len;
        total.merge(r);
    }
    EXPECT_EQ(total.archive_length, 64U);

    RunStats run;
    // Gains 5, 12 and none give 12. Three steps with counter 1 give 3, and three with 10 ns give
    // 30 in the 128-bit timer. A counter never set reads as 0.
    for (std::optional<std::int64_t> gain :
         {std::optional<std::int64_t>{5}, std::optional<std::int64_t>{12},
          std::optional<std::int64_t>{}}) {
        StepStats step;
        step.gain = gain;
        step.counters[0x1006] = 1;
        step.timer_nanos[0x2001] = 10;
        run.merge_step(step);
    }
    EXPECT_EQ(run.largest_gain, 12);
    EXPECT_EQ(run.step_counter(0x1006), 3U);
    EXPECT_EQ(run.step_counter(0x1001), 0U);
    EXPECT_EQ(run.step_timer_nanos.at(0x2001), static_cast<u128>(30));

    // Gains -3 then -7 keep -3. The first gain is taken even when negative, rather than compared
    // against zero.
    RunStats negative;
    StepStats s;
    s.gain = -3;
    negative.merge_step(s);
    s.gain = -7;
    negative.merge_step(s);
    EXPECT_EQ(negative.largest_gain, -3);
}

TEST(RunStats, OutputKeysInOrder) {
    RunStats s;
    s.runs = 4;
    s.global_best_updates = 9;
    s.parallel_candidate_jobs = 13;
    s.candidate_construction_ns = 1'500'000'000;
    // Thirteen counters in fixed order; positions 0, 10 and 12 are runs, global-best updates and
    // parallel jobs.
    const auto counters = stats_counter_outputs(s);
    const char* const want_counters[] = {"stats_runs",
                                         "stats_iterations",
                                         "stats_stopped_early_runs",
                                         "stats_wall_time_budget_hits",
                                         "stats_candidate_states",
                                         "stats_local_search_calls",
                                         "stats_scout_evaluations",
                                         "stats_intensify_evaluations",
                                         "stats_final_polish_evaluations",
                                         "stats_accepted_moves",
                                         "stats_global_best_updates",
                                         "stats_parallel_candidate_batches",
                                         "stats_parallel_candidate_jobs"};
    ASSERT_EQ(counters.size(), std::size(want_counters));
    for (std::size_t i = 0; i < counters.size(); ++i) EXPECT_EQ(counters[i].key, want_counters[i]);
    EXPECT_EQ(counters[0].value, 4U);
    EXPECT_EQ(counters[10].value, 9U);
    EXPECT_EQ(counters[12].value, 13U);

    // Five timings in fixed order. 1,500,000,000 ns converts to 1.5 s, and an unset timer gives 0.
    const auto timings = stats_timing_outputs(s);
    const char* const want_timings[] = {
        "timing_candidate_construction_seconds", "timing_scout_local_search_seconds",
        "timing_intensify_local_search_seconds", "timing_final_polish_seconds",
        "timing_parallel_overhead_seconds"};
    ASSERT_EQ(timings.size(), std::size(want_timings));
    for (std::size_t i = 0; i < timings.size(); ++i) EXPECT_EQ(timings[i].key, want_timings[i]);
    EXPECT_EQ(timings[0].seconds, 1.5);
    EXPECT_EQ(timings[4].seconds, 0.0);
    // The conversion handles values beyond 64 bits: 2^100 ns must equal 1.2676506002282294e30 /
    // 1e9 seconds.
    EXPECT_EQ(nanos_to_seconds(static_cast<u128>(1) << 100), 1.2676506002282294e30 / 1e9);
}

}  // namespace
}  // namespace kolvane
