// The bridge's status codes, texts, buffer rules and states, driven through
// the C-style API exactly as the backend calls it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lin_kernighan/params.h"
#include "lin_kernighan/preprocessing.h"
#include "lkh_shim/lkh_bridge.h"
#include "lkh_shim/problem_loader.h"
#include "tsplib/tsplib.h"
#include "util/private_files.h"
#include "util/rng.h"

namespace {

namespace fs = std::filesystem;

// The node count of the standard test problem used by ready(), seed_tour and cached_setup; the
// tests pass kN - 1 to provoke size errors.
constexpr int kN = 14;

// A temporary directory (with a blank in its name) holding problem.tsp and bridge.par.
class LkhDir {
 public:
    // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable, NUL-terminated buffer
    // rather than the string's own storage. The constructor aborts because it has no other way to
    // report that no directory exists.
    LkhDir() {
        std::string pattern = (fs::temp_directory_path() / "quelmar shim XXXXXX").string();
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        char* made = mkdtemp(buf.data());
        if (made == nullptr) std::abort();
        dir_ = made;
    }
    ~LkhDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string write(const std::string& name, const std::string& text) const {
        fs::path p = dir_ / name;
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before the path is returned. Binary mode writes the text byte for byte.
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }
    std::string problem_path() const { return (dir_ / "problem.tsp").string(); }
    // A directory inside it with the given mode (0700: a private cache).
    std::string subdirectory(const std::string& name, fs::perms mode = fs::perms::owner_all) const {
        // The mode is set after creation with fs::permissions because the mode create_directory
        // uses is reduced by the process umask. The default owner_all gives the private 0700.
        fs::path p = dir_ / name;
        fs::create_directory(p);
        fs::permissions(p, mode);
        return p.string();
    }

 private:
    fs::path dir_;
};

// Output is deterministic: the same n and seed always give the same text. Coordinates lie in
// 0..999 and node ids are 1-based, as TSPLIB numbers them.
std::string euc2d_problem(int n, uint64_t seed) {
    quelmar::XorShift64Star rng(seed);
    std::string text = "NAME: shim\nTYPE: TSP\nDIMENSION: " + std::to_string(n) +
                       "\nEDGE_WEIGHT_TYPE: EUC_2D\nNODE_COORD_SECTION\n";
    for (int i = 1; i <= n; ++i) {
        text += std::to_string(i) + " " + std::to_string(rng.next_below(1000)) + " " +
                std::to_string(rng.next_below(1000)) + "\n";
    }
    return text + "EOF\n";
}

std::string parameters(const std::string& problem, const std::string& type = "ALPHA",
                       const std::string& extra = "") {
    // The extra lines go between MAX_CANDIDATES and POPMUSIC_SOLUTIONS. RUNS and SEED are fixed at
    // 1, which the reproducibility test relies on when it initialises twice from the same text.
    return "PROBLEM_FILE = " + problem + "\nCANDIDATE_SET_TYPE = " + type +
           "\nMOVE_TYPE = 5\nPATCHING_C = 1\nPATCHING_A = 1\nMAX_CANDIDATES = 5\n" + extra +
           "POPMUSIC_SOLUTIONS = 50\nGAIN23 = YES\nRESTRICTED_SEARCH = YES\nPRECISION = 100\n"
           "RUNS = 1\nSEED = 1\nTRACE_LEVEL = 0\n";
}

// Resets the process-global instance around each test.
class Shim : public ::testing::Test {
 protected:
    // The bridge keeps one instance for the whole process, so without a reset a previous test's
    // instance would make the next initialize answer 3.
    void SetUp() override { lkh_bridge_reset(); }
    void TearDown() override { lkh_bridge_reset(); }

    // bridge.par is rewritten on every call, so the latest text always wins. When the caller
    // passes no dimension pointer, a local receives it, because initialize rejects a null
    // dimension output with status 1.
    int32_t initialize(const std::string& par_text, int32_t* dim = nullptr) {
        std::string par = dir_.write("bridge.par", par_text);
        int32_t d = -1;
        int32_t status = lkh_bridge_initialize(par.c_str(), dim ? dim : &d, msg_, sizeof msg_);
        return status;
    }
    // Because ASSERT is used inside a helper, a failure returns only from ready(); the calling
    // test goes on unless it checks for fatal failures.
    void ready() {
        dir_.write("problem.tsp", euc2d_problem(kN, 7));
        int32_t dim = 0;
        ASSERT_EQ(initialize(parameters(dir_.problem_path()), &dim), 0) << msg_;
        ASSERT_EQ(dim, kN);
    }
    // The cost of `tour` on the test problem, read back through a 2-opt polish
    // of the identity with a limit: simpler to recompute from the seed tour.
    int64_t seed_tour(std::vector<int32_t>& tour) {
        // The tour is prefilled with -1, so any slot the call leaves unwritten makes
        // is_permutation fail. The returned cost is -1 if the call never set it.
        tour.assign(kN, -1);
        int64_t cost = -1;
        EXPECT_EQ(lkh_bridge_find_seed(0.0, 1, tour.data(), kN, &cost, msg_, sizeof msg_), 0)
            << msg_;
        return cost;
    }

    LkhDir dir_;
    char msg_[1024] = {};
};

// seen[v]++ yields the earlier count, so the second occurrence of a value fails. For example, [0,
// 2, 2] with n = 3 is rejected at its last entry.
bool is_permutation(const std::vector<int32_t>& tour, int n) {
    std::vector<int> seen(n, 0);
    if (static_cast<int>(tour.size()) != n) return false;
    for (int32_t v : tour) {
        if (v < 0 || v >= n || seen[v]++) return false;
    }
    return true;
}

struct Step {
    const char* name;
    // Receives the message buffer and its length, so one step can also pass a shorter length than
    // the real buffer.
    std::function<int32_t(char*, int32_t)> call;
    int32_t status;
    std::optional<std::string> text;  // not compared when absent
};

void run_steps(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        char msg[1024];
        // Filling with 'x' ensures that any text compared was written by the call itself and not
        // left from an earlier step. Steps whose text is nullopt never read the buffer.
        std::memset(msg, 'x', sizeof msg);
        EXPECT_EQ(step.call(msg, sizeof msg), step.status);
        if (step.text.has_value()) {
            EXPECT_EQ(std::string(msg), *step.text);
        }
    }
}

