// The hybrid seed race against a scripted worker (seed_race_stub), which
// answers by its candidate-set type: winners, ties, failed variants, the pool
// and the clean-up of every worker process.
#include "lkh_parallel/seed_race.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lkh_parallel/worker_pool.h"
#include "metric/metric.h"
#include "solver/solve_tsp.h"
#include "support/held_problem_file.h"

namespace quelmar {
namespace {

namespace fs = std::filesystem;

// 5 nodes, d(i, j) = 10 |i - j|: the tour 0..4 costs 80, 0 2 1 3 4 costs 100.
Metric line_metric() {
    // Cost matrix in row-major order with d(i,j) = 10|i - j|. The tour 0 1 2 3 4 costs 10+10+10+10
    // plus 40 back, 80; 0 2 1 3 4 costs 20+10+20+10+40, 100.
    std::vector<int64_t> w;
    for (int64_t i = 0; i < 5; ++i) {
        for (int64_t j = 0; j < 5; ++j) w.push_back(10 * (i > j ? i - j : j - i));
    }
    return Metric::explicit_matrix(5, w, 1).value();
}

class SeedRace : public ::testing::Test {
 protected:
    void SetUp() override {
        // Each test gets a fresh directory for its script and start log, made atomically by
        // mkdtemp.
        std::string pattern = (fs::temp_directory_path() / "quelmar_race_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        script_ = dir_ / "script";
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
        int status = 0;
        // waitpid(-1, WNOHANG) returns -1 only when the process has no child left, reaped or not;
        // a live or unreaped worker gives 0 or a pid.
        EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "a worker process was not reaped";
    }

    // The script, held as a solve holds its problem, logging starts beside
    // its own name.
    void write_script(const std::string& text) {
        // The stub appends its candidate-set type to the file a "log" line names, one line per
        // started worker; started() reads those lines back.
        script_text_ = text + "log " + script_.string() + ".started\n";
    }

    std::vector<std::string> started() const {
        std::vector<std::string> lines;
        std::ifstream in(script_.string() + ".started");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // The script text is held only for the call. The first test expects the 10, 100 and 5 back as
    // seed_runs, precision and dimension.
    Result<std::unique_ptr<LkhBackend>, TspError> race(std::vector<CandidateSetType> variants,
                                                       size_t pool_size) {
        const HeldTestProblem held(script_text_);
        return run_seed_race(variants, 10, 100, 5, pool_size, LkhOptions{}, QUELMAR_SEED_RACE_STUB,
                             held.held(), metric_);
    }

    fs::path dir_;
    fs::path script_;
    std::string script_text_;
    Metric metric_ = line_metric();
};

const std::vector<CandidateSetType> kTwoDimensional = {
    CandidateSetType::Alpha, CandidateSetType::Delaunay, CandidateSetType::DelaunayPure,
    CandidateSetType::Popmusic};

TEST_F(SeedRace, EqualCostsGoToTheEarlierVariant) {
    write_script(
        "alpha seed 80 0 1 2 3 4\ndelaunay seed 80 4 3 2 1 0\n"
        "delaunay-pure seed 80 1 2 3 4 0\npopmusic seed 80 0 1 2 3 4\n");
    // Every variant reports 80 with a different tour, so only the order of variants can decide the
    // winner. With pool size 1 no extra worker starts, so the log has four lines.
    auto backend = race(kTwoDimensional, 1);
    ASSERT_TRUE(backend.has_value()) << backend.error().message();
    const LkhBackend& b = **backend;
    EXPECT_EQ(b.candidate_set_type(), CandidateSetType::Alpha);
    ASSERT_EQ(b.seed_race_reports().size(), 4u);
    for (size_t k = 0; k < 4; ++k) {
        const SeedRaceReport& r = b.seed_race_reports()[k];
        EXPECT_EQ(r.status, "success");
        EXPECT_EQ(r.cost, 80);
        EXPECT_EQ(r.selected, k == 0);
        EXPECT_FALSE(r.error.has_value());
    }
    // One tour per successful variant, duplicates included.
    ASSERT_EQ(b.seed_tours().size(), 4u);
    // Alpha and popmusic return the same tour 0 1 2 3 4, yet both are kept.
    EXPECT_EQ(b.seed_tours()[0].order(), (std::vector<uint64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(b.seed_tours()[1].order(), (std::vector<uint64_t>{4, 3, 2, 1, 0}));
    EXPECT_EQ(b.pool()->size(), 1u);
    EXPECT_EQ(b.dimension(), 5u);
    EXPECT_EQ(b.precision(), 100u);
    EXPECT_EQ(b.seed_runs(), 10u);
    EXPECT_FALSE(b.is_local());
    auto artifact = b.candidate_artifact();
    ASSERT_TRUE(artifact.has_value());
    EXPECT_EQ(artifact->candidate_type, "ALPHA");
    EXPECT_EQ(artifact->source, "LKH_3_0_10_FFI");
    EXPECT_EQ(started().size(), 4u);
}

TEST_F(SeedRace, TheCheapestTourWinsAndFailuresBecomeReports) {
    write_script(
        "alpha seed 100 0 2 1 3 4\ndelaunay seed failed boom\n"
        "delaunay-pure startup failed nope\npopmusic seed 80 0 1 2 3 4\n");
    // Pool size 3 keeps the winner's race worker and starts two more of its type. The log then
    // holds 4 race starts plus 2 popmusic starts, 6 lines.
    auto backend = race(kTwoDimensional, 3);
    ASSERT_TRUE(backend.has_value()) << backend.error().message();
    const LkhBackend& b = **backend;
    EXPECT_EQ(b.candidate_set_type(), CandidateSetType::Popmusic);
    const auto& reports = b.seed_race_reports();
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(reports[0].candidate_set_type, "ALPHA");
    EXPECT_EQ(reports[0].cost, 100);
    EXPECT_FALSE(reports[0].selected);
    EXPECT_EQ(reports[1].status, "error");
    EXPECT_FALSE(reports[1].cost.has_value());
    // Worker numbers in messages count from 1 in variant order, so delaunay, the second variant,
    // is worker 2.
    EXPECT_EQ(reports[1].error,
              "LKH bridge error: parallel LKH worker 2 rejected seed request: boom");
    EXPECT_EQ(reports[2].error,
              "LKH bridge error: parallel LKH worker 3 failed to initialize: nope");
    EXPECT_TRUE(reports[3].selected);
    EXPECT_EQ(reports[3].candidate_set_type, "POPMUSIC");
    // Only alpha and popmusic succeed; their tours come ordered by cost, 80 before 100, not by
    // variant order.
    ASSERT_EQ(b.seed_tours().size(), 2u);
    EXPECT_EQ(b.seed_tours()[0].cost(), 80);
    EXPECT_EQ(b.seed_tours()[1].cost(), 100);
    // Two more workers with the winner's options.
    EXPECT_EQ(b.pool()->size(), 3u);
    const auto lines = started();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[4], "popmusic");
    EXPECT_EQ(lines[5], "popmusic");
}

// A variant whose worker stops before its start-up reply fails after the
// grace like one that closes; the race goes on without it.
TEST_F(SeedRace, AVariantStoppedAtStartupFailsAfterTheGrace) {
    // A short grace keeps the stopped worker's wait brief. It is reset right after the race so the
    // override cannot reach other tests.
    set_worker_reply_grace(std::chrono::milliseconds(200));
    write_script(
        "alpha seed 100 0 2 1 3 4\ndelaunay startup stop\n"
        "delaunay-pure seed 100 0 2 1 3 4\npopmusic seed 80 0 1 2 3 4\n");
    auto backend = race(kTwoDimensional, 2);
    set_worker_reply_grace(std::nullopt);
    ASSERT_TRUE(backend.has_value()) << backend.error().message();
    const auto& reports = (*backend)->seed_race_reports();
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(reports[1].status, "error");
    EXPECT_EQ(reports[1].error,
              "LKH bridge error: parallel LKH worker 2 made no progress for 200 ms during startup");
    EXPECT_EQ(reports[3].status, "success");
    EXPECT_TRUE(reports[3].selected);
    EXPECT_EQ((*backend)->pool()->size(), 2u);
}

// The pool started after the race awaits its workers' start-ups together:
// six stopped at start-up fail it after about one grace, not one each (six
// graces; the bound leaves a loaded machine three graces for the rest).
TEST_F(SeedRace, PoolWorkersStoppedAtStartupFailTogetherAfterOneGrace) {
    const std::chrono::milliseconds grace(3000);
    set_worker_reply_grace(grace);
    // The "pool stop" line stops only a popmusic worker started after one already logged. The race
    // worker answers, and the six pool workers from pool size 7 all stop before replying.
    write_script("popmusic seed 80 0 1 2 3 4\npopmusic pool stop\n");
    const auto start = std::chrono::steady_clock::now();
    auto backend = race({CandidateSetType::Popmusic}, 7);
    const auto waited = std::chrono::steady_clock::now() - start;
    set_worker_reply_grace(std::nullopt);
    ASSERT_FALSE(backend.has_value());
    EXPECT_EQ(
        backend.error().message(),
        "LKH bridge error: parallel LKH worker 2 made no progress for 3000 ms during startup");
    // Six graces one after another would take 18 s; the bound of four graces, 12 s, only holds if
    // the start-ups are awaited together.
    EXPECT_LT(waited, 4 * grace);
    EXPECT_EQ(started().size(), 7u);
}

TEST_F(SeedRace, WhenEveryVariantFailsTheMessageListsThemInOrder) {
    write_script(
        "delaunay seed failed a\ndelaunay-pure startup failed b\npopmusic seed failed c\n");
    auto backend = race(
        {CandidateSetType::Delaunay, CandidateSetType::DelaunayPure, CandidateSetType::Popmusic},
        1);
    ASSERT_FALSE(backend.has_value());
    EXPECT_EQ(backend.error().kind(), TspErrorKind::LkhBridge);
    // Each variant's own error follows its name, joined by " | " in variant order.
    EXPECT_EQ(backend.error().message(),
              "LKH bridge error: all LKH seed-race variants failed: "
              "DELAUNAY: LKH bridge error: parallel LKH worker 1 rejected seed request: a | "
              "DELAUNAY PURE: LKH bridge error: parallel LKH worker 2 failed to initialize: b | "
              "POPMUSIC: LKH bridge error: parallel LKH worker 3 rejected seed request: c");
}

TEST_F(SeedRace, FailuresAfterTheWinnerLeaveNoWorkerRunning) {
    struct Case {
        std::string_view name;
        std::string script;
        std::string message;
    };
    // In the first case both tours default to 0..4 at cost 0, and alpha wins the tie. In the
    // second, alpha's 79 undercuts 90, but its tour costs 80 by the metric, so the mismatch fails
    // the race.
    const Case cases[] = {
        {"candidate export", "alpha candidates failed bad\n",
         "LKH bridge error: parallel LKH worker 1 rejected candidate export: bad"},
        {"tour cost disagrees", "alpha seed 79 0 1 2 3 4\npopmusic seed 90 0 1 2 3 4\n",
         "LKH bridge error: seed-race tour cost 80 and LKH cost 79 disagree"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_script(c.script);
        auto backend = race({CandidateSetType::Alpha, CandidateSetType::Popmusic}, 2);
        ASSERT_FALSE(backend.has_value());
        EXPECT_EQ(backend.error().message(), c.message);
        int status = 0;
        // With no child left waitpid fails with ECHILD; a worker still running or unreaped would
        // make it return 0 or a pid.
        EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }
}

// The cases put the alpha limit between 10000 and 10001. Delaunay variants appear only for
// two-dimensional problems, and popmusic in every case.
TEST(SeedRaceVariants, AlphaUpToTenThousandNodesDelaunayOnlyInThePlane) {
    using T = CandidateSetType;
    struct Case {
        bool two_dimensional;
        uint64_t n;
        std::vector<T> variants;
    };
    const Case cases[] = {
        {true, 10000, {T::Alpha, T::Delaunay, T::DelaunayPure, T::Popmusic}},
        {true, 10001, {T::Delaunay, T::DelaunayPure, T::Popmusic}},
        {false, 10000, {T::Alpha, T::Popmusic}},
        {false, 10001, {T::Popmusic}},
        {false, 3, {T::Alpha, T::Popmusic}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.two_dimensional << " " << c.n);
        EXPECT_EQ(seed_race_variants(c.two_dimensional, c.n, SEED_RACE_ALPHA_MAX_DIMENSION),
                  c.variants);
    }
}

// The pool's extra slots take the next indexes after 0, so when variant 1
// wins, its worker in slot 0 and the new worker in slot 1 are both worker 2.
TEST_F(SeedRace, TheWinnersWorkerKeepsItsNumberInThePool) {
    write_script(
        "alpha seed failed no\ndelaunay seed 80 0 1 2 3 4\ndelaunay search failed busy\n"
        "delaunay-pure seed 100 0 2 1 3 4\npopmusic seed 100 0 2 1 3 4\n");
    // Alpha fails, so delaunay's 80 wins over the two 100s. Pool size 2 adds one delaunay worker,
    // the fifth logged start.
    auto backend = race(kTwoDimensional, 2);
    ASSERT_TRUE(backend.has_value()) << backend.error().message();
    EXPECT_EQ((*backend)->candidate_set_type(), CandidateSetType::Delaunay);
    ASSERT_EQ(started().size(), 5u);
    EXPECT_EQ(started()[4], "delaunay");

    // The pool is thread-safe; the backend only hands it out read-only.
    auto& pool = static_cast<LkhWorkerPool&>(const_cast<PolishPool&>(*(*backend)->pool()));
    ASSERT_EQ(pool.size(), 2u);
    // Both leases are held at once, so they take the two distinct slots.
    LkhWorkerPool::Lease first = pool.acquire();
    LkhWorkerPool::Lease second = pool.acquire();
    const std::vector<uint64_t> order{0, 1, 2, 3, 4};
    for (const LkhWorkerPool::Lease* lease : {&first, &second}) {
        SCOPED_TRACE(testing::Message() << "slot " << lease->slot());
        // index() counts from 0 while messages count from 1. Both workers report index 1, and the
        // scripted polish failure names worker 2 for each.
        EXPECT_EQ(lease->worker().index(), 1u);
        auto polished = lease->worker().search(2, 0, 80, order);
        ASSERT_FALSE(polished.has_value());
        EXPECT_EQ(polished.error().message(),
                  "LKH bridge error: parallel LKH worker 2 rejected polish request: busy");
    }
    EXPECT_EQ(first.slot(), 0u);
    EXPECT_EQ(second.slot(), 1u);
}

}  // namespace
}  // namespace quelmar
