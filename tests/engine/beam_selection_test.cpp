#include "core/beam_selection.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/run_test_support.h"

namespace kolvane {
namespace {

using testing::ToyAdapter;

BeamState state_of(const quelmar::Tour& t) {
    BeamState s;
    s.tour = t;
    return s;
}

std::vector<std::uint64_t> hashes_of(const std::vector<BeamState>& states) {
    std::vector<std::uint64_t> out;
    for (const auto& s : states) out.push_back(s.tour.edge_hash());
    return out;
}

TEST(BeamSelection, QuotasFollowThePattern) {
    using Q = std::array<std::uint64_t, kRankingCount>;
    EXPECT_EQ(ranking_quotas(1), (Q{1, 0, 0, 0, 0}));
    EXPECT_EQ(ranking_quotas(2), (Q{1, 0, 0, 1, 0}));
    EXPECT_EQ(ranking_quotas(5), (Q{1, 1, 1, 1, 1}));
    EXPECT_EQ(ranking_quotas(8), (Q{3, 2, 1, 1, 1}));
    EXPECT_EQ(ranking_quotas(12), (Q{4, 2, 2, 2, 2}));
}

TEST(BeamSelection, EmptyInputOrNoRoomChangesNothing) {
    const ToyAdapter toy = ToyAdapter::random_euclidean(10, 1);
    const auto& metric = toy.metric();
    BasinMemory basin(16);
    RunStats stats;
    std::vector<BeamState> states;
    for (const auto& t : toy.random_tours(3, 2)) states.push_back(state_of(t));
    EXPECT_TRUE(select_beam(metric, states, 0, 4, &basin, {}, nullptr, stats).empty());
    EXPECT_TRUE(select_beam(metric, {}, 4, 4, &basin, {}, nullptr, stats).empty());
    EXPECT_EQ(basin.size(), 0u);
    EXPECT_EQ(stats.duplicate_states, 0u);
    EXPECT_EQ(stats.new_basin_entries, 0u);
}

// Distinct tours fit the beam: all are kept in score order (duplicates
// dropped and counted), and their signatures enter the basin memory.
TEST(BeamSelection, RoomForAllKeepsThemInScoreOrder) {
    const ToyAdapter toy = ToyAdapter::random_euclidean(12, 3);
    const auto& metric = toy.metric();
    auto tours = toy.random_tours(3, 6);
    std::vector<BeamState> states;
    for (const auto& t : tours) states.push_back(state_of(t));
    states.push_back(state_of(tours[1]));
    BasinMemory basin(16);
    RunStats stats;
    KeySet recent{tours[0].edge_hash()};
    auto out = select_beam(metric, states, 8, 32, &basin, recent, nullptr, stats);
    ASSERT_EQ(out.size(), 3u);
    for (std::size_t i = 1; i < out.size(); ++i) {
        EXPECT_LE(out[i - 1].tour.cost(), out[i].tour.cost());
    }
    EXPECT_EQ(stats.duplicate_states, 1u);
    EXPECT_EQ(stats.duplicate_hashes, 1u);
    EXPECT_EQ(stats.seen_hits, 1u);
    EXPECT_EQ(stats.new_basin_entries, 3u);

    // Asked again, the signatures are basin hits and nothing new is added.
    states.clear();
    for (const auto& t : tours) states.push_back(state_of(t));
    out = select_beam(metric, states, 8, 32, &basin, recent, nullptr, stats);
    EXPECT_EQ(out.size(), 3u);
    EXPECT_EQ(stats.basin_hits, 3u);
    EXPECT_EQ(stats.new_basin_entries, 3u);
}

// Two tours of one shape (same signature and longest edge) with different
// costs: the worse is dominated and dropped even though the beam has room.
TEST(BeamSelection, ParetoFilterDropsTheWorseOfOneShape) {
    const ToyAdapter toy = ToyAdapter::random_euclidean(9, 4);
    const auto& metric = toy.metric();
    auto tours = toy.random_tours(400, 12);
    std::optional<std::pair<quelmar::Tour, quelmar::Tour>> pair;
    for (std::size_t a = 0; a < tours.size() && !pair; ++a) {
        for (std::size_t b = a + 1; b < tours.size() && !pair; ++b) {
            const auto ea = tours[a].longest_edges(metric, 1).front();
            const auto eb = tours[b].longest_edges(metric, 1).front();
            if (ea == eb && tours[a].cost() != tours[b].cost()) pair.emplace(tours[a], tours[b]);
        }
    }
    ASSERT_TRUE(pair.has_value());
    const auto& [x, y] = *pair;
    RunStats stats;
    auto out = select_beam(metric, {state_of(x), state_of(y)}, 4, 1, nullptr, {}, nullptr, stats);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].tour.cost(), std::min(x.cost(), y.cost()));
    // With the full signature the shapes differ and both stay.
    out = select_beam(metric, {state_of(x), state_of(y)}, 4, 9, nullptr, {}, nullptr, stats);
    EXPECT_EQ(out.size(), 2u);
}

// More survivors than room: the first pass skips recently seen tours; when all
// are seen the second pass still fills the beam, best first.
TEST(BeamSelection, SeenToursGiveWayInTheFirstPass) {
    const ToyAdapter toy = ToyAdapter::random_euclidean(12, 7);
    const auto& metric = toy.metric();
    auto tours = toy.random_tours(6, 3);
    std::vector<BeamState> states;
    for (const auto& t : tours) states.push_back(state_of(t));
    const quelmar::Tour* best = &tours[0];
    for (const auto& t : tours) {
        if (t.cost() < best->cost()) best = &t;
    }

    RunStats stats;
    KeySet all_seen;
    for (const auto& t : tours) all_seen.insert(t.edge_hash());
    auto out = select_beam(metric, states, 1, 32, nullptr, all_seen, nullptr, stats);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].tour.edge_hash(), best->edge_hash());

    KeySet best_seen{best->edge_hash()};
    out = select_beam(metric, states, 1, 32, nullptr, best_seen, nullptr, stats);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(out[0].tour.edge_hash(), best->edge_hash());

    out = select_beam(metric, states, 4, 32, nullptr, best_seen, nullptr, stats);
    EXPECT_EQ(out.size(), 4u);
    auto hashes = hashes_of(out);
    EXPECT_EQ(std::count(hashes.begin(), hashes.end(), best->edge_hash()), 0);
}

}  // namespace
}  // namespace kolvane
