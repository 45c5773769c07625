#include "core/layer_step.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/run_test_support.h"

namespace kolvane {
namespace {

using testing::ToyAdapter;

constexpr OperatorKey kRandom{OperatorKind::RandomKick, kKickOperatorParam};

struct Fixture {
    ToyAdapter toy = ToyAdapter::random_euclidean(12, 13);
    const quelmar::Metric& metric = toy.metric();
    std::vector<quelmar::Tour> tours = toy.random_tours(4, 5);
    std::vector<EliteEntry> beam;
    OperatorBudget budget;
    RunStats stats;

    Fixture() {
        for (std::size_t i = 0; i < 2; ++i) {
            beam.push_back(EliteEntry::from_tour(tours[i], metric, 32, 7 + i));
        }
        std::sort(beam.begin(), beam.end(), EliteOrder{});
    }
    BeamState child(const quelmar::Tour& t) const {
        BeamState s;
        s.tour = t;
        s.parent_tour_hash = beam[0].tour_hash;
        MoveRecord r;
        r.parent_score = beam[0].score;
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
};

TEST(LayerStep, NoChildrenReselectsTheBeamWithFreshSeq) {
    Fixture f;
    LayerResult r = layer_step(f.metric, f.beam, {}, {}, 4, 32, {}, nullptr, f.budget, f.stats);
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
    std::vector<BeamState> children = {f.child(f.tours[2]), f.child(f.tours[3]),
                                       f.child(f.tours[0])};
    LayerResult r = layer_step(f.metric, f.beam, {}, std::move(children), 8, 32, {}, nullptr,
                               f.budget, f.stats);
    EXPECT_EQ(r.beam.size(), 4u);
    EXPECT_EQ(f.stats.kept_children, 2u);
    EXPECT_EQ(f.stats.duplicate_states, 1u);
    EXPECT_EQ(f.budget.op_totals[kRandom].layer_kept, 2u);
    const BucketKey bucket{kRandom, size_bucket(3)};
    EXPECT_EQ(f.budget.bucket_totals[bucket].layer_kept, 2u);
    const MoveKey kick{kMoveKick, 0};
    EXPECT_EQ(f.budget.move_totals[kick].layer_kept, 2u);
    EXPECT_EQ(f.budget.levels.records[3].survivals, 2u);
    EXPECT_EQ(r.history.size(), 2u);
    EXPECT_TRUE(r.history.contains(f.tours[2].edge_hash()));

    // The next layer keeps the same entries: they are parents now, so no new
    // credit is given.
    LayerResult again =
        layer_step(f.metric, r.beam, r.history, {}, 8, 32, {}, nullptr, f.budget, f.stats);
    EXPECT_EQ(again.beam.size(), 4u);
    EXPECT_EQ(f.stats.kept_children, 2u);
    EXPECT_EQ(f.budget.op_totals[kRandom].layer_kept, 2u);
    EXPECT_EQ(again.history.size(), 2u);
    EXPECT_EQ(f.stats.layer_calls, 2u);
}

}  // namespace
}  // namespace kolvane
