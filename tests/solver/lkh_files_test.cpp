/*
 * Tests how the LKH bridge picks PRECISION from a problem's maximum edge-cost bound, how it writes
 * the parameter file, and how LkhFiles sets up problem.tsp and bridge.par in a directory of its
 * own and removes them. The precision and parameter-text tests are pure functions. The LkhFiles
 * tests point the temporary directory at a TempDir through ScopedTmpdir, so anything left behind
 * shows up there. They also use set_directory_made_hook to act between the making of the directory
 * and its use.
 */
#include "lkh_bridge/lkh_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "solver/test_support.h"
#include "support/held_problem_file.h"

namespace quelmar {
namespace {

namespace fs = std::filesystem;

// A 3 by 4 rectangle whose diagonal is 5; at SCALE 1000 the tests expect a maximum edge-cost bound
// of 5000.
constexpr std::string_view kBox34 = R"(NAME: box
TYPE: TSP
DIMENSION: 4
EDGE_WEIGHT_TYPE: EUC_2D
SCALE: 1000
NODE_COORD_SECTION
1 0 0
2 3 0
3 3 4
4 0 4
EOF
)";

// Three nodes in UPPER_ROW form give the costs d(1,2)=1, d(1,3)=largest and d(2,3)=2, so `largest`
// is the maximum edge cost the bridge sees.
std::string explicit_problem(std::string_view largest) {
    return "TYPE: TSP\nDIMENSION: 3\nEDGE_WEIGHT_TYPE: EXPLICIT\n"
           "EDGE_WEIGHT_FORMAT: UPPER_ROW\nEDGE_WEIGHT_SECTION\n1 " +
           std::string(largest) + " 2\nEOF\n";
}

// The bound rule the cases trace is precision times bound at most 2147483647: 2147483647 / 5000
// rounds down to 429496, and 429497 * 5000 = 2147485000 overflows. For a matrix maximum of 2^31-1
// only precision 1 fits, and the default falls to 1.
TEST(LkhPrecision, FollowsTheEdgeCostBound) {
    struct Case {
        std::string_view name;
        std::string problem;
        std::optional<uint64_t> requested;
        std::optional<uint64_t> precision;  // nullopt: fails with `message`
        std::string_view message;
    };
    // The last case requests 0, which would fail the range check, yet the bound error is expected,
    // so the bound is checked first.
    const Case cases[] = {
        {"3x4 box at scale 1000, default", std::string(kBox34), std::nullopt, 100, ""},
        {"3x4 box, largest safe value", std::string(kBox34), 2147483647 / 5000, 429496, ""},
        {"3x4 box, one above the largest safe value", std::string(kBox34), 429497, std::nullopt,
         "LKH bridge error: LKH PRECISION 429497 is unsafe for maximum edge-cost upper bound "
         "5000; the largest safe value is 429496"},
        {"precision 0", std::string(kBox34), 0, std::nullopt,
         "LKH bridge error: LKH PRECISION must be in 1..=2147483647, got 0"},
        {"precision 2^31", std::string(kBox34), 2147483648ULL, std::nullopt,
         "LKH bridge error: LKH PRECISION must be in 1..=2147483647, got 2147483648"},
        {"matrix maximum 2^31-1, default", explicit_problem("2147483647"), std::nullopt, 1, ""},
        {"matrix maximum 2^31-1, precision 2", explicit_problem("2147483647"), 2, std::nullopt,
         "LKH bridge error: LKH PRECISION 2 is unsafe for maximum edge-cost upper bound "
         "2147483647; the largest safe value is 1"},
        {"matrix maximum 2^31 fails before the precision", explicit_problem("2147483648"), 0,
         std::nullopt,
         "LKH bridge error: maximum edge-cost upper bound 2147483648 exceeds LKH's 32-bit "
         "edge-cost range 2147483647"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case rewrites the same file name, so no case reads an earlier case's problem.
        fs::path path = dir.write("problem.tsp", c.problem);
        auto precision = choose_lkh_precision(path, c.requested);
        if (c.precision) {
            // The error text is printed so a failing case shows why the choice was refused.
            ASSERT_TRUE(precision.has_value()) << precision.error().message();
            EXPECT_EQ(*precision, *c.precision);
        } else {
            ASSERT_FALSE(precision.has_value());
            EXPECT_EQ(precision.error().kind(), TspErrorKind::LkhBridge);
            EXPECT_EQ(precision.error().message(), c.message);
        }
    }
}

// Errors from reading or parsing the problem keep their own kind and text instead of being wrapped
// as bridge errors.
TEST(LkhPrecision, UnreadableAndInvalidProblemsPassTheirErrorsThrough) {
    TempDir dir;
    auto missing = choose_lkh_precision(dir.path() / "missing.tsp", std::nullopt);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "I/O error: No such file or directory (os error 2)");
    // ATSP is not accepted here, so the parse fails before any precision check.
    auto invalid = choose_lkh_precision(dir.write("bad.tsp", "TYPE: ATSP\n"), std::nullopt);
    ASSERT_FALSE(invalid.has_value());
    EXPECT_NE(invalid.error().kind(), TspErrorKind::LkhBridge);
}

// Pins the exact key order and spelling. The keys not set here come from the LkhOptions defaults,
// and a seed of 0 is expected to be written as 1.
TEST(BridgeParameterFile, WritesEveryKeyInOrder) {
    LkhOptions options;
    options.candidate_set_type = CandidateSetType::DelaunayPure;
    options.max_breadth = 7;
    options.gain23 = false;
    options.seed = 0;
    EXPECT_EQ(bridge_parameter_text("/tmp/d/problem.tsp", options, 100),
              "PROBLEM_FILE = /tmp/d/problem.tsp\n"
              "CANDIDATE_SET_TYPE = DELAUNAY PURE\n"
              "MOVE_TYPE = 5\n"
              "PATCHING_C = 1\n"
              "PATCHING_A = 1\n"
              "MAX_CANDIDATES = 5\n"
              "MAX_TRIALS = 1\n"
              "INITIAL_PERIOD = 100\n"
              "POPMUSIC_SOLUTIONS = 50\n"
              "MAX_BREADTH = 7\n"
              "GAIN23 = NO\n"
              "RESTRICTED_SEARCH = YES\n"
              "PRECISION = 100\n"
              "RUNS = 1\n"
              "SEED = 1\n"
              "TRACE_LEVEL = 0\n");
}

// Of the sixteen lines above, the three keys with no value are dropped, leaving 13. MAX_BREADTH is
// also absent because the default options do not set it.
TEST(BridgeParameterFile, LeavesOutAbsentValuesAndClampsTheSeed) {
    LkhOptions options;
    options.max_trials.reset();
    options.initial_period.reset();
    options.seed = 4294967296ULL;
    const std::string text = bridge_parameter_text("p.tsp", options, 3);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 13);
    EXPECT_EQ(text.find("MAX_TRIALS"), std::string::npos);
    EXPECT_EQ(text.find("INITIAL_PERIOD"), std::string::npos);
    EXPECT_EQ(text.find("MAX_BREADTH"), std::string::npos);
    // A seed of 2^32 does not fit 32 bits and is written as 4294967295.
    EXPECT_NE(text.find("SEED = 4294967295\n"), std::string::npos);
}

