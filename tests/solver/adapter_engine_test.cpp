// The engine driven by the TSP adapter's own hooks, with a stand-in for LKH
// that polishes by first-improvement 2-opt, so the whole loop (ranked moves,
// kicks, recombination, features and the step's decisions) runs without LKH.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "adapter/lkh_step.h"
#include "adapter_fixture.h"
#include "core/run_search.h"
#include "instance/candidate_walk.h"
#include "lkh_bridge/lkh_backend.h"
#include "settings/effective_settings.h"
#include "solver/test_support.h"
#include "support/held_problem_file.h"
#include "tsplib/tsplib.h"

namespace quelmar {
namespace {

using testing::context_for;
using testing::identity_order;
using testing::nearest_instance;
using testing::points_metric;
using testing::tour_of;

// The result that polish hands back: the polished tour, and whether it came out strictly cheaper
// than the tour passed in.
struct TwoOptPolish {
    Tour tour;
    bool improved = false;
};

// Supplies polish, record_failure and calls to run_lkh_search_step. polish ignores the search mode
// and the trailing integer, so every request gets the same plain 2-opt descent.
class TwoOptBackend {
 public:
    Result<TwoOptPolish, TspError> polish(const Tour& tour, const Metric& metric, LkhSearchMode,
                                          uint64_t) const {
        // The counter is mutable so a const polish can bump it, and atomic because the threaded
        // run can reach one backend from several workers.
        calls_.fetch_add(1);
        Tour t = tour;
        const uint64_t n = t.size();
        // First-improvement descent. Each improving move is applied as soon as it is found, and
        // full sweeps repeat until a sweep applies nothing. Every applied move strictly lowers an
        // integer cost, so the loop ends.
        for (bool again = true; again;) {
            again = false;
            // Writing the bound as i + 2 < n keeps the unsigned arithmetic from wrapping, so tours
            // with fewer than three nodes skip the loop entirely.
            for (uint64_t i = 0; i + 2 < n; ++i) {
                for (uint64_t j = i + 2; j < n; ++j) {
                    const auto delta = t.two_opt_delta(i, j, metric);
                    // A move counts only when a delta exists, is negative and apply_two_opt
                    // reports true. An empty delta or a refused apply leaves `again` unchanged.
                    if (delta && *delta < 0 && t.apply_two_opt(i, j, metric).value()) again = true;
                }
            }
        }
        // improved compares the final cost with the input cost. A tour that is already 2-optimal
        // comes back as an unchanged copy with improved false.
        return TwoOptPolish{t, t.cost() < tour.cost()};
    }
    // Failures are dropped, so nothing is recorded for them.
    void record_failure(const std::string&) const {}
    uint64_t calls() const { return calls_.load(); }

 private:
    mutable std::atomic<uint64_t> calls_{0};
};

// The context's hooks with the stand-in behind the local-search step.
struct StandInAdapter {
    // Both pointers are non-owning. The context and backend must outlive the adapter, which run
    // guarantees by keeping both in its own scope.
    const ProblemContext* context;
    const TwoOptBackend* backend;

