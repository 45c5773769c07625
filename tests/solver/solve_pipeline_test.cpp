// The solve pipeline's own rules: candidate-type fallback, seed-race run
// clamping, the seed list and the final tour, and the pipeline's failures.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "lkh_bridge/polish_pool.h"
#include "protocol/request_problem.h"
#include "settings/effective_settings.h"
#include "solver/solve_tsp.h"
#include "solver/test_support.h"
#include "support/held_problem_file.h"

namespace quelmar {
namespace {

namespace fs = std::filesystem;

TEST(SolvePipeline, KolvaneModeReplacesDelaunayWithoutPlanarCoordinates) {
    using T = CandidateSetType;
    struct Case {
        T requested;
        bool two_dimensional;
        uint64_t n;
        T used;
    };
    const Case cases[] = {
        {T::Delaunay, true, 20000, T::Delaunay},   {T::DelaunayPure, true, 5, T::DelaunayPure},
        {T::Delaunay, false, 10000, T::Alpha},     {T::Delaunay, false, 10001, T::Popmusic},
        {T::DelaunayPure, false, 10000, T::Alpha}, {T::DelaunayPure, false, 10001, T::Popmusic},
        {T::Quadrant, false, 50, T::Quadrant},     {T::Alpha, false, 20000, T::Alpha},
        {T::Popmusic, false, 5, T::Popmusic},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(resolve_kolvane_candidate_type(c.requested, c.two_dimensional, c.n), c.used)
            << candidate_set_type_name(c.requested) << " " << c.two_dimensional << " " << c.n;
    }
}

TEST(SolvePipeline, OnlyEuc2dAndExact2dAreTwoDimensional) {
    EXPECT_TRUE(is_two_dimensional("EUC_2D"));
    EXPECT_TRUE(is_two_dimensional("exact_2d"));
    EXPECT_FALSE(is_two_dimensional("EUC_3D"));
    EXPECT_FALSE(is_two_dimensional("EXACT_3D"));
    EXPECT_FALSE(is_two_dimensional("EXPLICIT"));
    EXPECT_FALSE(is_two_dimensional("CEIL_2D"));
}

TEST(SolvePipeline, SeedRaceRunsAreClampedToOneToTwenty) {
    EXPECT_EQ(clamp_seed_race_runs(0), 1u);
    EXPECT_EQ(clamp_seed_race_runs(10), 10u);
    EXPECT_EQ(clamp_seed_race_runs(20), 20u);
    EXPECT_EQ(clamp_seed_race_runs(50), 20u);
}

// 8 points in the plane.
std::string eight_points() {
    std::string text =
        "NAME: eight\nTYPE: TSP\nDIMENSION: 8\nEDGE_WEIGHT_TYPE: EUC_2D\nNODE_COORD_SECTION\n";
    for (int i = 0; i < 8; ++i) {
        text += std::to_string(i + 1) + ' ' + std::to_string((i * 37) % 11) + ' ' +
                std::to_string(i * 3) + '\n';
    }
    return text + "EOF\n";
}

// The fast profile's settings with one run and one batch worker.
EffectiveSettings fast_settings(RuntimeSettings runtime) {
    runtime.workers.run = WorkerSetting::count(1);
    runtime.workers.batch = WorkerSetting::count(1);
    runtime.workers.lkh = WorkerSetting::count(1);
    auto settings = resolve_settings(Profile::Fast, SolverOverrides{}, runtime, 4);
    EXPECT_TRUE(settings.has_value());
    return settings.value_or(EffectiveSettings{});
}

// A "kolvane" job with `lkh` LKH workers of the given program.
SolveJob kolvane_job(HeldProblem& problem, const fs::path& executable, uint64_t lkh,
                     CandidateSetType type) {
    SolveJob job;
    job.settings = fast_settings(RuntimeSettings{});
    job.settings.workers.lkh = lkh;
    job.lkh_options.candidate_set_type = type;
    job.problem = &problem;
    job.executable_path = executable;
    job.solver_mode = SolverMode::Kolvane;
    return job;
}

// The stub worker reports dimension 5 for any problem file, so with an
// 8-node problem every pool worker fails its start-up.
TEST(SolvePipeline, AWorkerFailingItsStartUpFailsTheSolveAndLeavesNothingBehind) {
    std::string pattern = (fs::temp_directory_path() / "quelmar_pipe_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    std::optional<std::string> old_tmpdir;
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir = old;
    setenv("TMPDIR", dir.c_str(), 1);

    auto file = write_temp_problem_file(eight_points(), dir);
    ASSERT_TRUE(file.has_value());
    const SolveJob job =
        kolvane_job(file->held(), QUELMAR_SEED_RACE_STUB, 2, CandidateSetType::Alpha);

    const auto solved = solve_tsp(job);
    file->drop();
    ASSERT_FALSE(solved.has_value());
    ASSERT_NE(solved.error().tsp_error(), nullptr);
    EXPECT_EQ(solved.error().tsp_error()->kind(), TspErrorKind::LkhBridge);
    EXPECT_EQ(solved.error().message(),
              "LKH bridge error: parallel LKH worker 1 initialized dimension 5, expected 8");
    int status = 0;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir)) {
        left.push_back(entry.path().filename().string());
    }
    EXPECT_TRUE(left.empty()) << left.front();