TEST(LkhFiles, CreatesTheDirectoryAndRemovesItOnDestruction) {
    TempDir dir;
    ScopedTmpdir tmpdir(dir.path());
    const HeldTestProblem problem(kBox34);
    fs::path directory;
    {
        auto created = LkhFiles::create(problem.fd(), *problem.metric(), LkhOptions{});
        ASSERT_TRUE(created.has_value()) << created.error().message();
        const LkhFiles& files = created->files;
        directory = files.directory();
        EXPECT_EQ(created->precision, 100u);
        EXPECT_EQ(directory.parent_path(), dir.path());
        // rfind with position 0 is a prefix test: the name must start with quelmar_lkh_, the
        // process id and an underscore.
        EXPECT_EQ(directory.filename().string().rfind(
                      "quelmar_lkh_" + std::to_string(::getpid()) + "_", 0),
                  0u);
        EXPECT_EQ(files.problem_file(), directory / "problem.tsp");
        EXPECT_EQ(files.parameter_file(), directory / "bridge.par");
        EXPECT_EQ(read_file(files.problem_file()), kBox34);
        const std::string par = read_file(files.parameter_file());
        // PROBLEM_FILE must be the first line and name the absolute path of the problem copy.
        EXPECT_EQ(par.rfind("PROBLEM_FILE = " + files.problem_file().string() + "\n", 0), 0u);
        EXPECT_NE(par.find("PRECISION = 100\n"), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(directory));
}

// Directories a crashed process with our id could have left behind, or
// another user planted, are stepped over: once a name was taken the counter
// jumps, so no number of planted names stops the set-up.
TEST(LkhFiles, StepsOverTakenNames) {
    TempDir dir;
    ScopedTmpdir tmpdir(dir.path());
    const HeldTestProblem problem(kBox34);
    auto first = LkhFiles::create(problem.fd(), *problem.metric(), LkhOptions{});
    ASSERT_TRUE(first.has_value());
    const std::string name = first->files.directory().filename().string();
    // The counter is the number after the last underscore; the prefix up to and including it is
    // reused to plant names.
    const uint64_t counter = std::stoull(name.substr(name.rfind('_') + 1));
    const std::string prefix = name.substr(0, name.rfind('_') + 1);
    // Plants kLkhDirectoryAttempts names right after the counter, as many as the set-up tries in a
    // row.
    for (uint64_t k = counter + 1; k <= counter + kLkhDirectoryAttempts; ++k) {
        fs::create_directory(dir.path() / (prefix + std::to_string(k)));
    }
    auto second = LkhFiles::create(problem.fd(), *problem.metric(), LkhOptions{});
    ASSERT_TRUE(second.has_value()) << second.error().message();
    const std::string used = second->files.directory().filename().string();
    ASSERT_EQ(used.rfind(prefix, 0), 0u);
    const uint64_t k = std::stoull(used.substr(prefix.size()));
    // Any counter inside the planted range would be a name already taken, so the used number must
    // lie outside it.
    EXPECT_TRUE(k <= counter || k > counter + kLkhDirectoryAttempts) << used;
    EXPECT_EQ(read_file(second->files.problem_file()), kBox34);
}

// The directory swapped for a link to another directory between its making
// and its use (by a user who may rename in a temporary directory without the
// sticky bit) is refused: another name is made, and nothing is written
// through the link.
TEST(LkhFiles, ADirectorySwappedForALinkIsRefused) {
    TempDir dir;
    ScopedTmpdir tmpdir(dir.path());
    const HeldTestProblem problem(kBox34);
    // Static so the captureless lambda passed as the hook can reach them.
    static fs::path victim;
    victim = dir.path() / "victim";
    fs::create_directory(victim);
    static int swaps;
    swaps = 0;
    set_directory_made_hook([](int dir_fd, const char* name) {
        // Only the first directory made is swapped; the second is left alone, so swaps ends at 2
        // when create retries once.
        if (swaps++ > 0) return;
        // Moves the fresh directory away and puts a symlink to victim under its name, inside the
        // same parent.
        ASSERT_EQ(::renameat(dir_fd, name, dir_fd, "renamed-away"), 0);
        ASSERT_EQ(::symlinkat(victim.c_str(), dir_fd, name), 0);
    });
    auto created = LkhFiles::create(problem.fd(), *problem.metric(), LkhOptions{});
    // The hook is cleared before any assertion can end the test, so it never stays set for later
    // tests.
    set_directory_made_hook(nullptr);
    ASSERT_TRUE(created.has_value()) << created.error().message();
    EXPECT_EQ(swaps, 2);
    EXPECT_FALSE(fs::is_symlink(created->files.directory()));
    EXPECT_EQ(read_file(created->files.problem_file()), kBox34);
    // An empty victim shows nothing was written through the link.
    EXPECT_TRUE(fs::is_empty(victim));
}

// In a directory another process handed over, only the files made here are
// removed again: a start-up that meets names already taken there leaves them
// to whoever made them, and one that succeeds takes only its own.
TEST(LkhFiles, InAHandedDirectoryOnlyWhatWasMadeHereIsRemoved) {
    TempDir dir;
    ScopedTmpdir tmpdir(dir.path());
    const HeldTestProblem problem(kBox34);
    const fs::path handed = dir.path() / "handed";
    ASSERT_EQ(::mkdir(handed.c_str(), 0700), 0);
    // Each call opens a new descriptor, which create takes over as its handed directory.
    auto open_handed = [&] { return UniqueFd(::open(handed.c_str(), O_RDONLY | O_DIRECTORY)); };
    struct Case {
        const char* name;
        std::vector<std::string> there;  // made by someone else first
        bool created;
    };
    const Case cases[] = {
        {"problem.tsp taken", {"problem.tsp"}, false},
        {"bridge.par taken", {"bridge.par"}, false},
        {"both taken", {"problem.tsp", "bridge.par"}, false},
        {"none taken", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Plants files under the names create would use, as another process would have made them.
        for (const std::string& name : c.there) std::ofstream(handed / name) << "theirs";
        {
            // The scope destroys the result, failed or not, before the directory is inspected.
            auto created =
                LkhFiles::create(problem.fd(), *problem.metric(), LkhOptions{}, open_handed());
            EXPECT_EQ(created.has_value(), c.created);
        }
        for (const std::string& name : c.there) EXPECT_EQ(read_file(handed / name), "theirs");
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(handed))
            left.push_back(entry.path().filename().string());
        // Only the planted files may remain. A failed create must remove what it had already
        // written, and a successful one both of its files.
        EXPECT_EQ(left.size(), c.there.size());
        for (const std::string& name : c.there) fs::remove(handed / name);
    }
    fs::remove(handed);
    // Everything else made under the TMPDIR, the handed directory included, is already gone.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A bad precision fails before any directory or file is made under TMPDIR.
TEST(LkhFiles, PrecisionErrorsComeFirstAndLeaveNothingBehind) {
    TempDir dir;
    ScopedTmpdir tmpdir(dir.path());
    const HeldTestProblem problem(kBox34);
    LkhOptions options;
    options.precision = 0;
    auto created = LkhFiles::create(problem.fd(), *problem.metric(), options);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().kind(), TspErrorKind::LkhBridge);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace quelmar
