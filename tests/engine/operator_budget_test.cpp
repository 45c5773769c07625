/*
 * Exercises the operator budget and its helpers. OpStats::value turns per-operator counters into a
 * score, and weight() falls back to a per-kind default. record() and the credit_* calls route a
 * MoveRecord into the operator, size-bucket, parent-pair and move maps; the *_stats maps are
 * halved at 256 uses while the *_totals maps keep full counts. Further tests pin distance windows
 * and their median, size buckets, and which key parameters take part in equality. Others cover
 * AcceptanceWindow's thresholds, LevelController's one-step level rule and ImprovementWindow's
 * classification. Each test builds fresh objects and checks exact numbers.
 */
#include "operator_budget/operator_budget.h"

#include <gtest/gtest.h>

#include <string_view>

namespace kolvane {
namespace {

constexpr OperatorKey kRandomKick{OperatorKind::RandomKick, kKickOperatorParam};
constexpr OperatorKey kHold{OperatorKind::Hold, kKickOperatorParam};
constexpr OperatorKey kRecombine{OperatorKind::Recombine, kKickOperatorParam};

TEST(OperatorBudget, ValueTruncatesEachTermAndPenalises) {
    struct Case {
        std::string_view name;
        OpStats stats;
        std::int64_t want;
    };
    OpStats mixed;
    mixed.evaluated = 5;
    mixed.move_gains = 1;
    mixed.search_gains = 1;
    // Four evaluations without effect cost 24, while three cost nothing, so the idle penalty
    // starts at four.
    OpStats idle4;
    idle4.evaluated = 4;
    OpStats idle3;
    idle3.evaluated = 3;
    // One flagged attempt costs the full 48, the same cap the flagged_many case reaches.
    OpStats flagged;
    flagged.attempts = 1;
    flagged.flagged = 1;
    OpStats flagged_many;
    flagged_many.attempts = 2;
    flagged_many.flagged = 5;  // 48 * 5 / 2 = 120, capped at 48
    OpStats all;
    all.evaluated = 1;
    all.move_gains = all.search_gains = all.layer_kept = all.global_bests = all.changed = 1;
    // global_bests at UINT64_MAX with no evaluations saturates at INT64_MAX rather than wrapping.
    OpStats huge;
    huge.global_bests = UINT64_MAX;
    // Each term is weight times count over evaluated, truncated. Move gains weigh 18, search gains
    // 44, layer kept 72, global bests 144 and changed 28, so 5 evaluations with one of each of the
    // first two give 3 + 8.
    const Case cases[] = {
        {"18/5 + 44/5 = 3 + 8", mixed, 11},
        {"evaluated 4 without effect", idle4, -24},
        {"evaluated 3 without effect", idle3, 0},
        {"one flagged use", flagged, -48},
        {"flag penalty capped", flagged_many, -48},
        {"every counter once", all, 18 + 44 + 72 + 144 + 28},
        {"empty", OpStats{}, 0},
        {"huge never-halved counts saturate", huge, INT64_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.stats.value(), c.want);
    }
}

TEST(OperatorBudget, WeightsFollowTheWorkedExamples) {
    OperatorBudget b;
    // Never recorded: the default weight of the kind, independent of others.
    EXPECT_EQ(b.weight(kRandomKick), 136);
    // record(key, produced, flagged, elapsed_ns), as the halving test's sums show. Recording Hold
    // leaves RandomKick at its own default, 136.
    b.record(kHold, 0, false, 0);
    EXPECT_EQ(b.weight(kRandomKick), 136);
    EXPECT_EQ(default_weight(OperatorKind::LocalSearch), 124);
    EXPECT_EQ(default_weight(OperatorKind::Hold), 120);
    EXPECT_EQ(default_weight(OperatorKind::Recombine), 116);
    EXPECT_EQ(default_weight(OperatorKind::EliteRestart), 118);
    EXPECT_EQ(default_weight(OperatorKind::Custom), 112);

    // One flagged, unproductive recombination: -48 + 36 + 68.
    b.record(kRecombine, 0, true, 0);
    // One flagged recombination that produced nothing drops the weight to 56, well under
    // Recombine's default of 116.
    EXPECT_EQ(b.weight(kRecombine), 56);

    // Hold: after 3 empty uses 36, after the 4th 0, returned as 4.
    b.record(kHold, 0, false, 0);
    b.record(kHold, 0, false, 0);
    EXPECT_EQ(b.weight(kHold), 36);
    // The fourth empty Hold use reaches the idle penalty; the weight computes to 0 and is reported
    // as 4.
    b.record(kHold, 0, false, 0);
    EXPECT_EQ(b.weight(kHold), 4);
}

TEST(OperatorBudget, HalvingAtTheTwoHundredFiftySixthUse) {
    OperatorBudget b;
    // The first use produces 3 and the rest 2 each, at 10 ns apiece, giving produced 511 and
    // elapsed 2550 after 255 uses.
    for (int i = 0; i < 255; ++i) b.record(kRandomKick, i == 0 ? 3 : 2, false, 10);
    EXPECT_EQ(b.op_stats.at(kRandomKick).attempts, 255U);
    // The 256th use adds 0 produced and 1 ns, then halves every field: attempts 256 to 128,
    // produced 511 to 255, elapsed 2551 to 1275.
    b.record(kRandomKick, 0, false, 1);
    const OpStats& decayed = b.op_stats.at(kRandomKick);
    EXPECT_EQ(decayed.attempts, 128U);
    EXPECT_EQ(decayed.produced, (3U + 254U * 2U) / 2U);  // 511 -> 255
    EXPECT_EQ(decayed.elapsed_ns, static_cast<u128>(2551 / 2));
    // Totals are never halved.
    EXPECT_EQ(b.op_totals.at(kRandomKick).attempts, 256U);

    // Layer credits never halve by themselves.
    OperatorBudget c;
    MoveRecord r;
    r.move_key = {kMoveKick, 0};
    r.operator_key = kRandomKick;
    // 300 layer credits leave the counter at 300. Only attempts and evaluations trigger halving.
    for (int i = 0; i < 300; ++i) c.credit_layer_kept(r);
    EXPECT_EQ(c.op_stats.at(kRandomKick).layer_kept, 300U);
    // An evaluation credit at 256 evaluations halves the whole entry.
    for (int i = 0; i < 256; ++i) c.credit_evaluation(r, false, false, false, false);
    EXPECT_EQ(c.op_stats.at(kRandomKick).evaluated, 128U);
    // The halving caused by evaluations takes layer_kept from 300 to 150 as well.
    EXPECT_EQ(c.op_stats.at(kRandomKick).layer_kept, 150U);
    EXPECT_EQ(c.op_totals.at(kRandomKick).evaluated, 256U);
    EXPECT_EQ(c.op_totals.at(kRandomKick).layer_kept, 300U);
}

TEST(OperatorBudget, CreditsReachTheRightMaps) {
    OperatorBudget b;
    // A ranked move: only the move totals.
    MoveRecord ranked;
    // With no operator key, the evaluation, layer and use credits reach only move_totals.
    ranked.move_key = {kMoveTwoOpt, 0};
    b.credit_evaluation(ranked, true, true, true, true);
    b.credit_layer_kept(ranked);
    b.count_operator_use(ranked);
    EXPECT_TRUE(b.op_totals.empty());
    EXPECT_TRUE(b.op_stats.empty());
    EXPECT_EQ(b.move_totals.at(ranked.move_key), (MoveStats{1, 1, 1, 1, 0}));

    // A recombination child with both parents: operator, bucket and pair maps.
    MoveRecord child;
    child.move_key = {kMoveRecombine, 0x3101};
    child.operator_key = kRecombine;
    // Kick level 5 falls in size bucket 2, the bucket read back below.
    child.kick_level = 5;
    child.first_parent = 11;
    child.second_parent = 22;
    // One call credits the operator, bucket, pair and move maps. The pair entry is keyed by
    // (first_parent, second_parent).
    b.credit_evaluation(child, false, true, true, false);
    b.credit_layer_kept(child);
    b.count_operator_use(child);
    b.count_move_kind(child.move_key);
    const BucketKey bucket{kRecombine, 2};
    EXPECT_EQ(b.op_totals.at(kRecombine).evaluated, 1U);
    EXPECT_EQ(b.op_totals.at(kRecombine).changed, 1U);
    EXPECT_EQ(b.bucket_stats.at(bucket).search_gains, 1U);
    EXPECT_EQ(b.bucket_totals.at(bucket).global_bests, 1U);
    const OpStats& pair = b.pair_stats.at({11, 22});
    EXPECT_EQ(pair.evaluated, 1U);
    EXPECT_EQ(pair.changed, 0U);  // the pair form of "changed" was false
    EXPECT_EQ(pair.layer_kept, 1U);
    EXPECT_EQ(pair.global_bests, 1U);
    EXPECT_EQ(b.move_totals.at(child.move_key).global_bests, 1U);
    // Another recombination move key (parameter 1) is a separate entry.
    EXPECT_EQ(b.move_totals.count(MoveKey{kMoveRecombine, 1}), 0U);

    // Without a second parent there is no pair credit.
    MoveRecord lone = child;
    lone.second_parent.reset();
    // A layer credit with a single parent adds no pair entry, so the map still holds only {11,
    // 22}.
    b.credit_layer_kept(lone);
    EXPECT_EQ(b.pair_stats.size(), 1U);

    // record_pair is always flagged and never halved.
    for (int i = 0; i < 300; ++i) b.record_pair(1, 2, 1, 0);
    // 300 uses stay at 300: pairs recorded through record_pair are not halved.
    EXPECT_EQ(b.pair_stats.at({1, 2}).attempts, 300U);
    EXPECT_EQ(b.pair_stats.at({1, 2}).flagged, 300U);
    // The flag penalty caps at -48 for the recorded pair (1, 2). The reversed pair (2, 1) was
    // never recorded and gets the fallback of 16.
    EXPECT_EQ(b.pair_value(1, 2), -48);
    EXPECT_EQ(b.pair_value(2, 1), 16);
}

TEST(OperatorBudget, BucketValueNeedsMeaningfulCounters) {
    OperatorBudget b;
    // An unrecorded bucket also gets the fallback of 16.
    EXPECT_EQ(b.bucket_value(kRandomKick, 0), 16);
    OpStats only_gains;
    only_gains.move_gains = 3;
    only_gains.search_gains = 3;
    only_gains.changed = 3;
    only_gains.flagged = 3;
    b.bucket_stats[{kRandomKick, 1}] = only_gains;
    // Gains and flags without any evaluations still count as no data and give 16.
    EXPECT_EQ(b.bucket_value(kRandomKick, 1), 16);
    OpStats evaluated = only_gains;
    evaluated.evaluated = 3;
    b.bucket_stats[{kRandomKick, 1}] = evaluated;
    EXPECT_EQ(b.bucket_value(kRandomKick, 1), evaluated.value());
}

TEST(OperatorBudget, DistanceWindowsAndMedian) {
    EXPECT_EQ(window_median({}), std::nullopt);
    // The median is the element at index size / 2 of the sorted values: 1, 3, 5, 9 gives 5.
    EXPECT_EQ(window_median({5, 1, 9, 3}), 5U);
    EXPECT_EQ(window_median({7}), 7U);
    EXPECT_EQ(window_median({4, 2, 6}), 4U);

    OperatorBudget b;
    // Size 5 puts every distance in bucket 2. 65 values overflow the 64-slot window, so the first
    // one, 1, is dropped.
    for (std::uint64_t d = 1; d <= 65; ++d) b.record_distance(kRandomKick, 5, d);
    const auto& window = b.distance_windows.at({kRandomKick, 2});
    EXPECT_EQ(window.size(), 64U);
    EXPECT_EQ(window.front(), 2U);  // the first value was dropped
    // In the sorted values 2..65, index 32 holds 34.
    EXPECT_EQ(b.distance_median(kRandomKick, 2), 34U);
    // A bucket with no window gives no median.
    EXPECT_EQ(b.distance_median(kRandomKick, 0), std::nullopt);
}

TEST(OperatorBudget, SizeBuckets) {
    struct Case {
        std::uint64_t n;
        std::uint8_t bucket;
    };
    // Bucket mapping: 0 and 1 go to 0, 2..3 to 1, 4..7 to 2, and 8 and above to 3.
    for (const Case c : {Case{0, 0}, Case{1, 0}, Case{2, 1}, Case{3, 1}, Case{4, 2}, Case{7, 2},
                         Case{8, 3}, Case{UINT64_MAX, 3}}) {
        EXPECT_EQ(size_bucket(c.n), c.bucket) << c.n;
    }
}

TEST(OperatorKeys, ParameterCountsOnlyWhereItShould) {
    // Kick keys ignore their parameter in both equality and hashing; recombine keys do not.
    EXPECT_EQ((MoveKey{kMoveKick, 1}), (MoveKey{kMoveKick, 99}));
    EXPECT_NE((MoveKey{kMoveRecombine, 1}), (MoveKey{kMoveRecombine, 0x3101}));
    EXPECT_LT((MoveKey{kMoveRecombine, 1}), (MoveKey{kMoveRecombine, 0x3101}));
    EXPECT_EQ(std::hash<MoveKey>{}(MoveKey{kMoveKick, 1}),
              std::hash<MoveKey>{}(MoveKey{kMoveKick, 2}));
    // RandomKick with the kick parameter equals the same kind with parameter 0, while Custom keys
    // differ by parameter. Kinds order RandomKick before Hold and Recombine before Custom.
    EXPECT_EQ(kRandomKick, (OperatorKey{OperatorKind::RandomKick, 0}));
    EXPECT_NE((OperatorKey{OperatorKind::Custom, 1}), (OperatorKey{OperatorKind::Custom, 2}));
    EXPECT_LT(kRandomKick, kHold);
    EXPECT_LT(kRecombine, (OperatorKey{OperatorKind::Custom, 0}));
}

TEST(AcceptanceWindow, ThresholdsFromEightGainsThenEverySixteen) {
    AcceptanceWindow w;
    for (std::int64_t g = 1; g <= 7; ++g) w.push_gain(g);
    // Thresholds exist only once eight gains are in.
    EXPECT_FALSE(w.ready);
    w.push_gain(8);  // 1..8: indices 1, 3, 5, 6
    ASSERT_TRUE(w.ready);
    EXPECT_EQ(w.thresholds, (std::array<std::int64_t, 4>{2, 4, 6, 7}));
    EXPECT_EQ(w.fresh, 0U);
    // Level 0 always gets threshold 0, and level n reads thresholds[n - 1], so level 4 gets 7.
    EXPECT_EQ(w.threshold(0), 0);
    EXPECT_EQ(w.threshold(4), 7);
    // Fifteen more gains leave the thresholds untouched. The sixteenth since the last refresh
    // recomputes them over all 24 gains.
    for (int i = 0; i < 15; ++i) w.push_gain(100);
    EXPECT_EQ(w.thresholds[0], 2);  // not refreshed yet
    w.push_gain(100);
    EXPECT_EQ(w.thresholds, (std::array<std::int64_t, 4>{6, 100, 100, 100}));
    for (int i = 0; i < 300; ++i) w.push_gain(1);
    // The gain list keeps only the latest 256 values.
    EXPECT_EQ(w.gains.size(), 256U);
}

TEST(LevelController, MovesOneLevelWithinBounds) {
    LevelController c;
    EXPECT_EQ(c.level, 2);
    // Up: level 3 has 8 attempts with 2 successes = 25 % >= 20 %.
    c.records[3] = {8, 2, 5, 1};
    c.update(200'000);
    EXPECT_EQ(c.level, 3);
    EXPECT_EQ(c.level_changes, 1U);
    // Moving up halves the record of the new level.
    EXPECT_EQ(c.records[3], (LevelRecord{4, 1, 2, 0}));  // the new level's record halved

    // At level 4 it never moves up.
    c.level = 4;
    // Even with empty records, level 4 stays put.
    c.records = {};
    c.update(1);
    EXPECT_EQ(c.level, 4);

    // Down: 16 attempts over levels 0..4 with 1 success = 6.25 % < 10 %.
    c.records[0] = {10, 1, 0, 0};
    c.records[4] = {6, 0, 0, 0};
    // The down step also halves the records of levels 0 and 4 that were summed.
    c.update(200'000);
    EXPECT_EQ(c.level, 3);
    EXPECT_EQ(c.records[0], (LevelRecord{5, 0, 0, 0}));
    EXPECT_EQ(c.records[4], (LevelRecord{3, 0, 0, 0}));

    // At level 0 it never moves down.
    LevelController low;
    low.level = 0;
    low.records[0] = {100, 0, 0, 0};
    low.update(200'000);
    EXPECT_EQ(low.level, 0);

    // Attempts halve the record at 64.
    LevelRecord r{63, 10, 4, 2};
    // The 64th attempt halves all four fields, rounding down.
    r.add_attempt();
    EXPECT_EQ(r, (LevelRecord{32, 5, 2, 1}));

    // References are counted once.
    EXPECT_TRUE(low.note_reference(7));
    EXPECT_FALSE(low.note_reference(7));
    // 1024 new keys fill the 1024-entry memory and push 7 out.
    for (std::uint64_t k = 100; k < 100 + 1024; ++k) low.note_reference(k);
    EXPECT_EQ(low.recent_references.size(), 1024U);
    EXPECT_TRUE(low.note_reference(7));  // evicted, new again
}

TEST(ImprovementWindow, ClassifiesAgainstTheWindowBeforeTheGainJoins) {
    ImprovementWindow w;
    // Each of the first five gains classifies as 0.
    for (std::int64_t g : {10, 20, 30, 40, 50}) EXPECT_EQ(w.classify(g), 0);
    // Six values 10..60 after this call; this one is judged against five.
    EXPECT_EQ(w.classify(60), 0);
    // Against 10..60: lo = sorted[2] = 30, hi = sorted[4] = 50.
    ImprovementWindow probe = w;
    // A gain below lo gives 0, from lo up to just under hi gives 1, and hi or above gives 2.
    EXPECT_EQ(probe.classify(29), 0);
    probe = w;
    EXPECT_EQ(probe.classify(30), 1);
    probe = w;
    EXPECT_EQ(probe.classify(49), 1);
    probe = w;
    EXPECT_EQ(probe.classify(50), 2);
    for (int i = 0; i < 100; ++i) w.classify(1);
    // The window keeps only the latest 64 values.
    EXPECT_EQ(w.values.size(), 64U);
}

}  // namespace
}  // namespace kolvane
