// The solve pipeline's own rules: candidate-type fallback, seed-race run
// clamping, seed de-duplication, and a solve whose worker fails its start-up.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "settings/effective_settings.h"
#include "solver/solve_tsp.h"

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

TEST(SolvePipeline, SeedToursWithOneEdgeSetSurviveOnce) {
    std::vector<int64_t> w;
    for (int64_t i = 0; i < 5; ++i) {
        for (int64_t j = 0; j < 5; ++j) w.push_back(10 * (i > j ? i - j : j - i));
    }
    const Metric metric = Metric::explicit_matrix(5, w, 1).value();
    auto tour = [&](std::vector<uint64_t> order) {
        return Tour::from_order(std::move(order), metric).value();
    };
    std::vector<Tour> tours = {
        tour({0, 2, 1, 3, 4}),  // 100
        tour({0, 1, 2, 3, 4}),  // 80
        tour({2, 3, 4, 0, 1}),  // the same edges rotated
        tour({4, 3, 2, 1, 0}),  // and reversed
        tour({0, 1, 3, 2, 4}),  // 100, another edge set
    };
    dedup_seed_tours(tours);
    ASSERT_EQ(tours.size(), 3u);
    EXPECT_EQ(tours[0].order(), (std::vector<uint64_t>{0, 1, 2, 3, 4}));  // first of its set
    EXPECT_EQ(tours[1].cost(), 100);
    EXPECT_EQ(tours[2].cost(), 100);
    EXPECT_LT(tours[1].edge_hash(), tours[2].edge_hash());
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

    const fs::path problem = dir / "problem.tsp";
    {
        std::ofstream out(problem);
        out << "NAME: eight\nTYPE: TSP\nDIMENSION: 8\nEDGE_WEIGHT_TYPE: EUC_2D\n"
               "NODE_COORD_SECTION\n";
        for (int i = 0; i < 8; ++i) out << i + 1 << ' ' << (i * 37) % 11 << ' ' << i * 3 << '\n';
        out << "EOF\n";
    }
    RuntimeSettings runtime;
    runtime.workers.run = WorkerSetting::count(1);
    runtime.workers.batch = WorkerSetting::count(1);
    runtime.workers.lkh = WorkerSetting::count(1);
    auto settings = resolve_settings(Profile::Fast, SolverOverrides{}, runtime, 4);
    ASSERT_TRUE(settings.has_value());
    SolveJob job;
    job.settings = settings.value();
    job.settings.workers.lkh = 2;
    job.lkh_options.candidate_set_type = CandidateSetType::Alpha;
    job.problem_path = problem;
    job.executable_path = QUELMAR_SEED_RACE_STUB;
    job.solver_mode = SolverMode::Kolvane;

    const auto solved = solve_tsp(job);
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
        const std::string name = entry.path().filename().string();
        if (name.rfind("problem.tsp", 0) != 0) left.push_back(name);
    }
    EXPECT_TRUE(left.empty()) << left.front();

    if (old_tmpdir) {
        setenv("TMPDIR", old_tmpdir->c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace quelmar