TEST_F(Shim, StatusTable) {
    // Walks the status codes in three phases: before initialisation, against a live instance, and
    // after reset. Uninitialised calls answer 2 with a message, or -1 for the candidate functions,
    // which take no message buffer.
    std::vector<int32_t> out(kN);
    int64_t cost = 0;
    int32_t dim = 0;
    std::vector<int32_t> ident(kN);
    std::iota(ident.begin(), ident.end(), 0);
    // Uninitialised calls.
    run_steps({
        {"seed before init",
         [&](char* m, int32_t l) {
             return lkh_bridge_find_seed(0, 1, out.data(), kN, &cost, m, l);
         },
         2, "LKH is not initialized"},
        {"polish before init",
         [&](char* m, int32_t l) {
             return lkh_bridge_polish(ident.data(), kN, 0, 0, 0, out.data(), &cost, m, l);
         },
         2, "LKH is not initialized"},
        {"count before init", [&](char*, int32_t) { return lkh_bridge_candidate_count(0); }, -1,
         std::nullopt},
        {"export before init",
         [&](char*, int32_t) {
             return lkh_bridge_export_candidates(0, nullptr, nullptr, nullptr, 0);
         },
         -1, std::nullopt},
        {"init without path",
         [&](char* m, int32_t l) { return lkh_bridge_initialize(nullptr, &dim, m, l); }, 1,
         "parameter file and dimension output are required"},
        {"init with empty path",
         [&](char* m, int32_t l) { return lkh_bridge_initialize("", &dim, m, l); }, 1,
         "parameter file and dimension output are required"},
        {"init without dimension output",
         [&](char* m, int32_t l) { return lkh_bridge_initialize("x.par", nullptr, m, l); }, 1,
         "parameter file and dimension output are required"},
    });
    ready();
    std::vector<int32_t> seed;
    int64_t seed_cost = seed_tour(seed);
    ASSERT_TRUE(is_permutation(seed, kN));
    // repeated puts 4 in slot 3, so 4 occurs twice and 3 is missing. out_of_range puts kN in slot
    // 5, one past the largest node id.
    std::vector<int32_t> repeated = ident;
    repeated[3] = repeated[4];
    std::vector<int32_t> out_of_range = ident;
    out_of_range[5] = kN;
    // The same parameter text is written again so that the second initialisation can only fail
    // because an instance already exists (status 3).
    std::string par = dir_.write("bridge.par", parameters(dir_.problem_path()));
    run_steps({
        {"second init",
         [&](char* m, int32_t l) { return lkh_bridge_initialize(par.c_str(), &dim, m, l); }, 3,
         "an LKH instance is already initialized"},
        {"polish mode 1",
         [&](char* m, int32_t l) {
             return lkh_bridge_polish(seed.data(), kN, seed_cost, 1, 0, out.data(), &cost, m, l);
         },
         1, "unknown LKH search mode"},
        {"length is tested before the mode",
         [&](char* m, int32_t l) {
             // Both the length and the mode are wrong here, yet the answer is 5, so the dimension
             // is checked before the mode.
             return lkh_bridge_polish(seed.data(), kN - 1, seed_cost, 1, 0, out.data(), &cost, m,
                                      l);
         },
         5, "tour dimension does not match the initialized LKH instance"},
        {"polish without outputs",
         [&](char* m, int32_t l) {
             return lkh_bridge_polish(seed.data(), kN, seed_cost, 0, 0, nullptr, &cost, m, l);
         },
         1, "polish output buffers are required"},
        {"polish without cost output",
         [&](char* m, int32_t l) {
             return lkh_bridge_polish(seed.data(), kN, seed_cost, 0, 0, out.data(), nullptr, m, l);
         },
         1, "polish output buffers are required"},
        {"polish without input",
         [&](char* m, int32_t l) {
             // A null input tour is reported as not a permutation (6), not as a missing buffer
             // (1).
             return lkh_bridge_polish(nullptr, kN, seed_cost, 0, 0, out.data(), &cost, m, l);
         },
         6, "input tour is not a permutation of the LKH nodes"},
        {"repeated id",
         [&](char* m, int32_t l) {
             // The cost 0 here is also wrong, but the answer is 6 and not 7, so the permutation
             // check comes before the cost check.
             return lkh_bridge_polish(repeated.data(), kN, 0, 2, 0, out.data(), &cost, m, l);
         },
         6, "input tour is not a permutation of the LKH nodes"},
        {"id out of range",
         [&](char* m, int32_t l) {
             return lkh_bridge_polish(out_of_range.data(), kN, 0, 2, 0, out.data(), &cost, m, l);
         },
         6, "input tour is not a permutation of the LKH nodes"},
        {"cost off by one",
         [&](char* m, int32_t l) {
             // The message names the given cost first and LKH's cost second. For example, with
             // seed_cost 3000 it reads "input tour cost 3001 differs from LKH cost 3000".
             return lkh_bridge_polish(seed.data(), kN, seed_cost + 1, 2, 0, out.data(), &cost, m,
                                      l);
         },
         7,
         "input tour cost " + std::to_string(seed_cost + 1) + " differs from LKH cost " +
             std::to_string(seed_cost)},
        {"seed with zero runs",
         [&](char* m, int32_t l) {
             // Zero runs, a capacity below the dimension and a null cost output all give 1 with
             // one shared message.
             return lkh_bridge_find_seed(0, 0, out.data(), kN, &cost, m, l);
         },
         1, "seed output buffer is invalid"},
        {"seed with small capacity",
         [&](char* m, int32_t l) {
             return lkh_bridge_find_seed(0, 1, out.data(), kN - 1, &cost, m, l);
         },
         1, "seed output buffer is invalid"},
        {"seed without cost output",
         [&](char* m, int32_t l) {
             return lkh_bridge_find_seed(0, 1, out.data(), kN, nullptr, m, l);
         },
         1, "seed output buffer is invalid"},
        {"count out of range", [&](char*, int32_t) { return lkh_bridge_candidate_count(kN); }, -1,
         std::nullopt},
        {"count of a negative node", [&](char*, int32_t) { return lkh_bridge_candidate_count(-1); },
         -1, std::nullopt},
        {"message cut to its length",
         [&](char* m, int32_t) { return lkh_bridge_initialize(par.c_str(), &dim, m, 5); }, 3,
         "an L"},
        {"message of length 1",
         [&](char* m, int32_t) { return lkh_bridge_initialize(par.c_str(), &dim, m, 1); }, 3, ""},
    });
    // The cost text is built before the call above ran; check the instance is intact.
    for (int mode : {0, 2, 3}) {
        SCOPED_TRACE(mode);
        // Output is reset to -1 for each mode so that each result is checked as written afresh.
        // Every accepted mode (0, 2, 3) must clear the message and return a tour no longer than
        // the input.
        std::fill(out.begin(), out.end(), -1);
        ASSERT_EQ(lkh_bridge_polish(seed.data(), kN, seed_cost, mode, 0.0, out.data(), &cost, msg_,
                                    sizeof msg_),
                  0)
            << msg_;
        EXPECT_STREQ(msg_, "");
        EXPECT_TRUE(is_permutation(out, kN));
        EXPECT_LE(cost, seed_cost);
    }
    // Export: the Dad is written before the capacity check.
    int32_t count = lkh_bridge_candidate_count(2);
    ASSERT_GT(count, 0);
    int32_t dad = -7;
    std::vector<int32_t> ids(count), alphas(count);
    // A capacity one below the count gives -1, and so do null ids with valid alphas. Dad may be
    // null. With full buffers the call returns the count, and a node is never its own candidate.
    EXPECT_EQ(lkh_bridge_export_candidates(2, &dad, ids.data(), alphas.data(), count - 1), -1);
    EXPECT_NE(dad, -7);
    EXPECT_EQ(lkh_bridge_export_candidates(2, nullptr, nullptr, alphas.data(), count), -1);
    EXPECT_EQ(lkh_bridge_export_candidates(2, nullptr, ids.data(), alphas.data(), count), count);
    for (int32_t k = 0; k < count; ++k) {
        EXPECT_GE(ids[k], 0);
        EXPECT_LT(ids[k], kN);
        EXPECT_NE(ids[k], 2);
        EXPECT_GE(alphas[k], 0);
    }
    // Reset: back to the uninitialised answers; a second reset does nothing.
    lkh_bridge_reset();
    // The second reset must be harmless. Afterwards both the candidate count and the seed report
    // the uninitialised answers.
    lkh_bridge_reset();
    EXPECT_EQ(lkh_bridge_candidate_count(0), -1);
    EXPECT_EQ(lkh_bridge_find_seed(0, 1, out.data(), kN, &cost, msg_, sizeof msg_), 2);
}