    kolvane::LocalSearchOutcome lkh_search_step(const Tour& t,
                                                const kolvane::LocalSearchRequest& rq) const {
        // Only this hook goes through the backend. The other hooks forward to the context
        // unchanged, so the engine sees the context's own moves, kicks, recombination and
        // features.
        return run_lkh_search_step(*context, *backend, t, rq);
    }
    std::vector<kolvane::RankedMove> ranked_moves(const Tour& t, uint16_t selector) const {
        return context->ranked_moves(t, selector);
    }
    kolvane::KickOutcome kick(Tour t, uint64_t size, uint64_t& rng, uint64_t stagnation,
                              kolvane::LocalSearchKind phase) const {
        return context->kick(std::move(t), size, rng, stagnation, phase);
    }
    void recombine_edge_union(const Tour& a, const Tour& b, const kolvane::RecombineContext& rc,
                              std::vector<kolvane::BeamState>& out, uint64_t& rng) const {
        context->recombine_edge_union(a, b, rc, out, rng);
    }
    void tour_features(const Tour& t, int64_t value, std::vector<int64_t>& out) const {
        context->tour_features(t, value, out);
    }
    const Metric& metric() const { return context->metric(); }
    uint64_t fingerprint() const { return context->fingerprint(); }
};
// Fails the build if the struct stops meeting the engine's adapter concept.
static_assert(kolvane::SearchAdapter<StandInAdapter>);

TEST(AdapterEngine, RunsEndToEndAndReproducibly) {
    // Seed 7 fixes both the 40 points, with coordinates 0..999, and the shuffle below, so the same
    // tours appear in every run.
    std::mt19937_64 gen(7);
    std::vector<Point2d> points;
    for (int i = 0; i < 40; ++i) {
        points.push_back({static_cast<double>(gen() % 1000), static_cast<double>(gen() % 1000)});
    }
    // Each node gets its 6 nearest nodes as candidates. Fields left unset keep the values
    // context_for gives them.
    ProblemContext context = context_for(nearest_instance(points_metric(points), 6));
    context.guidance_width = 8;
    context.generated_move_limit = 12;
    context.relocate_segment_limit = 2;
    context.intensify_period = 2;
    context.intensify_candidate_limit = 2;
    context.full_stagnation_period = 3;
    context.seed_search_mode = LkhSearchMode::TwoOpt;
    context.intensify_search_mode = LkhSearchMode::TwoOpt;

    std::vector<uint64_t> order = identity_order(40);
    std::shuffle(order.begin(), order.end(), gen);
    const Tour seed = tour_of(order, context.metric());

    kolvane::EngineConfig config;
    config.runs = 2;
    config.iterations = 12;
    config.no_improvement_limit = 4;
    config.beam_width = 3;
    config.candidates_per_state = 4;
    config.seed = 11;

    auto run = [&] {
        // Each run gets a fresh cache, so best costs from an earlier run cannot steer a later one
        // and the runs stay comparable.
        context.best_costs = std::make_shared<BestCostCache>();
        // A fresh backend per run makes calls() count only that run's polishes.
        const TwoOptBackend backend;
        auto result = kolvane::run_search(StandInAdapter{&context, &backend}, {seed}, config);
        EXPECT_TRUE(result.has_value());
        EXPECT_GT(backend.calls(), 0u);
        return std::move(result).value();
    };
    const kolvane::EngineResult first = run();
    EXPECT_TRUE(first.best_tour.check_caches(context.metric()).has_value());
    EXPECT_LT(first.best_tour.cost(), seed.cost());
    // Both step counters must be nonzero, which shows that the step both skipped and called the
    // backend during the run.
    EXPECT_GT(first.stats.step_counters.at(kLkhStepSkipped), 0u);  // scout steps
    EXPECT_GT(first.stats.step_counters.at(kLkhStepCalls), 0u);

    const kolvane::EngineResult second = run();
    // With the same seed, seed tour and a fresh cache, a second run must reproduce the same tour
    // and score exactly.
    EXPECT_EQ(second.best_tour.order(), first.best_tour.order());
    EXPECT_EQ(second.best_score, first.best_score);

    // Run and batch threads share the context; the result does not depend on them.
    config.set_worker_counts(2, 2);
    const kolvane::EngineResult threaded = run();
    EXPECT_EQ(threaded.best_tour.order(), first.best_tour.order());
    EXPECT_EQ(threaded.best_score, first.best_score);
}

// The real adapter over an in-process LKH backend on a TSPLIB instance.
TEST(AdapterEngine, PolishesThroughTheInProcessBackend) {
    TempDir dir;
    ScopedTmpdir tmpdir{dir.path()};
    const std::filesystem::path path =
        std::filesystem::path(QUELMAR_TEST_DATA_DIR) / "berlin52.tsp";
    auto problem = read_tsplib_file(path);
    ASSERT_TRUE(problem.has_value()) << problem.error().message();
    auto settings = resolve_settings(Profile::Fast, SolverOverrides{}, RuntimeSettings{}, 1);
    ASSERT_TRUE(settings.has_value());

    const auto held = HeldTestProblem::from_file(path);
    auto made =
        LkhBackend::initialize_local(held->fd(), problem->metric, LkhOptions{}, -1, UniqueFd());
    ASSERT_TRUE(made.has_value()) << made.error().message();
    const std::shared_ptr<const LkhBackend> backend = std::move(made).value();
    // The candidate graph is built from the backend's own candidate artifact, not from
    // hand-written lists.
    auto artifact = backend->candidate_artifact();
    ASSERT_TRUE(artifact.has_value()) << artifact.error().message();
    auto instance = CandidateGraph::build(problem->metric, *artifact, settings->candidate_graph);
    ASSERT_TRUE(instance.has_value()) << instance.error().message();
    const ProblemContext context =
        make_problem_context(std::move(instance).value(), backend, settings.value());

    // Two candidate-walk seeds. best_seed takes the cheaper cost as the bar the result must not
    // exceed.
    auto seeds = candidate_walk_seeds(context.metric(), context.instance->graph, 2, 1);
    ASSERT_TRUE(seeds.has_value()) << seeds.error().message();
    int64_t best_seed = seeds->front().cost();
    for (const Tour& t : *seeds) best_seed = std::min(best_seed, t.cost());

    // Starts from the Fast profile's engine settings and only shortens the run.
    kolvane::EngineConfig config = settings->engine;
    config.iterations = 6;
    config.no_improvement_limit = 3;
    auto result = kolvane::run_search(context, *seeds, config);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->best_tour.check_caches(context.metric()).has_value());
    EXPECT_LE(result->best_tour.cost(), best_seed);
    EXPECT_GE(result->best_tour.cost(), 7542);  // the known optimum
    EXPECT_EQ(backend->bridge_failures(), 0u);
    EXPECT_FALSE(backend->last_error().has_value());
    EXPECT_GT(backend->full_calls(), 0u);
    // Every completed step must match exactly one backend call of one of the three kinds, so the
    // counter equals their sum.
    EXPECT_EQ(result->stats.step_counters.at(kLkhStepCompleted),
              backend->full_calls() + backend->two_opt_calls() + backend->three_opt_calls());
}

}  // namespace
}  // namespace quelmar