    if (old_tmpdir) {
        setenv("TMPDIR", old_tmpdir->c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
    fs::remove_all(dir);
}

// 5 nodes on a line, d(i, j) = 10 |i - j|: the ring 0 1 2 3 4 and 0 2 4 3 1
// both cost 80 (the optimum), 0 2 1 3 4 costs 100. Lines after EOF are the
// seed-race stub's script; the reader never looks at them.
std::string line_problem(std::string_view script) {
    std::string text =
        "NAME: line\nTYPE: TSP\nDIMENSION: 5\nEDGE_WEIGHT_TYPE: EXPLICIT\n"
        "EDGE_WEIGHT_FORMAT: FULL_MATRIX\nEDGE_WEIGHT_SECTION\n";
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 5; ++j) text += std::to_string(10 * (i > j ? i - j : j - i)) + " ";
        text += "\n";
    }
    return text + "EOF\n" + std::string(script);
}

Metric line_metric() {
    std::vector<int64_t> w;
    for (int64_t i = 0; i < 5; ++i) {
        for (int64_t j = 0; j < 5; ++j) w.push_back(10 * (i > j ? i - j : j - i));
    }
    return Metric::explicit_matrix(5, w, 1).value();
}

std::string words(const std::vector<uint64_t>& order) {
    std::string out;
    for (uint64_t node : order) out += " " + std::to_string(node);
    return out;
}

// The workers start before the local LKH set-up, yet its failure comes first
// and a failure to start a worker only after it, as if they had started after
// it. Workers started early end with nothing of theirs left, also those
// waiting for the set-up's preprocessing (the request's file is one of ours).
TEST(SolvePipeline, SetUpFailuresComeInTheirOrderAndLeaveNothing) {
    const std::string quadrant_failure =
        "LKH bridge error: LKH initialize failed with status 4: QUADRANT candidate sets need node "
        "coordinates";
    struct Case {
        const char* name;
        std::string problem;
        CandidateSetType type;
        fs::path executable;
        std::string message;
    };
    const Case cases[] = {
        {"workers waiting for a failing set-up", line_problem(""), CandidateSetType::Quadrant,
         QUELMAR_EXE, quadrant_failure},
        {"no worker started and a failing set-up", line_problem(""), CandidateSetType::Quadrant,
         "/nonexistent/quelmar", quadrant_failure},
        {"no worker started", eight_points(), CandidateSetType::Alpha, "/nonexistent/quelmar",
         "LKH bridge error: unable to start parallel LKH worker 1 from /nonexistent/quelmar: No "
         "such file or directory (os error 2)"},
    };
    TempDir dir;
    ScopedTmpdir tmpdir{dir.path()};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = write_temp_problem_file(c.problem, dir.path());
        ASSERT_TRUE(file.has_value());
        const auto solved = solve_tsp(kolvane_job(file->held(), c.executable, 2, c.type));
        ASSERT_FALSE(solved.has_value());
        EXPECT_EQ(solved.error().message(), c.message);
        EXPECT_TRUE(child_processes().empty());
        file->drop();
        EXPECT_TRUE(fs::is_empty(dir.path()));
    }
}

