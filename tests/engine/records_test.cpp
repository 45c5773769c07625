/*
 * Checks the record helpers: score_of_cost with its saturating negation, the signature hash folded
 * over a tour's longest edges, the elite and rebuild orders on EliteEntry, and BeamState reading
 * its score and hash from its tour. The signature test recomputes the fold step by step, so any
 * change to its constants, rotation or edge order fails here.
 */
#include "core/records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <limits>

#include "engine/support/toy_adapter.h"

namespace kolvane {
namespace {

using testing::ToyAdapter;

TEST(EngineRecords, ScoreSaturatesAtTheMostNegativeCost) {
    // The most negative cost has no int64 negation, so the score clamps to the largest value
    // instead of overflowing.
    EXPECT_EQ(score_of_cost(std::numeric_limits<std::int64_t>::min()),
              std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(score_of_cost(120), -120);
    EXPECT_EQ(score_of_cost(0), 0);
}

TEST(EngineRecords, SignatureHashFoldsLongestEdges) {
    // With no edges the fold never runs and the hash is just its seed constant.
    EXPECT_EQ(signature_hash_of_edges({}), 0x9E3779B97F4A7C15ULL);
    const TourEdge edges[] = {{50, 1, 7}, {40, 0, 3}};
    std::uint64_t h = 0x9E3779B97F4A7C15ULL;
    // Each edge xors its second field, shifted into the high 32 bits, and its third field into the
    // running hash, then rotates left by 11 and multiplies; edges fold in the order given.
    h = std::rotl(h ^ (std::uint64_t{1} << 32) ^ 7, 11) * 0x100000001B3ULL;
    h = std::rotl(h ^ (std::uint64_t{0} << 32) ^ 3, 11) * 0x100000001B3ULL;
    EXPECT_EQ(signature_hash_of_edges(edges), h);
    // The cost is not mixed in.
    const TourEdge other_costs[] = {{9, 1, 7}, {8, 0, 3}};
    EXPECT_EQ(signature_hash_of_edges(other_costs), h);

    const ToyAdapter toy = ToyAdapter::random_euclidean(12, 5);
    const Tour t = toy.random_tour(3);
    // signature_hash_of must match folding the edges longest_edges returns for the same limit.
    const auto longest = t.longest_edges(toy.metric(), 4);
    EXPECT_EQ(signature_hash_of(t, toy.metric(), 4), signature_hash_of_edges(longest));
    // A limit of 0 counts as 1.
    EXPECT_EQ(signature_hash_of(t, toy.metric(), 0), signature_hash_of(t, toy.metric(), 1));
    // An empty tour has no edges.
    EXPECT_EQ(signature_hash_of(Tour{}, toy.metric(), 32), 0x9E3779B97F4A7C15ULL);

    // from_tour negates the cost for the score, takes edge_hash as the tour hash, uses the given
    // limit for the signature and the last argument as seq.
    const EliteEntry e = EliteEntry::from_tour(t, toy.metric(), 4, 17);
    EXPECT_EQ(e.score, -t.cost());
    EXPECT_EQ(e.tour_hash, t.edge_hash());
    EXPECT_EQ(e.signature_hash, signature_hash_of(t, toy.metric(), 4));
    EXPECT_EQ(e.seq, 17U);
}

// Sets only the four fields the two order comparators read.
EliteEntry entry(std::int64_t score, std::uint64_t seq, std::uint64_t hash, std::uint64_t sig) {
    EliteEntry e;
    e.score = score;
    e.seq = seq;
    e.tour_hash = hash;
    e.signature_hash = sig;
    return e;
}

TEST(EngineRecords, EliteAndRebuildOrders) {
    std::vector<EliteEntry> v = {
        entry(-10, 5, 1, 0), entry(-5, 9, 1, 0),
        entry(-10, 2, 9, 0), entry(-10, 2, 3, 7),
        entry(-10, 2, 3, 4), entry(std::numeric_limits<std::int64_t>::min(), 0, 0, 0),
    };
    // stable_sort keeps input order among tied entries, so the expected list also shows how ties
    // are broken.
    std::stable_sort(v.begin(), v.end(), RebuildOrder{});
    // Worked: the higher score -5 comes first and the minimum score last; among the -10 entries
    // the three with seq 2 precede seq 5, and among those hash 3 precedes hash 9.
    const std::pair<std::int64_t, std::uint64_t> want[] = {
        {-5, 1},  {-10, 3}, {-10, 3},
        {-10, 9}, {-10, 1}, {std::numeric_limits<std::int64_t>::min(), 0}};
    for (std::size_t i = 0; i < v.size(); ++i) {
        EXPECT_EQ(v[i].score, want[i].first) << i;
        EXPECT_EQ(v[i].tour_hash, want[i].second) << i;
    }
    EXPECT_EQ(v[1].signature_hash, 4U);  // equal in elite order: smaller signature first
    EXPECT_FALSE(elite_order_less(v[1], v[2]));
    EXPECT_FALSE(elite_order_less(v[2], v[1]));
    // Rebuild order still separates the two by signature, 4 before 7.
    EXPECT_TRUE(rebuild_order_less(v[1], v[2]));
    // Hashes compare unsigned.
    EXPECT_TRUE(elite_order_less(entry(0, 0, 1, 0), entry(0, 0, UINT64_MAX, 0)));
}

TEST(EngineRecords, BeamStateReadsItsTour) {
    const ToyAdapter toy = ToyAdapter::random_euclidean(8, 1);
    BeamState s;
    s.tour = toy.random_tour(2);
    // Both accessors read s.tour, so assigning a new tour changes both.
    EXPECT_EQ(s.score(), -s.tour.cost());
    EXPECT_EQ(s.tour_hash(), s.tour.edge_hash());
}

}  // namespace
}  // namespace kolvane
