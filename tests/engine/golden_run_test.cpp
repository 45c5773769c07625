// Golden runs: what whole searches over the toy adapter return for fixed seeds,
// recorded from the engine as it stands. The rule tests check each rule on its
// own; these fail when a changed tie-break, period or threshold anywhere in a
// run changes where the run ends up.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/run_search.h"
#include "engine/support/toy_adapter.h"
#include "util/rng.h"

namespace kolvane {
namespace {

using testing::ToyAdapter;
using testing::ToyOptions;

// Every identifying value of the final beam, in beam order, folded into one word.
std::uint64_t beam_fold(const std::vector<EliteEntry>& beam) {
    std::uint64_t h = 0;
    for (const EliteEntry& e : beam) {
        for (std::uint64_t v :
             {e.tour_hash, static_cast<std::uint64_t>(e.score), e.signature_hash, e.seq}) {
            h = quelmar::splitmix64(h ^ v);
        }
    }
    return h;
}

// Counters that follow the run's phases: local-search calls, layers, kick
// phases, kick candidates, recombinations, restarts and new run bests.
using PhaseCounts = std::array<std::uint64_t, 7>;

PhaseCounts phase_counts(const RunStats& s) {
    return {s.local_search_calls,  s.layer_calls, s.kick_phases,        s.kick_candidates,
            s.recombination_calls, s.restarts,    s.global_best_updates};
}

// The problem and the search of a case.
struct RunSetup {
    std::uint64_t nodes;
    std::uint64_t points_seed;
    std::uint64_t seed;
    std::uint64_t beam_width;
    std::uint64_t candidates_per_state;
    bool features;  // false: the archive's plain mode
};

struct Case {
    std::string_view name;
    RunSetup setup;
    std::vector<std::uint64_t> best_order;
    std::int64_t best_score;
    std::vector<std::int64_t> beam_scores;
    std::uint64_t beam_fold;
    PhaseCounts counts;
};

EngineConfig golden_config(const RunSetup& s) {
    EngineConfig config;
    config.runs = 3;
    config.iterations = 16;
    config.no_improvement_limit = 2;
    config.beam_width = s.beam_width;
    config.beam_elite_slots = 2;
    config.candidates_per_state = s.candidates_per_state;
    config.signature_edges = 12;
    config.kick_strength = 2;
    config.seed = s.seed;
    return config;
}

// Each case once on one thread and once on run and batch threads: both give
// the recorded values.
TEST(GoldenRun, WholeRunsReturnTheRecordedTourAndBeam) {
    const Case cases[] = {
        {"12 nodes",
         {12, 3, 7, 4, 5, true},
         {10, 4, 0, 2, 3, 11, 9, 6, 7, 5, 1, 8},
         -3124,
         {-3124, -3125, -3241, -6366},
         0x35FA74B853FFDFBCULL,
         {1285, 72, 24, 383, 87, 6, 3}},
        {"24 nodes",
         {24, 11, 19, 4, 7, true},
         {4, 2, 10, 23, 6, 21, 9, 13, 22, 16, 18, 7, 0, 19, 12, 8, 15, 14, 20, 17, 1, 3, 11, 5},
         -4036,
         {-4036, -4139, -4144, -4636},
         0x95137989AE901F61ULL,
         {1977, 69, 21, 477, 81, 6, 6}},
        {"40 nodes, wide beam",
         {40, 5, 3, 8, 7, true},
         {24, 17, 7,  0,  19, 33, 18, 20, 10, 38, 27, 28, 26, 15, 34, 29, 2,  23, 12, 16,
          9,  5,  25, 22, 11, 31, 13, 37, 3,  1,  36, 35, 8,  32, 6,  39, 21, 4,  30, 14},
         -5245,
         {-5245, -5248, -5297, -5395, -5428, -5434, -5474, -5474},
         0xEE447C41D101C7FAULL,
         {3773, 66, 18, 839, 141, 5, 12}},
        {"30 nodes, plain archive",
         {30, 9, 1, 6, 6, false},
         {1,  8,  7,  11, 4,  28, 26, 25, 12, 27, 18, 3,  23, 6,  19,
          17, 22, 14, 0,  24, 10, 29, 20, 15, 2,  16, 21, 9,  13, 5},
         -4877,
         {-4877, -4886, -4890, -4893, -4897, -4905},
         0xA157AB79A2372C82ULL,
         {2456, 66, 18, 512, 106, 5, 11}},
    };
    for (const Case& c : cases) {
        const RunSetup& s = c.setup;
        ToyOptions options;
        options.features = s.features;
        options.log_calls = false;
        const ToyAdapter adapter = ToyAdapter::random_euclidean(s.nodes, s.points_seed, options);
        const auto seeds = adapter.random_tours(2, s.points_seed + 1);
        for (const auto& [runs, batch] : {std::pair{1, 1}, std::pair{3, 2}}) {
            SCOPED_TRACE(std::string(c.name) + ", run threads " + std::to_string(runs));
            EngineConfig config = golden_config(s);
            config.set_worker_counts(runs, batch);
            auto result = run_search(adapter, seeds, config);
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(result->best_tour.order(), c.best_order);
            EXPECT_EQ(result->best_score, c.best_score);
            EXPECT_EQ(result->best_score, -result->best_tour.cost());
            std::vector<std::int64_t> scores;
            for (const EliteEntry& e : result->beam) scores.push_back(e.score);
            EXPECT_EQ(scores, c.beam_scores);
            EXPECT_EQ(beam_fold(result->beam), c.beam_fold);
            EXPECT_EQ(phase_counts(result->stats), c.counts);
        }
    }
}

}  // namespace
}  // namespace kolvane