TEST_F(Shim, InitializeFailuresLeaveNoInstance) {
    // Every failure here returns 4. A candidate count of -1 after each one shows that no
    // half-built instance remains. The matrix problem has three nodes with UPPER_ROW weights for
    // pairs 1-2, 1-3 and 2-3, and no coordinates.
    struct Case {
        const char* name;
        std::string problem;   // problem.tsp text
        std::string par;       // bridge.par text ("{P}" is replaced by the problem path)
        std::string expected;  // a part of the message
    };
    std::string matrix =
        "TYPE: TSP\nDIMENSION: 3\nEDGE_WEIGHT_TYPE: EXPLICIT\nEDGE_WEIGHT_FORMAT: "
        "UPPER_ROW\nEDGE_WEIGHT_SECTION\n1 2 3\nEOF\n";
    std::string points = euc2d_problem(8, 3);
    std::vector<Case> cases = {
        {"unknown key", points, parameters("{P}") + "SHINY = YES\n", "unknown key SHINY"},
        {"bad number", points, parameters("{P}", "ALPHA", "MAX_TRIALS = 1x\n"), "MAX_TRIALS"},
        {"move type 1", points, parameters("{P}", "ALPHA", "MOVE_TYPE = 1\n"),
         "MOVE_TYPE must be at least 2"},
        {"quadrant without coordinates", matrix, parameters("{P}", "QUADRANT"),
         "QUADRANT candidate sets need node coordinates"},
        {"delaunay without coordinates", matrix, parameters("{P}", "DELAUNAY"),
         "DELAUNAY candidate sets need node coordinates"},
        {"unreadable problem", "TYPE: TSP\nDIMENSION: 2\n", parameters("{P}"), "dimension"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dir_.write("problem.tsp", c.problem);
        std::string par = c.par;
        // Only the first {P} is replaced; each case's parameter text holds exactly one.
        par.replace(par.find("{P}"), 3, dir_.problem_path());
        EXPECT_EQ(initialize(par), 4);
        EXPECT_NE(std::string(msg_).find(c.expected), std::string::npos) << msg_;
        EXPECT_EQ(lkh_bridge_candidate_count(0), -1);
    }
    // After the failures a good initialisation still works.
    dir_.write("problem.tsp", points);
    // A clean initialisation after six failures shows that no failure left global state behind
    // that would make this answer 3 or 4.
    EXPECT_EQ(initialize(parameters(dir_.problem_path())), 0) << msg_;
    EXPECT_EQ(lkh_bridge_candidate_count(0) > 0, true);
}

TEST_F(Shim, MissingProblemFileIsAnError) {
    // A problem path that does not exist fails at initialisation (4), not later at the first seed.
    EXPECT_EQ(initialize(parameters(dir_.problem_path() + ".absent")), 4);
    EXPECT_NE(std::string(msg_).find("cannot open problem file"), std::string::npos) << msg_;
}

TEST_F(Shim, ZeroTrialsProduceNoSeed) {
    dir_.write("problem.tsp", euc2d_problem(10, 5));
    // Initialisation accepts MAX_TRIALS = 0; only the seed call fails, with status 8, because no
    // tour is produced.
    ASSERT_EQ(initialize(parameters(dir_.problem_path(), "ALPHA", "MAX_TRIALS = 0\n")), 0) << msg_;
    std::vector<int32_t> out(10);
    int64_t cost = 0;
    EXPECT_EQ(lkh_bridge_find_seed(0.0, 3, out.data(), 10, &cost, msg_, sizeof msg_), 8);
    EXPECT_STREQ(msg_, "LKH did not produce a complete seed tour");
}

TEST_F(Shim, SeedIsReproducibleAndCostIsExact) {
    std::string problem = euc2d_problem(40, 11);
    std::vector<int32_t> first, second;
    int64_t first_cost = 0, second_cost = 0;
    // Each pass resets and initialises from the same text. Equal tours and costs across passes
    // show the seed depends only on the parameters and the problem, not on earlier state in the
    // process.
    for (auto* tour : {&first, &second}) {
        lkh_bridge_reset();
        dir_.write("problem.tsp", problem);
        ASSERT_EQ(initialize(parameters(dir_.problem_path(), "ALPHA", "MAX_TRIALS = 5\n")), 0);
        tour->assign(40, -1);
        int64_t& cost = tour == &first ? first_cost : second_cost;
        ASSERT_EQ(lkh_bridge_find_seed(0.0, 2, tour->data(), 40, &cost, msg_, sizeof msg_), 0)
            << msg_;
        EXPECT_TRUE(is_permutation(*tour, 40));
        // The cost is exact: polish accepts it as the input cost.
        std::vector<int32_t> out(40);
        int64_t polished = 0;
        // Status 0 proves the reported seed cost is LKH's exact cost, because a cost off by one is
        // answered with 7.
        EXPECT_EQ(lkh_bridge_polish(tour->data(), 40, cost, 2, 0.0, out.data(), &polished, msg_,
                                    sizeof msg_),
                  0)
            << msg_;
    }
    EXPECT_EQ(first, second);
    EXPECT_EQ(first_cost, second_cost);
}

TEST(ShimClock, CountsWholeMilliseconds) {
    double a = lkh_bridge_clock_seconds();
    double b = lkh_bridge_clock_seconds();
    EXPECT_GE(b, a);
    // Multiplying by 1000 gives a whole number, so the clock's resolution is whole milliseconds.
    EXPECT_EQ(a * 1000.0, std::round(a * 1000.0));
}

TEST(ShimErrorPrinterDeathTest, OutsideAGuardedCallEndsTheProcess) {
    // gtest's threadsafe style re-runs the test binary for the death test instead of forking the
    // current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(lkh_bridge_error_printer("broken %d", 3), ::testing::ExitedWithCode(EXIT_FAILURE),
                "");
}

}  // namespace