// Solves on one run thread, one batch thread and no extra LKH worker. The
// time limit is already spent when the engine starts, so no LKH polish runs
// and every run keeps its first seed tour unpolished: the engine's tour is
// the first of the sorted seed list.
class SeedListSolve : public ::testing::Test {
 protected:
    SolveJob job(SolverMode mode, uint64_t seed_count, std::string_view problem_text) {
        RuntimeSettings runtime;
        runtime.seed_count = seed_count;
        SolveJob j;
        j.settings = fast_settings(runtime);
        j.settings.workers.lkh = 0;
        j.settings.engine.max_seconds = kolvane::MaxDuration{};
        // Without the nearest fill a walk over the stub's candidates (node i
        // lists i + 1) can only go round the ring 0 1 2 3 4.
        j.settings.candidate_graph.nearest_fill_width = 0;
        j.lkh_options.candidate_set_type = CandidateSetType::Alpha;
        held_.push_back(std::make_unique<HeldTestProblem>(problem_text));
        j.problem = &held_.back()->held();
        j.executable_path = QUELMAR_SEED_RACE_STUB;
        j.solver_mode = mode;
        return j;
    }
    void TearDown() override { EXPECT_TRUE(child_processes().empty()); }

    // In-process LKH for a job's problem, as the solve sets it up.
    Result<std::unique_ptr<LkhBackend>, TspError> local_backend(const SolveJob& j) const {
        return LkhBackend::initialize_local(j.problem->file(), metric_, j.lkh_options, -1,
                                            UniqueFd());
    }

    TempDir dir_;
    ScopedTmpdir tmpdir_{dir_.path()};
    std::vector<std::unique_ptr<HeldTestProblem>> held_;
    Metric metric_ = line_metric();
};

TEST_F(SeedListSolve, TheEnginesTourWinsATieWithTheAnchor) {
    const std::vector<uint64_t> ring{0, 1, 2, 3, 4};
    const std::vector<uint64_t> zigzag{0, 2, 4, 3, 1};
    const uint64_t ring_hash = Tour::from_order(ring, metric_).value().edge_hash();
    const uint64_t zigzag_hash = Tour::from_order(zigzag, metric_).value().edge_hash();
    // POPMUSIC's tour sorts first among the seeds, so it is the engine's;
    // ALPHA's, the anchor, wins the race as the earlier variant at equal cost.
    const auto& engine_tour = ring_hash < zigzag_hash ? ring : zigzag;
    const auto& anchor_tour = ring_hash < zigzag_hash ? zigzag : ring;
    const SolveJob j = job(SolverMode::HybridKolvane, 0,
                           line_problem("alpha seed 80" + words(anchor_tour) +
                                        "\npopmusic seed 80" + words(engine_tour) + "\n"));
    const auto solved = solve_tsp(j);
    ASSERT_TRUE(solved.has_value()) << solved.error().message();
    EXPECT_EQ(solved->diagnostics.lkh_anchor_cost, 80);
    ASSERT_EQ(solved->diagnostics.lkh_seed_race_attempts.size(), 2u);
    EXPECT_TRUE(solved->diagnostics.lkh_seed_race_attempts[0].selected);
    EXPECT_EQ(solved->cost_scaled, 80);
    EXPECT_EQ(solved->route_indices, engine_tour);
}

TEST_F(SeedListSolve, HybridModeAddsWalkToursOnlyForAPositiveSeedCount) {
    struct Case {
        uint64_t seed_count;
        int64_t cost;  // the race's 100, or the walk's ring at 80
    };
    for (const Case c : {Case{0, 100}, Case{1, 80}}) {
        SCOPED_TRACE(testing::Message() << "seed_count " << c.seed_count);
        const SolveJob j = job(SolverMode::HybridKolvane, c.seed_count,
                               line_problem("alpha seed 100 0 2 1 3 4\npopmusic seed failed no\n"));
        const auto solved = solve_tsp(j);
        ASSERT_TRUE(solved.has_value()) << solved.error().message();
        EXPECT_EQ(solved->diagnostics.lkh_anchor_cost, 100);
        EXPECT_EQ(solved->cost_scaled, c.cost);
        if (c.seed_count == 0) {
            EXPECT_EQ(solved->route_indices, (std::vector<uint64_t>{0, 2, 1, 3, 4}));
        }
    }
}

