#include "core/beam_selection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <string>
#include <string_view>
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

// Twelve nodes; ring edges (i, i + 1) cost 10, a few chords the costs below,
// all other pairs 50. Reversing positions i..j of the ring order replaces two
// ring edges by the chords (i - 1, j) and (i, j + 1), so each tour below costs
// 100 plus its two chords, and its longest edge (the signature with one
// signature edge) is its dearer chord.
struct ChordTours {
    static constexpr std::uint64_t kN = 12;
    quelmar::Metric metric = make_metric();
    //                    chords              cost  longest edge
    quelmar::Tour a = reversed(1, 3);   // (0,3) 1  (1,4) 40   141   (1,4)
    quelmar::Tour a2 = reversed(2, 4);  // (1,4) 40 (2,5) 1    141   (1,4): a's shape
    quelmar::Tour b = reversed(1, 6);   // (0,6) 41 (1,7) 1    142   41
    quelmar::Tour c = reversed(1, 9);   // (0,9) 42 (1,10) 1   143   42
    quelmar::Tour d = reversed(3, 6);   // (2,6) 43 (3,7) 1    144   43
    quelmar::Tour e = reversed(3, 8);   // (2,8) 30 (3,9) 15   145   30
    quelmar::Tour f = reversed(5, 7);   // (4,7) 25 (5,8) 24   149   25

    static quelmar::Metric make_metric() {
        std::vector<std::int64_t> w(kN * kN, 50);
        auto set = [&](std::uint64_t i, std::uint64_t j, std::int64_t cost) {
            w[i * kN + j] = cost;
            w[j * kN + i] = cost;
        };
        for (std::uint64_t i = 0; i < kN; ++i) {
            w[i * kN + i] = 0;
            set(i, (i + 1) % kN, 10);
        }
        set(0, 3, 1);
        set(1, 4, 40);
        set(2, 5, 1);
        set(0, 6, 41);
        set(1, 7, 1);
        set(0, 9, 42);
        set(1, 10, 1);
        set(2, 6, 43);
        set(3, 7, 1);
        set(2, 8, 30);
        set(3, 9, 15);
        set(4, 7, 25);
        set(5, 8, 24);
        return quelmar::Metric::explicit_matrix(kN, std::move(w), 1).value();
    }
    quelmar::Tour reversed(std::uint64_t i, std::uint64_t j) const {
        std::vector<std::uint64_t> order(kN);
        std::iota(order.begin(), order.end(), std::uint64_t{0});
        std::reverse(order.begin() + static_cast<std::ptrdiff_t>(i),
                     order.begin() + static_cast<std::ptrdiff_t>(j) + 1);
        return quelmar::Tour::from_order(std::move(order), metric).value();
    }
    std::uint64_t sig(const quelmar::Tour& t) const { return signature_hash_of(t, metric, 1); }
    // The named tours, as states.
    std::vector<BeamState> states(std::string_view names) const {
        std::vector<BeamState> out;
        for (char n : names) out.push_back(state_of(tour(n)));
        return out;
    }
    // Tours by name: a, 2 (for a2), b to f. Not to be copied.
    static constexpr std::string_view kNames = "a2bcdef";
    std::array<const quelmar::Tour*, 7> by_name{&a, &a2, &b, &c, &d, &e, &f};
    const quelmar::Tour& tour(char name) const { return *by_name.at(kNames.find(name)); }
    std::string names_of(const std::vector<BeamState>& selected) const {
        std::string out;
        for (const BeamState& st : selected) {
            for (char n : kNames) {
                if (tour(n).edge_hash() == st.tour.edge_hash()) out.push_back(n);
            }
        }
        return out;
    }
};

TEST(BeamSelection, ChordToursHaveTheirCostsAndShapes) {
    const ChordTours t;
    const std::vector<std::pair<char, std::int64_t>> costs = {
        {'a', 141}, {'2', 141}, {'b', 142}, {'c', 143}, {'d', 144}, {'e', 145}, {'f', 149}};
    for (const auto& [name, cost] : costs) {
        EXPECT_EQ(t.tour(name).cost(), cost) << name;
    }
    EXPECT_EQ(t.a.longest_edges(t.metric, 1), (std::vector<TourEdge>{{40, 1, 4}}));
    EXPECT_EQ(t.sig(t.a), t.sig(t.a2));
    EXPECT_NE(t.a.edge_hash(), t.a2.edge_hash());
    EXPECT_EQ(t.f.longest_edges(t.metric, 1), (std::vector<TourEdge>{{25, 4, 7}}));
}