namespace {

int64_t tour_cost(const std::vector<std::vector<int64_t>>& d, const std::vector<int32_t>& t) {
    int64_t c = 0;
    // The tour is closed: the modulo wraps the last node back to the first. For t = [0, 1, 2] the
    // cost is d[0][1] + d[1][2] + d[2][0].
    for (size_t k = 0; k < t.size(); ++k) c += d[t[k]][t[(k + 1) % t.size()]];
    return c;
}

TEST_F(Shim, FiveRunsReachTheOptimumOfTinyInstances) {
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        lkh_bridge_reset();
        // Across the six rounds n takes the values 6, 7, 8, 9, 6, 7. Coordinates lie in 0..99, and
        // each round uses its own generator seed.
        const int n = 6 + round % 4;
        quelmar::XorShift64Star rng(500 + round);
        std::vector<std::pair<int, int>> pts;
        std::string text = "TYPE: TSP\nDIMENSION: " + std::to_string(n) +
                           "\nEDGE_WEIGHT_TYPE: EUC_2D\nNODE_COORD_SECTION\n";
        for (int i = 0; i < n; ++i) {
            pts.emplace_back(static_cast<int>(rng.next_below(100)),
                             static_cast<int>(rng.next_below(100)));
            text.append(std::to_string(i + 1)).append(" ");
            text.append(std::to_string(pts[i].first)).append(" ");
            text.append(std::to_string(pts[i].second)).append("\n");
        }
        dir_.write("problem.tsp", text + "EOF\n");
        ASSERT_EQ(initialize(parameters(dir_.problem_path(), "ALPHA", "MAX_TRIALS = 3\n")), 0)
            << msg_;
        std::vector<std::vector<int64_t>> d(n, std::vector<int64_t>(n));
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < n; ++j) {
                double dx = pts[i].first - pts[j].first, dy = pts[i].second - pts[j].second;
                // TSPLIB's nint, as LKH rounds EUC_2D distances.
                // NOLINTNEXTLINE(bugprone-incorrect-roundings)
                d[i][j] = static_cast<int64_t>(std::hypot(dx, dy) + 0.5);
            }
        }
        std::vector<int32_t> perm(n);
        std::iota(perm.begin(), perm.end(), 0);
        int64_t best = INT64_MAX;
        do {
            best = std::min(best, tour_cost(d, perm));
        } while (std::next_permutation(perm.begin() + 1, perm.end()));
        std::vector<int32_t> out(n);
        int64_t cost = 0;
        ASSERT_EQ(lkh_bridge_find_seed(0.0, 5, out.data(), n, &cost, msg_, sizeof msg_), 0) << msg_;
        EXPECT_TRUE(is_permutation(out, n));
        // The reported cost must equal the recomputed length of the returned tour and the
        // brute-force optimum.
        EXPECT_EQ(cost, tour_cost(d, out));
        EXPECT_EQ(cost, best);
    }
}

}  // namespace

