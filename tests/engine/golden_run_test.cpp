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

// Random points tie rarely; a grid ties often (many tours of one cost) and on
// a flat problem every tour ties, so only the tie-breaks steer the run.
enum class Landscape : std::uint8_t { RandomPoints, Grid, Flat };

// The problem and the search of a case.
struct RunSetup {
    Landscape landscape;
    std::uint64_t nodes;
    std::uint64_t points_seed;  // of the random points; the seed tours use points_seed + 1
    std::uint64_t seed;         // EngineConfig::seed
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

// Grid points are 10 apart in rows of four.
ToyAdapter golden_adapter(const RunSetup& s) {
    ToyOptions options;
    options.features = s.features;
    options.log_calls = false;
    switch (s.landscape) {
        case Landscape::RandomPoints:
            return ToyAdapter::random_euclidean(s.nodes, s.points_seed, options);
        case Landscape::Flat:
            return ToyAdapter::flat(s.nodes, options);
        case Landscape::Grid:
            break;
    }
    std::vector<quelmar::Point2d> points;
    for (std::uint64_t i = 0; i < s.nodes; ++i) {
        const std::uint64_t row = i / 4;
        const std::uint64_t column = i % 4;
        points.push_back({10.0 * static_cast<double>(column), 10.0 * static_cast<double>(row)});
    }
    return ToyAdapter(quelmar::Metric::euclidean_2d(std::move(points), 1).value(), options);
}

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
         {Landscape::RandomPoints, 12, 3, 7, 4, 5, true},
         {10, 4, 0, 2, 3, 11, 9, 6, 7, 5, 1, 8},
         -3124,
         {-3124, -3125, -3241, -6366},
         0x35FA74B853FFDFBCULL,
         {1285, 72, 24, 383, 87, 6, 3}},
        {"24 nodes, beam of 10",
         {Landscape::RandomPoints, 24, 11, 19, 10, 5, true},
         {4, 2, 10, 23, 6, 21, 9, 13, 22, 16, 18, 7, 0, 19, 12, 8, 15, 14, 20, 17, 1, 3, 11, 5},
         -4036,
         {-4036, -4097, -4139, -4144, -4200, -4205, -4563, -4590, -4777, -8028},
         0xEA001E4AFE7F287DULL,
         {3616, 69, 21, 982, 209, 6, 6}},
        {"40 nodes",
         {Landscape::RandomPoints, 40, 5, 3, 4, 7, true},
         {24, 14, 30, 4,  21, 39, 6,  32, 8,  35, 36, 1,  3,  37, 13, 31, 11, 22, 25, 5,
          9,  16, 12, 23, 2,  29, 34, 15, 26, 28, 27, 38, 10, 20, 18, 33, 19, 0,  7,  17},
         -5245,
         {-5245, -5248, -5365, -5432},
         0x0549CE60B99C0B73ULL,
         {1904, 66, 18, 410, 69, 5, 13}},
        {"30 nodes, plain archive",
         {Landscape::RandomPoints, 30, 9, 1, 6, 6, false},
         {1,  8,  7,  11, 4,  28, 26, 25, 12, 27, 18, 3,  23, 6,  19,
          17, 22, 14, 0,  24, 10, 29, 20, 15, 2,  16, 21, 9,  13, 5},
         -4877,
         {-4877, -4886, -4890, -4893, -4897, -4905},
         0xA157AB79A2372C82ULL,
         {2456, 66, 18, 512, 106, 5, 11}},
        {"grid of 16",
         {Landscape::Grid, 16, 4, 5, 4, 5, true},
         {3, 2, 1, 0, 4, 8, 12, 13, 14, 15, 11, 10, 9, 5, 6, 7},
         -160,
         {-160, -160, -160, -172},
         0xF6B6C1967C878212ULL,
         {1501, 69, 21, 386, 82, 6, 6}},
        {"grid of 20, plain archive",
         {Landscape::Grid, 20, 6, 9, 6, 6, false},
         {10, 11, 15, 19, 18, 17, 16, 12, 8, 4, 0, 1, 2, 3, 7, 6, 5, 9, 13, 14},
         -200,
         {-200, -200, -208, -208, -208, -208},
         0x3AF27457FC9D6DAAULL,
         {2546, 69, 21, 604, 124, 6, 6}},
        {"flat 12",
         {Landscape::Flat, 12, 8, 2, 4, 5, true},
         {2, 7, 9, 10, 8, 5, 4, 1, 6, 0, 3, 11},
         -120,
         {-120, -120, -120, -120},
         0xDA57FF98D87467A5ULL,
         {1575, 72, 24, 444, 93, 6, 3}},
        {"flat 14, wide beam",
         {Landscape::Flat, 14, 2, 13, 7, 6, true},
         {4, 2, 11, 9, 8, 5, 7, 12, 6, 13, 10, 0, 3, 1},
         -140,
         {-140, -140, -140, -140, -140, -140, -140},
         0x3E0C9E45F644C098ULL,
         {3089, 72, 24, 819, 166, 6, 3}},
    };
    for (const Case& c : cases) {
        const RunSetup& s = c.setup;
        const ToyAdapter adapter = golden_adapter(s);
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
