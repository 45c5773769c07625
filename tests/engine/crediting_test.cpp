#include "core/crediting.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/run_test_support.h"

namespace kolvane {
namespace {

using testing::ToyAdapter;

constexpr OperatorKey kRandom{OperatorKind::RandomKick, kKickOperatorParam};

struct Fixture {
    ToyAdapter toy = ToyAdapter::random_euclidean(10, 9);
    const quelmar::Metric& metric = toy.metric();
    quelmar::Tour tour = toy.random_tour(1);
    OperatorBudget budget;
    RunStats stats;

    // A kicked state whose parent scored `parent_score`; its move score equals
    // its score after the search.
    BeamState state(std::int64_t parent_score) const {
        BeamState s;
        s.tour = tour;
        s.parent_tour_hash = 99;
        MoveRecord r;
        r.parent_score = parent_score;
        r.move_score = s.score();
        r.kick_level = 2;
        r.move_key = MoveKey{kMoveKick, 0};
        r.operator_key = kRandom;
        s.move_record = r;
        return s;
    }
    void credit(std::vector<BeamState>& states, LocalSearchKind kind = LocalSearchKind::Scout,
                LearningMemory* learning = nullptr) {
        credit_candidates(metric, states, 8, kind, true, 200000, learning, nullptr, budget, stats);
    }
};

// Gains 1..8 fill the window (thresholds 2, 4, 6, 7 at level 2); before that no
// worse state is judged.
TEST(Crediting, AdaptiveAcceptanceNeedsEightGains) {
    Fixture f;
    const std::int64_t s = f.state(0).score();
    std::vector<BeamState> states = {f.state(s + 100)};  // a loss of 100
    f.credit(states);
    EXPECT_EQ(states.size(), 1u);
    EXPECT_EQ(f.stats.rejected_states, 0u);

    std::vector<BeamState> gains;
    for (std::int64_t g = 1; g <= 8; ++g) gains.push_back(f.state(s - g));
    f.credit(gains);
    EXPECT_EQ(gains.size(), 8u);
    ASSERT_TRUE(f.budget.acceptance.ready);
    EXPECT_EQ(f.budget.acceptance.thresholds, (std::array<std::int64_t, 4>{2, 4, 6, 7}));
    const MoveStats& m = f.budget.move_totals[MoveKey{kMoveKick, 0}];
    EXPECT_EQ(m.evaluated, 9u);
    EXPECT_EQ(m.search_gains, 8u);
    EXPECT_EQ(f.budget.op_totals[kRandom].evaluated, 9u);

    // Level 2: a loss of 4 is accepted, a loss of 7 would need level 3 (t3 = 6)
    // and is rejected, as is a loss of 100.
    std::vector<BeamState> losses = {f.state(s + 4), f.state(s + 7), f.state(s + 100)};
    f.credit(losses);
    ASSERT_EQ(losses.size(), 1u);
    EXPECT_EQ(losses[0].move_record->accepted_worse, 1);
    EXPECT_EQ(losses[0].move_record->acceptance_level, 2);
    EXPECT_EQ(f.stats.accepted_worse, 1u);
    EXPECT_EQ(f.stats.rejected_states, 2u);

    // In the kick phase the level is one higher: a loss of 6 passes at level 3.
    std::vector<BeamState> kicked = {f.state(s + 6)};
    f.credit(kicked, LocalSearchKind::Kick);
    ASSERT_EQ(kicked.size(), 1u);
    EXPECT_EQ(kicked[0].move_record->acceptance_level, 3);
}

TEST(Crediting, StateWithoutRecordOnlyGradesItsTrace) {
    Fixture f;
    BeamState s;
    s.tour = f.tour;
    s.parent_tour_hash = f.tour.edge_hash();  // unchanged: grade 0
    s.trace = PendingTrace{1, 2, {TraceItem{5, 6, 7, MoveKey{kMoveKick, 0}}}};
    std::vector<BeamState> states = {s};
    f.credit(states);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_FALSE(states[0].trace.has_value());
    ASSERT_EQ(states[0].events.size(), 1u);  // no learning memory: the event stays
    const auto& event = std::get<TraceOutcome>(states[0].events[0]);
    EXPECT_EQ(event.grade, 0);
    EXPECT_TRUE(f.budget.move_totals.empty());

    // With a learning memory the events are recorded and the list emptied.
    LearningMemory learning;
    states = {s};
    f.credit(states, LocalSearchKind::Scout, &learning);
    EXPECT_TRUE(states[0].events.empty());
    EXPECT_EQ(learning.counters.unchanged_traces, 1u);
}

}  // namespace
}  // namespace kolvane