namespace {

TEST_F(Shim, EveryProblemKindAndTypeServesSeedsAndPolishes) {
    // The triangle has sides 3, 4 and 5, so any tour costs 12. The matrix rows hold 4, 3, 2 and 1
    // upper-triangle weights for five nodes.
    std::string three =
        "TYPE: TSP\nDIMENSION: 3\nEDGE_WEIGHT_TYPE: EUC_2D\nNODE_COORD_SECTION\n"
        "1 0 0\n2 3 0\n3 0 4\nEOF\n";
    std::string matrix =
        "TYPE: TSP\nDIMENSION: 5\nEDGE_WEIGHT_TYPE: EXPLICIT\nEDGE_WEIGHT_FORMAT: UPPER_ROW\n"
        "EDGE_WEIGHT_SECTION\n3 9 4 7\n5 8 2\n6 3\n9\nEOF\n";
    std::string cube = "TYPE: TSP\nDIMENSION: 8\nEDGE_WEIGHT_TYPE: EUC_3D\nNODE_COORD_SECTION\n";
    for (int i = 0; i < 8; ++i) {
        // The bits of i give the corner: bit 0 gives x, bit 1 gives y and bit 2 gives z, each
        // scaled by 10. For example, i = 5 is the corner 10 0 10.
        cube += std::to_string(i + 1) + " " + std::to_string(10 * (i & 1)) + " " +
                std::to_string(10 * ((i >> 1) & 1)) + " " + std::to_string(10 * (i >> 2)) + "\n";
    }
    cube += "EOF\n";
    struct Case {
        const char* name;
        const std::string* problem;
        int n;
        std::vector<const char*> types;
    };
    const Case cases[] = {
        {"three nodes", &three, 3, {"ALPHA", "DELAUNAY", "DELAUNAY PURE", "QUADRANT", "POPMUSIC"}},
        {"explicit", &matrix, 5, {"ALPHA", "POPMUSIC"}},
        {"3-D cube", &cube, 8, {"ALPHA", "QUADRANT", "POPMUSIC"}},
    };
    for (const Case& c : cases) {
        for (const char* type : c.types) {
            SCOPED_TRACE(std::string(c.name) + " / " + type);
            lkh_bridge_reset();
            dir_.write("problem.tsp", *c.problem);
            int32_t dim = 0;
            ASSERT_EQ(initialize(parameters(dir_.problem_path(), type, "MAX_TRIALS = 2\n"), &dim),
                      0)
                << msg_;
            ASSERT_EQ(dim, c.n);
            // For every problem kind and candidate type, each node must have at least one
            // candidate.
            for (int32_t node = 0; node < c.n; ++node)
                EXPECT_GT(lkh_bridge_candidate_count(node), 0);
            std::vector<int32_t> seed(c.n), out(c.n);
            int64_t cost = 0, polished = 0;
            ASSERT_EQ(lkh_bridge_find_seed(0.0, 2, seed.data(), c.n, &cost, msg_, sizeof msg_), 0)
                << msg_;
            EXPECT_TRUE(is_permutation(seed, c.n));
            for (int mode : {0, 2, 3}) {
                ASSERT_EQ(lkh_bridge_polish(seed.data(), c.n, cost, mode, 0.0, out.data(),
                                            &polished, msg_, sizeof msg_),
                          0)
                    << msg_;
                EXPECT_TRUE(is_permutation(out, c.n));
                EXPECT_LE(polished, cost);
            }
        }
    }
}

}  // namespace

namespace {

// One Lin-Kernighan local optimum from a random tour lands 0.1-0.5% above the
// optimum of pr152; the full polish goes on with kicked trials and, without a
// time limit, reaches the optimum, the same tour on every call.
TEST_F(Shim, FullPolishContinuesWithTrialsToTheOptimum) {
    // QUELMAR_TEST_DATA_DIR comes from the build. A missing file reads as empty text, which the
    // next assertion rejects before any initialisation.
    const std::string source = std::string(QUELMAR_TEST_DATA_DIR) + "/pr152.tsp";
    std::ifstream in(source);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(text.empty());
    dir_.write("problem.tsp", text);
    int32_t dim = 0;
    ASSERT_EQ(initialize(parameters(dir_.problem_path()), &dim), 0) << msg_;
    ASSERT_EQ(dim, 152);
    // A random tour, and its cost as LKH counts it: polish answers
    // status 7 with both costs in the message, and the test takes LKH's.
    std::vector<int32_t> tour(dim), first(dim), second(dim);
    std::iota(tour.begin(), tour.end(), 0);
    quelmar::XorShift64Star rng(3);
    // A Fisher-Yates shuffle: each index i swaps with a position drawn from 0..i, using seed 3.
    for (int i = dim - 1; i > 0; --i)
        std::swap(tour[i], tour[rng.next_below(static_cast<uint64_t>(i) + 1)]);
    int64_t cost = 0, polished = 0;
    // A cost of -1 cannot match, so the call answers 7, and the last word of its message is LKH's
    // cost for this tour. That cost is then passed as the input cost.
    ASSERT_EQ(
        lkh_bridge_polish(tour.data(), dim, -1, 0, 0.0, first.data(), &polished, msg_, sizeof msg_),
        7);
    const std::string message = msg_;
    cost = std::stoll(message.substr(message.rfind(' ') + 1));
    ASSERT_EQ(lkh_bridge_polish(tour.data(), dim, cost, 0, 0.0, first.data(), &polished, msg_,
                                sizeof msg_),
              0)
        << msg_;
    EXPECT_TRUE(is_permutation(first, dim));
    // Mode 0 with a limit of 0.0 must reach 73682 and return the identical tour on a second call.
    EXPECT_EQ(polished, 73682);
    int64_t again = 0;
    ASSERT_EQ(
        lkh_bridge_polish(tour.data(), dim, cost, 0, 0.0, second.data(), &again, msg_, sizeof msg_),
        0);
    EXPECT_EQ(again, polished);
    EXPECT_EQ(second, first);
}

}  // namespace

namespace {

// Everything the shim shows of an instance: candidates, alpha values and Dad
// of every node, a two-run seed and its polish in each mode.
struct Snapshot {
    std::vector<int32_t> dad;
    std::vector<std::vector<int32_t>> ids, alphas;
    std::vector<int32_t> seed;
    int64_t seed_cost = 0;
    std::vector<std::vector<int32_t>> polished;
    std::vector<int64_t> polished_cost;

