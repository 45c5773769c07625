#include "core/kick_phase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "core/run_search.h"
#include "engine/run_test_support.h"

namespace kolvane {
namespace {

using testing::ToyAdapter;

constexpr OperatorKey kRecombine{OperatorKind::Recombine, kKickOperatorParam};
constexpr OperatorKey kHold{OperatorKind::Hold, kKickOperatorParam};
constexpr OperatorKey kRandom{OperatorKind::RandomKick, kKickOperatorParam};

TEST(KickPhase, SlotSharing) {
    struct Case {
        std::string_view name;
        std::vector<KickOffer> offers;
        std::uint64_t total;
        std::uint32_t share_ppm;
        std::vector<std::uint64_t> expected;
    };
    const Case cases[] = {
        {"no statistics, empty archive",
         {{kHold, true, 120}, {kRandom, true, 136}},
         8,
         500000,
         {4, 4}},
        {"no statistics, archive",
         {{kRecombine, true, 116}, {kHold, true, 120}, {kRandom, true, 136}},
         8,
         500000,
         {2, 3, 3}},
        {"one slot goes to hold first",
         {{kHold, true, 120}, {kRandom, true, 136}},
         1,
         500000,
         {1, 0}},
        {"by weight once explored", {{kHold, false, 36}, {kRandom, false, 136}}, 1, 500000, {0, 1}},
        {"cap hands the excess to the lighter operator",
         {{kHold, false, 4}, {kRandom, false, 200}},
         8,
         500000,
         {4, 4}},
        {"no cap at a full share", {{kHold, false, 4}, {kRandom, false, 200}}, 8, 1000000, {0, 8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(share_kick_slots(c.offers, c.total, c.share_ppm), c.expected);
    }
}

TEST(KickPhase, SizeFamiliesAndBase) {
    EXPECT_EQ(size_from_base(0, 9), 1u);
    EXPECT_EQ(size_from_base(1, 2), 2u);
    EXPECT_EQ(size_from_base(1, 3), 3u);
    EXPECT_EQ(size_from_base(2, 1), 4u);
    EXPECT_EQ(size_from_base(2, 5), 7u);
    EXPECT_EQ(size_from_base(3, 1), 8u);
    EXPECT_EQ(size_from_base(3, 5), 20u);
    EXPECT_EQ(size_from_target(2, 0), 4u);
    EXPECT_EQ(size_from_target(3, 0), 8u);
    EXPECT_EQ(size_from_base(3, UINT64_MAX), UINT64_MAX);

    EXPECT_EQ(kick_spread(2, 4), 6u);    // max(2 + 1, 2 x 3)
    EXPECT_EQ(kick_spread(2, 13), 10u);  // max(2 + 1 + 2, 2 x 5)
    EXPECT_EQ(kick_base(0, 1, 2, 6), 3u);
    EXPECT_EQ(kick_base(0, 4, 2, 6), 3u);   // 0 + 1 + 2
    EXPECT_EQ(kick_base(3, 4, 2, 6), 9u);   // 3 x 6 / 3 + 1 + 2
    EXPECT_EQ(kick_base(4, 10, 2, 6), 6u);  // 24 / 9 + 1 + (4 mod 3) + 2
}

TEST(KickPhase, PlanSizing) {
    OperatorBudget budget;
    // Kick level 0, no statistics: bucket values all 16, bucket 0 wins, sT(0).
    KickPlan plan = plan_kick(budget, kRandom, 3, 5, 5, 0);
    EXPECT_FALSE(plan.has_target);
    EXPECT_EQ(plan.size, 1u);
    EXPECT_EQ(plan.slots, 3u);

    // Measured sizing: windows for buckets 1 (median 10) and 2 (median 30);
    // default bucket of base 5 is 2, target 30 x 2 = 60: bucket 2 is nearest.
    budget.record_distance(kRandom, 2, 10);
    budget.record_distance(kRandom, 5, 30);
    plan = plan_kick(budget, kRandom, 2, 5, 10, 1);
    EXPECT_TRUE(plan.has_target);
    EXPECT_EQ(plan.target_distance, 60u);
    EXPECT_EQ(plan.size, size_from_base(2, 5));
    // Without a window for the default bucket the values decide.
    plan = plan_kick(budget, kRandom, 2, 9, 18, 1);
    EXPECT_FALSE(plan.has_target);
}

// A run whose best never improves: after every third failed phase the beam is
// rebuilt from the best tour and kicked archive entries.
TEST(KickPhase, ThirdFailedPhaseRestartsFromBest) {
    const ToyAdapter adapter = ToyAdapter::flat(16, testing::never_improving());
    EngineConfig config = EngineConfig{}.normalized();
    config.no_improvement_limit = 1;
    RunState st =
        init_run(adapter, adapter.random_tours(3, 4), config, 0, Clock::now(), run_seed(1, 0));
    const std::int64_t best = st.best.score;
    st.failed_kicks = 2;
    kick_phase(st, adapter);
    EXPECT_EQ(st.stats.kick_phases, 1u);
    EXPECT_EQ(st.stats.failed_kick_phases, 1u);
    EXPECT_EQ(st.stats.restarts, 1u);
    EXPECT_EQ(st.failed_kicks, 0u);
    EXPECT_EQ(st.stagnation, 0u);
    EXPECT_TRUE(st.history.empty());
    EXPECT_EQ(st.best.score, best);
    ASSERT_FALSE(st.beam.empty());
    EXPECT_EQ(st.beam.front().tour_hash, st.best.tour_hash);
    EXPECT_GT(st.stats.kick_candidates, 0u);

    // Beam width 1: a restart keeps only the best.
    config.beam_width = 1;
    config = config.normalized();
    RunState narrow =
        init_run(adapter, adapter.random_tours(3, 4), config, 0, Clock::now(), run_seed(1, 0));
    narrow.failed_kicks = 2;
    kick_phase(narrow, adapter);
    EXPECT_EQ(narrow.stats.restarts, 1u);
    ASSERT_EQ(narrow.beam.size(), 1u);
    EXPECT_EQ(narrow.beam.front().tour_hash, narrow.best.tour_hash);
}

// Forwards to the toy adapter, but its recombination appends three times as
// many children as allowed.
class OverproducingAdapter {
 public:
    explicit OverproducingAdapter(const ToyAdapter& toy) : toy_(toy) {}
    LocalSearchOutcome lkh_search_step(const quelmar::Tour& t, const LocalSearchRequest& r) const {
        return toy_.lkh_search_step(t, r);
    }
    std::vector<RankedMove> ranked_moves(const quelmar::Tour& t, std::uint16_t s) const {
        return toy_.ranked_moves(t, s);
    }
    KickOutcome kick(quelmar::Tour t, std::uint64_t size, std::uint64_t& rng,
                     std::uint64_t stagnation, LocalSearchKind phase) const {
        return toy_.kick(std::move(t), size, rng, stagnation, phase);
    }
    void recombine_edge_union(const quelmar::Tour& a, const quelmar::Tour& b,
                              const RecombineContext& c, std::vector<BeamState>& pool,
                              std::uint64_t& rng) const {
        RecombineContext more = c;
        more.candidate_limit = 3 * c.candidate_limit;
        toy_.recombine_edge_union(a, b, more, pool, rng);
    }
    void tour_features(const quelmar::Tour& t, std::int64_t v,
                       std::vector<std::int64_t>& out) const {
        toy_.tour_features(t, v, out);
    }
    const quelmar::Metric& metric() const { return toy_.metric(); }
    std::uint64_t fingerprint() const { return toy_.fingerprint(); }

 private:
    const ToyAdapter& toy_;
};

// With an archive and no statistics, the seven slots of an entry go
// Recombine 2, Hold 2, RandomKick 3. Surplus recombination children are
// dropped before anything is counted, and a child without a move record gets
// the default one.
TEST(KickPhase, EntryProcedureSharesSlotsAndAdoptsChildren) {
    testing::ToyOptions options;
    options.recombine_with_record = false;
    const ToyAdapter toy = ToyAdapter::random_euclidean(24, 3, options);
    const OverproducingAdapter adapter(toy);
    EngineConfig config = EngineConfig{}.normalized();
    config.candidates_per_state = 7;
    config.recombination_candidate_limit = 2;
    RunState st =
        init_run(adapter, toy.random_tours(4, 9), config, 0, Clock::now(), run_seed(1, 0));
    ASSERT_GE(st.elite.size(), 2u);
    const EliteEntry parent = st.beam[0];

    std::vector<BeamState> pool;
    kick_entry(st, adapter, 0, 0, kick_spread(config.kick_strength, st.beam.size()),
               elite_diversity(st.elite.entries), pool);

    std::size_t recombined = 0;
    std::size_t kicked = 0;
    for (const BeamState& s : pool) {
        ASSERT_TRUE(s.move_record.has_value());
        const MoveRecord& r = *s.move_record;
        EXPECT_EQ(s.parent_tour_hash, parent.tour_hash);
        EXPECT_EQ(r.first_parent, parent.signature_hash);
        if (r.operator_key->kind == OperatorKind::Recombine) {
            EXPECT_EQ(r.move_key, (MoveKey{kMoveRecombine, kRecombineUnrecordedParam}));
            EXPECT_TRUE(r.second_parent.has_value());
            EXPECT_EQ(r.parent_score, parent.score);
            EXPECT_EQ(r.candidate_index, recombined);
            ++recombined;
        } else {
            EXPECT_EQ(r.operator_key->kind, OperatorKind::RandomKick);
            EXPECT_EQ(r.candidate_index, kicked);
            ++kicked;
        }
    }
    EXPECT_EQ(recombined, 2u);
    EXPECT_EQ(kicked, 3u);
    EXPECT_EQ(st.stats.recombination_calls, 1u);
    EXPECT_EQ(st.stats.recombination_produced, 2u);
    EXPECT_EQ(st.stats.kick_candidates, 5u);
    EXPECT_EQ(st.budget.op_totals[kRecombine].produced, 2u);
    EXPECT_EQ(st.budget.op_totals[kRecombine].flagged, 1u);
    EXPECT_EQ(st.budget.op_totals[kHold].attempts, 1u);
    EXPECT_EQ(st.budget.op_totals[kRandom].produced, 3u);
    EXPECT_EQ(st.budget.op_totals[kRandom].flagged, 0u);
}

// One slot, no archive: Hold takes it and makes nothing, so the entry gets the
// fall-back kick of the target size, recorded as a flagged RandomKick use.
TEST(KickPhase, EntryWithoutChildrenGetsTheFallBackKick) {
    const ToyAdapter adapter = ToyAdapter::random_euclidean(16, 3);
    EngineConfig config = EngineConfig{}.normalized();
    config.candidates_per_state = 1;
    config.kick_strength = 2;
    config.elite_capacity = 0;
    RunState st =
        init_run(adapter, {adapter.random_tour(2)}, config, 0, Clock::now(), run_seed(1, 0));
    ASSERT_EQ(st.beam.size(), 1u);
    std::vector<BeamState> pool;
    kick_entry(st, adapter, 0, 1, kick_spread(2, 1), 0, pool);
    ASSERT_EQ(pool.size(), 1u);
    const std::uint64_t target = 6;  // (base ks 2 + 1) * (kick level 1 + 1)
    EXPECT_EQ(pool[0].move_record->kick_level, target);
    EXPECT_EQ(pool[0].move_record->operator_key->kind, OperatorKind::RandomKick);
    EXPECT_EQ(st.budget.op_totals[kHold].attempts, 1u);
    EXPECT_EQ(st.budget.op_totals[kHold].flagged, 1u);
    EXPECT_EQ(st.budget.op_totals[kRandom].produced, 1u);
    EXPECT_EQ(st.budget.op_totals[kRandom].flagged, 1u);
    EXPECT_EQ(st.stats.kick_candidates, 1u);
    EXPECT_EQ(st.stats.kick_target_total, 0u);
}

TEST(KickPhase, StopAtEntrySkipsTheOperatorsButCountsTheFailure) {
    const ToyAdapter adapter = ToyAdapter::random_euclidean(12, 5);
    EngineConfig config = EngineConfig{}.normalized();
    config.max_seconds = MaxDuration{0, 0};
    RunState st =
        init_run(adapter, adapter.random_tours(2, 4), config, 0, Clock::now(), run_seed(1, 0));
    const auto beam_hash = st.beam.front().tour_hash;
    kick_phase(st, adapter);
    EXPECT_EQ(st.stats.kick_phases, 0u);
    EXPECT_EQ(st.stats.failed_kick_phases, 1u);
    EXPECT_EQ(st.stats.stopped_early_runs, 1u);
    EXPECT_EQ(st.beam.front().tour_hash, beam_hash);
    EXPECT_EQ(testing::step_calls(adapter), 0u);
}

// Measured sizing aims at mode x the median distance of the default bucket and
// takes the bucket whose median lies nearest; ties go to the larger bucket
// value, then to the larger bucket. Without measured sizing the largest value
// wins, ties to the smaller bucket.
TEST(KickPhase, PlanSizingTies) {
    // Per bucket: the median distance (none: no window) and the value, set
    // through the decaying statistics: 144 per global best, -48 for a flagged
    // use, 16 (neutral) for none.
    struct Bucket {
        std::optional<std::uint64_t> median;
        int value = 0;  // global bests; -1 for a flagged use
    };
    struct Case {
        std::string_view name;
        std::array<Bucket, 4> buckets;
        std::uint64_t kick_level;
        bool has_target;
        std::uint64_t target_distance;
        std::uint64_t size;
    };
    // Base 5 (default bucket 2) and target 5 x (kick level + 1).
    const Case cases[] = {
        {"nearest median beats a better value",
         {{{}, {19, -1}, {10, 0}, {25, 1}}},
         1,
         true,
         20,
         3},  // bucket 1 (distance 1): 3 for base 5
        {"equal distances: the larger value",
         {{{}, {15, 1}, {10, 0}, {25, 0}}},
         1,
         true,
         20,
         3},  // bucket 1 (value 144 against 16)
        {"equal distances and values: the larger bucket",
         {{{}, {15, 0}, {10, 0}, {25, 0}}},
         1,
         true,
         20,
         20},  // bucket 3: max(4 x 5, 8)
        {"equal distances and measured values: the larger bucket",
         {{{15, 1}, {25, 1}, {10, 0}, {}}},
         1,
         true,
         20,
         3},  // bucket 1 over bucket 0
        {"kick level 2 aims at four times the median",
         {{{}, {}, {10, 0}, {40, 0}}},
         2,
         true,
         40,
         20},
        {"kick level 0: largest value, ties to the smaller bucket",
         {{{}, {15, 1}, {10, 0}, {25, 1}}},
         0,
         false,
         0,
         3},  // bucket 1: 3 for target 5
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OperatorBudget budget;
        for (std::uint8_t b = 0; b < 4; ++b) {
            const Bucket& bucket = c.buckets[b];
            if (bucket.median) budget.distance_windows[{kRandom, b}] = {*bucket.median};
            if (bucket.value > 0) {
                OpStats& s = budget.bucket_stats[{kRandom, b}];
                s.evaluated = 1;
                s.global_bests = static_cast<std::uint64_t>(bucket.value);
            } else if (bucket.value < 0) {
                OpStats& s = budget.bucket_stats[{kRandom, b}];
                s.attempts = 1;
                s.flagged = 1;
            }
        }
        const std::uint64_t target = 5 * (c.kick_level + 1);
        const KickPlan plan = plan_kick(budget, kRandom, 2, 5, target, c.kick_level);
        EXPECT_EQ(plan.has_target, c.has_target);
        if (c.has_target) {
            EXPECT_EQ(plan.target_distance, c.target_distance);
        }
        EXPECT_EQ(plan.size, c.size);
        EXPECT_EQ(plan.slots, 2u);
        EXPECT_EQ(plan.key, kRandom);
    }
}

// Kicked states already among the recent states are dropped before the kick
// layer and counted, unless every one of them was seen: then all go on and
// nothing is counted. One entry, no archive, four slots: Hold 2 and
// RandomKick 2, whose scripted kicks of sizes 1 and 2 make K1 and K2. The
// beam is wide enough to keep every state the layer receives.
TEST(KickPhase, SeenKickedStatesAreDroppedUnlessAllWereSeen) {
    testing::ScriptedAdapter adapter(ToyAdapter::random_euclidean(12, 8).metric(),
                                     testing::never_improving());
    EngineConfig config = EngineConfig{}.normalized();
    config.beam_width = 4;
    config.candidates_per_state = 4;
    config.elite_capacity = 0;
    config.signature_edges = 32;  // all edges: distinct tours never share a shape
    const std::vector<quelmar::Tour> seeds = {adapter.random_tour(5)};

    struct Case {
        std::string_view name;
        std::vector<std::uint64_t> seen_sizes;
        std::uint64_t counted;
        std::vector<std::uint64_t> layer_sizes;
    };
    const Case cases[] = {
        {"none seen", {}, 0, {1, 2}},
        {"one seen", {1}, 1, {2}},
        {"all seen", {1, 2}, 0, {1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunState st = init_run(adapter, seeds, config, 0, Clock::now(), run_seed(1, 0));
        ASSERT_EQ(st.beam.size(), 1u);
        const EliteEntry entry = st.beam[0];
        for (std::uint64_t size : c.seen_sizes) {
            st.recent.add(adapter.kicked(entry.tour, size).edge_hash());
        }
        adapter.clear_kick_sizes();
        kick_phase(st, adapter);
        EXPECT_EQ(adapter.kick_sizes(), (std::vector<std::uint64_t>{1, 2}));
        EXPECT_EQ(st.stats.seen_kick_states, c.counted);

        std::vector<std::uint64_t> expected = {entry.tour_hash};
        for (std::uint64_t size : c.layer_sizes) {
            expected.push_back(adapter.kicked(entry.tour, size).edge_hash());
        }
        std::vector<std::uint64_t> beam;
        for (const EliteEntry& e : st.beam) beam.push_back(e.tour_hash);
        std::sort(expected.begin(), expected.end());
        std::sort(beam.begin(), beam.end());
        EXPECT_EQ(beam, expected);
    }
}

}  // namespace
}  // namespace kolvane
