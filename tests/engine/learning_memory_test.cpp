/*
 * Exercises the learning memory. recommend() turns a score difference, a sample count and an item
 * tally, set against a baseline tally, into a signed recommendation. LearningMemory::record()
 * takes batches of candidate, key and trace outcomes and updates reward and penalty scores,
 * per-key and per-move tallies, bounded recent lists and counters. decay() shrinks scores;
 * contexts switch on when a key's evidence beats its baseline; a saturated memory applies only
 * some batches and ignores visits. The tests set and read public fields directly, so each check
 * shows the state one call left behind.
 */
#include "learning/learning_memory.h"

#include <gtest/gtest.h>

#include <string_view>

namespace kolvane {
namespace {

// Tally fields are seen, positive, negative. Every outcome built here is decisive, so seen equals
// p + n.
Tally tally(std::uint64_t p, std::uint64_t n) { return Tally{p + n, p, n}; }

TEST(LearningRecommend, WorkedExamples) {
    struct Case {
        std::string_view name;
        std::int64_t a;
        std::uint64_t b;
        Tally item, base;
        std::uint64_t min_samples, shrink;
        std::int64_t want;
    };
    // Only "strong evidence" and "negative evidence" pass every gate. Each other case fails one: a
    // baseline of only 15 decisive outcomes, a score difference opposite to the rate difference, 3
    // samples under a minimum of 4, 11 under 12, or a zero score difference.
    const Case cases[] = {
        {"strong evidence", 5, 10, tally(8, 2), tally(10, 10), 4, 8, 1},
        {"baseline of 15", 5, 10, tally(8, 2), tally(8, 7), 4, 8, 0},
        {"wrong direction", -5, 10, tally(8, 2), tally(10, 10), 4, 8, 0},
        {"too few samples", 5, 3, tally(8, 2), tally(10, 10), 4, 8, 0},
        {"move minimum 12", 5, 11, tally(8, 2), tally(10, 10), 12, 24, 0},
        {"no score difference", 0, 10, tally(8, 2), tally(10, 10), 4, 8, 0},
        {"negative evidence", -40, 10, tally(1, 9), tally(10, 10), 4, 8, -17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(recommend(c.a, c.b, c.item, c.base, c.min_samples, c.shrink).value, c.want);
    }
    // Item rate (8 - 2) / 10 is 600000 ppm; the baseline rate (10 - 10) / 20 is 0, so the
    // difference is 600000. The other fields echo the inputs, with 10 + 10 decisive baseline
    // outcomes.
    const Recommendation r = recommend(5, 10, tally(8, 2), tally(10, 10), 4, 8);
    EXPECT_EQ(r.rate_diff_ppm, 600'000);
    EXPECT_EQ(r.baseline_decisive, 20U);
    EXPECT_EQ(r.score_diff, 5);
    EXPECT_EQ(r.samples, 10U);
    EXPECT_EQ(r.min_samples, 4U);

    // The rate difference must exceed 25000 strictly: item 41/39 (25000 ppm)
    // against an even baseline gives 0, 42/38 passes.
    EXPECT_EQ(recommend(100, 80, tally(41, 39), tally(10, 10), 4, 8).value, 0);
    EXPECT_NE(recommend(100, 80, tally(42, 38), tally(10, 10), 4, 8).value, 0);
    // An empty tally gives 0 rather than dividing by zero.
    EXPECT_EQ(success_rate_ppm(Tally{}), 0);
    // 2^40 positives still give exactly 1000000, with no overflow in the scaling.
    EXPECT_EQ(success_rate_ppm(tally(std::uint64_t{1} << 40, 0)), 1'000'000);
    // (1 - 2) / 3 in ppm, truncated toward zero.
    EXPECT_EQ(success_rate_ppm(tally(1, 2)), -333'333);
}

TEST(LearningMemory, CandidateOutcomeWeights) {
    LearningMemory m;
    const std::uint64_t k = 42;
    // CandidateOutcome fields are: optional move key, key, positive flag, repeat, stage. A
    // negative MoveGain at repeat 0 adds a penalty of 1.
    m.record({CandidateOutcome{std::nullopt, k, false, 0, OutcomeStage::MoveGain}});
    EXPECT_EQ(m.key_penalty.at(k), 1);
    // A negative GlobalBest at repeat 1 adds 6, half the 12 a positive one adds below.
    m.record({CandidateOutcome{std::nullopt, k, false, 1, OutcomeStage::GlobalBest}});
    EXPECT_EQ(m.key_penalty.at(k), 7);
    m.record({CandidateOutcome{MoveKey{kMoveTwoOpt, 0}, k, true, 1, OutcomeStage::GlobalBest}});
    EXPECT_EQ(m.key_reward.at(k), 12);
    // The move reward rises only because this outcome carries a move key; the two before had none.
    EXPECT_EQ(m.move_reward.at(MoveKey{kMoveTwoOpt, 0}), 12);
    EXPECT_EQ(m.counters.negative_candidate_outcomes, 2U);
    // candidate_outcomes is indexed by stage: MoveGain counts at 1 and GlobalBest at 5.
    EXPECT_EQ(m.counters.candidate_outcomes[1], 1U);
    EXPECT_EQ(m.counters.candidate_outcomes[5], 2U);
    // Key 42 sits in both recent lists, one per sign.
    EXPECT_EQ(m.recent_negative.front(), k);
    EXPECT_EQ(m.recent_positive.front(), k);
    EXPECT_EQ(m.key_tally.at(k).positive, 1U);
    EXPECT_EQ(m.key_tally.at(k).negative, 2U);
}

TEST(LearningMemory, ConstructedOutcomeIsANeutralTally) {
    LearningMemory m;
    for (bool positive : {true, false}) {
        // Constructed outcomes are only tallied, whether positive or negative.
        m.record(
            {CandidateOutcome{MoveKey{kMoveKick, 0}, 9, positive, 0, OutcomeStage::Constructed}});
    }
    EXPECT_TRUE(m.key_reward.empty());
    EXPECT_TRUE(m.key_penalty.empty());
    EXPECT_TRUE(m.move_reward.empty());
    EXPECT_TRUE(m.recent_positive.empty());
    EXPECT_TRUE(m.recent_negative.empty());
    EXPECT_EQ(m.key_tally.at(9).seen, 2U);
    // seen counts both outcomes while decisive() counts neither, so neutral outcomes never feed a
    // rate.
    EXPECT_EQ(m.key_tally.at(9).decisive(), 0U);
    EXPECT_EQ(m.move_tally.at(MoveKey{kMoveKick, 0}).seen, 2U);
    // Constructed counts at index 0.
    EXPECT_EQ(m.counters.candidate_outcomes[0], 2U);
}

TEST(LearningMemory, RecentListsKeepThirtyTwoDistinctKeys) {
    LearningMemory m;
    // KeyOutcome{key, weight}: keys 1..32 fill the list exactly.
    for (std::uint64_t k = 1; k <= 32; ++k) m.record({KeyOutcome{k, 4}});
    m.record({KeyOutcome{5, 4}});  // already held: position unchanged
    EXPECT_EQ(m.recent_positive.size(), 32U);
    // Key 5 stays at index 4, where it landed among keys 1..5.
    EXPECT_EQ(m.recent_positive[4], 5U);
    // A new key at capacity drops the oldest, key 1.
    m.record({KeyOutcome{33, 4}});
    EXPECT_EQ(m.recent_positive.size(), 32U);
    EXPECT_EQ(m.recent_positive.front(), 2U);
    EXPECT_EQ(m.recent_positive.back(), 33U);
    // 33 distinct keys plus the repeat of 5. Every record counts, even when the list does not
    // change.
    EXPECT_EQ(m.counters.key_outcomes, 34U);
    // Key 5 scored 4 twice, so repeats still add reward.
    EXPECT_EQ(m.key_reward.at(5), 8);
}

TEST(LearningMemory, ScoresClampAndDecay) {
    LearningMemory::ScoreMap scores;
    // add_key_score is static and works on any ScoreMap: 510 + 10 caps at 512.
    LearningMemory::add_key_score(scores, 1, 510);
    LearningMemory::add_key_score(scores, 1, 10);
    EXPECT_EQ(scores.at(1), 512);
    // Scores floor at 0, and a negative delta on an absent key still creates the entry at 0.
    LearningMemory::add_key_score(scores, 2, -5);
    EXPECT_EQ(scores.at(2), 0);
    // Adding INT32_MAX to 512 stays at the cap, with no overflow.
    LearningMemory::add_key_score(scores, 1, INT32_MAX);
    EXPECT_EQ(scores.at(1), 512);

    LearningMemory m;
    m.key_reward[7] = 3;
    // Repeated decay takes 3 to 2 to 1, and an entry that reaches 0 is erased rather than kept.
    m.decay();
    EXPECT_EQ(m.key_reward.at(7), 2);
    m.decay();
    EXPECT_EQ(m.key_reward.at(7), 1);
    m.decay();
    EXPECT_EQ(m.key_reward.count(7), 0U);
    EXPECT_EQ(m.counters.decays, 3U);
}

TEST(LearningMemory, TraceGradeZeroPenalisesEveryKey) {
    LearningMemory m;
    TraceItem item{100, 200, 300, MoveKey{kMoveKick, 0}};
    // TraceOutcome fields are: key, optional move key, items, grade. A TraceItem holds three keys
    // and a move key.
    m.record({TraceOutcome{7, std::nullopt, {item}, 0}});
    const std::uint64_t pair = trace_pair_key(100, 200);
    // Grade 0 penalises the first key, the pair key of the first two and the third key by 3, but
    // the second key by only 1. That makes four negative key updates.
    EXPECT_EQ(m.key_penalty.at(100), 3);
    EXPECT_EQ(m.key_penalty.at(pair), 3);
    EXPECT_EQ(m.key_penalty.at(300), 3);
    EXPECT_EQ(m.key_penalty.at(200), 1);
    EXPECT_EQ(m.move_penalty.at(MoveKey{kMoveKick, 0}), 3);
    EXPECT_EQ(m.counters.unchanged_traces, 1U);
    EXPECT_EQ(m.counters.trace_items, 1U);
    EXPECT_EQ(m.counters.negative_key_updates, 4U);
    // Only the trace's own key, 7, lands in recent_negative; the item keys do not.
    ASSERT_EQ(m.recent_negative.size(), 1U);
    EXPECT_EQ(m.recent_negative.front(), 7U);
    // Pins the exact pair-key formula, so stored pair keys stay stable.
    EXPECT_EQ(pair, std::rotl(std::uint64_t{100}, 17) ^ (200 * 0x9E3779B97F4A7C15ULL));

    // Grade 2 rewards with weight 3 (first key 1) and counts an improving trace.
    LearningMemory g;
    g.record({TraceOutcome{8, std::nullopt, {item}, 2}});
    EXPECT_EQ(g.key_reward.at(100), 3);
    EXPECT_EQ(g.key_reward.at(200), 1);
    EXPECT_EQ(g.move_reward.at(MoveKey{kMoveKick, 0}), 3);
    EXPECT_EQ(g.counters.changed_traces, 1U);
    EXPECT_EQ(g.counters.improving_traces, 1U);
    EXPECT_EQ(g.recent_positive.front(), 8U);

    // An empty trace does nothing at all.
    LearningMemory e;
    // An empty item list leaves even the changed-trace counter and recent lists untouched,
    // whatever the grade.
    e.record({TraceOutcome{9, std::nullopt, {}, 1}});
    EXPECT_EQ(e.counters.changed_traces, 0U);
    EXPECT_TRUE(e.recent_positive.empty());
}

// Fills the baselines with decisive outcomes without activating any context.
void saturate(LearningMemory& m) {
    // 8192 decisive outcomes in one baseline are enough to saturate; 8191 are not, as checked
    // below.
    m.key_baseline[(3 << 8) | 0] = Tally{8192, 4096, 4096};
    m.active_contexts = {static_cast<std::uint8_t>(LearningContext::Outcome)};
}

TEST(LearningMemory, SaturationAppliesEverySixteenthBatch) {
    LearningMemory m;
    saturate(m);
    ASSERT_TRUE(m.is_saturated());
    int applied = 0;
    // Every fifth batch is empty. Only batches 16, 32 and 48 apply their outcome, and none of
    // those is empty.
    for (int batch = 1; batch <= 48; ++batch) {
        const std::uint64_t before = m.counters.key_outcomes;
        if (batch % 5 == 0) {
            m.record({});  // empty batches count like any other
        } else {
            m.record({KeyOutcome{1000 + static_cast<std::uint64_t>(batch), 4}});
        }
        if (m.counters.key_outcomes != before) {
            ++applied;
            EXPECT_EQ(batch % 16, 0) << batch;
        }
    }
    // saturated_batches counts every batch, whether applied or skipped, empty or not.
    EXPECT_EQ(m.counters.saturated_batches, 48U);
    EXPECT_EQ(applied, 3);

    // Another active context ends saturation; so does too small a baseline.
    m.active_contexts.insert(static_cast<std::uint8_t>(LearningContext::Selection));
    EXPECT_FALSE(m.is_saturated());
    LearningMemory small;
    small.key_baseline[0] = Tally{8191, 8191, 0};
    EXPECT_FALSE(small.is_saturated());
    // 8191 + 1 decisive outcomes across the key and move baselines together reach saturation. An
    // empty context set does not prevent it.
    small.move_baseline[1] = Tally{1, 1, 0};
    EXPECT_TRUE(small.is_saturated());

    // A saturated memory takes no visits.
    small.note_visit(5);
    EXPECT_EQ(small.visit_score(5), 0);
    LearningMemory fresh;
    fresh.note_visit(5);
    fresh.note_visit(5);
    EXPECT_EQ(fresh.visit_score(5), 2);
    EXPECT_EQ(fresh.counters.visits_added, 2U);
}

TEST(LearningMemory, ContextsActivateAndRefresh) {
    LearningMemory m;
    // Build a Selection baseline of 20 decisive outcomes (10/10) over other keys.
    for (std::uint64_t k = 1; k <= 10; ++k) {
        // Keys 1..10 succeed and 101..110 fail, giving a 20-outcome baseline with rate 0 and no
        // key standing out.
        m.record({CandidateOutcome{std::nullopt, k, true, 0, OutcomeStage::Selected}});
        m.record({CandidateOutcome{std::nullopt, 100 + k, false, 0, OutcomeStage::Selected}});
    }
    EXPECT_FALSE(m.is_active(LearningContext::Selection));
    // Key 500 succeeds repeatedly: its rate beats the baseline and its score grows.
    for (int i = 0; i < 6; ++i) {
        // Six successes on one key are enough to switch Selection on.
        m.record({CandidateOutcome{std::nullopt, 500, true, 0, OutcomeStage::Selected}});
    }
    EXPECT_TRUE(m.is_active(LearningContext::Selection));
    const Recommendation r = m.key_recommendation(LearningContext::Selection, KeyKind::State, 500);
    EXPECT_GT(r.value, 0);
    EXPECT_GT(m.recency_recommendation(500).value, 0);

    // Once the scores have decayed away, a refresh drops the context.
    for (int i = 0; i < 40; ++i) m.decay();
    // 40 decays empty key_reward, and the refresh then finds no supporting score.
    EXPECT_TRUE(m.key_reward.empty());
    EXPECT_FALSE(m.is_active(LearningContext::Selection));

    const auto exported = m.exported_counters();
    // Exported counters sit at fixed positions: 0 for positive key updates, 11 for
    // candidate_outcomes[3], 14 for negative candidate outcomes.
    EXPECT_EQ(exported[0], m.counters.positive_key_updates);
    EXPECT_EQ(exported[11], m.counters.candidate_outcomes[3]);
    EXPECT_EQ(exported[14], m.counters.negative_candidate_outcomes);
    const auto tallies = m.tally_summary();
    // 21 keys were tallied: the 20 baseline keys plus key 500.
    EXPECT_EQ(tallies[0], 21U);
    EXPECT_EQ(tallies[1], 1U);  // only key 500 holds >= 4 decisive outcomes
    EXPECT_EQ(tallies[2], 0U);
}

}  // namespace
}  // namespace kolvane
