/*
 * Tests the LKH backend in two forms: a local one that runs LKH in this process on a held spiral
 * problem, and a remote one built from cached parts or from a pool of stub worker processes. Free
 * helpers come first: status-message repair, node-id conversion, and candidate-row validation with
 * its line numbering. The local fixture builds one backend per test under a private temporary
 * directory. It checks that LKH leaves that directory empty, that only one instance exists at a
 * time, and that the per-mode call counters and failure records match what callers did. The remote
 * tests check cached seeds against the caller's metric and polish replies after the exchange with
 * the worker.
 */
#include "lkh_bridge/lkh_backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lkh_bridge/candidate_export.h"
#include "lkh_parallel/worker_pool.h"
#include "solver/test_support.h"
#include "support/held_problem_file.h"
#include "tsplib/tsplib.h"

namespace quelmar {
namespace {

namespace fs = std::filesystem;

// Size of the spiral problem every fixture test holds; the mismatch test builds a 13-city problem
// from it.
constexpr int kDimension = 12;

// The status buffer is read only up to its first NUL, trimmed of surrounding whitespace, and
// invalid UTF-8 is replaced by U+FFFD (bytes EF BF BD). When nothing is left, as in the all-NUL
// and blank cases, the message ends at the status number with no colon.
TEST(LkhStatusError, ReadsTheMessageUpToItsNulTrimmedAndRepaired) {
    struct Case {
        std::string_view name;
        std::string buffer;
        std::string_view message;
    };
    // Each buffer gets an explicit length, so its embedded NULs and the bytes after them stay in
    // the string that the first-NUL cut is tested against.
    const Case cases[] = {
        {"empty", std::string(8, '\0'), "LKH bridge error: LKH polish failed with status 2"},
        {"blank", std::string("  \n\0junk\0", 9),
         "LKH bridge error: LKH polish failed with status 2"},
        {"text", std::string(" not initialized \0tail", 22),
         "LKH bridge error: LKH polish failed with status 2: not initialized"},
        {"invalid bytes", std::string("bad \xFF\0", 6),
         "LKH bridge error: LKH polish failed with status 2: bad \xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lkh_status_error("polish", 2, c.buffer).message(), c.message);
    }
}

// Ids come in as signed 32-bit values and leave as an unsigned order in the same sequence; a
// negative id fails the whole conversion and is named in the message.
TEST(LkhIds, NegativeIdsAreRejected) {
    const int32_t good[] = {2, 0, 1};
    EXPECT_EQ(lkh_ids_to_order(good).value(), (std::vector<uint64_t>{2, 0, 1}));
    const int32_t bad[] = {0, -3, 1};
    auto order = lkh_ids_to_order(bad);
    ASSERT_FALSE(order.has_value());
    EXPECT_EQ(order.error().message(), "LKH bridge error: LKH returned invalid node id -3");
}

TEST(CandidateRows, ValidationNamesTheFirstBadRow) {
    // Builds one row per given value with that value as its node and every other field left at its
    // default.
    auto rows = [](std::vector<uint64_t> nodes) {
        std::vector<CandidateRow> out(nodes.size());
        for (size_t j = 0; j < nodes.size(); ++j) out[j].node = nodes[j];
        return out;
    };
    auto short_rows = validate_candidate_rows(3, rows({0, 1}));
    ASSERT_FALSE(short_rows.has_value());
    EXPECT_EQ(short_rows.error().message(),
              "invalid LKH candidate file at line 1: expected 3 rows, got 2");
    auto swapped = validate_candidate_rows(3, rows({0, 2, 1}));
    ASSERT_FALSE(swapped.has_value());
    EXPECT_EQ(swapped.error().message(),
              "invalid LKH candidate file at line 3: expected node 2, got 3");
    auto own_dad_rows = rows({0, 1, 2});
    own_dad_rows[2].dad = 2;
    auto own_dad = validate_candidate_rows(3, own_dad_rows);
    ASSERT_FALSE(own_dad.has_value());
    EXPECT_EQ(own_dad.error().message(),
              "invalid LKH candidate file at line 4: a node cannot be its own Dad");

    // A valid set carries its dimension but neither a scale nor a type until
    // label_candidate_artifact names the type; the source is checked after labelling.
    auto good = validate_candidate_rows(3, rows({0, 1, 2}));
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(good->dimension, 3u);
    EXPECT_FALSE(good->scale.has_value());
    EXPECT_FALSE(good->candidate_type.has_value());
    label_candidate_artifact(*good, CandidateSetType::DelaunayPure);
    EXPECT_EQ(good->candidate_type, "DELAUNAY PURE");
    EXPECT_EQ(good->source, "LKH_3_0_10_FFI");
}

// Each test gets a fresh 12-city spiral problem held behind a file descriptor, plus a copy of its
// metric for building and costing tours.
class LocalBackendTest : public ::testing::Test {
 protected:
    void SetUp() override {
        problem_ = std::make_unique<HeldTestProblem>(spiral_problem(kDimension));
        metric_ = *problem_->metric();
    }
    // A failed initialisation comes back as a TspError rather than a null pointer, which the
    // one-instance test reads.
    Result<std::unique_ptr<LkhBackend>, TspError> initialize(const LkhOptions& options) const {
        return LkhBackend::initialize_local(problem_->fd(), metric_, options, -1, UniqueFd());
    }
    Tour identity_tour() const {
        std::vector<uint64_t> order(kDimension);
        for (int i = 0; i < kDimension; ++i) order[i] = i;
        return Tour::from_order(order, metric_).value();
    }

    // dir_ is declared before tmpdir_, so the directory exists when tmpdir_ is built from its path
    // and is destroyed only after tmpdir_ is gone; tests check it for leftovers.
    TempDir dir_;
    ScopedTmpdir tmpdir_{dir_.path()};
    std::unique_ptr<HeldTestProblem> problem_;
    Metric metric_;
};

TEST_F(LocalBackendTest, ServesCandidatesSeedsAndPolishes) {
    LkhOptions options;
    options.candidate_set_type = CandidateSetType::Popmusic;
    options.runs = 2;
    auto made = initialize(options);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    const LkhBackend& backend = **made;
    EXPECT_TRUE(backend.is_local());
    EXPECT_EQ(backend.dimension(), static_cast<uint64_t>(kDimension));
    // The options never set a precision, so 100 is what the backend reports without one.
    EXPECT_EQ(backend.precision(), 100u);
    EXPECT_EQ(backend.seed_runs(), 2u);
    EXPECT_EQ(backend.candidate_set_type(), CandidateSetType::Popmusic);
    // LKH read its directory at initialisation: nothing is left.
    EXPECT_TRUE(fs::is_empty(dir_.path()));

    auto artifact = backend.candidate_artifact();
    ASSERT_TRUE(artifact.has_value()) << artifact.error().message();
    EXPECT_EQ(artifact->rows.size(), static_cast<size_t>(kDimension));
    EXPECT_EQ(artifact->candidate_type, "POPMUSIC");
    EXPECT_EQ(artifact->source, "LKH_3_0_10_FFI");

    auto seed = backend.seed_tour(metric_, 0);
    ASSERT_TRUE(seed.has_value()) << seed.error().message();
    EXPECT_EQ(backend.seed_calls(), 1u);

    // Starting from the identity order, each polish feeds its result to the next mode. Gain is the
    // drop in cost, so improved holds exactly when the gain is positive, and each mode's counter
    // rises by one.
    const Tour input = identity_tour();
    auto two_opt = backend.polish(input, metric_, LkhSearchMode::TwoOpt, 0);
    ASSERT_TRUE(two_opt.has_value()) << two_opt.error().message();
    EXPECT_EQ(two_opt->gain, input.cost() - two_opt->tour.cost());
    EXPECT_EQ(two_opt->improved, two_opt->gain > 0);
    auto three_opt = backend.polish(two_opt->tour, metric_, LkhSearchMode::ThreeOpt, 0);
    ASSERT_TRUE(three_opt.has_value()) << three_opt.error().message();
    auto full = backend.polish(three_opt->tour, metric_, LkhSearchMode::Full, 0);
    ASSERT_TRUE(full.has_value()) << full.error().message();
    EXPECT_LE(full->tour.cost(), three_opt->tour.cost());
    EXPECT_EQ(backend.two_opt_calls(), 1u);
    EXPECT_EQ(backend.three_opt_calls(), 1u);
    EXPECT_EQ(backend.full_calls(), 1u);
    EXPECT_EQ(backend.bridge_failures(), 0u);
    EXPECT_FALSE(backend.last_error().has_value());
}

// Threads 0 and 2 polish five times each, while threads 1 and 3 seed and fetch candidates five
// times each, so both counters reach 10. If a seed fails, the && skips the candidate fetch and the
// round still counts as a failure.
TEST_F(LocalBackendTest, ConcurrentCallersTakeTurnsUnderTheLock) {
    auto made = initialize(LkhOptions{});
    ASSERT_TRUE(made.has_value()) << made.error().message();
    const LkhBackend& backend = **made;
    const Tour input = identity_tour();
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < 5; ++r) {
                bool ok = (t % 2 == 0)
                              ? backend.polish(input, metric_, LkhSearchMode::TwoOpt, 0).has_value()
                              : backend.seed_tour(metric_, 0).has_value() &&
                                    backend.candidate_artifact().has_value();
                if (!ok) ++failures;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(backend.two_opt_calls(), 10u);
    EXPECT_EQ(backend.seed_calls(), 10u);
}

TEST_F(LocalBackendTest, RejectsMismatchedDimensionsBeforeLkh) {
    auto made = initialize(LkhOptions{});
    ASSERT_TRUE(made.has_value()) << made.error().message();
    const LkhBackend& backend = **made;
    // A 13-city metric against the 12-city backend is refused before any LKH call, so seed_calls
    // stays 0.
    const Metric other = parse_tsplib(spiral_problem(kDimension + 1)).value().metric;
    auto seed = backend.seed_tour(other, 0);
    ASSERT_FALSE(seed.has_value());
    EXPECT_EQ(seed.error().message(),
              "LKH bridge error: problem metric dimension 13 does not match LKH dimension 12");
    EXPECT_EQ(backend.seed_calls(), 0u);
    std::vector<uint64_t> order(kDimension + 1);
    for (int i = 0; i <= kDimension; ++i) order[i] = i;
    // The tour is built on the 13-city metric while the backend's own metric is passed, and the
    // error names the tour's dimension.
    auto polish =
        backend.polish(Tour::from_order(order, other).value(), metric_, LkhSearchMode::Full, 0);
    ASSERT_FALSE(polish.has_value());
    EXPECT_EQ(polish.error().message(),
              "LKH bridge error: tour dimension 13 does not match LKH dimension 12");
}

// While first is alive, a second initialisation fails with status 3. Leaving the block destroys
// first, after which a new one succeeds.
TEST_F(LocalBackendTest, OneInstanceAtATimeAndNoDirectoryOutlivesInitialisation) {
    {
        auto first = initialize(LkhOptions{});
        ASSERT_TRUE(first.has_value()) << first.error().message();
        auto second = initialize(LkhOptions{});
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error().message(),
                  "LKH bridge error: LKH initialize failed with status 3: an LKH instance is "
                  "already initialized");
        // Neither attempt left its directory.
        EXPECT_TRUE(fs::is_empty(dir_.path()));
    }
    auto again = initialize(LkhOptions{});
    ASSERT_TRUE(again.has_value()) << again.error().message();
}

TEST_F(LocalBackendTest, FailuresAreCountedWithTheLastText) {
    auto made = initialize(LkhOptions{});
    ASSERT_TRUE(made.has_value());
    (*made)->record_failure("first");
    (*made)->record_failure("second");
    // Each record_failure adds one to the count and replaces the stored text, so only the latest
    // survives.
    EXPECT_EQ((*made)->bridge_failures(), 2u);
    EXPECT_EQ((*made)->last_error(), "second");
}

// A remote backend built from parts has no pool and answers from its caches. Every seed call
// returns the first cached tour and still counts as a call.
TEST_F(LocalBackendTest, RemoteBackendServesItsCaches) {
    const Tour first = identity_tour();
    std::vector<uint64_t> order(kDimension);
    for (int i = 0; i < kDimension; ++i) order[i] = kDimension - 1 - i;
    RemoteBackendParts parts;
    std::vector<CandidateRow> rows(kDimension);
    for (int j = 0; j < kDimension; ++j) rows[j].node = j;
    parts.artifact = validate_candidate_rows(kDimension, rows).value();
    parts.seed_tours = {first, Tour::from_order(order, metric_).value()};
    parts.reports = {SeedRaceReport{"ALPHA", "success", first.cost(), true, std::nullopt}};
    parts.dimension = kDimension;
    parts.precision = 7;
    parts.seed_runs = 10;
    parts.candidate_set_type = CandidateSetType::Delaunay;
    auto backend = LkhBackend::make_remote(std::move(parts));
    EXPECT_FALSE(backend->is_local());
    EXPECT_EQ(backend->pool(), nullptr);
    for (uint64_t call = 1; call <= 2; ++call) {
        auto seed = backend->seed_tour(metric_, 0);
        ASSERT_TRUE(seed.has_value());
        EXPECT_EQ(seed->order(), first.order());
        EXPECT_EQ(backend->seed_calls(), call);
    }
    // Against another metric of the same size the cached cost no longer holds.
    std::string shifted = spiral_problem(kDimension);
    // Replacing the five characters "\n1 0 " with "\n1 5 " alters the line that began "1 0 ",
    // while the dimension stays 12.
    shifted.replace(shifted.find("\n1 0 "), 5, "\n1 5 ");
    const Metric other = parse_tsplib(shifted).value().metric;
    auto stale = backend->seed_tour(other, 0);
    ASSERT_FALSE(stale.has_value());
    // The message sets the cached order's cost, recomputed under the altered metric, against the
    // cost first had under the original metric.
    EXPECT_EQ(stale.error().message(),
              "LKH bridge error: cached seed cost " +
                  std::to_string(Tour::from_order(first.order(), other).value().cost()) +
                  " and LKH cost " + std::to_string(first.cost()) + " disagree");
    EXPECT_EQ(backend->seed_race_reports().size(), 1u);
    auto artifact = backend->candidate_artifact();
    ASSERT_TRUE(artifact.has_value());
    EXPECT_EQ(artifact->rows.size(), static_cast<size_t>(kDimension));

    // With default parts there is neither an artifact nor a seed tour, and each request fails with
    // its own message instead of returning an empty value.
    auto empty = LkhBackend::make_remote(RemoteBackendParts{});
    auto no_artifact = empty->candidate_artifact();
    ASSERT_FALSE(no_artifact.has_value());
    EXPECT_EQ(no_artifact.error().message(),
              "LKH bridge error: remote LKH backend has no cached candidate artifact");
    auto no_seed = empty->seed_tour(Metric(), 0);
    ASSERT_FALSE(no_seed.has_value());
    EXPECT_EQ(no_seed.error().message(),
              "LKH bridge error: remote LKH backend has no cached seed tour");
}

// A polish reply is checked after the exchange: LKH's cost must be the cost
// of LKH's tour, then no higher than the input's. The stub answers each
// request with the scripted tour; d(i, j) = 10 |i - j|, so 0 1 2 3 4 costs
// 80 and 0 2 1 3 4 costs 100.
TEST(PooledPolish, LkhCostMustMatchItsTourAndNeverRise) {
    std::vector<int64_t> w;
    for (int64_t i = 0; i < 5; ++i) {
        for (int64_t j = 0; j < 5; ++j) w.push_back(10 * (i > j ? i - j : j - i));
    }
    const Metric metric = Metric::explicit_matrix(5, w, 1).value();
    // 0-1-2-3-4 and back is four steps of 10 plus 40 for 4 to 0, giving 80; the crossed order pays
    // 20+10+20+10+40 = 100.
    const Tour straight = Tour::from_order({0, 1, 2, 3, 4}, metric).value();  // 80
    const Tour crossed = Tour::from_order({0, 2, 1, 3, 4}, metric).value();   // 100
    struct Case {
        std::string_view name;
        const Tour& input;
        std::string reply;
        std::string_view error;  // empty: success
    };
    const Case cases[] = {
        {"increased", straight, "reply tour 100 0 2 1 3 4",
         "LKH bridge error: LKH increased tour cost from 80 to 100"},
        {"disagree below the input", crossed, "reply tour 79 0 1 2 3 4",
         "LKH bridge error: polished tour cost 80 and LKH cost 79 disagree"},
        // Both faults: the disagreement is reported.
        {"disagree above the input", straight, "reply tour 90 0 2 1 3 4",
         "LKH bridge error: polished tour cost 100 and LKH cost 90 disagree"},
        {"improved", crossed, "reply tour 80 4 3 2 1 0", ""},
    };
    // The script opens with the startup line, then holds one reply per case in the order the loop
    // below sends requests, so reordering the cases would pair them with the wrong replies.
    std::string script = "startup ok 5\n";
    for (const Case& c : cases) script += c.reply + "\n";
    const HeldTestProblem held(script);
    auto worker = LkhWorker::spawn(QUELMAR_STUB_WORKER, held.held(), LkhOptions{}, 0);
    ASSERT_TRUE(worker.has_value()) << worker.error().message();
    ASSERT_TRUE(worker->await_startup(5).has_value());
    std::vector<LkhWorker> workers;
    workers.push_back(std::move(worker).value());
    // A pool of one stub worker stands behind the remote backend, and dimension 5 lets the
    // five-city tours pass the size check.
    RemoteBackendParts parts;
    parts.pool = std::make_unique<LkhWorkerPool>(std::move(workers));
    parts.dimension = 5;
    auto backend = LkhBackend::make_remote(std::move(parts));

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto polished = backend->polish(c.input, metric, LkhSearchMode::TwoOpt, 0);
        if (c.error.empty()) {
            ASSERT_TRUE(polished.has_value()) << polished.error().message();
            EXPECT_EQ(polished->tour.order(), (std::vector<uint64_t>{4, 3, 2, 1, 0}));
            EXPECT_TRUE(polished->improved);
            // The reversed straight order costs 80 against the crossed input's 100, hence a gain
            // of 20.
            EXPECT_EQ(polished->gain, 20);
        } else {
            ASSERT_FALSE(polished.has_value());
            EXPECT_EQ(polished.error().kind(), TspErrorKind::LkhBridge);
            EXPECT_EQ(polished.error().message(), c.error);
        }
    }
    // The worker answered every request, so each counts as a call of its mode.
    EXPECT_EQ(backend->two_opt_calls(), 4u);
    // Destroying the backend must also end the worker's process: afterwards no child process is
    // recorded.
    backend.reset();
    EXPECT_TRUE(child_processes().empty());
}

}  // namespace
}  // namespace quelmar
