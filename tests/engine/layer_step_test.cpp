/*
 * Exercises layer_step, which merges new child BeamStates into an elite beam, keeps at most k
 * entries, returns the new beam and a move history, and credits the OperatorBudget, RunStats and
 * optional LearningMemory handed to it through LayerParams. The Fixture builds a toy instance with
 * four random tours and puts the first two in an EliteOrder-sorted beam; child() turns any tour
 * into a kicked child of the best entry. Each test calls layer_step and then reads the budget,
 * stats or memory it passed in. The second test also feeds one layer's beam and history into the
 * next call.
 */
#include "core/layer_step.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <unordered_set>
#include <vector>

#include "engine/run_test_support.h"

namespace kolvane {
namespace {

using testing::ToyAdapter;

// Operator key stamped on every fixture child, so the budget's operator map is read back under it.
constexpr OperatorKey kRandom{OperatorKind::RandomKick, kKickOperatorParam};
// Empty recent-state set shared by every fixture layer.
const std::unordered_set<std::uint64_t> kNoRecentStates;

struct Fixture {
    ToyAdapter toy = ToyAdapter::random_euclidean(12, 13);
    const quelmar::Metric& metric = toy.metric();
    // Tours 0 and 1 seed the beam. Tours 2 and 3 later become new children, and tour 0 is reused
    // as a duplicate of a beam entry.
    std::vector<quelmar::Tour> tours = toy.random_tours(4, 5);
    std::vector<EliteEntry> beam;
    OperatorBudget budget;
    RunStats stats;