// With more survivors than room, the rankings fill their quotas in turn:
// primary (best score), gap (lowest cost), edge (shortest longest edge),
// novelty (best novel tour with a signature not yet picked), learned.
// Pass 1 skips recently seen tours in every ranking.
TEST(BeamSelection, RankingsFillTheirQuotas) {
    struct Case {
        const char* name;
        std::uint64_t k;
        std::string_view seen;
        std::string_view selected;
    };
    const std::vector<Case> cases = {
        // primary a, gap b, novelty c.
        {"k = 3", 3, "", "abc"},
        // primary a, gap b, edge f (25), novelty c.
        {"k = 4", 4, "", "abcf"},
        // ... and learned: every score is the novelty bonus, so the best left, d.
        {"k = 5", 5, "", "abcdf"},
        // b is seen: gap takes c, novelty d.
        {"k = 4, b seen", 4, "b", "acdf"},
        // f is seen: edge takes e (30).
        {"k = 4, f seen", 4, "f", "abce"},
        // Everything seen: pass 2 runs the rankings again without the condition.
        {"k = 4, all seen", 4, "abcdef", "abcf"},
    };
    const ChordTours t;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeySet recent;
        for (char n : c.seen) recent.insert(t.tour(n).edge_hash());
        RunStats stats;
        auto out =
            select_beam(t.metric, t.states("fcaebd"), c.k, 1, nullptr, recent, nullptr, stats);
        EXPECT_EQ(t.names_of(out), c.selected);
        EXPECT_EQ(stats.seen_hits, c.seen.size());
    }
}

// The novelty ranking takes only tours whose signature is not in the basin
// memory and not yet picked.
TEST(BeamSelection, NoveltyRankingNeedsANovelNewSignature) {
    struct Case {
        const char* name;
        std::string_view basin;
        std::string_view selected;
        std::uint64_t basin_hits;
    };
    const std::vector<Case> cases = {
        // a2 has a's signature, b and c are in the basin: d.
        {"basin b, c", "bc", "ad", 2},
        // No basin memory: all are novel, b is the best new signature.
        {"no basin", "", "ab", 0},
        // No novel tour with a new signature: pass 2's primary pick is a2.
        {"basin b to f", "bcdef", "a2", 5},
    };
    const ChordTours t;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BasinMemory basin(16);
        for (char n : c.basin) basin.insert(t.sig(t.tour(n)));
        RunStats stats;
        auto out = select_beam(t.metric, t.states("a2bcdef"), 2, 1,
                               c.basin.empty() ? nullptr : &basin, {}, nullptr, stats);
        EXPECT_EQ(t.names_of(out), c.selected);
        EXPECT_EQ(stats.basin_hits, c.basin_hits);
        EXPECT_EQ(stats.duplicate_states, 0u);
    }
}

// Selection evidence for the state `target`: its tally is all positive (8
// samples) against an even baseline of 16, and it sits at position 2 of the
// recent positives behind `other` at 1. target: 2 * 8 / (8 + 8) = 1; `other`
// has no samples, so its 1 is withheld.
void recommend_state(LearningMemory& m, std::uint64_t other, std::uint64_t target) {
    m.recent_positive = {other, target};
    m.context_key_tally[ContextKeyId{static_cast<std::uint8_t>(LearningContext::Selection),
                                     static_cast<std::uint8_t>(KeyKind::State), target}] =
        Tally{8, 8, 0};
    m.key_baseline[(static_cast<std::uint16_t>(LearningContext::Selection) << 8) |
                   static_cast<std::uint16_t>(KeyKind::State)] = Tally{16, 8, 8};
}