    // The defaulted comparison is memberwise, so two snapshots are equal only if every candidate
    // list, Dad, seed and polish is identical.
    bool operator==(const Snapshot&) const = default;
};

// The fingerprint the shim keys a problem file's preprocessing by.
uint64_t fingerprint_of(const std::string& path) {
    return lkh_shim::load_problem(path).fingerprint;
}

// The files of a cached set-up in `dir`: the test problem, default
// parameters, a private cache directory named `cache_name` beside the problem,
// and the key and path of the preprocessing file it uses.
// The preprocessing file at `path`, read or written through its directory.
lk::PreprocessingLoad read_at(const fs::path& path, const lk::PreprocessingKey& key) {
    // The file is opened by name relative to a descriptor for its parent directory.
    const quelmar::UniqueFd dir = quelmar::open_parent_directory(path);
    return lk::read_preprocessing(dir.get(), path.filename(), key);
}
bool write_at(const fs::path& path, const lk::PreprocessingKey& key,
              const lk::CandidateBuild& build) {
    const quelmar::UniqueFd dir = quelmar::open_parent_directory(path);
    return lk::write_preprocessing(dir.get(), path.filename(), key, build);
}

struct CachedSetup {
    std::string par_text, par;
    std::string cache;   // the private cache directory
    std::string prefix;  // its files: cache + "/"
    lk::PreprocessingKey key;
    std::string path;
};
CachedSetup cached_setup(LkhDir& dir, const char* cache_name) {
    CachedSetup s;
    dir.write("problem.tsp", euc2d_problem(kN, 7));
    s.par_text = parameters(dir.problem_path());
    s.par = dir.write("bridge.par", s.par_text);
    s.cache = dir.subdirectory(cache_name);
    s.prefix = s.cache + "/";
    // The key combines the parsed parameters, the problem's fingerprint and the dimension.
    // Changing any of them, such as the candidate type, gives another key and another path.
    s.key = lk::preprocessing_key(lk::parse_parameters(s.par_text),
                                  fingerprint_of(dir.problem_path()), kN);
    s.path = lk::preprocessing_path(s.prefix, s.key);
    return s;
}

// The first candidate alpha of node 0 in the initialised instance.
int32_t first_alpha() {
    // kN entries are enough because a node's candidates are other nodes, at most kN - 1 of them.
    std::vector<int32_t> ids(kN), alphas(kN);
    EXPECT_GT(lkh_bridge_export_candidates(0, nullptr, ids.data(), alphas.data(), kN), 0);
    return alphas[0];
}

Snapshot snapshot(int n) {
    Snapshot s;
    char msg[1024];
    for (int32_t node = 0; node < n; ++node) {
        const int32_t count = lkh_bridge_candidate_count(node);
        // Clamping at 0 keeps the vectors valid if a count comes back as -1. Dad starts at -2, so
        // a value the export never wrote shows up in comparisons.
        std::vector<int32_t> ids(std::max(count, 0)), alphas(std::max(count, 0));
        int32_t dad = -2;
        EXPECT_EQ(lkh_bridge_export_candidates(node, &dad, ids.data(), alphas.data(), count),
                  count);
        s.dad.push_back(dad);
        s.ids.push_back(ids);
        s.alphas.push_back(alphas);
    }
    s.seed.assign(n, -1);
    EXPECT_EQ(lkh_bridge_find_seed(0.0, 2, s.seed.data(), n, &s.seed_cost, msg, sizeof msg), 0)
        << msg;
    for (int mode : {0, 2, 3}) {
        std::vector<int32_t> out(n);
        int64_t cost = 0;
        EXPECT_EQ(lkh_bridge_polish(s.seed.data(), n, s.seed_cost, mode, 0.0, out.data(), &cost,
                                    msg, sizeof msg),
                  0)
            << msg;
        s.polished.push_back(out);
        s.polished_cost.push_back(cost);
    }
    return s;
}

std::string random_matrix_problem(int n, uint64_t seed) {
    quelmar::XorShift64Star rng(seed);
    std::string text = "TYPE: TSP\nDIMENSION: " + std::to_string(n) +
                       "\nEDGE_WEIGHT_TYPE: EXPLICIT\nEDGE_WEIGHT_FORMAT: UPPER_ROW\n"
                       "EDGE_WEIGHT_SECTION\n";
    for (int i = 0; i < n; ++i) {
        // Row i holds the n - 1 - i weights to later nodes, each in 1..900. The last row is empty.
        for (int j = i + 1; j < n; ++j) text += std::to_string(1 + rng.next_below(900)) + " ";
        text += "\n";
    }
    return text + "EOF\n";
}

std::string euc3d_problem(int n, uint64_t seed) {
    quelmar::XorShift64Star rng(seed);
    std::string text = "TYPE: TSP\nDIMENSION: " + std::to_string(n) +
                       "\nEDGE_WEIGHT_TYPE: EUC_3D\nNODE_COORD_SECTION\n";
    for (int i = 1; i <= n; ++i) {
        text += std::to_string(i) + " " + std::to_string(rng.next_below(500)) + " " +
                std::to_string(rng.next_below(500)) + " " + std::to_string(rng.next_below(500)) +
                "\n";
    }
    return text + "EOF\n";
}

// For a prefix ending in a slash, the filename part is empty and the parent path is the directory
// itself, so every entry of that directory matches.
std::vector<fs::path> files_starting(const fs::path& prefix) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(prefix.parent_path())) {
        if (e.path().filename().string().starts_with(prefix.filename().string())) {
            out.push_back(e.path());
        }
    }
    return out;
}

