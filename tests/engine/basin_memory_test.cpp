/*
 * Tests the bounded key memories that remember states. BasinMemory keeps keys in insertion order
 * and evicts the oldest when full; inserting a held key changes nothing. RecentStates records a
 * whole batch before trimming to capacity, while add never trims. The recent capacity and
 * reservation come from the normalized configuration, and UnseenStates walks states, skipping
 * those whose tour hash is in a key set.
 */
#include "basin/basin_memory.h"

#include <gtest/gtest.h>

#include <string_view>

#include "engine/support/toy_adapter.h"

namespace kolvane {
namespace {

TEST(BasinMemory, ReinsertKeepsAgeAndEvictsOldest) {
    BasinMemory m(3);
    EXPECT_TRUE(m.insert(1));
    EXPECT_TRUE(m.insert(2));
    EXPECT_FALSE(m.insert(1));  // held: nothing changes, its age stays
    EXPECT_TRUE(m.insert(3));
    EXPECT_TRUE(m.insert(4));  // full: exactly the oldest (1) leaves
    EXPECT_FALSE(m.contains(1));
    EXPECT_TRUE(m.contains(2));
    EXPECT_EQ(m.size(), 3U);
    // Key 1 was evicted, so it counts as new; with 2, 3 and 4 held, the oldest, 2, leaves.
    EXPECT_TRUE(m.insert(1));  // new again
    EXPECT_FALSE(m.contains(2));
    EXPECT_EQ(m.queue(), (std::deque<std::uint64_t>{3, 4, 1}));
}

TEST(BasinMemory, CapacityOneKeepsTheLastKey) {
    BasinMemory m(1);
    for (std::uint64_t k = 10; k < 15; ++k) {
        EXPECT_TRUE(m.insert(k));
        EXPECT_EQ(m.size(), 1U);
        EXPECT_TRUE(m.contains(k));
    }
    BasinMemory zero(0);  // raised to 1
    EXPECT_EQ(zero.capacity(), 1U);
}

EliteEntry hashed(std::uint64_t h) {
    EliteEntry e;
    e.tour_hash = h;
    return e;
}

TEST(RecentStates, RememberRecordsOnceAndTrimsAfterTheBatch) {
    RecentStates r;
    const EliteEntry beam[] = {hashed(5), hashed(6), hashed(5), hashed(7)};
    // The repeated 5 is recorded once, in its first position, and capacity 64 is far above three
    // keys, so nothing is trimmed.
    r.remember(64, 5, beam);
    EXPECT_EQ(r.queue(), (std::deque<std::uint64_t>{5, 6, 7}));

    // Capacity 4: the whole batch goes in first, then the oldest keys leave.
    const EliteEntry next[] = {hashed(8), hashed(9), hashed(10)};
    // The key 11 goes in before the batch, so the queue briefly holds 5, 6, 7, 11, 8, 9, 10;
    // trimming to four removes 5, 6 and 7.
    r.remember(4, 11, next);
    EXPECT_EQ(r.queue(), (std::deque<std::uint64_t>{11, 8, 9, 10}));
    EXPECT_FALSE(r.contains(5));
    EXPECT_EQ(r.members().size(), 4U);
    EXPECT_FALSE(r.add(8));
    EXPECT_TRUE(r.add(12));  // add never trims
    EXPECT_EQ(r.size(), 5U);
}

TEST(RecentStates, CapacityFromTheConfiguration) {
    struct Case {
        std::string_view name;
        std::uint64_t iterations, beam_width, candidates;
        std::uint64_t capacity, reservation;
    };
    // The reservation matches the capacity at 64 but is expected to be 4096 whenever the capacity
    // is larger.
    const Case cases[] = {
        {"raised to 64", 3, 1, 1, 64, 64},
        {"above the reservation", 128, 4, 7, 14336, 4096},
        {"cut to 131072", 5000, 8, 8, 131072, 4096},
        {"zeros count as one", 0, 0, 0, 64, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineConfig cfg;
        cfg.iterations = c.iterations;
        cfg.beam_width = c.beam_width;
        cfg.candidates_per_state = c.candidates;
        EXPECT_EQ(recent_capacity_for(cfg.normalized()), c.capacity);
        EXPECT_EQ(recent_reservation_for(cfg.normalized()), c.reservation);
    }
}

TEST(UnseenStates, YieldsCopiesOfUnseenStatesInOrder) {
    const auto toy = testing::ToyAdapter::random_euclidean(10, 3);
    std::vector<BeamState> states(4);
    for (std::size_t i = 0; i < states.size(); ++i) states[i].tour = toy.random_tour(i);
    // The lambda takes UnseenStates by value and collects tour hashes until next() returns
    // nothing.
    auto drain = [](UnseenStates u) {
        std::vector<std::uint64_t> out;
        while (auto s = u.next()) out.push_back(s->tour_hash());
        return out;
    };
    const KeySet empty;
    EXPECT_TRUE(drain(UnseenStates({}, empty)).empty());
    EXPECT_EQ(drain(UnseenStates(states, empty)).size(), 4U);
    const KeySet some = {states[0].tour_hash(), states[2].tour_hash()};
    // States 0 and 2 are in the key set, so only 1 and 3 come back, in input order.
    EXPECT_EQ(drain(UnseenStates(states, some)),
              (std::vector<std::uint64_t>{states[1].tour_hash(), states[3].tour_hash()}));
    KeySet all;
    for (const auto& s : states) all.insert(s.tour_hash());
    EXPECT_TRUE(drain(UnseenStates(states, all)).empty());
}

}  // namespace
}  // namespace kolvane
