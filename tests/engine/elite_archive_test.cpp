#include "elite/elite_archive.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "engine/support/toy_adapter.h"

namespace kolvane {
namespace {

// Features chosen per tour by the test.
struct FeatureStub {
    std::map<std::uint64_t, std::vector<std::int64_t>> by_hash;
    void tour_features(const Tour& tour, std::int64_t, std::vector<std::int64_t>& out) const {
        auto it = by_hash.find(tour.edge_hash());
        if (it != by_hash.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    }
};
static_assert(HasTourFeatures<FeatureStub>);

class EliteArchiveTest : public ::testing::Test {
 protected:
    // Entry i: a distinct tour, the given score, seq i, signature sig.
    EliteEntry make(std::size_t i, std::int64_t score, std::uint64_t sig,
                    std::vector<std::int64_t> features) {
        while (tours_.size() <= i) tours_.push_back(toy_.random_tour(tours_.size() + 1));
        EliteEntry e;
        e.tour = tours_[i];
        e.score = score;
        e.tour_hash = e.tour.edge_hash();
        e.signature_hash = sig;
        e.seq = i;
        stub_.by_hash[e.tour_hash] = std::move(features);
        return e;
    }

    testing::ToyAdapter toy_ = testing::ToyAdapter::random_euclidean(30, 11);
    std::vector<Tour> tours_;
    FeatureStub stub_;
};

TEST(EliteNiches, CellsOfAFeatureRange) {
    const FeatureBounds b{2, {0, 5}, {70, 5}};
    struct Case {
        std::int64_t f;
        std::uint64_t cell;
    };
    for (const Case c :
         {Case{35, 3}, Case{-5, 0}, Case{80, 7}, Case{70, 7}, Case{0, 0}, Case{69, 6}}) {
        const std::int64_t f[] = {c.f, 123};
        EXPECT_EQ(niche_key_of(b, f), (NicheKey{c.cell, 0})) << c.f;  // equal bounds give 0
    }
    const std::int64_t short_list[] = {1};
    EXPECT_EQ(niche_key_of(b, short_list), std::nullopt);
    // Extreme ranges do not overflow.
    const FeatureBounds wide{1, {INT64_MIN}, {INT64_MAX}};
    const std::int64_t mid[] = {0};
    EXPECT_EQ(niche_key_of(wide, mid), (NicheKey{3}));
    EXPECT_EQ(niche_key_distance({1, 5, 2}, {3, 5, 0}), 4U);
}

TEST_F(EliteArchiveTest, CapacityZeroKeepsNothing) {
    EliteArchive a(0);
    const EliteEntry offered[] = {make(0, -10, 1, {1}), make(1, -20, 2, {2})};
    a.offer(stub_, offered);
    EXPECT_TRUE(a.empty());
    EXPECT_FALSE(a.bounds.has_value());
    std::vector<EliteEntry> beam = {make(2, -5, 3, {3})};
    RunStats stats;
    EXPECT_EQ(reinject_elite(stub_, a, beam, {}, 4, 3, stats), 0U);
    EXPECT_EQ(a.pick_partner(stub_, beam[0], 7, OperatorBudget{}), nullptr);
}

TEST_F(EliteArchiveTest, DuplicateTourKeepsTheFirstInRebuildOrder) {
    EliteArchive a(8);
    EliteEntry first = make(0, -10, 9, {1});
    EliteEntry same_tour = first;
    same_tour.seq = 0;
    same_tour.signature_hash = 4;
    EliteEntry later = first;
    later.seq = 3;
    const EliteEntry offered[] = {first, later, same_tour};
    a.offer(stub_, offered);
    ASSERT_EQ(a.size(), 1U);
    EXPECT_EQ(a.entries[0].seq, 0U);
    EXPECT_EQ(a.entries[0].signature_hash, 4U);
}

TEST_F(EliteArchiveTest, KeepsTheBestQuarterWhateverTheirNiches) {
    EliteArchive a(64);
    std::vector<EliteEntry> offered;
    quelmar::XorShift64Star rng(99);
    for (std::size_t i = 0; i < 100; ++i) {
        offered.push_back(make(i, -static_cast<std::int64_t>(rng.next_below(1000)), i,
                               {static_cast<std::int64_t>(rng.next_below(50)),
                                static_cast<std::int64_t>(rng.next_below(50))}));
    }
    // Offer in two batches: bounds widen and the archive rebuilds each time.
    a.offer(stub_, std::span(offered).first(40));
    a.offer(stub_, std::span(offered).subspan(40));
    ASSERT_EQ(a.size(), 64U);
    std::vector<EliteEntry> sorted = offered;
    std::stable_sort(sorted.begin(), sorted.end(), RebuildOrder{});
    std::set<std::uint64_t> kept;
    for (const auto& e : a.entries) kept.insert(e.tour_hash);
    EXPECT_EQ(kept.size(), 64U);
    for (std::size_t i = 0; i < 16; ++i) EXPECT_TRUE(kept.count(sorted[i].tour_hash)) << i;
    EXPECT_TRUE(std::is_sorted(a.entries.begin(), a.entries.end(), EliteOrder{}));
    EXPECT_GT(a.niche_count, 1U);
    EXPECT_EQ(a.bounds->count, 2U);
}

TEST_F(EliteArchiveTest, EveryNicheGetsAPlaceBeforeTheFill) {
    // Capacity 4: one place for the best, then one per niche by elite order.
    EliteArchive a(4);
    const EliteEntry offered[] = {
        make(0, -1, 1, {0}),   make(1, -2, 2, {0}),   make(2, -3, 3, {0}),
        make(3, -50, 4, {70}), make(4, -60, 5, {35}), make(5, -70, 6, {20}),
    };
    a.offer(stub_, offered);
    std::vector<std::int64_t> scores;
    for (const auto& e : a.entries) scores.push_back(e.score);
    // Cells: 0, 0, 0, 7, 3, 2: niches {0, 7, 3, 2}; the best (-1) takes the
    // reserved place and represents niche 0; -50, -60, -70 represent the others.
    EXPECT_EQ(scores, (std::vector<std::int64_t>{-1, -50, -60, -70}));
    EXPECT_EQ(a.niche_count, 4U);

    // Admission order: the first entry of each niche, then the rest.
    EliteArchive b(6);
    b.offer(stub_, offered);
    std::vector<std::int64_t> admitted;
    for (const EliteEntry* e : b.admission_order(stub_)) admitted.push_back(e->score);
    EXPECT_EQ(admitted, (std::vector<std::int64_t>{-1, -50, -60, -70, -2, -3}));
}

TEST_F(EliteArchiveTest, PlainModeKeepsOneTourPerSignatureFirst) {
    EliteArchive a(3);
    const EliteEntry offered[] = {
        make(0, -1, 7, {}), make(1, -2, 7, {}), make(2, -3, 7, {}),
        make(3, -4, 8, {}), make(4, -5, 9, {}),
    };
    a.offer(stub_, offered);
    EXPECT_FALSE(a.bounds.has_value());
    std::vector<std::int64_t> scores;
    for (const auto& e : a.entries) scores.push_back(e.score);
    EXPECT_EQ(scores, (std::vector<std::int64_t>{-1, -4, -5}));
    EXPECT_EQ(a.niche_count, 0U);
    EXPECT_EQ(elite_diversity(a.entries), 3U);
    EXPECT_EQ(elite_diversity({}), 0U);
}

TEST_F(EliteArchiveTest, PickPartnerPrefersDistanceThenPairValue) {
    EliteArchive a(8);
    const EliteEntry current = make(0, -1, 100, {0});
    const EliteEntry offered[] = {current, make(1, -2, 101, {10}), make(2, -3, 102, {70}),
                                  make(3, -4, 103, {70})};
    a.offer(stub_, offered);
    OperatorBudget budget;
    // The two farthest entries tie on distance; without statistics the
    // first met from the start position wins.
    const EliteEntry* p = a.pick_partner(stub_, current, 0, budget);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->signature_hash, 102U);
    p = a.pick_partner(stub_, current, 2, budget);  // start at 103 (index 2 of 3)
    EXPECT_EQ(p->signature_hash, 103U);
    // A better pair value breaks the distance tie.
    budget.pair_stats[{100, 103}].evaluated = 1;
    budget.pair_stats[{100, 103}].global_bests = 1;
    p = a.pick_partner(stub_, current, 0, budget);
    EXPECT_EQ(p->signature_hash, 103U);
}

TEST_F(EliteArchiveTest, PickPartnerFallsBackToAnotherTourOfTheSameSignature) {
    EliteArchive a(8);
    const EliteEntry current = make(0, -1, 5, {0});
    const EliteEntry offered[] = {current, make(1, -2, 5, {0}), make(2, -3, 5, {0})};
    a.offer(stub_, offered);
    const EliteEntry* p = a.pick_partner(stub_, current, 1, OperatorBudget{});
    ASSERT_NE(p, nullptr);
    EXPECT_NE(p->tour_hash, current.tour_hash);
    EXPECT_EQ(p->score, -3);  // equal distances: L[seed mod |L|]

    EliteArchive alone(8);
    const EliteEntry only[] = {current};
    alone.offer(stub_, only);
    EXPECT_EQ(alone.pick_partner(stub_, current, 1, OperatorBudget{}), nullptr);
}

TEST_F(EliteArchiveTest, ReinjectionSkipsBeamToursRepeatedNichesAndSignatures) {
    EliteArchive a(16);
    const EliteEntry in_beam = make(0, -1, 1, {0});
    // Admission order: the first of each niche (-1, -2, -3), then -4, -5, -6.
    const EliteEntry offered[] = {
        in_beam,               // niche A, in the beam: skipped before anything is recorded
        make(1, -2, 2, {70}),  // niche B: picked
        make(2, -3, 2, {35}),  // niche C recorded, then skipped for its signature
        make(3, -4, 4, {35}),  // niche C already recorded
        make(4, -5, 5, {0}),   // niche A is new to the walk: picked
        make(5, -6, 6, {70}),  // niche B already recorded
    };
    a.offer(stub_, offered);
    std::vector<EliteEntry> beam = {in_beam};
    RunStats stats;
    const std::uint64_t n = reinject_elite(stub_, a, beam, {}, 8, 5, stats);
    std::vector<std::int64_t> scores;
    for (const auto& e : beam) scores.push_back(e.score);
    EXPECT_EQ(scores, (std::vector<std::int64_t>{-1, -2, -5}));
    EXPECT_EQ(n, 2U);
    EXPECT_EQ(stats.reinjected_entries, 2U);
}

TEST_F(EliteArchiveTest, ReinjectionIntoAFullBeamSparesProtectedEntries) {
    EliteArchive a(16);
    const EliteEntry offered[] = {make(0, -1, 1, {0}), make(1, -2, 2, {70})};
    a.offer(stub_, offered);
    std::vector<EliteEntry> beam = {make(2, -10, 3, {0}), make(3, -20, 4, {0}),
                                    make(4, -30, 5, {0})};
    MoveHistory history;
    MoveRecord worse;
    worse.accepted_worse = 1;
    history[beam[2].tour_hash] = worse;  // the last entry is protected
    RunStats stats;
    EXPECT_EQ(reinject_elite(stub_, a, beam, history, 3, 1, stats), 1U);
    std::vector<std::int64_t> scores;
    for (const auto& e : beam) scores.push_back(e.score);
    EXPECT_EQ(scores, (std::vector<std::int64_t>{-1, -10, -30}));

    // Every entry protected: the first pick replaces the last entry; the
    // second pick then replaces the unprotected first pick.
    std::vector<EliteEntry> all = {make(5, -10, 7, {0}), make(6, -20, 8, {0})};
    history[all[0].tour_hash] = worse;
    history[all[1].tour_hash] = worse;
    EXPECT_EQ(reinject_elite(stub_, a, all, history, 2, 2, stats), 2U);
    scores.clear();
    for (const auto& e : all) scores.push_back(e.score);
    EXPECT_EQ(scores, (std::vector<std::int64_t>{-2, -10}));
    EXPECT_EQ(stats.reinjected_entries, 3U);

    // No slots, or an empty beam: nothing.
    std::vector<EliteEntry> empty;
    EXPECT_EQ(reinject_elite(stub_, a, empty, {}, 4, 2, stats), 0U);
    EXPECT_EQ(reinject_elite(stub_, a, beam, {}, 4, 0, stats), 0U);
}

}  // namespace
}  // namespace kolvane