// The instance set up through the preprocessing file (written by the first
// process, read by the later ones, rewritten after damage) is the instance
// set up afresh.
TEST_F(Shim, PreprocessingFileGivesTheFreshInstance) {
    struct Case {
        const char* name;
        std::string problem;
        int n;
        std::vector<const char*> types;
    };
    // The three problems give 11 problem and type pairs. All share one cache directory, so
    // leftover files are removed before each pair.
    const Case cases[] = {
        {"2-D",
         euc2d_problem(160, 5),
         160,
         {"ALPHA", "DELAUNAY", "DELAUNAY PURE", "QUADRANT", "POPMUSIC"}},
        {"3-D", euc3d_problem(152, 6), 152, {"ALPHA", "QUADRANT", "POPMUSIC"}},
        {"explicit", random_matrix_problem(60, 7), 60, {"ALPHA", "POPMUSIC"}},
    };
    const std::string cache = dir_.subdirectory("req.lkc");
    const std::string prefix = cache + "/";
    for (const Case& c : cases) {
        for (const char* type : c.types) {
            SCOPED_TRACE(std::string(c.name) + " / " + type);
            dir_.write("problem.tsp", c.problem);
            const std::string par =
                dir_.write("bridge.par", parameters(dir_.problem_path(), type, "MAX_TRIALS = 3\n"));
            int32_t dim = 0;
            // ASSERT inside the lambda returns only from the lambda, so the step after it runs
            // even when initialisation failed.
            auto init = [&](const char* cache) {
                lkh_bridge_reset();
                ASSERT_EQ(lkh_bridge_initialize_cached(par.c_str(), cache, &dim, msg_, sizeof msg_),
                          0)
                    << msg_;
                ASSERT_EQ(dim, c.n);
            };
            init(nullptr);
            // Built with no cache directory, this snapshot is the reference every cached set-up
            // must equal.
            const Snapshot fresh = snapshot(c.n);
            for (const auto& old : files_starting(prefix)) fs::remove(old);
            // The first initialisation writes the file, the second reads it, and the third finds
            // it cut to half its size and must rebuild it. After each step exactly one file must
            // remain.
            for (const char* step : {"writes", "reads", "after damage"}) {
                SCOPED_TRACE(step);
                if (std::string(step) == "after damage") {
                    for (const auto& file : files_starting(prefix)) {
                        fs::resize_file(file, fs::file_size(file) / 2);
                    }
                }
                init(cache.c_str());
                EXPECT_TRUE(snapshot(c.n) == fresh);
                const auto files = files_starting(prefix);
                ASSERT_EQ(files.size(), 1u);
                // The file must exceed 12 bytes per node, so a cut or empty file fails this check.
                EXPECT_GT(fs::file_size(files[0]), static_cast<uintmax_t>(c.n) * 12);
            }
            // A metric the caller read from the file has the file's key, so
            // the file above serves it; LKH's copy of the problem is not read.
            auto parsed = quelmar::parse_tsplib(c.problem);
            ASSERT_TRUE(parsed.has_value());
            // With the problem file gone, the instance can come only from the given metric plus
            // the cached file. The snapshot must still equal the fresh one.
            fs::remove(dir_.problem_path());
            lkh_bridge_reset();
            const quelmar::UniqueFd held = quelmar::open_directory(fs::path(par).parent_path());
            ASSERT_TRUE(held.valid());
            const quelmar::UniqueFd held_cache = quelmar::open_directory(cache);
            ASSERT_TRUE(held_cache.valid());
            ASSERT_EQ(lkh_bridge_initialize_in(held.get(), par.c_str(), held_cache.get(),
                                               &parsed->metric, &dim, msg_, sizeof msg_),
                      0)
                << msg_;
            EXPECT_TRUE(snapshot(c.n) == fresh);
            EXPECT_EQ(files_starting(prefix).size(), 1u);
            lkh_bridge_reset();
        }
    }
}

// A valid file is what the instance uses: an alpha value changed in it shows
// in the export.
TEST_F(Shim, ValidPreprocessingFileIsUsed) {
    const CachedSetup s = cached_setup(dir_, "r.lkc");
    const std::string& prefix = s.prefix;
    const std::string& cache = s.cache;
    const std::string& path = s.path;
    int32_t dim = 0;
    // The first call builds the sets and writes the file. The alpha is then changed in it so that
    // the next initialisation can only show 4321 if it read the file.
    ASSERT_EQ(lkh_bridge_initialize_cached(s.par.c_str(), cache.c_str(), &dim, msg_, sizeof msg_),
              0);
    lkh_bridge_reset();
    lk::PreprocessingLoad load = read_at(path, s.key);
    ASSERT_TRUE(load.build.has_value());
    load.build->set.lists[0][0].alpha = 4321;
    ASSERT_TRUE(write_at(path, s.key, *load.build));
    ASSERT_EQ(lkh_bridge_initialize_cached(s.par.c_str(), cache.c_str(), &dim, msg_, sizeof msg_),
              0);
    EXPECT_EQ(first_alpha(), 4321);
    // The same file under other options is foreign: built afresh, left alone.
    lkh_bridge_reset();
    const std::string other = dir_.write("bridge.par", parameters(dir_.problem_path(), "POPMUSIC"));
    const auto size = fs::file_size(path);
    // The file, keyed for ALPHA, is copied under the path of the POPMUSIC key. That initialisation
    // must ignore the copy, and the original file keeps its size.
    fs::copy_file(path,
                  lk::preprocessing_path(
                      prefix, lk::preprocessing_key(
                                  lk::parse_parameters(parameters(dir_.problem_path(), "POPMUSIC")),
                                  fingerprint_of(dir_.problem_path()), kN)));
    ASSERT_EQ(lkh_bridge_initialize_cached(other.c_str(), cache.c_str(), &dim, msg_, sizeof msg_),
              0);
    EXPECT_NE(first_alpha(), 4321);
    EXPECT_EQ(fs::file_size(path), size);
}