// In "kolvane" mode a seed count of 0 still walks once: the same tour as a
// seed count of 1.
TEST_F(SeedListSolve, KolvaneModeWalksAtLeastOnce) {
    std::vector<std::vector<uint64_t>> routes;
    for (const uint64_t seed_count : {0u, 1u}) {
        SCOPED_TRACE(testing::Message() << "seed_count " << seed_count);
        const auto solved = solve_tsp(job(SolverMode::Kolvane, seed_count, line_problem("")));
        ASSERT_TRUE(solved.has_value()) << solved.error().message();
        auto tour = Tour::from_order(solved->route_indices, metric_);
        ASSERT_TRUE(tour.has_value());
        EXPECT_EQ(tour->cost(), solved->cost_scaled);
        EXPECT_EQ(solved->diagnostics.lkh_seed_calls, 0u);
        routes.push_back(solved->route_indices);
    }
    EXPECT_EQ(routes[0], routes[1]);
}

// Failures that no backend made by solve_tsp leads to.
TEST_F(SeedListSolve, AForeignDimensionOrAnEmptySeedListFailsTheSearch) {
    const SolveJob hybrid = job(SolverMode::HybridKolvane, 0, line_problem(""));
    const auto start = std::chrono::steady_clock::now();

    RemoteBackendParts parts;
    parts.dimension = 6;
    auto mismatch =
        solve_with_backend(hybrid, metric_, LkhBackend::make_remote(std::move(parts)), start);
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_EQ(mismatch.error().tsp_error(), nullptr);
    EXPECT_EQ(mismatch.error().message(), "LKH dimension 6 differs from parsed metric dimension 5");

    // An in-process LKH caches no seed tours: in hybrid mode with no walks
    // only its anchor exists, and the anchor is not a seed of its own.
    auto local = local_backend(hybrid);
    ASSERT_TRUE(local.has_value()) << local.error().message();
    auto empty = solve_with_backend(hybrid, metric_, std::move(local).value(), start);
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().tsp_error(), nullptr);
    EXPECT_EQ(empty.error().message(), "no valid seed tours were produced");
}

// A pool that takes a while to shut down, as one with a stopped worker does,
// and records when it ended. It serves no polish: the search's time limit is
// spent before any.
class SlowShutdownPool final : public PolishPool {
 public:
    static constexpr std::chrono::milliseconds kShutdown{20};

    explicit SlowShutdownPool(std::optional<std::chrono::steady_clock::time_point>& ended)
        : ended_(ended) {}

    Result<WorkerTour, TspError> polish(uint8_t, uint64_t, int64_t,
                                        std::span<const uint64_t>) override {
        return make_unexpected(TspError::lkh_bridge("no polish expected"));
    }
    void shutdown() noexcept override {
        if (shut_down_.exchange(true)) return;
        std::this_thread::sleep_for(kShutdown);
        ended_ = std::chrono::steady_clock::now();
    }
    size_t size() const override { return 1; }
    uint64_t requests() const override { return 0; }
    uint64_t max_in_flight() const override { return 0; }

 private:
    std::optional<std::chrono::steady_clock::time_point>& ended_;
    std::atomic<bool> shut_down_{false};
};

// The reported time runs until the workers have been stopped, not only until
// the search ends: it lies between the end of the pool's shutdown and the
// return of the call, however fast or loaded the machine. (Read before the
// shutdown, it would fall short of its end by the whole shutdown.)
TEST_F(SeedListSolve, TheElapsedTimeIncludesStoppingTheWorkers) {
    using Clock = std::chrono::steady_clock;
    const SolveJob kolvane = job(SolverMode::Kolvane, 1, line_problem(""));
    std::optional<Clock::time_point> shut_down;
    auto local = local_backend(kolvane);
    ASSERT_TRUE(local.has_value()) << local.error().message();
    (*local)->attach_pool(std::make_unique<SlowShutdownPool>(shut_down));
    const Clock::time_point start = Clock::now();
    const auto solved = solve_with_backend(kolvane, metric_, std::move(local).value(), start);
    const Clock::time_point returned = Clock::now();
    ASSERT_TRUE(solved.has_value()) << solved.error().message();
    ASSERT_TRUE(shut_down.has_value());
    const auto seconds = [&](Clock::time_point at) {
        return std::chrono::duration<double>(at - start).count();
    };
    // The microsecond allows for the rounding of the reported seconds only:
    // the shutdown alone takes thousands of them.
    constexpr double kRounding = 1e-6;
    EXPECT_GE(solved->elapsed_seconds + kRounding, seconds(*shut_down));
    EXPECT_LE(solved->elapsed_seconds, seconds(returned) + kRounding);
}

}  // namespace
}  // namespace quelmar