    Fixture() {
        for (std::size_t i = 0; i < 2; ++i) {
            // The last argument, 7 and 8, differs from the 0 and 1 the layer is expected to
            // assign, so the fresh-seq check can tell old entries from reselected ones. The 32
            // matches signature_edges in params().
            beam.push_back(EliteEntry::from_tour(tours[i], metric, 32, 7 + i));
        }
        // EliteOrder decides which entry is beam[0], the parent child() uses. It also sets the
        // order the first test compares against.
        std::sort(beam.begin(), beam.end(), EliteOrder{});
    }
    // Child of beam[0] with a full move record. Kick level 3 maps to size_bucket(3), which is 1,
    // and acceptance level 3 selects levels.records[3]; these are the bucket and level record the
    // second test reads.
    BeamState child(const quelmar::Tour& t) const {
        BeamState s;
        s.tour = t;
        s.parent_tour_hash = beam[0].tour_hash;
        MoveRecord r;
        r.parent_score = beam[0].score;
        // Computed after the tour is set, so the score is the child's own.
        r.move_score = s.score();
        r.kick_level = 3;
        r.move_key = MoveKey{kMoveKick, 0};
        r.operator_key = kRandom;
        r.accepted = 1;
        r.accepted_worse = 1;
        r.acceptance_level = 3;
        s.move_record = r;
        return s;
    }
    // A layer over `from` keeping at most k, with no recent states and no
    // learning memory.
    LayerParams params(const std::vector<EliteEntry>& from, const MoveHistory& history,
                       std::uint64_t k) {
        return LayerParams{.beam = from,
                           .history = history,
                           .k = k,
                           .signature_edges = 32,
                           .recent = kNoRecentStates,
                           .learning = nullptr,
                           .budget = budget,
                           .stats = stats};
    }
};

TEST(LayerStep, NoChildrenReselectsTheBeamWithFreshSeq) {
    Fixture f;
    // No children and no history. Since k = 4 exceeds the beam size of 2, both entries come back
    // in the same order with seq renumbered from 0.
    LayerResult r = layer_step(f.metric, {}, f.params(f.beam, {}, 4));
    ASSERT_EQ(r.beam.size(), 2u);
    for (std::size_t i = 0; i < r.beam.size(); ++i) {
        EXPECT_EQ(r.beam[i].tour_hash, f.beam[i].tour_hash);
        EXPECT_EQ(r.beam[i].seq, i);
    }
    EXPECT_TRUE(r.history.empty());
    EXPECT_EQ(f.stats.layer_calls, 1u);
    EXPECT_EQ(f.stats.kept_children, 0u);
}

// New children that survive credit their operator and their acceptance
// level once; a child equal to a beam entry is a duplicate, not a new child.
TEST(LayerStep, KeptChildrenAreCreditedOnce) {
    Fixture f;
    // tours[2] and tours[3] are new, while tours[0] is already in the beam and counts as a
    // duplicate. With k = 8, all 2 + 2 distinct entries survive.
    std::vector<BeamState> children = {f.child(f.tours[2]), f.child(f.tours[3]),
                                       f.child(f.tours[0])};
    LayerResult r = layer_step(f.metric, std::move(children), f.params(f.beam, {}, 8));
    EXPECT_EQ(r.beam.size(), 4u);
    EXPECT_EQ(f.stats.kept_children, 2u);
    EXPECT_EQ(f.stats.duplicate_states, 1u);
    EXPECT_EQ(f.budget.op_totals[kRandom].layer_kept, 2u);
    const BucketKey bucket{kRandom, size_bucket(3)};
    EXPECT_EQ(f.budget.bucket_totals[bucket].layer_kept, 2u);
    const MoveKey kick{kMoveKick, 0};
    EXPECT_EQ(f.budget.move_totals[kick].layer_kept, 2u);
    EXPECT_EQ(f.budget.levels.records[3].survivals, 2u);
    // The history holds the edge hashes of the two kept children, not those of the original beam
    // entries.
    EXPECT_EQ(r.history.size(), 2u);
    EXPECT_TRUE(r.history.contains(f.tours[2].edge_hash()));

    // The next layer keeps the same entries: they are parents now, so no new
    // credit is given.
    LayerResult again = layer_step(f.metric, {}, f.params(r.beam, r.history, 8));
    // Passing r.history back in carries the same two hashes into the next history.
    EXPECT_EQ(again.beam.size(), 4u);
    EXPECT_EQ(f.stats.kept_children, 2u);
    EXPECT_EQ(f.budget.op_totals[kRandom].layer_kept, 2u);
    EXPECT_EQ(again.history.size(), 2u);
    EXPECT_EQ(f.stats.layer_calls, 2u);
}

// Four tours of distinct costs, cheapest first, for layers whose outcome the
// scores decide.
std::vector<quelmar::Tour> tours_by_cost(const ToyAdapter& toy) {
    // Sorting ascending makes t[0] the cheapest. The tests assert the costs are strictly
    // increasing before relying on this.
    std::vector<quelmar::Tour> tours = toy.random_tours(4, 21);
    std::sort(tours.begin(), tours.end(),
              [](const auto& a, const auto& b) { return a.cost() < b.cost(); });
    return tours;
}

// Bare child of parent: only the tour, parent hash, parent score, own score and move key are set.
// The operator key, kick and acceptance fields keep their defaults.
BeamState made_by(const quelmar::Tour& t, const EliteEntry& parent, MoveKey key) {
    BeamState s;
    s.tour = t;
    s.parent_tour_hash = parent.tour_hash;
    MoveRecord r;
    r.parent_score = parent.score;
    r.move_score = s.score();
    r.move_key = key;
    s.move_record = r;
    return s;
}

// Every new child that the layer does not keep is reported once per time it
// was produced, as a negative LayerKept outcome with its own move key and
// repeat 0; the kept child is reported positive.
TEST(LayerStep, RejectedChildrenAreReportedNegative) {
    const ToyAdapter toy = ToyAdapter::random_euclidean(12, 17);
    const auto& metric = toy.metric();
    const auto t = tours_by_cost(toy);
    ASSERT_LT(t[0].cost(), t[1].cost());
    ASSERT_LT(t[1].cost(), t[2].cost());
    ASSERT_LT(t[2].cost(), t[3].cost());
    const std::vector<EliteEntry> beam = {EliteEntry::from_tour(t[0], metric, 32, 0)};
    // One move key per production. t[2] is made twice, by k1 and k4, t[3] once by k3, and t[1]
    // once by k2.
    const MoveKey k1{kMoveTwoOpt, 0};
    const MoveKey k2{kMoveRelocate, 0};
    const MoveKey k3{kMoveRecombine, 3};
    const MoveKey k4{kMoveRecombine, 4};
    // k = 2: the beam entry (primary) and the best child (novelty) stay.
    std::vector<BeamState> children = {made_by(t[2], beam[0], k1), made_by(t[1], beam[0], k2),
                                       made_by(t[3], beam[0], k3), made_by(t[2], beam[0], k4)};
    LearningMemory learning;
    OperatorBudget budget;
    RunStats stats;
    LayerResult r = layer_step(metric, std::move(children),
                               LayerParams{.beam = beam,
                                           .history = {},
                                           .k = 2,
                                           .signature_edges = 32,
                                           .recent = {},
                                           .learning = &learning,
                                           .budget = budget,
                                           .stats = stats});
    ASSERT_EQ(r.beam.size(), 2u);
    // t[1] is the cheapest child, so it takes the second slot after the beam entry.
    EXPECT_EQ(r.beam[1].tour_hash, t[1].edge_hash());

    const auto& counters = learning.counters;
    // Three negatives: t[2] twice and t[3] once. Together with the kept t[1] child, that makes
    // four LayerKept outcomes.
    EXPECT_EQ(counters.negative_candidate_outcomes, 3u);
    EXPECT_EQ(counters.candidate_outcomes[static_cast<std::size_t>(OutcomeStage::LayerKept)], 4u);
    // Each rejected tour appears once in recent_negative, even though t[2] was reported twice.
    EXPECT_EQ(learning.recent_negative,
              (std::deque<std::uint64_t>{t[2].edge_hash(), t[3].edge_hash()}));
    // Weight 4 of the stage at repeat 0, halved for a negative outcome.
    EXPECT_EQ(learning.key_penalty[t[2].edge_hash()], 4);
    // t[2]'s 4 is two halved reports added together; t[3] got a single report of 2.
    EXPECT_EQ(learning.key_penalty[t[3].edge_hash()], 2);
    EXPECT_FALSE(learning.key_penalty.contains(t[1].edge_hash()));
    // Every move key that produced a rejected child gets one negative. k2 made the kept child and
    // gets none.
    for (MoveKey key : {k1, k3, k4}) EXPECT_EQ(learning.move_tally[key].negative, 1u);
    EXPECT_EQ(learning.move_tally[k2].negative, 0u);
    EXPECT_EQ(stats.kept_children, 1u);
}

// The layer counts as visit-influenced when the Outcome context is active and
// an entry of the new beam has a visit score for its signature.
TEST(LayerStep, VisitInfluencedLayers) {
    // Which signature gets a visit score of 2: none, the kept beam entry's, or the rejected
    // child's.
    enum class Visited { None, Kept, Rejected };
    struct Case {
        const char* name;
        bool learning;
        bool outcome_active;
        Visited visited;
        std::uint64_t counted;
    };
    // Only the first case counts a layer. It needs a learning memory, an active Outcome context
    // and a visit on a signature still in the new beam. In the last case the null pointer leaves
    // the prepared memory unused.
    const std::vector<Case> cases = {
        {"kept entry visited", true, true, Visited::Kept, 1},
        {"no visits", true, true, Visited::None, 0},
        {"only the rejected child visited", true, true, Visited::Rejected, 0},
        {"Outcome inactive", true, false, Visited::Kept, 0},
        {"no learning memory", false, false, Visited::Kept, 0},
    };
    const ToyAdapter toy = ToyAdapter::random_euclidean(12, 17);
    const auto& metric = toy.metric();
    const auto t = tours_by_cost(toy);
    const std::vector<EliteEntry> beam = {EliteEntry::from_tour(t[0], metric, 32, 0)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LearningMemory learning;
        if (c.outcome_active) {
            learning.active_contexts.insert(static_cast<std::uint8_t>(LearningContext::Outcome));
        } else {
            // Activating Selection instead keeps the context set non-empty, so the inactive case
            // differs only in which context is on.
            learning.active_contexts.insert(static_cast<std::uint8_t>(LearningContext::Selection));
        }
        if (c.visited == Visited::Kept) learning.visits[beam[0].signature_hash] = 2;
        // Uses the same 32 signature edges as the beam entries to build t[1]'s signature key.
        if (c.visited == Visited::Rejected)
            learning.visits[signature_hash_of(t[1], metric, 32)] = 2;
        OperatorBudget budget;
        RunStats stats;
        // k = 1: only the beam entry stays.
        LayerResult r = layer_step(metric, {made_by(t[1], beam[0], MoveKey{kMoveKick, 0})},
                                   LayerParams{.beam = beam,
                                               .history = {},
                                               .k = 1,
                                               .signature_edges = 32,
                                               .recent = {},
                                               .learning = c.learning ? &learning : nullptr,
                                               .budget = budget,
                                               .stats = stats});
        ASSERT_EQ(r.beam.size(), 1u);
        EXPECT_EQ(r.beam[0].tour_hash, t[0].edge_hash());
        EXPECT_EQ(stats.visit_influenced_layers, c.counted);
    }
}

}  // namespace
}  // namespace kolvane