// A claim by this process's parent, of the file or of the whole set-up under
// the cache directory, is waited for: the call takes the file that appears meanwhile,
// or builds the sets itself once the claim goes without one. Another
// process's claim is passed over and left alone. The helper acts after a
// pause, but the outcome is the same whenever it acts.
TEST_F(Shim, OnlyAClaimOfTheParentIsWaitedFor) {
    const CachedSetup s = cached_setup(dir_, "w.lkc");
    const std::string& par = s.par;
    const std::string& prefix = s.prefix;
    const std::string& cache = s.cache;
    const lk::PreprocessingKey& key = s.key;
    const std::string& path = s.path;
    int32_t dim = 0;
    // The sets as built, and a copy that can only come from a file.
    ASSERT_EQ(lkh_bridge_initialize_cached(par.c_str(), cache.c_str(), &dim, msg_, sizeof msg_), 0)
        << msg_;
    const int32_t built = first_alpha();
    lkh_bridge_reset();
    lk::PreprocessingLoad load = read_at(path, key);
    ASSERT_TRUE(load.build.has_value());
    lk::CandidateBuild marked = std::move(*load.build);
    marked.set.lists[0][0].alpha = built + 4321;

    // A claim marker holds an owner process id as text. The parent's id counts as a claim to wait
    // for, while this process's own id serves as another process's claim.
    const int64_t parent = getppid();
    const int64_t other = getpid();
    const std::string setup = cache + "/setup";
    struct Case {
        const char* name;
        std::string claimed;  // file path or the set-up's name
        int64_t owner;
        bool waited;
        bool file_appears;  // else the claim goes without a file
        int32_t alpha;
    };
    const Case cases[] = {
        {"the parent's claim of the file, which appears", path, parent, true, true, built + 4321},
        {"the parent's claim of the set-up, whose file appears", setup, parent, true, true,
         built + 4321},
        {"the parent's claim of the file, gone without it", path, parent, true, false, built},
        {"the parent's claim of the set-up, gone without it", setup, parent, true, false, built},
        {"another process's claim of the file", path, other, false, false, built},
        {"another process's claim of the set-up", setup, other, false, false, built},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& old : files_starting(prefix)) fs::remove(old);
        const std::string marker = lk::preprocessing_claim_path(c.claimed);
        // Writing the marker before the call ensures the claim is there when initialisation looks
        // for it.
        std::ofstream(marker) << c.owner;
        std::thread helper;
        if (c.waited) {
            // After 50 ms the helper may write the marked file and then always drops the claim, so
            // a waiting call sees either the file or the claim end without one.
            helper = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                if (c.file_appears) {
                    EXPECT_TRUE(write_at(path, key, marked));
                }
                fs::remove(marker);
            });
        }
        const int32_t status =
            lkh_bridge_initialize_cached(par.c_str(), cache.c_str(), &dim, msg_, sizeof msg_);
        // The helper is joined before any assertion, so a failing ASSERT cannot leave a running
        // thread behind.
        if (helper.joinable()) helper.join();
        ASSERT_EQ(status, 0) << msg_;
        EXPECT_EQ(first_alpha(), c.alpha);
        lkh_bridge_reset();
        // The file is in place; a claim of another process is still there.
        EXPECT_EQ(read_at(path, key).status, lk::PreprocessingRead::Valid);
        // A waited-for claim was removed by the helper. Another process's claim stays, giving two
        // entries in the cache directory: the file and the marker.
        EXPECT_EQ(fs::exists(marker), !c.waited);
        EXPECT_EQ(files_starting(prefix).size(), c.waited ? 1u : 2u);
    }
}

// A cache directory that another user could have written to is not used at
// all: a forged file there is not read, nothing is written there and a claim
// there is not waited for; the instance is the fresh one. The claim is the
// parent's, on the whole set-up; a helper removes it after a long pause, so
// that a call that waited would still end.
TEST_F(Shim, ACacheDirectoryThatIsNotPrivateIsIgnored) {
    const CachedSetup s = cached_setup(dir_, "mine.lkc");
    // The private mine.lkc set-up yields the fresh alpha and a real file. That file's build,
    // marked with fresh + 4321, is then forged into each non-private directory.
    int32_t dim = 0;
    ASSERT_EQ(lkh_bridge_initialize_cached(s.par.c_str(), s.cache.c_str(), &dim, msg_, sizeof msg_),
              0)
        << msg_;
    const int32_t fresh = first_alpha();
    lkh_bridge_reset();
    lk::PreprocessingLoad load = read_at(s.path, s.key);
    ASSERT_TRUE(load.build.has_value());
    load.build->set.lists[0][0].alpha = fresh + 4321;

    const std::string linked = dir_.subdirectory("target.lkc");
    const std::string link = (fs::path(linked).parent_path() / "link.lkc").string();
    // link.lkc is a symbolic link to target.lkc, which is private itself; the name given to the
    // call is the link.
    fs::create_directory_symlink(linked, link);
    const std::string open = dir_.subdirectory("open.lkc", fs::perms::all);
    struct Case {
        const char* name;
        std::string cache;
        std::string contents;  // the directory the name leads to
    };
    const Case cases[] = {
        {"open to others", open, open},
        {"a link to a private directory", link, linked},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string forged = lk::preprocessing_path(c.contents + "/", s.key);
        ASSERT_TRUE(write_at(forged, s.key, *load.build));
        const std::string marker = lk::preprocessing_claim_path(c.contents + "/setup");
        std::ofstream(marker) << getppid();
        std::atomic<bool> done{false};
        std::thread helper([&] {
            // The helper waits up to 3000 × 10 ms = 30 s unless done is set, so a call that waited
            // for the claim would still return.
            for (int k = 0; k < 3000 && !done; ++k)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            fs::remove(marker);
        });
        const int32_t status =
            lkh_bridge_initialize_cached(s.par.c_str(), c.cache.c_str(), &dim, msg_, sizeof msg_);
        // If the marker is gone right after the call, the call lasted until the helper removed it,
        // so it waited. Setting done afterwards ends the helper at once.
        const bool waited = !fs::exists(marker);
        done = true;
        helper.join();
        ASSERT_EQ(status, 0) << msg_;
        EXPECT_FALSE(waited);
        EXPECT_EQ(first_alpha(), fresh);
        lkh_bridge_reset();
        // After the helper removes the marker, only the forged file may remain, so the call wrote
        // nothing into the directory.
        EXPECT_EQ(files_starting(c.contents + "/"), std::vector<fs::path>{forged});
    }
}

}  // namespace