// a and a2 share one shape and one cost, so only a recommendation (through
// the learned score) can make one dominate the other. The dominated one goes
// whether it comes first in primary order (same score: the earlier input) or
// after its dominator, which then removes a member already in its group.
TEST(BeamSelection, ParetoFilterDropsADominatedMemberInEitherOrder) {
    struct Case {
        const char* name;
        std::string_view input;
        char recommended;  // 0: none
        std::string_view selected;
    };
    const std::vector<Case> cases = {
        {"equal: both stay", "a2b", 0, "a2b"},
        {"earlier a dominates later a2", "a2b", 'a', "ab"},
        {"later a2 removes earlier a", "a2b", '2', "2b"},
        {"later a removes earlier a2", "2ab", 'a', "ab"},
    };
    const ChordTours t;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LearningMemory memory;
        memory.active_contexts.insert(static_cast<std::uint8_t>(LearningContext::Selection));
        if (c.recommended != 0) {
            recommend_state(memory, t.f.edge_hash(), t.tour(c.recommended).edge_hash());
        }
        RunStats stats;
        auto out = select_beam(t.metric, t.states(c.input), 8, 1, nullptr, {}, &memory, stats);
        EXPECT_EQ(t.names_of(out), c.selected);
        EXPECT_EQ(stats.backed_recommendations, c.recommended != 0 ? 1u : 0u);
    }
}

// The learned ranking follows recommendation - visits (+ the novelty bonus)
// when the Selection context is active; the three learning counters count
// what the memory said.
TEST(BeamSelection, LearnedRankingAndLearningCounters) {
    const ChordTours t;
    // e is recommended, c's recommendation withheld.
    auto recommend_e = [&](LearningMemory& m) {
        recommend_state(m, t.c.edge_hash(), t.e.edge_hash());
    };
    auto visit_d = [&](LearningMemory& m) { m.visits[t.sig(t.d)] = 3; };
    struct Case {
        const char* name;
        bool learning;
        bool selection_active;
        bool recommend;
        bool visits;
        std::string_view selected;
        std::uint64_t influences;
        std::uint64_t withheld;
        std::uint64_t backed;
    };
    // k = 5: primary a, gap b, edge f, novelty c; the learned pick is d or e.
    const std::vector<Case> cases = {
        {"no memory", false, false, false, false, "abcdf", 0, 0, 0},
        {"recommended e", true, true, true, false, "abcef", 1, 1, 1},
        {"d visited", true, true, false, true, "abcef", 1, 0, 0},
        {"both", true, true, true, true, "abcef", 2, 1, 1},
        {"Selection inactive", true, false, true, true, "abcdf", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LearningMemory memory;
        if (c.selection_active) {
            memory.active_contexts.insert(static_cast<std::uint8_t>(LearningContext::Selection));
        }
        if (c.recommend) recommend_e(memory);
        if (c.visits) visit_d(memory);
        RunStats stats;
        auto out = select_beam(t.metric, t.states("fcaebd"), 5, 1, nullptr, {},
                               c.learning ? &memory : nullptr, stats);
        EXPECT_EQ(t.names_of(out), c.selected);
        EXPECT_EQ(stats.learning_influences, c.influences);
        EXPECT_EQ(stats.withheld_recommendations, c.withheld);
        EXPECT_EQ(stats.backed_recommendations, c.backed);
    }
}

// A signature found in the basin memory counts one basin hit and one visit
// per call, however many states share it; a saturated memory takes no visit.
// Visits are noted whether or not the Selection context is active.
TEST(BeamSelection, BasinHitsAddVisits) {
    const ChordTours t;
    for (bool saturated : {false, true}) {
        SCOPED_TRACE(saturated ? "saturated" : "not saturated");
        LearningMemory memory;
        if (saturated) {
            memory.key_baseline[(static_cast<std::uint16_t>(LearningContext::Outcome) << 8)] =
                Tally{8192, 8192, 0};
        }
        ASSERT_EQ(memory.is_saturated(), saturated);
        BasinMemory basin(16);
        basin.insert(t.sig(t.a));
        RunStats stats;
        auto out = select_beam(t.metric, t.states("a2b"), 8, 1, &basin, {}, &memory, stats);
        EXPECT_EQ(out.size(), 3u);
        EXPECT_EQ(stats.basin_hits, 1u);
        EXPECT_EQ(memory.visit_score(t.sig(t.a)), saturated ? 0 : 1);
        EXPECT_EQ(memory.visit_score(t.sig(t.b)), 0);
        EXPECT_EQ(memory.counters.visits_added, saturated ? 0u : 1u);
        EXPECT_EQ(stats.new_basin_entries, 1u);  // b's signature
    }
}

}  // namespace
}  // namespace kolvane
