#include "core/crediting.h"

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <optional>
#include <variant>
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
                LearningMemory* learning = nullptr, ImprovementWindow* window = nullptr) {
        credit_candidates(metric, states,
                          CreditParams{.signature_edges = 8,
                                       .kind = kind,
                                       .adaptive = true,
                                       .threshold_ppm = 200000,
                                       .learning = learning,
                                       .window = window,
                                       .budget = budget,
                                       .stats = stats});
    }
    // Gains 1..8: thresholds t1..t4 = 2, 4, 6, 7.
    void fill_gain_window() {
        const std::int64_t s = state(0).score();
        std::vector<BeamState> gains;
        for (std::int64_t g = 1; g <= 8; ++g) gains.push_back(state(s - g));
        credit(gains);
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

// A loss above the level's threshold but within the next level's is an
// escalation; only every 8th escalation is accepted, at the next level.
// Thresholds t1..t4 = 2, 4, 6, 7 throughout.
TEST(Crediting, EscalatedLossIsAcceptedEveryEighthTime) {
    struct Case {
        const char* name;
        std::uint8_t level;
        LocalSearchKind kind;
        std::int64_t loss;
        std::vector<std::uint64_t> accepted;  // candidate indices of the survivors
        std::uint8_t accepted_level;
        std::uint64_t escalations;
    };
    const std::vector<Case> cases = {
        {"level 2, loss above t2 within t3", 2, LocalSearchKind::Scout, 6, {7, 15}, 3, 16},
        {"level 0, loss within t1", 0, LocalSearchKind::Scout, 2, {7, 15}, 1, 16},
        {"kick phase at level 2 judges at 3", 2, LocalSearchKind::Kick, 7, {7, 15}, 4, 16},
        {"level 4 has no next level", 4, LocalSearchKind::Scout, 8, {}, 0, 0},
        {"kick phase at level 3 judges at 4", 3, LocalSearchKind::Kick, 8, {}, 0, 0},
        {"loss above the next threshold", 1, LocalSearchKind::Scout, 5, {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.fill_gain_window();
        ASSERT_EQ(f.budget.acceptance.thresholds, (std::array<std::int64_t, 4>{2, 4, 6, 7}));
        f.budget.levels.level = c.level;
        const std::int64_t s = f.state(0).score();
        std::vector<BeamState> losses;
        for (std::uint64_t i = 0; i < 16; ++i) {
            losses.push_back(f.state(s + c.loss));
            losses.back().move_record->candidate_index = i;
        }
        f.credit(losses, c.kind);

        std::vector<std::uint64_t> kept;
        for (const BeamState& st : losses) {
            kept.push_back(st.move_record->candidate_index);
            EXPECT_EQ(st.move_record->accepted, 1);
            EXPECT_EQ(st.move_record->accepted_worse, 1);
            EXPECT_EQ(st.move_record->acceptance_level, c.accepted_level);
        }
        EXPECT_EQ(kept, c.accepted);
        const std::uint64_t n = c.accepted.size();
        EXPECT_EQ(f.budget.levels.escalations, c.escalations);
        EXPECT_EQ(f.stats.escalated_acceptances, n);
        EXPECT_EQ(f.stats.accepted_worse, n);
        EXPECT_EQ(f.stats.rejected_states, 16 - n);
        if (n > 0) {
            EXPECT_EQ(f.budget.levels.records[c.accepted_level].attempts, n);
        }
        EXPECT_EQ(f.budget.levels.level, c.level);
    }
}

// A state that beats its chain's reference score counts one chain success for
// the level it was accepted at (the controller's level when it was not
// accepted itself), once per reference hash; the reference is then cleared.
TEST(Crediting, ChainSuccessCountsEachReferenceOnceAndEndsTheChain) {
    struct Step {
        const char* name;
        std::int64_t reference_above_score;  // reference = score + this
        std::optional<std::uint64_t> reference_hash;
        std::uint8_t accepted;
        std::uint8_t acceptance_level;
        std::uint64_t chain_successes;
        std::array<std::uint64_t, 5> successes;
        bool ends_chain;
    };
    // Run in order on one controller at level 2.
    const std::vector<Step> steps = {
        {"beats it, accepted at 3", -1, 500, 1, 3, 1, {0, 0, 0, 1, 0}, true},
        {"same reference hash again", -1, 500, 1, 3, 1, {0, 0, 0, 1, 0}, true},
        {"no hash, not accepted: controller level",
         -1,
         std::nullopt,
         0,
         4,
         2,
         {0, 0, 1, 1, 0},
         true},
        {"no hash counts every time", -1, std::nullopt, 0, 0, 3, {0, 0, 2, 1, 0}, true},
        {"only ties the reference", 0, 600, 1, 1, 3, {0, 0, 2, 1, 0}, false},
        {"beats it now, accepted at 1", -1, 600, 1, 1, 4, {0, 1, 2, 1, 0}, true},
    };
    Fixture f;
    const std::int64_t s = f.state(0).score();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        std::vector<BeamState> states = {f.state(s)};
        MoveRecord& r = *states[0].move_record;
        r.reference_score = s + step.reference_above_score;
        r.reference_hash = step.reference_hash;
        r.accepted = step.accepted;
        r.acceptance_level = step.acceptance_level;
        r.chain_length = 5;
        f.credit(states);

        ASSERT_EQ(states.size(), 1u);
        const LevelController& levels = f.budget.levels;
        EXPECT_EQ(levels.chain_successes, step.chain_successes);
        for (std::size_t l = 0; l < 5; ++l) {
            EXPECT_EQ(levels.records[l].successes, step.successes[l]) << "level " << l;
        }
        const MoveRecord& after = *states[0].move_record;
        if (step.ends_chain) {
            EXPECT_FALSE(after.reference_score.has_value());
            EXPECT_FALSE(after.reference_hash.has_value());
            EXPECT_EQ(after.chain_length, 0);
        } else {
            EXPECT_EQ(after.reference_score, s);
            EXPECT_EQ(after.reference_hash, step.reference_hash);
            EXPECT_EQ(after.chain_length, 5);
        }
    }
    EXPECT_EQ(f.budget.levels.recent_references, (std::deque<std::uint64_t>{500, 600}));
}

// Gain events carry the gain's class against the improvement window as it was
// before the gain joined; with fewer than 6 values the class is 0. The move
// gain is classed (and joins) before the search gain.
TEST(Crediting, GainEventsAreClassedAgainstTheImprovementWindow) {
    struct Case {
        const char* name;
        std::int64_t search_gain;              // score minus parent score
        std::int64_t move_gain;                // move score minus parent score
        std::vector<CandidateOutcome> events;  // key filled in below
    };
    const MoveKey kick{kMoveKick, 0};
    // The window starts with 10, 20, 30, 40, 50 and the cases run in order.
    const std::vector<Case> cases = {
        // 25 against five values: class 0; then 60 against 10..50 and 25:
        // terciles 25 and 40.
        {"both gains",
         60,
         25,
         {{kick, 0, true, 0, OutcomeStage::MoveGain},
          {kick, 0, true, 2, OutcomeStage::SearchGain}}},
        // Seven values 10, 20, 25, 30, 40, 50, 60: terciles 25 and 40.
        {"search gain only", 30, 0, {{kick, 0, true, 1, OutcomeStage::SearchGain}}},
        // Eight values: terciles 25 and 40.
        {"move gain only", 0, 24, {{kick, 0, true, 0, OutcomeStage::MoveGain}}},
        // Nine values: terciles 25 and 40 (sorted[3], sorted[6]).
        {"worse than the parent", -5, 40, {{kick, 0, true, 2, OutcomeStage::MoveGain}}},
    };
    Fixture f;
    ImprovementWindow window;
    window.values = {10, 20, 30, 40, 50};
    const std::int64_t s = f.state(0).score();
    const std::uint64_t h = f.tour.edge_hash();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<BeamState> states = {f.state(s - c.search_gain)};
        states[0].move_record->move_score = s - c.search_gain + c.move_gain;
        f.credit(states, LocalSearchKind::Scout, nullptr, &window);
        ASSERT_EQ(states.size(), 1u);
        std::vector<LearningEvent> expected;
        for (CandidateOutcome e : c.events) {
            e.key = h;
            expected.emplace_back(e);
        }
        EXPECT_EQ(states[0].events, expected);
    }
    EXPECT_EQ(window.values, (std::deque<std::int64_t>{10, 20, 30, 40, 50, 25, 60, 30, 24, 40}));

    // Without a window every gain is class 0.
    std::vector<BeamState> states = {f.state(s - 60)};
    f.credit(states);
    EXPECT_EQ(states[0].events, (std::vector<LearningEvent>{
                                    CandidateOutcome{kick, h, true, 0, OutcomeStage::MoveGain},
                                    CandidateOutcome{kick, h, true, 0, OutcomeStage::SearchGain}}));
}

// Trace grade: 0 when the tour did not change (same hash as its parent, or
// back to its origin's signature), 2 when it also beat its parent, else 1.
// The operator's `changed` credit: the tour hash moved and the signature is
// not the first parent's.
TEST(Crediting, TraceGradeAndChangedFlag) {
    enum class Sig { None, Own, Other };
    struct Case {
        const char* name;
        bool same_hash_as_parent;
        Sig origin;
        Sig first_parent;
        bool record;
        std::int64_t gain;  // score minus parent score
        std::uint8_t grade;
        std::uint64_t changed;
    };
    const std::vector<Case> cases = {
        {"moved and improved", false, Sig::None, Sig::None, true, 5, 2, 1},
        {"moved, no better", false, Sig::None, Sig::None, true, 0, 1, 1},
        {"moved, worse", false, Sig::None, Sig::None, true, -5, 1, 1},
        {"moved without a record", false, Sig::None, Sig::None, false, 0, 1, 0},
        {"same hash as the parent", true, Sig::None, Sig::None, true, 5, 0, 0},
        {"back to the origin signature", false, Sig::Own, Sig::None, true, 5, 0, 1},
        {"another origin signature", false, Sig::Other, Sig::None, true, 5, 2, 1},
        {"first parent's signature", false, Sig::None, Sig::Own, true, 5, 2, 0},
        {"another first parent", false, Sig::None, Sig::Other, true, 5, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const std::uint64_t sigma = signature_hash_of(f.tour, f.metric, 8);
        auto sig = [&](Sig v) -> std::optional<std::uint64_t> {
            if (v == Sig::None) return std::nullopt;
            return v == Sig::Own ? sigma : sigma ^ 1;
        };
        BeamState st = f.state(f.state(0).score() - c.gain);
        if (c.same_hash_as_parent) st.parent_tour_hash = f.tour.edge_hash();
        st.origin_signature = sig(c.origin);
        st.move_record->first_parent = sig(c.first_parent);
        if (!c.record) st.move_record.reset();
        st.trace = PendingTrace{1, 2, {TraceItem{5, 6, 7, MoveKey{kMoveKick, 0}}}};
        std::vector<BeamState> states = {st};
        f.credit(states);

        ASSERT_EQ(states.size(), 1u);
        ASSERT_FALSE(states[0].events.empty());
        const auto* trace = std::get_if<TraceOutcome>(&states[0].events.back());
        ASSERT_NE(trace, nullptr);
        EXPECT_EQ(trace->grade, c.grade);
        EXPECT_EQ(trace->items.size(), 1u);
        if (c.record) {
            EXPECT_EQ(f.budget.op_totals[kRandom].changed, c.changed);
            EXPECT_EQ(f.budget.op_stats[kRandom].changed, c.changed);
            EXPECT_EQ((f.budget.bucket_totals[BucketKey{kRandom, size_bucket(2)}].changed),
                      c.changed);
        }
    }
}

// A recombination child with both parents credits the pair with the same
// `changed` rule.
TEST(Crediting, RecombinationPairIsCreditedWithTheChangedFlag) {
    constexpr OperatorKey kRecombine{OperatorKind::Recombine, 0};
    Fixture f;
    const std::uint64_t sigma = signature_hash_of(f.tour, f.metric, 8);
    const std::int64_t s = f.state(0).score();
    std::vector<BeamState> states;
    for (std::uint64_t first : {sigma, sigma ^ 1}) {
        BeamState st = f.state(s);
        st.move_record->operator_key = kRecombine;
        st.move_record->first_parent = first;
        st.move_record->second_parent = 77;
        states.push_back(st);
    }
    f.credit(states);
    EXPECT_EQ((f.budget.pair_stats[{sigma, 77}].evaluated), 1u);
    EXPECT_EQ((f.budget.pair_stats[{sigma, 77}].changed), 0u);
    EXPECT_EQ((f.budget.pair_stats[{sigma ^ 1, 77}].changed), 1u);
    EXPECT_EQ(f.budget.op_totals[kRecombine].changed, 1u);
}

}  // namespace
}  // namespace kolvane
